/*
 * Checks the what-if simulation pages against a front-end server whose keeperd is a scripted fake.
 * Most tests script the fake, request a page and search the returned HTML for exact fragments;
 * others call simulateView and compare the view's fields, which leaves the markup out of the
 * question. A test builds its own simulateFakes, so scripted answers and the call log do not carry
 * over to the next. Scripting has to come before the request it is meant for, because the fake
 * looks its answers up when it is called.
 */
#include <gtest/gtest.h>

#include "internal/frontend/html_check_testing.h"
#include "internal/frontend/simulate_testing.h"

namespace varnel::frontend {
namespace {

namespace api = ::varnel::rpc::v1;
using testing::simulateFakes;

constexpr char kPageElements[] = ",section,label,select,option,table,thead,tbody,tr,th,td,dl,dt,dd,strong,ul,li,details,summary";
// Holds raw quotes on purpose: the banner test looks for the same sentence with &quot; in their
// place, which shows both that the refusal is passed on in full and that it is escaped.
const std::string kUnknownNode =
    "node_id \"nope\" is not recognized: it does not appear in the raft configuration or as an owner/replica "
    "placement for any VM or jail";

// A byte-for-byte substring match, so an expected fragment must agree with the page in attribute
// order, spacing and entity escaping.
bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

// Without an id in the query the page must offer choices only, and opening it must not start a
// simulation at keeperd.
TEST(SimulatePage, NoTargetShowsBothFormsAndAsksNothing) {
  simulateFakes f;
  f.Network("net-1", "lan");
  auto rec = f.Get("/simulate");
  ASSERT_EQ(rec.code(), 200);
  const std::string& b = rec.body();
  EXPECT_TRUE(has(b, "Dependency Graph Simulator"));
  EXPECT_TRUE(has(b, "<option value=\"\">Choose a node</option><option value=\"c1\">c1</option>")) << b;
  EXPECT_TRUE(has(b, "<option value=\"net-1\">lan (net-1)</option>")) << b;
  EXPECT_FALSE(has(b, "Raft quorum impact"));
  EXPECT_FALSE(has(b, "simulate-error"));
  // "local Simulate" begins both logged names, SimulateNodeFailure and SimulateNetworkFailure, so
  // this one count covers both kinds of simulation.
  EXPECT_EQ(f.Count(f.log->take(), "local Simulate"), 0u);
}

// The refusal comes inside a successful answer, in its error field, not as a failed call. The page
// must still be a 200 with both forms, so that another id can be tried at once.
TEST(SimulatePage, KeeperdRefusalInTheBannerWithBothForms) {
  simulateFakes f;
  f.local->node["nope"].set_error(kUnknownNode);
  auto rec = f.Get("/simulate?node_id=nope");
  ASSERT_EQ(rec.code(), 200);
  const std::string& b = rec.body();
  EXPECT_TRUE(has(b, "node_id &quot;nope&quot; is not recognized: it does not appear in the raft configuration or as "
                     "an owner/replica placement for any VM or jail"))
      << b;
  EXPECT_TRUE(has(b, "id=\"simulate-node-form\""));
  EXPECT_TRUE(has(b, "id=\"simulate-network-form\""));
  // A refused answer has no quorum record worth judging, so the panel has to stay away altogether.
  EXPECT_FALSE(has(b, "Raft quorum impact"));
}

TEST(SimulatePage, HostileIdsAreEscapedAndPassedOnAsGiven) {
  // Fresh fakes for each string keep the log to one request, which the count of exactly 1 below
  // relies on.
  for (const char* hostile : testing::kHostile) {
    simulateFakes f;
    f.local->statusErr = "down";  // no candidates: the id comes back in the text field
    f.local->vmsLocalErr = "down";
    f.local->jailsLocalErr = "down";
    // Escaped for the URL only, so that characters such as & or # stay within the one query value.
    auto rec = f.Get("/simulate?node_id=" + httpserver::QueryEscape(hostile));
    ASSERT_EQ(rec.code(), 200);
    EXPECT_EQ(testing::injectedMarkup(rec.body(), kPageElements), "") << hostile;
    // The log must hold the id in its raw form: escaping belongs to the HTML, and keeperd is asked
    // about what the user typed.
    EXPECT_EQ(f.Count(f.log->take(), std::string("local SimulateNodeFailure ") + hostile), 1u) << hostile;
    EXPECT_TRUE(has(rec.body(), "<input id=\"simulate-node\" type=\"text\" name=\"node_id\" required"));
  }
}

// Covers the two ways to fail at once: c2 as a failed call, net-9 as a refusal inside an answer.
// The view has a single SimulateError, and the network's message takes it.
TEST(SimulatePage, BothFailTheNetworkErrorIsShown) {
  simulateFakes f;
  f.local->nodeErr["c2"] = "node transport failed";
  f.local->network["net-9"].set_error("network_id \"net-9\" is not recognized");
  auto v = f.server->simulateView(core::Context::Background(), "c2", "net-9");
  EXPECT_EQ(v.SimulateError, "network_id \"net-9\" is not recognized");
  // A network that answers keeps the Comb's error.
  f.local->network["net-9"].Clear();
  // Clear() empties the scripted response but leaves its map entry, so the fake now answers net-9
  // without an error and the Comb's message is no longer displaced.
  v = f.server->simulateView(core::Context::Background(), "c2", "net-9");
  EXPECT_EQ(v.SimulateError, "node transport failed");
}

// Simulation() sets keeperd's survives flag from reachable >= quorum alone. For "the leader" that
// is 2 >= 2, so keeperd claims survival, yet the expected verdict is "unknown": the view has to
// come from the front end's own rules.
TEST(SimulatePage, QuorumJudgedHereNotByKeeperd) {
  const std::string majorityNotMet =
      "The confirmed-reachable voters do not meet the majority; unverified reachability could change the result.";
  const std::string leaderText =
      "The simulated node is the current leader. Its reachability checks do not prove that the remaining voters can "
      "reach one another to elect a replacement.";
  struct Case {
    // The counts follow the argument order of Simulation(). In "quorum size inconsistent" 4 voters
    // need 4 / 2 + 1 = 3, not 2; in "two voters gone" the quorum is right, but 4 - 2 = 2 voters
    // are missing where one failure can remove only one.
    const char* name;
    std::string target;
    uint32_t total, remaining, reachable, unknown, quorum;
    bool leaderConfirmed;
    std::string verdict, note;
  } cases[] = {
      {"one unverified", "c2", 3, 2, 1, 1, 2, true, "unknown", majorityNotMet},
      {"confirmed majority", "c2", 3, 2, 2, 0, 2, true, "survives",
       "Confirmed-reachable remaining voters meet the Raft majority."},
      {"the leader", "c1", 3, 2, 2, 0, 2, true, "unknown", leaderText},
      {"quorum size inconsistent", "c2", 4, 3, 3, 0, 2, true, "unknown",
       "Raft quorum evidence is empty or internally inconsistent."},
      {"two voters gone", "c2", 4, 2, 2, 0, 3, true, "unknown",
       "Raft quorum evidence is empty or internally inconsistent."},
      {"leader unconfirmed", "c2", 3, 2, 2, 0, 2, false, "unknown",
       "The current Raft leader could not be confirmed, so the reachability evidence cannot establish a safe outage "
       "verdict."},
  };
  for (const auto& c : cases) {
    simulateFakes f;
    // confirmLeader rejects a status that carries a raft error, even though the rest of the status
    // is left as it was.
    if (!c.leaderConfirmed) f.local->status.set_raft_error("tallyd.sock: connection refused");
    f.Simulation(c.target, c.total, c.remaining, c.reachable, c.unknown, c.quorum);
    auto v = f.server->simulateView(core::Context::Background(), c.target, "");
    EXPECT_EQ(v.SimulateError, "") << c.name;
    EXPECT_EQ(v.SimulateQuorum.Verdict, c.verdict) << c.name;
    EXPECT_EQ(v.SimulateQuorum.Note, c.note) << c.name;
    // The reported counts are shown unchanged even where the verdict calls them inconsistent.
    EXPECT_EQ(v.SimulateQuorum.TotalVoters, c.total) << c.name;
  }
}

// One simulated loss of the leader fills the panels with deliberately sparse records, to pin the
// fallback texts as well as the normal ones.
TEST(SimulatePage, LeaderPanelsAndBadges) {
  simulateFakes f;
  auto& s = f.Simulation("c1", 3, 2, 2, 0, 2);
  auto* vm = s.add_owned_resources();
  vm->set_id("db");
  vm->set_name("db");
  // kindWord knows only jails apart, so an unspecified kind is expected to read "vm" in the row
  // below.
  vm->set_kind(api::RESOURCE_KIND_UNSPECIFIED);
  vm->set_replica_node_id("c2");
  vm->set_verdict(api::RECOVERY_VERDICT_REPLICA_UNOBSERVED);
  // Only the node id is set. The observation is therefore present but not observed and without
  // detail, which gives "not readable - no reason reported".
  vm->mutable_replica_sync()->set_node_id("c2");
  auto* jail = s.add_owned_resources();
  jail->set_id("www");
  jail->set_kind(api::RESOURCE_KIND_JAIL);
  // A number without a case in recoveryVerdictWord, which must end as "unknown" in both the badge
  // text and data-verdict.
  jail->set_verdict(static_cast<api::RecoveryVerdict>(42));
  auto* img = s.add_image_availability();
  img->set_resource_id("www");
  img->set_resource_name("www");
  img->set_image_name("base.txz");
  img->set_role(api::IMAGE_ROLE_BASE_ARCHIVE);
  img->set_verdict(api::IMAGE_AVAILABILITY_VERDICT_AVAILABLE);
  img->add_source_nodes("c2");
  img->add_source_nodes("c3");
  auto* claim = s.add_relevant_claims();
  claim->set_id("power");
  claim->set_statement("c1 has its own UPS");
  claim->set_state("stale");

  auto rec = f.Get("/simulate?node_id=c1");
  ASSERT_EQ(rec.code(), 200);
  const std::string& b = rec.body();
  EXPECT_TRUE(has(b, "<span class=\"badge unknown\">quorum status UNKNOWN</span>")) << b;
  EXPECT_TRUE(has(b, "The simulated node is the current leader. Its reachability checks do not prove that the "
                     "remaining voters can reach one another to elect a replacement."));
  EXPECT_FALSE(has(b, "own note"));  // replaced by the front end's own judgement
  EXPECT_TRUE(has(b, "<td><code>db</code></td><td>db</td><td>vm</td><td>c2</td>")) << b;
  EXPECT_TRUE(has(b, "data-verdict=\"replica_unobserved\">replica unobserved</span>"));
  EXPECT_TRUE(has(b, "not readable - no reason reported"));
  EXPECT_TRUE(has(b, "<td><code>www</code></td><td></td><td>jail</td><td>none</td>")) << b;
  EXPECT_TRUE(has(b, "<span class=\"badge unknown\" data-verdict=\"unknown\">unknown</span>"));
  EXPECT_TRUE(has(b, "<td>www (www)</td><td><code>base.txz</code></td><td>ISO</td>")) << b;
  EXPECT_TRUE(has(b, "reported by c2, c3"));
  EXPECT_TRUE(has(b, "c1 has its own UPS"));
  // No replica-backed records were added, so that section shows its empty text.
  EXPECT_TRUE(has(b, "No Cells replica-backed by this node"));
  EXPECT_TRUE(has(b, "<option value=\"c1\" selected>c1</option>")) << b;
  EXPECT_EQ(testing::injectedMarkup(b, kPageElements), "");
  auto calls = f.log->take();
  EXPECT_EQ(f.Count(calls, "local SimulateNodeFailure c1"), 1u);
}

TEST(SimulatePage, ManagedNetworkPanels) {
  simulateFakes f;
  auto& n = f.local->network["net-1"];
  n.mutable_network()->set_id("net-1");
  n.mutable_network()->set_name("lan");
  n.mutable_network()->set_subnet("10.0.0.0/24");
  n.mutable_network()->set_vlan_id(41);
  n.set_note("This report follows declared network_id attachments only.");
  auto* a = n.add_affected_resources();
  a->set_id("db");
  a->set_name("db");
  a->set_node_id("c2");
  a->set_explanation("managed-network connectivity through lan would be unavailable");
  auto rec = f.Get("/simulate?network_id=net-1");
  const std::string& b = rec.body();
  EXPECT_TRUE(has(b, "This report follows declared network_id attachments only."));
  EXPECT_TRUE(has(b, "<dt>External gateway</dt><dd>Varnel-managed</dd>")) << b;
  EXPECT_TRUE(has(b, "<dt>VLAN</dt><dd>41</dd>"));
  EXPECT_TRUE(has(b, "<td><code>db</code></td><td>db</td><td>c2</td>"));
  EXPECT_FALSE(has(b, "Raft quorum impact"));

  // n still refers to the entry in the fake's map, so clearing it changes what the second request
  // is told.
  n.clear_affected_resources();
  EXPECT_TRUE(has(f.Get("/simulate?network_id=net-1").body(), "No Cells declare this managed network"));
}

// The README's own network has no name: every page that names a network names it by its id, and a
// named network keeps its name.
TEST(NetworkNames, AnUnnamedNetworkIsNamedByItsIDOnEveryPage) {
  // One network without a name and one with a name, each used by a VM on c1, so every page is
  // checked for both forms of label.
  simulateFakes f;
  f.Network("lan", "");
  f.Network("n2", "office");
  f.VM("v1", "c1", "", "lan");
  f.VM("v2", "c1", "", "n2");
  struct Case {
    std::string page;
    std::vector<std::string> shown;
  } cases[] = {
      {"/simulate", {"<option value=\"lan\">lan</option>", "<option value=\"n2\">office (n2)</option>"}},
      {"/why-not", {"<option value=\"lan\">lan</option>", "<option value=\"n2\">office (n2)</option>"}},
      {"/resilience-coverage",
       {"Network lan fails", "Network office fails", "Network lan&#39;s observed route is clear"}},
      {"/invariants", {"Network lan&#39;s observed route is clear", "Network office&#39;s observed route is clear"}},
  };
  for (const auto& c : cases) {
    const std::string b = f.Get(c.page).body();
    for (const auto& text : c.shown) EXPECT_TRUE(has(b, text)) << c.page << ": " << text;
    // These are the traces an empty name would leave: "Network " + "" + " fails" has two spaces, a
    // possessive follows a bare space, and an option starts with its id in brackets.
    for (const char* hole : {"Network  ", "Network &#39;s", "Network 's", ">(lan)</option>"})
      EXPECT_FALSE(has(b, hole)) << c.page << ": " << hole;
  }
}

// With every source of candidates failing there is nothing to put in a select, so both forms must
// take a typed id instead of becoming unusable.
TEST(SimulateChoices, NoCandidatesFallBackToText) {
  simulateFakes f;
  f.local->statusErr = "connection refused";
  f.local->vmsLocalErr = "down";
  f.local->jailsLocalErr = "down";
  f.local->networksErr = "down";
  auto b = f.Get("/simulate").body();
  EXPECT_TRUE(has(b, "<input id=\"simulate-node\" type=\"text\" name=\"node_id\" required")) << b;
  EXPECT_TRUE(has(b, "<input id=\"simulate-network\" type=\"text\" name=\"network_id\" required")) << b;
}

}  // namespace
}  // namespace varnel::frontend
