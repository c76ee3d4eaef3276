// The file snapshot store in "<data dir>/snapshots".
//
// Each snapshot is a directory named "<term>-<index>-<unix ms>" holding "meta.json" (what the
// snapshot covers, its configuration, the body's size and SHA-256) and "state.bin" (the body). A
// snapshot is written under the directory name plus ".tmp", synced, and renamed into place, so a
// reader never sees a half-written one; after each new snapshot only the newest `retain` are kept.
// The metadata is plain JSON so that an offline reader can list a stopped node's snapshots.
//
// Thread safety: one writer at a time (the node's storage worker); List/Read may run beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/raft/server_id.h"
#include "internal/raft/snapshot_writer.h"

namespace varnel::raft {

// One member of a snapshot's configuration.
struct SnapshotServer {
  std::string id;        // text node id
  std::string address;   // Raft address
  std::string suffrage;  // "Voter", "Nonvoter" or "Staging"
  RaftId raft_id = 0;
};

struct SnapshotMeta {
  int version = 1;
  std::string name;  // directory name; filled by the store
  std::uint64_t index = 0;
  std::uint64_t term = 0;
  std::vector<SnapshotServer> configuration;
  std::uint64_t configuration_index = 0;
  std::uint64_t size = 0;  // body bytes; filled by the store
  std::string sha256;      // lower-case hex of the body; filled by the store
};

inline constexpr int kSnapshotFormatVersion = 1;
inline constexpr const char* kSnapshotMetaFile = "meta.json";
inline constexpr const char* kSnapshotBodyFile = "state.bin";
inline constexpr const char* kSnapshotTmpSuffix = ".tmp";

// The JSON text of "meta.json" and its parser (ordinary JSON: unknown keys are ignored).
std::string FormatSnapshotMeta(const SnapshotMeta& meta);
core::Result<SnapshotMeta> ParseSnapshotMeta(std::string_view text);

// Newer-than order of snapshots: higher term, then higher index.
bool SnapshotNewer(const SnapshotMeta& a, const SnapshotMeta& b);

// One snapshot being written. Close completes it: sync, rename into place, drop snapshots beyond
// the retention; Cancel abandons it and leaves the store as it was.
class SnapshotSink : public SnapshotWriter {
 public:
  virtual const SnapshotMeta& meta() const = 0;
};

class SnapshotStore {
 public:
  // Opens the store under `data_dir` ("snapshots" is created with mode 0755 when missing), and
  // removes leftovers of interrupted writes.
  static core::Result<std::unique_ptr<SnapshotStore>> Open(const std::string& data_dir, int retain = 2);

  const std::string& dir() const { return dir_; }

  // Starts a snapshot with the given index, term, configuration and configuration index.
  core::Result<std::unique_ptr<SnapshotSink>> Create(const SnapshotMeta& meta);

  // The complete snapshots, newest first. Directories whose metadata cannot be read, or whose
  // version is above the one this store writes, are passed over.
  core::Result<std::vector<SnapshotMeta>> List();

  // The body of one listed snapshot, checked against its size and SHA-256.
  core::Result<std::string> ReadBody(const SnapshotMeta& meta);

 private:
  SnapshotStore() = default;
  core::Error Reap();
  friend class FileSnapshotSink;

  std::string dir_;
  int retain_ = 2;
};

}  // namespace varnel::raft
