/*
 * Applies join-request commands to the Raft state machine and checks three things: the exact
 * refusal text, the record a command returns, and the state left behind. A test owns its Harness,
 * sends commands expected to succeed through Must and ones expected to fail through Refusal, then
 * reads the state through h.fsm. The command builders stamp fixed offsets from kT0, so expiry and
 * pruning follow from the times in the commands. Order matters within a test, because a later
 * command depends on the request, pin or reservation that earlier ones stored. States that the
 * commands would not produce are put in place by restoring a hand-built snapshot.
 */
#include <gtest/gtest.h>

#include "api/internalpb/records.h"
#include "internal/joinvalue/joinvalue.h"
#include "internal/raft/fsm_join_test_support.h"

namespace varnel::raft {
namespace {

using namespace testing;  // NOLINT

// One text covers all four required fields, so the message does not tell which of them was
// missing.
constexpr char kAllSet[] =
    "CreatePendingJoinRequest: request_id, node_id, raft_bind_address, and code must all be set";
// Shared by the request id and the code, whether the value is too long or holds a blank.
constexpr char kMalformed[] = "CreatePendingJoinRequest: request_id or code is malformed";

// Both arguments have the same type, so swapping them compiles and yields the wrong text: the
// joining node's claim comes first, the Colony's own epoch second.
std::string EpochText(uint64_t claimed, uint64_t recorded) {
  return "CreatePendingJoinRequest: refusing to record this join request: the joining node claims "
         "Colony epoch " +
         std::to_string(claimed) + " but this Colony is at epoch " + std::to_string(recorded) +
         ". A node behind this Colony's generation belongs to an older generation of it and must "
         "be rebuilt from the Colony's current state rather than re-admitted, and a node ahead of "
         "it is not joining this Colony's generation at all";
}

// Moves the recorded epoch to 1. Before this command a refusal reports the Colony's epoch as 0.
v1::Command SetEpoch1() {
  return Cmd([](v1::Command* c) {
    c->mutable_set_colony_epoch()->set_epoch(1);
    c->mutable_set_colony_epoch()->set_set_by("comb-1");
  });
}

// Restores a state built by fill into h.
void RestoreInto(Harness& h, const std::function<void(v1::FSMSnapshotState&)>& fill) {
  // The message starts out empty, so whatever fill does not write is absent from the snapshot,
  // including anything h held before.
  v1::FSMSnapshotState state;
  // Runs before Restore, so fill may still read the current state of h and carry parts of it over.
  fill(state);
  core::Result<std::string> body = internalpb::Marshal(state);
  // ASSERT macros need a function returning void, and a failure here leaves this helper but not
  // the test that called it.
  ASSERT_TRUE(body.ok());
  // Restore answers with an error that converts to bool, so false means success.
  ASSERT_FALSE(h.fsm.Restore(*body));
}

TEST(CreatePendingJoinRequest, Refusals) {
  // A case is a change applied to an otherwise valid request, so the refusal can be traced to that
  // change.
  struct Case {
    std::string name;
    std::function<void(v1::PendingJoinRequest&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"no request id", [](auto& r) { r.clear_request_id(); }, kAllSet},
      {"no node id", [](auto& r) { r.clear_node_id(); }, kAllSet},
      {"no address", [](auto& r) { r.clear_raft_bind_address(); }, kAllSet},
      {"no code", [](auto& r) { r.clear_code(); }, kAllSet},
      {"no record at all", [](auto& r) { r.Clear(); }, kAllSet},
      // The field rules come before the code's, so a blank in the node id is named first.
      {"blank in node id",
       [](auto& r) {
         // Two rules are broken at once: the blank here and the 33-byte code below. The expected
         // text names node_id, which pins the order of the checks.
         r.set_node_id("comb 2");
         r.set_code(std::string(33, '1'));
       },
       "CreatePendingJoinRequest: node_id must be 1 to 255 characters of letters, digits, '.', "
       "'-' or '_'"},
      {"port 0", [](auto& r) { r.set_raft_bind_address("10.0.0.2:0"); },
       "CreatePendingJoinRequest: raft_bind_address \"10.0.0.2:0\" has an invalid port"},
      {"port 65536", [](auto& r) { r.set_raft_bind_address("10.0.0.2:65536"); },
       "CreatePendingJoinRequest: raft_bind_address \"10.0.0.2:65536\" has an invalid port"},
      {"port not a number", [](auto& r) { r.set_raft_bind_address("10.0.0.2:raft"); },
       "CreatePendingJoinRequest: raft_bind_address \"10.0.0.2:raft\" has an invalid port"},
      {"empty host", [](auto& r) { r.set_raft_bind_address(":17600"); },
       "CreatePendingJoinRequest: raft_bind_address \":17600\" is not a valid host:port"},
      {"no port", [](auto& r) { r.set_raft_bind_address("10.0.0.2"); },
       "CreatePendingJoinRequest: raft_bind_address \"10.0.0.2\" is not a valid host:port"},
      {"long fingerprint", [](auto& r) { r.set_tls_cert_fingerprint(std::string(257, 'F')); },
       "CreatePendingJoinRequest: tls_cert_fingerprint must be at most 256 printable characters"},
      {"33-byte code", [](auto& r) { r.set_code(std::string(33, '1')); }, kMalformed},
      {"blank in code", [](auto& r) { r.set_code("042 917"); }, kMalformed},
      {"blank in request id", [](auto& r) { r.set_request_id("req 1"); }, kMalformed},
      {"256-byte request id", [](auto& r) { r.set_request_id(std::string(256, 'r')); }, kMalformed},
      {"epoch claimed where none is recorded", [](auto& r) { r.set_colony_epoch(1); },
       EpochText(1, 0)},
  };
  // One harness can serve all the cases because a refused request stores nothing; otherwise the
  // second use of \"req-1\" could fail as a duplicate.
  Harness h;
  for (const Case& c : cases) {
    v1::PendingJoinRequest r = Request("req-1");
    c.change(r);
    // Comparing the whole text also pins which rule answered, not just that the request was
    // refused.
    EXPECT_EQ(h.Refusal(Create(r)), c.want) << c.name;
  }
  // Confirms that not one of the refused requests left a record behind.
  EXPECT_TRUE(h.fsm.SnapshotState()->pending_join_requests.empty());

  // The accepted side of the limits: 32 bytes of code where 33 failed, 255 bytes of request id
  // where 256 failed, and an IPv6 host in brackets.
  v1::PendingJoinRequest r = Request("req-1");
  r.set_raft_bind_address("[fe80::2]:17600");
  r.set_code(std::string(32, '7'));
  r.set_request_id(std::string(255, 'r'));
  h.Must(Create(r));
  // Sending the identical request again is refused as a duplicate rather than answered as a
  // repeat, and the message quotes the id in full.
  EXPECT_EQ(h.Refusal(Create(r)), "CreatePendingJoinRequest: request_id \"" +
                                      std::string(255, 'r') + "\" already exists");
}

// A claimed epoch has to equal the recorded one: with 1 recorded, a claim of 1 passes and a claim
// of 2 is refused. A request that makes no claim skips the comparison.
TEST(CreatePendingJoinRequest, EpochClaims) {
  Harness h;
  v1::PendingJoinRequest r = Request("req-0");
  h.Must(Create(r));  // no claim: accepted whatever the Colony's epoch
  // From here on the recorded epoch is 1, so the same claim of 1 that the Refusals test sees
  // rejected against epoch 0 is accepted.
  h.Must(SetEpoch1());
  r = Request("req-1");
  r.set_colony_epoch(1);
  h.Must(Create(r));
  r = Request("req-2");
  r.set_colony_epoch(2);
  EXPECT_EQ(h.Refusal(Create(r)), EpochText(2, 1));
}

// The first code is compared once and never read back, so the state holds only its hash; the
// answer still carries it, for keeperd to answer the joining Comb.
TEST(CreatePendingJoinRequest, StoresTheStageAndOnlyTheCodesHash) {
  Harness h;
  v1::PendingJoinRequest r = Request("req-1");
  // Request fills in INTRODUCED, so the stage is cleared to prove that the command itself supplies
  // that default.
  r.clear_stage();
  FSMApplyResult result = h.Must(Create(r));
  ASSERT_NE(result.PendingJoinRequest, nullptr);
  // The returned record and the stored one differ on purpose: this one has the plain code, the one
  // read back below has its hash.
  EXPECT_EQ(result.PendingJoinRequest->code(), kFirstCode);
  EXPECT_EQ(result.PendingJoinRequest->stage(), v1::JOIN_REQUEST_STAGE_INTRODUCED);

  Record<v1::PendingJoinRequest> stored = h.fsm.PendingJoinRequest("req-1");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->code(), joinvalue::HashJoinValue(kFirstCode));
  EXPECT_EQ(stored->stage(), v1::JOIN_REQUEST_STAGE_INTRODUCED);
  EXPECT_EQ(stored->status(), v1::JOIN_REQUEST_STATUS_PENDING);
  // Searching the encoded bytes covers the whole state, so a plain copy of the code in some other
  // field would be found too.
  core::Result<std::string> body = h.fsm.SnapshotState()->Encode();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->find(kFirstCode), std::string::npos);

  // A stage and a status that come set are stored as they come.
  r = Request("req-2");
  r.set_stage(v1::JOIN_REQUEST_STAGE_CODE_VERIFIED);
  // Unlike the stage, a missing status gets no default: it stays UNSPECIFIED instead of becoming
  // PENDING.
  r.clear_status();
  h.Must(Create(r));
  stored = h.fsm.PendingJoinRequest("req-2");
  EXPECT_EQ(stored->stage(), v1::JOIN_REQUEST_STAGE_CODE_VERIFIED);
  EXPECT_EQ(stored->status(), v1::JOIN_REQUEST_STATUS_UNSPECIFIED);
  // Verification, authorization and approval each demand PENDING, so a request stored without a
  // status is stuck as if it were already settled.
  EXPECT_EQ(h.Refusal(Verify("req-2")),
            "VerifyJoinIntroduction: request_id \"req-2\" is JOIN_REQUEST_STATUS_UNSPECIFIED, not "
            "pending");
  EXPECT_EQ(h.Refusal(Authorize("req-2", "k1", "comb-1")),
            "RecordJoinApproval: request_id \"req-2\" is already JOIN_REQUEST_STATUS_UNSPECIFIED");
  EXPECT_EQ(h.Refusal(Approve("req-2")),
            "ApprovePendingJoinRequest: request_id \"req-2\" is already "
            "JOIN_REQUEST_STATUS_UNSPECIFIED");
}

// Pruning happens inside a create and takes its time from the new request's requested_at. A record
// goes once that time is more than 3600 s past its expiry: \"old\" expires at kT0 + 900, survives
// a create at kT0 + 4500 and is removed by one at kT0 + 4501.
TEST(CreatePendingJoinRequest, PrunesAnHourAfterExpiry) {
  Harness h;
  const TestCert cert = MakeCert({});
  // The pin is for comb-2, the node that \"old\" names by default, so the last check would notice
  // if pruning took the pin along.
  h.Must(Pin(PinOf("comb-2", cert)));
  h.Must(Create(Request("old")));  // expires at kT0 + 900
  v1::PendingJoinRequest r = Request("at-boundary", "comb-3");
  r.set_requested_at_unix(kT0 + 900 + 3600);
  // The default expiry of kT0 + 900 would make this record prunable by the next create, so it gets
  // one counted from its own request time.
  r.set_expires_at_unix(kT0 + 900 + 3600 + 900);
  h.Must(Create(r));
  EXPECT_NE(h.fsm.PendingJoinRequest("old"), nullptr);
  r = Request("past-boundary", "comb-4");
  // One second more than the boundary, which is what tips \"old\" over.
  r.set_requested_at_unix(kT0 + 900 + 3601);
  h.Must(Create(r));
  EXPECT_EQ(h.fsm.PendingJoinRequest("old"), nullptr);
  EXPECT_NE(h.fsm.PendingJoinRequest("at-boundary"), nullptr);
  EXPECT_EQ(h.fsm.ListTrustedPeers().size(), 1u);  // pruning leaves pins alone
}

// The limit is applied after pruning, so stale records do not count against a newcomer, and a
// refusal for the limit does not undo the pruning.
TEST(CreatePendingJoinRequest, LimitOfOneHundredAfterPruning) {
  Harness h;
  for (int i = 0; i < 100; ++i) {
    v1::PendingJoinRequest r = Request("req-" + std::to_string(i));
    r.set_expires_at_unix(kT0 + 100000);
    h.Must(Create(r));
  }
  // With 100 recorded and none old enough to prune, the 101st is refused.
  EXPECT_EQ(h.Refusal(Create(Request("one-more"))),
            "CreatePendingJoinRequest: 100 join requests are already recorded; an Admin must "
            "purge stale ones before more can be accepted");

  // One prunable among 101: the pruning happens, and stays although the request is refused.
  RestoreInto(h, [](v1::FSMSnapshotState& s) {
    // Create stops at 100, so a state holding 101 has to be restored. Only req-0 gets an early
    // expiry.
    for (int i = 0; i < 101; ++i) {
      v1::PendingJoinRequest r = Request("req-" + std::to_string(i));
      r.set_expires_at_unix(i == 0 ? kT0 : kT0 + 100000);
      (*s.mutable_pending_join_requests())[r.request_id()] = r;
    }
  });
  v1::PendingJoinRequest late = Request("late");
  // req-0 expired at kT0, and kT0 + 3601 is one second past its hour of grace. Pruning it brings
  // 101 down to 100, which is still the limit, so the create is refused.
  late.set_requested_at_unix(kT0 + 3601);
  EXPECT_EQ(h.Refusal(Create(late)),
            "CreatePendingJoinRequest: 100 join requests are already recorded; an Admin must "
            "purge stale ones before more can be accepted");
  // The refused command has changed the state all the same: req-0 is gone and 100 records remain.
  EXPECT_EQ(h.fsm.PendingJoinRequest("req-0"), nullptr);
  EXPECT_EQ(h.fsm.SnapshotState()->pending_join_requests.size(), 100u);
  // Purging one more leaves 99, so the very request refused above is now accepted.
  h.Must(Purge("req-1"));
  h.Must(Create(late));
}

// Here from and to are Combs: the one the key was first presented to, then the one of this call.
// They may be equal, when the same key returns to the same Comb.
std::string SameKey(const std::string& id, const std::string& key, const std::string& from,
                    const std::string& to) {
  return "RecordJoinApproval: request_id \"" + id +
         "\" already has one authorization recorded, and this call uses the SAME API key (\"" +
         key + "\"), presented to " + from + " and then to " + to +
         ". Nothing was recorded - the first authorization is unchanged. Two DISTINCT keys are "
         "required, on two DISTINCT Combs, so that one credential cannot admit a Comb on its own";
}

// Here first and second are API keys, not Combs as in SameKey; all parameters are strings, so a
// mix-up would compile.
std::string SameComb(const std::string& id, const std::string& comb, const std::string& first,
                     const std::string& second) {
  return "RecordJoinApproval: request_id \"" + id +
         "\" already has one authorization recorded, and this call was presented to the SAME Comb "
         "(" +
         comb + "), as key \"" + first + "\" and then as key \"" + second +
         "\". Nothing was recorded - the first authorization is unchanged. Two keys on one Comb is "
         "still one Admin on one Comb; the second authorization has to be presented to a "
         "different member of the Colony";
}

// The first authorization fills slot 1. The second must differ from it in both key and Comb before
// it fills slot 2, and once both slots are validly filled, further calls change nothing.
TEST(RecordJoinApproval, TwoDistinctKeysOnTwoDistinctCombs) {
  Harness h;
  h.Must(Create(Request("req-1")));
  FSMApplyResult r = h.Must(Authorize("req-1", "key-a", "comb-1"));
  EXPECT_EQ(r.PendingJoinRequest->approval_1().key_id(), "key-a");
  EXPECT_FALSE(r.PendingJoinRequest->has_approval_2());

  struct Case {
    std::string key, node, want;
  };
  // The last case repeats both key and Comb and expects the SameKey text, which shows that the key
  // is compared before the Comb.
  const Case refused[] = {
      {"key-a", "comb-3", SameKey("req-1", "key-a", "comb-1", "comb-3")},
      {"key-b", "comb-1", SameComb("req-1", "comb-1", "key-a", "key-b")},
      {"key-a", "comb-1", SameKey("req-1", "key-a", "comb-1", "comb-1")},
  };
  // Taken before the refusals and compared after them, the digest shows that a refused
  // authorization leaves no trace in the state.
  const std::string digest = h.fsm.StateDigest();
  for (const Case& c : refused) EXPECT_EQ(h.Refusal(Authorize("req-1", c.key, c.node)), c.want);
  EXPECT_EQ(h.fsm.StateDigest(), digest);

  // The time differs from the default kT0 + 60 used for slot 1, so a slot that copied the first
  // one's time would be noticed.
  r = h.Must(Authorize("req-1", "key-b", "comb-3", kT0 + 70));
  EXPECT_EQ(r.PendingJoinRequest->approval_2().key_id(), "key-b");
  EXPECT_EQ(r.PendingJoinRequest->approval_2().node_id(), "comb-3");
  EXPECT_EQ(r.PendingJoinRequest->approval_2().at_unix(), kT0 + 70);
  // Two authorizations do not admit the node by themselves: status and stage stay as they were
  // until an approve command arrives.
  EXPECT_EQ(r.PendingJoinRequest->status(), v1::JOIN_REQUEST_STATUS_PENDING);
  EXPECT_EQ(r.PendingJoinRequest->stage(), v1::JOIN_REQUEST_STAGE_INTRODUCED);

  // The rule is met: a third authorization of any kind answers the request unchanged.
  Record<v1::PendingJoinRequest> before = h.fsm.PendingJoinRequest("req-1");
  r = h.Must(Authorize("req-1", "key-c", "comb-4"));
  EXPECT_EQ(r.PendingJoinRequest, before);
  // The same key and Comb as slot 1 would have been refused while slot 2 was open. With both slots
  // validly filled, the call succeeds and returns the existing record.
  r = h.Must(Authorize("req-1", "key-a", "comb-1"));
  EXPECT_EQ(r.PendingJoinRequest, before);
}

// Two filled slots that break the rule can only come from a state put together elsewhere; the
// second slot is then open to an authorization that differs from the first.
TEST(RecordJoinApproval, SlotsThatBreakTheRule) {
  Harness h;
  RestoreInto(h, [](v1::FSMSnapshotState& s) {
    // Both slots hold key-a, on comb-1 and comb-3. The Combs differ but the key does not, so this
    // pair does not count as two authorizations.
    v1::PendingJoinRequest r = Request("req-1");
    r.mutable_approval_1()->set_key_id("key-a");
    r.mutable_approval_1()->set_node_id("comb-1");
    r.mutable_approval_2()->set_key_id("key-a");
    r.mutable_approval_2()->set_node_id("comb-3");
    (*s.mutable_pending_join_requests())["req-1"] = r;
  });
  // Repeating slot 1 exactly cannot help, since putting it in slot 2 would break the rule again,
  // so this has a refusal text of its own.
  EXPECT_EQ(h.Refusal(Authorize("req-1", "key-a", "comb-1")),
            "RecordJoinApproval: request_id \"req-1\" is already recorded twice over by key "
            "\"key-a\" on \"comb-1\", and this call is that same key on that same Comb - no "
            "arrangement of the two slots can satisfy ADR-0147 Part 3 from here. Approve it from a "
            "different Comb with a different API key, or reject this request and have the joining "
            "Comb request again");
  // key-b on comb-2 differs from slot 1 in both respects, so it replaces the bad second slot while
  // slot 1 stays.
  FSMApplyResult r = h.Must(Authorize("req-1", "key-b", "comb-2"));
  EXPECT_EQ(r.PendingJoinRequest->approval_1().key_id(), "key-a");
  EXPECT_EQ(r.PendingJoinRequest->approval_2().key_id(), "key-b");
}

TEST(RecordJoinApproval, Refusals) {
  Harness h;
  h.Must(Create(Request("req-1")));
  h.Must(Create(Request("req-2")));
  // Settles req-2 so that the status check has something to refuse; req-1 stays pending for the
  // field checks.
  h.Must(Reject("req-2"));
  const std::string both =
      "RecordJoinApproval: key_id and node_id must both be set - a keeperd with no API keys "
      "cannot satisfy the two-authorization rule, which is deliberate rather than an oversight";
  const std::string malformed = "RecordJoinApproval: key_id or node_id is malformed";
  EXPECT_EQ(h.Refusal(Authorize("nope", "k", "n")),
            "RecordJoinApproval: request_id \"nope\" does not exist");
  EXPECT_EQ(h.Refusal(Authorize("req-2", "k", "n")),
            "RecordJoinApproval: request_id \"req-2\" is already JOIN_REQUEST_STATUS_REJECTED");
  // An empty key or node gets the longer text about the two-authorization rule, while one holding
  // a blank or a newline is called malformed.
  EXPECT_EQ(h.Refusal(Authorize("req-1", "", "comb-1")), both);
  EXPECT_EQ(h.Refusal(Authorize("req-1", "key-a", "")), both);
  EXPECT_EQ(h.Refusal(Authorize("req-1", "key a", "comb-1")), malformed);
  EXPECT_EQ(h.Refusal(Authorize("req-1", "key-a", "comb-1\n")), malformed);
  h.Must(Authorize("req-1", std::string(1000, 'k'), "comb-1"));  // no length limit
}

// Approval is final: a later reject, cancel or second approval is refused. The three operations
// word their refusals alike apart from the leading name, so the prefix is what tells them apart.
TEST(ResolvePendingJoinRequest, RefusalsNameTheOperation) {
  Harness h;
  h.Must(Create(Request("req-1")));
  h.Must(Approve("req-1"));
  struct Case {
    v1::Command cmd;
    std::string want;
  };
  const Case cases[] = {
      {Reject("req-1"),
       "RejectPendingJoinRequest: request_id \"req-1\" is already JOIN_REQUEST_STATUS_APPROVED"},
      {Cancel("req-1"),
       "CancelPendingJoinRequest: request_id \"req-1\" is already JOIN_REQUEST_STATUS_APPROVED"},
      {Approve("req-1"),
       "ApprovePendingJoinRequest: request_id \"req-1\" is already JOIN_REQUEST_STATUS_APPROVED"},
      {Reject("req-9"), "RejectPendingJoinRequest: request_id \"req-9\" does not exist"},
      {Cancel("req-9"), "CancelPendingJoinRequest: request_id \"req-9\" does not exist"},
      {Approve("req-9"), "ApprovePendingJoinRequest: request_id \"req-9\" does not exist"},
  };
  for (const Case& c : cases) EXPECT_EQ(h.Refusal(c.cmd), c.want);
}

// Rejecting or cancelling takes the node's pin with it unless the node became a voter; approving
// makes an existing pin a voter's and creates none.
TEST(ResolvePendingJoinRequest, PinsFollowTheOutcome) {
  Harness h;
  const TestCert cert = MakeCert({});
  // The three nodes share one certificate but have separate pins. comb-5 gets none, so that
  // approving it can show that no pin is created.
  for (const char* node : {"comb-2", "comb-3", "comb-4"}) h.Must(Pin(PinOf(node, cert)));
  // Marks comb-4 as a voter before its request is cancelled, which is what keeps its pin from
  // being removed.
  h.Must(Cmd([](v1::Command* c) {
    c->mutable_set_trusted_peer_voter()->set_node_id("comb-4");
    c->mutable_set_trusted_peer_voter()->set_is_voter(true);
  }));
  h.Must(Create(Request("reject", "comb-2")));
  h.Must(Create(Request("cancel", "comb-3")));
  h.Must(Create(Request("voter", "comb-4")));
  h.Must(Create(Request("approve", "comb-5")));
  FSMApplyResult r = h.Must(Reject("reject"));
  EXPECT_EQ(r.PendingJoinRequest->status(), v1::JOIN_REQUEST_STATUS_REJECTED);
  // Rejecting changes the status but leaves the stage where it was, whereas the approval below
  // moves the stage to AUTHORIZED.
  EXPECT_EQ(r.PendingJoinRequest->stage(), v1::JOIN_REQUEST_STAGE_INTRODUCED);
  r = h.Must(Cancel("cancel"));
  EXPECT_EQ(r.PendingJoinRequest->status(), v1::JOIN_REQUEST_STATUS_CANCELLED);
  // The request is cancelled like the one before it; the difference shows only in the list of pins
  // at the end.
  h.Must(Cancel("voter"));
  r = h.Must(Approve("approve"));  // whatever the stage and the slots
  EXPECT_EQ(r.PendingJoinRequest->status(), v1::JOIN_REQUEST_STATUS_APPROVED);
  EXPECT_EQ(r.PendingJoinRequest->stage(), v1::JOIN_REQUEST_STAGE_AUTHORIZED);
  EXPECT_EQ(r.PendingJoinRequest->authorization_id(), "auth-approve");
  EXPECT_EQ(r.PendingJoinRequest->consumed_at_unix(), kT0 + 120);
  std::vector<v1::TrustedPeer> peers = h.fsm.ListTrustedPeers();
  // Of the three pins, comb-2's went with the rejection and comb-3's with the cancellation,
  // leaving comb-4's. The check is fatal because the next line reads element 0.
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].node_id(), "comb-4");
}

TEST(ApprovePendingJoinRequest, BindsThePreparedCertificate) {
  Harness h;
  h.Must(Reserve("res-1"));
  h.Must(Create(Request("req-1", "comb-2")));
  h.Must(Create(Request("req-2", "comb-3")));
  h.Must(Create(Request("req-3", "comb-4")));

  // A reservation id that is not recorded fails the whole approval, so the request stays pending
  // and can be approved later.
  EXPECT_EQ(h.Refusal(Approve("req-1", "res-9")),
            "ApprovePendingJoinRequest: prepared certificate reservation \"res-9\" does not exist");
  EXPECT_EQ(h.fsm.PendingJoinRequest("req-1")->status(), v1::JOIN_REQUEST_STATUS_PENDING);

  FSMApplyResult r = h.Must(Approve("req-1", "res-1"));
  EXPECT_EQ(r.PendingJoinRequest->status(), v1::JOIN_REQUEST_STATUS_APPROVED);
  std::vector<v1::CertificateReservation> res = h.fsm.ListCertificateReservations();
  ASSERT_EQ(res.size(), 1u);
  // The approve command carries no node id; the reservation gets its node from the request being
  // approved, and its bound time from the command.
  EXPECT_EQ(res[0].node_id(), "comb-2");
  EXPECT_EQ(res[0].request_id(), "req-1");
  EXPECT_EQ(res[0].bound_at_unix(), kT0 + 120);

  // Guards against a half-done approval: when the reservation is already taken, neither it nor
  // req-2 may change.
  const std::string digest = h.fsm.StateDigest();
  EXPECT_EQ(
      h.Refusal(Approve("req-2", "res-1")),
      "ApprovePendingJoinRequest: prepared certificate reservation \"res-1\" is already bound "
      "to node \"comb-2\" for request \"req-1\"; a prepared private key is made for one "
      "joining Comb");
  EXPECT_EQ(h.fsm.StateDigest(), digest);
  EXPECT_EQ(h.fsm.PendingJoinRequest("req-2")->status(), v1::JOIN_REQUEST_STATUS_PENDING);
}

TEST(AuthorizationUse, FindsTheApprovalThatSpentIt) {
  Harness h;
  h.Must(Create(Request("req-1")));
  h.Must(Create(Request("req-2")));
  EXPECT_FALSE(h.fsm.AuthorizationUse("").found);  // a stored request's empty id matches nothing
  // A request gets its authorization id when it is approved, so the id that Approve will use finds
  // nothing yet.
  EXPECT_FALSE(h.fsm.AuthorizationUse("auth-req-1").found);
  h.Must(Approve("req-1"));
  AuthorizationUseAnswer use = h.fsm.AuthorizationUse("auth-req-1");
  EXPECT_TRUE(use.found);
  EXPECT_EQ(use.request_id, "req-1");
  EXPECT_EQ(use.consumed_at_unix, kT0 + 120);
  // The id has to match as a whole: \"auth-req\" is merely a prefix of the recorded
  // \"auth-req-1\".
  EXPECT_FALSE(h.fsm.AuthorizationUse("auth-req").found);
}

TEST(ListPendingJoinRequests, PendingAndUnexpiredWithoutTheirSecrets) {
  Harness h;
  // Created out of order, so that finding req-a before req-c below shows the list is sorted by id
  // and not by creation.
  for (const char* id : {"req-c", "req-a", "req-b", "gone", "never"}) h.Must(Create(Request(id)));
  h.Must(Reject("req-b"));
  // Verification gives req-a a second PIN and the hash of the accepted code, so the blank fields
  // checked below really had something to hide.
  h.Must(Verify("req-a"));
  // The fill function copies the requests out of h while they are still there, changes two
  // expiries and lets the restore put the result back.
  RestoreInto(h, [&](v1::FSMSnapshotState& s) {
    *s.mutable_pending_join_requests() = h.fsm.SnapshotState()->ToProto().pending_join_requests();
    (*s.mutable_pending_join_requests())["gone"].set_expires_at_unix(kT0 + 100);
    (*s.mutable_pending_join_requests())["never"].set_expires_at_unix(0);
  });
  // Five requests shrink to two: req-b is rejected, \"gone\" expires exactly at the time asked for
  // and so counts as expired, and \"never\" shows that an expiry of 0 does not mean unlimited.
  std::vector<Record<v1::PendingJoinRequest>> listed = h.fsm.ListPendingJoinRequests(kT0 + 100);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]->request_id(), "req-a");
  EXPECT_EQ(listed[1]->request_id(), "req-c");
  for (const auto& r : listed) {
    EXPECT_EQ(r->code(), "");
    EXPECT_EQ(r->second_pin(), "");
    EXPECT_EQ(r->accepted_introduction_code_sha256(), "");
  }
  // At exactly kT0 + 900 the remaining two reach their expiry as well, so the list is empty.
  EXPECT_TRUE(h.fsm.ListPendingJoinRequests(kT0 + 900).empty());
  const int64_t host_now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(h.fsm.ListPendingJoinRequests(host_now).empty());  // this host's clock is long past kT0

  // The single read still answers the PIN, which keeperd releases to the joining Comb.
  Record<v1::PendingJoinRequest> one = h.fsm.PendingJoinRequest("req-a");
  EXPECT_EQ(one->second_pin(), kSecondPin);
  // Expiry hides a request from the list but does not settle it: the record still reads as
  // PENDING.
  EXPECT_EQ(h.fsm.PendingJoinRequest("gone")->status(), v1::JOIN_REQUEST_STATUS_PENDING);
}

TEST(ExportState, CarriesNoJoinSecrets) {
  Harness h;
  h.Must(Create(Request("req-1")));
  h.Must(Create(Request("req-2")));
  // Afterwards the live state holds both kinds of secret: req-1 still has its code's hash, and
  // req-2 has a second PIN.
  h.Must(Verify("req-2"));
  h.Must(Reserve("res-1"));
  const std::string digest = h.fsm.StateDigest();
  std::shared_ptr<const StateSnapshot> exported = h.fsm.ExportState();
  core::Result<std::string> body = exported->Encode();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->find(kSecondPin), std::string::npos);
  // Even the hash of the code is left out of the export, not just the PIN.
  EXPECT_EQ(body->find(joinvalue::HashJoinValue(kFirstCode)), std::string::npos);
  ASSERT_EQ(exported->pending_join_requests.size(), 2u);
  // The entries are pairs of id and record; index 1 is req-2, whose stage survives although its
  // secrets are removed.
  EXPECT_EQ(exported->pending_join_requests[1].second->stage(),
            v1::JOIN_REQUEST_STAGE_CODE_VERIFIED);
  EXPECT_EQ(exported->certificate_reservations.size(), 1u);
  EXPECT_EQ(h.fsm.StateDigest(), digest);  // the live state keeps them
  EXPECT_EQ(h.fsm.PendingJoinRequest("req-2")->second_pin(), kSecondPin);
}

// The whole join as keeperd drives it: request, verification with the joiner's pin, the second
// PIN, two authorizations, approval; then purging keeps the member's pin.
TEST(JoinLifeCycle, RequestToApproval) {
  Harness h;
  const TestCert cert = MakeCert({});
  v1::PendingJoinRequest request = Request("req-1");
  // The default fingerprint is replaced with that of the real certificate, because verification
  // below pins that certificate.
  request.clear_advertised_fingerprints();
  request.add_advertised_fingerprints(cert.fingerprint);
  request.add_advertised_fingerprints("SHA256:RAFT");
  h.Must(Create(request));
  h.Must(Reserve("res-1"));

  // The fingerprints are those of the request in reverse order, and verification accepts them. The
  // command also carries the pin for comb-2, the request's node.
  v1::Command verify = Verify("req-1", kFirstCode, {"SHA256:RAFT", cert.fingerprint});
  *verify.mutable_verify_join_introduction()->mutable_peer() = PinOf("comb-2", cert);
  FSMApplyResult r = h.Must(verify);
  EXPECT_EQ(r.PendingJoinRequest->stage(), v1::JOIN_REQUEST_STAGE_CODE_VERIFIED);
  EXPECT_EQ(r.PendingJoinRequest->accepted_introduction_code_sha256(),
            joinvalue::HashJoinValue(kFirstCode));
  // Verification is what creates the pin, and it does so with no voting right; the approval
  // further down turns the same pin into a voter's.
  ASSERT_EQ(h.fsm.ListTrustedPeers().size(), 1u);
  EXPECT_FALSE(h.fsm.ListTrustedPeers()[0].is_voter());

  h.Must(Authorize("req-1", "key-a", "comb-1"));
  h.Must(Authorize("req-1", "key-b", "comb-3"));
  // A correct PIN is used up: the PIN and the accepted code's hash are cleared and the attempt is
  // counted, but the stage does not move.
  r = h.Must(Consume("req-1", kSecondPin));
  EXPECT_EQ(r.PendingJoinRequest->second_pin(), "");
  EXPECT_EQ(r.PendingJoinRequest->accepted_introduction_code_sha256(), "");
  EXPECT_EQ(r.PendingJoinRequest->second_pin_attempts(), 1u);
  EXPECT_EQ(r.PendingJoinRequest->stage(), v1::JOIN_REQUEST_STAGE_CODE_VERIFIED);

  // One command settles the request, makes the existing pin a voter's and binds the reservation.
  r = h.Must(Approve("req-1", "res-1"));
  EXPECT_EQ(r.PendingJoinRequest->status(), v1::JOIN_REQUEST_STATUS_APPROVED);
  EXPECT_EQ(r.PendingJoinRequest->stage(), v1::JOIN_REQUEST_STAGE_AUTHORIZED);
  EXPECT_TRUE(h.fsm.ListTrustedPeers()[0].is_voter());
  EXPECT_EQ(h.fsm.ListCertificateReservations()[0].request_id(), "req-1");
  EXPECT_EQ(h.Refusal(Verify("req-1")),
            "VerifyJoinIntroduction: request_id \"req-1\" is JOIN_REQUEST_STATUS_APPROVED, not "
            "pending");

  // The first purge returns the record it removed. Repeating it is not an error, but there is no
  // record left to return.
  r = h.Must(Purge("req-1"));
  EXPECT_EQ(r.PendingJoinRequest->request_id(), "req-1");
  EXPECT_EQ(h.fsm.ListTrustedPeers().size(), 1u);  // a member's pin outlives its request
  r = h.Must(Purge("req-1"));
  EXPECT_EQ(r.PendingJoinRequest, nullptr);
}

// Everything these commands store travels in the snapshot: a replica restored from it has the
// same digest, answers the same reads and goes on applying the same commands alike.
TEST(MembershipState, SurvivesSnapshotAndRestore) {
  Harness h;
  const TestCert cert = MakeCert({});
  // Another expiry gives a certificate that can be told from the first one, so the checks can tell
  // the current pin from the next one.
  const TestCert renewed = MakeCert({.not_after = kT0 + 60 * kDay});
  v1::PendingJoinRequest request = Request("req-1");
  request.clear_advertised_fingerprints();
  request.add_advertised_fingerprints(cert.fingerprint);
  h.Must(Create(request));
  h.Must(Create(Request("req-2", "comb-3")));
  v1::Command verify = Verify("req-1", kFirstCode, {cert.fingerprint});
  *verify.mutable_verify_join_introduction()->mutable_peer() = PinOf("comb-2", cert);
  h.Must(verify);
  h.Must(Authorize("req-1", "key-a", "comb-1"));
  // Leaves a certificate change under way for comb-2: the renewed certificate waits as next, and
  // it is activated only after the restore.
  h.Must(Cmd([&](v1::Command* c) {
    v1::TransitionTrustedPeer* t = c->mutable_transition_trusted_peer();
    t->set_node_id("comb-2");
    v1::TrustedPeer next = PinOf("", renewed);
    next.clear_pinned_by();
    *t->mutable_next() = next;
    t->set_overlap_expires_at_unix(kT0 + kDay);
  }));
  h.Must(Reserve("res-1"));
  // Approving req-2 spends \"auth-req-2\" and binds res-1 to comb-3, while req-1 stays pending
  // with one authorization. The snapshot thus holds a settled request and an open one.
  h.Must(Approve("req-2", "res-1"));
  h.Must(Cmd([](v1::Command* c) { c->mutable_set_colony_identity()->set_colony_id("colony-1"); }));
  h.Must(SetEpoch1());
  h.Must(Cmd([](v1::Command* c) {
    v1::OpenColonyJoinWindow* o = c->mutable_open_colony_join_window();
    o->set_duration_seconds(600);
    o->set_max_duration_seconds(3600);
    o->set_now_unix(kT0);
  }));
  h.Must(Cmd([](v1::Command* c) {
    c->mutable_record_restart_completed()->set_service("varnel_tallyd");
    c->mutable_record_restart_completed()->set_node_id("comb-1");
    c->mutable_record_restart_completed()->set_completed_at_unix(kT0);
  }));
  // The result is kept because the lease id is not chosen here, and the replica must report the
  // same one.
  FSMApplyResult lease = h.Must(Cmd([](v1::Command* c) {
    c->mutable_acquire_restart_lease()->set_service("varnel_keeperd");
    c->mutable_acquire_restart_lease()->set_node_id("comb-2");
  }));
  auto acquire = [](const std::string& op) {
    return Cmd([&](v1::Command* c) {
      c->mutable_acquire_colony_update()->set_operation_id(op);
      c->mutable_acquire_colony_update()->set_holder_node_id("comb-1");
      c->mutable_acquire_colony_update()->set_holder_incarnation("inc-1");
    });
  };
  // upd-1 is acquired and then released, so that the snapshot holds a settled update next to the
  // active upd-2.
  FSMApplyResult settled = h.Must(acquire("upd-1"));
  h.Must(Cmd([&](v1::Command* c) {
    v1::ReleaseColonyUpdate* r = c->mutable_release_colony_update();
    r->mutable_fence()->set_operation_id("upd-1");
    r->mutable_fence()->set_holder_node_id("comb-1");
    r->mutable_fence()->set_holder_incarnation("inc-1");
    // The token comes from the result of the acquire and has to be passed back with the same
    // operation, holder and incarnation.
    r->mutable_fence()->set_fence_token(settled.ColonyUpdate->fence_token());
    r->set_outcome("unverified");
    r->set_detail("nobody looked");
  }));
  FSMApplyResult active = h.Must(acquire("upd-2"));

  core::Result<std::string> body = h.fsm.SnapshotState()->Encode();
  ASSERT_TRUE(body.ok());
  Harness replica;
  ASSERT_FALSE(replica.fsm.Restore(*body));
  // Brings the replica's harness index level with h before both are given the same commands.
  replica.index = h.index;
  EXPECT_EQ(replica.fsm.StateDigest(), h.fsm.StateDigest());
  EXPECT_EQ(replica.fsm.ColonyID(), "colony-1");
  EXPECT_EQ(replica.fsm.ColonyEpoch(), 1u);
  EXPECT_TRUE(replica.fsm.ColonyJoinWindowState()->enabled());
  EXPECT_EQ(replica.fsm.RestartLeaseState("varnel_keeperd").lease->lease_id(),
            lease.RestartLease->lease_id());
  EXPECT_EQ(replica.fsm.RestartLeaseState("varnel_tallyd").record->node_id(), "comb-1");
  EXPECT_EQ(replica.fsm.ColonyUpdateState().active->operation_id(), "upd-2");
  EXPECT_EQ(replica.fsm.ColonyUpdateState().settled.size(), 1u);
  std::vector<v1::TrustedPeer> peers = replica.fsm.ListTrustedPeers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].next().fingerprint(), renewed.fingerprint);
  EXPECT_EQ(replica.fsm.ListCertificateReservations()[0].node_id(), "comb-3");
  EXPECT_EQ(replica.fsm.AuthorizationUse("auth-req-2").request_id, "req-2");

  // Both go on alike from here.
  v1::ColonyUpdateFence fence;
  // Names upd-2 exactly as it was acquired, with the token issued before the snapshot, so the
  // replica has to honour a token it did not issue itself.
  fence.set_operation_id("upd-2");
  fence.set_holder_node_id("comb-1");
  fence.set_holder_incarnation("inc-1");
  fence.set_fence_token(active.ColonyUpdate->fence_token());
  // The order counts: key-b on comb-4 fills the slot left beside key-a on comb-1, the PIN is
  // consumed, and then req-1 is approved, before comb-2's waiting certificate is activated.
  const std::vector<v1::Command> next = {
      Authorize("req-1", "key-b", "comb-4"),
      Consume("req-1", kSecondPin),
      Approve("req-1"),
      Cmd([](v1::Command* c) {
        c->mutable_activate_trusted_peer_transition()->set_node_id("comb-2");
      }),
      Cmd([&](v1::Command* c) {
        *c->mutable_advance_colony_update()->mutable_fence() = fence;
        c->mutable_advance_colony_update()->set_step("drain");
      }),
  };
  for (const v1::Command& cmd : next) {
    h.Must(cmd);
    replica.Must(cmd);
    // Comparing after every command, with the command printed, points to the first one at which
    // the two states part.
    EXPECT_EQ(replica.fsm.StateDigest(), h.fsm.StateDigest()) << cmd.ShortDebugString();
  }
  // comb-2 became a voter through commands applied after the restore, and activating the renewed
  // certificate did not take that away.
  EXPECT_TRUE(replica.fsm.ListTrustedPeers()[0].is_voter());
}

}  // namespace
}  // namespace varnel::raft
