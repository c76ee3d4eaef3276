/*
 * Runs the receive and push handlers of a real Server against in-memory stores and peers. Received
 * templates come from scripted frames and are checked through what the fake ZFS recorded. The push
 * is followed only as far as the address lookup, which fails because the fake Raft status lists no
 * servers; that is enough to see the send opened and closed.
 */
#include <gtest/gtest.h>

#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/peer_transfer.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"
#include "internal/manager/stream_testing.h"

namespace varnel::manager {
namespace template_handlers_test {

namespace api = rpc::v1;

// Implements both interfaces because the push handler finds PeerTransfers by a cast from its
// forwarder; with the forwarder alone it would stop at "peer forwarding is not configured". The
// methods are not reached here, and "unused" would show up in the answer if they were.
class Pusher : public testing::UnscriptedPeerForwarder, public PeerTransfers {
 public:
  core::Error UploadISO(const PeerCall&, const std::string&, const std::string&, const std::string&, core::Reader&,
                        const std::vector<std::string>&) override {
    return core::Error::New("unused");
  }
  core::Error PushJailTemplate(const PeerCall&, const std::string&, const std::string&, core::Reader&) override {
    return core::Error::New("unused");
  }
};

// A send stream that reports whether it was closed.
class WatchedZFS : public testing::FakeZFS {
 public:
  // Lives in the store and not in the stream, which the handler has destroyed by the time the test
  // looks.
  bool closed = false;
  core::Result<std::unique_ptr<zfs::Stream>> Send(const core::Context&, std::string_view s) override {
    calls.push_back("send " + std::string(s));
    // The content is fixed, so a test needs no snapshot set up before it pushes.
    return std::unique_ptr<zfs::Stream>(std::make_unique<testing::StringStream>("data", &closed));
  }
};

struct Fixture {
  testing::FakeRaftClient raft;
  Pusher peers;
  WatchedZFS zfs;
  // Declared after the fakes, so it is destroyed before the objects it holds pointers to.
  std::unique_ptr<Server> server;
  Fixture() {
    ServerDeps deps;
    deps.raft = &raft;
    deps.peers = &peers;
    deps.stores.zfs = &zfs;
    server = NewServer(std::move(deps));
    // An empty status names no servers, which makes every target node unknown.
    raft.status = [] { return core::Result<v1::StatusResponse>(v1::StatusResponse()); };
  }
  grpc::Status Receive(testing::ScriptedStream& s) {
    managerrpc::ReceiveJailTemplateServer typed(s);
    return server->ReceiveJailTemplate(typed);
  }
};

// Opens a receive; the Chunk frames follow it.
api::ReceiveJailTemplateRequest Meta(const std::string& name) {
  api::ReceiveJailTemplateRequest r;
  r.mutable_metadata()->set_name(name);
  return r;
}
api::ReceiveJailTemplateRequest Chunk(const std::string& b) {
  api::ReceiveJailTemplateRequest r;
  r.set_chunk(b);
  return r;
}

TEST(ReceiveJailTemplate, IntoTemplatesOrTheCallFails) {
  Fixture f;
  testing::ScriptedStream ok;
  // The content is split over two frames to show that frame borders vanish: the store sees "zfs
  // stream" as one input.
  ok.Add(Meta("base")).Add(Chunk("zfs ")).Add(Chunk("stream"));
  ASSERT_TRUE(f.Receive(ok).ok());
  EXPECT_EQ(ok.Answer<api::ReceiveJailTemplateResponse>().name(), "base");
  EXPECT_EQ(f.zfs.received, "templates/base:zfs stream");

  testing::ScriptedStream chunkFirst;
  // With no metadata there is no name, and the call fails before the store is used.
  chunkFirst.Add(Chunk("x"));
  EXPECT_EQ(f.Receive(chunkFirst).error_message(), "manager: ReceiveJailTemplate: first message must be metadata");

  // A cut stream reaches zfs receive as its input's failure, and fails the call.
  f.zfs.calls.clear();
  testing::ScriptedStream cut;
  cut.Add(Meta("cut")).Add(Chunk("half"));
  // Takes the place of the normal end of stream, so half a template is never mistaken for a whole
  // one.
  cut.end = core::Error::New("connection reset");
  EXPECT_EQ(f.Receive(cut).error_message(), "manager: ReceiveJailTemplate: receiving chunk: connection reset");
  EXPECT_TRUE(f.zfs.calls.empty());  // the fake stores nothing from a failed input
}

TEST(PushJailTemplateTo, StartsTheSendFirstAndAlwaysClosesIt) {
  Fixture f;
  api::PushJailTemplateToRequest req;
  req.set_name("base");
  api::PushJailTemplateToResponse r;
  (void)f.server->PushJailTemplateTo({}, req, &r);
  EXPECT_EQ(r.error(), "name and target_node_id are required");
  // The missing target is refused before a send is started.
  EXPECT_TRUE(f.zfs.calls.empty());
  req.set_target_node_id("comb9");
  (void)f.server->PushJailTemplateTo({}, req, &r);
  EXPECT_EQ(r.error(), "unknown node \"comb9\"");
  // The lookup failed, yet the send is in the log: it was opened first. That makes this the path
  // on which a forgotten close would show.
  EXPECT_EQ(f.zfs.calls, std::vector<std::string>{"send templates/base@varnel-template"});
  EXPECT_TRUE(f.zfs.closed);
}

}  // namespace template_handlers_test
}  // namespace varnel::manager
