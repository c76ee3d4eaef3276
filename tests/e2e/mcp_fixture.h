// What the varnel-mcp process tests share: the helpers to run the SDK client script and to find
// free loopback ports.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/core/runner.h"

namespace varnel::e2e::mcp {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A loopback port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs a tool to its end, standard error merged into its output.
inline core::Result<core::ExitResult> RunTool(const std::string& name, const std::vector<std::string>& args) {
  core::PosixRunner runner;
  return runner.Run(core::Context::Background(), {.name = name, .args = args, .merge_stderr = true});
}

}  // namespace varnel::e2e::mcp
