/*
 * Checks the interface views mostly on fixed input. The parser gets ifconfig text directly,
 * BridgeMembers gets a scripted runner that stands in for the real command, and FromTable gets
 * hand-written rows. The last test alone reads the real interface table, so it depends on the
 * machine it runs on.
 */
#include "internal/netif/netif.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnel::netif {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// FreeBSD 14's ifconfig for a bridge in a second group, with an em1 block after it.
constexpr char kBridge[] =
    "bridge0: flags=1008843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST,LOWER_UP> metric 0 mtu 1500\n"
    "\toptions=0\n"
    "\tether 58:9c:fc:10:ff:c4\n"
    "\tinet 10.10.0.1 netmask 0xffffff00 broadcast 10.10.0.255\n"
    "\tid 00:00:00:00:00:00 priority 32768 hellotime 2 fwddelay 15\n"
    "\tmaxage 20 holdcnt 6 proto rstp maxaddr 2000 timeout 1200\n"
    "\troot id 00:00:00:00:00:00 priority 32768 ifcost 0 port 0\n"
    "\tmember: tap3 flags=143<LEARNING,DISCOVER,AUTOEDGE,AUTOPTP>\n"
    "\t        ifmaxaddr 0 port 4 priority 128 path cost 2000000\n"
    "\tmember: em1 flags=143<LEARNING,DISCOVER,AUTOEDGE,AUTOPTP>\n"
    "\t        ifmaxaddr 0 port 2 priority 128 path cost 20000\n"
    "\tgroups: bridge vanet\n"
    "\tnd6 options=9<PERFORMNUD,IFDISABLED>\n"
    "em1: flags=8863<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
    "\tether 58:9c:fc:00:00:01\n"
    "\tmedia: Ethernet autoselect (1000baseT <full-duplex>)\n";

TEST(ParseBridgeMembersTest, BlocksAreReadByTheirExactName) {
  struct Case {
    std::string output, name;
    std::vector<std::string> members;
    bool bridge;
  };
  const std::string header = "bridge0: flags=8843<UP> metric 0 mtu 1500\n";
  // The cases vary what decides the answer: "groups:" before or after the members, groups split by
  // blanks or commas, carriage returns at line ends, and words that merely contain "bridge".
  // Without the group, member lines are ignored, and a "member:" line without a name adds nothing.
  // In the full sample, em1 is both a member of bridge0 and the head of its own block, so each
  // name must be read from its own block.
  const Case cases[] = {
      {kBridge, "bridge0", {"em1", "tap3"}, true},
      {kBridge, "em1", {}, false},
      {header + "\tmember: em1 flags=143<>\n\tmember: tap3 flags=143<>\n\tgroups: bridge\n", "bridge0", {"em1", "tap3"}, true},
      {header + "\tgroups: vanet,bridge\n\tmember: tap1 flags=1\n", "bridge0", {"tap1"}, true},
      {header + "\tgroups: vanet, bridge\r\n\tmember: tap1 flags=1\r\n", "bridge0", {"tap1"}, true},
      {header + "\tgroups: bridges notbridge\n\tmember: tap1 flags=1\n", "bridge0", {}, false},
      {header + "\tmember: tap1 flags=1\n", "bridge0", {}, false},
      {header + "\tgroups: bridge\n\tmember:\n\tmember: x\n", "bridge0", {"x"}, true},
      {header, "bridge0", {}, false},
  };
  for (const auto& c : cases) {
    auto r = ParseBridgeMembers(c.output, c.name);
    // An interface that is not a bridge must still parse without an error.
    ASSERT_TRUE(r.ok()) << c.output << r.error().message();
    EXPECT_EQ(r->members, c.members) << c.output;
    EXPECT_EQ(r->isBridge, c.bridge) << c.output;
  }
}

TEST(ParseBridgeMembersTest, OutputWithoutTheAskedBlockIsUnrecognized) {
  const std::string onlyEm10 = "em10: flags=8863<UP> metric 0 mtu 1500\n\tgroups: bridge\n";
  // Each output lacks a valid header for the name: em10 only begins with em1, and tap3 occurs only
  // as a member. The others have no colon, a leading blank, no "flags=" after the colon or nothing
  // before it. The last is one very long line without a colon.
  for (const auto& [out, name] : std::vector<std::pair<std::string, std::string>>{
           {onlyEm10, "em1"},
           {kBridge, "tap3"},  // only a member line names it
           {"", "em1"},
           {"em1 flags=8863<UP>\n", "em1"},
           {" em1: flags=8863<UP>\n", "em1"},
           {"em1: up\n", "em1"},
           {":em1: flags=1\n", "em1"},
           {std::string(200000, 'x') + "\r\n", "em1"}}) {
    auto r = ParseBridgeMembers(out, name);
    ASSERT_FALSE(r.ok()) << out;
    // Both the identity and the text are checked, since callers may match the sentinel while
    // people read the message.
    EXPECT_TRUE(core::Is(r.error(), ErrUnrecognizedOutput()));
    EXPECT_EQ(r.error().message(), "netif: ifconfig(8) output did not contain a block for the interface asked about");
  }
}

TEST(BridgeMembersTest, RunsIfconfigWithTheNameAndPassesItsFailureOn) {
  core::ScriptedRunner r;
  core::Context ctx;
  EXPECT_TRUE(core::Is(BridgeMembers(r, ctx, "").error(), ErrNoInterfaceName()));
  EXPECT_EQ(BridgeMembers(r, ctx, "").error().message(), "netif: no interface name given");
  // Checked before any command is scripted: the two calls with an empty name must not have reached
  // the runner.
  EXPECT_THAT(r.CallLines(), IsEmpty());
  // Each script entry gives the exit code, the standard output and the standard error. The em1 run
  // succeeds with a block for em10, so the parser's refusal has to come through and not a run
  // failure.
  r.Expect({"ifconfig", "em1"}, {0, "em10: flags=8863<UP> metric 0 mtu 1500\n", ""});
  r.Expect({"ifconfig", "bridge0"}, {0, kBridge, ""});
  r.Expect({"ifconfig", "em9"}, {1, "", "ifconfig: interface em9 does not exist\n"});
  EXPECT_EQ(BridgeMembers(r, ctx, "em1").error().message(),
            "netif: ifconfig(8) output did not contain a block for the interface asked about");
  EXPECT_THAT(BridgeMembers(r, ctx, "bridge0")->members, ElementsAre("em1", "tap3"));
  // The message starts with the command line and ends without the newline that the tool printed.
  EXPECT_EQ(BridgeMembers(r, ctx, "em9").error().message(), "ifconfig em9: ifconfig: interface em9 does not exist");
}

TEST(ListTest, TheTableBecomesSortedInterfacesWithCIDRAddresses) {
  // The rows of em0 are split by one for bridge0, so merging must go by name and not by
  // neighbouring rows. Seven rows give four interfaces.
  auto got = FromTable({{"em0", true, "", -1},
                        {"em0", true, "192.168.1.10", 24},
                        {"bridge0", false, "", -1},
                        {"em0", true, "10.0.0.2", 8},
                        {"em0", true, "fe80::1", 64},
                        {"lo0", true, "127.0.0.1", 8},
                        {"Em0", true, "", -1}});
  ASSERT_EQ(got.size(), 4u);
  // Byte order puts capitals before small letters, so Em0 comes before bridge0 and is a different
  // interface from em0.
  EXPECT_EQ(got[0].Name, "Em0");
  EXPECT_EQ(got[1].Name, "bridge0");
  EXPECT_FALSE(got[1].Up);
  EXPECT_THAT(got[1].Addresses, IsEmpty());
  EXPECT_EQ(got[2].Name, "em0");
  EXPECT_TRUE(got[2].Up);
  // The order is that of the text, not of the numbers: "10." comes before "192" because 0 is less
  // than 9 in the second place, and "fe80" follows the digits. The first em0 row has no address
  // and adds nothing here.
  EXPECT_THAT(got[2].Addresses, ElementsAre("10.0.0.2/8", "192.168.1.10/24", "fe80::1/64"));
}

TEST(ListTest, TheHostsOwnTableHoldsTheLoopback) {
  auto got = List();
  ASSERT_TRUE(got.ok()) << got.error().message();
  bool loopback = false;
  for (size_t i = 0; i < got->size(); ++i) {
    if (i > 0) {
      // Strictly less, so this proves both the sorting and that no name occurs twice.
      EXPECT_LT((*got)[i - 1].Name, (*got)[i].Name);
    }
    for (const auto& a : (*got)[i].Addresses) loopback = loopback || a == "127.0.0.1/8";
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace varnel::netif
