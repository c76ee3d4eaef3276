/*
 * Checks the network calls of the manager server with fakes for raft, the peer forwarder and the
 * host's interfaces. Fixture wires the fakes into a server; a test scripts their answers, makes a
 * call, then looks at the response and at what the fakes recorded. The write tests cover the
 * command sent to raft, its time limit and the forward to the leader when raft names one. The read
 * tests cover where bridge states come from, and which reads are forwarded and which stay on this
 * node.
 */
#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/manager/convert.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace network_handlers_test {

const char kNotLeader[] = "raft: this node is not the leader";

// A forwarder that records what it was sent and answers as told.
class Peers : public testing::UnscriptedPeerForwarder {
 public:
  // addresses, marked and remaining grow by one entry in each call, so the same index in all three
  // describes the same forward.
  std::vector<std::string> addresses;
  std::vector<bool> marked;
  // Fails unless a test sets it, so a test that forwards without scripting an answer sees a failed
  // forward and not an empty success.
  core::Result<api::CreateNetworkResponse> createAnswer = core::Error::New("rpc error: code = Unavailable desc = down");
  core::Result<api::ListNetworksResponse> listAnswer = core::Error::New("unused");

  core::Result<api::CreateNetworkResponse> CreateNetwork(const PeerCall& call, const std::string& address,
                                                         const api::CreateNetworkRequest& request) override {
    addresses.push_back(address);
    marked.push_back(call.forwarded);
    // Taken at the moment of the call, because the time left keeps shrinking and could not be
    // measured afterwards.
    remaining.push_back(call.ctx.Remaining());
    sent = request;
    return createAnswer;
  }
  core::Result<api::ListNetworksResponse> ListNetworks(const PeerCall& call, const std::string& address) override {
    addresses.push_back(address);
    marked.push_back(call.forwarded);
    remaining.push_back(call.ctx.Remaining());
    return listAnswer;
  }
  api::CreateNetworkRequest sent;
  std::vector<std::optional<std::chrono::nanoseconds>> remaining;  // the forward's time left as it went
};

class FakeVLAN : public VLANStatus {
 public:
  std::map<std::string, core::Result<Interface>> answers;
  core::Result<Interface> InterfaceStatus(const core::Context&, const std::string& name) override {
    auto it = answers.find(name);
    // A name nobody scripted gets a default Interface and no error; a lookup failure has to be put
    // into answers explicitly.
    return it == answers.end() ? core::Result<Interface>(Interface{}) : it->second;
  }
};

// server is declared last and so destroyed first, while the fakes it points to are still alive.
// Keep it after them.
struct Fixture {
  testing::FakeRaftClient raft;
  Peers peers;
  FakeVLAN vlan;
  std::vector<std::string> payloads;
  std::unique_ptr<Server> server;

  // Each switch passes a null pointer for the part a node may lack. An empty port leaves the
  // choice to the server, which then uses 17700, as the follower read test shows.
  explicit Fixture(bool with_peers = true, bool with_vlan = false, std::string port = "") {
    ServerDeps deps;
    deps.raft = &raft;
    deps.nodeID = "comb-b";
    deps.peerKeeperdPort = std::move(port);
    deps.peers = with_peers ? &peers : nullptr;
    deps.vlan = with_vlan ? &vlan : nullptr;
    server = NewServer(std::move(deps));
  }
  void ApplyAnswers(v1::ApplyResponse answer) {
    // The answer is captured by value and outlives the caller's copy. The lambda also holds this,
    // so a Fixture must stay where it was built.
    raft.apply = [this, answer](const std::string& payload, std::chrono::nanoseconds) {
      payloads.push_back(payload);
      return core::Result<v1::ApplyResponse>(answer);
    };
  }
};

v1::ApplyResponse NotLeader(const std::string& hint) {
  v1::ApplyResponse r;
  r.set_error(kNotLeader);
  r.set_leader_hint(hint);
  return r;
}

// bridge_status is set on purpose although it is no part of the stored definition: one test checks
// that it does not come back from a local write, another that a forward still carries it.
api::CreateNetworkRequest NetRequest() {
  api::CreateNetworkRequest req;
  req.mutable_network()->set_id("net-1");
  req.mutable_network()->set_vlan_id(40);
  req.mutable_network()->set_bridge_status("up");
  req.set_timeout_ms(1500);
  return req;
}

TEST(CreateNetwork, OnTheLeaderAnswersTheStoredRecordAndSendsTheConvertedCommand) {
  Fixture f;
  v1::NetworkDefinition stored;
  stored.set_id("net-1");
  stored.set_vlan_id(40);
  stored.set_bridge_name("bridge40");
  v1::ApplyResponse ok;
  // A successful apply returns the stored record in serialised form. bridge_name appears only in
  // this record, so finding it in the response proves that the answer comes from the store and not
  // from the request.
  ok.set_result(stored.SerializeAsString());
  std::chrono::nanoseconds timeout{};
  // Scripted by hand instead of through ApplyAnswers, because this test also needs the time limit
  // that was passed on.
  f.raft.apply = [&](const std::string& payload, std::chrono::nanoseconds t) {
    f.payloads.push_back(payload);
    timeout = t;
    return core::Result<v1::ApplyResponse>(ok);
  };
  api::CreateNetworkResponse resp;
  ASSERT_TRUE(f.server->CreateNetwork({}, NetRequest(), &resp).ok());
  EXPECT_EQ(resp.network().bridge_name(), "bridge40");
  // The request said "up", but the stored record has no such value, and a write does not ask the
  // host for one.
  EXPECT_EQ(resp.network().bridge_status(), "");
  EXPECT_EQ(resp.error(), "");
  EXPECT_EQ(resp.leader_hint(), "");
  EXPECT_EQ(timeout, std::chrono::milliseconds(1500));
  ASSERT_EQ(f.payloads.size(), 1u);
  v1::Command cmd;
  ASSERT_TRUE(cmd.ParseFromString(f.payloads[0]));
  EXPECT_EQ(cmd.create_network().network().id(), "net-1");
  EXPECT_EQ(cmd.create_network().network().vlan_id(), 40u);
  EXPECT_TRUE(f.peers.addresses.empty());
}

TEST(CreateNetwork, ZeroTimeoutMeansSixSeconds) {
  Fixture f;
  std::chrono::nanoseconds timeout{};
  f.raft.apply = [&](const std::string&, std::chrono::nanoseconds t) {
    timeout = t;
    return core::Result<v1::ApplyResponse>(NotLeader(""));
  };
  api::CreateNetworkRequest req = NetRequest();
  req.set_timeout_ms(0);
  api::CreateNetworkResponse resp;
  ASSERT_TRUE(f.server->CreateNetwork({}, req, &resp).ok());
  // The limit is checked on the call to raft, so the default has already been filled in by then
  // and raft is not handed a zero.
  EXPECT_EQ(timeout, std::chrono::seconds(6));
}

// The write rule's outcomes on a follower, by what the forward does.
TEST(CreateNetwork, FollowerForwardsOnceAndAnswersTheLeaderOrTheSuffix) {
  struct Case {
    const char* name;
    bool with_peers;
    bool forward_ok;
    std::string want_error;
    size_t want_forwards;
  };
  // A failed forward keeps the original refusal in front and adds the quoted hint and the
  // forward's own error, so the caller sees both reasons.
  const std::string failed = std::string(kNotLeader) +
                             " (forwarding to leader hint \"10.0.0.1:17600\" also failed: rpc error: code = "
                             "Unavailable desc = down)";
  const Case cases[] = {
      {"forward answers", true, true, "CreateNetwork: id \"net-1\" already exists", 1},
      {"forward fails", true, false, failed, 1},
      {"no forwarder", false, false, kNotLeader, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.with_peers, false, "17800");
    f.ApplyAnswers(NotLeader("10.0.0.1:17600"));
    if (c.forward_ok) {
      api::CreateNetworkResponse leader;
      // A refusal by the leader is still an answered forward. It replaces the local result whole,
      // which is why the hint expected below is empty in this row.
      leader.set_error("CreateNetwork: id \"net-1\" already exists");
      f.peers.createAnswer = leader;
    }
    api::CreateNetworkResponse resp;
    ASSERT_TRUE(f.server->CreateNetwork({}, NetRequest(), &resp).ok());
    EXPECT_EQ(resp.error(), c.want_error);
    EXPECT_EQ(resp.leader_hint(), c.forward_ok ? "" : "10.0.0.1:17600");
    ASSERT_EQ(f.peers.addresses.size(), c.want_forwards);
    if (c.want_forwards == 1) {
      EXPECT_EQ(f.peers.addresses[0], "10.0.0.1:17800");
      EXPECT_TRUE(f.peers.marked[0]);
      // The caller's request goes unchanged, bridge_status and all.
      EXPECT_EQ(f.peers.sent.SerializeAsString(), NetRequest().SerializeAsString());
    }
  }
}

// A leader cut off in the middle of a forward never answers: the forward waits at most the
// write's commit limit and a margin (a read: tallyd's 6 s and the margin), and never past the
// caller's own deadline.
TEST(CreateNetwork, AForwardWaitsNoLongerThanTheCommitLimitAndAMarginNorPastTheCallersDeadline) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    uint32_t timeout_ms;
    std::optional<milliseconds> caller;  // the caller's own deadline, from now
    bool read;
    milliseconds want;  // the forward's time left, at most
  };
  // The write rows add the margin to the request's limit, with 0 standing for six seconds. In the
  // fourth row the caller's 3000 ms must be sooner than 1500 ms plus kForwardMargin; with a
  // smaller margin the row would no longer show that the caller's deadline wins.
  const Case cases[] = {
      {"the request's limit", 1500, std::nullopt, false, milliseconds(1500) + kForwardMargin},
      {"tallyd's default", 0, std::nullopt, false, seconds(6) + kForwardMargin},
      {"a long limit", 120000, std::nullopt, false, seconds(120) + kForwardMargin},
      {"the caller's sooner deadline", 1500, milliseconds(3000), false, milliseconds(3000)},
      {"a read", 0, std::nullopt, true, seconds(6) + kForwardMargin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.ApplyAnswers(NotLeader("10.0.0.1:17600"));
    v1::ListNetworksResponse follower;
    follower.set_error(kNotLeader);
    follower.set_leader_hint("10.0.0.1:17600");
    // Both the write and the read are scripted in each row, and c.read picks which one runs.
    f.raft.listNetworks = [follower] { return core::Result<v1::ListNetworksResponse>(follower); };
    managerrpc::CallContext call;
    core::CancelFunc cancel;
    // Without this the call has no deadline of its own, so the value found in remaining must have
    // been added by the forward.
    if (c.caller) std::tie(call.ctx, cancel) = core::WithTimeout(core::Context(), *c.caller);
    if (c.read) {
      api::ListNetworksResponse resp;
      ASSERT_TRUE(f.server->ListNetworks(call, {}, &resp).ok());
    } else {
      api::CreateNetworkRequest req = NetRequest();
      req.set_timeout_ms(c.timeout_ms);
      api::CreateNetworkResponse resp;
      ASSERT_TRUE(f.server->CreateNetwork(call, req, &resp).ok());
    }
    ASSERT_EQ(f.peers.remaining.size(), 1u);
    ASSERT_TRUE(f.peers.remaining[0].has_value());
    EXPECT_LE(*f.peers.remaining[0], c.want);
    // The lower bound shows that the forward gets nearly its whole limit; the second of slack
    // covers the time spent before the fake reads it.
    EXPECT_GT(*f.peers.remaining[0], c.want - seconds(1));
  }
}

// A transport failure carries no leader hint, so there is nowhere to forward to even though a
// forwarder is configured.
TEST(CreateNetwork, UnreachableTallydIsNotForwarded) {
  Fixture f;
  f.raft.apply = [](const std::string&, std::chrono::nanoseconds) {
    return core::Result<v1::ApplyResponse>(core::Error::New("rpc error: code = Unavailable desc = no socket"));
  };
  api::CreateNetworkResponse resp;
  ASSERT_TRUE(f.server->CreateNetwork({}, NetRequest(), &resp).ok());
  EXPECT_EQ(resp.error(), "rpc error: code = Unavailable desc = no socket");
  EXPECT_EQ(resp.leader_hint(), "");
  EXPECT_TRUE(f.peers.addresses.empty());
}

TEST(DeleteAndRename, BuildTheirCommandsAndPassRefusalsUnchanged) {
  Fixture f;
  v1::ApplyResponse refused;
  // The refusal has no leader hint, so it is final and passes through without a forward.
  refused.set_error("SetNetworkName: id \"x\" does not exist");
  f.ApplyAnswers(refused);
  api::SetNetworkNameRequest rename;
  rename.set_id("x");
  rename.set_name("lan");
  api::SetNetworkNameResponse rr;
  ASSERT_TRUE(f.server->SetNetworkName({}, rename, &rr).ok());
  EXPECT_EQ(rr.error(), "SetNetworkName: id \"x\" does not exist");
  api::DeleteNetworkRequest del;
  del.set_id("x");
  api::DeleteNetworkResponse dr;
  ASSERT_TRUE(f.server->DeleteNetwork({}, del, &dr).ok());
  // Both calls share one fake, so the payloads stand in call order: the rename first, then the
  // delete.
  ASSERT_EQ(f.payloads.size(), 2u);
  v1::Command a, b;
  ASSERT_TRUE(a.ParseFromString(f.payloads[0]));
  ASSERT_TRUE(b.ParseFromString(f.payloads[1]));
  EXPECT_EQ(a.set_network_name().name(), "lan");
  EXPECT_EQ(b.delete_network().id(), "x");
}

// Builds four networks: "up", "down" and "absent" with bridge names br-up, br-down and br-absent,
// then "failing" without a bridge name. Tests rely on this order when they index the response.
v1::ListNetworksResponse ThreeNetworks() {
  v1::ListNetworksResponse list;
  for (const char* id : {"up", "down", "absent"}) {
    auto* n = list.add_networks();
    n->set_id(id);
    n->set_bridge_name(std::string("br-") + id);
  }
  auto* failing = list.add_networks();
  failing->set_id("failing");
  return list;
}

TEST(ListNetworks, BridgeStatusFromThisHost) {
  Fixture f(true, true);
  f.raft.listNetworks = [] { return core::Result<v1::ListNetworksResponse>(ThreeNetworks()); };
  // The first value is exists, the second is up. {true, false} therefore reads "down", while
  // {false, false} reads "unknown", because a bridge that is not there has no state.
  f.vlan.answers.emplace("br-up", VLANStatus::Interface{true, true});
  f.vlan.answers.emplace("br-down", VLANStatus::Interface{true, false});
  f.vlan.answers.emplace("br-absent", VLANStatus::Interface{false, false});
  v1::NetworkDefinition failing;
  failing.set_id("failing");
  // "failing" has no stored bridge name, so the key must come from resolveBridgeName, just as the
  // server looks it up.
  f.vlan.answers.emplace(resolveBridgeName(failing), core::Error::New("ifconfig: boom"));
  api::ListNetworksResponse resp;
  ASSERT_TRUE(f.server->ListNetworks({}, {}, &resp).ok());
  ASSERT_EQ(resp.networks_size(), 4);
  EXPECT_EQ(resp.networks(0).bridge_status(), "up");
  EXPECT_EQ(resp.networks(1).bridge_status(), "down");
  EXPECT_EQ(resp.networks(2).bridge_status(), "unknown");
  EXPECT_EQ(resp.networks(3).bridge_status(), "unknown");

  // The same networks on a node without interface lookup: even the one that read "up" above is now
  // "unknown".
  Fixture novlan;
  novlan.raft.listNetworks = [] { return core::Result<v1::ListNetworksResponse>(ThreeNetworks()); };
  api::ListNetworksResponse r2;
  ASSERT_TRUE(novlan.server->ListNetworks({}, {}, &r2).ok());
  EXPECT_EQ(r2.networks(0).bridge_status(), "unknown");
}

TEST(ListNetworks, FollowerForwardsTheReadAndAnswersTheLeaderUnchanged) {
  Fixture f;
  f.raft.listNetworks = [] {
    v1::ListNetworksResponse r;
    r.set_error(kNotLeader);
    // An IPv6 hint keeps its brackets and only the last part is swapped, so [fd00::1]:17600
    // becomes [fd00::1]:17700.
    r.set_leader_hint("[fd00::1]:17600");
    return core::Result<v1::ListNetworksResponse>(r);
  };
  api::ListNetworksResponse leader;
  // This fixture has no interface lookup, so a state worked out here would be "unknown". The "up"
  // that comes back can only be the leader's.
  leader.add_networks()->set_bridge_status("up");
  f.peers.listAnswer = leader;
  api::ListNetworksResponse resp;
  ASSERT_TRUE(f.server->ListNetworks({}, {}, &resp).ok());
  EXPECT_EQ(resp.SerializeAsString(), leader.SerializeAsString());
  ASSERT_EQ(f.peers.addresses.size(), 1u);
  EXPECT_EQ(f.peers.addresses[0], "[fd00::1]:17700");
}

TEST(GetLocalNetworkBridgeStatus, OwnReplicaOnly) {
  Fixture f(true, true);
  // Only the local read is scripted, since the handler must answer from this node's replica
  // without turning to the leader.
  f.raft.listNetworksLocal = [] { return core::Result<v1::ListNetworksResponse>(ThreeNetworks()); };
  f.vlan.answers.emplace("br-up", VLANStatus::Interface{true, true});
  api::GetLocalNetworkBridgeStatusRequest req;
  req.set_network_id("up");
  api::GetLocalNetworkBridgeStatusResponse resp;
  ASSERT_TRUE(f.server->GetLocalNetworkBridgeStatus({}, req, &resp).ok());
  EXPECT_EQ(resp.bridge_status(), "up");
  req.set_network_id("net\"9");
  // A fresh response is needed, because the handler sets only the error here and would leave the
  // earlier "up" in a reused one.
  api::GetLocalNetworkBridgeStatusResponse missing;
  ASSERT_TRUE(f.server->GetLocalNetworkBridgeStatus({}, req, &missing).ok());
  EXPECT_EQ(missing.error(), "network_id \"net\\\"9\" not found on this node's local FSM view");
  EXPECT_TRUE(f.peers.addresses.empty());
}

TEST(GetNetworkTeardownStatus, WithoutAReconciler) {
  Fixture f;
  api::GetNetworkTeardownStatusRequest req;
  req.set_network_id("net-1");
  api::GetNetworkTeardownStatusResponse resp;
  ASSERT_TRUE(f.server->GetNetworkTeardownStatus({}, req, &resp).ok());
  EXPECT_EQ(resp.error(), "this node has no reconciler configured");
  // An error leaves present at its default, so false alone does not say that the teardown is
  // finished.
  EXPECT_FALSE(resp.present());
}

}  // namespace network_handlers_test
}  // namespace varnel::manager
