// The why-not page against scripted keeperds: the three forms and their choices, the Cell lookup
// and its failures, the reboot answer from the simulation, and the bridge calls of the network
// question.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/frontend/analysis_fakes_testing.h"
#include "internal/frontend/whynot_views.h"

namespace varnel::frontend {
namespace {

namespace api = ::varnel::rpc::v1;
using testing::analysisServer;
using testing::peerAt;

// Drives the why-not page against an analysisServer, whose local and peer fakes answer from
// scripted fields and share one call log. Most tests fill the fakes, fetch /why-not with cell_id,
// node_id or network_id and look for exact HTML fragments; the bridge tests call
// answerNetworkConnectivity directly to read the answer before it is rendered. Scripts stay in
// force between requests until a test changes them. Taking the log also empties it, so each take
// shows just the calls made since the one before.
bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

// The input makes each sort key decide once: Kind lifts j9, Name puts v3 ("a") ahead of the two
// VMs named "b", and ID then orders v1 before v2.
TEST(WhyNotChoices, JailsFirstThenByNameAndID) {
  std::vector<whyNotCellChoiceView> c = {
      {"v2", "b", "VM", "c1"}, {"v1", "b", "VM", ""}, {"j9", "", "Jail", "c2"}, {"v3", "a", "VM", "c1"}};
  sortWhyNotCellChoices(c);
  EXPECT_EQ(c[0].ID, "j9");
  EXPECT_EQ(c[1].ID, "v3");
  EXPECT_EQ(c[2].ID, "v1");
  EXPECT_EQ(c[3].ID, "v2");
  // j9 has no name, so its id stands alone. The VM label below has a name and no Comb, so it shows
  // the id in brackets and no dot.
  EXPECT_EQ(whyNotCellChoiceLabel(c[0]), "Jail j9 \u00b7 c2");
  EXPECT_EQ(whyNotCellChoiceLabel(c[2]), "VM b (v1)");
}

TEST(WhyNotPage, NoQueryRendersTheThreeFormsWithChoices) {
  analysisServer f;
  f.VM("v1", "c1", "", "n1");
  f.Jail("j1", "c2", "");
  f.local->networks.add_networks()->set_id("n1");
  f.local->networks.mutable_networks(0)->set_name("lan");
  auto page = f.Get("/why-not");
  ASSERT_EQ(page.code(), 200);
  const std::string& b = page.body();
  EXPECT_TRUE(has(b, "Why Not Engine"));
  // The options are matched as one unbroken string, which also pins their order: the jail comes
  // first although the VM was added first.
  EXPECT_TRUE(has(b, "<option value=\"\">Choose a Cell</option><option value=\"j1\">Jail name-j1 (j1) \u00b7 c2</option>"
                     "<option value=\"v1\">VM name-v1 (v1) \u00b7 c1</option>"));
  EXPECT_TRUE(has(b, "<option value=\"\">Choose a node</option><option value=\"c1\">c1</option>"));
  EXPECT_TRUE(has(b, "<option value=\"n1\">lan (n1)</option>"));
  EXPECT_FALSE(has(b, "whynot-answer"));
  const auto calls = f.log->take();
  // Merely opening the page must not start a failure simulation; that waits for a node_id in the
  // query.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "local SimulateNodeFailure c1"), 0);

  // With no Cells at all the Cell question is typed.
  f.local->vms.clear_vms();
  // Both lists have to be empty before the select gives way to a text input, since one jail would
  // still be a choice.
  f.local->jails.clear_jails();
  EXPECT_TRUE(has(f.Get("/why-not").body(),
                  "<input type=\"text\" name=\"cell_id\" id=\"whynot-cell-id\" required placeholder=\"vm-... or "
                  "jail-...\" value=\"\">"));
}

TEST(WhyNotPage, CellLookup) {
  analysisServer f;
  f.VM("v1", "c1", "c2");
  // A replica Comb that can run VMs is not proof of a recovery, so the verdicts below stay
  // "unknown" and do not turn positive.
  f.peers->hostStats[peerAt(2)].set_bhyve_configured(true);
  auto found = f.Get("/why-not?cell_id=v1").body();
  EXPECT_TRUE(has(found, "data-question=\"cell-migrate\" data-verdict=\"unknown\""));
  EXPECT_TRUE(has(found, "data-question=\"cell-recoverable\" data-verdict=\"unknown\""));
  EXPECT_TRUE(has(found, "(permanent, not runtime-observed)"));
  auto calls = f.log->take();
  // Two questions are answered for this Cell, yet the replica Comb is asked for its stats a single
  // time.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "peer HostStats " + peerAt(2)), 1);
  // A hit in the VM lookup ends the search, so no jail call follows for the same id.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "local GetJail v1"), 0);

  // The replica Comb says it cannot run VMs: not recoverable.
  f.peers->hostStats[peerAt(2)].set_bhyve_configured(false);
  EXPECT_TRUE(has(f.Get("/why-not?cell_id=v1").body(), "data-question=\"cell-recoverable\" data-verdict=\"blocked\""));

  // Known to neither list; the other panels still answer.
  auto missing = f.Get("/why-not?cell_id=nope&network_id=zz");
  EXPECT_TRUE(has(missing.body(), "Cell nope was not found as either a VM or a jail."));
  EXPECT_TRUE(has(missing.body(), "Network zz was not found."));

  // A keeperd that cannot answer is not a missing Cell: neither a failed call nor its own error.
  f.local->getVMInBand = "leader unreachable: raft is not ready";
  EXPECT_TRUE(has(f.Get("/why-not?cell_id=nope").body(),
                  "Cell nope could not be looked up: leader unreachable: raft is not ready"));
  // The in-band error is cleared so that the next request meets failed calls alone.
  f.local->getVMInBand.clear();
  f.local->getVMErr = "rpc error: code = Unavailable desc = keeperd down";
  f.local->getJailErr = "rpc error: code = Unavailable desc = keeperd down";
  auto outage = f.Get("/why-not?cell_id=nope").body();
  // Both lookups fail with the same text, so this check holds whichever of the two errors the page
  // reports.
  EXPECT_TRUE(has(outage, "Cell nope could not be looked up: rpc error: code = Unavailable desc = keeperd down"));
  EXPECT_FALSE(has(outage, "was not found"));
  // ... unless the other list knows it.
  f.Jail("j1", "c2", "");
  // getVMErr is still set here. The jail lookup succeeds, and its result outweighs the failed VM
  // call.
  f.local->getJailErr.clear();
  auto jail = f.Get("/why-not?cell_id=j1").body();
  EXPECT_TRUE(has(jail, "data-question=\"cell-migrate\" data-verdict=\"blocked\""));
  EXPECT_TRUE(has(jail, "name-j1 (jail) has no replica_node_id configured"));
}

TEST(WhyNotPage, RebootFromTheSimulation) {
  analysisServer f;
  auto* q = f.local->simulation.mutable_quorum();
  q->set_total_voters(3);
  // Losing c2 leaves 2 of 3 voters. Even if the unverified one is up, 0 + 1 = 1 is short of the
  // majority of 2, so the verdict is a firm "blocked" and not "unknown".
  q->set_remaining_voters(2);
  q->set_quorum_size(2);
  q->set_remaining_reachable_voters(0);
  q->set_remaining_unknown_voters(1);
  q->set_survives(true);  // keeperd's word alone is not enough
  q->set_note("one voter left");
  for (auto [id, reach] : {std::pair{"c1", "reachable"}, std::pair{"c3", "unknown"}}) {
    auto* v = q->add_voters();
    v->set_node_id(id);
    v->set_reachability(reach);
  }
  auto* owned = f.local->simulation.add_owned_resources();
  owned->set_id("v1");
  owned->set_name("web");
  owned->set_kind(api::RESOURCE_KIND_VM);
  owned->set_replica_node_id("c3");
  owned->set_verdict(api::RECOVERY_VERDICT_REPLICA_OUT_OF_SYNC);
  owned->set_explanation("hastd on c3 reports degraded.");
  auto lost = f.Get("/why-not?node_id=c2").body();
  EXPECT_TRUE(has(lost, "data-question=\"comb-reboot\" data-verdict=\"blocked\""));
  // The apostrophe arrives as an entity because the sentence is escaped like other text, and
  // keeperd's note is appended to it.
  EXPECT_TRUE(has(lost, "[quorum-tolerance]</strong> Raft quorum would not survive this comb&#39;s loss. one voter left"))
      << lost;
  EXPECT_TRUE(has(lost, "<strong>Quorum arithmetic:</strong> 3 total voter(s), majority requires 2, 0 confirmed "
                        "reachable, 1 unverified (unknown)."));
  EXPECT_TRUE(has(lost, "Voter-by-voter reachability"));
  EXPECT_TRUE(has(lost, "web (vm) has a replica that is out of sync - it would stop with no usable failover during "
                        "this reboot. hastd on c3 reports degraded."));

  // An inconsistent record is never read as surviving.
  q->set_quorum_size(7);
  // With the replica back in sync the VM no longer blocks, so the quorum evidence decides. A
  // majority of 7 among 3 voters is impossible, hence "unknown".
  owned->set_verdict(api::RECOVERY_VERDICT_REPLICA_IN_SYNC);
  auto odd = f.Get("/why-not?node_id=c2").body();
  EXPECT_TRUE(has(odd, "data-question=\"comb-reboot\" data-verdict=\"unknown\""));
  EXPECT_TRUE(has(odd, "Raft quorum evidence is empty or internally inconsistent."));

  f.local->simulation.set_error("node c9 is not a member");
  EXPECT_TRUE(has(f.Get("/why-not?node_id=c9").body(), "<div class=\"error-line\" role=\"alert\">node c9 is not a member"));
  // The simulation still carries its in-band error, but a call that fails outright shows its own
  // text instead.
  f.local->simulateErr = "deadline exceeded";
  EXPECT_TRUE(has(f.Get("/why-not?node_id=c2").body(), "<div class=\"error-line\" role=\"alert\">deadline exceeded"));
}

TEST(WhyNotPage, NetworkBridgesInNodeOrderOnePerComb) {
  analysisServer f;
  f.local->networks.add_networks()->set_id("n1");
  f.local->networks.mutable_networks(0)->set_name("lan");
  // c3 owns two VMs on n1 and v4 sits on another network, so the Combs to ask are c1 and c3, once
  // each and by id, although c3 was added first.
  f.VM("v1", "c3", "", "n1");
  f.VM("v2", "c1", "", "n1");
  f.VM("v3", "c3", "", "n1");
  f.VM("v4", "c2", "", "other");
  f.peers->bridge[peerAt(3)] = "down";
  const api::StatusResponse status = f.local->status;
  f.local->status.clear_known_node_ids();  // keeps the network list from asking bridges itself
  // The second argument is this Comb's id: c1 is asked through the local client and c3 through the
  // peer client.
  auto b = f.server->answerNetworkConnectivity(core::Context::Background(), "c1", {.ID = "n1", .Name = "lan"});
  EXPECT_EQ(f.log->take(), (std::vector<std::string>{"local bridge n1", "peer bridge " + peerAt(3) + " n1"}));
  EXPECT_EQ(b.Verdict, "blocked");
  ASSERT_EQ(b.Blockers.size(), 1u);
  EXPECT_EQ(b.Blockers[0].Detail, "lan's bridge is reported down on node c3.");

  // Only the local Comb: exactly one local call.
  f.local->vms.clear_vms();
  f.VM("v2", "c1", "", "n1");
  auto one = f.server->answerNetworkConnectivity(core::Context::Background(), "c1", {.ID = "n1", .Name = "lan"});
  EXPECT_EQ(f.log->take(), std::vector<std::string>{"local bridge n1"});
  // No bridge is reported down, so nothing blocks, but the verdict still stops at "unknown".
  EXPECT_EQ(one.Verdict, "unknown");

  // No VM on it: only the DNS caveat.
  f.local->vms.clear_vms();
  auto none = f.server->answerNetworkConnectivity(core::Context::Background(), "c1", {.ID = "n1", .Name = "lan"});
  EXPECT_TRUE(f.log->take().empty());
  ASSERT_EQ(none.Caveats.size(), 1u);
  EXPECT_EQ(none.Caveats[0].Source, "DNS (no observability)");

  // The full status goes back before the page is fetched, as the direct calls above ran without
  // known node ids.
  f.local->status = status;
  auto page = f.Get("/why-not?network_id=n1").body();
  EXPECT_TRUE(has(page, "data-question=\"network-connectivity\" data-verdict=\"unknown\""));
  f.local->networksErr = "list failed";
  EXPECT_TRUE(has(f.Get("/why-not?network_id=n1").body(), "<div class=\"error-line\" role=\"alert\">list failed</div>"));
}

TEST(WhyNotPage, TwelveCombsOnANetworkTenAsked) {
  analysisServer f(12);
  for (int i = 1; i <= 12; ++i) f.VM("v" + std::to_string(i), "c" + std::to_string(i), "", "n1");
  auto a = f.server->answerNetworkConnectivity(core::Context::Background(), "c1", {.ID = "n1", .Name = "lan"});
  const auto calls = f.log->take();
  // The match on "bridge" covers local and peer calls alike, so the ten are c1's own call plus
  // nine peers.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.find("bridge") != std::string::npos; }),
            10);
  // Byte order of the ids: c1, c10, c11, c12, c2, ... c7 asked; c8 and c9 not, and never read as up.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "peer bridge " + peerAt(9) + " n1"), 0);
  // c9 sorts last of the twelve ids, so its place at index 10 means one Comb before it raised no
  // caveat; the last entry comes after the Combs.
  ASSERT_EQ(a.Caveats.size(), 12u);
  EXPECT_EQ(a.Caveats[10].Source, "GetLocalNetworkBridgeStatus on c9");
  EXPECT_EQ(a.Caveats[10].Detail, "bridge status unreported/unknown on this node");
}

TEST(WhyNotPage, ASilentCombIsBoundedAndOnlyACaveat) {
  analysisServer f;
  f.local->networks.add_networks()->set_id("n1");
  f.VM("v1", "c2", "", "n1");
  f.peers->hang.insert(peerAt(2));
  auto a = f.server->answerNetworkConnectivity(core::Context::Background(), "c1", {.ID = "n1", .Name = "lan"});
  EXPECT_EQ(a.Verdict, "unknown");
  // One caveat is the failed fetch from c2. A Comb that does not answer adds doubt, never a
  // blocker.
  ASSERT_EQ(a.Caveats.size(), 2u);
  EXPECT_EQ(a.Caveats[0].Detail.rfind("fetch failed: ", 0), 0u) << a.Caveats[0].Detail;
  EXPECT_EQ(a.Caveats[0].Detail.find("never bounded"), std::string::npos) << a.Caveats[0].Detail;
}

TEST(WhyNotPage, HostileIdsAreEscaped) {
  analysisServer f;
  f.local->simulation.set_error("unknown node");
  // With no known Combs the node question is typed, so the hostile id is put back into a value
  // attribute, where an unescaped quote would end it.
  f.local->status.clear_known_node_ids();
  f.local->status.clear_manager_node_id();
  const std::string body =
      f.Get("/why-not?cell_id=%3Cscript%3Ex%22&node_id=%3Cimg%20src%3Dx%3E&network_id=%22%3E%3Cb%3E").body();
  EXPECT_FALSE(has(body, "<script>x"));
  EXPECT_FALSE(has(body, "<img src=x>"));
  EXPECT_FALSE(has(body, "\"><b>"));
  EXPECT_TRUE(has(body, "Cell &lt;script&gt;x&quot; was not found as either a VM or a jail."));
  EXPECT_TRUE(has(body, "value=\"&lt;img src=x&gt;\""));
  EXPECT_TRUE(has(body, "Network &quot;&gt;&lt;b&gt; was not found."));
}

}  // namespace
}  // namespace varnel::frontend
