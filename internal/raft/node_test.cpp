/*
 * Checks Node in the test process: its configuration rules, the life of a single node from
 * bootstrap to a reopened directory, the Colony identity and epoch, local reads, and a cluster of
 * three voters. The nodes are real and keep their data in a temporary directory. A node is made
 * with Node::New and leads only after Bootstrap or with state from an earlier run. Leadership and
 * the watcher's commits happen on other threads, so tests poll for them with WaitUntil before they
 * assert. A used directory is opened again only after its previous node was destroyed.
 */
#include "internal/raft/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "internal/core/log.h"
#include "internal/raft/colonysidecar.h"
#include "internal/raft/node_test_support.h"
#include "internal/raft/stream.h"
#include "internal/raft/test_support.h"

namespace varnel::raft {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitUntil;

// Calls withDefaults directly, so no node is made and the paths need not exist.
TEST(ConfigTest, DefaultsAndRefusals) {
  struct Case {
    Config in;
    std::string error;
  };
  // Config is filled by position: node id, data directory, bind address, certificate, key, CA,
  // preferred leader, fast election. The two TLS cases are certificate and key without a CA, and a
  // CA alone.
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
  // Only checked for being filled in, since the value depends on the machine; a later test
  // compares it with the host name.
  EXPECT_FALSE(ok->NodeID.empty());
}

TEST(NodeTest, UnspecifiedBindHostIsRefusedInBothModes) {
  TempDir dir;
  Config c{"n1", dir.path() + "/data", "0.0.0.0:0", "", "", "", "", false};
  // The three spellings of an unspecified host: IPv4, IPv6 and an empty host. Other nodes could
  // not dial any of them.
  for (const char* bind : {"0.0.0.0:0", "[::]:0", ":0"}) {
    c.BindAddr = bind;
    auto plain = Node::New(c);
    ASSERT_FALSE(plain.ok()) << bind;
    EXPECT_EQ(plain.error().message(), "raft: creating transport: local bind address is not advertisable") << bind;
  }
  c.BindAddr = "0.0.0.0:0";

  auto pki = testing::MakePki(dir.path(), "ca");
  // A complete TLS setup gets past the settings check, so the refusal now comes from the TLS
  // listener and carries its prefix instead of the transport's.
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
  // The data directory must still be absent: asking about state must not create it.
  EXPECT_NE(::stat((dir.path() + "/data").c_str(), &st), 0);
}

TEST(NodeTest, SingleNodeBootstrapsAppliesAndReports) {
  TempDir dir;
  Config c{"n1", dir.path() + "/data", "127.0.0.1:0", "", "", "", "pref", false};
  // Port 0 cannot be dialled back; pick a port first.
  {
    auto probe = NewTcpStreamLayer("127.0.0.1:0");
    ASSERT_TRUE(probe.ok());
    // Addr gives the port the system chose. The probe is destroyed at the end of this block, which
    // frees the port for the node.
    c.BindAddr = (*probe)->Addr();
  }
  auto node = Node::New(c);
  ASSERT_TRUE(node.ok()) << node.error().message();
  auto status = (*node)->GetStatus();
  // Without a bootstrap the node has no configuration, so it knows no servers and cannot elect
  // itself.
  EXPECT_EQ(status.RaftState, "Follower");
  EXPECT_TRUE(status.LeaderID.empty());
  EXPECT_TRUE(status.Servers.empty());
  EXPECT_TRUE(core::Is((*node)->GetVM("x").error(), ErrNotLeader()));

  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE((*node)->Bootstrap());
  ASSERT_TRUE(WaitUntil([&] { return (*node)->GetStatus().IsLeader; }));
  auto r = (*node)->Apply("not a command", 5s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->Error.empty());  // a refusal is a result, not a failure
  EXPECT_GT(r->Index, 1u);
  auto vm = (*node)->GetVM("absent");
  ASSERT_TRUE(vm.ok());
  // On a leader an unknown id is a successful read of null, unlike the ErrNotLeader that the same
  // call gave before the bootstrap.
  EXPECT_EQ(*vm, nullptr);

  status = (*node)->GetStatus();
  EXPECT_EQ(status.RaftState, "Leader");
  EXPECT_EQ(status.LeaderID, "n1");
  EXPECT_EQ(status.PreferredLeaderID, "pref");
  ASSERT_EQ(status.Servers.size(), 1u);
  EXPECT_EQ(status.Servers[0].Suffrage, "Voter");
  EXPECT_EQ(status.Servers[0].Address, c.BindAddr);
  EXPECT_GE(status.AppliedIndex, r->Index);  // the leadership watcher applies too
  EXPECT_EQ(status.StateDigest.size(), 64u);
  EXPECT_EQ((*node)->LeaderHint(), c.BindAddr);

  // A previous index older than the latest configuration change is the library's refusal.
  auto stale = (*node)->AddVoter("n2", "127.0.0.1:1", 999, 5s);
  ASSERT_TRUE(stale);
  // The refusal must stay distinguishable from lost leadership, which callers recognize through
  // ErrNotLeader.
  EXPECT_FALSE(core::Is(stale, ErrNotLeader()));
  EXPECT_NE(stale.message().find("configuration changed since 999"), std::string::npos) << stale.message();

  ASSERT_FALSE((*node)->Shutdown());
  // A second shutdown is no error, and the status can still be read afterwards.
  EXPECT_FALSE((*node)->Shutdown());
  status = (*node)->GetStatus();
  EXPECT_EQ(status.RaftState, "Shutdown");
  EXPECT_EQ(status.Servers.size(), 1u) << "the members last known";
  EXPECT_TRUE(status.MembershipError.empty());
  // Destroys the node so that it no longer holds the directory when HasExistingState and the next
  // node open it.
  node->reset();
  auto has = HasExistingState(c);
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);

  // A second bootstrap of a directory with state is the library's refusal.
  auto again = Node::New(c);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE((*again)->Bootstrap());
}

// Making a node without bootstrapping it leaves a store file behind. HasExistingState must look at
// what the store holds and not at whether the file exists.
TEST(NodeTest, AStoreThatNeverHeldStateIsNoState) {
  TempDir dir;
  Config c{"", dir.path() + "/data", testing::FreeAddr(), "", "", "", "", false};
  {
    auto node = Node::New(c);
    ASSERT_TRUE(node.ok()) << node.error().message();
    char host[256] = {0};
    // The last byte is kept back so that it stays zero and ends the string even if the name fills
    // the buffer.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ((*node)->GetStatus().NodeID, host) << "an empty node id is the host name";
  }
  struct stat st;
  // Shows that the store file is there, so the false below does not come from a missing file.
  ASSERT_EQ(::stat((c.DataDir + "/raft.db").c_str(), &st), 0);
  auto has = HasExistingState(c);
  ASSERT_TRUE(has.ok()) << has.error().message();
  EXPECT_FALSE(*has);

  // Half the TLS settings fail before anything is made on disk.
  Config half{"n1", dir.path() + "/half", "", "c.pem", "k.pem", "", "", false};
  auto refused = Node::New(half);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "raft: TLSCert, TLSKey, and TLSCA must all be set together, or all left empty");
  EXPECT_NE(::stat(half.DataDir.c_str(), &st), 0);
}

using testing::FreeAddr;

// The data directory is "<dir>/<id>", and each call picks a port of its own.
Config NodeConfig(const std::string& dir, const std::string& id, bool fast = false) {
  return Config{id, dir + "/" + id, FreeAddr(), "", "", "", "", fast};
}

// Collects the log lines of the running test.
class LogCapture {
 public:
  // Lines may come from a node's own threads as well as from the test, so both the sink and Has
  // take the lock. The line is copied because a string_view does not own its text.
  LogCapture() {
    core::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds a pointer to this object and has to be taken out before the object goes.
  ~LogCapture() { core::SetLogSink(nullptr); }
  bool Has(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The read gives an error or an optional. A failed read and an absent sidecar both count as false,
// so the helper can be polled while the file is not there yet.
bool HasSidecar(const std::string& dir) {
  auto s = ReadColonySidecar(dir);
  return s.ok() && s->has_value();
}

// Follows one node through its first leadership, an epoch advance and a restart. The identity and
// epoch are recorded by the leadership watcher, not by a call in the test.
TEST(NodeColonyTest, FirstLeaderRecordsIdentityEpochAndSidecar) {
  TempDir dir;
  // Declared before the node, so it is destroyed after it and the node's threads do not log into a
  // dead object.
  LogCapture logs;
  Config c = NodeConfig(dir.path(), "n1");
  auto node = Node::New(c);
  ASSERT_TRUE(node.ok()) << node.error().message();
  ASSERT_FALSE(GuardSelfBootstrap(c.DataDir));
  ASSERT_FALSE((*node)->Bootstrap());
  // Both conditions are needed: the epoch is committed before the watcher writes the sidecar, so
  // an epoch of 1 alone does not mean that the file exists.
  ASSERT_TRUE(WaitUntil([&] { return (*node)->GetStatus().ColonyEpoch == 1 && HasSidecar(c.DataDir); }));
  auto status = (*node)->GetStatus();
  ASSERT_EQ(status.ColonyID.size(), 36u);
  // The watcher logs the epoch after the commit, so the line can lag behind the status. The
  // identity line is logged earlier still and needs no wait of its own.
  ASSERT_TRUE(WaitUntil([&] { return logs.Has("Colony epoch is 1"); }));
  EXPECT_TRUE(logs.Has(" Colony identity is " + status.ColonyID + "\n"));
  auto sidecar = ReadColonySidecar(c.DataDir);
  EXPECT_EQ((*sidecar)->ColonyID, status.ColonyID);
  EXPECT_EQ((*sidecar)->NodeID, "n1");
  auto epoch = (*node)->fsm()->ColonyEpochState();
  ASSERT_TRUE(epoch.has_value());
  EXPECT_EQ(epoch->set_by(), "n1");
  EXPECT_EQ(epoch->previous_epoch(), 0u);

  // The same call passed on the fresh directory above; now that the node belongs to a Colony, it
  // refuses another bootstrap.
  auto guard = GuardSelfBootstrap(c.DataDir);
  EXPECT_TRUE(core::Is(guard, ErrDataDirInColony())) << guard.message();

  auto advanced = (*node)->AdvanceColonyEpoch(5s);
  ASSERT_TRUE(advanced.ok()) << advanced.error().message();
  EXPECT_EQ(*advanced, 2u);
  // The epoch went from 1 to 2, and the state keeps the value it replaced. The very first epoch
  // had 0 there.
  EXPECT_EQ((*node)->fsm()->ColonyEpochState()->previous_epoch(), 1u);
  auto created = (*node)->fsm()->ColonyIdentityState()->created_unix();

  // Resuming as leader confirms what is recorded, commits nothing new and rewrites the sidecar.
  ASSERT_FALSE((*node)->Shutdown());
  node->reset();
  // With the file gone, its return below can only come from the watcher having run again after the
  // restart.
  ASSERT_EQ(::unlink((c.DataDir + "/colony-identity.json").c_str()), 0);
  auto again = Node::New(c);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // There is no Bootstrap this time: the node becomes leader from the configuration in its store.
  ASSERT_TRUE(WaitUntil([&] { return HasSidecar(c.DataDir); }));
  EXPECT_EQ((*again)->GetStatus().ColonyID, status.ColonyID);
  // Still 2: a new gain of leadership confirms the epoch and does not advance it. The unchanged
  // creation time shows the same for the identity.
  EXPECT_EQ((*again)->GetStatus().ColonyEpoch, 2u);
  EXPECT_EQ((*again)->fsm()->ColonyIdentityState()->created_unix(), created);
  EXPECT_EQ((*ReadColonySidecar(c.DataDir))->ColonyID, status.ColonyID);
}

// The node is never bootstrapped and so stays a follower. The two Ensure calls explain themselves
// with the current role, while AdvanceColonyEpoch gives the plain ErrNotLeader.
TEST(NodeColonyTest, OnlyTheLeaderCommits) {
  TempDir dir;
  auto node = Node::New(NodeConfig(dir.path(), "n1"));
  ASSERT_TRUE(node.ok());
  auto id = (*node)->EnsureColonyIdentity(1s);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(),
            "raft: cannot establish a Colony identity: this node is Follower, not the leader, and only the leader can "
            "commit one");
  auto epoch = (*node)->EnsureColonyEpoch(1s);
  ASSERT_FALSE(epoch.ok());
  EXPECT_EQ(epoch.error().message(),
            "raft: cannot establish a Colony epoch: this node is Follower, not the leader, and only the leader can "
            "commit one");
  auto advance = (*node)->AdvanceColonyEpoch(1s);
  ASSERT_FALSE(advance.ok());
  EXPECT_EQ(advance.error().message(), "raft: this node is not the leader");
  EXPECT_TRUE(core::Is(advance.error(), ErrNotLeader()));
}

// The end is exclusive: with an expiry of 100 the window is live at 99 and closed at 100. A
// disabled window is closed whatever the time.
TEST(NodeReadsTest, JoinWindowIsLiveBeforeItsEndOnly) {
  v1::ColonyJoinWindow w;
  w.set_enabled(true);
  w.set_expires_at_unix(100);
  EXPECT_TRUE(JoinWindowLive(w, 99));
  EXPECT_FALSE(JoinWindowLive(w, 100));
  w.set_enabled(false);
  EXPECT_FALSE(JoinWindowLive(w, 99));
}

// The Local reads answer from this node's own replica and need no leader. With nothing replicated
// they give empty lists, null or false instead of an error.
TEST(NodeReadsTest, LocalReadsOfAnEmptyReplica) {
  TempDir dir;
  auto node = Node::New(NodeConfig(dir.path(), "n1"));
  ASSERT_TRUE(node.ok());
  auto& n = **node;
  EXPECT_TRUE(n.ListVMsLocal().empty());
  EXPECT_TRUE(n.ListPendingJoinRequestsLocal().empty());
  EXPECT_EQ(n.GetPendingJoinRequestLocal("r1"), nullptr);
  EXPECT_FALSE(n.ColonyJoinWindowLocal().first.has_value());
  EXPECT_FALSE(n.ColonyJoinWindowLocal().second);
  EXPECT_EQ(n.ColonyDiskSizeLocal(), nullptr);
  EXPECT_FALSE(n.TrustedPeerPinnedLocal("n2"));
  EXPECT_FALSE(n.ColonyUpdateStateLocal().second);
  // The quote inside the id shows that the message escapes it: op"1 is printed as "op\"1".
  auto update = n.ColonyUpdateByIDLocal("op\"1");
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().message(),
            "no controlled update with operation id \"op\\\"1\" has ever been granted on this node's view of "
            "replicated state");
  auto key = n.ValidateAPIKeyHash(std::string(64, 'b'));
  EXPECT_FALSE(key.Found);
  EXPECT_FALSE(key.AuthEnabled);
  // In contrast to the reads above, this one is answered by the leader only.
  EXPECT_TRUE(core::Is(n.AuthorizationUse("a1").error(), ErrNotLeader()));
}

class NodeClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Uses fast elections. On success n1 leads and every node knows it, so the tests can treat
    // nodes_[0] as the leader.
    auto err = testing::StartVoters(dir_.path(), 3, true, &nodes_);
    ASSERT_FALSE(err) << err.message();
  }
  Node* Leader() { return testing::LeaderOf(nodes_); }

  TempDir dir_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(NodeClusterTest, ReplicatesAndAnswersNotLeaderWithAHint) {
  v1::Command command;
  command.mutable_create_vm()->mutable_vm()->set_id("vm1");
  auto r = nodes_[0]->Apply(command.SerializeAsString(), 5s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Error.empty()) << r->Error;
  for (auto& n : nodes_) {
    // A follower applies an entry some time after the leader has answered, so each replica must
    // reach the index of the command before its contents are compared.
    ASSERT_TRUE(WaitUntil([&] { return n->fsm()->AppliedIndex() >= r->Index; }));
    EXPECT_EQ(n->ListVMsLocal().size(), 1u);
    EXPECT_EQ(n->GetStatus().StateDigest, nodes_[0]->GetStatus().StateDigest);
    EXPECT_EQ(n->GetStatus().ColonyID, nodes_[0]->GetStatus().ColonyID);
  }
  auto follower = nodes_[1]->Apply(command.SerializeAsString(), 5s);
  ASSERT_FALSE(follower.ok());
  EXPECT_TRUE(core::Is(follower.error(), ErrNotLeader()));
  // A refused caller gets the leader's address from the follower's hint, which must be the address
  // n1 was configured with.
  EXPECT_EQ(nodes_[1]->LeaderHint(), nodes_[0]->config().BindAddr);
  EXPECT_TRUE(core::Is(nodes_[1]->GetVM("vm1").error(), ErrNotLeader()));
  EXPECT_EQ(nodes_[1]->GetStatus().Servers.size(), 3u);
}

TEST_F(NodeClusterTest, RemovedLeaderShutsItsInstanceDown) {
  Node* old = nodes_[0].get();
  ASSERT_FALSE(old->RemoveServer("n1", 0, 10s));
  // Nobody calls Shutdown here: the node stops its own instance once its removal has taken effect.
  ASSERT_TRUE(WaitUntil([&] { return old->GetStatus().RaftState == "Shutdown"; }));
  ASSERT_TRUE(WaitUntil([&] {
    Node* l = Leader();
    return l != nullptr && l != old;
  }));
  Node* leader = Leader();
  auto status = leader->GetStatus();
  ASSERT_EQ(status.Servers.size(), 2u);
  for (const auto& s : status.Servers) EXPECT_NE(s.ID, "n1");
  auto late = old->Apply("x", 1s);
  ASSERT_FALSE(late.ok());
  // The removed node reports that it is shut down and not merely that it does not lead, so a
  // caller can tell that trying it again is no use.
  EXPECT_TRUE(core::Is(late.error(), ErrRaftShutdown())) << late.error().message();
  // Shutting down a node whose instance has already stopped still succeeds.
  EXPECT_FALSE(old->Shutdown());
}

}  // namespace
}  // namespace varnel::raft
