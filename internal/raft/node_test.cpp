#include "internal/raft/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/raft/stream.h"
#include "internal/raft/test_support.h"

namespace varnel::raft {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitUntil;

TEST(ConfigTest, DefaultsAndRefusals) {
  struct Case {
    Config in;
    std::string error;
  };
  std::vector<Case> cases = {
      {Config{"n1", "", "", "", "", "", "", false}, "raft: Config.DataDir must be set"},
      {Config{"n1", "/d", "", "c", "k", "", "", false},
       "raft: TLSCert, TLSKey, and TLSCA must all be set together, or all left empty"},
      {Config{"n1", "/d", "", "", "", "ca", "", false},
       "raft: TLSCert, TLSKey, and TLSCA must all be set together, or all left empty"},
  };
  for (const auto& c : cases) {
    auto r = c.in.withDefaults();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto ok = Config{"", "/d", "", "", "", "", "", false}.withDefaults();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->BindAddr, "127.0.0.1:17600");
  EXPECT_FALSE(ok->NodeID.empty());
}

TEST(NodeTest, UnspecifiedBindHostIsRefusedInBothModes) {
  TempDir dir;
  Config c{"n1", dir.path() + "/data", "0.0.0.0:0", "", "", "", "", false};
  auto plain = Node::New(c);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "raft: creating transport: local bind address is not advertisable");

  auto pki = testing::MakePki(dir.path(), "ca");
  pki.Leaf("n1", "IP:127.0.0.1", &c.TLSCert, &c.TLSKey);
  c.TLSCA = pki.ca;
  c.DataDir = dir.path() + "/data2";
  auto tls = Node::New(c);
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().message(), "raft: creating TLS listener: local bind address is not advertisable");
}

TEST(NodeTest, HasExistingStateOnAFreshDirectoryCreatesNothing) {
  TempDir dir;
  Config c{"n1", dir.path() + "/data", "", "", "", "", "", false};
  auto has = HasExistingState(c);
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  struct stat st;
  EXPECT_NE(::stat((dir.path() + "/data").c_str(), &st), 0);
}

TEST(NodeTest, SingleNodeBootstrapsAppliesAndReports) {
  TempDir dir;
  Config c{"n1", dir.path() + "/data", "127.0.0.1:0", "", "", "", "pref", false};
  // Port 0 cannot be dialled back; pick a port first.
  {
    auto probe = NewTcpStreamLayer("127.0.0.1:0");
    ASSERT_TRUE(probe.ok());
    c.BindAddr = (*probe)->Addr();
  }
  auto node = Node::New(c);
  ASSERT_TRUE(node.ok()) << node.error().message();
  auto status = (*node)->GetStatus();
  EXPECT_EQ(status.RaftState, "Follower");
  EXPECT_TRUE(status.LeaderID.empty());
  EXPECT_TRUE(status.Servers.empty());
  EXPECT_TRUE(core::Is((*node)->GetVM("x").error(), ErrNotLeader()));

  ASSERT_FALSE((*node)->Bootstrap());
  ASSERT_TRUE(WaitUntil([&] { return (*node)->GetStatus().IsLeader; }));
  auto r = (*node)->Apply("not a command", 5s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->Error.empty());  // a refusal is a result, not a failure
  EXPECT_GT(r->Index, 1u);
  auto vm = (*node)->GetVM("absent");
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(*vm, nullptr);

  status = (*node)->GetStatus();
  EXPECT_EQ(status.RaftState, "Leader");
  EXPECT_EQ(status.LeaderID, "n1");
  EXPECT_EQ(status.PreferredLeaderID, "pref");
  ASSERT_EQ(status.Servers.size(), 1u);
  EXPECT_EQ(status.Servers[0].Suffrage, "Voter");
  EXPECT_EQ(status.Servers[0].Address, c.BindAddr);
  EXPECT_EQ(status.AppliedIndex, r->Index);
  EXPECT_EQ(status.StateDigest.size(), 64u);
  EXPECT_EQ((*node)->LeaderHint(), c.BindAddr);

  ASSERT_FALSE((*node)->Shutdown());
  EXPECT_FALSE((*node)->Shutdown());
  EXPECT_EQ((*node)->GetStatus().RaftState, "Shutdown");
  auto has = HasExistingState(c);
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
}

}  // namespace
}  // namespace varnel::raft
