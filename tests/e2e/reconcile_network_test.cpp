// Managed networks through keeperd's reconciler, in a simulated Comb with the real tallyd: a network
// and a VM on it get their bridge, VLAN interface, NAT anchor and DHCP lease; passes over the
// converged Comb change nothing on the host; deleting the VM and then the network removes bridge,
// NAT rule and VLAN interface in that order, and GetNetworkTeardownStatus says so.
#include <algorithm>
#include <thread>

#include "internal/core/text.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kBootROM[] = "/usr/local/share/uefi-firmware/BHYVE_UEFI.fd";
constexpr char kBridge[] = "vanet-676b8bb8";  // derived from the id "n1"

class ReconcileNetworkTest : public KeeperdLabTest {
 protected:
  void StartComb(json extra = json::object()) {
    StartLab({"comb1"});
    Configure("comb1");
    tallyd_ = Start("comb1");
    ASSERT_TRUE(lab_->WriteFile("comb1", kBootROM, "rom", "0644"));
    ASSERT_TRUE(lab_->Exec("comb1", {"sysrc", "dnsmasq_enable=YES"}).ok());
    json cfg = {{"peer_tls", false}, {"bhyve_bootrom", kBootROM}, {"reconcile_interval", 1000000000},
                {"disk_size_mb", 64}, {"uplink", "em0"}};
    cfg.update(extra);
    ConfigureKeeperd("comb1", cfg);
    keeperd_ = StartKeeperd("comb1");
  }
  json R(const std::string& method, const json& req) {
    json r = Call("comb1", "-", method, req);
    EXPECT_EQ(r.value("code", ""), "OK") << method << ": " << r.dump();
    return r["response"];
  }
  // Polls the call until pred holds of its answer.
  template <class Pred>
  json Await(const std::string& method, const json& req, Pred pred, const char* what) {
    json got;
    for (Patience p; p.More();) {
      got = R(method, req);
      if (pred(got)) return got;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << what << ": " << got.dump() << "\nkeeperd log:\n" << keeperd_->Log();
    return got;
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& r : lab_->Commands("comb1")) out.push_back(core::Join(r.argv, " "));
    return out;
  }
  // Tool runs that change the host's network: interfaces brought up, created or destroyed, bridge
  // members and addresses, pf loads and flushes, dnsmasq restarts.
  static bool ChangesTheNetwork(const std::string& call) {
    auto f = core::Fields(call);
    if (f.empty()) return false;
    if (f[0] == "ifconfig") return f.size() > 2 || (f.size() == 2 && f[1] == "create");
    if (f[0] == "pfctl") return call.find(" -f ") != std::string::npos || call.find(" -F ") != std::string::npos;
    return call == "service dnsmasq restart";
  }
  std::unique_ptr<Daemon> tallyd_, keeperd_;
};

TEST_F(ReconcileNetworkTest, ANetworkServesItsVMAndIsTornDownInOrder) {
  StartComb();
  ASSERT_EQ(R("CreateNetwork", {{"network", {{"id", "n1"}, {"name", "lan"}, {"vlan_id", 5}, {"subnet", "10.20.0.0/24"}}}})
                .value("error", ""),
            "");
  json created = R("CreateVM", {{"vm", {{"id", "web"}, {"name", "web"}, {"vcpus", 1}, {"memory_mb", 256},
                                        {"node_id", "comb1"}, {"network_id", "n1"}}}});
  ASSERT_EQ(created.value("error", ""), "") << created.dump();
  json vm = Await("GetVM", {{"id", "web"}},
                  [](const json& g) { return g.value("found", false) && g["vm"].value("phase", "") == "VM_PHASE_READY"; },
                  "web never became ready")["vm"];
  const std::string ip = vm.value("ip_address", ""), mac = vm.value("mac_address", "");
  ASSERT_FALSE(ip.empty() || mac.empty()) << vm.dump();

  EXPECT_EQ(lab_->ReadFile("comb1", "/var/db/varnel/network-artifacts.json"),
            "{\n  \"networks\": {\n    \"n1\": {\n      \"bridge\": \"vanet-676b8bb8\",\n      \"vlan_id\": 5,\n"
            "      \"own_bridge\": true,\n      \"own_vlan\": true,\n      \"outbound_nat\": true\n    }\n  }\n}");
  // The lease may land a pass after the VM is ready; the file then holds it.
  const std::string conf = "/usr/local/etc/dnsmasq.conf";
  const std::string want =
      "# Managed by Varnel (internal/dhcpd) - do not edit by hand.\nport=0\nbind-interfaces\ndhcp-authoritative\n\n"
      "interface=vanet-676b8bb8\ndhcp-range=10.20.0.2,10.20.0.254,255.255.255.0,12h\n"
      "dhcp-host=" + mac + "," + ip + ",web\n\n";
  for (Patience p; p.More() && lab_->ReadFile("comb1", conf) != want;) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lab_->ReadFile("comb1", conf), want);
  auto test = lab_->Exec("comb1", {"dnsmasq", "--test", "-C", conf});
  EXPECT_EQ(test.exit, 0) << test.out << test.err;
  json teardown = R("GetNetworkTeardownStatus", {{"network_id", "n1"}});
  EXPECT_TRUE(teardown.value("present", false)) << teardown.dump();
  EXPECT_EQ(teardown.value("bridge", ""), kBridge);

  // Three more passes over the converged Comb: the network is read, never changed.
  const size_t before = Calls().size();
  std::this_thread::sleep_for(3500ms);
  auto calls = Calls();
  std::vector<std::string> changes;
  std::copy_if(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(), std::back_inserter(changes),
               ChangesTheNetwork);
  EXPECT_TRUE(changes.empty()) << core::Join(changes, "\n");  // no "service dnsmasq restart" among them
  EXPECT_GT(calls.size(), before + 10);  // the passes ran

  ASSERT_EQ(R("DeleteVM", {{"id", "web"}}).value("error", ""), "");
  Await("GetVM", {{"id", "web"}}, [](const json& g) { return !g.value("found", false); }, "web was never purged");
  json deleted = R("DeleteNetwork", {{"id", "n1"}});
  ASSERT_EQ(deleted.value("error", ""), "") << deleted.dump();
  teardown = Await("GetNetworkTeardownStatus", {{"network_id", "n1"}},
                   [](const json& t) { return !t.value("present", false) && t.value("error", "").empty(); },
                   "n1's artefacts were never removed");
  EXPECT_EQ(teardown.value("bridge", ""), "");

  calls = Calls();
  auto at = [&](const std::string& line) { return std::find(calls.begin(), calls.end(), line) - calls.begin(); };
  const auto end = static_cast<std::ptrdiff_t>(calls.size());
  EXPECT_LT(at("ifconfig vanet-676b8bb8 destroy"), at("pfctl -a varnel/net-n1 -F rules"));
  EXPECT_LT(at("pfctl -a varnel/net-n1 -F rules"), at("ifconfig vlan5 destroy"));
  EXPECT_LT(at("ifconfig vlan5 destroy"), end) << core::Join(calls, "\n");
  EXPECT_EQ(lab_->ReadFile("comb1", "/var/db/varnel/network-artifacts.json"), "{\n  \"networks\": {}\n}");
}

// A VM on an uplink-bridged network: the pass that attaches its tap to the uplink's bridge queues
// the at(1) job that would take it out again, and a later pass that finds the VM running cancels it.
TEST_F(ReconcileNetworkTest, AnUplinkBridgedTapIsArmedThenConfirmed) {
  StartComb({{"allow_uplink_bridging", "bok-fnjmx-kbhgde-jstevv"}, {"bhyve_bridge", "bridge0"}});
  // The host's own bridge with its uplink in it, as the operator sets it up.
  for (std::vector<std::string> argv : {std::vector<std::string>{"ifconfig", "bridge0", "create"},
                                        std::vector<std::string>{"ifconfig", "bridge0", "addm", "em0", "up"}}) {
    auto r = lab_->Exec("comb1", argv);
    ASSERT_TRUE(r.ok() && r.exit == 0) << r.err;
  }
  ASSERT_EQ(R("CreateNetwork", {{"network", {{"id", "wan"}, {"name", "wan"}, {"subnet", "10.30.0.0/24"},
                                             {"uplink_bridged", true}}}})
                .value("error", ""),
            "");
  ASSERT_EQ(R("CreateVM", {{"vm", {{"id", "edge"}, {"name", "edge"}, {"vcpus", 1}, {"memory_mb", 256},
                                   {"node_id", "comb1"}, {"network_id", "wan"}}}})
                .value("error", ""),
            "");
  Await("GetVM", {{"id", "edge"}},
        [](const json& g) { return g.value("found", false) && g["vm"].value("phase", "") == "VM_PHASE_READY"; },
        "edge never became ready");
  bool armed = false, confirmed = false;
  for (Patience p; p.More() && !(armed && confirmed);) {
    for (const auto& c : Calls()) {
      armed = armed || c == "at now + 5 minutes";
      confirmed = confirmed || (armed && c.rfind("atrm ", 0) == 0);
    }
    if (!(armed && confirmed)) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(armed) << keeperd_->Log();
  EXPECT_TRUE(confirmed) << keeperd_->Log();
  EXPECT_EQ(lab_->ReadFile("comb1", "/var/db/varnel/deadman/.keep"), "");  // the directory holds no record
}

}  // namespace
}  // namespace varnel::e2e
