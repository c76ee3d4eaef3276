#include "sim/mounts.h"

#include <cerrno>
#include <dirent.h>
#include <sys/syscall.h>
#include <climits>
#include <fcntl.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/owntmp.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

// Host devices a Comb may use as they are.
constexpr std::string_view kHostDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};

core::Error Mount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
                  const std::string& data = "") {
  if (::mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
    int e = errno;
    return core::Error::WithErrno(e, "mounting " + (type ? std::string(type) : source) + " on " + target + ": " +
                                         core::ErrnoText(e));
  }
  return {};
}

// Sources are opened before any overlay covers the paths they were named by (a state directory
// may even live below one of them), and mounted through /proc/self/fd, which names the opened
// object itself.
class Sources {
 public:
  ~Sources() {
    for (int fd : fds_) ::close(fd);
  }
  core::Result<std::string> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return core::PathError("open", path, errno);
    fds_.push_back(fd);
    return "/proc/self/fd/" + std::to_string(fd);
  }

 private:
  std::vector<int> fds_;
};

bool IsDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes an empty file (and its parents) to mount over, inside the Comb's overlays.
core::Error EnsureFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {};
  auto slash = path.rfind('/');
  if (auto err = core::MakeDirs(path.substr(0, slash), 0755); err) return err;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  if (fd < 0) return core::PathError("create", path, errno);
  ::close(fd);
  return {};
}

core::Error MountOverlays(const CombLayout& l, Sources& src) {
  const std::string scratch = l.Scratch();
  struct Planned {
    std::string target, lower, upper, work;
  };
  std::vector<Planned> plans;
  int n = 0;
  for (const auto& o : OverlayDirs()) {
    std::string target(o.target);
    if (!IsDir(target)) continue;  // a symlink into /usr (merged /usr) or absent: nothing to cover
    std::string upper = o.upper.empty() ? scratch + "/upper/" + std::to_string(n) : l.Upper(o.upper);
    std::string work = o.upper.empty() ? scratch + "/work/" + std::to_string(n) : l.Work(o.upper);
    ++n;
    for (const auto& d : {upper, work}) {
      if (auto err = core::MakeDirs(d, 0755); err) return err;
    }
    Planned p{target, "", "", ""};
    for (auto [path, out] : {std::pair{target, &p.lower}, {upper, &p.upper}, {work, &p.work}}) {
      auto fdpath = src.Open(path);
      if (!fdpath.ok()) return fdpath.error();
      *out = *fdpath;
    }
    plans.push_back(std::move(p));
  }
  for (const auto& p : plans) {
    std::string opts = "lowerdir=" + p.lower + ",upperdir=" + p.upper + ",workdir=" + p.work;
    if (auto err = Mount("overlay", p.target, "overlay", 0, opts); err) return err;
  }
  return {};
}

core::Error MountDev(const CombLayout& l, Sources& src) {
  std::vector<std::pair<std::string, std::string>> devices;
  for (const auto& d : kHostDevices) {
    auto fdpath = src.Open("/dev/" + std::string(d));
    if (!fdpath.ok()) continue;  // a container without it: the Comb lacks it too
    devices.emplace_back(std::string(d), *fdpath);
  }
  if (auto err = Mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=16m"); err) return err;
  for (const auto& [name, fdpath] : devices) {
    std::string target = "/dev/" + name;
    if (auto err = EnsureFile(target); err) return err;
    if (auto err = Mount(fdpath, target, nullptr, MS_BIND); err) return err;
  }
  for (const char* d : {"/dev/pts", "/dev/shm"}) {
    if (auto err = core::MakeDirs(d, 0755); err) return err;
  }
  if (auto err = Mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620"); err) {
    return err;
  }
  if (auto err = Mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"); err) return err;
  for (auto [link, target] : {std::pair{"/dev/ptmx", "pts/ptmx"}, {"/dev/fd", "/proc/self/fd"},
                              {"/dev/stdin", "/proc/self/fd/0"}, {"/dev/stdout", "/proc/self/fd/1"},
                              {"/dev/stderr", "/proc/self/fd/2"}}) {
    if (::symlink(target, link) != 0) return core::PathError("symlink", link, errno);
  }
  (void)l;
  return {};
}

bool InsideOverlay(const std::string& path) {
  char parent[PATH_MAX];
  if (::realpath(path.substr(0, path.rfind('/')).c_str(), parent) == nullptr) return false;
  for (const auto& o : OverlayDirs()) {
    std::string dir(o.target);
    if (!IsDir(dir)) continue;
    if (parent == dir || core::StartsWith(parent, dir + "/")) return true;
  }
  return false;
}

// Every place a FreeBSD tool or a Linux tool of its name can be found by absolute path.
std::set<std::string> ShadowTargets() {
  std::set<std::string> targets;
  for (const auto& t : Tools()) {
    if (t.pass_through) {
      // The real program must stay where it is; only a FreeBSD path that is not it is covered.
      std::string real = FindOnPath(t.name);
      char fb[PATH_MAX];
      std::string fbreal = ::realpath(std::string(t.freebsd_path).c_str(), fb) != nullptr ? fb : "";
      if (fbreal.empty()) targets.insert(std::string(t.freebsd_path));
      else if (fbreal != real) targets.insert(fbreal);
      continue;
    }
    std::vector<std::string> candidates{std::string(t.freebsd_path)};
    for (const char* dir : {"/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/"}) {
      candidates.push_back(dir + std::string(t.name));
    }
    for (const auto& c : candidates) {
      char real[PATH_MAX];
      if (::realpath(c.c_str(), real) != nullptr) {
        targets.insert(real);
      } else if (c == t.freebsd_path) {
        targets.insert(c);  // created below, in the overlay
      }
    }
  }
  return targets;
}

// Gives the Comb a root of its own: a directory on its scratch tmpfs holding a recursive bind of
// every top-level directory of the host's root (and its links and files), made the root with
// pivot_root. A Comb's new top-level paths (the pool's "/zroot", "/varnel-jails", whatever a tool
// creates at "/") then land in that directory, never in the host's "/".
core::Error PivotToPrivateRoot(const CombLayout& l) {
  const std::string root = l.Scratch() + "/rootfs";
  if (auto err = core::MakeDirs(root, 0755); err) return err;
  if (auto err = Mount(root, root, nullptr, MS_BIND); err) return err;  // pivot_root needs a mount point
  DIR* d = ::opendir("/");
  if (d == nullptr) return core::PathError("opendir", "/", errno);
  core::Error err;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string from = "/" + name, to = root + "/" + name;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = ::readlink(from.c_str(), target, sizeof target - 1);
      if (n < 0) continue;
      target[n] = '\0';
      if (::symlink(target, to.c_str()) != 0) err = core::PathError("symlink", to, errno);
    } else if (S_ISDIR(st.st_mode)) {
      if (::mkdir(to.c_str(), st.st_mode & 07777) != 0) err = core::PathError("mkdir", to, errno);
      if (!err) err = Mount(from, to, nullptr, MS_BIND | MS_REC);
    } else if (S_ISREG(st.st_mode)) {
      err = EnsureFile(to);
      if (!err) err = Mount(from, to, nullptr, MS_BIND);
    }
    if (err) break;
  }
  ::closedir(d);
  if (err) return err;
  if (::chdir(root.c_str()) != 0) return core::PathError("chdir", root, errno);
  // Stacking the old root under the new one and detaching it leaves the new one alone at "/".
  if (::syscall(SYS_pivot_root, ".", ".") != 0) return core::Error::New("pivot_root: " + core::ErrnoText(errno));
  if (::umount2(".", MNT_DETACH) != 0) return core::Error::New("detaching the old root: " + core::ErrnoText(errno));
  if (::chdir("/") != 0) return core::PathError("chdir", "/", errno);
  return {};
}

// Binds the tree the simulator runs from, when it lies under /tmp, at its place in the Comb's own
// /tmp (tools/owntmp.h): the services that use that /tmp run the tree's programs.
core::Error KeepSimulatorTree(const std::string& own_tmp, const std::string& tool_binary) {
  char real[PATH_MAX];
  if (::realpath(tool_binary.c_str(), real) == nullptr) return core::PathError("realpath", tool_binary, errno);
  const std::string kept = TreeKeptInOwnTmp(real);
  if (kept.empty() || !IsDir(kept)) return {};
  const std::string target = own_tmp + kept.substr(std::string_view("/tmp").size());
  if (auto err = core::MakeDirs(target, 0755); err) return err;
  return Mount(kept, target, nullptr, MS_BIND | MS_REC);
}

}  // namespace

core::Error SetupCombMounts(const CombSpec& comb, const std::string& tool_binary) {
  CombLayout l{comb.state_dir};
  if (auto err = Mount("none", "/", nullptr, MS_REC | MS_PRIVATE); err) return err;
  if (auto err = Mount("tmpfs", l.Scratch(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"); err) return err;
  if (auto err = PivotToPrivateRoot(l); err) return err;
  if (auto err = Mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC); err) return err;

  Sources src;
  std::vector<std::pair<std::string, std::string>> binds;  // (source fd path, target)
  for (const auto& d : BoundDirs()) {
    if (core::StartsWith(d, "/dev/")) continue;  // after the Comb's /dev exists
    auto fdpath = src.Open(l.Root() + std::string(d));
    if (!fdpath.ok()) return fdpath.error();
    binds.emplace_back(*fdpath, std::string(d));
  }
  auto sim_dir = src.Open(l.Sim());
  if (!sim_dir.ok()) return sim_dir.error();
  binds.emplace_back(*sim_dir, std::string(kCombStateDir));
  auto tool = src.Open(tool_binary);
  if (!tool.ok()) return tool.error();
  std::vector<std::pair<std::string, std::string>> dev_binds;
  for (const auto& d : BoundDirs()) {
    if (!core::StartsWith(d, "/dev/")) continue;
    auto fdpath = src.Open(l.Root() + std::string(d));
    if (!fdpath.ok()) return fdpath.error();
    dev_binds.emplace_back(*fdpath, std::string(d));
  }

  if (auto err = MountOverlays(l, src); err) return err;
  if (auto err = MountDev(l, src); err) return err;
  for (const auto& [source, target] : dev_binds) binds.emplace_back(source, target);
  for (const auto& [source, target] : binds) {
    if (auto err = core::MakeDirs(target, 0755); err) return err;
    if (auto err = Mount(source, target, nullptr, MS_BIND); err) return err;
  }
  // The Comb's own /tmp for the processes that ask for it (tools/owntmp.h): fresh at every boot,
  // seen by no other Comb and not by the host.
  const std::string own_tmp = std::string(kCombStateDir) + "/tmp";
  if (auto err = core::MakeDirs(own_tmp, 0755); err) return err;
  if (auto err = Mount("tmpfs", own_tmp, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"); err) return err;
  if (auto err = KeepSimulatorTree(own_tmp, tool_binary); err) return err;
  for (const auto& target : ShadowTargets()) {
    if (IsDir(target)) continue;
    // A mount point is made only inside the Comb's own overlays; elsewhere ("/usr/libexec") it
    // would be a file in the host's tree, so such a tool is reached through PATH alone.
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 && !InsideOverlay(target)) continue;
    if (auto err = EnsureFile(target); err) return err;
    if (auto err = Mount(*tool, target, nullptr, MS_BIND); err) return err;
  }
  return {};
}

}  // namespace varnel::sim
