/*
 * Checks the text parsers on literal tool output, and the in-jail operations against scripted
 * jexec replies. In the second group a Manager calls through ExecCommandRunner into a
 * core::ScriptedRunner, which answers from the expectations set beforehand and records the command
 * lines. A test first scripts the observations (ifconfig, then netstat or ps), then the changing
 * commands, and compares the calls made or the full error text. Error texts are compared whole, so
 * rewording a message in the driver means changing it here too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/text.h"
#include "internal/jail/jail.h"

namespace varnel::jail {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(NetParseTest, Masks) {
  const std::pair<std::string, int> cases[] = {
      {"0xffffff00", 24}, {"ffffff00", 24},   {"255.255.255.0", 24}, {"0xff.0xff.0xff.0x00", 24},
      {"0xffffff", -1},   {"255.0.255.0", -1}, {"0x00000000", 0},     {"0xffffffff", 32},
      {" 0Xfffffffc ", 30}, {"", -1},          {"0x", -1},           {"0x1ffffffff", -1},
      {"0xff.0xff.0xff", -1}, {"0xff.0xfff.0xff.0", -1}, {"255.255.255.256", -1}, {"zz", -1},
      {"255.255.255.00", -1}, {"::ffff:255.255.0.0", 16},
  };
  for (const auto& [mask, want] : cases) EXPECT_EQ(netmaskPrefixLen(mask), want) << mask;
}

TEST(NetParseTest, CanonicalIPTakesIPv4AndItsMappedForm) {
  EXPECT_EQ(*canonicalIP(""), "");
  EXPECT_EQ(*canonicalIP("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(*canonicalIP("::ffff:10.0.0.1"), "10.0.0.1");
  // The same address with its last 32 bits in hex: a00 and 1 are the bytes 10, 0, 0, 1.
  EXPECT_EQ(*canonicalIP("::FFFF:a00:1"), "10.0.0.1");
  for (std::string bad : {"fe80::1", "10.0.0.01", "10.0.0", "10.0.0.1 ", "localhost", "1.2.3.4%em0", "::ffff:1.2.3.4%e"}) {
    EXPECT_EQ(canonicalIP(bad).error().message(), core::Quote(bad) + " is not an IPv4 address");
  }
  // 32 is the largest length allowed; the next two lines step just outside the range at either
  // end.
  EXPECT_TRUE(canonicalAddress("::ffff:10.0.0.1", 32).usable);
  EXPECT_FALSE(canonicalAddress("10.0.0.1", 33).usable);
  EXPECT_FALSE(canonicalAddress("10.0.0.1", -1).usable);
}

TEST(NetParseTest, IfconfigInetLines) {
  struct Case {
    std::string fields;
    std::string want;  // "" : dropped
  };
  // Covers where the length comes from: a slash, a netmask word or "netmask=". With both a slash
  // and a netmask the netmask decides, hence /16 in the fourth row; with neither, the line is
  // dropped.
  const Case cases[] = {
      {"inet 10.0.0.5 netmask 0xffffff00 broadcast 10.0.0.255", "10.0.0.5/24"},
      {"inet 10.0.0.5/24", "10.0.0.5/24"},
      {"inet 10.0.0.5", ""},
      {"inet 10.0.0.5/24 netmask 0xffff0000", "10.0.0.5/16"},
      {"inet 10.0.0.5 netmask=255.255.255.252", "10.0.0.5/30"},
      {"inet 10.0.0.5 netmask", ""},
      {"inet 10.0.0.5 netmask 0xff00ff00", ""},
      {"inet 10.0.0.5/33", ""},
      {"inet 10.0.0.5/x", ""},
      {"inet fe80::1/64", ""},
      {"inet ::ffff:10.0.0.9/8", "10.0.0.9/8"},
  };
  for (const auto& c : cases) {
    auto a = addressFromFields(core::Fields(c.fields));
    EXPECT_EQ(a.usable ? a.ip + "/" + std::to_string(a.prefixLen) : "", c.want) << c.fields;
  }
  // Mixes lines that must be passed over (the header, options, ether, inet6, an unindented inet
  // line, an inet without an address) with three valid ones. The last valid line has 100000 blanks
  // of indentation, so the depth of indentation must not matter.
  auto got = parseIfconfigAddresses(
      "epair0b: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
      "\toptions=8<VLAN_MTU>\n"
      "\tether 02:4a:1c:00:00:0b\n"
      "\tinet 10.0.0.7 netmask 0xffffff00 broadcast 10.0.0.255\r\n"
      "\tinet6 fe80::1%epair0b prefixlen 64 scopeid 0x2\n"
      "inet 10.9.9.9/24\n"
      "\tinet 192.168.5.2 netmask 0xfffffffc broadcast 192.168.5.3\n"
      "\tinet\n" +
      std::string(100000, ' ') + "inet 10.1.1.1/8\n");
  // The order of ifconfig's output is kept, which in turn sets the order in which EnsureAddressing
  // removes addresses.
  EXPECT_THAT(got, ElementsAre(Address{"10.0.0.7", 24}, Address{"192.168.5.2", 30}, Address{"10.1.1.1", 8}));
}

TEST(NetParseTest, NetstatDefaultRouteSkipsLinksAndIPv6) {
  EXPECT_EQ(parseNetstatDefaultRoute("Routing tables\n\nInternet:\nDestination        Gateway            Flags     Netif Expire\n"
                                     "default            link#2             US      epair0b\n"
                                     "default            fe80::1%em0        UGS     em0\n"
                                     "0.0.0.0/0          10.0.0.1           UGS     epair0b\n"
                                     "default            10.0.0.9           UGS     epair0b\n"),
            "10.0.0.1");
  EXPECT_EQ(parseNetstatDefaultRoute("Destination Gateway\n127.0.0.1 link#1 UH lo0\n"), "");
  // A "default" line without a gateway has a single field and is skipped, and the carriage return
  // must not stick to the address.
  EXPECT_EQ(parseNetstatDefaultRoute("default\r\ndefault 10.0.0.2\r\n"), "10.0.0.2");
}

TEST(NetParseTest, DHCPClientsCountTheStartedAndTheRetitledForm) {
  const std::string ps =
      "    1 /sbin/init\n"
      " 4242 /sbin/dhclient -b epair0b\n"
      " 4250 dhclient: epair1b [priv] (dhclient)\n"
      " 4251 dhclient: epair1b (dhclient)\n"
      " 4300 /usr/local/sbin/mydhcp epair2b\n"
      " 4400 dhclient -b\n"
      " x500 dhclient epair3b\n"
      " 4600 dhclientx epair4b\n"
      " 4700 dhclient\n";
  // epair1b appears twice because the client shows up as two processes. The dropped lines have
  // only an option (4400), a pid that is no number (x500), a longer program name (dhclientx) or no
  // argument (4700).
  EXPECT_THAT(parseDHCPClients(ps, "dhclient"), ElementsAre("epair0b", "epair1b", "epair1b"));
  EXPECT_THAT(parseDHCPClients(ps, "mydhcp"), ElementsAre("epair2b"));
  EXPECT_EQ((Manager{.DHCPClient = "/sbin/dhclient"}).dhcpClient(), "dhclient");
  EXPECT_EQ((Manager{.DHCPClient = "/usr/local/sbin/dhcpcd//"}).dhcpClient(), "dhcpcd");
  // A path of slashes alone keeps one slash and does not become empty.
  EXPECT_EQ((Manager{.DHCPClient = "///"}).dhcpClient(), "/");
  EXPECT_EQ(Manager{}.dhcpClient(), "dhclient");
}

// Uses one jail, varnel-a, with one interface, epair0b. Ifconfig and Netstat script the two
// observations that EnsureAddressing makes, in that order; Ensure then runs it.
class JailNetTest : public ::testing::Test {
 public:
  // The base class declares this pure virtual, so without an override the fixture could not be
  // created as a local variable.
  void TestBody() override {}  // a fresh fixture per table row
  // body holds the lines below the header. They need a leading tab, or the parser ignores them.
  void Ifconfig(const std::string& body) {
    r_.Expect({"jexec", "varnel-a", "ifconfig", "epair0b"},
              {0, "epair0b: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n" + body, ""});
  }
  // An empty gateway scripts a routing table without any default line.
  void Netstat(const std::string& gateway) {
    r_.Expect({"jexec", "varnel-a", "netstat", "-rn", "-f", "inet"},
              {0, "Internet:\nDestination Gateway Flags Netif\n" +
                      (gateway.empty() ? std::string() : "default " + gateway + " UGS epair0b\n"),
               ""});
  }
  core::Error Ensure(const std::string& ip, int64_t len, const std::string& gw) {
    return m_.EnsureAddressing(ctx_, "varnel-a", "epair0b", {ip, len}, gw);
  }
  std::vector<std::string> After2() {  // the calls after the two observations
    auto calls = r_.CallLines();
    // The min keeps the start iterator within the list when a test stops after fewer than two
    // calls.
    return std::vector<std::string>(calls.begin() + std::min<size_t>(2, calls.size()), calls.end());
  }

  // The declaration order matters: exec_ refers to r_ and m_ points to exec_, and members are
  // constructed in this order.
  core::ScriptedRunner r_;
  ExecCommandRunner exec_{r_};
  Manager m_{"varnel-", &exec_, ""};
  core::Context ctx_;
};

TEST_F(JailNetTest, OtherAddressesGoFirstThenTheWantedOneThenTheRoute) {
  Ifconfig("\tinet 10.0.0.9 netmask 0xffffff00\n\tinet 10.0.0.5 netmask 0xffff0000\n");
  Netstat("10.0.0.254");
  // One repeated expectation answers all the changing commands with success; the recorded call
  // list below checks what they were.
  r_.Expect({"jexec", "*"}, {}, true);
  ASSERT_FALSE(Ensure("10.0.0.5", 24, "10.0.0.1"));
  EXPECT_THAT(After2(), ElementsAre("jexec varnel-a ifconfig epair0b inet 10.0.0.9 delete",
                                    "jexec varnel-a ifconfig epair0b inet 10.0.0.5 delete",
                                    "jexec varnel-a ifconfig epair0b inet 10.0.0.5/24 up",
                                    "jexec varnel-a route delete default",
                                    "jexec varnel-a route add default 10.0.0.1"));
}

TEST_F(JailNetTest, TheWantedAddressStaysAndASameOrEmptyGatewayLeavesTheRoutes) {
  struct Case {
    std::string gw, route;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", {"jexec varnel-a ifconfig epair0b inet 10.0.0.9 delete"}},
      {"::ffff:10.0.0.1", "10.0.0.1", {"jexec varnel-a ifconfig epair0b inet 10.0.0.9 delete"}},
      {"", "10.0.0.77", {"jexec varnel-a ifconfig epair0b inet 10.0.0.9 delete"}},
      {"10.0.0.1", "", {"jexec varnel-a ifconfig epair0b inet 10.0.0.9 delete", "jexec varnel-a route add default 10.0.0.1"}},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so that neither expectations nor recorded calls carry over from
    // the previous one.
    JailNetTest t;
    t.Ifconfig("\tinet 10.0.0.5 netmask 0xffffff00\n\tinet 10.0.0.9 netmask 0xffffff00\n");
    t.Netstat(c.route);
    t.r_.Expect({"jexec", "*"}, {}, true);
    ASSERT_FALSE(t.Ensure("10.0.0.5", 24, c.gw)) << c.gw;
    EXPECT_EQ(t.After2(), c.after) << c.gw << " over " << c.route;
  }
}

TEST_F(JailNetTest, TheFirstFailedRemovalStopsAndLeavesTheRest) {
  Ifconfig("\tinet 10.0.0.8 netmask 0xffffff00\n\tinet 10.0.0.9 netmask 0xffffff00\n\tinet 10.0.0.10/24\n");
  Netstat("");
  // This failure means the address is already gone, so the loop goes on to 10.0.0.9.
  r_.Expect({"jexec", "varnel-a", "ifconfig", "epair0b", "inet", "10.0.0.8", "delete"},
            {1, "", "ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address\n"});
  r_.Expect({"jexec", "varnel-a", "ifconfig", "epair0b", "inet", "10.0.0.9", "delete"},
            {1, "", "ifconfig: ioctl (SIOCDIFADDR): Permission denied\n"});
  EXPECT_EQ(Ensure("10.0.0.5", 24, "").message(),
            "removing 10.0.0.9 from epair0b inside jail \"varnel-a\": jexec varnel-a ifconfig epair0b inet 10.0.0.9 "
            "delete: ifconfig: ioctl (SIOCDIFADDR): Permission denied");
  EXPECT_EQ(After2().size(), 2u);
}

TEST_F(JailNetTest, RouteAndAddressFailuresCarryTheirStep) {
  Ifconfig("");
  Netstat("10.0.0.254");
  r_.Expect({"jexec", "varnel-a", "ifconfig", "epair0b", "inet", "10.0.0.5/24", "up"});
  // "not in table" counts as done, so the run reaches the add, and that step's failure is the one
  // returned.
  r_.Expect({"jexec", "varnel-a", "route", "delete", "default"}, {1, "", "route: route has not been found: not in table\n"});
  r_.Expect({"jexec", "varnel-a", "route", "add", "default", "10.0.0.1"}, {1, "", "route: writing to routing socket: File exists\n"});
  EXPECT_EQ(Ensure("10.0.0.5", 24, "10.0.0.1").message(),
            "setting default route 10.0.0.1 inside jail \"varnel-a\": jexec varnel-a route add default 10.0.0.1: route: "
            "writing to routing socket: File exists");
  core::ScriptedRunner r;
  ExecCommandRunner exec(r);
  Manager m{"varnel-", &exec};
  r.Expect({"jexec", "j", "ifconfig", "e", "inet", "10.0.0.5/24", "up"}, {1, "", "ifconfig: bad\n"});
  // Without the words "not in table" the same command's failure is reported, as the last check
  // shows.
  r.Expect({"jexec", "j", "route", "delete", "default"}, {1, "", "route: no\n"});
  EXPECT_EQ(m.SetAddress(ctx_, "j", "e", {"10.0.0.5", 24}).message(),
            "assigning 10.0.0.5/24 to e inside jail \"j\": jexec j ifconfig e inet 10.0.0.5/24 up: ifconfig: bad");
  EXPECT_EQ(m.DeleteDefaultRoute(ctx_, "j").message(),
            "removing default route inside jail \"j\": jexec j route delete default: route: no");
}

TEST_F(JailNetTest, BadAddressesAreRefusedBeforeAnyCommand) {
  EXPECT_EQ(Ensure("10.0.0.5", 33, "").message(),
            "refusing to configure \"10.0.0.5\"/33 inside jail \"varnel-a\": not a usable IPv4 address");
  EXPECT_EQ(Ensure("10.0.0.5", -1, "").message(),
            "refusing to configure \"10.0.0.5\"/-1 inside jail \"varnel-a\": not a usable IPv4 address");
  // An empty address passes canonicalIP, so this pins the separate check in EnsureAddressing.
  EXPECT_EQ(Ensure("", 24, "").message(), "refusing to configure \"\"/24 inside jail \"varnel-a\": not a usable IPv4 address");
  // The address is good here, yet nothing may run: the gateway is checked before the address is
  // applied.
  EXPECT_EQ(Ensure("10.0.0.5", 24, "fe80::1").message(),
            "refusing to configure default gateway \"fe80::1\" inside jail \"varnel-a\": not a usable IPv4 address");
  EXPECT_THAT(r_.CallLines(), IsEmpty());
}

TEST_F(JailNetTest, AMissingInterfaceIsAbsentAndEnsuringOnItSaysRestart) {
  // Repeated because four operations below ask for the interface. No netstat or ps reply is
  // scripted, since an absent interface ends each of them after this command.
  r_.Expect({"jexec", "varnel-a", "ifconfig", "epair0b"}, {1, "", "ifconfig: interface epair0b does not exist\n"}, true);
  auto st = m_.ObserveNet(ctx_, "varnel-a", "epair0b");
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->InterfacePresent);
  const std::string restart =
      "interface epair0b is not present inside jail \"varnel-a\"; jail(8) cannot add a vnet interface to an "
      "already-running jail, so this jail must be restarted";
  EXPECT_EQ(Ensure("10.0.0.5", 24, "").message(), restart);
  EXPECT_EQ(m_.EnsureDHCP(ctx_, "varnel-a", "epair0b").message(), restart);
  EXPECT_FALSE(m_.ObserveDHCP(ctx_, "varnel-a", "epair0b")->InterfacePresent);
}

TEST_F(JailNetTest, AMissingJailIsErrJailNotFoundJoinedWithTheRunnersText) {
  // The complaint comes from jexec and not from ifconfig, which makes this a missing jail and not
  // a missing interface.
  r_.Expect({"jexec", "varnel-a", "ifconfig", "epair0b"}, {1, "", "jexec: jail \"varnel-a\" not found\n"}, true);
  const std::string failure = "jexec varnel-a ifconfig epair0b: jexec: jail \"varnel-a\" not found";
  for (const core::Error& e : {Ensure("10.0.0.5", 24, ""), m_.EnsureDHCP(ctx_, "varnel-a", "epair0b"),
                               m_.ObserveNet(ctx_, "varnel-a", "epair0b").error()}) {
    EXPECT_TRUE(core::Is(e, ErrJailNotFound())) << e.message();
    EXPECT_EQ(e.message(), "observing interface epair0b: jail not found\n" + failure);
  }
  core::ScriptedRunner r;
  ExecCommandRunner exec(r);
  Manager m{"varnel-", &exec};
  r.Expect({"jexec", "j", "ifconfig", "e"}, {0, "e: flags=1<UP> metric 0 mtu 1500\n", ""});
  // The jail answers ifconfig but is gone when netstat runs, so the sentinel has to come from the
  // second step too.
  r.Expect({"jexec", "j", "netstat", "*"}, {1, "", "jexec: jail \"j\" not found\n"});
  // jexec fails here for another reason, so the error must keep the ordinary text and not carry
  // ErrJailNotFound.
  r.Expect({"jexec", "k", "ifconfig", "e"}, {1, "", "jexec: jexec: execvp: ifconfig: Permission denied\n"});
  auto e = m.ObserveNet(ctx_, "j", "e").error();
  EXPECT_TRUE(core::Is(e, ErrJailNotFound()));
  EXPECT_EQ(e.message(), "reading routing table: jail not found\njexec j netstat -rn -f inet: jexec: jail \"j\" not found");
  e = m.ObserveNet(ctx_, "k", "e").error();
  EXPECT_FALSE(core::Is(e, ErrJailNotFound()));
  EXPECT_EQ(e.message(), "observing interface e inside jail \"k\": jexec k ifconfig e: jexec: jexec: execvp: ifconfig: "
                         "Permission denied");
}

TEST_F(JailNetTest, EnsureDHCPStartsOneClientByItsBaseName) {
  // Configured by full path, while the scripted command below is plain "dhclient": only the base
  // name goes into the jail.
  Manager m{"varnel-", &exec_, "/usr/local/sbin/dhclient"};
  Ifconfig("");
  r_.Expect({"jexec", "varnel-a", "ps", "ax", "-ww", "-o", "pid=,args="}, {0, "1 /sbin/init\n", ""});
  r_.Expect({"jexec", "varnel-a", "dhclient", "epair0b"});
  // From here on the replies serve the second EnsureDHCP call, where ps shows the client as
  // already running for epair0b.
  Ifconfig("\tinet 10.0.0.101 netmask 0xffffff00\n");
  r_.Expect({"jexec", "varnel-a", "ps", "ax", "-ww", "-o", "pid=,args="},
            {0, "1 /sbin/init\n77 dhclient: epair0b [priv] (dhclient)\n78 dhclient: epair0b (dhclient)\n", ""});
  ASSERT_FALSE(m.EnsureDHCP(ctx_, "varnel-a", "epair0b"));
  ASSERT_FALSE(m.EnsureDHCP(ctx_, "varnel-a", "epair0b"));
  EXPECT_THAT(r_.Unused(), IsEmpty());
  // ifconfig, ps and dhclient for the first call, then ifconfig and ps for the second, which
  // starts nothing.
  EXPECT_EQ(r_.CallLines().size(), 5u);

  core::ScriptedRunner r;
  ExecCommandRunner exec(r);
  r.Expect({"jexec", "j", "ifconfig", "e"}, {0, "e: flags=1<UP> metric 0 mtu 1500\n", ""}, true);
  // The two ps replies are used in order: the first call fails while listing, and the second sees
  // an empty list and goes on to start the client.
  r.Expect({"jexec", "j", "ps", "*"}, {1, "", "ps: no\n"});
  r.Expect({"jexec", "j", "ps", "*"}, {0, "", ""});
  r.Expect({"jexec", "j", "dhclient", "e"}, {1, "", "dhclient already running, pid: 9.\n"});
  // The empty prefix makes no difference here, as the in-jail operations use the jail name as
  // given.
  Manager mj{"", &exec};
  EXPECT_EQ(mj.EnsureDHCP(ctx_, "j", "e").message(),
            "listing processes inside jail \"j\" to see whether a DHCP client is running on e: jexec j ps ax -ww -o "
            "pid=,args=: ps: no");
  // The client's own "already running" message gets no special treatment; only the process list
  // decides that a client is there.
  EXPECT_EQ(mj.EnsureDHCP(ctx_, "j", "e").message(),
            "starting DHCP client dhclient on e inside jail \"j\": jexec j dhclient e: dhclient already running, pid: 9.");
}

}  // namespace
}  // namespace varnel::jail
