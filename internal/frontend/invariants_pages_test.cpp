/*
 * Drives a frontend Server's invariant gatherers and its /invariants page against scripted clients
 * held in memory. The Invariants fixture builds the server on a local fake and, if wanted, a peer
 * fake. Both fakes write their calls to one shared callLog. A test scripts lists, answers, errors
 * or hanging addresses, runs a gatherer or fetches the page, and checks the evaluations together
 * with the calls logged on the way. Reading the log with take also empties it, so a count covers
 * what ran since the previous take.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/evidence_testing.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"

namespace varnel::frontend {
namespace {

namespace api = ::varnel::rpc::v1;
using testing::callLog;
using testing::colonyStatus;

// This Comb's keeperd with the lists and local reads the invariants ask for.
class invariantLocal : public testing::scriptedLocal {
 public:
  using scriptedLocal::scriptedLocal;
  // The base gets a copy of the pointer before the member takes it by move; bases are initialized
  // first, so the move cannot empty the base's copy. Calls logged by the base and by this class
  // thus land in one log, in order.
  explicit invariantLocal(std::shared_ptr<callLog> log) : scriptedLocal(log), log_(std::move(log)) {}
  core::Result<api::ListVMsLocalResponse> ListVMsLocal(const core::Context&, const api::ListVMsLocalRequest&,
                                                       const managerrpc::CallOptions&) override {
    // The error text wins over the scripted list, so a test can fill the list, use it, and later
    // break the same call by setting the text alone.
    if (!vmsLocalErr.empty()) return core::Error::New(vmsLocalErr);
    return vmsLocal;
  }
  core::Result<api::ListJailsLocalResponse> ListJailsLocal(const core::Context&, const api::ListJailsLocalRequest&,
                                                           const managerrpc::CallOptions&) override {
    return jailsLocal;
  }
  core::Result<api::ListNetworksResponse> ListNetworks(const core::Context&, const api::ListNetworksRequest&,
                                                       const managerrpc::CallOptions&) override {
    if (!networksErr.empty()) return core::Error::New(networksErr);
    return networks;
  }
  core::Result<api::GetLocalNetworkBridgeStatusResponse> GetLocalNetworkBridgeStatus(
      const core::Context&, const api::GetLocalNetworkBridgeStatusRequest& req, const managerrpc::CallOptions&) override {
    // The tests count calls by the start of these log lines, so the wording before the network id
    // is part of their contract.
    log_->add("local bridge " + req.network_id());
    api::GetLocalNetworkBridgeStatusResponse out;
    out.set_bridge_status("up");
    return out;
  }
  core::Result<api::GetLocalHASTResourceStatusResponse> GetLocalHASTResourceStatus(
      const core::Context&, const api::GetLocalHASTResourceStatusRequest& req, const managerrpc::CallOptions&) override {
    // The resource name goes into the log but does not select the answer: this Comb gives the same
    // role and status for every resource, even one for which it is the replica end.
    log_->add("local HAST " + req.resource_name());
    return hast;
  }

  api::ListVMsLocalResponse vmsLocal;
  std::string vmsLocalErr;
  api::ListJailsLocalResponse jailsLocal;
  api::ListNetworksResponse networks;
  std::string networksErr;
  api::GetLocalHASTResourceStatusResponse hast;

 private:
  std::shared_ptr<callLog> log_;
};

// Other Combs, by address: HostStats as scripted, HAST answers "secondary"/"complete", and an
// address in `hang` accepts every call and answers only when the caller's deadline ends it.
class invariantPeers : public testing::scriptedPeers, public peerHASTStatusClient {
 public:
  explicit invariantPeers(std::shared_ptr<callLog> log) : scriptedPeers(log), log_(std::move(log)) {}
  core::Result<api::HostStatsResponse> HostStats(const core::Context& ctx, const std::string& address) override {
    // Hanging is tested before the scripted answers, so an address that is in both `hang` and
    // hostStats hangs. The deadline test relies on this when it calls AllAnswer first and then
    // adds one address.
    if (hang.contains(address)) return hangUntilDone(ctx, "peer HostStats " + address);
    return scriptedPeers::HostStats(ctx, address);
  }
  core::Result<api::GetLocalHASTResourceStatusResponse> GetLocalHASTResourceStatus(
      const core::Context& ctx, const std::string& address, const std::string& name) override {
    if (hang.contains(address)) return hangUntilDone(ctx, "peer HAST " + address + " " + name);
    // Address comes before resource name, so a test can count all peer HAST calls by the short
    // prefix or pick out one end by the long one.
    log_->add("peer HAST " + address + " " + name);
    api::GetLocalHASTResourceStatusResponse out;
    out.set_role("secondary");
    out.set_resource_status("complete");
    return out;
  }
  // This overrides nothing; the server reaches it through the peerBridgeStatus function that the
  // fixture puts in Deps.
  core::Result<api::GetLocalNetworkBridgeStatusResponse> Bridge(const core::Context& ctx, const std::string& address,
                                                                const std::string& network) {
    if (hang.contains(address)) return hangUntilDone(ctx, "peer bridge " + address + " " + network);
    log_->add("peer bridge " + address + " " + network);
    api::GetLocalNetworkBridgeStatusResponse out;
    out.set_bridge_status("up");
    return out;
  }
  std::set<std::string> hang;

 private:
  // Logs the call before blocking, so that a hung call is still counted, then waits on a child
  // context that ends at the caller's deadline or after the minute, whichever is first.
  core::Error hangUntilDone(const core::Context& ctx, std::string call) {
    log_->add(call + " (hung)");
    // A test that sets no deadline would hang here for good; a minute ends it with a failure.
    auto [limited, cancel] = core::WithTimeout(ctx, std::chrono::seconds(60));
    limited.Wait();
    cancel();
    // The parent is asked, not `limited`, because `limited` has ended in both cases. A parent
    // without an error means the minute ran out first, so the caller had set no shorter bound.
    return ctx.Err().ok() ? core::Error::New("hung call was never bounded") : ctx.Err();
  }
  std::shared_ptr<callLog> log_;
};

// A server on Comb c1 with its fakes. By default the colony has three Combs, peers can be reached,
// and c1 is also the leader; tests of quorum pass another leader, since the leader's own view of
// its loss is not conclusive.
struct Invariants {
  explicit Invariants(int combs = 3, bool withPeers = true, const std::string& leader = "c1") {
    log = std::make_shared<callLog>();
    local = std::make_shared<invariantLocal>(log);
    local->status = colonyStatus("c1", combs, leader);
    // Primary and complete here match the secondary and complete that the peer fake answers, so a
    // resource owned by c1 and replicated to a peer reads as a healthy pair without further
    // scripting.
    local->hast.set_role("primary");
    local->hast.set_resource_status("complete");
    Deps d;
    d.client = local;
    // Without peers the three peer entries of Deps stay unset, which is the state the "peer
    // forwarding is not configured" tests need.
    if (withPeers) {
      peers = std::make_shared<invariantPeers>(log);
      d.peers = peers;
      d.hastPeers = peers;
      // The lambda holds its own shared_ptr, so the fake lives as long as the function does and
      // the lambda does not depend on the fixture's `this`.
      d.peerBridgeStatus = [p = peers](const core::Context& ctx, const std::string& a, const std::string& n) {
        return p->Bridge(ctx, a, n);
      };
    }
    // Deps gets a plain pointer to a fixture member. Members are destroyed in reverse order of
    // declaration, so `clock` must stay declared before `server` to outlive it.
    d.invariantClock = &clock;
    d.hostname = [] { return "c1"; };
    auto s = Server::NewServer(std::move(d));
    EXPECT_TRUE(s.ok());
    if (s.ok()) server = std::move(*s);
    (void)server->RefreshPeerHosts(core::Context::Background());
    // Drops whatever the setup logged, so the call counts in a test start from zero.
    log->take();
  }
  // Adds to the scripted list without replacing earlier entries. An empty replica means the VM has
  // none, and an empty network means it is attached to none.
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
  void Network(const std::string& id) {
    auto* n = local->networks.add_networks();
    n->set_id(id);
    n->set_name("net-" + id);
  }
  // Every Comb answers HostStats, with bhyve configured.
  void AllAnswer(int combs) {
    // Starts at 2 because c1 is this Comb and is not asked as a peer. Comb cN has the address
    // 127.0.0.N with port 17700, so three Combs script .2 and .3.
    for (int i = 2; i <= combs; ++i) {
      api::HostStatsResponse s;
      s.set_bhyve_configured(true);
      peers->hostStats["127.0.0." + std::to_string(i) + ":17700"] = s;
    }
  }
  // Counts the entries that begin with the prefix: rfind from position 0 can match only at the
  // start. A prefix that ends in a name also matches longer names, so "vm-v1" would count "vm-v10"
  // too.
  size_t Count(const std::vector<std::string>& calls, const std::string& prefix) {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(),
                                             [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
  // Goes through the server's handler, so routing and template rendering are exercised along with
  // the gatherers.
  httpserver::Recorder Get(const std::string& target) {
    httpserver::TestRequest r("GET", target);
    return httpserver::Serve(server->AsHandler(), r);
  }

  core::FakeClock clock;
  std::shared_ptr<callLog> log;
  std::shared_ptr<invariantLocal> local;
  std::shared_ptr<invariantPeers> peers;
  std::unique_ptr<Server> server;
};

// Gives the first evaluation with that scope, or nullptr if there is none. The pointer leads into
// `list`, so the vector must stay alive and unchanged while it is used.
const invariant::Evaluation* findEval(const std::vector<invariant::Evaluation>& list, const std::string& scope) {
  for (const auto& e : list) {
    if (e.Scope == scope) return &e;
  }
  return nullptr;
}

// Ten resources with two ends make twenty calls. In name order the ten are jail-j1, jail-j2 and
// vm-v1 to vm-v8. c1 answers locally for eight VM owners and for jail-j2's replica, which is nine;
// the other eleven calls go to c2 and c3.
TEST(GatherHAST, ElevenCellsAskTwentyEndsOfTheTenLowestNames) {
  Invariants f;
  std::vector<hastResource> resources;
  for (int i = 1; i <= 9; ++i) resources.push_back({"vm-v" + std::to_string(i), "n", "vm", "c1", "c2"});
  // The last two fields are the owner and the replica node. Both ends of jail-j1 lie on peers,
  // while jail-j2 has its replica end here, so both routes are covered for either end.
  resources.push_back({"jail-j1", "j", "jail", "c2", "c3"});
  resources.push_back({"jail-j2", "j", "jail", "c3", "c1"});
  auto got = f.server->gatherHASTInvariants(core::Context::Background(), resources, "c1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto calls = f.log->take();
  EXPECT_EQ(f.Count(calls, "local HAST ") + f.Count(calls, "peer HAST "), 20u);
  EXPECT_EQ(f.Count(calls, "peer HAST 127.0.0.2:17700 vm-v9"), 0u);  // the eleventh name
  EXPECT_EQ(f.Count(calls, "peer HAST 127.0.0.3:17700 jail-j1"), 1u);
  EXPECT_EQ(f.Count(calls, "local HAST jail-j2"), 1u);  // its replica end is this Comb

  // The examined ten in name order (jails first), then the eleventh, not queried.
  ASSERT_EQ(got->DualPrimary.size(), 11u);
  EXPECT_EQ(got->DualPrimary[0].Scope, "jail-j1");
  EXPECT_EQ(got->DualPrimary[1].Scope, "jail-j2");
  EXPECT_EQ(got->DualPrimary[2].Scope, "vm-v1");
  EXPECT_EQ(got->DualPrimary[2].Result, "true");
  EXPECT_EQ(got->DualPrimary[10].Scope, "vm-v9");
  EXPECT_EQ(got->DualPrimary[10].Evidence[0].Source, "GetLocalHASTResourceStatus (not queried)");
  // Facts holds the examined resources alone, so it has one entry fewer than DualPrimary, which
  // also lists the one not queried.
  ASSERT_EQ(got->Facts.size(), 10u);
  EXPECT_EQ(got->Facts[0].ReplicaSync.Role, "secondary");
  for (const auto& e : got->Recoverability) EXPECT_NE(e.Result, "true");

  // The page: the eleventh Cell's recoverability says no HAST status was queried for it.
  for (int i = 1; i <= 9; ++i) f.VM("v" + std::to_string(i), "c1", "c2");
  f.Jail("j1", "c2", "c3");
  f.Jail("j2", "c3", "c1");
  // A null map means that no HAST observations are handed in, which the explanation must say
  // openly.
  auto cells = f.server->gatherCellRecoverability(core::Context::Background(), "c1", nullptr);
  auto* ninth = findEval(cells, "v9");
  ASSERT_NE(ninth, nullptr);
  EXPECT_NE(ninth->Explanation.find("no live HAST status was queried for the replica on c2"), std::string::npos)
      << ninth->Explanation;
}

// Attempted tells whether a call was made, and Observed whether it brought a usable answer. An end
// that cannot be asked must keep Attempted false and give the reason in Detail, so it is not
// mistaken for a node that failed to answer.
TEST(GatherHAST, EndsThatCannotBeAsked) {
  Invariants f(3, /*withPeers=*/false);
  auto spec = f.server->gatherHASTResource(core::Context::Background(), "c1", {"vm-v1", "web", "vm", "c1", ""});
  EXPECT_TRUE(spec.Owner.Observed);
  EXPECT_EQ(spec.Owner.Role, "primary");
  EXPECT_FALSE(spec.Replica.Attempted);
  EXPECT_EQ(spec.Replica.Detail, "this resource names no replica node, so there is no node to ask");
  EXPECT_EQ(f.log->take(), (std::vector<std::string>{"local HAST vm-v1"}));  // no peer call

  auto noPeer = f.server->gatherHASTResource(core::Context::Background(), "c1", {"vm-v1", "web", "vm", "c1", "c2"});
  EXPECT_FALSE(noPeer.Replica.Attempted);
  EXPECT_EQ(noPeer.Replica.Detail, "peer forwarding is not configured, so c2's own HAST view cannot be reached from here");

  // The last argument is this Comb's own id. With it empty, no call is made even though the node
  // to ask is named, because local and peer cannot be told apart.
  auto noSelf = f.server->askLocalHASTStatus(core::Context::Background(), "vm-v1", "c1", "");
  EXPECT_FALSE(noSelf.Attempted);
  EXPECT_EQ(noSelf.Detail, "this node's own id is unknown, so a local HAST read cannot be distinguished from a peer one");
  auto err = f.server->gatherHASTInvariants(core::Context::Background(), {{"vm-v1", "w", "vm", "c1", "c2"}}, "");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "this node's own id is unknown, so no HAST evidence can be gathered");
  // With no resources there is nothing to ask, so the missing id that was an error just above is
  // not one here.
  auto none = f.server->gatherHASTInvariants(core::Context::Background(), {}, "");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->DualPrimary.empty());

  // In-band errors and answers that say nothing are "asked, nothing usable".
  api::GetLocalHASTResourceStatusResponse inBand;
  inBand.set_error("hastctl: no such resource");
  // An observation for c1 that was attempted but not yet observed; the helper must keep it
  // unobserved for an in-band error and for a missing response alike.
  invariant::HASTObservation started{"c1", true, false, "", "", "", ""};
  EXPECT_EQ(observationFromResponse(&inBand, {}, started).Detail, "hastctl: no such resource");
  EXPECT_EQ(observationFromResponse(nullptr, {}, started).Detail, "the node returned no HAST observation");
  EXPECT_FALSE(observationFromResponse(&inBand, {}, started).Observed);
}

TEST(GatherVoters, EveryVoterCountsOnlyTenAreProbed) {
  Invariants f(12, true, "c5");
  // c2..c7 answer, c8..c10 refuse; c11 and c12 would answer but are past the probe cap.
  for (int i = 2; i <= 12; ++i) {
    // An address with no hostStats entry is refused by the scripted peer, which is how c8 to c10
    // become unreachable.
    if (i >= 8 && i <= 10) continue;
    f.peers->hostStats["127.0.0." + std::to_string(i) + ":17700"] = {};
  }
  auto voters = f.server->gatherVoterReachability(core::Context::Background(), f.local->status, "c1");
  ASSERT_EQ(voters.size(), 12u);
  EXPECT_EQ(voters[0].Reachability, "reachable");  // this Comb, not asked
  EXPECT_EQ(voters[6].Reachability, "reachable");
  EXPECT_EQ(voters[7].Reachability, "unreachable");
  EXPECT_EQ(voters[10].Reachability, "unknown");
  EXPECT_EQ(voters[11].Reachability, "unknown");
  // Ten voters are examined, but c1 counts as reachable without a call, so nine calls remain.
  EXPECT_EQ(f.Count(f.log->take(), "peer HostStats "), 9u);
  // Counted over ten voters, 7 reachable of 10 would pass; over twelve it cannot be confirmed.
  auto e = f.server->gatherQuorumTolerance(core::Context::Background(), f.local->status, "c1");
  // Twelve voters need 12 / 2 + 1 = 7. Losing c1 leaves c2 to c7, six confirmed. The unprobed c11
  // and c12 could raise that to eight, so the answer can be neither true nor false.
  EXPECT_EQ(e.Result, "unknown") << e.Explanation;
  EXPECT_EQ(e.Evidence.size(), 12u);
  EXPECT_NE(e.Evidence[0].Detail.find("quorum needs 7 of 12 voters, with 6 confirmed reachable after the loss; "
                                      "reachability is unknown for c11, c12"),
            std::string::npos)
      << e.Evidence[0].Detail;

  // A member whose suffrage is not exactly "Voter" is no voter.
  auto s = colonyStatus("c1", 3);
  // Only c1 keeps the exact suffrage, so one voter is left: "Nonvoter" and the lower-case "voter"
  // are both passed over.
  s.mutable_members(1)->set_suffrage("Nonvoter");
  s.mutable_members(2)->set_suffrage("voter");
  EXPECT_EQ(f.server->gatherVoterReachability(core::Context::Background(), s, "c1").size(), 1u);
  // With no voter at all the result must be unknown; an empty set must not pass as tolerant.
  for (auto& m : *s.mutable_members()) m.set_suffrage("voter");
  auto none = f.server->gatherQuorumTolerance(core::Context::Background(), s, "c1");
  EXPECT_EQ(none.Result, "unknown");
  EXPECT_EQ(none.Explanation, "Quorum tolerance could not be established: no raft voter was observed.");
}

TEST(GatherVoters, NoPeerClientLeavesOthersUnknownAndLeaderVantage) {
  Invariants f(3, /*withPeers=*/false);
  auto voters = f.server->gatherVoterReachability(core::Context::Background(), f.local->status, "c1");
  ASSERT_EQ(voters.size(), 3u);
  EXPECT_EQ(voters[0].Reachability, "reachable");
  EXPECT_EQ(voters[1].Reachability, "unknown");
  EXPECT_EQ(voters[2].Reachability, "unknown");
  EXPECT_TRUE(f.log->take().empty());

  // The next two fixtures differ only in the leader. All three voters answer in both, so losing
  // one leaves two, the quorum of three. With c1 leading, the probes come from the very Comb
  // assumed lost, so the result stays unknown; with c2 leading it is true.
  Invariants g(3, true, "c1");
  g.AllAnswer(3);
  auto leader = g.server->gatherQuorumTolerance(core::Context::Background(), g.local->status, "c1");
  EXPECT_EQ(leader.Result, "unknown");
  EXPECT_NE(leader.Explanation.find("the target is the current leader and these probes originated there"),
            std::string::npos);
  Invariants h(3, true, "c2");
  h.AllAnswer(3);
  auto follower = h.server->gatherQuorumTolerance(core::Context::Background(), h.local->status, "c1");
  EXPECT_EQ(follower.Result, "true");
  EXPECT_EQ(follower.Evidence[2].Detail, "Losing c3 would leave quorum intact.");
}

// The VMs name twelve different replica Combs, c2 to c13, of which ten are asked. The jail shares
// c2 and adds no call, but it does add a Cell, making thirteen evaluations.
TEST(GatherCapability, TwelveReplicaCombsTenAsked) {
  Invariants f(13);
  f.AllAnswer(13);
  for (int i = 2; i <= 13; ++i) f.VM("v" + std::to_string(i), "c1", "c" + std::to_string(i));
  f.Jail("j1", "c1", "c2");
  // Must follow AllAnswer, which writes the whole entry anew and would set bhyve back to
  // configured.
  f.peers->hostStats["127.0.0.2:17700"].set_bhyve_configured(false);
  auto cells = f.server->gatherCellRecoverability(core::Context::Background(), "c1", nullptr);
  EXPECT_EQ(f.Count(f.log->take(), "peer HostStats "), 10u);
  ASSERT_EQ(cells.size(), 13u);
  // The ten lowest ids in byte order are c10..c13 and c2..c7; c8 and c9 are past the cap.
  EXPECT_EQ(findEval(cells, "v8")->Evidence[0].Detail, "c8: not checked (evidence limit reached)");
  EXPECT_EQ(findEval(cells, "v10")->Evidence[0].Detail, "c10: bhyve configured");
  EXPECT_EQ(findEval(cells, "v2")->Result, "false");
  EXPECT_EQ(findEval(cells, "j1")->Evidence[0].Detail, "no capability signal exists for jails in this codebase");
  EXPECT_EQ(findEval(cells, "j1")->Result, "unknown");

  // With the replica end in sync, a capable replica Comb makes the Cell recoverable.
  std::map<std::string, invariant::HASTObservation> sync{
      {"vm-v3", {"c3", true, true, "secondary", "complete", "", ""}}};
  // The map is keyed by HAST resource name, "vm-v3", while the evaluation's scope is the Cell id,
  // "v3".
  auto withSync = f.server->gatherCellRecoverability(core::Context::Background(), "c1", &sync);
  EXPECT_EQ(findEval(withSync, "v3")->Result, "true");

  // The jail list can still be read, yet one failed list turns the whole result into a single
  // cluster-wide entry, so a partial list is not presented as complete.
  f.local->vmsLocalErr = "rpc error: code = Unavailable desc = keeperd down";
  auto failed = f.server->gatherCellRecoverability(core::Context::Background(), "c1", nullptr);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Scope, "cluster");
  EXPECT_EQ(failed[0].Evidence[0].Source, "ListVMs/ListJails");
  EXPECT_EQ(failed[0].Evidence[0].Detail, "rpc error: code = Unavailable desc = keeperd down");
}

// Fifteen host checks are wanted and ten are made. They are spent in network order: n1 and n2 use
// five each, and n3 gets none, which leaves it with the one evidence entry that is not a bridge
// read.
TEST(GatherNetworks, ThreeNetworksOfFiveHostsTenCalls) {
  Invariants f(16);
  f.local->status.clear_known_node_ids();  // the network list's own bridge column stays empty
  std::vector<VMView> vms;
  for (int n = 1; n <= 3; ++n) {
    f.Network("n" + std::to_string(n));
    for (int h = 1; h <= 5; ++h) {
      VMView vm;
      vm.ID = "v" + std::to_string(n) + std::to_string(h);
      // Gives each network its own five Combs: n1 has c1 to c5, n2 has c6 to c10, n3 has c11 to
      // c15. For n2 byte order puts c10 before c6, which the evidence check below depends on.
      vm.NodeID = "c" + std::to_string((n - 1) * 5 + h);
      vm.NetworkID = "n" + std::to_string(n);
      vm.ReplicaNodeID = "c16";  // a replica adds no host
      vms.push_back(vm);
    }
  }
  auto routes = f.server->gatherNetworkRoute(core::Context::Background(), "c1", vms, "");
  auto calls = f.log->take();
  EXPECT_EQ(f.Count(calls, "peer bridge ") + f.Count(calls, "local bridge "), 10u);
  EXPECT_EQ(f.Count(calls, "local bridge n1"), 1u);  // c1 is this Comb
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].Evidence.size(), 6u);
  EXPECT_EQ(routes[0].Evidence[0].Source, "GetLocalNetworkBridgeStatus on c1");
  EXPECT_EQ(routes[1].Evidence[0].Source, "GetLocalNetworkBridgeStatus on c10");  // hosts in byte order
  EXPECT_EQ(routes[2].Evidence.size(), 1u);
  EXPECT_EQ(routes[2].Explanation, "Network net-n3's route could not be fully confirmed, and its DNS path is never "
                                   "verifiable in v1.");
  EXPECT_NE(routes[0].Explanation.find("observed route is clear"), std::string::npos);

  // A VM list error makes the host set unreliable, so no bridge is asked although the same VMs are
  // passed in.
  auto noHosts = f.server->gatherNetworkRoute(core::Context::Background(), "c1", vms, "list broke");
  calls = f.log->take();
  EXPECT_EQ(f.Count(calls, "peer bridge ") + f.Count(calls, "local bridge "), 0u);
  EXPECT_EQ(noHosts[0].Evidence.size(), 1u);

  // Without the network list there is no scope to report on, so one evaluation stands for all
  // networks.
  f.local->networksErr = "rpc error: code = Unavailable";
  auto failed = f.server->gatherNetworkRoute(core::Context::Background(), "c1", vms, "");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Explanation, "Network route/DNS could not be evaluated - the network list itself could not be fetched.");
  EXPECT_EQ(failed[0].Evidence[0].Source, "ListNetworks");
}

// A Comb that accepts calls and never answers costs each gathering one call deadline: the voter
// reads unreachable, its HAST end carries the deadline's text, and the network list reads it
// "unknown" rather than waiting for it.
TEST(Gatherers, HangingCombEndsWithTheDeadline) {
  Invariants f;
  f.AllAnswer(3);
  f.peers->hang.insert("127.0.0.3:17700");
  // The background context has no deadline, so the one that ends the hung call has to come from
  // the gatherer itself.
  auto voters = f.server->gatherVoterReachability(core::Context::Background(), f.local->status, "c1");
  EXPECT_EQ(voters[2].Reachability, "unreachable");
  auto end = f.server->askLocalHASTStatus(core::Context::Background(), "vm-v1", "c3", "c1");
  // A timeout counts as attempted but not observed, unlike an end that could not be asked at all.
  EXPECT_TRUE(end.Attempted);
  EXPECT_FALSE(end.Observed);
  EXPECT_EQ(end.Detail, "context deadline exceeded");

  f.Network("n1");
  f.Network("n2");
  // Combs stand in order in BridgeStatuses, so index 2 is c3. It times out on one network and is
  // then marked unknown on the other without a second call.
  auto [nets, err] = f.server->currentNetworks(core::Context::Background());
  ASSERT_EQ(err, "");
  ASSERT_EQ(nets.size(), 2u);
  ASSERT_EQ(nets[0].BridgeStatuses.size(), 3u);
  EXPECT_EQ(nets[0].BridgeStatuses[2].Status, "unknown");
  EXPECT_EQ(nets[1].BridgeStatuses[2].Status, "unknown");
  EXPECT_EQ(nets[0].BridgeStatuses[1].Status, "up");
  // A hung call is logged with a trailing note, which a prefix count still finds.
  EXPECT_EQ(f.Count(f.log->take(), "peer bridge 127.0.0.3:17700"), 1u);  // not asked again
}

// The leader is c2, so the quorum result can be true when seen from c1. The first VM's id holds
// markup, to show that ids are escaped both where they stand alone and inside a HAST resource
// name.
TEST(InvariantsPage, WholePageInOrderWithEscapedIds) {
  Invariants f(3, true, "c2");
  f.AllAnswer(3);
  f.VM("<b>v1</b>", "c1", "c2", "n1");
  f.VM("v0", "c2", "");
  f.Jail("j1", "c1", "c3");
  f.Network("n1");
  auto rec = f.Get("/invariants");
  ASSERT_EQ(rec.code(), 200);
  const std::string body = rec.body();
  EXPECT_NE(body.find("Operational Invariants"), std::string::npos);
  std::vector<std::string> order = {
      "data-invariant=\"quorum-tolerance\" data-scope=\"cluster\" data-result=\"true\"",
      "data-invariant=\"hast-dual-primary\" data-scope=\"jail-j1\" data-result=\"true\"",
      "data-invariant=\"hast-dual-primary\" data-scope=\"vm-&lt;b&gt;v1&lt;/b&gt;\" data-result=\"true\"",
      "data-invariant=\"cell-recoverability\" data-scope=\"&lt;b&gt;v1&lt;/b&gt;\" data-result=\"true\"",
      "data-invariant=\"cell-recoverability\" data-scope=\"j1\" data-result=\"unknown\"",
      "data-invariant=\"network-route-dns\" data-scope=\"n1\" data-result=\"unknown\"",
      "Structural guarantees",
      "data-invariant=\"ownership-gated-deletion\" data-scope=\"cluster\" data-result=\"true\"",
  };
  // Each search starts at the previous match, so text that is present but out of order fails. The
  // strings differ from one another, so starting at the match itself cannot find the same one
  // twice.
  size_t at = 0;
  for (const auto& want : order) {
    size_t found = body.find(want, at);
    ASSERT_NE(found, std::string::npos) << want << "\n" << body;
    at = found;
  }
  EXPECT_EQ(body.find("<b>v1</b>"), std::string::npos);
  EXPECT_NE(body.find("<span class=\"badge true\">true</span>"), std::string::npos);
  EXPECT_NE(body.find("Losing c1 would leave quorum intact."), std::string::npos);
  EXPECT_NE(body.find("<summary>Evidence</summary>"), std::string::npos);
  EXPECT_NE(body.find("<strong>DNS (no observability)</strong>"), std::string::npos);
  EXPECT_NE(body.find("<em>(not runtime-observed)</em>"), std::string::npos);
  // The time comes from the fixture's fake clock, which keeps this text the same on every run.
  EXPECT_NE(body.find("observed 2026-01-01 "), std::string::npos);
  EXPECT_NE(body.find("enforced by construction, not independently monitored at runtime."), std::string::npos);
}

// Failed reads must still give a complete page: each section that lost its input shows a
// cluster-wide entry with the error, and with no Cells known there is no dual-primary entry to
// show.
TEST(InvariantsPage, KeeperdDownAndRaftErrors) {
  Invariants f;
  f.local->statusErr = "rpc error: code = Unavailable desc = connection refused";
  f.local->vmsLocalErr = "rpc error: code = Unavailable desc = connection refused";
  f.local->networksErr = "rpc error: code = Unavailable desc = connection refused";
  auto body = f.Get("/invariants").body();
  EXPECT_NE(body.find("Quorum tolerance could not be evaluated."), std::string::npos);
  EXPECT_NE(body.find("<strong>Status</strong>: rpc error: code = Unavailable desc = connection refused"),
            std::string::npos);
  EXPECT_NE(body.find("data-invariant=\"cell-recoverability\" data-scope=\"cluster\""), std::string::npos);
  EXPECT_NE(body.find("data-invariant=\"network-route-dns\" data-scope=\"cluster\""), std::string::npos);
  EXPECT_EQ(body.find("hast-dual-primary"), std::string::npos);

  Invariants g;
  // Both raft errors are set at once, and the membership error must still reach the page.
  g.local->status.set_raft_error("raft: not reachable");
  g.local->status.set_raft_membership_error("membership read failed");
  auto both = g.Get("/invariants").body();
  EXPECT_NE(both.find("raft membership could not be read: membership read failed"), std::string::npos);

  // Without this Comb's id every replicated Cell is "not queried".
  Invariants h;
  // An empty manager id leaves this Comb unable to tell itself from its peers. The page must still
  // render and say that HAST was not queried, not show a guess.
  h.local->status.set_manager_node_id("");
  h.VM("v1", "c1", "c2");
  auto blind = h.Get("/invariants").body();
  EXPECT_NE(blind.find("no HAST role observation was supplied"), std::string::npos);
  EXPECT_NE(blind.find("no live HAST status was queried for the replica on c2"), std::string::npos);
}

}  // namespace
}  // namespace varnel::frontend
