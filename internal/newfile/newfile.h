// Files that are created and never replaced: trust material and the restart-guardrail token of a
// joining Comb.
//
// Publish writes the whole content to a temporary file beside the target, gives it its mode
// before a byte is written, syncs and closes it (a failed close is a failure: the data may not be
// on disk), then gives it its final name with link(2), retried while a signal interrupts it. The
// link fails when anything, a dangling symbolic link included, is already at the target, so a
// concurrent writer's file is never overwritten and a reader never sees a partial file: the
// target appears whole or not at all. The temporary name is removed on every way out, success
// included. The target's directory is not created.
//
// Errors carry the operating system's errno (EEXIST when the target exists) and name the
// operation and its paths, without context of their own; callers add it:
//   "open <dir>/<temp>: <reason>"        the temporary file cannot be created
//   "chmod <temp>: <reason>"             "write <temp>: <reason>"
//   "sync <temp>: <reason>"              "close <temp>: <reason>"
//   "link <temp> <path>: <reason>"       "file exists" when the target is there
//
// Nothing here keeps state; any thread may call at once.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/core/error.h"

namespace varnel::newfile {

// The temporary file's name in the target's directory: prefix, random characters, suffix.
struct Temp {
  std::string prefix = ".varnel-new-";
  std::string suffix = ".tmp";
};

core::Error Publish(const std::string& path, std::string_view data, mode_t mode, const Temp& temp = {});

// The restart-guardrail token file of a Comb that receives the Colony's token (the join credential
// installation and the peer-credential backfill): the token and one line break, mode 0600, from a
// temporary ".restart-guardrail-token-<random>.tmp" published as above. An existing file at path
// is never replaced: "link <temp> <path>: file exists" (EEXIST).
core::Error writeNewTokenAtomic(const std::string& path, std::string_view token);

}  // namespace varnel::newfile
