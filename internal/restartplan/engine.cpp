/*
 * Runs one restart plan as a chain of steps that each return true to go on or false to stop, with
 * Finish closing every run by validating and storing the result. The steps talk to each other
 * through result_: the lease id set while reserving is what later steps record, confirm or give
 * back. A step that stops the plan sets the outcome and reports the steps after it as skipped.
 * Engine::Run fills in the defaults first, because Plan reads the service name and the clock as
 * soon as it is constructed.
 */
#include "internal/restartplan/engine.h"

#include <string_view>

#include "internal/core/clock.h"
#include "internal/core/text.h"

namespace varnel::restartplan {

namespace {

// One plan run: the engine's settings with their defaults, the result being built, and the
// event callback.
class Plan {
 public:
  // Needs a non-null Clock and the final Service name, so the defaults must be in place before a
  // Plan is built.
  Plan(Engine& e, const core::Context& ctx) : e_(e), ctx_(ctx) {
    result_.service = e_.Service;
    result_.node_id = e_.NodeID;
    result_.started_at_unix = core::UnixSeconds(e_.Clock->Now());
  }

  std::pair<Result, core::Error> Run() {
    // && runs the steps left to right and ends at the first false, so no lease is asked for before
    // the quorum verdict and nothing is restarted before the pending record is saved. AwaitStep
    // returns nothing because no step depends on it.
    if (StepAsideStep() && EvaluateStep() && ReserveStep() && RecordPendingStep() && IssueStep()) AwaitStep();
    return Finish();
  }

 private:
  void Event(std::string_view step, std::string_view phase, std::string detail) {
    if (e_.OnStep) e_.OnStep({std::string(step), std::string(phase), std::move(detail)});
  }
  // Every step from `step` on, record-outcome included, is reported as not run.
  bool SkipFrom(std::string_view step) {
    // Turns on at the named step and stays on: SkipFrom("reserve-lease") reports five skips, from
    // reserve-lease to record-outcome. The return value is fixed at false so that Stop, and the
    // step calling it, can pass it straight back to end the chain.
    bool on = false;
    for (const char* s : kPlanSteps) {
      if (s == step) on = true;
      if (on) Event(s, kPhaseSkip, "workflow stopped before this step");
    }
    return false;
  }
  // Ends the plan with an outcome. The calling step reports its own failure first and passes the
  // name of the step after it as skip_from, so the failed step is not also reported as skipped.
  bool Stop(std::string outcome, std::string detail, std::string_view skip_from) {
    result_.outcome = std::move(outcome);
    result_.detail = std::move(detail);
    return SkipFrom(skip_from);
  }
  // Reads the lease id from result_, so it names a real lease only after ReserveStep has
  // succeeded.
  std::string LeaseName() const {
    return "lease " + std::to_string(result_.lease_id) + " for " + result_.service + " on " + result_.node_id;
  }
  std::string LeaseLine() const {
    return LeaseName() + " is now reserved and still held; an operator must confirm or force-clear it";
  }
  // The plan stops holding a lease it restarted nothing under: the lease goes back, so neither a
  // held lease nor a cooldown outlives the plan. The evidence line says which it was; true when
  // the lease was given back.
  bool GiveBack(std::vector<std::string>& evidence) {
    core::Error err = e_.Leaser->ReleaseRestartLease(ctx_, e_.Service, e_.NodeID, result_.lease_id);
    if (err) {
      evidence.push_back(LeaseLine() + " (giving it back failed: " + err.message() + ")");
      return false;
    }
    evidence.push_back(LeaseName() + " was given back unused: nothing was restarted, so no cooldown starts");
    return true;
  }

  bool StepAsideStep() {
    // Having no step-asider does not stop the plan. result_.step_aside stays unset, which tells
    // this case apart from an attempt that failed.
    if (e_.StepAsider == nullptr) {
      Event("step-aside", kPhaseSkip,
            "no step-asider configured; a leader-target restart will still be caught by the leader-restart "
            "guardrail and require an operator acknowledgment");
      return true;
    }
    auto [outcome, err] = e_.StepAsider->StepAsideForRestart(ctx_, e_.NodeID);
    StepAsideRecord record{.attempted = true,
                           .was_leader = outcome.WasLeader,
                           .transferred = outcome.Transferred,
                           .new_leader_id = outcome.NewLeaderID};
    // Both signs must be good: an error stops the plan even if the outcome claims safety, and a
    // missing error does not make up for SafeToRestart being false.
    if (err || !outcome.SafeToRestart) {
      // The outcome's own detail wins over the error text. A default outcome without an error has
      // neither, so the fixed sentence is used and the reason is never empty.
      std::string reason = !outcome.Detail.empty() ? outcome.Detail
                           : err ? err.message()
                                 : "the step-aside reported neither success nor a reason";
      Event("step-aside", kPhaseFail, reason);
      record.detail = reason;
      result_.step_aside = record;
      result_.evidence.push_back(err ? err.message() : "");
      return Stop("blocked", "the node could not be confirmed to be out of leadership, so it was not restarted: " + reason,
                  "gather-facts");
    }
    std::string reason =
        !outcome.Detail.empty() ? outcome.Detail : "the node is not the raft leader, so it is safe to restart";
    Event("step-aside", kPhaseEnter, reason);
    result_.evidence.push_back("step-aside: " + reason);
    // Set only on this path, after the check above has passed; the failure path stores its record
    // without touching this field.
    record.safe_to_restart = true;
    record.detail = reason;
    result_.step_aside = record;
    return true;
  }

  bool EvaluateStep() {
    Event("gather-facts", kPhaseEnter, "");
    QuorumFact fact;
    if (e_.Gatherer != nullptr) {
      fact = e_.Gatherer->GatherQuorumFact(ctx_, e_.Service, e_.NodeID);
    } else {
      Event("gather-facts", kPhaseFail, "no fact gatherer configured");
      // The missing gatherer is turned into a fact whose probe failed, so the refusal comes from
      // the same evaluation as any other and carries its evidence lines.
      fact.Service = e_.Service;
      fact.TargetNodeID = e_.NodeID;
      fact.ProbeReadOK = false;
      fact.ProbeError = "no fact gatherer is configured, so cluster membership and peer reachability were never read";
    }
    // Force is only ever switched on here, so a fact that the gatherer already marked as forced
    // stays forced.
    if (e_.Force) fact.Force = true;
    guardrail::Report report = EvaluateQuorumSafety(fact);
    std::vector<std::string> lines = ReportEvidenceLines(report);
    // Just the allow verdict goes on. Every other one stops the plan, so an "unknown" blocks a
    // restart in the same way as a "block" does.
    if (report.Verdict == guardrail::kAllow) {
      Event("evaluate", kPhaseEnter, "allowed");
      result_.evidence.insert(result_.evidence.end(), lines.begin(), lines.end());
      return true;
    }
    Event("evaluate", kPhaseFail, report.Verdict);
    // The report alone explains a refusal; a step-aside line would read as if the plan went on.
    result_.evidence = std::move(lines);
    return Stop("blocked", "the quorum-safety guardrail did not allow this restart (" + report.Verdict + ")",
                "reserve-lease");
  }

  bool ReserveStep() {
    if (e_.Leaser == nullptr) {
      Event("reserve-lease", kPhaseFail, "no leaser configured");
      return Stop("blocked", "the cluster-wide restart lease was not granted: no leaser is configured", "record-pending");
    }
    // A lease whose record cannot be written would stay held with nothing to confirm it.
    if (e_.Pending != nullptr) {
      // Checked before the lease is requested, so a store that is already unwritable costs no
      // lease. The check does not guarantee the later write, and a null store passes by it;
      // RecordPendingStep deals with both cases by giving the lease back.
      if (core::Error err = e_.Pending->CheckWritable()) {
        Event("reserve-lease", kPhaseFail, "not asked for: " + err.message());
        return Stop("blocked",
                    "the pending-restart record could not be written, so no restart lease was taken and nothing was "
                    "restarted: " +
                        err.message(),
                    "record-pending");
      }
    }
    auto lease = e_.Leaser->ReserveRestartLease(ctx_, e_.Service, e_.NodeID, e_.Force);
    // ok() is tested first because the lease can be read only on success. A granted lease with id
    // 0 is refused as well, since 0 stands for no lease throughout the result.
    if (!lease.ok() || lease->ID == 0) {
      Event("reserve-lease", kPhaseFail, lease.ok() ? "lease id 0 is not a granted lease" : lease.error().message());
      return Stop("blocked",
                  "the cluster-wide restart lease was not granted: " +
                      (lease.ok() ? std::string("granted lease carried id 0") : lease.error().message()),
                  "record-pending");
    }
    // The one place where the id is set, so a plan blocked earlier reports lease 0. It stays in
    // the result even if the lease is given back later.
    result_.lease_id = lease->ID;
    Event("reserve-lease", kPhaseEnter, "lease " + std::to_string(lease->ID));
    return true;
  }

  bool RecordPendingStep() {
    const std::string prefix =
        "the pending-restart record could not be written, so a restart could not be safely confirmed afterwards: ";
    if (e_.Pending == nullptr) {
      Event("record-pending", kPhaseFail, "no pending store configured");
      result_.evidence.clear();
      // The return value is not needed: the plan is blocked either way, and the evidence line says
      // whether the lease is still held.
      GiveBack(result_.evidence);
      return Stop("blocked",
                  prefix + "no pending-restart store is configured, so no discoverable trace would be left for the "
                           "restarted process",
                  "issue-restart");
    }
    // Has to follow the reservation, because the record carries the lease id, and to precede the
    // restart, because the restarted process looks for the record.
    if (core::Error err = e_.Pending->Save(e_.Service, e_.NodeID, result_.lease_id)) {
      Event("record-pending", kPhaseFail, err.message());
      GiveBack(result_.evidence);
      return Stop("blocked", prefix + err.message(), "issue-restart");
    }
    Event("record-pending", kPhaseEnter,
          "pending record written: " + e_.Service + " lease " + std::to_string(result_.lease_id) + " on " + e_.NodeID);
    return true;
  }

  bool IssueStep() {
    if (e_.Restarter == nullptr) {
      Event("issue-restart", kPhaseFail, "no restarter configured");
      const std::string lease = "lease " + std::to_string(result_.lease_id);
      // The wording for a lease that could not be given back. The record is then kept too, so the
      // held lease can still be found.
      std::string fate = lease + " is reserved and its pending record is on disk";
      // Pending needs no null check inside this branch, since RecordPendingStep lets the plan
      // through only with a store.
      if (GiveBack(result_.evidence)) {
        // The record names a lease that no longer exists; a restarted process must not find it.
        core::Error cleared = e_.Pending->Clear(e_.Service);
        if (cleared) result_.evidence.push_back(cleared.message());
        fate = cleared ? lease + " was given back, but its pending record could not be removed"
                       : lease + " was given back and its pending record removed";
      }
      return Stop("blocked", "no service restarter is configured, so the restart command could not be issued (" + fate + ")",
                  "await-confirmation");
    }
    // Unlike the blocked paths, a failed command gives nothing back: the error does not prove that
    // nothing was restarted, so the lease and its pending record both stay.
    if (core::Error err = e_.Restarter->RestartService(ctx_, e_.Service)) {
      Event("issue-restart", kPhaseFail, err.message());
      result_.evidence.push_back(err.message());
      return Stop("failed", "the restart command for " + e_.Service + " returned an error", "await-confirmation");
    }
    Event("issue-restart", kPhaseEnter, "restart command returned success");
    return true;
  }

  // From here on the restart command has succeeded, so an absent confirmation gives "unobserved"
  // rather than "failed", and the pending record is left on disk. This step reports record-outcome
  // itself, which Stop does for the others.
  void AwaitStep() {
    if (e_.Confirmer == nullptr) {
      Event("await-confirmation", kPhaseFail, "no confirmer configured");
      result_.outcome = "unobserved";
      result_.detail =
          "no confirmer is configured, so the restarted process could not be asked to confirm itself; the restart "
          "command itself succeeded, so this is 'could not check', not 'restarted fine'";
      Event("record-outcome", kPhaseEnter, "");
      return;
    }
    ConfirmOutcome c = ConfirmWithRetry(ctx_, e_.Confirmer, e_.Service, e_.NodeID, result_.lease_id, e_.Clock,
                                        e_.Confirm.Attempts, e_.Confirm.Backoff);
    if (!c.confirmed) {
      Event("await-confirmation", kPhaseFail, c.last_error);
      result_.outcome = "unobserved";
      result_.detail = "the restart command succeeded but the restarted process never confirmed itself within " +
                       std::to_string(e_.Confirm.Attempts) +
                       " attempts; the lease remains held and the node's state is genuinely unknown";
      if (c.cancelled) result_.detail += " (the wait was cancelled, not exhausted)";
      result_.evidence.insert(result_.evidence.end(), c.evidence.begin(), c.evidence.end());
      Event("record-outcome", kPhaseEnter, "");
      return;
    }
    Event("await-confirmation", kPhaseEnter, "confirmed on attempt " + std::to_string(c.attempt));
    result_.outcome = "confirmed";
    result_.evidence.insert(result_.evidence.end(), c.evidence.begin(), c.evidence.end());
    // Removed only after a confirmation. If that fails the outcome stays "confirmed", because the
    // process did answer; just the detail, the evidence and the record-outcome event show the
    // leftover record.
    if (core::Error err = e_.Pending != nullptr ? e_.Pending->Clear(e_.Service) : core::Error()) {
      Event("record-outcome", kPhaseFail, "clearing pending record: " + err.message());
      result_.detail = "the restarted process confirmed itself, but its pending-restart record could not be removed";
      result_.evidence.push_back(err.message());
      return;
    }
    result_.detail = "the restarted process reported itself back healthy and the restart lease was released";
    Event("record-outcome", kPhaseEnter, "");
  }

  std::pair<Result, core::Error> Finish() {
    result_.finished_at_unix = core::UnixSeconds(e_.Clock->Now());
    // A fallback for a plan that ends undecided. The steps as they stand set an outcome on each
    // path that ends the chain.
    if (result_.outcome.empty()) {
      result_.outcome = "unverified";
      result_.detail = "the workflow ended without reaching a decision";
    }
    if (result_.detail.empty()) result_.detail = "no detail recorded";
    // Comes after the fallbacks, so an empty outcome or detail has been filled by now, and before
    // the save, so an invalid result never reaches the store. The caller still gets the result
    // along with the error.
    if (core::Error err = Validate(result_)) return {result_, err};
    if (e_.Results != nullptr) {
      if (core::Error err = e_.Results->Save(result_)) {
        return {result_, core::WrapMessage("restartplan: persisting restart result for " + result_.service + " on " +
                                               result_.node_id + ": " + err.message(),
                                           err)};
      }
    }
    return {result_, core::Error()};
  }

  // Engine and context are held by reference; both outlive the Plan, which is a temporary inside
  // Engine::Run.
  Engine& e_;
  const core::Context& ctx_;
  Result result_;
};

}  // namespace

// The defaults are written into the engine itself, so they are still there on a second Run. Zero
// and negative values both count as unset: Attempts 0 or -1 becomes 5.
std::pair<Result, core::Error> Engine::Run(const core::Context& ctx) {
  if (Confirm.Attempts < 1) Confirm.Attempts = 5;
  if (Confirm.Backoff < std::chrono::nanoseconds(1)) Confirm.Backoff = std::chrono::seconds(3);
  if (Service.empty()) Service = kTallydService;
  if (Clock == nullptr) Clock = &core::SystemClock();
  return Plan(*this, ctx).Run();
}

}  // namespace varnel::restartplan
