/*
 * Exercises guarded service restarts from the RPC handlers down to the raft lease, the
 * pending-restart record on disk and the delayed restart itself. Fixture joins a real Server to a
 * fake raft client, a recording peer forwarder, a recording service controller and a fake clock,
 * so a test can steer the answers and then check what was applied, forwarded or restarted. A
 * guarded restart takes a lease, from raft on the leader or through the leader on a follower, then
 * saves the record, then restarts after a short delay. When a later step fails, the lease has to
 * go back the way it came. The last tests drive the step-aside, restarter and confirmer helpers
 * directly, without a Server.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/manager/convert.h"
#include "internal/manager/colony_testing.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/restart_plan.h"
#include "internal/manager/server.h"
#include "internal/manager/service_controller.h"

namespace varnel::manager {
namespace restart_handlers_test {

using namespace std::chrono_literals;

// A controller that records the restarts it was asked for.
class FakeServices : public nodeServiceController {
 public:
  core::Result<std::vector<NodeServiceState>> List(const core::Context&) override { return std::vector<NodeServiceState>{}; }
  // The server calls this after it has answered the request, while the test polls Restarted(). The
  // flags are written under the same lock as the push, so once a test has seen a non-empty list,
  // both flags are already set and may be read without the lock.
  core::Error Restart(const core::Context& ctx, const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu);
    restarted.push_back(name);
    had_deadline = ctx.Deadline().has_value();
    ctx_done_at_start = ctx.Done();
    return err;
  }
  // Returns a copy taken under the lock, so a polling test never iterates over a vector that
  // Restart is growing.
  std::vector<std::string> Restarted() {
    std::lock_guard<std::mutex> lock(mu);
    return restarted;
  }
  std::mutex mu;
  std::vector<std::string> restarted;
  bool had_deadline = false;
  bool ctx_done_at_start = false;
  core::Error err;
};

// A forwarder that records the guarded calls it was sent.
class Peers : public testing::UnscriptedPeerForwarder {
 public:
  // Both overrides append to addresses and marked together, so entry i of the two vectors
  // describes the same call, in the order the calls were made.
  std::vector<std::string> addresses;
  std::vector<bool> marked;
  // The default is a successful call whose response has granted unset, so a test that needs a
  // lease from the leader must set its own answer.
  core::Result<api::ReserveRestartLeaseResponse> reserveAnswer = api::ReserveRestartLeaseResponse();
  core::Result<api::ReserveRestartLeaseResponse> ReserveRestartLease(const PeerCall& call, const std::string& address,
                                                                     const api::ReserveRestartLeaseRequest&) override {
    addresses.push_back(address);
    marked.push_back(call.forwarded);
    return reserveAnswer;
  }
  std::vector<api::ConfirmRestartCompletedRequest> confirms;
  core::Result<api::ConfirmRestartCompletedResponse> confirmAnswer = api::ConfirmRestartCompletedResponse();
  core::Result<api::ConfirmRestartCompletedResponse> ConfirmRestartCompleted(
      const PeerCall& call, const std::string& address, const api::ConfirmRestartCompletedRequest& request) override {
    addresses.push_back(address);
    marked.push_back(call.forwarded);
    confirms.push_back(request);
    return confirmAnswer;
  }
};

// The server keeps raw pointers to raft, peers, services and clock, and several callbacks capture
// this. So server is declared last, to be destroyed first, and a Fixture must stay where it was
// built.
struct Fixture {
  testing::FakeRaftClient raft;
  Peers peers;
  FakeServices services;
  core::FakeClock clock;
  std::string dir = core::testutil::TempDir("restart");
  std::vector<rep::Command> applied;
  std::set<std::string> down;  // Raft addresses the probe cannot reach
  std::unique_ptr<Server> server;

  explicit Fixture(const std::string& self = "comb2", const std::string& leader = "comb1") {
    // Captures self and leader by value: they are reference parameters, often bound to temporaries
    // that are gone by the time the server asks for the status.
    raft.status = [=] { return core::Result<rep::StatusResponse>(testing::ThreeVoterColony(self, leader)); };
    // An empty response means no lease is held and no completion is recorded, so the cooldown rule
    // finds nothing unless a test replaces this.
    raft.restartLeaseState = [](const std::string&) { return core::Result<rep::GetRestartLeaseStateResponse>(rep::GetRestartLeaseStateResponse()); };
    // Keeps every command for later checks and answers each with lease 57, whatever its kind. For
    // a command that isn't an acquire, acquire_restart_lease() reads as the default message, so
    // force comes back false.
    raft.apply = [this](const std::string& payload, std::chrono::nanoseconds) {
      rep::Command c;
      c.ParseFromString(payload);
      applied.push_back(c);
      rep::RestartLease lease;
      lease.set_lease_id(57);
      lease.set_force(c.acquire_restart_lease().force());
      rep::ApplyResponse r;
      r.set_result(lease.SerializeAsString());
      return core::Result<rep::ApplyResponse>(r);
    };
    ServerDeps deps;
    deps.raft = &raft;
    deps.nodeID = self;
    deps.peers = &peers;
    deps.clock = &clock;
    server = NewServer(std::move(deps));
    server->SetServiceController(&services);
    server->SetRestartGuardrailToken("tok");
    // The guardrail directory is not created here. Tests rely on this to see that saving a record
    // creates it with the right mode, and that unguarded restarts leave the temporary directory
    // empty.
    server->SetRestartConfirmStore(restartplan::PendingStore{dir + "/guardrail"});
    server->SetReachabilityCheck([this](const core::Context&, const std::string& addr) {
      return down.contains(addr) ? core::Error::New("dial tcp " + addr + ": connect: Connection refused") : core::Error();
    });
  }
  // Builds the request for varnel_tallyd, the service the quorum rule covers; a test for another
  // service overwrites the service name.
  api::ReserveRestartLeaseRequest Lease(const std::string& node, bool force = false) {
    api::ReserveRestartLeaseRequest r;
    r.set_service("varnel_tallyd");
    r.set_node_id(node);
    r.set_force(force);
    return r;
  }
};

// The wrong values cover an empty text, a missing last character, an extra one, a changed one and
// a different letter case, so neither a prefix match nor a case-insensitive one would pass.
TEST(RestartGuardrailToken, OnlyTheExactTokenPasses) {
  EXPECT_TRUE(restartGuardrailTokenMatches("tok-123", "tok-123"));
  for (const char* wrong : {"", "tok-12", "tok-1234", "tok-124", "Tok-123"}) {
    EXPECT_FALSE(restartGuardrailTokenMatches(std::string(wrong), "tok-123")) << wrong;
  }
  // A missing token is std::nullopt, which is distinct from a token that was presented but is
  // empty; both are refused.
  EXPECT_FALSE(restartGuardrailTokenMatches(std::nullopt, "tok-123"));
  // A keeperd without a token refuses whatever is presented, the empty text included.
  EXPECT_FALSE(restartGuardrailTokenMatches(std::string(""), ""));
  EXPECT_FALSE(restartGuardrailTokenMatches(std::string("x"), ""));
}

// The merged verdict is the more severe one whichever report comes first, while the intent is
// taken from the first argument and its findings come before those of the second.
TEST(MergeGuardrailReports, UnknownOutranksBlockAndFirstFindingsLead) {
  guardrail::Report cooldown{.Intent = "restart-varnel_tallyd", .Verdict = "block", .Findings = {{"c", "held", {}}}};
  guardrail::Report quorum{.Intent = "other", .Verdict = "unknown", .Findings = {{"q", "unread", {}}}};
  guardrail::Report m = mergeGuardrailReports(cooldown, quorum);
  EXPECT_EQ(m.Verdict, "unknown");
  EXPECT_EQ(m.Intent, "restart-varnel_tallyd");
  ASSERT_EQ(m.Findings.size(), 2u);
  EXPECT_EQ(m.Findings[0].Rule, "c");
  EXPECT_EQ(mergeGuardrailReports(quorum, cooldown).Verdict, "unknown");
  // A blocking report without findings adds none, so the merged list keeps the single cooldown
  // finding.
  EXPECT_EQ(mergeGuardrailReports(cooldown, guardrail::Report{.Verdict = "block"}).Findings.size(), 1u);
  // A verdict outside the known words outranks "allow", so an unexpected value is carried through
  // instead of being read as permission.
  EXPECT_EQ(mergeGuardrailReports(guardrail::Report{.Verdict = "allow"}, guardrail::Report{.Verdict = "odd"}).Verdict,
            "odd");
}

// The window is open at its end: a completion 599 seconds ago blocks, one exactly 600 seconds ago
// allows. An age of -5, a completion stamped ahead of the local clock, still blocks, because a
// negative age also lies below 600.
TEST(RestartCooldown, CompletionWithinSixHundredSecondsBlocksOnVotersOnly) {
  for (int64_t ago : {599, 600, -5}) {
    Fixture f;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(f.clock.Now().time_since_epoch()).count();
    f.raft.restartLeaseState = [&](const std::string&) {
      rep::GetRestartLeaseStateResponse r;
      r.mutable_record()->set_node_id("comb3");
      r.mutable_record()->set_completed_at_unix(now - ago);
      return core::Result<rep::GetRestartLeaseStateResponse>(r);
    };
    guardrail::Report r = f.server->evaluateRestartCooldown(core::Context::Background(), "varnel_tallyd");
    EXPECT_EQ(r.Verdict, ago == 600 ? "allow" : "block") << ago;
  }
  // comb4 is not one of the colony's three voters, so even a lease held by comb1 doesn't block it.
  // The preflight test below shows a held lease blocking the voter comb2.
  Fixture nonvoter("comb4");
  nonvoter.raft.restartLeaseState = [](const std::string&) {
    rep::GetRestartLeaseStateResponse r;
    r.mutable_lease()->set_holder_node_id("comb1");
    return core::Result<rep::GetRestartLeaseStateResponse>(r);
  };
  EXPECT_EQ(nonvoter.server->evaluateRestartCooldown(core::Context::Background(), "varnel_tallyd").Verdict, "allow");
  // Without a status the server can't tell whether it is a voter, so the answer is "unknown"
  // rather than "allow".
  Fixture unread;
  unread.raft.status = [] { return core::Result<rep::StatusResponse>(core::Error::New("socket gone")); };
  EXPECT_EQ(unread.server->evaluateRestartCooldown(core::Context::Background(), "varnel_tallyd").Verdict, "unknown");
}

// Runs on comb2 while comb1 leads. The second argument of reserveRestartLeaseFenced says whether
// the call was already forwarded; that mark is what keeps two nodes with differing views of the
// leader from passing a request back and forth.
TEST(ReserveRestartLease, FollowerForwardsOnceAndAForwardedCallStops) {
  Fixture f;
  api::ReserveRestartLeaseResponse granted;
  granted.set_granted(true);
  granted.set_lease_id(9);
  f.peers.reserveAnswer = granted;
  auto r = f.server->reserveRestartLeaseFenced(core::Context::Background(), false, f.Lease("comb2"), nullptr);
  EXPECT_EQ(r.lease_id(), 9u);
  EXPECT_EQ(f.peers.addresses, std::vector<std::string>{"10.0.0.1:17700"});
  // The incoming call was not marked, yet the outgoing one is, so the receiver will answer it
  // itself and not forward it again.
  EXPECT_EQ(f.peers.marked, std::vector<bool>{true});
  // Already forwarded once: answered here, sent nowhere.
  auto stopped = f.server->reserveRestartLeaseFenced(core::Context::Background(), true, f.Lease("comb2"), nullptr);
  EXPECT_EQ(stopped.error(), "not leader and no reachable leader hint for the restart-guardrail lease");
  EXPECT_EQ(f.peers.addresses.size(), 1u);
  // A failed forward names the raft hint, not the peer address that was dialled, and carries the
  // peer's error text inside it.
  f.peers.reserveAnswer = core::Error::New("rpc error: code = Unavailable desc = down");
  EXPECT_EQ(f.server->reserveRestartLeaseFenced(core::Context::Background(), false, f.Lease("comb2"), nullptr).error(),
            "not leader (forwarding to leader hint \"10.0.0.1:17600\" also failed: rpc error: code = Unavailable desc "
            "= down)");
  // None of the three calls may reach raft from here: a follower forwards or refuses, but doesn't
  // apply the lease command itself.
  EXPECT_TRUE(f.applied.empty());
}

TEST(ReserveRestartLease, LeaderAsksTheQuorumRuleThenApplies) {
  Fixture f("comb1", "comb1");
  auto r = f.server->reserveRestartLeaseFenced(core::Context::Background(), false, f.Lease("comb2"), nullptr);
  ASSERT_EQ(r.error(), "");
  EXPECT_TRUE(r.granted());
  EXPECT_EQ(r.lease_id(), 57u);
  EXPECT_FALSE(r.guardrail_overridden());
  ASSERT_EQ(f.applied.size(), 1u);
  const auto& a = f.applied[0].acquire_restart_lease();
  // The leader puts the cooldown length and the voter list into the command, so they travel with
  // the acquire itself. The 600 is the same window the RestartCooldown test checks at its edge.
  EXPECT_EQ(a.cooldown_seconds(), 600);
  EXPECT_EQ(a.voter_node_ids_size(), 3);
  // The last argument was nullptr, so the command carries no colony update fence.
  EXPECT_FALSE(a.has_colony_update_fence());

  // One other voter down: refused with the rule's words, nothing applied.
  f.down.insert("10.0.0.3:17600");
  auto refused = f.server->reserveRestartLeaseFenced(core::Context::Background(), false, f.Lease("comb2"), nullptr);
  EXPECT_EQ(refused.error(),
            "refusing to restart: restarting comb2 would cost this cluster its quorum: quorum is LOST - the "
            "confirmed-reachable remaining voters do not form a majority.");
  // Still the one command from the first grant: the quorum rule is asked before anything is
  // applied.
  EXPECT_EQ(f.applied.size(), 1u);
  // Forced: the acknowledged finding is an override.
  auto forced = f.server->reserveRestartLeaseFenced(core::Context::Background(), false, f.Lease("comb2", true), nullptr);
  EXPECT_TRUE(forced.granted());
  EXPECT_TRUE(forced.guardrail_overridden());
  // Another service skips the rule but still takes a lease.
  auto frontend = f.Lease("comb3");
  frontend.set_service("varnel_frontend");
  EXPECT_TRUE(f.server->reserveRestartLeaseFenced(core::Context::Background(), false, frontend, nullptr).granted());

  // An empty token makes the leader refuse even its own local request, before any rule or lease is
  // considered.
  f.server->SetRestartGuardrailToken("");
  // Searching backwards from position 0 can only match at the start, so rfind(text, 0) == 0u is a
  // prefix check. It is used below wherever the tail of a message is not fixed by the test.
  EXPECT_EQ(f.server->reserveRestartLeaseFenced(core::Context::Background(), false, f.Lease("comb2"), nullptr)
                .error()
                .rfind("refusing to grant a guarded restart lease for varnel_tallyd: this Comb (the current raft leader) "
                       "has no usable restart-guardrail token at /usr/local/etc/varnel/restart-guardrail-token",
                       0),
            0u);
}

TEST(RestartNodeService, TallydTakesTheLeaseWritesTheRecordThenRestarts) {
  Fixture f("comb2", "comb2");
  f.down.clear();
  managerrpc::CallContext call;
  api::RestartNodeServiceRequest req;
  req.set_name("varnel_tallyd");
  api::RestartNodeServiceResponse resp;
  // comb2 leads, so the leader rule blocks unless forced.
  ASSERT_TRUE(f.server->RestartNodeService(call, req, &resp).ok());
  EXPECT_EQ(resp.error().rfind("refusing to restart: comb2 is the current raft leader", 0), 0u) << resp.error();
  EXPECT_FALSE(resp.scheduled());
  req.set_force(true);
  // The response object is reused, so the earlier refusal is cleared first; otherwise a leftover
  // error could be mistaken for an answer to the forced call.
  resp.Clear();
  ASSERT_TRUE(f.server->RestartNodeService(call, req, &resp).ok());
  EXPECT_EQ(resp.error(), "");
  EXPECT_TRUE(resp.scheduled());
  EXPECT_TRUE(resp.guardrail_overridden());
  const std::string record = f.dir + "/guardrail/pending-restart-varnel_tallyd.json";
  auto text = core::testutil::ListDir(f.dir + "/guardrail");
  // Exactly one name is expected, so a temporary file left beside the finished record would fail
  // the test.
  EXPECT_EQ(text, std::vector<std::string>{"pending-restart-varnel_tallyd.json"});
  struct stat st{};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  // The record is readable and writable by its owner alone, and the directory around it is closed
  // to everyone else too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((f.dir + "/guardrail").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Loads through a separate store object, so the values are known to come from disk. Lease 57 is
  // the id the fixture's raft answered with, which ties the record to the lease that was granted.
  auto loaded = restartplan::PendingStore{f.dir + "/guardrail"}.Load("varnel_tallyd");
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->lease_id, 57u);
  EXPECT_EQ((*loaded)->node_id, "comb2");
  // The handler answers before the restart has happened, so the test polls for up to 200 times 10
  // ms, about two seconds, and leaves the loop as soon as the restart is seen.
  for (int i = 0; i < 200 && f.services.Restarted().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.services.Restarted(), std::vector<std::string>{"varnel_tallyd"});
  EXPECT_TRUE(f.services.had_deadline);
}

// A forced restart of tallyd asked of the fixture's keeperd.
api::RestartNodeServiceResponse ForcedTallydRestart(Fixture& f) {
  managerrpc::CallContext call;
  api::RestartNodeServiceRequest req;
  req.set_name("varnel_tallyd");
  req.set_force(true);
  api::RestartNodeServiceResponse resp;
  EXPECT_TRUE(f.server->RestartNodeService(call, req, &resp).ok());
  return resp;
}

// The store is checked for writing before the lease is asked for. A lease taken first would stay
// held with no record from which the restart could ever be confirmed.
TEST(RestartNodeService, NoLeaseIsTakenWhileTheRecordHasNowhereToGo) {
  for (const char* dir : {"/proc/no-such-place", ""}) {
    Fixture f("comb1", "comb1");
    f.server->SetRestartConfirmStore(restartplan::PendingStore{dir});
    api::RestartNodeServiceResponse resp = ForcedTallydRestart(f);
    EXPECT_EQ(resp.error().rfind("refusing to restart varnel_tallyd: the pending-restart record could not be written, "
                                 "so the restart could never be confirmed (no restart lease was taken): restartconfirm: ",
                                 0),
              0u)
        << dir << ": " << resp.error();
    EXPECT_FALSE(resp.scheduled()) << dir;
    // No command reached raft, so this refusal leaves no lease to give back and starts no
    // cooldown.
    EXPECT_TRUE(f.applied.empty()) << dir;

    // Writable again: the next request takes its lease and restarts.
    f.server->SetRestartConfirmStore(restartplan::PendingStore{f.dir + "/guardrail"});
    resp = ForcedTallydRestart(f);
    EXPECT_EQ(resp.error(), "") << dir;
    EXPECT_TRUE(resp.scheduled()) << dir;
    for (int i = 0; i < 200 && f.services.Restarted().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.services.Restarted(), std::vector<std::string>{"varnel_tallyd"}) << dir;
  }
}

TEST(RestartNodeService, ARecordLostAfterTheLeaseRestartsNothingAndGivesTheLeaseBack) {
  Fixture f("comb1", "comb1");
  // Keeps a copy of the fixture's apply, which the wrapper below calls and which is put back later
  // in the test.
  auto grant = f.raft.apply;
  f.raft.apply = [&](const std::string& payload, std::chrono::nanoseconds limit) {
    // Swapping the store inside apply places the failure exactly between the early write check,
    // which has passed, and the saving of the record, which comes after the grant.
    f.server->SetRestartConfirmStore(restartplan::PendingStore{"/proc/no-such-place"});
    return grant(payload, limit);
  };
  api::RestartNodeServiceResponse resp = ForcedTallydRestart(f);
  EXPECT_EQ(resp.error().rfind("refusing to restart varnel_tallyd: saving the pending-restart record: restartconfirm: ", 0),
            0u)
      << resp.error();
  EXPECT_TRUE(core::EndsWith(resp.error(), "; lease 57 for varnel_tallyd on comb1 was given back unused, so no restart "
                                           "lease is held and no cooldown starts"))
      << resp.error();
  EXPECT_FALSE(resp.scheduled());
  // The leader gives the lease back itself: its holder and id, and no completion recorded.
  ASSERT_EQ(f.applied.size(), 2u);
  ASSERT_TRUE(f.applied[1].has_release_restart_lease()) << f.applied[1].DebugString();
  const auto& back = f.applied[1].release_restart_lease();
  EXPECT_EQ(back.service(), "varnel_tallyd");
  EXPECT_EQ(back.node_id(), "comb1");
  EXPECT_EQ(back.lease_id(), 57u);
  std::this_thread::sleep_for(400ms);  // past the restart delay
  // The sleep matters for this check: without it an empty list could just mean the delayed restart
  // had not fired yet.
  EXPECT_TRUE(f.services.Restarted().empty());

  // Writable again: the next request is granted and restarts.
  f.raft.apply = grant;
  f.server->SetRestartConfirmStore(restartplan::PendingStore{f.dir + "/guardrail"});
  resp = ForcedTallydRestart(f);
  EXPECT_EQ(resp.error(), "");
  EXPECT_TRUE(resp.scheduled());
  for (int i = 0; i < 200 && f.services.Restarted().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.services.Restarted(), std::vector<std::string>{"varnel_tallyd"});
}

// A follower's lease came from the leader, so it goes back there, with the guardrail call's
// forwarded mark; when the leader cannot be reached the answer names the lease as still held.
TEST(RestartNodeService, AFollowerGivesTheLeaseBackThroughTheLeader) {
  Fixture f("comb3", "comb1");
  api::ReserveRestartLeaseResponse granted;
  granted.set_granted(true);
  granted.set_lease_id(9);
  f.peers.reserveAnswer = granted;
  // Makes the record's final path a directory that isn't empty, so a file can't be renamed onto
  // it. The early write check still passes, since the lease is taken, and the failure shows up
  // only when the record is saved.
  const std::string blocker = f.dir + "/guardrail/pending-restart-varnel_tallyd.json/in-the-way";
  std::filesystem::create_directories(blocker);  // the record's name is taken, so its rename fails
  api::RestartNodeServiceResponse resp = ForcedTallydRestart(f);
  EXPECT_TRUE(core::EndsWith(resp.error(), "; lease 9 for varnel_tallyd on comb3 was given back unused, so no restart "
                                           "lease is held and no cooldown starts"))
      << resp.error();
  EXPECT_FALSE(resp.scheduled());
  ASSERT_EQ(f.peers.confirms.size(), 1u);
  // This flag makes the confirmation call a give-back; without it the leader would record a
  // completion for comb3.
  EXPECT_TRUE(f.peers.confirms[0].never_restarted());
  EXPECT_EQ(f.peers.confirms[0].service(), "varnel_tallyd");
  EXPECT_EQ(f.peers.confirms[0].node_id(), "comb3");
  EXPECT_EQ(f.peers.confirms[0].lease_id(), 9u);
  // The first entry is the reservation and the second the give-back, both sent to the leader's
  // peer address and both marked as forwarded.
  EXPECT_EQ(f.peers.addresses, (std::vector<std::string>{"10.0.0.1:17700", "10.0.0.1:17700"}));
  EXPECT_EQ(f.peers.marked, (std::vector<bool>{true, true}));
  EXPECT_TRUE(f.applied.empty());

  // The reservation still succeeds with lease 9 and only the give-back fails, so the message must
  // say that the lease is held and needs an operator.
  f.peers.confirmAnswer = core::Error::New("rpc error: code = Unavailable desc = down");
  resp = ForcedTallydRestart(f);
  EXPECT_TRUE(core::EndsWith(resp.error(),
                             "; lease 9 for varnel_tallyd on comb3 is now reserved and still held, as giving it back "
                             "failed (not leader (forwarding to leader hint \"10.0.0.1:17600\" also failed: rpc error: "
                             "code = Unavailable desc = down)); an operator must confirm or force-clear it"))
      << resp.error();
  std::this_thread::sleep_for(400ms);
  // Covers both requests: neither the returned lease nor the stuck one may lead to a restart.
  EXPECT_TRUE(f.services.Restarted().empty());
}

// The confirmation call with never_restarted gives the lease back on the leader; without it, the
// completion is recorded.
TEST(ConfirmRestartCompleted, NeverRestartedReleasesInsteadOfRecordingACompletion) {
  Fixture f("comb1", "comb1");
  api::ConfirmRestartCompletedRequest req;
  req.set_service("varnel_tallyd");
  req.set_node_id("comb2");
  req.set_lease_id(57);
  auto confirmed = f.server->confirmRestartCompleted(core::Context::Background(), false, req);
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().message();
  EXPECT_EQ(confirmed->error(), "");
  // Only this flag changes between the two calls, so the different commands checked below come
  // from it alone.
  req.set_never_restarted(true);
  confirmed = f.server->confirmRestartCompleted(core::Context::Background(), false, req);
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().message();
  EXPECT_EQ(confirmed->error(), "");
  ASSERT_EQ(f.applied.size(), 2u);
  EXPECT_TRUE(f.applied[0].has_record_restart_completed());
  EXPECT_TRUE(f.applied[1].has_release_restart_lease());
  // The state machine's refusal comes back as it is.
  f.raft.apply = [](const std::string&, std::chrono::nanoseconds) {
    rep::ApplyResponse r;
    r.set_error("ReleaseRestartLease: \"varnel_tallyd\" holds no restart lease, so lease 57 of node \"comb2\" is not held");
    return core::Result<rep::ApplyResponse>(r);
  };
  EXPECT_EQ(f.server->releaseRestartLease("varnel_tallyd", "comb2", 57).message(),
            "ReleaseRestartLease: \"varnel_tallyd\" holds no restart lease, so lease 57 of node \"comb2\" is not held");
}

TEST(RestartNodeService, NamesOutsideTheTableRunNothing) {
  Fixture f;
  managerrpc::CallContext call;
  // Names are compared exactly: another letter case or a trailing space is refused just like an
  // unknown service, and the message quotes the name so that such a space can be seen.
  for (const char* name : {"VARNEL_TALLYD", "sshd", "", "varnel_tallyd "}) {
    api::RestartNodeServiceRequest req;
    req.set_name(name);
    api::RestartNodeServiceResponse resp;
    ASSERT_TRUE(f.server->RestartNodeService(call, req, &resp).ok());
    EXPECT_EQ(resp.error(), "service " + core::Quote(name) + " cannot be restarted from Varnel");
  }
  // varnel_keeperd is a known name with a refusal of its own, not the general one used for names
  // outside the table.
  api::RestartNodeServiceRequest keeperd;
  keeperd.set_name("varnel_keeperd");
  api::RestartNodeServiceResponse resp;
  ASSERT_TRUE(f.server->RestartNodeService(call, keeperd, &resp).ok());
  EXPECT_EQ(resp.error().rfind("varnel_keeperd cannot be restarted through the API: ", 0), 0u);
  // The front end restarts without a lease or record.
  api::RestartNodeServiceRequest frontend;
  frontend.set_name("varnel_frontend");
  resp.Clear();
  ASSERT_TRUE(f.server->RestartNodeService(call, frontend, &resp).ok());
  EXPECT_TRUE(resp.scheduled());
  EXPECT_FALSE(resp.guardrail_overridden());
  // Holds for every request above: the refused names and the front end alike leave raft untouched,
  // and not even the guardrail directory is created.
  EXPECT_TRUE(f.applied.empty());
  EXPECT_TRUE(core::testutil::ListDir(f.dir).empty());
}

TEST(PreflightRestartNodeService, ReportsWithoutChangingAnything) {
  Fixture f;
  managerrpc::CallContext call;
  api::PreflightRestartNodeServiceRequest req;
  api::PreflightRestartNodeServiceResponse resp;
  // The front end has no guardrail to evaluate, so the verdict is "allow" with an empty list of
  // findings.
  req.set_name("varnel_frontend");
  req.set_force(true);
  ASSERT_TRUE(f.server->PreflightRestartNodeService(call, req, &resp).ok());
  EXPECT_EQ(resp.verdict(), "allow");
  EXPECT_EQ(resp.findings_size(), 0);
  req.set_name("nope");
  resp.Clear();
  ASSERT_TRUE(f.server->PreflightRestartNodeService(call, req, &resp).ok());
  // A name outside the table gives both a blocking verdict and an error, so a caller that reads
  // only the verdict still stops.
  EXPECT_EQ(resp.verdict(), "block");
  EXPECT_EQ(resp.error(), "service \"nope\" cannot be restarted from Varnel, so there is nothing to preflight");
  // A held lease elsewhere and a voter down: the cooldown finding first, then the quorum one.
  f.raft.restartLeaseState = [](const std::string&) {
    rep::GetRestartLeaseStateResponse r;
    r.mutable_lease()->set_holder_node_id("comb3");
    return core::Result<rep::GetRestartLeaseStateResponse>(r);
  };
  // The local node is comb2, so comb1 and comb3 are the voters that would remain; with comb3
  // unreachable 1 is confirmed, one short of the quorum of 2.
  f.down.insert("10.0.0.3:17600");
  req.set_name("varnel_tallyd");
  req.set_force(false);
  resp.Clear();
  ASSERT_TRUE(f.server->PreflightRestartNodeService(call, req, &resp).ok());
  EXPECT_EQ(resp.verdict(), "block");
  ASSERT_EQ(resp.findings_size(), 2);
  // The order follows mergeGuardrailReports, which puts the findings of its first report, here the
  // cooldown one, in front.
  EXPECT_EQ(resp.findings(0).rule(), "concurrent-manager-restart");
  EXPECT_EQ(resp.findings(1).rule(), "tallyd-quorum-safety");
  EXPECT_EQ(resp.findings(1).evidence(0),
            "tallyd-quorum-safety: 3 voter(s) configured, quorum is 2, 1 of the remaining 2 voter(s) confirmed "
            "reachable right now");
  // Preflight evaluates the same rules as the restart but takes no lease, so asking must never
  // reach raft's apply.
  EXPECT_TRUE(f.applied.empty());
}

TEST(StepAside, WrongCombRefusedAndLimitsPassedAsWholeMilliseconds) {
  testing::FakeRaftClient raft;
  std::vector<uint64_t> limits;
  raft.stepAside = [&](uint64_t ms) {
    limits.push_back(ms);
    rep::StepAsideForRestartResponse r;
    r.set_node_id("comb1");
    r.set_safe_to_restart(true);
    return core::Result<rep::StepAsideForRestartResponse>(r);
  };
  restartStepAsider a;
  a.localNodeID = "comb1";
  a.raft = &raft;
  // The target is the local node, so the local tallyd is asked through raft and no peer is needed.
  auto [out, err] = a.StepAsideForRestart(core::Context::Background(), "comb1");
  EXPECT_FALSE(err);
  EXPECT_TRUE(out.SafeToRestart);
  EXPECT_EQ(out.Detail, "comb1 was not the raft leader, so no leadership handover was needed");
  // The largest uint64 doesn't fit a signed millisecond count, so stepAsideLimit caps it at
  // 86400000 ms, which is one day, instead of letting it wrap to a negative limit.
  a.timeout = stepAsideLimit(std::numeric_limits<uint64_t>::max());
  (void)a.StepAsideForRestart(core::Context::Background(), "comb1");
  // The first call had no timeout set and used the default of 30000 ms; the second passed the
  // capped value. A value in range, such as 1500, goes through unchanged.
  EXPECT_EQ(limits, (std::vector<uint64_t>{30000, 86400000}));
  EXPECT_EQ(stepAsideLimit(1500), 1500ms);

  // A tallyd answering for another node is not believed; an error with safe true is not safe.
  raft.stepAside = [](uint64_t) {
    rep::StepAsideForRestartResponse r;
    r.set_node_id("comb9");
    r.set_safe_to_restart(true);
    return core::Result<rep::StepAsideForRestartResponse>(r);
  };
  auto [other, other_err] = a.StepAsideForRestart(core::Context::Background(), "comb1");
  EXPECT_FALSE(other.SafeToRestart);
  EXPECT_EQ(other_err.message(), "the local tallyd answered the step-aside naming itself \"comb9\" rather than "
                                 "\"comb1\", so its answer cannot speak for the target");
  raft.stepAside = [](uint64_t) {
    rep::StepAsideForRestartResponse r;
    r.set_node_id("comb1");
    r.set_safe_to_restart(true);
    r.set_error("step-aside already in progress on this node");
    return core::Result<rep::StepAsideForRestartResponse>(r);
  };
  auto [busy, busy_err] = a.StepAsideForRestart(core::Context::Background(), "comb1");
  EXPECT_FALSE(busy.SafeToRestart);
  EXPECT_EQ(busy.Detail, "comb1 did not confirm it is safe to restart: step-aside already in progress on this node");

  // A remote target listed without an address fails before any peer call.
  raft.status = [] {
    rep::StatusResponse st;
    // The server entry has an id but no address. The keeperd address is derived from the raft one,
    // so there is nothing to dial and the call ends with an error that names the cause.
    st.add_servers()->set_id("comb2");
    return core::Result<rep::StatusResponse>(st);
  };
  auto [remote, remote_err] = a.StepAsideForRestart(core::Context::Background(), "comb2");
  EXPECT_EQ(remote_err.message(),
            "cluster membership lists comb2 with no raft transport address, so its keeperd address cannot be derived");
  EXPECT_EQ(remote.Detail, "cannot ask comb2 to step aside: " + remote_err.message());
}

// The caller's context is cancelled before the call, yet the controller must see one that is not
// done and has a deadline. A restart is therefore not cut short when its caller goes away, and
// still can't run without end. The call is synchronous here, so the flags are read without
// polling.
TEST(RcServiceRestarter, HasItsOwnLimitWhateverTheCallerDoes) {
  FakeServices services;
  rcServiceRestarter r;
  r.services = &services;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  EXPECT_FALSE(r.RestartService(ctx, "varnel_tallyd"));
  EXPECT_FALSE(services.ctx_done_at_start);
  EXPECT_TRUE(services.had_deadline);
}

// Walks the checks in order, changing the stored record a step at a time: no record, a record of
// another lease, the right lease with another outcome, and at last the right lease confirmed.
TEST(SelfReportedConfirmer, BelievesOnlyAConfirmationOfThisLease) {
  const std::string dir = core::testutil::TempDir("selfreport");
  restartplan::ResultStore store{dir};
  selfReportedConfirmer c;
  c.results = &store;
  auto ctx = core::Context::Background();
  EXPECT_EQ(c.ConfirmRestartCompleted(ctx, "varnel_tallyd", "comb1", 5).message(),
            "varnel_tallyd on comb1 has not written a restart record yet, so the restarted process has not reported "
            "itself back");
  // The outcome already says "confirmed", but for lease 4 while 5 is asked about. An old record
  // from an earlier restart must not count for the current one.
  restartplan::Result r{.service = "varnel_tallyd", .node_id = "comb1", .lease_id = 4, .outcome = "confirmed",
                        .detail = "ok", .evidence = {"x"}};
  // Save returns an error that tests false on success, so ASSERT_FALSE stops the test if the
  // record was not written.
  ASSERT_FALSE(store.Save(r));
  EXPECT_EQ(c.ConfirmRestartCompleted(ctx, "varnel_tallyd", "comb1", 5).message(),
            "the restart record on comb1 is for lease 4, not the lease 5 this plan reserved, so it cannot speak for "
            "this restart");
  // With the lease matching, the outcome decides, and the stored detail is passed on in the
  // message so an operator can see why.
  r.lease_id = 5;
  r.outcome = "unobserved";
  r.detail = "never confirmed";
  ASSERT_FALSE(store.Save(r));
  EXPECT_EQ(c.ConfirmRestartCompleted(ctx, "varnel_tallyd", "comb1", 5).message(),
            "varnel_tallyd on comb1 reported \"unobserved\", not a confirmation: never confirmed");
  r.outcome = "confirmed";
  ASSERT_FALSE(store.Save(r));
  EXPECT_FALSE(c.ConfirmRestartCompleted(ctx, "varnel_tallyd", "comb1", 5));
}

}  // namespace restart_handlers_test
}  // namespace varnel::manager
