// mount(8) over the host model's mounts and datasets:
//   mount                    "DEVICE on DIR (ufs, local)" lines, the pool's datasets first
//   mount -p                 the same in fstab(5) form, which the UFS driver reads
//   mount [-t ufs] DEV DIR   shows the UFS file system on DEV at DIR: whatever DIR held is set
//                            aside and the file system's files appear there (umount undoes it)
#include <algorithm>
#include <ostream>
#include <sys/stat.h>

#include "internal/core/atomic_file.h"
#include "sim/tools/fstree.h"
#include "sim/tools/host.h"
#include "sim/tools/tool.h"
#include "sim/tools/ufs.h"

namespace varnel::sim {
namespace {

// Plays out mounting by moving directory trees and noting the result in host.mounts. The id read
// from a device's superblock selects a store, where the file system's files stay while it is
// unmounted; the store's path plus ".covered" holds what the mount point had before. RunMount
// moves the directory's contents aside and the store into place, and RunUmount reverses both
// moves, finding the store by the fsid kept in the mount record. With no operands RunMount only
// lists the datasets and mounts.
constexpr std::string_view kUsage =
    "usage: mount [-adflpruvw] [-F fstab] [-o options] [-t ufs | external_type]\n"
    "       mount [-dfpruvw] special | node\n"
    "       mount [-dfpruvw] [-o options] [-t ufs | external_type] special node\n";

// A dataset's own mountpoint property wins; otherwise the parent's path is extended by the last
// part of the name. With zroot/a at /x, zroot/a/b lands at /x/b, while "none" and "legacy" pass
// down unchanged. Each step looks up a shorter name, so the recursion ends; a parent missing from
// the pool gives "/" plus the full name.
std::string DatasetMountpoint(const HostState& host, const Dataset& d) {
  if (auto it = d.props.find("mountpoint"); it != d.props.end()) return it->second;
  auto slash = d.name.rfind('/');
  if (slash == std::string::npos) return "/" + d.name;
  for (const auto& p : host.pool.datasets) {
    if (p.name == d.name.substr(0, slash)) {
      std::string pm = DatasetMountpoint(host, p);
      return pm == "none" || pm == "legacy" ? pm : pm + d.name.substr(slash);
    }
  }
  return "/" + d.name;
}

}  // namespace

int RunMount(Invocation& inv) {
  bool fstab = false;
  std::vector<std::string> operands;
  const auto& a = inv.args;
  for (size_t k = 0; k < a.size(); ++k) {
    const std::string& x = a[k];
    // These options take the next word, which must be skipped or it would count as an operand.
    // Only the value of -t is looked at.
    if (x == "-t" || x == "-o" || x == "-F") {
      if (x == "-t" && k + 1 < a.size() && a[k + 1] != "ufs") {
        inv.err << "mount: " << a[k + 1] << ": Operation not supported by device\n";
        return 1;
      }
      ++k;
      continue;
    }
    // Letters may be bundled, as in -pv, and only p has an effect. A lone "-" counts as an
    // operand.
    if (x.size() > 1 && x[0] == '-') {
      for (size_t c = 1; c < x.size(); ++c) {
        if (x[c] == 'p') {
          fstab = true;
        } else if (std::string_view("adflruvw").find(x[c]) == std::string_view::npos) {
          inv.err << "mount: illegal option -- " << x[c] << "\n" << kUsage;
          return 1;
        }
      }
      continue;
    }
    operands.push_back(x);
  }
  if (operands.empty()) {
    return WithHost(
        inv,
        [&](HostState& host) {
          auto line = [&](const std::string& dev, const std::string& mp, const std::string& type, const std::string& opts) {
            if (fstab) {
              inv.out << dev << "\t\t" << mp << "\t\t" << type << "\trw" << (opts.empty() ? "" : "," + opts) << "\t"
                      << (type == "ufs" ? "2 2" : "0 0") << "\n";
            } else {
              inv.out << dev << " on " << mp << " (" << type << ", local" << (opts.empty() ? "" : ", " + opts) << ")\n";
            }
          };
          line("zroot/ROOT/default", "/", "zfs", "noatime, nfsv4acls");
          if (!fstab) inv.out << "devfs on /dev (devfs)\n";
          for (const auto& d : host.pool.datasets) {
            std::string mp = DatasetMountpoint(host, d);
            // Leaves out datasets without a path, which covers "none" and "legacy", and those
            // holding a resume token.
            if (mp.empty() || mp[0] != '/' || !d.resume_token.empty()) continue;
            line(d.name, mp, "zfs", fstab ? "nfsv4acls" : "nfsv4acls");
          }
          for (const auto& m : host.mounts) line(m.device, m.mountpoint, m.type, fstab ? "" : "soft-updates");
          return 0;
        },
        false);
  }
  if (operands.size() != 2) {
    inv.err << kUsage;
    return 1;
  }
  const std::string &dev = operands[0], &mp = operands[1];
  return WithHost(inv, [&](HostState& host) {
    struct stat st;
    if (::stat(inv.env.At(dev).c_str(), &st) != 0) {
      inv.err << "mount: " << dev << ": No such file or directory\n";
      return 1;
    }
    if (::stat(inv.env.At(mp).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      inv.err << "mount: " << mp << ": No such file or directory\n";
      return 1;
    }
    // Device and directory are known to exist by now, so this error means the device has no
    // readable superblock.
    auto id = ReadSuperblock(inv.env.At(dev));
    if (!id) {
      inv.err << "mount: " << dev << ": Invalid argument\n";
      return 1;
    }
    // Runs before any tree is moved, so a refused mount leaves the files as they were. Names are
    // compared as typed.
    for (const auto& m : host.mounts) {
      if (m.device == dev || m.mountpoint == mp) {
        inv.err << "mount: " << dev << ": Device busy\n";
        return 1;
      }
    }
    // What the directory held is hidden under the mount, kept aside until the unmount.
    const std::string store = UfsStore(inv.env, *id), covered = store + ".covered";
    (void)RemoveTree(covered);
    // st was last filled from the mount point, not the device, so the directory made after this
    // move gets the mode it had before.
    if (auto err = MoveInto(inv.env.At(mp), covered); err) {
      inv.err << "mount: " << mp << ": " << err.message() << "\n";
      return 1;
    }
    (void)core::MakeDirs(inv.env.At(mp), st.st_mode & 07777);
    (void)core::MakeDirs(store, 0755);
    // The store is created just before, so there is something to move even if it did not exist.
    if (auto err = MoveInto(store, inv.env.At(mp)); err) {
      inv.err << "mount: " << dev << ": " << err.message() << "\n";
      return 1;
    }
    // Recorded only after both moves succeed; a failed mount is never listed.
    host.mounts.push_back({dev, mp, "ufs", *id});
    return 0;
  });
}

// Takes exactly one operand, either the mount point or the device, and accepts -f and -v without
// effect.
int RunUmount(Invocation& inv) {
  std::vector<std::string> operands;
  for (const auto& x : inv.args) {
    if (x == "-f" || x == "-v") continue;
    if (!x.empty() && x[0] == '-') {
      inv.err << "usage: umount [-fNnv] special ... | node ... | fsid ...\n       umount -a | -A [-F fstab] [-fnv] [-h host] [-t type]\n";
      return 1;
    }
    operands.push_back(x);
  }
  if (operands.size() != 1) {
    inv.err << "usage: umount [-fNnv] special ... | node ... | fsid ...\n       umount -a | -A [-F fstab] [-fnv] [-h host] [-t type]\n";
    return 1;
  }
  const std::string& which = operands[0];
  return WithHost(inv, [&](HostState& host) {
    auto it = std::find_if(host.mounts.begin(), host.mounts.end(),
                           [&](const Mount& m) { return m.mountpoint == which || m.device == which; });
    if (it == host.mounts.end()) {
      inv.err << "umount: " << which << ": not a file system root directory\n";
      return 1;
    }
    const std::string mp = inv.env.At(it->mountpoint), store = UfsStore(inv.env, it->fsid), covered = store + ".covered";
    // Zeroed so that a failed stat leaves mode 0, for which 0755 is used below.
    struct stat st {};
    ::stat(mp.c_str(), &st);
    (void)RemoveTree(store);
    // Carries files written while mounted back to the store, ready for the next mount. The old
    // store is removed first to make room.
    if (auto err = MoveInto(mp, store); err) {
      inv.err << "umount: " << which << ": " << err.message() << "\n";
      return 1;
    }
    (void)core::MakeDirs(mp, st.st_mode & 07777 ? st.st_mode & 07777 : 0755);
    if (::stat(covered.c_str(), &st) == 0) (void)MoveInto(covered, mp);
    // Comes last, so an unmount that fails to move the tree keeps its record.
    host.mounts.erase(it);
    return 0;
  });
}

}  // namespace varnel::sim
