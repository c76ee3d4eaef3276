/*
 * Runs the installer in a temporary directory made anew for each test, with a generated CA and a
 * leaf signed by it. The CA, the installed pair and tallyd.json all live there, so no test sees
 * another's files and TearDown removes them together. An error converts to true on failure, so
 * ASSERT_FALSE around a call means that it succeeded.
 */
#include "internal/colonyleafinstall/colonyleafinstall.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/colonyca/colonyca.h"
#include "internal/colonyleaf/colonyleaf.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::colonyleafinstall {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class LeafInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = core::testutil::TempDir("leafinstall");
    const auto now = std::chrono::system_clock::now();
    auto fp = colonyca::GenerateCA(dir_, now);
    ASSERT_TRUE(fp.ok()) << fp.error().message();
    fp_ = *fp;
    auto ca = colonyleaf::ReadCA(dir_);
    // The leaf is signed directly through colonyca, without sealing and opening, and then put into
    // the form that colonyleaf::Open returns. Its names are "comb2" and 10.0.0.2.
    auto leaf = colonyca::IssueLeaf(ca->cert_pem, ca->key_pem, now, {"comb2"}, {"10.0.0.2"}, {});
    ASSERT_TRUE(leaf.ok()) << leaf.error().message();
    leaf_ = {.certificate_pem = leaf->cert_pem, .private_key_pem = leaf->key_pem, .ca_fingerprint = fp_};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, fp_;
  colonyleaf::Leaf leaf_;
};

TEST_F(LeafInstall, WritesThePairOnceAndRefusesWhatExists) {
  const std::string cert = dir_ + "/raft.pem", key = dir_ + "/raft.key";
  // The first install uses a leaf without a fingerprint, which shows that the claim is optional.
  colonyleaf::Leaf no_fp = leaf_;
  no_fp.ca_fingerprint.clear();
  ASSERT_FALSE(Install(&no_fp, "comb2", cert, key, dir_, {}));
  EXPECT_EQ(*core::ReadFile(cert), leaf_.certificate_pem);
  EXPECT_EQ(*core::ReadFile(key), leaf_.private_key_pem);
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits, so the comparison covers exactly the permission and special
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Both files exist now, and the message names the certificate because CheckAbsent looks at it
  // first.
  core::Error again = Install(&leaf_, "comb2", cert, key, dir_, {});
  EXPECT_EQ(again.message(), "colonyleafinstall: " + cert +
                                 " already exists, and an existing raft transport certificate is never replaced; "
                                 "remove it by hand only if this Comb is being rebuilt");
}

TEST_F(LeafInstall, AFailedKeyWriteTakesTheCertificateBack) {
  // The key's directory does not exist: the certificate was published, then removed again.
  const std::string cert = dir_ + "/raft.pem", key = dir_ + "/missing/raft.key";
  // CheckAbsent lets this key path through, since lstat fails below a missing directory. The
  // failure comes only when the key is created, after the certificate is in place.
  core::Error err = Install(&leaf_, "comb2", cert, key, dir_, {});
  EXPECT_THAT(err.message(), StartsWith("colonyleafinstall: creating " + key + ": open "));
  EXPECT_FALSE(std::filesystem::exists(cert));
}

TEST_F(LeafInstall, Refusals) {
  const std::string cert = dir_ + "/raft.pem", key = dir_ + "/raft.key";
  colonyleaf::Leaf other = leaf_;
  // This leaf still chains to the CA, so only the comparison of the claimed fingerprint can refuse
  // it.
  other.ca_fingerprint = std::string(64, 'f');
  EXPECT_EQ(Install(nullptr, "comb2", cert, key, dir_, {}).message(), "colonyleafinstall: there is no leaf to install");
  EXPECT_EQ(Install(&leaf_, "  ", cert, key, dir_, {}).message(),
            "colonyleafinstall: the joining Comb's node id is required; the leaf's names are checked against it");
  // The node id is compared byte for byte, so the upper-case spelling does not match the leaf's
  // "comb2".
  EXPECT_TRUE(Install(&leaf_, "COMB2", cert, key, dir_, {}));
  EXPECT_EQ(Install(&other, "comb2", cert, key, dir_, {}).message(),
            "colonyleafinstall: the leaf claims it was issued by CA " + other.ca_fingerprint +
                " but the CA this Comb holds fingerprints as " + fp_);
  EXPECT_THAT(Install(&leaf_, "comb2", cert, key, dir_ + "/nowhere", {}).message(),
              StartsWith("colonyleafinstall: reading the Colony CA certificate: "));
  // All the calls above used the same two paths, so this shows that none of them left a file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(cert));
  EXPECT_FALSE(std::filesystem::exists(key));
}

TEST_F(LeafInstall, PointsTallydOnlyWhenItNamesNoRaftCertificate) {
  const std::string tallyd = dir_ + "/tallyd.json";
  ASSERT_FALSE(core::WriteFileAtomic(tallyd, R"({"node_id":"comb2","await_join":true})", 0600));
  ASSERT_FALSE(PointTallydAtTheCA(tallyd, "/ca", "/r.pem", "/r.key"));
  // The whole object is compared, so a loader default written into the file would fail the test,
  // as would a lost await_join.
  EXPECT_EQ(nlohmann::json::parse(*core::ReadFile(tallyd)),
            (nlohmann::json{{"node_id", "comb2"}, {"await_join", true}, {"raft_tls_enabled", true},
                            {"raft_tls_cert", "/r.pem"}, {"raft_tls_key", "/r.key"}, {"raft_tls_ca", "/ca/ca.pem"}}));
  // The double space is deliberate: the file is compared byte for byte afterwards, so even a
  // rewrite that only normalised the spacing would show.
  const std::string set = R"({"raft_tls_cert":"/elsewhere.pem",  "node_id":"comb2"})";
  ASSERT_FALSE(core::WriteFileAtomic(tallyd, set, 0600));
  ASSERT_FALSE(PointTallydAtTheCA(tallyd, "/ca", "", ""));
  EXPECT_EQ(*core::ReadFile(tallyd), set);
}

}  // namespace
}  // namespace varnel::colonyleafinstall
