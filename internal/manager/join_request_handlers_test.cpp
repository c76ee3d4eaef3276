/*
 * Exercises the manager Server's join request handlers in process, with a fake raft client, a fake
 * clock and a recording peer forwarder standing in for tallyd and other members. A test builds a
 * Fixture, changes its plain fields, calls a handler, then checks the response and what was
 * applied, relayed or dialed. The fakes read those fields when they are called, so changes made
 * after construction still count. A refusal arrives in the response's error field while the call
 * itself returns ok, so tests check both. Table cases often break two gates at once, and the
 * expected message then shows which gate runs first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/hostcert/hostcert.h"
#include "internal/joinvalue/joinvalue.h"
#include "internal/manager/auth.h"
#include "internal/manager/join_support.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace join_request_handlers_test {

const std::string kFP = "SHA256:AB:CD";
// The one address on the fixture's allowlist. It shares its host with comb1, whose raft address
// uses port 17600; forwarding to a raft address is expected to dial port 17700 on the same host.
const std::string kTarget = "10.0.0.1:17700";
// Used both for the live window and for the stored request, because approval refuses a request
// whose window opening time differs from the current one.
constexpr int64_t kWindowOpened = 1000;

// Records what the server sends to other members and checks how each call is marked. Methods not
// overridden here fall back to UnscriptedPeerForwarder, whose "not scripted" error appears in the
// reject test.
class Peers : public testing::UnscriptedPeerForwarder, public JoinStatusRequestForwarder {
 public:
  std::vector<api::RequestJoinColonyRequest> relayed;
  std::vector<api::GetJoinRequestStatusRequest> polls;
  // Shared by the methods below in call order, so comparing the whole vector also proves that no
  // second peer was contacted.
  std::vector<std::string> addresses;
  core::Result<api::RequestJoinColonyResponse> RequestJoinColonyUnauthenticated(
      const PeerCall& call, const std::string& address, const api::RequestJoinColonyRequest& r) override {
    // A relayed join request acts for a node that has no credentials in the Colony yet, so it must
    // carry neither the forwarded mark nor an authorization.
    EXPECT_FALSE(call.forwarded);
    EXPECT_TRUE(call.authorization.empty());
    relayed.push_back(r);
    addresses.push_back(address);
    api::RequestJoinColonyResponse out;
    // A fixed id that differs from the generated ones, so a test can tell the member's answer from
    // a locally created request.
    out.set_request_id("jreq-member");
    out.set_code(r.introduction_code());
    return out;
  }
  core::Result<api::GetJoinRequestStatusResponse> GetJoinRequestStatusUnauthenticatedWithRequest(
      const PeerCall&, const std::string& address, const api::GetJoinRequestStatusRequest& r) override {
    polls.push_back(r);
    addresses.push_back(address);
    api::GetJoinRequestStatusResponse out;
    // Same PIN as the fixture's stored record, so the PIN alone does not prove a relay; tests must
    // also look at polls.
    out.set_second_pin("87654321");
    return out;
  }
  core::Result<api::GetJoinRequestStatusResponse> GetJoinRequestStatusUnauthenticated(
      const PeerCall&, const std::string&, const std::string&, const std::string&) override {
    // This form takes separate strings and cannot carry the whole request, such as the epoch and
    // the recipient certificate, so reaching it is a test failure.
    ADD_FAILURE() << "the short form of a relayed poll was used";
    return core::Error::New("short form");
  }
  std::vector<api::CancelJoinRequestRequest> cancels;
  core::Result<api::CancelJoinRequestResponse> CancelJoinRequestUnauthenticated(
      const PeerCall& call, const std::string& address, const api::CancelJoinRequestRequest& r) override {
    EXPECT_TRUE(call.authorization.empty());
    cancels.push_back(r);
    addresses.push_back(address);
    // Fails after recording, which lets one test check both the request that was sent and the
    // wording of a transport failure.
    return core::Error::New("connection refused");
  }
  std::vector<api::ApproveJoinRequestRequest> approvals;
  core::Result<api::ApproveJoinRequestResponse> ApproveJoinRequest(const PeerCall& call, const std::string& address,
                                                                   const api::ApproveJoinRequestRequest& r) override {
    // Unlike the unauthenticated relays above, an approval passed to the leader must be marked as
    // forwarded.
    EXPECT_TRUE(call.forwarded);
    approvals.push_back(r);
    addresses.push_back(address);
    return core::Error::New("connection refused");
  }
};

// Leads, Colony "col-1" at epoch 3, no voter c3, a live window opened at kWindowOpened.
struct Fixture {
  // Declared first because nodeConfig is built from this path, and members are initialised in
  // declaration order.
  std::string dir = core::testutil::TempDir("joinrequests");
  testing::FakeRaftClient raft;
  core::FakeClock clock;
  Peers peers;
  nodeconfig::Manager nodeConfig;
  // The server is handed raw pointers to raft, clock, peers and nodeConfig. Declaring it after
  // them means it is destroyed before they are.
  std::unique_ptr<Server> server;
  // Commands in the order they reached raft.apply. They are added before the answer is built, so
  // refused commands are listed too.
  std::vector<v1::Command> applied;
  v1::StatusResponse status;
  // The only record getJoinRequestLocal can find. Applied commands do not change it, so a test
  // must set any later state by hand.
  v1::PendingJoinRequest stored;
  // Number of requests the pending list reports. It is independent of stored, which is not part of
  // that list.
  int pending = 0;
  bool window_live = true;
  std::vector<std::string> dialed;
  // Returned by the reachability check. Left at its default it means the address answered; a test
  // assigns an error to make the dial fail.
  core::Error unreachable;

  // The callbacks below capture this, so a Fixture must stay where it was built and must not be
  // copied or moved.
  explicit Fixture(bool with_peers = true) : nodeConfig(dir + "/keeperd.json") {
    ServerDeps deps;
    deps.raft = &raft;
    deps.clock = &clock;
    deps.nodeID = "comb1";
    // A null forwarder models a node with no peer forwarding, which the relay path has to refuse
    // before sending anything.
    deps.peers = with_peers ? &peers : nullptr;
    deps.nodeConfig = &nodeConfig;
    server = NewServer(std::move(deps));
    server->SetJoinAuthorizationsPath(dir + "/join-authorizations.json");
    server->SetKnownPeerAddresses({kTarget});
    server->SetReachabilityCheck([this](const core::Context&, const std::string& a) {
      dialed.push_back(a);
      return unreachable;
    });
    status.set_is_leader(true);
    status.set_leader_id("comb1");
    status.set_node_id("comb1");
    status.set_colony_id("col-1");
    status.set_colony_epoch(3);
    // A recognisable non-zero value: a relayed request must carry 42 as joiner_last_log_index when
    // it was read from this node's own status.
    status.set_last_log_index(42);
    auto* s = status.add_servers();
    s->set_id("comb1");
    s->set_address("10.0.0.1:17600");
    // Copies status on each call, so leadership or server changes made by a test are seen by the
    // next handler call.
    raft.status = [this] { return core::Result<v1::StatusResponse>(status); };
    raft.colonyJoinWindowLocal = [this] {
      v1::GetColonyJoinWindowResponse r;
      r.mutable_window()->set_enabled(true);
      r.mutable_window()->set_opened_at_unix(kWindowOpened);
      r.set_live(window_live);
      return core::Result<v1::GetColonyJoinWindowResponse>(r);
    };
    raft.listPendingJoinRequestsLocal = [this] {
      v1::ListPendingJoinRequestsResponse r;
      // The entries carry just an id, since these tests depend on how many there are: 24 lets a
      // new request through and 25 refuses it.
      for (int i = 0; i < pending; ++i) r.add_requests()->set_request_id("jreq-" + std::to_string(i));
      return core::Result<v1::ListPendingJoinRequestsResponse>(r);
    };
    raft.getJoinRequestLocal = [this](const std::string& id) {
      v1::GetPendingJoinRequestResponse r;
      // An unknown id is reported in the response's error field and not as a failed Result, so the
      // handler has to check both.
      if (id == stored.request_id()) *r.mutable_request() = stored;
      else r.set_error("join request " + core::Quote(id) + " not found");
      return core::Result<v1::GetPendingJoinRequestResponse>(r);
    };
    stored.set_request_id("jr-1");
    stored.set_node_id("comb3");
    stored.set_raft_bind_address("10.0.0.3:17600");
    stored.set_code("123456");
    stored.set_tls_cert_fingerprint(kFP);
    stored.add_advertised_fingerprints(kFP);
    // The record starts pending, with its code verified and its second PIN still valid, so polls
    // and approvals reach their later gates without further setup.
    stored.set_status(v1::JOIN_REQUEST_STATUS_PENDING);
    stored.set_stage(v1::JOIN_REQUEST_STAGE_CODE_VERIFIED);
    stored.set_second_pin("87654321");
    // Both lifetimes count from the fake clock: the PIN lasts 300 seconds and the request 900.
    // Neither runs out unless a test moves the clock or the field.
    stored.set_second_pin_expires_at_unix(Now() + 300);
    stored.set_expires_at_unix(Now() + 900);
    stored.set_window_opened_at_unix(kWindowOpened);
    // Releasing the second PIN depends on this hash matching the polled introduction code.
    // Clearing it withholds the PIN even from a caller with the right code.
    stored.set_accepted_introduction_code_sha256(joinvalue::HashJoinValue("123456"));
    Answer();
  }
  ~Fixture() { std::system(("rm -rf " + dir).c_str()); }
  // Whole seconds since the epoch, the unit of the record's time fields, so a test can place an
  // expiry exactly on the current moment.
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  }
  // tallyd applies each command: refused with error and hint when error is set, else answers the
  // stored record (a created request answers what it was given).
  void Answer(std::string error = "", std::string hint = "") {
    // error and hint are captured by value because the callback outlives this call. Calling Answer
    // again replaces the callback but keeps the commands already recorded.
    raft.apply = [this, error, hint](const std::string& payload, std::chrono::nanoseconds) {
      v1::Command c;
      EXPECT_TRUE(c.ParseFromString(payload));
      applied.push_back(c);
      v1::ApplyResponse r;
      r.set_error(error);
      r.set_leader_hint(hint);
      if (error.empty()) {
        // Echoing the created record lets the test compare the id in the response with the id the
        // handler put into the command.
        r.set_result(c.has_create_pending_join_request() ? c.create_pending_join_request().request().SerializeAsString()
                                                         : stored.SerializeAsString());
      }
      return core::Result<v1::ApplyResponse>(r);
    };
  }
};

// A request that passes the direct gates as it stands. With target_address unset this node handles
// it itself, and joiner_last_log_index stays 0, which counts as an empty log.
api::RequestJoinColonyRequest Direct() {
  api::RequestJoinColonyRequest r;
  r.set_node_id("comb3");
  r.set_raft_bind_address("10.0.0.3:17600");
  r.set_introduction_code("123456");
  r.add_advertised_fingerprints(kFP);
  r.set_joiner_log_state_observed(true);
  return r;
}

// Several cases are wrong in two ways to pin the order. Without a node id the missing code goes
// unreported, a closed window hides 30 pending requests, and a foreign Colony id is reported
// before the non-empty log.
TEST(RequestJoinColony, DirectGatesInOrder) {
  // The non-empty log refusal begins with the same words as the closed window and other Colony
  // refusals, so this ending is what identifies it.
  const std::string wipe = " - wipe this Comb's raft state and request again";
  struct Case {
    std::string name;
    std::function<void(api::RequestJoinColonyRequest&, Fixture&)> change;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"no node id", [](auto& r, auto&) { r.clear_node_id(); r.clear_introduction_code(); },
       "node_id and raft_bind_address must both be set"},
      {"field rules", [](auto& r, auto&) { r.set_raft_bind_address("nohost"); },
       "raft_bind_address \"nohost\" is not a valid host:port"},
      {"nine fingerprints",
       [](auto& r, auto& f) {
         // Direct() already holds one fingerprint, so eight more make nine, one over the limit.
         // Closing the window as well shows that the list is checked first.
         for (int i = 0; i < 8; ++i) r.add_advertised_fingerprints(kFP);
         f.window_live = false;
       },
       "advertised_fingerprints must be at most 8 fingerprints of 1 to 256 printable characters each"},
      {"empty fingerprint", [](auto& r, auto&) { r.add_advertised_fingerprints(""); },
       "advertised_fingerprints must be at most 8"},
      {"long fingerprint", [](auto& r, auto&) { r.add_advertised_fingerprints(std::string(257, 'A')); },
       "advertised_fingerprints must be at most 8"},
      {"blank in fingerprint", [](auto& r, auto&) { r.add_advertised_fingerprints("SHA256:AB CD"); },
       "advertised_fingerprints must be at most 8"},
      {"long colony id", [](auto& r, auto&) { r.set_colony_id(std::string(256, 'c')); },
       "colony_id must be at most 255 printable characters"},
      {"control byte in colony id", [](auto& r, auto&) { r.set_colony_id("col\n1"); },
       "colony_id must be at most 255 printable characters"},
      {"closed window", [](auto&, auto& f) { f.window_live = false; f.pending = 30; },
       "refusing to record this join request: " + std::string(kClosedJoinWindowText)},
      {"25 pending", [](auto&, auto& f) { f.pending = 25; },
       "too many join requests are pending (25); an Admin must approve, reject, or purge some before more can be "
       "accepted"},
      {"already a voter",
       [](auto&, auto& f) {
         auto* s = f.status.add_servers();
         s->set_id("comb3");
         // The port differs from the requested 17600, so the match must be on node_id, and the
         // message must quote the voter's registered address.
         s->set_address("10.0.0.3:17601");
       },
       "node_id \"comb3\" is already a Colony voter at address \"10.0.0.3:17601\"; use UpdateVoterAddress"},
      {"no code", [](auto& r, auto&) { r.clear_introduction_code(); r.clear_advertised_fingerprints(); },
       "introduction_code is required."},
      {"no fingerprints", [](auto& r, auto&) { r.clear_advertised_fingerprints(); },
       "advertised_fingerprints is required when calling this keeperd directly (target_address unset)."},
      {"other colony", [](auto& r, auto&) { r.set_colony_id("col-2"); r.set_joiner_last_log_index(7); },
       "refusing to record this join request: the joining node claims Colony \"col-2\" but this Colony's identity "
       "is \"col-1\""},
      {"non-empty log", [](auto& r, auto&) { r.set_joiner_last_log_index(7); }, "refusing to record this join request: "},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps one case's changes to the window, status or record out of
    // the next.
    Fixture f;
    auto req = Direct();
    c.change(req, f);
    api::RequestJoinColonyResponse resp;
    ASSERT_TRUE(f.server->RequestJoinColony({}, req, &resp).ok());
    // rfind with position 0 can match only at the start of the string, so this tests for a prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(resp.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << resp.error();
    EXPECT_TRUE(f.applied.empty()) << c.name;
    if (c.name == "non-empty log") {
      EXPECT_EQ(resp.error().substr(resp.error().size() - wipe.size()), wipe);
    }
  }
}

TEST(RequestJoinColony, DirectRecordsTheRequestAndAnswersItsCode) {
  Fixture f;
  // One below the limit: 24 pending requests still admit a new one, while the case table shows 25
  // refusing it.
  f.pending = 24;
  auto req = Direct();
  // Naming the same Colony and epoch as the fixture's status passes the identity gates that refuse
  // "col-2".
  req.set_colony_id("col-1");
  req.set_colony_epoch(3);
  req.set_joiner_log_state_observed(false);  // recorded; the approval refuses it later
  api::RequestJoinColonyResponse resp;
  ASSERT_TRUE(f.server->RequestJoinColony({}, req, &resp).ok());
  ASSERT_EQ(resp.error(), "");
  // Exactly one command is applied, and the response id must be the one inside it, so the caller
  // can poll for the record that was stored.
  ASSERT_EQ(f.applied.size(), 1u);
  const auto& rec = f.applied[0].create_pending_join_request().request();
  EXPECT_EQ(resp.request_id(), rec.request_id());
  EXPECT_EQ(resp.code(), "123456");
  // Five characters of "jreq-" plus sixteen generated ones make 21.
  EXPECT_EQ(rec.request_id().size(), 21u);
  EXPECT_EQ(rec.request_id().rfind("jreq-", 0), 0u);
  EXPECT_EQ(rec.expires_at_unix(), rec.requested_at_unix() + 900);
  // The opening time is kept in the record because approval later compares it with the current
  // window.
  EXPECT_EQ(rec.window_opened_at_unix(), kWindowOpened);
  EXPECT_EQ(rec.stage(), v1::JOIN_REQUEST_STAGE_INTRODUCED);
  EXPECT_EQ(rec.status(), v1::JOIN_REQUEST_STATUS_PENDING);
  EXPECT_FALSE(rec.joiner_log_state_observed());
  EXPECT_EQ(rec.colony_epoch(), 3u);
}

TEST(RequestJoinColony, RelayedGoesToTheAllowedTargetWithTheSettledFields) {
  Fixture f;
  f.window_live = false;  // the member decides about its own window
  // A real certificate is needed because the relay has to derive the fingerprint from the
  // configured serving certificate; the request's own list is cleared below.
  auto cert = hostcert::Generate("comb3", {"comb3"}, {"127.0.0.1"}, std::chrono::hours(24));
  ASSERT_TRUE(cert.ok());
  ASSERT_FALSE(core::WriteFileAtomic(f.dir + "/serving.pem", cert->CertPEM, 0600));
  // Written after nodeConfig was constructed with this path, so the test relies on the file being
  // read when the handler runs.
  ASSERT_FALSE(core::WriteFileAtomic(f.dir + "/keeperd.json", R"({"tls_cert": ")" + f.dir + R"(/serving.pem"})", 0600));
  auto req = Direct();
  req.set_target_address(kTarget);
  // The request claims nothing about the log and holds no fingerprints, so the values checked on
  // the relayed copy must have been filled in by this node.
  req.set_joiner_log_state_observed(false);
  req.clear_advertised_fingerprints();
  api::RequestJoinColonyResponse resp;
  ASSERT_TRUE(f.server->RequestJoinColony({}, req, &resp).ok());
  ASSERT_EQ(resp.error(), "");
  EXPECT_EQ(resp.request_id(), "jreq-member");
  ASSERT_EQ(f.peers.relayed.size(), 1u);
  const auto& sent = f.peers.relayed[0];
  // The target is cleared so that the member handles the request as a direct one and does not
  // relay it again.
  EXPECT_EQ(sent.target_address(), "");
  EXPECT_TRUE(sent.joiner_log_state_observed());  // from this Comb's own tallyd
  EXPECT_EQ(sent.joiner_last_log_index(), 42u);
  ASSERT_EQ(sent.advertised_fingerprints_size(), 1);
  EXPECT_EQ(sent.tls_cert_fingerprint(), sent.advertised_fingerprints(0));
  EXPECT_EQ(sent.tls_cert_fingerprint().rfind("SHA256:", 0), 0u);
  // A relay leaves no record here; the request exists only at the member that accepted it.
  EXPECT_TRUE(f.applied.empty());
}

// Just after a conversion restarts tallyd its socket may not answer yet: the relay asks again
// while it reconnects, and only a tallyd that stays silent leaves the log state unseen.
TEST(RequestJoinColony, RelayAsksAReconnectingTallydAgainForTheLogState) {
  // Three failures stand for a short restart. A thousand is more than the relay tries before
  // giving up, so it stands for a tallyd that never answers.
  for (const int failures : {3, 1000}) {
    Fixture f;
    f.window_live = false;
    int calls = 0;
    f.raft.status = [&]() -> core::Result<v1::StatusResponse> {
      // The pre-increment counts this call first, so with failures at 3 the calls numbered 1 to 3
      // fail and the fourth succeeds.
      if (++calls <= failures) return core::Error::New("connection refused");
      return f.status;
    };
    auto req = Direct();
    req.set_target_address(kTarget);
    req.set_joiner_log_state_observed(false);
    // Atomic because the test thread sets it while the ticker thread reads it.
    std::atomic<bool> done = false;
    // The handler blocks this thread while it sleeps on the fake clock, and that clock moves only
    // when advanced, so a second thread has to do it.
    std::thread ticker([&] {
      while (!done) {
        // The timeout ends the wait when no sleeper appears, so the loop gets back to checking
        // done once the handler has returned.
        auto [wait, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(50));
        // Time advances only when someone is sleeping on the clock; otherwise the retry window
        // could run out before the handler had asked again.
        if (f.clock.WaitForSleepers(1, wait)) f.clock.Advance(std::chrono::milliseconds(250));
      }
    });
    api::RequestJoinColonyResponse resp;
    ASSERT_TRUE(f.server->RequestJoinColony({}, req, &resp).ok());
    // Must come before join, because the ticker loops until it sees this flag.
    done = true;
    ticker.join();
    // The request is relayed in both runs. A silent tallyd does not block it; it only leaves the
    // log state marked as unobserved, with index 0.
    ASSERT_EQ(f.peers.relayed.size(), 1u) << failures;
    EXPECT_EQ(f.peers.relayed[0].joiner_log_state_observed(), failures < 1000) << failures;
    EXPECT_EQ(f.peers.relayed[0].joiner_last_log_index(), failures < 1000 ? 42u : 0u) << failures;
    if (failures == 3) {
      // Three refusals and one answer: asking stops at the first success.
      EXPECT_EQ(calls, 4);
    } else {
      EXPECT_GT(calls, 1);  // asked again until the window closed
    }
  }
}

TEST(RequestJoinColony, RelayRefusals) {
  {
    // The target is on the allowlist, so the missing forwarder is the only reason left for the
    // refusal.
    Fixture f(false);
    auto req = Direct();
    req.set_target_address(kTarget);
    api::RequestJoinColonyResponse resp;
    ASSERT_TRUE(f.server->RequestJoinColony({}, req, &resp).ok());
    EXPECT_EQ(resp.error(), "no peer forwarding is configured on this node; cannot reach the named Colony member");
  }
  Fixture f;
  auto req = Direct();
  // A valid address that is not on the allowlist. The empty relayed list below shows that it is
  // refused before any peer call.
  req.set_target_address("10.0.0.9:17700");
  api::RequestJoinColonyResponse resp;
  ASSERT_TRUE(f.server->RequestJoinColony({}, req, &resp).ok());
  EXPECT_EQ(resp.error(), "target_address \"10.0.0.9:17700\" is not in this node's -known-peer-addresses allowlist");
  EXPECT_TRUE(f.peers.relayed.empty());
}

// The base request states no epoch and still passes, while a stated older one is refused. A PIN
// whose expiry equals the current second already counts as expired.
TEST(GetJoinRequestStatus, BranchesInOrder) {
  struct Case {
    std::string name;
    std::function<void(api::GetJoinRequestStatusRequest&, Fixture&)> change;
    std::string error_prefix;
    // The PIN the response must carry. Empty means it must be withheld, which is checked for the
    // refusals as well.
    std::string pin;
  };
  const std::vector<Case> cases = {
      {"behind", [](auto& r, auto&) { r.set_colony_epoch(2); },
       "refusing this peer call: it states Colony epoch 2 but this Colony is at epoch 3. The peer is behind", ""},
      {"unknown", [](auto& r, auto&) { r.set_request_id("jr-9"); }, "join request \"jr-9\" not found", ""},
      {"right code", [](auto&, auto&) {}, "", "87654321"},
      {"wrong code", [](auto& r, auto&) { r.set_introduction_code("654321"); },
       "a second PIN exists for this request but was not released", ""},
      {"no accepted hash", [](auto&, auto& f) { f.stored.clear_accepted_introduction_code_sha256(); },
       "a second PIN exists for this request but was not released", ""},
      {"expired PIN", [](auto&, auto& f) { f.stored.set_second_pin_expires_at_unix(f.Now()); },
       "the second PIN for this request expired at ", ""},
      {"introduced", [](auto&, auto& f) { f.stored.set_stage(v1::JOIN_REQUEST_STAGE_INTRODUCED); }, "", ""},
      {"approved without certificate",
       [](auto&, auto& f) { f.stored.set_status(v1::JOIN_REQUEST_STATUS_APPROVED); }, "", "87654321"},
      {"approved with certificate",
       [](auto& r, auto& f) {
         f.stored.set_status(v1::JOIN_REQUEST_STATUS_APPROVED);
         // Sending a certificate with an approved request asks for provisioning. This fixture
         // loads no restart-guardrail token, so the poll fails there and the PIN is withheld too.
         r.set_recipient_tls_certificate_pem("PEM");
       },
       "cannot provision this joining Comb because the current Colony leader has no restart-guardrail token", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    api::GetJoinRequestStatusRequest req;
    req.set_request_id("jr-1");
    req.set_introduction_code("123456");
    c.change(req, f);
    api::GetJoinRequestStatusResponse resp;
    ASSERT_TRUE(f.server->GetJoinRequestStatus({}, req, &resp).ok());
    EXPECT_EQ(resp.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << resp.error();
    // An empty prefix matches every string, so cases that expect success need this exact
    // comparison.
    if (c.error_prefix.empty()) {
      EXPECT_EQ(resp.error(), "") << c.name;
    }
    EXPECT_EQ(resp.second_pin(), c.pin) << c.name;
    // These two are refused without a record to show. The others return the record even beside an
    // error, but with its code blanked so that a poll does not reveal it.
    if (c.name != "behind" && c.name != "unknown") {
      EXPECT_EQ(resp.request().request_id(), "jr-1") << c.name;
      EXPECT_EQ(resp.request().code(), "") << c.name;
    }
  }
}

TEST(GetJoinRequestStatus, RelayedPollSendsTheWholeRequestWithThisCombsEpoch) {
  Fixture f;
  api::GetJoinRequestStatusRequest req;
  req.set_request_id("jr-1");
  req.set_target_address(kTarget);
  req.set_introduction_code("123456");
  // The certificate must survive the relay, since the member needs it to provision the joiner.
  req.set_recipient_tls_certificate_pem("PEM");
  api::GetJoinRequestStatusResponse resp;
  ASSERT_TRUE(f.server->GetJoinRequestStatus({}, req, &resp).ok());
  EXPECT_EQ(resp.second_pin(), "87654321");
  ASSERT_EQ(f.peers.polls.size(), 1u);
  // The request left the epoch unset, so the 3 must come from this node's own status.
  EXPECT_EQ(f.peers.polls[0].colony_epoch(), 3u);
  EXPECT_EQ(f.peers.polls[0].recipient_tls_certificate_pem(), "PEM");
  EXPECT_EQ(f.peers.addresses, std::vector<std::string>{kTarget});
}

TEST(RejectCancelPurge, ExpiryStateMachineAndForwardFailure) {
  {
    Fixture f;
    // An expiry equal to the current second already counts as expired: both handlers refuse it
    // before applying a command.
    f.stored.set_expires_at_unix(f.Now());
    api::RejectJoinRequestResponse rej;
    api::RejectJoinRequestRequest req;
    req.set_request_id("jr-1");
    ASSERT_TRUE(f.server->RejectJoinRequest({}, req, &rej).ok());
    EXPECT_EQ(rej.error(), "RejectPendingJoinRequest: request_id \"jr-1\" has expired");
    api::CancelJoinRequestRequest creq;
    creq.set_request_id("jr-1");
    api::CancelJoinRequestResponse can;
    ASSERT_TRUE(f.server->CancelJoinRequest({}, creq, &can).ok());
    EXPECT_EQ(can.error(), "CancelPendingJoinRequest: request_id \"jr-1\" has expired");
    EXPECT_TRUE(f.applied.empty());
  }
  Fixture f;
  // Raft refuses with a hint, so the handler tries the leader. That forward is unscripted and
  // fails too, and the message must keep both errors.
  f.Answer("raft: this node is not the leader", "10.0.0.2:17600");
  api::RejectJoinRequestRequest req;
  req.set_request_id("jr-1");
  api::RejectJoinRequestResponse rej;
  ASSERT_TRUE(f.server->RejectJoinRequest({}, req, &rej).ok());
  EXPECT_EQ(rej.error(),
            "raft: this node is not the leader (forwarding to leader hint \"10.0.0.2:17600\" also failed: fake peer: "
            "RejectJoinRequest not scripted)");
  EXPECT_EQ(rej.leader_hint(), "10.0.0.2:17600");
  // Makes apply succeed again. The refused reject command is still in applied, which is why the
  // purge below is read with back().
  f.Answer();
  api::PurgeJoinRequestRequest purge;
  // No stored record has this id. Purge must send it to raft all the same and succeed, with no
  // lookup that could refuse it first.
  purge.set_request_id("jr-unknown");
  api::PurgeJoinRequestResponse presp;
  ASSERT_TRUE(f.server->PurgeJoinRequest({}, purge, &presp).ok());
  EXPECT_EQ(presp.error(), "");
  EXPECT_EQ(f.applied.back().purge_join_request().request_id(), "jr-unknown");
}

TEST(CancelJoinRequest, RelayedToTheTargetWithoutAKeyAndWithThisCombsEpoch) {
  Fixture f;
  api::CancelJoinRequestRequest req;
  req.set_request_id("jr-1");
  req.set_target_address(kTarget);
  req.set_timeout_ms(1500);
  api::CancelJoinRequestResponse resp;
  ASSERT_TRUE(f.server->CancelJoinRequest({}, req, &resp).ok());
  // The failed call is reported with the address that was tried, so an operator can tell a
  // transport failure from a refusal by the member.
  EXPECT_EQ(resp.error(), "reaching " + kTarget + ": connection refused");
  ASSERT_EQ(f.peers.cancels.size(), 1u);
  EXPECT_EQ(f.peers.cancels[0].colony_epoch(), 3u);
  // The caller's timeout passes through unchanged, while the epoch is filled in and the target
  // cleared.
  EXPECT_EQ(f.peers.cancels[0].timeout_ms(), 1500u);
  EXPECT_EQ(f.peers.cancels[0].target_address(), "");
  EXPECT_TRUE(f.applied.empty());
}

// --- Approval ---------------------------------------------------------------------------------

std::string Entry(const std::string& id, const std::string& node, const std::string& fp, int64_t expires) {
  // The JSON is joined without escaping, so arguments must contain no quotes or backslashes.
  return R"({"authorizations":[{"id":")" + id + R"(","node_id":")" + node + R"(","fingerprint":")" + fp +
         R"(","expires_at_unix":)" + std::to_string(expires) + "}]}";
}

api::ApproveJoinRequestRequest Approve() {
  api::ApproveJoinRequestRequest r;
  r.set_request_id("jr-1");
  // Must equal the phrase the handler requires for this record character by character, because the
  // comparison does not trim.
  r.set_confirm_phrase("hqj-bnqby-ssi-pwta");
  r.set_second_pin("87654321");
  return r;
}

// Builds a call context that carries the caller's key id. The approval tests pass "key-b" because
// the record's first approval already belongs to "key-a".
managerrpc::CallContext WithKey(const std::string& key_id) {
  managerrpc::CallContext call;
  call.values[std::string(kCallerAPIKeyIDKey)] = key_id;
  return call;
}

// A request that passes every gate up to the authorization, whose second one is recorded now.
struct ApprovalFixture : Fixture {
  // The base constructor has already built the server and its callbacks, so this one only adds
  // what approval needs. Calling Answer afterwards would replace the apply callback installed
  // here.
  ApprovalFixture() {
    // Without a token the approval stops right after the attestation is recorded, before a peer
    // key is created.
    server->SetRestartGuardrailToken("guardrail-token");
    raft.listAPIKeys = [] { return core::Result<v1::ListAPIKeysResponse>(v1::ListAPIKeysResponse()); };
    // Node id and fingerprint match the stored request, and the entry has 60 seconds left. Its id,
    // "auth-1", must turn up in the final approval command.
    EXPECT_FALSE(core::WriteFileAtomic(dir + "/join-authorizations.json", Entry("auth-1", "comb3", kFP, Now() + 60),
                                       0600));
    raft.authorizationUse = [](const std::string&) { return core::Result<AuthorizationUse>(AuthorizationUse{}); };
    // The base fixture leaves this false, and approval refuses a joiner whose log state was never
    // observed.
    stored.set_joiner_log_state_observed(true);
    // The first approval comes from another key on another node, so the call under test supplies
    // the second one and can complete the join.
    stored.mutable_approval_1()->set_key_id("key-a");
    stored.mutable_approval_1()->set_node_id("comb2");
    // A copy taken at this point. Later changes to stored affect lookups and other commands, but
    // not the answer to record_join_approval.
    v1::PendingJoinRequest second = stored;
    second.mutable_approval_2()->set_key_id("key-b");
    second.mutable_approval_2()->set_node_id("comb1");
    // RecordJoinApproval answers both attestations; everything else answers the record.
    raft.apply = [this, second](const std::string& payload, std::chrono::nanoseconds) {
      v1::Command c;
      EXPECT_TRUE(c.ParseFromString(payload));
      applied.push_back(c);
      v1::ApplyResponse r;
      if (c.has_create_api_key()) {
        // A created key is answered with the key itself and not the join record, because the
        // result of this command is a different message type.
        r.set_result(c.create_api_key().key().SerializeAsString());
      } else {
        r.set_result(c.has_record_join_approval() ? second.SerializeAsString() : stored.SerializeAsString());
      }
      return core::Result<v1::ApplyResponse>(r);
    };
    raft.addVoter = [this](const std::string& id, const std::string& address) {
      // Recorded before the error is set, so an empty list proves that addVoter was never
      // attempted, not merely that it failed.
      voters.push_back(id + "@" + address);
      v1::AddVoterResponse r;
      r.set_error(addVoterError);
      return core::Result<v1::AddVoterResponse>(r);
    };
  }
  std::vector<std::string> voters;
  std::string addVoterError;
  std::vector<std::string> Ops() const {
    std::vector<std::string> out;
    // The oneof case number is also the field number, so reflection gives a name such as
    // "consume_join_second_pin". Each command must have its op set, since case 0 names no field.
    for (const auto& c : applied) out.push_back(c.GetDescriptor()->FindFieldByNumber(c.op_case())->name());
    return out;
  }
};

TEST(ApproveJoinRequest, RefusesAPhraseWithATrailingBlankQuotingBoth) {
  ApprovalFixture f;
  auto req = Approve();
  // Differs only by the trailing blank. Quoting both phrases in the error makes such a difference
  // visible to the caller.
  req.set_confirm_phrase("hqj-bnqby-ssi-pwta ");
  api::ApproveJoinRequestResponse resp;
  ASSERT_TRUE(f.server->ApproveJoinRequest(WithKey("key-b"), req, &resp).ok());
  EXPECT_EQ(resp.error(),
            "confirm_phrase \"hqj-bnqby-ssi-pwta \" does not match the required confirmation phrase "
            "\"hqj-bnqby-ssi-pwta\" - nothing was done");
  EXPECT_TRUE(f.applied.empty());
}

// The epoch case also closes the window, so its message proves the epoch is checked first. The
// remaining cases each change one condition of an otherwise complete approval.
TEST(ApproveJoinRequest, GatesInOrder) {
  struct Case {
    std::string name;
    std::function<void(api::ApproveJoinRequestRequest&, ApprovalFixture&)> change;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"epoch ahead", [](auto& r, auto& f) { r.set_colony_epoch(4); f.window_live = false; },
       "refusing this peer call: it states Colony epoch 4 but this Colony is at epoch 3. The peer is AHEAD"},
      {"closed window", [](auto&, auto& f) { f.window_live = false; }, std::string(kClosedJoinWindowText)},
      {"earlier window", [](auto&, auto& f) { f.stored.set_window_opened_at_unix(kWindowOpened - 1); },
       "refusing to approve: join request \"jr-1\" was created under an earlier join window"},
      {"leader unknown",
       [](auto&, auto& f) {
         f.status.set_is_leader(false);
         // With no leader id there is no address to forward to, so the handler must ask for a
         // retry.
         f.status.clear_leader_id();
       },
       "this Comb is not the Colony's current leader, and the current leader is not known yet (an election may be "
       "in progress); retry once a leader is elected"},
      {"expired", [](auto&, auto& f) { f.stored.set_expires_at_unix(f.Now()); },
       "ApprovePendingJoinRequest: request_id \"jr-1\" has expired"},
      {"not verified", [](auto&, auto& f) { f.stored.set_stage(v1::JOIN_REQUEST_STAGE_INTRODUCED); },
       "ApprovePendingJoinRequest: request_id \"jr-1\" is at stage JOIN_REQUEST_STAGE_INTRODUCED."},
      {"no PIN", [](auto& r, auto&) { r.clear_second_pin(); }, "second_pin is required."},
      {"unreachable", [](auto&, auto& f) { f.unreachable = core::Error::New("connection refused"); },
       "refusing to approve: raft_bind_address 10.0.0.3:17600 is not reachable: connection refused - approving an "
       "unreachable node strands the cluster"},
      {"became a voter",
       [](auto&, auto& f) {
         // The joiner can become a voter after its request was recorded, so approval has to check
         // membership again, even when the address is the same.
         auto* s = f.status.add_servers();
         s->set_id("comb3");
         s->set_address("10.0.0.3:17600");
       },
       "refusing to approve: node_id \"comb3\" is already a Colony voter at address \"10.0.0.3:17600\"; use "
       "UpdateVoterAddress instead"},
      {"unobserved log", [](auto&, auto& f) { f.stored.set_joiner_log_state_observed(false); },
       "refusing to approve: "},
  };
  for (const auto& c : cases) {
    ApprovalFixture f;
    auto req = Approve();
    c.change(req, f);
    api::ApproveJoinRequestResponse resp;
    ASSERT_TRUE(f.server->ApproveJoinRequest(WithKey("key-b"), req, &resp).ok());
    EXPECT_EQ(resp.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << resp.error();
    EXPECT_TRUE(f.voters.empty()) << c.name;
    // Some gates run only after this approval has been attested, so that one command is allowed.
    // Any other would mean a key, PIN or approval was used despite the refusal.
    for (const auto& op : f.Ops()) EXPECT_EQ(op, "record_join_approval") << c.name;
  }
}

TEST(ApproveJoinRequest, FollowerForwardsWithTheCallersKeyAndThisCombsEpoch) {
  ApprovalFixture f;
  f.status.set_is_leader(false);
  // The id is looked up in the status's server list to find the leader's raft address, so it must
  // name a listed server; comb1 is the only one.
  f.status.set_leader_id("comb1");
  api::ApproveJoinRequestResponse resp;
  ASSERT_TRUE(f.server->ApproveJoinRequest(WithKey("key-b"), Approve(), &resp).ok());
  EXPECT_EQ(resp.error(),
            "this Comb is not the Colony's current leader (comb1 is, at 10.0.0.1:17600); forwarding this approval there "
            "failed (forwarding to leader hint \"10.0.0.1:17600\" also failed: connection refused)");
  EXPECT_EQ(resp.leader_hint(), "10.0.0.1:17600");
  ASSERT_EQ(f.peers.approvals.size(), 1u);
  EXPECT_EQ(f.peers.approvals[0].colony_epoch(), 3u);
  EXPECT_EQ(f.peers.approvals[0].approving_node_id(), "comb1");
  // The hint keeps the raft port 17600, while the call itself goes to port 17700 on the same host.
  EXPECT_EQ(f.peers.addresses, std::vector<std::string>{"10.0.0.1:17700"});
  // The follower records no attestation of its own; that is left to the leader.
  EXPECT_TRUE(f.applied.empty());
}

TEST(ApproveJoinRequest, CompletesAllStepsOnTheSecondAuthorization) {
  ApprovalFixture f;
  api::ApproveJoinRequestResponse resp;
  auto req = Approve();
  // The reservation id is trimmed before it is stored, as the "res-1" below shows, whereas the
  // confirmation phrase is compared untrimmed.
  req.set_prepared_certificate_reservation_id("  res-1 ");
  ASSERT_TRUE(f.server->ApproveJoinRequest(WithKey("key-b"), req, &resp).ok());
  ASSERT_EQ(resp.error(), "");
  // The order matters: the peer key is created before the PIN is spent, and the approval comes
  // last. Adding the voter falls between the last two but is no command, so voters shows it.
  EXPECT_EQ(f.Ops(), (std::vector<std::string>{"record_join_approval", "create_api_key", "consume_join_second_pin",
                                               "approve_pending_join_request"}));
  EXPECT_EQ(f.voters, std::vector<std::string>{"comb3@10.0.0.3:17600"});
  // The joiner's peer key: the record "join-" and the id past its "jreq-", role operator.
  EXPECT_EQ(f.applied[1].create_api_key().key().id(), "join-jr-1");
  EXPECT_EQ(f.applied[1].create_api_key().key().role(), "operator");
  const auto& approve = f.applied.back().approve_pending_join_request();
  EXPECT_EQ(approve.authorization_id(), "auth-1");
  EXPECT_EQ(approve.prepared_certificate_reservation_id(), "res-1");
  EXPECT_EQ(f.applied[2].consume_join_second_pin().second_pin(), "87654321");
  // The joiner's raft address is dialed exactly once, before it is made a voter.
  EXPECT_EQ(f.dialed, std::vector<std::string>{"10.0.0.3:17600"});
}

TEST(ApproveJoinRequest, AFailedAddVoterLeavesTheSecondPinSpent) {
  ApprovalFixture f;
  // The fixture returns this text from addVoter without a leader hint, so the handler has nowhere
  // to forward and passes the error on unchanged.
  f.addVoterError = "raft: configuration change in progress";
  api::ApproveJoinRequestResponse resp;
  ASSERT_TRUE(f.server->ApproveJoinRequest(WithKey("key-b"), Approve(), &resp).ok());
  EXPECT_EQ(resp.error(), "raft: configuration change in progress");
  // The PIN was consumed and nothing undoes it; the approval itself was never applied.
  EXPECT_EQ(f.Ops(), (std::vector<std::string>{"record_join_approval", "create_api_key", "consume_join_second_pin"}));
}

TEST(ApproveJoinRequest, AnAddVoterRefusedWithAHintGoesToTheLeaderWithTheCallersKey) {
  ApprovalFixture f;
  // Replaces the fixture's callback, so voters stays empty here. Status still says this node
  // leads, so the refusal comes only at this late step.
  f.raft.addVoter = [](const std::string&, const std::string&) {
    v1::AddVoterResponse r;
    r.set_error("raft: this node is not the leader");
    r.set_leader_hint("10.0.0.2:17600");
    return core::Result<v1::AddVoterResponse>(r);
  };
  api::ApproveJoinRequestResponse resp;
  ASSERT_TRUE(f.server->ApproveJoinRequest(WithKey("key-b"), Approve(), &resp).ok());
  EXPECT_EQ(resp.error(),
            "raft: this node is not the leader (forwarding to leader hint \"10.0.0.2:17600\" also failed: connection "
            "refused)");
  EXPECT_EQ(resp.leader_hint(), "10.0.0.2:17600");
  ASSERT_EQ(f.peers.approvals.size(), 1u);
  // The hinted raft address is turned into the keeperd address by port, just as when a follower
  // forwards.
  EXPECT_EQ(f.peers.addresses, std::vector<std::string>{"10.0.0.2:17700"});
  EXPECT_EQ(f.peers.approvals[0].colony_epoch(), 3u);
  // The PIN stays spent: nothing undoes the consumption.
  EXPECT_EQ(f.Ops(), (std::vector<std::string>{"record_join_approval", "create_api_key", "consume_join_second_pin"}));
}

TEST(ApproveJoinRequest, WithoutTheColonyTokenStopsBeforeThePinIsSpent) {
  ApprovalFixture f;
  // Takes away the token the fixture loaded, leaving every other condition for approval in place.
  f.server->SetRestartGuardrailToken("");
  api::ApproveJoinRequestResponse resp;
  ASSERT_TRUE(f.server->ApproveJoinRequest(WithKey("key-b"), Approve(), &resp).ok());
  EXPECT_EQ(resp.error(),
            "the Colony leader has no restart-guardrail token loaded; provision the Colony token on its current "
            "members and restart keeperd before approving this join");
  // The attestation is kept, but no key was created and the PIN was not consumed, so the approval
  // can be tried again once the token is loaded.
  EXPECT_EQ(f.Ops(), std::vector<std::string>{"record_join_approval"});
  EXPECT_TRUE(f.voters.empty());
}

// Preflight collects its findings instead of stopping at the first one, so a single call shows
// both problems, with reachability listed first.
TEST(PreflightApproveJoinRequest, UnreachableWithNonEmptyLogBlocksWithBothFindings) {
  Fixture f;
  f.unreachable = core::Error::New("connection refused");
  f.stored.set_joiner_log_state_observed(true);
  // Any index above 0 means the joiner already holds log entries. Observed is set as well, so the
  // finding concerns the entries and not a missing observation.
  f.stored.set_joiner_last_log_index(9);
  api::PreflightApproveJoinRequestRequest req;
  req.set_request_id("jr-1");
  api::PreflightApproveJoinRequestResponse resp;
  ASSERT_TRUE(f.server->PreflightApproveJoinRequest({}, req, &resp).ok());
  EXPECT_EQ(resp.verdict(), "block");
  ASSERT_EQ(resp.findings_size(), 2);
  EXPECT_EQ(resp.findings(0).rule(), "join-reachability");
  EXPECT_EQ(resp.findings(1).rule(), "joiner-log-state");
  // Preflight only reports; even a blocking verdict must leave no command behind.
  EXPECT_TRUE(f.applied.empty());
}

TEST(UpdateVoterAddress, Refusals) {
  Fixture f;
  api::UpdateVoterAddressRequest req;
  api::UpdateVoterAddressResponse resp;
  // The request is still empty here, so the check for missing fields has to come before the
  // membership lookup.
  ASSERT_TRUE(f.server->UpdateVoterAddress({}, req, &resp).ok());
  EXPECT_EQ(resp.error(), "node_id and new_raft_bind_address must both be set");
  // The fixture lists comb1 as its only server, so comb9 is a well-formed request for a node that
  // is not a member.
  req.set_node_id("comb9");
  req.set_new_raft_bind_address("10.0.0.9:17600");
  ASSERT_TRUE(f.server->UpdateVoterAddress({}, req, &resp).ok());
  EXPECT_EQ(resp.error(),
            "node_id \"comb9\" is not a current Colony member; use RequestJoinColony/ApproveJoinRequest to add a new "
            "member instead");
}

}  // namespace join_request_handlers_test
}  // namespace varnel::manager
