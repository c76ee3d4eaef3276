/*
 * Parses short argument lists into variables bound to a FlagSet, then checks the values, the
 * leftover arguments, the error text and the printed usage. Parsing writes into the bound
 * variables, so a check that needs the defaults starts from a fresh fixture.
 */
#include "internal/core/flags.h"

#include <gtest/gtest.h>
#include <sstream>

namespace varnel::core {
namespace {

// The flag set holds the addresses of these members, so a Fixture must stay where it was built:
// the flags of a copy would still write into the first one.
struct Fixture {
  std::string name = "def";
  bool verbose = false;
  int count = 1;
  std::chrono::nanoseconds wait{0};
  FlagSet flags{"prog"};
  Fixture() {
    flags.String("name", &name, "the name");
    flags.Bool("v", &verbose, "verbose");
    flags.Int("count", &count, "how many");
    flags.Duration("wait", &wait, "how long");
  }
};

TEST(Flags, AcceptsTheSystemsForms) {
  Fixture f;
  std::ostringstream out;
  // "-count" takes the next argument as its value, "1m30s" is 60 + 30 = 90 seconds, and "rest"
  // ends the flags, so "-notaflag" is not reported as unknown.
  ASSERT_EQ(f.flags.Parse({"--name=x", "-v", "-count", "3", "-wait=1m30s", "rest", "-notaflag"}, out),
            FlagSet::Outcome::kOk);
  EXPECT_EQ(f.name, "x");
  EXPECT_TRUE(f.verbose);
  EXPECT_EQ(f.count, 3);
  EXPECT_EQ(f.wait, std::chrono::seconds(90));
  EXPECT_EQ(f.flags.Args(), (std::vector<std::string>{"rest", "-notaflag"}));
  EXPECT_TRUE(f.flags.Given("name"));
  EXPECT_FALSE(Fixture().flags.Given("name"));
  Fixture g;
  // The "--" itself is dropped, and "-name" after it is a plain argument instead of a flag lacking
  // its value.
  ASSERT_EQ(g.flags.Parse({"-v=false", "--", "-name"}, out), FlagSet::Outcome::kOk);
  EXPECT_FALSE(g.verbose);
  // Given counts the flag's presence, even when the value equals the default.
  EXPECT_TRUE(g.flags.Given("v"));
  EXPECT_EQ(g.flags.Args(), (std::vector<std::string>{"-name"}));
}

TEST(Flags, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-bogus"}, FlagSet::Outcome::kError, "flag provided but not defined: -bogus"},
      {{"-count"}, FlagSet::Outcome::kError, "flag needs an argument: -count"},
      {{"-count=x"}, FlagSet::Outcome::kError, "invalid value \"x\" for flag -count: parse error"},
      {{"-v=maybe"}, FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---x"}, FlagSet::Outcome::kError, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::ostringstream out;
    EXPECT_EQ(f.flags.Parse(c.args, out), c.outcome) << c.args[0];
    EXPECT_EQ(f.flags.ErrorText(), c.error);
    EXPECT_NE(out.str().find("Usage of prog:\n"), std::string::npos);
  }
  Fixture f;
  std::ostringstream out;
  f.flags.PrintUsage(out);
  EXPECT_NE(out.str().find("  -name string\n    \tthe name (default \"def\")\n"), std::string::npos);
  EXPECT_NE(out.str().find("  -v\tverbose\n"), std::string::npos);
}

}  // namespace
}  // namespace varnel::core
