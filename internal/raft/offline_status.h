// What a stopped node has on disk: its persisted term, the bounds of its log and the membership it
// last recorded (the newest configuration entry of the log, or else the newest snapshot's).
//
// The read starts nothing and writes nothing: "raft.db" is opened read-only under a shared lock,
// which a live tallyd's exclusive lock keeps out (the open gives up after 2 s with the lock text),
// and the snapshots are found by reading their "meta.json" files directly, without the snapshot
// store (whose opening tidies the directory).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/raft/config.h"
#include "internal/raft/node.h"
#include "internal/raft/snapshot_store.h"

namespace varnel::raft {

class RaftStore;

struct OfflineStatus {
  std::string NodeID;
  std::string DataDir;
  std::uint64_t Term = 0;  // valid when TermObserved
  bool TermObserved = false;
  std::string TermError;
  std::uint64_t FirstIndex = 0;  // both valid when IndexesObserved
  std::uint64_t LastIndex = 0;
  bool IndexesObserved = false;
  std::vector<ServerInfo> Members;  // sorted by ID in byte order
  std::string MembershipFrom;       // "log", "snapshot" or "unknown"
  std::uint64_t MembershipIndex = 0;
  std::string MembershipNote;
};

// The text of a refused read-only open while a live tallyd holds "raft.db".
inline constexpr const char* kOfflineStatusLockedText =
    "raft: raft.db is locked by another process - tallyd is most likely running; stop it first, or read this "
    "node's status over its live gRPC socket";

// At most this many log entries are examined when looking back for a configuration entry.
inline constexpr std::uint64_t kOfflineScanLimit = 10000;

// Reads the status of the node that `settings` describe (node id, data directory). Errors, and
// then no status: the settings' own (host-name lookup, "raft: Config.DataDir must be set"),
// "raft: reading offline status: %w" for a data directory or "raft.db" that cannot be looked at
// (a missing one included), "raft: reading offline status: %s is not a directory",
// kOfflineStatusLockedText, "raft: opening bolt store read-only: %w". Trouble inside the store
// (term, indexes, entries) becomes text in the status instead.
core::Result<OfflineStatus> ReadOfflineStatus(const Config& settings);

// The steps of the read, each filling its part of the status; none fails.
void readTerm(RaftStore& store, OfflineStatus* status);
void readIndexBounds(RaftStore& store, OfflineStatus* status);
void readMembership(RaftStore& store, OfflineStatus* status, const Config& settings);

// The newest complete snapshot's metadata in "<data_dir>/snapshots": higher term, then higher
// index, the first found on a tie (directories in name order). Directories ending ".tmp", and
// metadata that cannot be read or parsed or has a version above 1, are passed over.
std::optional<SnapshotMeta> readLatestSnapshotMeta(const std::string& data_dir);

// The servers of a configuration entry of the log, in the entry's order, as libraft encodes them.
// Error: "malformed configuration entry: <why>".
core::Result<std::vector<ServerInfo>> DecodeConfigurationEntry(std::string_view data);

}  // namespace varnel::raft
