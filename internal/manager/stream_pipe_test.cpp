/*
 * Exercises three helpers of the data handlers: the blocking pipe, the upload limiter and the log
 * tail reader with its UTF-8 repair. The pipe tests put one end on a second thread, because Write
 * waits until its bytes are taken and a single thread would block on itself. The limiter test is
 * one running sequence, where each expectation depends on the slots held by the calls before it.
 * The log tests write files to a temporary directory and compare exact bytes and sizes.
 */
#include "internal/manager/stream_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "internal/core/testutil.h"
#include "internal/manager/serial_log.h"
#include "internal/manager/upload_limiter.h"

namespace varnel::manager {
namespace stream_pipe_test {

// Ten bytes read through a four-byte buffer arrive as 4, 4 and 2. Write must still be waiting
// after the second read, when "89" is left.
TEST(StreamPipe, WriteReturnsOnlyOnceTheReaderTookEverything) {
  StreamPipe pipe;
  // Atomic because the writer thread sets it while the test thread reads it.
  std::atomic<bool> written = false;
  std::thread writer([&] {
    // An Error is true when it holds a failure, so EXPECT_FALSE here means the write succeeded.
    EXPECT_FALSE(pipe.Write("0123456789"));
    written = true;
    pipe.CloseWrite();
  });
  char buf[4];
  ASSERT_EQ(*pipe.Read(buf, 4), 4u);
  EXPECT_FALSE(written);
  ASSERT_EQ(*pipe.Read(buf, 4), 4u);
  EXPECT_FALSE(written);
  ASSERT_EQ(*pipe.Read(buf, 4), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");
  EXPECT_EQ(*pipe.Read(buf, 4), 0u);  // the end, once the writer closed
  // Only after the join is `written` certain to be set: the last read can return before the writer
  // thread runs on.
  writer.join();
  EXPECT_TRUE(written);
}

TEST(StreamPipe, EachEndSeesTheOthersError) {
  StreamPipe cut;
  std::thread writer([&] {
    EXPECT_FALSE(cut.Write("ab"));
    cut.CloseWrite(core::Error::New("stream broke"));
  });
  char buf[8];
  // A read does not wait to fill its buffer: 8 bytes are asked for and the 2 on offer come back.
  // The writer's error shows only on the read after them.
  EXPECT_EQ(*cut.Read(buf, 8), 2u);
  auto r = cut.Read(buf, 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "stream broke");
  writer.join();

  // A reader that stops fails the write waiting on it, and every later one.
  StreamPipe stopped;
  std::thread reader([&] {
    char b[1];
    // One of three bytes is taken, so the write is still waiting with "yz" when the reader closes.
    EXPECT_EQ(*stopped.Read(b, 1), 1u);
    stopped.CloseRead(core::Error::New("isostore: sha256 mismatch"));
  });
  core::Error err = stopped.Write("xyz");
  reader.join();
  EXPECT_EQ(err.message(), "isostore: sha256 mismatch");
  EXPECT_EQ(stopped.Write("more").message(), "isostore: sha256 mismatch");

  // With no error given to CloseRead, the writer gets ErrClosedPipe in its place.
  StreamPipe plain;
  plain.CloseRead();
  EXPECT_TRUE(core::Is(plain.Write("x"), ErrClosedPipe()));
}

TEST(ISOUploadLimiter, FourInAllAndTwoPerHost) {
  ISOUploadLimiter l;
  EXPECT_FALSE(l.acquire("10.0.0.1"));
  EXPECT_FALSE(l.acquire("10.0.0.1"));
  // Only two of the four slots are in use here, so this refusal comes from the host's own limit.
  EXPECT_EQ(l.acquire("10.0.0.1").message(),
            "manager: too many concurrent ISO uploads from 10.0.0.1 (2); try again once one finishes");
  EXPECT_FALSE(l.acquire("10.0.0.2"));
  EXPECT_FALSE(l.acquire("10.0.0.3"));
  // This host holds nothing, but 2 + 1 + 1 slots are taken, so the overall limit refuses it.
  EXPECT_EQ(l.acquire("10.0.0.4").message(),
            "manager: too many concurrent ISO uploads in progress (4); try again once one finishes");
  l.release("10.0.0.1");
  EXPECT_FALSE(l.acquire("10.0.0.1"));  // that host's slot is free again
  l.release("10.0.0.2");
  l.release("10.0.0.3");
  EXPECT_FALSE(l.acquire("10.0.0.5"));
  EXPECT_FALSE(l.acquire("10.0.0.5"));
}

TEST(ISOUploadLimiter, CallerHostOfAPeerText) {
  const std::pair<const char*, const char*> cases[] = {
      {"ipv4:10.0.0.7:41000", "10.0.0.7"},
      {"ipv6:%5B::1%5D:41000", "::1"},
      {"unix:/var/run/x.sock", "unix:/var/run/x.sock"},
  };
  for (auto [peer, host] : cases) EXPECT_EQ(peerHost(peer), host) << peer;
}

TEST(SerialLog, InvalidRunsBecomeOneReplacementEach) {
  // The literals are split after some escapes because a hex escape takes in every hex digit that
  // follows: "\xFFb" would be read as one escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\x80\x81\x82ok", "\xEF\xBF\xBDok"},  // one run, one replacement
      {"a\xFF" "b\xFE", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},   // a cut three-byte character
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},       // a surrogate is not UTF-8
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ReplaceInvalidUTF8(in), want);
}

TEST(SerialLog, TailLimits) {
  const std::string dir = core::testutil::TempDir("seriallog");
  const std::string big = dir + "/big.log";
  {
    // The inner block closes the file, and so flushes it, before the tail is read.
    std::ofstream f(big);
    for (int i = 0; i < 2 * 1048576; ++i) f.put(static_cast<char>('a' + i % 26));
  }
  // A request for 5000000 bytes is cut to 1048576. The tail of the 2097152-byte file then begins
  // at offset 1048576, and 1048576 % 26 = 22 makes its first letter 'w'.
  auto tail = ReadLogTail(big, 5000000);
  ASSERT_TRUE(tail.ok()) << tail.error().message();
  EXPECT_EQ(tail->content.size(), 1048576u);
  EXPECT_TRUE(tail->truncated);
  EXPECT_EQ(tail->content[0], static_cast<char>('a' + 1048576 % 26));
  // A limit of 0 selects the default of 65536 bytes.
  EXPECT_EQ(ReadLogTail(big, 0)->content.size(), 65536u);

  const std::string small = dir + "/small.log";
  std::ofstream(small) << std::string(100, 'x');
  tail = ReadLogTail(small, 0);
  EXPECT_EQ(tail->content, std::string(100, 'x'));
  EXPECT_FALSE(tail->truncated);

  // The tail begins inside "é": the cut character reads as one replacement.
  const std::string cut = dir + "/cut.log";
  // The file is 2 + 65535 = 65537 bytes long, one more than the default tail, so the tail starts
  // at the second byte of the character.
  std::ofstream(cut) << "\xC3\xA9" << std::string(65535, 'y');
  tail = ReadLogTail(cut, 0);
  EXPECT_EQ(tail->content, "\xEF\xBF\xBD" + std::string(65535, 'y'));
  EXPECT_FALSE(ReadLogTail(dir + "/none.log", 0).ok());
}

}  // namespace stream_pipe_test
}  // namespace varnel::manager
