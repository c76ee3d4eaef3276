/*
 * Drives the join introduction from the first code to the two-person approval and the clean-up of
 * spent authorizations, against a scripted Raft client and an authorization store on disk. Answer
 * decides what an apply returns and records each command, so tests check both the reply and what
 * would have been replicated. A refusal is tested for having applied nothing, except where two
 * approvals can only be compared after the second is recorded. The clock is a fake, which makes
 * expiry at the exact second testable.
 */
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/manager/auth.h"
#include "internal/manager/join_support.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace join_handlers_test {

const std::string kNotLeader = "raft: this node is not the leader";
// Written in capitals. Some store entries below use lower case and blanks around it on purpose.
const std::string kFP = "SHA256:AB:CD";

// A peer that can't be reached: each forwarded verification is counted and then fails. Other calls
// fall to the unscripted base class.
class Peers : public testing::UnscriptedPeerForwarder {
 public:
  int verifies = 0;
  core::Result<api::VerifyJoinIntroductionResponse> VerifyJoinIntroduction(
      const PeerCall& call, const std::string&, const api::VerifyJoinIntroductionRequest&) override {
    ++verifies;
    // The onward call has to be marked as forwarded when it leaves this node.
    EXPECT_TRUE(call.forwarded);
    return core::Error::New("connection refused");
  }
};

// By default this node is comb1 and leads, and one freshly introduced request, jr-1 from comb3, is
// stored. There is no default apply, so a test that gets that far must call Answer first. The
// lambdas capture this, so the fixture can't be copied or moved.
struct Fixture {
  std::string dir = core::testutil::TempDir("joinhandlers");
  std::string store = dir + "/join-authorizations.json";
  testing::FakeRaftClient raft;
  core::FakeClock clock;
  Peers peers;
  nodeconfig::Manager nodeConfig;
  std::unique_ptr<Server> server;
  std::vector<v1::Command> applied;
  // Read at lookup time, so a test may still change it after the fixture is built.
  v1::PendingJoinRequest stored;  // what the replica holds

  Fixture() : nodeConfig(dir + "/keeperd.json") {
    ServerDeps deps;
    deps.raft = &raft;
    deps.clock = &clock;
    deps.nodeID = "comb1";
    deps.peers = &peers;
    deps.nodeConfig = &nodeConfig;
    server = NewServer(std::move(deps));
    server->SetJoinAuthorizationsPath(store);
    raft.status = [] {
      v1::StatusResponse s;
      s.set_is_leader(true);
      s.set_leader_id("comb1");
      return core::Result<v1::StatusResponse>(s);
    };
    // An unknown ID is answered by an error inside a successful Result, the same form in which an
    // apply is refused.
    raft.getJoinRequestLocal = [this](const std::string& id) {
      v1::GetPendingJoinRequestResponse r;
      if (id == stored.request_id()) *r.mutable_request() = stored;
      else r.set_error("join request " + core::Quote(id) + " not found");
      return core::Result<v1::GetPendingJoinRequestResponse>(r);
    };
    stored.set_request_id("jr-1");
    stored.set_node_id("comb3");
    stored.set_code("123456");
    stored.set_tls_cert_fingerprint(kFP);
    stored.add_advertised_fingerprints(kFP);
    stored.set_status(v1::JOIN_REQUEST_STATUS_PENDING);
    stored.set_stage(v1::JOIN_REQUEST_STAGE_INTRODUCED);
  }
  ~Fixture() { std::system(("rm -rf " + dir).c_str()); }
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  }
  // tallyd applies by answering `answer` (a record, or a refusal with a hint).
  void Answer(const v1::PendingJoinRequest& record, std::string error = "", std::string hint = "") {
    // Captures copies, so later changes to stored don't alter the answer. Commands are recorded
    // even when the answer is a refusal. An empty error counts as none, so setting it on success
    // does no harm.
    raft.apply = [this, record, error, hint](const std::string& payload, std::chrono::nanoseconds) {
      v1::Command c;
      EXPECT_TRUE(c.ParseFromString(payload));
      applied.push_back(c);
      v1::ApplyResponse r;
      if (error.empty()) r.set_result(record.SerializeAsString());
      r.set_error(error);
      r.set_leader_hint(hint);
      return core::Result<v1::ApplyResponse>(r);
    };
  }
  void Write(const std::string& path, const std::string& text) const {
    // An assertion in a helper ends only the helper; the calling test goes on, with the failure
    // already recorded.
    ASSERT_FALSE(core::WriteFileAtomic(path, text, 0600));
  }
};

// A complete request that passes the handler's own checks. Tests take parts away to reach a given
// refusal.
api::VerifyJoinIntroductionRequest Verify(std::string id = "jr-1") {
  api::VerifyJoinIntroductionRequest r;
  r.set_request_id(std::move(id));
  r.set_introduction_code("123456");
  r.add_fingerprints(kFP);
  return r;
}

// The first rows remove two inputs at once and expect the message for the earlier one, which fixes
// the order of the checks. The last two have complete requests and fail only when the stored
// record is looked up.
TEST(VerifyJoinIntroduction, RefusesInOrderBeforeAnythingIsApplied) {
  const std::string no_code =
      "the first code is required. It is the 6-digit value the REQUESTING Comb generated and shows on its own screen "
      "(`/usr/local/sbin/varnelctl join-introduce --field first-code`); it is not a value this Colony generates";
  const std::string no_fps =
      "the joining Comb's advertised fingerprints are required. Read them off the requesting Comb's own screen "
      "(`/usr/local/sbin/varnelctl join-introduce --field fingerprints`), one per line - comparing the request "
      "against nothing is exactly what this step refuses to do";
  struct Case {
    std::function<void(api::VerifyJoinIntroductionRequest&, v1::PendingJoinRequest&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](auto& r, auto&) { r.clear_request_id(); r.clear_introduction_code(); }, "request_id is required"},
      {[](auto& r, auto&) { r.clear_introduction_code(); r.clear_fingerprints(); }, no_code},
      {[](auto& r, auto&) { r.clear_fingerprints(); }, no_fps},
      {[](auto& r, auto&) { r.set_request_id("jr-9"); }, "join request \"jr-9\" not found"},
      {[](auto&, auto& s) { s.clear_advertised_fingerprints(); },
       "request_id \"jr-1\" advertised no certificate fingerprints, so there is nothing to pin and nothing to "
       "compare. A request with no fingerprints cannot be approved; have the joining Comb re-request with "
       "`/usr/local/sbin/varnelctl join-introduce`"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Answer(f.stored);
    auto req = Verify();
    // Runs after Answer has taken its copy, so the change reaches the local lookup and not the
    // scripted result of an apply.
    c.change(req, f.stored);
    api::VerifyJoinIntroductionResponse resp;
    ASSERT_TRUE(f.server->VerifyJoinIntroduction({}, req, &resp).ok());
    EXPECT_EQ(resp.error(), c.error);
    EXPECT_TRUE(f.applied.empty()) << c.error;
  }
}

// The applied record carries a PIN of its own, different from the one in the command, to show that
// neither the code nor the PIN gets from the record into the response.
TEST(VerifyJoinIntroduction, CarriesAFreshSecondPinAndNoPinOfAnyCertificate) {
  Fixture f;
  v1::PendingJoinRequest verified = f.stored;
  verified.set_stage(v1::JOIN_REQUEST_STAGE_CODE_VERIFIED);
  verified.set_second_pin("00123456");
  verified.set_accepted_introduction_code_sha256("ab");
  f.Answer(verified);
  api::VerifyJoinIntroductionResponse resp;
  ASSERT_TRUE(f.server->VerifyJoinIntroduction({}, Verify(), &resp).ok());
  EXPECT_EQ(resp.error(), "");
  EXPECT_EQ(resp.request().stage(), api::JOIN_REQUEST_STAGE_CODE_VERIFIED);
  EXPECT_EQ(resp.request().code(), "");
  // Strings are serialized as their raw bytes, so searching the whole message would find the PIN
  // in whichever string field it had slipped into.
  EXPECT_EQ(resp.SerializeAsString().find("00123456"), std::string::npos);
  ASSERT_EQ(f.applied.size(), 1u);
  const auto& cmd = f.applied[0].verify_join_introduction();
  // Eight digits as text. Kept as a number, a PIN such as 00123456 would lose its leading zeros.
  EXPECT_TRUE(std::regex_match(cmd.second_pin(), std::regex("[0-9]{8}"))) << cmd.second_pin();
  EXPECT_EQ(cmd.at_unix(), f.Now());
  EXPECT_EQ(cmd.second_pin_expires_at_unix(), f.Now() + 300);
  EXPECT_EQ(cmd.introduction_code(), "123456");
  // The stored request holds fingerprints but no certificate, and the command goes out without a
  // peer.
  EXPECT_FALSE(cmd.has_peer());
}

// Both forwards fail here. The status names comb2 as leader, so the call is forwarded first and
// the connection is refused; the local apply is then refused with a hint, and the second forward
// fails too. The caller gets the local refusal with its hint, not the connection error, and the
// peer has been tried twice.
TEST(VerifyJoinIntroduction, AFailedForwardLeavesTheLocalRefusalWithItsHint) {
  Fixture f;
  f.raft.status = [] {
    v1::StatusResponse s;
    s.set_leader_id("comb2");
    auto* a = s.add_servers();
    a->set_id("comb2");
    a->set_address("10.0.0.2:17600");
    return core::Result<v1::StatusResponse>(s);
  };
  f.Answer(f.stored, kNotLeader, "10.0.0.2:17600");
  api::VerifyJoinIntroductionResponse resp;
  ASSERT_TRUE(f.server->VerifyJoinIntroduction({}, Verify(), &resp).ok());
  EXPECT_EQ(resp.error(), kNotLeader);
  EXPECT_EQ(resp.leader_hint(), "10.0.0.2:17600");
  EXPECT_EQ(f.peers.verifies, 2);
}

// The count comes from the record after the apply, so it already includes this reissue. With two
// allowed, counts of 1, 2 and 3 leave 1, 0 and 0; the third checks that going over the limit
// doesn't wrap round.
TEST(ReissueJoinSecondPin, CountsTheReissuesLeft) {
  for (uint32_t used : {1u, 2u, 3u}) {
    Fixture f;
    v1::PendingJoinRequest r = f.stored;
    r.set_second_pin_reissues(used);
    f.Answer(r);
    api::ReissueJoinSecondPinRequest req;
    req.set_request_id("jr-1");
    api::ReissueJoinSecondPinResponse resp;
    ASSERT_TRUE(f.server->ReissueJoinSecondPin({}, req, &resp).ok());
    EXPECT_EQ(resp.reissues_remaining(), used == 1 ? 1u : 0u);
    ASSERT_EQ(f.applied.size(), 1u);
    EXPECT_EQ(f.applied[0].reissue_join_second_pin().second_pin_expires_at_unix(), f.Now() + 300);
  }
  // No apply is scripted, which is enough because an empty request is refused before one is
  // needed.
  Fixture f;
  api::ReissueJoinSecondPinResponse resp;
  ASSERT_TRUE(f.server->ReissueJoinSecondPin({}, {}, &resp).ok());
  EXPECT_EQ(resp.error(), "request_id is required");
}

// An empty answer means that the request can be acted on. Both expiries are exclusive: at now the
// request or PIN has expired, at now + 1 it has not. A failed request is reported as failed and
// not by its stage.
TEST(JoinRequestNotActionable, RowByRow) {
  core::FakeClock clock;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // The caller's operation name opens each message, so the same check can serve several
  // operations.
  const std::string op = "ApprovePendingJoinRequest: request_id \"jr-1\"";
  struct Case {
    v1::JoinRequestStatus status;
    v1::JoinRequestStage stage;
    int64_t expires;
    // Empty means no PIN is held. Its expiry is then not looked at, which is why a PIN expiry of 0
    // passes in the third row.
    std::string pin;
    int64_t pin_expires;
    std::string want;
  };
  const Case cases[] = {
      {v1::JOIN_REQUEST_STATUS_FAILED, v1::JOIN_REQUEST_STAGE_CODE_VERIFIED, now + 9, "", 0,
       op + " is FAILED. It used all 5 attempts at a stage and is terminal - purge it and have the joining Comb "
            "request again"},
      {v1::JOIN_REQUEST_STATUS_PENDING, v1::JOIN_REQUEST_STAGE_CODE_VERIFIED, now, "", 0, op + " has expired"},
      {v1::JOIN_REQUEST_STATUS_PENDING, v1::JOIN_REQUEST_STAGE_CODE_VERIFIED, now + 1, "", 0, ""},
      {v1::JOIN_REQUEST_STATUS_PENDING, v1::JOIN_REQUEST_STAGE_CODE_VERIFIED, now + 1, "12345678", now + 1, ""},
      {v1::JOIN_REQUEST_STATUS_PENDING, v1::JOIN_REQUEST_STAGE_CODE_VERIFIED, now + 1, "12345678", now,
       op + "'s second PIN expired at " + core::FormatRFC3339Unix(now) +
           ". Reissue it on this Colony's page - the expired value is not usable, and the requesting Comb will be "
           "told to poll again"},
      {v1::JOIN_REQUEST_STATUS_PENDING, v1::JOIN_REQUEST_STAGE_INTRODUCED, now + 1, "", 0,
       op + " is at stage JOIN_REQUEST_STAGE_INTRODUCED. The first code and fingerprints have to be verified on "
            "this Colony's page before the second PIN exists"},
      {v1::JOIN_REQUEST_STATUS_APPROVED, v1::JOIN_REQUEST_STAGE_AUTHORIZED, now + 1, "", 0,
       op + " is JOIN_REQUEST_STATUS_APPROVED, not pending"},
  };
  for (const auto& c : cases) {
    v1::PendingJoinRequest r;
    r.set_request_id("jr-1");
    r.set_status(c.status);
    r.set_stage(c.stage);
    r.set_expires_at_unix(c.expires);
    r.set_second_pin(c.pin);
    r.set_second_pin_expires_at_unix(c.pin_expires);
    EXPECT_EQ(joinRequestNotActionable(r, "ApprovePendingJoinRequest", clock.Now()), c.want);
  }
  // A missing request counts as expired, so a caller with no record is led to refuse and not to go
  // on.
  EXPECT_TRUE(joinRequestExpired(nullptr, clock.Now()));
}

// The width must hold for small values too: 42 has to come out as 000042. The pattern checks the
// length, and the flag checks that values starting with zero do occur and aren't skipped.
TEST(JoinValues, CodesAndPinsAreDigitsOfTheirWidth) {
  bool leading_zero = false;
  for (int i = 0; i < 200; ++i) {
    auto code = generateJoinFirstCode();
    auto pin = generateJoinSecondPin();
    ASSERT_TRUE(code.ok() && pin.ok());
    EXPECT_TRUE(std::regex_match(*code, std::regex("[0-9]{6}"))) << *code;
    EXPECT_TRUE(std::regex_match(*pin, std::regex("[0-9]{8}"))) << *pin;
    leading_zero = leading_zero || (*code)[0] == '0';
  }
  EXPECT_TRUE(leading_zero);  // 1 in 10^9 to fail by chance
}

// The copy for callers drops the code and the PIN but keeps the counters and approvals. An
// approval that isn't set stays unset in the copy, so has_approval_2 still tells whether a second
// one exists. A null record gives no copy.
TEST(FromInternalPendingJoinRequest, NoCopyCarriesTheCodeOrThePin) {
  v1::PendingJoinRequest r;
  r.set_request_id("jr-1");
  r.set_code("123456");
  r.set_second_pin("12345678");
  r.set_accepted_introduction_code_sha256("ff");
  r.set_second_pin_reissues(2);
  r.set_colony_epoch(4);
  r.mutable_approval_1()->set_key_id("key-a");
  auto copy = fromInternalPendingJoinRequest(&r);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->code(), "");
  EXPECT_EQ(copy->second_pin_reissues(), 2u);
  EXPECT_EQ(copy->colony_epoch(), 4u);
  EXPECT_EQ(copy->approval_1().key_id(), "key-a");
  EXPECT_FALSE(copy->has_approval_2());
  EXPECT_FALSE(fromInternalPendingJoinRequest(nullptr));
}

// Follows one setting through three states: a configuration that can't be read, a blank path, and
// a real certificate. After that it goes through the ways in which the named file itself can be
// unusable.
TEST(LocalAdvertisedCertificates, ReadsTheServingCertificateAndRefusesWhatIsNotOne) {
  Fixture f;
  auto cert = hostcert::Generate("comb1", {"comb1"}, {"127.0.0.1"}, std::chrono::hours(24));
  ASSERT_TRUE(cert.ok());
  const std::string pem_path = f.dir + "/serving.pem";
  f.Write(pem_path, cert->CertPEM);
  JoinSupport join(*f.server);
  // The same key twice is refused as a configuration error, so neither value is silently
  // preferred.
  f.Write(f.dir + "/keeperd.json", R"({"tls_cert": 1, "tls_cert": 2})");
  // A match at position 0 means that the text starts with the prefix. What follows it comes from
  // the parser.
  EXPECT_EQ(join.localAdvertisedCertificates().error().message().rfind("reading this node's own configuration: ", 0),
            0u);
  // Blanks only count as no setting, which gives the message about a missing tls_cert and not one
  // about an unreadable file.
  f.Write(f.dir + "/keeperd.json", R"({"tls_cert": "  "})");
  EXPECT_EQ(join.localAdvertisedCertificates().error().message().rfind(
                "this node's own configuration names no tls_cert, so it has no certificate fingerprint", 0),
            0u);
  f.Write(f.dir + "/keeperd.json", R"({"tls_cert": ")" + pem_path + R"("})");
  auto fps = join.localAdvertisedFingerprints();
  ASSERT_TRUE(fps.ok()) << fps.error().message();
  ASSERT_EQ(fps->size(), 1u);
  auto block = hostcert::DecodePEM(cert->CertPEM);
  ASSERT_TRUE(block);
  // Computed here from the decoded certificate bytes, so line breaks or other PEM layout have no
  // part in the fingerprint.
  EXPECT_EQ((*fps)[0], hostcert::Fingerprint(block->Bytes));

  const std::string where = "tls_cert is set to \"" + f.dir + "/x.pem\"";
  struct Case {
    std::string content;  // empty: no file
    std::string prefix;
  };
  // In the last row a private key comes before a good certificate. The file is refused all the
  // same, so the order of the blocks matters.
  const Case cases[] = {
      {"", where + ", which cannot be read: "},
      {"no pem here", where + ", which does not contain a PEM certificate"},
      {cert->KeyPEM + cert->CertPEM, where + ", whose certificate does not parse: "},
  };
  for (const auto& c : cases) {
    ::unlink((f.dir + "/x.pem").c_str());
    // The file of the previous round has just been removed, so an empty content really leaves no
    // file to read.
    if (!c.content.empty()) f.Write(f.dir + "/x.pem", c.content);
    auto got = readCertificateFile("tls_cert", f.dir + "/x.pem");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message().rfind(c.prefix, 0), 0u) << got.error().message();
  }
}

// --- The two-person authorization -------------------------------------------------------------

api::ApproveJoinRequestRequest Approve(std::string node = "comb1") {
  api::ApproveJoinRequestRequest r;
  r.set_request_id("jr-1");
  r.set_approving_node_id(std::move(node));
  return r;
}

// Puts the key ID where the handlers look for the authenticated caller. An empty ID leaves the
// value out altogether, like a call made without an API key.
managerrpc::CallContext WithKey(const std::string& key_id) {
  managerrpc::CallContext call;
  if (!key_id.empty()) call.values[std::string(kCallerAPIKeyIDKey)] = key_id;
  return call;
}

// One store entry as JSON. Values are pasted in without escaping, so they must not contain quotes
// or backslashes. The text ends in the closing brace, which lets a test insert more fields just
// before it.
std::string Entry(const std::string& id, const std::string& node, const std::string& fp, int64_t expires) {
  return R"({"id":")" + id + R"(","node_id":")" + node + R"(","fingerprint":")" + fp +
         R"(","expires_at_unix":)" + std::to_string(expires) + "}";
}

// Approval needs a live, unspent store entry for this node and fingerprint, and two authorizations
// that differ in both API key and Comb. Store problems and an unidentified caller are refused
// before anything is recorded; two authorizations that are too alike can be refused only once both
// are on the record.
TEST(AuthorizePendingJoin, AgainstStoreFixtures) {
  const std::string cmd = "/usr/local/sbin/varnelctl join-authorize --node-id \"comb3\" --fingerprint \"" + kFP + "\"";
  struct Case {
    std::string name;
    std::string store;  // empty: no file
    bool spent = false;
    std::string key = "key-b";
    std::string approving = "comb1";
    // Empty makes this call the first authorization. Filled in, it makes this call the second.
    v1::JoinApprovalAttestation first;  // what approval_1 holds before this call
    std::string want_prefix;            // refused; empty: accepted
    bool awaiting = false;
  };
  v1::JoinApprovalAttestation none;
  v1::JoinApprovalAttestation other;
  // The call under test uses key-b on comb1. This one differs in both and is accepted; the two
  // made from it each share one half with the call, the key or the Comb, and are refused.
  other.set_key_id("key-a");
  other.set_node_id("comb2");
  v1::JoinApprovalAttestation same_key = other;
  same_key.set_key_id("key-b");
  v1::JoinApprovalAttestation same_comb = other;
  same_comb.set_node_id("comb1");
  Fixture probe;
  // Taken from a separate fixture because the rows are built before their own fixtures exist. Each
  // default fake clock starts at the same time, so the expiries fit.
  const int64_t now = probe.Now();
  const std::string head = "refusing to approve \"jr-1\": ";
  // The matching rows also write the fingerprint as "sha256:ab:cd", once with a leading blank, so
  // letter case and outer blanks must not matter. The expired row uses now itself: an entry has to
  // outlast the current second.
  const std::vector<Case> cases = {
      {"no store", "", false, "key-b", "comb1", none, head + "the operator authorization store could not be read: joinauth: "},
      {"no entry", R"({"authorizations":[]})", false, "key-b", "comb1", none,
       head + "no authorization entry in the file names node_id \"comb3\" with certificate fingerprint \"" + kFP +
           "\". An entry authorizing this join has to exist on the Colony's current leader (comb1), in "},
      {"other fingerprint", R"({"authorizations":[)" + Entry("auth-1", "comb3", "SHA256:00", now + 60) + "]}", false,
       "key-b", "comb1", none, head + "the authorization file holds entry \"auth-1\""},
      {"expired", R"({"authorizations":[)" + Entry("auth-1", "comb3", kFP, now) + "]}", false, "key-b", "comb1", none,
       head + "the authorization entry \"auth-1\" for node_id \"comb3\" expired at "},
      {"spent", R"({"authorizations":[)" + Entry("auth-1", "comb3", "sha256:ab:cd", now + 60) + "]}", true, "key-b",
       "comb1", none, head + "authorization entry \"auth-1\" was already used to admit join request \"jr-0\" at "},
      {"no key", R"({"authorizations":[)" + Entry("auth-1", "comb3", kFP, now + 60) + "]}", false, "", "comb1", none,
       head + "this call carried no API key, so there is no first authorization to record."},
      {"no approving Comb", R"({"authorizations":[)" + Entry("auth-1", "comb3", kFP, now + 60) + "]}", false, "key-b",
       "", none, head + "this keeperd could not read its own node_id"},
      {"one of two", R"({"authorizations":[)" + Entry("auth-1", "comb3", " sha256:ab:cd", now + 60) + "]}", false,
       "key-b", "comb1", none, "", true},
      {"two distinct", R"({"authorizations":[)" + Entry("auth-1", "comb3", kFP, now + 60) + "]}", false, "key-b",
       "comb1", other, ""},
      {"same key", R"({"authorizations":[)" + Entry("auth-1", "comb3", kFP, now + 60) + "]}", false, "key-b", "comb1",
       same_key, head + "both recorded authorizations used the SAME API key (\"key-b\"), presented to comb2 and then to comb1."},
      {"same Comb", R"({"authorizations":[)" + Entry("auth-1", "comb3", kFP, now + 60) + "]}", false, "key-b",
       "comb1", same_comb,
       head + "both recorded authorizations were presented to the SAME Comb (comb1), as key \"key-a\" and then as key "
              "\"key-b\"."},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (!c.store.empty()) f.Write(f.store, c.store);
    // Whether an entry was spent is asked of the replicated state by entry ID, not read from the
    // file. A spent one names the request that used it.
    f.raft.authorizationUse = [&](const std::string& id) {
      EXPECT_EQ(id, "auth-1");
      AuthorizationUse use;
      if (c.spent) use = {"jr-0", 1700000000, true};
      return core::Result<AuthorizationUse>(use);
    };
    // The state machine fills approval_1, then approval_2.
    v1::PendingJoinRequest after = f.stored;
    v1::JoinApprovalAttestation mine;
    mine.set_key_id(c.key);
    mine.set_node_id(c.approving);
    mine.set_at_unix(now);
    // Does by hand what applying the approval would do: fill the first free place. The code under
    // test judges the two authorizations from this returned record.
    if (c.first.key_id().empty()) {
      *after.mutable_approval_1() = mine;
    } else {
      *after.mutable_approval_1() = c.first;
      *after.mutable_approval_2() = mine;
    }
    f.Answer(after);
    auto got = JoinSupport(*f.server).authorizePendingJoin(WithKey(c.key), f.stored, Approve(c.approving));
    if (!c.want_prefix.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << got.error().message();
      // These two are refused after the apply, because the pair can be compared only in the
      // returned record. The other refusals leave nothing applied.
      const bool recorded = c.name == "same key" || c.name == "same Comb";
      EXPECT_EQ(f.applied.size(), recorded ? 1u : 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    ASSERT_EQ(f.applied.size(), 1u);
    // The command names the key and the Comb of this call and the time from the clock, also when
    // it supplies the second authorization.
    const auto& rec = f.applied[0].record_join_approval();
    EXPECT_EQ(rec.key_id(), "key-b");
    EXPECT_EQ(rec.node_id(), "comb1");
    EXPECT_EQ(rec.at_unix(), now);
    EXPECT_EQ(got->awaitingSecond, c.awaiting) << c.name;
    if (c.awaiting) {
      EXPECT_EQ(got->awaitingMessage,
                "authorization 1 of 2 recorded for \"jr-1\": API key \"key-b\", presented to comb1. Nothing has been "
                "added to the Colony - the request is still pending, and AddVoter did not add a voter. Approve it "
                "again from a DIFFERENT Comb using a DIFFERENT API key; one key twice, or two keys on one Comb, are "
                "refused by name.");
      // No entry is reported as used while the second authorization is outstanding, so the first
      // alone doesn't spend it.
      EXPECT_EQ(got->id, "");
    } else {
      // With both in place the caller gets the entry's ID and the time of use, which it needs to
      // mark the entry as spent.
      EXPECT_EQ(got->id, "auth-1");
      EXPECT_EQ(got->consumedAt, now);
    }
  }
  // The store's path and the command to run on the leader close the refusal.
  Fixture f;
  f.Write(f.store, R"({"authorizations":[]})");
  auto got = JoinSupport(*f.server).authorizePendingJoin(WithKey("key-b"), f.stored, Approve());
  // Compared in full, unlike the prefixes in the table, because the end of the message tells the
  // operator which file to edit and which command to run.
  EXPECT_EQ(got.error().message(),
            head + "no authorization entry in the file names node_id \"comb3\" with certificate fingerprint \"" + kFP +
                "\". An entry authorizing this join has to exist on the Colony's current leader (comb1), in " +
                f.store +
                ", because only the leader reads that file - an entry created on any other Comb is an entry nobody "
                "reads. To create it, on that Comb, as root: " +
                cmd);
}

// Entries are removed only when the replicated state says that they were spent. The file is
// rewritten after the questions are answered, and one failed question leaves it as it was.
TEST(PruneSpentJoinAuthorizations, RemovesSpentEntriesOnTheLeaderOnly) {
  Fixture f;
  // Nothing answers authorizationUse yet, so success here also shows that no question was asked.
  auto removed = f.server->PruneSpentJoinAuthorizations({});
  ASSERT_TRUE(removed.ok());  // no store: nothing to do, not even a question to tallyd
  EXPECT_TRUE(removed->empty());

  // All three expired long ago, yet the unspent one stays: expiry alone is no reason to remove an
  // entry.
  const std::string content = R"({"authorizations":[)" + Entry("auth-b", "comb4", kFP, 9) + "," +
                              Entry("auth-a", "comb3", kFP, 9) + "," + Entry("auth-c", "comb5", kFP, 9) + "]}";
  f.Write(f.store, content);
  std::vector<std::string> asked;
  f.raft.authorizationUse = [&](const std::string& id) {
    asked.push_back(id);
    AuthorizationUse use;
    // Only auth-a is unspent. It stands between the other two, so the removal has to work around
    // an entry that stays.
    use.found = id != "auth-a";
    return core::Result<AuthorizationUse>(use);
  };
  removed = f.server->PruneSpentJoinAuthorizations({});
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_EQ(*removed, (std::vector<std::string>{"auth-b", "auth-c"}));
  // Asked in the order of the file, once per entry.
  EXPECT_EQ(asked, (std::vector<std::string>{"auth-b", "auth-a", "auth-c"}));
  auto left = joinauth::Load(f.store);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->Authorizations.size(), 1u);
  EXPECT_EQ(left->Authorizations[0].ID, "auth-a");
  struct stat st{};
  ASSERT_EQ(::stat(f.store.c_str(), &st), 0);
  // The mask takes in the special bits as well as the permissions. The rewritten file must still
  // be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A spent entry pinning a Colony CA stays while it is live, as the joiner's credentials are
  // sealed from it after the approval; once expired it goes like any other.
  const int64_t live = f.Now() + 3600;
  auto pinned = [](const std::string& id, int64_t expires) {
    std::string e = Entry(id, "comb6", kFP, expires);
    // Inserts before the final brace: size() - 1 is its position, so the new fields become the
    // last members of the object.
    e.insert(e.size() - 1, R"(,"colony_ca_fingerprint":"ab12","colony_ca_holder_node_id":"comb1")");
    return e;
  };
  // Both are spent and pinned and differ only in expiry, an hour ahead against long past.
  f.Write(f.store, R"({"authorizations":[)" + pinned("auth-live", live) + "," + pinned("auth-old", 9) + "]}");
  asked.clear();
  f.raft.authorizationUse = [&](const std::string& id) {
    asked.push_back(id);
    AuthorizationUse use;
    use.found = true;
    return core::Result<AuthorizationUse>(use);
  };
  removed = f.server->PruneSpentJoinAuthorizations({});
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_EQ(*removed, (std::vector<std::string>{"auth-old"}));
  // The live entry isn't even asked about, because the answer could not change its fate.
  EXPECT_EQ(asked, (std::vector<std::string>{"auth-old"}));
  left = joinauth::Load(f.store);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->Authorizations.size(), 1u);
  EXPECT_EQ(left->Authorizations[0].ID, "auth-live");

  // A follower: tallyd refuses the question, the file stays as it is.
  f.Write(f.store, content);
  // The refusal comes as a failed Result here. The first entry's question is enough to stop the
  // run.
  f.raft.authorizationUse = [](const std::string&) {
    return core::Result<AuthorizationUse>(core::Error::New("raft: this node is not the leader"));
  };
  removed = f.server->PruneSpentJoinAuthorizations({});
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message(),
            "checking whether authorization entry \"auth-b\" was spent: raft: this node is not the leader");
  // Byte for byte the same, so the follower didn't even write the file back in another layout.
  EXPECT_EQ(*core::ReadFile(f.store), content);
}

}  // namespace join_handlers_test
}  // namespace varnel::manager
