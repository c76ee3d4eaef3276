/*
 * Drives the network commands through a Harness and compares refusal texts exactly, so both the
 * wording and the order of the checks are pinned. Creation is covered by a table of requests,
 * deletion by removing the cells that use a network one after another, and renaming by comparing
 * records fetched before and after. Within a test all commands reach the same state, so later
 * expectations rest on what earlier commands stored.
 */
#include <gtest/gtest.h>

#include "internal/raft/fsm.h"
#include "internal/raft/fsm_test_support.h"

namespace varnel::raft {
namespace {

using namespace testing;  // NOLINT

// One creation request and the refusal it must get. An empty text means the request is accepted.
struct NetCase {
  std::string id;
  std::string subnet;
  std::string bridge;
  std::string gateway;
  uint32_t vlan;
  bool uplink;
  std::string text;
};

TEST(CreateNetwork, ShapeRules) {
  Harness h;
  // Must be stored before the table runs, as the "taken" row expects to collide with it.
  h.Must(CreateNetwork("taken", "10.9.0.0/24"));
  const std::string id_rule = "only alphanumerics, '-', and '_' are allowed (max 64 chars)";
  const std::string bridge_text =
      "must be a plain interface name (alphanumerics and '-', max 15 chars)";
  // Rows sit on both sides of a limit where there is one: a bridge name of 15 characters passes
  // and one of 16 is refused. Rows n10 to n12 take one fault away at a time, which shows the
  // uplink rules answering in the order vlan_id, external_gateway, bridge_name.
  const NetCase cases[] = {
      {"", "10.0.0.0/24", "", "", 0, false, "CreateNetwork: id must be set"},
      {"a.b", "10.0.0.0/24", "", "", 0, false, "CreateNetwork: invalid id \"a.b\": " + id_rule},
      {"taken", "10.0.0.0/24", "", "", 0, false, "CreateNetwork: id \"taken\" already exists"},
      {"n1", "10.0.0.0", "", "", 0, false,
       "CreateNetwork: invalid subnet \"10.0.0.0\": invalid CIDR address: 10.0.0.0"},
      {"n2", "", "", "", 0, false, "CreateNetwork: invalid subnet \"\": invalid CIDR address: "},
      {"n3", "10.0.0.7/24", "", "", 0, false, ""},
      {"n4", "fd00::/64", "", "fd00::1", 0, false, ""},
      {"n5", "10.0.0.0/24", std::string(15, 'b'), "", 0, false, ""},
      {"n6", "10.0.0.0/24", std::string(16, 'b'), "", 0, false,
       "CreateNetwork: invalid bridge_name \"" + std::string(16, 'b') + "\": " + bridge_text},
      {"n7", "10.0.0.0/24", "br_0", "", 0, false,
       "CreateNetwork: invalid bridge_name \"br_0\": " + bridge_text},
      {"n8", "10.0.0.0/24", "", "10.0.0.1/24", 0, false,
       "CreateNetwork: invalid external_gateway \"10.0.0.1/24\": must be a plain IP address"},
      {"n9", "10.0.0.0/24", "", "", 7, true,
       "CreateNetwork: uplink_bridged networks must not set vlan_id (they share the host's own "
       "untagged uplink segment)"},
      {"n10", "10.0.0.0/24", "br0", "10.0.0.1", 7, true,
       "CreateNetwork: uplink_bridged networks must not set vlan_id (they share the host's own "
       "untagged uplink segment)"},
      {"n11", "10.0.0.0/24", "br0", "10.0.0.1", 0, true,
       "CreateNetwork: uplink_bridged and external_gateway are mutually exclusive"},
      {"n12", "10.0.0.0/24", "br0", "", 0, true,
       "CreateNetwork: uplink_bridged networks reuse each node's own -bhyve-bridge and cannot set "
       "bridge_name"},
      // A malformed bridge name is reported before the uplink rules.
      {"n13", "10.0.0.0/24", "br_0", "", 7, true,
       "CreateNetwork: invalid bridge_name \"br_0\": " + bridge_text},
      {"n14", "10.0.0.0/24", "", "", 0, true, ""},
      {"n15", "10.0.0.0/24", "vlan-br", "10.0.0.1", 100, false, ""},
  };
  for (const NetCase& c : cases) {
    v1::Command cmd = CreateNetwork(c.id, c.subnet, c.uplink);
    v1::NetworkDefinition* n = cmd.mutable_create_network()->mutable_network();
    n->set_bridge_name(c.bridge);
    n->set_external_gateway(c.gateway);
    n->set_vlan_id(c.vlan);
    // The row's id is printed on a mismatch, since all rows share this one expectation.
    EXPECT_EQ(h.Refusal(cmd), c.text) << c.id;
  }
  // Relies on row n3 having been accepted in the loop.
  EXPECT_EQ(h.fsm.Network("n3")->subnet(), "10.0.0.7/24");  // stored as written
  // An IPv6 network can be created, but a VM cannot be put on it; that rule belongs to CreateVM.
  EXPECT_EQ(h.Refusal(CreateVM("v", "n4")),
            "CreateVM: network \"n4\"'s subnet \"fd00::/64\" is not IPv4");
}

TEST(DeleteNetwork, RefusedWhileAnyCellNamesIt) {
  Harness h;
  h.Must(CreateNetwork("n", "10.0.0.0/24"));
  h.Must(CreateVM("vm1", "n", "comb-1"));
  h.Must(CreateJail("j1", "n"));
  // The same command is sent five times below. Only the state changes between the attempts, so
  // each different answer comes from the cells still present.
  auto del = Cmd([](v1::Command* c) { c->mutable_delete_network()->set_id("n"); });
  EXPECT_EQ(h.Refusal(del), "DeleteNetwork: still referenced by VM \"vm1\"");
  h.Must(DeleteVM("vm1"));  // marked, still names the network
  EXPECT_EQ(h.Refusal(del), "DeleteNetwork: still referenced by VM \"vm1\"");
  // Only the purge ends the VM's reference. The jail named the network all along, but the refusal
  // gives one user at a time and named the VM first.
  h.Must(PurgeVM("vm1"));
  EXPECT_EQ(h.Refusal(del), "DeleteNetwork: still referenced by jail \"j1\"");
  // One delete is enough for this jail: the next attempt to delete the network succeeds without a
  // purge.
  h.Must(Cmd([](v1::Command* c) { c->mutable_delete_jail()->set_id("j1"); }));
  EXPECT_EQ(h.Must(del).Network->id(), "n");
  EXPECT_EQ(h.Refusal(del), "DeleteNetwork: id \"n\" does not exist");
}

TEST(Networks, RenameAndListInByteOrder) {
  Harness h;
  for (const char* id : {"b", "a10", "A", "a2"}) h.Must(CreateNetwork(id, "10.0.0.0/24"));
  // Held across the rename to show that the change goes into a new record and leaves this one
  // alone.
  Record<v1::NetworkDefinition> before = h.fsm.Network("b");
  FSMApplyResult r = h.Must(Cmd([](v1::Command* c) {
    c->mutable_set_network_name()->set_id("b");
    c->mutable_set_network_name()->set_name("Bee");
  }));
  EXPECT_EQ(r.Network->name(), "Bee");
  EXPECT_EQ(before->name(), "");
  // No name is set here, yet the refusal is about the id, because an empty name is allowed.
  EXPECT_EQ(h.Refusal(Cmd([](v1::Command* c) { c->mutable_set_network_name()->set_id("x"); })),
            "SetNetworkName: id \"x\" does not exist");
  std::vector<std::string> ids;
  for (const auto& n : h.fsm.ListNetworks()) ids.push_back(n->id());
  // Upper case sorts before lower case, and "a10" before "a2" because '1' is less than '2'; digits
  // are not compared as numbers.
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "a10", "a2", "b"}));
}

}  // namespace
}  // namespace varnel::raft
