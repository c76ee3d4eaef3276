/*
 * Lays out a Comb's state directory on the host, decides whether that directory may live where it
 * does, and keeps the pid records by which later commands find running processes. PrepareState
 * first makes the directories that will be mounted, then fills the /etc layer, then rebuilds the
 * symlink directories that form the Comb's PATH. CheckStateLocation resolves the real path, so the
 * directory must exist before it is called. Seeded files stay as they are on a second run, while
 * files derived from the lab and the link directories are made anew.
 */
#include "sim/layout.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/statefile.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr unsigned long kOverlayFsMagic = 0x794c7630;

// Absolute paths as the Comb sees them. PrepareState appends each to Root() unchanged, so an entry
// needs its leading slash: "/dev/vmm" becomes <state>/root/dev/vmm.
constexpr std::string_view kBound[] = {
    "/usr/local/etc/varnel", "/var/db/varnel", "/var/run/varnel", "/var/log/varnel",
    "/usr/local/libexec/varnel", "/dev/vmm", "/dev/hast", "/zroot", "/varnel-jails",
};

// An entry with an empty upper name gets no upper or work directory from PrepareState, so changes
// below it are not kept in the state directory.
constexpr OverlayDir kOverlays[] = {
    {"/etc", "etc"},   {"/usr/local", "usr-local"}, {"/var", "var"}, {"/run", ""},
    {"/usr/bin", ""},  {"/usr/sbin", ""},           {"/bin", ""},    {"/sbin", ""},
};

// What a fresh FreeBSD install has in /etc/defaults/rc.conf for the variables the system reads.
constexpr std::string_view kRcDefaults =
    "# rc.conf defaults of the simulated Comb\n"
    "hostname=\"\"\n"
    "gateway_enable=\"NO\"\n"
    "ipv6_gateway_enable=\"NO\"\n"
    "pf_enable=\"NO\"\n"
    "pf_rules=\"/etc/pf.conf\"\n"
    "pflog_enable=\"NO\"\n"
    "hastd_enable=\"NO\"\n"
    "kld_list=\"\"\n"
    "cloned_interfaces=\"\"\n"
    "sshd_enable=\"NO\"\n";

struct SeedService {
  std::string_view name;
  std::string_view text;
};
constexpr SeedService kBaseServices[] = {
    {"pf", "dir=/etc/rc.d\n"},
    {"hastd", "dir=/etc/rc.d\n"},
    {"dnsmasq", "dir=/usr/local/etc/rc.d\n"},
};

// Uses lstat so that a symlink counts as present even when its target is missing, and is never
// replaced.
core::Error WriteIfMissing(const std::string& path, std::string_view text, mode_t mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {};
  return core::WriteFileAtomic(path, text, mode);
}

// Replaces a directory of symlinks with a fresh one.
core::Error ResetLinkDir(const std::string& dir) {
  // A directory that does not exist yet is no error: the loop is skipped and MakeDirs creates it.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") ::unlink((dir + "/" + n).c_str());
    }
    ::closedir(d);
  }
  return core::MakeDirs(dir, 0755);
}

// symlink does not replace an existing name but fails with EEXIST, so the link directory has to be
// emptied by ResetLinkDir first and a name may occur only once in it.
core::Error Link(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return core::PathError("symlink", link, errno);
  return {};
}

std::string HostsFile(const std::vector<CombSpec>& peers) {
  std::string out =
      "# Combs of this lab\n"
      "127.0.0.1\tlocalhost\n"
      "::1\tlocalhost\n";
  for (const auto& p : peers) {
    out += p.address + "\t" + p.name;
    auto dot = p.name.find('.');
    if (dot != std::string::npos) out += " " + p.name.substr(0, dot);
    out += "\n";
  }
  return out;
}

}  // namespace

std::span<const std::string_view> BoundDirs() { return kBound; }
std::span<const OverlayDir> OverlayDirs() { return kOverlays; }

// bin comes before allow, so a simulated tool wins over a real one of the same name.
std::string CombPath() {
  return std::string(kCombStateDir) + "/bin:" + std::string(kCombStateDir) + "/allow";
}

// Returns the resolved path, whose last part can differ from the name asked for (awk may resolve
// to mawk), so callers name their links after the request. An unset or empty PATH falls back to
// the usual directories, and a candidate that cannot be used only moves the search on.
std::string FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  for (const auto& dir : core::Split(p, ":")) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    char real[PATH_MAX];
    if (::realpath(candidate.c_str(), real) == nullptr) continue;
    // A pyenv-style shim on the harness's PATH would not find its interpreter inside a Comb.
    if (std::string_view(real).find("/.pyenv/") != std::string_view::npos) continue;
    return real;
  }
  return "";
}

core::Error CheckStateLocation(const std::string& state_dir) {
  char real[PATH_MAX];
  if (::realpath(state_dir.c_str(), real) == nullptr) return core::PathError("realpath", state_dir, errno);
  std::string r = real;
  // The kernel refuses an overlay whose upper layer lies inside its lower one.
  for (std::string_view covered : {"/etc", "/usr", "/var", "/run", "/bin", "/sbin", "/proc", "/sys"}) {
    // The added slash makes the match end at a whole path component: /var and /var/x are refused,
    // /variant is not.
    if (r == covered || core::StartsWith(r, std::string(covered) + "/")) {
      return core::Error::New("state directory " + r + " is under " + std::string(covered) +
                              ", which every Comb overlays; put it under /tmp or a work directory");
    }
  }
  struct statfs fs;
  // A failing statfs does not refuse the directory; only a positive match does.
  if (::statfs(r.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kOverlayFsMagic) {
    return core::Error::New("state directory " + r +
                            " is on an overlay file system, which cannot hold a Comb's own overlay layers; use a "
                            "directory on ext4, xfs, btrfs or tmpfs");
  }
  return {};
}

// Can be run again on the same state. It stops at the first error and leaves what it has made so
// far, which the next run completes.
core::Error PrepareState(const CombSpec& comb, const std::vector<CombSpec>& peers, const std::string& tool_binary) {
  CombLayout l{comb.state_dir};
  for (const auto& d : kBound) {
    if (auto err = core::MakeDirs(l.Root() + std::string(d), 0755); err) return err;
  }
  for (const auto& o : kOverlays) {
    if (o.upper.empty()) continue;
    // overlayfs wants the upper and work directories on the same file system, so both are made
    // under the one state directory.
    if (auto err = core::MakeDirs(l.Upper(o.upper), 0755); err) return err;
    if (auto err = core::MakeDirs(l.Work(o.upper), 0755); err) return err;
  }
  for (const char* d : {"/rc.d", "/service"}) {
    if (auto err = core::MakeDirs(l.Sim() + d, 0755); err) return err;
  }
  if (auto err = core::MakeDirs(l.Scratch(), 0755); err) return err;

  const std::string etc = l.Upper("etc");
  if (auto err = core::MakeDirs(etc + "/defaults", 0755); err) return err;
  if (auto err = WriteIfMissing(etc + "/defaults/rc.conf", kRcDefaults, 0644); err) return err;
  // Written on the first run only: preparing the same state again under another name keeps the old
  // hostname line.
  if (auto err = WriteIfMissing(etc + "/rc.conf", "hostname=\"" + comb.name + "\"\n", 0644); err) return err;
  // Names resolve from the lab's hosts file only: nothing in a Comb asks an outside resolver.
  if (auto err = core::WriteFileAtomic(etc + "/hosts", HostsFile(peers), 0644); err) return err;
  if (auto err = core::WriteFileAtomic(etc + "/resolv.conf", "# no resolver in a simulated Comb\n", 0644); err) return err;
  if (auto err = core::WriteFileAtomic(etc + "/nsswitch.conf",
                                       "passwd: files\ngroup: files\nshadow: files\nhosts: files\n"
                                       "networks: files\nprotocols: files\nservices: files\n",
                                       0644);
      err) {
    return err;
  }
  for (const auto& s : kBaseServices) {
    if (auto err = WriteIfMissing(l.Sim() + "/rc.d/" + std::string(s.name), s.text, 0644); err) return err;
  }

  // Emptied on each run, so that a changed tool_binary or a tool dropped from the table leaves no
  // stale link behind.
  if (auto err = ResetLinkDir(l.Sim() + "/bin"); err) return err;
  for (const auto& t : Tools()) {
    if (auto err = Link(tool_binary, l.Sim() + "/bin/" + std::string(t.name)); err) return err;
  }
  // The real programs behind the pass-through tools, which the Comb's PATH reaches only through
  // the tool program.
  if (auto err = ResetLinkDir(l.Sim() + "/real"); err) return err;
  for (const auto& t : Tools()) {
    if (!t.pass_through) continue;
    std::string real = FindOnPath(t.name);
    if (real.empty()) continue;
    if (auto err = Link(real, l.Sim() + "/real/" + std::string(t.name)); err) return err;
  }
  if (auto err = ResetLinkDir(l.Sim() + "/allow"); err) return err;
  for (const auto& name : AllowedRealTools()) {
    std::string real = FindOnPath(name);
    if (real.empty()) continue;  // a host without it: the Comb lacks it too
    if (auto err = Link(real, l.Sim() + "/allow/" + std::string(name)); err) return err;
  }
  return {};
}

core::Error WritePidRecord(const std::string& path, int pid) {
  return core::WriteFileAtomic(path, std::to_string(pid) + " " + std::to_string(ProcessStartTime("/proc", pid)) + "\n", 0644);
}

// The start time guards against pid reuse. With "412 9001" recorded, a later process 412 that
// started at 9555 does not match and the result is 0, as it is for a missing or malformed record.
// The lookup goes through the caller's own /proc, so reader and writer must see the same pid
// numbers.
int ReadLivePid(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text.ok()) return 0;
  auto f = core::Fields(*text);
  if (f.size() != 2) return 0;
  int pid = std::atoi(f[0].c_str());
  if (pid <= 0) return 0;
  unsigned long long start = ProcessStartTime("/proc", pid);
  return start != 0 && std::to_string(start) == f[1] ? pid : 0;
}

}  // namespace varnel::sim
