/*
 * Pins down how pf reports are read and which sentence each situation yields. The first tests feed
 * short texts to the parsers, the table drives ClassifyHost through each of its states, and the
 * last test combines the resulting baselines with hand-built Drift values. The expected sentences
 * are written out in full, so a change of wording in the code needs the same change here.
 */
#include "internal/pf/baseline.h"

#include <gtest/gtest.h>

#include "internal/pf/knowngood.h"

namespace varnel::pf {
namespace {

// The words after "Enabled" and the lines below it show that only the second word of the status
// line matters.
constexpr char kEnabled[] = "Status: Enabled for 0 days 00:00:00           Debug: Urgent\n\nState Table\n";
// Stands for either report failing. The parsers look only at whether an error is set, so one value
// serves both.
const core::Error kFailed = core::Error::New("pfctl -sr: pfctl: /dev/pf: Permission denied");

TEST(ParsePFStatus, ReadsTheFirstStatusLine) {
  // The pairs cover the edges: the value is compared without regard to case but the key is not,
  // leading blanks are ignored, a status line without a value is passed over, and "Starting" stops
  // the search before the "Enabled" below it.
  const std::vector<std::pair<std::string, Observation>> cases = {
      {kEnabled, kPresent},
      {"Status: DISABLED for 0 days\n", kAbsent},
      {"status: Enabled\n", kUnknown},
      {"  Status: Enabled\nStatus: Disabled\n", kPresent},
      {"Status:\nStatus: Disabled\n", kAbsent},
      {"Status: Starting\nStatus: Enabled\n", kUnknown},
      {"", kUnknown},
  };
  for (const auto& [info, want] : cases) EXPECT_EQ(parsePFStatus(info, {}).value, want.value) << info;
  // The error wins over a text that would otherwise read as enabled.
  EXPECT_EQ(parsePFStatus(kEnabled, kFailed), kUnknown);
}

TEST(RulesetTests, MatchOnStatementsOnly) {
  EXPECT_TRUE(hasBlockRule("block drop in all\n"));
  EXPECT_TRUE(hasBlockRule("  block   return out quick all"));
  EXPECT_TRUE(hasBlockRule("block"));
  // The first line merely begins with the letters of "block" and the second is a comment, so
  // neither is a block statement.
  EXPECT_FALSE(hasBlockRule("blocked in all\n# block in all\npass all\n"));
  EXPECT_TRUE(hasDefaultBlockPolicy("set  block-policy drop\n"));
  EXPECT_FALSE(hasDefaultBlockPolicy("set block-policy\n"));
  EXPECT_TRUE(hasSkipLoopback("set skip on lo0\n"));
  EXPECT_TRUE(hasSkipLoopback("set skip on lo\n"));
  EXPECT_FALSE(hasSkipLoopback("set skip on { lo0 }\n"));
  EXPECT_TRUE(hasVarnelAnchorRule("anchor \"varnel/*\" all\n"));
  EXPECT_TRUE(hasVarnelAnchorRule("anchor varnel/*\n"));
  // A single anchor below the namespace does not count as the wildcard, and a bare "anchor" has no
  // name to compare.
  EXPECT_FALSE(hasVarnelAnchorRule("anchor \"varnel/vm-1\"\nanchor\n"));
  EXPECT_EQ(statements("  pass   in\n\n# x\n\tblock all "), (std::vector<std::string>{"pass in", "block all"}));
}

// The order of the members matters, because the table below fills them by position.
struct Case {
  std::string name;
  std::string info;
  core::Error info_err;
  std::string rules;
  core::Error rules_err;
  std::string state, detail;
};

TEST(ClassifyHost, TheFirstRowThatAppliesDecides) {
  const std::string unfiltered =
      "pf is enabled but the host's main ruleset has no default block policy and no block rule: every packet its "
      "rules do not match is passed, so the only thing on this host that can drop a packet is what Varnel has "
      "loaded into varnel/*";
  // Rows with two reasons at once fix the precedence. "disabled, ruleset failed" must report
  // disabled, because the status is looked at before the ruleset. The two unfiltered rows differ
  // only in the anchor line, which decides whether the extra clause is appended.
  const std::vector<Case> cases = {
      {"disabled with block rules", "Status: Disabled\n", {}, "block all\n", {}, "disabled",
       "pf is not enabled on this host, so no ruleset - Varnel's anchors included - is being evaluated"},
      {"info failed", "", kFailed, "block all\n", {}, "unknown",
       "pf's own status could not be read, so nothing can be said about what this host is filtering"},
      {"ruleset failed", kEnabled, {}, "", kFailed, "unknown",
       "the host's main ruleset could not be read, so whether anything can be dropped is not established"},
      {"disabled, ruleset failed", "Status: Disabled\n", {}, "", kFailed, "disabled",
       "pf is not enabled on this host, so no ruleset - Varnel's anchors included - is being evaluated"},
      {"block policy", kEnabled, {}, "set block-policy drop\npass all\n", {}, "filtering",
       "the host's own ruleset carries a default block policy or a block rule, so it can drop traffic"},
      {"unfiltered, no anchor", kEnabled, {}, "pass all\n", {}, "unfiltered",
       unfiltered + " - and the main ruleset does not reference that namespace at all, so nothing Varnel has loaded "
                    "is being evaluated either"},
      {"unfiltered, anchor", kEnabled, {}, "pass all\nanchor \"varnel/*\"\n", {}, "unfiltered", unfiltered},
  };
  for (const auto& c : cases) {
    Baseline b = ClassifyHost(c.info, c.info_err, c.rules, c.rules_err);
    EXPECT_EQ(b.State.value, c.state) << c.name;
    EXPECT_EQ(b.Detail, c.detail) << c.name;
    // Holds for the failed rows too, since their rules text is empty and so is MainRuleset after a
    // failure.
    EXPECT_EQ(b.MainRuleset, c.rules) << c.name;
    for (const auto* o : {&b.PFEnabled, &b.DefaultPolicy, &b.BlockRule, &b.SkipLoopback, &b.VarnelAnchorReached}) {
      // A default Observation has an empty value, which is none of the three words, so this
      // catches a fact that some branch forgot to set.
      EXPECT_FALSE(o->value.empty()) << c.name;  // every fact is filled
    }
    if (c.rules_err) {
      EXPECT_EQ(b.BlockRule, kUnknown);
      EXPECT_EQ(b.SkipLoopback, kUnknown);
      EXPECT_EQ(b.VarnelAnchorReached, kUnknown);
    }
  }
  Baseline b = ClassifyHost(kEnabled, {}, "set block-policy drop\n", {});
  EXPECT_EQ(b.String(), "host ruleset: filtering - " + b.Detail);
  EXPECT_TRUE(b.State.Filters());
  // rfind with start 0 can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(ClassifyHost(kEnabled, {}, "pass all\n", {}).String().rfind("host ruleset: UNFILTERED - ", 0), 0u);
  EXPECT_EQ(ClassifyHost("Status: Disabled", {}, "", {}).String().rfind("host ruleset: pf DISABLED - ", 0), 0u);
  EXPECT_EQ(ClassifyHost("", kFailed, "", {}).String().rfind("host ruleset: UNKNOWN - ", 0), 0u);
}

TEST(DriftOnBaseline, DecisiveNeedsAReachedAnchorThatCanDrop) {
  // The four hosts differ in one respect each: open reaches the anchor but has no block policy,
  // strict has both, unreached lacks the anchor line, and off has pf disabled.
  Baseline open = ClassifyHost(kEnabled, {}, "pass all\nanchor \"varnel/*\"\n", {});
  Baseline strict = ClassifyHost(kEnabled, {}, "set block-policy drop\nanchor varnel/*\n", {});
  Baseline unreached = ClassifyHost(kEnabled, {}, "set block-policy drop\n", {});
  Baseline off = ClassifyHost("Status: Disabled", {}, "anchor varnel/*\n", {});
  // The fields are given by position. Decisive reads the state and the observed rules, the fourth
  // value here.
  Drift blocking{"varnel/vm-1", kDriftMatch, "block in all", "block in all", kKnownGoodLoaded, ""};
  Drift passing{"varnel/vm-1", kDriftMatch, "pass in all", "pass in all", kKnownGoodLoaded, ""};
  Drift empty{"varnel/vm-1", kDriftMatch, "", "", kKnownGoodEmpty, ""};
  Drift drifted = passing;
  drifted.State = kDriftDrift;
  EXPECT_TRUE(blocking.Decisive(open));
  EXPECT_EQ(blocking.Qualify(open), "");
  EXPECT_FALSE(passing.Decisive(open));
  EXPECT_EQ(passing.Qualify(open),
            "these rules only pass, and the host's own ruleset would have permitted the traffic anyway, so they "
            "change nothing");
  // The same pass-only rules are decisive here, because the host's block policy stands in for a
  // block rule in the anchor.
  EXPECT_TRUE(passing.Decisive(strict));
  EXPECT_EQ(passing.Qualify(unreached),
            "the host's main ruleset does not reference the varnel/* namespace, so these rules are loaded and never "
            "evaluated");
  EXPECT_EQ(blocking.Qualify(off), "pf is not confirmed enabled on this host, so nothing in this anchor is being evaluated");
  EXPECT_EQ(empty.Qualify(strict), "this anchor is empty, so it drops nothing; an in-sync empty anchor is not a firewall");
  EXPECT_FALSE(drifted.Decisive(strict));
  // Drifted rules get no qualification, although they are not decisive either.
  EXPECT_EQ(drifted.Qualify(strict), "");
}

}  // namespace
}  // namespace varnel::pf
