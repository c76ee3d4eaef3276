// Unpacks a jail base archive into a jail's root directory with tar (permissions restored), run
// through the Runner and bound to the caller's context:
//   tar -xpf ARCHIVE -C DIRECTORY          (standard output and error together)
// The directory must exist. A failure reads
//   "jailarchive: tar -xpf ARCHIVE -C DIRECTORY: <run failure>: <tar's whole output, untrimmed>"
// with the run failure as the cause. No state; each call owns its child.
#pragma once

#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::jailarchive {

class Extractor {
 public:
  explicit Extractor(core::Runner& runner) : runner_(&runner) {}

  core::Error Extract(const core::Context& ctx, std::string_view archive, std::string_view directory);

 private:
  core::Runner* runner_;
};

}  // namespace varnel::jailarchive
