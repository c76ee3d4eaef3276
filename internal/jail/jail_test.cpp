/*
 * Pins down how Manager turns jail requests into jail, jls and jexec command lines and how it
 * reads the answers. Where a scripted runner is used, Expect lists commands with their replies,
 * Manager reaches it through ExecCommandRunner, and a command with no expectation comes back as an
 * error. The error tests rest on one distinction: a jail or interface that does not exist is an
 * answer, while a tool that cannot be found is a failure.
 */
#include "internal/jail/jail.h"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/text.h"

namespace varnel::jail {
namespace {

using core::Error;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class JailTest : public ::testing::Test {
 protected:
  // Builds a fresh Manager on each call, but all of them run through exec_, so expectations and
  // recorded calls gather in runner_ for the whole test.
  Manager M() { return Manager{"varnel-", &exec_, ""}; }
  core::ScriptedRunner runner_;
  ExecCommandRunner exec_{runner_};
  core::Context ctx_;
};

// A text can end in "not found" for two opposite reasons. Taking a missing tool for a missing jail
// would report a jail as gone when nothing had looked, so both predicates run over the same texts
// and no row expects them to hold together.
TEST(CommandMissingTest, TheToolsOwnAbsenceIsNeverAMissingObject) {
  struct Case {
    std::string text;
    bool missing;
    bool jlsNotFound;
    bool ifconfigNotFound;
  };
  const Case cases[] = {
      {"jls -j varnel-a -n name: jls: jail \"varnel-a\" not found", false, true, false},
      {"jls -j varnel-a -n name: exec: \"jls\": executable file not found in $PATH", true, false, false},
      {"jexec varnel-a ifconfig e0b: jexec: ifconfig: command not found", true, false, false},
      {"jexec varnel-a ifconfig e0b: sh: ifconfig: not found", true, false, false},
      {"jexec j x: /bin/tcsh: x: not found", true, false, false},
      {"jexec j x: bash: line 1: x: not found", true, false, false},
      {"jexec varnel-a ifconfig e0b: ifconfig: interface e0b does not exist", false, false, true},
      {"jls: exit status 1", false, false, false},
  };
  for (const auto& c : cases) {
    Error e = Error::New(c.text);
    EXPECT_EQ(commandMissing(e), c.missing) << c.text;
    EXPECT_EQ(notFound(e, "jls"), c.jlsNotFound) << c.text;
    // A missing jail counts for jexec as well as jls, although the first row's text names only
    // jls.
    EXPECT_EQ(notFound(e, "jexec"), c.jlsNotFound) << c.text;
    EXPECT_EQ(notFound(e, "ifconfig"), c.ifconfigNotFound) << c.text;
    EXPECT_FALSE(notFound(e, "route")) << c.text;
  }
  EXPECT_FALSE(commandMissing(Error()));
  EXPECT_FALSE(notFound(Error(), "jls"));
}

TEST_F(JailTest, CreateJailRunsJailWithTheNetworkOfTheConfig) {
  struct Case {
    Config cfg;
    std::string line;
  };
  const Case cases[] = {
      {{.Path = "/j/a", .Hostname = "a.example", .IPAddress = "10.0.0.5", .IPPrefixLen = 24},
       "jail -c name=varnel-a path=/j/a host.hostname=a.example ip4=inherit persist"},
      {{.Path = "/j/a"}, "jail -c name=varnel-a path=/j/a host.hostname= ip4=inherit persist"},
      {{.Path = "/j/a", .Hostname = "a", .VNET = true, .VNETInterface = "epair0b"},
       "jail -c name=varnel-a path=/j/a host.hostname=a vnet vnet.interface=epair0b persist"},
  };
  for (const auto& c : cases) {
    core::ScriptedRunner r;
    ExecCommandRunner exec(r);
    r.Expect(core::Split(c.line, " "));
    ASSERT_FALSE((Manager{"varnel-", &exec}.CreateJail(ctx_, "a", c.cfg))) << c.line;
    EXPECT_EQ(r.CallLines(), std::vector<std::string>{c.line});
  }
}

TEST_F(JailTest, CreateJailWithVNETAndDHCPStartsTheClientAndWithAnAddressSetsIt) {
  // The scripted answers lead up to the client's start: ifconfig finds epair0b inside the jail,
  // and ps lists just init, so no dhclient is running yet.
  runner_.Expect({"jail", "-c", "name=varnel-a", "path=/j", "host.hostname=", "vnet", "vnet.interface=epair0b", "persist"});
  runner_.Expect({"jexec", "varnel-a", "ifconfig", "epair0b"}, {0, "epair0b: flags=8843<UP> metric 0 mtu 1500\n", ""});
  runner_.Expect({"jexec", "varnel-a", "ps", "ax", "-ww", "-o", "pid=,args="}, {0, "1 /sbin/init\n", ""});
  runner_.Expect({"jexec", "varnel-a", "dhclient", "epair0b"});
  ASSERT_FALSE(M().CreateJail(ctx_, "a", {.Path = "/j", .VNET = true, .VNETInterface = "epair0b", .DHCP = true}));
  EXPECT_THAT(runner_.Unused(), IsEmpty());

  core::ScriptedRunner r;
  ExecCommandRunner exec(r);
  // "*" accepts whatever arguments follow. The ifconfig answer carries no inet line and netstat
  // prints no routes, so both the address and the default route have to be set.
  r.Expect({"jail", "*"});
  r.Expect({"jexec", "varnel-b", "ifconfig", "epair1b"}, {0, "epair1b: flags=8843<UP> metric 0 mtu 1500\n", ""});
  r.Expect({"jexec", "varnel-b", "netstat", "-rn", "-f", "inet"}, {0, "", ""});
  r.Expect({"jexec", "varnel-b", "ifconfig", "epair1b", "inet", "10.0.0.5/24", "up"});
  r.Expect({"jexec", "varnel-b", "route", "add", "default", "10.0.0.1"});
  ASSERT_FALSE((Manager{"varnel-", &exec}.CreateJail(
      ctx_, "b",
      {.Path = "/j", .VNET = true, .VNETInterface = "epair1b", .IPAddress = "10.0.0.5", .IPPrefixLen = 24,
       .Gateway = "10.0.0.1"})));
  EXPECT_THAT(r.Unused(), IsEmpty());
}

TEST_F(JailTest, BadInputIsRefusedBeforeAnyTool) {
  struct Case {
    std::string name;
    Config cfg;
    std::string want;
  };
  // Rows also fix which complaint wins: the one with both DHCP and an address gives no prefix
  // length, yet the message is about the conflict.
  const Case cases[] = {
      {"", {.Path = "/j"}, "jail: name must not be empty"},
      {"a.b", {.Path = "/j"}, "jail: invalid name \"a.b\": only alphanumerics, '-', and '_' are allowed"},
      {"a b", {.Path = "/j"}, "jail: invalid name \"a b\": only alphanumerics, '-', and '_' are allowed"},
      {"\xc3\xa9", {.Path = "/j"}, "jail: invalid name \"\xc3\xa9\": only alphanumerics, '-', and '_' are allowed"},
      {"a", {}, "jail: Config.Path must be set"},
      {"a", {.Path = "/j", .VNET = true}, "jail: Config.VNETInterface must be set when VNET is true"},
      {"a", {.Path = "/j", .DHCP = true},
       "jail: Config.DHCP requires VNET: a jail sharing the host's network stack (ip4=inherit) has no interface of its "
       "own for a DHCP client to run on"},
      {"a", {.Path = "/j", .VNET = true, .VNETInterface = "e0", .IPAddress = "10.0.0.5", .DHCP = true},
       "jail: Config.DHCP and Config.IPAddress are mutually exclusive: Varnel cannot both assign 10.0.0.5 to e0 and "
       "let a DHCP client on it ask a server for one"},
      {"a", {.Path = "/j", .VNET = true, .VNETInterface = "e0", .IPAddress = "10.0.0.5", .IPPrefixLen = 33},
       "refusing to configure \"10.0.0.5\"/33 inside jail \"varnel-a\": not a usable IPv4 address"},
      {"a", {.Path = "/j", .VNET = true, .VNETInterface = "e0", .IPAddress = "fe80::1", .IPPrefixLen = 64},
       "refusing to configure \"fe80::1\"/64 inside jail \"varnel-a\": not a usable IPv4 address"},
      {"a", {.Path = "/j", .VNET = true, .VNETInterface = "e0", .IPAddress = "10.0.0.5", .IPPrefixLen = 24, .Gateway = "gw"},
       "refusing to configure default gateway \"gw\" inside jail \"varnel-a\": not a usable IPv4 address"},
  };
  for (const auto& c : cases) EXPECT_EQ(M().CreateJail(ctx_, c.name, c.cfg).message(), c.want);
  EXPECT_FALSE(M().RemoveJail(ctx_, "a/b").ok());
  EXPECT_FALSE(M().JailExists(ctx_, "").ok());
  EXPECT_FALSE(M().JailInfo(ctx_, "x y").ok());
  // The calls above share runner_, so one empty list covers them all. A bad address or gateway is
  // thus refused before the jail exists, leaving no half-configured jail behind.
  EXPECT_THAT(runner_.CallLines(), IsEmpty());
}

TEST_F(JailTest, JailExistsTellsAMissingJailFromAMissingTool) {
  runner_.Expect({"jls", "-j", "varnel-a", "-n", "name"}, {0, "name=varnel-a\n", ""});
  runner_.Expect({"jls", "-j", "varnel-b", "-n", "name"}, {1, "", "jls: jail \"varnel-b\" not found\n"});
  runner_.Expect({"jls", "-j", "varnel-c", "-n", "name"}, {127, "", "sh: jls: not found\n"});
  runner_.Expect({"jls", "-j", "varnel-d", "-n", "name"}, {1, "", "jls: unknown parameter: name\n"});
  // Jail b must yield a plain false inside a good Result. For c and d jls gave no verdict on the
  // jail, so the failure has to surface as an error.
  EXPECT_TRUE(*M().JailExists(ctx_, "a"));
  EXPECT_FALSE(*M().JailExists(ctx_, "b"));
  EXPECT_EQ(M().JailExists(ctx_, "c").error().message(), "jls -j varnel-c -n name: sh: jls: not found");
  EXPECT_EQ(M().JailExists(ctx_, "d").error().message(), "jls -j varnel-d -n name: jls: unknown parameter: name");
}

TEST(JailExistsProcessTest, JlsAbsentFromThePathIsAnErrorNotFalse) {
  const char* old = std::getenv("PATH");
  // Copied before setenv runs, since the pointer from getenv may not stay valid afterwards.
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-varnel-path", 1);
  auto r = Manager{"varnel-"}.JailExists(core::Context(), "a");
  ::setenv("PATH", saved.c_str(), 1);
  // Checked once PATH is back, because a failing ASSERT leaves the test at once and would keep the
  // bogus path for later tests.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "jls -j varnel-a -n name: exec: \"jls\": executable file not found in $PATH");
}

TEST_F(JailTest, JailInfoReadsTheKeyValuesAndNeedsAJid) {
  // The doubled quotes around a.example must both come off. In the next two answers jid is absent,
  // which reads as an empty string, or not a number; both fail in the same parse.
  runner_.Expect({"jls", "-j", "varnel-a", "-n", "name", "path", "host.hostname", "jid"},
                 {0, "name=varnel-a path=\"/j/a\" host.hostname=\"\"a.example\"\" jid=7\n", ""});
  runner_.Expect({"jls", "-j", "varnel-b", "*"}, {0, "name=varnel-b path=/j/b\n", ""});
  runner_.Expect({"jls", "-j", "varnel-c", "*"}, {0, "jid=seven name=other-c\r\n", ""});
  auto a = M().JailInfo(ctx_, "a");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->Name, "a");
  EXPECT_EQ(a->JID, 7);
  EXPECT_EQ(a->Path, "/j/a");
  EXPECT_EQ(a->Hostname, "a.example");
  EXPECT_EQ(M().JailInfo(ctx_, "b").error().message(),
            "jail: parsing jid from jls output \"name=varnel-b path=/j/b\": \"\" is not a decimal number");
  EXPECT_EQ(M().JailInfo(ctx_, "c").error().message(),
            "jail: parsing jid from jls output \"jid=seven name=other-c\": \"seven\" is not a decimal number");
}

TEST_F(JailTest, ListJailsKeepsThePrefixedNamesInOutputOrder) {
  // The trailing true lets this one expectation answer both listings below.
  runner_.Expect({"jls", "-n", "name"},
                 {0, "name=varnel-a\nname=other\n  name=\"varnel-b\"  \njid=3\n\nname=\"\"\nname=varnel-\n", ""}, true);
  // The prefix drops "other" and the empty name, and varnel- itself becomes an empty string. With
  // an empty prefix nothing is cut, yet lines without name= still add no entry.
  EXPECT_THAT(*M().ListJails(ctx_), ElementsAre("a", "b", ""));
  EXPECT_THAT(*(Manager{"", &exec_}.ListJails(ctx_)), ElementsAre("varnel-a", "other", "varnel-b", "", "varnel-"));
  EXPECT_EQ(M().RemoveJail(ctx_, "a").message(), "jail -r varnel-a: unexpected command: jail -r varnel-a");
}

TEST(ReadKeyValuesTest, QuotesAreStrippedAtBothEndsAndALaterKeyWins) {
  // A repeated key keeps its first position but takes the last value, so a comes first with 2.
  // Quotes go only from the ends, turning "in"side" into in"side; plain has no equals sign and is
  // dropped.
  auto kv = ReadKeyValues("a=1 b=\"x\" c=\"\"\"y\"\"\" plain d= e=\"in\"side\" a=2 =v");
  std::vector<std::pair<std::string, std::string>> want = {{"a", "2"},         {"b", "x"}, {"c", "y"}, {"d", ""},
                                                            {"e", "in\"side"}, {"", "v"}};
  EXPECT_EQ(kv, want);
}

}  // namespace
}  // namespace varnel::jail
