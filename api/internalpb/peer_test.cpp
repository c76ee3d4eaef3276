// The Python protobuf runtime, built from the same schema files, as an independent reader and
// writer of what the C++ code encodes.
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "api/internalpb/fill_testing.h"
#include "api/internalpb/python_peer.h"
#include "api/internalpb/records.h"
#include "api/internalpb/state.pb.h"

namespace varnel::internalpb {
namespace {

namespace pb = varnel::internal::v1;
using google::protobuf::util::MessageDifferencer;

void WriteFile(const std::string& path, const std::string& data) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the Python process starts.
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as the empty string, which Unmarshal accepts as an all-zero
// record; in ExpectDecodesTo the comparison with a filled record then fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Expects the Python-written file to decode to exactly want.
void ExpectDecodesTo(const std::string& path, const google::protobuf::Message& want) {
  std::unique_ptr<google::protobuf::Message> got(want.New());
  // A failed ASSERT leaves only this helper, so the calling test goes on to its next file.
  ASSERT_FALSE(Unmarshal(ReadFile(path), got.get())) << path;
  std::string diff;
  MessageDifferencer differ;
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(want, *got)) << path << ":\n" << diff;
}

TEST(PythonPeer, ReadsAndWritesEveryOperationAndTheSnapshot) {
  testing::TempDir gen, work;
  ASSERT_FALSE(testing::GeneratePythonModules(gen.path()));

  const auto* op = pb::Command::descriptor()->FindOneofByName("op");
  // 58 commands and the snapshot make 59 records, the count expected in the script's output below;
  // a new operation changes both numbers.
  ASSERT_EQ(op->field_count(), 58);
  auto snapshot = testing::FilledSnapshot();
  WriteFile(work.path() + "/snapshot.cpp.bin", Marshal(snapshot).value());
  for (int i = 0; i < op->field_count(); ++i) {
    const int n = op->field(i)->number();
    WriteFile(work.path() + "/command-" + std::to_string(n) + ".cpp.bin",
              Marshal(testing::FilledCommand(n)).value());
  }
  // Undeclared fields: a reserved number, an unknown number, and a declared number (vcpus) sent
  // with a wire type that does not fit it.
  const std::string unknown = std::string("\x0a\x01" "a", 3) + std::string("\xa0\x01\x05", 3) +
                              std::string("\x9a\x06\x02zz", 5) + std::string("\x1a\x01q", 3);
  // A tag is the field number times 8 plus the wire type: 0xa0 0x01 is 160, field 20 as a varint;
  // 0x9a 0x06 is 794, field 99 with a length; 0x1a is 26, field 3 with a length. The literal
  // before "a" is split because the hex escape would otherwise take in that letter.
  WriteFile(work.path() + "/unknown.cpp.bin", unknown);

  auto res = testing::RunPython(
      {testing::SourcePath("api/internalpb/testdata/peer.py"), gen.path(), work.path()});
  ASSERT_TRUE(res.ok()) << res.error().message();
  // Checked apart from res.ok(), so that a script that ran but failed shows its own output.
  ASSERT_EQ(res->exit_code, 0) << res->out << res->err;
  EXPECT_EQ(res->out, "ok 59\n");

  // Records are compared rather than bytes, since the order of map entries on the wire is not
  // fixed.
  ExpectDecodesTo(work.path() + "/snapshot.py.bin", snapshot);
  for (int i = 0; i < op->field_count(); ++i) {
    const int n = op->field(i)->number();
    SCOPED_TRACE(op->field(i)->name());
    ExpectDecodesTo(work.path() + "/command-" + std::to_string(n) + ".py.bin",
                    testing::FilledCommand(n));
  }

  pb::VMDefinition vm;
  ASSERT_FALSE(Unmarshal(ReadFile(work.path() + "/unknown.py.bin"), &vm));
  EXPECT_EQ(vm.id(), "a");
  EXPECT_EQ(vm.vcpus(), 0u);
  // Bytes can be compared because id comes first in the input and the C++ runtime writes
  // undeclared fields after the declared ones, in the order read.
  EXPECT_EQ(Marshal(vm).value(), unknown);

  pb::Command cmd;
  ASSERT_FALSE(Unmarshal(ReadFile(work.path() + "/oneof-last.py.bin"), &cmd));
  EXPECT_EQ(cmd.op_case(), pb::Command::kPurgeVm);
  EXPECT_EQ(cmd.purge_vm().id(), "second");
  EXPECT_FALSE(cmd.has_delete_vm());

  pb::VMDefinition only_id;
  only_id.set_id("vm");
  // With one string set there is no field order to vary, so both runtimes must give identical
  // bytes.
  EXPECT_EQ(ReadFile(work.path() + "/vm-id-only.py.bin"), Marshal(only_id).value());
}

}  // namespace
}  // namespace varnel::internalpb
