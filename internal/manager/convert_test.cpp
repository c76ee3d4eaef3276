/*
 * Checks the conversions against tables that give, for each field name, what must happen to it in
 * either direction. CheckTable fills one record of each schema, converts both and compares the
 * fields by name through protobuf reflection. It also walks both descriptors, so a field added to
 * a schema fails the test until it has a row. The tests after it cover what filled records do not
 * show: a status that must vanish, empty rules, unusual enum numbers and bridge names.
 */
#include "internal/manager/convert.h"

#include <map>
#include <set>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "api/internalpb/fill_testing.h"
#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"

namespace varnel::manager {
namespace convert_test {

namespace gp = google::protobuf;

// What one field of a record becomes in one direction.
enum class Rule { kCopied, kEmpty, kNone };

// One row per field name, with its outcome towards the replicated record and away from it. kCopied
// demands an equal, non-empty value, kEmpty demands an unset field, and kNone makes no comparison
// in that direction.
struct FieldRule {
  std::string name;
  Rule to_replicated;
  Rule from_replicated;
};

using enum Rule;

// Rows are looked up by name, so their order is free. A kEmpty, kCopied pair marks a field that
// clients can read but not set; changing one of these means changing what a client controls.
const std::vector<FieldRule> kVM = {
    {"id", kCopied, kCopied},
    {"name", kCopied, kCopied},
    {"vcpus", kCopied, kCopied},
    {"memory_mb", kCopied, kCopied},
    {"node_id", kCopied, kCopied},
    {"desired_state", kCopied, kCopied},
    {"phase", kEmpty, kCopied},
    {"phase_error", kEmpty, kCopied},
    {"iso_name", kCopied, kCopied},
    {"network_id", kCopied, kCopied},
    {"ip_address", kEmpty, kCopied},
    {"mac_address", kEmpty, kCopied},
    {"firewall_rules", kCopied, kCopied},
    {"replica_node_id", kCopied, kCopied},
    {"base_image_name", kCopied, kCopied},
    {"firewall_paused", kEmpty, kCopied},
    {"cloudflare_hostname", kEmpty, kCopied},
    {"cloudflare_port", kEmpty, kCopied},
    {"clone_from_snapshot", kCopied, kCopied},
    {"migration_fenced", kNone, kNone},
    {"disk_size_mb", kCopied, kCopied},
    {"resource_id", kEmpty, kCopied},
};

// requested_ip_address is the one row here that runs the other way: it is copied in and must come
// out empty.
const std::vector<FieldRule> kJail = {
    {"id", kCopied, kCopied},
    {"name", kCopied, kCopied},
    {"hostname", kCopied, kCopied},
    {"node_id", kCopied, kCopied},
    {"replica_node_id", kCopied, kCopied},
    {"desired_state", kCopied, kCopied},
    {"phase", kEmpty, kCopied},
    {"phase_error", kEmpty, kCopied},
    {"base_template", kCopied, kCopied},
    {"base_archive_name", kCopied, kCopied},
    {"network_id", kCopied, kCopied},
    {"ip_address", kEmpty, kCopied},
    {"vnet", kCopied, kCopied},
    {"migration_fenced", kNone, kNone},
    {"firewall_rules", kCopied, kCopied},
    {"requested_ip_address", kCopied, kEmpty},
};

// bridge_status is compared only on the way out, where it must be empty; its other direction has a
// test of its own below.
const std::vector<FieldRule> kNetwork = {
    {"id", kCopied, kCopied},
    {"name", kCopied, kCopied},
    {"vlan_id", kCopied, kCopied},
    {"subnet", kCopied, kCopied},
    {"bridge_name", kCopied, kCopied},
    {"bridge_status", kNone, kEmpty},
    {"external_gateway", kCopied, kCopied},
    {"uplink_bridged", kCopied, kCopied},
};

// A field's value as text (every element of a repeated field), empty when it is not set.
std::string ValueOf(const gp::Message& m, const std::string& name) {
  const gp::FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
  // Not an empty string, so a kEmpty row that names a field its target record lacks fails instead
  // of passing.
  if (f == nullptr) return "<no field>";
  const gp::Reflection* r = m.GetReflection();
  std::string out;
  // For a field without presence tracking, HasField is false at the default value, so a zero or an
  // empty string counts as not set.
  int n = f->is_repeated() ? r->FieldSize(m, f) : (r->HasField(m, f) ? 1 : 0);
  for (int i = 0; i < n; ++i) {
    std::string v;
    // The printer wants index -1 for a field that is not repeated.
    gp::TextFormat::Printer().PrintFieldValueToString(m, f, f->is_repeated() ? i : -1, &v);
    // The brackets count elements: an empty sub-message still adds "[]", so lists of different
    // length give different text.
    out += "[" + v + "]";
  }
  return out;
}

// Every field of both descriptors is in the table, and each direction follows its rule: the
// differing numbers are crossed by name, so a value that lands in the wrong field shows.
template <class Api, class Rep>
void CheckTable(const std::vector<FieldRule>& table, Rep (*to)(const Api*), Api (*from)(const Rep&)) {
  std::set<std::string> named;
  for (const auto& row : table) named.insert(row.name);
  // Both schemas are walked because each has fields that the other lacks.
  for (const gp::Descriptor* d : {Api::descriptor(), Rep::descriptor()}) {
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_TRUE(named.count(d->field(i)->name())) << d->full_name() << "." << d->field(i)->name();
    }
  }
  Api api;
  internalpb::testing::FillRecord(&api, 7, 2);
  Rep rep;
  internalpb::testing::FillRecord(&rep, 11, 2);
  // Each direction starts from its own filled record instead of a round trip, so a mistake in one
  // cannot be cancelled by the same mistake in the other.
  Rep to_rep = to(&api);
  Api from_rep = from(rep);
  for (const auto& row : table) {
    SCOPED_TRACE(Api::descriptor()->name() + "." + row.name);
    if (row.to_replicated == kCopied) {
      // Without this check, a source field left unfilled would let two empty values compare equal
      // and prove nothing.
      EXPECT_NE(ValueOf(api, row.name), "");
      EXPECT_EQ(ValueOf(to_rep, row.name), ValueOf(api, row.name));
    } else if (row.to_replicated == kEmpty) {
      EXPECT_EQ(ValueOf(to_rep, row.name), "");
    }
    if (row.from_replicated == kCopied) {
      EXPECT_NE(ValueOf(rep, row.name), "");
      EXPECT_EQ(ValueOf(from_rep, row.name), ValueOf(rep, row.name));
    } else if (row.from_replicated == kEmpty) {
      EXPECT_EQ(ValueOf(from_rep, row.name), "");
    }
  }
  // Nothing arrives that the table does not name as copied.
  Rep empty_rep = to(nullptr);
  // A serialized size of 0 means that no field is set, including those whose rows make no
  // comparison.
  EXPECT_EQ(empty_rep.ByteSizeLong(), 0u);
}

TEST(Convert, VMFieldByFieldBothWays) { CheckTable<api::VMDefinition, rep::VMDefinition>(kVM, toInternalVM, fromInternalVM); }

TEST(Convert, JailFieldByFieldBothWays) {
  CheckTable<api::JailDefinition, rep::JailDefinition>(kJail, toInternalJail, fromInternalJail);
}

TEST(Convert, NetworkFieldByFieldBothWays) {
  CheckTable<api::NetworkDefinition, rep::NetworkDefinition>(kNetwork, toInternalNetwork, fromInternalNetwork);
}

// The id is checked beside the status to show that the record did pass through and only the status
// was dropped.
TEST(Convert, NetworkBridgeStatusDoesNotSurviveTheRoundTrip) {
  api::NetworkDefinition n;
  n.set_id("net-1");
  n.set_bridge_status("up");
  rep::NetworkDefinition stored = toInternalNetwork(&n);
  EXPECT_EQ(fromInternalNetwork(stored).bridge_status(), "");
  EXPECT_EQ(fromInternalNetwork(stored).id(), "net-1");
}

// The middle rule is empty on purpose. Skipping it would give two entries and move priority 20
// from index 2 to index 1.
TEST(Convert, FirewallRulesKeepOrderLengthAndEmptyEntries) {
  api::JailDefinition j;
  j.add_firewall_rules()->set_priority(10);
  j.add_firewall_rules();  // an entry with every field empty
  j.add_firewall_rules()->set_priority(20);
  rep::JailDefinition stored = toInternalJail(&j);
  ASSERT_EQ(stored.firewall_rules_size(), 3);
  EXPECT_EQ(stored.firewall_rules(0).priority(), 10);
  EXPECT_EQ(stored.firewall_rules(1).ByteSizeLong(), 0u);
  EXPECT_EQ(stored.firewall_rules(2).priority(), 20);
  api::JailDefinition back = fromInternalJail(stored);
  ASSERT_EQ(back.firewall_rules_size(), 3);
  EXPECT_EQ(back.firewall_rules(2).priority(), 20);
}

// Uses raw numbers, 4 and 77, so that a conversion that mapped or clamped enum values would show
// up.
TEST(Convert, EnumerationsTravelAsNumbersUndeclaredOnesIncluded) {
  rep::VMDefinition vm;
  vm.set_desired_state(static_cast<rep::VMState>(4));
  vm.set_phase(static_cast<rep::VMPhase>(77));
  api::VMDefinition out = fromInternalVM(vm);
  EXPECT_EQ(static_cast<int>(out.desired_state()), 4);
  EXPECT_EQ(static_cast<int>(out.phase()), 77);
}

TEST(ResolveBridgeName, NamedBridgeOrAStableDigestName) {
  rep::NetworkDefinition named;
  named.set_id("net-1");
  named.set_bridge_name("bridge7");
  // An explicit name wins, although this network has the same id as the derived case below.
  EXPECT_EQ(resolveBridgeName(named), "bridge7");
  rep::NetworkDefinition derived;
  derived.set_id("net-1");
  // printf net-1 | sha256sum
  std::string name = resolveBridgeName(derived);
  // The eight hex digits are the first 4 bytes of the digest. A change to this value would mean
  // that existing networks resolve to different interfaces.
  EXPECT_EQ(name, "vanet-17d5a8f0");
  rep::NetworkDefinition other;
  other.set_id("net-2");
  EXPECT_NE(resolveBridgeName(other), name);
}

}  // namespace convert_test
}  // namespace varnel::manager
