#include "internal/colonycainstall/colonycainstall.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/colonyca/colonyca.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/hostcert/pem.h"
#include "internal/joincredential/joincredential.h"

namespace varnel::colonycainstall {
namespace {

using ::testing::StartsWith;

class CAInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = core::testutil::TempDir("cainstall");
    auto fp = colonyca::GenerateCA(dir_, std::chrono::system_clock::now());
    ASSERT_TRUE(fp.ok()) << fp.error().message();
    section_ = {.certificate_pem = *core::ReadFile(dir_ + "/ca.pem"), .fingerprint = *fp, .pinned_fingerprint = *fp};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  joincredential::ColonyCA section_;
};

TEST_F(CAInstall, CreatesTheDirectoryAndTheCertificateThenAcceptsTheSameAgain) {
  const std::string target = dir_ + "/etc/ca";
  const auto now = std::chrono::system_clock::now();
  joincredential::ColonyCA upper = section_;
  upper.fingerprint = core::ToLower(upper.fingerprint);
  for (char& c : upper.fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const mode_t old = ::umask(022);
  core::Error err = Install(&upper, section_.pinned_fingerprint, target, now);
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((target + "/ca.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(*core::ReadFile(target + "/ca.pem"), section_.certificate_pem);
  EXPECT_EQ(core::testutil::ListDir(target), std::vector<std::string>{"ca.pem"});

  // Re-encoded with other line breaks: the same certificate, nothing written.
  auto block = hostcert::DecodePEM(section_.certificate_pem);
  joincredential::ColonyCA reencoded = section_;
  reencoded.certificate_pem = "\n" + hostcert::EncodePEM("CERTIFICATE", block->Bytes) + "trailing\n";
  ASSERT_EQ(::chmod((target + "/ca.pem").c_str(), 0444), 0);
  EXPECT_FALSE(Install(&reencoded, section_.pinned_fingerprint, target, now));
  EXPECT_EQ(*core::ReadFile(target + "/ca.pem"), section_.certificate_pem);
}

TEST_F(CAInstall, Refusals) {
  const auto now = std::chrono::system_clock::now();
  const std::string other_dir = dir_ + "/other";
  std::filesystem::create_directories(other_dir);
  ASSERT_TRUE(colonyca::GenerateCA(other_dir, now).ok());
  joincredential::ColonyCA empty = section_;
  empty.certificate_pem.clear();
  joincredential::ColonyCA wrong_fp = section_;
  wrong_fp.fingerprint = std::string(64, 'a');
  EXPECT_EQ(Install(&empty, section_.pinned_fingerprint, dir_ + "/t", now).message(),
            "the join credential bundle carries a Colony CA with no certificate");
  EXPECT_EQ(Install(&wrong_fp, section_.pinned_fingerprint, dir_ + "/t", now).message(),
            "the join credential bundle's Colony CA fingerprint is " + wrong_fp.fingerprint +
                " but its own certificate fingerprints as " + section_.fingerprint);
  EXPECT_TRUE(Install(&section_, std::string(64, 'b'), dir_ + "/t", now));
  EXPECT_TRUE(Install(&section_, section_.pinned_fingerprint, dir_ + "/t", now + std::chrono::hours(24 * 3700)));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/t"));
  EXPECT_EQ(Install(&section_, section_.pinned_fingerprint, other_dir, now).message(),
            "this Comb already holds a different Colony CA at " + other_dir +
                "/ca.pem; a Colony has one trust anchor, and replacing it would invalidate every leaf the Colony "
                "holds. Remove it by hand only if this Comb is being rebuilt");
  EXPECT_FALSE(Install(nullptr, "", other_dir, now));
}

}  // namespace
}  // namespace varnel::colonycainstall
