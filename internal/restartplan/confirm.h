// Confirming a completed restart with retries, as the restarted process does at its start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace varnel::restartplan {

class Confirmer {
 public:
  virtual ~Confirmer() = default;
  // An error carrying the status PermissionDenied or Unauthenticated ends the retries.
  virtual core::Error ConfirmRestartCompleted(const core::Context& ctx, const std::string& service,
                                              const std::string& node_id, uint64_t lease_id) = 0;
};

struct ConfirmOutcome {
  bool confirmed = false;
  int attempt = 0;  // the last attempt made, from 1; 0 when none was made
  std::string last_error;
  bool cancelled = false;
  std::vector<std::string> evidence;
};

// Asks the confirmer up to `attempts` times (below 1: 5), `backoff` apart (below 1 ns: 3 s).
// A null clock means the system clock; a null confirmer gives "no confirmer configured".
ConfirmOutcome ConfirmWithRetry(const core::Context& ctx, Confirmer* confirmer, const std::string& service,
                                const std::string& node_id, uint64_t lease_id, core::Clock* clock, int attempts,
                                std::chrono::nanoseconds backoff);

}  // namespace varnel::restartplan
