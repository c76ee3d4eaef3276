/*
 * Runs one tar command and gives its two kinds of failure, not running and exiting non-zero, the
 * same message shape.
 */
#include "internal/jailarchive/jailarchive.h"

namespace varnel::jailarchive {

core::Error Extractor::Extract(const core::Context& ctx, std::string_view archive, std::string_view directory) {
  core::Command cmd{"tar", {"-xpf", std::string(archive), "-C", std::string(directory)}};
  // With the streams merged, res->out also holds tar's diagnostics, which the failure message
  // below relies on.
  cmd.merge_stderr = true;
  std::string prefix = "jailarchive: " + cmd.Line() + ": ";
  auto res = runner_->Run(ctx, cmd);
  if (!res) return core::WrapMessage(prefix + res.error().message() + ": ", res.error());
  if (res->exit_code == 0) return core::Error();
  core::Error failure = core::Error::New(core::ExitText(*res));
  return core::WrapMessage(prefix + failure.message() + ": " + res->out, failure);
}

}  // namespace varnel::jailarchive
