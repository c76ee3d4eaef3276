// The whole-state view of the state machine: snapshots, the snapshot body, restore and the digest.

#include "api/internalpb/records.h"
#include "internal/raft/fsm.h"
#include "internal/raft/fsm_store.h"
#include "internal/statedigest/statedigest.h"

namespace varnel::raft {
namespace {

using State = v1::FSMSnapshotState;

template <class T, class ProtoMap>
void CopyEntries(const StateSnapshot::Entries<T>& from, ProtoMap* to) {
  for (const auto& [key, record] : from) (*to)[key] = *record;
}

// Nothing here sorts. Entries reach the encoder in vector order, which is key order only because
// Fill walks a std::map; a snapshot built by hand has to keep that order itself.
template <class T>
void EncodeEntries(statedigest::Encoder& e, uint32_t field, const StateSnapshot::Entries<T>& from) {
  e.BeginTextMap(field, from.size());
  for (const auto& [key, record] : from) e.TextEntry(key, record.get());
}

}  // namespace

v1::FSMSnapshotState StateSnapshot::ToProto() const {
  State p;
  p.set_last_index(last_index);
  p.set_auth_enabled(auth_enabled);
  CopyEntries(vms, p.mutable_vms());
  CopyEntries(networks, p.mutable_networks());
  CopyEntries(api_keys, p.mutable_api_keys());
  CopyEntries(jails, p.mutable_jails());
  CopyEntries(pending_join_requests, p.mutable_pending_join_requests());
  CopyEntries(restart_leases, p.mutable_restart_leases());
  CopyEntries(restart_records, p.mutable_restart_records());
  CopyEntries(colony_updates, p.mutable_colony_updates());
  CopyEntries(trusted_peers, p.mutable_trusted_peers());
  CopyEntries(certificate_reservations, p.mutable_certificate_reservations());
  // The null check preserves absence: calling mutable_ on an absent singleton would mark it
  // present, and a restored store would hold an empty record instead of null.
  if (colony_join_window) *p.mutable_colony_join_window() = *colony_join_window;
  if (colony_disk_size) *p.mutable_colony_disk_size() = *colony_disk_size;
  if (colony_identity) *p.mutable_colony_identity() = *colony_identity;
  if (colony_epoch) *p.mutable_colony_epoch() = *colony_epoch;
  return p;
}

core::Result<std::string> StateSnapshot::Encode() const { return internalpb::Marshal(ToProto()); }

// Field by field in ascending number order, as statedigest::Of walks the state record; the maps'
// entries are already in key order.
std::string StateSnapshot::Digest() const {
  // last_index is left out, so the same contents at indexes 5 and 9 share a digest. A field added
  // to the state needs a line here at the place its number gives it, and one in ToProto.
  statedigest::Encoder e;
  EncodeEntries(e, State::kVmsFieldNumber, vms);
  EncodeEntries(e, State::kNetworksFieldNumber, networks);
  EncodeEntries(e, State::kApiKeysFieldNumber, api_keys);
  e.Bool(State::kAuthEnabledFieldNumber, auth_enabled);
  EncodeEntries(e, State::kJailsFieldNumber, jails);
  EncodeEntries(e, State::kPendingJoinRequestsFieldNumber, pending_join_requests);
  EncodeEntries(e, State::kRestartLeasesFieldNumber, restart_leases);
  EncodeEntries(e, State::kRestartRecordsFieldNumber, restart_records);
  EncodeEntries(e, State::kColonyUpdatesFieldNumber, colony_updates);
  e.Record(State::kColonyJoinWindowFieldNumber, colony_join_window.get());
  EncodeEntries(e, State::kTrustedPeersFieldNumber, trusted_peers);
  e.Record(State::kColonyDiskSizeFieldNumber, colony_disk_size.get());
  e.Record(State::kColonyIdentityFieldNumber, colony_identity.get());
  EncodeEntries(e, State::kCertificateReservationsFieldNumber, certificate_reservations);
  e.Record(State::kColonyEpochFieldNumber, colony_epoch.get());
  return e.Digest();
}

// Encodes the whole body before touching the sink, so an encoding error cancels with nothing
// written. A failed Close is returned as it is, without a Cancel after it.
core::Error FSMSnapshot::Persist(SnapshotWriter& sink) const {
  core::Result<std::string> body = state_->Encode();
  if (!body.ok()) {
    sink.Cancel();
    return body.error();
  }
  if (core::Error err = sink.Write(*body)) {
    sink.Cancel();
    return err;
  }
  return sink.Close();
}

// The lock makes index and contents belong together and covers only the copying of pointers.
// Encoding and digesting can run later without it, since stored records are replaced, not edited.
std::shared_ptr<const StateSnapshot> FSM::SnapshotState() const {
  std::lock_guard lock(mu_);
  return store_->Snapshot(last_index_);
}

std::unique_ptr<FSMSnapshot> FSM::Snapshot() const {
  return std::make_unique<FSMSnapshot>(SnapshotState());
}

core::Error FSM::Restore(std::string_view body) {
  // Everything that can fail, and the digest, happens before the lock is taken, so a failure
  // leaves the live state, the applied index and the digest as they were.
  State decoded;
  if (core::Error err = internalpb::Unmarshal(body, &decoded)) return err;
  // Read before the move below; the store itself does not keep the index.
  const uint64_t last_index = decoded.last_index();
  std::unique_ptr<FSMStore> next = FSMStore::FromProto(std::move(decoded));
  std::string digest = next->Snapshot(last_index)->Digest();

  std::unique_ptr<FSMStore> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(store_, std::move(next));
    last_index_ = last_index;
    // The new store counts its generation from zero, so that number alone could match one the old
    // store had. Storing the restore count with the digest tells them apart: restoring a single VM
    // gives generation 1, as one PutVM into an empty store does.
    ++restores_;
    digest_ = std::move(digest);
    digest_restores_ = restores_;
    digest_generation_ = store_->generation();
  }
  return {};  // the previous store is freed here, outside the lock
}

}  // namespace varnel::raft
