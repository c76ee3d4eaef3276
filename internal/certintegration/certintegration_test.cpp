/*
 * Exercises the secret-file writer and the installer on real files in a temporary directory that
 * is made and removed around each test. The installation tests write a keeperd.json, run
 * InstallWith with a root check of their own choosing, then read the results back from disk. File
 * bytes, modes and directory listings are compared, so leftover temporary files and unwanted
 * writes show up as well as wrong content. A null root check or one returning an empty error lets
 * the tests run without being root.
 */
#include "internal/certintegration/certintegration.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/joincredential/joincredential.h"
#include "internal/nodeconfig/nodeconfig.h"

namespace varnel::certintegration {
namespace {

// Uses lstat, so a symbolic link would report its own mode and not its target's. A path that can't
// be examined gives -1, which equals no real mode. The mask keeps the setuid, setgid and sticky
// bits, so a comparison with 0600 fails if one of them is set.
int Mode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class CertIntegration : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = core::testutil::TempDir("certintegration"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Keeperd(const nlohmann::json& j) {
    const std::string path = dir_ + "/keeperd.json";
    EXPECT_FALSE(core::WriteFileAtomic(path, j.dump(), 0600));
    return path;
  }
  // Parses the file afresh on each call, so the checks see what was saved and not the JSON the
  // test started from.
  nlohmann::json Saved() { return nlohmann::json::parse(*core::ReadFile(dir_ + "/keeperd.json")); }
  std::string dir_;
};

TEST_F(CertIntegration, WriteSecretFileReplacesWholeAndCreatesItsDirectory) {
  const std::string path = dir_ + "/a/b/secret";
  ASSERT_FALSE(WriteSecretFile(path, "one\n"));
  // Both levels were missing, so this shows that each created parent gets 0700, not just the
  // innermost.
  EXPECT_EQ(Mode(dir_ + "/a"), 0700);
  EXPECT_EQ(Mode(dir_ + "/a/b"), 0700);
  ASSERT_FALSE(WriteSecretFile(path, "two\n"));
  EXPECT_EQ(*core::ReadFile(path), "two\n");
  EXPECT_EQ(Mode(path), 0600);
  // After two writes the target is the only name left, so neither write kept its temporary file.
  EXPECT_EQ(core::testutil::ListDir(dir_ + "/a/b"), std::vector<std::string>{"secret"});
  // A directory where the file should be: the rename fails, and no temporary is left behind.
  ASSERT_EQ(::mkdir((dir_ + "/a/b/d").c_str(), 0700), 0);
  // A regular file can't be renamed over a directory, so staging succeeds and the failure comes
  // from the last step.
  core::Error err = WriteSecretFile(dir_ + "/a/b/d", "x");
  ASSERT_TRUE(err);
  // The temporary name ends in random characters, so only the text before them is compared; rfind
  // with position 0 is a starts-with test.
  EXPECT_EQ(err.message().rfind("installing " + dir_ + "/a/b/d: rename " + dir_ + "/a/b/.varnel-secret-", 0), 0u)
      << err.message();
  EXPECT_EQ(core::testutil::ListDir(dir_ + "/a/b"), (std::vector<std::string>{"d", "secret"}));
}

TEST_F(CertIntegration, InstallsTheTokenAndTheSettings) {
  // The old zone id is there to be overwritten. The email must survive because the integration
  // delivers none, and node_id stands for the keys the installer doesn't touch.
  const std::string keeperd = Keeperd({{"node_id", "comb2"}, {"cloudflare_zone_id", "old"}, {"acme_email", "keep@x"}});
  // The blanks around the token must reach the file: trimming serves only to decide whether a
  // token is empty.
  joincredential::Integration in{.cloudflare_token = " cf-token ", .cloudflare_zone_id = "zone-1",
                                 .cloudflare_zone_name = "example.org", .allowed_suffix = ".example.org"};
  const std::string acme = dir_ + "/acme";
  ASSERT_FALSE(InstallWith(&in, keeperd, [] { return core::Error(); }, acme));
  EXPECT_EQ(*core::ReadFile(acme + "/cloudflare-token"), " cf-token \n");
  EXPECT_EQ(Mode(acme + "/cloudflare-token"), 0600);
  nlohmann::json saved = Saved();
  EXPECT_EQ(saved["cloudflare_token_file"], acme + "/cloudflare-token");
  EXPECT_EQ(saved["cloudflare_zone_id"], "zone-1");
  EXPECT_EQ(saved["prepared_certificate_suffix"], ".example.org");
  EXPECT_EQ(saved["acme_directory"], acme);
  EXPECT_EQ(saved["acme_account_key_file"], acme + "/account.key");
  EXPECT_EQ(saved["acme_email"], "keep@x");
  EXPECT_EQ(saved["node_id"], "comb2");

  // A second installation finds the token it wrote and refuses before writing anything.
  core::Error again = InstallWith(&in, keeperd, [] { return core::Error(); }, acme);
  EXPECT_EQ(again.message(), "this Comb already has a Cloudflare token at " + acme +
                                 "/cloudflare-token; refusing to replace it. Remove it deliberately if you mean to "
                                 "change it.");
}

TEST_F(CertIntegration, TokenGoesBesideAConfiguredFileThatIsMissing) {
  // The configured file doesn't exist, so there is nothing to refuse. Only its directory counts:
  // certs/gone leads to certs/cloudflare-token, and the saved setting moves to that new path.
  const std::string keeperd = Keeperd({{"cloudflare_token_file", dir_ + "/certs/gone"}});
  joincredential::Integration in{.cloudflare_token = "t", .acme_directory = dir_ + "/acme2",
                                 .acme_directory_url = "https://acme/dir"};
  ASSERT_FALSE(InstallWith(&in, keeperd, nullptr));
  EXPECT_EQ(*core::ReadFile(dir_ + "/certs/cloudflare-token"), "t\n");
  nlohmann::json saved = Saved();
  EXPECT_EQ(saved["cloudflare_token_file"], dir_ + "/certs/cloudflare-token");
  // No zone id was delivered, so the key must be absent, not present with an empty string.
  EXPECT_EQ(saved.count("cloudflare_zone_id"), 0u);
  EXPECT_EQ(saved["acme_directory"], dir_ + "/acme2");
  EXPECT_EQ(saved["acme_account_key_file"], dir_ + "/acme2/account.key");
  EXPECT_EQ(saved["acme_directory_url"], "https://acme/dir");
}

TEST_F(CertIntegration, RefusalsWriteNothing) {
  const std::string keeperd = Keeperd({{"node_id", "comb2"}});
  const std::string before = *core::ReadFile(keeperd);
  // Not empty as it stands, but empty once trimmed, which is what the check looks at.
  joincredential::Integration blank{.cloudflare_token = " \n"};
  EXPECT_EQ(InstallWith(&blank, keeperd, nullptr, dir_).message(),
            "the provisioned integration carries no Cloudflare token");
  joincredential::Integration in{.cloudflare_token = "t"};
  EXPECT_EQ(InstallWith(&in, keeperd, [] { return core::Error::New("not root"); }, dir_).message(), "not root");
  // With no integration the call succeeds even though this root check would fail, so the null case
  // is settled before the check runs.
  EXPECT_FALSE(InstallWith(nullptr, keeperd, [] { return core::Error::New("not root"); }, dir_));
  EXPECT_EQ(*core::ReadFile(keeperd), before);
  // The test directory also serves as the ACME directory here, so a token written by a refused
  // call would appear in this listing.
  EXPECT_EQ(core::testutil::ListDir(dir_), std::vector<std::string>{"keeperd.json"});
}

}  // namespace
}  // namespace varnel::certintegration
