// The checker against peers that are real gRPC servers in this process, answering each status code
// the classification knows, and against scripted tallyd, route and bridge readers.
#include "internal/assumecheck/assumecheck.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/testutil.h"
#include "internal/managerrpc/client.h"
#include "internal/managerrpc/server.h"

namespace varnel::assumecheck {
namespace {

using namespace std::chrono_literals;
namespace api = ::varnel::rpc::v1;
namespace v1 = ::varnel::internal::v1;

// One peer keeperd: answers HostStats with the status it was given, counts every call.
class PeerService final : public managerrpc::UnimplementedManagerServiceServer {
 public:
  // Plain fields, read by gRPC's server threads: tests set them before a pass or between passes,
  // when no call is in flight. This code governs HostStats alone; GetLocalNetworkBridgeStatus
  // keeps answering OK whatever it holds.
  grpc::StatusCode code = grpc::StatusCode::OK;
  bool bhyve = true;
  std::map<std::string, std::string> bridgeStatus;  // by network id
  // Atomic because the handlers count on gRPC's server threads while the test reads from its own.
  std::atomic<int> hostStatsCalls{0};
  std::atomic<int> bridgeCalls{0};

  grpc::Status HostStats(const managerrpc::CallContext&, const api::HostStatsRequest&,
                         api::HostStatsResponse* response) override {
    // Counted before the status is chosen, so a refused call counts as well; the status code test
    // relies on that when it expects one call from each peer.
    ++hostStatsCalls;
    if (code != grpc::StatusCode::OK) return grpc::Status(code, "peer says no");
    response->set_bhyve_configured(bhyve);
    return grpc::Status::OK;
  }
  grpc::Status GetLocalNetworkBridgeStatus(const managerrpc::CallContext&,
                                           const api::GetLocalNetworkBridgeStatusRequest& request,
                                           api::GetLocalNetworkBridgeStatusResponse* response) override {
    ++bridgeCalls;
    auto it = bridgeStatus.find(request.network_id());
    // A network the peer doesn't know is reported inside an OK response, not as a failed call. The
    // checker has to read the error field to tell this from a bridge state, and ReplicaOutcomes
    // expects its text to reach the row's Detail unchanged.
    if (it == bridgeStatus.end()) {
      response->set_error("network_id \"" + request.network_id() + "\" not found on this node's local FSM view");
    } else {
      response->set_bridge_status(it->second);
    }
    return grpc::Status::OK;
  }
};

// A live server on a loopback port for as long as the object exists. The service is declared first
// and so destroyed last, after the server and the registration that lead to it.
struct PeerServer {
  PeerService service;
  std::shared_ptr<grpc::Service> registration;
  std::unique_ptr<grpc::Server> server;
  std::string address;

  PeerServer() {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port, so several peers can run side by side. The number
    // is written to port when BuildAndStart binds, which is why the address is put together only
    // afterwards.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // gRPC doesn't own the services registered with a builder, so the returned object is kept here
    // until the server has shut down.
    registration = managerrpc::RegisterManagerServiceServer(builder, &service);
    server = builder.BuildAndStart();
    address = "127.0.0.1:" + std::to_string(port);
  }
  ~PeerServer() {
    // Shutdown blocks until running handlers have finished. Dropping the registration before that
    // could pull it from under a call still being served.
    server->Shutdown();
    registration.reset();
  }
};

// The peer client as the checker sees it: a connection of its own per call, plaintext, no key.
class WirePeers final : public PeerChecker {
 public:
  // The time each call had left when it was made.
  std::vector<std::optional<std::chrono::nanoseconds>> limits;

  core::Result<api::HostStatsResponse> HostStats(const core::Context& ctx, const std::string& address) override {
    // Recorded before the call goes out, so a call that then fails still leaves an entry. The
    // replica test counts on this for a peer that can't be reached.
    limits.push_back(ctx.Remaining());
    return Client(address)->HostStats(ctx, {});
  }
  core::Result<api::GetLocalNetworkBridgeStatusResponse> GetLocalNetworkBridgeStatus(
      const core::Context& ctx, const std::string& address, const std::string& network_id) override {
    limits.push_back(ctx.Remaining());
    api::GetLocalNetworkBridgeStatusRequest req;
    req.set_network_id(network_id);
    return Client(address)->GetLocalNetworkBridgeStatus(ctx, req);
  }

 private:
  static std::unique_ptr<managerrpc::ManagerServiceClient> Client(const std::string& address) {
    return managerrpc::NewManagerServiceClient({grpc::CreateChannel(address, grpc::InsecureChannelCredentials()), {}});
  }
};

// A peer client that refuses before any call, as the real one does with a key on plaintext.
class RefusingPeers final : public PeerChecker {
 public:
  core::Result<api::HostStatsResponse> HostStats(const core::Context&, const std::string&) override {
    return core::Error::New("refusing to forward the peer API key to a peer: peer_tls is false on this node");
  }
  core::Result<api::GetLocalNetworkBridgeStatusResponse> GetLocalNetworkBridgeStatus(const core::Context&,
                                                                                    const std::string&,
                                                                                    const std::string&) override {
    return core::Error::New("refused");
  }
};

// Both answers start as successful, empty responses, so a test scripts just what it needs.
// Assigning a core::Error to either one makes that read fail in the next pass, while the other
// keeps working.
class FakeRaft final : public RaftReader {
 public:
  core::Result<v1::StatusResponse> status = v1::StatusResponse();
  core::Result<v1::ListVMsResponse> vms = v1::ListVMsResponse();
  core::Result<v1::StatusResponse> Status(const core::Context&) override { return status; }
  core::Result<v1::ListVMsResponse> ListVMsLocal(const core::Context&) override { return vms; }

  // Members by id, each at its "raft address", which the checker maps to a keeperd address.
  void Members(const std::vector<std::pair<std::string, std::string>>& members) {
    // Starts from a new response, so a second call replaces the member list rather than adding to
    // it, and also clears an error assigned earlier.
    v1::StatusResponse st;
    for (const auto& [id, address] : members) {
      auto* s = st.add_servers();
      s->set_id(id);
      s->set_address(address);
    }
    status = st;
  }
  void VM(const std::string& id, const std::string& owner, const std::string& replica, const std::string& network) {
    // Appending needs a response to append to, so an error scripted before is dropped first.
    // Unlike Members, repeated calls add up. An empty replica or network means the VM has none.
    if (!vms.ok()) vms = v1::ListVMsResponse();
    auto* vm = vms->add_vms();
    vm->set_id(id);
    vm->set_node_id(owner);
    vm->set_replica_node_id(replica);
    vm->set_network_id(network);
  }
};

class FakeRoute final : public RouteChecker {
 public:
  // The second value says whether a default route exists at all: the "no route" case passes an
  // empty name with false.
  core::Result<DefaultRoute> answer = DefaultRoute{"em0", true};
  core::Result<DefaultRoute> DefaultRouteInterface(const core::Context&) override { return answer; }
};

class FakeBridges final : public BridgeChecker {
 public:
  // The default describes an interface that is not a bridge. A bridge is scripted as its member
  // list and true, such as {{"em0", "tap1"}, true}.
  core::Result<BridgeMembership> answer = BridgeMembership{};
  core::Result<BridgeMembership> BridgeMembers(const core::Context&, const std::string&) override { return answer; }
};

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = core::testutil::TempDir("assumecheck");
    // The file sits one directory below dir_, so that PassErrorsAreJoinedInOrder can put a plain
    // file in that directory's place and make persisting fail.
    store_ = std::make_unique<assumptions::Manager>(dir_ + "/db/assumptions.json", clock_);
    // The tests' own node is "a". Its entry in the member lists gets an address such as "x" that
    // nothing could dial, since the checker must skip itself.
    checker_.NodeID = "a";
    // The checker keeps plain pointers to the fixture's members. It is declared after them and so
    // destroyed before them; a test may repoint or null one between passes.
    checker_.Raft = &raft_;
    checker_.Peers = &peers_;
    // Raft addresses in these tests are the peers' keeperd addresses already.
    checker_.PeerKeeperdAddr = [](const std::string& raft) { return raft; };
    checker_.Route = &route_;
    checker_.Bridges = &bridges_;
    checker_.PeerTLSConfigured = true;
    checker_.Store = store_.get();
    checker_.HeartbeatInterval = 1h;
    checker_.RunDeadline = 20s;
    checker_.HistoryLimit = 200;
    checker_.HistoryMaxAge = 720h;
    // Held by pointer, so Advance on clock_ moves the time that the next pass stamps on its rows.
    checker_.Clock = &clock_;
  }
  void TearDown() override {
    // With an error_code remove_all reports failure there instead of throwing, so a cleanup
    // problem doesn't fail a test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The snapshot rows after a pass, by kind and dependency (and qualifier).
  std::map<std::string, assumptions::Result> Rows() {
    auto loaded = store_->Load();
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    std::map<std::string, assumptions::Result> out;
    if (!loaded.ok()) return out;
    for (const auto& r : loaded->snapshot) {
      // An empty part still leaves its slash: a peer row has no subject or qualifier and becomes
      // "peer_manager_rpc_succeeded//b/", while a bridge row fills all four, as in
      // "replica_network_bridge_up/vm-1/r/net-1". Rows that differ in other parts of the key, such
      // as the observing node, would overwrite each other here.
      out[r.Key.Kind + "/" + r.Key.SubjectID + "/" + r.Key.DependencyID + "/" + r.Key.Qualifier] = r;
    }
    // Tests look rows up with operator[], which inserts a default Result for a key that isn't
    // there. The absence of a row therefore has to be checked with count.
    return out;
  }

  std::string dir_;
  core::FakeClock clock_;
  std::unique_ptr<assumptions::Manager> store_;
  FakeRaft raft_;
  WirePeers peers_;
  FakeRoute route_;
  FakeBridges bridges_;
  Checker checker_;
};

// One pass over six peers, each answering with its own code. Only PERMISSION_DENIED and
// UNAUTHENTICATED make the security path false, because there the peer itself turned the
// credentials down; the other failures say nothing about that path and leave it unknown.
// UNAVAILABLE gives connection_refused even though this server is up and answering, so the reason
// follows the code alone.
TEST_F(CheckerTest, PeerOutcomesFollowTheCallStatusCode) {
  struct Case {
    grpc::StatusCode code;
    std::string rpcStatus, rpcReason, pathStatus, pathReason;
  };
  const std::vector<Case> cases = {
      {grpc::StatusCode::OK, "true", "", "true", ""},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "false", "deadline_exceeded", "unknown", "observation_failed"},
      {grpc::StatusCode::PERMISSION_DENIED, "false", "authentication_rejected", "false", "authentication_rejected"},
      {grpc::StatusCode::UNAUTHENTICATED, "false", "authentication_rejected", "false", "authentication_rejected"},
      {grpc::StatusCode::UNAVAILABLE, "false", "connection_refused", "unknown", "observation_failed"},
      {grpc::StatusCode::INTERNAL, "false", "observation_failed", "unknown", "observation_failed"},
  };
  // Held by pointer because a PeerServer can't be moved when the vector grows: it contains
  // atomics, and its registered service must stay at one address.
  std::vector<std::unique_ptr<PeerServer>> servers;
  std::vector<std::pair<std::string, std::string>> members = {{"a", "unused:1"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    servers.push_back(std::make_unique<PeerServer>());
    servers.back()->service.code = cases[i].code;
    members.emplace_back("p" + std::to_string(i), servers.back()->address);
  }
  raft_.Members(members);
  // A core::Error is true when it holds an error. Failing peers are findings for the rows, not a
  // failure of the pass, so the pass must succeed here.
  ASSERT_FALSE(checker_.RunOnce(core::Context::Background()));
  auto rows = Rows();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("peer p" + std::to_string(i));
    const auto& rpc = rows["peer_manager_rpc_succeeded//p" + std::to_string(i) + "/"];
    const auto& path = rows["peer_security_path_accepted//p" + std::to_string(i) + "/"];
    EXPECT_EQ(rpc.ObservedStatus, cases[i].rpcStatus);
    EXPECT_EQ(rpc.ReasonCode, cases[i].rpcReason);
    EXPECT_EQ(path.ObservedStatus, cases[i].pathStatus);
    EXPECT_EQ(path.ReasonCode, cases[i].pathReason);
    EXPECT_EQ(rpc.Key.ObservedByNodeID, "a");
    EXPECT_EQ(rpc.Key.SubjectKind, "node");
    // One HostStats call feeds both rows of a peer, and a failed one is not repeated within the
    // pass.
    EXPECT_EQ(servers[i]->service.hostStatsCalls.load(), 1);
    // An accepted call gets a Detail that limits what its "true" means. A failed call must carry
    // the peer's own message through to the row, so an operator can see what was answered.
    if (cases[i].code == grpc::StatusCode::OK) {
      EXPECT_EQ(path.Detail,
                "call accepted over the configured TLS security path; this does not confirm the peer enforces it");
    } else {
      EXPECT_NE(rpc.Detail.find("peer says no"), std::string::npos) << rpc.Detail;
    }
  }
  // This Comb itself is not checked.
  EXPECT_EQ(rows.count("peer_manager_rpc_succeeded//a/"), 0u);
}

TEST_F(CheckerTest, AStoppedPeerIsRefusedAndItsSecurityPathUnknown) {
  std::string closed;
  {
    // The server lives just for this block. Its port is closed once the block ends, while the
    // address survives in closed, so the checker dials a port where nothing listens.
    PeerServer gone;
    closed = gone.address;
  }
  raft_.Members({{"a", "x"}, {"b", closed}});
  ASSERT_FALSE(checker_.RunOnce(core::Context::Background()));
  auto rows = Rows();
  EXPECT_EQ(rows["peer_manager_rpc_succeeded//b/"].ObservedStatus, "false");
  EXPECT_EQ(rows["peer_manager_rpc_succeeded//b/"].ReasonCode, "connection_refused");
  const auto& path = rows["peer_security_path_accepted//b/"];
  EXPECT_EQ(path.ObservedStatus, "unknown");
  EXPECT_EQ(path.ReasonCode, "observation_failed");
  // rfind with position 0 is a prefix test. What follows the prefix comes from gRPC and may differ
  // between systems, so it isn't compared.
  EXPECT_EQ(path.Detail.rfind("call failed before the security path could be evaluated: rpc error: code = Unavailable", 0),
            0u)
      << path.Detail;
}

TEST_F(CheckerTest, SecurityPathWithoutTLSOrKeyAndRefusalsWithoutACode) {
  PeerServer peer;
  raft_.Members({{"a", "x"}, {"b", peer.address}});
  // With neither TLS nor a key there is no security path to judge, so the row says not_applicable
  // even though the same call succeeded.
  checker_.PeerTLSConfigured = false;
  ASSERT_FALSE(checker_.RunOnce(core::Context::Background()));
  auto rows = Rows();
  EXPECT_EQ(rows["peer_manager_rpc_succeeded//b/"].ObservedStatus, "true");
  EXPECT_EQ(rows["peer_security_path_accepted//b/"].ObservedStatus, "not_applicable");
  EXPECT_EQ(rows["peer_security_path_accepted//b/"].ReasonCode, "auth_not_configured");

  // A key on plaintext: the peer client refuses before calling, an error without a status code.
  RefusingPeers refusing;
  // Refused on this side, the error has no gRPC code to classify. It falls to observation_failed,
  // and the security path is unknown rather than false because no peer ever judged it.
  checker_.Peers = &refusing;
  checker_.PeerAuthKeyConfigured = true;
  ASSERT_FALSE(checker_.RunOnce(core::Context::Background()));
  rows = Rows();
  EXPECT_EQ(rows["peer_manager_rpc_succeeded//b/"].ObservedStatus, "false");
  EXPECT_EQ(rows["peer_manager_rpc_succeeded//b/"].ReasonCode, "observation_failed");
  EXPECT_EQ(rows["peer_security_path_accepted//b/"].ObservedStatus, "unknown");
  EXPECT_EQ(rows["peer_security_path_accepted//b/"].ReasonCode, "observation_failed");

  // Without a peer client the pass still succeeds and still writes both rows, each with a reason
  // that names the missing setup. This replaces the rows of the pass before under the same keys.
  checker_.Peers = nullptr;
  ASSERT_FALSE(checker_.RunOnce(core::Context::Background()));
  rows = Rows();
  EXPECT_EQ(rows["peer_manager_rpc_succeeded//b/"].ReasonCode, "peers_not_configured");
  EXPECT_EQ(rows["peer_security_path_accepted//b/"].ReasonCode, "peers_not_configured");
}

TEST_F(CheckerTest, AnExpiredPassDeadlineFailsPeerCallsAsDeadlineExceeded) {
  PeerServer peer;
  raft_.Members({{"a", "x"}, {"b", peer.address}});
  // One nanosecond is used up before a call can finish. The peer would answer OK, so
  // deadline_exceeded can only come from this side's limit. The pass itself still returns no error
  // and stores its rows, unlike the cancelled pass in the next test.
  checker_.RunDeadline = 1ns;
  ASSERT_FALSE(checker_.RunOnce(core::Context::Background()));
  auto rows = Rows();
  EXPECT_EQ(rows["peer_manager_rpc_succeeded//b/"].ReasonCode, "deadline_exceeded");
}

TEST_F(CheckerTest, APassCutShortByShutdownStoresNothing) {
  PeerServer peer;
  raft_.Members({{"a", "x"}, {"b", peer.address}});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the pass begins. Here the caller's context ended, not the pass's own
  // deadline, so RunOnce returns the error and must not write rows that would blame the peers for
  // it.
  cancel();
  EXPECT_EQ(checker_.RunOnce(ctx).message(), "assumecheck: context canceled");
  EXPECT_FALSE(std::filesystem::exists(store_->Path()));
}

// Six VMs on one node, to show which of them lead to rows and how few calls those rows take.
// Answers about a replica are shared within a pass: HostStats per peer, bridge status per peer and
// network.
TEST_F(CheckerTest, ReplicaCallsAreAskedOnceAPassAndPeer) {
  PeerServer replica;
  replica.service.bridgeStatus = {{"net-1", "up"}, {"net-2", "down"}};
  raft_.Members({{"a", "x"}, {"r", replica.address}, {"gone-later", replica.address + "0"}});
  raft_.VM("vm-1", "a", "r", "net-1");
  raft_.VM("vm-2", "a", "r", "net-2");
  raft_.VM("vm-3", "a", "r", "");         // no network: only the bhyve row
  raft_.VM("vm-4", "a", "left", "net-1");  // a replica that has left the Colony
  raft_.VM("vm-5", "other", "r", "net-1");  // owned elsewhere: nothing
  raft_.VM("vm-6", "a", "", "net-1");       // no replica: nothing
  ASSERT_FALSE(checker_.RunOnce(core::Context::Background()));
  EXPECT_EQ(replica.service.hostStatsCalls.load(), 1);  // the peer check and three bhyve rows share it
  // One call each for net-1 and net-2. The replica of vm-4 is not a member, so its net-1 leads to
  // no call.
  EXPECT_EQ(replica.service.bridgeCalls.load(), 2);
  // Two HostStats calls, to r and gone-later, and two bridge calls to r make four. More would mean
  // that an answer was fetched again for another VM.
  ASSERT_EQ(peers_.limits.size(), 4u);  // the peer checks of r and gone-later, two bridges
  for (const auto& left : peers_.limits) {
    ASSERT_TRUE(left.has_value());
    // The pass may run for 20s here, but each single call must start with no more than
    // kPeerCallLimit left, so that one silent peer can't use up the pass.
    EXPECT_LE(*left, kPeerCallLimit);
  }
  auto rows = Rows();
  EXPECT_EQ(rows["replica_bhyve_configured/vm-1/r/"].ObservedStatus, "true");
  EXPECT_EQ(rows["replica_network_bridge_up/vm-1/r/net-1"].ObservedStatus, "true");
  EXPECT_EQ(rows["replica_network_bridge_up/vm-2/r/net-2"].ReasonCode, "bridge_down");
  EXPECT_EQ(rows["replica_bhyve_configured/vm-3/r/"].ObservedStatus, "true");
  EXPECT_EQ(rows.count("replica_network_bridge_up/vm-3/r/"), 0u);
  // A replica missing from the member list has no address to ask. Both of its rows are still
  // written, with a reason of their own, instead of being left out.
  EXPECT_EQ(rows["replica_bhyve_configured/vm-4/left/"].ReasonCode, "replica_node_unknown");
  EXPECT_EQ(rows["replica_network_bridge_up/vm-4/left/net-1"].ReasonCode, "replica_node_unknown");
  for (const auto& [k, _] : rows) {
    EXPECT_EQ(k.find("/vm-5/"), std::string::npos);
    EXPECT_EQ(k.find("/vm-6/"), std::string::npos);
  }
}

// Three ways for a replica check not to be true: the peer answers no, the peer answers that it
// can't tell, and the call itself fails.
TEST_F(CheckerTest, ReplicaOutcomes) {
  PeerServer replica;
  replica.service.bhyve = false;
  // The peer knows net-1 but reports its state as "unknown", while net-missing is not in its map
  // at all. The two rows are told apart by their Detail.
  replica.service.bridgeStatus = {{"net-1", "unknown"}};
  raft_.Members({{"a", "x"}, {"r", replica.address}});
  raft_.VM("vm-1", "a", "r", "net-1");
  raft_.VM("vm-2", "a", "r", "net-missing");
  ASSERT_FALSE(checker_.RunOnce(core::Context::Background()));
  auto rows = Rows();
  EXPECT_EQ(rows["replica_bhyve_configured/vm-1/r/"].ReasonCode, "bhyve_not_configured");
  EXPECT_EQ(rows["replica_bhyve_configured/vm-1/r/"].Detail, "replica node's keeperd was not started with -bhyve-bootrom");
  EXPECT_EQ(rows["replica_network_bridge_up/vm-1/r/net-1"].Detail,
            "underlying signal can't distinguish \"no VLAN support there\" from \"not yet created\"");
  EXPECT_EQ(rows["replica_network_bridge_up/vm-2/r/net-missing"].ReasonCode, "bridge_status_unknown");
  EXPECT_EQ(rows["replica_network_bridge_up/vm-2/r/net-missing"].Detail,
            "network_id \"net-missing\" not found on this node's local FSM view");

  // Now HostStats fails where before it answered false. A failed call proves nothing about bhyve,
  // so the row turns to unknown instead of keeping or repeating bhyve_not_configured.
  replica.service.code = grpc::StatusCode::INTERNAL;
  ASSERT_FALSE(checker_.RunOnce(core::Context::Background()));
  rows = Rows();
  EXPECT_EQ(rows["replica_bhyve_configured/vm-1/r/"].ObservedStatus, "unknown");
  EXPECT_EQ(rows["replica_bhyve_configured/vm-1/r/"].ReasonCode, "observation_failed");

  checker_.Peers = nullptr;
  ASSERT_FALSE(checker_.RunOnce(core::Context::Background()));
  rows = Rows();
  EXPECT_EQ(rows["replica_network_bridge_up/vm-1/r/net-1"].ReasonCode, "peers_not_configured");
}

// A route through another interface isn't a mismatch yet: the uplink may be a member of that
// bridge. With uplink em0 and a route via bridge0, members {em0, tap1} give true and {tap1} gives
// false. If the membership can't be read, the answer is unknown, since either could hold.
TEST_F(CheckerTest, NATUplinkOutcomes) {
  struct Case {
    std::string name;
    std::string uplink;
    core::Result<DefaultRoute> route;
    core::Result<BridgeMembership> bridge;
    std::string status, reason, detail;
  };
  const std::vector<Case> cases = {
      {"no uplink", "", DefaultRoute{"em0", true}, BridgeMembership{}, "not_applicable", "uplink_not_configured",
       "this node is not running managed-network NAT"},
      {"route failed", "em0", core::Error::New("route -n get default: exit status 1"), BridgeMembership{}, "unknown",
       "route_check_failed", "route -n get default: exit status 1"},
      {"no route", "em0", DefaultRoute{"", false}, BridgeMembership{}, "false", "no_default_route",
       "this node has no default route at all"},
      {"via uplink", "em0", DefaultRoute{"em0", true}, BridgeMembership{}, "true", "", ""},
      {"bridged uplink", "em0", DefaultRoute{"bridge0", true}, BridgeMembership{{"em0", "tap1"}, true}, "true", "",
       "default route is via \"bridge0\", a bridge with the configured uplink \"em0\" attached as a member"},
      {"bridge without uplink", "em0", DefaultRoute{"bridge0", true}, BridgeMembership{{"tap1"}, true}, "false",
       "uplink_mismatch",
       "default route is via \"bridge0\", not the configured uplink \"em0\"; \"bridge0\" is a bridge and does not "
       "have \"em0\" attached as a member"},
      {"other interface", "em0", DefaultRoute{"igb1", true}, BridgeMembership{}, "false", "uplink_mismatch",
       "default route is via \"igb1\", not the configured uplink \"em0\""},
      {"membership unreadable", "em0", DefaultRoute{"igb1", true}, core::Error::New("ifconfig igb1: exit status 1"),
       "unknown", "bridge_membership_unknown",
       "default route is via \"igb1\", not the configured uplink \"em0\"; cannot read \"igb1\"'s bridge membership "
       "to tell a bridged uplink from a mismatch: ifconfig igb1: exit status 1"},
  };
  // With this node as the lone member there are no peers to call, so the loop exercises the NAT
  // check by itself.
  raft_.Members({{"a", "x"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checker_.Uplink = c.uplink;
    route_.answer = c.route;
    bridges_.answer = c.bridge;
    ASSERT_FALSE(checker_.RunOnce(core::Context::Background()));
    // The uplink is the dependency in the key, so the first case reads
    // "nat_uplink_default_route///" and the rest share "nat_uplink_default_route//em0/", each pass
    // replacing the last result. The row is copied because the map from Rows() is gone after this
    // statement.
    const auto row = Rows()["nat_uplink_default_route//" + c.uplink + "/"];
    EXPECT_EQ(row.ObservedStatus, c.status);
    EXPECT_EQ(row.ReasonCode, c.reason);
    EXPECT_EQ(row.Detail, c.detail);
    EXPECT_EQ(row.LastObservedAt, clock_.Now());
  }
}

TEST_F(CheckerTest, TallydDownStoresTheNATRowAndLeavesThePeerRows) {
  PeerServer peer;
  raft_.Members({{"a", "x"}, {"b", peer.address}});
  ASSERT_FALSE(checker_.RunOnce(core::Context::Background()));
  const auto before = Rows()["peer_manager_rpc_succeeded//b/"];

  // Moves the clock so that a rewritten row would carry a new LastObservedAt. Equality with before
  // then proves that the peer row was left alone, and the new time on the NAT row proves that this
  // one was stored.
  clock_.Advance(60s);
  raft_.status = core::Error::New("connection refused");
  core::Error err = checker_.RunOnce(core::Context::Background());
  EXPECT_EQ(err.message(), "assumecheck: raft status: connection refused");
  auto rows = Rows();
  EXPECT_EQ(rows["peer_manager_rpc_succeeded//b/"], before);
  EXPECT_EQ(rows["nat_uplink_default_route///"].LastObservedAt, clock_.Now());
  // Still the one call from the first pass: without a member list there is no peer to ask.
  EXPECT_EQ(peer.service.hostStatsCalls.load(), 1);
}

TEST_F(CheckerTest, PassErrorsAreJoinedInOrder) {
  raft_.Members({{"a", "x"}});
  raft_.vms = core::Error::New("socket closed");
  // An exact match: the VM list is the one thing that fails here, and persisting still works.
  EXPECT_EQ(checker_.RunOnce(core::Context::Background()).message(), "assumecheck: listing VMs: socket closed");
  v1::ListVMsResponse inband;
  // This read succeeds but carries its error inside the response. It must be reported with the
  // same prefix as a failed read, not taken for an empty VM list.
  inband.set_error("raft: not ready");
  raft_.vms = inband;
  // The store's directory is a file now: persisting fails after the VM list did.
  std::filesystem::remove_all(dir_ + "/db");
  { std::ofstream(dir_ + "/db") << "x"; }
  core::Error err = checker_.RunOnce(core::Context::Background());
  // Both errors are reported, one to a line in the order they happened. Only the start is
  // compared, because the rest is the system's own wording for the failed write.
  EXPECT_EQ(err.message().rfind("assumecheck: listing VMs: raft: not ready\nassumecheck: persisting results: ", 0), 0u)
      << err.message();
}

}  // namespace
}  // namespace varnel::assumecheck
