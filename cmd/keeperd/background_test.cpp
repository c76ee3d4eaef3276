// The bodies of keeperd's background work: the membership refreshes, the peer CA file pass and
// the two start-up confirmations.
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <functional>
#include <thread>

#include "cmd/keeperd/loops.h"
#include "internal/core/log_testing.h"
#include "internal/origincert/renewer.h"
#include "internal/core/testutil.h"
#include "internal/manager/peer_reporter.h"
#include "internal/manager/raft_client_testing.h"

namespace varnel::keeperd {
namespace {

using namespace std::chrono_literals;
using core::testing::LogCapture;
using Lines = std::vector<std::string>;
namespace v1 = internal::v1;

// A clock whose sleeps pass at once and are counted; with cancel_at, the sleep of that number
// (from 1) ends the root context instead, as a signal during the wait would.
class SleepCounter final : public core::Clock {
 public:
  // A fixed moment, 2026-01-01T00:00:00Z; neither reading moves, however many sleeps are counted.
  WallTime Now() const override { return WallTime(1767225600s); }
  SteadyTime Steady() const override { return {}; }
  // The sleep is recorded first, then the root may be cancelled, and only then is the context
  // asked. With cancel_at = 2 the first sleep gives no error and the second gives the
  // cancellation. The default 0 never matches, since the count is at least 1 here.
  core::Error Sleep(const core::Context& ctx, std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    if (static_cast<int>(sleeps.size()) == cancel_at) cancel();
    return ctx.Err();
  }
  std::vector<std::chrono::nanoseconds> sleeps;
  int cancel_at = 0;
  core::CancelFunc cancel;
};

// Answers the trust store read through `list`, which a test must set before the first pass.
class TrustStore final : public manager::testing::FakeRaftClient {
 public:
  std::function<core::Result<v1::ListTrustedPeersResponse>()> list;
  core::Result<v1::ListTrustedPeersResponse> ListTrustedPeersLocal(const core::Context&) override { return list(); }
};

// Counts every write, failed ones included. An empty peer list gives the sentinel whatever `next`
// holds, as the writer tells that case apart by error identity through IsEmptyTrustStore and not
// by its text.
class FakeWriter final : public PeerCAFileWriter {
 public:
  core::Error Write(const std::string&, const std::vector<internal::v1::TrustedPeer>& peers) override {
    ++writes;
    if (peers.empty()) return empty_;
    return next;
  }
  bool IsEmptyTrustStore(const core::Error& err) const override { return core::Is(err, empty_); }
  core::Error next;
  int writes = 0;
  core::Error empty_ = core::Error::Sentinel("peerca: the peer trust store is empty");
};

// Makes n peers with distinct ids: Peers(2) holds n0 and n1, and Peers(0) is a successful but
// empty answer.
v1::ListTrustedPeersResponse Peers(int n) {
  v1::ListTrustedPeersResponse r;
  for (int i = 0; i < n; ++i) r.add_peers()->set_node_id("n" + std::to_string(i));
  return r;
}

TEST(PeerCAWrite, PersistingFailureIsLoggedOnceAndAgainAfterASuccess) {
  LogCapture log;
  TrustStore raft;
  FakeWriter writer;
  // Carries the last failure from one pass to the next. A new state for each pass would log every
  // repeat.
  peerCAWriteState state;
  core::Result<v1::ListTrustedPeersResponse> answer = core::Error::New("connection refused");
  // Reads `answer` by reference, so assigning to it changes what the next pass sees.
  raft.list = [&] { return answer; };
  auto pass = [&] { peerCAWritePass(core::Context::Background(), raft, writer, "/x/peer-ca.pem", state); };

  pass();
  pass();  // the same failure: silent
  // The read now succeeds but holds no peers, so the failure comes from the writer instead. It
  // differs from the previous one and is logged once, and the second pass with it is silent.
  answer = Peers(0);
  pass();  // another text: logged
  pass();
  answer = Peers(2);
  writer.next = core::Error::New("writing /x/peer-ca.pem: disk full");
  pass();
  // A success must clear the remembered failure. Otherwise the same disk error in the last pass
  // would look like a repeat and go unlogged.
  writer.next = core::Error();
  pass();  // success: forgets, logs nothing
  writer.next = core::Error::New("writing /x/peer-ca.pem: disk full");
  pass();  // logged again

  const std::string failed = "keeperd: peer CA write: writing /x/peer-ca.pem: disk full";
  EXPECT_EQ(log.lines(), (Lines{"keeperd: peer CA write: reading the peer trust store: connection refused",
                                "keeperd: peer CA write: peerca: the peer trust store is empty; /x/peer-ca.pem is left "
                                "exactly as it is, and peer TLS keeps using the trust already in it",
                                failed, failed}));
  // Of seven passes the first two fail at the read. The other five reach the writer: two with no
  // peers, then a failure, a success and a failure.
  EXPECT_EQ(writer.writes, 5);  // never on a failed read
}

TEST(MembershipRefresh, FailureKeepsThePreviousSetAndSuccessPassesTallydsOrder) {
  LogCapture log;
  manager::testing::FakeRaftClient raft;
  std::vector<std::vector<std::string>> applied;
  auto apply = [&](const std::vector<manager::KnownRaftServer>& servers) {
    std::vector<std::string> a;
    for (const auto& s : servers) a.push_back(s.Address);
    applied.push_back(a);
  };
  // The failed query logs one line and never calls apply, so `applied` later holds a single entry,
  // from the second refresh.
  raft.status = []() -> core::Result<v1::StatusResponse> { return core::Error::New("tallyd down"); };
  refreshMembership(core::Context::Background(), raft, "peer allowlist refresh", apply);
  raft.status = []() -> core::Result<v1::StatusResponse> {
    v1::StatusResponse st;
    st.add_servers()->set_address("10.0.0.2:17600");
    // A server without an address is passed on as an empty string and not dropped. With .2 listed
    // before .1, the expected list also shows that nothing is sorted.
    st.add_servers();
    st.add_servers()->set_address("10.0.0.1:17600");
    return st;
  };
  refreshMembership(core::Context::Background(), raft, "peer allowlist refresh", apply);
  EXPECT_EQ(log.lines(), (Lines{"keeperd: peer allowlist refresh: querying tallyd status: tallyd down"}));
  EXPECT_EQ(applied, (std::vector<std::vector<std::string>>{{"10.0.0.2:17600", "", "10.0.0.1:17600"}}));
}

// The refresh loops ask tallyd at once, again every 30 s, and end with the root context.
TEST(MembershipRefresh, LoopAsksAtOnceAndEveryThirtySeconds) {
  core::FakeClock clock;
  manager::testing::FakeRaftClient raft;
  // Raised on the loop's thread and read on the test's, hence atomic.
  std::atomic<int> asked{0};
  raft.status = [&]() -> core::Result<v1::StatusResponse> {
    asked.fetch_add(1);
    return v1::StatusResponse();
  };
  manager::PeerReporter peers;
  auto [root, cancel] = core::WithCancel(core::Context::Background());
  std::thread loop([&, root = root] { runPeerHostnameRefreshLoop(root, clock, peers, raft, kPeerRefreshInterval); });
  for (int want = 1; want <= 3; ++want) {
    // Once the loop is asleep its query for this round is finished, so the count can be compared
    // without a race.
    ASSERT_TRUE(clock.WaitForSleepers(1, root));
    EXPECT_EQ(asked.load(), want);
    // 29 s and then 1 s make up the period of 30 s: the check between them shows that the loop
    // does not ask early. The third round leaves the clock alone, so the count stays at 3.
    if (want < 3) clock.Advance(29s);
    EXPECT_EQ(asked.load(), want);  // not before the period is over
    // The loop wakes on its own thread. Yielding until the count has moved keeps the next round
    // from mistaking the old sleep for the new one.
    if (want < 3) clock.Advance(1s);
    while (want < 3 && asked.load() == want) std::this_thread::yield();
  }
  // The loop is asleep at this point, so the cancel has to end it from within the wait. Joining
  // first makes the last count final.
  cancel();
  loop.join();
  EXPECT_EQ(asked.load(), 3);
}

// Fails in two ways by turns: odd calls return an error, even calls return a response that carries
// an error text. Both must count as failed attempts. succeed_at is tested first, so 3 succeeds
// although odd calls otherwise fail; 0 means no call succeeds.
class FakeCompleter final : public restartCompleter {
 public:
  core::Result<rpc::v1::ConfirmRestartCompletedResponse> ConfirmRestartCompletedLocal(const core::Context&,
                                                                                      const std::string& service,
                                                                                      const std::string& node_id,
                                                                                      uint64_t lease_id) override {
    calls.push_back(service + " " + node_id + " " + std::to_string(lease_id));
    rpc::v1::ConfirmRestartCompletedResponse r;
    if (static_cast<int>(calls.size()) == succeed_at) return r;
    if (calls.size() % 2 == 1) return core::Error::New("tallyd unavailable");
    r.set_error("lease 7 is not held");
    return r;
  }
  std::vector<std::string> calls;
  int succeed_at = 0;
};

// Starts each test with a saved record for comb-a and lease 7, while the confirmation runs as
// comb-b. The different names show which one each call and log line uses.
class PendingRestartConfirm : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = core::testutil::TempDir("pending-confirm");
    store_.Dir = dir_;
    ASSERT_FALSE(store_.Save(kKeeperdService, "comb-a", 7));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A record that cannot be loaded counts as gone, so a true result means that it was really read
  // back.
  bool RecordStays() {
    auto r = store_.Load(kKeeperdService);
    return r.ok() && r->has_value();
  }
  void Run(const std::string& token = "t0ken") {
    auto [root, cancel] = core::WithCancel(core::Context::Background());
    // Gives the clock the root's cancel function, so that cancel_at can end the run in the middle
    // of a wait.
    clock_.cancel = cancel;
    confirmPendingRestartOnStartup(root, clock_, completer_, store_, "comb-b", token);
  }
  std::string dir_;
  restartplan::PendingStore store_;
  SleepCounter clock_;
  FakeCompleter completer_;
  LogCapture log_;
};

const std::string kAttempt1 =
    "keeperd: confirming restart-guardrail completion for varnel_keeperd (attempt 1/5): tallyd unavailable";
const std::string kAttempt2 =
    "keeperd: confirming restart-guardrail completion for varnel_keeperd (attempt 2/5): lease 7 is not held";

// A wait follows each failed attempt, the fifth included, which makes five waits of 3 s. The six
// lines are one for each attempt and the one for giving up. The record stays so that a later start
// can try again.
TEST_F(PendingRestartConfirm, FiveFailuresTakeFiveWaitsAndLeaveTheRecord) {
  Run();
  EXPECT_EQ(completer_.calls, Lines(5, "varnel_keeperd comb-a 7"));
  EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::nanoseconds>(5, 3s));
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], kAttempt1);
  EXPECT_EQ(lines[1], kAttempt2);
  EXPECT_EQ(lines[5],
            "keeperd: could not confirm restart-guardrail completion for varnel_keeperd after 5 attempts - the "
            "cluster-wide restart lease remains blocked until this succeeds on a future startup or an operator "
            "investigates");
  EXPECT_TRUE(RecordStays());
}

// Only the two failures are followed by a wait. The final line names comb-b, the node that runs
// the confirmation, although the calls carry comb-a from the record.
TEST_F(PendingRestartConfirm, SuccessAtTheThirdAttemptClearsTheRecord) {
  completer_.succeed_at = 3;
  Run();
  EXPECT_EQ(clock_.sleeps.size(), 2u);
  EXPECT_EQ(log_.lines(),
            (Lines{kAttempt1, kAttempt2,
                   "keeperd: confirmed restart-guardrail lease 7 for varnel_keeperd complete (node comb-b)"}));
  EXPECT_FALSE(RecordStays());
}

// The root ends in the wait after the second attempt, so there is no third call and no line about
// giving up. The record is left for the next start.
TEST_F(PendingRestartConfirm, RootEndingDuringAWaitEndsItQuietly) {
  clock_.cancel_at = 2;
  Run();
  EXPECT_EQ(completer_.calls.size(), 2u);
  EXPECT_EQ(log_.lines(), (Lines{kAttempt1, kAttempt2}));
  EXPECT_TRUE(RecordStays());
}

// The token is checked before the first call, so the fake completer is never reached and the
// record is kept.
TEST_F(PendingRestartConfirm, NoTokenMeansOneLineAndNoAttempt) {
  Run("");
  EXPECT_TRUE(completer_.calls.empty());
  EXPECT_EQ(log_.lines(),
            (Lines{"keeperd: cannot confirm restart-guardrail completion for varnel_keeperd: this node has no "
                   "restart-guardrail token provisioned (see the startup warning above), so every confirmation attempt "
                   "would be rejected identically - not retrying. Provision /usr/local/etc/varnel/restart-guardrail-"
                   "token (varnelctl install, or copy it from another Comb) and restart keeperd to confirm this lease"}));
  EXPECT_TRUE(RecordStays());
}

// Clears what SetUp saved. The token is still given, so the silence comes from the missing record
// alone.
TEST_F(PendingRestartConfirm, NoRecordIsQuiet) {
  ASSERT_FALSE(store_.Clear(kKeeperdService));
  Run();
  EXPECT_TRUE(completer_.calls.empty());
  EXPECT_TRUE(log_.lines().empty());
}

// Fills the confirmation on every call, failed or not, because the caller logs its Detail in both
// cases. The error is written only on a failure; on success *err is left as the caller set it.
class FakeHandoff final : public handoffConfirmer {
 public:
  HandoffConfirmation ConfirmKeeperdRestartHandoff(const core::Context&, core::Error* err) override {
    ++calls;
    HandoffConfirmation c;
    c.Found = true;
    c.OperationID = "op-1";
    c.NodeID = "comb-a";
    c.Step = "restart keeperd";
    c.Outcome = "confirmed";
    c.Detail = calls == succeed_at ? "keeperd came back with build b2" : "keeperd still reports build b1";
    c.Evidence = {"start-up line found", "build b2"};
    if (calls != succeed_at) *err = core::Error::New("build gate: old build");
    return c;
  }
  int calls = 0;
  int succeed_at = 0;
};

// Each failed attempt logs its error and then the Detail, which gives four lines. The success adds
// five: the outcome, the Detail, two pieces of evidence and the note on the lease. Attempts name
// comb-b, while the outcome names comb-a from the confirmation.
TEST(HandoffConfirm, SuccessAtTheThirdAttemptLogsTwoAttemptsThenTheOutcome) {
  LogCapture log;
  SleepCounter clock;
  FakeHandoff confirmer;
  confirmer.succeed_at = 3;
  confirmColonyUpdateHandoffOnStartup(core::Context::Background(), clock, confirmer, "comb-b");
  const std::string attempt = "keeperd: confirming the controlled-update keeperd restart on comb-b (attempt ";
  EXPECT_EQ(log.lines(),
            (Lines{attempt + "1/5): build gate: old build", "keeperd: keeperd still reports build b1",
                   attempt + "2/5): build gate: old build", "keeperd: keeperd still reports build b1",
                   "keeperd: confirming controlled update \"op-1\" step \"restart keeperd\" for comb-a (confirmed)",
                   "keeperd: keeperd came back with build b2", "keeperd:   start-up line found", "keeperd:   build b2",
                   "keeperd: the restart lease for this step is still held, so it still blocks other guarded "
                   "restarts of that service in the Colony until this Comb confirms itself or an operator clears it"}));
  EXPECT_EQ(clock.sleeps.size(), 2u);
}

// succeed_at stays 0, so all five attempts fail. At two lines each they fill indexes 0 to 9, and
// the two closing lines follow at 10 and 11.
TEST(HandoffConfirm, FiveErrorsEndWithTheTwoGivingUpLines) {
  LogCapture log;
  SleepCounter clock;
  FakeHandoff confirmer;
  confirmColonyUpdateHandoffOnStartup(core::Context::Background(), clock, confirmer, "comb-b");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[10],
            "keeperd: a controlled-update keeperd restart was scheduled for comb-b and could not be confirmed after 5 "
            "attempts: build gate: old build");
  // Only the start of this line is compared: rfind with position 0 can match nowhere but at the
  // beginning.
  EXPECT_EQ(lines[11].rfind("keeperd: the handoff record has been left in place under /var/db/varnel/guardrail.", 0),
            0u);
  EXPECT_EQ(clock.sleeps, std::vector<std::chrono::nanoseconds>(5, 3s));
}

TEST(CertificateRenewed, ExpiryInRFC3339) {
  EXPECT_EQ(certificateRenewedLine("www.example.org", "frontend", std::chrono::system_clock::time_point(1767225600s)),
            "keeperd: certificate renewed: www.example.org (service frontend, expires 2026-01-01T00:00:00Z)");
}

TEST(OriginCARenewal, AFailedPassIsLoggedWithTheLoopsName) {
  LogCapture log;
  origincert::Renewer renewer;
  renewer.Config = []() -> core::Result<origincert::StoreConfig> { return core::Error::New("nodeconfig: parsing x: bad"); };
  // The ACME side loads without trouble, so the one logged line can come only from the failing
  // Config.
  renewer.ACMEConfig = [] { return core::Result<origincert::StoreConfig>(origincert::StoreConfig{}); };
  originCARenewalOnce(core::Context::Background(), renewer);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"keeperd: origin-ca renewal: origincert: loading node config: nodeconfig: parsing x: bad"});
  log.clear();
  // With both configs loading and empty, the pass has no error to report and must log nothing.
  renewer.Config = [] { return core::Result<origincert::StoreConfig>(origincert::StoreConfig{}); };
  originCARenewalOnce(core::Context::Background(), renewer);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace varnel::keeperd
