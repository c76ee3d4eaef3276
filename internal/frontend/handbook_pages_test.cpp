// The recovery handbook page and its pure helpers over in-process fakes of this Comb's keeperd
// and the peer client, each logging its calls.
#include <gtest/gtest.h>

#include <set>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/evidence_testing.h"
#include "internal/frontend/handbook.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"

namespace varnel::frontend {
namespace {

namespace api = ::varnel::rpc::v1;
using httpserver::Recorder;
using httpserver::TestRequest;
using testing::callLog;
using testing::colonyStatus;

// This Comb's keeperd with the simulation and its own assumption results scripted.
class handbookLocal : public testing::scriptedLocal {
 public:
  // The base is built first from a copy of the pointer, then the original is moved into log_, so
  // both classes write to one shared log and a test sees their calls in one sequence. Moving it in
  // the base initializer would leave log_ null.
  explicit handbookLocal(std::shared_ptr<callLog> log) : scriptedLocal(log), log_(std::move(log)) {}
  core::Result<api::SimulateNodeFailureResponse> SimulateNodeFailure(const core::Context&,
                                                                     const api::SimulateNodeFailureRequest& req,
                                                                     const managerrpc::CallOptions&) override {
    // Logged before the error check, so a scripted failure still counts as a call made.
    log_->add("local SimulateNodeFailure " + req.node_id());
    if (!simErr.empty()) return core::Error::New(simErr);
    // The same answer goes back whatever node id was asked for; the id shows only in the log.
    // Tests may therefore ask for an id the simulation does not mention.
    return sim;
  }
  core::Result<api::ListAssumptionResultsResponse> ListAssumptionResults(const core::Context&,
                                                                         const api::ListAssumptionResultsRequest&,
                                                                         const managerrpc::CallOptions&) override {
    log_->add("local ListAssumptionResults");
    // An empty result list is a successful answer, which the page must show as "no concerns" and
    // not as a failed read.
    return api::ListAssumptionResultsResponse();
  }
  api::SimulateNodeFailureResponse sim;
  // Empty means the call succeeds; with text in it the call fails with exactly that message.
  std::string simErr;

 private:
  std::shared_ptr<callLog> log_;
};

// Other Combs by address: HostStats as scripted; assumption results with one "false" and one
// "true" result; an address in `hang` answers only when the caller's deadline ends the call.
class handbookPeers : public testing::scriptedPeers, public peerAssumptionsClient {
 public:
  // Copy for the base, move for the member, as in handbookLocal: both must end up with the same
  // log.
  explicit handbookPeers(std::shared_ptr<callLog> log) : scriptedPeers(log), log_(std::move(log)) {}
  core::Result<api::HostStatsResponse> HostStats(const core::Context& ctx, const std::string& address) override {
    // Either set stalls the statistics, but only `hang` also stalls the assumption results below.
    // That split lets a test silence one call of a Comb while the other still answers.
    if (hang.count(address) || hangStats.count(address)) return wait(ctx, "peer HostStats " + address);
    return scriptedPeers::HostStats(ctx, address);
  }
  core::Result<api::ListAssumptionResultsResponse> ListAssumptionResults(const core::Context& ctx,
                                                                         const std::string& address) override {
    if (hang.count(address)) return wait(ctx, "peer ListAssumptionResults " + address);
    log_->add("peer ListAssumptionResults " + address);
    if (!ctx.Err().ok()) return ctx.Err();  // as a call under a spent deadline fails at once
    api::ListAssumptionResultsResponse r;
    // The dependency id carries angle brackets so that the page has to escape it, and the detail
    // ends in the address so that a test can tell which Comb's answer landed in a row.
    auto* bad = r.add_latest();
    bad->mutable_key()->set_kind(api::ASSUMPTION_KIND_REPLICA_NETWORK_BRIDGE_UP);
    bad->mutable_key()->set_dependency_id("bridge<n1>");
    bad->set_status(api::ASSUMPTION_STATUS_FALSE);
    bad->set_detail("bridge down on " + address);
    auto* good = r.add_latest();
    good->mutable_key()->set_kind(api::ASSUMPTION_KIND_PEER_MANAGER_RPC_SUCCEEDED);
    good->set_status(api::ASSUMPTION_STATUS_TRUE);
    good->set_detail("all fine");
    return r;
  }
  core::Result<api::PurgeStaleAssumptionResultsResponse> PurgeStaleAssumptionResults(const core::Context&,
                                                                                     const std::string&) override {
    return api::PurgeStaleAssumptionResultsResponse();
  }
  std::set<std::string> hang, hangStats;

 private:
  // Stands in for a Comb that never answers: it blocks the calling thread until the context ends
  // and then returns an error, never a response. The call is logged with a " (hung)" suffix, so an
  // exact match on the plain call text does not count it.
  core::Error wait(const core::Context& ctx, const std::string& call) {
    log_->add(call + " (hung)");
    // A call the page never bounds would hang the test; a minute ends it with a failure.
    auto [limited, cancel] = core::WithTimeout(ctx, std::chrono::seconds(60));
    // The derived context ends at the earlier of the caller's deadline and the minute, so a caller
    // that sets a short deadline gets its own short wait.
    limited.Wait();
    cancel();
    // The caller's context is asked, not the derived one: if it is still fine, only the minute
    // ended the wait, and the error says so. Otherwise the caller sees its own deadline or
    // cancellation.
    return ctx.Err().ok() ? core::Error::New("hung call was never bounded") : ctx.Err();
  }
  std::shared_ptr<callLog> log_;
};

// A simulation of losing c2 in a three-voter Colony: quorum survives, c2 owns VM "web" replicated
// to c3 (in sync) and jail "db" with no replica, backs VM "app" of c1, and one image is unknown.
api::SimulateNodeFailureResponse lossOfC2() {
  // Tests change single fields of this answer, so its numbers must agree with each other: three
  // voters less one leaves two, and a majority of three is 3 / 2 + 1 = 2. The unknown voter count
  // stays at zero because both remaining voters are reachable.
  api::SimulateNodeFailureResponse s;
  auto* q = s.mutable_quorum();
  q->set_target_is_voter(true);
  q->set_total_voters(3);
  q->set_remaining_voters(2);
  q->set_remaining_reachable_voters(2);
  q->set_quorum_size(2);
  q->set_survives(true);
  q->set_note("simulated from c1's view");
  auto* web = s.add_owned_resources();
  web->set_id("v-web");
  web->set_name("web");
  web->set_kind(api::RESOURCE_KIND_VM);
  // This id is what brings c3 into the node context of the page; without it no peer would be asked
  // in the default scenario.
  web->set_replica_node_id("c3");
  web->set_verdict(api::RECOVERY_VERDICT_REPLICA_IN_SYNC);
  auto* db = s.add_owned_resources();
  db->set_id("j-db");
  db->set_name("db");
  db->set_kind(api::RESOURCE_KIND_JAIL);
  db->set_verdict(api::RECOVERY_VERDICT_UNPROTECTED);
  auto* app = s.add_replica_backed_resources();
  app->set_id("v-app");
  app->set_name("app");
  app->set_kind(api::RESOURCE_KIND_VM);
  // Brings c1, the asking Comb itself, into the node context, which covers the path that reads the
  // local keeperd instead of a peer.
  app->set_owner_node_id("c1");
  auto* img = s.add_image_availability();
  img->set_resource_id("j-db");
  img->set_resource_name("db");
  img->set_image_name("14.1-base");
  img->set_verdict(api::IMAGE_AVAILABILITY_VERDICT_UNKNOWN);
  return s;
}

// A server wired to both fakes, with the Comb c1 as the local one. The server shares `local` and
// `peers` with the test, so changes made to them after construction take effect on the next Get.
struct Handbook {
  explicit Handbook(int combs = 3) {
    log = std::make_shared<callLog>();
    local = std::make_shared<handbookLocal>(log);
    local->status = colonyStatus("c1", combs);
    local->hostStats.set_node_id("c1");
    local->sim = lossOfC2();
    peers = std::make_shared<handbookPeers>(log);
    Deps d;
    d.client = local;
    d.peers = peers;
    d.hostname = [] { return "c1"; };
    auto s = Server::NewServer(std::move(d));
    EXPECT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
    (void)server->RefreshPeerHosts(core::Context::Background());
    // Drops the calls made during setup. Without this the peer refresh would be counted together
    // with the calls of the page under test.
    log->take();
  }
  // Serves the request in process through the server's full handler, so routing and query parsing
  // are covered too. The target must already be percent-encoded.
  Recorder Get(const std::string& target) {
    TestRequest r("GET", target);
    EXPECT_TRUE(r.ok()) << target;
    return httpserver::Serve(server->AsHandler(), r);
  }
  // Matches from the start of the entry only. It takes the whole log, including entries that do
  // not match, so a second call in the same test sees only what came after the first; tests that
  // need several counts take the log once and count in the copy.
  std::vector<std::string> callsLike(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& c : log->take())
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  std::shared_ptr<callLog> log;
  std::shared_ptr<handbookLocal> local;
  std::shared_ptr<handbookPeers> peers;
  std::unique_ptr<Server> server;
};

// Plain byte search in the raw HTML: expected text must be written in its escaped form, such as
// &quot; for a quote.
bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Returns the text between the marker and the next tag, or an empty string when the page has no
// fingerprint. Two pages without one would compare equal, so callers check the length of 16 before
// comparing.
std::string fingerprintOf(const std::string& body) {
  const std::string mark = "<code class=\"handbook-fingerprint\">";
  size_t at = body.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return body.substr(at, body.find('<', at) - at);
}

// ---- Pure helpers

TEST(HandbookQuorum, OnlyARealConfigurationIsAccepted) {
  struct Case {
    // A row passes when the quorum size is the majority of the total, at most one voter is gone,
    // and reachable plus unknown do not exceed the remaining. The second row: 4 / 2 + 1 = 3 is the
    // size, 4 - 3 = 1 voter is lost, and 2 + 1 = 3 fits. In the last row 0xFFFFFFFF + 1 would wrap
    // to 0 in 32 bits and seem to fit into 2.
    uint32_t total, remaining, reachable, unknown, size;
    bool ok;
  } cases[] = {
      {3, 2, 2, 0, 2, true},
      {4, 3, 2, 1, 3, true},
      {4, 3, 2, 1, 2, false},  // a quorum of 4 is 3
      {3, 3, 3, 0, 2, true},   // the asked Comb is not a voter
      {5, 3, 3, 0, 3, false},  // two voters lost at once
      {0, 0, 0, 0, 0, false},  // empty configuration
      {3, 2, 2, 1, 2, false},  // more voters accounted for than remain
      {3, 4, 0, 0, 2, false},  // more remaining than in total
      // A sum that would wrap in 32 bits must not pass as small.
      {3, 2, 0xFFFFFFFFu, 1, 2, false},
  };
  for (const auto& c : cases) {
    api::QuorumImpact q;
    q.set_total_voters(c.total);
    q.set_remaining_voters(c.remaining);
    q.set_remaining_reachable_voters(c.reachable);
    q.set_remaining_unknown_voters(c.unknown);
    q.set_quorum_size(c.size);
    EXPECT_EQ(recoveryQuorumConsistent(&q), c.ok) << q.ShortDebugString();
  }
  // A response without a quorum record counts as inconsistent rather than as a crash or a pass.
  EXPECT_FALSE(recoveryQuorumConsistent(nullptr));
}

TEST(HandbookFacts, KindsReplicaFlagsAndImageVerdicts) {
  api::SimulateNodeFailureResponse s;
  const api::RecoveryVerdict verdicts[] = {api::RECOVERY_VERDICT_UNSPECIFIED,        api::RECOVERY_VERDICT_UNPROTECTED,
                                           api::RECOVERY_VERDICT_UNVERIFIED_REPLICA, api::RECOVERY_VERDICT_REPLICA_IN_SYNC,
                                           api::RECOVERY_VERDICT_REPLICA_OUT_OF_SYNC,
                                           api::RECOVERY_VERDICT_REPLICA_UNOBSERVED};
  // The kind is chosen by the enum's number, while the check further down goes by list position.
  // The verdicts must therefore stay listed so that even and odd numbers alternate, starting with
  // an even one.
  for (auto v : verdicts) {
    auto* o = s.add_owned_resources();
    o->set_id("r" + std::to_string(v));
    o->set_kind(v % 2 ? api::RESOURCE_KIND_JAIL : api::RESOURCE_KIND_UNSPECIFIED);
    o->set_verdict(v);
  }
  for (auto v : {api::IMAGE_AVAILABILITY_VERDICT_AVAILABLE, api::IMAGE_AVAILABILITY_VERDICT_UNAVAILABLE,
                 api::IMAGE_AVAILABILITY_VERDICT_UNKNOWN, api::IMAGE_AVAILABILITY_VERDICT_UNSPECIFIED})
    s.add_image_availability()->set_verdict(v);
  auto in = recoveryFactsFromSimulation(s);
  ASSERT_EQ(in.OwnedResources.size(), 6u);
  // Only an unspecified or unprotected verdict means that no replica is set up. An unverified,
  // out-of-sync or unobserved replica still counts as configured, since its state is a separate
  // question from its existence.
  const bool configured[] = {false, false, true, true, true, true};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(in.OwnedResources[i].ReplicaConfigured, configured[i]) << i;
    // Even positions were given an unspecified kind, so this also pins that anything not marked as
    // a jail is shown as "vm".
    EXPECT_EQ(in.OwnedResources[i].Kind, i % 2 ? "jail" : "vm") << i;
  }
  ASSERT_EQ(in.Images.size(), 4u);
  // An unspecified verdict falls to "unknown", never to "available": missing information must not
  // read as good news.
  EXPECT_EQ(in.Images[0].Verdict, "available");
  EXPECT_EQ(in.Images[1].Verdict, "unavailable");
  EXPECT_EQ(in.Images[2].Verdict, "unknown");
  EXPECT_EQ(in.Images[3].Verdict, "unknown");
}

TEST(HandbookContext, IdsAndReasonsReplicaTargetsFirst) {
  // The first name holds quotes to test escaping in the reason. The third entry names a node
  // although its last flag is false, and still has to yield a context node.
  std::vector<recovery::ResourceFact> owned = {{"1", "a \"q\"", "vm", "c3", true},
                                               {"2", "b", "jail", "", false},
                                               {"3", "c", "vm", "c1", false}};
  std::vector<recovery::ReplicaBackedFact> backed = {{"4", "d", "jail", "c3"}, {"5", "e", "vm", ""}};
  // c3 is named by both lists but appears once, the empty ids of "2" and "5" are dropped, and the
  // result is sorted: c1 comes first although c3 is met first.
  EXPECT_EQ(recoveryContextNodeIDs(owned, backed), (std::vector<std::string>{"c1", "c3"}));
  // Reasons are joined with "; ", those from owned resources ahead of those from replica-backed
  // ones. Quotes inside a name get a backslash, so the name's end stays recognizable.
  EXPECT_EQ(recoveryContextReason("c3", owned, backed),
            "replica target for vm \"a \\\"q\\\"\"; owner of replica-backed jail \"d\"");
  EXPECT_EQ(recoveryContextReason("c1", owned, backed), "replica target for vm \"c\"");
  EXPECT_EQ(recoveryContextNodeIDs({}, {}), std::vector<std::string>{});
}

// ---- The page

TEST(HandbookPage, WithoutANodeOnlyTheStaticPartsAndMembership) {
  Handbook f;
  auto rec = f.Get("/recovery-handbook");
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.header().Get("Content-Type"), "text/html; charset=utf-8");
  const std::string b = rec.body();
  // These parts must not depend on a chosen node: the form with its choices, the instructions for
  // total loss and the membership table.
  for (const char* want :
       {"Offline Recovery Handbook", "<h3>Comb loss</h3>", "<option value=\"\">Choose a node</option>",
        "<option value=\"c2\">c2</option>", "Generate handbook", "Scope of this edition",
        "Total control-plane loss (every raft voter gone)", "tallyd -restore frk-sjmbvvj-ezsb-ykvjr -restore-file",
        "<strong>STOP:</strong> if no archive exists, skip to step 5.", "<td>c3</td><td>Voter</td>"}) {
    EXPECT_TRUE(has(b, want)) << want;
  }
  EXPECT_FALSE(has(b, "Edition identity"));
  // Opening the page without a node must not start a simulation on the keeperd.
  EXPECT_TRUE(f.callsLike("local SimulateNodeFailure").empty());
}

// Follows one lost Comb through the whole page, from the simulated facts to the ordered steps, the
// node context and the appendix, and then checks which Combs were asked.
TEST(HandbookPage, EditionForALostComb) {
  Handbook f;
  const std::string b = f.Get("/recovery-handbook?node_id=c2").body();
  ASSERT_TRUE(has(b, "Edition identity")) << b;
  EXPECT_TRUE(has(b, "<option value=\"c2\" selected>c2</option>"));
  EXPECT_EQ(fingerprintOf(b).size(), 16u);
  // Order matters here: quorum comes before any action, since the later steps depend on it, and
  // the STOP text and the evidence record must follow the irreversible step they belong to, ahead
  // of step 4.
  std::vector<std::string> order = {
      "<h4>1. Quorum will survive</h4>",
      "<h4>2. vm &quot;app&quot; is replica-backed here, owned elsewhere</h4>",
      "class=\"handbook-step handbook-irreversible\" data-order=\"3\"><h4>3. IRREVERSIBLE: Recover vm &quot;web&quot; "
      "via MigrateVM</h4>",
      "<strong>STOP:</strong> Do not invoke MigrateVM unless ALL THREE hold",
      "<h5>Fencing evidence record</h5>",
      "<h4>4. No redundancy for jail &quot;db&quot;</h4>",
      "<h4>5. Verify image &quot;14.1-base&quot; before relying on it for &quot;db&quot;</h4>",
      "Node context (bounded, embedded evidence)",
      "<td>c1</td><td>owner of replica-backed vm &quot;app&quot;</td>",
      "<td>c3</td><td>replica target for vm &quot;web&quot;</td>",
      "<span class=\"badge false\">false</span> replica&#39;s network bridge is up (bridge&lt;n1&gt;) bridge down on "
      "127.0.0.3:17700",
      "Evidence appendix",
      "<td>v-web</td><td>web</td><td>vm</td><td>c3</td><td><span class=\"badge ready\">replica in sync</span></td>",
      "<td>j-db</td><td>db</td><td>jail</td><td>none</td><td><span class=\"badge critical\">unprotected</span></td>",
      "<td>v-app</td><td>app</td><td>vm</td><td>c1</td>",
      "<td>db (j-db)</td><td>14.1-base</td><td><span class=\"badge unknown\">unknown</span></td>",
  };
  size_t at = 0;
  for (const auto& want : order) {
    // Each search starts where the previous match began, so text that exists but stands too early
    // in the page fails. Matches may overlap, because the start does not move past the found text.
    size_t found = b.find(want, at);
    ASSERT_NE(found, std::string::npos) << want;
    at = found;
  }
  EXPECT_FALSE(has(b, "all fine"));  // a "true" result is no concern
  // c1 is this Comb: its results are read of the local keeperd, which has none.
  EXPECT_TRUE(has(b, "<span class=\"muted\">no concerns</span>"));
  // Taken once, since the counts below all need the same log. Exact counts show that no source is
  // read twice for one page, and that the Comb assumed lost is not asked for statistics about
  // itself.
  auto calls = f.log->take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "local SimulateNodeFailure c2"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "peer HostStats 127.0.0.3:17700"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "peer ListAssumptionResults 127.0.0.3:17700"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "local ListAssumptionResults"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "peer HostStats 127.0.0.2:17700"), 0);  // the lost Comb
}

// The fingerprint lets two editions be compared, so it may change only with the facts. The steps
// build on each other: the same status is reversed, then altered, without being reset between
// requests.
TEST(HandbookPage, FingerprintIgnoresTimeAndMemberOrderButNotMembership) {
  Handbook f;
  const std::string first = fingerprintOf(f.Get("/recovery-handbook?node_id=c2").body());
  ASSERT_EQ(first.size(), 16u);
  // The second request differs only in when it was made.
  EXPECT_EQ(fingerprintOf(f.Get("/recovery-handbook?node_id=c2").body()), first);
  auto* members = f.local->status.mutable_members();
  // Members are compared as a set: the same entries in another order must give the same value.
  std::reverse(members->begin(), members->end());
  EXPECT_EQ(fingerprintOf(f.Get("/recovery-handbook?node_id=c2").body()), first);
  (*members)[0].set_suffrage("Nonvoter");
  // One changed suffrage is a changed membership, even though the simulation result is the same as
  // before.
  EXPECT_NE(fingerprintOf(f.Get("/recovery-handbook?node_id=c2").body()), first);
  // Losing the leader is never "survives".
  f.local->status.set_raft_leader_id("c2");
  // The simulation still says that the quorum survives, yet the heading must turn to UNKNOWN,
  // because the Comb being lost is the leader named in the status.
  const std::string leader = f.Get("/recovery-handbook?node_id=c2").body();
  EXPECT_TRUE(has(leader, "<h4>1. Quorum status is UNKNOWN</h4>"));
  EXPECT_TRUE(has(leader, "This node currently holds raft leadership."));
}

// Covers the status, the simulation call, an error inside its response and the quorum check. In
// each case the page keeps its static instructions, shows no partial edition and asks no peer.
TEST(HandbookPage, EveryFailureBeforeTheStepsIsOneBanner) {
  struct Case {
    std::string name;
    // Changes the local fake after the server is built and before the request.
    std::function<void(handbookLocal&)> setup;
    std::string banner;
  } cases[] = {
      {"status fails", [](handbookLocal& l) { l.statusErr = "rpc error: code = Unavailable desc = down"; },
       "Handbook could not be generated: rpc error: code = Unavailable desc = down"},
      {"raft unreachable", [](handbookLocal& l) { l.status.set_raft_reachable(false); },
       "Handbook could not be generated: raft status could not be confirmed"},
      {"raft error", [](handbookLocal& l) { l.status.set_raft_error("raft: no leader"); },
       "Handbook could not be generated: raft: no leader"},
      {"simulation call fails", [](handbookLocal& l) { l.simErr = "rpc error: code = DeadlineExceeded"; },
       "Handbook could not be generated: rpc error: code = DeadlineExceeded"},
      {"simulation refuses", [](handbookLocal& l) { l.sim.set_error("SimulateNodeFailure: unknown node \"c2\""); },
       "Handbook could not be generated: SimulateNodeFailure: unknown node &quot;c2&quot;"},
      {"no quorum record", [](handbookLocal& l) { l.sim.clear_quorum(); },
       "Handbook could not be generated: cluster raft configuration appears empty or internally inconsistent - "
       "this may indicate tallyd&#39;s own configuration query failed silently (a known limitation, see ADR-0056) "
       "rather than a genuine finding."},
      {"four voters, quorum two", [](handbookLocal& l) {
         // Three of four voters remain, which is plausible by itself, but the scripted quorum size
         // stays 2 while a majority of four is 3.
         l.sim.mutable_quorum()->set_total_voters(4);
         l.sim.mutable_quorum()->set_remaining_voters(3);
       },
       "cluster raft configuration appears empty or internally inconsistent"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that one failure does not carry over into the next.
    Handbook f;
    c.setup(*f.local);
    const std::string b = f.Get("/recovery-handbook?node_id=c2").body();
    EXPECT_TRUE(has(b, "<div class=\"error-line\" role=\"alert\" id=\"handbook-error\">")) << c.name;
    EXPECT_TRUE(has(b, c.banner)) << c.name << "\n" << b.substr(b.find("handbook-error"), 400);
    // The static instructions matter most when the Colony cannot answer, so an error may not
    // displace them.
    EXPECT_TRUE(has(b, "Total control-plane loss (every raft voter gone)")) << c.name;
    EXPECT_FALSE(has(b, "Edition identity")) << c.name;
    EXPECT_TRUE(f.callsLike("peer ").empty()) << c.name;  // no Comb asked for context
  }
  // A failed status also takes away the source of the membership table, which has to say so
  // instead of appearing empty.
  Handbook down;
  down.local->statusErr = "connection refused";
  EXPECT_TRUE(has(down.Get("/recovery-handbook?node_id=c2").body(), "Raft membership could not be read"));
}

// With more relevant Combs than the evidence limit of ten, the page asks the first ten in byte
// order and lists the others with the reason they were not checked.
TEST(HandbookPage, TwelveRelevantCombsTenChecked) {
  Handbook f(14);
  auto& owned = *f.local->sim.mutable_owned_resources();
  // Removes "web" and "db", so that the replica targets c3 to c14 added below are the only ones:
  // 14 - 3 + 1 = 12 nodes.
  owned.Clear();
  for (int i = 3; i <= 14; ++i) {
    auto* o = owned.Add();
    o->set_id("v" + std::to_string(i));
    o->set_name("vm" + std::to_string(i));
    o->set_replica_node_id("c" + std::to_string(i));
    o->set_verdict(api::RECOVERY_VERDICT_REPLICA_IN_SYNC);
  }
  // Otherwise "app", owned by c1, would add a thirteenth node and take one of the ten places.
  f.local->sim.clear_replica_backed_resources();
  const std::string b = f.Get("/recovery-handbook?node_id=c2").body();
  // The local c1 is not among the relevant nodes, so each of the ten checks shows up as a peer
  // call.
  EXPECT_EQ(f.callsLike("peer HostStats").size(), 10u);
  // Byte order: c10..c14 and c3..c7 are asked; c8 and c9 come last and are listed only.
  for (const char* limited : {"c8", "c9"}) {
    // `limited + 1` moves the pointer past the "c": "c8" gives "8" and so the resource name "vm8".
    EXPECT_TRUE(has(b, std::string("<td>") + limited + "</td><td>replica target for vm &quot;vm" + (limited + 1) +
                           "&quot;</td><td colspan=\"2\" class=\"muted\">Not checked because the evidence limit was "
                           "reached.</td>"))
        << limited;
  }
  size_t notChecked = 0;
  // Moves one byte past each match so that the search goes on; together with the two rows found
  // above, a count of two proves that no other row carries the note.
  for (size_t at = 0; (at = b.find("Not checked because the evidence limit", at)) != std::string::npos; ++at)
    ++notChecked;
  EXPECT_EQ(notChecked, 2u);
  // Compared as text, "c14" sorts before "c3" because '1' is less than '3'.
  EXPECT_LT(b.find("<tr data-node-id=\"c14\">"), b.find("<tr data-node-id=\"c3\">"));
}

// Both calls to c3 hang here. The page must end them with its own deadline and still deliver the
// edition, with c3 marked as unreachable.
TEST(HandbookPage, ASilentCombIsBoundedAndStillGetsItsSlot) {
  Handbook f;
  f.peers->hang.insert("127.0.0.3:17700");
  const std::string b = f.Get("/recovery-handbook?node_id=c2").body();
  ASSERT_TRUE(has(b, "Edition identity"));
  const size_t row = b.find("<tr data-node-id=\"c3\">");
  ASSERT_NE(row, std::string::npos);
  // Cut down to the row of c3, since a badge elsewhere in the page, such as in the row of c1,
  // would otherwise satisfy or break the checks.
  const std::string slot = b.substr(row, b.find("</tr>", row) - row);
  EXPECT_TRUE(has(slot, "<span class=\"badge unknown\">unreachable</span>")) << slot;
  EXPECT_FALSE(has(slot, "badge healthy")) << slot;
}

// The assumptions get a deadline of their own: a Comb whose statistics never come still shows them.
TEST(HandbookPage, SilentStatisticsDoNotCostTheAssumptions) {
  Handbook f;
  // Only the statistics hang; the assumption call to the same address answers if its context is
  // still alive.
  f.peers->hangStats.insert("127.0.0.3:17700");
  const std::string b = f.Get("/recovery-handbook?node_id=c2").body();
  const size_t row = b.find("<tr data-node-id=\"c3\">");
  ASSERT_NE(row, std::string::npos) << b;
  const std::string slot = b.substr(row, b.find("</tr>", row) - row);
  EXPECT_FALSE(has(slot, "badge healthy")) << slot;
  // The fake returns an error at once under a spent deadline, so this text appears only if the
  // assumption call was not handed the one used up by the statistics.
  EXPECT_TRUE(has(slot, "bridge down on 127.0.0.3:17700")) << slot;
}

// Puts markup into each kind of untrusted text: the id from the query, a resource name and a
// replica node id. They end up in both element text and attribute values, so both need escaping.
TEST(HandbookPage, HostileIdsAndNamesStayText) {
  Handbook f;
  // With no known ids the form offers a text field in place of the list, which puts the typed id
  // into a value attribute.
  f.local->status.clear_known_node_ids();
  f.local->sim.mutable_owned_resources(0)->set_name("<img src=x onerror=alert(1)>");
  // The quote and bracket would close an attribute and its tag if the id were written out raw.
  f.local->sim.mutable_owned_resources(0)->set_replica_node_id("c3\"><script>");
  const std::string b = f.Get("/recovery-handbook?node_id=%3Cscript%3Ealert(1)%3C%2Fscript%3E").body();
  // Looks for the payload and not for a bare script tag, which the page may contain for its own
  // use.
  EXPECT_FALSE(has(b, "<script>alert(1)"));
  EXPECT_FALSE(has(b, "<img src=x"));
  EXPECT_FALSE(has(b, "c3\"><script>"));
  EXPECT_TRUE(has(b, "value=\"&lt;script&gt;alert(1)&lt;/script&gt;\""));  // the typed id, without choices
  EXPECT_TRUE(has(b, "<dt>Target comb</dt><dd>&lt;script&gt;alert(1)&lt;/script&gt;</dd>"));
  EXPECT_TRUE(has(b, "&lt;img src=x onerror=alert(1)&gt;"));
}

}  // namespace
}  // namespace varnel::frontend
