// A point-in-time picture of this Comb's host, read from FreeBSD tools through a Runner: CPU count
// and load, memory, ZFS pools, disks with their SMART health, interfaces with byte counters and
// link state, and pf counters with the classification of the host's own ruleset.
//
// Gather never fails as a whole. A part that cannot be read stays at its zero value and adds one
// entry to Errors, its prefix followed by the failure ("cpu: ", "memory: ", "zfs: ", "disks: ",
// "network: ", "pf: "); the later parts are still read. Tools run one after another, each bound to
// the context (a cancelled call kills the running tool and fails its part); there is no time limit
// of its own. No state is kept, so gatherings may run concurrently from any thread.
//
// The tool lines, each argument as one argv entry:
//   sysctl -n hw.ncpu; sysctl -n vm.loadavg
//   sysctl -n hw.physmem; sysctl -n vm.stats.vm.v_free_count; sysctl -n vm.stats.vm.v_page_size
//   zpool list -Hp -o name,size,alloc,free,capacity,health
//   sysctl -n kern.disks; per disk smart -i /dev/<disk> and smart -d /dev/<disk>
//   netstat -ibn; per interface ifconfig <name>
//   pfctl -s info; pfctl -sr
// Only standard output is read. A failing tool's error reads "<tool> <args joined by blanks>: <why>",
// where <why> is "exit status N" for a non-zero exit and the start failure for a tool that could not
// be started -- never its standard error.
//
// Part failures: "parsing hw.ncpu: ...", "unexpected vm.loadavg format: %q", "parsing load average
// %q: ...", "parsing hw.physmem: ...", "parsing v_free_count: ...", "parsing v_page_size: ...".
// A disk's own failures stay in its Error: the smart run's failure, "no SMART Status line in
// smart(8) output" or "unreadable SMART Status value %q" (then not healthy). Numbers inside the
// pool, interface and pf reports that do not parse read as 0 without an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/runner.h"
#include "internal/pf/baseline.h"

namespace varnel::hoststats {

struct CPUInfo {
  int64_t Cores = 0;
  double LoadAvg1 = 0;
  double LoadAvg5 = 0;
  double LoadAvg15 = 0;
};

struct MemInfo {
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
};

struct PoolInfo {
  std::string Name;
  uint64_t SizeBytes = 0;
  uint64_t AllocBytes = 0;
  uint64_t FreeBytes = 0;
  uint32_t CapacityPct = 0;
  std::string Health;
};

struct DiskInfo {
  std::string Name;
  std::string Model;
  std::string Serial;
  bool Healthy = false;  // the SMART status read as 0
  std::string Error;     // empty when both SMART reads succeeded
};

struct NetIface {
  std::string Name;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
  bool Up = false;
};

struct PFInfo {
  bool Enabled = false;
  uint64_t CurrentStates = 0;
  uint64_t Matches = 0;
  pf::Baseline Baseline;  // set even when the info report failed
};

struct Snapshot {
  CPUInfo CPU;
  MemInfo Mem;
  std::vector<PoolInfo> Pools;  // in the order zpool lists them
  std::vector<DiskInfo> Disks;  // in the order kern.disks lists them
  std::vector<NetIface> Net;    // in the order netstat lists them
  PFInfo PF;
  std::vector<std::string> Errors;
};

Snapshot Gather(const core::Context& ctx, core::Runner& runner);

}  // namespace varnel::hoststats
