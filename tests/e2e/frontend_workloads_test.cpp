// The workload pages of the frontend program on comb1 of a two-Comb Colony with the real tallyd and
// keeperd: networks with a bridge line per Comb, VMs created and deleted from the list and the
// detail button, jails through every form, what keeperd then holds (read with Python gRPC), the
// rows while keeperd is stopped, a silent peer that slows the networks page but never breaks it, and
// the settings panels over keeperd's own files.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kFrontend[] = "/usr/local/libexec/varnel/frontend";
constexpr char kFake[] = "/usr/local/libexec/varnel/fake-keeperd";
constexpr char kFrontendConfig[] = "/usr/local/etc/varnel/frontend.json";

struct Page {
  int status = 0;
  std::string head;  // status line and headers as sent
  std::string body;
  std::string header(const std::string& name) const {
    std::string lower = head, key = "\n" + name + ":";
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    size_t from = head.find_first_not_of(' ', at + key.size());
    return head.substr(from, head.find('\r', from) - from);
  }
};

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

class FrontendWorkloads : public KeeperdLabTest {
 protected:
  void StartColony(json comb1Extra = json::object()) {
    ASSERT_NO_FATAL_FAILURE(StartLab({"comb1", "comb2"}));
    std::string err;
    const std::string bin = detail::Env("VARNEL_BINARY_DIR");
    ASSERT_TRUE(lab_->InstallProgram("comb1", kFrontend, bin + "/cmd/frontend/frontend", &err)) << err;
    ASSERT_TRUE(lab_->InstallProgram("comb2", kFake, bin + "/tests/e2e/fake-keeperd", &err)) << err;
    ASSERT_NO_FATAL_FAILURE(StartTallydColony({"comb1", "comb2"}));
    json comb1 = {{"peer_tls", false}};
    comb1.update(comb1Extra);
    ConfigureKeeperd("comb1", comb1);
    ConfigureKeeperd("comb2", {{"peer_tls", false}});
    k1_ = StartKeeperd("comb1");
    k2_ = StartKeeperd("comb2");
    AwaitCall("comb1", "", "Status", json::object(), [](const json& r) {
      return r["response"].value("raft_reachable", false) && r["response"]["members"].size() == 2;
    });
    ASSERT_TRUE(lab_->WriteFile("comb1", kFrontendConfig,
                                json{{"manager_addr", RPCAddr("comb1")}, {"peer_tls", false}}.dump(), "0600"));
    fe_ = lab_->Spawn("comb1", {kFrontend});
    ASSERT_TRUE(lab_->WaitPort("comb1", 8080, 60s, &err)) << err << fe_->Log();
  }
  // One request to comb1's front end, from inside comb1.
  Page Do(const std::string& method, const std::string& path, const std::string& form = "",
          const std::vector<std::string>& headers = {}) {
    std::vector<std::string> argv = {Python(), Script("http_request.py"), method, "http://127.0.0.1:8080" + path};
    for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
    if (!form.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/x-www-form-urlencoded", "--data", form});
    }
    auto r = lab_->Exec("comb1", argv, "", {}, 120s);
    EXPECT_TRUE(r.ok()) << r.error << " " << r.err;
    Page p;
    size_t split = r.out.find("\r\n\r\n");
    p.head = "\n" + r.out.substr(0, split);
    p.body = split == std::string::npos ? "" : r.out.substr(split + 4);
    if (r.out.rfind("HTTP/1.1 ", 0) == 0) p.status = std::stoi(r.out.substr(9, 3));
    return p;
  }
  // Asks again (60 s at most, 200 ms apart) until pred accepts the answer.
  template <class Pred>
  Page Await(const std::string& path, Pred pred) {
    Page last;
    for (Patience p; p.More();) {
      last = Do("GET", path);
      if (pred(last)) return last;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << path << " never showed the state:\n" << last.head << "\n" << last.body;
    return last;
  }
  std::unique_ptr<Daemon> fe_;
};

TEST_F(FrontendWorkloads, NetworksVMsAndJailsEndToEnd) {
  ASSERT_NO_FATAL_FAILURE(StartColony());

  // A network from the page: VLAN 10 and one bridge line for each Comb, in the Colony's order.
  auto created = Do("POST", "/networks", "id=n1&name=lab&subnet=10.60.0.0%2F24&vlan_id=10&external_gateway=");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body.find("<html"), std::string::npos);
  EXPECT_NE(created.body.find("<strong>n1</strong>"), std::string::npos) << created.body;
  EXPECT_NE(created.body.find("<td>10</td>"), std::string::npos) << created.body;
  EXPECT_NE(created.body.find("<span>comb1</span>"), std::string::npos) << created.body;
  EXPECT_NE(created.body.find("<span>comb2</span>"), std::string::npos) << created.body;
  EXPECT_EQ(count(created.body, "class=\"bridge-line\""), 2u);
  // A typo is refused before anything is sent.
  auto typo = Do("POST", "/networks", "id=n2&subnet=10.61.0.0%2F24&vlan_id=10O");
  EXPECT_NE(typo.body.find("invalid vlan_id: 10O"), std::string::npos) << typo.body;
  json nets = Call("comb1", "", "ListNetworks");
  ASSERT_EQ(nets["response"]["networks"].size(), 1u) << nets.dump();
  EXPECT_EQ(nets["response"]["networks"][0].value("vlan_id", 0), 10);
  auto page = Do("GET", "/networks");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Cluster network definitions and local bridge health."), std::string::npos);

  // A VM created as the guided page posts it appears in the rows once this Comb's replica has it.
  auto vm = Do("POST", "/vms", "id=v1&name=web&node_id=comb1&vcpus=1&memory_mb=256&desired_state=stopped");
  EXPECT_EQ(vm.status, 200);
  EXPECT_EQ(vm.header("HX-Redirect"), "/vms") << vm.head << vm.body;
  EXPECT_EQ(vm.body, "");
  auto bad = Do("POST", "/vms", "id=v9&node_id=comb1&vcpus=two&memory_mb=256");
  EXPECT_EQ(bad.body, "invalid vcpus: two");
  Await("/vms/rows", [](const Page& p) { return p.body.find("href=\"/vms/v1\"") != std::string::npos; });
  Do("POST", "/vms", "id=v2&node_id=comb1&vcpus=1&memory_mb=256&desired_state=stopped");
  Await("/vms/rows", [](const Page& p) { return p.body.find("href=\"/vms/v2\"") != std::string::npos; });

  // Delete from the list answers rows; from the detail button only the redirect.
  auto fromList = Do("DELETE", "/vms/v1", "", {"HX-Request: true", "HX-Target: vm-rows"});
  EXPECT_EQ(fromList.status, 200);
  EXPECT_NE(fromList.body.find("<tr"), std::string::npos) << fromList.body;
  EXPECT_EQ(fromList.header("HX-Redirect"), "");
  auto fromDetail = Do("DELETE", "/vms/v2", "", {"HX-Request: true", "HX-Target: vm-detail-error"});
  EXPECT_EQ(fromDetail.status, 200);
  EXPECT_EQ(fromDetail.body, "");
  EXPECT_EQ(fromDetail.header("HX-Redirect"), "/vms");
  json v2 = Call("comb1", "", "GetVM", {{"id", "v2"}});
  EXPECT_TRUE(!v2["response"].value("found", false) || v2["response"]["vm"].value("desired_state", "") ==
                                                           "VM_STATE_DELETING")
      << v2.dump();

  // Jails: create, lifecycle, host name and rules, each checked in keeperd's record.
  auto jail = Do("POST", "/jails", "id=j1&name=web&hostname=j1.lab&node_id=comb1&network_id=n1&vnet=on&ip_address=+");
  EXPECT_EQ(jail.header("HX-Redirect"), "/jails") << jail.head << jail.body;
  json j1 = Call("comb1", "", "GetJail", {{"id", "j1"}});
  ASSERT_TRUE(j1["response"].value("found", false)) << j1.dump();
  EXPECT_TRUE(j1["response"]["jail"].value("vnet", false));
  Await("/jails/panel", [](const Page& p) { return p.body.find("href=\"/jails/j1\"") != std::string::npos; });
  auto stop = Do("POST", "/jails/j1/lifecycle", "action=stop");
  EXPECT_NE(stop.body.find("id=\"jail-error\" role=\"alert\" hidden"), std::string::npos) << stop.body;
  EXPECT_EQ(Call("comb1", "", "GetJail", {{"id", "j1"}})["response"]["jail"].value("desired_state", ""),
            "JAIL_STATE_STOPPED");
  auto pause = Do("POST", "/jails/j1/lifecycle", "action=pause");
  EXPECT_NE(pause.body.find("invalid lifecycle action"), std::string::npos);
  EXPECT_EQ(Call("comb1", "", "GetJail", {{"id", "j1"}})["response"]["jail"].value("desired_state", ""),
            "JAIL_STATE_STOPPED");
  auto host = Do("POST", "/jails/j1/hostname", "hostname=++j1-new.lab++");
  EXPECT_EQ(host.status, 200);
  EXPECT_NE(host.body.find("value=\"j1-new.lab\""), std::string::npos);
  auto rules = Do("POST", "/jails/j1/firewall-rules",
                  "fw_direction=in&fw_action=pass&fw_protocol=tcp&fw_port=22&fw_priority=10&"
                  "fw_direction=&fw_action=pass&fw_protocol=&fw_port=&fw_priority=0");
  EXPECT_EQ(rules.status, 200);
  json after = Call("comb1", "", "GetJail", {{"id", "j1"}})["response"]["jail"];
  EXPECT_EQ(after.value("hostname", ""), "j1-new.lab");
  ASSERT_EQ(after["firewall_rules"].size(), 1u) << after.dump();
  EXPECT_EQ(after["firewall_rules"][0].value("port_range", ""), "22");
  EXPECT_EQ(after["firewall_rules"][0].value("priority", 0), 10);
  EXPECT_EQ(after.value("network_id", ""), "n1");  // the rest of the record went back as read
  auto missing = Do("GET", "/jails/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("jail not found"), std::string::npos);
  auto del = Do("DELETE", "/jails/j1");
  EXPECT_EQ(del.status, 200);

  // keeperd stopped: the rows still answer, with no row and the error in the header.
  k1_->Stop();
  auto down = Do("GET", "/vms/rows", "", {"HX-Request: true"});
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body.find("<tr"), std::string::npos) << down.body;
  auto trigger = json::parse(down.header("HX-Trigger"), nullptr, false);
  ASSERT_TRUE(trigger.is_object()) << down.head;
  EXPECT_FALSE(trigger.value("vmError", "").empty()) << down.head;
}

// comb2's keeperd replaced by one that accepts every call and never answers it: the networks page
// takes longer, shows comb2's bridge as unknown, and answers.
TEST_F(FrontendWorkloads, SilentPeerSlowsTheNetworksPageButNeverBreaksIt) {
  ASSERT_NO_FATAL_FAILURE(StartColony());
  for (auto id : {"s1", "s2", "s3"}) {
    auto r = Do("POST", "/networks", std::string("id=") + id + "&subnet=10.7" + id[1] + ".0.0%2F24");
    ASSERT_EQ(r.status, 200);
  }
  k2_->Stop();
  ASSERT_TRUE(lab_->WriteFile("comb2", "/var/tmp/fake.script", "GetLocalNetworkBridgeStatus hang\nStatus hang\n"));
  auto silent = lab_->Spawn("comb2", {kFake, "-listen", RPCAddr("comb2"), "-script", "/var/tmp/fake.script"});
  std::string err;
  ASSERT_TRUE(lab_->WaitPort("comb2", 17700, 60s, &err)) << err << silent->Log();
  auto page = Do("GET", "/networks");
  EXPECT_EQ(page.status, 200) << page.head;
  EXPECT_EQ(count(page.body, "<span>comb2</span> <span class=\"badge unknown\">unknown</span>"), 3u) << page.body;
  EXPECT_EQ(count(page.body, "<span>comb1</span>"), 3u);
  // The rest of the front end answers meanwhile.
  EXPECT_EQ(Do("GET", "/vms/rows").status, 200);
}

// The guided page on comb1 (bhyve and jails on) of a Colony whose comb2 has neither: the page for
// each route and kind with its placement lines, a VM and a jail created through the guided fields
// and read back from keeperd, a refused form that creates nothing, and comb2 unreachable.
TEST_F(FrontendWorkloads, GuidedCreationAgainstRealKeeperd) {
  ASSERT_NO_FATAL_FAILURE(StartColony({{"bhyve_bootrom", "/tmp/rom/ROM"}, {"jail_enabled", true}}));
  auto vmPage = Do("GET", "/vms/new");
  EXPECT_EQ(vmPage.status, 200) << vmPage.head;
  EXPECT_NE(vmPage.body.find("<strong>comb1</strong>: VM-capable"), std::string::npos) << vmPage.body;
  EXPECT_NE(vmPage.body.find("<strong>comb2</strong>: no bhyve provisioning - not available for this workload type"),
            std::string::npos);
  EXPECT_NE(vmPage.body.find("data-unavailable-vm=\"1\" data-unavailable-jail=\"\" disabled>comb2</option>"),
            std::string::npos);
  auto jailPage = Do("GET", "/create?kind=%20JAIL%20");
  EXPECT_NE(jailPage.body.find("id=\"kind-jail\" value=\"jail\" checked"), std::string::npos);
  EXPECT_NE(jailPage.body.find("hx-post=\"/jails\""), std::string::npos);
  EXPECT_NE(jailPage.body.find("<strong>comb1</strong>: jail provisioning enabled"), std::string::npos) << jailPage.body;
  EXPECT_NE(jailPage.body.find("<strong>comb2</strong>: uses startup jail setting"), std::string::npos);
  EXPECT_NE(Do("GET", "/jails/new").body.find("Create Jail"), std::string::npos);
  auto replicas = Do("GET", "/create/replica-nodes?owner=comb1");
  EXPECT_EQ(replicas.body,
            "<select name=\"replica_node_id\" id=\"replica-node\" title=\"A second Comb to keep a live HAST-replicated "
            "copy of this workload's disk on. Leave as None for no replica.\"><option value=\"\">None</option><option "
            "value=\"comb2\">comb2</option></select>");

  // The fields the guided page posts for each kind.
  auto vm = Do("POST", "/vms",
               "kind=vm&id=g1&name=Guided&node_id=comb1&replica_node_id=&vcpus=2&memory_mb=256&iso_name=&"
               "base_image_name=&disk_size_mb=&clone_source_vm_id=&network_id=&desired_state=stopped&"
               "fw_direction=in&fw_action=pass&fw_protocol=tcp&fw_port=22&fw_priority=5");
  EXPECT_EQ(vm.header("HX-Redirect"), "/vms") << vm.head << vm.body;
  json g1 = Call("comb1", "", "GetVM", {{"id", "g1"}})["response"];
  ASSERT_TRUE(g1.value("found", false)) << g1.dump();
  EXPECT_EQ(g1["vm"].value("vcpus", 0), 2);
  ASSERT_EQ(g1["vm"]["firewall_rules"].size(), 1u) << g1.dump();
  auto jail = Do("POST", "/jails",
                 "kind=jail&hostname=g2.lab&id=g2&name=g2.lab&node_id=comb1&replica_node_id=&base_template=&"
                 "base_archive_name=&network_id=&ip_address=");
  EXPECT_EQ(jail.header("HX-Redirect"), "/jails") << jail.head << jail.body;
  json g2 = Call("comb1", "", "GetJail", {{"id", "g2"}})["response"];
  ASSERT_TRUE(g2.value("found", false)) << g2.dump();
  EXPECT_EQ(g2["jail"].value("hostname", ""), "g2.lab");

  // Refused: nothing reaches keeperd.
  auto refused = Do("POST", "/jails", "kind=jail&hostname=g3&id=g3&node_id=comb1&vcpus=1&fw_direction=");
  EXPECT_EQ(refused.body.rfind("vCPUs is a VM field: ", 0), 0u) << refused.body;
  auto wrongKind = Do("POST", "/vms", "kind=jail&id=g4&node_id=comb1&vcpus=1&memory_mb=256");
  EXPECT_EQ(wrongKind.body.rfind("This form says it is creating a FreeBSD jail, but it was submitted to the virtual "
                                 "machine create endpoint.", 0),
            0u)
      << wrongKind.body;
  EXPECT_FALSE(Call("comb1", "", "GetJail", {{"id", "g3"}})["response"].value("found", false));
  EXPECT_FALSE(Call("comb1", "", "GetVM", {{"id", "g4"}})["response"].value("found", false));

  // comb2 unreachable: still listed and selectable.
  k2_->Stop();
  ASSERT_TRUE(lab_->WriteFile("comb2", "/var/tmp/fake.script", "HostStats status 14 connection refused\n"));
  auto silent = lab_->Spawn("comb2", {kFake, "-listen", RPCAddr("comb2"), "-script", "/var/tmp/fake.script"});
  std::string err;
  ASSERT_TRUE(lab_->WaitPort("comb2", 17700, 60s, &err)) << err << silent->Log();
  auto page = Do("GET", "/vms/new");
  EXPECT_NE(page.body.find("<strong>comb2</strong>: unreachable - not evidence either way, so this Comb stays "
                           "selectable"),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("data-unavailable-vm=\"\" data-unavailable-jail=\"\">comb2</option>"), std::string::npos);
}

// The settings pages of comb1 over the real keeperd: a save lands in keeperd.json with one history
// entry carrying the posted origin and rationale, a refused save leaves the file as it was, a
// front-end save rewrites frontend.json and keeperd restarts the service, and the services table
// reads the simulated service and sysrc in rank order.
TEST_F(FrontendWorkloads, SettingsPanelsEndToEnd) {
  ASSERT_NO_FATAL_FAILURE(StartColony());
  json before = Call("comb1", "", "GetNodeConfig")["response"];
  ASSERT_FALSE(before["available_interfaces"].empty()) << before.dump();
  const std::string iface = before["available_interfaces"][0].value("name", "");
  const size_t historyBefore = before.value("config_changes", json::array()).size();

  auto page = Do("GET", "/machine");
  ASSERT_EQ(page.status, 200) << page.body;
  for (const char* id : {"nodeconfig-panel", "keeperd-bind-panel", "node-services-panel", "tallyd-config-panel",
                         "origin-ca-panel", "cloudflare-config-panel"})
    EXPECT_NE(page.body.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
  // keeperd, frontend, ferryd, tallyd, whatever order keeperd lists them in.
  size_t k = page.body.find("<code>varnel_keeperd</code>"), f = page.body.find("<code>varnel_frontend</code>"),
         y = page.body.find("<code>varnel_ferryd</code>"), t = page.body.find("<code>varnel_tallyd</code>");
  ASSERT_NE(t, std::string::npos) << page.body;
  EXPECT_LT(k, f);
  EXPECT_LT(f, y);
  EXPECT_LT(y, t);

  auto saved = Do("POST", "/machine/uplink",
                  "uplink=" + iface + "&change_origin=incident&change_rationale=+trunk+moved+&change_evidence=INC-7");
  EXPECT_EQ(saved.status, 200);
  EXPECT_NE(saved.body.find("id=\"nodeconfig-error\" role=\"alert\" hidden>"), std::string::npos) << saved.body;
  json after = Call("comb1", "", "GetNodeConfig")["response"];
  EXPECT_EQ(after.value("uplink", ""), iface);
  ASSERT_EQ(after["config_changes"].size(), historyBefore + 1) << after.dump();
  const json& entry = after["config_changes"][historyBefore];
  EXPECT_EQ(entry.value("field", ""), "uplink");
  EXPECT_EQ(entry.value("origin", ""), "incident");
  EXPECT_EQ(entry.value("rationale", ""), "trunk moved");
  EXPECT_EQ(entry.value("evidence", ""), "INC-7");
  EXPECT_NE(lab_->ReadFile("comb1", kKeeperdConfig).find("\"" + iface + "\""), std::string::npos);

  // Refused by keeperd: a login service without TLS. Nothing changes on disk.
  const std::string file = lab_->ReadFile("comb1", kKeeperdConfig);
  auto refused = Do("POST", "/machine/tls", "tls_cert=&tls_key=&pam_service=varnel");
  EXPECT_NE(refused.body.find("pam_service requires tls_cert/tls_key to also be set"), std::string::npos)
      << refused.body;
  // A typed number that does not read is refused before anything is sent.
  auto typo = Do("POST", "/machine/bhyve", "disk_size_mb=12x");
  EXPECT_NE(typo.body.find("invalid disk_size_mb: 12x"), std::string::npos) << typo.body;
  auto blank = Do("POST", "/machine/keeperd-bind", "rpc_host=%20%20");
  EXPECT_NE(blank.body.find("rpc_host is required: "), std::string::npos) << blank.body;
  EXPECT_EQ(lab_->ReadFile("comb1", kKeeperdConfig), file);

  // The front end's own file: only the carried keys change, then keeperd restarts the service.
  const size_t servicesBefore = lab_->Commands("comb1", "service").size();
  Do("POST", "/machine/frontend-config", "http_host=0.0.0.0&manager_tls=false");
  json fe = json::parse(lab_->ReadFile("comb1", kFrontendConfig), nullptr, false);
  EXPECT_EQ(fe.value("http_addr", ""), "0.0.0.0:8080") << fe.dump();
  EXPECT_EQ(fe.value("manager_addr", ""), RPCAddr("comb1")) << fe.dump();
  EXPECT_EQ(fe.value("peer_tls", true), false) << fe.dump();
  bool restarted = false;
  for (Patience p; p.More() && !restarted;) {
    const auto calls = lab_->Commands("comb1", "service");
    for (size_t i = servicesBefore; i < calls.size(); ++i)
      restarted = restarted || calls[i].argv == std::vector<std::string>{"service", "varnel_frontend", "restart"};
    if (!restarted) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(restarted);

  // A restart from the services panel, answered at once and carried out shortly after.
  auto restart = Do("POST", "/machine/services/varnel_ferryd/restart");
  EXPECT_NE(restart.body.find("varnel_ferryd restart scheduled"), std::string::npos) << restart.body;
  bool ferryd = false;
  for (Patience p; p.More() && !ferryd;) {
    for (const auto& c : lab_->Commands("comb1", "service"))
      ferryd = ferryd || c.argv == std::vector<std::string>{"service", "varnel_ferryd", "restart"};
    if (!ferryd) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ferryd);
  auto self = Do("POST", "/machine/services/varnel_keeperd/restart");
  EXPECT_NE(self.body.find("id=\"node-services-error\" role=\"alert\">"), std::string::npos) << self.body;
}

}  // namespace
}  // namespace varnel::e2e
