/*
 * Follows SetVMConfig through a real Server: it reads the VM list, gets the owner's host figures
 * if something grows, applies the command and writes an audit line. Raft, the peer client and the
 * local host statistics are fakes that count or record their calls, so the tests can also tell
 * which steps were skipped. A follower forwards the request instead, and a VM owned by another
 * node has its figures fetched from there. Refusals arrive in the response's error field with an
 * ok status.
 */
#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/hoststats/hoststats.h"
#include "internal/manager/auth.h"
#include "internal/manager/convert.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace vm_config_test {

// The error text the fakes return when the node has lost, or does not have, the leadership.
const char kNotLeader[] = "raft: this node is not the leader";

// Records each peer call as text and returns a scripted answer. Both answers start out as
// failures, so a call that a test did not plan for cannot pass as a success. The " marked" suffix
// shows that the call carried the forwarded flag.
class Peers : public testing::UnscriptedPeerForwarder {
 public:
  std::vector<std::string> calls;
  core::Result<api::SetVMConfigResponse> setVMConfig = core::Error::New("down");
  core::Result<api::HostStatsResponse> hostStats = core::Error::New("down");
  std::optional<std::chrono::nanoseconds> statsRemaining;  // at the call: never more than its limit

  core::Result<api::SetVMConfigResponse> SetVMConfig(const PeerCall& c, const std::string& a,
                                                     const api::SetVMConfigRequest&) override {
    calls.push_back("SetVMConfig " + a + (c.forwarded ? " marked" : ""));
    return setVMConfig;
  }
  core::Result<api::HostStatsResponse> HostStats(const PeerCall& c, const std::string& a) override {
    calls.push_back("HostStats " + a + (c.forwarded ? " marked" : ""));
    // Read during the call, since the time left keeps shrinking and the context is gone once the
    // handler returns.
    statsRemaining = c.ctx.Remaining();
    return hostStats;
  }
};

rep::VMDefinition VM(const std::string& id, const std::string& node, uint32_t vcpus, uint64_t memory_mb,
                     rep::VMState state = rep::VM_STATE_RUNNING) {
  rep::VMDefinition vm;
  vm.set_id(id);
  vm.set_node_id(node);
  vm.set_vcpus(vcpus);
  vm.set_memory_mb(memory_mb);
  vm.set_desired_state(state);
  return vm;
}

// The server and the lambdas point into this object, so it must not move. As the last member, the
// server is destroyed first, while the fakes it points to still exist.
struct Fixture {
  testing::FakeRaftClient raft;
  Peers peers;
  std::vector<rep::Command> commands;
  int gathers = 0;
  v1::ApplyResponse applyAnswer;
  std::unique_ptr<Server> server;

  explicit Fixture(bool with_peers = true) {
    ServerDeps deps;
    deps.raft = &raft;
    deps.nodeID = "comb-a";
    // A null peers stands for a manager that has no way to reach other nodes.
    deps.peers = with_peers ? &peers : nullptr;
    // The local host has 8 CPUs and 16384 MB. gathers counts the readings, which shows whether a
    // request needed local figures at all.
    deps.hostStats = [this](const core::Context&) {
      ++gathers;
      hoststats::Snapshot s;
      s.CPU.Cores = 8;
      s.Mem.TotalBytes = 17179869184;
      return s;
    };
    server = NewServer(std::move(deps));
    // On comb-a the VMs other than vm-1 hold 4096 + 2048 = 6144 MB, leaving out the one being
    // deleted, so vm-1 may grow to 10240 MB.
    Lists({VM("vm-1", "comb-a", 2, 2048), VM("running", "comb-a", 2, 4096),
           VM("stopped", "comb-a", 1, 2048, rep::VM_STATE_STOPPED),
           VM("leaving", "comb-a", 4, 8192, rep::VM_STATE_DELETING), VM("far", "comb-c", 2, 2048)});
    // Answers with a VM built from the command itself, so the figures in the reply are those that
    // were sent to Raft. With an error set in applyAnswer no stored VM is returned. The list is
    // not updated, so later calls still see the VM at its old size.
    raft.apply = [this](const std::string& payload, std::chrono::nanoseconds) {
      rep::Command c;
      EXPECT_TRUE(c.ParseFromString(payload));
      commands.push_back(c);
      v1::ApplyResponse r = applyAnswer;
      if (r.error().empty()) {
        rep::VMDefinition vm = VM(c.set_vm_config().id(), "comb-a", c.set_vm_config().vcpus(),
                                  c.set_vm_config().memory_mb());
        r.set_result(vm.SerializeAsString());
      }
      return core::Result<v1::ApplyResponse>(r);
    };
  }
  // The lambda keeps its own copy of the vector, because the parameter is gone when the server
  // asks for the list.
  void Lists(std::vector<rep::VMDefinition> vms) {
    raft.listVMs = [vms] {
      v1::ListVMsResponse r;
      for (const auto& vm : vms) *r.add_vms() = vm;
      return core::Result<v1::ListVMsResponse>(r);
    };
  }
  // The answer and what the call wrote to standard error.
  std::pair<api::SetVMConfigResponse, std::string> Call(const std::string& id, uint32_t vcpus, uint64_t memory_mb) {
    managerrpc::CallContext call;
    // This key id is what the audit line later names after key=.
    call.values[std::string(kCallerAPIKeyIDKey)] = "key-ops";
    api::SetVMConfigRequest req;
    req.set_id(id);
    req.set_vcpus(vcpus);
    req.set_memory_mb(memory_mb);
    api::SetVMConfigResponse resp;
    ::testing::internal::CaptureStderr();
    // EXPECT carries on after a failure, so the capture begun above is still ended by
    // GetCapturedStderr.
    EXPECT_TRUE(server->SetVMConfig(call, req, &resp).ok());
    return {resp, ::testing::internal::GetCapturedStderr()};
  }
};

TEST(SetVMConfig, TheSixteenGiBHostTakesTenGiBAndNotOneMoreMB) {
  Fixture f;
  auto [refused, quiet] = f.Call("vm-1", 2, 10241);
  EXPECT_EQ(refused.error(),
            "memory_mb 10241 does not fit on node comb-a: it has 16384 MB of physical memory and 6144 MB is already "
            "committed to its other VMs, so at most 10240 MB is available to this VM");
  EXPECT_FALSE(refused.has_vm());
  EXPECT_EQ(quiet, "");
  EXPECT_TRUE(f.commands.empty());

  // Both figures grow and land exactly on the memory limit. The refused call before it left no
  // command, so this one is the first.
  auto [ok, audit] = f.Call("vm-1", 4, 10240);
  EXPECT_EQ(ok.error(), "");
  EXPECT_EQ(ok.vm().memory_mb(), 10240u);
  ASSERT_EQ(f.commands.size(), 1u);
  EXPECT_EQ(f.commands[0].set_vm_config().vcpus(), 4u);
  EXPECT_EQ(audit,
            "varnel: audit: SetVMConfig vm=vm-1 key=key-ops vcpus 2->4 memory_mb 2048->10240 (applies on next "
            "launch)\n");
  // One reading for each of the two growing calls: the figures are taken afresh and not kept from
  // the refused one.
  EXPECT_EQ(f.gathers, 2);

  auto [shrunk, line] = f.Call("vm-1", 1, 1024);  // nothing grows: no host figures asked
  EXPECT_EQ(shrunk.error(), "");
  EXPECT_EQ(f.gathers, 2);
  // The old figures are again 2 and 2048, because the fake list did not take over the previous
  // change.
  EXPECT_NE(line.find("vcpus 2->1 memory_mb 2048->1024"), std::string::npos) << line;
}

// An id missing from the list is not refused by the handler. It is applied without a capacity
// check, and the state machine's own error is returned.
TEST(SetVMConfig, UnknownIdMeetsTheStateMachineWithoutAnAuditLine) {
  Fixture f;
  f.applyAnswer.set_error("SetVMConfig: id \"ghost\" does not exist");
  auto [resp, err] = f.Call("ghost", 2, 4096);
  EXPECT_EQ(resp.error(), "SetVMConfig: id \"ghost\" does not exist");
  EXPECT_EQ(err, "");
  EXPECT_EQ(f.commands.size(), 1u);
  EXPECT_EQ(f.gathers, 0);

  // Found but the apply answered nothing stored: no line either when the apply fails.
  f.applyAnswer.set_error("SetVMConfig: vcpus must be between 1 and 16");
  // Memory shrinks and vCPUs stay at 2, so no capacity check stands in the way and the failure can
  // only come from the apply.
  auto [bad, none] = f.Call("vm-1", 2, 1024);
  EXPECT_EQ(none, "");
}

TEST(SetVMConfig, AFollowerSendsTheWholeRequestAndALaterHintPassesThrough) {
  Fixture f;
  // The list itself fails here, so the node learns that it is not the leader before it has looked
  // at the VM.
  f.raft.listVMs = [] {
    v1::ListVMsResponse r;
    r.set_error(kNotLeader);
    r.set_leader_hint("10.0.0.1:7000");
    return core::Result<v1::ListVMsResponse>(r);
  };
  api::SetVMConfigResponse leaders;
  leaders.mutable_vm()->set_id("vm-1");
  f.peers.setVMConfig = leaders;
  auto [forwarded, e1] = f.Call("vm-1", 2, 4096);
  // The leader's reply must come back unchanged, which comparing the serialized bytes checks for
  // all fields at once. The hint's port 7000 is turned into 17700 for the peer call.
  EXPECT_EQ(forwarded.SerializeAsString(), leaders.SerializeAsString());
  EXPECT_EQ(f.peers.calls, std::vector<std::string>{"SetVMConfig 10.0.0.1:17700 marked"});

  f.peers.setVMConfig = core::Error::New("connection refused");
  auto [failed, e2] = f.Call("vm-1", 2, 4096);
  // When forwarding fails too, the error gives both reasons and the hint is still returned, so the
  // client can try the leader itself.
  EXPECT_EQ(failed.error(), "reading VM placement: raft: this node is not the leader (forwarding to leader hint "
                            "\"10.0.0.1:7000\" also failed: connection refused)");
  EXPECT_EQ(failed.leader_hint(), "10.0.0.1:7000");
  EXPECT_TRUE(f.commands.empty());

  // Here the list succeeds and leadership is lost only at the apply. The request is then not
  // forwarded: the error and the new hint go straight to the client, with no audit line. Shrinking
  // keeps host figures out of the test.
  Fixture g;
  g.applyAnswer.set_error(kNotLeader);
  g.applyAnswer.set_leader_hint("10.0.0.2:7000");
  auto [moved, e3] = g.Call("vm-1", 1, 1024);
  EXPECT_EQ(moved.error(), kNotLeader);
  EXPECT_EQ(moved.leader_hint(), "10.0.0.2:7000");
  EXPECT_TRUE(g.peers.calls.empty());
  EXPECT_EQ(e3, "");
}

TEST(SetVMConfig, ARemoteOwnersFiguresComeFromItsKeeperdWithinThreeSeconds) {
  Fixture f;
  // The owner's address is looked up among the servers in the Raft status, so comb-c has to be
  // listed there.
  f.raft.status = [] {
    v1::StatusResponse st;
    auto* m = st.add_servers();
    m->set_id("comb-c");
    m->set_address("10.0.0.3:7000");
    return core::Result<v1::StatusResponse>(st);
  };
  api::HostStatsResponse stats;
  stats.mutable_cpu()->set_cores(4);
  stats.mutable_mem()->set_total_bytes(8589934592);
  f.peers.hostStats = stats;
  auto [refused, e1] = f.Call("far", 6, 2048);
  // 6 vCPUs would fit the 8 of the local host. The refusal names 4, so the owner's figures were
  // used, and gathers stays 0.
  EXPECT_EQ(refused.error(), "vcpus 6 exceeds the 4 logical CPUs on node comb-c; choose at most 4");
  EXPECT_EQ(f.peers.calls, std::vector<std::string>{"HostStats 10.0.0.3:17700"});
  ASSERT_TRUE(f.peers.statsRemaining.has_value());
  // Only an upper bound is checked, since some of the three seconds may have passed before the
  // fake reads it.
  EXPECT_LE(*f.peers.statsRemaining, std::chrono::seconds(3));
  EXPECT_EQ(f.gathers, 0);

  f.peers.hostStats = core::Error::New("deadline exceeded");
  // vCPUs go from 2 to 3, which 4 CPUs would allow. The change is refused only because the figures
  // could not be read: a growth that cannot be checked is not saved.
  auto [unread, e2] = f.Call("far", 3, 2048);
  EXPECT_EQ(unread.error(), "cannot verify host capacity on node comb-c, so the change was not saved: reading host "
                            "stats from node comb-c: deadline exceeded");

  // With no servers in the status the owner has no address, and the request fails under the same
  // "cannot verify" prefix.
  f.raft.status = [] { return core::Result<v1::StatusResponse>(v1::StatusResponse()); };
  auto [stranger, e3] = f.Call("far", 3, 2048);
  EXPECT_EQ(stranger.error(), "cannot verify host capacity on node comb-c, so the change was not saved: node comb-c is "
                              "not a member of this Colony");

  Fixture lone(false);
  auto [alone, e4] = lone.Call("far", 3, 2048);
  EXPECT_EQ(alone.error(), "cannot verify host capacity on node comb-c, so the change was not saved: node comb-c is "
                           "remote and this manager has no peer client");
  EXPECT_TRUE(lone.commands.empty());
}

// An empty node_id means that no host owns the VM yet, so there is nothing to measure against.
// Even 16 vCPUs and 1048576 MB, far more than the fake host has, are applied without a reading.
TEST(SetVMConfig, AnUnplacedVMIsResizedUnchecked) {
  Fixture f;
  f.Lists({VM("vm-1", "", 1, 512)});
  auto [resp, line] = f.Call("vm-1", 16, 1 << 20);
  EXPECT_EQ(resp.error(), "");
  EXPECT_EQ(f.gathers, 0);
  EXPECT_EQ(f.commands.size(), 1u);
}

}  // namespace vm_config_test
}  // namespace varnel::manager
