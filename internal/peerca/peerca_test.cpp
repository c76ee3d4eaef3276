/*
 * Checks the bundle text, the refusals and the behaviour on disk against real temporary
 * directories. The Render and writePEM tests compare exact strings, so order and newlines both
 * count. The Write tests then look at content, modes, timestamps and the number of directory
 * entries, which is how a leftover temporary file would show.
 */
#include "internal/peerca/peerca.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace varnel::peerca {
namespace {

using internal::v1::TrustedPeer;

// Sets an empty ca_pem unless one is given, which Render treats as no CA and so falls back to
// cert_pem.
TrustedPeer Peer(std::string id, std::string cert, std::string ca = "") {
  TrustedPeer p;
  p.set_node_id(std::move(id));
  p.set_cert_pem(std::move(cert));
  p.set_ca_pem(std::move(ca));
  return p;
}

TEST(Render, OrdersByNodeIDAndWritesCAOrCertThenStaged) {
  TrustedPeer b = Peer("b", "B-CERT\n");
  b.mutable_next()->set_cert_pem("B-NEXT");
  b.mutable_next()->set_ca_pem("B-NEXT-CA\n");  // a staged CA is never written
  std::vector<TrustedPeer> peers = {b, Peer("a", "A-CERT", "A-CA\n"), Peer("B", "UPPER\n")};
  auto out = Render(peers);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Upper case "B" sorts before "a" and "b". Peer "a" has a CA, so A-CERT is left out, and B-NEXT
  // gains the newline it lacked.
  EXPECT_EQ(*out, "UPPER\nA-CA\nB-CERT\nB-NEXT\n");
  EXPECT_EQ(peers[0].node_id(), "b");  // the caller's list keeps its order
}

TEST(Render, Refusals) {
  EXPECT_TRUE(IsEmptyTrustStore(Render({}).error()));
  // An error with the same text but built separately must not pass as the refusal.
  EXPECT_FALSE(IsEmptyTrustStore(core::Error::New(ErrEmptyTrustStore().message())));
  EXPECT_EQ(Render({Peer("a\"x", "", "CA")}).error().message(),
            "peerca: the pin for node_id \"a\\\"x\" carries no certificate; the trust store and this file must not "
            "disagree");
  TrustedPeer staged = Peer("c", "C");
  // The staged record exists but has no cert_pem, and its CA does not make up for that.
  staged.mutable_next()->set_ca_pem("only a CA");
  EXPECT_EQ(Render({staged}).error().message(),
            "peerca: the staged certificate for node_id \"c\" carries no certificate; the trust store and this file "
            "must not disagree");
}

TEST(WritePEM, AddsOneNewlineOnlyWhenMissing) {
  std::string b;
  writePEM(b, "x");
  writePEM(b, "y\n");
  writePEM(b, "");
  EXPECT_EQ(b, "x\ny\n\n");
}

struct Dir {
  std::string path = core::testutil::TempDir("peerca");
  // Removes the tree even when an ASSERT returns from the test early.
  ~Dir() { std::filesystem::remove_all(path); }
  int Entries(const std::string& d) const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(d)) (void)e, ++n;
    return n;
  }
};

TEST(Write, CreatesDirectoryAndFileWithTheirModesWhateverTheUmask) {
  Dir d;
  const std::string target = d.path + "/etc/varnel/peer-ca.pem";
  // With a zero umask nothing is masked off, so the modes checked below must come from Write
  // itself. The old umask is restored before the first assertion can leave the test.
  mode_t old = ::umask(0);
  core::Error err = Write(target, {Peer("b", "B"), Peer("a", "A")});
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(*core::ReadFile(target), "A\nB\n");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((d.path + "/etc/varnel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(d.Entries(d.path + "/etc/varnel"), 1);  // no temporary file left
}

TEST(Write, RefusalsLeaveTheFileExactlyAsItIs) {
  Dir d;
  const std::string target = d.path + "/peer-ca.pem";
  // Mode 0644 differs from the 0600 that Write sets, so a replaced file would show in the mode as
  // well as in the content.
  ASSERT_FALSE(core::WriteFileAtomic(target, "OLD\n", 0644));
  struct stat before{};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  EXPECT_TRUE(IsEmptyTrustStore(Write(target, {})));
  EXPECT_TRUE(Write(target, {Peer("a", "", "CA")}));
  struct stat after{};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(*core::ReadFile(target), "OLD\n");
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mode & 0777, 0644u);
  EXPECT_EQ(d.Entries(d.path), 1);
}

TEST(Write, AFailedRenameKeepsTheOldFileAndRemovesTheTemporary) {
  Dir d;
  const std::string target = d.path + "/peer-ca.pem";
  std::filesystem::create_directories(target + "/occupied");  // a non-empty directory cannot be replaced
  core::Error err = Write(target, {Peer("a", "A")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("peerca: renaming into place at " + target + ": ", 0), 0u) << err.message();
  // The one entry is the target directory itself.
  EXPECT_EQ(d.Entries(d.path), 1);
}

}  // namespace
}  // namespace varnel::peerca
