#include "internal/raft/consensus.h"

#include "internal/raft/libraft.h"
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <limits>
#include <map>
#include <random>
#include <utility>

#include "internal/core/log.h"
#include "internal/raft/loop.h"
#include "internal/raft/message_codec.h"
#include "internal/raft/raft_io.h"
#include "internal/raft/raft_store.h"
#include "internal/raft/snapshot_store.h"
#include "internal/raft/transport.h"

namespace varnel::raft {

const core::Error& ErrRaftNotLeader() {
  static const core::Error err = core::Error::Sentinel(raft_strerror(RAFT_NOTLEADER));
  return err;
}
const core::Error& ErrRaftLeadershipLost() {
  static const core::Error err = core::Error::Sentinel(raft_strerror(RAFT_LEADERSHIPLOST));
  return err;
}
const core::Error& ErrRaftShutdown() {
  static const core::Error err = core::Error::Sentinel("raft is shut down");
  return err;
}
const core::Error& ErrEnqueueTimeout() {
  static const core::Error err = core::Error::Sentinel("timed out enqueuing operation");
  return err;
}

void LeadershipMailbox::Put(bool leader) {
  {
    std::lock_guard lock(mu_);
    slot_ = leader;
  }
  cv_.notify_all();
}

std::optional<bool> LeadershipMailbox::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || slot_.has_value(); });
  if (closed_ || !slot_) return std::nullopt;
  auto v = slot_;
  slot_.reset();
  return v;
}

void LeadershipMailbox::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

namespace {

int RaftRole(Role role) {
  switch (role) {
    case Role::kStandby:
      return RAFT_STANDBY;
    case Role::kSpare:
      return RAFT_SPARE;
    default:
      return RAFT_VOTER;
  }
}

Role RoleFromRaft(int role) {
  switch (role) {
    case RAFT_STANDBY:
      return Role::kStandby;
    case RAFT_SPARE:
      return Role::kSpare;
    default:
      return Role::kVoter;
  }
}

core::Error CodeError(int rv, const char* detail) {
  switch (rv) {
    case RAFT_NOTLEADER:
      return ErrRaftNotLeader();
    case RAFT_LEADERSHIPLOST:
      return ErrRaftLeadershipLost();
    case RAFT_SHUTDOWN:
    case RAFT_CANCELED:
      return ErrRaftShutdown();
    default:
      break;
  }
  std::string text = (detail != nullptr && detail[0] != '\0') ? detail : raft_strerror(rv);
  return core::Error::New(text);
}

// A read round that cannot be settled by probes (no barrier of this term has committed yet, a
// configuration change is in flight, or the voters did not answer in time); the barrier decides.
const core::Error& ErrProbesUnusable() {
  static const core::Error err = core::Error::Sentinel("leadership probes cannot confirm this read");
  return err;
}

using ErrPromise = std::shared_ptr<std::promise<core::Result<bool>>>;

struct Handoff {
  std::atomic<int> state{0};  // 0 waiting, 1 taken by the loop, 2 given up by the caller
};

}  // namespace

struct Consensus::Impl {
  ConsensusConfig config;
  StateMachine* sm = nullptr;
  LeadershipMailbox* mailbox = nullptr;
  std::unique_ptr<RaftStore> store;
  std::unique_ptr<SnapshotStore> snapshots;
  std::unique_ptr<Transport> transport;
  Loop loop;
  std::unique_ptr<RaftIo> rio;
  struct raft r;
  raft_fsm fsm;
  std::string self_address;  // libraft's address text for this node
  RaftId self_id = 0;

  // Loop thread only.
  bool live = false;  // the libraft instance is initialised and not closed
  bool check_started = false;
  uv_check_t check;
  // With a snapshot interval, libraft's own threshold stays out of reach (it would look after
  // every applied entry, and a busy node would copy its whole state every few seconds); the timer
  // brings it within reach once enough entries are applied, and taking the snapshot puts it back.
  static constexpr unsigned kNoSnapshot = std::numeric_limits<unsigned>::max();
  bool snapshot_timer_started = false;
  uv_timer_t snapshot_timer;
  bool was_leader = false;
  // This node has been a member of a committed configuration; a later committed configuration
  // without it means it was removed.
  bool was_member = false;
  bool self_closing = false;            // closing the instance after removal
  std::function<void()> after_self_close;  // Shutdown's completion, deferred until that close ends

  // ---- applies (loop thread) ----
  //
  // Commands handed over together are appended together: the ones queued while the loop works
  // through a turn's tasks go to libraft in one raft_apply, so that a busy leader replicates and
  // syncs many commands per message instead of one. libraft calls a request back once, when its
  // first entry is applied (or when it fails the request), so each command's caller waits on its
  // own index instead: Apply of that index hands over the value, provided this node still leads in
  // the term it appended in (an index can hold another leader's entry only after this node lost
  // the term); losing leadership or the instance fails whoever still waits.
  using AnyPromise = std::shared_ptr<std::promise<core::Result<std::any>>>;
  struct QueuedApply {
    std::string command;
    AnyPromise done;
  };
  struct ApplyWaiter {
    std::uint64_t term = 0;
    AnyPromise done;
  };
  static constexpr size_t kMaxApplyBatch = 256;
  std::vector<QueuedApply> queued_applies;
  bool apply_flush_posted = false;
  std::map<std::uint64_t, ApplyWaiter> apply_waiters;  // by index
  std::uint64_t waiters_term = 0;

  // While a leader's log appends are being written, new commands wait until the newest of those
  // appends is done and then go out together: the followers' stores are writing the same entries
  // meanwhile, so the wait costs no commit time, and a busy leader sends, stores and answers a few
  // large batches instead of a stream of small ones. The wait ends with appends already handed
  // over, so later appends (barriers, other batches) never prolong it; a node that does not lead
  // hands its commands on at once, to be refused.
  bool apply_flush_waiting = false;
  std::uint64_t apply_flush_after = 0;  // the append whose end releases the waiting commands

  void QueueApply(std::string command, AnyPromise done) {
    queued_applies.push_back(QueuedApply{std::move(command), std::move(done)});
    if (apply_flush_posted || apply_flush_waiting) return;
    if (live && raft_state(&r) == RAFT_LEADER && rio->AppendsDone() < rio->AppendsIssued()) {
      apply_flush_waiting = true;
      apply_flush_after = rio->AppendsIssued();
      return;
    }
    apply_flush_posted = true;
    if (!loop.Post([this] { FlushApplies(); })) FlushApplies();
  }

  void OnAppendDone() {
    if (apply_flush_waiting && rio->AppendsDone() >= apply_flush_after) FlushApplies();
  }

  void FlushApplies() {
    apply_flush_posted = false;
    apply_flush_waiting = false;
    std::vector<QueuedApply> batch;
    batch.swap(queued_applies);
    for (size_t at = 0; at < batch.size(); at += kMaxApplyBatch) {
      const size_t n = std::min(kMaxApplyBatch, batch.size() - at);
      if (!live) {
        for (size_t i = 0; i < n; i++) batch[at + i].done->set_value(ErrRaftShutdown());
        continue;
      }
      std::vector<raft_buffer> bufs(n);
      bool short_of_memory = false;
      for (size_t i = 0; i < n; i++) {
        const std::string& command = batch[at + i].command;
        bufs[i].len = command.size();
        bufs[i].base = raft_malloc(command.empty() ? 1 : command.size());
        if (bufs[i].base == nullptr) short_of_memory = true;
        else if (!command.empty()) std::memcpy(bufs[i].base, command.data(), command.size());
      }
      auto* req = new ApplyBatchReq{};
      req->impl = this;
      req->n = n;
      req->req.data = req;
      int rv = short_of_memory ? RAFT_NOMEM : raft_apply(&r, &req->req, bufs.data(), static_cast<unsigned>(n), &Impl::OnApplyBatch);
      if (rv != 0) {
        // libraft refuses a non-leader before it takes the buffers; a failure after its append
        // (a failed disk write) has it discard them itself, so they are not freed twice here.
        if (short_of_memory || rv == RAFT_NOTLEADER) {
          for (auto& b : bufs) raft_free(b.base);
        }
        for (size_t i = 0; i < n; i++) batch[at + i].done->set_value(CodeError(rv, nullptr));
        delete req;
        continue;
      }
      req->first = req->req.index;
      waiters_term = r.current_term;
      for (size_t i = 0; i < n; i++) {
        apply_waiters.emplace(req->first + i, ApplyWaiter{r.current_term, std::move(batch[at + i].done)});
      }
    }
  }

  struct ApplyBatchReq {
    struct raft_apply req;
    Impl* impl = nullptr;
    std::uint64_t first = 0;
    size_t n = 0;
  };

  static void OnApplyBatch(struct raft_apply* areq, int status, void*) {
    auto* b = static_cast<ApplyBatchReq*>(areq->data);
    if (status != 0) b->impl->FailWaiters(b->first, b->first + b->n, CodeError(status, nullptr));
    delete b;
  }

  // Fails the waiters of indexes [from, to).
  void FailWaiters(std::uint64_t from, std::uint64_t to, const core::Error& err) {
    for (auto it = apply_waiters.lower_bound(from); it != apply_waiters.end() && it->first < to;) {
      it->second.done->set_value(err);
      it = apply_waiters.erase(it);
    }
  }

  // After every turn: a node that no longer leads in its waiters' term fails them all.
  void CheckWaiters() {
    if (apply_waiters.empty()) return;
    if (live && raft_state(&r) == RAFT_LEADER && r.current_term == waiters_term) return;
    FailWaiters(0, UINT64_MAX, live ? ErrRaftLeadershipLost() : ErrRaftShutdown());
  }
  std::unique_ptr<StateMachine::Snapshot> pending_snapshot;

  mutable std::mutex view_mu;
  View current;

  // ---- leadership probes (loop thread) ----
  //
  // A read is confirmed the way a heartbeat round confirms it: the leader of term T notes its
  // commit index C, asks every other voter for its current term, and once a majority of the
  // voters (itself included) has answered with a term no higher than T, no leader of a later term
  // can have been elected before the round began (the two majorities would share a voter whose
  // term went back). Every write acknowledged before then was committed by this node or an earlier
  // leader, so it lies at or below C once this node has committed an entry of its own term (a
  // barrier of term T, read_term); the round ends when C is applied. Answers are tied to their
  // round by sequence number, and probes are sent only after the round began, so every answer
  // counted was made after it.
  struct ReadRound {
    std::uint64_t seq = 0;
    std::uint64_t term = 0;
    std::uint64_t commit = 0;
    std::vector<RaftId> voters;  // the other voters
    std::vector<RaftId> acked;
    size_t needed = 0;  // answers a majority needs besides this node
    bool confirmed = false;
    std::chrono::steady_clock::time_point deadline;
    ErrPromise done;
  };
  std::uint64_t read_term = 0;  // a barrier of this term has committed on this leader
  std::uint64_t next_probe_seq = 0;
  std::list<ReadRound> rounds;
  // After a round that the voters left unanswered (voters of a release without probes during a
  // rolling update, or a leader cut off), reads go through the log for a while rather than each
  // waiting out the probes first.
  std::chrono::steady_clock::time_point probes_paused_until{};
  static constexpr std::chrono::seconds kProbePause{30};

  void StartReadRound(ErrPromise done, std::chrono::milliseconds window) {
    if (raft_state(&r) != RAFT_LEADER) {
      done->set_value(ErrRaftNotLeader());
      return;
    }
    if (read_term != r.current_term || r.configuration_uncommitted_index != 0 ||
        std::chrono::steady_clock::now() < probes_paused_until) {
      done->set_value(ErrProbesUnusable());
      return;
    }
    ReadRound round;
    bool self_votes = false;
    for (unsigned i = 0; i < r.configuration.n; i++) {
      const auto& s = r.configuration.servers[i];
      if (s.role != RAFT_VOTER) continue;
      if (s.id == self_id) {
        self_votes = true;
      } else {
        round.voters.push_back(s.id);
      }
    }
    if (!self_votes) {
      done->set_value(ErrProbesUnusable());
      return;
    }
    round.seq = ++next_probe_seq;
    round.term = r.current_term;
    round.commit = r.commit_index;
    round.needed = (round.voters.size() + 1) / 2;  // a majority of voters.size() + 1, less this node
    round.confirmed = round.needed == 0;
    round.deadline = std::chrono::steady_clock::now() + window;
    round.done = std::move(done);
    const std::string body = EncodeReadProbe(ReadProbe{kReadProbe, round.term, round.seq});
    for (unsigned i = 0; i < r.configuration.n; i++) {
      const auto& s = r.configuration.servers[i];
      if (s.role != RAFT_VOTER || s.id == self_id) continue;
      transport->Send(s.id, DecodeServerAddress(s.address, s.id).address, kReadProbe, body, [](int) {});
    }
    rounds.push_back(std::move(round));
    SettleReads();
  }

  void OnProbe(raft_id from, const std::string& from_address, const ReadProbe& probe) {
    if (!live) return;
    if (probe.type == kReadProbe) {
      transport->Send(from, DecodeServerAddress(from_address, from).address, kReadProbeAnswer,
                      EncodeReadProbe(ReadProbe{kReadProbeAnswer, r.current_term, probe.seq}), [](int) {});
      return;
    }
    for (auto it = rounds.begin(); it != rounds.end(); ++it) {
      if (it->seq != probe.seq) continue;
      if (it->confirmed) return;
      if (probe.term > it->term) {
        it->done->set_value(ErrRaftLeadershipLost());
        rounds.erase(it);
        return;
      }
      bool voter = std::find(it->voters.begin(), it->voters.end(), from) != it->voters.end();
      bool counted = std::find(it->acked.begin(), it->acked.end(), from) != it->acked.end();
      if (voter && !counted) it->acked.push_back(from);
      if (it->acked.size() >= it->needed) it->confirmed = true;
      break;
    }
    SettleReads();
  }

  // Ends the rounds that can end: confirmed ones once their commit index is applied, unconfirmed
  // ones when this node no longer leads in their term, and any past its deadline (the barrier
  // then decides).
  void SettleReads() {
    if (rounds.empty()) return;
    RunDeferredApplies();
    const auto now = std::chrono::steady_clock::now();
    const bool leads = live && raft_state(&r) == RAFT_LEADER;
    const std::uint64_t applied = live ? raft_last_applied(&r) : 0;
    for (auto it = rounds.begin(); it != rounds.end();) {
      if (it->confirmed && applied >= it->commit) {
        it->done->set_value(true);
      } else if (!it->confirmed && (!leads || r.current_term != it->term)) {
        it->done->set_value(ErrRaftLeadershipLost());
      } else if (now >= it->deadline) {
        probes_paused_until = now + kProbePause;
        it->done->set_value(ErrProbesUnusable());
      } else {
        ++it;
        continue;
      }
      it = rounds.erase(it);
    }
  }

  void FailReads(const core::Error& err) {
    for (auto& round : rounds) round.done->set_value(err);
    rounds.clear();
  }

  std::mutex shutdown_mu;
  bool shut = false;

  // ---- hand-over to the loop ----

  template <class T>
  core::Result<T> Submit(std::chrono::milliseconds timeout, std::function<void(std::shared_ptr<std::promise<core::Result<T>>>)> start) {
    auto handoff = std::make_shared<Handoff>();
    auto done = std::make_shared<std::promise<core::Result<T>>>();
    auto result_future = done->get_future();
    bool posted = loop.Post([this, handoff, done, start] {
      int expected = 0;
      if (!handoff->state.compare_exchange_strong(expected, 1)) return;
      if (!live) {
        done->set_value(ErrRaftShutdown());
        return;
      }
      start(done);
    });
    if (!posted) return ErrRaftShutdown();
    // One wait for the usual case: the outcome within the timeout. Past it, an operation the loop
    // has not taken yet is given up; one it has taken runs to its end.
    if (result_future.wait_for(timeout) != std::future_status::ready) {
      int expected = 0;
      if (handoff->state.compare_exchange_strong(expected, 2)) return ErrEnqueueTimeout();
    }
    return result_future.get();
  }

  void RunOnLoop(const std::function<void()>& fn) {
    std::promise<void> done;
    auto f = done.get_future();
    if (!loop.Post([&] {
          fn();
          done.set_value();
        })) {
      return;
    }
    f.wait();
  }

  // ---- the state machine hooks ----

  static Impl* Of(raft_fsm* fsm) { return static_cast<Impl*>(fsm->data); }

  // A follower answers an append before it applies what the append committed. libraft applies
  // those entries first and sends the append's result after, so the leader's next commit would
  // wait for this node's state machine; a follower's entries therefore wait, in order, until the
  // end of the loop's turn, or until something on the loop needs the state sooner (another apply
  // that is not deferred, a snapshot, a restore, a read, closing). Nobody waits on a follower's
  // values, and the state machine counts its own applied index, so its readers see it whole.
  struct DeferredApply {
    std::uint64_t index = 0;
    std::string command;
  };
  std::vector<DeferredApply> deferred_applies;

  void RunDeferredApplies() {
    if (deferred_applies.empty()) return;
    std::vector<DeferredApply> run;
    run.swap(deferred_applies);
    for (const auto& d : run) (void)sm->Apply(d.index, d.command);
  }

  static int FsmApply(raft_fsm* fsm, const raft_buffer* buf, void** out) {
    Impl* self = Of(fsm);
    // libraft counts an entry as applied only after this returns.
    std::uint64_t index = raft_last_applied(&self->r) + 1;
    *out = nullptr;
    const std::string_view command(static_cast<const char*>(buf->base), buf->len);
    if (raft_state(&self->r) == RAFT_FOLLOWER && self->apply_waiters.empty()) {
      self->deferred_applies.push_back(DeferredApply{index, std::string(command)});
      return 0;
    }
    self->RunDeferredApplies();
    std::any value = self->sm->Apply(index, command);
    auto it = self->apply_waiters.find(index);
    if (it != self->apply_waiters.end()) {
      if (raft_state(&self->r) == RAFT_LEADER && self->r.current_term == it->second.term) {
        it->second.done->set_value(std::move(value));
      } else {
        it->second.done->set_value(ErrRaftLeadershipLost());
      }
      self->apply_waiters.erase(it);
    }
    return 0;
  }

  static void OnSnapshotTimer(uv_timer_t* handle) {
    auto* self = static_cast<Impl*>(handle->data);
    if (!self->live) return;
    if (raft_last_applied(&self->r) - self->r.log.snapshot.last_index >= self->config.snapshot_threshold) {
      raft_set_snapshot_threshold(&self->r, self->config.snapshot_threshold);
    }
  }

  static int FsmSnapshot(raft_fsm* fsm, raft_buffer** bufs, unsigned* n) {
    Impl* self = Of(fsm);
    self->RunDeferredApplies();  // the snapshot stands for every entry libraft counts as applied
    if (self->config.snapshot_interval_ms > 0) raft_set_snapshot_threshold(&self->r, kNoSnapshot);
    self->pending_snapshot = self->sm->TakeSnapshot();
    *bufs = nullptr;
    *n = 0;
    return self->pending_snapshot ? 0 : RAFT_IOERR;
  }

  static int FsmSnapshotAsync(raft_fsm* fsm, raft_buffer** bufs, unsigned* n) {
    Impl* self = Of(fsm);
    if (!self->pending_snapshot) return RAFT_IOERR;
    auto body = self->pending_snapshot->Persist();
    if (!body.ok()) {
      core::Log("raft: snapshot: " + body.error().message());
      return RAFT_IOERR;
    }
    auto* array = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
    void* base = raft_malloc(body->empty() ? 1 : body->size());
    if (array == nullptr || base == nullptr) {
      raft_free(array);
      raft_free(base);
      return RAFT_NOMEM;
    }
    if (!body->empty()) std::memcpy(base, body->data(), body->size());
    array[0].base = base;
    array[0].len = body->size();
    *bufs = array;
    *n = 1;
    return 0;
  }

  static int FsmSnapshotFinalize(raft_fsm* fsm, raft_buffer** bufs, unsigned* n) {
    Impl* self = Of(fsm);
    if (*bufs != nullptr) {
      for (unsigned i = 0; i < *n; i++) raft_free((*bufs)[i].base);
      raft_free(*bufs);
    }
    *bufs = nullptr;
    *n = 0;
    self->pending_snapshot.reset();
    return 0;
  }

  static int FsmRestore(raft_fsm* fsm, raft_buffer* buf) {
    Impl* self = Of(fsm);
    self->RunDeferredApplies();
    auto err = self->sm->Restore(std::string_view(static_cast<const char*>(buf->base), buf->len));
    if (err) {
      core::Log("raft: restoring snapshot: " + err.message());
      return RAFT_MALFORMED;  // libraft keeps and frees the buffer
    }
    raft_free(buf->base);
    return 0;
  }

  // ---- instance lifecycle (loop thread) ----

  int InitInstance() {
    std::memset(&fsm, 0, sizeof fsm);
    fsm.version = 3;
    fsm.data = this;
    fsm.apply = &Impl::FsmApply;
    fsm.snapshot = &Impl::FsmSnapshot;
    fsm.restore = &Impl::FsmRestore;
    fsm.snapshot_finalize = &Impl::FsmSnapshotFinalize;
    fsm.snapshot_async = &Impl::FsmSnapshotAsync;
    int rv = raft_init(&r, rio->io(), &fsm, self_id, self_address.c_str());
    if (rv != 0) return rv;
    r.data = this;
    raft_set_election_timeout(&r, config.election_timeout_ms);
    raft_set_heartbeat_timeout(&r, config.heartbeat_timeout_ms);
    raft_set_snapshot_threshold(&r, config.snapshot_interval_ms > 0 ? kNoSnapshot : config.snapshot_threshold);
    raft_set_snapshot_trailing(&r, config.snapshot_trailing);
    raft_set_pre_vote(&r, config.pre_vote);
    live = true;
    return 0;
  }

  void CloseInstance(std::function<void()> then) {
    RunDeferredApplies();
    live = false;
    if (!queued_applies.empty()) FlushApplies();  // fails them: the instance is gone
    FailReads(ErrRaftShutdown());
    FailWaiters(0, UINT64_MAX, ErrRaftShutdown());
    auto* cb_then = new std::function<void()>(std::move(then));
    r.data = cb_then;
    raft_close(&r, [](struct raft* raft) {
      auto* fn = static_cast<std::function<void()>*>(raft->data);
      (*fn)();
      delete fn;
    });
  }

  static void OnCheck(uv_check_t* handle) {
    auto* self = static_cast<Impl*>(handle->data);
    self->RunDeferredApplies();
    self->Refresh();
    self->CheckWaiters();
    self->SettleReads();
  }

  void Refresh() {
    if (!live) return;
    View v;
    switch (raft_state(&r)) {
      case RAFT_FOLLOWER:
        v.state = State::kFollower;
        break;
      case RAFT_CANDIDATE:
        v.state = State::kCandidate;
        break;
      case RAFT_LEADER:
        v.state = State::kLeader;
        break;
      default:
        v.state = State::kUnavailable;
    }
    raft_id leader_id = 0;
    const char* leader_address = nullptr;
    raft_leader(&r, &leader_id, &leader_address);
    if (leader_id != 0 && leader_address != nullptr) {
      auto name = DecodeServerAddress(leader_address, leader_id);
      v.leader_id = name.id;
      v.leader_address = name.address;
    }
    v.current_term = r.current_term;
    v.last_index = raft_last_index(&r);
    v.commit_index = r.commit_index;
    v.last_applied = raft_last_applied(&r);
    for (unsigned i = 0; i < r.configuration.n; i++) {
      const auto& s = r.configuration.servers[i];
      auto name = DecodeServerAddress(s.address, s.id);
      v.configuration.push_back(Member{name.id, name.address, RoleFromRaft(s.role), s.id});
    }
    v.configuration_index = std::max(r.configuration_index, r.configuration_uncommitted_index);
    bool leader = v.state == State::kLeader;
    {
      std::lock_guard lock(view_mu);
      current = std::move(v);
    }
    if (leader != was_leader) {
      was_leader = leader;
      mailbox->Put(leader);
    }
    CheckRemoved();
  }

  // libraft makes a leader that removed itself step down and leaves every removed node running;
  // a removed node has no part in the Colony any more, so its instance is shut down (the store
  // stays open until Shutdown).
  void CheckRemoved() {
    if (self_closing) return;
    // Only a configuration with no uncommitted successor is known to be committed.
    if (r.configuration_index == 0 || r.configuration_uncommitted_index != 0) return;
    bool member = false;
    for (unsigned i = 0; i < r.configuration.n; i++) member = member || r.configuration.servers[i].id == self_id;
    if (member) {
      was_member = true;
      return;
    }
    // A joining node can hold a committed configuration from before its addition (an installed
    // snapshot); only a node that was a member has been removed.
    if (!was_member) return;
    core::Log("raft: this node was removed from the configuration; shutting down");
    self_closing = true;
    loop.Post([this] {
      if (!live) return;
      CloseInstance([this] {
        self_closing = false;
        MarkShutdown();
        if (after_self_close) std::exchange(after_self_close, nullptr)();
      });
    });
  }

  // The view of an instance that has stopped.
  void MarkShutdown() {
    {
      std::lock_guard vlock(view_mu);
      current.state = State::kShutdown;
      current.leader_id.clear();
      current.leader_address.clear();
    }
    if (was_leader) {
      was_leader = false;
      mailbox->Put(false);
    }
  }

  core::Error CheckPrevIndex(std::uint64_t prev_index) {
    std::uint64_t latest = std::max(r.configuration_index, r.configuration_uncommitted_index);
    if (prev_index != 0 && prev_index != latest) {
      return core::Error::New("configuration changed since " + std::to_string(prev_index) + " (latest is " +
                              std::to_string(latest) + ")");
    }
    return core::Error();
  }
};

namespace {

struct BarrierReq {
  struct raft_barrier req;
  Consensus::Impl* impl;
  std::uint64_t term = 0;  // the leader's term when the barrier was appended
  ErrPromise done;
};

struct ChangeReq {
  struct raft_change req;
  Consensus::Impl* impl;
  ErrPromise done;
  RaftId id = 0;
  int role = RAFT_VOTER;
};

// Completes a change request: its promise gets the status, and the request is freed.
void FinishChange(struct raft_change* creq, int status) {
  auto* c = static_cast<ChangeReq*>(creq->data);
  if (status != 0) {
    c->done->set_value(CodeError(status, nullptr));
  } else {
    c->done->set_value(true);
  }
  delete c;
}

struct TransferReq {
  struct raft_transfer req;
  Consensus::Impl* impl;
  ErrPromise done;
  RaftId target = 0;
};


core::Error AsError(const core::Result<bool>& r) { return r.ok() ? core::Error() : r.error(); }

}  // namespace

Consensus::Consensus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->mailbox = &mailbox_; }

Consensus::~Consensus() { (void)Shutdown(); }  // a caller that cares has shut down already

core::Result<std::unique_ptr<Consensus>> Consensus::Start(const ConsensusConfig& config, StateMachine* fsm,
                                                           std::unique_ptr<RaftStore> store,
                                                           std::unique_ptr<SnapshotStore> snapshots,
                                                           std::unique_ptr<Transport> transport) {
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->sm = fsm;
  impl->store = std::move(store);
  impl->snapshots = std::move(snapshots);
  impl->transport = std::move(transport);
  impl->self_id = RaftIdFor(config.node_id);
  impl->self_address = EncodeServerAddress(config.node_id, config.address);
  impl->rio = std::make_unique<RaftIo>(&impl->loop, impl->store.get(), impl->snapshots.get(), impl->transport.get());
  std::unique_ptr<Consensus> c(new Consensus(std::move(impl)));
  Impl* p = c->impl_.get();
  p->rio->OnAppendDone([p] { p->OnAppendDone(); });
  p->loop.Start();
  p->next_probe_seq = std::random_device{}();
  p->next_probe_seq <<= 32;
  p->transport->AttachProbes([p](raft_id from, const std::string& from_address, const ReadProbe& probe) {
    p->loop.Post([p, from, from_address, probe] { p->OnProbe(from, from_address, probe); });
  });
  core::Error failure;
  std::promise<void> settled;
  auto settled_future = settled.get_future();
  p->loop.Post([&] {
    int rv = p->InitInstance();
    if (rv != 0) {
      failure = CodeError(rv, raft_errmsg(&p->r));
      settled.set_value();
      return;
    }
    rv = raft_start(&p->r);
    if (rv != 0) {
      failure = CodeError(rv, raft_errmsg(&p->r));
      p->CloseInstance([&] { settled.set_value(); });
      return;
    }
    uv_check_init(p->loop.uv(), &p->check);
    p->check.data = p;
    uv_check_start(&p->check, &Impl::OnCheck);
    p->check_started = true;
    if (p->config.snapshot_interval_ms > 0) {
      uv_timer_init(p->loop.uv(), &p->snapshot_timer);
      p->snapshot_timer.data = p;
      uv_timer_start(&p->snapshot_timer, &Impl::OnSnapshotTimer, p->config.snapshot_interval_ms, p->config.snapshot_interval_ms);
      p->snapshot_timer_started = true;
    }
    p->Refresh();
    settled.set_value();
  });
  settled_future.wait();
  if (failure) {
    std::lock_guard lock(p->shutdown_mu);
    p->shut = true;
    p->transport->AttachProbes(nullptr);
    p->loop.Stop();
    p->transport->Close();
    (void)p->store->Close();
    return failure;
  }
  return c;
}

core::Error Consensus::Bootstrap(const std::vector<Member>& members) {
  auto r = impl_->Submit<bool>(std::chrono::seconds(30), [p = impl_.get(), members](ErrPromise done) {
    if (p->r.current_term != 0 || raft_last_index(&p->r) != 0) {
      done->set_value(core::Error::New(raft_strerror(RAFT_CANTBOOTSTRAP)));
      return;
    }
    raft_configuration conf;
    raft_configuration_init(&conf);
    for (const auto& m : members) {
      RaftId id = m.raft_id != 0 ? m.raft_id : RaftIdFor(m.id);
      int rv = raft_configuration_add(&conf, id, EncodeServerAddress(m.id, m.address).c_str(), RaftRole(m.role));
      if (rv != 0) {
        raft_configuration_close(&conf);
        done->set_value(CodeError(rv, nullptr));
        return;
      }
    }
    // libraft bootstraps only an instance that has not started: restart the (empty) instance
    // around the bootstrap.
    p->CloseInstance([p, conf, done]() mutable {
      core::Error failure;
      int rv = p->InitInstance();
      if (rv == 0) {
        rv = raft_bootstrap(&p->r, &conf);
        if (rv != 0) failure = CodeError(rv, raft_errmsg(&p->r));
        int start = raft_start(&p->r);
        if (start != 0 && !failure) failure = CodeError(start, raft_errmsg(&p->r));
      } else {
        failure = CodeError(rv, raft_errmsg(&p->r));
      }
      raft_configuration_close(&conf);
      p->Refresh();
      if (failure) {
        done->set_value(failure);
      } else {
        done->set_value(true);
      }
    });
  });
  return AsError(r);
}

core::Result<std::any> Consensus::Apply(std::string command, std::chrono::milliseconds timeout) {
  auto shared = std::make_shared<std::string>(std::move(command));
  return impl_->Submit<std::any>(timeout, [p = impl_.get(), shared](auto done) { p->QueueApply(std::move(*shared), done); });
}

core::Error Consensus::Barrier(std::chrono::milliseconds timeout) {
  auto r = impl_->Submit<bool>(timeout, [p = impl_.get()](ErrPromise done) {
    auto* req = new BarrierReq{};
    req->impl = p;
    req->term = p->r.current_term;
    req->done = done;
    req->req.data = req;
    int rv = raft_barrier(&p->r, &req->req, [](struct raft_barrier* breq, int status) {
      auto* b = static_cast<BarrierReq*>(breq->data);
      if (status != 0) {
        b->done->set_value(CodeError(status, nullptr));
      } else {
        // An entry of this leader's term is committed: later reads of the term may be probed.
        Consensus::Impl* p = b->impl;
        if (p->live && raft_state(&p->r) == RAFT_LEADER && p->r.current_term == b->term) p->read_term = b->term;
        b->done->set_value(true);
      }
      delete b;
    });
    if (rv != 0) {
      done->set_value(CodeError(rv, nullptr));
      delete req;
    }
  });
  return AsError(r);
}

core::Error Consensus::ConfirmLeadership(std::chrono::milliseconds timeout) {
  const auto began = std::chrono::steady_clock::now();
  const auto window = std::min(timeout, std::chrono::milliseconds(impl_->config.election_timeout_ms));
  auto r = impl_->Submit<bool>(timeout, [p = impl_.get(), window](ErrPromise done) { p->StartReadRound(done, window); });
  if (r.ok()) return core::Error();
  if (!core::Is(r.error(), ErrProbesUnusable())) return r.error();
  auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  return Barrier(std::max(left, std::chrono::milliseconds(1)));
}

core::Error Consensus::AddMember(const std::string& id, const std::string& address, Role role,
                                 std::uint64_t prev_index, std::chrono::milliseconds timeout) {
  auto r = impl_->Submit<bool>(timeout, [p = impl_.get(), id, address, role, prev_index](ErrPromise done) {
    if (raft_state(&p->r) != RAFT_LEADER) {
      done->set_value(ErrRaftNotLeader());
      return;
    }
    if (auto err = p->CheckPrevIndex(prev_index)) {
      done->set_value(err);
      return;
    }
    RaftId rid = RaftIdFor(id);
    const raft_server* existing = nullptr;
    for (unsigned i = 0; i < p->r.configuration.n; i++) {
      const auto& s = p->r.configuration.servers[i];
      auto name = DecodeServerAddress(s.address, s.id);
      if (auto err = CheckNoCollision(id, name.id)) {
        done->set_value(err);
        return;
      }
      if (s.id == rid) existing = &s;
    }
    int want = RaftRole(role);
    if (existing != nullptr && existing->role == want) {
      done->set_value(true);
      return;
    }
    auto assign = [](ChangeReq* c) {
      int rv = raft_assign(&c->impl->r, &c->req, c->id, c->role, &FinishChange);
      if (rv != 0) {
        c->done->set_value(CodeError(rv, raft_errmsg(&c->impl->r)));
        delete c;
      }
    };
    auto* req = new ChangeReq{};
    req->impl = p;
    req->done = done;
    req->id = rid;
    req->role = want;
    req->req.data = req;
    if (existing != nullptr) {
      assign(req);
      return;
    }
    int rv = raft_add(&p->r, &req->req, rid, EncodeServerAddress(id, address).c_str(), [](raft_change* creq, int status) {
      auto* c = static_cast<ChangeReq*>(creq->data);
      if (status != 0) {
        c->done->set_value(CodeError(status, nullptr));
        delete c;
        return;
      }
      if (c->role == RAFT_SPARE) {
        c->done->set_value(true);
        delete c;
        return;
      }
      // A fresh request for the second change: libraft is done with the first.
      auto* next = new ChangeReq{};
      next->impl = c->impl;
      next->done = c->done;
      next->id = c->id;
      next->role = c->role;
      next->req.data = next;
      delete c;
      int rv2 = raft_assign(&next->impl->r, &next->req, next->id, next->role, &FinishChange);
      if (rv2 != 0) {
        next->done->set_value(CodeError(rv2, raft_errmsg(&next->impl->r)));
        delete next;
      }
    });
    if (rv != 0) {
      done->set_value(CodeError(rv, raft_errmsg(&p->r)));
      delete req;
    }
  });
  return AsError(r);
}

core::Error Consensus::RemoveMember(const std::string& id, std::uint64_t prev_index, std::chrono::milliseconds timeout) {
  auto r = impl_->Submit<bool>(timeout, [p = impl_.get(), id, prev_index](ErrPromise done) {
    if (raft_state(&p->r) != RAFT_LEADER) {
      done->set_value(ErrRaftNotLeader());
      return;
    }
    if (auto err = p->CheckPrevIndex(prev_index)) {
      done->set_value(err);
      return;
    }
    auto* req = new ChangeReq{};
    req->impl = p;
    req->done = done;
    req->req.data = req;
    int rv = raft_remove(&p->r, &req->req, RaftIdFor(id), &FinishChange);
    if (rv != 0) {
      done->set_value(CodeError(rv, raft_errmsg(&p->r)));
      delete req;
    }
  });
  return AsError(r);
}

core::Error Consensus::TransferLeadership(const std::string& id, std::chrono::milliseconds timeout) {
  auto r = impl_->Submit<bool>(timeout, [p = impl_.get(), id](ErrPromise done) {
    auto* req = new TransferReq{};
    req->impl = p;
    req->done = done;
    req->target = id.empty() ? 0 : RaftIdFor(id);
    req->req.data = req;
    int rv = raft_transfer(&p->r, &req->req, req->target, [](struct raft_transfer* treq) {
      auto* t = static_cast<TransferReq*>(treq->data);
      raft_id leader = 0;
      const char* address = nullptr;
      raft_leader(&t->impl->r, &leader, &address);
      bool moved = t->target != 0 ? leader == t->target : (leader != 0 && leader != t->impl->self_id);
      if (moved) {
        t->done->set_value(true);
      } else {
        t->done->set_value(core::Error::New("leadership transfer did not complete"));
      }
      delete t;
    });
    if (rv != 0) {
      done->set_value(CodeError(rv, raft_errmsg(&p->r)));
      delete req;
    }
  });
  return AsError(r);
}

View Consensus::view() const {
  std::lock_guard lock(impl_->view_mu);
  return impl_->current;
}

core::Error Consensus::Shutdown() {
  Impl* p = impl_.get();
  std::lock_guard lock(p->shutdown_mu);
  if (p->shut) return core::Error();
  p->shut = true;
  p->transport->AttachProbes(nullptr);
  std::promise<void> closed;
  auto closed_future = closed.get_future();
  bool posted = p->loop.Post([p, &closed] {
    auto finish = [p, &closed] {
      if (p->check_started) {
        uv_check_stop(&p->check);
        uv_close(reinterpret_cast<uv_handle_t*>(&p->check), nullptr);
        p->check_started = false;
      }
      if (p->snapshot_timer_started) {
        uv_timer_stop(&p->snapshot_timer);
        uv_close(reinterpret_cast<uv_handle_t*>(&p->snapshot_timer), nullptr);
        p->snapshot_timer_started = false;
      }
      p->MarkShutdown();
      closed.set_value();
    };
    if (p->live) {
      p->CloseInstance(finish);
    } else if (p->self_closing) {
      p->after_self_close = finish;
    } else {
      finish();
    }
  });
  if (posted) closed_future.wait();
  mailbox_.Close();
  p->loop.Stop();
  p->transport->Close();
  return p->store->Close();
}

}  // namespace varnel::raft
