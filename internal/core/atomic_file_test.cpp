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
  ASSERT_FALSE(WriteFileAtomic(path, "two", 0644));
  EXPECT_EQ(*ReadFile(path), "two");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testutil::ListDir(dir), std::vector<std::string>{"keeperd.json"});
  EXPECT_TRUE(IsNotExist(ReadFile(dir + "/missing").error()));
}

TEST(AtomicFile, FailureLeavesTargetAndNoTemporary) {
  if (::geteuid() == 0) {
    // root ignores directory permissions; a target that is a directory makes rename fail instead.
    std::string dir = testutil::TempDir("atomic");
    ::mkdir((dir + "/target").c_str(), 0700);
    ::mkdir((dir + "/target/sub").c_str(), 0700);
    Error e = WriteFileAtomic(dir + "/target", "x", 0600);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind("finalizing write: ", 0), 0u) << e.message();
    EXPECT_EQ(testutil::ListDir(dir), std::vector<std::string>{"target"});
    return;
  }
  std::string dir = testutil::TempDir("atomic");
  ASSERT_FALSE(WriteFileAtomic(dir + "/f", "old", 0600));
  ::chmod(dir.c_str(), 0500);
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
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace varnel::core
