// In-process fakes for the evidence tests: this Comb's keeperd and the peer client, each scripted
// per method and logging every call in order ("local Status", "peer HostStats 127.0.0.2:17700").
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"
#include "internal/managerrpc/client.h"

namespace varnel::frontend::testing {

// Lets a test script what a Server hears from its own keeperd and from its peers, then check which
// calls it made and in what order. serverOnFakes creates one callLog and gives it to both fakes,
// so local and peer calls form a single sequence. Each scripted method records its call before it
// picks an answer, so failed calls are logged too. The log has a mutex because gatherings call
// from several threads; the scripted fields have none, so set them while no call is running.
struct callLog {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Copies out and empties the log under one lock, so a call lands either in this result or in the
  // next one, never in both or neither.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

// Only the four methods overridden here are scripted and logged; a call to another method goes to
// the base class and leaves no entry in the log.
class scriptedLocal : public managerrpc::UnimplementedManagerServiceClient {
 public:
  explicit scriptedLocal(std::shared_ptr<callLog> log) : log_(std::move(log)) {}
  core::Result<rpc::v1::StatusResponse> Status(const core::Context&, const rpc::v1::StatusRequest&,
                                               const managerrpc::CallOptions&) override {
    log_->add("local Status");
    // A non-empty error text wins over the scripted response, so a test can make a call fail
    // without clearing its answer.
    if (!statusErr.empty()) return core::Error::New(statusErr);
    return status;
  }
  core::Result<rpc::v1::HostStatsResponse> HostStats(const core::Context&, const rpc::v1::HostStatsRequest&,
                                                     const managerrpc::CallOptions&) override {
    log_->add("local HostStats");
    if (!hostStatsErr.empty()) return core::Error::New(hostStatsErr);
    return hostStats;
  }
  core::Result<rpc::v1::ListVMsResponse> ListVMs(const core::Context&, const rpc::v1::ListVMsRequest&,
                                                 const managerrpc::CallOptions&) override {
    log_->add("local ListVMs");
    if (!vmsErr.empty()) return core::Error::New(vmsErr);
    return vms;
  }
  core::Result<rpc::v1::ListJailsResponse> ListJails(const core::Context&, const rpc::v1::ListJailsRequest&,
                                                     const managerrpc::CallOptions&) override {
    log_->add("local ListJails");
    if (!jailsErr.empty()) return core::Error::New(jailsErr);
    return jails;
  }

  // Each response is paired with an error text. Left untouched, the pair means success with an
  // empty message.
  rpc::v1::StatusResponse status;
  std::string statusErr;
  rpc::v1::HostStatsResponse hostStats;
  std::string hostStatsErr;
  rpc::v1::ListVMsResponse vms;
  std::string vmsErr;
  rpc::v1::ListJailsResponse jails;
  std::string jailsErr;

 private:
  std::shared_ptr<callLog> log_;
};

// Answers by address; an address without a script fails like a refused dial.
class scriptedPeers : public peerHostStatsClient {
 public:
  explicit scriptedPeers(std::shared_ptr<callLog> log) : log_(std::move(log)) {}
  core::Result<rpc::v1::HostStatsResponse> HostStats(const core::Context&, const std::string& address) override {
    log_->add("peer HostStats " + address);
    // The error map is looked up first, so an address present in both maps fails.
    if (auto it = hostStatsErr.find(address); it != hostStatsErr.end()) return core::Error::New(it->second);
    if (auto it = hostStats.find(address); it != hostStats.end()) return it->second;
    return core::Error::New("rpc error: code = Unavailable desc = connection refused");
  }
  core::Result<rpc::v1::StatusResponse> Status(const core::Context&, const std::string& address) override {
    log_->add("peer Status " + address);
    // Status has no error map: to make a peer's Status fail, leave its address out.
    if (auto it = status.find(address); it != status.end()) return it->second;
    return core::Error::New("rpc error: code = Unavailable desc = connection refused");
  }
  // Keys are compared with the whole address string the Server passes, port included.
  std::map<std::string, rpc::v1::HostStatsResponse> hostStats;
  std::map<std::string, std::string> hostStatsErr;
  std::map<std::string, rpc::v1::StatusResponse> status;

 private:
  std::shared_ptr<callLog> log_;
};

// A Status answer of a reachable Comb with members c1..cN at 127.0.0.N:17600.
inline rpc::v1::StatusResponse colonyStatus(const std::string& self, int combs, const std::string& leader = "c1") {
  rpc::v1::StatusResponse s;
  s.set_manager_node_id(self);
  s.set_raft_node_id(self);
  s.set_raft_reachable(true);
  // The state word and the leader flag come from the same comparison, so they cannot disagree.
  // With self "c2" and leader "c1", the answer is "Follower" and false.
  s.set_raft_state(self == leader ? "Leader" : "Follower");
  s.set_raft_is_leader(self == leader);
  s.set_raft_leader_id(leader);
  // The applied index is one behind the last log index, and the digest is the same whichever Comb
  // is described.
  s.set_raft_applied_index(40);
  s.set_raft_last_log_index(41);
  s.set_raft_state_digest(std::string(64, 'a'));
  // Counting starts at 1 to match the ids: combs = 3 gives c1, c2 and c3, and 0 leaves both lists
  // empty.
  for (int i = 1; i <= combs; ++i) {
    std::string id = "c" + std::to_string(i);
    s.add_known_node_ids(id);
    auto* m = s.add_members();
    m->set_node_id(id);
    m->set_address("127.0.0." + std::to_string(i) + ":17600");
    m->set_suffrage("Voter");
  }
  return s;
}

// A Server on c1 of a three-Comb Colony of these fakes, the peer host table read; the calls of
// setting it up are taken from the log.
struct serverOnFakes {
  explicit serverOnFakes(bool withPeers = true) {
    log = std::make_shared<callLog>();
    local = std::make_shared<scriptedLocal>(log);
    local->status = colonyStatus("c1", 3);
    local->hostStats.set_node_id("c1");
    Deps d;
    d.client = local;
    // Without peers the member stays null, so a test that passes false must not dereference it.
    if (withPeers) {
      peers = std::make_shared<scriptedPeers>(log);
      d.peers = peers;
    }
    d.hostname = [] { return "c1"; };
    auto s = Server::NewServer(std::move(d));
    // A failed construction is not reported here; server just stays null.
    if (s.ok()) server = std::move(*s);
    RefreshPeers();
  }
  // No peer is scripted yet when the constructor calls this. A test that wants peer data fills the
  // maps of peers and calls it again, which also empties the log.
  void RefreshPeers() {
    if (server) (void)server->RefreshPeerHosts(core::Context::Background());
    log->take();
  }
  std::shared_ptr<callLog> log;
  std::shared_ptr<scriptedLocal> local;
  std::shared_ptr<scriptedPeers> peers;
  std::unique_ptr<Server> server;
};

}  // namespace varnel::frontend::testing
