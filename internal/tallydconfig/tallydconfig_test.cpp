/*
 * Runs Manager against real files in a temporary directory and checks the resulting record, the
 * bytes on disk, the file mode and the error texts. Most tests write tallyd.json, and sometimes
 * common.json beside it, then call Load or Save through the fixture's manager. Exact texts are
 * compared in many places, so a changed message or key order shows up here.
 */
#include "internal/tallydconfig/tallydconfig.h"

#include <gtest/gtest.h>

#include "internal/commonconfig/testing.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/jsonstrict/jsonstrict.h"

namespace varnel::tallydconfig {
namespace {

using commonconfig::testing::ReadAll;
using commonconfig::testing::WriteFile;

// Each test gets its own fixture object. The members are initialized in the order of declaration
// and each builds on the one before, so that order must stay. Several tests rely on the directory
// being empty at the start.
class TallydConfigTest : public ::testing::Test {
 protected:
  std::string dir_ = core::testutil::TempDir("tallydconfig");
  std::string path_ = dir_ + "/tallyd.json";
  Manager mgr_{path_};

  // A failed load is recorded as a test failure and an empty Config is returned, because the
  // ASSERT macros cannot be used in a function that returns a value.
  Config MustLoad() {
    auto cfg = mgr_.Load();
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    return cfg.ok() ? *cfg : Config{};
  }
};

// Every field differs from what Defaults gives, so a field lost in saving or loading breaks the
// round trip.
Config Full() {
  Config c;
  c.DataDir = "/var/db/t";
  c.Socket = "/var/run/t.sock";
  c.NodeID = "comb1";
  c.RaftBind = "10.0.0.1:17600";
  c.Join = "/var/run/other.sock";
  c.AwaitJoin = true;
  c.InternalToken = "tok";
  c.RaftTLSEnabled = true;
  c.RaftTLSCert = "/c.pem";
  c.RaftTLSKey = "/k.pem";
  c.RaftTLSCA = "/ca.pem";
  c.PreferredLeaderID = "comb2";
  c.SingleNode = true;
  return c;
}

// The expected bytes fix the two-space indent, the key order and the absence of a final line
// break.
constexpr char kFullText[] =
    "{\n"
    "  \"data_dir\": \"/var/db/t\",\n"
    "  \"socket\": \"/var/run/t.sock\",\n"
    "  \"node_id\": \"comb1\",\n"
    "  \"raft_bind\": \"10.0.0.1:17600\",\n"
    "  \"join\": \"/var/run/other.sock\",\n"
    "  \"await_join\": true,\n"
    "  \"internal_token\": \"tok\",\n"
    "  \"raft_tls_enabled\": true,\n"
    "  \"raft_tls_cert\": \"/c.pem\",\n"
    "  \"raft_tls_key\": \"/k.pem\",\n"
    "  \"raft_tls_ca\": \"/ca.pem\",\n"
    "  \"preferred_leader_id\": \"comb2\",\n"
    "  \"single_node\": true\n"
    "}";

TEST_F(TallydConfigTest, OwnContentsCarryNoDefaultsAndEveryKeyIsListed) {
  // "Node_ID" has no exact match among the keys and is accepted as node_id regardless of letter
  // case.
  auto own = DecodeOwn(R"({"Node_ID": "a", "raft_tls_enabled": false})");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->NodeID, "a");
  EXPECT_EQ(own->DataDir, "");
  // An unset optional does not equal false, so this also proves that the key was read.
  EXPECT_EQ(own->RaftTLSEnabled, false);
  EXPECT_EQ(ConfigKeys().size(), 13u);
  EXPECT_EQ(ConfigKeys().front(), "data_dir");
  EXPECT_EQ(ConfigKeys().back(), "single_node");
}

TEST_F(TallydConfigTest, NoFileAndNoCommonJSONGivesTheDefaults) {
  Config cfg = MustLoad();
  EXPECT_TRUE(cfg == Defaults());
  // The literal values are repeated because the comparison above would still pass if Defaults
  // itself changed.
  EXPECT_EQ(cfg.DataDir, "/var/db/varnel/tallyd");
  EXPECT_EQ(cfg.Socket, "/var/run/varnel/tallyd.sock");
  EXPECT_EQ(cfg.RaftBind, "127.0.0.1:17600");
  EXPECT_EQ(cfg.NodeID, "");
  EXPECT_TRUE(cfg.RaftTLSOn());
}

TEST_F(TallydConfigTest, FullRecordSavesByteExactAndRoundTrips) {
  // An Error is true on failure, so ASSERT_FALSE demands a successful save.
  ASSERT_FALSE(mgr_.Save(Full()));
  EXPECT_EQ(ReadAll(path_), kFullText);
  EXPECT_EQ(commonconfig::testing::Mode(path_), 0600u);
  EXPECT_TRUE(MustLoad() == Full());
}

TEST_F(TallydConfigTest, MinimalRecordSavesAsEmptyObjectAndLoadsAsDefaults) {
  // Empty paths pass the checks and unset fields are left out, which gives "{}". Loading it fills
  // in the defaults, so what comes back is not the record that was saved.
  ASSERT_FALSE(mgr_.Save(Config{}));
  EXPECT_EQ(ReadAll(path_), "{}");
  EXPECT_TRUE(MustLoad() == Defaults());
}

TEST_F(TallydConfigTest, FileSettingOnlyNodeIDKeepsTheOtherDefaults) {
  WriteFile(path_, R"({"node_id": "comb7"})");
  Config want = Defaults();
  want.NodeID = "comb7";
  EXPECT_TRUE(MustLoad() == want);
}

TEST_F(TallydConfigTest, NodeIDFallsBackToCommonJSONAndIsWrittenBySave) {
  WriteFile(dir_ + "/common.json", R"({"node_id": "from-common", "hostname": "h"})");
  WriteFile(path_, R"({"raft_bind": ":17600"})");
  Config cfg = MustLoad();
  EXPECT_EQ(cfg.NodeID, "from-common");
  // Saving a loaded record fixes the borrowed id in the file.
  ASSERT_FALSE(mgr_.Save(cfg));
  EXPECT_NE(ReadAll(path_).find("\"node_id\": \"from-common\""), std::string::npos);

  // common.json is still in place here, so this shows that the file's own id wins.
  WriteFile(path_, R"({"node_id": "own"})");
  EXPECT_EQ(MustLoad().NodeID, "own");
}

TEST_F(TallydConfigTest, BrokenCommonJSONFailsTheLoadWhateverTheOwnFile) {
  // The repeated key makes common.json unreadable for the strict reader. The other file is valid
  // and needs no fallback, yet the load must fail.
  WriteFile(dir_ + "/common.json", R"({"node_id": "a", "node_id": "b"})");
  WriteFile(path_, R"({"node_id": "own"})");
  auto cfg = mgr_.Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(core::StartsWith(cfg.error().message(), "commonconfig: parsing " + dir_ + "/common.json: duplicate key"))
      << cfg.error().message();
}

TEST_F(TallydConfigTest, DuplicateKeyNamesThePathAndTheStrictReadersText) {
  // Offsets count from 0 and columns from 1. The first key's quote is byte 1, column 2, and the
  // second key's quote is byte 7, column 8.
  WriteFile(path_, "{\"a\":1,\"a\":2}");
  auto cfg = mgr_.Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "tallydconfig: parsing " + path_ +
                                       ": duplicate key \"a\" at line 1, column 8 (byte offset 7) in object $, first "
                                       "defined at line 1, column 2 (byte offset 1)");
  // The kind of error must stay recognizable after the path has been put in front of its text.
  EXPECT_TRUE(core::Is(cfg.error(), jsonstrict::ErrDuplicateKey()));
}

TEST_F(TallydConfigTest, PermissionWarningOnlyWithTheTokenAndLooseMode) {
  struct Case {
    const char* doc;
    mode_t mode;
    // The warning needs both conditions: 0640 with a token warns, 0600 with a token does not, and
    // neither does 0666 without one.
    bool warns;
  } cases[] = {
      {R"({"internal_token": "t"})", 0640, true},
      {R"({"internal_token": "t"})", 0600, false},
      {R"({"node_id": "n"})", 0666, false},
  };
  for (const Case& c : cases) {
    WriteFile(path_, c.doc, c.mode);
    ::testing::internal::CaptureStderr();
    auto cfg = mgr_.Load();
    // The capture is ended before the assertion below, which could otherwise leave the test with
    // standard error still redirected.
    std::string out = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cfg.ok()) << c.doc;
    EXPECT_EQ(out, c.warns ? "varnel: " + path_ +
                                 " is readable by group/other but contains internal_token - recommend chmod 600\n"
                           : "")
        << c.doc << " " << std::oct << c.mode;
  }
}

TEST_F(TallydConfigTest, RaftTLSEnabledUnsetAndFalseAreDifferentAndBothSurvive) {
  Config cfg = Defaults();
  ASSERT_FALSE(mgr_.Save(cfg));
  // An unset value leaves no trace in the file, so the next load finds it unset again and TLS
  // counts as on.
  EXPECT_EQ(ReadAll(path_).find("raft_tls_enabled"), std::string::npos);
  cfg = MustLoad();
  EXPECT_FALSE(cfg.RaftTLSEnabled.has_value());
  EXPECT_TRUE(cfg.RaftTLSOn());

  cfg.RaftTLSEnabled = false;
  ASSERT_FALSE(mgr_.Save(cfg));
  // An explicit false is written, unlike a false await_join. Dropping it would turn TLS back on at
  // the next load.
  EXPECT_NE(ReadAll(path_).find("\"raft_tls_enabled\": false"), std::string::npos);
  cfg = MustLoad();
  ASSERT_TRUE(cfg.RaftTLSEnabled.has_value());
  EXPECT_FALSE(cfg.RaftTLSOn());
}

TEST_F(TallydConfigTest, SaveValidatesInOrderAndWritesNothingOnRefusal) {
  // Each change is applied to the defaults, which pass the checks by themselves, so a refusal can
  // only come from the changed fields.
  struct Case {
    void (*change)(Config&);
    std::string error;  // empty: accepted
  } cases[] = {
      {[](Config& c) { c.DataDir = "var/db"; }, "tallydconfig: invalid data_dir \"var/db\": must be an absolute path"},
      {[](Config& c) { c.Socket = "x.sock"; }, "tallydconfig: invalid socket \"x.sock\": must be an absolute path"},
      {[](Config& c) { c.RaftBind = "localhost"; },
       "tallydconfig: invalid raft_bind \"localhost\": address localhost: missing port in address"},
      {[](Config& c) { c.RaftBind = ":17600"; }, ""},
      {[](Config& c) { c.RaftBind = "[::1]:17600"; }, ""},
      {[](Config& c) { c.InternalToken = "tok\n"; }, "tallydconfig: invalid internal_token: must not contain newlines"},
      {[](Config& c) { c.RaftTLSCA = "a\rb"; }, "tallydconfig: invalid raft_tls_ca: must not contain newlines"},
      {[](Config& c) {
         // Two rules are broken at once, and the message expected is that of the earlier one.
         c.DataDir = "rel";
         c.InternalToken = "\n";
       },
       "tallydconfig: invalid data_dir \"rel\": must be an absolute path"},
      {[](Config& c) { c.NodeID = "comb\n"; }, ""},
  };
  for (const Case& c : cases) {
    // The file is reset in each round because an accepted case replaces it. Finding "{}" after a
    // refusal then proves that nothing was written.
    WriteFile(path_, "{}", 0600);
    Config cfg = Defaults();
    c.change(cfg);
    core::Error err = mgr_.Save(cfg);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(ReadAll(path_), "{}");
  }
}

TEST_F(TallydConfigTest, SavedFileGetsMode0600WhateverItReplaced) {
  // The old file starts with a looser mode to show that the new one does not inherit it.
  WriteFile(path_, "{}", 0644);
  ASSERT_FALSE(mgr_.Save(Defaults()));
  EXPECT_EQ(commonconfig::testing::Mode(path_), 0600u);
  std::string text = ReadAll(path_);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');
  // A leftover temporary file would show up as a second name in this listing.
  EXPECT_EQ(core::testutil::ListDir(dir_), std::vector<std::string>{"tallyd.json"});
}

TEST_F(TallydConfigTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  WriteFile(path_, "{}", 0600);
  {
    // The full record is far longer than 8 bytes, so the write fails after the temporary file was
    // created. The inner block ends the limit's lifetime before the checks that follow.
    commonconfig::testing::FileSizeLimit limit(8);
    core::Error err = mgr_.Save(Full());
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::StartsWith(err.message(), "tallydconfig: writing temp file: write " + dir_ + "/.tallydconfig-"))
        << err.message();
  }
  EXPECT_EQ(ReadAll(path_), "{}");
  EXPECT_EQ(core::testutil::ListDir(dir_), std::vector<std::string>{"tallyd.json"});
}

TEST_F(TallydConfigTest, SaveIntoMissingDirectoryFailsAndCreatesNothing) {
  // The parent directory is missing, so the save already fails at its first step, and it must not
  // create the directory.
  core::Error err = Manager{dir_ + "/none/tallyd.json"}.Save(Defaults());
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::StartsWith(err.message(), "tallydconfig: creating temp file: ")) << err.message();
  EXPECT_FALSE(commonconfig::testing::Exists(dir_ + "/none"));
}

TEST(TallydConfigPath, EmptyPathMeansTheDefault) { EXPECT_EQ(Manager{}.path(), "/usr/local/etc/varnel/tallyd.json"); }

}  // namespace
}  // namespace varnel::tallydconfig
