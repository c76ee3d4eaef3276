/*
 * Runs the snapshot handlers of a real Server against in-memory fakes for raft, ZFS, the peer
 * forwarder and the list of running VMs. Each test builds its own Fixture, sets the VM record and
 * the fakes' state, calls a handler and compares the exact error text. Most refusals are also
 * checked for what did not happen, through the fake ZFS call log, the bytes it received or the
 * number of stream messages read. Handler results are read from the response, since refusals
 * arrive there and not in the status.
 */
#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"
#include "internal/manager/stream_testing.h"

namespace varnel::manager {
namespace snapshot_handlers_test {

namespace api = rpc::v1;
namespace rep = internal::v1;

// The in-band error the fake raft client gives while the fixture plays a follower.
const char kNotLeader[] = "raft: this node is not the leader";

// Only ListVMs is scripted, through running; the other two overrides answer successfully with no
// value.
class RunFiles : public VMRunFiles {
 public:
  std::vector<std::string> running;
  core::Result<std::optional<int>> VNCPort(const std::string&) override { return std::optional<int>(); }
  core::Result<std::optional<std::string>> SerialLogPath(const std::string&) override {
    return std::optional<std::string>();
  }
  core::Result<std::vector<std::string>> ListVMs(const core::Context&) override { return running; }
};

// The server is given plain pointers to the fakes, so they are declared before it and destroyed
// after it.
struct Fixture {
  testing::FakeRaftClient raft;
  testing::UnscriptedPeerForwarder peers;
  testing::FakeZFS zfs;
  RunFiles bhyve;
  std::unique_ptr<Server> server;
  std::optional<rep::VMDefinition> vm;  // the leader's record
  // When false, getVM answers with an in-band error while listVMsLocal still works, which is how a
  // follower looks to the handlers.
  bool leader = true;

  Fixture() {
    ServerDeps deps;
    deps.raft = &raft;
    deps.peers = &peers;
    deps.nodeID = "comb1";
    deps.stores = {.zfs = &zfs, .vmRunFiles = &bhyve};
    server = NewServer(std::move(deps));
    // The callbacks capture the fixture itself, so vm and leader are read at each call and a test
    // may change them between requests.
    raft.getVM = [this](const std::string& id) {
      v1::GetVMResponse r;
      if (!leader) {
        r.set_error(kNotLeader);
        return core::Result<v1::GetVMResponse>(r);
      }
      if (vm && vm->id() == id) {
        *r.mutable_vm() = *vm;
        r.set_found(true);
      }
      return core::Result<v1::GetVMResponse>(r);
    };
    // Ignores leader on purpose: the local replica can be read on any node.
    raft.listVMsLocal = [this] {
      v1::ListVMsResponse r;
      if (vm) *r.add_vms() = *vm;
      return core::Result<v1::ListVMsResponse>(r);
    };
  }
  // Replaces the whole record. The tests use desired 1 for a stopped VM and 2 for a running one.
  void Define(const std::string& id, const std::string& resource_id, int desired = 1) {
    vm.emplace();
    vm->set_id(id);
    vm->set_resource_id(resource_id);
    vm->set_node_id("comb1");
    vm->set_desired_state(static_cast<rep::VMState>(desired));
  }
  // Plays a client that sends one metadata message and one chunk, then ends the stream with end.
  // The answer is returned, the call's status is copied out on request, and received is updated.
  api::ReceiveVMSnapshotResponse Receive(const std::string& id, const std::string& physical_id,
                                         const std::string& snap, const std::string& data,
                                         grpc::Status* status = nullptr, core::Error end = {}) {
    testing::ScriptedStream s;
    api::ReceiveVMSnapshotRequest meta;
    meta.mutable_metadata()->set_id(id);
    meta.mutable_metadata()->set_physical_id(physical_id);
    meta.mutable_metadata()->set_snapshot_name(snap);
    api::ReceiveVMSnapshotRequest chunk;
    chunk.set_chunk(data);
    s.Add(meta).Add(chunk);
    s.end = end;
    managerrpc::ReceiveVMSnapshotServer typed(s);
    grpc::Status st = server->ReceiveVMSnapshot(typed);
    if (status != nullptr) *status = st;
    received = s.received;
    return s.Answer<api::ReceiveVMSnapshotResponse>();
  }
  // Messages the server read during the last Receive; 1 means it stopped after the metadata.
  int received = 0;
};

TEST(ReceiveVMSnapshot, OnlyIntoTheVMsOwnDataset) {
  Fixture f;
  f.Define("web", "web-r1");
  f.zfs.datasets = {"other", "hast-vm-db", "templates/base"};
  // Another VM's disk, a HAST backing dataset, a template: refused before any data is read.
  for (const char* target : {"other", "hast-vm-db", "web"}) {
    auto r = f.Receive("web", target, "s1", "stream");
    EXPECT_EQ(r.error(), "physical_id \"" + std::string(target) +
                             "\" is not the physical identity of VM \"web\"; refusing to receive a snapshot into "
                             "another dataset");
    EXPECT_EQ(f.received, 1);
  }
  // The slash fails the name rule, which runs before the record is consulted, hence a different
  // message.
  EXPECT_EQ(f.Receive("web", "templates/base", "s1", "x").error(),
            "physical_id \"templates/base\" is not a valid VM resource name");
  EXPECT_EQ(f.zfs.received, "");

  auto ok = f.Receive("web", "web-r1", "s1", "stream bytes");
  // The fake stores the bytes but creates no snapshot, so the handler's final lookup finds none.
  // The next line shows that the data did reach the right dataset.
  EXPECT_EQ(ok.error(), "receive reported success but snapshot \"web-r1@s1\" is not present");
  EXPECT_EQ(f.zfs.received, "web-r1:stream bytes");
  // With the snapshot now present, the same request is stopped as a duplicate before its data is
  // read.
  f.zfs.snapshots["web-r1@s1"] = "stream bytes";
  EXPECT_EQ(f.Receive("web", "web-r1", "s1", "again").error(),
            "VM \"web\" already has a snapshot named \"s1\" on this node");
  EXPECT_EQ(f.Receive("nope", "", "s1", "x").error(),
            "VM \"nope\" has no replicated definition on this node, so a snapshot for it would create a dataset "
            "nothing could ever attach to");
}

// Covers both ways a transfer can fail: in the store, which is answered in-band after clean-up,
// and in the stream, which fails the call.
TEST(ReceiveVMSnapshot, AFailedReceiveRemovesItsPartialSnapshot) {
  Fixture f;
  f.Define("web", "");
  f.zfs.receiveError = core::Error::New("zfs receive -F zroot/varnel/web: cannot receive: invalid stream");
  // Makes the failing receive leave a snapshot behind, giving the handler something to remove.
  f.zfs.leaveOnFailure = "web@s1";
  auto r = f.Receive("web", "", "s1", "half");
  EXPECT_EQ(r.error(),
            "zfs receive -F zroot/varnel/web: cannot receive: invalid stream; the partially received snapshot "
            "\"web@s1\" was removed");
  EXPECT_EQ(f.zfs.snapshots.count("web@s1"), 0u);

  // A stream cut mid-way fails the call; no clean-up is tried.
  grpc::Status st;
  // Clears the store's failure so that the broken stream is the only cause left.
  f.zfs.receiveError = core::Error();
  (void)f.Receive("web", "", "s2", "part", &st, core::Error::New("connection reset"));
  EXPECT_EQ(st.error_message(), "manager: ReceiveVMSnapshot: receiving chunk: connection reset");
}

// Checks each guard by itself, then the rollback once neither applies.
TEST(RestoreVMSnapshot, RefusedWhileDesiredRunningOrRunningHere) {
  Fixture f;
  f.Define("web", "web-r1", /*running*/ 2);
  api::RestoreVMSnapshotRequest req;
  req.set_id("web");
  req.set_snapshot_name("s1");
  api::RestoreVMSnapshotResponse r;
  (void)f.server->RestoreVMSnapshot({}, req, &r);
  EXPECT_EQ(r.error(), "VM \"web\" must be stopped before restoring a snapshot");

  // The record says stopped, or cannot be read, but bhyve still runs it here.
  f.Define("web", "web-r1", 1);
  // Holds the physical identity, not the id "web", because that is what the handler compares with.
  f.bhyve.running = {"web-r1"};
  // As a follower the handler cannot read the desired state, yet it resolves "web-r1" from the
  // replica, so the running list still blocks the rollback.
  for (bool leader : {true, false}) {
    f.leader = leader;
    api::RestoreVMSnapshotResponse refused;
    (void)f.server->RestoreVMSnapshot({}, req, &refused);
    EXPECT_EQ(refused.error(), "VM \"web\" must be stopped before restoring a snapshot");
  }
  EXPECT_TRUE(f.zfs.calls.empty());
  // leader is still false from the loop, so this also shows that a rollback works on a follower.
  f.bhyve.running.clear();
  api::RestoreVMSnapshotResponse done;
  (void)f.server->RestoreVMSnapshot({}, req, &done);
  EXPECT_EQ(done.error(), "");
  EXPECT_EQ(f.zfs.calls, std::vector<std::string>{"rollback web-r1@s1"});
}

TEST(VMSnapshots, AFollowerFindsARenamedVMsDatasetInItsReplica) {
  Fixture f;
  f.Define("web2", "web");
  // "web2@stray" is a decoy: it would be listed if the handler used the id as the dataset name.
  f.zfs.snapshots = {{"web@nightly", ""}, {"web2@stray", ""}};
  for (bool leader : {true, false}) {
    f.leader = leader;
    api::ListVMSnapshotsRequest req;
    req.set_id("web2");
    api::ListVMSnapshotsResponse r;
    (void)f.server->ListVMSnapshots({}, req, &r);
    ASSERT_EQ(r.snapshot_names_size(), 1) << leader;
    EXPECT_EQ(r.snapshot_names(0), "nightly");
  }
  api::CreateVMSnapshotRequest create;
  api::CreateVMSnapshotResponse created;
  (void)f.server->CreateVMSnapshot({}, create, &created);
  EXPECT_EQ(created.error(), "snapshot_name must be set");
}

// Walks the early checks in order and ends by confirming that no ZFS call was made.
TEST(PushVMSnapshotTo, RefusalsBeforeZFSIsTouched) {
  Fixture f;
  auto push = [&](const std::string& id, const std::string& snap, const std::string& target) {
    api::PushVMSnapshotToRequest req;
    req.set_id(id);
    req.set_snapshot_name(snap);
    req.set_target_node_id(target);
    api::PushVMSnapshotToResponse r;
    (void)f.server->PushVMSnapshotTo({}, req, &r);
    return r.error();
  };
  EXPECT_EQ(push("web", "", "comb2"), "id, snapshot_name and target_node_id are required");
  // One character over the limit of 64, a slash, a dot and a non-ASCII letter, each tried as
  // snapshot name and as id.
  for (const std::string& bad : {std::string(65, 'a'), std::string("a/b"), std::string("a.b"), std::string("\xC3\xA9")}) {
    EXPECT_EQ(push("web", bad, "comb2"), "id or snapshot_name is not a valid VM resource or snapshot name");
    EXPECT_EQ(push(bad, "s1", "comb2"), "id or snapshot_name is not a valid VM resource or snapshot name");
  }
  // Valid names get past the checks above and stop at the cast, since this fake forwarder lacks
  // the snapshot transfer interface.
  EXPECT_EQ(push("web", "s1", "comb2"),
            "this node's peer forwarder cannot push a VM snapshot (PeerForwarder.PushVMSnapshot is not implemented)");
  EXPECT_TRUE(f.zfs.calls.empty());
}

}  // namespace snapshot_handlers_test
}  // namespace varnel::manager
