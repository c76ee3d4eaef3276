/*
 * Runs both what-if calls on a real Server whose raft client, peer client and HAST reader are
 * fakes held in memory. Fixture wires them into a cluster of three voters seen from node a; a test
 * fills in VMs, jails, networks and peer answers, then calls Node or Network and inspects the
 * response. The recorded peer calls matter as much as the response, since they show which nodes
 * were asked and in what order. Further tests cover a missing peer client and a follower that has
 * to forward.
 */
#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace simulate_handlers_test {

namespace api = ::varnel::rpc::v1;
namespace rep = ::varnel::internal::v1;

// The tests put this in the error field of a successful reply, with a leader hint beside it, which
// is how a follower's refusal reaches leaderRead.
constexpr char kNotLeader[] = "raft: this node is not the leader";

// Members at 10.0.0.<n>: HostStats answers for the reachable ones, ListISOs lists their images,
// GetLocalHASTResourceStatus answers from the table; every call is noted in order.
struct Peers : testing::UnscriptedPeerForwarder {
  // The exact sequence is compared, so the tests also pin down that probes follow the member order
  // and that none is repeated.
  std::vector<std::string> calls;
  // Holds peer addresses with port 17700, not the raft addresses with port 7000 from the status.
  // An entry with the raft port would never match.
  std::set<std::string> reachable;
  std::map<std::string, std::vector<std::string>> isos;
  // The key is the prefixed resource name, such as "vm-vm-1", and not an address.
  std::map<std::string, core::Result<api::GetLocalHASTResourceStatusResponse>> hast;
  // Defaults to a failure, so a forward that the test did not plan shows up as an error.
  core::Result<api::SimulateNodeFailureResponse> node = core::Error::New("unscripted");
  core::Result<api::SimulateNetworkFailureResponse> network = core::Error::New("unscripted");

  core::Result<api::HostStatsResponse> HostStats(const PeerCall&, const std::string& a) override {
    calls.push_back("HostStats " + a);
    if (!reachable.contains(a)) return core::Error::New("unreachable");
    return api::HostStatsResponse();
  }
  core::Result<api::ListISOsResponse> ListISOs(const PeerCall&, const std::string& a) override {
    calls.push_back("ListISOs " + a);
    auto it = isos.find(a);
    // A missing address is a failed call, whereas an address with an empty list is a node that was
    // read and has no images.
    if (it == isos.end()) return core::Error::New("unreachable");
    api::ListISOsResponse r;
    for (const auto& n : it->second) r.add_isos()->set_name(n);
    return r;
  }
  core::Result<api::GetLocalHASTResourceStatusResponse> GetLocalHASTResourceStatus(const PeerCall&,
                                                                                   const std::string& a,
                                                                                   const std::string& name) override {
    calls.push_back("GetLocalHASTResourceStatus " + a + " " + name);
    auto it = hast.find(name);
    if (it == hast.end()) return core::Error::New("no such resource");
    return it->second;
  }
  core::Result<api::SimulateNodeFailureResponse> SimulateNodeFailure(const PeerCall& c, const std::string& a,
                                                                     const api::SimulateNodeFailureRequest& r) override {
    // The id is recorded exactly as sent, so padding stays visible, and " marked" shows that the
    // call carried the forwarded flag.
    calls.push_back("SimulateNodeFailure " + a + " " + r.node_id() + (c.forwarded ? " marked" : ""));
    return node;
  }
  core::Result<api::SimulateNetworkFailureResponse> SimulateNetworkFailure(
      const PeerCall& c, const std::string& a, const api::SimulateNetworkFailureRequest& r) override {
    calls.push_back("SimulateNetworkFailure " + a + " " + r.network_id() + (c.forwarded ? " marked" : ""));
    return network;
  }
};

struct FakeHAST : HASTStatusReader {
  std::vector<std::string> asked;
  // By default the read succeeds with no value, which is a different case from a failed read.
  core::Result<std::optional<HASTResourceStatus>> answer = std::optional<HASTResourceStatus>();
  core::Result<std::optional<HASTResourceStatus>> Status(const core::Context&, const std::string& name) override {
    asked.push_back(name);
    return answer;
  }
};

// An empty replica means the VM has none. The name is made from the id, so "vm-1" is called
// "vm-1-name".
rep::VMDefinition VM(const std::string& id, const std::string& node, const std::string& replica) {
  rep::VMDefinition vm;
  vm.set_id(id);
  vm.set_name(id + "-name");
  vm.set_node_id(node);
  vm.set_replica_node_id(replica);
  return vm;
}

rep::JailDefinition Jail(const std::string& id, const std::string& node, const std::string& replica) {
  rep::JailDefinition j;
  j.set_id(id);
  j.set_name(id + "-name");
  j.set_node_id(node);
  j.set_replica_node_id(replica);
  return j;
}

// The callbacks capture this fixture and the server holds pointers to its members, so it must not
// be copied or moved. The server is declared after the two fakes and is therefore destroyed before
// them.
struct Fixture {
  testing::FakeRaftClient raft;
  Peers peers;
  std::unique_ptr<Server> server;
  std::vector<rep::VMDefinition> vms;
  std::vector<rep::JailDefinition> jails;
  std::vector<rep::NetworkDefinition> networks;
  // Lets a test prove that a refused request never read the VMs.
  int vmReads = 0;
  core::Result<std::vector<std::string>> localImages = std::vector<std::string>{};

  // Members a (this Comb), b, c, all voters.
  explicit Fixture(bool withPeers = true) {
    // The lists are built at call time, so a test can fill the vectors after construction and
    // still have the server see them.
    raft.listVMs = [this] {
      ++vmReads;
      rep::ListVMsResponse r;
      for (const auto& v : vms) *r.add_vms() = v;
      return core::Result<rep::ListVMsResponse>(r);
    };
    raft.listJails = [this] {
      rep::ListJailsResponse r;
      for (const auto& j : jails) *r.add_jails() = j;
      return core::Result<rep::ListJailsResponse>(r);
    };
    raft.listNetworks = [this] {
      rep::ListNetworksResponse r;
      for (const auto& n : networks) *r.add_networks() = n;
      return core::Result<rep::ListNetworksResponse>(r);
    };
    raft.status = [] {
      rep::StatusResponse s;
      s.set_node_id("a");
      // The counter gives a, b and c the host numbers 1, 2 and 3 in turn. The raft port 7000 is
      // replaced by 17700 when the server calls a peer.
      int n = 1;
      for (const char* id : {"a", "b", "c"}) {
        auto* m = s.add_servers();
        m->set_id(id);
        m->set_address("10.0.0." + std::to_string(n++) + ":7000");
        m->set_suffrage("Voter");
      }
      return core::Result<rep::StatusResponse>(s);
    };
    ServerDeps deps;
    deps.raft = &raft;
    deps.nodeID = "a";
    deps.peers = withPeers ? &peers : nullptr;
    // Reads the member at each call, so a test may replace the images, or set an error, after the
    // server exists.
    deps.imageNames = [this] { return localImages; };
    server = NewServer(std::move(deps));
  }

  api::SimulateNodeFailureResponse Node(const std::string& id) {
    api::SimulateNodeFailureRequest req;
    req.set_node_id(id);
    api::SimulateNodeFailureResponse out;
    // The gRPC status is expected to be OK even for refusals; the tests look for those in the
    // error field.
    EXPECT_TRUE(server->SimulateNodeFailure({}, req, &out).ok());
    return out;
  }
  api::SimulateNetworkFailureResponse Network(const std::string& id) {
    api::SimulateNetworkFailureRequest req;
    req.set_network_id(id);
    api::SimulateNetworkFailureResponse out;
    EXPECT_TRUE(server->SimulateNetworkFailure({}, req, &out).ok());
    return out;
  }
};

TEST(SimulateNodeFailure, AnUnknownIdIsRefusedAfterTheProbes) {
  const std::string text =
      "node_id %s is not recognized: it does not appear in the raft configuration or as an owner/replica placement "
      "for any VM or jail";
  // Replaces the placeholder by position: "node_id " takes up 8 characters and %s the next two, so
  // the rest starts at 10.
  auto Want = [&](const std::string& quoted) { return text.substr(0, 8) + quoted + text.substr(10); };
  // The ids are an absent one, an empty one and a padded form of the real member b. The VM has
  // both an owner and a replica, so none of them matches a placement.
  for (const std::string& id : {std::string("nope"), std::string(""), std::string(" b ")}) {
    Fixture f;
    f.vms = {VM("vm-1", "b", "c")};
    api::SimulateNodeFailureResponse r = f.Node(id);
    EXPECT_EQ(r.error(), Want("\"" + id + "\"")) << id;
    EXPECT_FALSE(r.has_quorum());
    // Both remote members were probed before the refusal, but no HAST or image question followed.
    EXPECT_EQ(f.peers.calls, (std::vector<std::string>{"HostStats 10.0.0.2:17700", "HostStats 10.0.0.3:17700"}));
  }
}

TEST(SimulateNodeFailure, AMemberWithItsResources) {
  Fixture f;
  // Only c has to answer: a is the local node and b is the target, and neither is probed.
  f.peers.reachable = {"10.0.0.3:17700"};
  f.peers.isos = {{"10.0.0.3:17700", {"boot.iso"}}};
  api::GetLocalHASTResourceStatusResponse complete;
  complete.set_role("secondary");
  complete.set_resource_status("complete");
  complete.set_replication("fullsync");
  f.peers.hast = {{"vm-vm-1", complete}};
  rep::VMDefinition vm1 = VM("vm-1", "b", "c");
  vm1.set_iso_name("boot.iso");
  vm1.set_base_image_name("base.img");
  // The VMs cover three relations to b: owned with a replica on c, owned by a with its replica on
  // b, and owned without a replica.
  f.vms = {vm1, VM("vm-2", "a", "b"), VM("vm-3", "b", "")};
  rep::JailDefinition j = Jail("j-1", "b", "zz");  // a replica Comb outside the membership
  j.set_base_archive_name("base.txz");
  f.jails = {j};
  // Each image has a different fate: base.img is on a, boot.iso is on c, and base.txz is on
  // neither although both inventories can be read.
  f.localImages = std::vector<std::string>{"base.img"};

  api::SimulateNodeFailureResponse r = f.Node("b");
  ASSERT_EQ(r.error(), "");
  // Node b is never contacted. The jail causes no HAST question either, because its replica node
  // has no address in the membership.
  EXPECT_EQ(f.peers.calls,
            (std::vector<std::string>{"HostStats 10.0.0.3:17700", "GetLocalHASTResourceStatus 10.0.0.3:17700 vm-vm-1",
                                      "ListISOs 10.0.0.3:17700"}));
  EXPECT_TRUE(r.quorum().target_is_voter());
  EXPECT_EQ(r.quorum().total_voters(), 3u);
  // Nodes a and c remain, and 2 of 3 voters are the majority that raft needs.
  EXPECT_EQ(r.quorum().remaining_reachable_voters(), 2u);
  EXPECT_TRUE(r.quorum().survives());
  EXPECT_EQ(r.quorum().note(), "quorum survives.");
  // The target itself is left out of the voters listed.
  ASSERT_EQ(r.quorum().voters_size(), 2);
  EXPECT_EQ(r.quorum().voters(0).node_id(), "a");
  EXPECT_EQ(r.quorum().voters(0).reachability(), "reachable");

  ASSERT_EQ(r.owned_resources_size(), 3);
  // The jail comes first although the handler adds VMs before jails, so the analysis decides the
  // order of the report.
  EXPECT_EQ(r.owned_resources(0).id(), "j-1");
  EXPECT_EQ(r.owned_resources(0).kind(), api::RESOURCE_KIND_JAIL);
  // The replica node could not be asked, so the replica is neither confirmed nor reported as out
  // of step.
  EXPECT_EQ(r.owned_resources(0).verdict(), api::RECOVERY_VERDICT_UNVERIFIED_REPLICA);
  EXPECT_EQ(r.owned_resources(1).verdict(), api::RECOVERY_VERDICT_REPLICA_IN_SYNC);
  EXPECT_EQ(r.owned_resources(1).replica_sync().node_id(), "c");
  EXPECT_EQ(r.owned_resources(1).replica_sync().replication(), "fullsync");
  EXPECT_TRUE(r.owned_resources(1).replica_sync().observed());
  EXPECT_EQ(r.owned_resources(2).verdict(), api::RECOVERY_VERDICT_UNPROTECTED);
  EXPECT_FALSE(r.owned_resources(2).has_replica_sync());

  ASSERT_EQ(r.replica_backed_resources_size(), 1);
  EXPECT_EQ(r.replica_backed_resources(0).id(), "vm-2");
  EXPECT_EQ(r.replica_backed_resources(0).owner_node_id(), "a");
  EXPECT_EQ(r.replica_backed_resources(0).kind(), api::RESOURCE_KIND_VM);

  ASSERT_EQ(r.image_availability_size(), 3);
  EXPECT_EQ(r.image_availability(0).resource_id(), "j-1");
  EXPECT_EQ(r.image_availability(0).role(), api::IMAGE_ROLE_BASE_ARCHIVE);
  // Both remaining inventories were read without finding the archive, which is why this is a firm
  // "unavailable" and not "unknown".
  EXPECT_EQ(r.image_availability(0).verdict(), api::IMAGE_AVAILABILITY_VERDICT_UNAVAILABLE);
  // For the VM, base.img precedes boot.iso although the handler adds the ISO requirement first.
  EXPECT_EQ(r.image_availability(1).image_name(), "base.img");
  EXPECT_EQ(r.image_availability(1).role(), api::IMAGE_ROLE_BASE_IMAGE);
  EXPECT_EQ(r.image_availability(1).verdict(), api::IMAGE_AVAILABILITY_VERDICT_AVAILABLE);
  EXPECT_EQ(r.image_availability(1).source_nodes(0), "a");
  EXPECT_EQ(r.image_availability(2).image_name(), "boot.iso");
  EXPECT_EQ(r.image_availability(2).role(), api::IMAGE_ROLE_ISO);
  EXPECT_EQ(r.image_availability(2).explanation(), "image remains available from c");
  EXPECT_TRUE(r.relevant_claims().empty());
}

TEST(SimulateNodeFailure, AReplicaOnlyNodeAndTheLocalHASTReader) {
  Fixture f;
  // Node zz is in no raft configuration and is known through these placements alone. It owns vm-1
  // and the jail, whose replicas are on the local node, owns vm-3 with no replica, and holds the
  // replica of vm-2.
  f.vms = {VM("vm-1", "zz", "a"), VM("vm-2", "b", "zz"), VM("vm-3", "zz", "")};
  f.jails = {Jail("j-1", "zz", "a")};
  FakeHAST hast;
  HASTResourceStatus st;
  st.role = "init";
  st.status = "complete";
  hast.answer = std::optional<HASTResourceStatus>(st);
  f.server->SetHASTStatusReader(&hast);
  api::SimulateNodeFailureResponse r = f.Node("zz");
  ASSERT_EQ(r.error(), "");
  EXPECT_EQ(r.quorum().note(), "node_id is not part of the current raft configuration - quorum arithmetic unaffected.");
  // Two questions: vm-3 has no replica to ask about, and vm-2 is not owned by zz.
  EXPECT_EQ(hast.asked, (std::vector<std::string>{"vm-vm-1", "jail-j-1"}));
  ASSERT_EQ(r.owned_resources_size(), 3);
  // The role "init" with no replication mode is judged out of sync even though the status says
  // "complete".
  EXPECT_EQ(r.owned_resources(0).verdict(), api::RECOVERY_VERDICT_REPLICA_OUT_OF_SYNC);
  ASSERT_EQ(r.replica_backed_resources_size(), 1);
  EXPECT_EQ(r.replica_backed_resources(0).id(), "vm-2");

  // Without a reader, and with a reader that sees nothing or fails, the reason is the detail.
  struct Case {
    HASTStatusReader* reader;
    core::Result<std::optional<HASTResourceStatus>> answer;
    std::string detail;
  } cases[] = {
      {nullptr, std::optional<HASTResourceStatus>(), "HAST status is not configured on this node"},
      {&hast, std::optional<HASTResourceStatus>(), "HAST status returned no observation"},
      {&hast, core::Error::New("hastctl: exit status 1"), "hastctl: exit status 1"},
  };
  // Each case gets a new fixture, while the one reader is shared and given a new answer. In the
  // first case the reader is null, so its answer is never used.
  for (auto& c : cases) {
    Fixture g;
    g.vms = {VM("vm-1", "zz", "a")};
    hast.answer = c.answer;
    g.server->SetHASTStatusReader(c.reader);
    api::SimulateNodeFailureResponse got = g.Node("zz");
    ASSERT_EQ(got.owned_resources_size(), 1);
    // A question that was tried and failed gives "unobserved", and its reason reaches the client
    // unchanged.
    EXPECT_EQ(got.owned_resources(0).verdict(), api::RECOVERY_VERDICT_REPLICA_UNOBSERVED);
    EXPECT_EQ(got.owned_resources(0).replica_sync().detail(), c.detail);
  }
}

TEST(SimulateNodeFailure, WithoutAPeerClientOthersAreUnknown) {
  Fixture f(false);
  rep::VMDefinition vm = VM("vm-1", "b", "c");
  vm.set_iso_name("boot.iso");
  f.vms = {vm};
  // With the local listing failing and no way to ask c, no inventory is read at all.
  f.localImages = core::Error::New("isostore: listing: denied");
  api::SimulateNodeFailureResponse r = f.Node("b");
  ASSERT_EQ(r.error(), "");
  // Node c is the unknown voter. That leaves a as the one confirmed voter, and 1 of 3 is short of
  // the majority of 2, so the quorum counts as lost.
  EXPECT_EQ(r.quorum().remaining_unknown_voters(), 1u);
  EXPECT_EQ(r.quorum().note(), "quorum is LOST - the confirmed-reachable remaining voters do not form a majority.");
  ASSERT_EQ(r.owned_resources_size(), 1);
  // Without a peer client no question was put, so this is "unverified" and not "unobserved".
  EXPECT_EQ(r.owned_resources(0).verdict(), api::RECOVERY_VERDICT_UNVERIFIED_REPLICA);
  ASSERT_EQ(r.image_availability_size(), 1);
  // The image may still be on a or c, so its absence is not claimed.
  EXPECT_EQ(r.image_availability(0).verdict(), api::IMAGE_AVAILABILITY_VERDICT_UNKNOWN);
  EXPECT_EQ(r.image_availability(0).explanation(),
            "no remaining source was confirmed, but inventories could not be read from a, c");
}

TEST(SimulateNodeFailure, AFollowerForwardsAndReportsAFailedForward) {
  Fixture f;
  // Replaces the list callback to make this node a follower. The VM list is the handler's first
  // read, so the refusal arrives before anything else happens.
  f.raft.listVMs = [] {
    rep::ListVMsResponse r;
    r.set_error(kNotLeader);
    r.set_leader_hint("10.0.0.9:7000");
    return core::Result<rep::ListVMsResponse>(r);
  };
  api::SimulateNodeFailureResponse leaders;
  leaders.mutable_quorum()->set_note("from the leader");
  f.peers.node = leaders;
  // Comparing the serialized bytes shows that the leader's reply is passed on whole, with nothing
  // added locally.
  EXPECT_EQ(f.Node(" b").SerializeAsString(), leaders.SerializeAsString());
  // The forward is the only call, so the follower probed nobody. The double space is the separator
  // followed by the id's own leading space.
  EXPECT_EQ(f.peers.calls, std::vector<std::string>{"SimulateNodeFailure 10.0.0.9:17700  b marked"});

  f.peers.node = core::Error::New("connection refused");
  api::SimulateNodeFailureResponse failed = f.Node("b");
  // The original refusal stays in front and the cause of the failed forward is added to it, so the
  // client sees both, and the hint is still returned.
  EXPECT_EQ(failed.error(), std::string(kNotLeader) +
                                " (forwarding to leader hint \"10.0.0.9:7000\" also failed: connection refused)");
  EXPECT_EQ(failed.leader_hint(), "10.0.0.9:7000");
  EXPECT_FALSE(failed.has_quorum());

  // The lists succeed again, so the handler gets as far as the status read and reports its error
  // text.
  f.raft.status = [] { return core::Result<rep::StatusResponse>(core::Error::New("status down")); };
  f.raft.listVMs = [] { return core::Result<rep::ListVMsResponse>(rep::ListVMsResponse()); };
  EXPECT_EQ(f.Node("b").error(), "status down");
}

TEST(SimulateNetworkFailure, AttachedVMsOnly) {
  Fixture f;
  rep::NetworkDefinition n;
  n.set_id("net-1");
  n.set_name("lan");
  n.set_vlan_id(7);
  f.networks = {n};
  // The variables and ids are crossed on purpose: v1 holds vm-2 and v2 holds vm-1, so input order
  // and id order differ.
  rep::VMDefinition v1 = VM("vm-2", "b", "");
  v1.set_network_id("net-1");
  rep::VMDefinition v2 = VM("vm-1", "c", "");
  v2.set_network_id("net-1");
  rep::VMDefinition v3 = VM("vm-3", "c", "");
  v3.set_network_id("net-2");
  f.vms = {v1, v2, v3};
  f.jails = {Jail("j-1", "b", "")};

  EXPECT_EQ(f.Network(" net-1").error(), "network_id \" net-1\" is not recognized");
  // The unknown network ended the call before the VM list was read.
  EXPECT_EQ(f.vmReads, 0);

  api::SimulateNetworkFailureResponse r = f.Network("net-1");
  ASSERT_EQ(r.error(), "");
  EXPECT_EQ(r.network().id(), "net-1");
  EXPECT_EQ(r.network().vlan_id(), 7u);
  // Only the VMs on net-1 count. The VM on net-2 is left out, and so is the jail.
  ASSERT_EQ(r.affected_resources_size(), 2);
  // The VM with id vm-1 was added second but comes first, so the result follows the ids and not
  // the input.
  EXPECT_EQ(r.affected_resources(0).id(), "vm-1");
  EXPECT_EQ(r.affected_resources(0).node_id(), "c");
  EXPECT_EQ(r.affected_resources(1).id(), "vm-2");
  EXPECT_EQ(r.note(),
            "This report follows declared network_id attachments only. It does not observe guest routing, additional "
            "interfaces, service dependencies, or current packet flow.");

  // A follower without a peer client cannot forward, so the refusal and its hint go straight back
  // to the caller.
  Fixture alone(false);
  alone.raft.listNetworks = [] {
    rep::ListNetworksResponse r;
    r.set_error(kNotLeader);
    r.set_leader_hint("10.0.0.9:7000");
    return core::Result<rep::ListNetworksResponse>(r);
  };
  api::SimulateNetworkFailureResponse refused = alone.Network("net-1");
  api::SimulateNetworkFailureResponse want;
  want.set_error(kNotLeader);
  want.set_leader_hint("10.0.0.9:7000");
  // Equal bytes also rule out extra text about a failed forward, since none was attempted.
  EXPECT_EQ(refused.SerializeAsString(), want.SerializeAsString());
}

}  // namespace simulate_handlers_test
}  // namespace varnel::manager
