// tallyd -reset: moves this node's whole data directory aside (sidecar included) and leaves an
// empty one, so that the next normal start bootstraps afresh.
#pragma once

#include <chrono>
#include <string>

#include "internal/core/error.h"

namespace varnel::tallyd {

// The reset with this confirmation value (kResetPhrase). Refusals, each before anything is touched:
// "-reset value %q does not match the required confirmation phrase %q - nothing was done";
// "refusing to reset %s: raft.db is locked by another process - tallyd is most likely running;
// stop it first (nothing was done)" while a tallyd (or an offline read) holds the store, tested
// without waiting; "checking %s: %w" and "locking %s: %w". Then "moving %s aside to %s: %w" and
// "recreating empty %s: %w". Logs "tallyd: moved existing raft state from %s to %s" (a line that
// keeperd reads the backup path from) when there was a directory to move, then the completion
// line. The backup is named "<data_dir>.reset-backup-<now in Unix seconds>".
core::Error resetDataDir(const std::string& value, const std::string& data_dir,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace varnel::tallyd
