/*
 * Reads an archive back and either reports what a restore would bring or seeds a data directory
 * with it. Both commands go through loadConfigArchive, so a dry run accepts and refuses the same
 * files as the real restore. Seeding comes after every check in this code, so a wrong phrase or a
 * bad archive is refused before the data directory is touched.
 */
#include "cmd/tallyd/restore.h"

#include "cmd/tallyd/export.h"
#include "cmd/tallyd/run.h"
#include "internal/core/atomic_file.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/raft/archive.h"

namespace varnel::tallyd {

namespace {

// Serves both as a complete error and as the inner cause for core::Wrap where a parser gives only
// true or false.
core::Error Invalid(const std::string& what) { return core::Error::New(what); }

}  // namespace

// The order of the checks matters: the version decides whether the other fields may be interpreted
// at all, and the checksum vouches for the state's bytes before they are parsed. Each error names
// the path, except the one for an empty path.
core::Result<LoadedArchive> loadConfigArchive(const std::string& path) {
  if (path.empty()) return Invalid("archive path must be set");
  auto bytes = core::ReadFile(path);
  if (!bytes.ok()) return core::Wrap("reading " + path, bytes.error());
  LoadedArchive out;
  if (!out.archive.ParseFromString(*bytes)) {
    return core::Wrap("parsing " + path + " as a config archive", Invalid("the bytes are not a ConfigArchive record"));
  }
  // An unset number reads as 0 in protobuf, so a record that parses but carries no version is
  // refused here too, as "format_version 0".
  if (out.archive.format_version() != kArchiveFormatVersion) {
    return Invalid(path + " has format_version " + std::to_string(out.archive.format_version()) +
                   ", this tallyd only supports " + std::to_string(kArchiveFormatVersion));
  }
  // Hashes the embedded bytes exactly as stored. Parsing and serializing them again would not do,
  // since protobuf does not promise the same bytes for the same content.
  if (out.archive.checksum() != ArchiveChecksum(out.archive.fsm_snapshot_state())) {
    return Invalid(path + " failed checksum verification - the file may be corrupt or truncated");
  }
  if (!out.state.ParseFromString(out.archive.fsm_snapshot_state())) {
    return core::Wrap("parsing " + path + "'s embedded FSM state", Invalid("the bytes are not an FSMSnapshotState record"));
  }
  return out;
}

// Needs neither the confirmation phrase nor a data directory, since it only reads the archive and
// logs.
core::Error dryRunRestore(const std::string& path) {
  auto loaded = loadConfigArchive(path);
  if (!loaded.ok()) return loaded.error();
  const auto& a = loaded->archive;
  const auto& s = loaded->state;
  core::Logf("tallyd: {} is a valid archive (format_version={}, exported-node-id={}, exported-unix={}, applied-index={})",
             path, a.format_version(), a.node_id(), a.exported_unix(), a.applied_index());
  core::Logf("tallyd: would restore {} VMs, {} networks, {} jails, {} API keys - nothing was changed (dry run)",
             s.vms_size(), s.networks_size(), s.jails_size(), s.api_keys_size());
  // A missing identity record and one with an empty id are both shown as "(none)".
  const std::string identity = s.has_colony_identity() && !s.colony_identity().colony_id().empty()
                                   ? s.colony_identity().colony_id()
                                   : std::string("(none)");
  // The index here is the state's own last_index, while the first line shows the archive's
  // applied_index. With a last_index of 42, the restored node's new entries are numbered above 42.
  core::Logf(
      "tallyd: a restore carries over every record, auth_enabled={} and the applied index {}: the restored node's "
      "new log entries, and the lease ids and update fence tokens taken from them, continue above it; the Colony "
      "identity {} is replaced by a new one, with the Colony epoch starting again at 1",
      s.auth_enabled() ? "true" : "false", s.last_index(), identity);
  return core::Error();
}

core::Error restoreDataDir(const std::string& value, const std::string& archive_path, const raft::Config& settings) {
  // Compared before the archive is opened, so a wrong phrase gives this error even when the path
  // is bad as well.
  if (value != kRestorePhrase) {
    return Invalid("-restore value " + core::Quote(value) + " does not match the required confirmation phrase " +
                   core::Quote(kRestorePhrase) + " - nothing was done");
  }
  auto loaded = loadConfigArchive(archive_path);
  if (!loaded.ok()) return loaded.error();
  // The one step here that acts on the data directory. The success line comes after it, so that
  // line is never logged for a failed seeding.
  if (core::Error err = raft::SeedSnapshot(loaded->state, settings)) {
    return core::Wrap("seeding " + settings.DataDir + " with " + archive_path, err);
  }
  const auto& s = loaded->state;
  core::Logf(
      "tallyd: restored {} (exported node-id={}, applied-index={}, {} VMs, {} networks, {} jails, {} API keys) into {} - "
      "the next normal start will pick it up automatically",
      archive_path, loaded->archive.node_id(), loaded->archive.applied_index(), s.vms_size(), s.networks_size(),
      s.jails_size(), s.api_keys_size(), settings.DataDir);
  return core::Error();
}

}  // namespace varnel::tallyd
