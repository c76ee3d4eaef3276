/*
 * Checks the address rules against a table in which each row holds one address and the exact text
 * expected from the dial check and from the bind check. Small builder functions assemble the long
 * refusal texts from the parts that vary, so a change of wording in the rules must be matched in
 * one builder here, not in every row. Acceptance is also turned into text, which lets one string
 * comparison cover both results. A second group of tests covers splitting, joining and the
 * loopback questions directly.
 */
#include "internal/addrpolicy/addrpolicy.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::addrpolicy {
namespace {

// Turns a result into comparable text: a set error gives its message, an empty one gives the
// marker "<ok>". A row that expects acceptance therefore prints the unexpected refusal when it
// fails.
std::string Text(const core::Error& err) { return err ? err.message() : std::string("<ok>"); }

// Must stay equal to the marker that Text returns for an empty error, or every accepting row
// fails.
const std::string kOK = "<ok>";

std::string SplitFailure(const std::string& field, const std::string& trimmed, const std::string& why) {
  return "addrpolicy: invalid " + field + " \"" + trimmed + "\": address " + trimmed + ": " + why +
         " - an address must be host:port, for example 127.0.0.1:17700 or <node>.<domain>:17700";
}
std::string NoPort(const std::string& field, const std::string& quoted) {
  return "addrpolicy: invalid " + field + " " + quoted + ": no port - every address here needs one, for example 127.0.0.1:17700";
}
std::string BadPort(const std::string& field, const std::string& quoted, const std::string& port) {
  return "addrpolicy: invalid " + field + " " + quoted + ": invalid port \"" + port +
         "\" - it must be a number from 1 to 65535";
}
// The address is repeated in the sample dial error as it was written, brackets included: "[]:8080"
// has an empty host but is still shown as "[]:8080".
std::string NoHost(const std::string& field, const std::string& addr) {
  return "addrpolicy: invalid " + field + " \"" + addr +
         "\": no host - an address with an empty host is the wildcard, which is a valid thing to LISTEN on and never "
         "a valid thing to CONNECT to; dialing it is connection-refused (FreeBSD: dial tcp " + addr +
         ": connect: connection refused). Dial an address that names the host explicitly: 127.0.0.1 for this node "
         "alone, or a resolvable name such as <node>.<domain> whose certificate carries a matching DNS SAN";
}
// The address appears three times as configured, while host is the part between the brackets in
// its original spelling. For "[0:0:0:0:0:0:0:0]:8080" the host is "0:0:0:0:0:0:0:0", not the
// shortened "::", so the refusal must not normalise it.
std::string Unspecified(const std::string& field, const std::string& addr, const std::string& host) {
  return "addrpolicy: invalid " + field + " \"" + addr + "\": " + host +
         " is the unspecified (wildcard) address - listen(2) accepts it to mean \"every interface\", but dialing it "
         "is connection-refused (FreeBSD: dial tcp " + addr +
         ": connect: connection refused), which is exactly how a live node lost keeperd: cannot reach keeperd at " +
         addr + ". Use an address that names the host: 127.0.0.1 for this node alone, or a resolvable name such as "
         "<node>.<domain> whose certificate carries a matching DNS SAN";
}

// The dial and bind texts differ only for an empty or unspecified host with a good port; in the
// other rows both columns are the same.
struct Case {
  std::string address;
  std::string dial;  // expected ValidateDialTarget text, kOK for acceptance
  std::string bind;  // expected ValidateBindAddress text
};

// The rows also fix the order of the checks, since an address with two faults gets one refusal:
// first the split, then a missing port, then the port's range, and the host last.
TEST(AddrPolicyTest, RulesAndRefusals) {
  const std::string f = "manager_addr";
  // The port rows mark the edges of the accepted range: 65535 passes, 0 and 65536 do not. A plus
  // sign or leading zeros are allowed before digits ("+443", "0443"), but "+" alone is refused,
  // and a number of twenty digits must be refused rather than wrap round to a valid port.
  const Case cases[] = {
      {"127.0.0.1:17700", kOK, kOK},
      {"comb1:17700", kOK, kOK},
      {"[::1]:8080", kOK, kOK},
      {"127.0.0.1:65535", kOK, kOK},
      {"127.0.0.1:+443", kOK, kOK},
      {"127.0.0.1:0443", kOK, kOK},
      {"  127.0.0.1:17700 \t", kOK, kOK},
      // Unicode spaces are white space too (a no-break space pasted from a document).
      {"\xc2\xa0" "127.0.0.1:17700\xe3\x80\x80", kOK, kOK},
      {"fe80::1%em0", SplitFailure(f, "fe80::1%em0", "too many colons in address"),
       SplitFailure(f, "fe80::1%em0", "too many colons in address")},
      // A zoned address is not an IP address to the rule; it passes as a name.
      {"[::%em0]:80", kOK, kOK},
      {"0.0.0.0:8080", Unspecified(f, "0.0.0.0:8080", "0.0.0.0"), kOK},
      {"[::]:8080", Unspecified(f, "[::]:8080", "::"), kOK},
      {"[0:0:0:0:0:0:0:0]:8080", Unspecified(f, "[0:0:0:0:0:0:0:0]:8080", "0:0:0:0:0:0:0:0"), kOK},
      {"[::ffff:0.0.0.0]:8080", Unspecified(f, "[::ffff:0.0.0.0]:8080", "::ffff:0.0.0.0"), kOK},
      {" 0.0.0.0:8080", Unspecified(f, " 0.0.0.0:8080", "0.0.0.0"), kOK},
      // Not a valid IPv4 spelling, so a (doomed, but unresolved) host name.
      {"00.0.0.0:8080", kOK, kOK},
      {":8080", NoHost(f, ":8080"), kOK},
      {"[]:8080", NoHost(f, "[]:8080"), kOK},
      {"127.0.0.1", SplitFailure(f, "127.0.0.1", "missing port in address"),
       SplitFailure(f, "127.0.0.1", "missing port in address")},
      {" 127.0.0.1 ", SplitFailure(f, "127.0.0.1", "missing port in address"),
       SplitFailure(f, "127.0.0.1", "missing port in address")},
      {"", SplitFailure(f, "", "missing port in address"), SplitFailure(f, "", "missing port in address")},
      {"::1:80", SplitFailure(f, "::1:80", "too many colons in address"),
       SplitFailure(f, "::1:80", "too many colons in address")},
      {"[::1]", SplitFailure(f, "[::1]", "missing port in address"), SplitFailure(f, "[::1]", "missing port in address")},
      {"[::1]x:80", SplitFailure(f, "[::1]x:80", "missing port in address"),
       SplitFailure(f, "[::1]x:80", "missing port in address")},
      {"[::1]:80:90", SplitFailure(f, "[::1]:80:90", "too many colons in address"),
       SplitFailure(f, "[::1]:80:90", "too many colons in address")},
      {"[::1:80", SplitFailure(f, "[::1:80", "missing ']' in address"),
       SplitFailure(f, "[::1:80", "missing ']' in address")},
      {"a[b:80", SplitFailure(f, "a[b:80", "unexpected '[' in address"),
       SplitFailure(f, "a[b:80", "unexpected '[' in address")},
      {"a]b:80", SplitFailure(f, "a]b:80", "unexpected ']' in address"),
       SplitFailure(f, "a]b:80", "unexpected ']' in address")},
      {"127.0.0.1:", NoPort(f, "\"127.0.0.1:\""), NoPort(f, "\"127.0.0.1:\"")},
      {" 127.0.0.1: ", NoPort(f, "\" 127.0.0.1: \""), NoPort(f, "\" 127.0.0.1: \"")},
      // The port comes before the host: an empty host with a bad port names the port.
      {":0", BadPort(f, "\":0\"", "0"), BadPort(f, "\":0\"", "0")},
      {"127.0.0.1:0", BadPort(f, "\"127.0.0.1:0\"", "0"), BadPort(f, "\"127.0.0.1:0\"", "0")},
      {"127.0.0.1:65536", BadPort(f, "\"127.0.0.1:65536\"", "65536"), BadPort(f, "\"127.0.0.1:65536\"", "65536")},
      {"127.0.0.1:http", BadPort(f, "\"127.0.0.1:http\"", "http"), BadPort(f, "\"127.0.0.1:http\"", "http")},
      {"127.0.0.1:-1", BadPort(f, "\"127.0.0.1:-1\"", "-1"), BadPort(f, "\"127.0.0.1:-1\"", "-1")},
      {"127.0.0.1:+", BadPort(f, "\"127.0.0.1:+\"", "+"), BadPort(f, "\"127.0.0.1:+\"", "+")},
      {"127.0.0.1:99999999999999999999", BadPort(f, "\"127.0.0.1:99999999999999999999\"", "99999999999999999999"),
       BadPort(f, "\"127.0.0.1:99999999999999999999\"", "99999999999999999999")},
      {"\t127.0.0.1:http\n", BadPort(f, "\"\\t127.0.0.1:http\\n\"", "http"),
       BadPort(f, "\"\\t127.0.0.1:http\\n\"", "http")},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // address tells which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(Text(ValidateDialTarget(f, c.address)), c.dial) << "dial " << c.address;
    EXPECT_EQ(Text(ValidateBindAddress(f, c.address)), c.bind) << "bind " << c.address;
  }
}

// The brackets are removed but the zone after the percent sign stays in the host. A lone ":"
// splits successfully into two empty parts, because refusing empty parts is left to the
// validators.
TEST(AddrPolicyTest, SplitHostPortKeepsBothParts) {
  auto hp = SplitHostPort("[fe80::1%em0]:17700");
  ASSERT_TRUE(hp.ok()) << hp.error().message();
  EXPECT_EQ(hp->host, "fe80::1%em0");
  EXPECT_EQ(hp->port, "17700");
  auto empty = SplitHostPort(":");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->host, "");
  EXPECT_EQ(empty->port, "");
}

// The two loopback questions differ only in names: an IP literal is judged by how the kernel
// routes it (IPv4-mapped 127/8 included), and only the dial check counts "localhost".
TEST(AddrPolicyTest, LoopbackIPAndHost) {
  // Hides the outer Case inside this test. The ip field has three states: true, false, and no
  // value for text that is not an IP literal.
  struct Case {
    const char* host;
    std::optional<bool> ip;
    bool host_check;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},          {"127.255.0.9", true, true},    {"::1", true, true},
      {"::ffff:127.0.0.1", true, true},   {"::ffff:10.0.0.1", false, false}, {"10.0.0.1", false, false},
      {"128.0.0.1", false, false},        {"::2", false, false},          {"localhost", std::nullopt, true},
      {"LocalHost", std::nullopt, true},  {"localhost.example", std::nullopt, false},
      {"comb-a", std::nullopt, false},    {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The comparison tells an empty optional from false, so answering false for a name such as
    // "comb-a" would fail here.
    EXPECT_EQ(IsLoopbackIP(c.host), c.ip) << c.host;
    EXPECT_EQ(IsLoopbackHost(c.host), c.host_check) << c.host;
  }
  EXPECT_EQ(JoinHostPort("::1", "17600"), "[::1]:17600");
  EXPECT_EQ(JoinHostPort("comb-a", "17700"), "comb-a:17700");
}

}  // namespace
}  // namespace varnel::addrpolicy
