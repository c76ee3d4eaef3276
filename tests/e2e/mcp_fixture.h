// What the varnel-mcp process tests share: a free loopback port, and running the SDK client script.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/core/runner.h"
#include "internal/manager/wire_testing.h"

namespace varnel::e2e::mcp {

using manager::testing::FreePort;

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Runs a tool to its end, standard error merged into its output.
inline core::Result<core::ExitResult> RunTool(const std::string& name, const std::vector<std::string>& args) {
  core::PosixRunner runner;
  return runner.Run(core::Context::Background(), {.name = name, .args = args, .merge_stderr = true});
}

}  // namespace varnel::e2e::mcp
