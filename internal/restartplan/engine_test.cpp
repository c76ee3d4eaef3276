/*
 * Runs whole plans through Engine::Run with fakes for the cluster, the restart command and the
 * clock, but with real pending and result stores in a temporary directory. Rig holds the fakes and
 * hands out an engine wired to them whose plan succeeds by default; each test then spoils one
 * thing and checks the outcome, the lease, the files left on disk and the step events. The engine
 * only points into its Rig, so a change to a fake takes effect even after the engine has been
 * built.
 */
#include "internal/restartplan/engine.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/core/testutil.h"

namespace varnel::restartplan {
namespace {

using namespace std::chrono_literals;

// A clock whose sleeps return at once (or with the context's error) and are counted.
class CountingClock final : public core::Clock {
 public:
  // A fixed time, so the start and finish stamps of a result are equal and do not depend on when
  // the test runs.
  WallTime Now() const override { return WallTime(std::chrono::seconds(1767225600)); }
  SteadyTime Steady() const override { return {}; }
  core::Error Sleep(const core::Context& ctx, std::chrono::nanoseconds) override {
    // Counted before the cancel hook runs, so a back-off that ends in cancellation is included.
    ++sleeps;
    if (cancel) (*cancel)();
    return ctx.Err();
  }
  int sleeps = 0;
  // Borrowed from the test, which must keep the function alive while the plan runs; null means
  // that sleeps never cancel.
  core::CancelFunc* cancel = nullptr;
};

struct FakeStepAside final : StepAside {
  // Safe by default, so the plan goes on. Assigning a default-constructed outcome instead gives
  // one that is neither safe nor explained.
  StepAsideOutcome outcome{.SafeToRestart = true, .Detail = "comb1 was not the raft leader"};
  core::Error err;
  std::pair<StepAsideOutcome, core::Error> StepAsideForRestart(const core::Context&, const std::string&) override {
    return {outcome, err};
  }
};

struct FakeGatherer final : FactGatherer {
  QuorumFact fact{.TargetNodeID = "comb1", .IsTargetVoter = true, .ProbeReadOK = true};
  FakeGatherer() {
    // With the target this makes three voters, two of them a majority. Restarting comb1 leaves
    // comb2 and comb3, so the default is allowed; with one of them unreachable a single voter
    // remains and the verdict is a block.
    fact.OtherVoters = {{"comb2", "h2:1", "reachable", ""}, {"comb3", "h3:1", "reachable", ""}};
  }
  QuorumFact GatherQuorumFact(const core::Context&, const std::string&, const std::string&) override { return fact; }
};

struct FakeLeaser final : Leaser {
  // The lease id behind the 41 in the expected details, evidence and released entries.
  core::Result<Lease> answer = Lease{41, ""};
  bool forced = false;
  int calls = 0;
  std::function<void()> granting;  // runs as the lease is granted
  core::Result<Lease> ReserveRestartLease(const core::Context&, const std::string&, const std::string&,
                                          bool force) override {
    forced = force;
    ++calls;
    // Runs after the engine has checked the pending store and before it saves the record, which
    // lets a test break the store between the two.
    if (granting) granting();
    return answer;
  }
  std::vector<std::string> released;  // "service/node/lease" of each lease given back
  core::Error releaseErr;
  core::Error ReleaseRestartLease(const core::Context&, const std::string& service, const std::string& node,
                                  uint64_t lease) override {
    // Noted before the answer is returned, so a release that fails with releaseErr is listed too.
    released.push_back(service + "/" + node + "/" + std::to_string(lease));
    return releaseErr;
  }
};

struct FakeRestarter final : Restarter {
  core::Error err;
  int calls = 0;
  core::Error RestartService(const core::Context&, const std::string&) override {
    ++calls;
    return err;
  }
};

struct FakeConfirmer final : Confirmer {
  std::vector<core::Error> answers;  // the last one repeats
  int calls = 0;
  core::Error ConfirmRestartCompleted(const core::Context&, const std::string&, const std::string&,
                                      uint64_t) override {
    // The index is clamped to the last answer: with one answer, calls 0 to 9 all read entry 0. An
    // empty list means that each call confirms.
    core::Error e = answers.empty() ? core::Error() : answers[std::min<size_t>(calls, answers.size() - 1)];
    ++calls;
    return e;
  }
};

// The fakes of one plan, with stores in a fresh directory.
struct Rig {
  // The two stores get separate subdirectories, so a test can break the pending store while
  // results are still saved.
  Rig() {
    dir_ = core::testutil::TempDir("engine");
    pending_.Dir = dir_ + "/guardrail";
    results_.Dir = dir_ + "/coordinator";
  }
  // Gives an engine with every collaborator present. Service and Confirm are left unset, so the
  // plans also cover the defaults: varnel_tallyd, 5 attempts and 3 s. The engine keeps pointers to
  // this Rig and OnStep captures it, so the Rig must stay in place until the run is over.
  Engine Full() {
    Engine e{.NodeID = "comb1"};
    e.Gatherer = &gatherer_;
    e.Leaser = &leaser_;
    e.Restarter = &restarter_;
    e.Confirmer = &confirmer_;
    e.StepAsider = &stepAside_;
    e.Pending = &pending_;
    e.Results = &results_;
    e.Clock = &clock_;
    e.OnStep = [this](const StepEvent& ev) { events_.push_back(ev.Step + "/" + ev.Phase); };
    return e;
  }
  // A failed load and an absent record both give false, so a store pointed at an unusable
  // directory counts as having no record.
  bool PendingOnDisk() {
    auto l = pending_.Load("varnel_tallyd");
    return l.ok() && l->has_value();
  }

  std::string dir_;
  PendingStore pending_;
  ResultStore results_;
  CountingClock clock_;
  FakeStepAside stepAside_;
  FakeGatherer gatherer_;
  FakeLeaser leaser_;
  FakeRestarter restarter_;
  FakeConfirmer confirmer_;
  std::vector<std::string> events_;
};

// Inheriting from Rig gives each test its own fresh set of fakes. Tests that need a second,
// independent plan create another Rig locally.
class EngineTest : public ::testing::Test, public Rig {};

TEST_F(EngineTest, ConfirmedPlanReleasesAndStoresItsResult) {
  Engine e = Full();
  auto [r, err] = e.Run(core::Context::Background());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.outcome, "confirmed");
  EXPECT_EQ(r.detail, "the restarted process reported itself back healthy and the restart lease was released");
  EXPECT_EQ(r.lease_id, 41u);
  EXPECT_EQ(r.evidence, (std::vector<std::string>{"step-aside: comb1 was not the raft leader",
                                                  "lease 41 for varnel_tallyd on comb1 confirmed on attempt 1"}));
  ASSERT_TRUE(r.step_aside);
  EXPECT_TRUE(r.step_aside->safe_to_restart);
  // The record was written before the restart, so its absence now shows that the confirmation
  // cleared it.
  EXPECT_FALSE(PendingOnDisk());
  auto stored = results_.Load("comb1", "varnel_tallyd");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->outcome, "confirmed");
  // One event for each of the eight steps; a successful plan reports no step twice.
  EXPECT_EQ(events_.size(), 8u);
  EXPECT_EQ(events_.back(), "record-outcome/enter");
}

// One row per way out of the plan: outcome, whether the lease was taken, and the pending record.
TEST_F(EngineTest, OutcomeOfEachWayOut) {
  // The arrange function gets both the Rig and the engine, because some rows change what a fake
  // answers and others remove a collaborator from the engine. The lease is the id left in the
  // result, which stays 41 even in rows where it was given back.
  struct Case {
    const char* name;
    std::function<void(Rig&, Engine&)> arrange;
    std::string outcome;
    std::string detail_start;
    uint64_t lease;
    bool pending;
    int restarts;
    bool released = false;  // the lease was given back, unused
  } cases[] = {
      {"step-aside failed",
       [](Rig& t, Engine&) { t.stepAside_.outcome = {}; },
       "blocked", "the node could not be confirmed to be out of leadership, so it was not restarted: the step-aside "
                  "reported neither success nor a reason", 0, false, 0},
      {"verdict not allow",
       [](Rig& t, Engine&) { t.gatherer_.fact.OtherVoters[1].Reachability = "unreachable"; },
       "blocked", "the quorum-safety guardrail did not allow this restart (block)", 0, false, 0},
      {"no leaser", [](Rig&, Engine& e) { e.Leaser = nullptr; }, "blocked",
       "the cluster-wide restart lease was not granted: no leaser is configured", 0, false, 0},
      {"lease refused",
       [](Rig& t, Engine&) { t.leaser_.answer = core::Error::New("not leader"); },
       "blocked", "the cluster-wide restart lease was not granted: not leader", 0, false, 0},
      {"lease id 0", [](Rig& t, Engine&) { t.leaser_.answer = Lease{0, ""}; }, "blocked",
       "the cluster-wide restart lease was not granted: granted lease carried id 0", 0, false, 0},
      {"no pending store", [](Rig&, Engine& e) { e.Pending = nullptr; }, "blocked",
       "the pending-restart record could not be written, so a restart could not be safely confirmed afterwards: no "
       "pending-restart store", 41, false, 0, true},
      {"pending directory unwritable",
       [](Rig& t, Engine&) { t.pending_.Dir = "/proc/no-such-place/guardrail"; },
       "blocked", "the pending-restart record could not be written, so no restart lease was taken and nothing was "
                  "restarted: restartplan: creating pending-restart directory: ", 0, false, 0},
      {"pending directory empty", [](Rig& t, Engine&) { t.pending_.Dir = ""; }, "blocked",
       "the pending-restart record could not be written, so no restart lease was taken", 0, false, 0},
      {"no restarter", [](Rig&, Engine& e) { e.Restarter = nullptr; }, "blocked",
       "no service restarter is configured, so the restart command could not be issued (lease 41 was given back and "
       "its pending record removed)", 41, false, 0, true},
      {"restart failed", [](Rig& t, Engine&) { t.restarter_.err = core::Error::New("exit status 1"); },
       "failed", "the restart command for varnel_tallyd returned an error", 41, true, 1},
      {"no confirmer", [](Rig&, Engine& e) { e.Confirmer = nullptr; }, "unobserved",
       "no confirmer is configured", 41, true, 1},
      {"never confirmed",
       [](Rig& t, Engine&) { t.confirmer_.answers = {core::Error::New("no record yet")}; },
       "unobserved", "the restart command succeeded but the restarted process never confirmed itself within 5 attempts",
       41, true, 1},
  };
  for (const auto& c : cases) {
    // A new Rig for each row keeps call counts, events and stored files from carrying over to the
    // next one.
    Rig t;
    Engine e = t.Full();
    c.arrange(t, e);
    auto [r, err] = e.Run(core::Context::Background());
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // varying end of the message open.
    EXPECT_EQ(r.detail.rfind(c.detail_start, 0), 0u) << c.name << ": " << r.detail;
    EXPECT_EQ(r.lease_id, c.lease) << c.name;
    EXPECT_EQ(t.PendingOnDisk(), c.pending) << c.name;
    EXPECT_EQ(t.restarter_.calls, c.restarts) << c.name;
    // Compared as a whole list, so it also catches a lease given back twice, or given back in a
    // row where it should stay held.
    EXPECT_EQ(t.leaser_.released, c.released ? std::vector<std::string>{"varnel_tallyd/comb1/41"}
                                             : std::vector<std::string>{})
        << c.name;
    // A plan that was blocked or failed must leave a stored result as well, not just one that
    // reached the restart.
    auto stored = t.results_.Load("comb1", "varnel_tallyd");
    EXPECT_TRUE(stored.ok() && stored->has_value()) << c.name;
    // Plans ended by Stop report record-outcome as skipped, while those that got as far as waiting
    // for a confirmation enter it.
    EXPECT_EQ(t.events_.back(), c.outcome == "blocked" || c.outcome == "failed" ? "record-outcome/skip"
                                                                                : "record-outcome/enter")
        << c.name;
  }
}

TEST_F(EngineTest, NoLeaseIsAskedForWhileThePendingDirectoryIsUnwritable) {
  // The engine holds a pointer to pending_, so the directory set here is the one it will check.
  pending_.Dir = "/proc/no-such-place";
  Engine e = Full();
  auto [r, err] = e.Run(core::Context::Background());
  // Zero calls, not merely a lease given back: the check must come before the request.
  EXPECT_EQ(leaser_.calls, 0);
  EXPECT_EQ(restarter_.calls, 0);
  // Writable again: the next plan takes its lease and restarts.
  pending_.Dir = dir_ + "/guardrail";
  Engine again = Full();
  auto [r2, err2] = again.Run(core::Context::Background());
  EXPECT_EQ(r2.outcome, "confirmed");
  // The leaser is shared by both plans, so a total of 1 means that the blocked plan added nothing.
  EXPECT_EQ(leaser_.calls, 1);
}

TEST_F(EngineTest, TheLeaseGoesBackWhenThePendingRecordCannotBeWritten) {
  // The directory goes away between the check and the write: nothing restarts, the lease goes back.
  leaser_.granting = [this] { pending_.Dir = "/proc/no-such-place"; };
  Engine e = Full();
  auto [r, err] = e.Run(core::Context::Background());
  EXPECT_EQ(r.outcome, "blocked");
  // The lease had been granted by then, so this shows that a failed record write alone is enough
  // to prevent the restart.
  EXPECT_EQ(restarter_.calls, 0);
  EXPECT_EQ(leaser_.released, std::vector<std::string>{"varnel_tallyd/comb1/41"});
  EXPECT_EQ(r.evidence.back(),
            "lease 41 for varnel_tallyd on comb1 was given back unused: nothing was restarted, so no cooldown starts");
  // When the lease cannot be given back, the evidence names it as held, with the reason.
  Rig t;
  // Captures the local Rig rather than the fixture, so this plan breaks its own pending store.
  t.leaser_.granting = [&t] { t.pending_.Dir = "/proc/no-such-place"; };
  t.leaser_.releaseErr = core::Error::New("not leader and no reachable leader hint for the restart-guardrail confirmation");
  Engine held = t.Full();
  auto [h, herr] = held.Run(core::Context::Background());
  EXPECT_EQ(h.outcome, "blocked");
  // The wording matters to the operator: the lease is still held here, so the line must not claim
  // that it was given back.
  EXPECT_EQ(h.evidence.back(),
            "lease 41 for varnel_tallyd on comb1 is now reserved and still held; an operator must confirm or "
            "force-clear it (giving it back failed: not leader and no reachable leader hint for the "
            "restart-guardrail confirmation)");
}

TEST_F(EngineTest, BlockedVerdictDropsTheStepAsideLine) {
  // The step-aside fake still says that comb1 was not the leader, so the refusal comes from the
  // gathered fact alone.
  gatherer_.fact.IsTargetLeader = true;
  Engine e = Full();
  auto [r, err] = e.Run(core::Context::Background());
  EXPECT_EQ(r.outcome, "blocked");
  // Exactly one line shows that the step-aside evidence was replaced by the report and not merely
  // followed by it.
  ASSERT_EQ(r.evidence.size(), 1u);
  EXPECT_EQ(r.evidence[0].rfind("tallyd-leader-restart: comb1 is the current raft leader", 0), 0u);
  // Forced, the leader finding becomes a caveat after the step-aside line and the lease is forced.
  events_.clear();
  Engine forced = Full();
  // The fact still names comb1 as leader, so the acknowledgment is the only difference between
  // this plan and the blocked one.
  forced.Force = true;
  auto [f, ferr] = forced.Run(core::Context::Background());
  EXPECT_EQ(f.outcome, "confirmed");
  // Force has to reach the lease request as well as the evaluation.
  EXPECT_TRUE(leaser_.forced);
  // On an allowed plan the report lines are added after the step-aside line, so the caveat is
  // second.
  EXPECT_EQ(f.evidence[0], "step-aside: comb1 was not the raft leader");
  EXPECT_EQ(f.evidence[1].rfind("caveat: tallyd-leader-restart: operator acknowledged this and restarted anyway: ", 0),
            0u);
}

TEST_F(EngineTest, ConfirmationRetriesAreBoundedAndStopOnPermissionDenied) {
  confirmer_.answers = {core::Error::New("no record")};
  Engine e = Full();
  e.Confirm = {10, 3s};
  auto [r, err] = e.Run(core::Context::Background());
  EXPECT_EQ(r.outcome, "unobserved");
  EXPECT_NE(r.detail.find("within 10 attempts"), std::string::npos);
  // Ten attempts have nine gaps between them, and no back-off follows the last attempt.
  EXPECT_EQ(clock_.sleeps, 9);
  EXPECT_EQ(r.evidence.back(), "attempt 10/10: no record");

  Rig t;
  t.confirmer_.answers = {core::Error::WithStatus(7, "invalid or missing restart-guardrail token")};
  Engine denied = t.Full();
  auto [d, derr] = denied.Run(core::Context::Background());
  EXPECT_EQ(d.outcome, "unobserved");
  // The repeated answer would deny further calls too, so a count of 1 shows that status 7 ended
  // the loop, with four of the default five attempts unused.
  EXPECT_EQ(t.confirmer_.calls, 1);
  EXPECT_EQ(t.clock_.sleeps, 0);

  Rig c;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The first back-off cancels the context, so the wait ends with attempts still left and the
  // detail has to say so.
  c.clock_.cancel = &cancel;
  c.confirmer_.answers = {core::Error::New("no record")};
  Engine cancelled = c.Full();
  auto [x, xerr] = cancelled.Run(ctx);
  EXPECT_EQ(x.outcome, "unobserved");
  EXPECT_NE(x.detail.find(" (the wait was cancelled, not exhausted)"), std::string::npos) << x.detail;
}

// With no collaborators at all, the missing step-asider is passed over and the missing gatherer
// leads to an "unknown" verdict, which blocks. The null clock falls back to the system clock, and
// without a result store nothing is saved and no error is returned.
TEST_F(EngineTest, BareEngineIsBlockedUnknownAndSkipsTheRest) {
  Engine e{.NodeID = "comb1"};
  e.OnStep = [this](const StepEvent& ev) { events_.push_back(ev.Step + "/" + ev.Phase); };
  auto [r, err] = e.Run(core::Context::Background());
  EXPECT_FALSE(err);
  EXPECT_EQ(r.outcome, "blocked");
  EXPECT_EQ(r.detail, "the quorum-safety guardrail did not allow this restart (unknown)");
  // Nine events for eight steps, because gather-facts is entered and then fails; evaluate still
  // runs on the substitute fact.
  EXPECT_EQ(events_, (std::vector<std::string>{"step-aside/skip", "gather-facts/enter", "gather-facts/fail",
                                               "evaluate/fail", "reserve-lease/skip", "record-pending/skip",
                                               "issue-restart/skip", "await-confirmation/skip",
                                               "record-outcome/skip"}));
  // Without a NodeID the result fails validation, yet the caller still receives the filled-in
  // result next to the error.
  Engine nameless;
  auto [n, nerr] = nameless.Run(core::Context::Background());
  EXPECT_EQ(nerr.message(), "restartplan: result has no node_id");
  EXPECT_EQ(n.outcome, "blocked");
}

}  // namespace
}  // namespace varnel::restartplan
