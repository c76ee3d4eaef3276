// Turning a standalone Comb into a joiner: the controller through which keeperd drives its local
// tallyd service, its rc.d implementation, and the checks of the new Raft address.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::manager {

// The local tallyd as the conversion drives it. Every operation is bound to the call's context.
class tallydConversionController {
 public:
  virtual ~tallydConversionController() = default;
  // Whether a TCP connection to address opens; not listening comes with the connection's error.
  virtual core::Result<bool> IsListening(const core::Context& ctx, const std::string& address) = 0;
  // Moves tallyd's Raft state aside; the directory it went to.
  virtual core::Result<std::string> Reset(const core::Context& ctx) = 0;
  virtual core::Error Start(const core::Context& ctx) = 0;
  virtual core::Error Stop(const core::Context& ctx) = 0;
};

inline constexpr char kTallydProgram[] = "/usr/local/libexec/varnel/tallyd";

// The production controller: "service varnel_tallyd stop|start" and tallyd's one-shot reset
// through the Runner, standard error merged into standard output. Failures:
//   "service varnel_tallyd stop: %s", "service varnel_tallyd start: %s" (commandError's text)
//   "%s -reset: %s" (the program, the command's text)
//   "%s -reset completed but reported no existing state moved aside: %s" (program, trimmed output)
class rcTallydConversionAdapter final : public tallydConversionController {
 public:
  explicit rcTallydConversionAdapter(core::Runner& runner) : runner_(runner) {}
  core::Result<bool> IsListening(const core::Context& ctx, const std::string& address) override;
  core::Result<std::string> Reset(const core::Context& ctx) override;
  core::Error Start(const core::Context& ctx) override;
  core::Error Stop(const core::Context& ctx) override;

 private:
  core::Error service(const core::Context& ctx, const std::string& verb);
  core::Runner& runner_;
};

// Whether the data directory holds Raft state (tallyd stopped).
using TallydStateCheck = std::function<core::Result<bool>(const std::string& data_dir)>;

// A Raft address other Combs can dial. Refusals: "raft_bind must be set"; "invalid raft_bind %q:
// %w"; "raft_bind %q is not a real, remotely-reachable address - a Colony peer must be able to dial
// it directly" (an empty host, "::", "::1", "0.0.0.0", "127.0.0.1" or "localhost" in any case).
core::Error validateJoinerRaftBind(const std::string& raft_bind);

// Asks IsListening every 250 ms until it answers listening or 10 s have passed: "tallyd did not
// come up listening at %s within 10s: %w" with the last error (without ": %w" when none), or the
// context's error when it ends first. The clock paces the waits.
core::Error waitForTallydListening(const core::Context& ctx, tallydConversionController& controller,
                                   const std::string& address, core::Clock& clock);

}  // namespace varnel::manager
