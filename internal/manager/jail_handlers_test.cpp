/*
 * Checks how the jail and cell handlers turn requests into replicated commands, and when they
 * answer from raft, refuse, or forward to a peer. Fixture puts a Server on a fake raft client,
 * whose apply records commands and echoes some of their records, and on Peers, which logs calls to
 * other nodes. Tests set the raft replies before calling a handler, then compare the response, the
 * recorded commands or the peer log.
 */
#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/manager/convert.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace jail_handlers_test {

using namespace std::chrono_literals;

// Paired with a leader hint in a fake raft reply, this text makes a handler forward instead of
// reporting the error.
const char kNotLeader[] = "raft: this node is not the leader";

class Peers : public testing::UnscriptedPeerForwarder {
 public:
  // Holds method and address per call, plus " marked" when the PeerCall has forwarded set.
  // Comparing the whole vector also catches a second or unexpected call.
  std::vector<std::string> calls;
  core::Result<api::CreateCellResponse> createCell = core::Error::New("down");
  core::Result<api::ListJailsResponse> listJails = core::Error::New("down");

  core::Result<api::CreateCellResponse> CreateCell(const PeerCall& c, const std::string& a,
                                                   const api::CreateCellRequest&) override {
    calls.push_back("CreateCell " + a + (c.forwarded ? " marked" : ""));
    return createCell;
  }
  core::Result<api::ListJailsResponse> ListJails(const PeerCall& c, const std::string& a) override {
    calls.push_back("ListJails " + a + (c.forwarded ? " marked" : ""));
    return listJails;
  }
};

struct Fixture {
  testing::FakeRaftClient raft;
  Peers peers;
  // Parallel to timeouts: entry i of both comes from the same apply.
  std::vector<rep::Command> commands;
  std::vector<std::chrono::nanoseconds> timeouts;
  std::unique_ptr<Server> server;

  Fixture() {
    ServerDeps deps;
    deps.raft = &raft;
    deps.peers = &peers;
    server = NewServer(std::move(deps));
    // The stored record echoes what was submitted, as the state machine would.
    raft.apply = [this](const std::string& payload, std::chrono::nanoseconds timeout) {
      rep::Command c;
      // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has a
      // result.
      EXPECT_TRUE(c.ParseFromString(payload));
      commands.push_back(c);
      timeouts.push_back(timeout);
      v1::ApplyResponse r;
      if (c.has_create_vm()) r.set_result(c.create_vm().vm().SerializeAsString());
      if (c.has_create_jail()) r.set_result(c.create_jail().jail().SerializeAsString());
      if (c.has_update_jail()) r.set_result(c.update_jail().jail().SerializeAsString());
      return core::Result<v1::ApplyResponse>(r);
    };
  }
  // Makes raft answer GetJail with this jail whatever id is asked, or with found false for
  // nullopt. The lambda keeps its own copy of the argument.
  void Stores(std::optional<rep::JailDefinition> jail) {
    raft.getJail = [jail](const std::string&) {
      v1::GetJailResponse r;
      if (jail) {
        *r.mutable_jail() = *jail;
        r.set_found(true);
      }
      return core::Result<v1::GetJailResponse>(r);
    };
  }
};

// The id is fixed to j-1, which the expected error texts contain; the hostname lets a test see
// that a migration keeps unrelated fields.
rep::JailDefinition Jail(const std::string& node, const std::string& replica, rep::JailState state) {
  rep::JailDefinition j;
  j.set_id("j-1");
  j.set_node_id(node);
  j.set_replica_node_id(replica);
  j.set_desired_state(state);
  j.set_hostname("web");
  return j;
}

// A refusal must leave only an error, with no hint, no record and no command; an accepted call
// must submit exactly one command.
TEST(MigrateAndPurgeJail, RefusalsAfterTheReadAnswerErrorAlone) {
  struct Case {
    const char* name;
    bool migrate;
    std::optional<rep::JailDefinition> stored;
    // Used by the migrate cases only; a purge has no target.
    std::string target;
    std::string error;
  };
  // With comb-b stored as the replica, a move to comb-b passes and one to the owner comb-a is
  // refused. An empty replica makes comb-c fail with the long text.
  const Case cases[] = {
      {"migrate unknown", true, std::nullopt, "comb-b", "jail \"j-1\" not found"},
      {"migrate marked", true, Jail("comb-a", "comb-b", rep::JAIL_STATE_DELETING), "comb-b",
       "jail \"j-1\" is marked for deletion, cannot migrate"},
      {"migrate to owner", true, Jail("comb-a", "comb-b", rep::JAIL_STATE_RUNNING), "comb-a",
       "jail \"j-1\" is already assigned to node \"comb-a\""},
      {"migrate to a third Comb", true, Jail("comb-a", "", rep::JAIL_STATE_RUNNING), "comb-c",
       "MigrateJail requires target_node_id (\"comb-c\") to already be this jail's replica_node_id (currently \"\") - "
       "a synced HAST secondary. Set replica_node_id via UpdateJail first, confirm hastctl reports status: complete "
       "on the target, then migrate."},
      {"migrate to replica", true, Jail("comb-a", "comb-b", rep::JAIL_STATE_RUNNING), "comb-b", ""},
      {"purge unknown", false, std::nullopt, "", "jail \"j-1\" not found"},
      {"purge running", false, Jail("comb-a", "", rep::JAIL_STATE_RUNNING), "",
       "jail \"j-1\" is not marked for deletion - call DeleteJail first"},
      {"purge marked", false, Jail("comb-a", "", rep::JAIL_STATE_DELETING), "", ""},
  };
  for (const Case& c : cases) {
    // A fresh fixture per case, so the commands counted below belong to this case alone.
    Fixture f;
    f.Stores(c.stored);
    std::string got_error, got_hint;
    bool got_record = false;
    if (c.migrate) {
      api::MigrateJailRequest req;
      req.set_id("j-1");
      req.set_target_node_id(c.target);
      api::MigrateJailResponse resp;
      ASSERT_TRUE(f.server->MigrateJail({}, req, &resp).ok());
      got_error = resp.error();
      got_hint = resp.leader_hint();
      got_record = resp.has_jail();
    } else {
      api::ForcePurgeJailRequest req;
      req.set_id("j-1");
      api::ForcePurgeJailResponse resp;
      ASSERT_TRUE(f.server->ForcePurgeJail({}, req, &resp).ok());
      got_error = resp.error();
      got_hint = resp.leader_hint();
      got_record = resp.has_jail();
    }
    EXPECT_EQ(got_error, c.error) << c.name;
    EXPECT_EQ(got_hint, "") << c.name;
    if (!c.error.empty()) {
      EXPECT_FALSE(got_record) << c.name;
      EXPECT_TRUE(f.commands.empty()) << c.name;
    } else {
      ASSERT_EQ(f.commands.size(), 1u) << c.name;
    }
  }

  Fixture f;
  f.Stores(Jail("comb-a", "comb-b", rep::JAIL_STATE_RUNNING));
  api::MigrateJailRequest req;
  req.set_id("j-1");
  req.set_target_node_id("comb-b");
  api::MigrateJailResponse moved;
  ASSERT_TRUE(f.server->MigrateJail({}, req, &moved).ok());
  // The migration is submitted as a jail update with the node ids swapped: owner comb-a and
  // replica comb-b become owner comb-b and replica comb-a. The hostname comes from the stored
  // record.
  EXPECT_EQ(f.commands[0].update_jail().jail().node_id(), "comb-b");
  EXPECT_EQ(f.commands[0].update_jail().jail().replica_node_id(), "comb-a");
  EXPECT_EQ(f.commands[0].update_jail().jail().hostname(), "web");
  EXPECT_EQ(moved.jail().node_id(), "comb-b");

  bool read = false;
  // Notes whether raft was read at all: an empty target has to be refused before that.
  f.raft.getJail = [&read](const std::string&) {
    read = true;
    return core::Result<v1::GetJailResponse>(v1::GetJailResponse());
  };
  req.clear_target_node_id();
  api::MigrateJailResponse refused;
  ASSERT_TRUE(f.server->MigrateJail({}, req, &refused).ok());
  EXPECT_EQ(refused.error(), "target_node_id must be set");
  EXPECT_FALSE(read);
}

// Three writes go through one fixture, so index 0 is the create, 1 the hostname and 2 the desired
// state.
TEST(JailWrites, CommandsAndLimits) {
  Fixture f;
  api::CreateJailRequest create;
  create.mutable_jail()->set_id("j-1");
  create.set_timeout_ms(250);
  api::CreateJailResponse created;
  ASSERT_TRUE(f.server->CreateJail({}, create, &created).ok());
  api::SetJailHostnameRequest host;
  host.set_id("j-1");
  host.set_hostname("db");
  api::SetJailHostnameResponse hosted;
  ASSERT_TRUE(f.server->SetJailHostname({}, host, &hosted).ok());
  api::SetJailDesiredStateRequest state;
  state.set_id("j-1");
  // A bare number cast into the enum, to show that the value crosses from the api enum to the
  // replicated one unchanged.
  state.set_desired_state(static_cast<api::JailState>(4));
  api::SetJailDesiredStateResponse stated;
  ASSERT_TRUE(f.server->SetJailDesiredState({}, state, &stated).ok());
  ASSERT_EQ(f.commands.size(), 3u);
  EXPECT_EQ(f.timeouts[0], 250ms);
  // The hostname request sets no timeout_ms, which gives 6 s; the create asked for 250.
  EXPECT_EQ(f.timeouts[1], 6s);
  EXPECT_EQ(f.commands[1].set_jail_hostname().hostname(), "db");
  EXPECT_EQ(f.commands[2].set_jail_desired_state().desired_state(), 4);
  EXPECT_EQ(created.jail().id(), "j-1");
}

TEST(GetJail, UnknownIsNotFoundWithoutError) {
  Fixture f;
  f.Stores(std::nullopt);
  api::GetJailRequest req;
  req.set_id("nope");
  api::GetJailResponse resp;
  ASSERT_TRUE(f.server->GetJail({}, req, &resp).ok());
  // A false found is not encoded, so zero bytes also show that no jail, error or hint was set.
  EXPECT_EQ(resp.SerializeAsString(), "");
}

// Both raft list replies carry an error and a leader hint. ListJails follows the hint to a peer,
// while ListJailsLocal ignores both fields and returns this node's jails.
TEST(ListJails, LeaderListForwardsAndTheLocalListNever) {
  Fixture f;
  f.raft.listJails = [] {
    v1::ListJailsResponse r;
    r.set_error(kNotLeader);
    r.set_leader_hint("10.0.0.1:7000");
    return core::Result<v1::ListJailsResponse>(r);
  };
  api::ListJailsResponse leaders;
  leaders.add_jails()->set_id("j-9");
  f.peers.listJails = leaders;
  api::ListJailsResponse got;
  ASSERT_TRUE(f.server->ListJails({}, {}, &got).ok());
  // Comparing encoded bytes shows that the leader's reply is passed on whole, without this node's
  // not-leader error or hint mixed in.
  EXPECT_EQ(got.SerializeAsString(), leaders.SerializeAsString());

  f.raft.listJailsLocal = [] {
    v1::ListJailsResponse r;
    r.add_jails()->set_id("j-1");
    r.add_jails()->set_id("j-2");
    r.set_error("ignored");
    r.set_leader_hint("10.0.0.1:7000");
    return core::Result<v1::ListJailsResponse>(r);
  };
  api::ListJailsLocalResponse local;
  ASSERT_TRUE(f.server->ListJailsLocal({}, {}, &local).ok());
  ASSERT_EQ(local.jails_size(), 2);
  EXPECT_EQ(local.jails(1).id(), "j-2");
  EXPECT_EQ(local.error(), "");
  // Here the call itself fails, which a local listing does report, unlike an error field inside a
  // reply.
  f.raft.listVMsLocal = [] { return core::Result<v1::ListVMsResponse>(core::Error::New("tallyd gone")); };
  api::ListVMsLocalResponse vms;
  ASSERT_TRUE(f.server->ListVMsLocal({}, {}, &vms).ok());
  EXPECT_EQ(vms.error(), "tallyd gone");
  // A single entry: only ListJails went to a peer, and the hint's raft port 7000 became 17700.
  EXPECT_EQ(f.peers.calls, std::vector<std::string>{"ListJails 10.0.0.1:17700 marked"});
}

TEST(CreateCell, RefusalsInOrderThenTheAdvisedKind) {
  struct Case {
    const char* name;
    // Edits a complete request; the loop applies it last, so a case states only what differs.
    std::function<void(api::CreateCellRequest&)> set;
    std::string error;
    api::CellType type;
  };
  // The first three cases clear fewer and fewer fields, which fixes the order id, node_id,
  // workload_hint: a request lacking all three reports the id alone.
  const Case cases[] = {
      {"nothing", [](auto& r) { r.clear_id(); r.clear_node_id(); r.clear_workload_hint(); },
       "CreateCell: id must be set", api::CELL_TYPE_UNSPECIFIED},
      {"no node", [](auto& r) { r.clear_node_id(); r.clear_workload_hint(); }, "CreateCell: node_id must be set",
       api::CELL_TYPE_UNSPECIFIED},
      {"no hint", [](auto& r) { r.clear_workload_hint(); }, "CreateCell: workload_hint must be set",
       api::CELL_TYPE_UNSPECIFIED},
      {"empty hint is a jail", [](auto&) {}, "", api::CELL_TYPE_JAIL},
      {"isolation is a VM", [](auto& r) { r.mutable_workload_hint()->set_needs_full_isolation(true); }, "",
       api::CELL_TYPE_VM},
  };
  for (const Case& c : cases) {
    Fixture f;
    api::CreateCellRequest req;
    req.set_id("c-1");
    req.set_name("cell");
    req.set_node_id("comb-a");
    // Calling the mutable accessor makes the hint present though empty, which is accepted and
    // leads to a jail; an absent hint is refused.
    req.mutable_workload_hint();
    req.mutable_resource_profile()->set_vcpus(2);
    req.mutable_resource_profile()->set_memory_mb(1024);
    req.set_network_id("net-1");
    req.add_firewall_rules()->set_priority(10);
    c.set(req);
    api::CreateCellResponse resp;
    ASSERT_TRUE(f.server->CreateCell({}, req, &resp).ok());
    EXPECT_EQ(resp.error(), c.error) << c.name;
    if (!c.error.empty()) {
      EXPECT_TRUE(f.commands.empty()) << c.name;
      EXPECT_EQ(resp.cell_id(), "") << c.name;
      continue;
    }
    EXPECT_EQ(resp.cell_id(), "c-1");
    EXPECT_EQ(resp.cell_type(), c.type) << c.name;
    ASSERT_EQ(f.commands.size(), 1u);
    // Profile, network and firewall rule have to arrive in the VM record, and the response carries
    // just the record of the chosen kind.
    if (c.type == api::CELL_TYPE_VM) {
      const rep::VMDefinition& vm = f.commands[0].create_vm().vm();
      EXPECT_EQ(vm.vcpus(), 2u);
      EXPECT_EQ(vm.memory_mb(), 1024u);
      EXPECT_EQ(vm.network_id(), "net-1");
      EXPECT_EQ(vm.firewall_rules_size(), 1);
      EXPECT_TRUE(resp.has_vm());
      EXPECT_FALSE(resp.has_jail());
    } else {
      ASSERT_TRUE(f.commands[0].has_create_jail()) << c.name;
      const rep::JailDefinition& jail = f.commands[0].create_jail().jail();
      EXPECT_EQ(jail.node_id(), "comb-a");
      EXPECT_EQ(jail.network_id(), "net-1");
      EXPECT_TRUE(resp.has_jail());
      EXPECT_FALSE(resp.has_vm());
    }
  }

  Fixture f;
  api::CreateCellRequest vmReq;
  vmReq.set_id("c-2");
  vmReq.set_node_id("comb-a");
  vmReq.mutable_workload_hint()->set_needs_custom_kernel_or_os(true);
  api::CreateCellResponse vmResp;
  ASSERT_TRUE(f.server->CreateCell({}, vmReq, &vmResp).ok());
  EXPECT_EQ(f.commands.at(0).create_vm().vm().vcpus(), 0u);  // no profile: zeros
}

TEST(CreateCell, AFollowerSendsTheWholeRequestOnce) {
  Fixture f;
  f.raft.apply = [](const std::string&, std::chrono::nanoseconds) {
    v1::ApplyResponse r;
    r.set_error(kNotLeader);
    r.set_leader_hint("10.0.0.1:7000");
    return core::Result<v1::ApplyResponse>(r);
  };
  api::CreateCellResponse leaders;
  leaders.set_cell_id("c-1");
  leaders.set_cell_type(api::CELL_TYPE_JAIL);
  f.peers.createCell = leaders;
  api::CreateCellRequest req;
  req.set_id("c-1");
  req.set_node_id("comb-a");
  // The hint must be present, or the request would be refused before apply is reached.
  req.mutable_workload_hint();
  api::CreateCellResponse got;
  ASSERT_TRUE(f.server->CreateCell({}, req, &got).ok());
  EXPECT_EQ(got.SerializeAsString(), leaders.SerializeAsString());
  // One entry, marked as forwarded: the request goes to the leader once, at the hint's host with
  // port 17700.
  EXPECT_EQ(f.peers.calls, std::vector<std::string>{"CreateCell 10.0.0.1:17700 marked"});
}

}  // namespace jail_handlers_test
}  // namespace varnel::manager
