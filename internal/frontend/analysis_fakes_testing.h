// Fakes for the replication and why-not pages: this Comb's keeperd (c1 of a Colony c1..cN) with
// scripted lists, lookups, HAST ends, bridges and simulation, and the other Combs' keeperds by
// address. Every call is logged in order ("local HAST vm-v1", "peer HAST 127.0.0.2:17700 vm-v1").
#pragma once

#include <map>
#include <set>
#include <string>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/evidence_testing.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"

namespace varnel::frontend::testing {

// Stands in for the keeperds a front-end page talks to, so a test can script their answers and
// then read back which calls the page made. analysisServer builds one shared callLog, hands it to
// analysisLocal (this Comb) and analysisPeers (the others), and wires both into a real Server. A
// test then fills the public fields or calls VM and Jail, and asks for a page with Get. A scripted
// error string left empty means that the call succeeds.
class analysisLocal : public scriptedLocal {
 public:
  // The base class is initialised first, from a copy of the pointer, so log can be moved into log_
  // afterwards and both levels share one log.
  explicit analysisLocal(std::shared_ptr<callLog> log) : scriptedLocal(log), log_(std::move(log)) {}
  core::Result<rpc::v1::ListVMsLocalResponse> ListVMsLocal(const core::Context&, const rpc::v1::ListVMsLocalRequest&,
                                                           const managerrpc::CallOptions&) override {
    // Answers from the same vms list that GetVM searches, so a row added once shows up in both;
    // this call itself writes nothing to the log.
    rpc::v1::ListVMsLocalResponse out;
    *out.mutable_vms() = vms.vms();
    return out;
  }
  core::Result<rpc::v1::ListJailsLocalResponse> ListJailsLocal(const core::Context&,
                                                               const rpc::v1::ListJailsLocalRequest&,
                                                               const managerrpc::CallOptions&) override {
    rpc::v1::ListJailsLocalResponse out;
    *out.mutable_jails() = jails.jails();
    return out;
  }
  core::Result<rpc::v1::ListNetworksResponse> ListNetworks(const core::Context&, const rpc::v1::ListNetworksRequest&,
                                                           const managerrpc::CallOptions&) override {
    log_->add("local ListNetworks");
    // The call is logged before the scripted failure is looked at, so a failed call still shows in
    // the log.
    if (!networksErr.empty()) return core::Error::New(networksErr);
    return networks;
  }
  core::Result<rpc::v1::GetLocalNetworkBridgeStatusResponse> GetLocalNetworkBridgeStatus(
      const core::Context&, const rpc::v1::GetLocalNetworkBridgeStatusRequest& req,
      const managerrpc::CallOptions&) override {
    log_->add("local bridge " + req.network_id());
    rpc::v1::GetLocalNetworkBridgeStatusResponse out;
    out.set_bridge_status(bridge);
    return out;
  }
  core::Result<rpc::v1::GetLocalHASTResourceStatusResponse> GetLocalHASTResourceStatus(
      const core::Context&, const rpc::v1::GetLocalHASTResourceStatusRequest& req,
      const managerrpc::CallOptions&) override {
    log_->add("local HAST " + req.resource_name());
    return hast;
  }
  core::Result<rpc::v1::GetVMResponse> GetVM(const core::Context&, const rpc::v1::GetVMRequest& req,
                                             const managerrpc::CallOptions&) override {
    log_->add("local GetVM " + req.id());
    // A VM lookup can fail in two ways: getVMErr fails the call itself, while getVMInBand travels
    // in the error field of an answer that may still hold the VM.
    if (!getVMErr.empty()) return core::Error::New(getVMErr);
    rpc::v1::GetVMResponse out;
    out.set_error(getVMInBand);
    // An id in no row leaves found unset in a successful answer; with duplicate ids the last row
    // wins, as the loop does not stop at a match.
    for (const auto& vm : vms.vms()) {
      if (vm.id() == req.id()) {
        *out.mutable_vm() = vm;
        out.set_found(true);
      }
    }
    return out;
  }
  core::Result<rpc::v1::GetJailResponse> GetJail(const core::Context&, const rpc::v1::GetJailRequest& req,
                                                 const managerrpc::CallOptions&) override {
    log_->add("local GetJail " + req.id());
    if (!getJailErr.empty()) return core::Error::New(getJailErr);
    rpc::v1::GetJailResponse out;
    for (const auto& j : jails.jails()) {
      if (j.id() == req.id()) {
        *out.mutable_jail() = j;
        out.set_found(true);
      }
    }
    return out;
  }
  core::Result<rpc::v1::SimulateNodeFailureResponse> SimulateNodeFailure(const core::Context&,
                                                                         const rpc::v1::SimulateNodeFailureRequest& req,
                                                                         const managerrpc::CallOptions&) override {
    log_->add("local SimulateNodeFailure " + req.node_id());
    if (!simulateErr.empty()) return core::Error::New(simulateErr);
    return simulation;
  }

  rpc::v1::ListNetworksResponse networks;
  std::string networksErr;
  std::string bridge = "up";
  rpc::v1::GetLocalHASTResourceStatusResponse hast;
  std::string getVMErr, getJailErr;
  std::string getVMInBand;  // keeperd's own error beside its answer
  rpc::v1::SimulateNodeFailureResponse simulation;
  std::string simulateErr;

 private:
  std::shared_ptr<callLog> log_;
};

// One object fills two roles in Deps, peers and hastPeers, which is why it derives from both
// classes; the bridge lookup goes in as a plain function instead.
class analysisPeers : public scriptedPeers, public peerHASTStatusClient {
 public:
  explicit analysisPeers(std::shared_ptr<callLog> log) : scriptedPeers(log), log_(std::move(log)) {}
  // By address; an address without a script fails like a refused dial, and one in `hang`
  // answers only when the caller's deadline ends the call.
  core::Result<rpc::v1::GetLocalHASTResourceStatusResponse> GetLocalHASTResourceStatus(
      const core::Context& ctx, const std::string& address, const std::string& name) override {
    log_->add("peer HAST " + address + " " + name);
    // hang is checked first, so an address listed there hangs even if it also has an entry in
    // hast.
    if (hang.contains(address)) return hangUntilDone(ctx);
    if (auto it = hast.find(address); it != hast.end()) return it->second;
    return core::Error::New("rpc error: code = Unavailable desc = connection refused");
  }
  // The Server reaches this through the peerBridgeStatus function that analysisServer sets. It
  // keeps the order of the HAST call: log, hang, script, refusal.
  core::Result<rpc::v1::GetLocalNetworkBridgeStatusResponse> Bridge(const core::Context& ctx,
                                                                    const std::string& address,
                                                                    const std::string& network) {
    log_->add("peer bridge " + address + " " + network);
    if (hang.contains(address)) return hangUntilDone(ctx);
    if (auto it = bridge.find(address); it != bridge.end()) {
      rpc::v1::GetLocalNetworkBridgeStatusResponse out;
      out.set_bridge_status(it->second);
      return out;
    }
    return core::Error::New("rpc error: code = Unavailable desc = connection refused");
  }
  std::map<std::string, rpc::v1::GetLocalHASTResourceStatusResponse> hast;
  std::map<std::string, std::string> bridge;
  std::set<std::string> hang;

 private:
  static core::Error hangUntilDone(const core::Context& ctx) {
    // A caller that sets no deadline would hang here for good; a minute ends it with a failure.
    auto [limited, cancel] = core::WithTimeout(ctx, std::chrono::seconds(60));
    // Wait returns when the caller's context ends or after 60 seconds, whichever comes first.
    limited.Wait();
    cancel();
    // ctx is asked, not limited, which has ended in either case: if ctx is still live, the 60
    // seconds ran out and the caller had set no earlier bound.
    return ctx.Err().ok() ? core::Error::New("hung call was never bounded") : ctx.Err();
  }
  std::shared_ptr<callLog> log_;
};

// A HAST answer observed at `at` (0: not observed).
inline rpc::v1::GetLocalHASTResourceStatusResponse hastAnswer(const std::string& role, const std::string& status,
                                                              const std::string& replication, int64_t at) {
  rpc::v1::GetLocalHASTResourceStatusResponse r;
  r.set_role(role);
  r.set_resource_status(status);
  r.set_replication(replication);
  r.set_dirty("0");
  r.set_observed_at_unix(at);
  return r;
}

// The address the Server dials for Comb cN of colonyStatus.
inline std::string peerAt(int n) { return "127.0.0." + std::to_string(n) + ":17700"; }

struct analysisServer {
  explicit analysisServer(int combs = 3) {
    log = std::make_shared<callLog>();
    local = std::make_shared<analysisLocal>(log);
    // Set before RefreshPeerHosts runs, so that the Server can learn the Combs' addresses from it.
    local->status = colonyStatus("c1", combs);
    peers = std::make_shared<analysisPeers>(log);
    Deps d;
    d.client = local;
    d.peers = peers;
    d.hastPeers = peers;
    d.peerBridgeStatus = [p = peers](const core::Context& ctx, const std::string& a, const std::string& n) {
      return p->Bridge(ctx, a, n);
    };
    // The Server gets a pointer into this struct, so the struct must stay where it was built;
    // clock is declared before server and is therefore destroyed after it.
    d.invariantClock = &clock;
    d.hostname = [] { return "c1"; };
    auto s = Server::NewServer(std::move(d));
    if (s.ok()) server = std::move(*s);
    if (server) (void)server->RefreshPeerHosts(core::Context::Background());
    // Drops the calls made while starting up, so a test's log begins with its own request.
    log->take();
  }
  void VM(const std::string& id, const std::string& owner, const std::string& replica, const std::string& net = "") {
    auto* vm = local->vms.add_vms();
    vm->set_id(id);
    vm->set_name("name-" + id);
    vm->set_node_id(owner);
    vm->set_replica_node_id(replica);
    vm->set_network_id(net);
  }
  void Jail(const std::string& id, const std::string& owner, const std::string& replica) {
    auto* j = local->jails.add_jails();
    j->set_id(id);
    j->set_name("name-" + id);
    j->set_node_id(owner);
    j->set_replica_node_id(replica);
  }
  // Runs the request through the Server's own handler. It needs a server that was built: a failed
  // NewServer leaves server null.
  httpserver::Recorder Get(const std::string& target) {
    httpserver::TestRequest r("GET", target);
    return httpserver::Serve(server->AsHandler(), r);
  }
  // Fake-clock seconds, the base for hastAnswer's `at`: now() - 30 makes an observation 30 seconds
  // old.
  int64_t now() const { return core::UnixSeconds(clock.Now()); }

  core::FakeClock clock;
  std::shared_ptr<callLog> log;
  std::shared_ptr<analysisLocal> local;
  std::shared_ptr<analysisPeers> peers;
  std::unique_ptr<Server> server;
};

}  // namespace varnel::frontend::testing
