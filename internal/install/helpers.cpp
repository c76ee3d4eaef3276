/*
 * Runs host tools through a Runner and turns what they print into answers the checks can use:
 * trimmed rc.conf values, list membership, module state, forwarding. runTool folds a failed start
 * and a non-zero exit into one error, so the helpers built on it need only ask ok(). The two that
 * write rc.conf build their error from the command line and firstNonEmpty.
 */
#include <utility>

#include "internal/core/text.h"
#include "internal/install/install.h"
#include "internal/install/rows.h"

namespace varnel::install {

bool Passing(std::string_view status) { return status == StatusOK || status == StatusInformational; }

ToolRun runTool(const core::Context& ctx, core::Runner& runner, const std::string& name,
                std::vector<std::string> args) {
  core::Command cmd{name, std::move(args)};
  auto res = runner.Run(ctx, cmd);
  ToolRun run;
  if (!res) {
    run.error = res.error();
    return run;
  }
  run.out = std::move(res->out);
  run.err = std::move(res->err);
  // Both outputs are already kept at this point, because firstNonEmpty quotes err before it falls
  // back to this exit text.
  if (res->exit_code != 0) run.error = core::Error::New(core::ExitText(*res));
  return run;
}

bool always(const Options&) { return true; }

std::string firstNonEmpty(std::string_view text, const core::Error& err) {
  std::string_view trimmed = core::TrimSpace(text);
  if (!trimmed.empty()) return std::string(trimmed);
  return err ? err.message() : std::string();
}

std::string firstNonEmpty(const ToolRun& run) { return firstNonEmpty(run.err, run.error); }

std::pair<std::string, bool> sysrcValue(const core::Context& ctx, core::Runner& runner, const std::string& name) {
  ToolRun run = runTool(ctx, runner, "sysrc", {"-n", name});
  // The flag separates a variable set to nothing ("" and true) from a failed read ("" and false).
  if (!run.ok()) return {"", false};
  return {std::string(core::TrimSpace(run.out)), true};
}

core::Error ensureRcListContains(const core::Context& ctx, core::Runner& runner, const std::string& name,
                                 const std::string& word) {
  auto [value, found] = sysrcValue(ctx, runner, name);
  if (found) {
    for (const auto& w : core::Fields(value)) {
      if (w == word) return core::Error();
    }
  }
  // A failed read also falls through to here, so a sysrc that cannot work is reported by the
  // write.
  ToolRun run = runTool(ctx, runner, "sysrc", {name + "+=" + word});
  if (!run.ok()) return core::Error::New("sysrc " + name + "+=" + word + ": " + firstNonEmpty(run));
  return core::Error();
}

core::Error setRcVar(const core::Context& ctx, core::Runner& runner, const std::string& assignment) {
  ToolRun run = runTool(ctx, runner, "sysrc", {assignment});
  if (!run.ok()) return core::Error::New("sysrc " + assignment + ": " + firstNonEmpty(run));
  return core::Error();
}

bool kldLoaded(const core::Context& ctx, core::Runner& runner, const std::string& module) {
  if (runTool(ctx, runner, "kldstat", {"-n", module}).ok()) return true;
  // Asked only after the file lookup failed; false therefore also covers a kldstat that could not
  // run.
  return runTool(ctx, runner, "kldstat", {"-m", module}).ok();
}

bool ipForwardingLive(const core::Context& ctx, core::Runner& runner) {
  ToolRun run = runTool(ctx, runner, "sysctl", {"-n", "net.inet.ip.forwarding"});
  return run.ok() && core::TrimSpace(run.out) == "1";
}

}  // namespace varnel::install
