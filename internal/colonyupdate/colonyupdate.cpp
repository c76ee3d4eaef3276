/*
 * Answers the predicates over outcome words, builds and finds the error that carries a refusal,
 * and gives the fixed answers of a front end with nothing attached. A refusal travels as a record
 * inside a core::Error: Refused() puts it in and Refusal() gets it out by type, so finding it does
 * not depend on the message. Inert gives its reading as a success with Observed false, while a
 * request to it ends in the ErrNotAttached() error.
 */
#include "internal/colonyupdate/colonyupdate.h"

namespace varnel::colonyupdate {

bool IsTerminal(std::string_view outcome) {
  return outcome == kConfirmedComplete || outcome == kFailed || outcome == kBlocked;
}

bool IsSuccess(std::string_view outcome) { return outcome == kConfirmedComplete; }

bool IsInconclusive(std::string_view outcome) { return outcome == kUnknown || outcome == kUnobserved; }

std::string RefusedError::Error() const {
  std::string text = "colonyupdate: the Colony update request was refused";
  if (!Detail.empty()) text += ": " + Detail;
  return text;
}

core::Error Refused(RefusedError refusal) {
  // Built in a statement of its own: arguments of one call are evaluated in unspecified order, so
  // the text could otherwise be taken from a refusal already moved from.
  std::string text = refusal.Error();
  return core::Error::WithRecord(std::move(text), std::move(refusal));
}

const RefusedError* Refusal(const core::Error& err) { return core::As<RefusedError>(err); }

const core::Error& ErrNotAttached() {
  // A function-local static is initialised once, even when first calls race, so all callers share
  // the one identity that core::Is matches.
  static const core::Error err =
      core::Error::Sentinel("colonyupdate: no Colony update system is attached to this frontend");
  return err;
}

core::Result<State> Inert::ColonyUpdateState(const core::Context&) {
  State s;
  s.Observed = false;
  s.UnavailableReason = "no Colony update system is attached to this frontend, so nothing about an update can be read";
  s.Phase = std::string(kUnobserved);
  s.Detail =
      "this frontend has no Colony update system attached. The page below is inert: it reports its own "
      "disconnection and nothing else, and it cannot start an update. The real implementation is a separate, "
      "unfinished piece of work (ADR-0145).";
  s.NominatedDetail = "no Comb can be offered for update, because nothing is attached that could derive one";
  s.EnforcedDetail =
      "nothing is enforcing colony-wide single-flight, because there is no update system to enforce it. The "
      "greyed-out controls on this page are a consequence of there being no target, not a safety mechanism, and "
      "they refuse nothing.";
  // Members not set above keep their defaults: empty ids, no steps, BackendEnforced false.
  return s;
}

core::Result<State> Inert::RequestColonyUpdate(const core::Context&, const Request&) { return ErrNotAttached(); }

}  // namespace varnel::colonyupdate
