/*
 * Checks the parser, the matcher and the taker of fault rules. The first tests feed rule text
 * straight to ParseFaultRules and look at the fields or at the exact error words. The matching
 * test builds FaultRule values by hand, so it does not depend on the parser. The last two go
 * through TakeFault with a directory, where the rules file and the count of uses come into play.
 */
#include "sim/tools/faults.h"

#include <gtest/gtest.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"

namespace varnel::sim {
namespace {

TEST(FaultRules, ParsesRulesAndSkipsCommentsAndBlankLines) {
  auto rules = ParseFaultRules(
      "# comment\n"
      "\n"
      "{\"argv\": [\"service\", \"varnel_tallyd\", \"*\"], \"exit\": 3, \"stderr\": \"boom\\n\"}\n"
      "{\"argv\": [\"sysctl\"], \"match\": \"prefix\", \"stdout\": \"7\\n\", \"exit\": 0, \"times\": 2, \"delay_ms\": 5}\n");
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].argv, (std::vector<std::string>{"service", "varnel_tallyd", "*"}));
  EXPECT_FALSE((*rules)[0].prefix);
  EXPECT_EQ((*rules)[0].exit_code, 3);
  EXPECT_EQ((*rules)[0].err, "boom\n");
  EXPECT_TRUE((*rules)[1].prefix);
  EXPECT_EQ((*rules)[1].out, "7\n");
  EXPECT_EQ((*rules)[1].exit_code, 0);
  EXPECT_EQ((*rules)[1].times, 2);
  EXPECT_EQ((*rules)[1].delay_ms, 5);
  // Rules are told apart by key, so two different lines must not share one.
  EXPECT_NE((*rules)[0].key, (*rules)[1].key);
}

// An injected fault is a failure unless the rule says otherwise: leaving out "exit" gives 1, not
// 0.
TEST(FaultRules, DefaultExitIsOne) {
  auto rules = ParseFaultRules("{\"argv\": [\"zfs\"]}");
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ((*rules)[0].exit_code, 1);
}

TEST(FaultRules, RefusesMalformedLinesNamingTheLine) {
  struct Case {
    std::string text, want;
  };
  // The first case puts a good rule before the bad line, so the number in the message must be 2
  // and one bad line must refuse the whole text.
  for (const auto& c : std::vector<Case>{
           {"{\"argv\": [\"a\"]}\nnot json", "faults line 2: not a JSON object"},
           {"{\"argv\": []}", "faults line 1: \"argv\" must be a non-empty list of texts"},
           {"{\"argv\": [1]}", "faults line 1: \"argv\" must be a non-empty list of texts"},
           {"{\"exit\": 1}", "faults line 1: \"argv\" is missing"},
           {"{\"argv\": [\"a\"], \"exit\": 256}", "faults line 1: \"exit\" must be at most 255"},
           {"{\"argv\": [\"a\"], \"times\": -1}", "faults line 1: \"times\" must be a non-negative integer"},
           {"{\"argv\": [\"a\"], \"match\": \"glob\"}", "faults line 1: \"match\" must be \"exact\" or \"prefix\""},
           {"{\"argv\": [\"a\"], \"exitcode\": 1}", "faults line 1: unknown key \"exitcode\""},
       }) {
    auto r = ParseFaultRules(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(FaultRules, MatchesElementsAsGlobsExactOrPrefix) {
  FaultRule exact{{"service", "varnel_*", "restart"}};
  FaultRule prefix{{"sysctl", "-n"}, true};
  struct Case {
    // A reference, so both rules must outlive the table of cases.
    const FaultRule& rule;
    std::vector<std::string> argv;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {exact, {"service", "varnel_tallyd", "restart"}, true},
           {exact, {"service", "pf", "restart"}, false},
           {exact, {"service", "varnel_tallyd", "restart", "x"}, false},
           {exact, {"service", "varnel_tallyd"}, false},
           {prefix, {"sysctl", "-n"}, true},
           {prefix, {"sysctl", "-n", "hw.ncpu"}, true},
           {prefix, {"sysctl", "hw.ncpu"}, false},
       }) {
    // An exact rule needs equal length: the four-word and two-word calls fail against its three
    // patterns. A prefix rule accepts extra words, yet its own two must still match.
    EXPECT_EQ(FaultMatches(c.rule, c.argv), c.want) << core::Join(c.argv, " ");
  }
}

TEST(FaultRules, TimesLimitsHowOftenARuleAnswers) {
  std::string dir = core::testutil::TempDir("faults");
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/faults",
                                     "{\"argv\": [\"zfs\", \"list\"], \"exit\": 2, \"times\": 2}\n"
                                     "{\"argv\": [\"zfs\", \"*\"], \"exit\": 9}\n",
                                     0644));
  std::vector<int> got;
  // Both rules match "zfs list". The first answers twice with 2 and is then used up, so the third
  // call falls through to the glob rule and gets 9.
  for (int i = 0; i < 3; ++i) {
    auto f = TakeFault(dir, {"zfs", "list"});
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_TRUE(f->has_value());
    got.push_back((*f)->exit_code);
  }
  EXPECT_EQ(got, (std::vector<int>{2, 2, 9}));
  // No rule's first pattern matches "zpool", so the result is a success holding no fault.
  auto none = TakeFault(dir, {"zpool", "list"});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(FaultRules, NoRulesFileMeansNoFaults) {
  std::string dir = core::testutil::TempDir("faults");
  auto f = TakeFault(dir, {"service"});
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->has_value());
}

}  // namespace
}  // namespace varnel::sim
