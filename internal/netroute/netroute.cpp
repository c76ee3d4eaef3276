/*
 * Runs "route -n get default" and turns its text into an interface name, no route or an error.
 * DefaultRouteInterface gathers both output streams and the run's failure, if there was one;
 * parseDefaultRouteOutput then decides from those two values without running a command, so it can
 * be tried on plain strings.
 */
#include "internal/netroute/netroute.h"

#include "internal/core/text.h"

namespace varnel::netroute {

const core::Error& unrecognizedOutputError() {
  static const core::Error e = core::Error::Sentinel("netroute: route(8) output did not match any recognized format");
  return e;
}

core::Result<std::optional<std::string>> parseDefaultRouteOutput(std::string_view output, const core::Error& run_err) {
  // Older releases answer "not in table" or "no such process"; current ones "route has not been found".
  const std::string lower = core::ToLower(output);
  for (const char* phrase : {"not in table", "no such process", "route has not been found"}) {
    if (lower.find(phrase) != std::string::npos) return std::optional<std::string>();
  }
  if (run_err) return run_err;
  for (const auto& line : core::Split(output, "\n")) {
    auto f = core::Fields(line);
    // Exactly two fields count: "  interface: em0" gives em0 in its own case, while "interface:
    // em0 extra" is passed over.
    if (f.size() == 2 && core::ToLower(f[0]) == "interface:") return std::optional<std::string>(f[1]);
  }
  return unrecognizedOutputError();
}

core::Result<std::optional<std::string>> DefaultRouteInterface(core::Runner& runner, const core::Context& ctx) {
  std::string merged;
  core::Command cmd{"route", {"-n", "get", "default"}};
  cmd.on_stdout = [&](std::string_view s) { merged.append(s); };
  cmd.on_stderr = [&](std::string_view s) { merged.append(s); };
  auto res = runner.Run(ctx, cmd);
  core::Error run_err;
  if (!res) {
    run_err = res.error();
  } else if (res->exit_code != 0) {
    core::ExitResult failed = *res;
    // err is set to the merged text, so CommandError gets what route printed on either stream.
    failed.err = merged;
    run_err = core::CommandError(cmd, failed);
  }
  return parseDefaultRouteOutput(merged, run_err);
}

}  // namespace varnel::netroute
