/*
 * Tests how a node's keeperd is restarted during a controlled update. A request goes through a
 * lease reservation to the target node, which writes a durable handoff record and then starts a
 * detached restart; on startup the replacement process reads that record, compares builds,
 * confirms the lease and records the step. Fixture wires a real Server to a fake raft client, fake
 * peers, a fake restarter and a scripted command runner, and the tests steer these through its
 * fields and read back what the server sent. The store, the delay arithmetic, the setsid launcher
 * and the build verdict are also tested without a server.
 */
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/manager/keeperd_handoff.h"
#include "internal/manager/colony_testing.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/convert.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace keeperd_restart_handlers_test {

using namespace std::chrono_literals;

// Plays the other nodes' keeperds. Whatever the server forwards is kept for inspection, and the
// reply is whatever the test stored beforehand.
class Peers : public testing::UnscriptedPeerForwarder {
 public:
  std::vector<std::string> addresses;
  std::vector<api::IssueKeeperdRestartRequest> issued;
  // The default reply is neither accepted nor an error. The requester treats that as a silent
  // target, so a test that wants a successful forward must set accepted itself.
  core::Result<api::IssueKeeperdRestartResponse> answer = api::IssueKeeperdRestartResponse();
  core::Result<api::IssueKeeperdRestartResponse> IssueKeeperdRestart(const PeerCall&, const std::string& address,
                                                                     const api::IssueKeeperdRestartRequest& r) override {
    addresses.push_back(address);
    issued.push_back(r);
    return answer;
  }
  // Defaults to a reply with an empty error, which counts as the leader having confirmed the
  // completion.
  core::Result<api::ConfirmRestartCompletedResponse> confirmAnswer = api::ConfirmRestartCompletedResponse();
  core::Result<api::ConfirmRestartCompletedResponse> ConfirmRestartCompleted(
      const PeerCall&, const std::string&, const api::ConfirmRestartCompletedRequest&) override {
    return confirmAnswer;
  }
  // Filled when the node under test is not the leader and passes its step advance on; a leader's
  // own advance lands in Fixture::applied instead.
  std::vector<api::MutateColonyUpdateRequest> mutations;
  core::Result<api::MutateColonyUpdateResponse> MutateColonyUpdate(const PeerCall&, const std::string&,
                                                                   const api::MutateColonyUpdateRequest& r) override {
    mutations.push_back(r);
    return api::MutateColonyUpdateResponse();
  }
};

// Notes the requested restart and its delay instead of launching anything, so a test can tell a
// scheduled restart from a refused one by the size of calls.
class Restarter : public DetachedRestarter {
 public:
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> calls;
  // A default-constructed Error means success. A call that returns an error is still added to
  // calls.
  core::Error err;
  core::Error ArrangeRestart(const std::string& service, std::chrono::nanoseconds delay) override {
    calls.emplace_back(service, delay);
    return err;
  }
};

// Member order matters here: initializers run top to bottom and destruction runs bottom to top.
struct Fixture {
  testing::FakeRaftClient raft;
  Peers peers;
  Restarter restarter;
  core::FakeClock clock;
  core::ScriptedRunner runner;
  std::string dir = core::testutil::TempDir("keeperd-restart");
  // Built from dir, so it has to stay declared after it.
  KeeperdHandoffStore store{dir + "/guardrail"};
  // Commands that reach the fixture's own apply handler, decoded, in order. Refused commands are
  // included, because they are appended before any error is set.
  std::vector<rep::Command> applied;
  std::string leaseError;  // the state machine's refusal of a lease or a confirmation
  // Refusal text for commands that are not about a lease, which in these tests are the handover
  // and the step advance.
  std::string advanceError;
  rep::GetColonyUpdateStateResponse updateState;
  // Declared last so that it is destroyed first: the server was given raw pointers to the raft
  // client, peers, clock, restarter and runner above.
  std::unique_ptr<Server> server;

  // When self equals leader, commands are applied locally; when they differ, as by default, the
  // server has to forward them to the leader through peers.
  explicit Fixture(const std::string& self = "comb2", const std::string& leader = "comb1") {
    // Captures copies, since both parameters are references that may dangle once the constructor
    // has returned and the server calls this later.
    raft.status = [=] { return core::Result<rep::StatusResponse>(testing::ThreeVoterColony(self, leader)); };
    raft.restartLeaseState = [](const std::string&) {
      return core::Result<rep::GetRestartLeaseStateResponse>(rep::GetRestartLeaseStateResponse());
    };
    // Reads updateState at call time, so a test can call Active() after the fixture is built and
    // the server sees the new state.
    raft.colonyUpdateState = [this](const std::string&) { return core::Result<rep::GetColonyUpdateStateResponse>(updateState); };
    // Imitates the state machine. A refusal is a successful call whose response carries an error;
    // a failure to reach raft would be a core::Error instead, and the server words the two
    // differently.
    raft.apply = [this](const std::string& payload, std::chrono::nanoseconds) {
      rep::Command c;
      c.ParseFromString(payload);
      applied.push_back(c);
      rep::ApplyResponse r;
      if (c.has_acquire_restart_lease() || c.has_record_restart_completed() || c.has_release_restart_lease()) {
        if (!leaseError.empty()) r.set_error(leaseError);
        rep::RestartLease lease;
        // Matches the lease id in Issue() and Record(), so one number can be followed from
        // reservation to confirmation.
        lease.set_lease_id(57);
        r.set_result(lease.SerializeAsString());
      } else {
        if (!advanceError.empty()) r.set_error(advanceError);
        rep::ColonyUpdate u;
        u.set_operation_id("op-1");
        r.set_result(u.SerializeAsString());
      }
      return core::Result<rep::ApplyResponse>(r);
    };
    ServerDeps deps;
    deps.raft = &raft;
    deps.nodeID = self;
    deps.peers = &peers;
    deps.clock = &clock;
    server = NewServer(std::move(deps));
    server->SetRestartGuardrailToken("tok");
    server->SetColonyUpdateHandoffStore(store, &restarter);
    server->SetColonyUpdateHandoffBuildPaths({dir + "/libexec", dir + "/log"});
    server->SetBuildGateRunner(&runner);
    // Gate() writes keeperd.log here, and an ofstream would fail silently if the directory were
    // absent. libexec needs no directory because the runner answers for the binary.
    std::filesystem::create_directories(dir + "/log");
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  // keeperd's program reports `on_disk` and its log's newest start-up line `running`.
  void Gate(const std::string& on_disk, const std::string& running) {
    core::ExitResult res;
    res.out = "keeperd build=" + on_disk + " commit=x\n";
    runner.Expect({dir + "/libexec/keeperd", "-version"}, res, true);
    // Opening truncates, so a later call replaces the start-up line. The temporary stream closes
    // at the end of the statement, which puts the text on disk before the server reads it.
    std::ofstream(dir + "/log/keeperd.log") << "2026/12/17 04:00:00 keeperd: build=" << running
                                            << " listening on 127.0.0.1:17700\n";
  }
  // Makes op the active update with the given number of recorded steps. With steps = 2, positions
  // 0 and 1 are taken and the next step belongs at index 2. The fence token is 9, unlike the 7 in
  // Fence(), so a test can tell which source a fence was built from.
  void Active(const std::string& op, int steps) {
    auto* a = updateState.mutable_active();
    a->set_operation_id(op);
    a->set_holder_node_id("comb1");
    a->set_holder_incarnation("inc-1");
    a->set_fence_token(9);
    for (int i = 0; i < steps; ++i) a->add_steps()->set_step("earlier");
  }
};

// The fence a caller presents. Passing the node under test as holder turns the request into a node
// restarting itself.
api::ColonyUpdateFence Fence(const std::string& holder = "comb1") {
  api::ColonyUpdateFence f;
  f.set_operation_id("op-1");
  f.set_holder_node_id(holder);
  f.set_fence_token(7);
  f.set_holder_incarnation("inc-1");
  return f;
}

// A request that is valid for comb2. The target is left unset, which the server accepts as meaning
// this node, and the delay is left at 0, which becomes the default of 2000ms.
api::IssueKeeperdRestartRequest Issue() {
  api::IssueKeeperdRestartRequest r;
  r.set_operation_id("op-1");
  *r.mutable_fence() = Fence();
  r.set_step("s1");
  r.set_lease_id(57);
  return r;
}

// A record as the old process would have left it. An empty expected build stands for an old
// process that could not learn which build was installed.
KeeperdHandoffRecord Record(const std::string& node = "comb2", const std::string& expected = "v5") {
  KeeperdHandoffRecord r;
  r.operation_id = "op-1";
  r.node_id = node;
  r.step = "s1";
  r.lease_id = 57;
  r.expected_build = expected;
  r.scheduled_at_unix = 1700000000;
  return r;
}

// --- The store and the detached restart --------------------------------------------------------

TEST(KeeperdHandoffStore, SavesCompactlyWithModesAndReadsBack) {
  std::string dir = core::testutil::TempDir("handoff");
  KeeperdHandoffStore store{dir + "/guardrail"};
  // Save returns an Error that is false on success. The guardrail subdirectory does not exist yet,
  // so Save has to create it.
  ASSERT_FALSE(store.Save(Record()));
  auto text = core::ReadFile(store.Path());
  ASSERT_TRUE(text.ok());
  // Compared byte for byte, which pins the field order and the absence of spaces. Record() sets no
  // service, yet varnel_keeperd is written.
  EXPECT_EQ(*text,
            R"({"operation_id":"op-1","node_id":"comb2","step":"s1","service":"varnel_keeperd","lease_id":57,)"
            R"("expected_build":"v5","scheduled_at_unix":1700000000})");
  struct stat st{};
  ASSERT_EQ(::stat(store.Path().c_str(), &st), 0);
  // The mask drops the file-type bits that stat also returns. The record is private to its owner,
  // and so is its directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A single entry shows that saving leaves no temporary file beside the record.
  EXPECT_EQ(core::testutil::ListDir(store.Dir), std::vector<std::string>{"keeperd-restart-handoff.json"});
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->expected_build, "v5");
  EXPECT_FALSE(store.Clear());
  // Clearing a record that is already gone is a success, so a repeated cleanup does no harm.
  EXPECT_FALSE(store.Clear());
  loaded = store.Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
  // An unreadable record must be an error, not an empty result, otherwise a damaged handoff would
  // look the same as no handoff.
  std::ofstream(store.Path()) << "{not json";
  loaded = store.Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message().rfind("keeperd handoff: parsing record at " + store.Path() + ": ", 0), 0u);
  // Missing fields and unknown keys are both tolerated, so this partial record still loads with
  // its node_id.
  std::ofstream(store.Path()) << R"({"node_id":"comb9","extra":[1]})";
  loaded = store.Load();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->node_id, "comb9");
  std::filesystem::remove_all(dir);
}

// Zero means the default of 2000ms; other values are held between 500ms and 30000ms. The shell
// sleeps in whole seconds, so 2500ms becomes 3 and 500ms becomes 1. UINT64_MAX checks that the
// limit is applied before any conversion to a signed duration, where it would turn negative.
TEST(KeeperdRestartDelay, ClampedThenRoundedUpForTheShell) {
  struct Case {
    uint64_t delay_ms;
    std::chrono::milliseconds delay;
    int64_t wait;
  };
  for (const auto& c : std::vector<Case>{{0, 2000ms, 2},
                                         {100, 500ms, 1},
                                         {2500, 2500ms, 3},
                                         {60000, 30000ms, 30},
                                         {UINT64_MAX, 30000ms, 30}}) {
    EXPECT_EQ(keeperdRestartDelay(c.delay_ms), c.delay) << c.delay_ms;
    EXPECT_EQ(restartWaitSeconds(keeperdRestartDelay(c.delay_ms)), c.wait) << c.delay_ms;
  }
  EXPECT_EQ(restartWaitSeconds(2s), 2);
  EXPECT_EQ(restartWaitSeconds(1ns), 1);
  // The wait is at least one second even for a zero delay.
  EXPECT_EQ(restartWaitSeconds(0s), 1);
}

// Covers the command line with a recording starter, then the two ways of failing: no shell
// configured, and a shell that cannot be executed.
TEST(SetsidServiceRestarter, TheScriptAndItsRefusals) {
  std::vector<std::string> seen;
  setsidServiceRestarter restarter("/bin/sh", "/usr/sbin/service",
                                   [&](const std::string& shell, const std::vector<std::string>& args) {
                                     seen.push_back(shell);
                                     seen.insert(seen.end(), args.begin(), args.end());
                                     return core::Error();
                                   });
  EXPECT_FALSE(restarter.ArrangeRestart("varnel_keeperd", 2500ms));
  // The 2500ms delay is rounded up to sleep 3, and exec lets the service command take the shell's
  // place.
  EXPECT_EQ(seen, (std::vector<std::string>{"/bin/sh", "-c", "sleep 3; exec /usr/sbin/service varnel_keeperd restart"}));
  setsidServiceRestarter none("", "/usr/sbin/service");
  EXPECT_EQ(none.ArrangeRestart("varnel_keeperd", 2s).message(),
            "refusing to arrange a varnel_keeperd restart: no restart command is configured on this node");
  // No starter is passed, so the real one runs. The exec failure happens in the child and still
  // has to come back to the caller, or a restart that will not happen would be reported as
  // arranged.
  setsidServiceRestarter missing("/no/such/shell", "/usr/sbin/service");
  core::Error err = missing.ArrangeRestart("varnel_keeperd", 2s);
  EXPECT_EQ(err.message().rfind("arranging a varnel_keeperd restart from a detached child: exec: ", 0), 0u)
      << err.message();
}

// The restart must outlive the keeperd that asked for it, so the child needs its own session, and
// a leaked listening socket could keep the port busy for the replacement. The shell itself reports
// on both points.
TEST(ExecStartSetsid, TheShellLeadsItsOwnSessionWithoutOurDescriptors) {
  std::string dir = core::testutil::TempDir("setsid");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inherited by default, as a listening socket would be
  const std::string out = dir + "/out";
  // Field 6 of /proc/PID/stat is the session id, which equals the pid in a session leader. The
  // output is built in a .tmp file and renamed at the end, so the polling loop cannot read half of
  // it.
  const std::string script = "if [ -e /proc/$$/fd/" + std::to_string(fds[1]) +
                             " ]; then echo inherited; else echo closed; fi > " + out + ".tmp; " +
                             "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo leader >> " + out + ".tmp; " +
                             "mv " + out + ".tmp " + out;
  ASSERT_FALSE(execStartSetsid("/bin/sh", {"-c", script}));
  std::string text;
  // The launcher does not wait for the script, so poll for its output: up to 500 tries of 10ms,
  // about five seconds.
  for (int i = 0; i < 500 && text.empty(); ++i) {
    auto read = core::ReadFile(out);
    if (read.ok()) text = *read;
    if (text.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(text, "closed\nleader\n");
  ::close(fds[0]);
  ::close(fds[1]);
  std::filesystem::remove_all(dir);
}

// --- IssueKeeperdRestart ------------------------------------------------------------------

TEST(IssueKeeperdRestart, RefusalsScheduleNothing) {
  struct Case {
    std::function<void(api::IssueKeeperdRestartRequest&)> change;
    std::string prefix;
  };
  // Each entry spoils one aspect of an otherwise valid request, so the message shows which check
  // caught it.
  std::vector<Case> cases = {
      {[](auto& r) { r.set_target_node_id("comb3"); },
       "refusing the keeperd restart: this request asks to restart \"comb3\"'s keeperd, but this node is \"comb2\""},
      {[](auto& r) { r.clear_operation_id(); }, "refusing the keeperd restart: no controlled-update operation was named"},
      {[](auto& r) { r.mutable_fence()->clear_holder_node_id(); },
       "refusing the controlled update: the fence is incomplete, missing holder_node_id"},
      {[](auto& r) { r.set_operation_id("op-2"); },
       "refusing the keeperd restart: the fence names controlled update \"op-1\" but the request names \"op-2\""},
      {[](auto& r) { r.clear_step(); }, "refusing the keeperd restart: no step was named"},
      {[](auto& r) { r.set_lease_id(0); }, "refusing the keeperd restart: no restart lease was presented"},
      {[](auto& r) { *r.mutable_fence() = Fence("comb2"); },
       "refusing the keeperd restart: this Comb holds controlled update \"op-1\" and is about to restart itself"},
      {[](auto& r) {
         *r.mutable_fence() = Fence("comb2");
         // The fence already names comb2 with incarnation inc-1, so this handover would leave the
         // update with the process that is about to exit. A usable one names a different
         // incarnation, such as the inc-2 used further down.
         r.set_handover_to_node_id("comb2");
         r.set_handover_to_incarnation("inc-1");
       },
       "refusing the keeperd restart: this Comb holds controlled update \"op-1\" and was told to hand it to its own "
       "current incarnation"},
  };
  for (const auto& c : cases) {
    // A new fixture per case, so that a call, command or record left by one refusal cannot hide in
    // the next.
    Fixture f;
    api::IssueKeeperdRestartRequest r = Issue();
    c.change(r);
    auto resp = f.server->issueKeeperdRestart(core::Context::Background(), r);
    // rfind with position 0 compares only at the start of the string, so this is a prefix test.
    EXPECT_EQ(resp.error().rfind(c.prefix, 0), 0u) << resp.error();
    EXPECT_FALSE(resp.accepted());
    EXPECT_EQ(resp.node_id(), "comb2");
    EXPECT_TRUE(f.restarter.calls.empty());
    EXPECT_TRUE(f.applied.empty());
    EXPECT_TRUE(core::testutil::ListDir(f.store.Dir).empty());
  }
  Fixture bare;
  // Without a store the replacement would have nothing to confirm from, so the request is refused.
  // Below, the store is restored and the restarter taken away to reach the other refusal.
  bare.server->SetColonyUpdateHandoffStore(std::nullopt, &bare.restarter);
  EXPECT_EQ(bare.server->issueKeeperdRestart(core::Context::Background(), Issue()).error().rfind(
                "refusing the keeperd restart: this keeperd has no durable handoff record store configured", 0),
            0u);
  bare.server->SetColonyUpdateHandoffStore(bare.store, nullptr);
  EXPECT_EQ(bare.server->issueKeeperdRestart(core::Context::Background(), Issue()).error().rfind(
                "refusing the keeperd restart: this keeperd has no detached restart mechanism configured", 0),
            0u);
}

TEST(IssueKeeperdRestart, WritesTheRecordThenStartsTheDetachedRestart) {
  Fixture f;
  // Fixes the wall clock so that scheduled_at_unix in the record can be compared exactly.
  f.clock.SetWall(core::Clock::WallTime(1700000000s));
  // The installed binary is v5 while v4 is still running. The expected build must come from the
  // binary on disk, since that is what the replacement will run.
  f.Gate("v5", "v4");
  api::IssueKeeperdRestartRequest r = Issue();
  // Below the minimum, so it is raised to the 500ms seen in the detail text and in the restarter's
  // call.
  r.set_delay_ms(100);
  auto resp = f.server->issueKeeperdRestart(core::Context::Background(), r);
  EXPECT_TRUE(resp.accepted()) << resp.error();
  EXPECT_FALSE(resp.handover_performed());
  EXPECT_EQ(resp.expected_build(), "v5");
  EXPECT_EQ(resp.marker_path(), f.store.Path());
  EXPECT_EQ(resp.detail(), "scheduled varnel_keeperd to restart in 500ms from a detached child process; the durable "
                           "record at " + f.store.Path() +
                               " names controlled update \"op-1\" step \"s1\", restart lease 57, and the build the "
                               "replacement must find itself running (v5); the replacement process confirms the step "
                               "itself on its next startup");
  ASSERT_EQ(f.restarter.calls.size(), 1u);
  EXPECT_EQ(f.restarter.calls[0].first, "varnel_keeperd");
  EXPECT_EQ(f.restarter.calls[0].second, 500ms);
  auto loaded = f.store.Load();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->node_id, "comb2");
  EXPECT_EQ((*loaded)->scheduled_at_unix, 1700000000);
}

// Finding the record after a failed start shows that it is written before the restart is launched.
// In the opposite order a fast replacement could come up, find no record and confirm nothing.
TEST(IssueKeeperdRestart, AFailedStartLeavesTheRecord) {
  Fixture f;
  f.restarter.err = core::Error::New("fork: out of memory");
  auto resp = f.server->issueKeeperdRestart(core::Context::Background(), Issue());
  EXPECT_FALSE(resp.accepted());
  EXPECT_EQ(resp.marker_path(), f.store.Path());
  EXPECT_NE(resp.error().find("(fork: out of memory) - this keeperd is NOT restarting"), std::string::npos);
  auto loaded = f.store.Load();
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  // keeperd reported no build: the record still goes down, with nothing expected.
  EXPECT_EQ((*loaded)->expected_build, "");
}

// A holder may restart its own keeperd only after the update has moved to another incarnation,
// here from inc-1 to inc-2 on the same node. No step command is applied at this point, just the
// handover.
TEST(IssueKeeperdRestart, TheHolderHandsTheUpdateOverFirst) {
  Fixture f("comb1", "comb1");
  api::IssueKeeperdRestartRequest r = Issue();
  r.set_handover_to_node_id("comb1");
  r.set_handover_to_incarnation("inc-2");
  auto resp = f.server->issueKeeperdRestart(core::Context::Background(), r);
  EXPECT_TRUE(resp.accepted()) << resp.error();
  EXPECT_TRUE(resp.handover_performed());
  ASSERT_EQ(f.applied.size(), 1u);
  const auto& h = f.applied[0].handover_colony_update();
  EXPECT_EQ(h.to_holder_incarnation(), "inc-2");
  EXPECT_EQ(h.reason(), "this Comb is restarting its own keeperd as step \"s1\" of controlled update \"op-1\", so the "
                        "operation moves before this process exits");
  // Now the state machine refuses the handover. The server must stop there, because restarting
  // anyway would take down the process that still holds the update.
  f.advanceError = "refusing to hand over controlled update \"op-1\": no reason was given - x";
  resp = f.server->issueKeeperdRestart(core::Context::Background(), r);
  EXPECT_EQ(resp.error(), "refusing the keeperd restart: handing controlled update \"op-1\" to \"comb1\" was refused: " +
                              f.advanceError + " - nothing was scheduled and nothing will be restarted");
  // Still the one restart from the first, accepted request.
  EXPECT_EQ(f.restarter.calls.size(), 1u);
}

// --- RequestKeeperdRestart ------------------------------------------------------------------

api::RequestKeeperdRestartRequest Ask(const std::string& target) {
  // The request made to the holder, as opposed to Issue(), which is what the target receives. It
  // carries no lease id because the server obtains that itself.
  api::RequestKeeperdRestartRequest r;
  r.set_target_node_id(target);
  *r.mutable_fence() = Fence();
  r.set_step("s1");
  return r;
}

// The target is also the fence's holder. Checking this before reserving anything matters because a
// lease taken for a restart that cannot go ahead would block others.
TEST(RequestKeeperdRestart, TheHolderIsRefusedBeforeAnyLease) {
  Fixture f("comb1", "comb1");
  auto resp = f.server->requestKeeperdRestart(core::Context::Background(), Ask("comb1"));
  EXPECT_FALSE(resp.accepted());
  EXPECT_EQ(resp.target_node_id(), "comb1");
  EXPECT_EQ(resp.error().rfind("refusing to restart comb1's keeperd: that Comb is the holder of controlled update "
                               "\"op-1\" (fence token 7), and a keeperd cannot restart itself",
                               0),
            0u)
      << resp.error();
  EXPECT_TRUE(f.applied.empty());
  api::RequestKeeperdRestartRequest empty;
  resp = f.server->requestKeeperdRestart(core::Context::Background(), empty);
  EXPECT_EQ(resp.error(), "refusing to restart a keeperd: no target Comb was named, so there is no Comb to ask");
  EXPECT_EQ(resp.target_node_id(), "");
}

// Follows the lease through five outcomes: accepted, unreachable target, silent target, refusing
// target and refused reservation. What decides its fate is whether the target is known to have
// scheduled nothing.
TEST(RequestKeeperdRestart, ReservesTheLeaseAndAsksTheTarget) {
  Fixture f("comb1", "comb1");
  api::IssueKeeperdRestartResponse issued;
  issued.set_accepted(true);
  issued.set_expected_build("v5");
  f.peers.answer = issued;
  auto resp = f.server->requestKeeperdRestart(core::Context::Background(), Ask("comb3"));
  EXPECT_TRUE(resp.accepted()) << resp.error();
  EXPECT_EQ(resp.lease_id(), 57u);
  EXPECT_EQ(resp.issued().expected_build(), "v5");
  ASSERT_EQ(f.applied.size(), 1u);
  EXPECT_EQ(f.applied[0].acquire_restart_lease().service(), "varnel_keeperd");
  EXPECT_EQ(f.applied[0].acquire_restart_lease().node_id(), "comb3");
  EXPECT_EQ(f.applied[0].acquire_restart_lease().cooldown_seconds(), 600);
  EXPECT_EQ(f.peers.addresses, std::vector<std::string>{"10.0.0.3:17700"});
  ASSERT_EQ(f.peers.issued.size(), 1u);
  // The unset delay is sent as the resolved default, and the lease id comes from the reservation
  // just applied.
  EXPECT_EQ(f.peers.issued[0].delay_ms(), 2000u);
  EXPECT_EQ(f.peers.issued[0].lease_id(), 57u);
  EXPECT_EQ(f.peers.issued[0].operation_id(), "op-1");

  // A failed call does not tell whether the target acted before the connection broke, so the lease
  // must be kept.
  f.peers.answer = core::Error::New("connection refused");
  resp = f.server->requestKeeperdRestart(core::Context::Background(), Ask("comb3"));
  EXPECT_EQ(resp.error(), "forwarding the keeperd restart for comb3 to its own keeperd at 10.0.0.3:17700 failed: "
                          "connection refused - nothing is known about whether that node acted on it, and the restart "
                          "lease 57 for varnel_keeperd on comb3 stays held and blocking until that node confirms "
                          "itself or an operator clears it");
  // An empty reply, neither accepted nor refused, is as inconclusive as a broken connection and is
  // handled the same way.
  f.peers.answer = api::IssueKeeperdRestartResponse();
  resp = f.server->requestKeeperdRestart(core::Context::Background(), Ask("comb3"));
  EXPECT_NE(resp.error().find("the target accepted the request without scheduling a restart and without saying why"),
            std::string::npos);
  EXPECT_TRUE(core::EndsWith(resp.error(), "stays held and blocking until that node confirms itself or an operator "
                                           "clears it"))
      << resp.error();
  // Neither an unreachable target nor a silent one is known to have restarted nothing: both keep it.
  for (const auto& c : f.applied) EXPECT_FALSE(c.has_release_restart_lease()) << c.DebugString();

  // A target that refuses has scheduled nothing, so the lease goes back to the leader.
  api::IssueKeeperdRestartResponse refused;
  refused.set_error("refusing the keeperd restart: this keeperd has no durable handoff record store configured");
  f.peers.answer = refused;
  // Drops the commands of the earlier calls, so index 0 is this call's reservation and index 1 the
  // release.
  f.applied.clear();
  resp = f.server->requestKeeperdRestart(core::Context::Background(), Ask("comb3"));
  EXPECT_EQ(resp.error(), "restarting comb3's keeperd was refused: refusing the keeperd restart: this keeperd has no "
                          "durable handoff record store configured - the restart lease 57 for varnel_keeperd on comb3 "
                          "was given back unused, so no restart lease is held and no cooldown starts");
  ASSERT_EQ(f.applied.size(), 2u);
  ASSERT_TRUE(f.applied[1].has_release_restart_lease());
  EXPECT_EQ(f.applied[1].release_restart_lease().service(), "varnel_keeperd");
  EXPECT_EQ(f.applied[1].release_restart_lease().node_id(), "comb3");
  EXPECT_EQ(f.applied[1].release_restart_lease().lease_id(), 57u);
  f.leaseError = "AcquireRestartLease: \"varnel_keeperd\" already has an unconfirmed restart lease";
  resp = f.server->requestKeeperdRestart(core::Context::Background(), Ask("comb3"));
  EXPECT_EQ(resp.error(), f.leaseError);
  // The fake still puts lease 57 in the result of a refused command, so a 0 here shows that the
  // result is ignored when an error is set.
  EXPECT_EQ(resp.lease_id(), 0u);
  // leaseError is still set, yet the membership message is what comes back, so the target is
  // looked up before a lease is requested.
  resp = f.server->requestKeeperdRestart(core::Context::Background(), Ask("comb9"));
  EXPECT_EQ(resp.error(), "cannot restart comb9's keeperd: cluster membership does not list comb9 as a member");
}

// --- The confirmation at start ----------------------------------------------------------------

TEST(ConfirmKeeperdRestartHandoff, NoRecordIsNoConfirmation) {
  // An ordinary start with no restart pending: no error, nothing found, nothing applied.
  Fixture f;
  core::Error err;
  HandoffConfirmation c = f.server->ConfirmKeeperdRestartHandoff(core::Context::Background(), &err);
  EXPECT_FALSE(err);
  EXPECT_FALSE(c.Found);
  EXPECT_TRUE(f.applied.empty());
}

// A record naming another node proves nothing about this one. It is reported as found but
// unobserved, without an error, and left on disk with no lease or step touched.
TEST(ConfirmKeeperdRestartHandoff, AnotherCombsRecordStaysAndIsUnobserved) {
  Fixture f;
  ASSERT_FALSE(f.store.Save(Record("comb3")));
  core::Error err;
  HandoffConfirmation c = f.server->ConfirmKeeperdRestartHandoff(core::Context::Background(), &err);
  EXPECT_FALSE(err);
  EXPECT_TRUE(c.Found);
  EXPECT_EQ(c.Outcome, "unobserved");
  EXPECT_EQ(c.Evidence, std::vector<std::string>{"marker names node_id \"comb3\", this node is \"comb2\""});
  EXPECT_TRUE(f.applied.empty());
  EXPECT_TRUE(f.store.Load()->has_value());
}

// The full path on a node that is also leader, so both commands are applied locally: the lease is
// confirmed first, then the step is recorded, and the record is removed after that.
TEST(ConfirmKeeperdRestartHandoff, ConfirmsTheLeaseRecordsTheStepAndRemovesTheRecord) {
  Fixture f("comb2", "comb2");
  ASSERT_FALSE(f.store.Save(Record()));
  f.Gate("v5", "v5");
  f.Active("op-1", 2);
  core::Error err;
  HandoffConfirmation c = f.server->ConfirmKeeperdRestartHandoff(core::Context::Background(), &err);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(c.Outcome, "confirmed");
  EXPECT_TRUE(c.LeaseReleased);
  EXPECT_EQ(c.Evidence.size(), 4u);
  ASSERT_EQ(f.applied.size(), 2u);
  EXPECT_EQ(f.applied[0].record_restart_completed().lease_id(), 57u);
  const auto& adv = f.applied[1].advance_colony_update();
  // The handoff record holds no fence, so it is built from the active update, whose token is 9.
  EXPECT_EQ(adv.fence().fence_token(), 9u);
  EXPECT_EQ(adv.fence().holder_incarnation(), "inc-1");
  // Two steps are already recorded at 0 and 1, so this one goes to position 2.
  EXPECT_EQ(adv.step_record().index(), 2u);
  EXPECT_EQ(adv.step_record().outcome(), "confirmed");
  EXPECT_EQ(adv.step_record().evidence_size(), 4);
  EXPECT_FALSE(f.store.Load()->has_value());
}

// The record may go once the step has been recorded. Here that fails twice, first because no
// update is active and then because the advance is refused, and the record stays so that a later
// start can try again.
TEST(ConfirmKeeperdRestartHandoff, AnUnrecordableStepKeepsTheRecordAndFails) {
  Fixture f("comb2", "comb2");
  ASSERT_FALSE(f.store.Save(Record()));
  f.Gate("v5", "v5");
  // A refused lease confirmation does not stop the run. It appears in Detail, while the returned
  // error is about the step.
  f.leaseError = "lease gone";
  core::Error err;
  HandoffConfirmation c = f.server->ConfirmKeeperdRestartHandoff(core::Context::Background(), &err);
  EXPECT_EQ(err.message(), "controlled update \"op-1\" is not active, so there is nothing to record this step against - "
                           "it has already been settled, or it was never granted on this node's view");
  EXPECT_FALSE(c.LeaseReleased);
  EXPECT_NE(c.Detail.find("; the restart lease 57 for varnel_keeperd on comb2 was not confirmed: lease gone, so it is "
                          "still held"),
            std::string::npos);
  EXPECT_TRUE(f.store.Load()->has_value());
  // A replica that lags: the position is taken and the advance refused; the record stays.
  f.Active("op-1", 0);
  f.advanceError = "refusing to advance controlled update \"op-1\": step position 0 is already recorded";
  c = f.server->ConfirmKeeperdRestartHandoff(core::Context::Background(), &err);
  EXPECT_EQ(err.message(), "recording step \"s1\" of controlled update \"op-1\": " + f.advanceError);
  EXPECT_TRUE(f.store.Load()->has_value());
}

// A confirmation that reached nobody who could decide is told apart from one that was refused;
// either way the step is recorded with the lease note and the record goes.
TEST(ConfirmKeeperdRestartHandoff, AConfirmationNobodyAnsweredIsToldApartFromARefusal) {
  const std::string lease = "; the restart lease 57 for varnel_keeperd on comb2 ";
  const std::string held = ", so it is still held and still blocks other guarded restarts of that service";
  api::ConfirmRestartCompletedResponse refused;
  refused.set_error("RecordRestartCompleted: lease 57 is not the lease held for \"varnel_keeperd\"");
  struct Case {
    // With comb2 the node decides for itself and leaderAnswer goes unused; with comb1 the
    // completion is forwarded and leaderAnswer decides the outcome.
    std::string leader;
    bool tallydDown;  // the local tallyd's Apply of the completion fails
    core::Result<api::ConfirmRestartCompletedResponse> leaderAnswer;
    std::string want;
  } cases[] = {
      {"comb2", true, api::ConfirmRestartCompletedResponse(),
       lease + "could not be confirmed at all: connect: connection refused" + held},
      {"comb1", false, core::Error::New("rpc error: code = Unavailable desc = down"),
       lease + "could not be confirmed at all: not leader (forwarding to leader hint \"10.0.0.1:17600\" also failed: "
               "rpc error: code = Unavailable desc = down)" + held},
      {"comb1", false, refused, lease + "was not confirmed: " + refused.error() + held},
  };
  for (const Case& c : cases) {
    Fixture f("comb2", c.leader);
    ASSERT_FALSE(f.store.Save(Record()));
    f.Gate("v5", "v5");
    f.Active("op-1", 2);
    f.peers.confirmAnswer = c.leaderAnswer;
    if (c.tallydDown) {
      // The original handler is copied before being replaced. Capturing f.raft by reference and
      // calling its apply from the wrapper would recurse into the wrapper itself.
      auto apply = f.raft.apply;
      f.raft.apply = [apply](const std::string& payload, std::chrono::nanoseconds limit) {
        rep::Command command;
        command.ParseFromString(payload);
        if (command.has_record_restart_completed()) {
          // Returned as a core::Error, not as an error inside a response, which is what makes the
          // text say "could not be confirmed at all" instead of "was not confirmed". Other
          // commands pass through, so the step can still be recorded.
          return core::Result<rep::ApplyResponse>(core::Error::New("connect: connection refused"));
        }
        return apply(payload, limit);
      };
    }
    core::Error err;
    HandoffConfirmation got = f.server->ConfirmKeeperdRestartHandoff(core::Context::Background(), &err);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(got.LeaseReleased);
    // Only the end is compared, because the lease note is appended to the build verdict's own
    // text.
    EXPECT_TRUE(core::EndsWith(got.Detail, c.want)) << got.Detail;
    // The step that goes to the leader carries the same detail.
    const api::MutateColonyUpdateRequest* advance = f.peers.mutations.empty() ? nullptr : &f.peers.mutations.back();
    // With comb1 leading, the advance was forwarded and sits in mutations; with comb2 leading, it
    // is the last command applied locally.
    const std::string recorded = advance != nullptr ? advance->advance().step_record().detail()
                                                    : f.applied.back().advance_colony_update().step_record().detail();
    EXPECT_EQ(recorded, got.Detail);
    // A lease problem alone does not keep the record: the step was recorded, so the handoff is
    // finished.
    EXPECT_FALSE(f.store.Load()->has_value());
  }
}

// A restart is confirmed only if the build took effect and equals the expected one. An empty
// expectation or a report without the service gives unobserved, as there is nothing to compare. A
// different build (v6 against v5), a stale one, or a dirty match fails, the last even though the
// ids are equal, since a dirty id does not pin down the contents.
TEST(HandoffBuildVerdict, TheCases) {
  auto report = [](const std::string& status, const std::string& running, const std::string& on_disk) {
    buildgate::Report r;
    buildgate::Service s;
    s.Name = "keeperd";
    s.Status = status;
    s.Running = running;
    s.OnDisk = on_disk;
    s.Detail = "d";
    r.services.push_back(s);
    return r;
  };
  struct Case {
    buildgate::Report report;
    std::string expected;
    std::string outcome;
  };
  std::vector<Case> cases = {
      {report(buildgate::kTookEffect, "v5", "v5"), "v5", "confirmed"},
      {report(buildgate::kTookEffect, "v5", "v5"), "", "unobserved"},
      {report(buildgate::kTookEffect, "v6", "v6"), "v5", "failed"},
      {report(buildgate::kDirtyIDMatch, "v5-dirty", "v5-dirty"), "v5-dirty", "failed"},
      {report(buildgate::kRunningStale, "v4", "v5"), "v5", "failed"},
      {buildgate::Report(), "v5", "unobserved"},
  };
  for (const auto& c : cases) {
    HandoffConfirmation v = handoffBuildVerdict(c.report, Record("comb2", c.expected));
    EXPECT_EQ(v.Outcome, c.outcome) << c.expected;
  }
  // No build id on disk: the stale verdict still stands, and both texts must say the id could not
  // be read instead of showing an empty value.
  HandoffConfirmation stale = handoffBuildVerdict(report(buildgate::kRunningStale, "v4", ""), Record());
  EXPECT_EQ(stale.Evidence[0], "keeperd build id: running v4, on disk no build id could be read from the installed binary");
  EXPECT_EQ(stale.Detail, "varnel_keeperd restarted but is not running the build sitting beside it (no build id could "
                          "be read from the installed binary), so the install did not take effect through this "
                          "restart: d");
}

}  // namespace keeperd_restart_handlers_test
}  // namespace varnel::manager
