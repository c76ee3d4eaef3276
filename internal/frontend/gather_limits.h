// Bounds on the fan-outs that ask several Combs for one page or fragment: each gathering ends
// within evidenceGatherTimeout, each call within evidenceCallTimeout of it, so one silent peer
// costs a page a few seconds, never a thread forever.
#pragma once

#include <chrono>

namespace varnel::frontend {

inline constexpr std::chrono::seconds evidenceGatherTimeout{10};
inline constexpr std::chrono::seconds evidenceCallTimeout{3};

}  // namespace varnel::frontend
