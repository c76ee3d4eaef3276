/*
 * Gives tests a scratch directory and runs protoc and the Python interpreter as child processes.
 * Environment variables choose the source tree, the tools and the temporary directory; they are
 * read again on every call. A test generates the modules into a TempDir and then hands that path
 * to the script run by RunPython, so the TempDir has to outlive both calls.
 */
#include "api/internalpb/python_peer.h"

#include <cstdlib>
#include <filesystem>

namespace varnel::internalpb::testing {

namespace {

// A variable set to the empty string counts as unset.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : fallback;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = Env("TMPDIR", "/tmp") + "/varnel-test-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable buffer, which afterwards
  // holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code reports a failed removal there instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string SourcePath(const std::string& relative) {
  return Env("VARNEL_SOURCE_DIR", ".") + "/" + relative;
}

core::Error GeneratePythonModules(const std::string& dir) {
  core::PosixRunner runner;
  core::Command cmd{.name = Env("VARNEL_PROTOC", "protoc"),
                    .args = {"-I", Env("VARNEL_SOURCE_DIR", "."), "--python_out=" + dir,
                             "api/internalpb/state.proto", "api/internalpb/tallyd.proto"},
                    .dir = Env("VARNEL_SOURCE_DIR", ".")};
  return core::RunOutput(runner, core::Context::Background(), cmd).error();
}

core::Result<core::ExitResult> RunPython(const std::vector<std::string>& args) {
  core::PosixRunner runner;
  core::Command cmd{.name = Env("VARNEL_PYTHON", "/usr/bin/python3"), .args = args};
  return runner.Run(core::Context::Background(), cmd);
}

}  // namespace varnel::internalpb::testing
