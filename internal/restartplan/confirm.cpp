/*
 * Calls the confirmer until it succeeds, refuses for good, runs out of attempts or the context
 * ends. Each attempt adds a line to the outcome's evidence, and the flags tell the caller which
 * ending it was.
 */
#include "internal/restartplan/confirm.h"

namespace varnel::restartplan {

namespace {
// gRPC's status codes, as the errors of a confirmer carry them.
constexpr int kPermissionDenied = 7;
constexpr int kUnauthenticated = 16;
}  // namespace

ConfirmOutcome ConfirmWithRetry(const core::Context& ctx, Confirmer* confirmer, const std::string& service,
                                const std::string& node_id, uint64_t lease_id, core::Clock* clock, int attempts,
                                std::chrono::nanoseconds backoff) {
  ConfirmOutcome out;
  if (attempts < 1) attempts = 5;
  if (backoff < std::chrono::nanoseconds(1)) backoff = std::chrono::seconds(3);
  if (clock == nullptr) clock = &core::SystemClock();
  if (confirmer == nullptr) {
    out.last_error = "no confirmer configured";
    return out;
  }
  for (int n = 1; n <= attempts; ++n) {
    if (core::Error done = ctx.Err()) {
      out.cancelled = true;
      // An error from an earlier attempt is kept, as it says more than the cancellation; this text
      // is used only when no attempt was made.
      if (out.last_error.empty()) out.last_error = "cancelled before attempt " + std::to_string(n) + ": " + done.message();
      return out;
    }
    out.attempt = n;
    core::Error err = confirmer->ConfirmRestartCompleted(ctx, service, node_id, lease_id);
    if (!err) {
      out.evidence.push_back("lease " + std::to_string(lease_id) + " for " + service + " on " + node_id +
                             " confirmed on attempt " + std::to_string(n));
      out.confirmed = true;
      return out;
    }
    out.last_error = err.message();
    out.evidence.push_back("attempt " + std::to_string(n) + "/" + std::to_string(attempts) + ": " + err.message());
    int code = err.StatusCode();
    // A refusal over identity or rights would not change by waiting, and after the last attempt
    // there is nothing to wait for, so both return before the sleep.
    if (code == kPermissionDenied || code == kUnauthenticated || n == attempts) return out;
    if (clock->Sleep(ctx, backoff)) {
      out.cancelled = true;
      return out;
    }
  }
  return out;
}

}  // namespace varnel::restartplan
