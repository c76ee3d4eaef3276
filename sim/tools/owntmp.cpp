#include "sim/tools/owntmp.h"

#include <cerrno>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "internal/core/atomic_file.h"

namespace varnel::sim {

namespace {

core::Error Step(const core::Error& err) { return core::Wrap("giving the process the Comb's own /tmp", err); }

}  // namespace

core::Error UseOwnTmp(const std::string& state_dir) {
  const std::string dir = state_dir + "/tmp";
  if (auto err = core::MakeDirs(dir, 0755); err) return Step(err);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Step(core::PathError("stat", dir, errno));
  if ((st.st_mode & 07777) != 01777 && ::chmod(dir.c_str(), 01777) != 0) {
    return Step(core::PathError("chmod", dir, errno));
  }
  if (::unshare(CLONE_NEWNS) != 0) return Step(core::PathError("unshare", "mount namespace", errno));
  // A slave of the tree it came from: the bind below must never propagate back (on a host whose
  // mounts are shared it would land on the host's own /tmp).
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    return Step(core::PathError("make slave", "/", errno));
  }
  // Recursive, so that the simulator's own tree bound inside it comes along.
  if (::mount(dir.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return Step(core::PathError("bind " + dir + " on", "/tmp", errno));
  }
  return {};
}

std::string TreeKeptInOwnTmp(const std::string& real_path) {
  constexpr std::string_view kTmp = "/tmp/";
  if (!real_path.starts_with(kTmp)) return "";
  const size_t end = real_path.find('/', kTmp.size());
  if (end == std::string::npos || end == kTmp.size()) return "";
  return real_path.substr(0, end);
}

}  // namespace varnel::sim
