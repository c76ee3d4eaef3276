/*
 * Backs libraft's raft_io interface with a log store, a snapshot store and a transport, driven
 * from one event loop. Appends, truncations and snapshot work go to a storage thread, which runs
 * them in submission order and posts completions back to the loop; the term and vote are committed
 * before their calls return. Load rebuilds the state and sets the next log index, which later
 * calls move at submission, not at durability. Close stops new work and reports back once the
 * timer, storage queue, sends and background work have finished.
 */
#include "internal/raft/raft_io.h"

#include <uv.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/core/log.h"
#include "internal/raft/loop.h"
#include "internal/raft/message_codec.h"
#include "internal/raft/raft_store.h"
#include "internal/raft/server_id.h"
#include "internal/raft/snapshot_store.h"
#include "internal/raft/stream.h"
#include "internal/raft/transport.h"

namespace varnel::raft {

namespace {

// Any word other than the two tested, an empty one included, gives a voter.
int RoleOf(const std::string& suffrage) {
  if (suffrage == "Nonvoter") return RAFT_STANDBY;
  if (suffrage == "Staging") return RAFT_SPARE;
  return RAFT_VOTER;
}

// The address libraft holds also carries the textual id, so it is decoded into its two parts here;
// FillConfiguration does the reverse.
std::vector<SnapshotServer> ServersOf(const raft_configuration& conf) {
  std::vector<SnapshotServer> out;
  for (unsigned i = 0; i < conf.n; i++) {
    auto name = DecodeServerAddress(conf.servers[i].address, conf.servers[i].id);
    out.push_back(SnapshotServer{name.id, name.address, SuffrageWord(conf.servers[i].role), conf.servers[i].id});
  }
  return out;
}

// On failure conf has already been closed, so the caller must not close it again.
int FillConfiguration(const std::vector<SnapshotServer>& servers, raft_configuration* conf) {
  raft_configuration_init(conf);
  for (const auto& s : servers) {
    // A raft_id of 0 means that none was recorded, and the number is then derived from the textual
    // id.
    RaftId id = s.raft_id != 0 ? s.raft_id : RaftIdFor(s.id);
    int rv = raft_configuration_add(conf, id, EncodeServerAddress(s.id, s.address).c_str(), RoleOf(s.suffrage));
    if (rv != 0) {
      raft_configuration_close(conf);
      return rv;
    }
  }
  return 0;
}

void* HeapCopy(std::string_view data) {
  // Empty data still gets one byte, so a null result can only mean that the allocation failed.
  void* p = raft_malloc(data.empty() ? 1 : data.size());
  if (p != nullptr && !data.empty()) std::memcpy(p, data.data(), data.size());
  return p;
}

// A snapshot for libraft, on its heap.
raft_snapshot* NewRaftSnapshot(const SnapshotMeta& meta, const std::string& body) {
  auto* s = static_cast<raft_snapshot*>(raft_calloc(1, sizeof(raft_snapshot)));
  if (s == nullptr) return nullptr;
  s->index = meta.index;
  s->term = meta.term;
  s->configuration_index = meta.configuration_index;
  if (FillConfiguration(meta.configuration, &s->configuration) != 0) {
    // FillConfiguration closed the configuration itself, so only the struct is left to free.
    raft_free(s);
    return nullptr;
  }
  // Both allocations are made before either is checked; raft_free accepts null, so one branch
  // cleans up whichever succeeded.
  s->bufs = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
  void* base = HeapCopy(body);
  if (s->bufs == nullptr || base == nullptr) {
    raft_free(s->bufs);
    raft_free(base);
    raft_configuration_close(&s->configuration);
    raft_free(s);
    return nullptr;
  }
  s->bufs[0].base = base;
  s->bufs[0].len = body.size();
  s->n_bufs = 1;
  return s;
}

void LogStorageError(const std::string& text) { core::Log("raft: storage: " + text); }

}  // namespace

// The storage thread: runs disk operations in submission order and posts their completions.
class StorageWorker {
 public:
  // One queued operation; kind decides which fields count. An append uses append and entries, a
  // truncation index, a snapshot write put, snapshot and trailing, a snapshot read get, and a
  // drain none. The entry views and the snapshot pointer refer to the submitter's memory, which
  // must stay valid until the completion callback.
  struct Op {
    enum Kind { kAppend, kTruncate, kSnapshotPut, kSnapshotGet, kDrain } kind;
    raft_io_append* append = nullptr;
    std::vector<EntryView> entries;
    std::uint64_t index = 0;
    raft_io_snapshot_put* put = nullptr;
    const raft_snapshot* snapshot = nullptr;
    unsigned trailing = 0;
    raft_io_snapshot_get* get = nullptr;
  };

  explicit StorageWorker(RaftIo* io) : io_(io), thread_([this] { Run(); }) {}
  // Joins the thread only after the operations still queued have run, since Run leaves its loop on
  // an empty queue only.
  ~StorageWorker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Push(Op op) {
    {
      std::lock_guard lock(mu_);
      ops_.push_back(std::move(op));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      // The whole queue is swapped out under the lock, so submitters are not blocked while the
      // disk is busy.
      std::deque<Op> ops;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !ops_.empty(); });
        if (ops_.empty() && stop_) return;
        ops.swap(ops_);
      }
      size_t i = 0;
      while (i < ops.size()) {
        auto kind = ops[i].kind;
        if (kind == Op::kAppend || kind == Op::kTruncate) {
          // Takes the longest run of neighbouring log operations. For append, append, truncate,
          // snapshot write, append, the first three share a commit, and the last append waits for
          // the snapshot.
          size_t j = i;
          while (j < ops.size() && (ops[j].kind == Op::kAppend || ops[j].kind == Op::kTruncate)) j++;
          CommitLog(ops, i, j);
          i = j;
        } else if (kind == Op::kSnapshotPut) {
          PutSnapshot(ops[i++]);
        } else if (kind == Op::kSnapshotGet) {
          GetSnapshot(ops[i++]);
        } else {
          i++;
          // The drain is posted behind the completions of the operations queued before it, so
          // Close is not reported ahead of their callbacks.
          io_->loop_->Post([io = io_] {
            io->storage_drained_ = true;
            io->MaybeFireClose();
          });
        }
      }
    }
  }

  // One transaction for a run of appends and truncations.
  void CommitLog(std::deque<Op>& ops, size_t from, size_t to) {
    int status = 0;
    if (io_->errored_) {
      status = RAFT_IOERR;
    } else {
      Batch batch;
      for (size_t k = from; k < to; k++) {
        if (ops[k].kind == Op::kTruncate) {
          batch.DeleteFrom(ops[k].index);
        } else {
          for (const auto& e : ops[k].entries) batch.Put(e);
        }
      }
      if (auto err = io_->store_->Commit(batch)) {
        LogStorageError(err.message());
        io_->errored_ = true;
        status = RAFT_IOERR;
      }
    }
    for (size_t k = from; k < to; k++) {
      // A truncation has no request to complete; its failure shows only through errored_ and the
      // appends that follow.
      if (ops[k].kind != Op::kAppend) continue;
      raft_io_append* req = ops[k].append;
      io_->loop_->Post([req, status, io = io_] {
        io->appends_done_++;
        if (req->cb != nullptr) req->cb(req, status);
        if (io->on_append_done_) io->on_append_done_();
      });
    }
  }

  void PutSnapshot(const Op& op) {
    int status = 0;
    if (io_->errored_) {
      status = RAFT_IOERR;
    } else if (auto err = WriteSnapshot(op)) {
      LogStorageError(err.message());
      status = RAFT_IOERR;
    }
    raft_io_snapshot_put* req = op.put;
    io_->loop_->Post([req, status] {
      if (req->cb != nullptr) req->cb(req, status);
    });
  }

  // Writes the snapshot first and shortens the log second. If the first part fails, the log is
  // untouched; if the second fails, the snapshot remains but the put is still reported as failed,
  // and errored_ stops further log writes.
  core::Error WriteSnapshot(const Op& op) {
    const raft_snapshot* s = op.snapshot;
    SnapshotMeta meta;
    meta.index = s->index;
    meta.term = s->term;
    meta.configuration = ServersOf(s->configuration);
    meta.configuration_index = s->configuration_index;
    auto sink = io_->snapshots_->Create(meta);
    if (!sink.ok()) return sink.error();
    for (unsigned i = 0; i < s->n_bufs; i++) {
      auto err = (*sink)->Write(std::string_view(static_cast<const char*>(s->bufs[i].base), s->bufs[i].len));
      if (err) {
        (*sink)->Cancel();
        return err;
      }
    }
    if (auto err = (*sink)->Close()) return err;
    // The snapshot is durable; only now may the log it covers go.
    Batch batch;
    if (op.trailing == 0) {
      batch.DeleteFrom(1);  // an installed snapshot replaces the whole log
    } else if (s->index > op.trailing) {
      // Keeps the last trailing entries up to the snapshot: with index 100 and trailing 20,
      // entries through 80 go and 81 to 100 stay. When index is not above trailing nothing is
      // removed, which also avoids an unsigned underflow.
      batch.DeleteThrough(s->index - op.trailing);
    }
    if (batch.empty()) return core::Error();
    if (auto err = io_->store_->Commit(batch)) {
      io_->errored_ = true;
      return err;
    }
    return core::Error();
  }

  // Takes the first snapshot in the store's list, as Load does. An empty list gives RAFT_NOTFOUND,
  // kept apart from a failed read.
  void GetSnapshot(const Op& op) {
    raft_snapshot* snapshot = nullptr;
    int status = 0;
    auto list = io_->snapshots_->List();
    if (!list.ok()) {
      LogStorageError(list.error().message());
      status = RAFT_IOERR;
    } else if (list->empty()) {
      status = RAFT_NOTFOUND;
    } else {
      auto body = io_->snapshots_->ReadBody(list->front());
      if (!body.ok()) {
        LogStorageError(body.error().message());
        status = RAFT_IOERR;
      } else {
        snapshot = NewRaftSnapshot(list->front(), *body);
        if (snapshot == nullptr) status = RAFT_NOMEM;
      }
    }
    raft_io_snapshot_get* req = op.get;
    io_->loop_->Post([req, snapshot, status] { req->cb(req, snapshot, status); });
  }

  RaftIo* io_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Op> ops_;
  bool stop_ = false;
  // Declared last so that the lock, the queue and the stop flag are built before the thread starts
  // using them.
  std::thread thread_;
};

// Zeroing the struct first leaves the slots not set here null. The storage thread is started last,
// because it reaches back into this object.
RaftIo::RaftIo(Loop* loop, RaftStore* store, SnapshotStore* snapshots, Transport* transport)
    : loop_(loop), store_(store), snapshots_(snapshots), transport_(transport), rng_(std::random_device{}()) {
  std::memset(&io_, 0, sizeof io_);
  io_.version = 2;
  io_.impl = this;
  io_.init = &RaftIo::Init;
  io_.close = &RaftIo::Close;
  io_.load = &RaftIo::Load;
  io_.start = &RaftIo::Start;
  io_.bootstrap = &RaftIo::Bootstrap;
  io_.recover = &RaftIo::Recover;
  io_.set_term = &RaftIo::SetTerm;
  io_.set_vote = &RaftIo::SetVote;
  io_.send = &RaftIo::Send;
  io_.append = &RaftIo::Append;
  io_.truncate = &RaftIo::Truncate;
  io_.snapshot_put = &RaftIo::SnapshotPut;
  io_.snapshot_get = &RaftIo::SnapshotGet;
  io_.time = &RaftIo::Time;
  io_.random = &RaftIo::Random;
  io_.async_work = &RaftIo::AsyncWork;
  worker_ = std::make_unique<StorageWorker>(this);
}

RaftIo::~RaftIo() {
  // Joins the storage thread while the members it uses still exist. The timer memory can only go
  // after libuv has run its close callback, so Close must have completed first.
  worker_.reset();
  delete timer_;
}

// Any of a term above 0, a log entry or a snapshot counts as state. A false result with error set
// means the store could not be read, so callers must look at error before treating the store as
// empty.
bool RaftIo::HasState(RaftStore* store, SnapshotStore* snapshots, std::string* error) {
  auto term = store->GetUint64(kKeyCurrentTerm);
  if (term.ok() && *term > 0) return true;
  if (!term.ok() && !core::Is(term.error(), ErrNotFound())) {
    *error = term.error().message();
    return false;
  }
  auto last = store->LastIndex();
  if (!last.ok()) {
    *error = last.error().message();
    return false;
  }
  if (*last > 0) return true;
  auto list = snapshots->List();
  if (!list.ok()) {
    *error = list.error().message();
    return false;
  }
  return !list->empty();
}

void RaftIo::SetError(const std::string& text) {
  // Text longer than libraft's message buffer is cut off, and stays terminated.
  std::snprintf(io_.errmsg, sizeof io_.errmsg, "%s", text.c_str());
}

int RaftIo::Init(raft_io* io, raft_id id, const char* address) {
  auto* self = Self(io);
  self->id_ = id;
  self->address_ = address;
  self->closing_ = false;
  self->storage_drained_ = false;
  self->close_cb_ = nullptr;
  // A new flag for each run: messages posted during an earlier run hold the old flag, which Close
  // set to false, and so stay dropped after a restart.
  self->alive_ = std::make_shared<std::atomic<bool>>(true);
  self->transport_->Start(id, address);
  return 0;
}

int RaftIo::Load(raft_io* io, raft_term* term, raft_id* voted_for, raft_snapshot** snapshot, raft_index* start_index,
                 raft_entry** entries, size_t* n_entries) {
  auto* self = Self(io);
  *snapshot = nullptr;
  *entries = nullptr;
  *n_entries = 0;
  *start_index = 1;
  auto t = self->store_->GetUint64(kKeyCurrentTerm);
  auto v = self->store_->GetUint64(kKeyLastVote);
  // A key that was never written is normal on a new node and reads as 0; any other error stops the
  // load.
  for (const auto* r : {&t, &v}) {
    if (!r->ok() && !core::Is(r->error(), ErrNotFound())) {
      self->SetError("load: " + r->error().message());
      return RAFT_IOERR;
    }
  }
  *term = t.ok() ? *t : 0;
  *voted_for = v.ok() ? *v : 0;

  auto list = self->snapshots_->List();
  if (!list.ok()) {
    self->SetError("load: " + list.error().message());
    return RAFT_IOERR;
  }
  auto first = self->store_->FirstIndex();
  auto last = self->store_->LastIndex();
  if (!first.ok() || !last.ok()) {
    self->SetError("load: " + (first.ok() ? last.error() : first.error()).message());
    return RAFT_IOERR;
  }
  std::uint64_t from = *first, to = *last;
  if (!list->empty()) {
    const auto& meta = list->front();
    auto body = self->snapshots_->ReadBody(meta);
    if (!body.ok()) {
      self->SetError("load: " + body.error().message());
      return RAFT_CORRUPT;
    }
    // Keep the log only where it continues the snapshot: either it holds the snapshot's last
    // entry with the same term, or it starts right after it. Anything else is a log that the
    // snapshot replaced (an install interrupted before the log was cleared).
    bool keep = false;
    // With a snapshot at 10, a log of 11 to 15 is kept, and so is 5 to 12 if its entry 10 has the
    // snapshot's term. A log of 5 to 8 is dropped, as the snapshot covers it. One starting at 13
    // is an error, because 11 and 12 are nowhere.
    if (to != 0) {
      if (from == meta.index + 1) {
        keep = true;
      } else if (from <= meta.index && to >= meta.index) {
        auto at = self->store_->GetEntry(meta.index);
        keep = at.ok() && at->term == meta.term;
      } else if (from > meta.index + 1) {
        self->SetError("load: log starts at " + std::to_string(from) + ", after snapshot " + std::to_string(meta.index));
        return RAFT_CORRUPT;
      }
      if (!keep) {
        Batch batch;
        batch.DeleteFrom(1);
        if (auto err = self->store_->Commit(batch)) {
          self->SetError("load: " + err.message());
          return RAFT_IOERR;
        }
        // Zero marks an empty log, so the entry loading below is skipped and the start index
        // becomes the one after the snapshot.
        from = to = 0;
      }
    }
    *snapshot = NewRaftSnapshot(meta, *body);
    if (*snapshot == nullptr) return RAFT_NOMEM;
    *start_index = keep ? from : meta.index + 1;
  } else if (to != 0 && from != 1) {
    self->SetError("load: log starts at " + std::to_string(from) + " without a snapshot");
    return RAFT_CORRUPT;
  }

  if (to != 0 && from != 0) {
    size_t n = static_cast<size_t>(to - from + 1);
    std::vector<LogEntry> loaded;
    loaded.reserve(n);
    size_t total = 0;
    std::uint64_t expect = from;
    bool gap = false;
    // Expects consecutive indexes and stops at the first break; the count check afterwards also
    // catches a scan that ends early.
    auto err = self->store_->ScanEntries(from, to, [&](const EntryView& e) {
      if (e.index != expect++) {
        gap = true;
        return false;
      }
      total += e.data.size();
      loaded.push_back(LogEntry{e.index, e.term, e.type, std::string(e.data)});
      return true;
    });
    if (err || gap || loaded.size() != n) {
      self->SetError("load: " + (err ? err.message() : std::string("log has a gap")));
      if (*snapshot != nullptr) {
        raft_configuration_close(&(*snapshot)->configuration);
        raft_free((*snapshot)->bufs[0].base);
        raft_free((*snapshot)->bufs);
        raft_free(*snapshot);
        *snapshot = nullptr;
      }
      return RAFT_CORRUPT;
    }
    // All entry data goes into one block that the entries share as their batch. Sizes 3, 0 and 5
    // give 8 bytes and offsets 0, 3 and 3.
    auto* batch = static_cast<char*>(raft_malloc(total == 0 ? 1 : total));
    auto* array = static_cast<raft_entry*>(raft_calloc(n, sizeof(raft_entry)));
    if (batch == nullptr || array == nullptr) {
      raft_free(batch);
      raft_free(array);
      return RAFT_NOMEM;
    }
    size_t offset = 0;
    for (size_t i = 0; i < n; i++) {
      array[i].term = loaded[i].term;
      array[i].type = loaded[i].type;
      array[i].buf.base = batch + offset;
      array[i].buf.len = loaded[i].data.size();
      array[i].batch = batch;
      if (!loaded[i].data.empty()) std::memcpy(batch + offset, loaded[i].data.data(), loaded[i].data.size());
      offset += loaded[i].data.size();
    }
    *entries = array;
    *n_entries = n;
    *start_index = from;
  }
  // The index the next append will get: start 5 with 8 entries gives 13, and a snapshot at 10 with
  // no log gives 11.
  self->next_index_ = *start_index + *n_entries;
  return 0;
}

int RaftIo::Start(raft_io* io, unsigned msecs, raft_io_tick_cb tick, raft_io_recv_cb recv) {
  auto* self = Self(io);
  self->tick_cb_ = tick;
  self->recv_cb_ = recv;
  if (self->timer_ == nullptr) self->timer_ = new uv_timer_t;
  uv_timer_init(self->loop_->uv(), self->timer_);
  self->timer_->data = self;
  self->timer_closed_ = false;
  uv_timer_start(
      self->timer_,
      [](uv_timer_t* t) {
        auto* s = static_cast<RaftIo*>(t->data);
        if (!s->closing_ && s->tick_cb_ != nullptr) s->tick_cb_(&s->io_);
      },
      msecs, msecs);
  // Messages are handed from the transport to the loop by value. The flag is captured separately
  // and tested before self is touched, so a message that arrives on the loop after Close is freed
  // instead of delivered.
  auto alive = self->alive_;
  self->transport_->Attach([self, alive](raft_id from, const std::string& from_address, raft_message* message) {
    raft_message copy = *message;
    bool posted = self->loop_->Post([self, alive, from, from_address, copy]() mutable {
      if (!*alive) {
        FreeMessage(&copy);
        return;
      }
      self->Recv(from, from_address, copy);
    });
    // A refused post leaves the message's memory with this callback, so it is freed here.
    if (!posted) FreeMessage(message);
  });
  return 0;
}

void RaftIo::Recv(raft_id from, const std::string& from_address, raft_message message) {
  if (closing_ || recv_cb_ == nullptr) {
    FreeMessage(&message);
    return;
  }
  message.server_id = from;
  // Points into the caller's string, so the address is valid only during the callback.
  message.server_address = from_address.c_str();
  recv_cb_(&io_, &message);  // libraft now owns the entries and snapshot memory
}

// Only begins the shutdown. The flags go first so that ticks, received messages and new requests
// are turned away, then the timer is closed and a drain is queued behind the remaining storage
// work. MaybeFireClose reports the end.
void RaftIo::Close(raft_io* io, raft_io_close_cb cb) {
  auto* self = Self(io);
  self->closing_ = true;
  self->close_cb_ = cb;
  *self->alive_ = false;
  self->transport_->Detach();
  if (!self->timer_closed_) {
    uv_timer_stop(self->timer_);
    uv_close(reinterpret_cast<uv_handle_t*>(self->timer_), [](uv_handle_t* h) {
      auto* s = static_cast<RaftIo*>(h->data);
      s->timer_closed_ = true;
      s->MaybeFireClose();
    });
  }
  StorageWorker::Op op;
  op.kind = StorageWorker::Op::kDrain;
  self->worker_->Push(std::move(op));
}

// Called whenever one of the awaited parts finishes; whichever comes last passes the checks and
// fires the callback.
void RaftIo::MaybeFireClose() {
  if (!closing_ || close_cb_ == nullptr) return;
  if (!storage_drained_ || !timer_closed_ || outstanding_sends_ > 0 || outstanding_work_ > 0) return;
  auto cb = close_cb_;
  // Cleared before the call so the callback runs once. Callers do nothing after this function
  // returns, and it touches no member after cb.
  close_cb_ = nullptr;
  cb(&io_);
}

int RaftIo::Bootstrap(raft_io* io, const raft_configuration* conf) {
  auto* self = Self(io);
  std::string error;
  if (HasState(self->store_, self->snapshots_, &error)) {
    self->SetError("bootstrap: the store already holds raft state");
    return RAFT_CANTBOOTSTRAP;
  }
  if (!error.empty()) {
    self->SetError("bootstrap: " + error);
    return RAFT_IOERR;
  }
  raft_buffer buf;
  int rv = raft_configuration_encode(conf, &buf);
  if (rv != 0) return rv;
  Batch batch;
  // Term, cleared vote and first entry go into one batch, so the configuration entry at index 1,
  // term 1 comes with the term it belongs to.
  batch.SetUint64(kKeyCurrentTerm, 1);
  batch.SetUint64(kKeyLastVote, 0);
  batch.Put(EntryView{1, 1, RAFT_CHANGE, std::string_view(static_cast<const char*>(buf.base), buf.len)});
  auto err = self->store_->Commit(batch);
  raft_free(buf.base);
  if (err) {
    self->SetError("bootstrap: " + err.message());
    return RAFT_IOERR;
  }
  // Index 1 holds the configuration, so appends continue at 2.
  self->next_index_ = 2;
  return 0;
}

int RaftIo::Recover(raft_io* io, const raft_configuration* conf) {
  auto* self = Self(io);
  auto last = self->store_->LastIndex();
  auto term = self->store_->GetUint64(kKeyCurrentTerm);
  if (!last.ok()) return RAFT_IOERR;
  // The new configuration goes right after the last entry: a log ending at 7 gives 8. With an
  // empty log the snapshot decides, so one at 100 gives 101.
  std::uint64_t index = *last + 1;
  if (*last == 0) {
    auto list = self->snapshots_->List();
    if (list.ok() && !list->empty()) index = list->front().index + 1;
  }
  raft_buffer buf;
  int rv = raft_configuration_encode(conf, &buf);
  if (rv != 0) return rv;
  Batch batch;
  batch.Put(EntryView{index, term.ok() && *term > 0 ? *term : 1, RAFT_CHANGE,
                      std::string_view(static_cast<const char*>(buf.base), buf.len)});
  auto err = self->store_->Commit(batch);
  raft_free(buf.base);
  return err ? RAFT_IOERR : 0;
}

// The vote is cleared in the same batch as the term is raised, since a vote counts only for the
// term it was cast in. Success is returned only after the commit, as libraft may act on the new
// term at once.
int RaftIo::SetTerm(raft_io* io, raft_term term) {
  auto* self = Self(io);
  Batch batch;
  batch.SetUint64(kKeyCurrentTerm, term);
  batch.SetUint64(kKeyLastVote, 0);
  if (auto err = self->store_->Commit(batch)) {
    self->SetError("set term: " + err.message());
    return RAFT_IOERR;
  }
  return 0;
}

int RaftIo::SetVote(raft_io* io, raft_id server_id) {
  auto* self = Self(io);
  if (auto err = self->store_->SetUint64(kKeyLastVote, server_id)) {
    self->SetError("set vote: " + err.message());
    return RAFT_IOERR;
  }
  return 0;
}

int RaftIo::Send(raft_io* io, raft_io_send* req, const raft_message* message, raft_io_send_cb cb) {
  auto* self = Self(io);
  if (self->closing_) return RAFT_CANCELED;
  req->cb = cb;
  auto name = DecodeServerAddress(message->server_address != nullptr ? message->server_address : "", message->server_id);
  // The message is encoded before returning, so the transport does not need libraft's message
  // memory afterwards.
  std::string body = EncodeMessage(*message);
  self->outstanding_sends_++;
  Loop* loop = self->loop_;
  self->transport_->Send(message->server_id, name.address, message->type, std::move(body), [self, loop, req](int status) {
    // The transport's report is moved to the loop, where the counter is changed and the callback
    // run. Close waits for the counter to reach 0, which keeps self alive until then.
    loop->Post([self, req, status] {
      self->outstanding_sends_--;
      if (req->cb != nullptr) req->cb(req, status);
      self->MaybeFireClose();
    });
  });
  return 0;
}

int RaftIo::Append(raft_io* io, raft_io_append* req, const raft_entry entries[], unsigned n, raft_io_append_cb cb) {
  auto* self = Self(io);
  if (self->closing_) return RAFT_CANCELED;
  if (self->errored_) {
    self->SetError("append: an earlier write failed");
    return RAFT_IOERR;
  }
  req->cb = cb;
  StorageWorker::Op op;
  op.kind = StorageWorker::Op::kAppend;
  op.append = req;
  op.entries.reserve(n);
  // libraft keeps the entry memory alive until the callback, so the storage thread reads it in place.
  for (unsigned i = 0; i < n; i++) {
    op.entries.push_back(EntryView{self->next_index_ + i, entries[i].term, static_cast<std::uint8_t>(entries[i].type),
                                   std::string_view(static_cast<const char*>(entries[i].buf.base), entries[i].buf.len)});
  }
  // Moved on at submission, so a second append queued before the first is durable gets the
  // following indexes: from 11, three entries take 11 to 13 and the next append starts at 14.
  self->next_index_ += n;
  self->appends_issued_++;
  self->worker_->Push(std::move(op));
  return 0;
}

int RaftIo::Truncate(raft_io* io, raft_index index) {
  auto* self = Self(io);
  if (self->closing_) return RAFT_CANCELED;
  if (self->errored_) {
    self->SetError("truncate: an earlier write failed");
    return RAFT_IOERR;
  }
  StorageWorker::Op op;
  op.kind = StorageWorker::Op::kTruncate;
  op.index = index;
  // Later appends reuse the removed indexes: with 11 next, truncating from 8 makes 8 next. An
  // index at or past the end must not move it forward.
  if (index < self->next_index_) self->next_index_ = index;
  self->worker_->Push(std::move(op));
  return 0;
}

int RaftIo::SnapshotPut(raft_io* io, unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot* snapshot,
                        raft_io_snapshot_put_cb cb) {
  auto* self = Self(io);
  if (self->closing_) return RAFT_CANCELED;
  req->cb = cb;
  // A trailing of 0 means the snapshot replaces the whole log, so numbering restarts right after
  // it, matching the full delete in WriteSnapshot.
  if (trailing == 0) self->next_index_ = snapshot->index + 1;
  StorageWorker::Op op;
  op.kind = StorageWorker::Op::kSnapshotPut;
  op.put = req;
  op.snapshot = snapshot;
  op.trailing = trailing;
  self->worker_->Push(std::move(op));
  return 0;
}

int RaftIo::SnapshotGet(raft_io* io, raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb) {
  auto* self = Self(io);
  if (self->closing_) return RAFT_CANCELED;
  req->cb = cb;
  StorageWorker::Op op;
  op.kind = StorageWorker::Op::kSnapshotGet;
  op.get = req;
  self->worker_->Push(std::move(op));
  return 0;
}

// Milliseconds on a steady clock: fit for measuring intervals, unaffected by changes to the wall
// clock.
raft_time RaftIo::Time(raft_io*) {
  return static_cast<raft_time>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Gives a value from min up to but not including max; an empty range gives min, since the
// distribution requires its lower bound not to exceed the upper.
int RaftIo::Random(raft_io* io, int min, int max) {
  if (max <= min) return min;
  return std::uniform_int_distribution<int>(min, max - 1)(Self(io)->rng_);
}

namespace {
// Carries one background job through libuv: the pool thread stores status, and the loop thread
// reads it once the work is done.
struct AsyncWorkReq {
  uv_work_t work;
  RaftIo* io;
  raft_io_async_work* req;
  int status = 0;
};
}  // namespace

int RaftIo::AsyncWork(raft_io* io, raft_io_async_work* req, raft_io_async_work_cb cb) {
  auto* self = Self(io);
  if (self->closing_) return RAFT_CANCELED;
  req->cb = cb;
  auto* w = new AsyncWorkReq{};
  w->io = self;
  w->req = req;
  w->work.data = w;
  int rv = uv_queue_work(
      self->loop_->uv(), &w->work,
      [](uv_work_t* work) {
        auto* w = static_cast<AsyncWorkReq*>(work->data);
        w->status = w->req->work(w->req);
      },
      [](uv_work_t* work, int) {
        auto* w = static_cast<AsyncWorkReq*>(work->data);
        RaftIo* s = w->io;
        raft_io_async_work* req = w->req;
        int status = w->status;
        // The fields still needed were copied out above, so the wrapper can go before the callback
        // runs.
        delete w;
        s->outstanding_work_--;
        if (req->cb != nullptr) req->cb(req, status);
        s->MaybeFireClose();
      });
  if (rv != 0) {
    delete w;
    return RAFT_IOERR;
  }
  // Counted only once the job is queued. The completion runs on the loop in a later turn, so it
  // cannot decrement before this line, and a refused job leaves nothing for Close to wait for.
  self->outstanding_work_++;
  return 0;
}

}  // namespace varnel::raft
