// One evidence row of the runtime-invariant evaluations: where an observation came from, what it
// says and when it was made. The guardrail reports carry the same rows as evidence and caveats.
#pragma once

#include <string>

#include "internal/core/clock.h"

namespace varnel::invariant {

struct Evidence {
  std::string Source;
  std::string Detail;
  core::Clock::WallTime ObservedAt{};
};

}  // namespace varnel::invariant
