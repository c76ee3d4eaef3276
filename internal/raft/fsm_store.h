// The state machine's store: the maps and singletons of the replicated state, and the indexes that
// let handlers answer "which Cell holds this address", "is this a VM's physical identity" and "who
// uses this host name or network" without scanning every record.
//
// Internal to the state machine (fsm*.cpp and their tests). Not thread-safe: the FSM's lock guards
// every use. Records are stored as shared immutable objects; Put replaces the pointer, never the
// record. Every change raises generation(), which is how the FSM knows its cached digest is stale.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/raft/fsm.h"

namespace varnel::raft {

// One map of the state, keyed by text, iterated in byte order of the keys.
template <class T>
class Table {
 public:
  using Map = std::map<std::string, Record<T>, std::less<>>;

  Record<T> Get(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  const Map& all() const { return map_; }
  size_t size() const { return map_.size(); }

  void Put(std::string key, Record<T> record) {
    map_.insert_or_assign(std::move(key), std::move(record));
    ++version_;
  }
  // The removed record, null when the key was not stored.
  Record<T> Erase(std::string_view key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    Record<T> old = std::move(it->second);
    map_.erase(it);
    ++version_;
    return old;
  }
  uint64_t version() const { return version_; }

 private:
  Map map_;
  uint64_t version_ = 0;
};

class FSMStore {
 public:
  FSMStore() = default;
  FSMStore(const FSMStore&) = delete;
  FSMStore& operator=(const FSMStore&) = delete;

  // A store holding the records of a decoded snapshot body (moved out of it), indexes built.
  static std::unique_ptr<FSMStore> FromProto(v1::FSMSnapshotState&& state);

  // VMs and jails change only through these, which keep the indexes.
  const Table<v1::VMDefinition>& vms() const { return vms_; }
  void PutVM(const std::string& key, Record<v1::VMDefinition> vm);
  Record<v1::VMDefinition> EraseVM(std::string_view key);
  const Table<v1::JailDefinition>& jails() const { return jails_; }
  void PutJail(const std::string& key, Record<v1::JailDefinition> jail);
  Record<v1::JailDefinition> EraseJail(std::string_view key);

  // The other maps carry no index.
  Table<v1::NetworkDefinition>& networks() { return networks_; }
  const Table<v1::NetworkDefinition>& networks() const { return networks_; }
  Table<v1::ApiKey>& api_keys() { return api_keys_; }
  const Table<v1::ApiKey>& api_keys() const { return api_keys_; }
  Table<v1::PendingJoinRequest>& pending_join_requests() { return pending_join_requests_; }
  const Table<v1::PendingJoinRequest>& pending_join_requests() const {
    return pending_join_requests_;
  }
  Table<v1::RestartLease>& restart_leases() { return restart_leases_; }
  const Table<v1::RestartLease>& restart_leases() const { return restart_leases_; }
  Table<v1::RestartRecord>& restart_records() { return restart_records_; }
  const Table<v1::RestartRecord>& restart_records() const { return restart_records_; }
  Table<v1::ColonyUpdate>& colony_updates() { return colony_updates_; }
  const Table<v1::ColonyUpdate>& colony_updates() const { return colony_updates_; }
  Table<v1::TrustedPeer>& trusted_peers() { return trusted_peers_; }
  const Table<v1::TrustedPeer>& trusted_peers() const { return trusted_peers_; }
  Table<v1::CertificateReservation>& certificate_reservations() {
    return certificate_reservations_;
  }
  const Table<v1::CertificateReservation>& certificate_reservations() const {
    return certificate_reservations_;
  }

  // Singletons: null while absent.
  const Record<v1::ColonyJoinWindow>& colony_join_window() const { return join_window_; }
  void set_colony_join_window(Record<v1::ColonyJoinWindow> r) { Set(join_window_, std::move(r)); }
  const Record<v1::ColonyDiskSize>& colony_disk_size() const { return disk_size_; }
  void set_colony_disk_size(Record<v1::ColonyDiskSize> r) { Set(disk_size_, std::move(r)); }
  const Record<v1::ColonyIdentity>& colony_identity() const { return identity_; }
  void set_colony_identity(Record<v1::ColonyIdentity> r) { Set(identity_, std::move(r)); }
  const Record<v1::ColonyEpoch>& colony_epoch() const { return epoch_; }
  void set_colony_epoch(Record<v1::ColonyEpoch> r) { Set(epoch_, std::move(r)); }

  bool auth_enabled() const { return auth_enabled_; }
  void set_auth_enabled(bool on) {
    if (on != auth_enabled_) ++misc_version_;
    auth_enabled_ = on;
  }

  // Raised by every change of any map, singleton or flag.
  uint64_t generation() const;

  // The whole state, sharing the records.
  std::shared_ptr<StateSnapshot> Snapshot(uint64_t last_index) const;

  // Index reads.

  // Whether some stored VM with a non-empty id has `id` as its physical identity.
  bool IsPhysicalIdentity(std::string_view id) const;
  // Who holds an address on a network: "jail <id>" when a jail does, else "vm <id>", else nothing.
  // VMs marked for deletion hold their address until purged. Addresses compare as stored text.
  std::optional<std::string> AddressHolder(const std::string& network_id,
                                           const std::string& address) const;
  // The id of a VM, else of a jail, whose network_id names the network; "VM"/"jail" in kind.
  std::optional<std::pair<std::string, std::string>> NetworkUser(std::string_view network_id) const;
  // The id of a stored jail, other than the one stored under except_key, whose host name equals
  // hostname ignoring ASCII case; nothing for an empty host name.
  std::optional<std::string> JailHostnameConflict(std::string_view hostname,
                                                  std::string_view except_key) const;

  // True when the incrementally kept indexes equal indexes rebuilt from the records (tests).
  bool IndexesConsistent() const;

 private:
  struct Holders {
    std::multiset<std::string> vms;    // ids of VMs holding the address
    std::multiset<std::string> jails;  // ids of jails holding it
    bool operator==(const Holders&) const = default;
  };
  struct NetworkUse {
    std::multiset<std::string> vms;    // ids of VMs naming the network
    std::multiset<std::string> jails;  // ids of jails naming it
    std::map<std::string, Holders> addresses;
    bool operator==(const NetworkUse&) const = default;
  };
  struct Indexes {
    std::unordered_map<std::string, size_t> physical_ids;
    std::unordered_map<std::string, NetworkUse> networks;
    std::unordered_map<std::string, std::set<std::string>> jail_hostnames;  // lower case -> keys
    bool operator==(const Indexes&) const = default;
  };

  template <class T>
  void Set(Record<T>& slot, Record<T> r) {
    slot = std::move(r);
    ++misc_version_;
  }
  static void IndexVM(Indexes& ix, const v1::VMDefinition& vm, bool add);
  static void IndexJail(Indexes& ix, const std::string& key, const v1::JailDefinition& jail,
                        bool add);

  Table<v1::VMDefinition> vms_;
  Table<v1::NetworkDefinition> networks_;
  Table<v1::ApiKey> api_keys_;
  Table<v1::JailDefinition> jails_;
  Table<v1::PendingJoinRequest> pending_join_requests_;
  Table<v1::RestartLease> restart_leases_;
  Table<v1::RestartRecord> restart_records_;
  Table<v1::ColonyUpdate> colony_updates_;
  Table<v1::TrustedPeer> trusted_peers_;
  Table<v1::CertificateReservation> certificate_reservations_;
  Record<v1::ColonyJoinWindow> join_window_;
  Record<v1::ColonyDiskSize> disk_size_;
  Record<v1::ColonyIdentity> identity_;
  Record<v1::ColonyEpoch> epoch_;
  bool auth_enabled_ = false;
  uint64_t misc_version_ = 0;
  Indexes ix_;
};

}  // namespace varnel::raft
