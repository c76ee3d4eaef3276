/*
 * Checks that a state survives the way from a live FSM to an encoded body and back through
 * Restore, by comparing digests and reads. The Snapshot tests cover contents and sharing, the
 * Restore tests cover bodies that fail or replace everything and the digest kept afterwards, and
 * the Persist tests drive a snapshot handle into FakeSink. Some states come from Harness commands,
 * others are built by hand as messages or raw bytes.
 */
#include <gtest/gtest.h>

#include "api/internalpb/fill_testing.h"
#include "api/internalpb/records.h"
#include "internal/raft/fsm.h"
#include "internal/raft/fsm_test_support.h"
#include "internal/raft/snapshot_writer.h"
#include "internal/statedigest/statedigest.h"

namespace varnel::raft {
namespace {

using namespace testing;  // NOLINT

constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A state with something in every map that commands can fill, and a floor.
void Populate(Harness& h) {
  h.Must(CreateNetwork("n", "10.0.0.0/24"));
  h.Must(CreateNetwork("lan", "192.168.0.0/24", true));
  h.Must(CreateVM("a", "n", "comb-1"));
  h.Must(CreateVM("b", "lan"));
  h.Must(CreateJail("j", "n", "10.0.0.20"));
  h.Must(CreateAPIKey("k", HashOf("k"), "operator"));
  h.Must(SetDiskFloor(4096));
  h.Must(Cmd([](v1::Command* c) {
    v1::SetVMFirewallRules* op = c->mutable_set_vm_firewall_rules();
    op->set_id("a");
    op->add_firewall_rules()->set_priority(-3);
  }));
}

// A failed encoding is recorded as a test failure but yields an empty body, which Restore accepts
// as an empty state, so later checks may fail as a consequence.
std::string Body(const FSM& fsm) {
  core::Result<std::string> body = fsm.SnapshotState()->Encode();
  EXPECT_TRUE(body.ok());
  return body.ok() ? *body : "";
}

TEST(Snapshot, EmptyStateIsZeroBytes) {
  FSM fsm;
  EXPECT_EQ(Body(fsm), "");
  FSM other;
  // Gives the FSM a VM and index 3 first, so the checks below show that an empty body clears both.
  other.Apply(3, Encode(CreateVM("x")));
  ASSERT_TRUE(other.Restore("").ok());
  EXPECT_EQ(other.AppliedIndex(), 0u);
  EXPECT_EQ(other.StateDigest(), kEmptyDigest);
  EXPECT_TRUE(other.ListVMs().empty());
}

TEST(Snapshot, RoundTripKeepsDigestIndexAndReads) {
  Harness h;
  Populate(h);
  const std::string body = Body(h.fsm);
  FSM restored;
  ASSERT_TRUE(restored.Restore(body).ok());
  EXPECT_EQ(restored.AppliedIndex(), h.fsm.AppliedIndex());
  EXPECT_EQ(restored.StateDigest(), h.fsm.StateDigest());
  EXPECT_TRUE(restored.AuthEnabled());
  EXPECT_EQ(restored.ValidateHash(HashOf("k")).role, "operator");
  EXPECT_EQ(restored.ColonyDiskSizeFloorMB(), 4096u);
  ASSERT_NE(restored.VM("a"), nullptr);
  EXPECT_EQ(restored.VM("a")->ShortDebugString(), h.fsm.VM("a")->ShortDebugString());

  // The restored indexes behave as the live ones: the next allocation skips .2 (a) and keeps
  // away from the jail's .20, and the restored jail's address cannot be requested again.
  EXPECT_EQ(restored.Apply(100, Encode(CreateVM("c", "n"))).VM->ip_address(), "10.0.0.3");
  // The indexes are not part of the body; FromProto rebuilds them through PutVM and PutJail. These
  // commands would pick a taken address or succeed wrongly if that rebuild missed a record.
  EXPECT_EQ(restored.Apply(101, Encode(CreateJail("j2", "n", "10.0.0.20"))).Error,
            "CreateJail: ip_address 10.0.0.20 is already used by jail j on network \"n\"");
  EXPECT_EQ(restored.Apply(102, Encode(CreateVM("a"))).Error, "CreateVM: id \"a\" already exists");

  // Restoring the state's own body again changes nothing.
  const std::string digest = restored.StateDigest();
  ASSERT_TRUE(restored.Restore(Body(restored)).ok());
  EXPECT_EQ(restored.StateDigest(), digest);
}

TEST(Snapshot, EveryMapAndSingletonSurvives) {
  v1::FSMSnapshotState filled = internalpb::testing::FilledSnapshot();
  filled.set_last_index(500);
  // Without migrations in the input, the later checks that they are dropped would prove nothing.
  ASSERT_FALSE(filled.migrations().empty());
  FSM fsm;
  ASSERT_TRUE(fsm.Restore(filled.SerializeAsString()).ok());
  EXPECT_EQ(fsm.AppliedIndex(), 500u);

  v1::FSMSnapshotState expected = filled;
  // FromProto does not take the two migration maps, so the expected digest is computed without
  // them. last_index stays 500 in this message, and the digests still agree because the index is
  // not part of them.
  expected.clear_migrations();
  expected.clear_migrations_by_guest();
  EXPECT_EQ(fsm.StateDigest(), statedigest::Of(&expected));

  v1::FSMSnapshotState again;
  ASSERT_TRUE(internalpb::Unmarshal(Body(fsm), &again).ok());
  EXPECT_TRUE(again.migrations().empty());
  EXPECT_TRUE(again.migrations_by_guest().empty());
  EXPECT_EQ(again.last_index(), 500u);
  EXPECT_EQ(statedigest::Of(&again), fsm.StateDigest());
  EXPECT_EQ(again.trusted_peers().size(), filled.trusted_peers().size());
  EXPECT_TRUE(again.has_colony_epoch());
}

// A body that does not decode leaves everything as it was and returns the decoder's error.
TEST(Restore, FailureLeavesStateIndexAndDigest) {
  Harness h;
  Populate(h);
  const std::string digest = h.fsm.StateDigest();
  const uint64_t index = h.fsm.AppliedIndex();
  const std::string body = Body(h.fsm);
  // The first body is a good one cut short by a byte; the last is the entry from the next test
  // with \xff as its key instead of "a". Unmarshal refuses them before Restore takes the lock.
  for (const std::string& bad : {body.substr(0, body.size() - 1), std::string("\xff\xff\xff", 3),
                                 std::string("\x12\x03\x0a\x01\xff", 5)}) {
    core::Error err = h.fsm.Restore(bad);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(),
              "cannot decode varnel.internal.v1.FSMSnapshotState: malformed wire form or invalid "
              "UTF-8");
    EXPECT_EQ(h.fsm.StateDigest(), digest);
    EXPECT_EQ(h.fsm.AppliedIndex(), index);
    EXPECT_NE(h.fsm.VM("a"), nullptr);
  }
}

// The body carries no last_index, so the applied index falls back to 0. The key "a" is kept
// although the record's own id is empty, as FromProto does not compare the two. The literal is in
// two pieces because \x01a would read as a single escape.
TEST(Restore, ReplacesEverythingAndTakesKeysAsTheyCome) {
  Harness h;
  Populate(h);
  // vms entry with key "a" and no value: an empty record under "a".
  const std::string body(
      "\x12\x03\x0a\x01"
      "a",
      5);
  ASSERT_TRUE(h.fsm.Restore(body).ok());
  EXPECT_EQ(h.fsm.AppliedIndex(), 0u);
  ASSERT_NE(h.fsm.VM("a"), nullptr);
  EXPECT_EQ(h.fsm.VM("a")->ByteSizeLong(), 0u);
  EXPECT_EQ(h.fsm.VM("b"), nullptr);
  EXPECT_EQ(h.fsm.Network("n"), nullptr);
  EXPECT_FALSE(h.fsm.AuthEnabled());
  EXPECT_EQ(h.fsm.ColonyDiskSizeState(), nullptr);
}

// The restored store counts its changes afresh; the digest must still be the restored state's,
// also after further entries.
TEST(Restore, DigestFollowsTheRestoredState) {
  Harness h;
  h.Must(CreateVM("x"));
  (void)h.fsm.StateDigest();
  // One VM entry means one PutVM in the new store, so its generation is 1, a number the old store
  // may also have had when its digest was cached.
  v1::FSMSnapshotState body;
  (*body.mutable_vms())["y"].set_id("y");
  ASSERT_TRUE(h.fsm.Restore(body.SerializeAsString()).ok());
  EXPECT_EQ(h.fsm.StateDigest(), statedigest::Of(&body));
  h.Must(CreateVM("z"));
  v1::FSMSnapshotState now = h.fsm.SnapshotState()->ToProto();
  EXPECT_EQ(h.fsm.StateDigest(), statedigest::Of(&now));
}

// The handle shares its records with the store, so this holds only if the pause command puts a new
// record for "a" instead of changing the shared one. Adding "b" checks the list of entries in the
// same way.
TEST(Snapshot, HandleKeepsTheStateOfItsMoment) {
  Harness h;
  h.Must(CreateVM("a"));
  std::unique_ptr<FSMSnapshot> snap = h.fsm.Snapshot();
  const std::string digest = h.fsm.StateDigest();
  h.Must(Cmd([](v1::Command* c) {
    c->mutable_set_vm_firewall_paused()->set_id("a");
    c->mutable_set_vm_firewall_paused()->set_paused(true);
  }));
  h.Must(CreateVM("b"));
  EXPECT_NE(h.fsm.StateDigest(), digest);
  EXPECT_EQ(snap->state().Digest(), digest);
  FSM restored;
  ASSERT_TRUE(restored.Restore(*snap->state().Encode()).ok());
  EXPECT_FALSE(restored.VM("a")->firewall_paused());
  EXPECT_EQ(restored.VM("b"), nullptr);
}

// Notes the calls Persist makes and can fail at Write or Close. A failed Write is still counted
// but adds nothing to body.
class FakeSink : public SnapshotWriter {
 public:
  core::Error Write(std::string_view data) override {
    ++writes;
    if (write_error) return core::Error::New("disk full");
    body.append(data);
    return {};
  }
  core::Error Close() override {
    closed = true;
    return close_error ? core::Error::New("rename failed") : core::Error();
  }
  void Cancel() override { cancelled = true; }

  std::string body;
  int writes = 0;
  bool write_error = false, close_error = false, closed = false, cancelled = false;
};

TEST(Persist, WritesOnceAndClosesOrCancels) {
  Harness h;
  Populate(h);
  std::unique_ptr<FSMSnapshot> snap = h.fsm.Snapshot();

  FakeSink ok;
  EXPECT_TRUE(snap->Persist(ok).ok());
  EXPECT_EQ(ok.writes, 1);
  EXPECT_TRUE(ok.closed);
  EXPECT_FALSE(ok.cancelled);
  FSM restored;
  ASSERT_TRUE(restored.Restore(ok.body).ok());
  EXPECT_EQ(restored.StateDigest(), h.fsm.StateDigest());

  FakeSink failing;
  failing.write_error = true;
  EXPECT_EQ(snap->Persist(failing).message(), "disk full");
  EXPECT_TRUE(failing.cancelled);
  EXPECT_FALSE(failing.closed);

  FakeSink closing;
  closing.close_error = true;
  EXPECT_EQ(snap->Persist(closing).message(), "rename failed");
  snap->Release();
}

TEST(Persist, InvalidUTF8IsCancelled) {
  // A record can only carry invalid UTF-8 if it was built in memory; Persist must refuse it
  // rather than write a body no node can read.
  auto snap = std::make_shared<StateSnapshot>();
  auto vm = std::make_shared<v1::VMDefinition>();
  vm->set_id("a");
  vm->set_name(std::string("\xff", 1));
  // Goes straight into the entries, past the commands and the store, to get a record that
  // Unmarshal would have refused.
  snap->vms.emplace_back("a", vm);
  FSMSnapshot handle(snap);
  FakeSink sink;
  EXPECT_FALSE(handle.Persist(sink).ok());
  EXPECT_TRUE(sink.cancelled);
  // Stays 0 because Encode fails before the first Write.
  EXPECT_EQ(sink.writes, 0);
}

}  // namespace
}  // namespace varnel::raft
