// The replicated state machine: the Colony's desired state in memory, changed only by committed
// log entries, each one serialized `Command`.
//
// Every node applies the same entries in the same order, so applying is deterministic: a handler
// reads nothing but the state and the command (no clock, no randomness, no host), and every time
// it stores comes from a field of the command.
//
// Stored records are shared and immutable: a change stores a new record in the old one's place and
// a removal takes the entry out of its map; no stored record is ever modified. Reads, apply results
// and snapshots therefore hand out the stored records themselves (`Record<T>`), and a holder may
// read one after the lock is released, at any later time.
//
// Every entry counts as applied: an entry that does not decode, a command without an operation and
// a refused command advance the applied index like any other. A refusal travels only as the
// `Error` text of the apply result and starts with the operation's name ("CreateVM: ...").
//
// Threads: one lock guards the whole store. `Apply`, `Snapshot` and `Restore` come from the
// consensus library's apply task, one call at a time; every read may come from any thread at any
// time and holds the lock only while it reads. `FSMSnapshot::Persist` runs without the lock.
//
// This header carries no consensus-library type: the node adapts the library's callbacks to these
// calls.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/internalpb/state.pb.h"
#include "internal/core/error.h"
#include "internal/raft/snapshot_writer.h"

namespace varnel::raft {

namespace v1 = ::varnel::internal::v1;

// A stored record, shared with the live state and never modified.
template <class T>
using Record = std::shared_ptr<const T>;

// The result of applying one log entry. A success sets at most one result record, except a rename,
// which sets both `VM` and `RenameResult`; a success may set none (purging an id that is not
// stored). A refusal sets only `Index` and `Error`.
struct FSMApplyResult {
  uint64_t Index = 0;  // the entry's log index, on every result
  Record<v1::VMDefinition> VM;
  Record<v1::NetworkDefinition> Network;
  Record<v1::ApiKey> ApiKey;
  Record<v1::JailDefinition> Jail;
  Record<v1::PendingJoinRequest> PendingJoinRequest;
  Record<v1::RestartLease> RestartLease;
  Record<v1::RestartRecord> RestartRecord;
  Record<v1::ColonyUpdate> ColonyUpdate;
  Record<v1::ColonyJoinWindow> ColonyJoinWindow;
  Record<v1::TrustedPeer> TrustedPeer;
  Record<v1::CertificateReservation> CertificateReservation;
  Record<v1::ColonyDiskSize> ColonyDiskSize;
  Record<v1::ColonyIdentity> ColonyIdentity;
  Record<v1::ColonyEpoch> ColonyEpoch;
  Record<v1::RenameVMIdentityResult> RenameResult;
  std::string Error;  // empty on success
};

// The Colony identity and epoch of a result; null, never a failure, when the result is null.
Record<v1::ColonyIdentity> GetColonyIdentity(const FSMApplyResult* result);
Record<v1::ColonyEpoch> GetColonyEpoch(const FSMApplyResult* result);

// The whole state at one moment, sharing its records with the live state. Each map lists its
// entries in ascending byte order of their keys; the migration maps of the snapshot record are
// never filled.
struct StateSnapshot {
  template <class T>
  using Entries = std::vector<std::pair<std::string, Record<T>>>;

  uint64_t last_index = 0;
  bool auth_enabled = false;
  Entries<v1::VMDefinition> vms;
  Entries<v1::NetworkDefinition> networks;
  Entries<v1::ApiKey> api_keys;
  Entries<v1::JailDefinition> jails;
  Entries<v1::PendingJoinRequest> pending_join_requests;
  Entries<v1::RestartLease> restart_leases;
  Entries<v1::RestartRecord> restart_records;
  Entries<v1::ColonyUpdate> colony_updates;
  Entries<v1::TrustedPeer> trusted_peers;
  Entries<v1::CertificateReservation> certificate_reservations;
  Record<v1::ColonyJoinWindow> colony_join_window;  // null when absent, likewise below
  Record<v1::ColonyDiskSize> colony_disk_size;
  Record<v1::ColonyIdentity> colony_identity;
  Record<v1::ColonyEpoch> colony_epoch;

  // The state as one record (a deep copy).
  v1::FSMSnapshotState ToProto() const;
  // The snapshot body: the wire form of ToProto(), nothing before or after it. An empty state
  // encodes to zero bytes. Fails only on a text that is not valid UTF-8.
  core::Result<std::string> Encode() const;
  // The state digest (statedigest::Of of ToProto(), computed without the copy).
  std::string Digest() const;
};

// A point-in-time copy of the state, written to the snapshot store later, without the lock.
class FSMSnapshot {
 public:
  explicit FSMSnapshot(std::shared_ptr<const StateSnapshot> state) : state_(std::move(state)) {}

  // Encodes the state and writes it to sink in one write, then closes the sink and returns what
  // closing returns. On an encoding or write failure the sink is cancelled and the failure
  // returned unchanged.
  core::Error Persist(SnapshotWriter& sink) const;
  void Release() {}

  const StateSnapshot& state() const { return *state_; }

 private:
  std::shared_ptr<const StateSnapshot> state_;
};

// The result of ValidateHash.
struct APIKeyMatch {
  std::string key_id;
  std::string role;
  bool found = false;
};

// The result of AuthorizationUse.
struct AuthorizationUseAnswer {
  std::string request_id;
  int64_t consumed_at_unix = 0;
  bool found = false;
};

// The result of RestartLeaseState: the held lease and the last completion of a service, each null
// when there is none.
struct RestartLeaseAnswer {
  Record<v1::RestartLease> lease;
  Record<v1::RestartRecord> record;
};

// The result of ColonyUpdateState, in copies: the active update, and the settled ones with the
// highest fence token first.
struct ColonyUpdateStateAnswer {
  std::optional<v1::ColonyUpdate> active;
  std::vector<v1::ColonyUpdate> settled;
};

class FSMStore;

class FSM {
 public:
  // An empty state: no records, no singletons, authentication off, applied index 0.
  FSM();
  ~FSM();
  FSM(const FSM&) = delete;
  FSM& operator=(const FSM&) = delete;

  // Applies the log entry at index with these data bytes. Never fails: a refusal is the result's
  // Error ("invalid command encoding: %v" for bytes that do not decode, "command has no op set"
  // for a command without an operation or with a guest-migration one, else the operation's own
  // text), and the applied index becomes index in every case.
  FSMApplyResult Apply(uint64_t index, std::string_view data);

  // A handle on the current state for the snapshot store; never fails.
  std::unique_ptr<FSMSnapshot> Snapshot() const;

  // Replaces the whole state, applied index included, with a snapshot body. Errors: the decoding
  // error, unchanged; the live state, the applied index and the digest are then untouched.
  // Entries of the migration maps are ignored; a map entry without a value restores as an empty
  // record under its key.
  core::Error Restore(std::string_view body);

  // The current state, sharing its records (the ExportState payload).
  std::shared_ptr<const StateSnapshot> SnapshotState() const;

  uint64_t AppliedIndex() const;
  // The digest of the current state: 64 lower-case hexadecimal characters. Never stale: it is
  // always the digest of the state that the last Apply or Restore left when the call began.
  // Computed on the first read after a change and kept until the next change, so applying costs
  // nothing for it; the computation runs outside the lock, on records that no change touches.
  std::string StateDigest() const;
  bool AuthEnabled() const;

  // VMs (null when absent); the list in ascending order of id.
  Record<v1::VMDefinition> VM(std::string_view id) const;
  std::vector<Record<v1::VMDefinition>> ListVMs() const;
  // Jails.
  Record<v1::JailDefinition> Jail(std::string_view id) const;
  std::vector<Record<v1::JailDefinition>> ListJails() const;
  // Networks; the list sorted by id in byte order.
  Record<v1::NetworkDefinition> Network(std::string_view id) const;
  std::vector<Record<v1::NetworkDefinition>> ListNetworks() const;
  // API keys sorted by id in byte order, and the key that carries a hash. Only a well-formed
  // hash (64 lower-case hexadecimal characters) ever matches; the match is exact.
  std::vector<Record<v1::ApiKey>> ListAPIKeys() const;
  APIKeyMatch ValidateHash(std::string_view hashed_key) const;
  // The Colony disk-size floor: the record (null when none was ever set) and its floor_mb (0 then).
  Record<v1::ColonyDiskSize> ColonyDiskSizeState() const;
  uint64_t ColonyDiskSizeFloorMB() const;

  // A join request whatever its status or expiry (null when absent). It carries the live second
  // PIN, which keeperd releases to the joining Comb that proves it holds the first code; the
  // first code itself is stored only as its hash.
  Record<v1::PendingJoinRequest> PendingJoinRequest(std::string_view request_id) const;
  // The pending requests that have not expired at now_unix (from this host's clock when not
  // given), sorted by request id, without their first code, second PIN or accepted code hash:
  // nothing that lists requests needs those. The one read of the state that looks at a clock.
  std::vector<Record<v1::PendingJoinRequest>> ListPendingJoinRequests(int64_t now_unix) const;
  // The request whose approval spent this join authorization, and when; not found for the empty
  // id. Of several such requests any one answers.
  AuthorizationUseAnswer AuthorizationUse(std::string_view authorization_id) const;
  // The state for the ExportState payload and the export archive: SnapshotState, except that join
  // requests carry no first code, second PIN or accepted code hash, which a restored Colony
  // (a new identity) has no use for and an archive file must not leak.
  std::shared_ptr<const StateSnapshot> ExportState() const;

  // The trust store and the certificate reservations, as copies sorted by node id and by
  // reservation id.
  std::vector<v1::TrustedPeer> ListTrustedPeers() const;
  std::vector<v1::CertificateReservation> ListCertificateReservations() const;

  // The Colony identity, epoch and join window, as copies; none (empty id, epoch 0) while not
  // recorded. An identity with an empty id and an epoch of 0 count as not recorded.
  std::optional<v1::ColonyIdentity> ColonyIdentityState() const;
  std::string ColonyID() const;
  std::optional<v1::ColonyEpoch> ColonyEpochState() const;
  uint64_t ColonyEpoch() const;
  std::optional<v1::ColonyJoinWindow> ColonyJoinWindowState() const;

  // The held restart lease and the last completion of a service.
  RestartLeaseAnswer RestartLeaseState(std::string_view service) const;
  // Controlled updates, as copies.
  ColonyUpdateStateAnswer ColonyUpdateState() const;
  std::optional<v1::ColonyUpdate> ColonyUpdateByID(std::string_view operation_id) const;

 private:
  mutable std::mutex mu_;
  std::unique_ptr<FSMStore> store_;
  uint64_t last_index_ = 0;
  uint64_t restores_ = 0;  // counts Restore calls: a restored store restarts its generation
  // The digest of the state at (digest_restores_, digest_generation_); recomputed on a read when
  // the state has moved on since.
  mutable std::string digest_;
  mutable uint64_t digest_restores_ = 0;
  mutable uint64_t digest_generation_ = 0;
};

std::unique_ptr<FSM> NewFSM();

// A new Colony identity: a random version-4 UUID in its 36-character lower-case text form. Reads
// the system's random source, so it is called outside Apply (by the leader that records the
// identity, and when a state is seeded). Error: "reading random bytes for a Colony identity: %w".
core::Result<std::string> newColonyID();

}  // namespace varnel::raft
