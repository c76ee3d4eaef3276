/*
 * Checks the ferryd.json handle against files in a temporary directory: hand-written text goes in
 * through Load, structs go out through Save, and the bytes left on disk are compared exactly. The
 * fixture ties one Manager to one path, so the calls within a test act on the same file and their
 * order matters. Refusals are compared as text, whole where this package words them and by their
 * beginning where a path or another package's wording follows. DecodeOwn is tested apart from the
 * handle, since it takes bytes and not a path.
 */
#include "internal/ferrydconfig/ferrydconfig.h"

#include <gtest/gtest.h>

#include "internal/commonconfig/testing.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"

namespace varnel::ferrydconfig {
namespace {

using commonconfig::testing::ReadAll;
using commonconfig::testing::WriteFile;

class FerrydConfigTest : public ::testing::Test {
 protected:
  // The three members are initialised in this order and each uses the one before it, so they
  // cannot be reordered.
  std::string dir_ = core::testutil::TempDir("ferrydconfig");
  std::string path_ = dir_ + "/ferryd.json";
  Manager mgr_{path_};
};

TEST_F(FerrydConfigTest, OwnContentsCarryNoDefaultsAndAreNotValidated) {
  // A file that Load refuses still has own contents; the planner reports Load's refusal.
  auto own = DecodeOwn(R"({"manager_tls_ca": "/ca.pem"})");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->ManagerAddr, "");
  EXPECT_EQ(own->ManagerTLSCA, "/ca.pem");
  EXPECT_EQ(ConfigKeys().size(), 7u);
}

// Nothing writes path_ before this Load, so the test covers absence as a normal state and not as a
// read failure.
TEST_F(FerrydConfigTest, NoFileGivesTheDefaults) {
  auto cfg = mgr_.Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->ManagerAddr, "127.0.0.1:17700");
  EXPECT_EQ(cfg->HTTPAddr, "127.0.0.1:8081");
  EXPECT_FALSE(cfg->ManagerTLS);
  EXPECT_EQ(cfg->TLSCert, "");
}

TEST_F(FerrydConfigTest, FullAndMinimalRecordsRoundTripByteExact) {
  // The values go to Config's fields by position. Most neighbours are strings, so swapping two
  // fields in the struct would still compile and would show up in the text below.
  Config full{"comb1.example:17700", ":8443", true, "/ca.pem", "comb1.example", "/c.pem", "/k.pem"};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the save
  // succeeded.
  ASSERT_FALSE(mgr_.Save(full));
  // The saved form is part of the check: two-space indent, keys in field order and no line break
  // after the closing brace.
  EXPECT_EQ(ReadAll(path_),
            "{\n"
            "  \"manager_addr\": \"comb1.example:17700\",\n"
            "  \"http_addr\": \":8443\",\n"
            "  \"manager_tls\": true,\n"
            "  \"manager_tls_ca\": \"/ca.pem\",\n"
            "  \"manager_tls_server_name\": \"comb1.example\",\n"
            "  \"tls_cert\": \"/c.pem\",\n"
            "  \"tls_key\": \"/k.pem\"\n"
            "}");
  EXPECT_EQ(commonconfig::testing::Mode(path_), 0600u);
  auto back = mgr_.Load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == full);

  Config minimal;
  minimal.ManagerAddr = "127.0.0.1:17700";
  ASSERT_FALSE(mgr_.Save(minimal));
  // http_addr is empty in the struct and so is left out. The reload then fills in the default,
  // which means a record with an empty address does not come back equal to what was saved.
  EXPECT_EQ(ReadAll(path_), "{\n  \"manager_addr\": \"127.0.0.1:17700\"\n}");
  back = mgr_.Load();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->HTTPAddr, "127.0.0.1:8081");  // absent key keeps its default
}

TEST_F(FerrydConfigTest, FileBreakingARuleDoesNotLoad) {
  const std::string tls_text =
      " is set to \"/ca.pem\" but manager_tls is false: manager_tls_ca only takes effect on a "
      "TLS dial, so either manager_tls should be true or manager_tls_ca should be empty - "
      "exactly one of the two is wrong";
  // Documents that leave out manager_addr get it from the defaults, so they pass the first rule
  // and reach the one under test. The third case breaks two rules and expects the CA text, which
  // pins the order of the checks.
  struct Case {
    const char* doc;
    std::string error;
  } cases[] = {
      {R"({"manager_addr": ""})", "ferrydconfig: manager_addr must be set - ferryd has no other way to reach keeperd"},
      {R"({"manager_tls_ca": "/ca.pem"})", "ferrydconfig: manager_tls_ca" + tls_text},
      {R"({"manager_tls_ca": "/ca.pem", "manager_tls_server_name": "x", "manager_tls": false})",
       "ferrydconfig: manager_tls_ca" + tls_text},
      {R"({"manager_tls_server_name": "x"})",
       "ferrydconfig: manager_tls_server_name is set to \"x\" but manager_tls is false: manager_tls_server_name only "
       "takes effect on a TLS dial, so either manager_tls should be true or manager_tls_server_name should be empty - "
       "exactly one of the two is wrong"},
      {R"({"tls_cert": "/c.pem"})",
       "ferrydconfig: tls_cert and tls_key must be set together (tls_cert=\"/c.pem\", tls_key=\"\") - serving HTTPS "
       "needs both, and serving plaintext because only one was set would be a confusing way to fail"},
      {R"({"manager_tls_ca": "a\nb", "manager_tls": true})",
       "ferrydconfig: invalid manager_tls_ca: must not contain newlines"},
  };
  for (const Case& c : cases) {
    WriteFile(path_, c.doc);
    auto cfg = mgr_.Load();
    ASSERT_FALSE(cfg.ok()) << c.doc;
    EXPECT_EQ(cfg.error().message(), c.error) << c.doc;
  }
}

TEST_F(FerrydConfigTest, AddressRules) {
  WriteFile(path_, R"({"http_addr": ":8081"})");
  EXPECT_TRUE(mgr_.Load().ok());
  // The same host-less form that http_addr accepts is refused here, because one is an address to
  // bind and the other an address to dial.
  WriteFile(path_, R"({"manager_addr": ":17700"})");
  auto cfg = mgr_.Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(core::StartsWith(cfg.error().message(), "addrpolicy: invalid manager_addr \":17700\": no host - "))
      << cfg.error().message();
}

TEST_F(FerrydConfigTest, SaveRefusesWhatLoadRefusesAndWritesNothing) {
  WriteFile(path_, "{}");
  Config cfg = Defaults();
  // Starting from the defaults leaves the key without a certificate as the one broken rule.
  cfg.TLSKey = "/k.pem";
  core::Error err = mgr_.Save(cfg);
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::StartsWith(err.message(), "ferrydconfig: tls_cert and tls_key must be set together"))
      << err.message();
  // A save of any valid record would write at least manager_addr, so finding "{}" again proves
  // that the file was not replaced.
  EXPECT_EQ(ReadAll(path_), "{}");
}

TEST_F(FerrydConfigTest, BrokenFileReportsPathAndCause) {
  // The object is complete before the x, so this covers trailing text after a valid document.
  WriteFile(path_, R"({"manager_addr": "127.0.0.1:17700"} x)");
  auto cfg = mgr_.Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(core::StartsWith(cfg.error().message(), "ferrydconfig: parsing " + path_ + ": invalid character 'x'"))
      << cfg.error().message();
}

TEST_F(FerrydConfigTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  WriteFile(path_, "{}");
  {
    // The old file is written before the limit exists, and the defaults need far more than 8
    // bytes, so it is the save that fails.
    commonconfig::testing::FileSizeLimit limit(8);
    core::Error err = mgr_.Save(Defaults());
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::StartsWith(err.message(), "ferrydconfig: writing temp file: ")) << err.message();
  }
  EXPECT_EQ(ReadAll(path_), "{}");
  // Comparing the whole directory listing also catches a leftover file under a name the test does
  // not know.
  EXPECT_EQ(core::testutil::ListDir(dir_), std::vector<std::string>{"ferryd.json"});
}

}  // namespace
}  // namespace varnel::ferrydconfig
