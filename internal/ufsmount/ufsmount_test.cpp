/*
 * Checks the decisions of the UFS manager against scripted tool runs, so no real dumpfs, newfs or
 * mount is started. Each test queues the expected command lines with their results, calls the
 * manager and compares errors; several also check that no expected run is left over. The one real
 * system access is the open in FormatIfNeeded, which is why the formatting tests need paths that
 * truly exist or truly do not.
 */
#include "internal/ufsmount/ufsmount.h"

#include <gtest/gtest.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::ufsmount {
namespace {

using core::ExitResult;
using core::ScriptedRunner;

const Context kCtx = Context::Background();

// What FreeBSD's dumpfs prints for a UFS2 device (first lines).
const std::string kDumpfsUFS2 =
    "magic\t19540119 (UFS2)\n"
    "superblock location\t65536\tid\t[ 5f1e2d3c 4b5a6978 ]\n"
    "ncg\t4\tsize\t262144\tblocks\t253871\n";

class UfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = core::testutil::TempDir("ufsmount");
    dev_ = dir_ + "/hast-jail-j1";
    // A plain file is enough, since FormatIfNeeded only opens the device for reading; its content
    // is not looked at.
    ASSERT_FALSE(core::WriteFileAtomic(dev_, std::string(4096, '\0'), 0600));
  }
  std::string dir_, dev_;
};

TEST_F(UfsTest, FormatsOnlyADeviceDumpfsFoundBlank) {
  struct Case {
    std::string what;
    std::string device;  // empty: the readable scratch device
    std::optional<ExitResult> dumpfs;  // nullopt: dumpfs cannot be started
    bool newfs;
    std::string want;  // the error, %s standing for the device
  };
  // Only the first row may lead to newfs. Exit code 137 is 128 + 9, the shell convention for a
  // process ended by signal 9, hence the text "signal: Killed". The last row has dumpfs report a
  // blank device that cannot be opened, and the open error must win.
  const Case cases[] = {
      {"blank", "", ExitResult{1, "", "dumpfs: %s: no usable known superblock found\n"}, true, ""},
      {"formatted", "", ExitResult{0, kDumpfsUFS2, ""}, false, ""},
      {"no dumpfs", "", std::nullopt, false,
       "ufsmount: not formatting %s: dumpfs %s: exec: \"dumpfs\": executable file not found in $PATH"},
      {"missing device", "", ExitResult{1, "", "dumpfs: %s: could not find special device\n"}, false,
       "ufsmount: not formatting %s: dumpfs %s: dumpfs: %s: could not find special device"},
      {"read error", "", ExitResult{1, "", "dumpfs: %s: Input/output error\n"}, false,
       "ufsmount: not formatting %s: dumpfs %s: dumpfs: %s: Input/output error"},
      {"killed", "", ExitResult{137, "", ""}, false, "ufsmount: not formatting %s: dumpfs %s: signal: Killed"},
      {"odd success", "", ExitResult{0, "nothing here\n", ""}, false,
       "ufsmount: not formatting %s: dumpfs %s: no superblock in its output"},
      {"blank but unreadable", "/nonexistent/dev/hast/j1",
       ExitResult{1, "", "dumpfs: %s: no usable known superblock found\n"}, false,
       "ufsmount: not formatting %s: open %s: no such file or directory"},
  };
  for (const auto& c : cases) {
    std::string dev = c.device.empty() ? dev_ : c.device;
    auto fill = [&](std::string s) {
      // Each search starts again from the beginning, so the loop ends only because the device path
      // contains no "%s" itself.
      for (size_t at; (at = s.find("%s")) != std::string::npos;) s.replace(at, 2, dev);
      return s;
    };
    ScriptedRunner r;
    if (c.dumpfs) {
      ExitResult res = *c.dumpfs;
      res.err = fill(res.err);
      r.Expect({"dumpfs", dev}, res);
    } else {
      r.ExpectError({"dumpfs", dev}, core::Error::WithErrno(ENOENT, "exec: \"dumpfs\": executable file not found in $PATH"));
    }
    if (c.newfs) r.Expect({"newfs", dev}, {0, "/dev/hast/j1: 1024.0MB (2097152 sectors) block size 32768\n", ""});
    Manager m(r);
    EXPECT_EQ(m.FormatIfNeeded(kCtx, dev).message(), fill(c.want)) << c.what;
    EXPECT_TRUE(r.Unused().empty()) << c.what;
    // The count proves that newfs was not attempted: one call for dumpfs alone, two where
    // formatting was expected.
    EXPECT_EQ(r.CallLines().size(), c.newfs ? 2u : 1u) << c.what;
  }
}

// The three results are used up in order: success with "magic", failure with "magic", and a tool
// that cannot start. Only the first counts as formatted.
TEST_F(UfsTest, IsFormattedWantsMagicFromASuccessfulDumpfs) {
  ScriptedRunner r;
  r.Expect({"dumpfs", dev_}, {0, kDumpfsUFS2, ""});
  r.Expect({"dumpfs", dev_}, {1, "magic in a failure\n", ""});
  r.ExpectError({"dumpfs", dev_}, core::Error::New("exec: \"dumpfs\": executable file not found in $PATH"));
  Manager m(r);
  EXPECT_TRUE(m.IsFormatted(kCtx, dev_));
  EXPECT_FALSE(m.IsFormatted(kCtx, dev_));
  EXPECT_FALSE(m.IsFormatted(kCtx, dev_));
}

// /dev/null exists and opens for reading, so the blank answer passes the open check and newfs is
// run. Its failure comes back without the "not formatting" prefix, which is kept for refusals
// before newfs.
TEST(UfsNewfs, AFailureNamesTheDevice) {
  ScriptedRunner r;
  r.Expect({"dumpfs", "/dev/null"}, {1, "", "dumpfs: /dev/null: no usable known superblock found\n"});
  r.Expect({"newfs", "/dev/null"}, {1, "", "newfs: /dev/null: file system too small\n"});
  Manager m(r);
  EXPECT_EQ(m.FormatIfNeeded(kCtx, "/dev/null").message(), "newfs /dev/null: newfs: /dev/null: file system too small");
}

// The third line has a device field that looks like a mount point, to catch a search that matches
// anywhere in the line.
const std::string kMountP =
    "zroot/ROOT/default\t/\tzfs\trw\t0\t0\n"
    "devfs\t/dev\tdevfs\trw\t0\t0\n"
    "/varnel-jails/j2\t/other\tufs\trw\t2\t2\n"
    "/dev/hast/j1\t/varnel-jails/j1\tufs\trw\t2\t2\n";

TEST(UfsMountTable, MatchesTheSecondFieldExactly) {
  EXPECT_TRUE(MountTableHas(kMountP, "/varnel-jails/j1"));
  EXPECT_FALSE(MountTableHas(kMountP, "/varnel-jails/j1/"));
  EXPECT_FALSE(MountTableHas(kMountP, "/varnel-jails/j2"));  // a device field, not a mount point
  EXPECT_FALSE(MountTableHas("", "/"));
}

// The script is one sequence shared by all the calls below, so their order must match it.
TEST(UfsMount, MountAndUnmountFollowTheTable) {
  ScriptedRunner r;
  r.Expect({"mount", "-p"}, {0, kMountP, ""});  // Mount of a mounted point: nothing more
  r.Expect({"mount", "-p"}, {0, "", ""});
  r.Expect({"mkdir", "-p", "/varnel-jails/j3"});
  r.Expect({"mount", "/dev/hast/j3", "/varnel-jails/j3"}, {1, "", "mount: /dev/hast/j3: Device busy\n"});
  r.Expect({"mount", "-p"}, {0, kMountP, ""});
  r.Expect({"umount", "/varnel-jails/j1"});
  r.Expect({"mount", "-p"}, {0, kMountP, ""});  // Unmount of an unmounted point: nothing more
  r.Expect({"mount", "-p"}, {1, "", "mount: getmntinfo: Operation not permitted\n"});
  Manager m(r);
  // The table shows another device, /dev/hast/j1, at this mount point, and Mount still succeeds
  // without a further command.
  EXPECT_FALSE(m.Mount(kCtx, "/dev/hast/other", "/varnel-jails/j1"));
  // The empty table leads on to mkdir and mount, and the error names the mount command that
  // failed.
  EXPECT_EQ(m.Mount(kCtx, "/dev/hast/j3", "/varnel-jails/j3").message(),
            "mount /dev/hast/j3 /varnel-jails/j3: mount: /dev/hast/j3: Device busy");
  EXPECT_FALSE(m.Unmount(kCtx, "/varnel-jails/j1"));
  EXPECT_FALSE(m.Unmount(kCtx, "/varnel-jails/j9"));
  // When the table cannot be read the answer is an error and not false, so Mount and Unmount stop
  // instead of acting on a guess.
  EXPECT_EQ(m.IsMounted(kCtx, "/").error().message(), "mount -p: mount: getmntinfo: Operation not permitted");
  EXPECT_TRUE(r.Unused().empty());
}

}  // namespace
}  // namespace varnel::ufsmount
