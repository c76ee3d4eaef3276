// A tallyd leader cut off from its Colony: its leader reads refuse with the not-leader answer and
// never hand out its replica, neither before it notices the cut nor once the majority has moved
// on without it.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include "api/internalpb/tallyd.pb.h"
#include "internal/internalrpc/raft_internal.h"
#include "internal/raft/token.h"
#include "tests/e2e/tallyd_fixture.h"

namespace varnel::e2e {
namespace {

namespace pb = varnel::internal::v1;
using Clock = std::chrono::steady_clock;

constexpr char kNotLeader[] = "raft: this node is not the leader";

class TallydPartition : public TallydLabTest {
 protected:
  internalrpc::RaftInternalClient& Client(const std::string& comb) {
    auto& c = clients_[comb];
    if (!c) {
      c = internalrpc::NewRaftInternalClient(
          grpc::CreateChannel("unix:" + HostSocket(comb), grpc::InsecureChannelCredentials()));
    }
    return *c;
  }
  core::Context Deadline(std::chrono::seconds d = std::chrono::seconds(10)) {
    auto [ctx, cancel] = core::WithTimeout(core::Context(), d);
    cancels_.push_back(cancel);
    return ctx;
  }
  // Waits (60 s at most) until the Comb's status satisfies want.
  bool AwaitStatus(const std::string& comb, const std::function<bool(const pb::StatusResponse&)>& want) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      auto s = Client(comb).Status(Deadline(), pb::StatusRequest(), token_);
      if (s.ok() && want(*s)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string Apply(const std::string& comb, const pb::Command& cmd) {
    pb::ApplyRequest req;
    req.set_payload(cmd.SerializeAsString());
    auto r = Client(comb).Apply(Deadline(), req, token_);
    if (!r.ok()) return r.error().message();
    return r->error();
  }

  const internalrpc::CallOptions token_ = raft::TokenCredentials{"tok"}.CallOptions();
  std::map<std::string, std::unique_ptr<internalrpc::RaftInternalClient>> clients_;
  std::vector<core::CancelFunc> cancels_;
};

TEST_F(TallydPartition, ACutOffLeaderAnswersNotLeaderNeverItsStaleReplica) {
  StartLab({"comb1", "comb2", "comb3"});
  Configure("comb1");
  Configure("comb2", {{"await_join", true}});
  Configure("comb3", {{"await_join", true}});
  auto t1 = Start("comb1");
  ASSERT_TRUE(AwaitStatus("comb1", [](const pb::StatusResponse& s) { return s.is_leader(); }));
  auto t2 = Start("comb2");
  auto t3 = Start("comb3");
  for (const std::string c : {"comb2", "comb3"}) {
    pb::AddVoterRequest add;
    add.set_id(c);
    add.set_address(Bind(c));
    auto added = Client("comb1").AddVoter(Deadline(), add, token_);
    ASSERT_TRUE(added.ok()) << added.error().message();
    ASSERT_EQ(added->error(), "");
  }
  pb::Command create;
  create.mutable_create_network()->mutable_network()->set_id("n1");
  create.mutable_create_network()->mutable_network()->set_subnet("10.9.0.0/24");
  ASSERT_EQ(Apply("comb1", create), "");
  for (const std::string c : {"comb2", "comb3"}) {
    ASSERT_TRUE(AwaitStatus(c, [](const pb::StatusResponse& s) { return s.leader_id() == "comb1" && s.applied_index() >= 1; }));
  }

  // Readers on the old leader from before the cut until it has refused a read that began after
  // the majority deleted the network.
  struct Read {
    Clock::time_point start;
    bool found = false;
    std::string error;
  };
  std::mutex mu;
  std::vector<Read> reads;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; i++) {
    readers.emplace_back([&] {
      auto client = internalrpc::NewRaftInternalClient(
          grpc::CreateChannel("unix:" + HostSocket("comb1"), grpc::InsecureChannelCredentials()));
      pb::GetNetworkRequest req;
      req.set_id("n1");
      while (!stop) {
        Read r{Clock::now()};
        auto [ctx, cancel] = core::WithTimeout(core::Context(), std::chrono::seconds(20));
        auto answer = client->GetNetwork(ctx, req, token_);
        if (answer.ok()) {
          r.found = answer->found();
          r.error = answer->error();
        } else {
          r.error = answer.error().message();
        }
        std::lock_guard<std::mutex> lock(mu);
        reads.push_back(r);
      }
    });
  }
  std::string err;
  ASSERT_TRUE(lab_->Cut("comb1", &err)) << err;
  // From here no confirmation can reach a majority, so no read begun now may be answered, even
  // in the moment before the old leader notices that it has lost its quorum.
  const Clock::time_point cut = Clock::now();
  std::string new_leader;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (new_leader.empty() && Clock::now() < deadline) {
    for (const std::string c : {"comb2", "comb3"}) {
      auto s = Client(c).Status(Deadline(), pb::StatusRequest(), token_);
      if (s.ok() && s->is_leader()) new_leader = c;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(new_leader.empty()) << "the majority elected no leader";
  pb::Command remove;
  remove.mutable_delete_network()->set_id("n1");
  ASSERT_EQ(Apply(new_leader, remove), "");
  const Clock::time_point deleted = Clock::now();

  auto refused_after = [&] {
    std::lock_guard<std::mutex> lock(mu);
    for (const Read& r : reads) {
      if (r.start > deleted && r.error == kNotLeader) return true;
    }
    return false;
  };
  while (!refused_after() && Clock::now() < deleted + std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (auto& t : readers) t.join();

  EXPECT_TRUE(refused_after()) << "the cut-off leader never refused a read";
  size_t answered = 0, after = 0;
  for (const Read& r : reads) {
    if (r.start <= cut) continue;
    ++after;
    if (r.found || r.error.empty()) ++answered;
    EXPECT_TRUE(r.error == kNotLeader || (!r.found && !r.error.empty())) << r.error;
  }
  EXPECT_EQ(answered, 0u) << "of " << after << " reads begun after the cut";
  // Its own replica still holds the network: the refusal is all that kept it from being read.
  auto local = Client("comb1").ListNetworksLocal(Deadline(), pb::ListNetworksRequest(), token_);
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(local->networks_size(), 1);

  ASSERT_TRUE(lab_->Mend("comb1", &err)) << err;
  // Back in the Colony it follows whichever of the others leads after the term it may have raised.
  ASSERT_TRUE(AwaitStatus("comb1", [&](const pb::StatusResponse& s) {
    return !s.is_leader() && !s.leader_id().empty() && s.applied_index() > 0 && s.leader_id() != "comb1";
  }));
  auto read = Client("comb1").GetNetwork(Deadline(), [] {
    pb::GetNetworkRequest r;
    r.set_id("n1");
    return r;
  }(), token_);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->error(), kNotLeader);
  EXPECT_NE(read->leader_hint(), "");
  EXPECT_NE(read->leader_hint(), Bind("comb1"));
}

}  // namespace
}  // namespace varnel::e2e
