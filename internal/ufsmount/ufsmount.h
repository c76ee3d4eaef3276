// UFS file systems on raw devices: puts a file system on a device (the HAST device of a
// replicated jail, whose root lives there rather than in a dataset), mounts it at a directory and
// unmounts it. Devices and mount points are paths taken as given. Tools run through the Runner,
// bound to the caller's context:
//   IsFormatted     dumpfs DEVICE                 (standard output and error together)
//   FormatIfNeeded  dumpfs DEVICE, then newfs DEVICE only on a readable device that dumpfs found
//                   blank ("no usable known superblock found")
//   IsMounted       mount -p
//   Mount           mount -p, then mkdir -p MOUNTPOINT and mount DEVICE MOUNTPOINT
//   Unmount         mount -p, then umount MOUNTPOINT
// A failed tool reads "<tool> <args joined by blanks>: <trimmed stderr, or the run failure>".
//
// A device is never formatted on a doubt: a missing dumpfs, a missing or unreadable device or
// any other dumpfs failure could be a replicated jail's root that newfs would wipe, so those fail
// with "ufsmount: not formatting DEVICE: <cause>".
//
// No state and no locks; each call owns its child processes.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::ufsmount {

using core::Context;
using core::Error;
using core::Result;

// What dumpfs said about a device.
enum class Superblock {
  kFound,    // it ran and printed a superblock ("magic")
  kBlank,    // it ran and found none: "no usable known superblock found"
  kUnknown,  // anything else
};
Superblock ReadDumpfs(int exit_code, std::string_view combined_output);

// Whether some line of "mount -p" output has exactly this mount point as its second field.
bool MountTableHas(std::string_view mount_p_output, std::string_view mount_point);

class Manager {
 public:
  explicit Manager(core::Runner& runner) : runner_(&runner) {}

  // True exactly when dumpfs succeeded and printed "magic"; never an error.
  bool IsFormatted(const Context& ctx, std::string_view device);
  Error FormatIfNeeded(const Context& ctx, std::string_view device);
  Result<bool> IsMounted(const Context& ctx, std::string_view mount_point);
  // Whatever is mounted at the mount point already is accepted: nothing runs then.
  Error Mount(const Context& ctx, std::string_view device, std::string_view mount_point);
  // A mount point that is not mounted is success without a run.
  Error Unmount(const Context& ctx, std::string_view mount_point);

 private:
  Result<std::string> RunCmd(const Context& ctx, core::Command cmd);
  // dumpfs's answer, with the failure that made it unknown.
  std::pair<Superblock, Error> Probe(const Context& ctx, std::string_view device);

  core::Runner* runner_;
};

}  // namespace varnel::ufsmount
