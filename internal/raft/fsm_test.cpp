/*
 * Checks the state machine from outside: commands are encoded, applied as log entries, and judged
 * by the answer, the applied index, the state digest and the snapshot. Most tests go through a
 * Harness, which numbers the entries; some call Apply with their own indexes, and the index test
 * skips the encoding and dispatches straight into an FSMStore. Two rules run through them: a
 * refused entry changes no record but still counts as applied, and whatever is derived from the
 * records must match them after each entry.
 */
#include "internal/raft/fsm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "api/internalpb/fill_testing.h"
#include "internal/core/text.h"
#include "internal/raft/fsm_handlers.h"
#include "internal/raft/fsm_test_support.h"
#include "internal/statedigest/statedigest.h"

namespace varnel::raft {
namespace {

using namespace testing;  // NOLINT

// The digest expected while there are no records. One test requires it of a new state, another
// uses it to show that a run of commands did leave something behind.
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(FSM, NewStateIsEmpty) {
  std::unique_ptr<FSM> fsm = NewFSM();
  EXPECT_EQ(fsm->AppliedIndex(), 0u);
  EXPECT_EQ(fsm->StateDigest(), kEmptyDigest);
  EXPECT_FALSE(fsm->AuthEnabled());
  EXPECT_TRUE(fsm->ListVMs().empty());
  EXPECT_EQ(fsm->ColonyDiskSizeState(), nullptr);
  // Both lookups accept a null argument and answer null, the same answer as for a record that was
  // never set.
  EXPECT_EQ(GetColonyIdentity(nullptr), nullptr);
  EXPECT_EQ(GetColonyEpoch(nullptr), nullptr);
}

TEST(FSMApply, EntriesThatApplyNothingStillAdvanceTheIndex) {
  Harness h;
  // The network must exist beforehand: it makes the last case a duplicate, and it gives the digest
  // comparison a state that is not empty.
  h.Must(CreateNetwork("n", "10.0.0.0/24"));
  const std::string before = h.fsm.StateDigest();

  struct Case {
    std::string name;
    std::string data;
    std::string error_prefix;
  };
  // Three ways to apply nothing: no operation, bytes that do not parse, and an operation that is
  // refused. Fields 29 to 31 do decode, yet they get the same answer as an entry without an
  // operation.
  const Case cases[] = {
      {"empty entry", "", "command has no op set"},
      {"undecodable", std::string("\x0a\x05\x01", 3), "invalid command encoding: "},
      {"start_guest_migration", Encode(internalpb::testing::FilledCommand(29)),
       "command has no op set"},
      {"update_guest_migration_phase", Encode(internalpb::testing::FilledCommand(30)),
       "command has no op set"},
      {"finish_guest_migration", Encode(internalpb::testing::FilledCommand(31)),
       "command has no op set"},
      {"refused create", Encode(CreateNetwork("n", "10.0.0.0/24")),
       "CreateNetwork: id \"n\" already exists"},
  };
  // Calls Apply directly with its own numbers, so the cases get 101 to 106 while the harness
  // counter stays at 1.
  uint64_t index = 100;
  for (const Case& c : cases) {
    FSMApplyResult r = h.fsm.Apply(++index, c.data);
    EXPECT_EQ(r.Index, index) << c.name;
    EXPECT_TRUE(core::StartsWith(r.Error, c.error_prefix)) << c.name << ": " << r.Error;
    // This message has no variable tail, so it must match in full and not only as a prefix.
    if (c.error_prefix == "command has no op set") {
      EXPECT_EQ(r.Error, c.error_prefix);
    }
    // If a refused entry left the index behind, AppliedIndex would no longer tell how far the log
    // has been consumed.
    EXPECT_EQ(h.fsm.AppliedIndex(), index) << c.name;
    EXPECT_EQ(h.fsm.StateDigest(), before) << c.name;
    EXPECT_EQ(r.Network, nullptr) << c.name;
  }
}

// Every refusal of every operation names the operation first: "<Payload>: ...".
TEST(FSMApply, RefusalsStartWithTheOperationName) {
  const v1::Command probe;
  for (int n = 1; n <= 57; ++n) {
    // These three are answered with "command has no op set", which names no operation.
    if (n >= 29 && n <= 31) continue;
    // A new state for each number, so an accepted payload cannot influence how a later one is
    // judged.
    FSM fsm;
    v1::Command cmd = internalpb::testing::FilledCommand(n);
    // FindFieldByNumber gives null for an unknown number and f is used unchecked, so a number
    // removed from the message must also be skipped above.
    const google::protobuf::FieldDescriptor* f = probe.GetDescriptor()->FindFieldByNumber(n);
    const std::string name = f->message_type()->name();
    FSMApplyResult r = fsm.Apply(1, Encode(cmd));
    if (r.Error.empty()) continue;  // a filled payload may well be acceptable
    // A fence that matches no update is refused by the action it tried: the controlled-update
    // commands and a restart lease taken inside an update ("refusing to advance the ...").
    if (n == 27 || (n >= 33 && n <= 35)) {
      EXPECT_TRUE(core::StartsWith(r.Error, "refusing to ")) << n << ": " << r.Error;
      continue;
    }
    EXPECT_TRUE(core::StartsWith(r.Error, name + ": ")) << n << ": " << r.Error;
  }
}

TEST(FSMApply, LastOneOfMemberWins) {
  Harness h;
  h.Must(CreateVM("a", "", "comb-1"));
  h.Must(DeleteVM("a"));
  // delete_vm then purge_vm on the wire: the purge is the operation.
  std::string wire = Encode(DeleteVM("a")) + Encode(PurgeVM("a"));
  FSMApplyResult r = h.fsm.Apply(10, wire);
  EXPECT_EQ(r.Error, "");
  // The answer still holds the purged record, although the store no longer finds it.
  ASSERT_NE(r.VM, nullptr);
  EXPECT_EQ(h.fsm.VM("a"), nullptr);
}

// Touching create_vm selects the operation without filling it, so the refusal comes from the
// handler and not from the check for a missing operation.
TEST(FSMApply, EmptyCreateVMIsAVMWithoutId) {
  Harness h;
  EXPECT_EQ(h.Refusal(Cmd([](v1::Command* c) { c->mutable_create_vm(); })),
            "CreateVM: id must be set");
}

// The state behind the join-request purge comes from a restored body: the join handlers that
// create requests and pins are not part of this file's concern.
TEST(FSMApply, PurgeJoinRequestTakesANonVoterPinAlong) {
  // r1 belongs to a node whose pin has no voter flag, r2 to a node whose pin has it; that flag
  // alone decides which pin survives.
  v1::FSMSnapshotState body;
  (*body.mutable_pending_join_requests())["r1"].set_node_id("joiner");
  (*body.mutable_pending_join_requests())["r2"].set_node_id("member");
  (*body.mutable_trusted_peers())["joiner"].set_node_id("joiner");
  (*body.mutable_trusted_peers())["member"].set_is_voter(true);
  FSM fsm;
  ASSERT_TRUE(fsm.Restore(body.SerializeAsString()).ok());
  auto purge = [](const std::string& id) {
    return Encode(
        Cmd([&](v1::Command* c) { c->mutable_purge_join_request()->set_request_id(id); }));
  };

  // An unknown request id is no error; the missing record in the answer is the only sign that
  // nothing was purged.
  FSMApplyResult r = fsm.Apply(1, purge("unknown"));
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.PendingJoinRequest, nullptr);

  r = fsm.Apply(2, purge("r1"));
  ASSERT_NE(r.PendingJoinRequest, nullptr);
  EXPECT_EQ(r.PendingJoinRequest->node_id(), "joiner");
  r = fsm.Apply(3, purge("r2"));
  ASSERT_NE(r.PendingJoinRequest, nullptr);

  std::shared_ptr<const StateSnapshot> s = fsm.SnapshotState();
  EXPECT_TRUE(s->pending_join_requests.empty());
  ASSERT_EQ(s->trusted_peers.size(), 1u);
  // Compared by map key, since this pin's own node_id was left unset above.
  EXPECT_EQ(s->trusted_peers[0].first, "member");
}

// A mixed run of commands, refused ones included: after every entry the digest that a reader gets
// is the digest of the state that entry left, computed independently from the whole record.
TEST(FSMDigest, NeverStaleAfterAnyEntry) {
  Harness h;
  std::vector<v1::Command> cmds = {
      CreateNetwork("n", "10.0.0.0/24"),
      CreateVM("a", "n", "comb-1"),
      CreateVM("a", "n"),  // refused
      CreateJail("j", "n", "10.0.0.9"),
      CreateAPIKey("k", HashOf("k")),
      SetDiskFloor(1024),
      Cmd([](v1::Command* c) {
        c->mutable_update_vm_phase()->set_id("a");
        c->mutable_update_vm_phase()->set_phase(v1::VM_PHASE_READY);
      }),
      DeleteVM("a"),
      PurgeVM("a"),
      Cmd([](v1::Command* c) { c->mutable_revoke_api_key()->set_id("k"); }),
  };
  for (const v1::Command& cmd : cmds) {
    // Apply and not Must, because the list contains a refusal on purpose.
    h.Apply(cmd);
    v1::FSMSnapshotState whole = h.fsm.SnapshotState()->ToProto();
    EXPECT_EQ(h.fsm.StateDigest(), statedigest::Of(&whole)) << cmd.ShortDebugString();
  }
  // Rules out a run in which everything was refused and both digests merely agreed on an empty
  // state.
  EXPECT_NE(h.fsm.StateDigest(), kEmptyDigest);
}

// Readers run beside the apply task; each read is consistent on its own.
TEST(FSMConcurrency, ReadsBesideApply) {
  Harness h;
  // A /16 leaves room for 300 VMs; a /24 has only 256 addresses.
  h.Must(CreateNetwork("n", "10.0.0.0/16"));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      std::shared_ptr<const StateSnapshot> s = h.fsm.SnapshotState();
      // A failed ASSERT returns from the lambda only: the reader ends, while the main thread goes
      // on to the join.
      for (const auto& [key, vm] : s->vms) ASSERT_EQ(key, vm->id());
      ASSERT_EQ(h.fsm.StateDigest().size(), 64u);
      (void)h.fsm.ListVMs();
    }
  });
  for (int i = 0; i < 300; ++i) {
    h.Must(CreateVM("vm" + std::to_string(i), "n"));
    if (i % 3 == 0) h.Must(DeleteVM("vm" + std::to_string(i)));
  }
  // Must come before join, or the reader would never leave its loop. Must reports refusals without
  // leaving the test, so this point is reached even after one.
  stop = true;
  reader.join();
  // i % 3 == 0 holds for 100 of the values 0 to 299, so 300 - 100 = 200 VMs remain listed.
  EXPECT_EQ(h.fsm.ListVMs().size(), 200u);
}

// The store's indexes (address holders, physical identities, host names, network users) follow
// every change exactly as a rebuild from the records would find them.
TEST(FSMStore, IndexesFollowEveryChange) {
  FSMStore s;
  // The fixed seed lets a failing step be reproduced by running the same build again.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  // Only six ids per prefix, so commands keep meeting existing, deleted and missing records.
  auto id = [&](const char* p) { return std::string(p) + std::to_string(pick(6)); };
  uint64_t index = 0;
  v1::Command c = CreateNetwork("n0", "10.0.0.0/28");
  Dispatch(s, ++index, c);
  c = CreateNetwork("n1", "10.1.0.0/28", true);
  Dispatch(s, ++index, c);
  for (int step = 0; step < 3000; ++step) {
    std::string net = pick(3) == 0 ? "" : "n" + std::to_string(pick(2));
    switch (pick(11)) {
      case 0: c = CreateVM(id("v"), net, pick(2) ? "comb" : ""); break;
      case 1: c = DeleteVM(id("v")); break;
      case 2: c = PurgeVM(id("v")); break;
      case 3: {
        v1::VMDefinition vm;
        vm.set_id(id("v"));
        vm.set_network_id(net);
        vm.set_node_id("comb");
        c = UpdateVM(vm);
        break;
      }
      case 4:
        c = Cmd([&](v1::Command* x) {
          x->mutable_rename_vm_identity()->set_source_id(id("v"));
          x->mutable_rename_vm_identity()->set_destination_id(id("v"));
        });
        break;
      case 5: {
        v1::JailDefinition j;
        j.set_id(id("j"));
        j.set_network_id(net);
        j.set_node_id(pick(2) ? "comb" : "");
        // Created with a capital H but renamed with a small h, so names that differ only in case,
        // such as H3 and h3, meet.
        j.set_hostname(pick(2) ? id("H") : "");
        if (pick(2)) j.set_requested_ip_address("10.0.0." + std::to_string(2 + pick(5)));
        c = CreateJail(j);
        break;
      }
      case 6: c = Cmd([&](v1::Command* x) { x->mutable_delete_jail()->set_id(id("j")); }); break;
      case 7: c = Cmd([&](v1::Command* x) { x->mutable_purge_jail()->set_id(id("j")); }); break;
      case 8:
        c = Cmd([&](v1::Command* x) {
          x->mutable_set_jail_hostname()->set_id(id("j"));
          x->mutable_set_jail_hostname()->set_hostname(id("h"));
        });
        break;
      case 9: {
        v1::JailDefinition j;
        j.set_id(id("j"));
        j.set_network_id(net);
        j.set_hostname(id("h"));
        c = UpdateJail(j);
        break;
      }
      // Draws n0 to n5 although only n0 and n1 were ever created. The loop creates no networks, so
      // after a removal later commands name a missing one.
      default:
        c = Cmd([&](v1::Command* x) { x->mutable_delete_network()->set_id(id("n")); });
        break;
    }
    // The answer is ignored because a refused command must leave the indexes consistent too.
    Dispatch(s, ++index, c);
    ASSERT_TRUE(s.IndexesConsistent()) << "after " << c.ShortDebugString();
  }
}

}  // namespace
}  // namespace varnel::raft
