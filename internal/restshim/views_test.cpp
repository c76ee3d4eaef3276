/*
 * Pins the exact JSON text of the views and the rule that hides failed monitoring subsystems.
 * Records are written in protobuf text format, turned into messages by Parse, passed through a
 * converter and compared with dump(). Because whole strings are compared, a changed key order, an
 * extra key or a key that is no longer left out fails a test. The request body readers are not
 * exercised here.
 */
#include "internal/restshim/views.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

namespace varnel::restshim {
namespace {

namespace pb = rpc::v1;

// Uses EXPECT, since ASSERT can't be used in a function that returns a value. A text with a
// misspelt field is reported and the test goes on with whatever was parsed.
template <class M>
M Parse(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

TEST(Views, RecordsToGoldenJSON) {
  struct Case {
    std::string name;
    Json got;
    std::string want;
  };
  // Sets fields the view must not show, such as phase, disk_size_mb and firewall_paused.
  // VM_STATE_DELETING has no word, so desired_state must be missing too.
  auto vm = Parse<pb::VMDefinition>(
      R"(id: "v" name: "web" vcpus: 2 memory_mb: 512 node_id: "n1" desired_state: VM_STATE_DELETING
         phase: VM_PHASE_READY phase_error: "x" iso_name: "i.iso" network_id: "net" ip_address: "10.0.0.2"
         mac_address: "58:9c" replica_node_id: "n2" base_image_name: "b" clone_from_snapshot: "s"
         disk_size_mb: 9 resource_id: "r" firewall_paused: true)");
  // Two different addresses are set to prove that the view shows ip_address and not the requested
  // one.
  auto jail = Parse<pb::JailDefinition>(
      R"(id: "j" hostname: "h" desired_state: JAIL_STATE_RUNNING ip_address: "10.0.0.3"
         requested_ip_address: "10.0.0.9" vnet: true phase_error: "hidden")");
  // The name and subnet are both unset, yet the expected text drops the first and keeps
  // "subnet":"".
  auto net = Parse<pb::NetworkDefinition>(R"(id: "n" vlan_id: 10 bridge_status: "up" uplink_bridged: true)");
  auto health = Parse<pb::ClusterHealthResponse>(
      R"(local_node_id: "n1" nodes { node_id: "n1" status: "healthy" dialed: true
         observations { source: "raft" observed_unix: 5 freshness_limit_seconds: 30 } })");
  // The type and the attached record disagree on purpose: the jail must appear although cell_type
  // comes out as "".
  auto cell = Parse<pb::CreateCellResponse>(R"(cell_id: "c" cell_type: CELL_TYPE_UNSPECIFIED jail { id: "c" })");
  // The two reasons separate a listed number from an unlisted one: FACTOR_UNSPECIFIED gives
  // "unspecified", 42 gives "". The second also leaves favors unset, which must still be written
  // as "".
  auto rec = Parse<pb::RecommendCellTypeResponse>(
      R"(recommended_cell_type: CELL_TYPE_JAIL reasons { factor: FACTOR_UNSPECIFIED favors: CELL_TYPE_VM }
         reasons { factor: 42 detail: "d" })");
  pb::UploadISOResponse upload = Parse<pb::UploadISOResponse>(R"(name: "img" sha256: "ab" size_bytes: 3)");
  const Case cases[] = {
      {"vm", fromRPCVM(&vm),
       R"({"id":"v","name":"web","vcpus":2,"memory_mb":512,"node_id":"n1","replica_node_id":"n2","iso_name":"i.iso",)"
       R"("network_id":"net","ip_address":"10.0.0.2","mac_address":"58:9c","base_image_name":"b","clone_from_snapshot":"s"})"},
      {"absent vm", fromRPCVM(nullptr), R"({"id":""})"},
      {"jail", fromRPCJail(&jail),
       R"({"id":"j","hostname":"h","desired_state":"running","ip_address":"10.0.0.3","vnet":true})"},
      {"network", fromRPCNetwork(&net), R"({"id":"n","vlan_id":10,"subnet":"","bridge_status":"up"})"},
      {"health", fromRPCClusterHealth(&health),
       R"({"local_node_id":"n1","known_statuses":["healthy","degraded","unknown","stale","contradictory"],)"
       R"("nodes":[{"node_id":"n1","status":"healthy","observations":[{"source":"raft","observed_unix":5,)"
       R"("freshness_limit_seconds":30}],"dialed":true,"raft_state_digest":"","raft_applied_index":0}]})"},
      {"empty health", fromRPCClusterHealth(nullptr),
       R"({"local_node_id":"","known_statuses":["healthy","degraded","unknown","stale","contradictory"],"nodes":[]})"},
      {"cell", fromRPCCreateCellResponse(&cell), R"({"cell_id":"c","cell_type":"","jail":{"id":"c"}})"},
      {"recommendation", fromRPCRecommendation(&rec),
       R"({"recommended_cell_type":"jail","confidence":"unspecified","reasons":[{"factor":"unspecified","favors":"vm"},)"
       R"({"factor":"","favors":"","detail":"d"}]})"},
      {"empty recommendation", fromRPCRecommendation(nullptr),
       R"({"recommended_cell_type":"","confidence":"unspecified","reasons":[]})"},
      {"upload", fromRPCUploadISO(upload), R"({"name":"img"})"},
  };
  // dump() without arguments writes no spaces or line breaks, and ordered_json keeps insertion
  // order, so the expected strings must match byte for byte.
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.name;
}

TEST(Monitoring, FailedSubsystemRule) {
  struct Case {
    std::vector<std::string> unavailable;
    std::set<std::string> want;
  };
  // The rows cover a plain match, a name without a colon, surrounding spaces, wrong case, several
  // entries at once and an empty name. "disks:b:c" shows that only the first colon counts, "net:"
  // that the message may be empty, and "swap: y" that an unknown name is ignored.
  const Case cases[] = {
      {{"cpu: sysctl failed"}, {"cpu"}},
      {{"cpu"}, {}},
      {{"  zfs  : zpool list: exit 1"}, {"zfs"}},
      {{"ZFS: upper case"}, {}},
      {{"memory:a", "disks:b:c", "net:", "pf: x", "swap: y"}, {"memory", "disks", "net", "pf"}},
      {{":nothing", ""}, {}},
  };
  for (const auto& c : cases) {
    google::protobuf::RepeatedPtrField<std::string> u(c.unavailable.begin(), c.unavailable.end());
    EXPECT_EQ(monitoringFailedSubsystems(u), c.want) << ::testing::PrintToString(c.unavailable);
  }
}

// The report carries cpu figures and a pool, but also lists both subsystems as failed, the second
// as " zfs :x" with spaces around the name. Both sections must vanish while mem, disks and net
// stay.
TEST(Monitoring, SectionsOfFailedSubsystemsAreLeftOut) {
  auto report = Parse<pb::MonitoringNodeReport>(
      R"(node_id: "n1" cpu { cores: 4 load_avg_1: 0.5 } mem { total_bytes: 8 free_bytes: 2 }
         pools { name: "tank" size_bytes: 10 health: "ONLINE" } disks { name: "ada0" healthy: true }
         net { name: "em0" up: true } raft_role: "leader" unavailable: "cpu: boom" unavailable: " zfs :x")");
  // The unavailable entries keep their original spacing, " zfs :x" included: trimming serves the
  // lookup only. The health object appears although the report has none.
  EXPECT_EQ(fromRPCMonitoringNode(&report).dump(),
            R"({"node_id":"n1","health":{"status":"","observed_unix":0,"available":false},)"
            R"("mem":{"total_bytes":8,"free_bytes":2},"disks":[{"name":"ada0","healthy":true}],)"
            R"("net":[{"name":"em0","rx_bytes":0,"tx_bytes":0,"up":true}],"raft_role":"leader",)"
            R"("unavailable":["cpu: boom"," zfs :x"]})");
  // Empty lists are left out, never written as [].
  auto bare = Parse<pb::MonitoringNodeReport>(R"(node_id: "n2" cpu { cores: 1 } unavailable: "cpu")");
  // "cpu" without a colon names no failed subsystem, so the cpu section stays. The unset load
  // averages are doubles and print as 0.0, where an integer field would print 0.
  EXPECT_EQ(fromRPCMonitoringNode(&bare).dump(),
            R"({"node_id":"n2","health":{"status":"","observed_unix":0,"available":false},)"
            R"("cpu":{"cores":1,"load_avg_1":0.0,"load_avg_5":0.0,"load_avg_15":0.0},"unavailable":["cpu"]})");
}

// An error in the reply doesn't replace the view: the id, the status list, an empty health and an
// empty node list are still expected after it.
TEST(Monitoring, ClusterViewWithAnInBandError) {
  pb::GetMonitoringClusterResponse resp;
  resp.set_error("tallyd unreachable");
  resp.set_local_node_id("n1");
  EXPECT_EQ(fromRPCMonitoringCluster(resp).dump(),
            R"({"error":"tallyd unreachable","local_node_id":"n1",)"
            R"("known_statuses":["healthy","degraded","unknown","stale","contradictory"],)"
            R"("health":{"status":"","observed_unix":0,"available":false},"nodes":[]})");
  // Without an error the key is missing altogether. There is no top-level health in this view, yet
  // a node that has only an id still gets its own default one.
  pb::GetMonitoringNodesResponse nodes;
  nodes.add_nodes()->set_node_id("a");
  EXPECT_EQ(fromRPCMonitoringNodes(nodes).dump(),
            R"({"local_node_id":"","known_statuses":["healthy","degraded","unknown","stale","contradictory"],)"
            R"("nodes":[{"node_id":"a","health":{"status":"","observed_unix":0,"available":false}}]})");
}

}  // namespace
}  // namespace varnel::restshim
