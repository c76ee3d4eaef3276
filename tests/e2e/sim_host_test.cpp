// The simulated host model end to end: what the simulated FreeBSD tools of a Comb do to its
// interfaces, pool, VMs and jails, seen through the next tool, the Comb's files and other Combs.
#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

#include "tests/e2e/lab.h"

namespace varnel::e2e {
namespace {

std::set<std::string> RootEntries() {
  std::set<std::string> names;
  if (DIR* d = ::opendir("/")) {
    while (auto* e = ::readdir(d)) names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

class SimHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "simulated Combs need root";
  }
  std::unique_ptr<Lab> StartLab(std::vector<std::string> combs) {
    std::string err;
    auto lab = Lab::Start({.combs = std::move(combs), .netns = true}, &err);
    EXPECT_TRUE(lab) << err;
    return lab;
  }
};

TEST_F(SimHostTest, InterfacesAreTheCombsOwn) {
  auto lab = StartLab({"comb1", "comb2"});
  ASSERT_TRUE(lab);
  auto r = lab->Exec("comb1", {"ifconfig", "vlan5"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "ifconfig: interface vlan5 does not exist\n");
  r = lab->Exec("comb1", {"ifconfig", "epair", "create"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "epair0a\n");
  r = lab->Exec("comb1", {"ifconfig", "epair0b"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(r.out.rfind("epair0b: flags=8802<BROADCAST,SIMPLEX,MULTICAST> metric 0 mtu 1500\n", 0) == 0) << r.out;
  // The other Comb has its own kernel.
  EXPECT_EQ(lab->Exec("comb2", {"ifconfig", "-l"}).out, "em0 lo0\n");
  EXPECT_EQ(lab->Exec("comb2", {"ifconfig", "epair", "create"}).out, "epair0a\n");
}

TEST_F(SimHostTest, NothingACombWritesAtTheRootLandsInTheHostsRoot) {
  const auto before = RootEntries();
  auto lab = StartLab({"comb1"});
  ASSERT_TRUE(lab);
  auto r = lab->Shell("comb1", "mkdir -p /varnel-jails/j1 /zroot/x /made-by-a-comb && echo hi > /made-by-a-comb/f && "
                               "cat /made-by-a-comb/f && ls -d /varnel-jails/j1");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "hi\n/varnel-jails/j1\n");
  EXPECT_EQ(RootEntries(), before);
  // The pool's and the jails' directories are the Comb's, reachable from the harness.
  EXPECT_EQ(::access(lab->HostPath("comb1", "/varnel-jails/j1").c_str(), F_OK), 0);
  lab->Stop();
  EXPECT_EQ(RootEntries(), before);
}

}  // namespace
}  // namespace varnel::e2e
