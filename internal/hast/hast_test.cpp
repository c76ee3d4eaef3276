/*
 * Exercises the HAST driver without a real hastd: rendering and parsing are compared as plain
 * text, file replacement runs in a temporary directory, and tool calls go to a scripted runner
 * that holds the expected command lines and their replies. R1 supplies a valid resource that the
 * refusal cases spoil in one place at a time. Error converts to true when it holds a failure, so
 * EXPECT_FALSE on a call that returns one means the call succeeded.
 */
#include "internal/hast/hast.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::hast {
namespace {

using ::testing::IsEmpty;

// Must stay valid as it stands, since the refusal cases rely on their own change being the sole
// fault.
Resource R1() {
  return {"r1", {{"a", "/dev/x", "10.0.0.2:8457"}, {"b", "/dev/x", "10.0.0.1:8457"}}};
}

TEST(RenderConfigTest, TheExampleResourceRendersToItsTenLines) {
  EXPECT_EQ(*RenderConfig({R1()}),
            "resource r1 {\n"
            "  on a {\n"
            "    local /dev/x\n"
            "    remote 10.0.0.2:8457\n"
            "  }\n"
            "  on b {\n"
            "    local /dev/x\n"
            "    remote 10.0.0.1:8457\n"
            "  }\n"
            "}\n");
  // No resources is a valid request that gives an empty file, not an error.
  EXPECT_EQ(*RenderConfig({}), "");
  Resource r2 = R1();
  r2.Name = "r2";
  auto two = *RenderConfig({R1(), r2});
  // The names "r1" and "r2" have the same length, so both blocks do too, and the second half of
  // the text must be exactly the block of r2 with no separator before it.
  EXPECT_EQ(two.substr(two.size() / 2), *RenderConfig({r2}));
}

// Each change is applied to a fresh copy of the valid resource. The last row expects an empty
// message, which means acceptance: a tab in a name is not a line break and passes.
TEST(RenderConfigTest, BadResourcesAreRefusedNamingTheFault) {
  struct Case {
    std::function<void(Resource&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](Resource& r) { r.Name = ""; }, "hast: resource name must not be empty"},
      {[](Resource& r) { r.Name = "r1\n  on evil {"; }, "hast: resource name \"r1\\n  on evil {\" must not contain newlines"},
      {[](Resource& r) { r.Name = "r1\r"; }, "hast: resource name \"r1\\r\" must not contain newlines"},
      {[](Resource& r) { r.Nodes.pop_back(); }, "hast: resource \"r1\" must have exactly 2 nodes, got 1"},
      {[](Resource& r) { r.Nodes.push_back(r.Nodes[0]); }, "hast: resource \"r1\" must have exactly 2 nodes, got 3"},
      {[](Resource& r) { r.Nodes[1].Local = ""; }, "hast: resource \"r1\": node Name, Local, and Remote must all be set"},
      {[](Resource& r) { r.Nodes[0].Name = ""; }, "hast: resource \"r1\": node Name, Local, and Remote must all be set"},
      {[](Resource& r) { r.Nodes[1].Remote = "10.0.0.1\r"; },
       "hast: resource \"r1\": node Name/Local/Remote must not contain newlines"},
      {[](Resource& r) { r.Nodes[0].Name = "a\nb"; },
       "hast: resource \"r1\": node Name/Local/Remote must not contain newlines"},
      {[](Resource& r) { r.Name = "r\t1"; }, ""},
  };
  for (const auto& c : cases) {
    Resource r = R1();
    c.change(r);
    // The spoiled resource follows a good one, so the refusal must also hold when earlier text has
    // already been rendered.
    EXPECT_EQ(RenderConfig({R1(), r}).error().message(), c.want);
  }
}

TEST(WriteConfigTest, TheFileIsReplacedWholeAndARefusalLeavesItAlone) {
  std::string dir = core::testutil::TempDir("hast");
  std::string path = dir + "/hast.conf";
  core::ScriptedRunner runner;
  Manager m(runner, path);
  // The old file gets mode 0600 so that the later check for 0644 proves the mode is set by the
  // write and not taken over from the file it replaces.
  ASSERT_FALSE(core::WriteFileAtomic(path, "resource old {\n}\n", 0600));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  Resource bad = R1();
  bad.Nodes[0].Remote = "x\ny";
  // The fault sits in the second resource, so writing block by block would already have damaged
  // the old file.
  EXPECT_FALSE(m.WriteConfig({R1(), bad}).ok());
  EXPECT_EQ(*core::ReadFile(path), "resource old {\n}\n");

  ASSERT_FALSE(m.WriteConfig({R1()}));
  EXPECT_EQ(*core::ReadFile(path), *RenderConfig({R1()}));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  // A new file renamed over the old one: a reader (hastd) never sees a partly written file.
  EXPECT_NE(after.st_ino, before.st_ino);
  // Neither the refused write nor the successful one may leave a temporary file behind.
  EXPECT_EQ(core::testutil::ListDir(dir), std::vector<std::string>{"hast.conf"});
  // Writing the configuration runs no command; restarting the daemon stays a separate step.
  EXPECT_THAT(runner.CallLines(), IsEmpty());

  // The temporary file is created beside the target, so a missing directory already fails at that
  // step.
  Manager nowhere(runner, dir + "/missing/hast.conf");
  EXPECT_THAT(nowhere.WriteConfig({R1()}).message(), ::testing::StartsWith("creating temp file: "));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(Manager(runner).ConfigPath(), "/etc/hast.conf");
}

TEST(HastToolsTest, EachOperationRunsItsLine) {
  core::ScriptedRunner r;
  core::Context ctx;
  // A reply is the exit code, standard output and standard error. The two identical onestatus
  // lines further down are answered in the order they were added, first running and then not.
  r.Expect({"service", "hastd", "onerestart"}, {0, "Stopping hastd.\nStarting hastd.\n", ""});
  r.Expect({"hastctl", "create", "r1"}, {1, "", "[ERROR] [r1] Unable to open /dev/x: No such file or directory.\n"});
  r.Expect({"hastctl", "role", "primary", "r1"});
  // This refusal arrives on standard output and the one for r2 on standard error, both with exit
  // code 0, so SetRole has to search the merged text.
  r.Expect({"hastctl", "role", "secondary", "r1"}, {0, "[ERROR] [r1] Unable to connect to hastd.\n", ""});
  r.Expect({"hastctl", "role", "primary", "r2"}, {0, "", "[ERROR] [r2] Role change refused.\n"});
  r.Expect({"hastctl", "list", "r1"}, {0, "r1:\n  role: primary\n  status: degraded\n", ""});
  r.Expect({"service", "hastd", "onestatus"}, {0, "hastd is running as pid 7.\n", ""});
  r.Expect({"service", "hastd", "onestatus"}, {1, "hastd is not running.\n", ""});
  Manager m(r);
  EXPECT_FALSE(m.RestartService(ctx));
  EXPECT_EQ(m.CreateResource(ctx, "r1").message(),
            "hastctl create r1: [ERROR] [r1] Unable to open /dev/x: No such file or directory.");
  EXPECT_FALSE(m.SetRole(ctx, "r1", "primary"));
  EXPECT_EQ(m.SetRole(ctx, "r1", "secondary").message(),
            "hastctl role secondary r1: [ERROR] [r1] Unable to connect to hastd.");
  EXPECT_EQ(m.SetRole(ctx, "r2", "primary").message(), "hastctl role primary r2: [ERROR] [r2] Role change refused.");
  auto st = m.Status(ctx, "r1");
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Role, "primary");
  EXPECT_EQ(st->ResourceStatus, "degraded");
  EXPECT_EQ(m.ServiceRunning(ctx).value(), true);
  EXPECT_EQ(m.ServiceRunning(ctx).value(), false);
  // An empty list shows that each scripted command was really run.
  EXPECT_THAT(r.Unused(), IsEmpty());
}

TEST(ParseStatusTest, KeysFillTheirFieldsAndTheLastValueWins) {
  auto st = ParseStatus("role: primary\nstatus: complete\ndirty: 0 (0B)\n");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Role, "primary");
  EXPECT_EQ(st->ResourceStatus, "complete");
  EXPECT_EQ(st->Dirty, "0 (0B)");
  // Joining the four fields checks in one comparison that all of them stayed empty.
  EXPECT_EQ(st->LocalPath + st->RemoteAddr + st->Replication + st->ExtentSize, "");

  // Carriage returns are trimmed with the other white space. "local errors: read: 0" is cut to the
  // key "local errors" and matches no field, the capitalised "Role" does not replace "secondary",
  // the very long line has no colon and is skipped, and the lone colon gives an empty key.
  st = ParseStatus(
      "r1:\r\n  role: init\r\n  provname: r1\r\n  localpath: /dev/zvol/zroot/hast-vm-a\r\n"
      "  extentsize: 2097152 (2.0MB)\r\n  remoteaddr: tcp4://10.0.0.2:8457\r\n  replication: memsync\r\n"
      "  status: complete\r\n  dirty: 0 (0B)\r\n  statistics:\r\n    local errors: read: 0, write: 0\r\n"
      "  role: secondary\r\n  Role: primary\r\n" + std::string(100000, 'x') + "\nno colon here\n:\n");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Role, "secondary");
  EXPECT_EQ(st->LocalPath, "/dev/zvol/zroot/hast-vm-a");
  EXPECT_EQ(st->RemoteAddr, "tcp4://10.0.0.2:8457");
  EXPECT_EQ(st->ExtentSize, "2097152 (2.0MB)");
  EXPECT_EQ(st->Replication, "memsync");
}

TEST(ParseStatusTest, OutputWithoutARoleLineIsAnError) {
  EXPECT_EQ(ParseStatus("status: complete\ndirty: 0\n").error().message(),
            "hast: could not parse resource status from hastctl output: \"status: complete\\ndirty: 0\\n\"");
  EXPECT_FALSE(ParseStatus("").ok());
  // Guards against matching the key by its beginning.
  EXPECT_FALSE(ParseStatus("roles: primary").ok());
}

}  // namespace
}  // namespace varnel::hast
