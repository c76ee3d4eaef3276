/*
 * Runs service(8) and sysrc as child processes and turns their exit codes and text into status
 * rows or one error line. RunCombined folds a tool that did not start and a tool that exited
 * non-zero into one value, and commandError then picks the text to report. List walks the fixed
 * table and runs two probes per row, one after the other, while Restart consults the same table
 * before it starts a process.
 */
#include "internal/manager/service_controller.h"

#include "internal/core/text.h"

namespace varnel::manager {

namespace {

// One command with its two streams joined; ok is a zero exit.
struct Combined {
  bool ok = false;
  std::string output;
  std::string run_error;  // the exit status, or why the tool did not run
};

// A tool that could not be run leaves ok false and output empty, so callers handle it on the same
// path as a non-zero exit.
Combined RunCombined(core::Runner& runner, const core::Context& ctx, const std::string& tool,
                     std::vector<std::string> args) {
  core::Command cmd{.name = tool, .args = std::move(args)};
  cmd.merge_stderr = true;
  Combined c;
  auto r = runner.Run(ctx, cmd);
  if (!r.ok()) {
    c.run_error = r.error().message();
    return c;
  }
  c.output = r->out + r->err;
  c.ok = r->exit_code == 0;
  if (!c.ok) c.run_error = core::ExitText(*r);
  return c;
}

}  // namespace

bool isRestartGuardedService(std::string_view name) { return name == "varnel_keeperd" || name == "varnel_tallyd"; }

const NodeServiceRow* findNodeService(std::string_view name) {
  for (const auto& row : nodeServiceTable) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

std::string commandError(const std::string& run_error, const std::string& combined_output) {
  std::string trimmed(core::TrimSpace(combined_output));
  return trimmed.empty() ? run_error : trimmed;
}

std::pair<std::string, std::string> rcServiceController::rcServiceStatus(const core::Context& ctx,
                                                                         const std::string& name) {
  Combined c = RunCombined(runner_, ctx, "service", {name, "onestatus"});
  if (c.ok) return {"running", ""};
  std::string said = core::ToLower(core::TrimSpace(c.output));
  // The text is searched only after a non-zero exit, and in lower case because find is
  // case-sensitive. Exit 1 with "not running" gives "stopped"; exit 1 with no text gives "unknown"
  // and the detail "exit status 1".
  if (said.find("not running") != std::string::npos || said.find("not found") != std::string::npos) {
    return {"stopped", ""};
  }
  return {"unknown", commandError(c.run_error, c.output)};
}

std::pair<bool, std::string> rcServiceController::rcServiceEnabled(const core::Context& ctx,
                                                                   const std::string& name) {
  Combined c = RunCombined(runner_, ctx, "sysrc", {"-n", name + "_enable"});
  // The false here means "not known"; the non-empty detail is what tells it from a setting that
  // was read as NO.
  if (!c.ok) return {false, "could not read rc.conf: " + commandError(c.run_error, c.output)};
  return {core::ToLower(core::TrimSpace(c.output)) == "yes", ""};
}

core::Result<std::vector<NodeServiceState>> rcServiceController::List(const core::Context& ctx) {
  std::vector<NodeServiceState> out;
  for (const auto& row : nodeServiceTable) {
    NodeServiceState s{.name = row.name, .restartable = row.restartable};
    std::tie(s.status, s.detail) = rcServiceStatus(ctx, row.name);
    auto [enabled, enable_detail] = rcServiceEnabled(ctx, row.name);
    s.enabled = enabled;
    // Joining keeps the status failure when the second probe fails too: "exit status 1" becomes
    // "exit status 1; could not read rc.conf: ...".
    if (!enable_detail.empty()) s.detail = s.detail.empty() ? enable_detail : s.detail + "; " + enable_detail;
    out.push_back(std::move(s));
  }
  return out;
}

core::Error rcServiceController::Restart(const core::Context& ctx, const std::string& name) {
  const NodeServiceRow* row = findNodeService(name);
  // This check comes before the command is built, so a name outside the table never becomes an
  // argument of service(8).
  if (row == nullptr || !row->restartable) {
    return core::Error::New("service " + core::Quote(name) + " cannot be restarted from Varnel");
  }
  Combined c = RunCombined(runner_, ctx, "service", {name, "restart"});
  if (c.ok) return core::Error();
  return core::Error::New("service " + name + " restart: " + commandError(c.run_error, c.output));
}

}  // namespace varnel::manager
