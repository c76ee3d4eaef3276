// tallyd -restore-dry-run and -restore: checking an export archive, and seeding an empty data
// directory from it, so that the next normal start comes up as a one-node Colony holding the
// archived state under a new Colony identity.
#pragma once

#include <string>

#include "api/internalpb/state.pb.h"
#include "internal/core/error.h"
#include "internal/raft/config.h"

namespace varnel::tallyd {

struct LoadedArchive {
  internal::v1::ConfigArchive archive;
  internal::v1::FSMSnapshotState state;  // the decoded fsm_snapshot_state
};

// Reads and checks an archive; the first failure wins: "archive path must be set", "reading %s:
// %w", "parsing %s as a config archive: %w", "%s has format_version %d, this tallyd only supports
// %d", "%s failed checksum verification - the file may be corrupt or truncated", "parsing %s's
// embedded FSM state: %w".
core::Result<LoadedArchive> loadConfigArchive(const std::string& path);

// Loads the archive and logs what it holds and what a restore would carry over; touches nothing.
core::Error dryRunRestore(const std::string& path);

// With the confirmation value (kRestorePhrase, checked before the archive is even read: "-restore value %q does
// not match the required confirmation phrase %q - nothing was done"), loads the archive and seeds
// the settings' data directory with it (raft::SeedSnapshot; failure: "seeding %s with %s: %w").
core::Error restoreDataDir(const std::string& value, const std::string& archive_path, const raft::Config& settings);

}  // namespace varnel::tallyd
