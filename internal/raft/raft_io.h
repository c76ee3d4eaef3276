// Our implementation of libraft's `raft_io`: durable state in RaftStore and SnapshotStore, the
// network through Transport, the clock and timers of the node's Loop.
//
// libraft calls every method on the loop thread and expects every callback there too, never
// from inside the call that started the work. Disk work runs on one storage thread in
// submission order: appends, truncations and snapshot installs keep the order in which libraft
// asked for them, and appends queued together are committed in one transaction. set_term and
// set_vote are synchronous and synced before they return. A failed disk write makes every later
// write fail too, as the log in memory and on disk can no longer be trusted to agree.
//
// Closing finishes the queued disk work, cancels queued sends, waits for sends and background work
// in flight, and only then calls libraft's close callback. A closed RaftIo may be initialised
// again by a new libraft instance on the same store.
#pragma once

#include "internal/raft/libraft.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

struct uv_timer_s;

namespace varnel::raft {

class Loop;
class RaftStore;
class SnapshotStore;
class Transport;
class StorageWorker;

class RaftIo {
 public:
  // Nothing is owned; all must outlive the RaftIo.
  RaftIo(Loop* loop, RaftStore* store, SnapshotStore* snapshots, Transport* transport);
  ~RaftIo();
  RaftIo(const RaftIo&) = delete;
  RaftIo& operator=(const RaftIo&) = delete;

  raft_io* io() { return &io_; }

  // Whether the store holds any state: a term, an entry or a snapshot.
  static bool HasState(RaftStore* store, SnapshotStore* snapshots, std::string* error);

  // Loop thread: log appends handed to the store since the start and those called back (in the
  // order they were handed over), and a hook run on the loop after each append's callback.
  std::uint64_t AppendsIssued() const { return appends_issued_; }
  std::uint64_t AppendsDone() const { return appends_done_; }
  void OnAppendDone(std::function<void()> hook) { on_append_done_ = std::move(hook); }

 private:
  friend class StorageWorker;
  static RaftIo* Self(raft_io* io) { return static_cast<RaftIo*>(io->impl); }

  static int Init(raft_io* io, raft_id id, const char* address);
  static void Close(raft_io* io, raft_io_close_cb cb);
  static int Load(raft_io* io, raft_term* term, raft_id* voted_for, raft_snapshot** snapshot, raft_index* start_index,
                  raft_entry** entries, size_t* n_entries);
  static int Start(raft_io* io, unsigned msecs, raft_io_tick_cb tick, raft_io_recv_cb recv);
  static int Bootstrap(raft_io* io, const raft_configuration* conf);
  static int Recover(raft_io* io, const raft_configuration* conf);
  static int SetTerm(raft_io* io, raft_term term);
  static int SetVote(raft_io* io, raft_id server_id);
  static int Send(raft_io* io, raft_io_send* req, const raft_message* message, raft_io_send_cb cb);
  static int Append(raft_io* io, raft_io_append* req, const raft_entry entries[], unsigned n, raft_io_append_cb cb);
  static int Truncate(raft_io* io, raft_index index);
  static int SnapshotPut(raft_io* io, unsigned trailing, raft_io_snapshot_put* req, const raft_snapshot* snapshot,
                         raft_io_snapshot_put_cb cb);
  static int SnapshotGet(raft_io* io, raft_io_snapshot_get* req, raft_io_snapshot_get_cb cb);
  static raft_time Time(raft_io* io);
  static int Random(raft_io* io, int min, int max);
  static int AsyncWork(raft_io* io, raft_io_async_work* req, raft_io_async_work_cb cb);

  void SetError(const std::string& text);
  void MaybeFireClose();
  void Recv(raft_id from, const std::string& from_address, raft_message message);

  raft_io io_;
  Loop* loop_;
  RaftStore* store_;
  SnapshotStore* snapshots_;
  Transport* transport_;
  std::unique_ptr<StorageWorker> worker_;

  raft_id id_ = 0;
  std::string address_;
  std::uint64_t next_index_ = 1;  // index the next appended entry gets
  std::atomic<bool> errored_{false};
  std::mt19937 rng_;

  // Loop thread only.
  uv_timer_s* timer_ = nullptr;
  raft_io_tick_cb tick_cb_ = nullptr;
  raft_io_recv_cb recv_cb_ = nullptr;
  bool closing_ = false;
  bool storage_drained_ = false;
  bool timer_closed_ = true;
  unsigned outstanding_sends_ = 0;
  std::uint64_t appends_issued_ = 0;
  std::uint64_t appends_done_ = 0;
  std::function<void()> on_append_done_;
  unsigned outstanding_work_ = 0;
  raft_io_close_cb close_cb_ = nullptr;
  std::shared_ptr<std::atomic<bool>> alive_;  // false once closed: late inbound messages are dropped
};

}  // namespace varnel::raft
