/*
 * Pins down the exact text and the exact error messages of RenderRules. Most of the ground is
 * covered by one table whose rows each make a small edit to the same valid rule, so a row's
 * outcome can be traced to that edit. Two smaller tests cover what a single rule cannot show: how
 * several rules are joined, and that the first bad rule decides the result. The helpers of
 * rules.cpp are exercised only through RenderRules, so the order of the checks is tested along
 * with their wording.
 */
#include "internal/pf/rules.h"

#include <gtest/gtest.h>

namespace varnel::pf {
namespace {

// Builds a rule that needs no address because Any is set. With the defaults for proto and ports it
// is already valid for a known direction and action; a test that wants addresses must clear Any
// first, or the scope check refuses the rule.
Rule AnyRule(std::string dir, std::string action, std::string proto = "", std::string ports = "") {
  Rule r;
  r.Direction = std::move(dir);
  r.Action = std::move(action);
  r.Protocol = std::move(proto);
  r.PortRange = std::move(ports);
  r.Any = true;
  return r;
}

TEST(RenderRules, RendersEachRuleOnItsLineWithCommentsAhead) {
  // Dereferencing without a check assumes success, which holds for these calls because their rules
  // are all valid.
  EXPECT_EQ(*RenderRules({}), "");
  EXPECT_EQ(*RenderRules({AnyRule("in", "pass", "tcp", "8000-8080")}),
            "pass in proto tcp from any to any port 8000:8080\n");
  Rule commented = AnyRule("out", "block");
  commented.Comment = "no egress";
  Rule addressed = AnyRule("in", "pass", "udp", "080");
  // Any must go before the two ends are set, since both together count as a contradiction. A
  // single "any" as source stays legal because the destination is a real prefix.
  addressed.Any = false;
  addressed.Interface = "em0.100";
  addressed.Source = "any";
  addressed.Destination = "10.0.0.0/8";
  // Shows the joining rules in one string: the comment line comes directly ahead of its own rule,
  // the second rule has none, and "080" is printed as 80.
  EXPECT_EQ(*RenderRules({commented, addressed}),
            "# no egress\nblock out from any to any\npass in on em0.100 proto udp from any to 10.0.0.0/8 port 80\n");
}

// One row of the table below. The flag ok decides how want is read: as rendered text to which the
// loop adds the line end, or as the complete error message.
struct Case {
  std::string name;
  Rule rule;
  std::string want;  // the text without its line end, or the error
  bool ok;
};

// Takes the rule by value, so the edit changes a copy and the shared base stays as it was for the
// next row. The plain function pointer accepts only lambdas that capture nothing, which keeps rows
// independent of each other.
Rule With(Rule r, void (*edit)(Rule&)) {
  edit(r);
  return r;
}

// Some rows break two fields at once to fix the order of the checks: direction "up" with action
// "drop" must report the direction, and interface "e m" with port "0" must report the interface.
// Moving a check in renderRule makes such rows fail even though each message is unchanged.
TEST(RenderRules, ChecksInTheirOrderAndRendersTheEdges) {
  const Rule base = AnyRule("in", "pass", "tcp");
  // Limits are tested from both sides: interface names of 15 and 16 characters, table names of 63
  // and 64, ports 0 and 65536 against the range 1-65535. The NUL row passes the length 3 to
  // std::string because the literal would otherwise end at "a" and the rule would be valid. The
  // non-ASCII row expects both bytes of the character to be quoted together, not the first byte
  // alone.
  const std::vector<Case> cases = {
      {"direction before action", With(base, [](Rule& r) { r.Direction = "up"; r.Action = "drop"; }),
       "pf: invalid direction \"up\" (want \"in\" or \"out\")", false},
      {"action before comment", With(base, [](Rule& r) { r.Action = "drop"; r.Comment = "a\nb"; }),
       "pf: invalid action \"drop\" (want \"pass\" or \"block\")", false},
      {"comment with LF on a valid rule", With(base, [](Rule& r) { r.Comment = "a\nb"; }),
       "pf: comment must be a single line, got \"a\\nb\"", false},
      {"comment with NUL", With(base, [](Rule& r) { r.Comment = std::string("a\0b", 3); }),
       "pf: comment must be a single line, got \"a\\x00b\"", false},
      {"protocol", With(base, [](Rule& r) { r.Protocol = "TCP"; }),
       "pf: invalid protocol \"TCP\" (want tcp, udp, icmp, or empty)", false},
      {"port with icmp", With(base, [](Rule& r) { r.Protocol = "icmp"; r.PortRange = "22"; }),
       "pf: port_range \"22\" requires protocol \"tcp\" or \"udp\"", false},
      {"port without protocol", With(base, [](Rule& r) { r.Protocol = ""; r.PortRange = "22"; }),
       "pf: port_range \"22\" requires protocol \"tcp\" or \"udp\"", false},
      {"port 0", With(base, [](Rule& r) { r.PortRange = "0"; }), "pf: invalid port \"0\"", false},
      {"port 65536", With(base, [](Rule& r) { r.PortRange = "65536"; }), "pf: invalid port \"65536\"", false},
      {"port with sign", With(base, [](Rule& r) { r.PortRange = "+80"; }), "pf: invalid port \"+80\"", false},
      {"range 10-5", With(base, [](Rule& r) { r.PortRange = "10-5"; }), "pf: invalid port range \"10-5\"", false},
      {"range 5-", With(base, [](Rule& r) { r.PortRange = "5-"; }), "pf: invalid port range \"5-\"", false},
      {"range 0-5", With(base, [](Rule& r) { r.PortRange = "0-5"; }), "pf: invalid port range \"0-5\"", false},
      {"range 1-65535", With(base, [](Rule& r) { r.PortRange = "1-65535"; }),
       "pass in proto tcp from any to any port 1:65535", true},
      {"range 22-22", With(base, [](Rule& r) { r.PortRange = "22-22"; }),
       "pass in proto tcp from any to any port 22:22", true},
      {"port 080", With(base, [](Rule& r) { r.PortRange = "080"; }), "pass in proto tcp from any to any port 80", true},
      {"any with a source", With(base, [](Rule& r) { r.Source = "10.0.0.1"; }),
       "pf: rule sets Any (from any to any) and also names addresses (source \"10.0.0.1\", destination \"\"); "
       "these contradict - either set Any alone, or drop Any and name both ends",
       false},
      {"any with an interface", With(base, [](Rule& r) { r.Interface = "em0"; }),
       "pass in on em0 proto tcp from any to any", true},
      {"one end only", With(base, [](Rule& r) { r.Any = false; r.Destination = "10.0.0.1"; }),
       "pf: rule names only one end of its address scope (source \"\", destination \"10.0.0.1\"): pf address "
       "scope is always a from/to pair, and this renderer will not guess the other half",
       false},
      {"two any literals", With(base, [](Rule& r) { r.Any = false; r.Source = "any"; r.Destination = "any"; }),
       "pf: rule spells an any-to-any scope as two \"any\" literals; set Rule.Any = true instead, so a "
       "deliberately broad rule is one obvious field rather than two strings",
       false},
      {"bad source", With(base, [](Rule& r) { r.Any = false; r.Source = "10.0.0"; r.Destination = "any"; }),
       "pf: invalid source address \"10.0.0\": want \"any\", an IP address, a CIDR prefix, or \"table <name>\"",
       false},
      {"IPv6 and table", With(base, [](Rule& r) { r.Any = false; r.Source = "fd00::1"; r.Destination = "table web-1"; }),
       "pass in proto tcp from fd00::1 to <web-1>", true},
      {"table with empty name", With(base, [](Rule& r) { r.Any = false; r.Source = "any"; r.Destination = "table "; }),
       "pf: invalid destination address set \"table \": the set name is empty", false},
      {"table name of 64", With(base, [](Rule& r) { r.Any = false; r.Source = "any"; r.Destination = "table " + std::string(64, 't'); }),
       "pf: invalid destination address set \"table " + std::string(64, 't') + "\": set name is longer than 63 characters",
       false},
      {"table name of 63", With(base, [](Rule& r) { r.Any = false; r.Source = "any"; r.Destination = "table " + std::string(63, 't'); }),
       "pass in proto tcp from any to <" + std::string(63, 't') + ">", true},
      {"table name with a blank", With(base, [](Rule& r) { r.Any = false; r.Source = "any"; r.Destination = "table a b"; }),
       "pf: invalid destination address set \"table a b\": set name contains \" \", which is not valid in a pf table name",
       false},
      {"interface only", With(base, [](Rule& r) { r.Any = false; r.Interface = "em0"; }),
       "pf: rule names interface \"em0\" but no source or destination, so it would match every address on that "
       "interface; set Rule.Any = true for that deliberately, or name both Rule.Source and Rule.Destination",
       false},
      {"no scope", With(base, [](Rule& r) { r.Any = false; }),
       "pf: rule has no scope: it names no interface, no source, and no destination, so rendering it would produce "
       "a from-any-to-any rule. Set Rule.Any = true to ask for that explicitly, or set Rule.Interface and/or both "
       "Rule.Source and Rule.Destination",
       false},
      {"interface of 16", With(base, [](Rule& r) { r.Interface = "abcdefghijklmnop"; }),
       "pf: interface \"abcdefghijklmnop\" is longer than FreeBSD's 15-character interface name limit, so it could "
       "never match a real interface",
       false},
      {"interface of 15", With(base, [](Rule& r) { r.Interface = "abcdefghijklmno"; }),
       "pass in on abcdefghijklmno proto tcp from any to any", true},
      {"interface any", With(base, [](Rule& r) { r.Interface = "any"; }),
       "pf: interface \"any\" is not an interface: pf has no \"on any\"; a rule that is not tied to one interface "
       "names addresses instead",
       false},
      {"interface with a non-ASCII character", With(base, [](Rule& r) { r.Interface = "em\xc3\xa9"; }),
       "pf: interface \"em\xc3\xa9\" contains \"\xc3\xa9\", which is not valid in a FreeBSD interface name", false},
      {"scope before port", With(base, [](Rule& r) { r.Interface = "e m"; r.PortRange = "0"; }),
       "pf: interface \"e m\" contains \" \", which is not valid in a FreeBSD interface name", false},
  };
  // Each row is rendered in a call of its own, so an error in one cannot hide the result of
  // another.
  for (const auto& c : cases) {
    auto got = RenderRules({c.rule});
    if (c.ok) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. It also leaves
      // the test function, so the rows after a wrong outcome are not run; c.name tells which row
      // it was. The streamed error() is evaluated only when the assertion fails, that is, when
      // there is an error to read.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want + "\n") << c.name;
    } else {
      // The mirror case: if a row that should be refused renders after all, the unexpected text is
      // shown.
      ASSERT_FALSE(got.ok()) << c.name << ": " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(RenderRules, TheFirstFailingRuleEndsTheCall) {
  // The first rule is valid and would render, yet the call must give no text. The third has a bad
  // direction, a check that comes earlier within one rule, so seeing the action error proves that
  // list order wins over check order.
  auto got = RenderRules({AnyRule("in", "pass"), AnyRule("in", "allow"), AnyRule("sideways", "pass")});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "pf: invalid action \"allow\" (want \"pass\" or \"block\")");
}

}  // namespace
}  // namespace varnel::pf
