/*
 * Drives reconcileDHCP with made-up VM placements and networks and looks at what reaches a fake
 * dnsmasq writer. The fake keeps the scopes of successful writes in "written" and notes its calls
 * in a log that can also be told to fail. The Reconciler lives for a whole test, so the
 * configuration it remembers carries over from one Pass to the next, and most tests depend on
 * that: a pass writes when the rendered text differs from the remembered one.
 */
#include <gtest/gtest.h>

#include "internal/cluster/network_artifacts.h"
#include "internal/cluster/network_fakes_testing.h"

namespace varnel::cluster {
namespace {

using nettest::FakeDHCP;
using nettest::Network;
using nettest::Networks;
using nettest::VMOn;

class DHCPStep : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.DHCP = &dhcp_;
    r_.DNSServer = "10.0.0.53";
  }
  core::Error Pass(const std::vector<VMPlacement>& vms, const NetworkMap* networks) {
    // Emptied first, so that the log afterwards shows the calls of this pass alone, whereas
    // "written" keeps growing over the test.
    log_.calls.clear();
    return r_.reconcileDHCP(ctx_, vms, networks);
  }
  // Bridge, subnet, DNS and gateway of a scope, then each lease as MAC/IP/host name.
  static std::vector<std::string> Describe(const dhcpd::NetworkScope& s) {
    std::vector<std::string> out{s.Bridge + " " + s.Subnet + " dns=" + s.DNSServer + " gw=" + s.Gateway};
    for (const auto& l : s.Leases) out.push_back(l.MAC + " " + l.IP + " " + l.Hostname);
    return out;
  }

  // Declared before the fake, which is built with it: members are initialised in the order of
  // their declaration.
  nettest::CallLog log_;
  FakeDHCP dhcp_{log_};
  Reconciler r_;
  core::Context ctx_;
};

TEST_F(DHCPStep, TheFirstPassWritesEvenWithoutScopesAndUnchangedPassesTouchNothing) {
  NetworkMap nets;
  ASSERT_FALSE(Pass({}, &nets));
  ASSERT_EQ(dhcp_.written.size(), 1u);
  EXPECT_TRUE(dhcp_.written[0].empty());
  EXPECT_EQ(r_.lastDHCPConfig(), *dhcpd::RenderConfig({}));
  // A missing network map renders the same text as an empty one, so changing between them causes
  // no write.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Pass({}, nullptr));
  EXPECT_EQ(dhcp_.written.size(), 1u);
  EXPECT_TRUE(log_.calls.empty());
}

TEST_F(DHCPStep, ScopesFollowBridgeOrderAndLeasesFollowTheVMs) {
  // "b-net" gets bridge "abr", "a-net" the derived "vanet-...": bridge order, not id order.
  auto nets = Networks({Network("a-net", 5, "10.20.0.0/24"), Network("b-net", 6, "10.21.0.0/24", "abr", "10.21.0.254")});
  VMPlacement stopped = VMOn("vm3", "a-net", "10.20.0.13", "02:00:00:00:00:03");
  stopped.Stopped = true;
  VMPlacement deleting = VMOn("vm4", "a-net", "10.20.0.14", "02:00:00:00:00:04");
  deleting.Deleting = true;
  // Five of the seven VMs give no lease or test an exception: vm3 is stopped but keeps its lease,
  // vm4 is being deleted, vm5 has no address, vm6 names an undefined network and vm7 names none.
  ASSERT_FALSE(Pass({VMOn("vm1", "a-net", "10.20.0.11", "02:00:00:00:00:01"),
                     VMOn("vm2", "b-net", "10.21.0.12", "02:00:00:00:00:02"), stopped, deleting,
                     VMOn("vm5", "a-net", "", "02:00:00:00:00:05"), VMOn("vm6", "gone", "10.9.0.1", "02:00:00:00:00:06"),
                     VMOn("vm7", "", "10.9.0.2", "02:00:00:00:00:07")},
                    &nets));
  ASSERT_EQ(dhcp_.written.size(), 1u);
  const auto& scopes = dhcp_.written[0];
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(Describe(scopes[0]), (std::vector<std::string>{"abr 10.21.0.0/24 dns=10.0.0.53 gw=10.21.0.254",
                                                           "02:00:00:00:00:02 10.21.0.12 vm2"}));
  // "a-net" was given no external gateway, so its scope ends in an empty "gw=" and is still
  // written.
  EXPECT_EQ(Describe(scopes[1]),
            (std::vector<std::string>{networkBridgeName(nets["a-net"]) + " 10.20.0.0/24 dns=10.0.0.53 gw=",
                                      "02:00:00:00:00:01 10.20.0.11 vm1", "02:00:00:00:00:03 10.20.0.13 vm3"}));
  EXPECT_EQ(r_.lastDHCPConfig(), *dhcpd::RenderConfig(scopes));

  // A VM that goes takes its lease, and its scope when it was the last one with an address.
  deleting = VMOn("vm2", "b-net", "10.21.0.12", "02:00:00:00:00:02");
  deleting.Deleting = true;
  // With vm2 on its way out nobody uses "b-net", so the text changes and a second write with a
  // single scope follows.
  ASSERT_FALSE(Pass({VMOn("vm1", "a-net", "10.20.0.11", "02:00:00:00:00:01"), deleting}, &nets));
  ASSERT_EQ(dhcp_.written.size(), 2u);
  ASSERT_EQ(dhcp_.written[1].size(), 1u);
  EXPECT_EQ(dhcp_.written[1][0].Bridge, networkBridgeName(nets["a-net"]));
}

TEST_F(DHCPStep, WithoutANetworkMapNoVMGetsALease) {
  // The VM is skipped without an error, and the write still happens because nothing was handed
  // over before.
  ASSERT_FALSE(Pass({VMOn("vm1", "n1", "10.20.0.11", "02:00:00:00:00:01")}, nullptr));
  ASSERT_EQ(dhcp_.written.size(), 1u);
  EXPECT_TRUE(dhcp_.written[0].empty());
}

TEST_F(DHCPStep, ANetworkWhoseBridgeNameIsRefusedGetsNoScope) {
  // "-a" is refused as a bridge name and "br2" is not, so one bad network must not cost the other
  // its scope.
  auto nets = Networks({Network("n1", 5, "10.20.0.0/24", "-a"), Network("n2", 6, "10.21.0.0/24", "br2")});
  ASSERT_FALSE(Pass({VMOn("vm1", "n1", "10.20.0.11", "02:00:00:00:00:01"),
                     VMOn("vm2", "n2", "10.21.0.12", "02:00:00:00:00:02")},
                    &nets));
  ASSERT_EQ(dhcp_.written.size(), 1u);
  ASSERT_EQ(dhcp_.written[0].size(), 1u);
  EXPECT_EQ(dhcp_.written[0][0].Bridge, "br2");
}

TEST_F(DHCPStep, ARenderFailureChangesNothing) {
  auto nets = Networks({Network("n1", 5, "10.20.0.0/24")});
  // A successful first pass gives the Reconciler a configuration to remember, which the failure
  // must then leave as it is.
  ASSERT_FALSE(Pass({}, &nets));
  const std::string last = r_.lastDHCPConfig();
  // The empty MAC passes the selection of VMs, which looks at network and address, and is refused
  // only when the text is rendered.
  core::Error e = Pass({VMOn("vm1", "n1", "10.20.0.11", "")}, &nets);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "rendering dnsmasq config: dhcpd: scope " + core::Quote(networkBridgeName(nets["n1"])) +
                             ": lease MAC and IP must both be set");
  EXPECT_TRUE(log_.calls.empty());
  EXPECT_EQ(r_.lastDHCPConfig(), last);
}

TEST_F(DHCPStep, AFailedRestartIsTriedAgainAtEveryPassUntilItSucceeds) {
  auto nets = Networks({Network("n1", 5, "10.20.0.0/24")});
  const std::vector<VMPlacement> vms = {VMOn("vm1", "n1", "10.20.0.11", "02:00:00:00:00:01")};
  // The writer itself fails here, after rendering has succeeded.
  log_.failures = {{"WriteAndReload", core::Error::New("service dnsmasq restart: failed")}};
  for (int i = 0; i < 2; ++i) {
    core::Error e = Pass(vms, &nets);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "service dnsmasq restart: failed");
    EXPECT_EQ(log_.calls, std::vector<std::string>{"WriteAndReload"});
    // The text is remembered only after a successful write. Were it stored earlier, the next pass
    // would see no difference and never try again.
    EXPECT_TRUE(r_.lastDHCPConfig().empty());
  }
  log_.failures.clear();
  ASSERT_FALSE(Pass(vms, &nets));
  // The pass before this one wrote and remembered the text; this one finds it unchanged, so its
  // log is empty and the single entry in "written" is from that success.
  ASSERT_FALSE(Pass(vms, &nets));
  EXPECT_TRUE(log_.calls.empty());
  EXPECT_EQ(dhcp_.written.size(), 1u);
}

}  // namespace
}  // namespace varnel::cluster
