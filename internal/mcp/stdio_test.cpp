/*
 * Runs ServeStdio over real pipes and checks the reply lines it leaves behind. The tests share
 * SlowServer, whose tool makes a call last as long as its argument says, and Pipes, which holds
 * both ends of the input and the output. Order matters: ServeStdio returns first, then the test
 * closes p.out[1] and sets it to -1, and only then can Lines or a reader thread meet the end of
 * the output. Short input is written before serving starts, since the pipe buffer holds it; the
 * line over the cap needs threads on both sides.
 */
#include "internal/mcp/stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace varnel::mcp {
namespace {

// Atomic because handlers run on ServeStdio's tasks. It is shared by the whole process, so a test
// that checks it first sets it to 0.
std::atomic<int> cut_short{0};

// A server whose one tool waits for the time its argument names, or until its call is cancelled.
Server SlowServer() {
  Tool t;
  t.name = "sleep";
  t.input_schema = {{"type", "object"}};
  t.output_schema = {{"type", "object"}};
  t.handler = [](const core::Context& ctx, const Json& args) -> core::Result<Json> {
    // The sleep gives an error when the call's context ends before the time is up. A missing "ms"
    // counts as 0.
    if (core::Error err = ctx.Sleep(std::chrono::milliseconds(args.value("ms", 0)))) {
      ++cut_short;
      return err;
    }
    return Json{{"slept", args.value("ms", 0)}};
  };
  return Server({"s", "1", ""}, {t});
}

struct Pipes {
  int in[2], out[2];
  Pipes() {
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
  }
  ~Pipes() {
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      // An end that a test has already closed is marked -1, so that a descriptor number reused
      // since then is not closed here.
      if (fd >= 0) ::close(fd);
    }
  }
  void Write(std::string_view s) { ASSERT_EQ(::write(in[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseInput() {
    ::close(in[1]);
    in[1] = -1;
  }
  // Everything written to the output, once the writer has closed it.
  std::vector<Json> Lines() {
    std::string all;
    char buf[4096];
    // The read blocks while any write end is open, so calling this before closing out[1] would
    // hang.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    std::vector<Json> lines;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(Json::parse(all.substr(start, nl - start)));
    }
    EXPECT_EQ(start, all.size()) << "the output ends with a whole line";
    return lines;
  }
};

TEST(Stdio, AnswersEveryLineGoesOnAfterBadOnesAndEndsAtEndOfInput) {
  Server s = SlowServer();
  Pipes p;
  p.Write("{broken\n");
  // An empty line and one of blanks with a carriage return: dispatch drops both without a reply.
  p.Write("\n  \r\n");
  p.Write(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])" "\n");
  p.Write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\r\n");
  p.Write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":1000}}})" "\n");
  p.Write(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");  // the last line lacks its line feed
  p.CloseInput();
  core::Error err = ServeStdio(core::Context::Background(), s, p.in[0], p.out[1]);
  EXPECT_FALSE(err) << err.message();
  ::close(p.out[1]);
  p.out[1] = -1;
  auto lines = p.Lines();
  // The broken line, the array, the slow call and the ping are answered; blank lines and the
  // notification are not.
  ASSERT_EQ(lines.size(), 4u);
  // Replies come as they are ready; the slow call's comes last.
  std::vector<std::string> quick;
  for (size_t i = 0; i < 3; ++i) {
    quick.push_back(lines[i].contains("error") ? std::to_string(lines[i]["error"]["code"].get<int>())
                                               : lines[i]["id"].dump());
  }
  std::sort(quick.begin(), quick.end());
  EXPECT_EQ(quick, (std::vector<std::string>{"-32600", "-32700", "3"}));
  EXPECT_EQ(lines[3]["id"], 2);
  EXPECT_EQ(lines[3]["result"]["structuredContent"]["slept"], 1000);
}

TEST(Stdio, AStopEndsReadingButCallsInFlightAreAnswered) {
  Server s = SlowServer();
  Pipes p;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The input stays open, so only the stop can end the reading.
  p.Write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":500}}})" "\n");
  std::jthread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  core::Error err = ServeStdio(ctx, s, p.in[0], p.out[1]);
  EXPECT_TRUE(core::Is(err, core::ErrCanceled())) << err.message();
  ::close(p.out[1]);
  p.out[1] = -1;
  auto lines = p.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The full 500 ms shows that the stop at 100 ms did not reach the handler.
  EXPECT_EQ(lines[0]["result"]["structuredContent"]["slept"], 500);
}

TEST(Stdio, ACancelledCallEndsAndIsNotAnswered) {
  Server s = SlowServer();
  Pipes p;
  cut_short = 0;
  p.Write(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":600000}}})" "\n");
  p.Write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}})" "\n");
  // No call has the ID 99, so this must change nothing and bring no reply.
  p.Write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})" "\n");
  p.Write(R"({"jsonrpc":"2.0","id":8,"method":"ping"})" "\n");
  p.CloseInput();
  // Returns only once the call has ended, which takes its cancellation.
  EXPECT_FALSE(ServeStdio(core::Context::Background(), s, p.in[0], p.out[1]));
  ::close(p.out[1]);
  p.out[1] = -1;
  auto lines = p.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["id"], 8);
  EXPECT_EQ(cut_short, 1);
}

TEST(Stdio, ALineOverTheCapIsRefusedAndSkipped) {
  Server s = SlowServer();
  Pipes p;
  ASSERT_EQ(::fcntl(p.in[1], F_SETPIPE_SZ, 1 << 20) >= 0, true);
  std::jthread writer([&] {
    // The line is 4194314 bytes, more than the pipe holds even at 1 MiB, so the write finishes
    // only while ServeStdio is reading.
    p.Write(std::string(kMaxMessageBytes + 10, 'x') + "\n");
    p.Write(R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n");
    p.CloseInput();
  });
  std::string got;
  std::jthread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(p.out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_FALSE(ServeStdio(core::Context::Background(), s, p.in[0], p.out[1]));
  writer.join();
  ::close(p.out[1]);
  p.out[1] = -1;
  reader.join();
  // The order is fixed here: the refusal is written by the reading loop itself, before it gets to
  // the ping's line.
  EXPECT_EQ(got,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: message too large"}})"
            "\n"
            R"({"jsonrpc":"2.0","id":9,"result":{}})"
            "\n");
}

}  // namespace
}  // namespace varnel::mcp
