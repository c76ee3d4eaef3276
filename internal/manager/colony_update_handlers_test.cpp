/*
 * Checks the fence test and the controlled-update path against fakes, without a network or a
 * running raft. A Fixture wires a Server to a fake raft client, which decodes and records each
 * applied command, and to a fake forwarder, which records where requests were sent and whether
 * they were marked. A test builds a request, sends it in, then compares both the response and what
 * reached the fakes; an empty record proves that a path was not taken. One test enters through the
 * gRPC method and its token check, the other server tests call the inner method directly.
 */
#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/manager/colony_update.h"
#include "internal/manager/colony_testing.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace colony_update_handlers_test {

using namespace std::chrono_literals;

// Plays the leader's keeperd: records the call, then returns `answer` whatever was asked.
// `addresses` and `marked` grow together, so equal indexes describe the same call.
class Peers : public testing::UnscriptedPeerForwarder {
 public:
  std::vector<std::string> addresses;
  std::vector<bool> marked;
  core::Result<api::MutateColonyUpdateResponse> answer = api::MutateColonyUpdateResponse();
  core::Result<api::MutateColonyUpdateResponse> MutateColonyUpdate(const PeerCall& call, const std::string& address,
                                                                   const api::MutateColonyUpdateRequest&) override {
    addresses.push_back(address);
    marked.push_back(call.forwarded);
    return answer;
  }
};

// The server keeps pointers to raft, peers and clock, so it is declared after them and destroyed
// first. The apply callback captures `this`, so a Fixture must stay where it was built.
struct Fixture {
  testing::FakeRaftClient raft;
  Peers peers;
  core::FakeClock clock;
  std::vector<rep::Command> applied;
  rep::ApplyResponse reply;
  std::unique_ptr<Server> server;

  // `self` is both the Server's node id and the node raft reports on; equal ids make this the
  // leader, different ones a follower.
  explicit Fixture(const std::string& self = "comb1", const std::string& leader = "comb1") {
    // Captured by copy, since the parameters may refer to temporaries that are gone once the
    // constructor returns.
    raft.status = [=] { return core::Result<rep::StatusResponse>(testing::ThreeVoterColony(self, leader)); };
    raft.apply = [this](const std::string& payload, std::chrono::nanoseconds) {
      rep::Command c;
      c.ParseFromString(payload);
      applied.push_back(c);
      // Read at call time, so a test can change `reply` after construction and the next apply
      // returns the change.
      return core::Result<rep::ApplyResponse>(reply);
    };
    // The default reply to whatever command is applied: a record that decodes and has takeover
    // set, which the handler reports as accepted.
    rep::ColonyUpdate granted;
    granted.set_operation_id("op-1");
    granted.set_takeover(true);
    auto* step = granted.add_steps();
    step->set_step("s1");
    // Gives the step a replicated time, which the conversion to the API record has to leave
    // behind.
    step->set_recorded_at_unix(99);
    reply.set_result(granted.SerializeAsString());
    ServerDeps deps;
    deps.raft = &raft;
    deps.nodeID = self;
    deps.peers = &peers;
    deps.clock = &clock;
    server = NewServer(std::move(deps));
    server->SetRestartGuardrailToken("tok");
  }
  // Goes past the token check. `forwarded` plays the mark of a request that another keeperd has
  // already passed on.
  api::MutateColonyUpdateResponse Mutate(const api::MutateColonyUpdateRequest& r, bool forwarded = false) {
    return server->mutateColonyUpdate(core::Context::Background(), forwarded, r);
  }
};

// A complete fence, so a test blanks just the parts it is about. The four values differ, which
// makes a swapped pair of fields show up; the token is 7 because 0 would count as missing.
api::ColonyUpdateFence Fence() {
  api::ColonyUpdateFence f;
  f.set_operation_id("op-1");
  f.set_holder_node_id("comb1");
  f.set_fence_token(7);
  f.set_holder_incarnation("abc");
  return f;
}

TEST(ColonyUpdateFence, NamesEveryMissingPartInOrder) {
  EXPECT_EQ(checkColonyUpdateFence(nullptr).message(),
            "refusing the controlled update: no fence was presented, and every advance and release must present the "
            "one it was granted");
  api::ColonyUpdateFence f = Fence();
  // An Error tests true when it holds one, so false means the fence passed.
  EXPECT_FALSE(checkColonyUpdateFence(&f));
  f.set_fence_token(0);
  f.clear_holder_incarnation();
  EXPECT_EQ(checkColonyUpdateFence(&f).message(),
            "refusing the controlled update: the fence is incomplete, missing fence_token, holder_incarnation - a "
            "fence that names only part of the holder cannot be matched exactly, and a partial match is not a match");
  api::ColonyUpdateFence empty;
  // The closing " - " pins the end of the list, so an extra name after holder_incarnation would
  // fail too.
  EXPECT_NE(checkColonyUpdateFence(&empty).message().find(
                "missing operation_id, holder_node_id, fence_token, holder_incarnation - "),
            std::string::npos);
}

TEST(MutateColonyUpdate, WithoutTheTokenNothingElseRuns) {
  Fixture f;
  managerrpc::CallContext call;
  api::MutateColonyUpdateRequest req;
  api::MutateColonyUpdateResponse resp;
  // The request is empty as well, which on its own would give an OK status with an error in the
  // response. PERMISSION_DENIED therefore shows that the token is checked before the shape.
  grpc::Status st = f.server->MutateColonyUpdate(call, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(st.error_message(), "invalid or missing restart-guardrail token");
  EXPECT_TRUE(f.applied.empty());
}

TEST(MutateColonyUpdate, TheAcquireNamesThisProcessAsHolder) {
  Fixture f;
  f.clock.SetWall(core::Clock::WallTime(1700000000s));
  api::MutateColonyUpdateRequest req;
  req.mutable_acquire()->set_operation_id("op-1");
  // Must not reach the command: the holder is compared with the server's own incarnation below.
  req.mutable_acquire()->set_holder_incarnation("forged");
  req.mutable_acquire()->set_takeover(true);
  auto resp = f.Mutate(req);
  EXPECT_TRUE(resp.accepted()) << resp.error();
  // Comes from the fixture's reply; a.takeover() further down is what shows the request's flag
  // reaching the command.
  EXPECT_TRUE(resp.takeover());
  ASSERT_EQ(f.applied.size(), 1u);
  const auto& a = f.applied[0].acquire_colony_update();
  EXPECT_EQ(a.holder_node_id(), "comb1");
  EXPECT_EQ(a.holder_incarnation(), f.server->colonyUpdateIncarnation());
  // Also rules out that the comparison above passed with two empty strings.
  EXPECT_EQ(a.holder_incarnation().size(), 32u);
  EXPECT_EQ(a.requested_at_unix(), 1700000000);
  EXPECT_TRUE(a.takeover());
  // The answer's step carries no replicated time.
  ASSERT_EQ(resp.update().steps_size(), 1);
  EXPECT_EQ(resp.update().steps(0).step(), "s1");
}

TEST(MutateColonyUpdate, RefusalsOfShapeAskNothingOfTallyd) {
  Fixture f;
  struct Case {
    api::MutateColonyUpdateRequest req;
    std::string error;
  };
  std::vector<Case> cases(4);
  cases[0].error = "the request carried no acquire, advance, release or handover, so nothing was asked for";
  // mutable_acquire() alone selects that operation and leaves its operation id empty.
  cases[1].req.mutable_acquire();
  cases[1].error = "no operation id was given, so there is no operation to run and nothing a later reader could name";
  *cases[2].req.mutable_advance()->mutable_fence() = Fence();
  cases[2].req.mutable_advance()->mutable_fence()->set_fence_token(0);
  cases[2].req.mutable_advance()->mutable_fence()->clear_holder_incarnation();
  // The wording itself is pinned by the fence test; here it matters that the handler passes the
  // checker's text on.
  cases[2].error = checkColonyUpdateFence(&cases[2].req.advance().fence()).message();
  // Selects a release with no fence at all, so the expected text is the one for nullptr.
  cases[3].req.mutable_release();
  cases[3].error = checkColonyUpdateFence(nullptr).message();
  for (const auto& c : cases) {
    auto resp = f.Mutate(c.req);
    EXPECT_EQ(resp.error(), c.error);
    EXPECT_FALSE(resp.accepted());
  }
  // The four cases share one fixture, so a single check after the loop covers them.
  EXPECT_TRUE(f.applied.empty());
}

TEST(MutateColonyUpdate, FencesAndRecordsAreCopiedByName) {
  Fixture f;
  f.clock.SetWall(core::Clock::WallTime(1700000005s));
  api::MutateColonyUpdateRequest advance;
  auto* a = advance.mutable_advance();
  *a->mutable_fence() = Fence();
  a->set_step("s1");
  a->set_target_node_id("comb2");
  auto* rec = a->mutable_step_record();
  rec->set_index(3);
  rec->set_outcome("confirmed");
  rec->add_evidence("e1");
  rec->set_node_id("comb2");
  // The fixture accepts any command, so what counts is what was applied: index 0 is the advance,
  // index 1 the handover.
  ASSERT_TRUE(f.Mutate(advance).accepted());
  api::MutateColonyUpdateRequest handover;
  *handover.mutable_handover()->mutable_from_fence() = Fence();
  handover.mutable_handover()->set_to_node_id("comb3");
  handover.mutable_handover()->set_to_holder_incarnation("def");
  handover.mutable_handover()->set_reason("r");
  ASSERT_TRUE(f.Mutate(handover).accepted());
  ASSERT_EQ(f.applied.size(), 2u);
  const auto& fence = f.applied[0].advance_colony_update().fence();
  EXPECT_EQ(fence.operation_id(), "op-1");
  EXPECT_EQ(fence.holder_node_id(), "comb1");
  EXPECT_EQ(fence.fence_token(), 7u);
  EXPECT_EQ(fence.holder_incarnation(), "abc");
  const auto& step = f.applied[0].advance_colony_update().step_record();
  EXPECT_EQ(step.index(), 3u);
  EXPECT_EQ(step.node_id(), "comb2");
  // No time leaves with the command; the state machine stamps it.
  EXPECT_EQ(step.recorded_at_unix(), 0);
  const auto& h = f.applied[1].handover_colony_update();
  EXPECT_EQ(h.from_fence().holder_incarnation(), "abc");
  EXPECT_EQ(h.to_holder_incarnation(), "def");
  // The request sets no time, so this value can come from the fake clock alone.
  EXPECT_EQ(h.requested_at_unix(), 1700000005);
}

TEST(MutateColonyUpdate, TallydRefusalsPassUnchanged) {
  Fixture f;
  // Drops the default grant too, leaving a reply with just an error and a hint.
  f.reply.Clear();
  f.reply.set_error("refusing to advance the controlled update: no controlled update is currently in progress");
  f.reply.set_leader_hint("10.0.0.2:17600");
  api::MutateColonyUpdateRequest req;
  req.mutable_acquire()->set_operation_id("op-1");
  auto resp = f.Mutate(req);
  EXPECT_FALSE(resp.accepted());
  EXPECT_EQ(resp.error(), f.reply.error());
  EXPECT_EQ(resp.leader_hint(), "10.0.0.2:17600");
  // This node is the leader and the hint names another address, yet the refusal is relayed and not
  // followed.
  EXPECT_TRUE(f.peers.addresses.empty());
}

TEST(MutateColonyUpdate, AFollowerForwardsOnceWithTheMark) {
  Fixture f("comb2", "comb1");
  api::MutateColonyUpdateRequest req;
  req.mutable_acquire()->set_operation_id("op-1");
  api::MutateColonyUpdateResponse leader_answer;
  leader_answer.set_accepted(true);
  f.peers.answer = leader_answer;
  EXPECT_TRUE(f.Mutate(req).accepted());
  EXPECT_EQ(f.peers.addresses, std::vector<std::string>{"10.0.0.1:17700"});
  EXPECT_EQ(f.peers.marked, std::vector<bool>{true});
  EXPECT_TRUE(f.applied.empty());
  // Already forwarded once: answered here, never sent on.
  auto again = f.Mutate(req, true);
  EXPECT_EQ(again.error(),
            "refusing the controlled update: this node is not the raft leader and no reachable leader hint is known, "
            "so nobody can commit the decision");
  // The refusal still names the leader, by its raft address and not the keeperd address used for
  // forwarding.
  EXPECT_EQ(again.leader_hint(), "10.0.0.1:17600");
  EXPECT_EQ(f.peers.addresses.size(), 1u);
  // When the one hop fails, the answer names both the hint that was tried and the peer's error.
  f.peers.answer = core::Error::New("connection refused");
  EXPECT_EQ(f.Mutate(req).error(), "not leader (forwarding to leader hint \"10.0.0.1:17600\" also failed: connection refused)");
}

TEST(MutateColonyUpdate, NoKnownLeaderGivesAnEmptyHint) {
  // An empty leader id matches none of the three servers, so there is no address to forward to or
  // to hint at.
  Fixture f("comb2", "");
  api::MutateColonyUpdateRequest req;
  req.mutable_acquire()->set_operation_id("op-1");
  auto resp = f.Mutate(req);
  EXPECT_NE(resp.error().find("this node is not the raft leader"), std::string::npos);
  EXPECT_EQ(resp.leader_hint(), "");
  EXPECT_TRUE(f.peers.addresses.empty());
}

}  // namespace colony_update_handlers_test
}  // namespace varnel::manager
