// Replication freshness: the verdict rules, both ends asked through the right keeperd, the shared
// panel, and the replication page's cap and banner against scripted keeperds.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/core/text.h"
#include "internal/frontend/analysis_fakes_testing.h"
#include "internal/frontend/replication.h"

namespace varnel::frontend {
namespace {

using testing::analysisServer;
using testing::hastAnswer;
using testing::peerAt;

// Builds one end's observation. The defaults stand for usable evidence: a non-zero time and no
// error. A case turns an end into missing evidence by passing time 0 or an error text, and either
// one makes the pair "unknown" below.
hastObservationView end(std::string role, std::string status, std::string mode, int64_t at = 100,
                        std::string error = "") {
  hastObservationView o;
  o.Role = std::move(role);
  o.Status = std::move(status);
  o.Replication = std::move(mode);
  o.ObservedAtUnix = at;
  o.Error = std::move(error);
  return o;
}

TEST(AssessReplicaFreshness, EveryRuleInOrder) {
  struct Case {
    std::vector<hastObservationView> obs;
    // The explanation is compared as a prefix, so a short start is enough and an empty one matches
    // any text. The row with odd case and spacing therefore checks the verdict alone.
    std::string verdict, explanationStart;
  };
  // Position carries meaning: the first observation is the configured owner's and the second the
  // replica's. Two complete ends with their roles swapped are therefore "degraded", and a list
  // with only one end counts as missing evidence.
  const std::vector<Case> cases = {
      {{end("primary", "complete", "memsync"), end("secondary", "complete", "memsync")}, "complete-observed",
       "Both nodes recently reported matching HAST roles"},
      // Words as hastd's reports may spell them.
      {{end(" Primary\n", "COMPLETE", "memsync"), end("secondary ", " Complete", " memsync ")}, "complete-observed", ""},
      {{end("primary", "complete", ""), end("secondary", "complete", "")}, "unknown",
       "HAST status is complete on both nodes, but replication mode is missing or inconsistent."},
      {{end("primary", "complete", "memsync"), end("secondary", "complete", "fullsync")}, "unknown", "HAST status is"},
      {{end("primary", "degraded", "memsync"), end("secondary", "complete", "memsync")}, "degraded",
       "At least one node reports HAST status other than complete."},
      {{end("secondary", "complete", "memsync"), end("primary", "complete", "memsync")}, "degraded",
       "The observed HAST roles do not match the configured owner and replica."},
      {{end("primary", "complete", "memsync", 0), end("secondary", "complete", "memsync")}, "unknown",
       "At least one node could not provide fresh local HAST evidence. Unknown is not treated as healthy."},
      {{end("primary", "complete", "memsync"), end("secondary", "complete", "memsync", 100, "boom")}, "unknown",
       "At least one node could not"},
      {{end("primary", "complete", "memsync")}, "unknown", "At least one node could not"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    replicaFreshnessView v;
    v.Observations = cases[i].obs;
    // Reads the observations already in the view and writes Verdict and Explanation back into the
    // same view.
    assessReplicaFreshness(v);
    EXPECT_EQ(v.Verdict, cases[i].verdict) << i;
    // Searching backwards from position 0 can match only at the very start, so 0 means the
    // explanation begins with the expected text, and anything else gives npos.
    EXPECT_EQ(v.Explanation.rfind(cases[i].explanationStart, 0), 0u) << i << ": " << v.Explanation;
  }
  EXPECT_EQ(replicaVerdictState("complete-observed"), "ok");
  EXPECT_EQ(replicaVerdictState("degraded"), "critical");
  EXPECT_EQ(replicaVerdictState("unprotected"), "not-applicable");
  // A word outside the known verdicts must fall to "unknown", never to "ok".
  EXPECT_EQ(replicaVerdictState("anything"), "unknown");
}

TEST(ReplicaFreshness, WithoutAReplicaNothingIsAsked) {
  analysisServer f;
  auto v = f.server->replicaFreshness(core::Context::Background(), "vm", "v1", "c1", "");
  EXPECT_FALSE(v.Configured);
  EXPECT_EQ(v.Verdict, "unprotected");
  EXPECT_EQ(v.Explanation,
            "No HAST replica is configured; Varnel cannot provide a replica freshness or recovery-point claim.");
  EXPECT_TRUE(v.Observations.empty());
  // An empty log shows that even the local Status call is skipped when the replica id is empty.
  EXPECT_TRUE(f.log->take().empty());
}

TEST(ReplicaFreshness, BothEndsEachOfItsOwnKeeperd) {
  analysisServer f;
  // 75 seconds is a minute and a quarter, so the expected "1m ago" below also shows that the age
  // is cut to whole minutes.
  const int64_t at = f.now() - 75;
  f.local->hast = hastAnswer("primary", "complete", "memsync", at);
  f.peers->hast[peerAt(2)] = hastAnswer("secondary", "complete", "memsync", at);
  auto v = f.server->replicaFreshness(core::Context::Background(), "jail", "j1", "c1", "c2");
  // Comparing the whole log fixes the order as well as the calls. Status comes first because its
  // answer tells which end is local; then the owner is asked through the local keeperd and the
  // replica at its peer address.
  EXPECT_EQ(f.log->take(),
            (std::vector<std::string>{"local Status", "local HAST jail-j1", "peer HAST " + peerAt(2) + " jail-j1"}));
  EXPECT_TRUE(v.Configured);
  EXPECT_EQ(v.Verdict, "complete-observed");
  // Asserted rather than expected, because the lines below index both observations and would read
  // past the end of a shorter list.
  ASSERT_EQ(v.Observations.size(), 2u);
  EXPECT_EQ(v.Observations[0].NodeID, "c1");
  EXPECT_EQ(v.Observations[1].NodeID, "c2");
  EXPECT_EQ(v.Observations[1].ObservedAtUnix, at);
  EXPECT_EQ(v.Observations[1].ObservedAt, core::FormatRFC3339Unix(at));
  EXPECT_EQ(v.Observations[1].ObservedAgo, "1m ago");
  EXPECT_EQ(v.Observations[1].Dirty, "0");

  // The replica unreachable: its own error, and the pair is unknown.
  f.peers->hast.clear();
  auto down = f.server->replicaFreshness(core::Context::Background(), "jail", "j1", "c1", "c2");
  EXPECT_EQ(down.Verdict, "unknown");
  EXPECT_EQ(down.Observations[1].Error, "rpc error: code = Unavailable desc = connection refused");
  // An end that failed carries no role, so nothing from the earlier successful read is shown for
  // it.
  EXPECT_EQ(down.Observations[1].Role, "");

  // Without this Comb's identity neither end can be told local or peer.
  f.local->statusErr = "connection refused";
  // Empties the log of the previous read's calls, so that the next take holds only what the blind
  // read asked.
  f.log->take();
  auto blind = f.server->replicaFreshness(core::Context::Background(), "vm", "v1", "c1", "c2");
  // With Status failing, no HAST call may follow: asking the wrong keeperd could credit one Comb's
  // answer to the other.
  EXPECT_EQ(f.log->take(), std::vector<std::string>{"local Status"});
  for (const auto& o : blind.Observations) EXPECT_EQ(o.Error, "node identity is unavailable");
  EXPECT_EQ(blind.Verdict, "unknown");
}

TEST(ReplicaFreshness, ASilentEndIsCutOffByItsOwnDeadline) {
  analysisServer f;
  f.local->hast = hastAnswer("primary", "complete", "memsync", f.now());
  f.peers->hang.insert(peerAt(2));
  // The background context has no deadline, so the cut-off has to come from replicaFreshness
  // itself. Without one this call would wait on the hanging peer.
  auto v = f.server->replicaFreshness(core::Context::Background(), "vm", "v1", "c1", "c2");
  EXPECT_EQ(v.Verdict, "unknown");
  EXPECT_FALSE(v.Observations[1].Error.empty());
  EXPECT_EQ(v.Observations[1].Error.find("never bounded"), std::string::npos) << v.Observations[1].Error;
  // The owner's answer must survive the replica's timeout; only the silent end carries an error.
  EXPECT_EQ(v.Observations[0].Error, "");
}

TEST(ReplicationPage, TwelveCellsGiveTenRowsAndTheBanner) {
  analysisServer f;
  // Six VMs and six jails make twelve replicated Cells, two more than the page's cap of ten.
  for (int i = 1; i <= 6; ++i) {
    f.VM("v" + std::to_string(i), "c1", "c2");
    f.Jail("j" + std::to_string(i), "c1", "c3");
  }
  f.VM("v0", "c1", "");  // unprotected
  auto page = f.Get("/replication");
  ASSERT_EQ(page.code(), 200);
  const std::string& b = page.body();
  size_t rows = 0;
  // Each search resumes one character after the last hit, so every row's class attribute is
  // counted once.
  for (size_t at = b.find("class=\"replica-row\""); at != std::string::npos; at = b.find("class=\"replica-row\"", at + 1))
    ++rows;
  // Six jails and then v1 to v4 fill the ten rows. v0 has no replica, so it takes no row and
  // appears only in the count of unprotected Cells.
  EXPECT_EQ(rows, 10u);
  EXPECT_NE(b.find("Only the first 10 replica-backed resources are shown; the rest were not asked about, so nothing "
                   "is claimed about them."),
            std::string::npos);
  // Jails first, then VMs by id: v5 and v6 are the two left out, and never asked.
  EXPECT_LT(b.find("data-id=\"j6\""), b.find("data-id=\"v1\""));
  EXPECT_NE(b.find("data-id=\"v4\""), std::string::npos);
  EXPECT_EQ(b.find("data-id=\"v5\""), std::string::npos);
  // The page text alone cannot show that a left-out Cell was not asked about, so the calls are
  // searched for its resource name too.
  const auto calls = f.log->take();
  for (const auto& c : calls) {
    EXPECT_EQ(c.find("vm-v5"), std::string::npos) << c;
    EXPECT_EQ(c.find("vm-v6"), std::string::npos) << c;
  }
  // One row costs one call to the owner's end; a second would mean the page gathers the same
  // resource twice.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "local HAST jail-j1"), 1);
  EXPECT_NE(b.find("href=\"/jails/j1\""), std::string::npos);
  EXPECT_NE(b.find("1 Cell(s) have no HAST replica configured"), std::string::npos);
  // The replicas (c2, c3) are not scripted: every row reads unknown with the peer's error.
  EXPECT_NE(b.find("unknown: rpc error: code = Unavailable desc = connection refused"), std::string::npos);
  EXPECT_NE(b.find("<span class=\"badge unknown\">unknown</span>"), std::string::npos);
}

TEST(ReplicationPage, AFailedListClaimsNothingAndNamesAreEscaped) {
  analysisServer f;
  f.Jail("j<1>", "c1", "c2");
  // The id and the name both hold markup characters, and the name is a whole element, so an
  // unescaped copy would show up verbatim in the page.
  f.local->jails.mutable_jails(0)->set_name("<b>x</b>");
  f.local->hast = hastAnswer("primary", "complete", "memsync", f.now() - 5);
  f.peers->hast[peerAt(2)] = hastAnswer("secondary", "complete", "memsync", f.now() - 5);
  auto ok = f.Get("/replication").body();
  EXPECT_EQ(ok.find("<b>x</b>"), std::string::npos);
  EXPECT_NE(ok.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(ok.find("<span class=\"badge ok\">complete-observed</span>"), std::string::npos);
  // Relies on f.now() still giving the value it gave when the answers were scripted.
  EXPECT_NE(ok.find("data-observed-at-unix=\"" + std::to_string(f.now() - 5) + "\""), std::string::npos);

  // Only the jail list is made to fail. That is enough for the page to withhold every row, since a
  // partial list could pass for the whole Colony.
  f.local->jailsErr = "raft unreachable";
  auto failed = f.Get("/replication");
  // The failure is told in the page's text, not by its status code.
  EXPECT_EQ(failed.code(), 200);
  EXPECT_NE(failed.body().find("the resource lists could not be read, so no replication state is known here."),
            std::string::npos);
  EXPECT_EQ(failed.body().find("class=\"replica-row\""), std::string::npos);
}

}  // namespace
}  // namespace varnel::frontend
