/*
 * Runs resetDataDir on real directories and checks both what is left on disk and which lines were
 * logged. The cases are a wrong confirmation value, a directory with content, a missing directory
 * and a store that is in use. For the two refusals the listing of the parent directory is the
 * proof: a backup would show up there as a second name.
 */
#include "cmd/tallyd/reset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cmd/tallyd/oneshot_testing.h"
#include "internal/core/text.h"
#include "internal/core/testutil.h"
#include "internal/raft/raft_store.h"

namespace varnel::tallyd {
namespace {

using testing::LogCapture;

class ResetTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = core::testutil::TempDir("reset"); }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
  // A fixed time makes the backup's name predictable: its suffix is these seconds, 1700000000.
  const std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
};

TEST_F(ResetTest, WrongConfirmationTouchesNothing) {
  std::string dir = root_ + "/tallyd";
  ::mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/raft.db") << "x";
  LogCapture log;
  // Besides an empty and an unrelated value, these are the phrase in capitals, with a leading
  // blank and with a trailing line feed. All are refused, since the comparison neither folds case
  // nor trims.
  for (std::string value : {"", "XCB-FCSJ-QHLI-OXXXB", " xcb-fcsj-qhli-oxxxb", "xcb-fcsj-qhli-oxxxb\n", "yes"}) {
    auto err = resetDataDir(value, dir, now_);
    EXPECT_EQ(err.message(), "-reset value " + core::Quote(value) +
                                 " does not match the required confirmation phrase \"xcb-fcsj-qhli-oxxxb\" - nothing "
                                 "was done");
  }
  EXPECT_EQ(core::testutil::ListDir(dir), std::vector<std::string>{"raft.db"});
  EXPECT_EQ(core::testutil::ListDir(root_), std::vector<std::string>{"tallyd"});
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ResetTest, MovesTheDirectoryAsideAndLeavesAnEmptyOne) {
  std::string dir = root_ + "/tallyd";
  ::mkdir(dir.c_str(), 0755);
  // Plain text will do for a store here: the reset only locks this file and never reads its
  // content.
  std::ofstream(dir + "/raft.db") << "x";
  std::ofstream(dir + "/colony-identity.json") << "{}";
  LogCapture log;
  ASSERT_FALSE(resetDataDir("xcb-fcsj-qhli-oxxxb", dir, now_));
  std::string backup = dir + ".reset-backup-1700000000";
  EXPECT_EQ(core::testutil::ListDir(backup), (std::vector<std::string>{"colony-identity.json", "raft.db"}));
  EXPECT_TRUE(core::testutil::ListDir(dir).empty());
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The old directory had mode 0755, so 0700 shows that this is a newly made one and that the old
  // mode was not carried over.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "tallyd: moved existing raft state from " + dir + " to " + backup,
                "tallyd: reset complete - " + dir +
                    " is now empty; the next normal start will bootstrap a fresh single-node cluster"}));
}

TEST_F(ResetTest, MissingDirectoryIsCreatedWithoutAMovedLine) {
  // The two parents are missing as well, so the reset has to create the whole path.
  std::string dir = root_ + "/a/b/tallyd";
  LogCapture log;
  ASSERT_FALSE(resetDataDir("xcb-fcsj-qhli-oxxxb", dir, now_));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The "moved" line must be absent, because its reader would take a backup path from it that does
  // not exist.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("tallyd: reset complete - ", 0), 0u);
}

TEST_F(ResetTest, RefusedWhileATallydHoldsTheStore) {
  std::string dir = root_ + "/tallyd";
  ::mkdir(dir.c_str(), 0700);
  // The same process can play the running tallyd: the reset opens raft.db for itself, and flocks
  // on separate opens conflict even within one process.
  auto live = raft::RaftStore::Open(dir + "/raft.db", {});
  ASSERT_TRUE(live.ok());
  LogCapture log;
  auto err = resetDataDir("xcb-fcsj-qhli-oxxxb", dir, now_);
  EXPECT_EQ(err.message(), "refusing to reset " + dir +
                               ": raft.db is locked by another process - tallyd is most likely running; stop it first "
                               "(nothing was done)");
  EXPECT_EQ(core::testutil::ListDir(root_), std::vector<std::string>{"tallyd"});
  EXPECT_TRUE(log.lines().empty());

  // Once it lets go, the reset goes through.
  (void)(*live)->Close();
  // The backup now appears beside the new directory, which shows that the earlier refusal came
  // from the lock alone.
  EXPECT_FALSE(resetDataDir("xcb-fcsj-qhli-oxxxb", dir, now_));
  EXPECT_EQ(core::testutil::ListDir(root_), (std::vector<std::string>{"tallyd", "tallyd.reset-backup-1700000000"}));
}

}  // namespace
}  // namespace varnel::tallyd
