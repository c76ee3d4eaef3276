/*
 * Exercises the join-window, epoch and disk-floor handlers of a manager Server against a scripted
 * raft client, a fake clock and a forwarder that records what it is asked to send. The tests build
 * a Fixture, replace the hooks they care about, make the call and compare the response with what
 * the fakes noted. Peers.sent shows what would have gone to another node and Fixture.applied what
 * was handed to raft, so together they tell a local answer, an apply and a forward apart. Refusals
 * arrive in the response's error field under an OK gRPC status, which is why ok() is asserted
 * before error() is read. Message texts are compared whole, so rewording one in a handler means
 * changing it here too.
 */
#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/manager/join_support.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace join_window_handlers_test {

// Given to Answer as tallyd's refusal, and expected back word for word at the start of the error
// when forwarding does not help.
const std::string kNotLeader = "raft: this node is not the leader";
// One host with two ports: status and leader hints carry the raft address on 17600, while forwards
// are expected at 17700, so the handler has to convert one into the other.
const std::string kLeaderRaft = "10.0.0.1:17600";
const std::string kLeaderKeeperd = "10.0.0.1:17700";

// Notes the operation and address before answering, so a call that fails still leaves its trace in
// sent. The answers use values that no local path gives in these tests (77 seconds, epoch 9, node
// comb9), which lets a test tell a relayed reply from a local one.
class Peers : public testing::UnscriptedPeerForwarder {
 public:
  std::vector<std::string> sent;  // "<operation> <address>"
  // Makes the open, advance and window-read calls fail; the close call fails whatever this says.
  bool fail = false;
  // The latest window read as it reached the peer, kept with its authorization so a test can check
  // what the handler changed before relaying it.
  api::GetColonyJoinWindowRequest relayed;
  std::vector<std::string> relayedAuthorization;

  core::Result<api::OpenColonyJoinWindowResponse> OpenColonyJoinWindow(const PeerCall&, const std::string& a,
                                                                       const api::OpenColonyJoinWindowRequest&) override {
    sent.push_back("Open " + a);
    if (fail) return core::Error::New("rpc error: code = PermissionDenied desc = role operator");
    api::OpenColonyJoinWindowResponse r;
    r.set_applied_duration_seconds(77);
    return r;
  }
  core::Result<api::CloseColonyJoinWindowResponse> CloseColonyJoinWindow(
      const PeerCall&, const std::string& a, const api::CloseColonyJoinWindowRequest&) override {
    sent.push_back("Close " + a);
    return core::Error::New("connection refused");
  }
  core::Result<api::AdvanceColonyEpochResponse> AdvanceColonyEpoch(const PeerCall&, const std::string& a,
                                                                   const api::AdvanceColonyEpochRequest&) override {
    sent.push_back("Advance " + a);
    if (fail) return core::Error::New("connection refused");
    api::AdvanceColonyEpochResponse r;
    r.set_epoch(9);
    return r;
  }
  core::Result<api::GetColonyJoinWindowResponse> GetColonyJoinWindowUnauthenticated(
      const PeerCall& call, const std::string& a, const api::GetColonyJoinWindowRequest& request) override {
    sent.push_back("GetWindow " + a);
    relayed = request;
    relayedAuthorization = call.authorization;
    if (fail) return core::Error::New("connection refused");
    api::GetColonyJoinWindowResponse r;
    r.set_colony_node_id("comb9");
    return r;
  }
};

// A node called comb2 that leads a colony at epoch 3 until a test says otherwise. The server works
// through pointers to raft, clock and peers, so they are declared before it and destroyed after
// it. Hooks set by Answer hold this, so the fixture has to stay where it was built.
struct Fixture {
  testing::FakeRaftClient raft;
  core::FakeClock clock;
  Peers peers;
  std::unique_ptr<Server> server;
  // Commands in the order raft received them; timeouts holds the wait passed with the command of
  // the same index. Only the hook installed by Answer fills these two.
  std::vector<v1::Command> applied;
  std::vector<std::chrono::nanoseconds> timeouts;

  explicit Fixture(bool with_peers = true) {
    ServerDeps deps;
    deps.raft = &raft;
    deps.clock = &clock;
    deps.nodeID = "comb2";
    // Left unset otherwise, which gives the node that answers "no peer forwarding is configured".
    if (with_peers) deps.peers = &peers;
    server = NewServer(std::move(deps));
    // Hooks are looked up when a handler runs, not when the server is built, so they may be set
    // after NewServer and replaced between two calls on the same server.
    Leads();
  }
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  }
  void Leads() {
    raft.status = [] {
      v1::StatusResponse s;
      s.set_is_leader(true);
      s.set_colony_epoch(3);
      return core::Result<v1::StatusResponse>(s);
    };
  }
  // is_leader stays at its default of false, and the leader's address has to be found by matching
  // leader_id with the server list. This node's own entry has no address.
  void Follows() {
    raft.status = [] {
      v1::StatusResponse s;
      s.set_leader_id("comb1");
      s.set_colony_epoch(3);
      auto* a = s.add_servers();
      a->set_id("comb1");
      a->set_address(kLeaderRaft);
      s.add_servers()->set_id("comb2");
      return core::Result<v1::StatusResponse>(s);
    };
  }
  // tallyd answers every apply with the record `result`, or refuses with the error and hint.
  void Answer(std::string result, std::string error = "", std::string hint = "") {
    // The texts are captured by value because the hook runs long after this call has returned.
    raft.apply = [this, result, error, hint](const std::string& payload, std::chrono::nanoseconds timeout) {
      v1::Command c;
      EXPECT_TRUE(c.ParseFromString(payload));
      applied.push_back(c);
      timeouts.push_back(timeout);
      v1::ApplyResponse r;
      r.set_result(result);
      // The refusal sits inside a successful ApplyResponse; it is not a transport failure, which
      // would be a core::Error in the result.
      r.set_error(error);
      r.set_leader_hint(hint);
      return core::Result<v1::ApplyResponse>(r);
    };
  }
  // enabled is set even when live is false, so a handler that looked at enabled alone would take a
  // lapsed window for an open one. The live flag decides.
  void Window(int64_t opened, int64_t expires, bool live) {
    raft.colonyJoinWindowLocal = [=] {
      v1::GetColonyJoinWindowResponse r;
      r.mutable_window()->set_enabled(true);
      r.mutable_window()->set_opened_at_unix(opened);
      r.mutable_window()->set_expires_at_unix(expires);
      r.set_live(live);
      return core::Result<v1::GetColonyJoinWindowResponse>(r);
    };
  }
};

// The bytes tallyd returns as the result of a successful open. With opened 1000 and duration 900
// the record expires at 1900.
std::string WindowRecord(int64_t opened, int64_t duration) {
  v1::ColonyJoinWindow w;
  w.set_enabled(true);
  w.set_opened_by("comb2");
  w.set_opened_at_unix(opened);
  w.set_expires_at_unix(opened + duration);
  return w.SerializeAsString();
}

TEST(OpenColonyJoinWindow, TheCeilingAndTheDurationAreCheckedBeforeAnythingIsApplied) {
  struct Case {
    int64_t ceiling;
    int64_t requested;
    std::string error;         // refused by this keeperd
    int64_t sent_duration;     // otherwise the command's duration
  };
  // With the ceiling at 0 the limit is 900, and a requested 0 also becomes 900. One second more,
  // 901, is refused, but passes unchanged once the ceiling is 3600. A negative request is refused
  // for its sign, with a different text from the ceiling's.
  const Case cases[] = {
      {0, 0, "", 900},
      {0, 901,
       "refusing a 901-second join window: this member's configured ceiling is 900 seconds "
       "(colony_join_window_seconds in keeperd.json); a window cannot be made longer than the configured value, and "
       "the leader's ceiling is what actually applies",
       0},
      {3600, 901, "", 901},
      {0, -5, "duration_seconds must be positive, got -5", 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.server->SetColonyJoinWindowSeconds(c.ceiling);
    // Installed for the refused rows too, so a command that slipped past the check would show up
    // in applied and fail the test.
    f.Answer(WindowRecord(f.Now(), c.sent_duration));
    api::OpenColonyJoinWindowRequest req;
    req.set_duration_seconds(c.requested);
    api::OpenColonyJoinWindowResponse resp;
    ASSERT_TRUE(f.server->OpenColonyJoinWindow({}, req, &resp).ok());
    EXPECT_EQ(resp.error(), c.error) << c.requested;
    if (!c.error.empty()) {
      EXPECT_TRUE(f.applied.empty());
      continue;
    }
    ASSERT_EQ(f.applied.size(), 1u);
    const auto& open = f.applied[0].open_colony_join_window();
    EXPECT_EQ(open.duration_seconds(), c.sent_duration);
    // The ceiling travels with the command, next to the duration, with 900 sent when none is
    // configured.
    EXPECT_EQ(open.max_duration_seconds(), c.ceiling > 0 ? c.ceiling : 900);
    EXPECT_EQ(open.opened_by(), "comb2");
    // The call context here is a default one, so there is no caller key to record and the opener
    // is given as this node's id.
    EXPECT_EQ(open.opened_by_key(), "");
    EXPECT_EQ(open.now_unix(), f.Now());
    EXPECT_EQ(resp.applied_duration_seconds(), c.sent_duration);
    EXPECT_EQ(resp.window().opened_at_unix(), f.Now());
    // The request named no timeout_ms, so the default wait of 6 seconds reaches raft.
    EXPECT_EQ(f.timeouts[0], std::chrono::seconds(6));
  }
}

TEST(OpenColonyJoinWindow, AFollowerSendsItToTheLeaderItFindsThroughStatus) {
  Fixture f;
  f.Follows();
  f.Answer("", kNotLeader, kLeaderRaft);
  api::OpenColonyJoinWindowResponse resp;
  ASSERT_TRUE(f.server->OpenColonyJoinWindow({}, {}, &resp).ok());
  EXPECT_EQ(resp.applied_duration_seconds(), 77);
  EXPECT_EQ(f.peers.sent, std::vector<std::string>{"Open " + kLeaderKeeperd});
  EXPECT_TRUE(f.applied.empty());
}

// The two sends go to the same address for different reasons. The first follows the leader named
// by status; when it fails, the command is applied locally, refused with a hint, and the hint is
// forwarded to once. Neither forwarding failure is shown to the caller, who gets raft's own
// refusal and hint.
TEST(OpenColonyJoinWindow, AFailedForwardIsSilentAndTheHintIsTriedOnce) {
  Fixture f;
  f.Follows();
  f.peers.fail = true;
  f.Answer("", kNotLeader, kLeaderRaft);
  api::OpenColonyJoinWindowRequest req;
  req.set_timeout_ms(1500);
  api::OpenColonyJoinWindowResponse resp;
  ASSERT_TRUE(f.server->OpenColonyJoinWindow({}, req, &resp).ok());
  EXPECT_EQ(resp.error(), kNotLeader);
  EXPECT_EQ(resp.leader_hint(), kLeaderRaft);
  EXPECT_FALSE(resp.has_window());
  EXPECT_EQ(f.peers.sent, (std::vector<std::string>{"Open " + kLeaderKeeperd, "Open " + kLeaderKeeperd}));
  // A single timeout means a single local apply: the failed second forward does not lead to
  // another attempt.
  ASSERT_EQ(f.timeouts.size(), 1u);
  EXPECT_EQ(f.timeouts[0], std::chrono::milliseconds(1500));
}

// An unreadable status does not stop the open. The handler applies locally instead of looking for
// a leader, so nothing is sent to a peer and exactly one command is recorded.
TEST(OpenColonyJoinWindow, AFailedStatusCountsAsLeading) {
  Fixture f;
  f.raft.status = [] { return core::Result<v1::StatusResponse>(core::Error::New("socket gone")); };
  f.Answer(WindowRecord(f.Now(), 900));
  api::OpenColonyJoinWindowResponse resp;
  ASSERT_TRUE(f.server->OpenColonyJoinWindow({}, {}, &resp).ok());
  EXPECT_EQ(resp.error(), "");
  EXPECT_TRUE(f.peers.sent.empty());
  EXPECT_EQ(f.applied.size(), 1u);
}

TEST(CloseColonyJoinWindow, WithNoWindowOpenTheAnswerIsAPresentEmptyWindow) {
  Fixture f;
  f.Answer("");
  api::CloseColonyJoinWindowResponse resp;
  ASSERT_TRUE(f.server->CloseColonyJoinWindow({}, {}, &resp).ok());
  EXPECT_EQ(resp.error(), "");
  // The window has to be present even though none of its fields is set, so a caller can tell
  // "closed, nothing was open" from an answer without a window.
  EXPECT_TRUE(resp.has_window());
  EXPECT_EQ(resp.window().SerializeAsString(), "");
  ASSERT_EQ(f.applied.size(), 1u);
  EXPECT_EQ(f.applied[0].close_colony_join_window().closed_by(), "comb2");
  EXPECT_EQ(f.applied[0].close_colony_join_window().now_unix(), f.Now());
}

TEST(GetColonyJoinWindow, AnswersFromThisReplicaOnly) {
  Fixture f;
  f.Window(100, f.Now() + 60, true);
  api::GetColonyJoinWindowResponse resp;
  ASSERT_TRUE(f.server->GetColonyJoinWindow({}, {}, &resp).ok());
  EXPECT_EQ(resp.error(), "");
  EXPECT_EQ(resp.window().opened_at_unix(), 100);
  EXPECT_EQ(resp.colony_node_id(), "comb2");
  EXPECT_EQ(resp.leader_node_id(), "");
  EXPECT_EQ(resp.colony_name(), "");

  // Lapsed (still enabled in the record), never opened, unreadable: all closed.
  EXPECT_EQ(kClosedJoinWindowText.size(), 171u);
  // Round 0 has a window that expires at the current second and is not live, round 1 a successful
  // read holding no window, and round 2 leaves the fake's read hook unscripted. One text has to
  // serve for all three, and the node id is withheld, unlike in the open case above.
  for (int i = 0; i < 3; ++i) {
    Fixture g;
    if (i == 0) g.Window(100, g.Now(), false);
    if (i == 1) g.raft.colonyJoinWindowLocal = [] { return core::Result<v1::GetColonyJoinWindowResponse>(v1::GetColonyJoinWindowResponse()); };
    api::GetColonyJoinWindowResponse closed;
    ASSERT_TRUE(g.server->GetColonyJoinWindow({}, {}, &closed).ok());
    EXPECT_EQ(closed.error(), kClosedJoinWindowText) << i;
    EXPECT_FALSE(closed.has_window());
    EXPECT_EQ(closed.colony_node_id(), "");
  }
}

TEST(GetColonyJoinWindow, ATargetIsReachedWithoutAKeyOnlyWhenAllowed) {
  struct Case {
    std::vector<std::string> known;
    std::vector<KnownRaftServer> members;
    std::string target;
    bool peers = true;
    bool fail = false;
    std::string error;
  };
  const std::string disabled =
      "target_address forwarding is disabled because known_peer_addresses is not configured; set it to the Colony "
      "member keeperd addresses or use varnelctl join-introduce to connect directly";
  const Case cases[] = {
      {{"10.0.0.1:17700"}, {}, "10.0.0.1:17700", false, false,
       "no peer forwarding is configured on this node; cannot reach the named Colony member"},
      {{}, {}, "10.0.0.1:17700", true, false, disabled},
      {{"10.0.0.1:17700"}, {}, "10.0.0.1", true, false,
       "target_address \"10.0.0.1\" is not in this node's -known-peer-addresses allowlist"},
      {{}, {{"10.0.0.5:17600"}}, "10.0.0.1:17700", true, false,
       "target_address \"10.0.0.1:17700\" is not in this node's -known-peer-addresses allowlist"},
      {{" 10.0.0.1:17700 "}, {}, "10.0.0.1:17700", true, false, ""},
      {{}, {{"10.0.0.5:17600"}}, "10.0.0.5:17700", true, false, ""},
      {{"10.0.0.1:17700"}, {}, "10.0.0.1:17700", true, true, "reaching 10.0.0.1:17700: connection refused"},
  };
  for (const auto& c : cases) {
    Fixture f(c.peers);
    f.peers.fail = c.fail;
    f.server->SetKnownPeerAddresses(c.known);
    f.server->RefreshDerivedPeerAddresses(c.members);
    api::GetColonyJoinWindowRequest req;
    req.set_target_address(c.target);
    req.set_timeout_ms(250);
    api::GetColonyJoinWindowResponse resp;
    ASSERT_TRUE(f.server->GetColonyJoinWindow({}, req, &resp).ok());
    EXPECT_EQ(resp.error(), c.error) << c.target;
    if (c.error.empty()) {
      EXPECT_EQ(resp.colony_node_id(), "comb9");
      // The target is cleared before the relay, so the receiver answers for itself and does not
      // forward again. The timeout is passed on unchanged.
      EXPECT_EQ(f.peers.relayed.target_address(), "");
      EXPECT_EQ(f.peers.relayed.timeout_ms(), 250u);
      EXPECT_TRUE(f.peers.relayedAuthorization.empty());
    }
  }
}

TEST(RequireLiveColonyJoinWindow, TheRequestMustBeMadeUnderTheLiveWindow) {
  const std::string earlier =
      "refusing to approve: join request \"jr-1\" was created under an earlier join window, and a reopen invalidates "
      "every request made under the previous one; " +
      std::string(kClosedJoinWindowText);
  struct Case {
    bool live;
    int64_t made_under;
    std::string error;
  };
  // The window opened at 100 and a request must carry exactly that stamp: 99 belongs to an earlier
  // window and 0 names none, and both get the same refusal. In the first row the stamps agree, yet
  // the window is not live, and that alone refuses it.
  const Case cases[] = {
      {false, 100, std::string(kClosedJoinWindowText)},
      {true, 100, ""},
      {true, 0, earlier},
      {true, 99, earlier},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Window(100, f.Now() + 60, c.live);
    // Capturing by reference is enough because the hook is called before this iteration ends and c
    // goes away.
    f.raft.getJoinRequestLocal = [&](const std::string& id) {
      v1::GetPendingJoinRequestResponse r;
      r.mutable_request()->set_request_id(id);
      r.mutable_request()->set_window_opened_at_unix(c.made_under);
      return core::Result<v1::GetPendingJoinRequestResponse>(r);
    };
    EXPECT_EQ(JoinSupport(*f.server).requireLiveColonyJoinWindow({}, "jr-1").message(), c.error) << c.made_under;
  }
  // A request that cannot be read is refused, with its id and the cause in the text, even though
  // the window is live.
  Fixture f;
  f.Window(100, f.Now() + 60, true);
  f.raft.getJoinRequestLocal = [](const std::string&) {
    return core::Result<v1::GetPendingJoinRequestResponse>(core::Error::New("socket gone"));
  };
  EXPECT_EQ(JoinSupport(*f.server).requireLiveColonyJoinWindow({}, "jr-1").message(),
            "reading join request \"jr-1\": socket gone");
}

// An epoch of 0 counts as "not stated" and passes; a stated one must equal this Colony's 3. Being
// behind (2) and being ahead (4) have separate texts because a different side has to be rebuilt in
// each case.
TEST(CheckPeerEpoch, ComparesTheStatedEpochWithThisColonysOwn) {
  const std::string behind =
      "refusing this peer call: it states Colony epoch 2 but this Colony is at epoch 3. The peer is behind this "
      "Colony's generation and must be rebuilt from the Colony's current state rather than act on it; a stale-epoch "
      "node is not a member and cannot be made one by restarting it";
  const std::string ahead =
      "refusing this peer call: it states Colony epoch 4 but this Colony is at epoch 3. The peer is AHEAD of this "
      "Colony's generation, which means THIS node is the stale one - rebuild this node from the Colony's current "
      "state before it acts on peer traffic again";
  Fixture f;
  JoinSupport join(*f.server);
  EXPECT_EQ(join.checkPeerEpoch({}, 0).message(), "");
  EXPECT_EQ(join.checkPeerEpoch({}, 3).message(), "");
  EXPECT_EQ(join.checkPeerEpoch({}, 2).message(), behind);
  EXPECT_EQ(join.checkPeerEpoch({}, 4).message(), ahead);
  // From here the node's own epoch is unknown. A peer that states none still passes, but 3,
  // accepted a moment ago, is now refused because there is nothing to compare it with.
  f.raft.status = [] { return core::Result<v1::StatusResponse>(core::Error::New("socket gone")); };
  EXPECT_EQ(join.checkPeerEpoch({}, 0).message(), "");
  EXPECT_EQ(join.checkPeerEpoch({}, 3).message(),
            "refusing this peer call: it states Colony epoch 3 but this Colony has no epoch recorded yet, so there is "
            "nothing to compare it against. This node has applied no SetColonyEpoch - it predates ADR-0156 Stage 2, "
            "or it was restored from a snapshot that predates it");
}

TEST(AdvanceColonyEpoch, AdvancesByOneOrForwardsOnceOnAHint) {
  Fixture f;
  v1::ColonyEpoch e;
  e.set_epoch(4);
  f.Answer(e.SerializeAsString());
  api::AdvanceColonyEpochResponse resp;
  ASSERT_TRUE(f.server->AdvanceColonyEpoch({}, {}, &resp).ok());
  EXPECT_EQ(resp.epoch(), 4u);
  ASSERT_EQ(f.applied.size(), 1u);
  // The request names no epoch; the handler takes 3 from status and proposes 3 + 1 = 4.
  EXPECT_EQ(f.applied[0].advance_colony_epoch().epoch(), 4u);
  EXPECT_EQ(f.applied[0].advance_colony_epoch().set_by(), "comb2");

  // This node leads according to its status, so nothing is forwarded up front. Only the hint in
  // raft's refusal sends the request on.
  Fixture g;
  g.Answer("", kNotLeader, kLeaderRaft);
  api::AdvanceColonyEpochResponse forwarded;
  ASSERT_TRUE(g.server->AdvanceColonyEpoch({}, {}, &forwarded).ok());
  EXPECT_EQ(forwarded.epoch(), 9u);
  g.peers.fail = true;
  api::AdvanceColonyEpochResponse failed;
  ASSERT_TRUE(g.server->AdvanceColonyEpoch({}, {}, &failed).ok());
  // Unlike the open handler, this one adds the forwarding failure to the refusal, and still
  // returns the hint.
  EXPECT_EQ(failed.error(), kNotLeader + " (forwarding to leader hint \"" + kLeaderRaft +
                                "\" also failed: connection refused)");
  EXPECT_EQ(failed.leader_hint(), kLeaderRaft);

  Fixture none;
  // A default status has epoch 0, which is read as "none recorded" and not as a value to advance
  // to 1.
  none.raft.status = [] { return core::Result<v1::StatusResponse>(v1::StatusResponse()); };
  api::AdvanceColonyEpochResponse nothing;
  ASSERT_TRUE(none.server->AdvanceColonyEpoch({}, {}, &nothing).ok());
  EXPECT_EQ(nothing.error(),
            "this Colony has no epoch recorded yet, so there is nothing to advance; the epoch is established by the "
            "leader when it first takes leadership");
  EXPECT_TRUE(none.applied.empty());
}

TEST(ColonyDiskSize, TheFloorIsSetAboveZeroAndReadFromThisReplica) {
  Fixture f;
  api::SetColonyDiskSizeResponse zero;
  ASSERT_TRUE(f.server->SetColonyDiskSize({}, {}, &zero).ok());
  EXPECT_EQ(zero.error(), "floor_mb must be greater than zero; a floor of 0 is not a usable disk size");
  v1::ColonyDiskSize floor;
  floor.set_floor_mb(2048);
  floor.set_set_by("comb2");
  f.Answer(floor.SerializeAsString());
  api::SetColonyDiskSizeRequest req;
  req.set_floor_mb(2048);
  api::SetColonyDiskSizeResponse set;
  ASSERT_TRUE(f.server->SetColonyDiskSize({}, req, &set).ok());
  EXPECT_EQ(set.error(), "");
  EXPECT_EQ(set.colony_disk_size().floor_mb(), 2048u);
  ASSERT_EQ(f.applied.size(), 1u);
  EXPECT_EQ(f.applied[0].set_colony_disk_size().floor_mb(), 2048u);
  EXPECT_EQ(f.applied[0].set_colony_disk_size().now_unix(), f.Now());

  // Having no floor recorded is a valid answer here: the error stays empty and the field is
  // absent, whereas a missing join window is reported as an error.
  f.raft.colonyDiskSizeLocal = [] { return core::Result<v1::GetColonyDiskSizeResponse>(v1::GetColonyDiskSizeResponse()); };
  api::GetColonyDiskSizeResponse none;
  ASSERT_TRUE(f.server->GetColonyDiskSize({}, {}, &none).ok());
  EXPECT_EQ(none.error(), "");
  EXPECT_FALSE(none.has_colony_disk_size());
}

}  // namespace join_window_handlers_test
}  // namespace varnel::manager
