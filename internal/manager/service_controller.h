// The four daemons of a Comb as FreeBSD rc.d services: the fixed table, and the controller that
// lists them with their state and restarts one through service(8). Host tools run through the
// Runner as child processes bound to the caller's context, with standard output and standard error
// captured together ("combined output"):
//   service NAME onestatus     exit 0: "running"; else "stopped" when the output says "not
//                               running" or "not found", else "unknown" with the failure as detail
//   sysrc -n NAME_enable       enabled when the trimmed output is YES in any letter case
//   service NAME restart       failure: "service NAME restart: <combined output or exit status>"
// The controller holds no state; any number of calls may run at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::manager {

struct NodeServiceRow {
  const char* name;
  bool restartable;
};

// In the order of every listing.
inline constexpr NodeServiceRow nodeServiceTable[] = {
    {"varnel_tallyd", true},
    {"varnel_keeperd", false},
    {"varnel_frontend", true},
    {"varnel_ferryd", true},
};

// A restart of one of these needs a Colony-wide restart lease first; varnel_keeperd is never
// restartable through the API, so in practice this is varnel_tallyd.
bool isRestartGuardedService(std::string_view name);

// The table row with exactly this name (case-sensitive), or null.
const NodeServiceRow* findNodeService(std::string_view name);

// One row as ListNodeServices shows it.
struct NodeServiceState {
  std::string name;
  std::string status;  // "running", "stopped" or "unknown"
  bool enabled = false;
  std::string detail;  // empty when there is nothing to explain
  bool restartable = false;
};

class nodeServiceController {
 public:
  virtual ~nodeServiceController() = default;
  // Always the four rows in table order; a failed probe is data, not an error.
  virtual core::Result<std::vector<NodeServiceState>> List(const core::Context& ctx) = 0;
  // "service %q cannot be restarted from Varnel" for a name the table does not list as restartable
  // (nothing runs then); else the restart command's failure.
  virtual core::Error Restart(const core::Context& ctx, const std::string& name) = 0;
};

class rcServiceController final : public nodeServiceController {
 public:
  explicit rcServiceController(core::Runner& runner) : runner_(runner) {}
  core::Result<std::vector<NodeServiceState>> List(const core::Context& ctx) override;
  core::Error Restart(const core::Context& ctx, const std::string& name) override;

  // The status probe: status and detail.
  std::pair<std::string, std::string> rcServiceStatus(const core::Context& ctx, const std::string& name);
  // The boot-enable probe: enabled and detail ("could not read rc.conf: ...").
  std::pair<bool, std::string> rcServiceEnabled(const core::Context& ctx, const std::string& name);

 private:
  core::Runner& runner_;
};

// A failed host command as one line: the combined output trimmed when it has any, else the run
// error's own text (the exit status).
std::string commandError(const std::string& run_error, const std::string& combined_output);

}  // namespace varnel::manager
