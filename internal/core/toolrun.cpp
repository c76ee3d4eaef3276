#include "internal/core/toolrun.h"

#include <utility>

#include "internal/core/text.h"

namespace varnel::core {
namespace {

// A start failure ("exec: ...: executable file not found in $PATH") does not name the command
// line; a context that ended already does.
Error StartError(const Command& cmd, const Error& err) {
  std::string line = cmd.Line();
  if (StartsWith(err.message(), line + ": ")) return err;
  return WrapMessage(line + ": " + err.message(), err);
}

Result<std::string> Finish(const Command& cmd, Result<ExitResult> res) {
  if (!res) return StartError(cmd, res.error());
  if (res->exit_code != 0) return CommandError(cmd, *res);
  return std::string(TrimSpace(res->out));
}

}  // namespace

Result<std::string> RunTool(Runner& runner, const Context& ctx, std::string name, std::vector<std::string> args) {
  Command cmd{std::move(name), std::move(args)};
  return Finish(cmd, runner.Run(ctx, cmd));
}

Result<std::string> RunToolMerged(Runner& runner, const Context& ctx, std::string name,
                                  std::vector<std::string> args) {
  Command cmd{std::move(name), std::move(args)};
  std::string merged;
  // The runner hands both streams over on the calling thread, one piece at a time.
  cmd.on_stdout = [&merged](std::string_view s) { merged.append(s); };
  cmd.on_stderr = [&merged](std::string_view s) { merged.append(s); };
  auto res = runner.Run(ctx, cmd);
  if (!res) return StartError(cmd, res.error());
  res->out = merged;
  res->err = merged;
  return Finish(cmd, std::move(res));
}

}  // namespace varnel::core
