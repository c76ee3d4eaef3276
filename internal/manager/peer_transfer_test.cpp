/*
 * Drives SendTransfer and ConsoleTunnel over in-memory streams and checks the frames, the closing
 * of the sending side and the exact error texts. For a transfer, Upload hands SendTransfer a
 * FakeUpload as the stream and a PieceReader as the source; the fake reports back through pointers
 * into the Upload, which outlives it. For a console, FakeConsole replays queued frames to the
 * tunnel that owns it, while the test keeps a raw pointer to add frames and count receives. The
 * last test goes through PeerReporter and expects a refusal.
 */
#include "internal/manager/transfer_sender.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/manager/peer_reporter.h"

namespace varnel::manager {
namespace peer_transfer_test {

namespace api = rpc::v1;

// The client end of an upload: records each frame sent; the answer is scripted.
class FakeUpload : public managerrpc::UploadISOClient {
 public:
  // frames and closed point into the Upload that made this fake and must be set before the first
  // Send. SendTransfer takes the fake over, so results stored in the fake itself would be gone
  // when the assertions run.
  std::vector<api::UploadISORequest>* frames;
  bool* closed;
  core::Result<api::UploadISOResponse> answer = api::UploadISOResponse();
  size_t endAfter = SIZE_MAX;  // frames accepted before the call has ended

  core::Error Send(const api::UploadISORequest& f) override {
    // The metadata frame counts too: with endAfter 1 the metadata is accepted and the first chunk
    // gets ErrEndOfStream. The reason for the end is then to be had from CloseAndRecv alone.
    if (frames->size() >= endAfter) return managerrpc::ErrEndOfStream();
    frames->push_back(f);
    return core::Error();
  }
  core::Result<api::UploadISOResponse> CloseAndRecv() override {
    *closed = true;
    return answer;
  }
  managerrpc::Metadata Header() override { return {}; }
  managerrpc::Metadata Trailer() override { return {}; }
};

// A source that reads in the pieces given, then ends or fails.
class PieceReader : public core::Reader {
 public:
  // Without fail the source ends cleanly after its last piece. Pieces must be non-zero, since a
  // read of 0 bytes means the end of the source.
  PieceReader(std::deque<size_t> pieces, core::Error fail = {}) : pieces_(std::move(pieces)), fail_(fail) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    if (pieces_.empty()) {
      if (fail_) return fail_;
      return size_t{0};
    }
    // A piece larger than the buffer is spread over several reads: 600000 bytes against 262144
    // give 262144, 262144 and 75712.
    size_t k = std::min(n, pieces_.front());
    pieces_.front() -= k;
    if (pieces_.front() == 0) pieces_.pop_front();
    std::fill_n(buf, k, 'z');
    return k;
  }

 private:
  std::deque<size_t> pieces_;
  core::Error fail_;
};

// Use one instance per transfer: Run does not reset frames or closed, so a second run would add to
// the first one's record.
struct Upload {
  std::vector<api::UploadISORequest> frames;
  bool closed = false;
  core::Error Run(core::Reader& src, core::Result<api::UploadISOResponse> answer = api::UploadISOResponse(),
                  size_t endAfter = SIZE_MAX) {
    auto s = std::make_unique<FakeUpload>();
    s->frames = &frames;
    s->closed = &closed;
    s->answer = std::move(answer);
    s->endAfter = endAfter;
    api::ISOUploadMetadata meta;
    meta.set_name("disk.img");
    return SendTransfer(core::Result<std::unique_ptr<managerrpc::UploadISOClient>>(std::move(s)), "10.0.0.2:17700",
                        kUploadTexts, meta, src);
  }
  std::vector<size_t> ChunkSizes() const {
    std::vector<size_t> out;
    // Frame 0 is the metadata, so chunks start at index 1; with no frames at all the loop does not
    // run.
    for (size_t i = 1; i < frames.size(); ++i) out.push_back(frames[i].chunk().size());
    return out;
  }
};

TEST(SendTransfer, MetadataFirstThenOneChunkPerRead) {
  Upload u;
  PieceReader whole({600000});
  ASSERT_FALSE(u.Run(whole));
  ASSERT_FALSE(u.frames.empty());
  EXPECT_EQ(u.frames[0].metadata().name(), "disk.img");
  EXPECT_EQ(u.ChunkSizes(), (std::vector<size_t>{262144, 262144, 75712}));
  EXPECT_TRUE(u.closed);

  // Short reads give short chunks, nothing coalesced; an empty source sends the metadata alone.
  Upload shortReads;
  PieceReader pieces({5, 7, 1});
  ASSERT_FALSE(shortReads.Run(pieces));
  EXPECT_EQ(shortReads.ChunkSizes(), (std::vector<size_t>{5, 7, 1}));
  Upload empty;
  PieceReader none({});
  ASSERT_FALSE(empty.Run(none));
  EXPECT_EQ(empty.frames.size(), 1u);
  EXPECT_TRUE(empty.closed);
}

TEST(SendTransfer, FailuresReadAsTheirStep) {
  Upload broken;
  // Ten bytes go out before the read fails, so the failure comes in the middle of a stream that is
  // already open.
  PieceReader failing({10}, core::Error::New("disk gone"));
  EXPECT_EQ(broken.Run(failing).message(), "reading local file for upload to 10.0.0.2:17700: disk gone");
  EXPECT_FALSE(broken.closed);  // abandoned, never half-closed

  api::UploadISOResponse refused;
  refused.set_error("isostore: sha256 mismatch: got a, want b");
  Upload after;
  PieceReader data({100});
  EXPECT_EQ(after.Run(data, refused).message(),
            "10.0.0.2:17700 rejected the upload: isostore: sha256 mismatch: got a, want b");

  // A receiver that refused before the data: its answer, not the bare end of the call.
  Upload early;
  // Three full chunks are waiting when the second frame is turned away, so the sender must break
  // off its loop and still ask for the answer.
  PieceReader more({kTransferReadSize * 3});
  EXPECT_EQ(early.Run(more, refused, 1).message(),
            "10.0.0.2:17700 rejected the upload: isostore: sha256 mismatch: got a, want b");

  // The answer is itself a call error here, so it appears as the cause under the text of the data
  // step, where sending stopped.
  Upload cut;
  PieceReader some({100});
  EXPECT_EQ(cut.Run(some, core::Error::New("rpc error: code = Unavailable desc = gone"), 1).message(),
            "sending upload data to 10.0.0.2:17700: rpc error: code = Unavailable desc = gone");
}

class FakeConsole : public managerrpc::ProxyVMConsoleClient {
 public:
  std::deque<core::Result<api::VMConsoleTunnelFrame>> frames;
  int receives = 0;
  std::vector<std::string> sent;
  core::Error Send(const api::VMConsoleTunnelFrame& f) override {
    sent.push_back(f.data());
    return core::Error();
  }
  core::Result<api::VMConsoleTunnelFrame> Recv() override {
    ++receives;
    // An exhausted queue plays a peer that ended the call successfully; a failed call is scripted
    // by queueing an error.
    if (frames.empty()) return managerrpc::ErrEndOfStream();
    auto f = frames.front();
    frames.pop_front();
    return f;
  }
  core::Error CloseSend() override { return core::Error(); }
  managerrpc::Metadata Header() override { return {}; }
  managerrpc::Metadata Trailer() override { return {}; }
};

api::VMConsoleTunnelFrame Data(const std::string& d) {
  api::VMConsoleTunnelFrame f;
  f.set_data(d);
  return f;
}

TEST(ConsoleTunnel, ReadsServeTheBufferBeforeReceivingAgain) {
  auto stream = std::make_unique<FakeConsole>();
  // The tunnel owns the stream from here on, so s is valid only while t lives.
  FakeConsole* s = stream.get();
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('0' + i % 10);
  s->frames.push_back(Data(hundred));
  s->frames.push_back(Data(""));  // an empty frame just leads to the next receive
  api::VMConsoleTunnelFrame err;
  err.set_error("guest gone");
  s->frames.push_back(err);
  ConsoleTunnel t(nullptr, std::move(stream), core::CancelFunc());

  std::string got;
  for (int i = 0; i < 10; ++i) {
    char buf[10];
    auto n = t.Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(*n, 10u);
    got.append(buf, 10);
  }
  EXPECT_EQ(got, hundred);
  // Ten reads of 10 bytes drained the single frame of 100, so one receive was enough.
  EXPECT_EQ(s->receives, 1);
  char buf[10];
  // This one Read receives twice: it passes over the empty data frame and then meets the error
  // frame.
  EXPECT_EQ(t.Read(buf, sizeof buf).error().message(), "remote VM console: guest gone");

  // A frame with neither data nor error set is invalid, unlike Data(""), whose data is set but
  // empty.
  s->frames.push_back(api::VMConsoleTunnelFrame());
  EXPECT_EQ(t.Read(buf, sizeof buf).error().message(), "remote VM console sent an invalid frame");
  EXPECT_EQ(*t.Read(buf, sizeof buf), 0u);  // the peer ended the call successfully
  // Writing still works after Read has reported the end, as the two directions are independent.
  EXPECT_EQ(*t.Write("key"), 3u);
  EXPECT_EQ(s->sent, std::vector<std::string>{"key"});
}

TEST(ConsoleTunnel, RefusedOnPlaintextWhateverTheKey) {
  PeerReporter peers;
  peers.UseTLS = false;
  auto t = peers.OpenVMConsole(core::Context::Background(), "10.0.0.2:17700", "vm1");
  ASSERT_FALSE(t.ok());
  // Comparing the message keeps a failure for another reason, such as an unreachable peer, from
  // passing.
  EXPECT_EQ(t.error().message(), errInsecureConsoleForward().message());
}

}  // namespace peer_transfer_test
}  // namespace varnel::manager
