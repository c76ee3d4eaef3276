// The one model of a simulated Comb's kernel and pool: its network stacks (the host's and one per
// VNET jail), ZFS pool, bhyve VMs, jails, pf, HAST roles, mounts, at queue, kernel modules,
// packages and release. Every simulated tool that changes or reads this state loads it from the
// simulator directory's "host.json" under "host.lock", so what one tool does the next one sees.
// A missing file is a freshly installed host (em0 and lo0, pool zroot, pf off, an empty queue);
// a file that does not parse or does not have the model's shape stops the tool with exit status
// 70 and a message naming the file, since running on a guess would hide a broken test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

struct InetAddr {
  std::string ip;
  int prefix = 24;
};

// One network interface. `stack` is "" for the host's stack, else the VNET jail it was moved to.
struct Iface {
  std::string name;
  std::string kind;  // "ether", "loop", "tap", "epair", "bridge", "vlan"
  bool up = false;
  int mtu = 1500;
  std::string mac;
  std::string description;
  std::vector<InetAddr> inet;
  std::vector<std::string> groups;   // besides the one its kind gives
  std::vector<std::string> members;  // a bridge's, newest first as FreeBSD lists them
  int vlan_tag = 0;
  std::string vlan_parent;
  std::string peer;   // the other end of an epair
  std::string stack;  // "" or the jail's name
  std::string home;   // the stack it came from when moved into a jail
  int opened_by = 0;  // a tap's: the pid of the VM that holds it
  uint64_t ipackets = 0, ibytes = 0, opackets = 0, obytes = 0;
};

struct DefaultRoute {
  std::string stack;  // "" or a jail's name
  std::string gateway;
};

struct Snapshot {
  std::string name;  // the part after "@"
  std::string guid;  // 16 hex digits; kept by send and receive, which match incrementals by it
  int64_t creation = 0;
  std::string store;  // directory under the simulator's "zfs/snap/" holding the frozen content
};

struct Dataset {
  std::string name;
  std::map<std::string, std::string> props;  // local properties
  std::vector<Snapshot> snapshots;           // oldest first
  std::string origin;                        // a clone's snapshot, full name
  int64_t creation = 0;
  std::string resume_token;  // set while an interrupted resumable receive waits
  std::string partial;       // that receive's staging directory under "zfs/recv/"
};

struct Pool {
  std::string name = "zroot";
  uint64_t size = 107374182400ULL;  // 100 GiB
  std::vector<Dataset> datasets;    // parents before children
};

struct Vm {
  std::string name;
  int pid = 0;  // the bhyve process (host pid inside the Comb)
  int fbuf_port = 0;
  std::string com1;  // "/dev/nmdm0B"
  std::vector<std::string> taps;
};

struct Jail {
  std::string name;
  int jid = 0;
  std::string path;
  std::string hostname;
  bool vnet = false;
  bool persist = false;
  std::vector<std::string> ip4;
};

struct PfState {
  bool enabled = false;
  std::string main_rules;                      // as loaded from /etc/pf.conf
  std::map<std::string, std::string> anchors;  // anchor path -> rules text
  uint64_t matches = 0;
};

struct Mount {
  std::string device;
  std::string mountpoint;
  std::string type = "ufs";
  std::string fsid;  // the file system's content, under the simulator's "ufs/"
};

struct AtJob {
  int id = 0;
  int64_t when = 0;  // unix seconds
  std::string script;
  std::string queue = "a";
  std::string user = "root";
};

struct Package {
  std::string name, version, origin;
  std::string candidate;  // a newer version the catalogue offers, or empty
};

struct HostState {
  std::vector<Iface> ifaces;
  std::vector<DefaultRoute> routes;
  Pool pool;
  std::vector<Vm> vms;
  std::vector<Jail> jails;
  int next_jid = 1;
  PfState pf;
  std::map<std::string, std::string> hast_roles;  // resource -> init, primary, secondary
  std::vector<std::string> hast_created;          // resources with metadata on their provider
  std::vector<Mount> mounts;
  std::vector<AtJob> at_jobs;
  int next_at_job = 1;
  std::vector<std::string> modules;  // loaded kernel modules, "kernel" first
  std::vector<Package> packages;
  std::string release = "14.1-RELEASE";
  std::string version = "FreeBSD 14.1-RELEASE releng/14.1-n267679-10e31f0946d8 GENERIC";
  int64_t next_guid = 0;  // a counter mixed into generated guids so they stay unique

  Iface* FindIface(const std::string& name, const std::string& stack);
  Iface* FindIfaceAnywhere(const std::string& name);
  Dataset* FindDataset(const std::string& name);
  Jail* FindJail(const std::string& name_or_jid);
  Vm* FindVm(const std::string& name);
};

// The host a fresh Comb starts with: em0 (its MAC taken from the host name) and lo0 in the host's
// stack, a default route through em0, pool zroot with its root dataset mounted at /zroot, the
// kernel modules of a GENERIC boot, and pkg itself installed.
HostState FreshHost(const std::string& hostname);

// The model's file and lock in a simulator directory.
std::string HostStatePath(const ToolEnv& env);

// Loads the model (a missing file gives FreshHost). Errors: "damaged state file <path>: <reason>".
core::Result<HostState> LoadHost(const ToolEnv& env);
core::Error SaveHost(const ToolEnv& env, const HostState& host);

// Runs fn on the model under the lock and saves it afterwards when fn changed it (`*changed`
// set, or write given). A damaged or unreadable model ends the call with exit status 70 and
// "<tool>: simulator: <message>" on standard error.
int WithHost(Invocation& inv, const std::function<int(HostState&)>& fn, bool write = true);

// A 16-hex-digit identifier nobody else has: the counter, the clock and the pid mixed.
std::string NewGuid(HostState& host);

// Names a tool accepts for interfaces, datasets, jails: no ".." component, no leading "-",
// interface names at most 15 bytes.
bool ValidIfaceName(const std::string& name);

}  // namespace varnel::sim
