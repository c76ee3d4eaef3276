/*
 * Checks the spelling rules from three sides: the shapes RenderRules produces, statements written
 * in other ways, and rules that must not be taken for each other. Most checks go through
 * canonicalRules, which takes a whole ruleset as text, and one calls pfctlForm directly. The first
 * two tests also feed the expected printout back in, because loaded and running text pass through
 * the same function and a printed rule has to come out unchanged.
 */
#include "internal/pf/pfctlform.h"

#include <gtest/gtest.h>

#include "internal/pf/knowngood.h"
#include "internal/pf/rules.h"

namespace varnel::pf {
namespace {

// Each shape of rule this system loads, as RenderRules writes it, beside what pfctl -sr prints for
// it once loaded.
TEST(PfctlForm, EveryGeneratedShapeMatchesPfctlsPrintout) {
  // The rule fields are direction, action, protocol, port, interface, source, destination, and a
  // flag that permits a rule naming neither interface nor address. "8000-8080" has to reach
  // pfctlForm as "8000:8080": a range is known there by its colon, and would otherwise be written
  // as a single port with "=".
  struct Case {
    Rule rule;
    std::string printed;
  } cases[] = {
      {{"in", "pass", "tcp", "22", "", "", "", true},
       "pass in proto tcp from any to any port = 22 flags S/SA keep state"},
      {{"in", "pass", "tcp", "8000-8080", "", "", "", true},
       "pass in proto tcp from any to any port 8000:8080 flags S/SA keep state"},
      {{"in", "block", "udp", "53", "", "", "", true}, "block drop in proto udp from any to any port = 53"},
      {{"out", "pass", "udp", "0123", "", "", "", true},
       "pass out proto udp from any to any port = 123 keep state"},
      {{"out", "pass", "icmp", "", "", "", "", true}, "pass out proto icmp all keep state"},
      {{"in", "pass", "", "", "", "", "", true}, "pass in all flags S/SA keep state"},
      {{"out", "block", "", "", "", "", "", true}, "block drop out all"},
      {{"in", "pass", "tcp", "", "vtnet0", "", "", true}, "pass in on vtnet0 proto tcp all flags S/SA keep state"},
      {{"out", "block", "", "", "vtnet0", "10.0.0.0/24", "192.168.1.5", false},
       "block drop out on vtnet0 inet from 10.0.0.0/24 to 192.168.1.5"},
      {{"in", "pass", "tcp", "443", "em0", "table trusted", "10.0.0.1/32", false},
       "pass in on em0 inet proto tcp from <trusted> to 10.0.0.1 port = 443 flags S/SA keep state"},
      {{"in", "pass", "udp", "53", "", "2001:db8:0:0::1", "any", false},
       "pass in inet6 proto udp from 2001:db8::1 to any port = 53 keep state"},
      {{"in", "block", "tcp", "1-1024", "", "table bad", "any", false},
       "block drop in proto tcp from <bad> to any port 1:1024"},
  };
  for (const auto& c : cases) {
    auto text = RenderRules({c.rule});
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(canonicalRules(*text), c.printed) << *text;
    // pfctl's own printout is already in the form.
    EXPECT_EQ(canonicalRules(c.printed), c.printed);
  }
}

// The cases cover what the rendered shapes lack: a NAT rule, an unquoted label, a missing "from",
// a state given without flags, a range on the source port and a comparison operator. In "to port
// 22" both ends are filled in with "any", but the port keeps them from shrinking to "all".
TEST(PfctlForm, PfctlSpellingsOfWhatOthersWrite) {
  struct Case {
    std::string written, printed;
  } cases[] = {
      {"match out on em0 from 10.40.41.0/24 to any nat-to (em0)",
       "match out on em0 inet from 10.40.41.0/24 to any nat-to (em0) round-robin"},
      {"pass in quick proto tcp from any to any port 22 label ssh",
       "pass in quick proto tcp from any to any port = 22 flags S/SA keep state label \"ssh\""},
      {"pass   in proto udp from any to any keep state", "pass in proto udp all keep state"},
      {"pass in quick on vnbr1 proto tcp to port 22",
       "pass in quick on vnbr1 proto tcp from any to any port = 22 flags S/SA keep state"},
      {"pass in proto tcp from any to any port 22 keep state",
       "pass in proto tcp from any to any port = 22 flags S/SA keep state"},
      {"pass in proto tcp from any port 1000:2000 to any", "pass in proto tcp from any port 1000:2000 to any flags S/SA keep state"},
      {"pass in proto tcp from any to any port != 22", "pass in proto tcp from any to any port != 22 flags S/SA keep state"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalRules(c.written), c.printed) << c.written;
    EXPECT_EQ(canonicalRules(c.printed), c.printed);
  }
  // A list is loaded as one rule per item.
  EXPECT_EQ(canonicalRules("pass in proto tcp from any to any port { 22, 80 }\n"),
            "pass in proto tcp from any to any port = 22 flags S/SA keep state\n"
            "pass in proto tcp from any to any port = 80 flags S/SA keep state");
  // Items may be separated by blanks alone, without commas.
  EXPECT_EQ(pfctlForm("block in from { 10.0.0.1 10.0.0.2 } to any").size(), 2u);
}

// What pf enforces differently from what was loaded never reads as the same rule.
TEST(PfctlForm, DifferentRulesStayDifferent) {
  const std::string loaded = *RenderRules({{"in", "pass", "tcp", "22", "", "", "", true}});
  // Each entry but the anchor line departs from the loaded rule in one respect, such as other
  // flags, no state, an added "quick" or a missing port. "port 22:22" covers the same single port,
  // yet it stays a difference because only the spelling is compared. The "inet" entry limits the
  // rule to IPv4, and the family is added only for an address, which the loaded rule does not
  // have.
  for (const char* running : {
           "pass in proto tcp from any to any port = 22 flags any keep state",
           "pass in proto tcp from any to any port = 22 flags S/SA no state",
           "pass in proto tcp from any to any port = 23 flags S/SA keep state",
           "pass in quick proto tcp from any to any port = 22 flags S/SA keep state",
           "pass in inet proto tcp from any to any port = 22 flags S/SA keep state",
           "pass in proto tcp from any to any port 22:22 flags S/SA keep state",
           "pass in proto tcp all flags S/SA keep state",
           "block return in proto tcp from any to any port = 22",
           "anchor \"x\" all",
           "pass in proto tcp from any to any port = 22 flags S/SA keep state label \"x\"",
       }) {
    // Both sides are rewritten before they are compared, so this would fail if the rewriting
    // removed a real difference.
    EXPECT_NE(canonicalRules(loaded), canonicalRules(running)) << running;
  }
  // Blank lines and comments leave nothing behind, so such a text equals an empty ruleset.
  EXPECT_EQ(canonicalRules("\n# note\n"), "");
}

}  // namespace
}  // namespace varnel::pf
