/*
 * Checks Publish and its token form against the real file system: content, mode and leftovers
 * after success, the refusal when the name is taken, and the error for a missing directory. The
 * token tests list the directory afterwards, since a temporary file left behind would show there.
 */
#include "internal/newfile/newfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::newfile {
namespace {

int Mode(const std::string& path) {
  struct stat st;
  // lstat describes a symbolic link itself, not its target; -1 is no possible mode, so a missing
  // file fails the comparison.
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(WriteNewTokenAtomic, CreatesTheTokenWithItsModeAndLeavesNoTemporary) {
  const std::string dir = core::testutil::TempDir("newfile");
  const std::string path = dir + "/restart-guardrail-token";
  // A umask of 0 masks nothing, so bits beyond 0600 would show in the file's mode.
  const mode_t old = ::umask(0);
  core::Error err = writeNewTokenAtomic(path, "tok-1");
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(*core::ReadFile(path), "tok-1\n");
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(core::testutil::ListDir(dir), std::vector<std::string>{"restart-guardrail-token"});
  std::filesystem::remove_all(dir);
}

TEST(WriteNewTokenAtomic, NeverReplacesWhatIsThere) {
  const std::string dir = core::testutil::TempDir("newfile");
  const std::string path = dir + "/restart-guardrail-token";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  for (const Case& c : std::vector<Case>{
           {"a file", [&] { ASSERT_FALSE(core::WriteFileAtomic(path, "old\n", 0600)); }},
           {"a dangling link", [&] { ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), path.c_str()), 0); }},
       }) {
    SCOPED_TRACE(c.what);
    c.make();
    core::Error err = writeNewTokenAtomic(path, "new");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Errno(), EEXIST);
    // rfind at position 0 tests the start of the message; the random characters between the two
    // checked pieces cannot be known.
    EXPECT_EQ(err.message().rfind("link " + dir + "/.restart-guardrail-token-", 0), 0u) << err.message();
    EXPECT_NE(err.message().find(".tmp " + path + ": file exists"), std::string::npos) << err.message();
    // The refused link did not create the file that the dangling link points to.
    EXPECT_FALSE(std::filesystem::exists(dir + "/nowhere"));
    EXPECT_EQ(core::testutil::ListDir(dir), std::vector<std::string>{"restart-guardrail-token"});
    ::unlink(path.c_str());
  }
  std::filesystem::remove_all(dir);
}

TEST(Publish, AMissingDirectoryIsAnError) {
  core::Error err = Publish("/nonexistent-varnel-dir/x", "data", 0644, {.prefix = ".p-", .suffix = ""});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), ENOENT);
  EXPECT_EQ(err.message(), "open /nonexistent-varnel-dir/.p-*: no such file or directory");
}

}  // namespace
}  // namespace varnel::newfile
