/*
 * Runs the atomic write, the read and the directory helper against real temporary directories.
 * Besides content and mode, the tests list the directory to show that no temporary file stays
 * behind. Some steps depend on the user, because root passes permission checks that stop others.
 */
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnel::core {
namespace {

TEST(AtomicFile, WritesWithModeAndReplaces) {
  std::string dir = testutil::TempDir("atomic");
  std::string path = dir + "/keeperd.json";
  ASSERT_FALSE(WriteFileAtomic(path, "one", 0600));
  // The second write goes over an existing 0600 file, so 0644 below shows that the requested mode
  // wins over the old one.
  ASSERT_FALSE(WriteFileAtomic(path, "two", 0644));
  EXPECT_EQ(*ReadFile(path), "two");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testutil::ListDir(dir), std::vector<std::string>{"keeperd.json"});
  EXPECT_TRUE(IsNotExist(ReadFile(dir + "/missing").error()));
}

TEST(AtomicFile, GivesTheOwnerBeforeTheRename) {
  std::string dir = testutil::TempDir("atomic");
  std::string path = dir + "/services";
  AtomicWriteOptions options;
  // Root may give a file to any numeric id; another user can only name its own ids, so that run
  // checks that the chown to oneself succeeds.
  options.owner_uid = static_cast<int>(::geteuid() == 0 ? 4321 : ::geteuid());
  options.owner_gid = static_cast<int>(::geteuid() == 0 ? 4322 : ::getegid());
  ASSERT_FALSE(WriteFileAtomic(path, "x", 0644, options));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<int>(st.st_uid), options.owner_uid);
  EXPECT_EQ(static_cast<int>(st.st_gid), options.owner_gid);
  if (::geteuid() != 0) {
    // Without the right to give a file away the write fails and leaves nothing behind.
    options.owner_uid = 0;
    Error e = WriteFileAtomic(path, "y", 0644, options);
    EXPECT_TRUE(e.message().rfind("setting owner: chown ", 0) == 0) << e.message();
    EXPECT_EQ(*ReadFile(path), "x");
    EXPECT_EQ(testutil::ListDir(dir), std::vector<std::string>{"services"});
  }
}

TEST(AtomicFile, FailureLeavesTargetAndNoTemporary) {
  if (::geteuid() == 0) {
    // root ignores directory permissions; a target that is a directory makes rename fail instead.
    std::string dir = testutil::TempDir("atomic");
    ::mkdir((dir + "/target").c_str(), 0700);
    ::mkdir((dir + "/target/sub").c_str(), 0700);
    // The temporary file is fully written before the rename fails, so this reaches the last
    // cleanup in the write.
    Error e = WriteFileAtomic(dir + "/target", "x", 0600);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind("finalizing write: ", 0), 0u) << e.message();
    EXPECT_EQ(testutil::ListDir(dir), std::vector<std::string>{"target"});
    return;
  }
  std::string dir = testutil::TempDir("atomic");
  ASSERT_FALSE(WriteFileAtomic(dir + "/f", "old", 0600));
  ::chmod(dir.c_str(), 0500);
  // With mode 0500 no entry can be created, so the write stops at its first step. The mode is
  // restored before the assertions, which may leave the test early.
  Error e = WriteFileAtomic(dir + "/f", "new", 0600);
  ::chmod(dir.c_str(), 0700);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("creating temp file: ", 0), 0u) << e.message();
  EXPECT_EQ(*ReadFile(dir + "/f"), "old");
}

TEST(AtomicFile, MakeDirsCreatesParents) {
  std::string dir = testutil::TempDir("atomic");
  ASSERT_FALSE(MakeDirs(dir + "/a/b/c", 0700));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/a/b/c").c_str(), &st), 0);
  // 0700 has no group or other bits, so a usual umask such as 022 does not alter it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace varnel::core
