/*
 * Runs the real Server handlers against a scripted raft client and a peer forwarder that records
 * its calls. A test scripts the raft answers through Fixture, calls a handler, then compares the
 * response with what was submitted, read or forwarded. Scripts stay in force until replaced, while
 * the recorded lists keep growing, so tests that need clean counts build a new Fixture. Several
 * checks compare serialized bytes, which also catches a field that was set but should not have
 * been.
 */
#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/manager/convert.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace vm_handlers_test {

using namespace std::chrono_literals;

// Serves both as the scripted refusal and as the start of the expected error texts, so the tests
// show that the original words survive a failed forward.
const char kNotLeader[] = "raft: this node is not the leader";

// Records every forwarded call; each answers as the test sets it, else fails like a dead peer.
class Peers : public testing::UnscriptedPeerForwarder {
 public:
  // Stays empty when nothing was forwarded, which several tests check.
  std::vector<std::string> calls;  // "<operation> <address> <marked>"
  core::Result<api::CreateVMResponse> createVM = core::Error::New("rpc error: code = Unavailable desc = down");
  core::Result<api::GetVMResponse> getVM = core::Error::New("rpc error: code = Unavailable desc = down");
  core::Result<api::MigrateVMResponse> migrateVM = core::Error::New("rpc error: code = Unavailable desc = down");
  core::Result<api::RenameVMIdentityResponse> renameVM = core::Error::New("rpc error: code = Unavailable desc = down");
  // GetVM is forwarded by id and not as a request, so the id is kept here for the test to check.
  std::string getVMID;

  // "marked" records that call.forwarded was set, the sign to the receiver that this request has
  // already been passed on by a peer.
  void Note(const char* op, const PeerCall& call, const std::string& address) {
    calls.push_back(std::string(op) + " " + address + (call.forwarded ? " marked" : " unmarked"));
  }
  // The four overrides note the call before answering, so an attempt is recorded even when the
  // scripted answer is an error. Operations not overridden fall through to the base class.
  core::Result<api::CreateVMResponse> CreateVM(const PeerCall& c, const std::string& a,
                                               const api::CreateVMRequest&) override {
    Note("CreateVM", c, a);
    return createVM;
  }
  core::Result<api::GetVMResponse> GetVM(const PeerCall& c, const std::string& a, const std::string& id) override {
    Note("GetVM", c, a);
    getVMID = id;
    return getVM;
  }
  core::Result<api::MigrateVMResponse> MigrateVM(const PeerCall& c, const std::string& a,
                                                 const api::MigrateVMRequest&) override {
    Note("MigrateVM", c, a);
    return migrateVM;
  }
  core::Result<api::RenameVMIdentityResponse> RenameVMIdentity(const PeerCall& c, const std::string& a,
                                                               const api::RenameVMIdentityRequest&) override {
    Note("RenameVMIdentity", c, a);
    return renameVM;
  }
};

// Owns the fakes and the Server that points at them. The server is declared last so that it is
// destroyed first, while raft and peers still exist. The scripts capture this, so a Fixture must
// stay where it was built.
struct Fixture {
  testing::FakeRaftClient raft;
  Peers peers;
  std::vector<rep::Command> commands;
  std::vector<std::chrono::nanoseconds> timeouts;
  std::vector<std::string> reads;
  std::unique_ptr<Server> server;

  // Builds the node comb-b. Passing false leaves the Server with a null peer client, the setup in
  // which nothing can be forwarded.
  explicit Fixture(bool with_peers = true) {
    ServerDeps deps;
    deps.raft = &raft;
    deps.nodeID = "comb-b";
    deps.peers = with_peers ? &peers : nullptr;
    server = NewServer(std::move(deps));
    // A default so that plain write tests need no script: submissions return vm-1 as stored. Reads
    // have no such default, and tests that expect one call Reads first.
    Applies(Stored(Owned("vm-1", "comb-a", "comb-b")));
  }
  // Every submission answers `answer`; the commands are kept decoded.
  void Applies(v1::ApplyResponse answer) {
    // The answer is captured by value because the lambda outlives this call. Calling Applies again
    // replaces the script but keeps the commands recorded so far.
    raft.apply = [this, answer](const std::string& payload, std::chrono::nanoseconds timeout) {
      rep::Command c;
      // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
      // return one.
      EXPECT_TRUE(c.ParseFromString(payload));
      commands.push_back(c);
      timeouts.push_back(timeout);
      return core::Result<v1::ApplyResponse>(answer);
    };
  }
  // Sets the answer to later GetVM reads, whatever the id, and records the ids asked for. An empty
  // reads list therefore shows that a handler refused or submitted without reading.
  void Reads(v1::GetVMResponse answer) {
    raft.getVM = [this, answer](const std::string& id) {
      reads.push_back(id);
      return core::Result<v1::GetVMResponse>(answer);
    };
  }
  // Sets a network_id so that the Cloudflare check passes, and a hostname the tests' requests do
  // not put in a VM, so finding it in a response or command shows the stored record was used.
  static rep::VMDefinition Owned(const std::string& id, const std::string& node, const std::string& replica) {
    rep::VMDefinition vm;
    vm.set_id(id);
    vm.set_node_id(node);
    vm.set_replica_node_id(replica);
    vm.set_network_id("net-1");
    vm.set_cloudflare_hostname("app.example.com");
    return vm;
  }
  // Puts the serialized record in result, where the handlers decode it. Taking the base Message
  // type lets the rename test store its own result type the same way.
  static v1::ApplyResponse Stored(const google::protobuf::Message& record) {
    v1::ApplyResponse r;
    r.set_result(record.SerializeAsString());
    return r;
  }
  // A follower's refusal: the error together with the address to try next.
  static v1::ApplyResponse NotLeader(const std::string& hint) {
    v1::ApplyResponse r;
    r.set_error(kNotLeader);
    r.set_leader_hint(hint);
    return r;
  }
  static v1::GetVMResponse Found(const rep::VMDefinition& vm) {
    v1::GetVMResponse r;
    *r.mutable_vm() = vm;
    // Has to be set explicitly. A default GetVMResponse has found false, and the tests use exactly
    // that for a missing VM.
    r.set_found(true);
    return r;
  }
};

// Sends the seven plain writes through one Fixture, so the position in commands and timeouts
// follows the order of the calls below.
TEST(VMWrites, EachBuildsItsCommandWithTheRequestsLimit) {
  Fixture f;
  const managerrpc::CallContext call;
  api::CreateVMRequest create;
  create.mutable_vm()->set_id("vm-1");
  create.mutable_vm()->set_vcpus(2);
  api::CreateVMResponse created;
  ASSERT_TRUE(f.server->CreateVM(call, create, &created).ok());
  EXPECT_EQ(created.vm().id(), "vm-1");
  EXPECT_EQ(created.vm().cloudflare_hostname(), "app.example.com");  // the stored record, not the request
  EXPECT_EQ(created.error(), "");

  api::UpdateVMRequest update;
  update.mutable_vm()->set_id("vm-1");
  // The one explicit limit in this test; the create above leaves timeout_ms at 0 to show the
  // default.
  update.set_timeout_ms(1500);
  api::UpdateVMResponse updated;
  ASSERT_TRUE(f.server->UpdateVM(call, update, &updated).ok());
  api::DeleteVMRequest del;
  del.set_id("vm-1");
  api::DeleteVMResponse deleted;
  ASSERT_TRUE(f.server->DeleteVM(call, del, &deleted).ok());
  api::SetVMFirewallPausedRequest pause;
  pause.set_id("vm-1");
  pause.set_paused(true);
  api::SetVMFirewallPausedResponse paused;
  ASSERT_TRUE(f.server->SetVMFirewallPaused(call, pause, &paused).ok());
  api::SetVMFirewallRulesRequest rules;
  rules.set_id("vm-1");
  rules.add_firewall_rules()->set_priority(443);
  api::SetVMFirewallRulesResponse ruled;
  ASSERT_TRUE(f.server->SetVMFirewallRules(call, rules, &ruled).ok());
  api::SetVMDesiredStateRequest state;
  state.set_id("vm-1");
  state.set_desired_state(static_cast<api::VMState>(7));  // undeclared values pass as they are
  api::SetVMDesiredStateResponse stated;
  ASSERT_TRUE(f.server->SetVMDesiredState(call, state, &stated).ok());
  api::SetVMCloudflareExposureRequest clear;  // clearing reads nothing
  clear.set_id("vm-1");
  // Sent along with an empty hostname to show that clearing does not drop the port.
  clear.set_port(8080);
  api::SetVMCloudflareExposureResponse cleared;
  ASSERT_TRUE(f.server->SetVMCloudflareExposure(call, clear, &cleared).ok());

  // ASSERT, because the indexed checks below would run past the end of a shorter list.
  ASSERT_EQ(f.commands.size(), 7u);
  EXPECT_EQ(f.commands[0].create_vm().vm().vcpus(), 2u);
  EXPECT_EQ(f.commands[1].update_vm().vm().id(), "vm-1");
  EXPECT_EQ(f.commands[2].delete_vm().id(), "vm-1");
  EXPECT_TRUE(f.commands[3].set_vm_firewall_paused().paused());
  EXPECT_EQ(f.commands[4].set_vm_firewall_rules().firewall_rules(0).priority(), 443);
  EXPECT_EQ(f.commands[5].set_vm_desired_state().desired_state(), 7);
  EXPECT_EQ(f.commands[6].set_vm_cloudflare_exposure().hostname(), "");
  EXPECT_EQ(f.commands[6].set_vm_cloudflare_exposure().port(), 8080u);
  // Create gave no limit and gets six seconds; update gave 1500 and gets 1500 ms.
  EXPECT_EQ(f.timeouts[0], 6s);
  EXPECT_EQ(f.timeouts[1], 1500ms);
  // No read was scripted, and none was made, not even for the exposure change.
  EXPECT_TRUE(f.reads.empty());
}

// Takes one refused create through three endings: the leader answers, the leader is unreachable,
// and there is no peer client at all.
TEST(VMWrites, AFollowerForwardsOnceAndKeepsItsOwnAnswerWhenThatFails) {
  Fixture f;
  f.Applies(Fixture::NotLeader("10.0.0.1:7000"));
  api::CreateVMResponse leaders;
  // The leader's answer is itself an error with a hint of its own, so the byte comparison below
  // fails if the follower mixes in any of its own fields.
  leaders.set_error("CreateVM: id \"vm-1\" already exists");
  leaders.set_leader_hint("from-leader");
  f.peers.createVM = leaders;
  api::CreateVMRequest req;
  req.mutable_vm()->set_id("vm-1");
  api::CreateVMResponse got;
  ASSERT_TRUE(f.server->CreateVM({}, req, &got).ok());
  EXPECT_EQ(got.SerializeAsString(), leaders.SerializeAsString());
  // The hint names port 7000, but the call goes to 17700: the host is kept and the port replaced.
  // One entry shows there was no retry.
  EXPECT_EQ(f.peers.calls, std::vector<std::string>{"CreateVM 10.0.0.1:17700 marked"});

  f.peers.createVM = core::Error::New("rpc error: code = Unavailable desc = down");
  api::CreateVMResponse failed;
  ASSERT_TRUE(f.server->CreateVM({}, req, &failed).ok());
  // The refusal comes first and the forwarding failure is added in brackets, so the caller sees
  // both reasons and still gets the hint.
  EXPECT_EQ(failed.error(), std::string(kNotLeader) +
                                " (forwarding to leader hint \"10.0.0.1:7000\" also failed: rpc error: code = "
                                "Unavailable desc = down)");
  EXPECT_EQ(failed.leader_hint(), "10.0.0.1:7000");
  EXPECT_FALSE(failed.has_vm());

  Fixture lone(false);
  lone.Applies(Fixture::NotLeader("10.0.0.1:7000"));
  api::CreateVMResponse alone;
  ASSERT_TRUE(lone.server->CreateVM({}, req, &alone).ok());
  // No forward was tried, so the refusal has nothing added to it. The hint is still passed on for
  // the caller to use.
  EXPECT_EQ(alone.error(), kNotLeader);
  EXPECT_EQ(alone.leader_hint(), "10.0.0.1:7000");
}

// One row for the two tests whose handlers read the VM before writing. ForcePurgeVM has no target
// and leaves that field empty.
struct ReadCase {
  const char* name;
  std::optional<rep::VMDefinition> stored;  // nullopt: not found
  std::string target;
  std::string error;                        // empty: submitted
};

// The refusal rows vary the stored VM and the target, and the last row is the one that goes
// through. The marked row aims at the VM's real replica, so the deletion mark is the only reason
// left to refuse it.
TEST(MigrateVM, ChecksInOrderAndSwapsOwnerAndReplica) {
  rep::VMDefinition marked = Fixture::Owned("vm-1", "comb-a", "comb-b");
  marked.set_desired_state(rep::VM_STATE_DELETING);
  const ReadCase cases[] = {
      {"not found", std::nullopt, "comb-b", "VM \"vm-1\" not found"},
      {"marked", marked, "comb-b", "VM \"vm-1\" is marked for deletion, cannot migrate"},
      {"to its owner", Fixture::Owned("vm-1", "comb-a", "comb-b"), "comb-a",
       "VM \"vm-1\" is already assigned to node \"comb-a\""},
      {"to a third Comb without a replica", Fixture::Owned("vm-1", "comb-a", ""), "comb-c",
       "MigrateVM requires target_node_id (\"comb-c\") to already be this VM's replica_node_id (currently \"\") - a "
       "synced HAST secondary. Set replica_node_id via UpdateVM first, confirm hastctl reports status: complete on "
       "the target, then migrate."},
      {"to its replica", Fixture::Owned("vm-1", "comb-a", "comb-b"), "comb-b", ""},
  };
  for (const ReadCase& c : cases) {
    Fixture f;
    // An empty response stands for a missing VM, since its found field is false.
    f.Reads(c.stored ? Fixture::Found(*c.stored) : v1::GetVMResponse());
    f.Applies(Fixture::Stored(Fixture::Owned("vm-1", "comb-b", "comb-a")));
    api::MigrateVMRequest req;
    req.set_id("vm-1");
    req.set_target_node_id(c.target);
    api::MigrateVMResponse got;
    ASSERT_TRUE(f.server->MigrateVM({}, req, &got).ok());
    EXPECT_EQ(f.reads, std::vector<std::string>{"vm-1"}) << c.name;
    if (!c.error.empty()) {
      // Comparing against a response with only the error set shows that a refusal carries neither
      // a vm nor a leader hint.
      api::MigrateVMResponse only;
      only.set_error(c.error);
      EXPECT_EQ(got.SerializeAsString(), only.SerializeAsString()) << c.name << ": " << got.error();
      EXPECT_TRUE(f.commands.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(f.commands.size(), 1u);
    // Migration goes out as an ordinary update_vm. The read gave owner comb-a and replica comb-b,
    // so the sent record must have the two exchanged.
    const rep::VMDefinition& sent = f.commands[0].update_vm().vm();
    EXPECT_EQ(sent.node_id(), "comb-b");
    EXPECT_EQ(sent.replica_node_id(), "comb-a");
    EXPECT_EQ(sent.cloudflare_hostname(), "app.example.com");  // the record as read, whole
    EXPECT_EQ(got.vm().node_id(), "comb-b");
  }

  // No read is scripted here, because the missing target has to be refused before one is made.
  Fixture f;
  api::MigrateVMRequest untargeted;
  untargeted.set_id("vm-1");
  api::MigrateVMResponse refused;
  ASSERT_TRUE(f.server->MigrateVM({}, untargeted, &refused).ok());
  EXPECT_EQ(refused.error(), "target_node_id must be set");
  EXPECT_TRUE(f.reads.empty());
}

// Purging needs the deletion mark. The three rows are a missing VM, one without the mark and one
// with it, and just the last may submit a command.
TEST(ForcePurgeVM, OnlyAMarkedRecordIsPurged) {
  rep::VMDefinition marked = Fixture::Owned("vm-1", "comb-a", "");
  marked.set_desired_state(rep::VM_STATE_DELETING);
  const ReadCase cases[] = {
      {"not found", std::nullopt, "", "VM \"vm-1\" not found"},
      {"not marked", Fixture::Owned("vm-1", "comb-a", ""), "",
       "VM \"vm-1\" is not marked for deletion - call DeleteVM first"},
      {"marked", marked, "", ""},
  };
  for (const ReadCase& c : cases) {
    Fixture f;
    f.Reads(c.stored ? Fixture::Found(*c.stored) : v1::GetVMResponse());
    f.Applies(Fixture::Stored(marked));
    api::ForcePurgeVMRequest req;
    req.set_id("vm-1");
    api::ForcePurgeVMResponse got;
    ASSERT_TRUE(f.server->ForcePurgeVM({}, req, &got).ok());
    EXPECT_EQ(got.error(), c.error) << c.name;
    // Checks the refusals as well: an error has to mean that nothing was submitted.
    EXPECT_EQ(f.commands.size(), c.error.empty() ? 1u : 0u) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(f.commands[0].purge_vm().id(), "vm-1");
      EXPECT_EQ(got.vm().id(), "vm-1");
    }
  }
}

// The same request is sent twice, and only the stored VM changes in between, so the network_id
// alone explains the different outcomes.
TEST(SetVMCloudflareExposure, AHostNameNeedsAVMOnAManagedNetwork) {
  rep::VMDefinition flat = Fixture::Owned("vm-1", "comb-a", "");
  flat.clear_network_id();
  Fixture f;
  f.Reads(Fixture::Found(flat));
  api::SetVMCloudflareExposureRequest req;
  req.set_id("vm-1");
  req.set_hostname("app.example.com");
  req.set_port(80);
  api::SetVMCloudflareExposureResponse refused;
  ASSERT_TRUE(f.server->SetVMCloudflareExposure({}, req, &refused).ok());
  EXPECT_EQ(refused.error(),
            "VM \"vm-1\" has no network_id set - a flat-bridge VM's IP is never tracked in raft state, so there is no "
            "address for a Cloudflare Tunnel to proxy to. Set network_id via UpdateVM first.");
  EXPECT_TRUE(f.commands.empty());
  // Replaces the earlier script with a VM that has a network. The count of one below also confirms
  // that the first attempt submitted nothing.
  f.Reads(Fixture::Found(Fixture::Owned("vm-1", "comb-a", "")));
  api::SetVMCloudflareExposureResponse ok;
  ASSERT_TRUE(f.server->SetVMCloudflareExposure({}, req, &ok).ok());
  ASSERT_EQ(f.commands.size(), 1u);
  EXPECT_EQ(f.commands[0].set_vm_cloudflare_exposure().hostname(), "app.example.com");
}

// Covers the four results of a leader read: forwarded, forward failed, raft client failed, and a
// leader that has no such VM.
TEST(GetVM, LeaderReadForwardsTheIdAloneFromAFollower) {
  Fixture f;
  v1::GetVMResponse follower;
  follower.set_error(kNotLeader);
  // An IPv6 hint holds several colons, so replacing the port works only if the address is split
  // after the closing bracket.
  follower.set_leader_hint("[fd00::1]:7000");
  f.Reads(follower);
  api::GetVMResponse leaders;
  leaders.set_found(true);
  leaders.mutable_vm()->set_id("vm-1");
  f.peers.getVM = leaders;
  api::GetVMRequest req;
  req.set_id("vm-1");
  api::GetVMResponse got;
  ASSERT_TRUE(f.server->GetVM({}, req, &got).ok());
  EXPECT_EQ(got.SerializeAsString(), leaders.SerializeAsString());
  EXPECT_EQ(f.peers.calls, std::vector<std::string>{"GetVM [fd00::1]:17700 marked"});
  EXPECT_EQ(f.peers.getVMID, "vm-1");

  // A refusal after the read is the leader's; a follower whose forward fails keeps tallyd's words.
  f.peers.getVM = core::Error::New("down");
  api::GetVMResponse failed;
  ASSERT_TRUE(f.server->GetVM({}, req, &failed).ok());
  EXPECT_EQ(failed.error(), std::string(kNotLeader) + " (forwarding to leader hint \"[fd00::1]:7000\" also failed: down)");
  EXPECT_EQ(failed.leader_hint(), "[fd00::1]:7000");

  // Here the raft client itself fails. There is no hint to follow, so the error is returned as it
  // is and no peer is called.
  Fixture down;
  down.raft.getVM = [](const std::string&) { return core::Result<v1::GetVMResponse>(core::Error::New("tallyd gone")); };
  api::GetVMResponse gone;
  ASSERT_TRUE(down.server->GetVM({}, req, &gone).ok());
  api::GetVMResponse only;
  only.set_error("tallyd gone");
  EXPECT_EQ(gone.SerializeAsString(), only.SerializeAsString());
  EXPECT_TRUE(down.peers.calls.empty());

  Fixture leader;
  leader.Reads(v1::GetVMResponse());
  api::GetVMResponse missing;
  // Not found is a normal answer on the leader: found is false and the error is empty.
  ASSERT_TRUE(leader.server->GetVM({}, req, &missing).ok());
  EXPECT_FALSE(missing.found());
  EXPECT_FALSE(missing.has_vm());
  EXPECT_EQ(missing.error(), "");
}

// Covers the three argument refusals, a local success with its outcome, and a forwarded rename.
TEST(RenameVMIdentity, RefusesBeforeTallydAndDecodesTheOutcome) {
  struct Case {
    std::string source, destination, error;
  };
  const Case cases[] = {
      {"", "b", "source_id must be set"},
      {"a", "", "destination_id must be set"},
      {"a", "a", "source_id and destination_id are both \"a\"; a rename must change the logical identity"},
  };
  // The empty commands list shows that these refusals come from the handler itself and not from
  // the state machine.
  for (const Case& c : cases) {
    Fixture f;
    api::RenameVMIdentityRequest req;
    req.set_source_id(c.source);
    req.set_destination_id(c.destination);
    api::RenameVMIdentityResponse got;
    ASSERT_TRUE(f.server->RenameVMIdentity({}, req, &got).ok());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_TRUE(f.commands.empty());
  }

  Fixture f;
  rep::RenameVMIdentityResult result;
  *result.mutable_vm() = Fixture::Owned("vm-2", "comb-a", "");
  // The outcome is handed through as text, so a repeated rename can report that the work was
  // already done without being an error.
  result.set_outcome("already_renamed");
  f.Applies(Fixture::Stored(result));
  api::RenameVMIdentityRequest req;
  req.set_source_id("vm-1");
  req.set_destination_id("vm-2");
  req.set_expected_node_id("comb-a");
  req.set_expected_resource_id("r-1");
  api::RenameVMIdentityResponse got;
  ASSERT_TRUE(f.server->RenameVMIdentity({}, req, &got).ok());
  EXPECT_EQ(got.outcome(), "already_renamed");
  EXPECT_EQ(got.vm().id(), "vm-2");
  ASSERT_EQ(f.commands.size(), 1u);
  EXPECT_EQ(f.commands[0].rename_vm_identity().expected_resource_id(), "r-1");
  // The request set no timeout_ms, so the same six-second default applies as for the other writes.
  EXPECT_EQ(f.timeouts[0], 6s);

  // The refusal replaces the earlier script. The local result said "already_renamed", so seeing
  // "renamed" below shows that the answer came from the peer.
  f.Applies(Fixture::NotLeader("10.0.0.1:7000"));
  api::RenameVMIdentityResponse leaders;
  leaders.set_outcome("renamed");
  f.peers.renameVM = leaders;
  api::RenameVMIdentityResponse forwarded;
  ASSERT_TRUE(f.server->RenameVMIdentity({}, req, &forwarded).ok());
  EXPECT_EQ(forwarded.outcome(), "renamed");
}

// Covers the four report handlers for VMs and jails. They are given a hint and a working peer
// client, yet have to return the refusal to the caller and forward nothing.
TEST(Reports, SixSecondsThePhaseAsItCameAndNeverForwarded) {
  Fixture f;
  f.Applies(Fixture::NotLeader("10.0.0.1:7000"));
  api::ReportVMPhaseRequest phase;
  phase.set_id("vm-1");
  // 42 has to arrive in the command as 42, so the handler may not map or reject phase numbers.
  phase.set_phase(static_cast<api::VMPhase>(42));
  phase.set_phase_error("boom");
  api::ReportVMPhaseResponse got;
  ASSERT_TRUE(f.server->ReportVMPhase({}, phase, &got).ok());
  EXPECT_EQ(got.error(), kNotLeader);
  EXPECT_EQ(got.leader_hint(), "10.0.0.1:7000");
  api::ReportVMTeardownCompleteRequest vmDone;
  vmDone.set_id("vm-1");
  api::ReportVMTeardownCompleteResponse vmDoneResp;
  ASSERT_TRUE(f.server->ReportVMTeardownComplete({}, vmDone, &vmDoneResp).ok());
  api::ReportJailPhaseRequest jailPhase;
  jailPhase.set_id("j-1");
  jailPhase.set_phase(static_cast<api::JailPhase>(3));
  api::ReportJailPhaseResponse jailPhaseResp;
  ASSERT_TRUE(f.server->ReportJailPhase({}, jailPhase, &jailPhaseResp).ok());
  api::ReportJailTeardownCompleteRequest jailDone;
  jailDone.set_id("j-1");
  api::ReportJailTeardownCompleteResponse jailDoneResp;
  ASSERT_TRUE(f.server->ReportJailTeardownComplete({}, jailDone, &jailDoneResp).ok());

  EXPECT_TRUE(f.peers.calls.empty());
  ASSERT_EQ(f.commands.size(), 4u);
  for (auto t : f.timeouts) EXPECT_EQ(t, 6s);
  EXPECT_EQ(f.commands[0].update_vm_phase().phase(), 42);
  EXPECT_EQ(f.commands[0].update_vm_phase().phase_error(), "boom");
  // A finished teardown is submitted as a purge, for VMs here and for jails below, so reporting it
  // removes the record.
  EXPECT_EQ(f.commands[1].purge_vm().id(), "vm-1");
  EXPECT_EQ(f.commands[2].update_jail_phase().phase(), 3);
  EXPECT_EQ(f.commands[3].purge_jail().id(), "j-1");

  // An accepted report has nothing to return: an empty apply result must give a response with no
  // field set.
  Fixture ok;
  ok.Applies(v1::ApplyResponse());
  api::ReportVMPhaseResponse done;
  ASSERT_TRUE(ok.server->ReportVMPhase({}, phase, &done).ok());
  EXPECT_EQ(done.SerializeAsString(), "");
}

}  // namespace vm_handlers_test
}  // namespace varnel::manager
