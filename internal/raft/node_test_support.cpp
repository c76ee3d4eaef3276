/*
 * Brings up a cluster inside the test process: nodes are created, the first bootstraps alone, and
 * the others are added through it once it leads.
 */
#include "internal/raft/node_test_support.h"

#include "internal/raft/stream.h"
#include "internal/raft/test_support.h"

namespace varnel::raft::testing {

using namespace std::chrono_literals;

std::string FreeAddr() {
  // Port 0 lets the system choose; the probe closes on return, so the port can be bound again. An
  // empty string means failure.
  auto probe = NewTcpStreamLayer("127.0.0.1:0");
  return probe.ok() ? (*probe)->Addr() : "";
}

core::Error StartVoters(const std::string& dir, int count, bool fast_election, std::vector<std::unique_ptr<Node>>* nodes) {
  for (int i = 1; i <= count; i++) {
    std::string id = "n" + std::to_string(i);
    auto node = Node::New(Config{id, dir + "/" + id, FreeAddr(), "", "", "", "", fast_election});
    // Nodes started before a failure stay in the caller's vector, which owns them.
    if (!node.ok()) return node.error();
    nodes->push_back(std::move(*node));
  }
  Node& first = *nodes->front();
  if (auto err = first.Bootstrap()) return err;
  if (!WaitUntil([&] { return first.GetStatus().IsLeader; })) return core::Error::New("n1 did not become leader");
  for (size_t i = 1; i < nodes->size(); i++) {
    const Config& c = (*nodes)[i]->config();
    if (auto err = first.AddVoter(c.NodeID, c.BindAddr, 0, 10s)) return err;
  }
  bool settled = WaitUntil([&] {
    for (const auto& n : *nodes) {
      auto s = n->GetStatus();
      // Every node is asked, because followers learn of the leader and the full configuration
      // later than n1 does.
      if (s.LeaderID != "n1" || s.Servers.size() != nodes->size()) return false;
    }
    return true;
  });
  return settled ? core::Error() : core::Error::New("the voters did not settle on n1");
}

Node* LeaderOf(const std::vector<std::unique_ptr<Node>>& nodes) {
  for (const auto& n : nodes) {
    if (n->GetStatus().IsLeader) return n.get();
  }
  return nullptr;
}

}  // namespace varnel::raft::testing
