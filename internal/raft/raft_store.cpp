/*
 * Keeps a log and a few named 64-bit values in two tables of one LMDB file. Open takes a flock on
 * the file first, then sets up the environment and looks up both tables. Entry and value writes go
 * through Commit, which replays a Batch inside one transaction and starts again with a larger map
 * when the current one is full. Reads run in their own ReadTxn and decode what they need before it
 * ends, since LMDB hands out pointers into its map. A null env_ marks the store as closed, and
 * reads and commits then return an error.
 */
#include "internal/raft/raft_store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace varnel::raft {

namespace {

constexpr size_t kInitialMapSize = size_t{1} << 30;  // grows on demand
constexpr const char* kLogDb = "log";
constexpr const char* kStableDb = "stable";

// mdb_strerror covers both LMDB's own codes and plain errno values, so any rc from an mdb_ call
// can be passed here.
core::Error MdbError(std::string_view op, int rc) {
  return core::Error::New(std::string(op) + ": " + mdb_strerror(rc));
}

// Big-endian keys make LMDB's default bytewise order equal numeric order: 255 ends in 00 ff and
// sorts before 256, which ends in 01 00. Range seeks and the first and last lookups depend on
// this.
void PutBE64(unsigned char* p, std::uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    p[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

std::uint64_t GetBE64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

// Entry values: type (1 byte), term (8 bytes big-endian), data.
constexpr size_t kEntryHeader = 9;

// A read transaction closed on every way out.
class ReadTxn {
 public:
  // On failure txn_ stays null, so callers must check rc() before they use get().
  explicit ReadTxn(MDB_env* env) { rc_ = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn_); }
  // Aborting is the normal end of a read: it releases the snapshot, and pointers obtained through
  // the transaction must not be used afterwards.
  ~ReadTxn() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  int rc() const { return rc_; }
  MDB_txn* get() { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
  int rc_;
};

}  // namespace

const core::Error& ErrNotFound() {
  static const core::Error err = core::Error::Sentinel("not found");
  return err;
}

const core::Error& ErrLocked() {
  static const core::Error err = core::Error::Sentinel("raft.db is locked by another process");
  return err;
}

core::Result<std::unique_ptr<RaftStore>> RaftStore::Open(const std::string& path, const StoreOptions& options) {
  // The constructor is private, so make_unique cannot reach it. From here on every early return
  // destroys the store, whose destructor closes whatever was already opened.
  std::unique_ptr<RaftStore> store(new RaftStore);
  store->path_ = path;
  store->read_only_ = options.read_only;

  int flags = options.read_only ? O_RDONLY : (O_RDWR | O_CREAT);
  // O_CLOEXEC matters because a flock belongs to the open file description: a program started by
  // this process would otherwise inherit the descriptor and keep the lock held.
  store->lock_fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (store->lock_fd_ < 0) return core::PathError("open", path, errno);

  // Our own lock, beside LMDB's reader table: it keeps a second process out entirely.
  core::Clock& clock = *options.clock;
  auto deadline = clock.Steady() + options.lock_wait;
  int how = options.read_only ? LOCK_SH : LOCK_EX;
  for (;;) {
    if (::flock(store->lock_fd_, how | LOCK_NB) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return core::PathError("flock", path, err);
    // The deadline is checked after a failed try, so even a zero lock_wait makes one attempt. With
    // 200 ms the lock is tried about every 50 ms until the time is up.
    if (clock.Steady() >= deadline) {
      return core::WrapMessage(ErrLocked().message() + " (waited " + std::to_string(options.lock_wait.count()) + "ms)",
                               ErrLocked());
    }
    (void)clock.Sleep(core::Context::Background(), std::chrono::milliseconds(50));
  }

  int rc = mdb_env_create(&store->env_);
  if (rc != 0) return MdbError("creating lmdb environment", rc);
  // Named tables need this limit, and it must be set before mdb_env_open. Two of the four slots
  // are used here.
  mdb_env_set_maxdbs(store->env_, 4);
  mdb_env_set_mapsize(store->env_, kInitialMapSize);
  // MDB_NOTLS ties reader slots to transactions instead of threads, so one thread may have several
  // reads open, for instance when a ScanEntries callback calls GetUint64.
  unsigned env_flags = MDB_NOSUBDIR | MDB_NOTLS;
  // Read-only readers hold our shared lock and no writer can run beside them, so LMDB's own lock
  // file is neither needed nor created.
  if (options.read_only) env_flags |= MDB_RDONLY | MDB_NOLOCK;
  rc = mdb_env_open(store->env_, path.c_str(), env_flags, 0600);
  if (rc != 0) return MdbError("opening " + path, rc);

  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(store->env_, nullptr, options.read_only ? MDB_RDONLY : 0, &txn);
  if (rc != 0) return MdbError("beginning transaction", rc);
  // A read-only open cannot create tables. A missing one then gives MDB_NOTFOUND, which is
  // accepted: its have_ flag stays false and reads treat the table as empty.
  unsigned db_flags = options.read_only ? 0 : MDB_CREATE;
  MDB_dbi dbi;
  rc = mdb_dbi_open(txn, kLogDb, db_flags, &dbi);
  if (rc == 0) {
    store->log_dbi_ = dbi;
    store->have_log_ = true;
  } else if (rc != MDB_NOTFOUND) {
    mdb_txn_abort(txn);
    return MdbError("opening log table", rc);
  }
  rc = mdb_dbi_open(txn, kStableDb, db_flags, &dbi);
  if (rc == 0) {
    store->stable_dbi_ = dbi;
    store->have_stable_ = true;
  } else if (rc != MDB_NOTFOUND) {
    mdb_txn_abort(txn);
    return MdbError("opening stable table", rc);
  }
  // The table handles become usable by later transactions only once this commit succeeds, so it is
  // needed in the read-only case too.
  rc = mdb_txn_commit(txn);
  if (rc != 0) return MdbError("committing tables", rc);
  return store;
}

RaftStore::~RaftStore() { (void)Close(); }

core::Error RaftStore::Close() {
  // The environment goes before the lock, so another process cannot get in while this one still
  // has the file mapped. Resetting both fields lets the destructor call Close again without harm.
  if (env_ != nullptr) {
    mdb_env_close(env_);
    env_ = nullptr;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // releases the flock
    lock_fd_ = -1;
  }
  return core::Error();
}

core::Result<std::uint64_t> RaftStore::GetUint64(std::string_view key) {
  if (env_ == nullptr) return core::Error::New("raft store is closed");
  if (!have_stable_) return core::Wrap(key, ErrNotFound());
  ReadTxn txn(env_);
  if (txn.rc() != 0) return MdbError("beginning read", txn.rc());
  // MDB_val has no const form; mdb_get only reads the key.
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v;
  int rc = mdb_get(txn.get(), stable_dbi_, &k, &v);
  if (rc == MDB_NOTFOUND) return core::Wrap(key, ErrNotFound());
  if (rc != 0) return MdbError("reading " + std::string(key), rc);
  if (v.mv_size != 8) return core::Error::New("reading " + std::string(key) + ": value is not 8 bytes");
  return GetBE64(static_cast<const unsigned char*>(v.mv_data));
}

core::Error RaftStore::SetUint64(std::string_view key, std::uint64_t value) {
  Batch batch;
  batch.SetUint64(key, value);
  return Commit(batch);
}

core::Result<std::uint64_t> RaftStore::EdgeIndex(bool last) {
  if (env_ == nullptr) return core::Error::New("raft store is closed");
  if (!have_log_) return std::uint64_t{0};
  ReadTxn txn(env_);
  if (txn.rc() != 0) return MdbError("beginning read", txn.rc());
  MDB_cursor* cur = nullptr;
  int rc = mdb_cursor_open(txn.get(), log_dbi_, &cur);
  if (rc != 0) return MdbError("opening cursor", rc);
  MDB_val k, v;
  rc = mdb_cursor_get(cur, &k, &v, last ? MDB_LAST : MDB_FIRST);
  // Closing the cursor leaves k valid, as it points into the map until txn ends.
  mdb_cursor_close(cur);
  if (rc == MDB_NOTFOUND) return std::uint64_t{0};
  if (rc != 0) return MdbError(last ? "reading last index" : "reading first index", rc);
  return GetBE64(static_cast<const unsigned char*>(k.mv_data));
}

core::Result<std::uint64_t> RaftStore::FirstIndex() { return EdgeIndex(false); }

core::Result<std::uint64_t> RaftStore::LastIndex() { return EdgeIndex(true); }

core::Result<LogEntry> RaftStore::GetEntry(std::uint64_t index) {
  LogEntry out;
  bool found = false;
  // The view dies with the callback, so the data is copied into a string. Returning false ends the
  // scan after the one match.
  auto err = ScanEntries(index, index, [&](const EntryView& e) {
    out = LogEntry{e.index, e.term, e.type, std::string(e.data)};
    found = true;
    return false;
  });
  if (err) return err;
  if (!found) return core::Wrap("log entry " + std::to_string(index), ErrNotFound());
  return out;
}

core::Error RaftStore::ScanEntries(std::uint64_t from, std::uint64_t to,
                                   const std::function<bool(const EntryView&)>& fn) {
  if (env_ == nullptr) return core::Error::New("raft store is closed");
  if (!have_log_ || from > to) return core::Error();
  ReadTxn txn(env_);
  if (txn.rc() != 0) return MdbError("beginning read", txn.rc());
  MDB_cursor* cur = nullptr;
  int rc = mdb_cursor_open(txn.get(), log_dbi_, &cur);
  if (rc != 0) return MdbError("opening cursor", rc);
  unsigned char kbuf[8];
  PutBE64(kbuf, from);
  MDB_val k{8, kbuf}, v;
  // Seeks to the first key at or above `from`, which need not exist itself, and repoints k from
  // kbuf into the map. With entries 3 and 4 stored, a scan of [1, 1] lands on 3, sees 3 > 1 and
  // calls nothing; gaps are not reported as errors.
  rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
  core::Error result;
  while (rc == 0) {
    if (k.mv_size != 8 || v.mv_size < kEntryHeader) {
      result = core::Error::New("corrupt log record");
      break;
    }
    auto index = GetBE64(static_cast<const unsigned char*>(k.mv_data));
    if (index > to) break;
    const auto* p = static_cast<const unsigned char*>(v.mv_data);
    EntryView e{index, GetBE64(p + 1), p[0],
                std::string_view(reinterpret_cast<const char*>(p + kEntryHeader), v.mv_size - kEntryHeader)};
    if (!fn(e)) break;
    rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
  }
  // MDB_NOTFOUND is just the end of the log. A stop by fn or by `to` leaves rc at 0.
  if (!result && rc != 0 && rc != MDB_NOTFOUND) result = MdbError("reading log", rc);
  mdb_cursor_close(cur);
  return result;
}

core::Error RaftStore::Grow() {
  MDB_envinfo info;
  mdb_env_info(env_, &info);
  int rc = mdb_env_set_mapsize(env_, info.me_mapsize * 2);
  if (rc != 0) return MdbError("growing map", rc);
  return core::Error();
}

core::Error RaftStore::Commit(const Batch& batch) {
  if (env_ == nullptr) return core::Error::New("raft store is closed");
  if (read_only_) return core::Error::New("raft store is read-only");
  if (batch.empty()) return core::Error();
  // A full map discards the whole attempt, and the unchanged batch is replayed from its first
  // operation. Starting at 1 GiB, the eight attempts run with maps of 1, 2, 4 and so on up to 128
  // GiB.
  for (int attempt = 0; attempt < 8; attempt++) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != 0) return MdbError("beginning write", rc);
    std::vector<unsigned char> value;
    for (const auto& op : batch.ops_) {
      switch (op.kind) {
        case Batch::Op::kPut: {
          unsigned char kbuf[8];
          PutBE64(kbuf, op.entry.index);
          MDB_val k{8, kbuf};
          // The null pointer is filled in by mdb_put with the reserved space. That space is valid
          // only until the next update in this transaction, so it is written at once.
          MDB_val v{kEntryHeader + op.entry.data.size(), nullptr};
          // Reserve and fill in place: one copy of the entry data, straight into the map.
          rc = mdb_put(txn, log_dbi_, &k, &v, MDB_RESERVE);
          if (rc == 0) {
            auto* p = static_cast<unsigned char*>(v.mv_data);
            p[0] = op.entry.type;
            PutBE64(p + 1, op.entry.term);
            if (!op.entry.data.empty()) std::memcpy(p + kEntryHeader, op.entry.data.data(), op.entry.data.size());
          }
          break;
        }
        case Batch::Op::kDeleteFrom:
        case Batch::Op::kDeleteThrough: {
          // Collect first, delete after: keeps clear of cursor-after-delete positioning rules.
          std::vector<std::uint64_t> doomed;
          MDB_cursor* cur = nullptr;
          // The cursor sees earlier operations of this same uncommitted transaction, which is how
          // a delete can remove entries put by the same batch.
          rc = mdb_cursor_open(txn, log_dbi_, &cur);
          if (rc != 0) break;
          MDB_val k, v;
          unsigned char kbuf[8];
          if (op.kind == Batch::Op::kDeleteFrom) {
            PutBE64(kbuf, op.value);
            k = MDB_val{8, kbuf};
            rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
            while (rc == 0) {
              doomed.push_back(GetBE64(static_cast<const unsigned char*>(k.mv_data)));
              rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
            }
          } else {
            rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
            while (rc == 0) {
              auto index = GetBE64(static_cast<const unsigned char*>(k.mv_data));
              if (index > op.value) break;
              doomed.push_back(index);
              rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
            }
          }
          mdb_cursor_close(cur);
          // Running off the end of the log is the usual way out of both loops, also for an empty
          // log, so it must not fail the batch.
          if (rc == MDB_NOTFOUND) rc = 0;
          for (auto index : doomed) {
            if (rc != 0) break;
            PutBE64(kbuf, index);
            MDB_val dk{8, kbuf};
            rc = mdb_del(txn, log_dbi_, &dk, nullptr);
          }
          break;
        }
        case Batch::Op::kSet: {
          unsigned char vbuf[8];
          PutBE64(vbuf, op.value);
          MDB_val k{op.key.size(), const_cast<char*>(op.key.data())};
          MDB_val v{8, vbuf};
          rc = mdb_put(txn, stable_dbi_, &k, &v, 0);
          break;
        }
      }
      // The breaks above leave only the switch or an inner loop; this one stops the remaining
      // operations.
      if (rc != 0) break;
    }
    // mdb_txn_commit frees the transaction even when it fails, so abort belongs only to the path
    // that never tried to commit.
    if (rc == 0) rc = mdb_txn_commit(txn);
    else mdb_txn_abort(txn);
    if (rc == MDB_MAP_FULL) {
      if (auto err = Grow()) return err;
      continue;
    }
    if (rc != 0) return MdbError("committing to " + path_, rc);
    return core::Error();
  }
  return core::Error::New("committing to " + path_ + ": map full");
}

}  // namespace varnel::raft
