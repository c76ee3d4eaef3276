/*
 * Runs jail commands through a Harness that applies them to a real state machine, then checks the
 * answer, the exact refusal text and the stored record. An empty refusal text stands for success.
 * Every test builds its own Harness, so no state passes between tests. Within a test the order
 * matters: networks and VMs come first, and accepted rows of a table leave jails behind that later
 * rows and checks meet.
 */
#include <gtest/gtest.h>

#include "internal/raft/fsm.h"
#include "internal/raft/fsm_test_support.h"

namespace varnel::raft {
namespace {

using namespace testing;  // NOLINT

// Leaves node_id unset, so the jail counts as unplaced. Tests that need a jail to survive
// DeleteJail set the node themselves.
v1::JailDefinition JailDef(const std::string& id, const std::string& hostname = "",
                           const std::string& network = "") {
  v1::JailDefinition j;
  j.set_id(id);
  j.set_hostname(hostname);
  j.set_network_id(network);
  return j;
}

// An empty hostname is meaningful here: it asks for the jail's name to be removed.
v1::Command SetHostname(const std::string& id, const std::string& hostname) {
  return Cmd([&](v1::Command* c) {
    c->mutable_set_jail_hostname()->set_id(id);
    c->mutable_set_jail_hostname()->set_hostname(hostname);
  });
}

TEST(CreateJail, RequestedAddressChecks) {
  Harness h;
  h.Must(CreateNetwork("n", "10.0.0.0/24"));
  // The same subnet as n on purpose, to show that addresses are unique per network and not across
  // them.
  h.Must(CreateNetwork("m", "10.0.0.0/24"));
  h.Must(CreateNetwork("lan", "192.168.1.0/24", true));
  // Takes the first address after the gateway, which makes .2 the occupied address in the rows
  // below.
  h.Must(CreateVM("web", "n"));  // 10.0.0.2 on n
  h.Must(CreateVM("far", "m"));  // 10.0.0.2 on m
  // Counts refused rows too, so every row has a fresh id and none can fail as a duplicate.
  int next = 0;
  struct Case {
    std::string network, requested, text, stored;
  };
  // The rows build on each other. The request for .3 on m succeeds before the blank request on n,
  // which still gets .3 because m's addresses do not count there. Rows that leave out the last
  // member expect no stored address.
  const Case cases[] = {
      {"n", "10.0.0.0",
       "CreateJail: ip_address 10.0.0.0 is the network address of 10.0.0.0/24 and cannot be "
       "assigned"},
      {"n", "10.0.0.1",
       "CreateJail: ip_address 10.0.0.1 is reserved as the gateway of network \"n\" and cannot be "
       "assigned"},
      {"n", "10.0.0.255",
       "CreateJail: ip_address 10.0.0.255 is the broadcast address of 10.0.0.0/24 and cannot be "
       "assigned"},
      {"n", "10.0.1.5",
       "CreateJail: ip_address 10.0.1.5 is outside network \"n\"'s subnet 10.0.0.0/24"},
      {"n", "10.0.0.2",
       "CreateJail: ip_address 10.0.0.2 is already used by vm web on network \"n\""},
      {"n", "fd00::9", "CreateJail: invalid ip_address \"fd00::9\": must be an IPv4 address"},
      {"n", "10.0.0.9", "", "10.0.0.9"},
      {"n", "::ffff:10.0.0.10", "", "10.0.0.10"},
      {"m", "10.0.0.3", "", "10.0.0.3"},
      {"n", "", "", "10.0.0.3"},  // allocated: .2 is the VM's, .9 and .10 are jails' further up
      {"lan", "192.168.1.7",
       "CreateJail: network \"lan\" is uplink_bridged, so its addresses come from the physical "
       "LAN's DHCP and ip_address \"192.168.1.7\" cannot be set; leave it blank"},
      {"lan", "", "", ""},
      {"", "10.0.0.9", "CreateJail: ip_address \"10.0.0.9\" requires network_id to be set"},
      {"gone", "", "CreateJail: network \"gone\" does not exist"},
  };
  for (const Case& c : cases) {
    const std::string id = "j" + std::to_string(++next);
    FSMApplyResult r = h.Apply(CreateJail(id, c.network, c.requested));
    EXPECT_EQ(r.Error, c.text) << c.network << " " << c.requested;
    // A refused command has no jail to look at, so the checks below are for accepted rows.
    if (!c.text.empty()) continue;
    EXPECT_EQ(r.Jail->ip_address(), c.stored) << c.requested;
    EXPECT_EQ(r.Jail->requested_ip_address(), "");
    // A read after the command must give what the command answered.
    EXPECT_EQ(h.fsm.Jail(id), r.Jail);
  }
}

TEST(CreateJail, CommandAddressIsNeverTakenOver) {
  Harness h;
  v1::JailDefinition j = JailDef("j");
  // With neither a network nor a requested address, a non-empty result could come only from this
  // field.
  j.set_ip_address("10.9.9.9");
  EXPECT_EQ(h.Must(CreateJail(j)).Jail->ip_address(), "");
}

TEST(CreateJail, ShapeRefusals) {
  Harness h;
  // Stored in mixed case, so that the later row with web.example shows that the comparison ignores
  // case.
  h.Must(CreateJail(JailDef("first", "Web.Example")));
  const std::string id_rule = "only alphanumerics, '-', and '_' are allowed (max 64 chars)";
  const std::string host_rule = "only alphanumerics, '-', and '.' are allowed (max 255 chars)";
  // Valid apart from the one defect, as is tmpl below, so the refusal comes from the check under
  // test and not from an earlier one.
  v1::JailDefinition vnet = JailDef("v");
  vnet.set_vnet(true);
  v1::JailDefinition tmpl = JailDef("t");
  tmpl.set_base_template("14.1/base");
  // All rows are refused and store nothing, which is why the id x can serve twice.
  const std::pair<v1::JailDefinition, std::string> cases[] = {
      {JailDef(""), "CreateJail: id must be set"},
      {JailDef("a b"), "CreateJail: invalid id \"a b\": " + id_rule},
      {JailDef("first"), "CreateJail: id \"first\" already exists"},
      {JailDef("x", "web_1"), "CreateJail: invalid hostname \"web_1\": " + host_rule},
      {JailDef("x", "web.example"),
       "CreateJail: hostname \"web.example\" is already used by jail \"first\""},
      {tmpl, "CreateJail: invalid base_template \"14.1/base\": " + id_rule},
      {vnet, "CreateJail: vnet requires network_id to be set"},
  };
  for (const auto& [jail, text] : cases) EXPECT_EQ(h.Refusal(CreateJail(jail)), text) << text;
}

TEST(SetJailHostname, UniqueIgnoringCaseButNotAgainstItself) {
  Harness h;
  h.Must(CreateJail(JailDef("a", "alpha.example")));
  h.Must(CreateJail(JailDef("b", "beta.example")));
  // Accepted because the jail is not compared with itself. The stored spelling is now
  // ALPHA.example, so the next refusal matches a third spelling against it.
  EXPECT_EQ(h.Refusal(SetHostname("a", "ALPHA.example")), "");
  EXPECT_EQ(h.Refusal(SetHostname("b", "Alpha.Example")),
            "SetJailHostname: hostname \"Alpha.Example\" is already used by jail \"a\"");
  EXPECT_EQ(h.Refusal(SetHostname("b", "b@example")),
            "SetJailHostname: invalid hostname \"b@example\": only alphanumerics, '-', and '.' "
            "are allowed (max 255 chars)");
  EXPECT_EQ(h.Refusal(SetHostname("x", "x")), "SetJailHostname: id \"x\" does not exist");
  // Clearing the name succeeds without a uniqueness check and frees alpha.example for the last
  // step.
  EXPECT_EQ(h.Refusal(SetHostname("a", "")), "");
  // The released name is free for another jail.
  EXPECT_EQ(h.Refusal(SetHostname("b", "alpha.example")), "");
}

TEST(UpdateJail, AddressIsFixedAtCreation) {
  Harness h;
  h.Must(CreateNetwork("n", "10.0.0.0/24"));
  h.Must(CreateNetwork("m", "10.1.0.0/24"));
  // A fixed address instead of an allocated one, so the rows can name the value the jail must
  // keep.
  h.Must(CreateJail("j", "n", "10.0.0.9"));
  h.Must(CreateJail("bare"));
  v1::JailDefinition j = JailDef("j", "", "n");
  struct Case {
    std::string id, network, requested, text;
  };
  // The row that moves j to m leaves the request blank to get past the address comparison and
  // reach the network check. The refusal for bare shows that an update cannot give an address to a
  // jail created without one.
  const Case cases[] = {
      {"j", "n", "10.0.0.9", ""},
      {"j", "n", "::ffff:10.0.0.9", ""},
      {"j", "n", "", ""},
      {"j", "n", "10.0.0.8",
       "UpdateJail: ip_address cannot be changed after creation: jail \"j\" holds \"10.0.0.9\""},
      {"j", "m", "",
       "UpdateJail: network_id cannot be changed while jail \"j\" holds address 10.0.0.9 on "
       "network \"n\""},
      {"bare", "", "10.0.0.8",
       "UpdateJail: ip_address cannot be changed after creation: jail \"bare\" holds \"\""},
      {"bare", "m", "", ""},  // a jail without an address may move, and gets none
      {"nobody", "", "", "UpdateJail: id \"nobody\" does not exist"},
  };
  for (const Case& c : cases) {
    v1::JailDefinition u = JailDef(c.id, "", c.network);
    u.set_requested_ip_address(c.requested);
    // Set in every row, and expected in no result: the stored address wins over the one in the
    // command.
    u.set_ip_address("10.0.0.77");
    FSMApplyResult r = h.Apply(UpdateJail(u));
    EXPECT_EQ(r.Error, c.text) << c.id << " " << c.requested;
    if (!c.text.empty()) continue;
    EXPECT_EQ(r.Jail->ip_address(), c.id == "j" ? "10.0.0.9" : "");
    EXPECT_EQ(r.Jail->requested_ip_address(), "");
  }
}

// A whole-jail update makes the checks that creating the jail made, keeps what the running Comb
// reports, and cannot revive a jail being torn down.
TEST(UpdateJail, ChecksLikeCreateAndKeepsReportedFields) {
  Harness h;
  h.Must(CreateNetwork("n", "10.0.0.0/24"));
  h.Must(CreateJail(JailDef("a", "alpha.example", "n")));
  v1::JailDefinition b = JailDef("b", "beta.example");
  // Placement matters at the end of the test, where DeleteJail must mark this jail and not remove
  // it.
  b.set_node_id("comb-1");
  h.Must(CreateJail(b));
  // The phase is set by its own command, as a Comb's report would be, so there is something for
  // the later update to keep.
  h.Must(Cmd([](v1::Command* c) {
    c->mutable_update_jail_phase()->set_id("b");
    c->mutable_update_jail_phase()->set_phase(v1::JAIL_PHASE_ERROR);
    c->mutable_update_jail_phase()->set_phase_error("no template");
  }));
  v1::JailDefinition vnet = JailDef("b", "beta.example");
  vnet.set_vnet(true);
  v1::JailDefinition deleting = JailDef("b", "beta.example");
  deleting.set_desired_state(v1::JAIL_STATE_DELETING);
  // Carries the node again, because an update replaces node_id with whatever the command holds. It
  // leaves the phase unset, to show that the stored one is kept.
  v1::JailDefinition own = JailDef("b", "BETA.example");
  own.set_node_id("comb-1");
  // The accepted row stands last, so the refused ones run against the unchanged jail and the
  // checks below read its result. Since b holds no address, the row naming network gone gets as
  // far as the lookup.
  const std::pair<v1::JailDefinition, std::string> cases[] = {
      {JailDef("b", "ALPHA.example"),
       "UpdateJail: hostname \"ALPHA.example\" is already used by jail \"a\""},
      {JailDef("b", "beta_example"),
       "UpdateJail: invalid hostname \"beta_example\": only alphanumerics, '-', and '.' are "
       "allowed (max 255 chars)"},
      {JailDef("b", "beta.example", "gone"), "UpdateJail: network \"gone\" does not exist"},
      {vnet, "UpdateJail: vnet requires network_id to be set"},
      {deleting, "UpdateJail: desired_state of jail \"b\" cannot be deleting - call DeleteJail"},
      {own, ""},  // its own name in another case
  };
  for (const auto& [jail, text] : cases) EXPECT_EQ(h.Refusal(UpdateJail(jail)), text) << text;
  Record<v1::JailDefinition> stored = h.fsm.Jail("b");
  EXPECT_EQ(stored->hostname(), "BETA.example");
  EXPECT_EQ(stored->phase(), v1::JAIL_PHASE_ERROR);
  EXPECT_EQ(stored->phase_error(), "no template");

  // The node kept by the last update makes this a mark and not a removal, so there is still a
  // record for the update below to be refused on.
  h.Must(Cmd([](v1::Command* c) { c->mutable_delete_jail()->set_id("b"); }));
  EXPECT_EQ(h.Refusal(UpdateJail(JailDef("b"))), "UpdateJail: jail \"b\" is marked for deletion");
  EXPECT_EQ(h.fsm.Jail("b")->desired_state(), v1::JAIL_STATE_DELETING);
}

// Follows two jails that differ in placement: the one without a node disappears on delete, the one
// on a node needs delete and then purge.
TEST(JailLifecycle, DeletePurgeAndDesiredState) {
  Harness h;
  v1::JailDefinition placed = JailDef("placed");
  placed.set_node_id("comb-1");
  h.Must(CreateJail(placed));
  h.Must(CreateJail(JailDef("loose")));
  auto del = [](const std::string& id) {
    return Cmd([&](v1::Command* c) { c->mutable_delete_jail()->set_id(id); });
  };
  auto purge = [](const std::string& id) {
    return Cmd([&](v1::Command* c) { c->mutable_purge_jail()->set_id(id); });
  };
  auto want = [](const std::string& id, v1::JailState s) {
    return Cmd([&](v1::Command* c) {
      c->mutable_set_jail_desired_state()->set_id(id);
      c->mutable_set_jail_desired_state()->set_desired_state(s);
    });
  };
  const std::string must =
      "SetJailDesiredState: desired_state must be stopped, running, or restarting";
  EXPECT_EQ(h.Refusal(want("placed", v1::JAIL_STATE_RUNNING)), "");
  // Deletion cannot be requested as a desired state, and neither can the unspecified value; both
  // get the same text.
  EXPECT_EQ(h.Refusal(want("placed", v1::JAIL_STATE_DELETING)), must);
  EXPECT_EQ(h.Refusal(want("placed", v1::JAIL_STATE_UNSPECIFIED)), must);
  EXPECT_EQ(h.Refusal(want("x", v1::JAIL_STATE_RUNNING)),
            "SetJailDesiredState: id \"x\" does not exist");
  // Purging a live jail is refused, which keeps delete and purge in order.
  EXPECT_EQ(h.Refusal(purge("placed")),
            "PurgeJail: jail \"placed\" is not marked for deletion - call DeleteJail first");
  // Success with a null jail, unlike DeleteJail, which refuses an unknown id further down.
  EXPECT_EQ(h.Must(purge("unknown")).Jail, nullptr);

  // The answer still carries the removed jail, although the store no longer has it.
  EXPECT_EQ(h.Must(del("loose")).Jail->id(), "loose");
  EXPECT_EQ(h.fsm.Jail("loose"), nullptr);
  EXPECT_EQ(h.Must(del("placed")).Jail->desired_state(), v1::JAIL_STATE_DELETING);
  // The same request succeeded before the delete; once marked, the jail cannot be set running
  // again.
  EXPECT_EQ(h.Refusal(want("placed", v1::JAIL_STATE_RUNNING)),
            "SetJailDesiredState: jail \"placed\" is marked for deletion");
  EXPECT_EQ(h.Must(purge("placed")).Jail->id(), "placed");
  // The purge removed the record, so a second delete finds nothing and is refused.
  EXPECT_EQ(h.Refusal(del("placed")), "DeleteJail: id \"placed\" does not exist");
  EXPECT_EQ(h.Refusal(Cmd([](v1::Command* c) { c->mutable_update_jail_phase()->set_id("x"); })),
            "UpdateJailPhase: id \"x\" does not exist");
}

}  // namespace
}  // namespace varnel::raft
