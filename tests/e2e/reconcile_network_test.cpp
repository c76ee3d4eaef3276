// The reconciler's network and DHCP steps as keeperd runs them: inside a simulated Comb, over the
// real vlan, pf and dnsmasq drivers and the real runner, against the Comb's simulated ifconfig,
// pfctl and service and the real dnsmasq; the Comb's command log shows what ran.
#include <algorithm>
#include <gtest/gtest.h>

#include "internal/cluster/network_artifacts.h"
#include "internal/cluster/drivers.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/core/runner.h"
#include "tests/e2e/lab.h"

namespace varnel::e2e {
namespace {

constexpr char kStatePath[] = "/var/db/varnel/network-artifacts.json";

core::Result<std::string> Tool(core::Runner& runner, const std::string& program, std::vector<std::string> args) {
  return core::RunOutput(runner, core::Context(), {program, std::move(args)});
}

// Argv of every tool call the Comb has logged so far, joined by blanks.
std::vector<std::string> Calls() {
  std::vector<std::string> out;
  std::istringstream in(detail::ReadAll("/var/varnel-sim/commands.log"));
  for (std::string line; std::getline(in, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.contains("argv")) {
      out.push_back(core::Join(record["argv"].get<std::vector<std::string>>(), " "));
    }
  }
  return out;
}

TEST(ReconcileNetworkInComb, ANetworkAndItsVMAreServedThenTornDownInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "simulated Combs need root";
  VARNEL_RUN_IN_COMB();
  core::PosixRunner runner;
  core::Context ctx;
  vlan::NetifBridgeObserver observer(runner);
  vlan::Manager vlanManager(runner, observer, "em0");
  pf::Manager pfManager(runner);
  dhcpd::Manager dhcpManager(runner);
  cluster::VLANDriver vlanDriver(vlanManager);
  cluster::PFDriver pfDriver(pfManager);
  cluster::DHCPDriver dhcpDriver(dhcpManager);
  cluster::Reconciler r;
  r.VLAN = &vlanDriver;
  r.PF = &pfDriver;
  r.DHCP = &dhcpDriver;
  r.Uplink = "em0";
  r.NetworkStatePath = kStatePath;
  ASSERT_TRUE(Tool(runner, "sysrc", {"dnsmasq_enable=YES"}).ok());

  cluster::NetworkMap networks;
  auto& n1 = networks["n1"];
  n1.set_id("n1");
  n1.set_vlan_id(5);
  n1.set_subnet("10.20.0.0/24");
  cluster::VMPlacement vm;
  vm.ID = "vm1";
  vm.NetworkID = "n1";
  vm.IPAddress = "10.20.0.10";
  vm.MACAddress = "02:aa:bb:cc:dd:01";

  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    core::Error e = r.reconcileNetworkArtifacts(ctx, {vm}, {}, &networks);
    ASSERT_FALSE(e) << e.message();
    e = r.reconcileDHCP(ctx, {vm}, &networks);
    ASSERT_FALSE(e) << e.message();
  }
  EXPECT_EQ(*core::ReadFile(kStatePath),
            "{\n  \"networks\": {\n    \"n1\": {\n      \"bridge\": \"vanet-676b8bb8\",\n      \"vlan_id\": 5,\n"
            "      \"own_bridge\": true,\n      \"own_vlan\": true,\n      \"outbound_nat\": true\n    }\n  }\n}");
  EXPECT_EQ(*core::ReadFile("/usr/local/etc/dnsmasq.conf"),
            "# Managed by Varnel (internal/dhcpd) - do not edit by hand.\n"
            "port=0\n"
            "bind-interfaces\n"
            "dhcp-authoritative\n"
            "\n"
            "interface=vanet-676b8bb8\n"
            "dhcp-range=10.20.0.2,10.20.0.254,255.255.255.0,12h\n"
            "dhcp-host=02:aa:bb:cc:dd:01,10.20.0.10,vm1\n"
            "\n");
  // The real dnsmasq takes the file as it stands.
  auto check = Tool(runner, "dnsmasq", {"--test", "-C", "/usr/local/etc/dnsmasq.conf"});
  EXPECT_TRUE(check.ok()) << check.error().message();
  auto status = Tool(runner, "ifconfig", {"vanet-676b8bb8"});
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_NE(status->find("inet 10.20.0.1 netmask 0xffffff00"), std::string::npos) << *status;
  EXPECT_NE(status->find("member: vlan5"), std::string::npos) << *status;
  auto nat = Tool(runner, "pfctl", {"-a", "varnel/net-n1", "-sr"});
  ASSERT_TRUE(nat.ok()) << nat.error().message();
  EXPECT_NE(nat->find("nat-to"), std::string::npos) << *nat;

  // The VM is deleted, then the network.
  vm.Deleting = true;
  ASSERT_FALSE(r.reconcileNetworkArtifacts(ctx, {vm}, {}, &networks));
  ASSERT_TRUE(r.NetworkArtifactStatus("n1")->present);
  networks.clear();
  core::Error e = r.reconcileNetworkArtifacts(ctx, {}, {}, &networks);
  ASSERT_FALSE(e) << e.message();
  e = r.reconcileDHCP(ctx, {}, &networks);
  ASSERT_FALSE(e) << e.message();
  auto report = r.NetworkArtifactStatus("n1");
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_FALSE(report->present);
  EXPECT_FALSE(Tool(runner, "ifconfig", {"vanet-676b8bb8"}).ok());
  EXPECT_FALSE(Tool(runner, "ifconfig", {"vlan5"}).ok());

  auto calls = Calls();
  auto at = [&](const std::string& line) { return std::find(calls.begin(), calls.end(), line) - calls.begin(); };
  const auto end = static_cast<std::ptrdiff_t>(calls.size());
  // Three passes over unchanged definitions restart dnsmasq once; the teardown pass once more.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "service dnsmasq restart"), 2) << core::Join(calls, "\n");
  EXPECT_LT(at("ifconfig vanet-676b8bb8 destroy"), end);
  EXPECT_LT(at("ifconfig vanet-676b8bb8 destroy"), at("pfctl -a varnel/net-n1 -F rules"));
  EXPECT_LT(at("pfctl -a varnel/net-n1 -F rules"), at("ifconfig vlan5 destroy"));
  EXPECT_LT(at("ifconfig vlan5 destroy"), end);
}

}  // namespace
}  // namespace varnel::e2e
