// "raft.db": the durable log entries and stable values (current term, vote) of one node, in one
// LMDB file opened with MDB_NOSUBDIR.
//
// Every commit is synced before it returns. The file is held under an exclusive flock while a
// writer has it open, so a second process on the same data directory waits (boundedly) instead of
// sharing it; a read-only open takes a shared flock and writes nothing, not even LMDB's lock file.
// Several queued writes are committed together in one transaction (Batch) so that a busy node pays
// one sync for many appends.
//
// Thread safety: one RaftStore may be used from several threads; LMDB serialises write
// transactions, and reads run in their own read transactions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/error.h"

struct MDB_env;

namespace varnel::raft {

// Returned (wrapped) by GetUint64 for a key never written, and by GetEntry for a missing index.
const core::Error& ErrNotFound();
// Returned by Open when the file lock was not obtained within the wait.
const core::Error& ErrLocked();

// Stable-store keys.
inline constexpr std::string_view kKeyCurrentTerm = "CurrentTerm";
inline constexpr std::string_view kKeyLastVote = "LastVote";

struct StoreOptions {
  bool read_only = false;
  // How long Open waits for another process to release the file lock.
  std::chrono::milliseconds lock_wait = std::chrono::seconds(10);
  // The clock of that wait; must outlive Open.
  core::Clock* clock = &core::SystemClock();
};

// A log entry as stored; `data` points into memory that the caller keeps alive for the call.
struct EntryView {
  std::uint64_t index = 0;
  std::uint64_t term = 0;
  std::uint8_t type = 0;
  std::string_view data;
};

struct LogEntry {
  std::uint64_t index = 0;
  std::uint64_t term = 0;
  std::uint8_t type = 0;
  std::string data;
};

// Writes committed together, in the order added.
class Batch {
 public:
  void Put(const EntryView& entry) { ops_.push_back(Op{Op::kPut, entry, 0, {}}); }
  // Deletes every entry at `index` and above.
  void DeleteFrom(std::uint64_t index) { ops_.push_back(Op{Op::kDeleteFrom, {}, index, {}}); }
  // Deletes every entry at `index` and below.
  void DeleteThrough(std::uint64_t index) { ops_.push_back(Op{Op::kDeleteThrough, {}, index, {}}); }
  void SetUint64(std::string_view key, std::uint64_t value) {
    ops_.push_back(Op{Op::kSet, {}, value, std::string(key)});
  }
  bool empty() const { return ops_.empty(); }
  size_t size() const { return ops_.size(); }

 private:
  friend class RaftStore;
  struct Op {
    enum Kind { kPut, kDeleteFrom, kDeleteThrough, kSet } kind;
    EntryView entry;
    std::uint64_t value;
    std::string key;
  };
  std::vector<Op> ops_;
};

class RaftStore {
 public:
  // Opens (creating with mode 0600 unless read-only) the store file at `path`. Failures: the lock
  // wait ran out (ErrLocked, wrapped), or the file or LMDB refused.
  static core::Result<std::unique_ptr<RaftStore>> Open(const std::string& path, const StoreOptions& options);
  ~RaftStore();

  // Closes the environment and releases the lock. Idempotent.
  core::Error Close();

  const std::string& path() const { return path_; }
  bool read_only() const { return read_only_; }

  core::Result<std::uint64_t> GetUint64(std::string_view key);
  core::Error SetUint64(std::string_view key, std::uint64_t value);

  // Index of the first and last stored entry; 0 for an empty log.
  core::Result<std::uint64_t> FirstIndex();
  core::Result<std::uint64_t> LastIndex();
  core::Result<LogEntry> GetEntry(std::uint64_t index);
  // Calls `fn` for each stored entry with index in [from, to], ascending. The view is valid only
  // during the call. Stops early (returning no error) when fn returns false.
  core::Error ScanEntries(std::uint64_t from, std::uint64_t to, const std::function<bool(const EntryView&)>& fn);

  // One synced transaction for the whole batch; all or nothing.
  core::Error Commit(const Batch& batch);

 private:
  RaftStore() = default;
  core::Error Grow();
  core::Result<std::uint64_t> EdgeIndex(bool last);

  std::string path_;
  bool read_only_ = false;
  int lock_fd_ = -1;
  MDB_env* env_ = nullptr;
  unsigned log_dbi_ = 0;
  unsigned stable_dbi_ = 0;
  bool have_log_ = false;
  bool have_stable_ = false;
};

}  // namespace varnel::raft
