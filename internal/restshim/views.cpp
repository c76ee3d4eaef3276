/*
 * Translates between keeperd's protobuf records and the JSON of the REST interface. Answers go out
 * through the fromRPC functions, which build ordered objects key by key, so the order of the
 * statements is the order a client sees. Bodies come in through parseOneValue and then a FromBody
 * function, where a Fields reader copies known keys into a record and holds the first type failure
 * until the end. Neither direction copies by reflection: a new record field stays invisible until
 * a line is added for it here.
 */
#include "internal/restshim/views.h"

#include <limits>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "internal/core/text.h"

namespace varnel::restshim {
namespace {

using rpc::v1::CellType;

// Adds key only when the value is not empty, the rule of every "omitted" key.
void Opt(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Zero and absent look alike to the client: a vlan_id of 0 gives no key at all.
template <class N>
void OptNum(Json& j, const char* key, N v) {
  if (v != 0) j[key] = v;
}
void OptBool(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

// Starting from Json::array() makes even an empty list come out as [] and not as null.
Json StringArray(std::initializer_list<const char*> items) {
  Json a = Json::array();
  for (const char* s : items) a.push_back(s);
  return a;
}

// Clients receive this list as it stands in the cluster health, monitoring cluster and monitoring
// nodes views, so adding or reordering a word changes all three.
Json KnownStatuses() { return StringArray({"healthy", "degraded", "unknown", "stale", "contradictory"}); }

// The word tables are built once and looked up by number.
const std::map<int, std::string>& FactorWords() {
  // The map is never deleted, so the returned reference stays valid even while other static
  // objects are destroyed at exit.
  static const auto* words = new std::map<int, std::string>{
      {rpc::v1::FACTOR_UNSPECIFIED, "unspecified"},
      {rpc::v1::FACTOR_ISOLATION_REQUIRED, "isolation_required"},
      {rpc::v1::FACTOR_CUSTOM_KERNEL_REQUIRED, "custom_kernel_required"},
      {rpc::v1::FACTOR_MIGRATION_SUPPORT, "migration_support"},
      {rpc::v1::FACTOR_DENSITY_PRIORITY, "density_priority"},
      {rpc::v1::FACTOR_RESOURCE_PROFILE, "resource_profile"},
  };
  return *words;
}
const std::map<int, std::string>& ConfidenceWords() {
  static const auto* words = new std::map<int, std::string>{
      {rpc::v1::CONFIDENCE_UNSPECIFIED, "unspecified"},
      {rpc::v1::CONFIDENCE_LOW, "low"},
      {rpc::v1::CONFIDENCE_MEDIUM, "medium"},
      {rpc::v1::CONFIDENCE_HIGH, "high"},
  };
  return *words;
}
// An unlisted number gives "" and no failure. That differs from the UNSPECIFIED entries, which do
// have a word: factor 42 gives "", FACTOR_UNSPECIFIED gives "unspecified".
std::string Lookup(const std::map<int, std::string>& words, int v) {
  auto it = words.find(v);
  return it == words.end() ? "" : it->second;
}

// Numbers are shown with their value because a number can be refused for its range alone; other
// kinds show just the type name. 7 gives "number 7", "abc" gives "string".
std::string Kind(const nlohmann::json& v) {
  if (v.is_number()) return "number " + v.dump();
  return v.type_name();
}

// Reads the keys of one body object into a record, keeping the first decoding failure.
class Fields {
 public:
  // Null counts as an empty record. Any other non-object, such as an array, sets the error at
  // once, which turns all later reads into no-ops.
  explicit Fields(const nlohmann::json& j) : j_(j) {
    if (!j_.is_null() && !j_.is_object()) {
      err_ = core::Error::New(fmt::format("json: cannot unmarshal {} into a value of type object", Kind(j_)));
    }
  }
  // Leaves *out untouched when the key is absent or null, when its type is wrong, or after an
  // earlier failure. A caller that reuses one variable for several keys must therefore reset it in
  // between.
  void Str(const char* key, std::string* out) {
    const auto* v = Get(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail(*v, key, "string");
    *out = v->get<std::string>();
  }
  void Bool(const char* key, bool* out) {
    const auto* v = Get(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Fail(*v, key, "bool");
    *out = v->get<bool>();
  }
  // Accepts only integers the parser stored as unsigned, so -1, 2.0 and 1e3 fail even where the
  // value would fit. That test comes first, which keeps a negative value from being converted to a
  // huge unsigned one. The range test follows: for uint32, 4294967295 passes and 4294967296 fails
  // with "number 4294967296" in the message. For uint64 the range test can't fail, as the value is
  // already of that type.
  template <class U>
  void Unsigned(const char* key, U* out, const char* typeName) {
    const auto* v = Get(key);
    if (v == nullptr) return;
    if (!v->is_number_unsigned() || v->get<uint64_t>() > std::numeric_limits<U>::max()) {
      return Fail(*v, key, typeName);
    }
    *out = static_cast<U>(v->get<uint64_t>());
  }
  void U32(const char* key, uint32_t* out) { Unsigned(key, out, "uint32"); }
  void U64(const char* key, uint64_t* out) { Unsigned(key, out, "uint64"); }
  // The key's object, or nullptr when it is absent or null.
  const nlohmann::json* Object(const char* key) {
    const auto* v = Get(key);
    if (v == nullptr) return nullptr;
    // A wrong type also returns nullptr, just like an absent key; only err() tells the two apart.
    if (!v->is_object()) {
      Fail(*v, key, "object");
      return nullptr;
    }
    return v;
  }
  // Takes over a nested reader's failure unless an earlier one is already held. The message names
  // the inner key alone, for example "vcpus", without the object around it.
  void Merge(const core::Error& err) {
    if (!err_ && err) err_ = err;
  }
  const core::Error& err() const { return err_; }

 private:
  // Once a failure is held this returns nullptr for each key, so the first failure in reading
  // order survives, whatever the order of keys in the body. The pointer refers into the body and
  // is valid only as long as the body is.
  const nlohmann::json* Get(const char* key) {
    if (err_ || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(const nlohmann::json& v, const char* key, const char* typeName) {
    err_ = core::Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", Kind(v), key, typeName));
  }

  // A reference, not a copy: the JSON value must outlive the reader, so don't construct one from a
  // temporary.
  const nlohmann::json& j_;
  core::Error err_;
};

// The source and both times are written even when empty or zero; only value and detail can be
// missing.
Json HealthObservation(const rpc::v1::HealthObservation& o) {
  Json j = Json::object();
  j["source"] = o.source();
  j["observed_unix"] = o.observed_unix();
  j["freshness_limit_seconds"] = o.freshness_limit_seconds();
  Opt(j, "value", o.value());
  Opt(j, "detail", o.detail());
  return j;
}

// Here raft_applied_index is written even at 0 and observations even as [], unlike in the
// monitoring node view, which leaves out a zero index and empty lists.
Json NodeHealth(const rpc::v1::ClusterNodeHealth& n) {
  Json j = Json::object();
  j["node_id"] = n.node_id();
  j["status"] = n.status();
  Opt(j, "explanation", n.explanation());
  Json obs = Json::array();
  for (const auto& o : n.observations()) obs.push_back(HealthObservation(o));
  j["observations"] = std::move(obs);
  j["dialed"] = n.dialed();
  j["raft_state_digest"] = n.raft_state_digest();
  j["raft_applied_index"] = n.raft_applied_index();
  return j;
}

// An absent record falls back to a default message, so "health" keeps its shape: status "",
// observed_unix 0, available false. The default is static because h points to it after the null
// test.
Json MonitoringHealth(const rpc::v1::MonitoringHealthStatus* h) {
  static const rpc::v1::MonitoringHealthStatus kEmpty;
  if (h == nullptr) h = &kEmpty;
  Json j = Json::object();
  j["status"] = h->status();
  j["observed_unix"] = h->observed_unix();
  j["available"] = h->available();
  Opt(j, "detail", h->detail());
  return j;
}

// Keeps the report order and gives [] for no nodes, so a client can iterate without testing for
// the key.
Json MonitoringNodes(const google::protobuf::RepeatedPtrField<rpc::v1::MonitoringNodeReport>& nodes) {
  Json a = Json::array();
  for (const auto& n : nodes) a.push_back(fromRPCMonitoringNode(&n));
  return a;
}


}  // namespace

std::string desiredStateWord(int state) {
  // VMState and JailState number RUNNING and STOPPED alike.
  if (state == rpc::v1::VM_STATE_RUNNING) return "running";
  // Other states give "", which Opt then drops: a VM in VM_STATE_DELETING shows no desired_state
  // key.
  if (state == rpc::v1::VM_STATE_STOPPED) return "stopped";
  return "";
}
// The match is exact and case-sensitive. "Running" or a misspelt word becomes UNSPECIFIED without
// an error, so a body is not refused for its desired_state word.
rpc::v1::VMState vmStateFromWord(const std::string& word) {
  if (word == "running") return rpc::v1::VM_STATE_RUNNING;
  if (word == "stopped") return rpc::v1::VM_STATE_STOPPED;
  return rpc::v1::VM_STATE_UNSPECIFIED;
}
rpc::v1::JailState jailStateFromWord(const std::string& word) {
  if (word == "running") return rpc::v1::JAIL_STATE_RUNNING;
  if (word == "stopped") return rpc::v1::JAIL_STATE_STOPPED;
  return rpc::v1::JAIL_STATE_UNSPECIFIED;
}
// Takes an int, so the raw enum value can be passed. Where the result is assigned directly the key
// stays with "", and where it goes through Opt the key disappears.
std::string cellTypeWord(int type) {
  if (type == rpc::v1::CELL_TYPE_VM) return "vm";
  if (type == rpc::v1::CELL_TYPE_JAIL) return "jail";
  return "";
}
std::string factorWord(int factor) { return Lookup(FactorWords(), factor); }
std::string confidenceWord(int confidence) { return Lookup(ConfidenceWords(), confidence); }

Json fromRPCVM(const rpc::v1::VMDefinition* vm) {
  Json j = Json::object();
  // The id key is present even without a record. Returning early gives the same {"id":""} an empty
  // definition would, since the other keys all go through the Opt helpers.
  if (vm == nullptr) {
    j["id"] = "";
    return j;
  }
  j["id"] = vm->id();
  Opt(j, "name", vm->name());
  OptNum(j, "vcpus", vm->vcpus());
  OptNum(j, "memory_mb", vm->memory_mb());
  Opt(j, "node_id", vm->node_id());
  Opt(j, "desired_state", desiredStateWord(vm->desired_state()));
  Opt(j, "replica_node_id", vm->replica_node_id());
  Opt(j, "iso_name", vm->iso_name());
  Opt(j, "network_id", vm->network_id());
  Opt(j, "ip_address", vm->ip_address());
  Opt(j, "mac_address", vm->mac_address());
  Opt(j, "base_image_name", vm->base_image_name());
  Opt(j, "clone_from_snapshot", vm->clone_from_snapshot());
  return j;
}

// requested_ip_address and phase_error are not shown, so a client that asked for one address sees
// only the one in ip_address.
Json fromRPCJail(const rpc::v1::JailDefinition* jail) {
  static const rpc::v1::JailDefinition kEmpty;
  if (jail == nullptr) jail = &kEmpty;
  Json j = Json::object();
  j["id"] = jail->id();
  Opt(j, "name", jail->name());
  Opt(j, "hostname", jail->hostname());
  Opt(j, "node_id", jail->node_id());
  Opt(j, "replica_node_id", jail->replica_node_id());
  Opt(j, "desired_state", desiredStateWord(jail->desired_state()));
  Opt(j, "base_template", jail->base_template());
  Opt(j, "base_archive_name", jail->base_archive_name());
  Opt(j, "network_id", jail->network_id());
  Opt(j, "ip_address", jail->ip_address());
  OptBool(j, "vnet", jail->vnet());
  return j;
}

Json fromRPCNetwork(const rpc::v1::NetworkDefinition* network) {
  static const rpc::v1::NetworkDefinition kEmpty;
  if (network == nullptr) network = &kEmpty;
  Json j = Json::object();
  j["id"] = network->id();
  Opt(j, "name", network->name());
  OptNum(j, "vlan_id", network->vlan_id());
  // Written without Opt: a network with no subnet shows "subnet":"", while its other empty fields
  // vanish.
  j["subnet"] = network->subnet();
  Opt(j, "bridge_name", network->bridge_name());
  Opt(j, "external_gateway", network->external_gateway());
  Opt(j, "bridge_status", network->bridge_status());
  return j;
}

// All keys are written, even empty errors and false flags, so a client can tell "not reachable"
// from "not reported".
Json fromRPCStatus(const rpc::v1::StatusResponse& s) {
  Json j = Json::object();
  j["manager_node_id"] = s.manager_node_id();
  j["raft_reachable"] = s.raft_reachable();
  j["raft_error"] = s.raft_error();
  j["raft_is_leader"] = s.raft_is_leader();
  j["raft_leader_id"] = s.raft_leader_id();
  j["raft_node_id"] = s.raft_node_id();
  j["raft_last_log_index"] = s.raft_last_log_index();
  j["raft_applied_index"] = s.raft_applied_index();
  j["raft_state"] = s.raft_state();
  j["raft_membership_error"] = s.raft_membership_error();
  return j;
}

// An error travels inside the view, as its first key, next to whatever nodes were reported.
Json fromRPCClusterHealth(const rpc::v1::ClusterHealthResponse* health) {
  static const rpc::v1::ClusterHealthResponse kEmpty;
  if (health == nullptr) health = &kEmpty;
  Json j = Json::object();
  Opt(j, "error", health->error());
  j["local_node_id"] = health->local_node_id();
  j["known_statuses"] = KnownStatuses();
  Json nodes = Json::array();
  for (const auto& n : health->nodes()) nodes.push_back(NodeHealth(n));
  j["nodes"] = std::move(nodes);
  return j;
}

Json fromRPCCreateCellResponse(const rpc::v1::CreateCellResponse* resp) {
  static const rpc::v1::CreateCellResponse kEmpty;
  if (resp == nullptr) resp = &kEmpty;
  Json j = Json::object();
  j["cell_id"] = resp->cell_id();
  j["cell_type"] = cellTypeWord(resp->cell_type());
  // Presence of the record decides, not cell_type: a response with an unspecified type and a jail
  // set gives "cell_type":"" together with "jail".
  if (resp->has_vm()) j["vm"] = fromRPCVM(&resp->vm());
  if (resp->has_jail()) j["jail"] = fromRPCJail(&resp->jail());
  return j;
}

// Inside a reason, factor and favors are kept even when they come out as "", so a reason with an
// unlisted factor still appears; only detail can be missing. With no response the confidence reads
// "unspecified", because the default enum value is in the word table.
Json fromRPCRecommendation(const rpc::v1::RecommendCellTypeResponse* resp) {
  static const rpc::v1::RecommendCellTypeResponse kEmpty;
  if (resp == nullptr) resp = &kEmpty;
  Json j = Json::object();
  j["recommended_cell_type"] = cellTypeWord(resp->recommended_cell_type());
  j["confidence"] = confidenceWord(resp->confidence());
  Json reasons = Json::array();
  for (const auto& r : resp->reasons()) {
    Json rj = Json::object();
    rj["factor"] = factorWord(r.factor());
    rj["favors"] = cellTypeWord(r.favors());
    Opt(rj, "detail", r.detail());
    reasons.push_back(std::move(rj));
  }
  j["reasons"] = std::move(reasons);
  Opt(j, "alternative_cell_type", cellTypeWord(resp->alternative_cell_type()));
  return j;
}

std::set<std::string> monitoringFailedSubsystems(const google::protobuf::RepeatedPtrField<std::string>& unavailable) {
  // std::less<> lets find take a string_view directly, without building a std::string for each
  // lookup.
  static const std::set<std::string, std::less<>> kNames = {"cpu", "memory", "zfs", "disks", "net", "pf"};
  std::set<std::string> failed;
  for (const std::string& entry : unavailable) {
    // Only the first colon splits, so later ones stay in the message part. In "  zfs  : zpool
    // list: exit 1" it is at index 7, and the seven characters before it trim to "zfs". An entry
    // with no colon, such as a bare "cpu", marks nothing as failed.
    size_t colon = entry.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = core::TrimSpace(std::string_view(entry).substr(0, colon));
    // name is only a view into entry; emplace makes the string that the returned set owns.
    if (kNames.find(name) != kNames.end()) failed.emplace(name);
  }
  return failed;
}

Json fromRPCMonitoringNode(const rpc::v1::MonitoringNodeReport* report) {
  static const rpc::v1::MonitoringNodeReport kEmpty;
  if (report == nullptr) report = &kEmpty;
  const auto failed = monitoringFailedSubsystems(report->unavailable());
  // The argument is the name used in `unavailable`, which can differ from the JSON key: "memory"
  // hides mem and "zfs" hides pools.
  auto shown = [&](const char* subsystem) { return failed.count(subsystem) == 0; };
  Json j = Json::object();
  j["node_id"] = report->node_id();
  j["health"] = MonitoringHealth(report->has_health() ? &report->health() : nullptr);
  // Both tests matter. A report may carry figures for a subsystem it also lists as failed, and
  // those figures are withheld so they aren't mistaken for measurements.
  if (report->has_cpu() && shown("cpu")) {
    const auto& c = report->cpu();
    j["cpu"] = Json{{"cores", c.cores()}, {"load_avg_1", c.load_avg_1()}, {"load_avg_5", c.load_avg_5()},
                    {"load_avg_15", c.load_avg_15()}};
  }
  if (report->has_mem() && shown("memory")) {
    j["mem"] = Json{{"total_bytes", report->mem().total_bytes()}, {"free_bytes", report->mem().free_bytes()}};
  }
  // An empty list leaves the key out, so a missing "pools" can mean either no pools or a failed
  // zfs; the unavailable list tells which.
  if (report->pools_size() > 0 && shown("zfs")) {
    Json a = Json::array();
    for (const auto& p : report->pools()) {
      a.push_back(Json{{"name", p.name()},
                       {"size_bytes", p.size_bytes()},
                       {"alloc_bytes", p.alloc_bytes()},
                       {"free_bytes", p.free_bytes()},
                       {"capacity_pct", p.capacity_pct()},
                       {"health", p.health()}});
    }
    j["pools"] = std::move(a);
  }
  if (report->disks_size() > 0 && shown("disks")) {
    Json a = Json::array();
    for (const auto& d : report->disks()) {
      // Built key by key because model, serial and error may be missing, which the braced form
      // used for pools can't express.
      Json dj = Json::object();
      dj["name"] = d.name();
      Opt(dj, "model", d.model());
      Opt(dj, "serial", d.serial());
      dj["healthy"] = d.healthy();
      Opt(dj, "error", d.error());
      a.push_back(std::move(dj));
    }
    j["disks"] = std::move(a);
  }
  if (report->net_size() > 0 && shown("net")) {
    Json a = Json::array();
    for (const auto& n : report->net()) {
      a.push_back(Json{{"name", n.name()}, {"rx_bytes", n.rx_bytes()}, {"tx_bytes", n.tx_bytes()}, {"up", n.up()}});
    }
    j["net"] = std::move(a);
  }
  Opt(j, "raft_role", report->raft_role());
  OptNum(j, "raft_applied_index", report->raft_applied_index());
  // Entries are copied as received, spaces included. They are the client's only explanation for a
  // section that was held back.
  if (report->unavailable_size() > 0) {
    Json a = Json::array();
    for (const auto& u : report->unavailable()) a.push_back(u);
    j["unavailable"] = std::move(a);
  }
  return j;
}

// With an error set, the remaining keys still appear with empty values, so the client parses one
// shape in both cases.
Json fromRPCMonitoringCluster(const rpc::v1::GetMonitoringClusterResponse& resp) {
  Json j = Json::object();
  Opt(j, "error", resp.error());
  j["local_node_id"] = resp.local_node_id();
  j["known_statuses"] = KnownStatuses();
  j["health"] = MonitoringHealth(resp.has_health() ? &resp.health() : nullptr);
  j["nodes"] = MonitoringNodes(resp.nodes());
  return j;
}

// Same shape as the cluster view but without the top-level "health"; each node still carries its
// own.
Json fromRPCMonitoringNodes(const rpc::v1::GetMonitoringNodesResponse& resp) {
  Json j = Json::object();
  Opt(j, "error", resp.error());
  j["local_node_id"] = resp.local_node_id();
  j["known_statuses"] = KnownStatuses();
  j["nodes"] = MonitoringNodes(resp.nodes());
  return j;
}

// Other fields of the reply, such as sha256 and size_bytes, are not passed on.
Json fromRPCUploadISO(const rpc::v1::UploadISOResponse& resp) {
  Json j = Json::object();
  j["name"] = resp.name();
  Opt(j, "comment", resp.comment());
  return j;
}

// Each line reads into a shared variable, stores it, then clears it. The clear is needed because
// Str leaves the variable alone for a missing key: without it a body with name "web" and no
// node_id would get node_id "web". The error is tested once at the end, and a partly filled record
// is then dropped.
core::Result<rpc::v1::VMDefinition> vmFromBody(const nlohmann::json& body) {
  Fields f(body);
  rpc::v1::VMDefinition vm;
  std::string s, state;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  // Only the keys a client may set; ip_address and mac_address are keeperd's to assign.
  f.Str("id", &s), vm.set_id(s), s.clear();
  f.Str("name", &s), vm.set_name(s), s.clear();
  f.U32("vcpus", &u32), vm.set_vcpus(u32);
  f.U64("memory_mb", &u64), vm.set_memory_mb(u64);
  f.Str("node_id", &s), vm.set_node_id(s), s.clear();
  f.Str("desired_state", &state), vm.set_desired_state(vmStateFromWord(state));
  f.Str("replica_node_id", &s), vm.set_replica_node_id(s), s.clear();
  f.Str("iso_name", &s), vm.set_iso_name(s), s.clear();
  f.Str("network_id", &s), vm.set_network_id(s), s.clear();
  // Read only for its type: a number here fails like any other wrong value, while a string is
  // accepted and thrown away. The next line does the same.
  f.Str("ip_address", &s), s.clear();
  f.Str("mac_address", &s), s.clear();
  f.Str("base_image_name", &s), vm.set_base_image_name(s), s.clear();
  f.Str("clone_from_snapshot", &s), vm.set_clone_from_snapshot(s), s.clear();
  if (f.err()) return f.err();
  return vm;
}

core::Result<rpc::v1::JailDefinition> jailFromBody(const nlohmann::json& body) {
  Fields f(body);
  rpc::v1::JailDefinition jail;
  std::string s, state;
  bool vnet = false;
  f.Str("id", &s), jail.set_id(s), s.clear();
  f.Str("name", &s), jail.set_name(s), s.clear();
  f.Str("hostname", &s), jail.set_hostname(s), s.clear();
  f.Str("node_id", &s), jail.set_node_id(s), s.clear();
  f.Str("replica_node_id", &s), jail.set_replica_node_id(s), s.clear();
  f.Str("desired_state", &state), jail.set_desired_state(jailStateFromWord(state));
  f.Str("base_template", &s), jail.set_base_template(s), s.clear();
  f.Str("base_archive_name", &s), jail.set_base_archive_name(s), s.clear();
  f.Str("network_id", &s), jail.set_network_id(s), s.clear();
  // A string here is type-checked and dropped; a client asks for an address through
  // requested_ip_address on the next line.
  f.Str("ip_address", &s), s.clear();
  f.Str("requested_ip_address", &s), jail.set_requested_ip_address(s), s.clear();
  f.Bool("vnet", &vnet), jail.set_vnet(vnet);
  if (f.err()) return f.err();
  return jail;
}

core::Result<rpc::v1::NetworkDefinition> networkFromBody(const nlohmann::json& body) {
  Fields f(body);
  rpc::v1::NetworkDefinition n;
  std::string s;
  uint32_t vlan = 0;
  f.Str("id", &s), n.set_id(s), s.clear();
  f.Str("name", &s), n.set_name(s), s.clear();
  f.U32("vlan_id", &vlan), n.set_vlan_id(vlan);
  f.Str("subnet", &s), n.set_subnet(s), s.clear();
  f.Str("bridge_name", &s), n.set_bridge_name(s), s.clear();
  f.Str("external_gateway", &s), n.set_external_gateway(s), s.clear();
  // Checked for its type but not stored, so a client may send back a network it fetched without
  // setting the status.
  f.Str("bridge_status", &s), s.clear();
  if (f.err()) return f.err();
  return n;
}

core::Result<rpc::v1::WorkloadDescription> workloadFromBody(const nlohmann::json& body) {
  Fields f(body);
  rpc::v1::WorkloadDescription w;
  std::string s;
  bool b = false;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  f.Str("description", &s), w.set_description(s);
  // b is reset after each read that another Bool follows. Otherwise a true here would carry over
  // to needs_custom_kernel_or_os when that key is missing.
  f.Bool("needs_full_isolation", &b), w.set_needs_full_isolation(b), b = false;
  f.Bool("needs_custom_kernel_or_os", &b), w.set_needs_custom_kernel_or_os(b), b = false;
  f.U32("estimated_vcpus", &u32), w.set_estimated_vcpus(u32);
  // Reset for the same reason: a memory of 2048 with no disk key would otherwise become a disk
  // estimate of 2048.
  f.U64("estimated_memory_mb", &u64), w.set_estimated_memory_mb(u64), u64 = 0;
  f.U64("estimated_disk_mb", &u64), w.set_estimated_disk_mb(u64);
  f.Bool("expects_live_migration_or_snapshot", &b), w.set_expects_live_migration_or_snapshot(b), b = false;
  f.Bool("density_priority", &b), w.set_density_priority(b);
  if (f.err()) return f.err();
  return w;
}

core::Result<rpc::v1::CreateCellRequest> cellFromBody(const nlohmann::json& body) {
  Fields f(body);
  rpc::v1::CreateCellRequest req;
  std::string s;
  f.Str("id", &s), req.set_id(s), s.clear();
  f.Str("name", &s), req.set_name(s), s.clear();
  f.Str("node_id", &s), req.set_node_id(s), s.clear();
  // A null or absent hint sends none, which keeperd tells apart from an empty one.
  if (const auto* hint = f.Object("workload_hint")) {
    auto w = workloadFromBody(*hint);
    // The hint is attached only when it decoded completely. An empty object {} decodes, so it does
    // set a hint with zero values.
    if (w.ok()) *req.mutable_workload_hint() = *w;
    f.Merge(w.error());
  }
  if (const auto* profile = f.Object("resource_profile")) {
    // The nested keys need a reader of their own, as f looks only at the outer object. Its failure
    // must be merged back, or a bad vcpus value would pass as 0.
    Fields pf(*profile);
    uint32_t vcpus = 0;
    uint64_t mem = 0, disk = 0;
    pf.U32("vcpus", &vcpus);
    pf.U64("memory_mb", &mem);
    pf.U64("disk_size_mb", &disk);
    f.Merge(pf.err());
    // mutable_resource_profile marks the profile as present, so {} sends one with zeros while null
    // or a missing key sends none.
    auto* p = req.mutable_resource_profile();
    p->set_vcpus(vcpus);
    p->set_memory_mb(mem);
    p->set_disk_size_mb(disk);
  }
  f.Str("network_id", &s), req.set_network_id(s);
  if (f.err()) return f.err();
  return req;
}

// A missing or null target gives "" and no error, so success does not mean a target was named.
core::Result<std::string> migrateTargetFromBody(const nlohmann::json& body) {
  Fields f(body);
  std::string target;
  f.Str("target_node_id", &target);
  if (f.err()) return f.err();
  return target;
}

core::Result<nlohmann::json> parseOneValue(const std::string& text) {
  // Blank text is caught before parsing, so the caller gets the plain "EOF" and not the library's
  // message for empty input.
  if (core::TrimSpace(text).empty()) return core::Error::New("EOF");
  std::istringstream in(text);
  nlohmann::json j;
  try {
    // The stream form reads one value and leaves whatever follows it unread.
    in >> j;
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest says what is wrong.
    if (size_t close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    return core::Error::New(what);
  }
  return j;
}

}  // namespace varnel::restshim
