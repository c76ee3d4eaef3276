// Real nodes on loopback: the leadership moves among three voters and on a node alone, and a
// node resuming from a seeded data directory.
#include <gtest/gtest.h>

#include <thread>

#include "internal/core/text.h"
#include "internal/raft/archive.h"
#include "internal/raft/node.h"
#include "internal/raft/preferred_leader.h"
#include "internal/raft/stepaside.h"
#include "internal/raft/stream.h"
#include "internal/raft/test_support.h"

namespace varnel::raft {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WaitUntil;

// Port 0 lets the system pick a port, and the address read back names it. The nodes need such a
// concrete address because the leader is given it when it adds them.
std::string FreeAddr() {
  auto probe = NewTcpStreamLayer("127.0.0.1:0");
  EXPECT_TRUE(probe.ok());
  return (*probe)->Addr();
}

// Only n1 bootstraps; n2 and n3 start without a configuration and are added as voters through n1.
// SetUp ends once every node, by its own status, names n1 as leader and sees three servers, so the
// tests start from a settled cluster and not merely from the leader's view of it.
class ThreeVoters : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; i++) {
      Config c{"n" + std::to_string(i + 1), dir_.path() + "/n" + std::to_string(i + 1), FreeAddr(), "", "", "", "", false};
      auto node = Node::New(c);
      ASSERT_TRUE(node.ok()) << node.error().message();
      nodes_.push_back(std::move(*node));
    }
    ASSERT_FALSE(nodes_[0]->Bootstrap());
    ASSERT_TRUE(WaitUntil([&] { return nodes_[0]->GetStatus().IsLeader; }));
    for (int i = 1; i < 3; i++) {
      ASSERT_FALSE(nodes_[0]->AddVoter(nodes_[i]->config().NodeID, nodes_[i]->config().BindAddr, 0, 10s));
    }
    ASSERT_TRUE(WaitUntil([&] {
      for (auto& n : nodes_) {
        auto s = n->GetStatus();
        if (s.LeaderID != "n1" || s.Servers.size() != 3) return false;
      }
      return true;
    }));
  }
  void TearDown() override {
    for (auto& n : nodes_) (void)n->Shutdown();
  }

  // Asks each node in turn and gives nullptr when none reports itself leader, as can happen during
  // an election.
  Node* Leader() {
    for (auto& n : nodes_) {
      if (n->GetStatus().IsLeader) return n.get();
    }
    return nullptr;
  }

  // Declared before `nodes_` and so destroyed after them, which keeps the directory in place for
  // as long as the node objects exist.
  TempDir dir_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// `leader` keeps pointing at the same node after the transfer. The second call therefore runs on a
// follower, where a restart is reported as safe with nothing to move.
TEST_F(ThreeVoters, StepAsideOnTheLeaderMovesLeadershipAndIsSafe) {
  Node* leader = Leader();
  ASSERT_NE(leader, nullptr);
  StepAsideResult r;
  auto err = StepAsideForRestart(core::Context(), *leader, 0ns, &r);
  ASSERT_FALSE(err) << err.message() << " / " << r.Detail;
  EXPECT_TRUE(r.WasLeader);
  EXPECT_TRUE(r.Transferred);
  EXPECT_TRUE(r.SafeToRestart);
  EXPECT_NE(r.NewLeaderID, "");
  EXPECT_NE(r.NewLeaderID, leader->config().NodeID);
  EXPECT_FALSE(leader->GetStatus().IsLeader);

  // On a follower it changes nothing.
  StepAsideResult f;
  EXPECT_FALSE(StepAsideForRestart(core::Context(), *leader, 0ns, &f));
  EXPECT_FALSE(f.WasLeader);
  EXPECT_TRUE(f.SafeToRestart);
}

TEST_F(ThreeVoters, PreferredLeaderIsReachedWithinTwentySeconds) {
  // Every node runs the loop, as every tallyd with the setting does; only the leader acts.
  auto [ctx, cancel] = core::WithCancel(core::Context());
  std::vector<std::jthread> loops;
  std::mutex mu;
  std::vector<std::string> lines;
  // The loops hold references to these objects while the vectors are still growing; the
  // unique_ptrs keep each object at a fixed address.
  std::vector<std::unique_ptr<NodeLeadership>> controls;
  std::vector<std::unique_ptr<PreferredLeader>> preferred;
  for (auto& n : nodes_) {
    controls.push_back(std::make_unique<NodeLeadership>(*n));
    preferred.push_back(std::make_unique<PreferredLeader>(*controls.back(), "n3"));
    // `p` is captured by value because `preferred` changes with the next push_back, while this
    // thread is already running.
    loops.emplace_back([&, p = preferred.back().get()] {
      runPreferredLeaderLoop(ctx, *p, [&](const std::string& l) {
        std::lock_guard lock(mu);
        lines.push_back(l);
      }, 500ms);
    });
  }
  // Under load an election may have moved leadership to n2 before the loop acted, so the line may
  // name either node that led. The loop logs once the transfer has settled, which can be just after
  // n3 is seen leading, so the wait covers both.
  auto logged = [&] {
    std::lock_guard lock(mu);
    return std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.rfind("tallyd: preferred-leader transfer: n", 0) == 0 &&
                    l.find(" transferred leadership to preferred leader n3") != std::string::npos;
           }) != lines.end();
  };
  bool reached = WaitUntil([&] { return nodes_[2]->GetStatus().IsLeader && logged(); }, 20s);
  cancel();
  // Clearing joins the threads. It must follow cancel(), since the loops end through `ctx` alone,
  // and come before the controls that they use are destroyed.
  loops.clear();
  controls.clear();
  EXPECT_TRUE(nodes_[2]->GetStatus().IsLeader);
  std::lock_guard lock(mu);
  EXPECT_TRUE(reached) << core::Join(lines, "\n");
}

// With no second voter there is nobody to take over, so the transfer has to fail and the node has
// to stay leader. The detail is compared up to the opening bracket because the error text follows
// it.
TEST(LoneNodeTest, StepAsideOfALoneLeaderIsNotSafe) {
  TempDir dir;
  Config c{"solo", dir.path() + "/data", FreeAddr(), "", "", "", "", false};
  auto node = Node::New(c);
  ASSERT_TRUE(node.ok()) << node.error().message();
  ASSERT_FALSE((*node)->Bootstrap());
  ASSERT_TRUE(WaitUntil([&] { return (*node)->GetStatus().IsLeader; }));
  StepAsideResult r;
  auto err = StepAsideForRestart(core::Context(), **node, 2s, &r);
  EXPECT_TRUE(err);
  EXPECT_TRUE(r.WasLeader);
  EXPECT_FALSE(r.Transferred);
  EXPECT_FALSE(r.SafeToRestart);
  EXPECT_EQ(r.Detail.rfind("solo is the raft leader and the leadership transfer did not complete (", 0), 0u) << r.Detail;
  EXPECT_TRUE((*node)->GetStatus().IsLeader);
  (void)(*node)->Shutdown();
}

// Seeds the directory with a state whose last index is 500, then starts a node on it without
// Bootstrap. The node must report 500 as applied at once, become leader by itself and give its
// next entry a higher index. The archived VM is kept, while the colony identity must differ from
// the archived one and start at epoch 1.
TEST(SeededNodeTest, ResumesAndItsNewEntriesContinueAboveTheArchive) {
  v1::FSMSnapshotState state;
  state.set_last_index(500);
  (*state.mutable_vms())["vm1"].set_id("vm1");
  state.mutable_colony_identity()->set_colony_id("11111111-2222-4333-8444-555555555555");
  TempDir dir;
  Config c{"n1", dir.path() + "/data", FreeAddr(), "", "", "", "", false};
  ASSERT_FALSE(SeedSnapshot(state, c));
  auto has = HasExistingState(c);
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);

  auto node = Node::New(c);
  ASSERT_TRUE(node.ok()) << node.error().message();
  EXPECT_EQ((*node)->GetStatus().AppliedIndex, 500u);
  ASSERT_TRUE(WaitUntil([&] { return (*node)->GetStatus().IsLeader; }));
  // The payload need not be a valid command; the entry is wanted for the index it receives.
  auto applied = (*node)->Apply("not a command", 5s);
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_GT(applied->Index, 500u);
  auto status = (*node)->GetStatus();
  EXPECT_NE(status.ColonyID, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(status.ColonyEpoch, 1u);
  auto vm = (*node)->GetVM("vm1");
  ASSERT_TRUE(vm.ok());
  EXPECT_NE(*vm, nullptr);
  EXPECT_FALSE((*node)->Shutdown());
}

}  // namespace
}  // namespace varnel::raft
