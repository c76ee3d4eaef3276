// In-process fakes for the what-if pages' tests: this Comb's keeperd with the Cell and network
// lists and the two simulations scripted per id, every call logged ("local SimulateNodeFailure c2").
// A network id in hangNetworks is accepted and answered only when the caller's deadline ends it.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/evidence_testing.h"
#include "internal/httpserver/httptest.h"

namespace varnel::frontend::testing {

// The public fields are the script. They are read at call time, so a test may change them between
// two requests; for the lists, a non-empty error string wins over the scripted response.
class simulateLocal : public scriptedLocal {
 public:
  // The base is initialised before log_, so it gets its copy of the pointer before the parameter
  // is moved from.
  explicit simulateLocal(std::shared_ptr<callLog> log) : scriptedLocal(log), log_(std::move(log)) {}
  core::Result<rpc::v1::ListVMsLocalResponse> ListVMsLocal(const core::Context&, const rpc::v1::ListVMsLocalRequest&,
                                                           const managerrpc::CallOptions&) override {
    if (!vmsLocalErr.empty()) return core::Error::New(vmsLocalErr);
    return vmsLocal;
  }
  core::Result<rpc::v1::ListJailsLocalResponse> ListJailsLocal(const core::Context&,
                                                               const rpc::v1::ListJailsLocalRequest&,
                                                               const managerrpc::CallOptions&) override {
    if (!jailsLocalErr.empty()) return core::Error::New(jailsLocalErr);
    return jailsLocal;
  }
  core::Result<rpc::v1::ListNetworksResponse> ListNetworks(const core::Context&, const rpc::v1::ListNetworksRequest&,
                                                           const managerrpc::CallOptions&) override {
    if (!networksErr.empty()) return core::Error::New(networksErr);
    return networks;
  }
  core::Result<rpc::v1::GetLocalNetworkBridgeStatusResponse> GetLocalNetworkBridgeStatus(
      const core::Context&, const rpc::v1::GetLocalNetworkBridgeStatusRequest&, const managerrpc::CallOptions&) override {
    rpc::v1::GetLocalNetworkBridgeStatusResponse out;
    out.set_bridge_status("up");
    return out;
  }
  // Looks for a scripted failure first, then for a scripted answer, and otherwise refuses. An id
  // present in both maps therefore fails as a call.
  core::Result<rpc::v1::SimulateNodeFailureResponse> SimulateNodeFailure(
      const core::Context&, const rpc::v1::SimulateNodeFailureRequest& req, const managerrpc::CallOptions&) override {
    // Logged before the outcome is chosen, so failed and refused calls are counted too.
    log_->add("local SimulateNodeFailure " + req.node_id());
    if (auto it = nodeErr.find(req.node_id()); it != nodeErr.end()) return core::Error::New(it->second);
    if (auto it = node.find(req.node_id()); it != node.end()) return it->second;
    // An unscripted id is refused inside a successful response: asking for "c9" yields the error
    // text node_id "c9" is not recognized, with no failed call.
    rpc::v1::SimulateNodeFailureResponse refused;
    refused.set_error("node_id \"" + req.node_id() + "\" is not recognized");
    return refused;
  }
  core::Result<rpc::v1::SimulateNetworkFailureResponse> SimulateNetworkFailure(
      const core::Context& ctx, const rpc::v1::SimulateNetworkFailureRequest& req,
      const managerrpc::CallOptions&) override {
    log_->add("local SimulateNetworkFailure " + req.network_id());
    // Checked before the scripted errors and answers, so a hanging id hangs whatever else is set
    // for it.
    if (hangNetworks.contains(req.network_id())) {
      // Without a deadline of the caller's this would hang for good; a minute ends it with a failure.
      auto [limited, cancel] = core::WithTimeout(ctx, std::chrono::seconds(60));
      // Returns when the caller's context ends or after the minute, whichever is first.
      limited.Wait();
      cancel();
      // If the caller's own context is still fine, it was the minute that ran out, and the
      // distinct message says so. Otherwise the caller's deadline or cancellation error is passed
      // back.
      return ctx.Err().ok() ? core::Error::New("hung call was never bounded") : ctx.Err();
    }
    if (auto it = networkErr.find(req.network_id()); it != networkErr.end()) return core::Error::New(it->second);
    if (auto it = network.find(req.network_id()); it != network.end()) return it->second;
    // Unlike a node, an unscripted network is accepted: the answer holds its id and nothing else,
    // so no resource is affected.
    rpc::v1::SimulateNetworkFailureResponse out;
    out.mutable_network()->set_id(req.network_id());
    return out;
  }

  rpc::v1::ListVMsLocalResponse vmsLocal;
  std::string vmsLocalErr;
  rpc::v1::ListJailsLocalResponse jailsLocal;
  std::string jailsLocalErr;
  rpc::v1::ListNetworksResponse networks;
  std::string networksErr;
  // Keyed by id. The Err maps make the call itself fail, while a refusal by keeperd is scripted as
  // the error field of a response in node or network.
  std::map<std::string, rpc::v1::SimulateNodeFailureResponse> node;
  std::map<std::string, std::string> nodeErr;
  std::map<std::string, rpc::v1::SimulateNetworkFailureResponse> network;
  std::map<std::string, std::string> networkErr;
  std::set<std::string> hangNetworks;

 private:
  std::shared_ptr<callLog> log_;
};

// A Server on c1 of a Colony of `combs` voters led by `leader`, on these fakes.
struct simulateFakes {
  // The log comes first because both fakes write to it. The local Comb is c1 whatever the leader
  // is, so another leader makes this server a follower.
  explicit simulateFakes(int combs = 3, const std::string& leader = "c1") {
    log = std::make_shared<callLog>();
    local = std::make_shared<simulateLocal>(log);
    local->status = colonyStatus("c1", combs, leader);
    peers = std::make_shared<scriptedPeers>(log);
    // Starts at 2 because c1 is the local Comb and not a peer: with 3 combs, two peers get empty
    // host stats.
    for (int i = 2; i <= combs; ++i) peers->hostStats["127.0.0." + std::to_string(i) + ":17700"] = {};
    Deps d;
    d.client = local;
    d.peers = peers;
    d.hostname = [] { return "c1"; };
    auto s = Server::NewServer(std::move(d));
    // When construction fails, server stays null and the refresh below is skipped.
    if (s.ok()) server = std::move(*s);
    if (server) (void)server->RefreshPeerHosts(core::Context::Background());
    // Throws away the calls made during setup, so that a test counts only those its own requests
    // cause.
    log->take();
  }
  // Adds to the list on each call, without a check for duplicate ids. An empty replica or net
  // leaves the VM without one.
  void VM(const std::string& id, const std::string& owner, const std::string& replica, const std::string& net = "") {
    auto* vm = local->vmsLocal.add_vms();
    vm->set_id(id);
    vm->set_name("name-" + id);
    vm->set_node_id(owner);
    vm->set_replica_node_id(replica);
    vm->set_network_id(net);
  }
  void Jail(const std::string& id, const std::string& owner, const std::string& replica) {
    auto* j = local->jailsLocal.add_jails();
    j->set_id(id);
    j->set_name("name-" + id);
    j->set_node_id(owner);
    j->set_replica_node_id(replica);
  }
  void Network(const std::string& id, const std::string& name) {
    auto* n = local->networks.add_networks();
    n->set_id(id);
    n->set_name(name);
  }
  // keeperd's simulation of losing id: total voters, remaining, reachable, unknown, quorum size.
  rpc::v1::SimulateNodeFailureResponse& Simulation(const std::string& id, uint32_t total, uint32_t remaining,
                                                   uint32_t reachable, uint32_t unknown, uint32_t quorum) {
    auto& s = local->node[id];
    auto* q = s.mutable_quorum();
    q->set_target_is_voter(true);
    q->set_total_voters(total);
    q->set_remaining_voters(remaining);
    q->set_remaining_reachable_voters(reachable);
    q->set_remaining_unknown_voters(unknown);
    q->set_quorum_size(quorum);
    // Looks at the reachable count alone and ignores who leads, so it can contradict the front
    // end's verdict. The note below is a marker that tests can look for on the page.
    q->set_survives(reachable >= quorum);
    q->set_note("keeperd's own note");
    return s;
  }
  // rfind with position 0 matches only at the start of an entry, so a shorter prefix gathers
  // several kinds of call.
  static size_t Count(const std::vector<std::string>& calls, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                             [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
  httpserver::Recorder Get(const std::string& target) {
    httpserver::TestRequest r("GET", target);
    return httpserver::Serve(server->AsHandler(), r);
  }

  // The server is given the same local and peers objects, which is why changes made here after
  // construction reach it.
  std::shared_ptr<callLog> log;
  std::shared_ptr<simulateLocal> local;
  std::shared_ptr<scriptedPeers> peers;
  std::unique_ptr<Server> server;
};

}  // namespace varnel::frontend::testing
