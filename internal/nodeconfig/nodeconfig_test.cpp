/*
 * Exercises Load and Save against real files in a temporary directory, comparing saved text byte
 * for byte and error messages by full text or prefix. The tests start with the key list and the
 * full round trip, then go on to missing and broken files, validation, the scope-key freeze and a
 * failed write. Several refused saves are followed by reading the file back, to show that its
 * bytes did not change.
 */
#include "internal/nodeconfig/nodeconfig.h"

#include <gtest/gtest.h>

#include "internal/commonconfig/testing.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/jsonstrict/jsonstrict.h"
#include "internal/nodeconfig/testdata.h"

namespace varnel::nodeconfig {
namespace {

using namespace std::chrono_literals;
using commonconfig::testing::ReadAll;
using commonconfig::testing::WriteFile;

class NodeConfigTest : public ::testing::Test {
 protected:
  std::string dir_ = core::testutil::TempDir("nodeconfig");
  std::string path_ = dir_ + "/keeperd.json";
  // Members are initialised in declaration order, so dir_ and path_ have to stay above mgr_, which
  // is built from path_.
  Manager mgr_{path_};

  // Uses EXPECT rather than ASSERT because fatal assertions need a function returning void; after
  // a failed load the test goes on with an empty Config.
  Config MustLoad() {
    auto cfg = mgr_.Load();
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    return cfg.ok() ? *cfg : Config{};
  }

  // The text names the default path, not path_, because the freeze message is built from
  // kDefaultPath.
  std::string FreezeText(const std::string& key, const std::string& value) {
    return "nodeconfig: " + key + " is already configured as " + core::Quote(value) +
           "; edit it directly in /usr/local/etc/varnel/keeperd.json and restart to change it - changing it here could "
           "orphan existing resources still using the old value";
  }
};

TEST_F(NodeConfigTest, ThereAreFiftyFiveKeysInFileOrder) {
  ASSERT_EQ(ConfigKeys().size(), 55u);
  EXPECT_EQ(ConfigKeys().front(), "node_id");
  // Pins a middle position, which catches shifts that leave the count and both ends unchanged.
  EXPECT_EQ(ConfigKeys()[27], "colony_join_window_seconds");
  EXPECT_EQ(ConfigKeys().back(), "tallyd_token");
}

TEST_F(NodeConfigTest, FullRecordSavesByteExactAndRoundTrips) {
  // A core::Error converts to true when it holds a failure, so ASSERT_FALSE means the save
  // succeeded.
  ASSERT_FALSE(mgr_.Save(testdata::FullConfig()));
  EXPECT_EQ(ReadAll(path_), testdata::kFullConfigText);
  EXPECT_EQ(commonconfig::testing::Mode(path_), 0600u);
  Config back = MustLoad();
  EXPECT_TRUE(back == testdata::FullConfig());
  // This second save meets a file with the five scope keys set, and passes because their values
  // are the same.
  ASSERT_FALSE(mgr_.Save(back));
  EXPECT_EQ(ReadAll(path_), testdata::kFullConfigText);
}

TEST_F(NodeConfigTest, MissingFileIsAnEmptyRecordWithTheCommonNodeID) {
  Config cfg = MustLoad();
  ASSERT_FALSE(mgr_.Save(cfg));
  EXPECT_EQ(ReadAll(path_), "{}");

  // Removing the file makes the record missing again, so the node id can come only from
  // common.json.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  WriteFile(dir_ + "/common.json", R"({"node_id": "comb1"})");
  cfg = MustLoad();
  EXPECT_EQ(cfg.NodeID, "comb1");
  EXPECT_EQ(cfg.ZFSBase, "");  // no defaults applied
  ASSERT_FALSE(mgr_.Save(cfg));
  EXPECT_EQ(ReadAll(path_), "{\n  \"node_id\": \"comb1\"\n}");
}

TEST_F(NodeConfigTest, SpansAreIntegerNanosecondsAndOptionalFalseIsWritten) {
  Config cfg;
  cfg.ReconcileInterval = 45s;
  cfg.PeerTLS = false;
  ASSERT_FALSE(mgr_.Save(cfg));
  // 45 s is 45000000000 ns. peer_tls is written although false, because the optional holds a
  // value; the unset HASTEnabled stays out of the file.
  EXPECT_EQ(ReadAll(path_), "{\n  \"reconcile_interval\": 45000000000,\n  \"peer_tls\": false\n}");
  Config back = MustLoad();
  EXPECT_EQ(back.ReconcileInterval, 45s);
  EXPECT_EQ(back.PeerTLS, std::optional<bool>(false));
  EXPECT_FALSE(back.HASTEnabled.has_value());
}

TEST_F(NodeConfigTest, BrokenFileFailsLoadAndEverySaveAndIsNeverReplaced) {
  // A repeated key makes the strict reader refuse the file. Config{} itself passes validation, so
  // the failures of both saves below come from loading.
  const std::string broken = "{\"uplink\":\"em0\",\"uplink\":\"em1\"}";
  WriteFile(path_, broken);
  auto cfg = mgr_.Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(core::StartsWith(cfg.error().message(), "nodeconfig: parsing " + path_ + ": duplicate key \"uplink\" at"))
      << cfg.error().message();
  EXPECT_TRUE(core::Is(cfg.error(), jsonstrict::ErrDuplicateKey()));

  core::Error err = mgr_.Save(Config{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), cfg.error().message());
  err = mgr_.SaveWithHistory(Config{}, "operator", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), cfg.error().message());
  EXPECT_EQ(ReadAll(path_), broken);
}

TEST_F(NodeConfigTest, BrokenCommonJSONFailsLoadAndSave) {
  // A number where node_id needs a string. The error keeps its "commonconfig: " prefix as it
  // passes through Load and Save.
  WriteFile(dir_ + "/common.json", "{\"node_id\": 1}");
  auto cfg = mgr_.Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(core::StartsWith(cfg.error().message(), "commonconfig: parsing " + dir_ + "/common.json: "));
  EXPECT_EQ(mgr_.Save(Config{}).message(), cfg.error().message());
  EXPECT_FALSE(commonconfig::testing::Exists(path_));
}

TEST_F(NodeConfigTest, ValidationRefusalWritesNothing) {
  WriteFile(path_, "{}");
  Config cfg;
  // The dot is what fails: the name has 7 characters, well within the limit of 15.
  cfg.Uplink = "em0.100";
  core::Error err = mgr_.Save(cfg);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::StartsWith(err.message(), "nodeconfig: invalid uplink \"em0.100\"")) << err.message();
  EXPECT_EQ(ReadAll(path_), "{}");
}

TEST_F(NodeConfigTest, ScopeKeyOnceSetCannotBeChanged) {
  WriteFile(path_, R"({"zfs_base": "tank/varnel"})");
  Config cfg = MustLoad();
  cfg.ZFSBase = "zroot/varnel";
  core::Error err = mgr_.Save(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), FreezeText("zfs_base", "tank/varnel"));
  EXPECT_EQ(ReadAll(path_), R"({"zfs_base": "tank/varnel"})");

  // With the old value back, changing another key passes: the freeze compares single keys, not the
  // record.
  cfg.ZFSBase = "tank/varnel";
  cfg.Uplink = "em0";
  EXPECT_FALSE(mgr_.Save(cfg));
}

// Clearing a set scope key used to pass, after which the next save could set any value: two saves
// moved keeperd off the datasets it had created. Clearing is a change like any other.
TEST_F(NodeConfigTest, ClearingASetScopeKeyIsRefusedSoTwoSavesCannotChangeIt) {
  WriteFile(path_, R"({"zfs_base": "tank/varnel", "jail_mount_base": "/jails"})");
  Config cfg = MustLoad();
  cfg.ZFSBase = "";
  core::Error err = mgr_.Save(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), FreezeText("zfs_base", "tank/varnel"));

  cfg = MustLoad();
  cfg.JailMountBase = "";
  err = mgr_.SaveWithHistory(cfg, "operator", "tidy up", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), FreezeText("jail_mount_base", "/jails"));
  EXPECT_EQ(ReadAll(path_), R"({"zfs_base": "tank/varnel", "jail_mount_base": "/jails"})");
  EXPECT_FALSE(commonconfig::testing::Exists(mgr_.historyPath()));
}

TEST_F(NodeConfigTest, UnsetScopeKeyMayBeSetAndTheFreezeNamesTheDefaultPath) {
  WriteFile(path_, R"({"uplink": "em0"})");
  Config cfg = MustLoad();
  cfg.ISODir = "/data/isos";
  ASSERT_FALSE(mgr_.Save(cfg));
  EXPECT_EQ(MustLoad().ISODir, "/data/isos");
  cfg.ISODir = "/other";
  EXPECT_EQ(mgr_.Save(cfg).message(), FreezeText("iso_dir", "/data/isos"));  // this handle's path is not the default
}

TEST_F(NodeConfigTest, FreezeChecksTheKeysInOrder) {
  // The file lists jail_prefix first, but the report follows kScopeKeys, where bhyve_prefix comes
  // before jail_prefix.
  WriteFile(path_, R"({"jail_prefix": "j-", "bhyve_prefix": "b-"})");
  Config cfg;
  cfg.JailPrefix = "x-";
  cfg.BhyvePrefix = "y-";
  EXPECT_EQ(mgr_.Save(cfg).message(), FreezeText("bhyve_prefix", "b-"));
}

TEST_F(NodeConfigTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  WriteFile(path_, "{}");
  {
    // A limit of 16 is far below the length of the full record, so writing the temporary file
    // fails and the old file is not replaced.
    commonconfig::testing::FileSizeLimit limit(16);
    core::Error err = mgr_.Save(testdata::FullConfig());
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::StartsWith(err.message(), "nodeconfig: writing temp file: write " + dir_ + "/.nodeconfig-"))
        << err.message();
  }
  EXPECT_EQ(ReadAll(path_), "{}");
  EXPECT_EQ(core::testutil::ListDir(dir_), std::vector<std::string>{"keeperd.json"});
}

}  // namespace
}  // namespace varnel::nodeconfig
