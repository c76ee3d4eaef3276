/*
 * Drives the verify, reissue and consume commands for a join request through a test harness and
 * compares the whole refusal text, so a changed word in a handler's message fails here. The
 * fixture starts each of its tests with one pending request, req-1, that advertises two
 * fingerprints. The tests then send commands in sequence and read the stored record back, because
 * a refused command can still change it. Order matters within a test: each expected number is the
 * sum of the attempts made before it. The last two tests load a record through a restored snapshot
 * instead of a create command.
 */
#include <gtest/gtest.h>

#include "internal/core/text.h"
#include "internal/joinvalue/joinvalue.h"
#include "internal/raft/fsm_join_test_support.h"

namespace varnel::raft {
namespace {

using namespace testing;  // NOLINT

// The 5 is written out here instead of being shared with the handler, so a change to the attempt
// limit shows up as failing texts.
std::string WrongCode(int used) {
  return "VerifyJoinIntroduction: the first code pasted for request_id \"req-1\" does not match "
         "the one that request carried (that is what the requesting Comb's own screen shows). " +
         std::to_string(used) + " of 5 attempts used";
}

std::string WrongPin(int used) {
  return "ConsumeJoinSecondPin: the second PIN pasted for request_id \"req-1\" does not match the "
         "one this Colony generated, or that PIN has already been spent. It is the value the "
         "requesting Comb's own screen shows. " +
         std::to_string(used) + " of 5 attempts used";
}

// Takes the stage as its enum name. The text has no command prefix, so the same helper serves the
// fifth miss of both the verify and the consume command.
std::string Terminal(const std::string& stage) {
  return "request_id \"req-1\" has used all 5 attempts at stage " + stage +
         " and is now FAILED. It is terminal: purge it and have the joining Comb request again. It "
         "does not return to pending with a fresh allowance, because a request that has attracted "
         "5 wrong values is a request something is guessing at";
}

class IntroductionTest : public ::testing::Test {
 protected:
  // One certificate is made for the whole suite. Tests reach it through a const reference, so none
  // can alter it for the next.
  static void SetUpTestSuite() { cert_ = new TestCert(MakeCert({})); }
  static const TestCert& Cert() { return *cert_; }
  static inline TestCert* cert_ = nullptr;

  void SetUp() override {
    v1::PendingJoinRequest r = Request("req-1");
    // Replaces whatever the helper advertised with two known short values, so the tests can spell
    // out near misses such as a different letter case.
    r.clear_advertised_fingerprints();
    r.add_advertised_fingerprints("SHA256:AA");
    r.add_advertised_fingerprints("SHA256:BB");
    h.Must(Create(r));
  }
  // The fingerprints are listed in the opposite order to SetUp, so each test that verifies with
  // this command also shows that order does not matter.
  v1::Command Right() { return Verify("req-1", kFirstCode, {"SHA256:BB", "SHA256:AA"}); }
  // Works on its own copy of the command. Setting the peer makes the handler run the trust gate;
  // without one, verification pins nothing.
  v1::Command WithPeer(v1::Command cmd, const v1::TrustedPeer& peer) {
    *cmd.mutable_verify_join_introduction()->mutable_peer() = peer;
    return cmd;
  }
  // Reads the record from the state, not from a command's result, which is how the tests see a
  // count that was kept by a refused command.
  Record<v1::PendingJoinRequest> Stored() { return h.fsm.PendingJoinRequest("req-1"); }

  Harness h;
};

TEST_F(IntroductionTest, FingerprintsMatchAsASetOfEqualSize) {
  struct Case {
    std::vector<std::string> pasted;
  };
  // The first code is right in every case, so the refusal comes from the fingerprints. In the
  // third case the sizes agree (2 and 2), but only AA is found, so 1 match out of 2 fails.
  const Case cases[] = {
      {{"SHA256:AA"}},                            // one missing
      {{"SHA256:AA", "SHA256:BB", "SHA256:CC"}},  // one extra
      {{"SHA256:AA", "SHA256:AA"}},               // BB never pasted
      {{"SHA256:AA", "SHA256:bb"}},               // exact comparison
  };
  int used = 0;
  for (const Case& c : cases) {
    const std::string err = h.Refusal(Verify("req-1", kFirstCode, c.pasted));
    EXPECT_TRUE(core::StartsWith(err,
                                 "VerifyJoinIntroduction: the fingerprints pasted for "
                                 "request_id \"req-1\" do not match"))
        << err;
    EXPECT_EQ(Stored()->first_code_attempts(), static_cast<uint32_t>(++used));
  }
  // An empty pasted list is an ordinary size mismatch and is counted. After the four cases above
  // it is the fifth miss, hence the terminal text.
  EXPECT_EQ(h.Refusal(Verify("req-1", kFirstCode, {})), Terminal("JOIN_REQUEST_STAGE_INTRODUCED"));
}

TEST_F(IntroductionTest, WrongFingerprintsText) {
  EXPECT_EQ(h.Refusal(Verify("req-1", kFirstCode, {"SHA256:AA", "SHA256:CC"})),
            "VerifyJoinIntroduction: the fingerprints pasted for request_id \"req-1\" do not match "
            "the ones that request carried.\n  the request carried: [SHA256:AA SHA256:BB]\n  what "
            "was pasted:    [SHA256:AA SHA256:CC]\nRead both off the requesting Comb's own screen "
            "(`varnelctl join-introduce --field fingerprints`). 1 of 5 attempts used");
}

TEST_F(IntroductionTest, FourWrongCodesThenTheRightOne) {
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(h.Refusal(Verify("req-1", "000000", {"SHA256:AA", "SHA256:BB"})), WrongCode(i));
  }
  // A successful verification adds nothing to the first-code count, so it still goes through after
  // four misses and the count stays at 4.
  FSMApplyResult r = h.Must(Right());
  const v1::PendingJoinRequest& v = *r.PendingJoinRequest;
  EXPECT_EQ(v.first_code_attempts(), 4u);
  EXPECT_EQ(v.stage(), v1::JOIN_REQUEST_STAGE_CODE_VERIFIED);
  EXPECT_EQ(v.code(), "");
  EXPECT_EQ(v.accepted_introduction_code_sha256(), joinvalue::HashJoinValue(kFirstCode));
  // A SHA-256 digest is 32 bytes, which makes 64 characters in hex.
  EXPECT_EQ(v.accepted_introduction_code_sha256().size(), 64u);
  EXPECT_EQ(v.second_pin(), kSecondPin);
  EXPECT_EQ(v.second_pin_expires_at_unix(), kT0 + 300);
  // The stage is checked before any value is compared, so repeating the right command is refused
  // without using an attempt.
  EXPECT_EQ(h.Refusal(Right()),
            "VerifyJoinIntroduction: request_id \"req-1\" is already at stage "
            "JOIN_REQUEST_STAGE_CODE_VERIFIED, so there is no first code left to verify. Paste the "
            "second PIN into the Approve form, or reissue the PIN explicitly if it has expired");
}

TEST_F(IntroductionTest, FifthWrongCodeFailsTheRequestAndDropsItsPin) {
  // This pin is not promoted to voter. The failing request drops the pin held under its own node
  // id, so the list is expected to be empty afterwards.
  h.Must(Pin(PinOf("comb-2", Cert())));
  for (int i = 1; i <= 4; ++i) h.Refusal(Verify("req-1", "999999", {"SHA256:AA", "SHA256:BB"}));
  EXPECT_EQ(h.Refusal(Verify("req-1", "999999", {"SHA256:AA", "SHA256:BB"})),
            Terminal("JOIN_REQUEST_STAGE_INTRODUCED"));
  Record<v1::PendingJoinRequest> failed = Stored();
  EXPECT_EQ(failed->status(), v1::JOIN_REQUEST_STATUS_FAILED);
  EXPECT_EQ(failed->code(), "");
  EXPECT_EQ(failed->first_code_attempts(), 5u);
  EXPECT_TRUE(h.fsm.ListTrustedPeers().empty());
  // All three commands check the status before the stage, so a failed request gives the same
  // ending whichever command is sent.
  const std::string not_pending =
      " request_id \"req-1\" is JOIN_REQUEST_STATUS_FAILED, not pending";
  EXPECT_EQ(h.Refusal(Right()), "VerifyJoinIntroduction:" + not_pending);
  EXPECT_EQ(h.Refusal(Reissue("req-1", "1")), "ReissueJoinSecondPin:" + not_pending);
  EXPECT_EQ(h.Refusal(Consume("req-1", "1")), "ConsumeJoinSecondPin:" + not_pending);
}

TEST_F(IntroductionTest, RefusalsBeforeComparing) {
  v1::PendingJoinRequest bare = Request("bare");
  // With nothing advertised, the handler refuses before it compares the code, so no attempt is
  // spent.
  bare.clear_advertised_fingerprints();
  h.Must(Create(bare));
  EXPECT_EQ(h.Refusal(Verify("nope")),
            "VerifyJoinIntroduction: request_id \"nope\" does not exist");
  EXPECT_EQ(h.Refusal(Verify("bare")),
            "VerifyJoinIntroduction: request_id \"bare\" advertised no certificate fingerprints. A "
            "request with nothing to compare cannot be verified and can never be approved - have "
            "the joining Comb re-request with `/usr/local/sbin/varnelctl join-introduce`, which "
            "reads its own certificate files");
  EXPECT_EQ(h.Refusal(Reissue("nope", "1")),
            "ReissueJoinSecondPin: request_id \"nope\" does not exist");
  EXPECT_EQ(h.Refusal(Reissue("req-1", "1")),
            "ReissueJoinSecondPin: request_id \"req-1\" is at stage JOIN_REQUEST_STAGE_INTRODUCED, "
            "so there is no second PIN to reissue. The first code and fingerprints have to be "
            "verified first");
  EXPECT_EQ(h.Refusal(Consume("nope", "1")),
            "ConsumeJoinSecondPin: request_id \"nope\" does not exist");
  EXPECT_EQ(Stored()->first_code_attempts(), 0u);
}

TEST_F(IntroductionTest, RefusedPinRefusesTheVerificationAndCountsNothing) {
  v1::TrustedPeer forged = PinOf("comb-2", Cert());
  forged.set_fingerprint("SHA256:AA");
  // The handler has already advanced its private copy of the request when the trust gate refuses.
  // An equal digest shows that this copy was dropped and not stored.
  const std::string digest = h.fsm.StateDigest();
  EXPECT_EQ(h.Refusal(WithPeer(Right(), forged)),
            "VerifyJoinIntroduction: request_id \"req-1\" is refused because the certificate it "
            "advertised did not pass the trust gate: PinTrustedPeer: fingerprint \"SHA256:AA\" "
            "does not match the digest of the certificate supplied (" +
                Cert().fingerprint + "); a pin must record what it actually pins");
  EXPECT_EQ(h.fsm.StateDigest(), digest);
  EXPECT_EQ(Stored()->stage(), v1::JOIN_REQUEST_STAGE_INTRODUCED);
  EXPECT_EQ(Stored()->first_code_attempts(), 0u);
}

TEST_F(IntroductionTest, LeftoverPinBlocksVerificationUntilUnpinned) {
  h.Must(Pin(PinOf("comb-2", Cert())));
  // The same certificate is already pinned, but not as a voter, so the exception for members does
  // not apply.
  const std::string err = h.Refusal(WithPeer(Right(), PinOf("comb-2", Cert())));
  EXPECT_EQ(err,
            "VerifyJoinIntroduction: request_id \"req-1\" is refused because the certificate it "
            "advertised did not pass the trust gate: PinTrustedPeer: node_id \"comb-2\" is already "
            "pinned; unpin it first, so replacing a pinned certificate is two visible acts in the "
            "log rather than one invisible one");
  // A member's pin with the same certificate is what the verification would have made anyway.
  h.Must(Cmd([](v1::Command* c) {
    c->mutable_set_trusted_peer_voter()->set_node_id("comb-2");
    c->mutable_set_trusted_peer_voter()->set_is_voter(true);
  }));
  // The pin command is still refused inside the handler, but the pin is now a voter's with an
  // equal fingerprint, so verification goes on and leaves that pin as it is.
  h.Must(WithPeer(Right(), PinOf("comb-2", Cert())));
  EXPECT_TRUE(h.fsm.ListTrustedPeers()[0].is_voter());
}

TEST_F(IntroductionTest, WrongPinVoidsTheLivePin) {
  h.Must(Right());
  EXPECT_EQ(h.Refusal(Consume("req-1", "00000000")), WrongPin(1));
  EXPECT_EQ(Stored()->second_pin(), "");
  EXPECT_EQ(h.Refusal(Consume("req-1", kSecondPin)), WrongPin(2));  // spent by the miss
  EXPECT_EQ(Stored()->second_pin_attempts(), 2u);
  // A reissue sets a new PIN but keeps the count at 2, so the consumption that follows is attempt
  // 3 and the repeat after it is attempt 4.
  h.Must(Reissue("req-1", "11112222"));
  FSMApplyResult r = h.Must(Consume("req-1", "11112222"));
  EXPECT_EQ(r.PendingJoinRequest->second_pin_attempts(), 3u);
  EXPECT_EQ(h.Refusal(Consume("req-1", "11112222")), WrongPin(4));  // spent by its consumption
}

TEST_F(IntroductionTest, FivePinAttemptsInAllSuccessesIncluded) {
  h.Must(Pin(PinOf("comb-2", Cert())));
  h.Must(Right());
  // This success is attempt 1 and empties the stored PIN, so the loop's misses are 2 to 4 and the
  // next one is the fifth.
  h.Must(Consume("req-1", kSecondPin));
  for (int used = 2; used <= 4; ++used) EXPECT_EQ(h.Refusal(Consume("req-1", "x")), WrongPin(used));
  EXPECT_EQ(h.Refusal(Consume("req-1", "x")), Terminal("JOIN_REQUEST_STAGE_CODE_VERIFIED"));
  Record<v1::PendingJoinRequest> failed = Stored();
  EXPECT_EQ(failed->status(), v1::JOIN_REQUEST_STATUS_FAILED);
  EXPECT_EQ(failed->accepted_introduction_code_sha256(), "");
  EXPECT_TRUE(h.fsm.ListTrustedPeers().empty());
}

TEST_F(IntroductionTest, EmptyPinNeverMatchesASpentOne) {
  // Two empty values compare as equal, so the handler needs its separate check that the stored PIN
  // is not empty. Without it, an empty paste would be accepted.
  EXPECT_TRUE(joinvalue::ConstantTimeValueEqual("", ""));
  // The consume command checks the status but not the stage, so this is counted as a second-PIN
  // miss even before the first code is verified.
  EXPECT_EQ(h.Refusal(Consume("req-1", "")), WrongPin(1));  // at INTRODUCED, no PIN was ever issued
}

TEST_F(IntroductionTest, ThirdReissueFailsTheRequest) {
  // The four misses below leave the request one short of failing on attempts, so its failure at
  // the end can only come from the reissue limit.
  h.Must(Right());
  // The counters do not stand in the way of the two reissues.
  for (int i = 1; i <= 4; ++i) h.Refusal(Consume("req-1", "x"));
  FSMApplyResult r = h.Must(Reissue("req-1", "22223333"));
  EXPECT_EQ(r.PendingJoinRequest->second_pin(), "22223333");
  EXPECT_EQ(r.PendingJoinRequest->second_pin_expires_at_unix(), kT0 + 900);
  r = h.Must(Reissue("req-1", "33334444"));
  EXPECT_EQ(r.PendingJoinRequest->second_pin_reissues(), 2u);
  EXPECT_EQ(r.PendingJoinRequest->second_pin_attempts(), 4u);
  EXPECT_EQ(h.Refusal(Reissue("req-1", "44445555")),
            "ReissueJoinSecondPin: request_id \"req-1\" has been re-issued 3 times, which is the "
            "cap, and is now FAILED. A PIN that keeps needing re-arming is a request nobody is "
            "completing - purge it and have the joining Comb request again");
  Record<v1::PendingJoinRequest> failed = Stored();
  EXPECT_EQ(failed->status(), v1::JOIN_REQUEST_STATUS_FAILED);
  // The refused third reissue is stored as well, so the count reads 3 although only two new PINs
  // were issued.
  EXPECT_EQ(failed->second_pin_reissues(), 3u);
  EXPECT_EQ(failed->second_pin(), "");
  EXPECT_EQ(failed->accepted_introduction_code_sha256(), "");
}

TEST_F(IntroductionTest, ExpiredPinIsStillTheStateMachinesToAccept) {
  h.Must(Right());
  v1::Command late = Consume("req-1", kSecondPin);
  // This is far past the expiry of kT0 + 300 set by the verification. The handler does not read
  // the command's time, so the PIN is still accepted.
  late.mutable_consume_join_second_pin()->set_at_unix(kT0 + 100000);
  h.Must(late);
}

// A state restored from before codes were stored hashed holds the code itself.
TEST(Introduction, CodeStoredInTheClearStillVerifies) {
  Harness h;
  v1::FSMSnapshotState state;
  (*state.mutable_pending_join_requests())["req-1"] = Request("req-1");
  std::string body;
  ASSERT_TRUE(state.SerializeToString(&body));
  ASSERT_FALSE(h.fsm.Restore(body));
  // The code is compared before the fingerprints, so the wrong code is what refuses this. One miss
  // leaves the stored code in place for the right one that follows.
  EXPECT_NE(h.Refusal(Verify("req-1", "111111", {"SHA256:AA"})), "");
  h.Must(Verify("req-1"));
}

// A restored record whose request_id field differs from its key: the counted miss replaces the
// record under its key, and the texts name the request by that key.
TEST(Introduction, CountedMissStaysUnderTheRequestsKey) {
  Harness h;
  v1::FSMSnapshotState state;
  v1::PendingJoinRequest r = Request("req-1");
  // Makes the field differ from the map key, so storing by the field would create a second record
  // under an empty key.
  r.clear_request_id();
  (*state.mutable_pending_join_requests())["req-1"] = r;
  std::string body;
  ASSERT_TRUE(state.SerializeToString(&body));
  ASSERT_FALSE(h.fsm.Restore(body));
  for (int used = 1; used <= 4; ++used) {
    // Each command counts one miss at most: the wrong code returns before the fingerprints are
    // looked at, so the text is the one for codes.
    EXPECT_EQ(h.Refusal(Verify("req-1", "111111", {"SHA256:AA"})), WrongCode(used));
  }
  EXPECT_EQ(h.Refusal(Verify("req-1", "111111", {"SHA256:AA"})),
            Terminal("JOIN_REQUEST_STAGE_INTRODUCED"));
  std::shared_ptr<const StateSnapshot> s = h.fsm.SnapshotState();
  // A single entry shows that the five counted copies each replaced the restored record.
  ASSERT_EQ(s->pending_join_requests.size(), 1u);
  EXPECT_EQ(s->pending_join_requests[0].first, "req-1");
  EXPECT_EQ(s->pending_join_requests[0].second->first_code_attempts(), 5u);
  EXPECT_EQ(s->pending_join_requests[0].second->status(), v1::JOIN_REQUEST_STATUS_FAILED);
}

}  // namespace
}  // namespace varnel::raft
