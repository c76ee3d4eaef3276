// Starting a Comb and running commands in it.
//
// A Comb is an init process that is PID 1 of its own PID namespace, with its own mount, UTS (host
// name) and IPC namespaces and, unless it shares the host's, its own network namespace. The init
// reaps every orphan of the Comb; when it ends, the kernel ends every process of the Comb and the
// mounts go with the mount namespace.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "internal/core/error.h"
#include "sim/layout.h"

namespace varnel::sim {

enum class CombNet {
  kHost,      // the host's network namespace; the Comb uses its own 127.0.0.N
  kIsolated,  // a network namespace with only its loopback
  kLab,       // a network namespace the lab links to the others (the lab configures it)
};

struct BootOptions {
  CombSpec comb;
  CombNet net = CombNet::kHost;
  std::string tool_binary;
  // How long the Comb's processes get between SIGTERM and the end of the namespace.
  std::chrono::milliseconds grace{10000};
  // When set, the init starts this command and the Comb ends when it ends (the init then exits
  // with its status); otherwise the Comb runs until the init is told to stop (SIGTERM).
  std::vector<std::string> command;
  std::vector<std::string> env;  // extra KEY=value for the command
};

struct BootedComb {
  pid_t init_pid = 0;  // as the host sees it
};

// Starts the Comb's init as a child of the caller and returns once the Comb is set up. The init
// stops when its parent dies. Errors: "creating the Comb's namespaces: <cause>" and the setup's
// own ("mounting overlay on /etc: <cause>", ...).
core::Result<BootedComb> BootComb(const BootOptions& opts);

// Runs a command inside a running Comb, the way a process of that host would be started: its
// namespaces, its PATH, the caller's other environment plus env, in the caller's working
// directory when the Comb has it. Waits for it and returns its exit status (128 + signal number
// when a signal ended it); signals the caller receives are passed on. With detach the command
// does not die with the caller, and the call returns at once with 0. With own_tmp the command's
// /tmp is the Comb's own rather than the host's (tools/owntmp.h).
struct ExecOptions {
  pid_t init_pid = 0;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  bool detach = false;
  bool own_tmp = false;
};
core::Result<int> ExecInComb(const ExecOptions& opts);

// The environment of a process started in a Comb: the given one with PATH and VARNEL_SIM_STATE
// replaced, plus extra.
std::vector<std::string> CombEnvironment(char** base, const std::vector<std::string>& extra);

// Runs fn in a child process inside the Comb (its PID namespace included) and returns what fn
// returned as that child's exit status.
core::Result<int> RunInComb(pid_t init_pid, const std::function<int()>& fn);

// Enters the namespaces of a Comb's init in this (single-threaded) process; with pid_too the
// children of this process are born in the Comb's PID namespace.
core::Error EnterComb(pid_t init_pid, bool pid_too);

// The message and exit status for a missing root.
inline constexpr const char* kNeedRoot =
    "must run as root: a simulated Comb is made of Linux namespaces and mounts (run the tests as root)";

}  // namespace varnel::sim
