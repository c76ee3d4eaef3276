/*
 * Runs the settings handle against a real file in a temporary directory and checks exact bytes,
 * file mode, error texts and what a second load returns. Most cases save or write a file first and
 * then read it back, either raw or through MustLoad. The refusal and failed-write cases also check
 * that the earlier contents are still there.
 */
#include "internal/frontendconfig/frontendconfig.h"

#include <gtest/gtest.h>

#include "internal/commonconfig/testing.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"

namespace varnel::frontendconfig {
namespace {

using commonconfig::testing::ReadAll;
using commonconfig::testing::WriteFile;

// The members depend on each other in declaration order: path_ is built from dir_, and mgr_ from
// path_. Reordering them would use a string before it is constructed. GoogleTest creates a new
// fixture object for each test.
class FrontendConfigTest : public ::testing::Test {
 protected:
  std::string dir_ = core::testutil::TempDir("frontendconfig");
  std::string path_ = dir_ + "/frontend.json";
  Manager mgr_{path_};

  // Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions need a function returning
  // void. After a failed load the test goes on with an empty Config, so later comparisons may fail
  // as well.
  Config MustLoad() {
    auto cfg = mgr_.Load();
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    return cfg.ok() ? *cfg : Config{};
  }
};

TEST_F(FrontendConfigTest, OwnContentsCarryNoDefaultsAndEveryKeyIsListed) {
  auto own = DecodeOwn(R"({"manager_tls": true})");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->ManagerAddr, "");
  EXPECT_TRUE(own->ManagerTLS);
  EXPECT_EQ(ConfigKeys().size(), 13u);
  EXPECT_EQ(ConfigKeys().back(), "manager_api_key");
}

TEST_F(FrontendConfigTest, NoFileGivesTheDefaults) {
  Config cfg = MustLoad();
  EXPECT_EQ(cfg.ManagerAddr, "127.0.0.1:17700");
  EXPECT_EQ(cfg.HTTPAddr, "127.0.0.1:8080");
  EXPECT_EQ(cfg.PeerManagerPort, "17700");
  EXPECT_FALSE(cfg.ManagerTLS);
  EXPECT_FALSE(cfg.PeerTLS.has_value());
  Config rest = cfg;
  // Blanking the three defaulted texts and comparing the rest with Config{} also covers the fields
  // not named above, so a new default added elsewhere fails here.
  rest.ManagerAddr = rest.HTTPAddr = rest.PeerManagerPort = "";
  EXPECT_TRUE(rest == Config{});
}

TEST_F(FrontendConfigTest, FullRecordSavesByteExactAndRoundTrips) {
  // The values are positional and must follow the member order of Config. The ninth is PeerTLS,
  // set to false on purpose: a set optional is written even when false, while a plain false
  // boolean is left out.
  Config c{"comb1.example:17700", "0.0.0.0:8443", true,    "/ca.pem", "comb1.example", "/c.pem", "/k.pem", true, false,
           "/peer-ca.pem",        ".example",     "17701", "key"};
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the save succeeded.
  ASSERT_FALSE(mgr_.Save(c));
  EXPECT_EQ(ReadAll(path_),
            "{\n"
            "  \"manager_addr\": \"comb1.example:17700\",\n"
            "  \"http_addr\": \"0.0.0.0:8443\",\n"
            "  \"manager_tls\": true,\n"
            "  \"manager_tls_ca\": \"/ca.pem\",\n"
            "  \"manager_tls_server_name\": \"comb1.example\",\n"
            "  \"tls_cert\": \"/c.pem\",\n"
            "  \"tls_key\": \"/k.pem\",\n"
            "  \"api_proxy_enabled\": true,\n"
            "  \"peer_tls\": false,\n"
            "  \"peer_tls_ca\": \"/peer-ca.pem\",\n"
            "  \"peer_hostname_suffix\": \".example\",\n"
            "  \"peer_manager_port\": \"17701\",\n"
            "  \"manager_api_key\": \"key\"\n"
            "}");
  EXPECT_EQ(commonconfig::testing::Mode(path_), 0600u);
  EXPECT_TRUE(MustLoad() == c);
}

TEST_F(FrontendConfigTest, RecordFromMissingFileWritesTheThreeDefaults) {
  ASSERT_FALSE(mgr_.Save(MustLoad()));
  EXPECT_EQ(ReadAll(path_),
            "{\n  \"manager_addr\": \"127.0.0.1:17700\",\n  \"http_addr\": \"127.0.0.1:8080\",\n"
            "  \"peer_manager_port\": \"17700\"\n}");
}

TEST_F(FrontendConfigTest, MinimalRecordIsEmptyObjectAndLoadsBackAsDefaults) {
  ASSERT_FALSE(mgr_.Save(Config{}));
  EXPECT_EQ(ReadAll(path_), "{}");
  EXPECT_TRUE(MustLoad() == Defaults());
}

TEST_F(FrontendConfigTest, APIKeyInALooseFileLoadsWithAWarning) {
  // Mode 0644 lets group and others read the file, which is enough for the warning; the load
  // itself still succeeds.
  WriteFile(path_, R"({"manager_api_key": "k"})", 0644);
  ::testing::internal::CaptureStderr();
  Config cfg = MustLoad();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "varnel: " + path_ + " is readable by group/other but contains manager_api_key - recommend chmod 600\n");
  Config want = Defaults();
  want.ManagerAPIKey = "k";
  EXPECT_TRUE(cfg == want);
}

TEST_F(FrontendConfigTest, BrokenFileReportsPathAndCause) {
  // The repeated key is an error for Load, whereas DecodeOwn would keep "b".
  WriteFile(path_, R"({"http_addr": "a", "http_addr": "b"})");
  auto cfg = mgr_.Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(
      core::StartsWith(cfg.error().message(), "frontendconfig: parsing " + path_ + ": duplicate key \"http_addr\""))
      << cfg.error().message();
}

TEST_F(FrontendConfigTest, SaveValidation) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(Config&);
    std::string error_prefix;  // empty: accepted
  } cases[] = {
      {[](Config& c) { c.ManagerAddr = "0.0.0.0:17700"; },
       "addrpolicy: invalid manager_addr \"0.0.0.0:17700\": 0.0.0.0 is the unspecified (wildcard) address - "},
      {[](Config& c) { c.HTTPAddr = "0.0.0.0:8080"; }, ""},
      {[](Config& c) { c.HTTPAddr = "127.0.0.1"; }, "addrpolicy: invalid http_addr \"127.0.0.1\": "},
      {[](Config& c) { c.ManagerTLSServerName = "a\nb"; }, ""},
      {[](Config& c) { c.PeerManagerPort = "17700\n"; },
       "frontendconfig: invalid peer_manager_port: must not contain newlines"},
      {[](Config& c) { c.ManagerAPIKey = "\r"; }, "frontendconfig: invalid manager_api_key: must not contain newlines"},
      {[](Config& c) { c.PeerManagerPort = "http"; }, ""},
  };
  for (const Case& c : cases) {
    // Resets the file for each case, since an accepted case before it has overwritten the
    // contents.
    WriteFile(path_, "{}");
    Config cfg = Defaults();
    c.change(cfg);
    core::Error err = mgr_.Save(cfg);
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err) << c.error_prefix;
    EXPECT_TRUE(core::StartsWith(err.message(), c.error_prefix)) << err.message();
    EXPECT_EQ(ReadAll(path_), "{}");
  }
}

TEST_F(FrontendConfigTest, PeerTLSFalseSurvivesAndUnsetStaysAbsent) {
  Config cfg = Defaults();
  ASSERT_FALSE(mgr_.Save(cfg));
  // The closing quote in the search text keeps it from matching the longer key peer_tls_ca.
  EXPECT_EQ(ReadAll(path_).find("peer_tls\""), std::string::npos);
  EXPECT_FALSE(MustLoad().PeerTLS.has_value());
  cfg.PeerTLS = false;
  ASSERT_FALSE(mgr_.Save(cfg));
  EXPECT_NE(ReadAll(path_).find("\"peer_tls\": false"), std::string::npos);
  EXPECT_EQ(MustLoad().PeerTLS, std::optional<bool>(false));
}

TEST_F(FrontendConfigTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  WriteFile(path_, "{}");
  {
    // Eight bytes are fewer than the encoded defaults need, so the write breaks off partway. The
    // inner scope ends the limit before the files are examined.
    commonconfig::testing::FileSizeLimit limit(8);
    core::Error err = mgr_.Save(Defaults());
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::StartsWith(err.message(), "frontendconfig: writing temp file: ")) << err.message();
  }
  EXPECT_EQ(ReadAll(path_), "{}");
  EXPECT_EQ(core::testutil::ListDir(dir_), std::vector<std::string>{"frontend.json"});
}

}  // namespace
}  // namespace varnel::frontendconfig
