// The layout of a Comb's state directory and what the launcher makes of it inside the Comb.
//
//   <state>/root/usr/local/etc/varnel, root/var/db/varnel, root/var/run/varnel,
//          root/var/log/varnel, root/usr/local/libexec/varnel, root/dev/vmm, root/dev/hast,
//          root/zroot (the pool's mounts), root/varnel-jails
//        bind-mounted over those paths; the test can read and write them live from outside.
//   <state>/upper/etc, upper/usr-local, upper/var
//        the Comb's own changes to /etc, /usr/local and /var (overlays over the host's, so a file
//        the Comb creates, changes or removes there lands here and the host's stay untouched;
//        "/etc/rc.conf", "/etc/hosts", "/etc/hast.conf", "/etc/pf.conf", "/etc/services" are
//        this Comb's own). Change these from outside only while the Comb is down.
//   <state>/sim   the simulated tools' state, "/var/varnel-sim" inside the Comb:
//        commands.log (one JSON record per tool call), faults (fault rules), rc.d/ (service
//        definitions), service/ (daemon pid files), sysctl (values), bin/ and allow/ (the Comb's
//        PATH: the simulated tools and links to the allowed real tools), init.pid, and tmp/, where
//        a running Comb mounts the tmpfs that is its own /tmp (tools/owntmp.h; empty from outside).
//   <state>/work  overlay work directories; <state>/.mnt the Comb's private scratch tmpfs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::sim {

// One Comb: its name is its host name.
struct CombSpec {
  std::string name;
  std::string state_dir;  // absolute
  std::string address;    // the Comb's 127.0.0.N
};

// Paths of a Comb's state directory.
struct CombLayout {
  std::string state;
  std::string Root() const { return state + "/root"; }
  std::string Sim() const { return state + "/sim"; }
  std::string Upper(std::string_view name) const { return state + "/upper/" + std::string(name); }
  std::string Work(std::string_view name) const { return state + "/work/" + std::string(name); }
  std::string Scratch() const { return state + "/.mnt"; }
  std::string InitPid() const { return Sim() + "/init.pid"; }
  std::string SupervisorPid() const { return Sim() + "/supervisor.pid"; }
};

// The system's directories that come from the state root.
std::span<const std::string_view> BoundDirs();

// Host directories each Comb overlays: the persistent ones keep their changes in <state>/upper,
// the others (mount points for shadowed tools, /run) in the Comb's scratch tmpfs.
struct OverlayDir {
  std::string_view target;
  std::string_view upper;  // name under <state>/upper, empty for a scratch upper
};
std::span<const OverlayDir> OverlayDirs();

// The Comb's PATH inside it.
std::string CombPath();

// Creates the state directory's layout and seeds what a fresh FreeBSD host has (rc.conf with the
// host name, the defaults of rc.conf, base services pf, hastd and dnsmasq), leaving existing files
// alone; rewrites /etc/hosts from the peers (every Comb of the lab, this one included) and the
// PATH directories for the tool program at tool_binary.
core::Error PrepareState(const CombSpec& comb, const std::vector<CombSpec>& peers, const std::string& tool_binary);

// Refuses a state directory that a Comb's own overlays would cover.
core::Error CheckStateLocation(const std::string& state_dir);

// "pid starttime" records that tell a live process from a later one with its pid.
core::Error WritePidRecord(const std::string& path, int pid);
// The pid of the recorded process when it is still alive, else 0.
int ReadLivePid(const std::string& path);

// The real path of a host tool on the launcher's PATH, or empty.
std::string FindOnPath(std::string_view name);

}  // namespace varnel::sim
