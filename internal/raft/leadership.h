// What moving leadership away from this node needs of the consensus layer, behind one small
// interface so that the decisions of the preferred-leader transfer and of the step-aside for
// restart can be tested against a fake, and the waiting for a transfer written once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/raft/node.h"

namespace varnel::raft {

class LeadershipControl {
 public:
  virtual ~LeadershipControl() = default;

  // This node's id.
  virtual std::string NodeID() const = 0;
  // This node's role is leader now.
  virtual bool IsLeader() = 0;
  // The leader's id as the library knows it; empty when none is known.
  virtual std::string LeaderID() = 0;
  // This node's role name: "Follower", "Candidate", "Leader", "Shutdown" or "Unknown".
  virtual std::string StateName() = 0;
  // The latest configuration, committed or not.
  virtual core::Result<std::vector<ServerInfo>> Configuration() = 0;
  // Starts a leadership transfer to `id` at `address` (an empty id lets the library pick a voter)
  // and returns at once; `done` receives the outcome exactly once, from any thread, whenever the
  // library settles it.
  virtual void StartTransfer(const std::string& id, const std::string& address,
                             std::function<void(core::Error)> done) = 0;
};

// Starts a transfer and waits for its outcome or for the end of ctx, whichever comes first; in
// the second case the context's error is returned, the library carries on, and its late outcome
// is dropped.
core::Error AwaitTransfer(const core::Context& ctx, LeadershipControl& control, const std::string& id,
                          const std::string& address);

// The control of a running Node. Each transfer runs on a thread of its own that waits for
// libraft; the destructor waits for those threads, which libraft ends within its own transfer
// timeout (or at once when the node shuts down), so the node must outlive this object.
class NodeLeadership final : public LeadershipControl {
 public:
  explicit NodeLeadership(Node& node) : node_(node) {}
  ~NodeLeadership() override;
  NodeLeadership(const NodeLeadership&) = delete;
  NodeLeadership& operator=(const NodeLeadership&) = delete;

  std::string NodeID() const override;
  bool IsLeader() override;
  std::string LeaderID() override;
  std::string StateName() override;
  core::Result<std::vector<ServerInfo>> Configuration() override;
  void StartTransfer(const std::string& id, const std::string& address,
                     std::function<void(core::Error)> done) override;

 private:
  Node& node_;
  struct Transfer {
    std::shared_ptr<std::atomic<bool>> settled;
    std::jthread thread;
  };
  std::mutex mu_;
  std::vector<Transfer> transfers_;
};

}  // namespace varnel::raft
