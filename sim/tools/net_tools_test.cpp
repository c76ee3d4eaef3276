// ifconfig, route and netstat over one host model: what each call changes, the next one sees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sim/tools/host.h"
#include "sim/tools/tooltest.h"

namespace varnel::sim {
namespace {

// Drives ifconfig, route and netstat as separate calls that share nothing but the saved host
// model, and compares their output with FreeBSD's text. Rows given to Check run in order, so each
// one sees the interfaces, addresses and routes left by those before it. Host loads the model
// afresh on each call, and Mac uses it to fill the expected blocks with the address the model
// holds. Mac dereferences the lookup unchecked, so the interface must exist when it is called.
class NetToolsTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // A fixed host, so the MAC addresses in the golden blocks do not depend on this machine.
    ASSERT_FALSE(SaveHost(env_, FreshHost("comb1")));
  }
  HostState Host() { return LoadHost(env_).value(); }
  std::string Mac(const std::string& name) { return Host().FindIfaceAnywhere(name)->mac; }
};

const std::string kEm0Options =
    "\toptions=4e504bb<RXCSUM,TXCSUM,VLAN_MTU,VLAN_HWTAGGING,JUMBO_MTU,VLAN_HWCSUM,LRO,VLAN_HWFILTER,VLAN_HWTSO,"
    "RXCSUM_IPV6,TXCSUM_IPV6,HWSTATS,MEXTPG>\n";

// Nothing here changes the model: the rows look or are refused. The flags are sums of the named
// bits, so 8843 is UP 1, BROADCAST 2, RUNNING 40, SIMPLEX 800 and MULTICAST 8000, all in hex.
TEST_F(NetToolsTest, SeededInterfacesInFreeBSDBlocks) {
  const std::string em0 = "em0: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n" + kEm0Options +
                          "\tether " + Mac("em0") +
                          "\n"
                          "\tinet 10.0.2.15 netmask 0xffffff00 broadcast 10.0.2.255\n"
                          "\tmedia: Ethernet autoselect (1000baseT <full-duplex>)\n"
                          "\tstatus: active\n"
                          "\tnd6 options=29<PERFORMNUD,IFDISABLED,AUTO_LINKLOCAL>\n";
  const std::string lo0 =
      "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> metric 0 mtu 16384\n"
      "\toptions=680003<RXCSUM,TXCSUM,LINKSTATE,RXCSUM_IPV6,TXCSUM_IPV6>\n"
      "\tinet 127.0.0.1 netmask 0xff000000\n"
      "\tgroups: lo\n"
      "\tnd6 options=21<PERFORMNUD,AUTO_LINKLOCAL>\n";
  // The two blocks joined must equal the full listing, which fixes the order as em0 before lo0.
  // The 22-character name fails on its length before any lookup, while "../em0" is short enough to
  // be looked up and not found.
  Check({
      {{"ifconfig", "em0"}, 0, em0, ""},
      {{"ifconfig"}, 0, em0 + lo0, ""},
      {{"ifconfig", "-a"}, 0, em0 + lo0, ""},
      {{"ifconfig", "-l"}, 0, "em0 lo0\n", ""},
      {{"ifconfig", "vlan5"}, 1, "", "ifconfig: interface vlan5 does not exist\n"},
      {{"ifconfig", "em1", "up"}, 1, "", "ifconfig: interface em1 does not exist\n"},
      {{"ifconfig", "-z"}, 1, "",
       "ifconfig: illegal option -- z\n"
       "usage: ifconfig [-j jail] [-f type:format] [-L] [-C] [-g groupname] interface address_family\n"
       "                [address [dest_address]] [parameters]\n"
       "       ifconfig [-j jail] interface create\n"
       "       ifconfig [-j jail] -a [-L] [-C] [-d] [-m] [-u] [-v] [address_family]\n"
       "       ifconfig [-j jail] -l [-d] [-u] [address_family]\n"
       "       ifconfig [-j jail] [-L] [-C] [-d] [-m] [-u] [-v]\n"},
      {{"ifconfig", "averyveryverylongname0"}, 1, "", "ifconfig: interface name 'averyveryverylongname0' too long\n"},
      {{"ifconfig", "../em0"}, 1, "", "ifconfig: interface ../em0 does not exist\n"},
      {{"ifconfig", "lo0", "destroy"}, 1, "", "ifconfig: SIOCIFDESTROY: Invalid argument\n"},
  });
}

// Creating an epair adds two interfaces but prints only the "a" end, and destroying either end
// removes both.
TEST_F(NetToolsTest, EpairCreateDestroyAndBothEnds) {
  // Destroying epair0b frees number 0 although epair1 still exists, and the next create takes it
  // again: the lowest free number is used, not the next higher one. A number chosen by the caller,
  // as in epair5, is refused.
  Check({
      {{"ifconfig", "epair", "create"}, 0, "epair0a\n", ""},
      {{"ifconfig", "epair", "create"}, 0, "epair1a\n", ""},
      {{"ifconfig", "-l"}, 0, "em0 lo0 epair0a epair0b epair1a epair1b\n", ""},
      {{"ifconfig", "epair0b", "destroy"}, 0, "", ""},
      {{"ifconfig", "epair0a"}, 1, "", "ifconfig: interface epair0a does not exist\n"},
      {{"ifconfig", "epair", "create"}, 0, "epair0a\n", ""},
      {{"ifconfig", "epair5", "create"}, 1, "", "ifconfig: SIOCIFCREATE2 (epair5): Invalid argument\n"},
  });
  auto r = Run({"ifconfig", "epair0b"});
  EXPECT_EQ(r.code, 0);
  // The new pair has not been brought up, so the flags are 8802, which is 8843 without UP (1) and
  // RUNNING (40).
  EXPECT_EQ(r.out, "epair0b: flags=8802<BROADCAST,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
                   "\toptions=8<VLAN_MTU>\n"
                   "\tether " + Mac("epair0b") + "\n"
                   "\tgroups: epair\n"
                   "\tmedia: Ethernet 10Gbase-T (10Gbase-T <full-duplex>)\n"
                   "\tstatus: active\n"
                   "\tnd6 options=29<PERFORMNUD,IFDISABLED,AUTO_LINKLOCAL>\n");
  // The two ends differ in the last byte of their addresses, 0a for the "a" end and 0b for the "b"
  // end.
  EXPECT_TRUE(core::EndsWith(Mac("epair0a"), ":0a"));
  EXPECT_TRUE(core::EndsWith(Mac("epair0b"), ":0b"));
}

// Builds a bridge with two taps, tries the refusals, then empties it in two ways.
TEST_F(NetToolsTest, BridgeWithMembersAddressAndRefusals) {
  // Each refusal has its own cause: tap1 is already a member here, tap9 does not exist, tap0
  // belongs to vnbr1 and so cannot join bridge0, and vlan2 has a bridge as its parent. The last
  // two need bridge0, which is why it is created late.
  Check({
      {{"ifconfig", "bridge", "create", "name", "vnbr1"}, 0, "vnbr1\n", ""},
      {{"ifconfig", "vnbr1", "up"}, 0, "", ""},
      {{"ifconfig", "tap", "create"}, 0, "tap0\n", ""},
      {{"ifconfig", "tap", "create"}, 0, "tap1\n", ""},
      {{"ifconfig", "vnbr1", "addm", "tap0"}, 0, "", ""},
      {{"ifconfig", "vnbr1", "addm", "tap1"}, 0, "", ""},
      {{"ifconfig", "vnbr1", "addm", "tap1"}, 1, "", "ifconfig: BRDGADD tap1: File exists\n"},
      {{"ifconfig", "vnbr1", "addm", "tap9"}, 1, "", "ifconfig: BRDGADD tap9: No such file or directory\n"},
      {{"ifconfig", "vnbr1", "deletem", "tap9"}, 1, "", "ifconfig: BRDGDEL tap9: No such file or directory\n"},
      {{"ifconfig", "vnbr1", "inet", "10.20.0.1/24"}, 0, "", ""},
      {{"ifconfig", "bridge", "create"}, 0, "bridge0\n", ""},
      {{"ifconfig", "bridge0", "addm", "tap0"}, 1, "", "ifconfig: BRDGADD tap0: Device busy\n"},
      {{"ifconfig", "vlan2", "create", "vlan", "2", "vlandev", "bridge0"}, 0, "", ""},
      {{"ifconfig", "vnbr1", "addm", "vlan2"}, 1, "", "ifconfig: BRDGADD vlan2: Invalid argument\n"},
  });
  auto r = Run({"ifconfig", "vnbr1"});
  // The member added last is listed first, so tap1 with port 4 stands above tap0 with port 3.
  // Refused calls leave no member line.
  EXPECT_EQ(r.out, "vnbr1: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
                   "\tether " + Mac("vnbr1") + "\n"
                   "\tinet 10.20.0.1 netmask 0xffffff00 broadcast 10.20.0.255\n"
                   "\tid 00:00:00:00:00:00 priority 32768 hellotime 2 fwddelay 15\n"
                   "\tmaxage 20 holdcnt 6 proto rstp maxaddr 2000 timeout 1200\n"
                   "\troot id 00:00:00:00:00:00 priority 32768 ifcost 0 port 0\n"
                   "\tmember: tap1 flags=143<LEARNING,DISCOVER,AUTOEDGE,AUTOPTP>\n"
                   "\t        ifmaxaddr 0 port 4 priority 128 path cost 2000000\n"
                   "\tmember: tap0 flags=143<LEARNING,DISCOVER,AUTOEDGE,AUTOPTP>\n"
                   "\t        ifmaxaddr 0 port 3 priority 128 path cost 2000000\n"
                   "\tgroups: bridge\n"
                   "\tnd6 options=9<PERFORMNUD,IFDISABLED>\n");
  // A member is promiscuous; a tap nobody opened has no carrier.
  r = Run({"ifconfig", "tap0"});
  // 8902 is the 8802 of an interface that is down plus PROMISC (100), which tap0 gained by joining
  // the bridge.
  EXPECT_EQ(core::Split(r.out, "\n")[0], "tap0: flags=8902<BROADCAST,PROMISC,SIMPLEX,MULTICAST> metric 0 mtu 1500");
  EXPECT_NE(r.out.find("\tstatus: no carrier\n"), std::string::npos);
  // tap0 leaves through deletem and tap1 by being destroyed; the check after it expects no member
  // line from either.
  Check({
      {{"ifconfig", "vnbr1", "deletem", "tap0"}, 0, "", ""},
      {{"ifconfig", "tap1", "destroy"}, 0, "", ""},
  });
  EXPECT_EQ(Run({"ifconfig", "vnbr1"}).out.find("member:"), std::string::npos);
}

// Covers the ways to make a vlan: create first and configure later, do both in one call, let the
// tool choose the name, or put parent and tag into the name.
TEST_F(NetToolsTest, VlanTagParentAndFreeBSDsVlanLine) {
  // A name is printed only when the tool picked it, so "vlan" answers vlan0 while vlan5 and em0.9
  // stay silent. Here vlan0 carries tag 7: the number in the name does not set the tag.
  Check({
      {{"ifconfig", "vlan5", "create"}, 0, "", ""},
      {{"ifconfig", "vlan5", "vlan", "5", "vlandev", "em0"}, 0, "", ""},
      {{"ifconfig", "vlan5", "up"}, 0, "", ""},
      {{"ifconfig", "vlan6", "create", "vlan", "6", "vlandev", "em9"}, 1, "",
       "ifconfig: SIOCSETVLAN: No such file or directory\n"},
      {{"ifconfig", "vlan", "create", "vlan", "7", "vlandev", "em0"}, 0, "vlan0\n", ""},
      {{"ifconfig", "em0.9", "create"}, 0, "", ""},
      {{"ifconfig", "vlan5", "create"}, 1, "", "ifconfig: SIOCIFCREATE2 (vlan5): File exists\n"},
  });
  auto r = Run({"ifconfig", "vlan5"});
  // The vlan shows its parent's MAC address, media and status, so the expected block asks for
  // em0's address.
  EXPECT_EQ(r.out, "vlan5: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
                   "\toptions=0\n"
                   "\tether " + Mac("em0") + "\n"
                   "\tgroups: vlan\n"
                   "\tvlan: 5 vlanproto: 802.1q vlanpcp: 0 parent interface: em0\n"
                   "\tmedia: Ethernet autoselect (1000baseT <full-duplex>)\n"
                   "\tstatus: active\n"
                   "\tnd6 options=29<PERFORMNUD,IFDISABLED,AUTO_LINKLOCAL>\n");
  // Only the name was given at creation, so tag 9 and parent em0 must have been taken from
  // "em0.9".
  EXPECT_NE(Run({"ifconfig", "em0.9"}).out.find("\tvlan: 9 vlanproto: 802.1q vlanpcp: 0 parent interface: em0\n"),
            std::string::npos);
}

// An address set without alias replaces, one with alias is added, and delete or -alias removes the
// one named.
TEST_F(NetToolsTest, AddressesReplaceAliasAndDelete) {
  Check({
      {{"ifconfig", "tap", "create"}, 0, "tap0\n", ""},
      {{"ifconfig", "tap0", "inet", "10.0.0.5", "netmask", "0xffffff00"}, 0, "", ""},
      {{"ifconfig", "tap0", "inet", "10.0.1.5/24", "alias"}, 0, "", ""},
      {{"ifconfig", "tap0", "inet", "10.0.9.9", "delete"}, 1, "",
       "ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address\n"},
      {{"ifconfig", "tap0", "inet", "10.0.0.5", "-alias"}, 0, "", ""},
      {{"ifconfig", "tap0", "inet", "192.168.7.1/16"}, 0, "", ""},
      {{"ifconfig", "tap0", "bogus"}, 1, "", "ifconfig: bogus: bad value\n"},
      {{"ifconfig", "tap0", "mtu", "9000", "description", "vm disk net", "group", "varnel"}, 0, "", ""},
  });
  auto r = Run({"ifconfig", "tap0"});
  // One inet line is left, and /16 gives netmask 0xffff0000 and broadcast 192.168.255.255. No row
  // said "up", yet UP is set: assigning an address did that. RUNNING is missing, in line with "no
  // carrier".
  EXPECT_EQ(r.out, "tap0: flags=8803<UP,BROADCAST,SIMPLEX,MULTICAST> metric 0 mtu 9000\n"
                   "\tdescription: vm disk net\n"
                   "\toptions=80000<LINKSTATE>\n"
                   "\tether " + Mac("tap0") + "\n"
                   "\tinet 192.168.7.1 netmask 0xffff0000 broadcast 192.168.255.255\n"
                   "\tgroups: tap varnel\n"
                   "\tmedia: Ethernet autoselect\n"
                   "\tstatus: no carrier\n"
                   "\tnd6 options=29<PERFORMNUD,IFDISABLED,AUTO_LINKLOCAL>\n");
}

// Replaces the host's default route step by step and then reads the result back through netstat.
TEST_F(NetToolsTest, RouteAndNetstatOfTheHostStack) {
  Check({
      {{"route", "-n", "get", "default"}, 0,
       "   route to: default\n"
       "destination: default\n"
       "       mask: default\n"
       "    gateway: 10.0.2.2\n"
       "        fib: 0\n"
       "  interface: em0\n"
       "      flags: <UP,GATEWAY,DONE,STATIC>\n"
       " recvpipe  sendpipe  ssthresh  rtt,msec    mtu        weight    expire\n"
       "       0         0         0         0      1500         1         0 \n",
       ""},
      {{"route", "add", "default", "10.0.2.3"}, 1, "add net default: gateway 10.0.2.3 fib 0: route already in table\n",
       "route: writing to routing socket: File exists\n"},
      {{"route", "delete", "default"}, 0, "delete net default: gateway 10.0.2.2\n", ""},
      {{"route", "-n", "get", "default"}, 1, "", "route: route has not been found\n"},
      {{"route", "delete", "default"}, 1, "delete net default: not in table\n", "route: route has not been found\n"},
      {{"route", "add", "default", "192.0.2.1"}, 1, "add net default: gateway 192.0.2.1 fib 0: Network is unreachable\n",
       "route: writing to routing socket: Network is unreachable\n"},
      {{"route", "add", "default", "10.0.2.1"}, 0, "add net default: gateway 10.0.2.1\n", ""},
      {{"netstat", "-rn", "-f", "inet"}, 0,
       "Routing tables\n\nInternet:\n"
       "Destination        Gateway            Flags         Netif Expire\n"
       "default            10.0.2.1           UGS             em0\n"
       "10.0.2.0/24        link#1             U               em0\n"
       "10.0.2.15          link#2             UHS             lo0\n"
       "127.0.0.1          link#2             UH              lo0\n",
       ""},
  });
  // Rows are compared by field, so column widths do not matter here.
  auto r = Run({"netstat", "-ibn"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = core::Split(r.out, "\n");
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(core::Fields(lines[0]), (std::vector<std::string>{"Name", "Mtu", "Network", "Address", "Ipkts", "Ierrs",
                                                              "Idrop", "Ibytes", "Opkts", "Oerrs", "Obytes", "Coll"}));
  // The byte counters are fixed multiples of the packet counters: 1024 packets in at 1024 bytes
  // make 1048576, and 512 out at 512 bytes make 262144.
  EXPECT_EQ(core::Fields(lines[1]), (std::vector<std::string>{"em0", "1500", "<Link#1>", Mac("em0"), "1024", "0", "0",
                                                              "1048576", "512", "0", "262144", "0"}));
  // em0 takes two rows, one for the link and one for its inet network, so the link row of the
  // second interface follows at index 3.
  EXPECT_EQ(core::Fields(lines[2])[2], "10.0.2.0/24");
  EXPECT_EQ(core::Fields(lines[3])[2], "<Link#2>");
}

// Moves one end of an epair into a jail, configures it from inside and brings it back, checking
// that each side sees only its own interfaces and routes.
TEST_F(NetToolsTest, AnEpairEndIntoAJailAndBack) {
  // The jail and its loopback are written straight into the model. Setting the interface's stack
  // to the jail's name is what places it there, so it shows up under -j and not in the host's
  // list.
  HostState h = Host();
  h.jails.push_back({"varnel-j1", 1, "/varnel-jails/j1", "j1", true, true, {}});
  Iface lo;
  lo.name = "lo0";
  lo.kind = "loop";
  lo.mtu = 16384;
  lo.stack = "varnel-j1";
  h.ifaces.push_back(lo);
  ASSERT_FALSE(SaveHost(env_, h));
  // An unknown jail is refused and epair0b stays on the host, so the next row can still move it.
  // Only that end leaves; epair0a remains.
  Check({
      {{"ifconfig", "epair", "create"}, 0, "epair0a\n", ""},
      {{"ifconfig", "epair0b", "vnet", "nojail"}, 1, "", "ifconfig: jail \"nojail\" not found\n"},
      {{"ifconfig", "epair0b", "vnet", "varnel-j1"}, 0, "", ""},
      {{"ifconfig", "-l"}, 0, "em0 lo0 epair0a\n", ""},
      {{"ifconfig", "epair0b"}, 1, "", "ifconfig: interface epair0b does not exist\n"},
      {{"ifconfig", "-j", "varnel-j1", "-l"}, 0, "lo0 epair0b\n", ""},
  });
  // From here Run acts inside the jail, so the calls need no -j.
  env_.jail = "varnel-j1";
  Check({
      {{"ifconfig", "epair0b", "inet", "10.20.0.5/24", "up"}, 0, "", ""},
      {{"route", "add", "default", "10.20.0.1"}, 0, "add net default: gateway 10.20.0.1\n", ""},
      {{"netstat", "-rn", "-f", "inet"}, 0,
       "Routing tables\n\nInternet:\n"
       "Destination        Gateway            Flags         Netif Expire\n"
       "default            10.20.0.1          UGS           epair0b\n"
       "10.20.0.0/24       link#2             U             epair0b\n"
       "10.20.0.5          link#1             UHS             lo0\n",
       ""},
      {{"ifconfig", "em0"}, 1, "", "ifconfig: interface em0 does not exist\n"},
  });
  env_.jail.clear();
  Check({
      {{"route", "-n", "get", "default"}, 0,
       "   route to: default\ndestination: default\n       mask: default\n    gateway: 10.0.2.2\n        fib: 0\n"
       "  interface: em0\n      flags: <UP,GATEWAY,DONE,STATIC>\n"
       " recvpipe  sendpipe  ssthresh  rtt,msec    mtu        weight    expire\n"
       "       0         0         0         0      1500         1         0 \n",
       ""},
      {{"ifconfig", "epair0b", "-vnet", "varnel-j1"}, 0, "", ""},
      {{"ifconfig", "-l"}, 0, "em0 lo0 epair0a epair0b\n", ""},
  });
}

// Tries valid JSON with a wrong type and then text that is not JSON at all. Both must end with
// exit code 70 and the file's path, whichever tool does the reading.
TEST_F(NetToolsTest, ADamagedModelStopsTheToolNamingItsFile) {
  Write("sim/host.json", "{\"ifaces\": 7}\n");
  auto r = Run({"ifconfig", "-l"});
  EXPECT_EQ(r.code, 70);
  EXPECT_TRUE(core::StartsWith(r.err, "ifconfig: simulator: damaged state file " + dir_ + "/sim/host.json: ")) << r.err;
  Write("sim/host.json", "not json");
  r = Run({"route", "-n", "get", "default"});
  EXPECT_EQ(r.code, 70);
  EXPECT_EQ(r.err, "route: simulator: damaged state file " + dir_ + "/sim/host.json: not a JSON object\n");
}

// Reading must not save. Comparing text alone would miss a save that writes the same content, so
// the inode is compared too.
TEST_F(NetToolsTest, ALookLeavesTheModelFileAsItWasAndAChangeRewritesIt) {
  // Looks the path up again on each call, so it reports whichever file is there now.
  auto inode = [&] {
    struct stat st{};
    ::stat((dir_ + "/sim/host.json").c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  const std::string text = Read("sim/host.json");
  // The first list spells out its type so that the bare braces after it are taken as the same
  // type.
  for (const std::vector<std::string>& look : {std::vector<std::string>{"ifconfig", "em0"}, {"ifconfig", "-l"},
                                               {"route", "-n", "get", "default"}, {"pfctl", "-s", "info"}}) {
    EXPECT_EQ(Run(look).code, 0) << core::Join(look, " ");
  }
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(Read("sim/host.json"), text);
  // The counterpart: a real change gives the path a new inode, which shows that the check above
  // would notice a save.
  ASSERT_EQ(Run({"ifconfig", "em0", "mtu", "9000"}).code, 0);
  EXPECT_NE(inode(), before);
  EXPECT_EQ(Host().FindIfaceAnywhere("em0")->mtu, 9000);
}

}  // namespace
}  // namespace varnel::sim
