// Managed networks through keeperd's reconciler, in a simulated Comb with the real tallyd: a network
// and a VM on it get their bridge, VLAN interface, NAT anchor and DHCP lease; passes over the
// converged Comb change nothing on the host; deleting the VM and then the network removes bridge,
// NAT rule and VLAN interface in that order, and GetNetworkTeardownStatus says so. The bridge
// status that ListNetworks, GetLocalNetworkBridgeStatus and the front end's networks page show
// follows the host's interface.
#include <algorithm>
#include <thread>

#include "internal/core/text.h"
#include "tests/e2e/frontend_lab.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kBootROM[] = "/usr/local/share/uefi-firmware/BHYVE_UEFI.fd";
constexpr char kBridge[] = "vanet-676b8bb8";  // derived from the id "n1"

class ReconcileNetworkTest : public FrontendLabTest {
 protected:
  void StartComb(json extra = json::object()) {
    StartLab({"comb1"});
    Configure("comb1");
    tallyd_ = Start("comb1");
    ASSERT_TRUE(lab_->WriteFile("comb1", kBootROM, "rom", "0644"));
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
    return call == "service dnsmasq onerestart";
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
  EXPECT_TRUE(changes.empty()) << core::Join(changes, "\n");  // no "service dnsmasq onerestart" among them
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

// The bridge of each network as this Comb's host shows it, the same in ListNetworks,
// GetLocalNetworkBridgeStatus and the networks page: "up" once the reconciler built it, "down"
// once the operator took it down, "unknown" for a network this Comb has not built and while
// ifconfig cannot read the bridge. With HAST off, GetLocalHASTResourceStatus still answers what
// hastctl says. And each collaborator that start-up hands the Server answers once, so one left
// unset fails here.
TEST_F(ReconcileNetworkTest, BridgeStatusFollowsTheHostAndEveryCollaboratorAnswers) {
  // A pass at start and then none within the test: a pass would bring a downed bridge up again.
  StartComb({{"reconcile_interval", 3600000000000}});
  ASSERT_EQ(R("CreateNetwork", {{"network", {{"id", "n1"}, {"name", "lan"}, {"vlan_id", 5}, {"subnet", "10.20.0.0/24"}}}})
                .value("error", ""),
            "");
  ASSERT_EQ(R("CreateNetwork", {{"network", {{"id", "n2"}, {"name", "spare"}, {"subnet", "10.21.0.0/24"}}}})
                .value("error", ""),
            "");
  ASSERT_EQ(R("CreateVM", {{"vm", {{"id", "web"}, {"name", "web"}, {"vcpus", 1}, {"memory_mb", 256},
                                   {"node_id", "comb1"}, {"network_id", "n1"}}}})
                .value("error", ""),
            "");
  // The restarted keeperd's first pass builds n1 for web; n2 serves no Cell here, so it is not built.
  EXPECT_EQ(keeperd_->Stop(), 0);
  keeperd_ = StartKeeperd("comb1");
  auto statuses = [&] {
    std::map<std::string, std::string> out;
    const json list = R("ListNetworks", json::object());
    for (const auto& n : list["networks"]) {
      out[n.value("id", "")] = n.value("bridge_status", "");
    }
    return out;
  };
  auto local = [&](const std::string& id) {
    json r = R("GetLocalNetworkBridgeStatus", {{"network_id", id}});
    return r.value("error", "") + r.value("bridge_status", "");
  };
  // The networks page's status badge of comb1 in the network's row.
  auto page = [&](const std::string& id, const std::string& status) {
    const std::string badge = "<span>comb1</span> <span class=\"badge " + status + "\">" + status + "</span>";
    std::string got;
    for (Patience p; p.More();) {
      got = Get("comb1", "/networks");
      const size_t row = got.find("<td><strong>" + id + "</strong></td>");
      const size_t end = got.find("</tr>", row);
      if (row != std::string::npos && got.substr(row, end - row).find(badge) != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << id << " never showed " << status << " on the networks page:\n" << got;
    return false;
  };
  Await("ListNetworks", json::object(),
        [](const json& l) { return l.dump().find("\"bridge_status\":\"up\"") != std::string::npos; },
        "n1's bridge never read up");
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"n1", "up"}, {"n2", "unknown"}}));
  EXPECT_EQ(local("n1"), "up");
  EXPECT_EQ(local("n2"), "unknown");
  EXPECT_EQ(local("n9"), "network_id \"n9\" not found on this node's local FSM view");
  auto fe = StartFrontend("comb1");
  page("n1", "up");
  page("n2", "unknown");

  auto down = lab_->Exec("comb1", {"ifconfig", kBridge, "down"});
  ASSERT_TRUE(down.ok() && down.exit == 0) << down.err;
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"n1", "down"}, {"n2", "unknown"}}));
  EXPECT_EQ(local("n1"), "down");
  page("n1", "down");
  // An ifconfig that cannot read the bridge tells nothing of it.
  lab_->AddFault("comb1", {{"argv", json::array({"ifconfig", kBridge})}, {"exit", 1},
                           {"stderr", "ifconfig: ioctl (SIOCGIFFLAGS): Device busy\n"}});
  EXPECT_EQ(statuses(), (std::map<std::string, std::string>{{"n1", "unknown"}, {"n2", "unknown"}}));
  EXPECT_EQ(local("n1"), "unknown");
  lab_->ClearFaults("comb1");

  // HAST is off in keeperd.json; hastctl still has its say over a resource that hastd carries.
  ASSERT_TRUE(lab_->WriteFile("comb1", "/var/tmp/probe.img", std::string(65536, '\0'), "0600"));
  ASSERT_TRUE(lab_->WriteFile("comb1", "/etc/hast.conf",
                              "resource vm-probe {\n  on comb1 {\n    local /var/tmp/probe.img\n    remote 10.0.0.2\n  }\n"
                              "  on comb2 {\n    local /var/tmp/probe.img\n    remote 10.0.0.1\n  }\n}\n",
                              "0644"));
  for (std::vector<std::string> argv : {std::vector<std::string>{"service", "hastd", "onestart"},
                                        std::vector<std::string>{"hastctl", "create", "vm-probe"},
                                        std::vector<std::string>{"hastctl", "role", "secondary", "vm-probe"}}) {
    auto r = lab_->Exec("comb1", argv);
    ASSERT_TRUE(r.ok() && r.exit == 0) << core::Join(argv, " ") << ": " << r.err;
  }
  json hast = R("GetLocalHASTResourceStatus", {{"resource_name", "vm-probe"}});
  EXPECT_EQ(hast.value("error", ""), "") << hast.dump();
  EXPECT_EQ(hast.value("resource_name", ""), "vm-probe");
  EXPECT_EQ(hast.value("role", ""), "secondary");
  EXPECT_EQ(hast.value("resource_status", ""), "complete");
  EXPECT_EQ(hast.value("replication", ""), "memsync");
  EXPECT_EQ(hast.value("dirty", ""), "0 (0B)");
  EXPECT_EQ(hast.value("extent_size", ""), "2097152 (2.0MB)");
  EXPECT_NE(hast.value("observed_at_unix", "0"), "0");
  // A resource hastctl does not know: its own words, with the name and the time of asking.
  auto unknown = lab_->Exec("comb1", {"hastctl", "list", "vm-nope"});
  ASSERT_NE(unknown.exit, 0);
  hast = R("GetLocalHASTResourceStatus", {{"resource_name", "vm-nope"}});
  EXPECT_EQ(hast.value("error", ""), "hastctl list vm-nope: " + std::string(core::TrimSpace(unknown.err)));
  EXPECT_EQ(hast.value("resource_name", ""), "vm-nope");
  EXPECT_NE(hast.value("observed_at_unix", "0"), "0");
  EXPECT_EQ(hast.value("role", ""), "");

  // One call for each collaborator start-up hands the Server, answered by that collaborator: an
  // unset one gives its "not configured" answer instead.
  struct Touch {
    const char* collaborator;
    const char* method;
    json request;
    const char* field;  // the answer's field that an unset collaborator fills or leaves empty
    std::string unset;  // what that field holds then
  };
  const Touch touches[] = {
      {"node id", "Status", json::object(), "manager_node_id", ""},
      {"reconciler", "GetNetworkTeardownStatus", {{"network_id", "n1"}}, "error", "this node has no reconciler configured"},
      {"interface lister", "GetNodeConfig", json::object(), "interface_inventory_error",
       "this node has no interface inventory configured"},
      {"host packages", "HostPackages", json::object(), "error", "the host-package inventory is not configured on this node"},
      {"image store", "DeleteISO", {{"name", "nope.iso"}}, "error", "this node has no image store configured"},
      {"ZFS driver", "ListOrphanedHASTResources", json::object(), "error", "this node has no ZFS support configured"},
      {"bhyve run files", "GetVMConsole", {{"id", "web"}}, "error", "this node has no VNC-capable bhyve support configured"},
      {"assumption results", "ListAssumptionResults", json::object(), "error", "no assumptions store configured on this node"},
      {"claim register", "ListAssumptionClaims", json::object(), "error", "no assumption register configured on this node"},
      {"frontend.json", "GetFrontendConfig", json::object(), "error", "this node has no frontend-config store configured"},
      {"ferryd.json", "GetFerrydConfig", json::object(), "error", "this node has no ferryd-config store configured"},
      {"tallyd.json", "GetTallydConfig", json::object(), "error", "this node has no tallyd-config store configured"},
      {"service controller", "ListNodeServices", json::object(), "error", "this node has no service controller configured"},
  };
  for (const auto& t : touches) {
    json r = R(t.method, t.request);
    EXPECT_NE(r.value(t.field, ""), t.unset) << t.collaborator << ": " << r.dump();
  }
}

}  // namespace
}  // namespace varnel::e2e
