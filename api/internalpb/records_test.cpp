// The proto3 rules every record of the replicated state relies on, as this build encodes and
// decodes them, and the helpers over them.
#include "api/internalpb/records.h"

#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"

namespace varnel::internalpb {
namespace {

namespace pb = varnel::internal::v1;
using google::protobuf::util::MessageDifferencer;

// Takes int because 0xff in a braced list of char would be a narrowing error where char is signed;
// zero bytes are kept, unlike in a plain literal.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(Encoding, ZeroValuesAreNotWritten) {
  pb::VMDefinition vm;
  vm.set_name("");
  vm.set_vcpus(0);
  vm.set_firewall_paused(false);
  vm.set_phase(pb::VM_PHASE_UNSPECIFIED);
  // A scalar set to its default cannot be told from one never set, so four setter calls still give
  // no bytes.
  EXPECT_EQ(Marshal(vm).value(), "");

  vm.set_id("vm");
  // 0x0a is field 1 times 8 plus wire type 2 (length-delimited), and 0x02 is the length of "vm".
  EXPECT_EQ(Marshal(vm).value(), Bytes({0x0a, 0x02, 'v', 'm'}));

  pb::VMDefinition back;
  back.set_memory_mb(512);  // decoding replaces, never merges
  ASSERT_FALSE(Unmarshal(Marshal(vm).value(), &back));
  EXPECT_TRUE(MessageDifferencer::Equals(back, vm));
  EXPECT_EQ(back.memory_mb(), 0u);

  pb::FSMSnapshotState empty;
  ASSERT_FALSE(Unmarshal("", &empty));
  EXPECT_TRUE(empty.vms().empty());
  EXPECT_FALSE(empty.has_colony_identity());
}

TEST(Encoding, RecordFieldsHavePresence) {
  pb::Command cmd;
  // Asking for the mutable record is enough to select the one-of member; nothing inside it has to
  // be set.
  cmd.mutable_create_vm();
  EXPECT_EQ(Marshal(cmd).value(), Bytes({0x0a, 0x00}));  // present but empty

  pb::Command back;
  ASSERT_FALSE(Unmarshal(Bytes({0x0a, 0x00}), &back));
  EXPECT_EQ(back.op_case(), pb::Command::kCreateVm);
  EXPECT_FALSE(back.create_vm().has_vm());
  // Reading through absent records yields zero values.
  EXPECT_EQ(back.create_vm().vm().id(), "");
  // pin_trusted_peer is not the operation set here, and next() can be chained because an absent
  // record reads as its type's default instance. The plain accessors, unlike the mutable_ ones,
  // set nothing.
  EXPECT_EQ(back.pin_trusted_peer().peer().next().next().node_id(), "");

  // back still holds create_vm from above, so this also shows that empty input clears the target.
  ASSERT_FALSE(Unmarshal("", &back));
  EXPECT_EQ(back.op_case(), pb::Command::OP_NOT_SET);
}

TEST(Encoding, UndeclaredEnumerationNumbersSurvive) {
  pb::VMDefinition vm;
  // proto3 enumerations are open: 9 is stored in the field itself and not moved to the unknown
  // fields.
  vm.set_phase(static_cast<pb::VMPhase>(9));
  pb::VMDefinition back;
  ASSERT_FALSE(Unmarshal(Marshal(vm).value(), &back));
  EXPECT_EQ(static_cast<int>(back.phase()), 9);
  EXPECT_EQ(EnumName(back.phase()), "9");

  pb::PendingJoinRequest req;
  req.set_status(static_cast<pb::JoinRequestStatus>(-1));  // ten-byte varint on the wire
  pb::PendingJoinRequest req_back;
  ASSERT_FALSE(Unmarshal(Marshal(req).value(), &req_back));
  // The varint carries -1 sign-extended to 64 bits, which takes ten groups of seven bits; decoding
  // keeps the low 32 bits, again -1.
  EXPECT_EQ(static_cast<int>(req_back.status()), -1);
}

// Covers both overloads: the template finds the descriptor from the C++ type, while the form with
// descriptor and number also takes a null descriptor and then gives the digits.
TEST(EnumName, DeclaredNamesElseDigits) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {EnumName(pb::VM_PHASE_READY), "VM_PHASE_READY"},
      {EnumName(pb::VM_STATE_UNSPECIFIED), "VM_STATE_UNSPECIFIED"},
      {EnumName(pb::JAIL_STATE_RESTARTING), "JAIL_STATE_RESTARTING"},
      {EnumName(pb::JOIN_REQUEST_STAGE_CODE_VERIFIED), "JOIN_REQUEST_STAGE_CODE_VERIFIED"},
      {EnumName(static_cast<pb::JoinRequestStatus>(9)), "9"},
      {EnumName(static_cast<pb::JailPhase>(-3)), "-3"},
      {EnumName(pb::VMPhase_descriptor(), 5), "VM_PHASE_STOPPED"},
      {EnumName(nullptr, 7), "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Encoding, UndeclaredFieldsAreKeptAndWrittenBack) {
  struct Case {
    const char* name;
    std::string wire;
  } cases[] = {
      // VMDefinition: id "a", reserved number 20 (varint 5), unknown 99 (bytes "zz"), and vcpus (3)
      // sent length-delimited, which does not fit its type.
      {"vm", Bytes({0x0a, 0x01, 'a', 0xa0, 0x01, 0x05, 0x9a, 0x06, 0x02, 'z', 'z', 0x1a, 0x01, 'q'})},
      // ColonyUpdate: operation_id "u" and number 13, which it never declares.
      {"update", Bytes({0x0a, 0x01, 'u', 0x68, 0x01})},
  };
  pb::VMDefinition vm;
  ASSERT_FALSE(Unmarshal(cases[0].wire, &vm));
  EXPECT_EQ(vm.id(), "a");
  // The mismatched vcpus does not fail the parse; the field keeps its zero and the bytes go to the
  // unknown fields.
  EXPECT_EQ(vm.vcpus(), 0u);
  // Fields 20, 99 and the mismatched 3.
  EXPECT_EQ(vm.GetReflection()->GetUnknownFields(vm).field_count(), 3);
  // The match depends on order: id leads the input, and the undeclared fields are written after it
  // as they arrived.
  EXPECT_EQ(Marshal(vm).value(), cases[0].wire);
  // A deep copy carries them too.
  EXPECT_EQ(Marshal(*Clone(vm)).value(), cases[0].wire);

  pb::ColonyUpdate update;
  ASSERT_FALSE(Unmarshal(cases[1].wire, &update));
  EXPECT_EQ(update.operation_id(), "u");
  // 0x68 is 13 times 8 plus wire type 0, so field 13 as a varint.
  EXPECT_EQ(Marshal(update).value(), cases[1].wire);
}

// How the inputs break: 0x18 starts field 3, whose only byte 0x80 promises another; 0x0f asks for
// wire type 7, which does not exist; a length of 5 is followed by two bytes; 0x0c is an end-group
// tag with no start. 0xc3 needs a continuation byte and 0x28 is none; 0xed 0xa0 0x80 would be
// U+D800, a surrogate. 0x6a opens field 13, a sub-record of three bytes whose own field 1 is the
// single byte 0xff.
TEST(Encoding, MalformedInputIsRefused) {
  struct Case {
    const char* what;
    std::string wire;
  } cases[] = {
      {"truncated varint", Bytes({0x18, 0x80})},
      {"truncated tag", Bytes({0x80})},
      {"invalid wire type", Bytes({0x0f, 0x00})},
      {"length past the end", Bytes({0x0a, 0x05, 'a', 'b'})},
      {"end of a group never started", Bytes({0x0c})},
      {"string not UTF-8", Bytes({0x0a, 0x02, 0xc3, 0x28})},
      {"surrogate in a string", Bytes({0x0a, 0x03, 0xed, 0xa0, 0x80})},
      {"sub-record string not UTF-8", Bytes({0x6a, 0x03, 0x0a, 0x01, 0xff})},
  };
  for (const auto& c : cases) {
    pb::VMDefinition vm;
    core::Error err = Unmarshal(c.wire, &vm);
    ASSERT_TRUE(err) << c.what;
    // The text is the same for every cause, so c.what is needed to tell which case failed.
    EXPECT_EQ(err.message(),
              "cannot decode varnel.internal.v1.VMDefinition: malformed wire form or invalid UTF-8")
        << c.what;
  }
  // Bytes fields hold any bytes.
  pb::ConfigArchive archive;
  // 0x32 is field 6 with a length; the same two bytes in a string field would be refused.
  EXPECT_FALSE(Unmarshal(Bytes({0x32, 0x02, 0xff, 0xfe}), &archive));
  EXPECT_EQ(archive.checksum(), Bytes({0xff, 0xfe}));
}

TEST(Encoding, InvalidUTF8IsRefusedBeforeEncoding) {
  // 0xc3 opens a two-byte character and the string ends there, so only the last byte is wrong.
  const std::string bad = Bytes({'o', 'k', 0xc3});
  struct Case {
    const char* what;
    std::function<void(pb::Command*)> set;
    std::string want;
  } cases[] = {
      {"payload string", [&](pb::Command* c) { c->mutable_delete_vm()->set_id(bad); },
       "string field varnel.internal.v1.DeleteVM.id holds invalid UTF-8"},
      {"repeated string",
       [&](pb::Command* c) {
         // The valid first element makes the check go past index 0.
         c->mutable_verify_join_introduction()->add_fingerprints("fine");
         c->mutable_verify_join_introduction()->add_fingerprints(bad);
       },
       "string field varnel.internal.v1.VerifyJoinIntroduction.fingerprints holds invalid UTF-8"},
      {"record inside a repeated record",
       [&](pb::Command* c) {
         // The expected message names FirewallRule, the type that declares the field, and not
         // Command or VMDefinition above it.
         c->mutable_create_vm()->mutable_vm()->add_firewall_rules()->set_protocol(bad);
       },
       "string field varnel.internal.v1.FirewallRule.protocol holds invalid UTF-8"},
      {"nested successor",
       [&](pb::Command* c) {
         // A TrustedPeer inside a TrustedPeer, so the check has to descend through a type that
         // contains itself.
         c->mutable_pin_trusted_peer()->mutable_peer()->mutable_next()->set_cert_pem(bad);
       },
       "string field varnel.internal.v1.TrustedPeer.cert_pem holds invalid UTF-8"},
  };
  for (const auto& c : cases) {
    pb::Command cmd;
    c.set(&cmd);
    auto res = Marshal(cmd);
    ASSERT_FALSE(res.ok()) << c.what;
    EXPECT_EQ(res.error().message(), c.want) << c.what;
  }

  pb::FSMSnapshotState state;
  (*state.mutable_vms())[bad].set_id("x");
  // The walk meets a map as entry records with a key and a value field, hence the type name
  // VmsEntry, which the schema compiler makes up.
  EXPECT_EQ(Marshal(state).error().message(),
            "string field varnel.internal.v1.FSMSnapshotState.VmsEntry.key holds invalid UTF-8");
  // The check stops at the first bad field, so the bad key must go before the next error can come
  // from the other map.
  state.clear_vms();
  (*state.mutable_migrations_by_guest())["g"] = bad;
  EXPECT_EQ(Marshal(state).error().message(),
            "string field varnel.internal.v1.FSMSnapshotState.MigrationsByGuestEntry.value holds "
            "invalid UTF-8");
  state.clear_migrations_by_guest();
  (*state.mutable_trusted_peers())["n"].set_comb_name("Wabe \u00e9\U0001F41D");
  state.mutable_colony_identity()->set_set_by("n");
  // With both bad entries gone, a string with valid two-byte and four-byte characters passes.
  EXPECT_TRUE(Marshal(state).ok());
}

TEST(Encoding, OneOfTakesTheLastOperationRead) {
  pb::Command first, second;
  first.mutable_delete_vm()->set_id("first");
  second.mutable_purge_vm()->set_id("second");
  pb::Command cmd;
  // Joined wire forms decode as one record whose fields are read in turn; reading purge_vm clears
  // the delete_vm read before it.
  ASSERT_FALSE(Unmarshal(Marshal(first).value() + Marshal(second).value(), &cmd));
  EXPECT_EQ(cmd.op_case(), pb::Command::kPurgeVm);
  EXPECT_EQ(cmd.purge_vm().id(), "second");
}

TEST(Encoding, MapEntries) {
  // vms: an entry with key "a" and no value, an entry with a value and no key, and key "d" twice.
  const std::string wire =
      Bytes({0x12, 0x03, 0x0a, 0x01, 'a'}) +
      Bytes({0x12, 0x05, 0x12, 0x03, 0x0a, 0x01, 'x'}) +
      Bytes({0x12, 0x08, 0x0a, 0x01, 'd', 0x12, 0x03, 0x0a, 0x01, '1'}) +
      Bytes({0x12, 0x08, 0x0a, 0x01, 'd', 0x12, 0x03, 0x0a, 0x01, '2'});
  // 0x12 opens an entry of field 2; inside it 0x0a is the key and 0x12 the value. A missing key
  // reads as "" and a missing value as the all-zero record. Of two entries with one key the later
  // wins, so four entries leave three.
  pb::FSMSnapshotState state;
  ASSERT_FALSE(Unmarshal(wire, &state));
  ASSERT_EQ(state.vms().size(), 3u);
  ASSERT_TRUE(state.vms().contains("a"));
  EXPECT_TRUE(MessageDifferencer::Equals(state.vms().at("a"), pb::VMDefinition()));
  ASSERT_TRUE(state.vms().contains(""));
  EXPECT_EQ(state.vms().at("").id(), "x");
  EXPECT_EQ(state.vms().at("d").id(), "2");
}

TEST(PhysicalIdentity, ResourceIdElseId) {
  pb::VMDefinition vm;
  vm.set_id("web");
  // An unset resource_id is empty, which is what selects id.
  EXPECT_EQ(PhysicalIdentity(vm), "web");
  vm.set_resource_id("web-old");
  // id is still "web" here; resource_id takes precedence whenever it is not empty.
  EXPECT_EQ(PhysicalIdentity(vm), "web-old");
}

TEST(Clone, IsDeep) {
  pb::VMDefinition vm;
  vm.set_id("web");
  vm.add_firewall_rules()->set_port_range("80");
  auto copy = Clone(vm);
  // The cast succeeds only if Clone made the same generated type behind the Message pointer.
  auto* typed = dynamic_cast<pb::VMDefinition*>(copy.get());
  ASSERT_NE(typed, nullptr);
  // Changes an element of a repeated sub-record, which a shallow copy would share with vm.
  typed->mutable_firewall_rules(0)->set_port_range("443");
  EXPECT_EQ(vm.firewall_rules(0).port_range(), "80");
}

}  // namespace
}  // namespace varnel::internalpb
