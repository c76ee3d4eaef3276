/*
 * Builds a Raft node from its configuration and turns calls on it into work for the consensus
 * instance or the state machine. New opens the log store, the snapshot store and the transport,
 * hands all three to the consensus instance, and only then sets up the shared read barrier and the
 * leadership watcher, since both call into that instance. Writes travel through the consensus log
 * and come back through FsmAdapter as the state machine's result. Leader reads check the role,
 * wait for the barrier and then read the local state machine, while the Local reads go to it
 * directly.
 */
#include "internal/raft/node.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <typeinfo>

#include "internal/core/clock.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

#include "internal/raft/raft_io.h"
#include "internal/raft/raft_store.h"
#include "internal/raft/read_barrier.h"
#include "internal/raft/snapshot_store.h"
#include "internal/raft/stream.h"
#include "internal/raft/tls_transport.h"
#include "internal/raft/transport.h"

namespace varnel::raft {

namespace {

constexpr auto kStoreLockWait = std::chrono::seconds(10);

// Collects a snapshot body in memory for libraft, which ships and stores it itself.
class MemorySink : public SnapshotSink {
 public:
  core::Error Write(std::string_view data) override {
    // A body may arrive in several pieces; they are joined in call order.
    body_.append(data);
    return core::Error();
  }
  core::Error Close() override { return core::Error(); }
  // Drops what was collected, so that a cancelled snapshot leaves no partial body behind.
  void Cancel() override { body_.clear(); }
  // Stays at its defaults: only the body is handed on to libraft.
  const SnapshotMeta& meta() const override { return meta_; }
  std::string& body() { return body_; }

 private:
  SnapshotMeta meta_;
  std::string body_;
};

// Holds a snapshot of the state machine until libraft asks for its body, which keeps taking the
// snapshot apart from serializing it.
class FsmSnapshotHandle : public StateMachine::Snapshot {
 public:
  explicit FsmSnapshotHandle(std::unique_ptr<FSMSnapshot> snapshot) : snapshot_(std::move(snapshot)) {}
  core::Result<std::string> Persist() override {
    MemorySink sink;
    // On failure the partial body dies with the sink, and the caller gets only the error.
    if (auto err = snapshot_->Persist(sink)) return err;
    // body() returns a reference, so without the move the whole snapshot would be copied.
    return std::move(sink.body());
  }

 private:
  std::unique_ptr<FSMSnapshot> snapshot_;
};

// The state machine as libraft's loop drives it.
class FsmAdapter : public StateMachine {
 public:
  explicit FsmAdapter(FSM* fsm) : fsm_(fsm) {}
  // The result travels through libraft as a std::any; Node::Apply casts it back to FSMApplyResult.
  std::any Apply(std::uint64_t index, std::string_view command) override { return fsm_->Apply(index, command); }
  std::unique_ptr<Snapshot> TakeSnapshot() override { return std::make_unique<FsmSnapshotHandle>(fsm_->Snapshot()); }
  core::Error Restore(std::string_view body) override { return fsm_->Restore(body); }

 private:
  // Not owned. Node declares fsm_ before adapter_ and consensus_, and members are destroyed in
  // reverse order, so the state machine outlives both of its users.
  FSM* fsm_;
};

// Shared by HasExistingState and New, so that both look at the same raft.db and wait equally long
// for its lock.
core::Result<std::unique_ptr<RaftStore>> OpenStore(const Config& c, std::chrono::milliseconds wait) {
  std::string path = c.DataDir + "/raft.db";
  StoreOptions options;
  options.lock_wait = wait;
  auto store = RaftStore::Open(path, options);
  if (!store.ok()) return core::Wrap("raft: opening log store " + path, store.error());
  return store;
}

const char* StateName(State s) {
  switch (s) {
    case State::kFollower:
      return "Follower";
    case State::kCandidate:
      return "Candidate";
    case State::kLeader:
      return "Leader";
    case State::kShutdown:
      return "Shutdown";
    default:
      return "Unknown";
  }
}

// The switch has no default, so a compiler can warn when a Role is added without a name; a value
// outside the enum falls through to "Unknown".
const char* SuffrageName(Role r) {
  switch (r) {
    case Role::kVoter:
      return "Voter";
    case Role::kStandby:
      return "Nonvoter";
    case Role::kSpare:
      return "Staging";
  }
  return "Unknown";
}

// Checks the settings before opening a listener, so a bad certificate or address fails without
// taking the port. The transport then owns the stream layer.
core::Result<std::unique_ptr<Transport>> NewTransport(const Config& c) {
  // Peers dial back the address this node advertises; an unspecified host would advertise an
  // address nobody can reach, in TLS mode as much as in plain mode.
  if (c.TLSEnabled()) {
    auto tls = NewTLSConfig(c.TLSCert, c.TLSKey, c.TLSCA);
    if (!tls.ok()) return tls.error();
    if (auto err = CheckAdvertisable(c.BindAddr)) return core::Wrap("raft: creating TLS listener", err);
    auto layer = NewTLSStreamLayer(c.BindAddr, *tls);
    if (!layer.ok()) return layer.error();
    return std::make_unique<Transport>(std::move(*layer));
  }
  // Parsed first so that a malformed address gets its own error, distinct from one that is well
  // formed but cannot be advertised.
  if (auto hp = addrpolicy::SplitHostPort(c.BindAddr); !hp.ok()) return core::Wrap("raft: resolving bind addr", hp.error());
  if (auto err = CheckAdvertisable(c.BindAddr)) return core::Wrap("raft: creating transport", err);
  auto layer = NewTcpStreamLayer(c.BindAddr);
  if (!layer.ok()) return core::Wrap("raft: creating transport", layer.error());
  return std::make_unique<Transport>(std::move(*layer));
}

}  // namespace

const core::Error& ErrNotLeader() {
  // One object for the whole process, built on first use (thread-safe for a local static), which
  // lets callers recognise the error by identity.
  static const core::Error err = core::Error::Sentinel("raft: this node is not the leader");
  return err;
}

core::Error translateMembershipErr(const core::Error& err) {
  // An Error that tests false means success and passes through untouched.
  if (!err) return err;
  if (core::Is(err, ErrRaftNotLeader()) || core::Is(err, ErrRaftLeadershipLost()) || core::Is(err, ErrNotLeader())) {
    // The sentinel replaces the whole chain, so any context wrapped around the refusal is dropped
    // here.
    return ErrNotLeader();
  }
  return err;
}

core::Result<bool> HasExistingState(const Config& config) {
  auto c = config.withDefaults();
  if (!c.ok()) return c.error();
  struct stat st;
  std::string path = c->DataDir + "/raft.db";
  // Looks for the file before opening the store, so a fresh node gets its answer without touching
  // a database. A missing data directory also gives ENOENT and counts as no state; other failures,
  // such as a denied permission, are errors and not a "no".
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return core::PathError("stat", path, errno);
  }
  // Both stores belong to local variables and are released on return, so New can open the same
  // files afterwards.
  auto store = OpenStore(*c, kStoreLockWait);
  if (!store.ok()) return store.error();
  auto snaps = SnapshotStore::Open(c->DataDir, 2);
  if (!snaps.ok()) return core::Wrap("raft: creating snapshot store", snaps.error());
  std::string error;
  // Failure comes back through the string, so the returned flag counts only when that string is
  // empty.
  bool has = RaftIo::HasState(store->get(), snaps->get(), &error);
  if (!error.empty()) return core::Error::New("raft: checking existing state: " + error);
  return has;
}

// Any early return destroys the half-built node; Shutdown copes with that because it checks for a
// null consensus_.
core::Result<std::unique_ptr<Node>> Node::New(const Config& config) {
  auto c = config.withDefaults();
  if (!c.ok()) return c.error();
  if (auto err = core::MakeDirs(c->DataDir, 0700)) return core::Wrap("raft: creating data dir", err);
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Node> node(new Node);
  node->config_ = *c;
  node->fsm_ = NewFSM();
  node->adapter_ = std::make_unique<FsmAdapter>(node->fsm_.get());

  auto store = OpenStore(*c, kStoreLockWait);
  if (!store.ok()) return store.error();
  auto snaps = SnapshotStore::Open(c->DataDir, 2);
  if (!snaps.ok()) return core::Wrap("raft: creating snapshot store", snaps.error());
  auto transport = NewTransport(*c);
  if (!transport.ok()) return transport.error();

  ConsensusConfig cc;
  cc.node_id = c->NodeID;
  cc.address = c->BindAddr;
  // The node's one-second heartbeat timeout is libraft's election timeout; libraft's own
  // heartbeat is the leader's send interval within it.
  cc.election_timeout_ms = c->FastElectionTiming ? 250 : 1000;
  cc.heartbeat_timeout_ms = c->FastElectionTiming ? 25 : 100;
  cc.snapshot_threshold = 8192;
  cc.snapshot_trailing = 10240;
  cc.snapshot_interval_ms = 120000;
  cc.pre_vote = true;
  // The instance takes over the store, the snapshots and the transport, but only borrows the
  // adapter, which must therefore stay alive as long as the instance.
  auto consensus = Consensus::Start(cc, node->adapter_.get(), std::move(*store), std::move(*snaps), std::move(*transport));
  if (!consensus.ok()) return core::Wrap("raft: creating raft instance", consensus.error());
  node->consensus_ = std::move(*consensus);
  // Captures the plain pointer, which stays valid when the returned unique_ptr is moved. Each
  // confirmation runs with the default timeout of five seconds.
  node->reads_ = std::make_unique<ReadBarrier>([n = node.get()] { return n->ConfirmLeadership(); });
  // Comes last because the new thread may use consensus_ at once.
  node->StartWatcher();
  return node;
}

Node::~Node() { (void)Shutdown(); }  // a caller that cares has shut down already

core::Error Node::Bootstrap() {
  return consensus_->Bootstrap({Member{config_.NodeID, config_.BindAddr, Role::kVoter, 0}});
}

core::Error Node::Shutdown() {
  // The exchange lets exactly one caller do the work. Others return success immediately, even
  // while the first is still stopping. The flag is also set before the watcher is woken, so the
  // watcher finds Stopped() true.
  if (shutdown_.exchange(true)) return core::Error();
  // True when New failed before the instance started, in which case no watcher exists either.
  if (!consensus_) return core::Error();
  // Wakes the watcher; a commit it has in flight fails with the instance's shutdown below.
  consensus_->leadership().Close();
  auto err = consensus_->Shutdown();
  // Joined only after the instance has stopped; joining earlier could leave this call waiting on a
  // commit still in flight.
  if (watcher_.joinable()) watcher_.join();
  return err;
}

// The role at the moment of the call; it can change before the caller acts on it, so leader reads
// also need the barrier.
bool Node::IsLeader() const { return consensus_->view().state == State::kLeader; }

std::string Node::RoleName() const { return StateName(consensus_->view().state); }

// An ok result means the command was applied, not that it was accepted: a refusal by the state
// machine arrives in the result's Error field, which callers must check.
core::Result<FSMApplyResult> Node::Apply(const std::string& data, std::chrono::milliseconds timeout) {
  auto r = consensus_->Apply(data, timeout);
  if (!r.ok()) return translateMembershipErr(r.error());
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, which leads to
  // the error below.
  if (auto* result = std::any_cast<FSMApplyResult>(&*r)) return std::move(*result);
  return core::Error::New(std::string("raft: unexpected FSM response type ") + (*r).type().name());
}

std::string Node::LeaderHint() const { return consensus_->view().leader_address; }

raft::Status Node::GetStatus() const {
  // One view supplies the role, leader, members and last index, so these belong together. The
  // state machine's values are read afterwards, one by one, and can already reflect a later entry.
  auto v = consensus_->view();
  raft::Status s;
  s.LeaderID = v.leader_id;
  for (const auto& m : v.configuration) s.Servers.push_back(ServerInfo{m.id, m.address, SuffrageName(m.role)});
  s.IsLeader = v.state == State::kLeader;
  s.NodeID = config_.NodeID;
  s.LastLogIndex = v.last_index;
  s.AppliedIndex = fsm_->AppliedIndex();
  s.RaftState = StateName(v.state);
  s.StateDigest = fsm_->StateDigest();
  s.PreferredLeaderID = config_.PreferredLeaderID;
  s.ColonyID = fsm_->ColonyID();
  s.ColonyEpoch = fsm_->ColonyEpoch();
  return s;
}

core::Error Node::AddVoter(const std::string& id, const std::string& address, std::uint64_t prev_index,
                           std::chrono::milliseconds timeout) {
  return translateMembershipErr(consensus_->AddMember(id, address, Role::kVoter, prev_index, timeout));
}

// Adds the member as a standby, which GetStatus reports as "Nonvoter".
core::Error Node::AddNonvoter(const std::string& id, const std::string& address, std::uint64_t prev_index,
                              std::chrono::milliseconds timeout) {
  return translateMembershipErr(consensus_->AddMember(id, address, Role::kStandby, prev_index, timeout));
}

core::Error Node::RemoveServer(const std::string& id, std::uint64_t prev_index, std::chrono::milliseconds timeout) {
  return translateMembershipErr(consensus_->RemoveMember(id, prev_index, timeout));
}

core::Error Node::ConfirmLeadership(std::chrono::milliseconds timeout) {
  if (consensus_->view().state != State::kLeader) return ErrNotLeader();
  auto err = consensus_->ConfirmLeadership(timeout);
  if (!err) return err;
  // Wider than translateMembershipErr: a shutdown or an enqueue timeout also means that leadership
  // was not confirmed, and a reader is told the same thing for each.
  if (core::Is(err, ErrRaftNotLeader()) || core::Is(err, ErrRaftLeadershipLost()) || core::Is(err, ErrRaftShutdown()) ||
      core::Is(err, ErrEnqueueTimeout())) {
    return ErrNotLeader();
  }
  return err;
}

// T appears only in the return type, so callers must name it. The read runs strictly after the
// barrier; running it earlier could return state from before leadership was confirmed.
template <class T, class F>
core::Result<T> Node::LeaderRead(F read) {
  // A follower refuses at once; only a node that believes it leads waits for the shared barrier.
  if (!IsLeader()) return ErrNotLeader();
  if (auto err = reads_->Wait()) return err;
  return read();
}

// The lambda may capture by reference because LeaderRead calls it before returning. The other
// leader reads follow the same pattern.
core::Result<Record<v1::VMDefinition>> Node::GetVM(const std::string& id) {
  return LeaderRead<Record<v1::VMDefinition>>([&] { return fsm_->VM(id); });
}
core::Result<std::vector<Record<v1::VMDefinition>>> Node::ListVMs() {
  return LeaderRead<std::vector<Record<v1::VMDefinition>>>([&] { return fsm_->ListVMs(); });
}
core::Result<Record<v1::NetworkDefinition>> Node::GetNetwork(const std::string& id) {
  return LeaderRead<Record<v1::NetworkDefinition>>([&] { return fsm_->Network(id); });
}
core::Result<std::vector<Record<v1::NetworkDefinition>>> Node::ListNetworks() {
  return LeaderRead<std::vector<Record<v1::NetworkDefinition>>>([&] { return fsm_->ListNetworks(); });
}
core::Result<Record<v1::JailDefinition>> Node::GetJail(const std::string& id) {
  return LeaderRead<Record<v1::JailDefinition>>([&] { return fsm_->Jail(id); });
}
core::Result<std::vector<Record<v1::JailDefinition>>> Node::ListJails() {
  return LeaderRead<std::vector<Record<v1::JailDefinition>>>([&] { return fsm_->ListJails(); });
}
core::Result<std::vector<Record<v1::ApiKey>>> Node::ListAPIKeys() {
  return LeaderRead<std::vector<Record<v1::ApiKey>>>([&] { return fsm_->ListAPIKeys(); });
}
core::Result<std::shared_ptr<const StateSnapshot>> Node::ExportState() {
  return LeaderRead<std::shared_ptr<const StateSnapshot>>([&] { return fsm_->ExportState(); });
}
core::Result<AuthorizationUseAnswer> Node::AuthorizationUse(const std::string& authorization_id) {
  return LeaderRead<AuthorizationUseAnswer>([&] { return fsm_->AuthorizationUse(authorization_id); });
}

bool JoinWindowLive(const v1::ColonyJoinWindow& window, std::int64_t now_unix) {
  // The end is exclusive: with an expiry of 1000, the window is live at 999 and closed at 1000.
  return window.enabled() && now_unix < window.expires_at_unix();
}

// The Local reads skip both role check and barrier, so on a node that lags they can miss entries
// the leader has already applied.
std::vector<Record<v1::VMDefinition>> Node::ListVMsLocal() const { return fsm_->ListVMs(); }
std::vector<Record<v1::NetworkDefinition>> Node::ListNetworksLocal() const { return fsm_->ListNetworks(); }
std::vector<Record<v1::JailDefinition>> Node::ListJailsLocal() const { return fsm_->ListJails(); }
Record<v1::PendingJoinRequest> Node::GetPendingJoinRequestLocal(const std::string& request_id) const {
  return fsm_->PendingJoinRequest(request_id);
}
std::vector<Record<v1::PendingJoinRequest>> Node::ListPendingJoinRequestsLocal() const {
  // Rounds down to whole seconds, so 1000.9 is compared as 1000.
  const auto now = std::chrono::floor<std::chrono::seconds>(core::SystemClock().Now());
  return fsm_->ListPendingJoinRequests(now.time_since_epoch().count());
}
RestartLeaseAnswer Node::RestartLeaseStateLocal(const std::string& service) const {
  return fsm_->RestartLeaseState(service);
}
std::pair<std::optional<v1::ColonyJoinWindow>, bool> Node::ColonyJoinWindowLocal() const {
  auto window = fsm_->ColonyJoinWindowState();
  // Worked out before the window is moved into the result. An expired or disabled window is still
  // returned, with false beside it; no window also gives false.
  bool live = window && JoinWindowLive(*window, static_cast<std::int64_t>(std::time(nullptr)));
  return {std::move(window), live};
}
Record<v1::ColonyDiskSize> Node::ColonyDiskSizeLocal() const { return fsm_->ColonyDiskSizeState(); }
std::vector<v1::TrustedPeer> Node::ListTrustedPeersLocal() const { return fsm_->ListTrustedPeers(); }
std::vector<v1::CertificateReservation> Node::ListCertificateReservationsLocal() const {
  return fsm_->ListCertificateReservations();
}
bool Node::TrustedPeerPinnedLocal(const std::string& node_id) const {
  for (const auto& peer : fsm_->ListTrustedPeers()) {
    if (peer.node_id() == node_id) return true;
  }
  return false;
}
std::pair<ColonyUpdateStateAnswer, bool> Node::ColonyUpdateStateLocal() const {
  auto state = fsm_->ColonyUpdateState();
  // The role is read after the state, so the two are not one atomic snapshot.
  return {std::move(state), IsLeader()};
}
core::Result<v1::ColonyUpdate> Node::ColonyUpdateByIDLocal(const std::string& operation_id) const {
  auto update = fsm_->ColonyUpdateByID(operation_id);
  // Absence is judged on this replica alone, so an update granted elsewhere but not yet applied
  // here is also reported as unknown.
  if (!update) {
    return core::Error::New("no controlled update with operation id " + core::Quote(operation_id) +
                            " has ever been granted on this node's view of replicated state");
  }
  return std::move(*update);
}
APIKeyValidation Node::ValidateAPIKeyHash(const std::string& hashed_key) const {
  auto match = fsm_->ValidateHash(hashed_key);
  // Whether authentication is on is reported even when no key matches, so the caller can tell an
  // unknown key from a Colony that requires none.
  return APIKeyValidation{match.key_id, match.role, match.found, fsm_->AuthEnabled()};
}

}  // namespace varnel::raft
