// The storage drivers as they run on a Comb: the real driver code in simulated Combs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/e2e/lab.h"

namespace varnel::e2e {
namespace {

// Drives the storage drivers through the probe program, which runs inside a simulated Comb and
// turns one driver call into an exit code, standard output and standard error. The tests judge a
// driver in two ways: by the files it leaves on the Comb and by the commands the lab recorded
// while it ran. One test carries a zfs stream from comb1 to comb2 through the test process's
// memory; the other takes a single disk image through format, mount, extract and unmount. Steps
// within a test build on each other, so their order matters.
std::string Probe() { return detail::Env("VARNEL_BINARY_DIR") + "/tests/e2e/storage-probe"; }

// Joins each recorded argument vector with single spaces, so {"zfs", "receive", "x"} becomes "zfs
// receive x" and a whole run compares as a list of strings. An argument that itself holds a space
// can't be told from two.
std::vector<std::string> Argvs(const std::vector<CommandRecord>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    std::string line;
    for (const auto& a : c.argv) line += (line.empty() ? "" : " ") + a;
    out.push_back(line);
  }
  return out;
}

// Each test gets a new fixture object and so its own lab, which is why command counts can be
// compared with absolute numbers.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "simulated Combs need root";
    std::string err;
    lab_ = Lab::Start({.combs = {"comb1", "comb2"}}, &err);
    ASSERT_TRUE(lab_) << err;
  }
  std::unique_ptr<Lab> lab_;
};

TEST_F(StorageTest, SendOnOneCombIntoReceiveOnAnother) {
  // The snapshot comes last so that it captures both rc and the 8 MB disk file.
  auto r = lab_->Shell("comb1", "zfs create -p zroot/varnel/templates/t1 && echo base > /zroot/varnel/templates/t1/rc && "
                                "truncate -s 8M /zroot/varnel/templates/t1/disk && "
                                "zfs snapshot zroot/varnel/templates/t1@varnel-template");
  ASSERT_EQ(r.exit, 0) << r.err;
  // Only the root dataset is made here; the templates level stays absent so that the receive below
  // has to create it.
  ASSERT_EQ(lab_->Exec("comb2", {"zfs", "create", "zroot/varnel"}).exit, 0);
  auto sent = lab_->Exec("comb1", {Probe(), "send", "templates/t1@varnel-template"});
  ASSERT_EQ(sent.exit, 0) << sent.err;
  // The record also holds the setup's own zfs create, so its length is noted and that many entries
  // are dropped afterwards.
  size_t before = lab_->Commands("comb2", "zfs").size();
  auto got = lab_->Exec("comb2", {Probe(), "receive", "templates/t1"}, sent.out);
  ASSERT_EQ(got.exit, 0) << got.err;
  auto calls = Argvs(lab_->Commands("comb2", "zfs"));
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
  EXPECT_EQ(calls, (std::vector<std::string>{"zfs create -p zroot/varnel/templates",
                                             "zfs receive zroot/varnel/templates/t1"}));
  EXPECT_EQ(lab_->ReadFile("comb2", "/zroot/varnel/templates/t1/rc"), "base\n");

  before = lab_->Commands("comb2", "zfs").size();
  got = lab_->Exec("comb2", {Probe(), "receive", "vm1"}, sent.out);
  ASSERT_EQ(got.exit, 0) << got.err;
  calls = Argvs(lab_->Commands("comb2", "zfs"));
  calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
  // The parent of vm1 is zroot/varnel, which already exists, so no create is expected before the
  // receive.
  EXPECT_EQ(calls, std::vector<std::string>{"zfs receive zroot/varnel/vm1"});
  EXPECT_EQ(lab_->ReadFile("comb2", "/zroot/varnel/vm1/rc"), "base\n");

  // A cut resumable receive leaves a live token on the destination.
  got = lab_->Exec("comb2", {Probe(), "receive-into", "vm2"}, sent.out.substr(0, sent.out.size() - 100));
  EXPECT_NE(got.exit, 0);
  auto tok = lab_->Exec("comb2", {Probe(), "token", "vm2"});
  // The probe prints the state, a space and the token; rfind from position 0 is a prefix test, so
  // only the state is checked.
  EXPECT_EQ(tok.out.rfind("live ", 0), 0u) << tok.out << tok.err;
  // A cut send stream reports zfs send's failure at close.
  lab_->AddFault("comb1", {{"argv", {"zfs", "send", "zroot/varnel/templates/t1@varnel-template"}},
                           {"exit", 1},
                           {"stderr", "warning: cannot send 'zroot/varnel/templates/t1@varnel-template': I/O error\n"}});
  sent = lab_->Exec("comb1", {Probe(), "send", "templates/t1@varnel-template"});
  EXPECT_EQ(sent.err, "zfs send: warning: cannot send 'zroot/varnel/templates/t1@varnel-template': I/O error\n");
}

// UFS on a raw device and a base archive unpacked into it, with the simulated newfs, dumpfs, mount
// and umount and the real tar.
TEST_F(StorageTest, FormatMountExtractAndUnmountAUFSDevice) {
  const std::string dev = "/var/db/varnel/jail-j1.img", root = "/varnel-jails/j1";
  ASSERT_EQ(lab_->Exec("comb1", {"truncate", "-s", "64M", dev}).exit, 0);
  // Asks the lab again at every call, so each check sees the total so far.
  auto newfs_calls = [&] { return lab_->Commands("comb1", "newfs").size(); };

  auto r = lab_->Exec("comb1", {Probe(), "format", dev});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(newfs_calls(), 1u);
  r = lab_->Exec("comb1", {Probe(), "format", dev});  // already formatted: left as it is
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(newfs_calls(), 1u);
  // A device that is not there is never formatted.
  r = lab_->Exec("comb1", {Probe(), "format", "/var/db/varnel/missing.img"});
  EXPECT_NE(r.exit, 0);
  EXPECT_NE(r.err.find("ufsmount: not formatting /var/db/varnel/missing.img: "), std::string::npos) << r.err;
  EXPECT_EQ(newfs_calls(), 1u);

  r = lab_->Exec("comb1", {Probe(), "mount", dev, root});
  ASSERT_EQ(r.exit, 0) << r.err;
  // A base archive made on the host, unpacked by the real tar into the mounted file system.
  const std::string src = lab_->Dir() + "/base";
  ASSERT_EQ(std::system(("mkdir -p " + src + "/etc && echo hello > " + src + "/etc/motd && tar -C " + src +
                         " -cJf " + lab_->Dir() + "/base.txz .")
                            .c_str()),
            0);
  ASSERT_TRUE(lab_->WriteFile("comb1", "/var/db/varnel/base.txz", detail::ReadAll(lab_->Dir() + "/base.txz"), "0644"));
  r = lab_->Exec("comb1", {Probe(), "extract", "/var/db/varnel/base.txz", root});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(lab_->Exec("comb1", {"cat", root + "/etc/motd"}).out, "hello\n");

  r = lab_->Exec("comb1", {Probe(), "umount", root});
  ASSERT_EQ(r.exit, 0) << r.err;
  // Had extract written into the bare directory instead of the mounted device, this cat would
  // still succeed.
  EXPECT_NE(lab_->Exec("comb1", {"cat", root + "/etc/motd"}).exit, 0) << "the file system's content goes with it";
  r = lab_->Exec("comb1", {Probe(), "mount", dev, root});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(lab_->Exec("comb1", {"cat", root + "/etc/motd"}).out, "hello\n") << "and comes back with it";
}

}  // namespace
}  // namespace varnel::e2e
