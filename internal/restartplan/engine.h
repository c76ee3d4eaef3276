// The restart plan engine: one service restarted on one Comb as a fixed sequence of eight steps
// (step-aside, gather-facts, evaluate, reserve-lease, record-pending, issue-restart,
// await-confirmation, record-outcome), each of which can stop the plan, always ending in one
// durable Result whose outcome says honestly what is known. Every outside effect goes through the
// small interfaces below, so the engine knows nothing of keeperd, tallyd or rc.d.
//
// Run works in its caller's task and calls each interface synchronously, one at a time; OnStep is
// called from the same task. The only wait is the back-off between confirmation attempts, which
// the caller's context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/restartplan/confirm.h"
#include "internal/restartplan/quorum.h"
#include "internal/restartplan/records.h"

namespace varnel::restartplan {

struct StepAsideOutcome {
  bool SafeToRestart = false;
  bool WasLeader = false;
  bool Transferred = false;
  std::string NewLeaderID;
  std::string Detail;
};

struct Lease {
  uint64_t ID = 0;  // 0 is never a granted lease
  std::string Detail;
};

class FactGatherer {
 public:
  virtual ~FactGatherer() = default;
  // Cannot fail: a failed read is carried inside the fact.
  virtual QuorumFact GatherQuorumFact(const core::Context& ctx, const std::string& service,
                                      const std::string& node_id) = 0;
};

class StepAside {
 public:
  virtual ~StepAside() = default;
  // The outcome and, when the step-aside could not be done, the error as well.
  virtual std::pair<StepAsideOutcome, core::Error> StepAsideForRestart(const core::Context& ctx,
                                                                       const std::string& node_id) = 0;
};

class Leaser {
 public:
  virtual ~Leaser() = default;
  virtual core::Result<Lease> ReserveRestartLease(const core::Context& ctx, const std::string& service,
                                                  const std::string& node_id, bool force) = 0;
  // Gives back a granted lease whose restart the plan never issued, recording no completion. An
  // error leaves the lease held.
  virtual core::Error ReleaseRestartLease(const core::Context& ctx, const std::string& service,
                                          const std::string& node_id, uint64_t lease_id) = 0;
};

class Restarter {
 public:
  virtual ~Restarter() = default;
  virtual core::Error RestartService(const core::Context& ctx, const std::string& service) = 0;
};

// The steps, in plan order, and the phases of a step event.
inline constexpr const char* kPlanSteps[] = {"step-aside",   "gather-facts",      "evaluate",
                                              "reserve-lease", "record-pending",   "issue-restart",
                                              "await-confirmation", "record-outcome"};
inline constexpr char kPhaseEnter[] = "enter";  // the step ran and succeeded
inline constexpr char kPhaseFail[] = "fail";    // the step ran and failed, or could not run
inline constexpr char kPhaseSkip[] = "skip";    // the step was not run

struct StepEvent {
  std::string Step;
  std::string Phase;
  std::string Detail;
};

struct ConfirmOptions {
  int Attempts = 0;                     // below 1: 5
  std::chrono::nanoseconds Backoff{0};  // below 1 ns: 3 s
};

struct Engine {
  std::string Service;  // empty: "varnel_tallyd"
  std::string NodeID;   // the Raft id of the Comb whose service restarts
  bool Force = false;   // the operator acknowledges the quorum and leader findings
  // Any of these may be null; the step that needs it then takes its fallback path.
  restartplan::FactGatherer* Gatherer = nullptr;
  restartplan::Leaser* Leaser = nullptr;
  restartplan::Restarter* Restarter = nullptr;
  restartplan::Confirmer* Confirmer = nullptr;
  restartplan::StepAside* StepAsider = nullptr;
  const PendingStore* Pending = nullptr;
  const ResultStore* Results = nullptr;
  core::Clock* Clock = nullptr;  // null: the system clock
  std::function<void(const StepEvent&)> OnStep;
  ConfirmOptions Confirm;

  // Runs the plan. The result is always filled in; the error is set only when the result failed
  // validation (nothing is stored then) or could not be stored ("restartplan: persisting restart
  // result for %s on %s: %w"), and the result is returned with it.
  std::pair<Result, core::Error> Run(const core::Context& ctx);
};

}  // namespace varnel::restartplan
