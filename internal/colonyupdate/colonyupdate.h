// What the front end's Colony update page may ask of a Colony update system: the reading of the
// controlled, one-Comb-at-a-time update of the Colony, and an operator's request to update one
// Comb. The records here are what such a system reports; `Controller` is the seam, and `Inert`
// answers when nothing is attached, which is how the front end runs: it reports its own
// disconnection and can start nothing.
//
// The package keeps no state and makes no call of its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace varnel::colonyupdate {

// The outcome of a whole update (its phase) or of one step. Six words are defined and compared
// byte for byte; any other word answers false to every predicate.
using Outcome = std::string;
inline constexpr std::string_view kInProgress = "in-progress";
inline constexpr std::string_view kConfirmedComplete = "confirmed-complete";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kUnobserved = "unobserved";

// "confirmed-complete", "failed" and "blocked".
bool IsTerminal(std::string_view outcome);
// "confirmed-complete" alone: merely finishing is never a success.
bool IsSuccess(std::string_view outcome);
// "unknown" and "unobserved": neither success nor failure.
bool IsInconclusive(std::string_view outcome);

// What an operator asks for. RequestedBy comes from the caller's session, never from a form.
struct Request {
  std::string NodeID;
  std::string RequestedBy;
};

// One step of an update, in the order the system reports them.
struct Step {
  std::string Name;
  colonyupdate::Outcome Outcome;
  std::string Detail;    // the reason in words
  std::string Evidence;  // what the system recorded, shown verbatim
  std::chrono::system_clock::time_point ObservedAt;  // zero: not reported
};

// The system's reading of the Colony update. Observed false means nothing below is a reading.
struct State {
  bool Observed = false;
  std::string UnavailableReason;
  Outcome Phase;
  std::string Detail;
  std::string OperationID;
  std::string TargetNodeID;  // the Comb being updated; empty when none
  std::string RequestedBy;
  std::chrono::system_clock::time_point StartedAt;  // zero: unknown
  std::string NominatedNodeID;  // the Comb on offer, derived by the system when read; empty: none
  std::string NominatedDetail;
  std::string SingleFlightHolder;
  bool BackendEnforced = false;  // the system itself refuses a second concurrent update
  std::string EnforcedDetail;
  std::vector<Step> Steps;
};

// A request the system refused. Carried as the record of the error RefusedError() builds, so a
// caller finds it with Refusal() also through wraps.
struct RefusedError {
  std::string Detail;
  std::string Holder;  // who holds the Colony-wide update; empty when not known
  // "colonyupdate: the Colony update request was refused", then ": " and Detail when set.
  std::string Error() const;
};
// The error value of a refusal, its text RefusedError::Error().
core::Error Refused(RefusedError refusal);
// The refusal err is or wraps, or null.
const RefusedError* Refusal(const core::Error& err);

// "colonyupdate: no Colony update system is attached to this frontend"; one identity, recognised
// with core::Is also when wrapped. Neither a refusal nor a failure to deliver.
const core::Error& ErrNotAttached();

// A Colony update system. Called from concurrent page requests with no lock held by the caller,
// each call under a deadline the caller sets: an implementation must be safe for concurrent use.
class Controller {
 public:
  virtual ~Controller() = default;
  // The current reading. An error means nothing could be read; the caller then ignores the State.
  virtual core::Result<State> ColonyUpdateState(const core::Context& ctx) = 0;
  // Asks to update the Comb the request names. No error: recorded. A refusal: Refused(...). No
  // system: ErrNotAttached. Anything else: the request could not be delivered. The caller ignores
  // the returned State and reads again.
  virtual core::Result<State> RequestColonyUpdate(const core::Context& ctx, const Request& request) = 0;
};

// The controller of a front end with no update system attached: constant answers, no state, no
// calls, safe from any thread.
class Inert final : public Controller {
 public:
  // Unobserved, phase "unobserved", the texts that say nothing is attached, no steps.
  core::Result<State> ColonyUpdateState(const core::Context& ctx) override;
  // Always ErrNotAttached, whatever Comb is named; records nothing.
  core::Result<State> RequestColonyUpdate(const core::Context& ctx, const Request& request) override;
};

}  // namespace varnel::colonyupdate
