// Atomic file writes: the new content goes to a temporary file in the target's directory, which is
// written, synced, closed, given its mode and renamed over the target; the directory is synced
// last (best effort: the write has happened by then). On any failure the temporary file is removed
// and the target is left as it was.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/core/error.h"

namespace varnel::core {

struct AtomicWriteOptions {
  // Name of the temporary file in the target's directory; a '*' is replaced by random characters.
  // Empty means "." + the target's base name + ".tmp-*".
  std::string temp_pattern;
  // Sync the file and the directory (off only for state that may be lost, never for configuration).
  bool sync = true;
  // When not -1, the temporary file is given this owner (and group) before the rename, so that a
  // host file rewritten by root keeps the owner it had.
  int owner_uid = -1;
  int owner_gid = -1;
};

// Errors name the step and carry the operating system's error: "creating temp file: <cause>",
// "writing temp file: <cause>", "syncing temp file: <cause>", "closing temp file: <cause>",
// "setting permissions: <cause>", "setting owner: <cause>", "finalizing write: <cause>".
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      const AtomicWriteOptions& options = {});

// Reads a whole file. A missing file gives an error for which IsNotExist holds.
Result<std::string> ReadFile(const std::string& path);

// Creates a directory and its parents with the mode (existing ones are left as they are).
Error MakeDirs(const std::string& path, mode_t mode);

// The directory part of a path: "." without a slash, "/" for a file in the root.
std::string DirOf(const std::string& path);

}  // namespace varnel::core
