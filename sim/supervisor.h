// The foreground process that owns a lab: it prepares each Comb's state directory, boots the
// Combs (and the lab network), says "ready" on standard output, and on SIGTERM, SIGINT, SIGHUP,
// the end of its standard input (when asked to watch it) or its parent's death (the Combs' inits
// watch it) stops them all: each Comb's processes get SIGTERM and the grace period, then the
// namespaces end. Its files in the lab directory:
//   lab.pid (the supervisor), netns.pid (the network holder), combs ("name address port" lines),
//   ready (present while the lab runs), <name>/ (each Comb's state directory).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "sim/comb.h"

namespace varnel::sim {

struct SupervisorOptions {
  std::vector<CombSpec> combs;
  CombNet net = CombNet::kHost;  // kLab links the Combs through the lab network
  // The lab directory; empty for a single Comb booted on its own, whose supervisor then records
  // itself in the Comb's sim/supervisor.pid.
  std::string lab_dir;
  std::string tool_binary;
  std::chrono::milliseconds grace{10000};
  bool watch_stdin = false;
};

// Runs the lab until it is told to stop; returns the exit status.
int Supervise(const SupervisorOptions& opts);

}  // namespace varnel::sim
