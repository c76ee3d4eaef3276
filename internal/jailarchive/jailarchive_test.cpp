/*
 * Checks extraction against a scripted runner, for the exact command and error text, and then
 * against the real tar, for what lands on disk.
 */
#include "internal/jailarchive/jailarchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::jailarchive {
namespace {

const core::Context kCtx = core::Context::Background();

TEST(Extract, RunsTarAndReportsItsWholeOutput) {
  core::ScriptedRunner r;
  r.Expect({"tar", "-xpf", "/var/db/varnel/base.txz", "-C", "/varnel-jails/j1"});
  // The reply is split between the two output streams; the expected message joins them, standard
  // output first.
  r.Expect({"tar", "-xpf", "/x.txz", "-C", "/j"}, {1, "tar: Error opening archive: ", "Failed to open '/x.txz'\n"});
  Extractor x(r);
  EXPECT_FALSE(x.Extract(kCtx, "/var/db/varnel/base.txz", "/varnel-jails/j1"));
  core::Error e = x.Extract(kCtx, "/x.txz", "/j");
  EXPECT_EQ(e.message(),
            "jailarchive: tar -xpf /x.txz -C /j: exit status 1: tar: Error opening archive: Failed to open '/x.txz'\n");
  EXPECT_EQ(e.cause().message(), "exit status 1");
}

TEST(Extract, RealTarRestoresModes) {
  std::string dir = core::testutil::TempDir("jailarchive");
  ASSERT_FALSE(core::MakeDirs(dir + "/src/etc", 0755));
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/src/etc/rc.conf", "hostname=j1\n", 0640));
  // The target is made beforehand because tar's -C changes into a directory and does not create
  // it.
  ASSERT_FALSE(core::MakeDirs(dir + "/root", 0755));
  core::PosixRunner r;
  // Packing "." from inside src keeps member names relative, so the file unpacks as
  // root/etc/rc.conf.
  auto made = r.Run(kCtx, core::Command{"tar", {"-cf", dir + "/base.tar", "-C", dir + "/src", "."}});
  ASSERT_TRUE(made && made->exit_code == 0);
  Extractor x(r);
  ASSERT_FALSE(x.Extract(kCtx, dir + "/base.tar", dir + "/root"));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/root/etc/rc.conf").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  core::Error e = x.Extract(kCtx, dir + "/missing.tar", dir + "/root");
  EXPECT_NE(e.message().find("jailarchive: tar -xpf " + dir + "/missing.tar -C " + dir + "/root: exit status 2: tar: "),
            std::string::npos);
  // The closing newline is tar's own and shows that its output was not trimmed.
  EXPECT_EQ(e.message().back(), '\n');
}

}  // namespace
}  // namespace varnel::jailarchive
