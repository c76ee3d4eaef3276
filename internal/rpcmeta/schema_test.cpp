// The generated ManagerService schema: its shape as the descriptors give it, and the proto3 wire
// behaviours that callers rely on (zero values, explicit presence, open enumerations, one-ofs).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/rpc/manager.pb.h"
#include "internal/rpcmeta/enum_name.h"

namespace varnel::rpcmeta {
namespace {

namespace pb = google::protobuf;
namespace v1 = rpc::v1;

// Starting from a generated type avoids a pool lookup by file name, which could return null.
const pb::FileDescriptor* File() { return v1::VMDefinition::descriptor()->file(); }

// Top-level messages only, in declaration order. The entry type generated for a map field is
// nested in its message and so is not in this list.
std::vector<const pb::Descriptor*> Messages() {
  std::vector<const pb::Descriptor*> out;
  for (int i = 0; i < File()->message_type_count(); ++i) out.push_back(File()->message_type(i));
  return out;
}

// field(i) goes by position in the .proto, not by field number, so the result is unsorted when the
// declaration is. The tests on number order depend on that.
std::vector<int> DeclaredNumbers(const pb::Descriptor* m) {
  std::vector<int> out;
  for (int i = 0; i < m->field_count(); ++i) out.push_back(m->field(i)->number());
  return out;
}

TEST(Schema, FileHoldsOnePackageWithItsCounts) {
  const pb::FileDescriptor* f = File();
  EXPECT_EQ(f->name(), "api/rpc/manager.proto");
  EXPECT_EQ(f->package(), "varnel.rpc.v1");
  EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(f->dependency_count(), 0);
  EXPECT_EQ(f->message_type_count(), 321);
  EXPECT_EQ(f->enum_type_count(), 19);
  EXPECT_EQ(f->service_count(), 1);
  EXPECT_EQ(f->extension_count(), 0);
  // An options message of zero bytes means that no file option is set.
  EXPECT_EQ(f->options().ByteSizeLong(), 0u);

  // Listing order fixes the indexes: the first message and the first enumeration.
  EXPECT_EQ(f->message_type(0)->full_name(), "varnel.rpc.v1.VMDefinition");
  EXPECT_EQ(f->enum_type(0)->full_name(), "varnel.rpc.v1.VMState");

  int types = 0, fields = 0;
  for (const auto* m : Messages()) {
    // Each message adds itself and its nested types. The fields of nested types are not added
    // below, so the map entry's key and value stay out of the 1237.
    types += 1 + m->nested_type_count();
    fields += m->field_count();
    EXPECT_EQ(m->enum_type_count(), 0) << m->name();
    // Only the entry types that protoc makes for map fields may be nested; a handwritten nested
    // message would fail here.
    for (int i = 0; i < m->nested_type_count(); ++i) EXPECT_TRUE(m->nested_type(i)->options().map_entry());
  }
  EXPECT_EQ(types, 322);  // the 321 messages and the entry type of the one map field
  EXPECT_EQ(fields, 1237);
}

TEST(Schema, EnumerationsAreOpenWithUnspecifiedZero) {
  int values = 0;
  for (int i = 0; i < File()->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = File()->enum_type(i);
    values += e->value_count();
    // Fatal, since value(0) is read next.
    ASSERT_GT(e->value_count(), 0);
    EXPECT_EQ(e->value(0)->number(), 0) << e->name();
    const std::string& zero = e->value(0)->name();
    EXPECT_TRUE(zero.ends_with("_UNSPECIFIED")) << zero;
    // Number equals position, so each enumeration runs from 0 without gaps or aliases: three
    // values have to be 0, 1 and 2. Inserting a value in the middle, or removing one that is not
    // last, fails here.
    for (int j = 0; j < e->value_count(); ++j) EXPECT_EQ(e->value(j)->number(), j) << e->value(j)->name();
  }
  EXPECT_EQ(values, 88);
  EXPECT_EQ(v1::VMState_Name(v1::VM_STATE_RESTARTING), "VM_STATE_RESTARTING");
  EXPECT_EQ(v1::HostPackageCatalogueState_descriptor()->value_count(), 3);
}

TEST(Schema, ElevenOptionalFieldsHaveExplicitPresence) {
  const std::set<std::string> want = {
      "varnel.rpc.v1.ISOInfo.comment",
      "varnel.rpc.v1.GetNodeConfigResponse.jail_enabled",
      "varnel.rpc.v1.GetNodeConfigResponse.hast_enabled",
      "varnel.rpc.v1.GetNodeConfigResponse.peer_tls",
      "varnel.rpc.v1.UpdateNodeConfigRequest.jail_enabled",
      "varnel.rpc.v1.UpdateNodeConfigRequest.hast_enabled",
      "varnel.rpc.v1.UpdateNodeConfigRequest.peer_tls",
      "varnel.rpc.v1.UpdateNodeConfigRequest.pulsekite_enabled",
      "varnel.rpc.v1.GetFrontendConfigResponse.peer_tls",
      "varnel.rpc.v1.UpdateFrontendConfigRequest.peer_tls",
      "varnel.rpc.v1.ListAssumptionResultsRequest.filter",
  };
  std::set<std::string> got;
  std::set<std::string> holders;
  for (const auto* m : Messages()) {
    for (int i = 0; i < m->field_count(); ++i) {
      const pb::FieldDescriptor* fd = m->field(i);
      pb::FieldDescriptorProto p;
      // has_presence() alone would not do, as it is also true for message fields and for members
      // of real one-ofs. The flag that marks the optional keyword is read from the proto form of
      // the field.
      fd->CopyTo(&p);
      if (p.proto3_optional()) {
        got.insert(fd->full_name());
        holders.insert(m->name());
        EXPECT_TRUE(fd->has_presence());
        ASSERT_NE(fd->containing_oneof(), nullptr);
        // protoc wraps each optional field in a synthetic one-of of its own, hence exactly one
        // member.
        EXPECT_EQ(fd->containing_oneof()->field_count(), 1);
      }
    }
  }
  EXPECT_EQ(got, want);
  // The eleven fields sit in six messages: four in UpdateNodeConfigRequest, three in
  // GetNodeConfigResponse and one in each of the other four.
  EXPECT_EQ(holders.size(), 6u);
  // The one message-typed field in the list; it would have presence even without the keyword.
  EXPECT_EQ(v1::ListAssumptionResultsRequest::descriptor()->FindFieldByName("filter")->message_type(),
            v1::AssumptionKey::descriptor());
}

TEST(Schema, FiveOneOfGroups) {
  // Groups are matched by full name whatever their order in the file, but each vector also fixes
  // the order in which the members are declared.
  const std::map<std::string, std::vector<std::string>> want = {
      {"varnel.rpc.v1.UploadISORequest.data", {"metadata", "chunk"}},
      {"varnel.rpc.v1.ReceiveJailTemplateRequest.data", {"metadata", "chunk"}},
      {"varnel.rpc.v1.VMConsoleTunnelFrame.payload", {"open", "data", "error"}},
      {"varnel.rpc.v1.MutateColonyUpdateRequest.op", {"acquire", "advance", "release", "handover"}},
      {"varnel.rpc.v1.ReceiveVMSnapshotRequest.data", {"metadata", "chunk"}},
  };
  std::map<std::string, std::vector<std::string>> got;
  for (const auto* m : Messages()) {
    // Synthetic groups of the optional fields come after the real ones.
    for (int i = 0; i < m->real_oneof_decl_count(); ++i) {
      const pb::OneofDescriptor* o = m->oneof_decl(i);
      for (int j = 0; j < o->field_count(); ++j) got[o->full_name()].push_back(o->field(j)->name());
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(v1::UploadISORequest::descriptor()->FindFieldByName("metadata")->message_type(),
            v1::ISOUploadMetadata::descriptor());
  // The two members differ in type: a proto3 string must be valid UTF-8, while bytes may hold
  // anything.
  EXPECT_EQ(v1::VMConsoleTunnelFrame::descriptor()->FindFieldByName("error")->type(), pb::FieldDescriptor::TYPE_STRING);
  EXPECT_EQ(v1::VMConsoleTunnelFrame::descriptor()->FindFieldByName("data")->type(), pb::FieldDescriptor::TYPE_BYTES);
}

TEST(Schema, OneMapFieldFromStringToString) {
  std::vector<std::string> maps;
  for (const auto* m : Messages()) {
    for (int i = 0; i < m->field_count(); ++i) {
      if (m->field(i)->is_map()) maps.push_back(m->field(i)->full_name());
    }
  }
  ASSERT_EQ(maps, std::vector<std::string>{"varnel.rpc.v1.GetColonyJoinWindowResponse.keeperd_fingerprints"});
  // Looked up by number, so the field's number is pinned as well as the name checked above. The
  // entry name below shows that both lead to the same field.
  const pb::FieldDescriptor* fd = v1::GetColonyJoinWindowResponse::descriptor()->FindFieldByNumber(3);
  const pb::Descriptor* entry = fd->message_type();
  EXPECT_EQ(entry->name(), "KeeperdFingerprintsEntry");
  // A map travels as a repeated entry message with the key as field 1 and the value as field 2.
  EXPECT_EQ(entry->map_key()->number(), 1);
  EXPECT_EQ(entry->map_key()->type(), pb::FieldDescriptor::TYPE_STRING);
  EXPECT_EQ(entry->map_value()->number(), 2);
  EXPECT_EQ(entry->map_value()->type(), pb::FieldDescriptor::TYPE_STRING);
}

TEST(Schema, VMDefinitionReservesNumber20AndHostname) {
  // Ranges and names are summed so that one comparison shows that no other message reserves
  // anything.
  for (const auto* m : Messages()) {
    if (m == v1::VMDefinition::descriptor()) continue;
    EXPECT_EQ(m->reserved_range_count() + m->reserved_name_count(), 0) << m->name();
  }
  const pb::Descriptor* vm = v1::VMDefinition::descriptor();
  ASSERT_EQ(vm->reserved_range_count(), 1);
  // The range is half-open, so start 20 and end 21 cover the single number 20.
  EXPECT_EQ(vm->reserved_range(0)->start, 20);
  EXPECT_EQ(vm->reserved_range(0)->end, 21);  // exclusive
  ASSERT_EQ(vm->reserved_name_count(), 1);
  EXPECT_EQ(vm->reserved_name(0), "hostname");
  EXPECT_EQ(vm->FindFieldByNumber(20), nullptr);
  EXPECT_EQ(vm->FindFieldByName("hostname"), nullptr);
  // back() is the field declared last. It is also the highest number, because VMDefinition is not
  // among the messages that the next test finds out of order.
  EXPECT_EQ(DeclaredNumbers(vm).back(), 22);
}

TEST(Schema, SevenMessagesDeclareFieldsOutOfNumberOrder) {
  std::map<std::string, std::vector<int>> got;
  for (const auto* m : Messages()) {
    std::vector<int> nums = DeclaredNumbers(m);
    // Only messages whose numbers go down somewhere are kept, with their full list in declaration
    // order. The wire format identifies fields by number, so this order does not alter what is
    // sent.
    if (!std::is_sorted(nums.begin(), nums.end())) got[m->name()] = nums;
  }
  // With seven entries and seven names found, no other message can be in the map. Both checks have
  // to precede the got[...] reads below, since operator[] adds an empty entry for a missing name
  // and would hide its absence.
  EXPECT_EQ(got.size(), 7u);
  for (const char* name : {"JailDefinition", "GetNodeConfigResponse", "UpdateNodeConfigRequest", "GetTallydConfigResponse",
                           "AssumptionKey", "ApproveJoinRequestRequest", "CancelJoinRequestResponse"}) {
    EXPECT_TRUE(got.count(name)) << name;
  }
  // Number 8 is declared third, ahead of 3, 4 and 5.
  EXPECT_EQ(got["ApproveJoinRequestRequest"], (std::vector<int>{1, 2, 8, 3, 4, 5, 9}));
  EXPECT_EQ(got["CancelJoinRequestResponse"], (std::vector<int>{4, 1, 2, 3}));
  EXPECT_EQ(got["AssumptionKey"], (std::vector<int>{1, 6, 2, 3, 4, 5}));
  EXPECT_EQ(got["GetTallydConfigResponse"], (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 9, 8}));
  const std::vector<int>& jail = got["JailDefinition"];
  // The last two fields are enough to show the break in order: 31 is declared just before 30.
  EXPECT_EQ(std::vector<int>(jail.end() - 2, jail.end()), (std::vector<int>{31, 30}));
  // Spot checks of the long configuration messages: the first moves and the trailing numbers.
  const std::vector<int>& get = got["GetNodeConfigResponse"];
  // Number 5 is declared ahead of 3 and 4.
  EXPECT_EQ(std::vector<int>(get.begin(), get.begin() + 5), (std::vector<int>{1, 2, 5, 3, 4}));
  EXPECT_EQ(get.size(), 52u);
  const std::vector<int>& upd = got["UpdateNodeConfigRequest"];
  EXPECT_EQ(upd.size(), 55u);
  // 55 fields with a number as high as 61 leave at least six numbers up to 61 unused.
  EXPECT_EQ(upd.back(), 61);
}

// Every method M takes MRequest and answers MResponse, used by no other method; ProxyVMConsole
// carries VMConsoleTunnelFrame both ways. Everything else is a record.
TEST(Schema, RequestsResponsesAndRecords) {
  const pb::ServiceDescriptor* svc = File()->service(0);
  // A type has a single descriptor within the pool, so pointers serve as identity here.
  std::set<const pb::Descriptor*> used;
  int empty_requests = 0;
  for (int i = 0; i < svc->method_count(); ++i) {
    const pb::MethodDescriptor* md = svc->method(i);
    // Handled apart because the same type on both sides would fail the naming checks and the
    // uniqueness checks below.
    if (md->name() == "ProxyVMConsole") {
      EXPECT_EQ(md->input_type(), v1::VMConsoleTunnelFrame::descriptor());
      EXPECT_EQ(md->output_type(), v1::VMConsoleTunnelFrame::descriptor());
    } else {
      EXPECT_EQ(md->input_type()->name(), md->name() + "Request");
      EXPECT_EQ(md->output_type()->name(), md->name() + "Response");
      // insert() reports false in second when the type is already there, so a request shared by
      // two methods fails here.
      EXPECT_TRUE(used.insert(md->input_type()).second) << md->name();
      EXPECT_TRUE(used.insert(md->output_type()).second) << md->name();
      if (md->input_type()->field_count() == 0) ++empty_requests;
    }
  }
  used.insert(v1::VMConsoleTunnelFrame::descriptor());
  // The 128 paired methods give 256 distinct types, and the tunnel frame makes 257.
  EXPECT_EQ(used.size(), 257u);
  // What remains of the 321 messages, 321 - 257 = 64, are the records, which no method takes or
  // returns directly.
  EXPECT_EQ(Messages().size() - used.size(), 64u);
  EXPECT_EQ(empty_requests, 28);
  EXPECT_EQ(v1::ListVMsRequest::descriptor()->field_count(), 0);
  EXPECT_EQ(v1::StatusRequest::descriptor()->field_count(), 0);
}

TEST(Schema, InBandErrorAndLeaderHint) {
  const pb::ServiceDescriptor* svc = File()->service(0);
  std::set<std::string> without_error;
  int with_hint = 0;
  for (int i = 0; i < svc->method_count(); ++i) {
    const pb::Descriptor* resp = svc->method(i)->output_type();
    // The frame has an error member too, but as part of its payload one-of, so it is kept out of
    // the counts of ordinary responses.
    if (resp == v1::VMConsoleTunnelFrame::descriptor()) continue;
    const pb::FieldDescriptor* err = resp->FindFieldByName("error");
    const pb::FieldDescriptor* hint = resp->FindFieldByName("leader_hint");
    if (err == nullptr) {
      without_error.insert(resp->name());
    } else {
      EXPECT_EQ(err->type(), pb::FieldDescriptor::TYPE_STRING) << resp->name();
      // A repeated string has the same type(), so the single value has to be checked separately.
      EXPECT_FALSE(err->is_repeated()) << resp->name();
    }
    if (hint != nullptr) {
      ++with_hint;
      EXPECT_EQ(hint->type(), pb::FieldDescriptor::TYPE_STRING) << resp->name();
      // A leader_hint may appear only next to an error field; a response with the hint alone
      // fails.
      EXPECT_NE(err, nullptr) << resp->name();
    }
  }
  // These four are the full list of exceptions, so the other 124 of the 128 paired responses carry
  // an error field. A new response without one has to be added here.
  EXPECT_EQ(without_error, (std::set<std::string>{"StatusResponse", "GetLocalNodeHealthResponse", "HostStatsResponse",
                                                  "RecommendCellTypeResponse"}));
  EXPECT_EQ(with_hint, 65);
}

TEST(Schema, ServiceMethodsAndKinds) {
  const pb::ServiceDescriptor* svc = File()->service(0);
  EXPECT_EQ(svc->full_name(), "varnel.rpc.v1.ManagerService");
  EXPECT_EQ(svc->options().ByteSizeLong(), 0u);
  // Fatal, because method(128) is read at the end of the test.
  ASSERT_EQ(svc->method_count(), 129);
  int unary = 0;
  std::vector<std::string> client_streaming, bidi;
  for (int i = 0; i < svc->method_count(); ++i) {
    const pb::MethodDescriptor* md = svc->method(i);
    EXPECT_EQ(md->options().ByteSizeLong(), 0u) << md->name();
    // Rules out streaming from the server alone, which the branches below would otherwise count as
    // unary.
    EXPECT_FALSE(md->server_streaming() && !md->client_streaming()) << md->name();
    if (md->client_streaming() && md->server_streaming()) {
      bidi.push_back(md->name());
    } else if (md->client_streaming()) {
      client_streaming.push_back(md->name());
    } else {
      ++unary;
    }
  }
  EXPECT_EQ(unary, 125);
  // The vectors are filled in service order, so this checks the order of the streaming methods as
  // well as their names.
  EXPECT_EQ(client_streaming, (std::vector<std::string>{"UploadISO", "ReceiveJailTemplate", "ReceiveVMSnapshot"}));
  EXPECT_EQ(bidi, std::vector<std::string>{"ProxyVMConsole"});
  EXPECT_EQ(svc->method(0)->name(), "Status");
  EXPECT_EQ(svc->method(128)->name(), "HostPackages");
}

TEST(SchemaWire, ZeroValuesAndEmptyListsAreNotSent) {
  v1::VMDefinition vm;
  // These fields have no explicit presence, so setting one to its default leaves nothing to write.
  // A receiver cannot tell a zero that was set from a field that never was.
  vm.set_vcpus(0);
  vm.set_name("");
  vm.set_desired_state(v1::VM_STATE_UNSPECIFIED);
  vm.mutable_firewall_rules();  // touching a repeated field adds no element
  EXPECT_EQ(vm.SerializeAsString(), "");
  EXPECT_EQ(v1::StatusRequest().SerializeAsString(), "");

  v1::CreateVMResponse resp;
  // Empty input is a valid proto3 message, as there are no required fields, so parsing succeeds
  // and leaves the defaults in place.
  ASSERT_TRUE(resp.ParseFromString(""));
  EXPECT_FALSE(resp.has_vm());
  // Reading an unset message field yields the default instance rather than null; has_vm() is what
  // tells the two cases apart.
  EXPECT_EQ(resp.vm().memory_mb(), 0u);  // an absent record reads as all zero
  EXPECT_EQ(resp.error(), "");
}

TEST(SchemaWire, OptionalFalseIsTellableFromAbsent) {
  v1::GetNodeConfigResponse sent;
  sent.set_jail_enabled(false);
  sent.set_pulsekite_enabled(false);  // a plain bool: false is not sent
  // The tag byte is the field number times 8 plus the wire type: 3 * 8 + 0 = 0x18 for
  // jail_enabled, then the value 0. The explicit length 2 is needed because the literal contains a
  // NUL, where std::string would otherwise stop.
  EXPECT_EQ(sent.SerializeAsString(), std::string("\x18\x00", 2));
  v1::GetNodeConfigResponse got;
  ASSERT_TRUE(got.ParseFromString(sent.SerializeAsString()));
  EXPECT_TRUE(got.has_jail_enabled());
  EXPECT_FALSE(got.jail_enabled());
  // The optional fields that were left alone come back as absent, not as false.
  EXPECT_FALSE(got.has_hast_enabled());
  EXPECT_FALSE(got.has_peer_tls());

  v1::ISOInfo iso;
  iso.set_comment("");
  // Field 4 with wire type 2 (length-delimited) gives 4 * 8 + 2 = 0x22, then length 0. An optional
  // string that was set to empty is therefore sent, unlike the plain name in the test above.
  EXPECT_EQ(iso.SerializeAsString(), std::string("\x22\x00", 2));
  EXPECT_EQ(v1::ISOInfo().SerializeAsString(), "");

  v1::ListAssumptionResultsRequest req;
  req.mutable_filter();  // present although every part is zero
  // Field 1, length-delimited, gives 1 * 8 + 2 = 0x0a, and the empty submessage has length 0.
  EXPECT_EQ(req.SerializeAsString(), std::string("\x0a\x00", 2));
}

TEST(SchemaWire, UndeclaredEnumNumberIsKeptAndShownAsDigits) {
  v1::VMDefinition vm;
  const std::string wire("\x30\x09", 2);  // desired_state (6) = 9
  // proto3 enumerations are open, so the parser stores the undeclared number in the field itself,
  // and it is written back unchanged below.
  ASSERT_TRUE(vm.ParseFromString(wire));
  EXPECT_EQ(static_cast<int>(vm.desired_state()), 9);
  EXPECT_EQ(vm.SerializeAsString(), wire);
  // With no declared name for 9, EnumName falls back to the decimal digits, and the protobuf text
  // form below does the same.
  EXPECT_EQ(EnumName(v1::VMState_descriptor(), vm.desired_state()), "9");

  std::string text;
  ASSERT_TRUE(pb::TextFormat::PrintToString(vm, &text));
  EXPECT_EQ(text, "desired_state: 9\n");
}

TEST(SchemaWire, OneOfHoldsAtMostOneMember) {
  v1::VMConsoleTunnelFrame frame;
  EXPECT_EQ(frame.payload_case(), v1::VMConsoleTunnelFrame::PAYLOAD_NOT_SET);
  frame.mutable_open()->set_id("vm1");
  // Setting one member clears the one set before it, so open and its id are gone after this call.
  frame.set_data("abc");
  EXPECT_EQ(frame.payload_case(), v1::VMConsoleTunnelFrame::kData);
  EXPECT_FALSE(frame.has_open());

  v1::VMConsoleTunnelFrame none;
  ASSERT_TRUE(none.ParseFromString(""));
  EXPECT_EQ(none.payload_case(), v1::VMConsoleTunnelFrame::PAYLOAD_NOT_SET);

  // An empty chunk is still a member that was set, and travels.
  v1::UploadISORequest chunk;
  chunk.set_chunk("");
  // Field 2, length-delimited, gives 2 * 8 + 2 = 0x12, then length 0. Members of a one-of have
  // presence, so even an empty value tells the receiver which one was chosen.
  EXPECT_EQ(chunk.SerializeAsString(), std::string("\x12\x00", 2));
}

TEST(SchemaWire, TextFormRoundTrips) {
  v1::MutateColonyUpdateRequest req;
  req.mutable_release()->mutable_fence()->set_fence_token(7);
  // The second mutable_release() returns the submessage already there, so the fence set above is
  // kept beside the outcome.
  req.mutable_release()->set_outcome("confirmed");
  std::string text;
  ASSERT_TRUE(pb::TextFormat::PrintToString(req, &text));
  v1::MutateColonyUpdateRequest back;
  ASSERT_TRUE(pb::TextFormat::ParseFromString(text, &back));
  // Equal bytes stand in for equal messages, covering the nested fence token and the outcome in
  // one comparison.
  EXPECT_EQ(back.SerializeAsString(), req.SerializeAsString());
  // The text form names the member that is set, so parsing it selects the same case again.
  EXPECT_EQ(back.op_case(), v1::MutateColonyUpdateRequest::kRelease);
}

}  // namespace
}  // namespace varnel::rpcmeta
