/*
 * Pins the canonical encoding to exact bytes and checks which differences between states change
 * the digest. The byte tests compare spaced hexadecimal text of CanonicalMessage, so an altered
 * tag, width or order shows up directly. The digest tests cover what must not matter, such as map
 * insertion order, last_index and unknown data, and what must, such as field numbers and the order
 * of repeated elements. The last test holds Encoder to the same bytes as the reflective path.
 */
#include "internal/statedigest/statedigest.h"

#include <gtest/gtest.h>

#include <string>

#include "api/internalpb/state.pb.h"

namespace varnel::statedigest {
namespace {

namespace v1 = varnel::internal::v1;

std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

constexpr char kEmptySHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Of, EmptyAndAbsentStateDigestZeroBytes) {
  v1::FSMSnapshotState empty;
  EXPECT_EQ(Of(nullptr), kEmptySHA256);
  EXPECT_EQ(Of(&empty), kEmptySHA256);
  // Empty maps and zero scalars contribute nothing either.
  empty.set_last_index(77);
  (*empty.mutable_vms())["a"];
  // The map has been filled and emptied again, so it must encode like one that was never touched.
  empty.mutable_vms()->clear();
  EXPECT_EQ(Of(&empty), kEmptySHA256);
}

// The worked encodings, each singular field introduced by its number.
TEST(CanonicalMessage, WorkedBytes) {
  v1::FSMSnapshotState auth;
  auth.set_auth_enabled(true);
  auth.set_last_index(123);
  // Field 5, bool tag 2, value 1; last_index leaves no trace although it is set.
  EXPECT_EQ(Hex(CanonicalMessage(auth)), "05 02 01");

  v1::FSMSnapshotState rec;
  v1::RestartRecord& r = (*rec.mutable_restart_records())["s"];
  r.set_service("s");
  r.set_node_id("n");
  r.set_completed_at_unix(5);
  // Field 9, map mark 6, one entry: the key is 03 01 73, then 04 12 opens a record of 18 bytes.
  // Its two texts take 4 bytes each, and the number takes 10: field, tag and eight value bytes.
  EXPECT_EQ(Hex(CanonicalMessage(rec)),
            "09 06 01 03 01 73 04 12 "
            "01 03 01 73 02 03 01 6e 03 01 05 00 00 00 00 00 00 00");

  v1::ColonyUpdateStepRecord step;
  step.add_evidence("a");
  step.add_evidence("b");
  // The first 05 is the field number and the second the repeated mark; 02 is the element count,
  // and the elements carry no field number of their own.
  EXPECT_EQ(Hex(CanonicalMessage(step)), "05 05 02 03 01 61 03 01 62");

  v1::TrustedPeer peer;
  // Touching the mutable accessor makes the nested record present but empty, so it still
  // contributes its number, tag 4 and length 0.
  peer.mutable_next();
  EXPECT_EQ(Hex(CanonicalMessage(peer)), "09 04 00");
}

// Negative values reveal the widening rule: the int32 fills only the low four bytes with ff, while
// the enum and the int64 carry their sign through all eight.
TEST(CanonicalMessage, NumbersWidenByType) {
  v1::FirewallRule rule;
  rule.set_priority(-1);
  EXPECT_EQ(Hex(CanonicalMessage(rule)), "05 01 ff ff ff ff 00 00 00 00");
  v1::VMDefinition vm;
  vm.set_phase(static_cast<v1::VMPhase>(-1));
  EXPECT_EQ(Hex(CanonicalMessage(vm)), "07 01 ff ff ff ff ff ff ff ff");
  v1::ApiKey key;
  key.set_created_unix(-2);
  EXPECT_EQ(Hex(CanonicalMessage(key)), "04 01 fe ff ff ff ff ff ff ff");
}

// Without field numbers these pairs encoded alike; every pair must now differ.
TEST(CanonicalMessage, SameValueInDifferentFieldsDiffers) {
  v1::VMDefinition by_id, by_name;
  by_id.set_id("a");
  by_name.set_name("a");
  EXPECT_NE(CanonicalMessage(by_id), CanonicalMessage(by_name));

  v1::FSMSnapshotState s1, s2;
  (*s1.mutable_vms())["x"] = by_id;
  (*s2.mutable_vms())["x"] = by_name;
  EXPECT_NE(Of(&s1), Of(&s2));

  v1::VMDefinition cpus, port;
  cpus.set_vcpus(4);
  port.set_cloudflare_port(4);
  EXPECT_NE(CanonicalMessage(cpus), CanonicalMessage(port));

  v1::FSMSnapshotState identity, epoch_owner;
  // The nested contents are built alike, so the number of the outer field has to make the
  // difference.
  identity.mutable_colony_identity()->set_set_by("n1");
  epoch_owner.mutable_colony_disk_size()->set_set_by("n1");
  EXPECT_NE(Of(&identity), Of(&epoch_owner));
}

TEST(Of, MapOrderDoesNotMatterRepeatedOrderDoes) {
  v1::FSMSnapshotState a, b;
  // Keys are compared as text, so both states encode in the order a10, a2, b, whatever the order
  // of insertion.
  for (const char* k : {"b", "a10", "a2"}) (*a.mutable_vms())[k].set_id(k);
  for (const char* k : {"a2", "b", "a10"}) (*b.mutable_vms())[k].set_id(k);
  EXPECT_EQ(Of(&a), Of(&b));

  v1::VMDefinition* va = &(*a.mutable_vms())["b"];
  v1::VMDefinition* vb = &(*b.mutable_vms())["b"];
  va->add_firewall_rules()->set_port_range("22");
  va->add_firewall_rules()->set_port_range("80");
  vb->add_firewall_rules()->set_port_range("80");
  vb->add_firewall_rules()->set_port_range("22");
  EXPECT_NE(Of(&a), Of(&b));
}

TEST(Of, UnknownFieldsAndLastIndexAreLeftOut) {
  v1::FSMSnapshotState a;
  (*a.mutable_vms())["a"].set_id("a");
  v1::FSMSnapshotState b = a;
  b.set_last_index(9);
  // Field 20 of a VM is reserved: a decoder keeps it as unknown data.
  std::string wire;
  (*b.mutable_vms())["a"].SerializeToString(&wire);
  // a2 01 is 162, or 20 * 8 + 2, the tag of length-delimited field 20, followed by length 1 and
  // the byte x. The explicit size 4 states how many bytes are taken from the literal.
  wire += std::string("\xa2\x01\x01x", 4);
  ASSERT_TRUE((*b.mutable_vms())["a"].ParseFromString(wire));
  // Makes sure the parser really kept the extra field; without it the equality below would prove
  // nothing about unknown data.
  ASSERT_FALSE(
      (*b.mutable_vms())["a"].GetReflection()->GetUnknownFields((*b.mutable_vms())["a"]).empty());
  EXPECT_EQ(Of(&a), Of(&b));
}

// Besides the ordinary fields, it feeds the Encoder a null entry, which must equal the empty
// record stored under "b", and a zero count and a null record, which must add nothing.
TEST(Encoder, MatchesCanonicalMessage) {
  v1::FSMSnapshotState s;
  (*s.mutable_vms())["a"].set_id("a");
  (*s.mutable_vms())["b"];  // an empty record under a key
  (*s.mutable_networks())["n"].set_subnet("10.0.0.0/24");
  s.set_auth_enabled(true);
  s.mutable_colony_join_window();
  s.mutable_colony_epoch()->set_epoch(1);

  // The calls go in ascending field number, and entries in ascending key order, because the
  // Encoder writes things as they come and sorts nothing.
  Encoder e;
  e.BeginTextMap(2, 2);
  e.TextEntry("a", &s.vms().at("a"));
  e.TextEntry("b", nullptr);
  e.BeginTextMap(3, 1);
  e.TextEntry("n", &s.networks().at("n"));
  e.BeginTextMap(4, 0);
  e.Bool(5, true);
  e.Record(14, &s.colony_join_window());
  e.Record(17, nullptr);
  e.Record(19, &s.colony_epoch());
  EXPECT_EQ(Hex(e.bytes()), Hex(CanonicalMessage(s)));
  EXPECT_EQ(e.Digest(), Of(&s));
}

}  // namespace
}  // namespace varnel::statedigest
