// The declared shape of the schema files, compared with the reviewed listing in
// testdata/schema.golden: field numbers, types and declaration orders bind every program and every
// stored snapshot, so an accidental change must fail here first.
#include <fstream>
#include <sstream>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "api/internalpb/python_peer.h"
#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.grpc.pb.h"
#include "api/internalpb/tallyd.pb.h"

namespace varnel::internalpb {
namespace {

namespace gp = google::protobuf;
namespace pb = varnel::internal::v1;

// Gives the type text of one listing line, such as "repeated FirewallRule", or "DeleteVM oneof=op"
// for a member of Command's one-of.
std::string TypeName(const gp::FieldDescriptor* f) {
  std::string base;
  // Must come before the tests below: a map field is also a repeated field with a record type, and
  // would otherwise be listed as repeated entries.
  if (f->is_map()) {
    return "map<string," + TypeName(f->message_type()->map_value()) + ">";
  }
  if (f->message_type() != nullptr) {
    base = f->message_type()->name();
  } else if (f->enum_type() != nullptr) {
    base = f->enum_type()->name();
  } else {
    base = f->type_name();
  }
  if (f->is_repeated()) base = "repeated " + base;
  // containing_oneof also returns the one-of that the compiler creates for a proto3 optional
  // field, so such a field would be marked here too.
  if (f->containing_oneof() != nullptr) base += " oneof=" + f->containing_oneof()->name();
  return base;
}

// Fields are taken in declaration order, not by number, so moving a field changes the listing even
// when its number stays.
void DumpMessage(const gp::Descriptor* d, std::ostringstream& out) {
  out << "message " << d->name() << "\n";
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    out << "  " << f->number() << " " << f->name() << " " << TypeName(f);
    // Written only where the schema file gives a JSON name itself, not for the derived default.
    if (f->has_json_name()) out << " json=" << f->json_name();
    out << "\n";
  }
  for (int i = 0; i < d->reserved_range_count(); ++i) {
    const auto* r = d->reserved_range(i);
    // The end of a reserved range is exclusive in the descriptor: "20 to 22" is stored as 20 and
    // 23 and gives three lines.
    for (int n = r->start; n < r->end; ++n) out << "  reserved " << n << "\n";
  }
  for (int i = 0; i < d->reserved_name_count(); ++i) {
    out << "  reserved_name " << d->reserved_name(i) << "\n";
  }
}

// Builds the listing for both schema files, state first; each file is reached through one record
// it declares.
std::string Dump() {
  std::ostringstream out;
  for (const gp::FileDescriptor* file :
       {pb::VMDefinition::descriptor()->file(), pb::ApplyRequest::descriptor()->file()}) {
    out << "file " << file->name() << "\n";
    // Only top-level records are listed. The nested ones are map entries, which TypeName shows on
    // the map field itself; FilesPackagesAndCounts checks that state.proto has no other kind.
    for (int i = 0; i < file->message_type_count(); ++i) DumpMessage(file->message_type(i), out);
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const gp::EnumDescriptor* e = file->enum_type(i);
      out << "enum " << e->name() << "\n";
      for (int k = 0; k < e->value_count(); ++k) {
        out << "  " << e->value(k)->number() << " " << e->value(k)->name() << "\n";
      }
    }
    for (int i = 0; i < file->service_count(); ++i) {
      const gp::ServiceDescriptor* s = file->service(i);
      out << "service " << s->name() << "\n";
      for (int k = 0; k < s->method_count(); ++k) {
        const gp::MethodDescriptor* m = s->method(k);
        out << "  " << m->name() << " " << m->input_type()->name() << " "
            << m->output_type()->name() << "\n";
      }
    }
  }
  return out.str();
}

// Reads the listing without blank lines and lines starting with '#'. A file that cannot be opened
// gives the empty string.
std::string Golden() {
  std::ifstream in(testing::SourcePath("api/internalpb/testdata/schema.golden"));
  std::string line, out;
  while (std::getline(in, line)) {
    // The empty test guards line[0]. Adding the newline back also ends the last line, as Dump
    // does, whether or not the file has one there.
    if (!line.empty() && line[0] != '#') out += line + "\n";
  }
  return out;
}

TEST(Schema, MatchesTheReviewedListing) {
  const std::string golden = Golden();
  // Keeps an unreadable listing apart from a real difference in the schema.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(Dump(), golden);
}

TEST(Schema, FilesPackagesAndCounts) {
  const gp::FileDescriptor* state = pb::VMDefinition::descriptor()->file();
  const gp::FileDescriptor* tallyd = pb::ApplyRequest::descriptor()->file();
  EXPECT_EQ(state->name(), "api/internalpb/state.proto");
  EXPECT_EQ(state->package(), "varnel.internal.v1");
  EXPECT_EQ(state->syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(state->dependency_count(), 0);
  EXPECT_EQ(state->message_type_count(), 84);
  EXPECT_EQ(state->enum_type_count(), 6);
  int entries = 0;
  for (int i = 0; i < state->message_type_count(); ++i) {
    const gp::Descriptor* d = state->message_type(i);
    for (int k = 0; k < d->nested_type_count(); ++k) {
      // The compiler creates one nested entry type per map field, so the count of 12 below is the
      // number of maps in FSMSnapshotState, and a nested record written by hand fails here.
      EXPECT_TRUE(d->nested_type(k)->options().map_entry()) << d->nested_type(k)->full_name();
      EXPECT_EQ(d->name(), "FSMSnapshotState");
      ++entries;
    }
  }
  EXPECT_EQ(entries, 12);
  // The Python peer test holds the same count, so a new operation changes both.
  EXPECT_EQ(pb::Command::descriptor()->field_count(), 58);
  EXPECT_EQ(pb::Command::descriptor()->oneof_decl_count(), 1);

  EXPECT_EQ(tallyd->name(), "api/internalpb/tallyd.proto");
  EXPECT_EQ(tallyd->package(), "varnel.internal.v1");
  // ASSERT rather than EXPECT, since the next check indexes the first dependency; the service
  // count below is guarded for the same reason.
  ASSERT_EQ(tallyd->dependency_count(), 1);
  // Comparing pointers is enough, as a descriptor pool holds one descriptor per file.
  EXPECT_EQ(tallyd->dependency(0), state);
  EXPECT_EQ(tallyd->message_type_count(), 47);
  EXPECT_EQ(tallyd->enum_type_count(), 0);
  ASSERT_EQ(tallyd->service_count(), 1);
  EXPECT_EQ(tallyd->service(0)->full_name(), "varnel.internal.v1.RaftInternal");
  EXPECT_EQ(tallyd->service(0)->method_count(), 26);
}

}  // namespace
}  // namespace varnel::internalpb
