// The RaftInternal server over fakes of the node's operations whose replica is a real state machine.
#include "internal/raft/server.h"

#include <condition_variable>
#include <future>
#include <set>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "api/internalpb/records.h"
#include "api/internalpb/tallyd.pb.h"
#include "internal/raft/fsm_test_support.h"

namespace varnel::raft {
namespace {

namespace pb = varnel::internal::v1;
using internalrpc::CallContext;
using testing::CreateAPIKey;
using testing::CreateNetwork;
using testing::CreateVM;
using testing::HashOf;

// Has to equal the text that ErrNotLeader() carries, because the tests compare it with the error
// field of each response character by character.
constexpr char kNotLeader[] = "raft: this node is not the leader";

// One object plays all four roles the server depends on. Writes run through a real state machine
// in h, so results and refusals are genuine, while the flags and error fields below force the
// outcomes that a state machine can't produce. Calls are recorded for the tests to inspect.
class FakeNode : public Writer, public LeaderReader, public LocalReader, public StepAside {
 public:
  // The command is recorded before the outcome is chosen, so submitted also holds commands that
  // were then turned down. The checks run in a fixed order: a follower answers not-leader even if
  // apply_err is set, and apply_err wins over scripted.
  core::Result<FSMApplyResult> Apply(const std::string& data, std::chrono::milliseconds timeout) override {
    pb::Command cmd;
    EXPECT_FALSE(internalpb::Unmarshal(data, &cmd));
    submitted.push_back(cmd);
    timeouts.push_back(timeout);
    if (!leader) return ErrNotLeader();
    if (apply_err) return apply_err;
    if (scripted) return *scripted;
    // The index is raised before use, so the first command is applied as entry 1. Commands fed
    // through h directly count on the same index.
    return h.fsm.Apply(++h.index, data);
  }
  std::string LeaderHint() const override { return hint; }
  raft::Status GetStatus() const override {
    raft::Status s;
    s.IsLeader = leader;
    s.LeaderID = leader ? "comb-1" : (hint.empty() ? "" : "comb-2");
    s.NodeID = "comb-1";
    // Kept two ahead of the applied entries so that the two indexes differ and a test can tell if
    // they were swapped.
    s.LastLogIndex = h.index + 2;
    s.AppliedIndex = h.fsm.AppliedIndex();
    s.RaftState = leader ? "Leader" : "Follower";
    s.Servers = {{"comb-1", "127.0.0.1:17600", "Voter"}, {"comb-2", "127.0.0.2:17600", "Nonvoter"}};
    s.StateDigest = h.fsm.StateDigest();
    s.MembershipError = "";
    s.PreferredLeaderID = "comb-2";
    s.ColonyID = "c0ffee";
    s.ColonyEpoch = 3;
    return s;
  }
  core::Error AddVoter(const std::string& id, const std::string& address, uint64_t prev_index,
                       std::chrono::milliseconds timeout) override {
    added.push_back(id + "@" + address + "/" + std::to_string(prev_index) + "/" + std::to_string(timeout.count()));
    return leader ? membership_err : ErrNotLeader();
  }
  core::Error RemoveServer(const std::string& id, uint64_t prev_index, std::chrono::milliseconds timeout) override {
    removed.push_back(id + "/" + std::to_string(prev_index) + "/" + std::to_string(timeout.count()));
    return leader ? membership_err : ErrNotLeader();
  }
  // Gates a leader read on the leader flag. The value is read from the replica as the argument,
  // before the check, so a follower computes it and then drops it.
  template <class T>
  core::Result<T> Lead(T value) {
    if (!leader) return ErrNotLeader();
    return value;
  }
  core::Result<Record<v1::VMDefinition>> GetVM(const std::string& id) override { return Lead(h.fsm.VM(id)); }
  core::Result<std::vector<Record<v1::VMDefinition>>> ListVMs() override { return Lead(h.fsm.ListVMs()); }
  core::Result<Record<v1::NetworkDefinition>> GetNetwork(const std::string& id) override {
    return Lead(h.fsm.Network(id));
  }
  core::Result<std::vector<Record<v1::NetworkDefinition>>> ListNetworks() override {
    return Lead(h.fsm.ListNetworks());
  }
  core::Result<Record<v1::JailDefinition>> GetJail(const std::string& id) override { return Lead(h.fsm.Jail(id)); }
  core::Result<std::vector<Record<v1::JailDefinition>>> ListJails() override { return Lead(h.fsm.ListJails()); }
  core::Result<std::vector<Record<v1::ApiKey>>> ListAPIKeys() override { return Lead(h.fsm.ListAPIKeys()); }
  core::Result<std::shared_ptr<const StateSnapshot>> ExportState() override { return Lead(h.fsm.ExportState()); }
  core::Result<AuthorizationUseAnswer> AuthorizationUse(const std::string& id) override {
    return Lead(h.fsm.AuthorizationUse(id));
  }
  const FSM& Replica() const override { return h.fsm; }
  // Liveness is judged against the fixed now_unix rather than the system clock, which keeps the
  // answer the same on each run. A missing window is reported as not live.
  std::pair<std::optional<v1::ColonyJoinWindow>, bool> ColonyJoinWindowLocal() const override {
    auto window = h.fsm.ColonyJoinWindowState();
    const bool live = window && JoinWindowLive(*window, now_unix);
    return {window, live};
  }
  bool TrustedPeerPinnedLocal(const std::string& node_id) const override { return pinned.count(node_id) > 0; }
  // The second value tells whether this node leads, and the server uses it for the authoritative
  // flag of its answer.
  std::pair<ColonyUpdateStateAnswer, bool> ColonyUpdateStateLocal() const override {
    return {h.fsm.ColonyUpdateState(), leader};
  }
  // AuthEnabled is taken from the state machine separately from the match, so a hash that matches
  // no key still tells the caller whether authentication is on.
  APIKeyValidation ValidateAPIKeyHash(const std::string& hashed_key) const override {
    APIKeyMatch m = h.fsm.ValidateHash(hashed_key);
    return {m.key_id, m.role, m.found, h.fsm.AuthEnabled()};
  }
  // A test that reaches this must set step_aside first, since calling an empty std::function
  // throws std::bad_function_call.
  core::Error StepAsideForRestart(const core::Context& ctx, std::chrono::milliseconds timeout,
                                  StepAsideResult* result) override {
    return step_aside(ctx, timeout, result);
  }

  testing::Harness h;
  // Switches the role for writes, membership changes and leader reads at once. The local reads
  // still answer from the replica when it is false.
  bool leader = true;
  std::string hint = "127.0.0.2:17600";
  core::Error apply_err;
  // Returned by AddVoter and RemoveServer while leader is true; on a follower the not-leader error
  // takes its place.
  core::Error membership_err;
  // When set, replaces the state machine's answer, so the command is recorded but not applied and
  // h.index stays as it was.
  std::optional<FSMApplyResult> scripted;
  // Node ids that TrustedPeerPinnedLocal reports as pinned. This set is separate from the peers
  // held by the state machine in h.
  std::set<std::string> pinned;
  std::function<core::Error(const core::Context&, std::chrono::milliseconds, StepAsideResult*)> step_aside;
  int64_t now_unix = 1700000000;
  std::vector<pb::Command> submitted;
  std::vector<std::chrono::milliseconds> timeouts;
  std::vector<std::string> added;
  std::vector<std::string> removed;
};

// The server holds pointers to node, so node is declared first: it is built before the server and
// destroyed after it.
class ServerTest : public ::testing::Test {
 protected:
  // Both message types are deduced from the method pointer, so a test names only the method. The
  // gRPC status must be OK even for a refused request, because the server reports such failures in
  // the response's error field. Without a request argument an empty message is sent.
  template <class Resp, class Req>
  Resp Call(grpc::Status (Server::*method)(const CallContext&, const Req&, Resp*), const Req& req = Req()) {
    Resp resp;
    grpc::Status status = (server.*method)(CallContext{}, req, &resp);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return resp;
  }
  std::string Encode(const pb::Command& cmd) { return testing::Encode(cmd); }

  FakeNode node;
  Server server{ServerDeps{&node, &node, &node, &node}};
};

// A write on a follower isn't forwarded: the caller gets the not-leader error and a hint where to
// send it instead. Repeating the request after changing the hint shows that the hint is looked up
// for each call.
TEST_F(ServerTest, ApplyOnAFollowerNamesTheLeaderOrNoOne) {
  node.leader = false;
  pb::ApplyRequest req;
  req.set_payload(Encode(CreateNetwork("n", "10.0.0.0/24")));
  pb::ApplyResponse resp = Call(&Server::Apply, req);
  EXPECT_EQ(resp.error(), kNotLeader);
  EXPECT_EQ(resp.leader_hint(), "127.0.0.2:17600");
  EXPECT_TRUE(resp.result().empty());

  node.hint = "";
  resp = Call(&Server::Apply, req);
  EXPECT_EQ(resp.error(), kNotLeader);
  EXPECT_EQ(resp.leader_hint(), "");
}

TEST_F(ServerTest, ApplyAnswersTheRecordTheCommandProduced) {
  pb::ApplyRequest req;
  req.set_payload(Encode(CreateNetwork("n", "10.0.0.0/24")));
  pb::ApplyResponse resp = Call(&Server::Apply, req);
  ASSERT_EQ(resp.error(), "");
  pb::NetworkDefinition net;
  ASSERT_FALSE(internalpb::Unmarshal(resp.result(), &net));
  EXPECT_EQ(net.id(), "n");
  EXPECT_EQ(node.timeouts.back(), std::chrono::milliseconds(6000)) << "0 stands for 6 s";

  req.set_timeout_ms(250);
  req.set_payload(Encode(CreateVM("a", "n")));
  resp = Call(&Server::Apply, req);
  pb::VMDefinition vm;
  ASSERT_FALSE(internalpb::Unmarshal(resp.result(), &vm));
  EXPECT_EQ(vm.ip_address(), "10.0.0.2");
  EXPECT_EQ(node.timeouts.back(), std::chrono::milliseconds(250));
}

// Three outcomes without a record: the state machine refuses the command, the command succeeds but
// has nothing to return, and the submission itself fails.
TEST_F(ServerTest, ApplyOfARefusalOrOfNothingCarriesNoResult) {
  pb::ApplyRequest req;
  req.set_payload(Encode(CreateVM("a", "no-such-network")));
  pb::ApplyResponse refused = Call(&Server::Apply, req);
  EXPECT_NE(refused.error(), "");
  // rfind with position 0 can match only at the start, so this checks that the refusal begins with
  // the command's name.
  EXPECT_EQ(refused.error().rfind("CreateVM", 0), 0u) << refused.error();
  EXPECT_EQ(refused.leader_hint(), "");
  EXPECT_TRUE(refused.result().empty());

  req.set_payload(Encode(testing::PurgeVM("never-stored")));
  pb::ApplyResponse nothing = Call(&Server::Apply, req);
  EXPECT_EQ(nothing.error(), "");
  EXPECT_TRUE(nothing.result().empty());

  node.apply_err = core::Error::New("timed out enqueuing operation");
  pb::ApplyResponse failed = Call(&Server::Apply, req);
  EXPECT_EQ(failed.error(), "timed out enqueuing operation");
  EXPECT_EQ(failed.leader_hint(), "") << "only the not-leader failure names the leader";
}

// A rename yields both a VM and a rename result. The response has room for one, and it must be the
// rename result, which contains the VM as well as the outcome.
TEST_F(ServerTest, ApplyOfARenameAnswersTheRenameResult) {
  FSMApplyResult r;
  auto vm = std::make_shared<v1::VMDefinition>();
  vm->set_id("new");
  auto rename = std::make_shared<v1::RenameVMIdentityResult>();
  *rename->mutable_vm() = *vm;
  rename->set_outcome("renamed");
  r.VM = vm;
  r.RenameResult = rename;
  // Scripting the answer lets an empty request do, since its payload isn't applied to the state
  // machine.
  node.scripted = r;
  pb::ApplyResponse resp = Call(&Server::Apply, pb::ApplyRequest());
  pb::RenameVMIdentityResult got;
  ASSERT_FALSE(internalpb::Unmarshal(resp.result(), &got));
  EXPECT_EQ(got.outcome(), "renamed");
  EXPECT_EQ(got.vm().id(), "new");
}

// The network and VM are stored before the node stops leading, so the replica does know "a". An
// answer without it therefore comes from the role and not from missing data.
TEST_F(ServerTest, LeaderReadsOnAFollowerAnswerNotLeaderWithTheHint) {
  node.h.Must(CreateNetwork("n", "10.0.0.0/24"));
  node.h.Must(CreateVM("a", "n"));
  node.leader = false;
  auto check = [](const std::string& what, const std::string& error, const std::string& hint) {
    EXPECT_EQ(error, kNotLeader) << what;
    EXPECT_EQ(hint, "127.0.0.2:17600") << what;
  };
  pb::GetVMRequest get_vm;
  get_vm.set_id("a");
  auto vm = Call(&Server::GetVM, get_vm);
  check("GetVM", vm.error(), vm.leader_hint());
  EXPECT_FALSE(vm.found()) << "a follower does not answer a known id";
  auto vms = Call(&Server::ListVMs);
  check("ListVMs", vms.error(), vms.leader_hint());
  EXPECT_EQ(vms.vms_size(), 0);
  auto net = Call(&Server::GetNetwork);
  check("GetNetwork", net.error(), net.leader_hint());
  auto nets = Call(&Server::ListNetworks);
  check("ListNetworks", nets.error(), nets.leader_hint());
  auto jail = Call(&Server::GetJail);
  check("GetJail", jail.error(), jail.leader_hint());
  auto jails = Call(&Server::ListJails);
  check("ListJails", jails.error(), jails.leader_hint());
  auto keys = Call(&Server::ListAPIKeys);
  check("ListAPIKeys", keys.error(), keys.leader_hint());
  auto exported = Call(&Server::ExportState);
  check("ExportState", exported.error(), exported.leader_hint());
  EXPECT_TRUE(exported.fsm_snapshot_state().empty());
  // The id has to be set here, because the server checks for it before it asks the leader and
  // would otherwise answer with the argument error.
  pb::GetAuthorizationUseRequest use;
  use.set_authorization_id("auth-1");
  auto used = Call(&Server::GetAuthorizationUse, use);
  check("GetAuthorizationUse", used.error(), used.leader_hint());
  auto voter = Call(&Server::AddVoter);
  check("AddVoter", voter.error(), voter.leader_hint());
  auto removed = Call(&Server::RemoveServer);
  check("RemoveServer", removed.error(), removed.leader_hint());
}

// The counterpart of the leader reads: with the same kind of data stored and the node no longer
// leading, the Local methods and the key check still answer from this node's replica.
TEST_F(ServerTest, LocalReadsAnswerOnAFollowerFromItsReplica) {
  node.h.Must(CreateNetwork("n", "10.0.0.0/24"));
  node.h.Must(CreateVM("a", "n"));
  node.h.Must(CreateAPIKey("k", HashOf("secret"), "operator"));
  node.leader = false;
  node.hint = "";
  EXPECT_EQ(Call(&Server::ListVMsLocal).vms_size(), 1);
  EXPECT_EQ(Call(&Server::ListNetworksLocal).networks(0).id(), "n");
  EXPECT_EQ(Call(&Server::ListJailsLocal).jails_size(), 0);
  pb::ValidateAPIKeyHashRequest v;
  v.set_hashed_key(HashOf("secret"));
  auto valid = Call(&Server::ValidateAPIKeyHash, v);
  EXPECT_TRUE(valid.valid());
  EXPECT_EQ(valid.key_id(), "k");
  EXPECT_EQ(valid.role(), "operator");
  EXPECT_TRUE(valid.auth_enabled());
  // A failed match is an ordinary answer. auth_enabled stays true because it depends on the stored
  // key "k", not on the hash asked for.
  v.set_hashed_key("");
  auto invalid = Call(&Server::ValidateAPIKeyHash, v);
  EXPECT_FALSE(invalid.valid());
  EXPECT_EQ(invalid.key_id(), "");
  EXPECT_TRUE(invalid.auth_enabled());
  EXPECT_FALSE(Call(&Server::GetColonyJoinWindowLocal).has_window());
  EXPECT_FALSE(Call(&Server::GetColonyDiskSizeLocal).has_colony_disk_size());
  EXPECT_EQ(Call(&Server::ListTrustedPeersLocal).peers_size(), 0);
  EXPECT_EQ(Call(&Server::ListCertificateReservationsLocal).reservations_size(), 0);
  EXPECT_EQ(Call(&Server::ListPendingJoinRequestsLocal).requests_size(), 0);
}

// One applied command makes the index 1, so the fake reports an applied index of 1 and a last log
// index of 1 + 2 = 3. The second server entry is checked field by field because its values differ
// from those of this node.
TEST_F(ServerTest, StatusCopiesTheNodeStatus) {
  node.h.Must(CreateNetwork("n", "10.0.0.0/24"));
  auto s = Call(&Server::Status);
  EXPECT_TRUE(s.is_leader());
  EXPECT_EQ(s.leader_id(), "comb-1");
  EXPECT_EQ(s.node_id(), "comb-1");
  EXPECT_EQ(s.last_log_index(), 3u);
  EXPECT_EQ(s.applied_index(), 1u);
  EXPECT_EQ(s.raft_state(), "Leader");
  ASSERT_EQ(s.servers_size(), 2);
  EXPECT_EQ(s.servers(1).id(), "comb-2");
  EXPECT_EQ(s.servers(1).address(), "127.0.0.2:17600");
  EXPECT_EQ(s.servers(1).suffrage(), "Nonvoter");
  EXPECT_EQ(s.state_digest(), node.h.fsm.StateDigest());
  EXPECT_EQ(s.colony_id(), "c0ffee");
  EXPECT_EQ(s.colony_epoch(), 3u);
}

// An unknown id on the leader is not a failure: found is false and no VM is attached. That lets a
// caller tell "does not exist" from "ask the leader".
TEST_F(ServerTest, GetVMOnTheLeader) {
  node.h.Must(CreateNetwork("n", "10.0.0.0/24"));
  node.h.Must(CreateVM("a", "n"));
  pb::GetVMRequest req;
  req.set_id("zz");
  auto missing = Call(&Server::GetVM, req);
  EXPECT_FALSE(missing.found());
  EXPECT_FALSE(missing.has_vm());
  EXPECT_EQ(missing.error(), "");
  req.set_id("a");
  auto found = Call(&Server::GetVM, req);
  EXPECT_TRUE(found.found());
  EXPECT_EQ(found.vm().id(), "a");
}

// The state travels as serialized bytes inside the response, so it needs a second decoding step.
// The applied index beside it says which log entry the export reflects.
TEST_F(ServerTest, ExportStateOnTheLeader) {
  node.h.Must(CreateNetwork("n", "10.0.0.0/24"));
  auto resp = Call(&Server::ExportState);
  ASSERT_EQ(resp.error(), "");
  pb::FSMSnapshotState state;
  ASSERT_FALSE(internalpb::Unmarshal(resp.fsm_snapshot_state(), &state));
  EXPECT_EQ(state.networks().count("n"), 1u);
  EXPECT_EQ(resp.applied_index(), 1u);
  EXPECT_EQ(resp.node_id(), "comb-1");
}

// The missing id is refused before the role is looked at, so even a follower answers with the
// argument error and not with not-leader. An id that was not used is then a normal answer with
// found false.
TEST_F(ServerTest, GetAuthorizationUseNeedsAnIdOnEveryNode) {
  node.leader = false;
  auto resp = Call(&Server::GetAuthorizationUse);
  EXPECT_EQ(resp.error(), "GetAuthorizationUse: authorization_id must be set");
  EXPECT_EQ(resp.leader_hint(), "");
  node.leader = true;
  pb::GetAuthorizationUseRequest req;
  req.set_authorization_id("never-used");
  auto unused = Call(&Server::GetAuthorizationUse, req);
  EXPECT_EQ(unused.error(), "");
  EXPECT_FALSE(unused.found());
}

TEST_F(ServerTest, UnknownJoinRequestAndUpdateOperation) {
  pb::GetPendingJoinRequestRequest req;
  // The quotes inside the id check the escaping: the id req "1" appears in the error wrapped in
  // quotes, with a backslash before each inner one.
  req.set_request_id("req \"1\"");
  auto resp = Call(&Server::GetPendingJoinRequestLocal, req);
  EXPECT_EQ(resp.error(), "join request \"req \\\"1\\\"\" not found");
  EXPECT_FALSE(resp.has_request());

  node.h.Must(CreateNetwork("n", "10.0.0.0/24"));
  pb::GetColonyUpdateStateRequest op;
  // Asking for an operation that the state doesn't know gives a non-authoritative answer even
  // though this node leads. The request without an operation id, further down, is answered as
  // authoritative at the same applied index of 1.
  op.set_operation_id("op-unknown");
  auto update = Call(&Server::GetColonyUpdateStateLocal, op);
  EXPECT_EQ(update.applied_index(), 1u);
  EXPECT_FALSE(update.has_active());
  EXPECT_EQ(update.history_size(), 0);
  EXPECT_FALSE(update.authoritative());
  EXPECT_EQ(update.error(), "");

  auto all = Call(&Server::GetColonyUpdateStateLocal);
  EXPECT_EQ(all.applied_index(), 1u);
  EXPECT_TRUE(all.authoritative()) << "the leader's view is the committed one";
}

// The membership change comes first, and the voter mark is then submitted as a command if the peer
// is pinned. The fake's settings pile up from one step to the next, so the order of the steps
// matters.
TEST_F(ServerTest, AddVoterPromotesOnlyAPinnedPeer) {
  pb::AddVoterRequest req;
  req.set_id("comb-2");
  req.set_address("127.0.0.2:17600");
  auto plain = Call(&Server::AddVoter, req);
  EXPECT_EQ(plain.error(), "");
  EXPECT_EQ(node.added, std::vector<std::string>{"comb-2@127.0.0.2:17600/0/6000"});
  EXPECT_TRUE(node.submitted.empty()) << "no pin, no command";

  // comb-3 is pinned in the fake's set alone and was not added to the state machine, which is how
  // the command can be refused there while AddVoter still succeeds.
  node.pinned = {"comb-3"};
  req.set_id("comb-3");
  req.set_prev_index(7);
  req.set_timeout_ms(1500);
  auto pinned = Call(&Server::AddVoter, req);
  EXPECT_EQ(pinned.error(), "") << "a refusal by the state machine is not looked at";
  EXPECT_EQ(node.added.back(), "comb-3@127.0.0.2:17600/7/1500");
  ASSERT_EQ(node.submitted.size(), 1u);
  EXPECT_TRUE(node.submitted[0].has_set_trusted_peer_voter());
  EXPECT_EQ(node.submitted[0].set_trusted_peer_voter().node_id(), "comb-3");
  EXPECT_TRUE(node.submitted[0].set_trusted_peer_voter().is_voter());
  // The request's 1500 ms applies to the membership change; the follow-up command gets its own
  // 6000 ms.
  EXPECT_EQ(node.timeouts[0], std::chrono::milliseconds(6000));

  // A failed submission, unlike a refusal, is reported. The message says that the voter was added,
  // so the caller knows which half of the work is done.
  node.apply_err = core::Error::New("raft is shut down");
  auto failed = Call(&Server::AddVoter, req);
  EXPECT_EQ(failed.error(),
            "adding \"comb-3\" as a raft voter succeeded, but recording it in the peer trust store did not: raft "
            "is shut down");
  EXPECT_EQ(failed.leader_hint(), "");

  // apply_err is still set at this point. Getting the membership error alone shows that a failed
  // change ends the call before the trust store's outcome can matter.
  node.membership_err = core::Error::New("configuration changed since 7 (latest is 9)");
  auto refused = Call(&Server::AddVoter, req);
  EXPECT_EQ(refused.error(), "configuration changed since 7 (latest is 9)");
}

// Follows the pattern of AddVoter: remove the server first, then submit an unpin command if the
// peer is pinned. The first removal has no pin, so the later count of one command belongs to the
// second removal.
TEST_F(ServerTest, RemoveServerUnpinsOnlyAPinnedPeer) {
  pb::RemoveServerRequest req;
  req.set_id("comb-2");
  EXPECT_EQ(Call(&Server::RemoveServer, req).error(), "");
  EXPECT_EQ(node.removed, std::vector<std::string>{"comb-2/0/6000"});
  EXPECT_TRUE(node.submitted.empty());

  node.pinned = {"comb-2"};
  EXPECT_EQ(Call(&Server::RemoveServer, req).error(), "");
  ASSERT_EQ(node.submitted.size(), 1u);
  EXPECT_EQ(node.submitted[0].unpin_trusted_peer().node_id(), "comb-2");
  EXPECT_EQ(node.submitted[0].unpin_trusted_peer().reason(), "");

  node.apply_err = core::Error::New("timed out enqueuing operation");
  EXPECT_EQ(Call(&Server::RemoveServer, req).error(),
            "removing \"comb-2\" from the cluster succeeded, but dropping it from the peer trust store did not: "
            "timed out enqueuing operation");
}

// Two promises fix the timing without sleeps: entered tells the test that the first call is inside
// the fake, and release holds it there while the second call is made.
TEST_F(ServerTest, ASecondStepAsideDuringTheFirstIsRefusedAtOnce) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  node.step_aside = [&](const core::Context&, std::chrono::milliseconds timeout, StepAsideResult* r) {
    EXPECT_EQ(timeout, std::chrono::milliseconds(15000));
    // A promise can be set once. If a second call got this far, set_value would throw, so the test
    // also proves that the second request doesn't reach the node.
    entered.set_value();
    released.wait();
    r->WasLeader = true;
    r->Transferred = true;
    r->NewLeaderID = "comb-2";
    r->SafeToRestart = true;
    r->Detail = "handed over";
    return core::Error();
  };
  pb::StepAsideForRestartResponse first;
  std::thread runner([&] { first = Call(&Server::StepAsideForRestartLocal); });
  // Without this wait the main thread's call could arrive first and become the one that is let in.
  entered.get_future().wait();

  // The refusal still names the node and its role. It leaves transferred and safe_to_restart
  // false, so a caller can't take it for the first call's success.
  auto second = Call(&Server::StepAsideForRestartLocal);
  EXPECT_EQ(second.error(), "step-aside already in progress on this node");
  EXPECT_EQ(second.node_id(), "comb-1");
  EXPECT_TRUE(second.was_leader());
  EXPECT_EQ(second.detail(),
            "comb-1 already has a step-aside in flight, so this request was refused without touching raft state; "
            "ask again once the first finishes");
  EXPECT_FALSE(second.transferred());
  EXPECT_FALSE(second.safe_to_restart());
  EXPECT_EQ(second.new_leader_id(), "");

  // Must come before join, since the runner is blocked on it and join would wait forever. The
  // first response is read after join, when the other thread has finished writing it.
  release.set_value();
  runner.join();
  EXPECT_EQ(first.error(), "");
  EXPECT_TRUE(first.transferred());
  EXPECT_EQ(first.new_leader_id(), "comb-2");
  EXPECT_TRUE(first.safe_to_restart());
  EXPECT_EQ(first.detail(), "handed over");
}

// The fake sets SafeToRestart and returns an error together. The server must let the error win and
// clear the flag, yet pass on the role and the detail, which help to explain the failure.
TEST_F(ServerTest, AFailedStepAsideIsNeverSafeToRestart) {
  std::chrono::milliseconds asked{0};
  node.step_aside = [&](const core::Context&, std::chrono::milliseconds timeout, StepAsideResult* r) {
    asked = timeout;
    r->WasLeader = true;
    r->SafeToRestart = true;
    r->Detail = "no voter caught up";
    return core::Error::New("leadership transfer timed out");
  };
  pb::StepAsideForRestartRequest req;
  // The low 32 bits of 2^40 are all zero, so a narrowing conversion would turn this request into a
  // timeout of 0.
  req.set_timeout_ms(uint64_t{1} << 40);  // far past 32 bits
  auto resp = Call(&Server::StepAsideForRestartLocal, req);
  EXPECT_EQ(resp.error(), "leadership transfer timed out");
  EXPECT_FALSE(resp.safe_to_restart());
  EXPECT_TRUE(resp.was_leader());
  EXPECT_EQ(resp.detail(), "no voter caught up");
  EXPECT_EQ(asked, std::chrono::milliseconds(int64_t{1} << 40)) << "a 64-bit timeout is kept, not wrapped";
  // Read as a signed number this would be -1. The expected cap is INT64_MAX / 1000000 =
  // 9223372036854 ms, the largest whole count of milliseconds that still fits in 64 bits as
  // nanoseconds.
  req.set_timeout_ms(UINT64_MAX);
  Call(&Server::StepAsideForRestartLocal, req);
  EXPECT_EQ(asked.count(), INT64_MAX / 1000000) << "capped where nanoseconds would overflow";
}

// The server declares every method of the table itself, so that a method added to the table and
// not written out in server.h fails to build here instead of answering Unimplemented.
#define VARNEL_RAFT_SERVER_DECLARES(N, Q, R)                                                          \
  static_assert(std::is_same_v<decltype(&Server::N),                                                   \
                               grpc::Status (Server::*)(const CallContext&, const pb::Q&, pb::R*)>, \
                "Server does not declare " #N);
// The check works because &Server::N has the type of a pointer to a base class member when N is
// merely inherited. It matches the Server type spelled out above only if Server declares N itself.
VARNEL_RAFT_INTERNAL_METHODS(VARNEL_RAFT_SERVER_DECLARES)
#undef VARNEL_RAFT_SERVER_DECLARES

TEST_F(ServerTest, EveryMethodOfTheTableAnswersOKInEveryRole) {
  // Has to be set because the table includes the step-aside method. Returning an error also shows
  // that a failure in the node leaves the gRPC status OK.
  node.step_aside = [](const core::Context&, std::chrono::milliseconds, StepAsideResult*) {
    return core::Error::New("leadership transfer timed out");
  };
  // Calling through the base class takes the virtual dispatch path that a caller holding only the
  // interface would use.
  internalrpc::RaftInternalServer& contract = server;
  for (bool leader : {true, false}) {
    node.leader = leader;
    std::vector<std::string> served;
#define VARNEL_RAFT_SERVER_CALL(N, Q, R)                                                               \
  {                                                                                                    \
    pb::R response;                                                                                    \
    const grpc::Status status = contract.N(CallContext{}, pb::Q(), &response);                         \
    EXPECT_TRUE(status.ok()) << #N << (leader ? " on the leader: " : " on a follower: ")               \
                             << status.error_message();                                                \
    served.push_back(#N);                                                                              \
  }
    // Expands to one call for each table entry, with an empty request, and collects the names.
    // Comparing their count with kMethods catches a list that has fallen out of step with the
    // macro.
    VARNEL_RAFT_INTERNAL_METHODS(VARNEL_RAFT_SERVER_CALL)
#undef VARNEL_RAFT_SERVER_CALL
    EXPECT_EQ(served.size(), internalrpc::kMethods.size());
  }
}

}  // namespace
}  // namespace varnel::raft
