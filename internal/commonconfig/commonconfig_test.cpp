/*
 * Runs Manager against real files in a temporary directory, checking exact bytes, exact messages
 * and file modes. Loading is tried on missing, sparse, duplicate-key, wrongly typed and unreadable
 * input; saving is checked for its written form and for what two failing steps leave behind.
 * Message texts are compared literally, so a change of wording in the shared mechanics shows up
 * here too.
 */
#include "internal/commonconfig/commonconfig.h"

#include <gtest/gtest.h>

#include "internal/commonconfig/testing.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/jsonstrict/jsonstrict.h"

namespace varnel::commonconfig {
namespace {

using testing::ReadAll;
using testing::WriteFile;

class CommonConfigTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: path_ is built from dir_ and mgr_ from path_, so
  // these lines must keep their order.
  std::string dir_ = core::testutil::TempDir("commonconfig");
  std::string path_ = dir_ + "/common.json";
  Manager mgr_{path_};
};

TEST_F(CommonConfigTest, MissingFileGivesTwoEmptyTexts) {
  auto cfg = mgr_.Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->NodeID, "");
  EXPECT_EQ(cfg->Hostname, "");
}

TEST_F(CommonConfigTest, EmptyObjectAndOtherKeysGiveEmptyTexts) {
  // The second document hides a numeric "node_id" inside an array under an unknown key. Only
  // top-level keys are matched, so it neither fills the member nor counts as a wrong type.
  for (const char* doc : {"{}", "{\"colony\": \"x\", \"n\": [1, {\"node_id\": 3}]}"}) {
    WriteFile(path_, doc);
    auto cfg = mgr_.Load();
    ASSERT_TRUE(cfg.ok()) << doc << ": " << cfg.error().message();
    EXPECT_EQ(cfg->NodeID, "") << doc;
    EXPECT_EQ(cfg->Hostname, "") << doc;
  }
}

TEST_F(CommonConfigTest, DuplicateNodeIDIsRefusedWithThePathAndTheStrictReadersText) {
  WriteFile(path_, "{\"node_id\":\"a\",\"node_id\":\"b\"}");
  auto cfg = mgr_.Load();
  ASSERT_FALSE(cfg.ok());
  // Offsets count from 0 and columns from 1: the brace is byte 0, the first key starts at byte 1,
  // and {"node_id":"a", takes bytes 0 to 14, which puts the second key at byte 15, column 16.
  EXPECT_EQ(cfg.error().message(), "commonconfig: parsing " + path_ +
                                       ": duplicate key \"node_id\" at line 1, column 16 (byte offset 15) in object $, "
                                       "first defined at line 1, column 2 (byte offset 1)");
  // The prefix added by the load must not hide the strict reader's error identity.
  EXPECT_TRUE(core::Is(cfg.error(), jsonstrict::ErrDuplicateKey()));
}

TEST_F(CommonConfigTest, WrongTypeIsAParseFailure) {
  WriteFile(path_, "{\"node_id\": 5}");
  auto cfg = mgr_.Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(),
            "commonconfig: parsing " + path_ + ": json: cannot unmarshal number 5 into field node_id of type string");
}

TEST_F(CommonConfigTest, ReadFailureOtherThanAbsenceIsTheOperatingSystemsError) {
  // A directory stands at the path, so it exists and the missing-file rule does not apply.
  Manager mgr{testing::BlockedTarget(dir_, "dir.json")};
  auto cfg = mgr.Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "read " + dir_ + "/dir.json: is a directory");
}

TEST_F(CommonConfigTest, SaveWritesTheExactFormWithMode0600) {
  // Starting from mode 0644 shows that a save sets 0600 and does not keep the old file's mode.
  WriteFile(path_, "{}", 0644);
  // Save returns an error value that tests true on failure, so ASSERT_FALSE here means the save
  // succeeded.
  ASSERT_FALSE(mgr_.Save("", "comb1.example"));
  EXPECT_EQ(ReadAll(path_), "{\n  \"hostname\": \"comb1.example\"\n}");
  EXPECT_EQ(testing::Mode(path_), 0600u);

  ASSERT_FALSE(mgr_.Save("comb1", "comb1.example"));
  EXPECT_EQ(ReadAll(path_), "{\n  \"node_id\": \"comb1\",\n  \"hostname\": \"comb1.example\"\n}");
  auto cfg = mgr_.Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->NodeID, "comb1");
  EXPECT_EQ(cfg->Hostname, "comb1.example");

  ASSERT_FALSE(mgr_.Save("", ""));
  EXPECT_EQ(ReadAll(path_), "{}");
  // After three saves the directory holds the target alone, so no temporary file was left.
  EXPECT_EQ(core::testutil::ListDir(dir_), std::vector<std::string>{"common.json"});
}

TEST_F(CommonConfigTest, FailedRenameNamesItsStepAndLeavesNoTemporaryFile) {
  std::string target = testing::BlockedTarget(dir_, "blocked.json");
  core::Error err = Manager{target}.Save("comb1", "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::StartsWith(err.message(), "commonconfig: renaming into place: rename " + dir_ + "/.commonconfig-"))
      << err.message();
  // The rename is the last step, when the temporary file is already complete, so this listing
  // shows that it was removed again.
  EXPECT_EQ(core::testutil::ListDir(dir_), std::vector<std::string>{"blocked.json"});
}

TEST_F(CommonConfigTest, SaveIntoMissingDirectoryFailsCreatingTheTemporaryFile) {
  core::Error err = Manager{dir_ + "/none/common.json"}.Save("comb1", "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      core::StartsWith(err.message(), "commonconfig: creating temp file: open " + dir_ + "/none/.commonconfig-"))
      << err.message();
  // The save must not create the missing directory.
  EXPECT_FALSE(testing::Exists(dir_ + "/none"));
}

TEST(CommonConfigPath, EmptyPathMeansTheDefault) { EXPECT_EQ(Manager{}.path(), "/usr/local/etc/varnel/common.json"); }

}  // namespace
}  // namespace varnel::commonconfig
