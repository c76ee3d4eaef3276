// The Colony update, assumption, claim register and trace pages over in-process fakes of this
// Comb's keeperd, the peer client and the update controller, each logging its calls.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/evidence_testing.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"

namespace varnel::frontend {
namespace {

namespace cu = ::varnel::colonyupdate;
using httpserver::Recorder;
using httpserver::TestRequest;
using testing::callLog;
using testing::colonyStatus;

// This Comb's keeperd with the assumption, claim and trace methods scripted.
class pagesLocal : public testing::scriptedLocal {
 public:
  // The base class is built first and gets a copy of the pointer; only then is it moved into log_.
  // Both write to one log, which keeps calls in a single order.
  explicit pagesLocal(std::shared_ptr<callLog> log) : scriptedLocal(log), log_(std::move(log)) {}
  core::Result<rpc::v1::ListAssumptionResultsResponse> ListAssumptionResults(
      const core::Context&, const rpc::v1::ListAssumptionResultsRequest& req, const managerrpc::CallOptions&) override {
    // The suffix records whether a filter was sent. A test that looks for the exact text without
    // it therefore also proves that the request was unfiltered.
    log_->add(std::string("local ListAssumptionResults") + (req.has_filter() ? " filtered" : ""));
    return results;
  }
  core::Result<rpc::v1::PurgeStaleAssumptionResultsResponse> PurgeStaleAssumptionResults(
      const core::Context&, const rpc::v1::PurgeStaleAssumptionResultsRequest&, const managerrpc::CallOptions&) override {
    log_->add("local PurgeStaleAssumptionResults");
    return purge;
  }
  core::Result<rpc::v1::ListAssumptionClaimsResponse> ListAssumptionClaims(const core::Context&,
                                                                           const rpc::v1::ListAssumptionClaimsRequest&,
                                                                           const managerrpc::CallOptions&) override {
    log_->add("local ListAssumptionClaims");
    return claims;
  }
  core::Result<rpc::v1::SaveAssumptionClaimResponse> SaveAssumptionClaim(const core::Context&,
                                                                         const rpc::v1::SaveAssumptionClaimRequest& req,
                                                                         const managerrpc::CallOptions&) override {
    // The debug string puts the claim on one line and leaves out fields that are not set, so a
    // test can check that a field was not sent by looking for its name.
    log_->add("local SaveAssumptionClaim " + req.claim().ShortDebugString());
    return save;
  }
  core::Result<rpc::v1::DeleteAssumptionClaimResponse> DeleteAssumptionClaim(
      const core::Context&, const rpc::v1::DeleteAssumptionClaimRequest& req, const managerrpc::CallOptions&) override {
    log_->add("local DeleteAssumptionClaim " + req.id());
    return del;
  }
  core::Result<rpc::v1::TraceCellPathResponse> TraceCellPath(const core::Context&,
                                                             const rpc::v1::TraceCellPathRequest& req,
                                                             const managerrpc::CallOptions&) override {
    // The whole request is logged, so the trace tests can compare it exactly, unset port included.
    log_->add("local TraceCellPath " + req.ShortDebugString());
    return trace;
  }
  core::Result<rpc::v1::ListVMsLocalResponse> ListVMsLocal(const core::Context&, const rpc::v1::ListVMsLocalRequest&,
                                                           const managerrpc::CallOptions&) override {
    log_->add("local ListVMsLocal");
    return localVMs;
  }
  // Tests fill these answers directly before a request. The methods above return them as
  // successful calls, so a failure scripted through set_error is one carried inside the answer,
  // not a failed call.
  rpc::v1::ListAssumptionResultsResponse results;
  rpc::v1::PurgeStaleAssumptionResultsResponse purge;
  rpc::v1::ListAssumptionClaimsResponse claims;
  rpc::v1::SaveAssumptionClaimResponse save;
  rpc::v1::DeleteAssumptionClaimResponse del;
  rpc::v1::TraceCellPathResponse trace;
  rpc::v1::ListVMsLocalResponse localVMs;

 private:
  std::shared_ptr<callLog> log_;
};

// Peers by address; those in `hang` never answer until the caller gives up.
class pagesPeers : public testing::scriptedPeers, public peerAssumptionsClient {
 public:
  // As in pagesLocal, the base gets a copy before the pointer is moved, so peer and local calls
  // land in the same log.
  explicit pagesPeers(std::shared_ptr<callLog> log) : scriptedPeers(log), log_(std::move(log)) {}
  core::Result<rpc::v1::HostStatsResponse> HostStats(const core::Context& ctx, const std::string& address) override {
    // The hang set is looked at first. Other addresses fall through to the answers scripted in the
    // base class.
    if (hang.count(address)) return wait(ctx, "peer HostStats " + address);
    return scriptedPeers::HostStats(ctx, address);
  }
  core::Result<rpc::v1::ListAssumptionResultsResponse> ListAssumptionResults(const core::Context& ctx,
                                                                             const std::string& address) override {
    if (hang.count(address)) return wait(ctx, "peer ListAssumptionResults " + address);
    log_->add("peer ListAssumptionResults " + address);
    rpc::v1::ListAssumptionResultsResponse r;
    auto* one = r.add_latest();
    one->mutable_key()->set_kind(rpc::v1::ASSUMPTION_KIND_PEER_MANAGER_RPC_SUCCEEDED);
    // The address is written into the result itself, so the page text shows which peer's answer
    // was used.
    one->mutable_key()->set_dependency_id("from " + address);
    one->set_status(rpc::v1::ASSUMPTION_STATUS_TRUE);
    return r;
  }
  core::Result<rpc::v1::PurgeStaleAssumptionResultsResponse> PurgeStaleAssumptionResults(
      const core::Context&, const std::string& address) override {
    log_->add("peer PurgeStaleAssumptionResults " + address);
    return rpc::v1::PurgeStaleAssumptionResultsResponse();
  }
  std::set<std::string> hang;
  // Calls that are inside wait at this moment. Zero after a response means that none was left
  // behind.
  std::atomic<int> hanging = 0;

 private:
  // Logs the call, then blocks until the context ends. There is no time limit here, so a caller
  // that passed a context without a deadline would hang the test. Returning a plain Error lets
  // both result types use it.
  core::Error wait(const core::Context& ctx, const std::string& call) {
    log_->add(call);
    ++hanging;
    ctx.Wait();
    --hanging;
    return core::Error::New("rpc error: code = DeadlineExceeded desc = " + ctx.Err().message());
  }
  std::shared_ptr<callLog> log_;
};

// A controller that answers as scripted and records what it was asked.
class scriptedController : public cu::Controller {
 public:
  core::Result<cu::State> ColonyUpdateState(const core::Context&) override {
    // Counted before the scripted error is looked at, so failed reads count as well. Zero means
    // the controller was not consulted.
    ++reads;
    if (readErr) return readErr;
    return state;
  }
  core::Result<cu::State> RequestColonyUpdate(const core::Context&, const cu::Request& r) override {
    // The request is recorded before the scripted error is returned, so a test can inspect a
    // refused request too.
    std::lock_guard lock(mu);
    requests.push_back(r);
    if (requestErr) return requestErr;
    return cu::State();
  }
  cu::State state;
  core::Error readErr, requestErr;
  std::atomic<int> reads = 0;
  std::mutex mu;
  std::vector<cu::Request> requests;
};

// Refuses every password. Tests that need a signed-in user create the session on the server
// directly and send its cookie.
class sessionAuth : public Authenticator {
 public:
  core::Result<bool> Authenticate(const core::Context&, const std::string&, const std::string&) override { return false; }
};

// A server for Comb c1 in a Colony of three, wired to the fakes. The members stay reachable
// through the pointers, so a test can change an answer between two requests.
struct Fakes {
  explicit Fakes(bool withPeers = true, bool login = false) {
    log = std::make_shared<callLog>();
    local = std::make_shared<pagesLocal>(log);
    local->status = colonyStatus("c1", 3);
    local->hostStats.set_node_id("c1");
    Deps d;
    d.client = local;
    // Without peers the dependency stays null, which is how tests get a front end that cannot
    // forward to other Combs.
    if (withPeers) {
      peers = std::make_shared<pagesPeers>(log);
      d.peers = peers;
    }
    if (login) d.auth = std::make_shared<sessionAuth>();
    d.hostname = [] { return "c1"; };
    auto s = Server::NewServer(std::move(d));
    EXPECT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
    (void)server->RefreshPeerHosts(core::Context::Background());
    // Drops the calls made while setting up, so a test that expects an exact list sees only those
    // of its own requests.
    log->take();
  }
  // Sends one request through the server's handler. A body is marked as a form, and a cookie value
  // is sent as the session; leaving either empty omits its header.
  Recorder Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& cookie = "") {
    TestRequest r(method, target, body);
    EXPECT_TRUE(r.ok()) << target;
    if (!body.empty()) r.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty()) r.Set("Cookie", "varnel_session=" + cookie);
    return httpserver::Serve(server->AsHandler(), r);
  }
  // Returns the logged calls that start with the prefix and empties the whole log, the other calls
  // included. A second call straight after it finds nothing, so a test needing several kinds of
  // call must take the log once and search that.
  std::vector<std::string> callsLike(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& c : log->take())
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  std::shared_ptr<callLog> log;
  std::shared_ptr<pagesLocal> local;
  std::shared_ptr<pagesPeers> peers;
  std::unique_ptr<Server> server;
};

// Searches the raw HTML, so expected text must be written in its escaped form, for example &#39;
// for an apostrophe.
bool has(const Recorder& r, const std::string& text) { return r.body().find(text) != std::string::npos; }

// ---- Colony update

TEST(ColonyUpdatePages, RequestForAStrangerIsNotFoundAndReachesNoController) {
  Fakes f;
  auto controller = std::make_shared<scriptedController>();
  f.server->SetColonyUpdateController(controller);
  const std::string big(4096, 'x');
  // The id is trimmed, so "%20%20c9%20" is reported as "c9", but case counts: "C1" is a stranger
  // although c1 is a member. Markup, line breaks and a 4096-character id must come back unchanged
  // in the plain text body.
  struct Case {
    std::string form, id;
  } cases[] = {{"node_id=stranger", "stranger"},
               {"node_id=", ""},
               {"node_id=%20%20c9%20", "c9"},
               {"node_id=%3Cscript%3Ealert(1)%3C%2Fscript%3E", "<script>alert(1)</script>"},
               {"node_id=c1%0D%0ASet-Cookie:x", "c1\r\nSet-Cookie:x"},
               {"node_id=" + big, big},
               {"node_id=C1", "C1"}};
  for (const auto& c : cases) {
    auto rec = f.Do("POST", "/colony-update/request", c.form);
    EXPECT_EQ(rec.code(), 404) << c.form;
    EXPECT_EQ(rec.body(), "not a current member of this Colony: " + c.id + "\n");
    // The body repeats the caller's id without escaping, so the plain text type and nosniff are
    // what keep a browser from treating it as HTML.
    EXPECT_EQ(rec.header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.header().Get("X-Content-Type-Options"), "nosniff");
    // Exactly one call: membership is read afresh for each request, and nothing else is touched.
    EXPECT_EQ(f.log->take(), std::vector<std::string>{"local Status"}) << c.form;
  }
  EXPECT_TRUE(controller->requests.empty());
  EXPECT_EQ(controller->reads.load(), 0);

  // When membership cannot be read the answer is 503, not 404, even for c1, which is a member. The
  // request must not reach the controller on a guess.
  f.local->statusErr = "rpc error: code = Unavailable desc = connection refused";
  auto down = f.Do("POST", "/colony-update/request", "node_id=c1");
  EXPECT_EQ(down.code(), 503);
  EXPECT_EQ(down.body(),
            "could not verify current Colony membership: rpc error: code = Unavailable desc = connection refused\n");
  EXPECT_TRUE(controller->requests.empty());
}

// A member is accepted, but with no controller set the request has nowhere to go. The page must
// say so plainly and offer no enabled control.
TEST(ColonyUpdatePages, MemberRequestWithNothingAttached) {
  Fakes f;
  // The plus signs decode to spaces, and the page names the trimmed c2.
  auto rec = f.Do("POST", "/colony-update/request", "node_id=+c2+");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // The result is rendered as the answer to the POST itself, with no redirect.
  EXPECT_EQ(rec.header().Get("Location"), "");
  EXPECT_TRUE(has(rec, "no Colony update system is attached to this frontend, so the request could not be recorded. "
                       "Nothing was attempted against any Comb"));
  EXPECT_TRUE(has(rec, "Update controls enabled on this page: <strong data-enabled-controls=\"0\">0</strong>"));
  EXPECT_TRUE(has(rec, "You asked to update <code>c2</code>"));
  EXPECT_TRUE(has(rec, "data-banner=\"refused\""));
  EXPECT_TRUE(has(rec, "no Colony update system is attached, so this control would do nothing"));
  EXPECT_TRUE(has(rec, "no Colony update system is attached, so this Comb&#39;s update state cannot be read"));
  EXPECT_TRUE(has(rec, "<strong>Unobserved.</strong>"));
  // The panel that polls shows none of the after-action banners.
  auto panel = f.Do("GET", "/colony-update/panel");
  ASSERT_EQ(panel.code(), 200);
  EXPECT_FALSE(has(panel, "data-banner="));
  // The swap replaces the whole panel element, so each answer has to carry the polling attributes
  // again, or the polling would stop after one round.
  EXPECT_TRUE(has(panel, "hx-get=\"/colony-update/panel\" hx-trigger=\"every 4s\" hx-swap=\"outerHTML\""));
  EXPECT_FALSE(has(panel, "<html"));
  auto page = f.Do("GET", "/colony-update");
  EXPECT_FALSE(has(page, "data-banner="));
  // A plain form post, so the request does not depend on htmx.
  EXPECT_TRUE(has(page, "<form method=\"post\" action=\"/colony-update/request\""));
  EXPECT_FALSE(has(page, "hx-post=\"/colony-update/request\""));
}

// Follows one controller through an offer, a refusal, a failed delivery, a foreign offer and a
// failed read, as seen by an admin and a viewer.
TEST(ColonyUpdatePages, ScriptedControllerOfferRefusalAndRequester) {
  Fakes f(true, true);
  auto controller = std::make_shared<scriptedController>();
  controller->state.Observed = true;
  controller->state.Phase = "confirmed-complete";
  controller->state.NominatedNodeID = "c1";
  controller->state.NominatedDetail = "c1 runs the oldest build";
  f.server->SetColonyUpdateController(controller);
  auto admin = *f.server->sessions().Create("alice", "admin");
  auto viewer = *f.server->sessions().Create("bob", "viewer");
  auto page = f.Do("GET", "/colony-update", "", admin);
  ASSERT_EQ(page.code(), 200);
  // Only the nominated Comb gets a live control; the other two members stay disabled.
  EXPECT_TRUE(has(page, "data-enabled-controls=\"1\""));
  EXPECT_TRUE(has(page, "title=\"Ask the update system to update this Comb\">Update this Comb</button>"));
  EXPECT_TRUE(has(page, "the update system is offering c1 right now."));
  auto asViewer = f.Do("GET", "/colony-update", "", viewer);
  EXPECT_TRUE(has(asViewer, "data-enabled-controls=\"0\""));
  EXPECT_TRUE(has(asViewer, "your role does not permit starting a Colony update"));
  // The disabled button is not the only barrier: a viewer who posts directly is refused as well.
  EXPECT_EQ(f.Do("POST", "/colony-update/request", "node_id=c1", viewer).code(), 403);

  // The refusal is wrapped on purpose. The page must still recognise it underneath the added text
  // and show the holder of the running update on its own line.
  controller->requestErr = core::Wrap("update system", cu::Refused({"c3 is mid-update", "op-9 by carol"}));
  auto refused = f.Do("POST", "/colony-update/request", "node_id=c1&requested_by=mallory", admin);
  ASSERT_EQ(refused.code(), 200);
  ASSERT_EQ(controller->requests.size(), 1u);
  EXPECT_EQ(controller->requests[0].NodeID, "c1");
  // The form's requested_by field is ignored; the name recorded is the one from the session.
  EXPECT_EQ(controller->requests[0].RequestedBy, "alice");
  EXPECT_TRUE(has(refused, "update system: colonyupdate: the Colony update request was refused: c3 is mid-update"));
  EXPECT_TRUE(has(refused, "Already holding the Colony-wide update: <code>op-9 by carol</code>"));

  // An ordinary error means the request may not have arrived, so it gets a different banner from a
  // refusal.
  controller->requestErr = core::Error::New("dial update system: connection refused");
  auto undelivered = f.Do("POST", "/colony-update/request", "node_id=c1", admin);
  EXPECT_TRUE(has(undelivered, "data-banner=\"action-error\""));
  EXPECT_TRUE(has(undelivered, "dial update system: connection refused"));
  EXPECT_FALSE(has(undelivered, "data-banner=\"refused\""));

  // An offer outside the membership is withdrawn; a failed read is unobserved.
  controller->state.NominatedNodeID = "c9";
  auto foreign = f.Do("GET", "/colony-update", "", admin);
  EXPECT_TRUE(has(foreign, "data-enabled-controls=\"0\""));
  EXPECT_TRUE(has(foreign, "the Comb the update system offered is not a current member of this Colony"));
  // The state still names an offer, but a failed read must be shown as a failure instead of using
  // it.
  controller->readErr = core::Error::New("update system: timeout");
  auto unread = f.Do("GET", "/colony-update/panel", "", admin);
  EXPECT_TRUE(has(unread, "the Colony update system could not be read: update system: timeout."));
}

TEST(ColonyUpdatePages, RequesterWithoutLoginIsUnknown) {
  Fakes f;
  auto controller = std::make_shared<scriptedController>();
  f.server->SetColonyUpdateController(controller);
  EXPECT_EQ(f.Do("POST", "/colony-update/request", "node_id=c3").code(), 200);
  ASSERT_EQ(controller->requests.size(), 1u);
  // Without a login there is no session to take a name from, so a fixed word is recorded.
  EXPECT_EQ(controller->requests[0].RequestedBy, "unknown");
}

// An unreadable membership still gives a page, with the reason and no candidates, instead of an
// error status.
TEST(ColonyUpdatePages, MembershipUnreadableAndSoloComb) {
  Fakes f;
  f.local->statusErr = "tallyd gone";
  auto page = f.Do("GET", "/colony-update");
  ASSERT_EQ(page.code(), 200);
  EXPECT_TRUE(has(page, "could not read current Colony membership: tallyd gone"));
  EXPECT_TRUE(has(page, "No Comb candidates were returned by the current topology view"));
  f.local->statusErr.clear();
  // This status lists no members and sets only the manager's own id. The Comb must then appear as
  // the single row.
  rpc::v1::StatusResponse solo;
  solo.set_manager_node_id("c1");
  f.local->status = solo;
  auto one = f.Do("GET", "/colony-update");
  EXPECT_TRUE(has(one, "<tr data-node-id=\"c1\">"));
  EXPECT_FALSE(has(one, "data-node-id=\"c2\""));
}

// A peer that never answers: the panel and the assumptions page still answer, each within the
// per-Comb bound, and nothing is left waiting afterwards.
TEST(ColonyUpdatePages, HangingPeerIsBounded) {
  Fakes f;
  // This is the address of c3. Giving c2 an answer below leaves c3 as the only peer that hangs.
  f.peers->hang = {"127.0.0.3:17700"};
  f.peers->hostStats["127.0.0.2:17700"].set_node_id("c2");
  auto panel = f.Do("GET", "/colony-update/panel");
  EXPECT_EQ(panel.code(), 200);
  auto page = f.Do("GET", "/colony-update");
  ASSERT_EQ(page.code(), 200);
  // Cut from c3's row onwards, so a badge earlier in the page cannot satisfy the check. If the row
  // is missing, substr throws and the test fails.
  const std::string c3 = page.body().substr(page.body().find("<tr data-node-id=\"c3\">"));
  EXPECT_NE(c3.find("<span class=\"badge error\">Unreachable</span>"), std::string::npos);
  auto assumptions = f.Do("GET", "/assumptions");
  ASSERT_EQ(assumptions.code(), 200);
  const std::string a3 = assumptions.body().substr(assumptions.body().find("data-node-id=\"c3\""));
  EXPECT_NE(a3.find("DeadlineExceeded"), std::string::npos) << a3.substr(0, 600);
  EXPECT_NE(a3.find("Needs attention"), std::string::npos);
  // Each hanging call must have been ended by its context before the responses came back.
  EXPECT_EQ(f.peers->hanging.load(), 0);
}

// ---- Assumption results

TEST(AssumptionPages, EachCombFromItsOwnKeeperd) {
  Fakes f;
  auto* r = f.local->results.add_latest();
  r->mutable_key()->set_kind(rpc::v1::ASSUMPTION_KIND_NAT_UPLINK_DEFAULT_ROUTE);
  r->mutable_key()->set_dependency_id("em0");
  r->set_status(rpc::v1::ASSUMPTION_STATUS_FALSE);
  auto page = f.Do("GET", "/assumptions");
  ASSERT_EQ(page.code(), 200);
  auto calls = f.log->take();
  // The exact count and text matter: each Comb is asked once, without a filter, and the local one
  // is not also asked as a peer.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "local ListAssumptionResults"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "peer ListAssumptionResults 127.0.0.2:17700"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "peer ListAssumptionResults 127.0.0.3:17700"), 1);
  EXPECT_TRUE(has(page, "from 127.0.0.2:17700"));
  EXPECT_LT(page.body().find("data-node-id=\"c1\""), page.body().find("data-node-id=\"c2\""));
  EXPECT_TRUE(has(page, "<span class=\"badge false\">Needs attention</span>"));
  EXPECT_TRUE(has(page, "<span class=\"badge true\">All green</span>"));
  EXPECT_TRUE(has(page, "<td>this node</td>"));
}

// With no way to reach c2, the page must say so. Falling back to the local client would show or
// clear c1's results under another Comb's name.
TEST(AssumptionPages, NoPeerClientNeverReadsOrPurgesThisCombInAnothersPlace) {
  Fakes f(false);
  auto page = f.Do("GET", "/assumptions");
  ASSERT_EQ(page.code(), 200);
  // There are three Combs but just one local read; a fallback would add reads for c2 and c3.
  EXPECT_EQ(f.callsLike("local ListAssumptionResults").size(), 1u);  // c1's only
  EXPECT_TRUE(has(page, "peer forwarding is not configured, so c2&#39;s assumption results cannot be reached from here"));
  auto purge = f.Do("POST", "/assumptions/purge-stale", "node_id=c2");
  ASSERT_EQ(purge.code(), 200);
  // The purge for c2 must not run on c1's store, so no local purge may be logged.
  EXPECT_TRUE(f.callsLike("local PurgeStale").empty());
  EXPECT_TRUE(has(purge, "<div class=\"error-line\" role=\"alert\">peer forwarding is not configured, so c2&#39;s"));
}

TEST(AssumptionPages, PurgeGoesWhereTheCombIs) {
  Fakes f;
  // The id is matched as sent here, unlike in the update request: "+c1" decodes to " c1" and is
  // refused, with the space kept in the message.
  struct Case {
    std::string form, call, error;
  } cases[] = {{"node_id=c1", "local PurgeStaleAssumptionResults", ""},
               {"node_id=c2", "peer PurgeStaleAssumptionResults 127.0.0.2:17700", ""},
               {"node_id=stranger", "", "not a current member of this Colony: stranger"},
               {"node_id=%3Cb%3Ec1", "", "not a current member of this Colony: &lt;b&gt;c1"},
               {"node_id=+c1", "", "not a current member of this Colony:  c1"}};
  for (const auto& c : cases) {
    auto rec = f.Do("POST", "/assumptions/purge-stale", c.form);
    ASSERT_EQ(rec.code(), 200) << c.form;
    auto calls = f.log->take();
    std::vector<std::string> purges;
    for (const auto& call : calls)
      if (call.find("PurgeStale") != std::string::npos) purges.push_back(call);
    // Compares the full list of purges, which rules out a second purge somewhere else as well as a
    // missing one.
    EXPECT_EQ(purges, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.form;
    if (!c.error.empty()) {
      EXPECT_TRUE(has(rec, c.error)) << rec.body();
    }
    // Each outcome, refusals included, comes back as the full page content.
    EXPECT_TRUE(has(rec, "<main class=\"content\" id=\"main-content\">"));
  }
  f.local->purge.set_error("no assumptions store configured on this node");
  EXPECT_TRUE(has(f.Do("POST", "/assumptions/purge-stale", "node_id=c1"), "no assumptions store configured on this node"));
}

// A stale result is counted in its own section and left out of the current table, which therefore
// reads as empty although one result was returned.
TEST(AssumptionPages, StaleSectionAndConfirmation) {
  Fakes f;
  auto* r = f.local->results.add_latest();
  r->mutable_key()->set_kind(rpc::v1::ASSUMPTION_KIND_PEER_MANAGER_RPC_SUCCEEDED);
  r->mutable_key()->set_dependency_id("old-peer");
  r->set_status(rpc::v1::ASSUMPTION_STATUS_UNKNOWN);
  r->set_stale(true);
  auto page = f.Do("GET", "/assumptions");
  EXPECT_TRUE(has(page, "1 superseded/stale result(s) - keyed on something"));
  EXPECT_TRUE(has(page, "No assumption checks recorded yet on this node"));
  EXPECT_TRUE(has(page, "hx-confirm=\"Clear 1 stale result(s) on c1? Any check that resumes will simply reappear on its "
                        "next observation.\""));
  EXPECT_TRUE(has(page, "<span class=\"badge unknown\">unknown</span> <span class=\"badge stale\">stale</span>"));
}

// ---- The claim register

TEST(ClaimPages, SaveChecksTimesFirstAndKeepsTheForm) {
  Fakes f;
  // The form shared by the cases. The plus signs around the statement become spaces, and the
  // checks below expect them trimmed.
  const std::string typed =
      "id=uplink&owner=ops&scope=colony&statement=+the+uplink+is+redundant+&evidence=two+cables"
      "&evidence_status=supported";
  // A space where the T belongs, a thirteenth month and an empty value. Each must be caught before
  // keeperd is called, with the typed fields kept.
  for (const char* expiry : {"2026-12-31+23%3A59%3A59", "2026-13-01T00%3A00%3A00Z", ""}) {
    auto rec = f.Do("POST", "/assumption-register", typed + "&expires_at=" + expiry);
    ASSERT_EQ(rec.code(), 200);
    EXPECT_TRUE(has(rec, "Expiration must be RFC 3339, for example 2026-12-31T23:59:59Z.")) << expiry;
    EXPECT_TRUE(has(rec, "value=\"the uplink is redundant\"")) << expiry;
    EXPECT_TRUE(has(rec, "<option value=\"supported\" selected>"));
    EXPECT_TRUE(f.callsLike("local SaveAssumptionClaim").empty()) << expiry;
  }
  // The last verified time may be left blank, but a value that is given has to parse.
  auto badVerified = f.Do("POST", "/assumption-register", typed + "&expires_at=2026-12-31T23:59:59Z&last_verified=soon");
  EXPECT_TRUE(has(badVerified, "Last verified must be RFC 3339, for example 2026-09-29T09:00:00Z, or left blank"));
  EXPECT_TRUE(f.callsLike("local SaveAssumptionClaim").empty());

  // keeperd's refusal, as it comes, with the form as typed.
  f.local->save.set_error(
      "assumption register: a claim recorded as supported must also record last_verified - a confirmation with no "
      "time is not evidence of anything current");
  // The %2B is an escaped plus sign; a bare one would decode to a space and break the offset.
  auto refused = f.Do("POST", "/assumption-register", typed + "&expires_at=2026-12-31T23:59:59.5%2B05:30");
  auto saves = f.callsLike("local SaveAssumptionClaim");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_NE(saves[0].find("id: \"uplink\""), std::string::npos) << saves[0];
  EXPECT_NE(saves[0].find("statement: \"the uplink is redundant\""), std::string::npos) << saves[0];
  // 23:59:59.5 at +05:30 is 18:29:59.5 UTC. The half second is dropped, giving 1798741799.
  EXPECT_NE(saves[0].find("expires_at_unix: 1798741799"), std::string::npos) << saves[0];
  // A blank last verified time must leave the field unset, and the front end does not supply a
  // creation time either.
  EXPECT_EQ(saves[0].find("last_verified_unix"), std::string::npos) << saves[0];
  EXPECT_EQ(saves[0].find("created_at_unix"), std::string::npos) << saves[0];
  EXPECT_TRUE(has(refused, "a claim recorded as supported must also record last_verified"));
  // The form shows the time as it was typed, with its fraction and offset, not the converted
  // value.
  EXPECT_TRUE(has(refused, "value=\"2026-12-31T23:59:59.5+05:30\""));
  EXPECT_TRUE(has(refused, "value=\"two cables\""));

  f.local->save.clear_error();
  auto saved = f.Do("POST", "/assumption-register",
                    typed + "&expires_at=2026-12-31T23:59:59Z&last_verified=2026-09-29T09:00:00Z");
  EXPECT_TRUE(has(saved, "Saved claim uplink."));
  // After a successful save the form is empty again; it keeps its text only when something was
  // refused.
  EXPECT_FALSE(has(saved, "value=\"two cables\""));
  saves = f.callsLike("local SaveAssumptionClaim");
  ASSERT_EQ(saves.size(), 1u);
  // 2026-09-29T09:00:00Z in Unix seconds.
  EXPECT_NE(saves[0].find("last_verified_unix: 1790672400"), std::string::npos) << saves[0];
}

TEST(ClaimPages, ListDeleteAndEscaping) {
  Fakes f;
  // The id and statement contain markup, so they test escaping both as page text and inside a
  // link.
  auto* c = f.local->claims.add_claims();
  c->set_id("<img src=x>");
  c->set_statement("<script>alert(1)</script>");
  c->set_state("stale");
  auto page = f.Do("GET", "/assumption-register");
  ASSERT_EQ(page.code(), 200);
  EXPECT_FALSE(has(page, "<script>alert(1)"));
  EXPECT_TRUE(has(page, "&lt;script&gt;alert(1)&lt;/script&gt;"));
  // In the link the id is percent-encoded, which is a different escaping from the one used for the
  // page text above.
  EXPECT_TRUE(has(page, "hx-delete=\"/assumption-register/%3Cimg%20src%3Dx%3E\""));
  // The state "stale" is worded as "expired" for claims, while the badge keeps the stale class.
  EXPECT_TRUE(has(page, "<span class=\"badge stale\">expired</span>"));
  EXPECT_TRUE(has(page, "<option value=\"hive:c2\">Comb c2</option>"));
  f.log->take();
  auto del = f.Do("DELETE", "/assumption-register/a%2Fb");
  ASSERT_EQ(del.code(), 200);
  // The %2F must not split the path: the id reaches keeperd decoded, as "a/b".
  EXPECT_EQ(f.callsLike("local DeleteAssumptionClaim"), std::vector<std::string>{"local DeleteAssumptionClaim a/b"});
  EXPECT_TRUE(has(del, "Deleted claim a/b."));
  f.local->del.set_error("assumption register: claim \"x\" does not exist");
  EXPECT_TRUE(has(f.Do("DELETE", "/assumption-register/x"), "assumption register: claim &quot;x&quot; does not exist"));
  // When the list is refused, the reason and the empty-list line appear together.
  f.local->claims.set_error("no assumption register configured on this node");
  auto none = f.Do("GET", "/assumption-register");
  EXPECT_TRUE(has(none, "no assumption register configured on this node"));
  EXPECT_TRUE(has(none, "No local claims recorded."));
}

// ---- Cell path trace

TEST(TracePages, InputChecksBeforeAnyCall) {
  Fakes f;
  // Ports must be plain decimal digits, so "0x10", "+1" and "-1" fail, as do 0 and 65536 just
  // outside the range. In the last case both the Cell and the port are bad, and the Cell is
  // reported because it is checked first.
  struct Case {
    std::string query, error;
  } cases[] = {{"?cell_id=a&destination=x&port=65536", "Destination port must be a number from 1 to 65535."},
               {"?cell_id=a&destination=x&port=0", "Destination port must be a number from 1 to 65535."},
               {"?cell_id=a&destination=x&port=0x10", "Destination port must be a number from 1 to 65535."},
               {"?cell_id=a&destination=x&port=%2B1", "Destination port must be a number from 1 to 65535."},
               {"?cell_id=a&destination=x&port=-1", "Destination port must be a number from 1 to 65535."},
               {"?protocol=TCP", "Choose a Cell to trace."},
               {"?cell_id=a&destination=+++", "Enter a destination host or IPv4 address."},
               {"?cell_id=+&destination=x&port=99999", "Choose a Cell to trace."}};
  for (const auto& c : cases) {
    auto rec = f.Do("GET", "/trace" + c.query);
    ASSERT_EQ(rec.code(), 200);
    EXPECT_TRUE(has(rec, "<div class=\"error-line\" role=\"alert\">" + c.error + "</div>")) << c.query;
    // No trace call may be logged for a question that fails these checks.
    EXPECT_TRUE(f.callsLike("local TraceCellPath").empty()) << c.query;
  }
  // The typed "TCP" is lowered, so the form keeps the choice selected even though the question was
  // refused.
  EXPECT_TRUE(has(f.Do("GET", "/trace?protocol=TCP"), "<option value=\"tcp\" selected>TCP</option>"));
  // With no query there is no question, so neither an error nor a result may show.
  auto empty = f.Do("GET", "/trace");
  EXPECT_FALSE(has(empty, "error-line"));
  EXPECT_FALSE(has(empty, "trace-result"));
}

TEST(TracePages, AnswerShownAndQuestionKept) {
  Fakes f;
  // The same VM goes into the local list and the trace answer. The list supplies the option in the
  // form, the answer supplies the names in the result.
  auto* vm = f.local->localVMs.add_vms();
  vm->set_id("vm-1");
  vm->set_name("web");
  vm->set_node_id("c2");
  f.local->trace.mutable_cell()->CopyFrom(*vm);
  f.local->trace.mutable_network()->set_id("net-1");
  f.local->trace.mutable_network()->set_name("lan");
  f.local->trace.set_status(rpc::v1::PATH_TRACE_STATUS_BLOCKED);
  f.local->trace.set_summary("pf blocks tcp/22");
  auto* step = f.local->trace.add_steps();
  step->set_stage("pf");
  step->set_status(rpc::v1::PATH_TRACE_STATUS_BLOCKED);
  step->set_summary("rule 4 blocks");
  // Spaces around the values and mixed case in the protocol check the clean-up, while the markup
  // in the destination checks escaping.
  auto rec = f.Do("GET", "/trace?cell_id=+vm-1+&destination=%3Cimg+src%3Dx%3E&protocol=+TcP&port=+22+");
  ASSERT_EQ(rec.code(), 200);
  auto calls = f.callsLike("local TraceCellPath");
  ASSERT_EQ(calls.size(), 1u);
  // The request holds the destination exactly as typed, markup included; escaping belongs to the
  // page and not to the call.
  EXPECT_EQ(calls[0], "local TraceCellPath cell_id: \"vm-1\" destination: \"<img src=x>\" protocol: \"tcp\" port: 22");
  EXPECT_TRUE(has(rec, "<h3>web to &lt;img src=x&gt;</h3><span class=\"badge blocked\">blocked</span>"));
  EXPECT_FALSE(has(rec, "<img src=x>"));
  EXPECT_TRUE(has(rec, "Owner Comb: c2 &middot; Managed network: lan (net-1)"));
  EXPECT_TRUE(has(rec, "<option value=\"vm-1\" selected>web (vm-1) \u00b7 c2</option>"));
  EXPECT_TRUE(has(rec, "value=\"22\""));
  // No port sends none; keeperd's refusal is the banner.
  f.local->trace.Clear();
  f.local->trace.set_error("cell_id \"nope\" is not recognized");
  // The id is not in the VM list, but the front end does not judge that itself. The question goes
  // to keeperd, whose refusal is shown.
  auto refused = f.Do("GET", "/trace?cell_id=nope&destination=10.0.0.1");
  EXPECT_EQ(f.callsLike("local TraceCellPath"),
            std::vector<std::string>{"local TraceCellPath cell_id: \"nope\" destination: \"10.0.0.1\""});
  EXPECT_TRUE(has(refused, "cell_id &quot;nope&quot; is not recognized"));
}

TEST(TracePages, AnUnnamedNetworkIsNamedByItsID) {
  Fakes f;
  // A name of just a space counts as no name. The closing "</" in each expected line proves that
  // nothing follows, so an id repeated in brackets would fail.
  struct Case {
    std::string name, line;
  } cases[] = {
      {"", "Managed network: net-1</"},
      {" ", "Managed network: net-1</"},
      {"lan", "Managed network: lan (net-1)</"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so no field from the previous answer carries over.
    f.local->trace.Clear();
    f.local->trace.mutable_cell()->set_id("vm-1");
    f.local->trace.mutable_network()->set_id("net-1");
    f.local->trace.mutable_network()->set_name(c.name);
    auto rec = f.Do("GET", "/trace?cell_id=vm-1&destination=1.1.1.1");
    EXPECT_TRUE(has(rec, c.line)) << "name \"" << c.name << "\"";
  }
}

}  // namespace
}  // namespace varnel::frontend
