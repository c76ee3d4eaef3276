/*
 * Keeps the replicated state in tables of shared records, along with indexes derived from its VMs
 * and jails. Changes to those two go through Put and Erase, which take the old record out of the
 * indexes and add the new one, so lookups need not scan the tables. Snapshot copies the pointers
 * out, and FromProto builds a fresh store from a decoded message through the same Put methods.
 * Index entries are dropped once empty, a rule the lookups and IndexesConsistent rely on.
 */
#include "internal/raft/fsm_store.h"

#include "api/internalpb/records.h"
#include "internal/core/text.h"

namespace varnel::raft {
namespace {

// Ids repeat when records under different keys carry the same id, hence the multiset. Erasing by
// iterator removes one copy, so {"a", "a"} becomes {"a"}; erasing by value would remove both.
void Count(std::multiset<std::string>& set, const std::string& value, bool add) {
  if (add) {
    set.insert(value);
  } else if (auto it = set.find(value); it != set.end()) {
    set.erase(it);
  }
}

// Copies pointers, not records, so a later Put leaves the snapshot as it was. Walking the std::map
// gives the key order that StateSnapshot::Digest depends on.
template <class T>
void Fill(StateSnapshot::Entries<T>& out, const Table<T>& table) {
  out.reserve(table.size());
  for (const auto& [key, record] : table.all()) out.emplace_back(key, record);
}

// Moves every entry of a decoded map into a table, an absent value standing for an empty record.
template <class T, class ProtoMap>
void Adopt(ProtoMap* from, const std::function<void(const std::string&, Record<T>)>& put) {
  for (auto& [key, value] : *from) put(key, std::make_shared<const T>(std::move(value)));
}

template <class T, class ProtoMap>
void Adopt(ProtoMap* from, Table<T>& table) {
  Adopt<T>(from, [&](const std::string& k, Record<T> r) { table.Put(k, std::move(r)); });
}

template <class T>
Record<T> Own(T* value) {
  return std::make_shared<const T>(std::move(*value));
}

}  // namespace

// Removal undoes what adding the same record did, so it must see the record exactly as it was
// indexed.
void FSMStore::IndexVM(Indexes& ix, const v1::VMDefinition& vm, bool add) {
  if (!vm.id().empty()) {
    const std::string& physical = internalpb::PhysicalIdentity(vm);
    // A count, since VMs can share a physical identity: with two of them n is 2, the first removal
    // leaves 1 and the second erases the entry. The guard keeps n from wrapping below 0.
    size_t& n = ix.physical_ids[physical];
    n = add ? n + 1 : (n > 0 ? n - 1 : 0);
    if (n == 0) ix.physical_ids.erase(physical);
  }
  NetworkUse& use = ix.networks[vm.network_id()];
  Count(use.vms, vm.id(), add);
  if (!vm.ip_address().empty()) {
    Holders& h = use.addresses[vm.ip_address()];
    Count(h.vms, vm.id(), add);
    if (h.vms.empty() && h.jails.empty()) use.addresses.erase(vm.ip_address());
  }
  if (use.vms.empty() && use.jails.empty() && use.addresses.empty()) {
    ix.networks.erase(vm.network_id());
  }
}

void FSMStore::IndexJail(Indexes& ix, const std::string& key, const v1::JailDefinition& jail,
                         bool add) {
  NetworkUse& use = ix.networks[jail.network_id()];
  Count(use.jails, jail.id(), add);
  if (!jail.ip_address().empty()) {
    Holders& h = use.addresses[jail.ip_address()];
    Count(h.jails, jail.id(), add);
    if (h.vms.empty() && h.jails.empty()) use.addresses.erase(jail.ip_address());
  }
  if (use.vms.empty() && use.jails.empty() && use.addresses.empty()) {
    ix.networks.erase(jail.network_id());
  }
  if (!jail.hostname().empty()) {
    std::string lower = core::ToLower(jail.hostname());
    // Holds table keys, not ids, so JailHostnameConflict can leave out one stored jail. Host names
    // "Web" and "web" under keys j1 and j2 share the entry "web".
    std::set<std::string>& keys = ix.jail_hostnames[lower];
    if (add) {
      keys.insert(key);
    } else {
      keys.erase(key);
    }
    if (keys.empty()) ix.jail_hostnames.erase(lower);
  }
}

// The index is updated before vm is moved into the table; vm must not be null.
void FSMStore::PutVM(const std::string& key, Record<v1::VMDefinition> vm) {
  if (Record<v1::VMDefinition> old = vms_.Get(key)) IndexVM(ix_, *old, false);
  IndexVM(ix_, *vm, true);
  vms_.Put(key, std::move(vm));
}

Record<v1::VMDefinition> FSMStore::EraseVM(std::string_view key) {
  Record<v1::VMDefinition> old = vms_.Erase(key);
  if (old) IndexVM(ix_, *old, false);
  return old;
}

void FSMStore::PutJail(const std::string& key, Record<v1::JailDefinition> jail) {
  // Removing first matters here: jail_hostnames holds plain sets, so for a jail that keeps its
  // host name, adding first would change nothing and the removal would then drop its key.
  if (Record<v1::JailDefinition> old = jails_.Get(key)) IndexJail(ix_, key, *old, false);
  IndexJail(ix_, key, *jail, true);
  jails_.Put(key, std::move(jail));
}

Record<v1::JailDefinition> FSMStore::EraseJail(std::string_view key) {
  Record<v1::JailDefinition> old = jails_.Erase(key);
  if (old) IndexJail(ix_, std::string(key), *old, false);
  return old;
}

// Each counter only grows, so two changes cannot cancel out in the sum. Values compare only within
// one store, and a new table has to be added here for its changes to be noticed.
uint64_t FSMStore::generation() const {
  return vms_.version() + networks_.version() + api_keys_.version() + jails_.version() +
         pending_join_requests_.version() + restart_leases_.version() + restart_records_.version() +
         colony_updates_.version() + trusted_peers_.version() +
         certificate_reservations_.version() + misc_version_;
}

std::unique_ptr<FSMStore> FSMStore::FromProto(v1::FSMSnapshotState&& state) {
  auto s = std::make_unique<FSMStore>();
  FSMStore& st = *s;
  Adopt<v1::VMDefinition>(state.mutable_vms(),
                          [&](const std::string& k, auto r) { st.PutVM(k, std::move(r)); });
  Adopt<v1::JailDefinition>(state.mutable_jails(),
                            [&](const std::string& k, auto r) { st.PutJail(k, std::move(r)); });
  Adopt(state.mutable_networks(), st.networks_);
  Adopt(state.mutable_api_keys(), st.api_keys_);
  Adopt(state.mutable_pending_join_requests(), st.pending_join_requests_);
  Adopt(state.mutable_restart_leases(), st.restart_leases_);
  Adopt(state.mutable_restart_records(), st.restart_records_);
  Adopt(state.mutable_colony_updates(), st.colony_updates_);
  Adopt(state.mutable_trusted_peers(), st.trusted_peers_);
  Adopt(state.mutable_certificate_reservations(), st.certificate_reservations_);
  // has_ is read before mutable_ would create an empty record.
  if (state.has_colony_join_window()) st.join_window_ = Own(state.mutable_colony_join_window());
  if (state.has_colony_disk_size()) st.disk_size_ = Own(state.mutable_colony_disk_size());
  if (state.has_colony_identity()) st.identity_ = Own(state.mutable_colony_identity());
  if (state.has_colony_epoch()) st.epoch_ = Own(state.mutable_colony_epoch());
  // The flag and the singletons are assigned directly, so misc_version_ stays 0 and the new
  // store's generation equals the number of map entries taken in. last_index is left to the
  // caller.
  st.auth_enabled_ = state.auth_enabled();
  return s;
}

std::shared_ptr<StateSnapshot> FSMStore::Snapshot(uint64_t last_index) const {
  auto snap = std::make_shared<StateSnapshot>();
  snap->last_index = last_index;
  snap->auth_enabled = auth_enabled_;
  Fill(snap->vms, vms_);
  Fill(snap->networks, networks_);
  Fill(snap->api_keys, api_keys_);
  Fill(snap->jails, jails_);
  Fill(snap->pending_join_requests, pending_join_requests_);
  Fill(snap->restart_leases, restart_leases_);
  Fill(snap->restart_records, restart_records_);
  Fill(snap->colony_updates, colony_updates_);
  Fill(snap->trusted_peers, trusted_peers_);
  Fill(snap->certificate_reservations, certificate_reservations_);
  snap->colony_join_window = join_window_;
  snap->colony_disk_size = disk_size_;
  snap->colony_identity = identity_;
  snap->colony_epoch = epoch_;
  return snap;
}

bool FSMStore::IsPhysicalIdentity(std::string_view id) const {
  return ix_.physical_ids.count(std::string(id)) > 0;
}

std::optional<std::string> FSMStore::AddressHolder(const std::string& network_id,
                                                   const std::string& address) const {
  auto net = ix_.networks.find(network_id);
  if (net == ix_.networks.end()) return std::nullopt;
  auto it = net->second.addresses.find(address);
  if (it == net->second.addresses.end()) return std::nullopt;
  // A jail's claim is the one named when a VM and a jail both hold the address.
  if (!it->second.jails.empty()) return "jail " + *it->second.jails.begin();
  // No jail holds the address, and an entry without holders is erased, so vms has a first id here.
  // begin() is the smallest id, whatever order the records came in.
  return "vm " + *it->second.vms.begin();
}

std::optional<std::pair<std::string, std::string>> FSMStore::NetworkUser(
    std::string_view network_id) const {
  auto net = ix_.networks.find(std::string(network_id));
  if (net == ix_.networks.end()) return std::nullopt;
  // VMs are named before jails, the reverse of AddressHolder.
  if (!net->second.vms.empty()) return std::pair{std::string("VM"), *net->second.vms.begin()};
  if (!net->second.jails.empty()) {
    return std::pair{std::string("jail"), *net->second.jails.begin()};
  }
  return std::nullopt;
}

std::optional<std::string> FSMStore::JailHostnameConflict(std::string_view hostname,
                                                          std::string_view except_key) const {
  if (hostname.empty()) return std::nullopt;
  auto it = ix_.jail_hostnames.find(core::ToLower(hostname));
  if (it == ix_.jail_hostnames.end()) return std::nullopt;
  for (const std::string& key : it->second) {
    // A key in the index has a stored jail, so Get is not null. Comparing keys lets a jail keep
    // its own host name: with only j1 on "web", asking with except_key j1 finds nothing.
    if (key != except_key) return jails_.Get(key)->id();
  }
  return std::nullopt;
}

// Equality holds only because emptied entries are erased: a leftover zero count or empty set would
// differ from the rebuilt indexes.
bool FSMStore::IndexesConsistent() const {
  Indexes rebuilt;
  for (const auto& [key, vm] : vms_.all()) IndexVM(rebuilt, *vm, true);
  for (const auto& [key, jail] : jails_.all()) IndexJail(rebuilt, key, *jail, true);
  return rebuilt == ix_;
}

}  // namespace varnel::raft
