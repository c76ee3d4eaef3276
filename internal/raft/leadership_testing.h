// A scripted LeadershipControl for the tests of the leadership moves.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/raft/leadership.h"

namespace varnel::raft::testing {

class FakeLeadership : public LeadershipControl {
 public:
  explicit FakeLeadership(std::string id) : id_(std::move(id)) {}

  // What a transfer does: called with the target id and the outcome callback. The default
  // settles at once: the target (or "n2" for the library's choice) becomes leader.
  std::function<void(const std::string& id, std::function<void(core::Error)> done)> on_transfer;

  // Called on every IsLeader, which each check of the preferred-leader loop makes once.
  std::function<void()> on_is_leader;

  void SetLeader(const std::string& leader) {
    std::lock_guard lock(mu_);
    leader_ = leader;
    state_ = leader == id_ ? "Leader" : "Follower";
  }
  void SetState(const std::string& state) {
    std::lock_guard lock(mu_);
    state_ = state;
  }
  void SetConfiguration(std::vector<ServerInfo> servers, core::Error err = {}) {
    std::lock_guard lock(mu_);
    servers_ = std::move(servers);
    config_error_ = std::move(err);
  }
  std::vector<std::string> transfers() {
    std::lock_guard lock(mu_);
    return transfers_;
  }

  std::string NodeID() const override { return id_; }
  bool IsLeader() override {
    if (on_is_leader) on_is_leader();
    std::lock_guard lock(mu_);
    return state_ == "Leader";
  }
  std::string LeaderID() override {
    std::lock_guard lock(mu_);
    return leader_;
  }
  std::string StateName() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  core::Result<std::vector<ServerInfo>> Configuration() override {
    std::lock_guard lock(mu_);
    if (config_error_) return config_error_;
    return servers_;
  }
  void StartTransfer(const std::string& id, const std::string& /*address*/,
                     std::function<void(core::Error)> done) override {
    {
      std::lock_guard lock(mu_);
      transfers_.push_back(id);
    }
    if (on_transfer) {
      on_transfer(id, std::move(done));
      return;
    }
    SetLeader(id.empty() ? "n2" : id);
    done(core::Error());
  }

 private:
  std::string id_;
  std::mutex mu_;
  std::string leader_;
  std::string state_ = "Follower";
  std::vector<ServerInfo> servers_;
  core::Error config_error_;
  std::vector<std::string> transfers_;
};

}  // namespace varnel::raft::testing
