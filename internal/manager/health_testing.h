// Test support for the health and monitoring calls: peers scripted by address, and tallyd's
// Status answer built from (id, address, suffrage) triples.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/internalpb/tallyd.pb.h"
#include "internal/manager/peer_forwarder_testing.h"

namespace varnel::manager::testing {

class ScriptedPeers : public UnscriptedPeerForwarder {
 public:
  // By keeperd address; an address not scripted fails with an error without a status code.
  std::map<std::string, core::Result<rpc::v1::HostStatsResponse>> hostStats;
  std::map<std::string, core::Result<rpc::v1::StatusResponse>> status;
  std::atomic<int> hostStatsCalls{0};
  std::atomic<int> statusCalls{0};

  // The time each call had left when it arrived (none: no deadline), in arrival order.
  std::vector<std::optional<std::chrono::nanoseconds>> Limits() {
    std::lock_guard lock(mu_);
    return limits_;
  }

  core::Result<rpc::v1::HostStatsResponse> HostStats(const PeerCall& call, const std::string& address) override {
    Record(call);
    ++hostStatsCalls;
    auto it = hostStats.find(address);
    if (it == hostStats.end()) return core::Error::New("no peer at " + address);
    return it->second;
  }
  core::Result<rpc::v1::StatusResponse> Status(const PeerCall& call, const std::string& address) override {
    Record(call);
    ++statusCalls;
    auto it = status.find(address);
    if (it == status.end()) return core::Error::New("no peer at " + address);
    return it->second;
  }

 private:
  void Record(const PeerCall& call) {
    std::lock_guard lock(mu_);
    limits_.push_back(call.ctx.Remaining());
  }
  std::mutex mu_;
  std::vector<std::optional<std::chrono::nanoseconds>> limits_;
};

// A peer's own Status answer: its tallyd reachable or not.
inline rpc::v1::StatusResponse PeerStatus(bool raft_reachable, uint64_t applied = 0, std::string digest = "") {
  rpc::v1::StatusResponse st;
  st.set_raft_reachable(raft_reachable);
  st.set_raft_applied_index(applied);
  st.set_raft_last_log_index(applied + 1);
  st.set_raft_state_digest(std::move(digest));
  return st;
}

inline ::varnel::internal::v1::StatusResponse TallydStatus(const std::vector<std::tuple<std::string, std::string, std::string>>& servers,
                                       uint64_t applied = 7, std::string digest = "d-local") {
  ::varnel::internal::v1::StatusResponse st;
  st.set_applied_index(applied);
  st.set_last_log_index(applied + 2);
  st.set_state_digest(std::move(digest));
  for (const auto& [id, address, suffrage] : servers) {
    auto* s = st.add_servers();
    s->set_id(id);
    s->set_address(address);
    s->set_suffrage(suffrage);
  }
  return st;
}

}  // namespace varnel::manager::testing
