// The VM list, networks and jail pages against a scripted keeperd client: what each answer holds,
// which calls a refused form leaves out, and hostile names staying text everywhere.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/html_check_testing.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"

namespace varnel::frontend {
namespace {

namespace api = ::varnel::rpc::v1;
using httpserver::Recorder;
using httpserver::TestRequest;
using managerrpc::CallOptions;

// Sends requests through the real Server handler while a scriptedKeeperd stands behind it,
// returning what a test stored in its fields and recording method names and write requests.
// Fixture wires the two together as Comb c1, and its Do method turns a method, target and form
// body into a recorded answer. Tests script the fields, call Do, then check the HTML, the HX
// headers and the recorded requests. Two kinds of failure recur: a call that fails in transport
// returns an error such as this one, while an in-band error travels inside a normal reply.
core::Error down() { return core::Error::New("rpc error: code = Unavailable desc = connection refused"); }

// Answers what a test sets; records every request it is sent.
class scriptedKeeperd : public managerrpc::UnimplementedManagerServiceClient {
 public:
  // Held by each RPC method for its whole body and by count(). Tests reach the other fields
  // directly, between requests.
  std::mutex mu;
  bool unreachable = false;  // every call fails in transport
  // Fails Status alone, so the lists still answer while the pages do not learn which Comb they run
  // on.
  bool statusFails = false;
  api::StatusResponse status;
  api::ListVMsLocalResponse vms;
  api::ListJailsLocalResponse jails;
  api::ListNetworksResponse networks;
  std::map<std::string, std::string> bridge;  // network id -> local bridge status; absent: in-band error
  std::string actionError;                    // in-band error of every write
  // Returned for whatever id is asked, so a test sets found and the jail without matching the id
  // in the URL.
  api::GetJailResponse getJail;
  std::vector<std::string> calls;
  // The created, updated and state fields keep the last request of their kind; a later call
  // overwrites them.
  api::CreateVMRequest createdVM;
  api::CreateJailRequest createdJail;
  api::CreateNetworkRequest createdNetwork;
  api::UpdateJailRequest updatedJail;
  api::SetJailDesiredStateRequest jailState;
  // Shared by the VM, network and jail deletes, in call order.
  std::vector<std::string> deleted;
  std::string renamed, hostname;

  // Counts attempts, including those answered with an error. A count of 0 is how tests prove that
  // a refused form sent nothing.
  size_t count(const std::string& method) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), method));
  }

// Expands straight into the method body with no block of its own, so the lock lasts until the
// method returns; braces around it would release it at once. The name is logged before the
// unreachable check, so a call that fails in transport is counted too.
#define RECORD(name)          \
  std::lock_guard lock(mu);   \
  calls.push_back(name);      \
  if (unreachable) return down();

  core::Result<api::StatusResponse> Status(const core::Context&, const api::StatusRequest&, const CallOptions&) override {
    RECORD("Status");
    // Checked after RECORD, so a failing Status call still appears in the log.
    if (statusFails) return down();
    return status;
  }
  core::Result<api::ListVMsLocalResponse> ListVMsLocal(const core::Context&, const api::ListVMsLocalRequest&,
                                                       const CallOptions&) override {
    RECORD("ListVMsLocal");
    return vms;
  }
  core::Result<api::ListJailsLocalResponse> ListJailsLocal(const core::Context&, const api::ListJailsLocalRequest&,
                                                           const CallOptions&) override {
    RECORD("ListJailsLocal");
    return jails;
  }
  core::Result<api::ListNetworksResponse> ListNetworks(const core::Context&, const api::ListNetworksRequest&,
                                                       const CallOptions&) override {
    RECORD("ListNetworks");
    return networks;
  }
  core::Result<api::GetLocalNetworkBridgeStatusResponse> GetLocalNetworkBridgeStatus(
      const core::Context&, const api::GetLocalNetworkBridgeStatusRequest& r, const CallOptions&) override {
    RECORD("GetLocalNetworkBridgeStatus");
    api::GetLocalNetworkBridgeStatusResponse out;
    // A network the test did not script gives an in-band error, which the pages show as "unknown"
    // for this Comb.
    auto it = bridge.find(r.network_id());
    if (it == bridge.end()) {
      out.set_error("network_id \"" + r.network_id() + "\" not found on this node's local FSM view");
    } else {
      out.set_bridge_status(it->second);
    }
    return out;
  }
  core::Result<api::CreateVMResponse> CreateVM(const core::Context&, const api::CreateVMRequest& r,
                                               const CallOptions&) override {
    RECORD("CreateVM");
    createdVM = r;
    api::CreateVMResponse out;
    // With actionError empty this sets the default empty text, which the server reads as success,
    // so one line serves both outcomes.
    out.set_error(actionError);
    return out;
  }
  core::Result<api::DeleteVMResponse> DeleteVM(const core::Context&, const api::DeleteVMRequest& r,
                                               const CallOptions&) override {
    RECORD("DeleteVM");
    // Recorded even when the reply carries an error, and the scripted VM list is left as it is, so
    // a deleted VM still shows in the next list.
    deleted.push_back(r.id());
    api::DeleteVMResponse out;
    out.set_error(actionError);
    return out;
  }
  core::Result<api::CreateNetworkResponse> CreateNetwork(const core::Context&, const api::CreateNetworkRequest& r,
                                                         const CallOptions&) override {
    RECORD("CreateNetwork");
    createdNetwork = r;
    api::CreateNetworkResponse out;
    out.set_error(actionError);
    return out;
  }
  core::Result<api::DeleteNetworkResponse> DeleteNetwork(const core::Context&, const api::DeleteNetworkRequest& r,
                                                         const CallOptions&) override {
    RECORD("DeleteNetwork");
    deleted.push_back(r.id());
    api::DeleteNetworkResponse out;
    out.set_error(actionError);
    return out;
  }
  core::Result<api::SetNetworkNameResponse> SetNetworkName(const core::Context&, const api::SetNetworkNameRequest& r,
                                                           const CallOptions&) override {
    RECORD("SetNetworkName");
    renamed = r.name();
    // This reply does not carry actionError, so a rename succeeds whatever the test has put there.
    return api::SetNetworkNameResponse();
  }
  core::Result<api::GetJailResponse> GetJail(const core::Context&, const api::GetJailRequest&,
                                             const CallOptions&) override {
    RECORD("GetJail");
    return getJail;
  }
  core::Result<api::CreateJailResponse> CreateJail(const core::Context&, const api::CreateJailRequest& r,
                                                   const CallOptions&) override {
    RECORD("CreateJail");
    createdJail = r;
    api::CreateJailResponse out;
    out.set_error(actionError);
    return out;
  }
  core::Result<api::UpdateJailResponse> UpdateJail(const core::Context&, const api::UpdateJailRequest& r,
                                                   const CallOptions&) override {
    RECORD("UpdateJail");
    updatedJail = r;
    api::UpdateJailResponse out;
    out.set_error(actionError);
    return out;
  }
  core::Result<api::DeleteJailResponse> DeleteJail(const core::Context&, const api::DeleteJailRequest& r,
                                                   const CallOptions&) override {
    RECORD("DeleteJail");
    deleted.push_back(r.id());
    api::DeleteJailResponse out;
    out.set_error(actionError);
    return out;
  }
  core::Result<api::SetJailDesiredStateResponse> SetJailDesiredState(const core::Context&,
                                                                     const api::SetJailDesiredStateRequest& r,
                                                                     const CallOptions&) override {
    RECORD("SetJailDesiredState");
    jailState = r;
    // Like the network rename, this reply leaves actionError out.
    return api::SetJailDesiredStateResponse();
  }
  core::Result<api::SetJailHostnameResponse> SetJailHostname(const core::Context&, const api::SetJailHostnameRequest& r,
                                                             const CallOptions&) override {
    RECORD("SetJailHostname");
    // Stored before the reply is built, so a test can see the exact hostname sent even when the
    // change is refused.
    hostname = r.hostname();
    api::SetJailHostnameResponse out;
    out.set_error(actionError);
    return out;
  }
#undef RECORD
};

struct Fixture {
  // withPeers installs the peer bridge function. Tests that do not ask for it run with that
  // dependency unset.
  explicit Fixture(bool withPeers = false) {
    keeperd = std::make_shared<scriptedKeeperd>();
    keeperd->status.set_manager_node_id("c1");
    keeperd->status.set_raft_reachable(true);
    // Added out of order on purpose of the checks below: c2 before c1 shows whether a page keeps
    // keeperd's order or sorts.
    for (auto id : {"c2", "c1"}) keeperd->status.add_known_node_ids(id);
    Deps d;
    d.client = keeperd;
    d.hostname = [] { return "c1"; };
    if (withPeers) {
      // The function captures this Fixture and writes to its peerAsked, so the Fixture has to
      // outlive every request made through the server.
      d.peerBridgeStatus = [this](const core::Context&, const std::string& address, const std::string& network)
          -> core::Result<api::GetLocalNetworkBridgeStatusResponse> {
        std::lock_guard lock(peerMu);
        peerAsked.push_back(address + " " + network);
        // The address prefix picks the outcome: c3 fails in transport, c2 reports "down", and
        // another Comb gives an empty status.
        if (address.starts_with("c3")) return down();
        api::GetLocalNetworkBridgeStatusResponse out;
        out.set_bridge_status(address.starts_with("c2") ? "down" : "");
        return out;
      };
    }
    auto s = Server::NewServer(std::move(d));
    // An EXPECT is used because the fatal ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
  }
  Recorder Do(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestRequest r(method, target, body);
    // Form bodies are parsed by content type, so it is set whenever there is a body. The caller's
    // headers follow and can replace it.
    if (!body.empty()) r.Set("Content-Type", "application/x-www-form-urlencoded");
    for (auto& [k, v] : headers) r.Set(k, v);
    return httpserver::Serve(server->AsHandler(), r);
  }
  // Appends a ready VM with fixed sizes. Tests then reach it by its position in insertion order,
  // such as mutable_vms(1) for the second.
  void AddVM(const std::string& id, const std::string& node, api::VMState desired = api::VM_STATE_RUNNING) {
    auto* vm = keeperd->vms.add_vms();
    vm->set_id(id);
    vm->set_node_id(node);
    vm->set_desired_state(desired);
    vm->set_phase(api::VM_PHASE_READY);
    vm->set_vcpus(2);
    vm->set_memory_mb(1024);
  }
  void AddJail(const std::string& id, const std::string& node, api::JailState desired) {
    auto* j = keeperd->jails.add_jails();
    j->set_id(id);
    j->set_node_id(node);
    j->set_desired_state(desired);
  }
  std::shared_ptr<scriptedKeeperd> keeperd;
  std::unique_ptr<Server> server;
  std::mutex peerMu;
  // One "address network" entry for each peer question, in the order asked.
  std::vector<std::string> peerAsked;
};

// Moves on by one character after each hit, so overlapping matches count as well.
size_t countOf(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(VMRows, KeeperdDownGivesNoRowsAndTheErrorInTheHeader) {
  Fixture f;
  f.keeperd->unreachable = true;
  auto rec = f.Do("GET", "/vms/rows");
  // The failure is still a 200, because htmx does not swap in error responses by default; the
  // error travels in a header instead.
  EXPECT_EQ(rec.code(), 200);
  // Not even the "No VMs" row may appear, since an unreachable keeperd does not mean an empty
  // list.
  EXPECT_EQ(rec.body().find("<tr"), std::string::npos) << rec.body();
  auto trigger = nlohmann::json::parse(rec.header().Get("HX-Trigger"));
  EXPECT_NE(trigger["vmError"].get<std::string>().find("connection refused"), std::string::npos);
  EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");

  // In-band errors travel the same way; an answer without one sets no header.
  f.keeperd->unreachable = false;
  f.keeperd->vms.set_error("reading local state: tallyd unreachable");
  auto inband = f.Do("GET", "/vms/rows");
  EXPECT_EQ(nlohmann::json::parse(inband.header().Get("HX-Trigger"))["vmError"], "reading local state: tallyd unreachable");
  f.keeperd->vms.clear_error();
  auto empty = f.Do("GET", "/vms/rows");
  EXPECT_EQ(empty.header().Get("HX-Trigger"), "");
  // The single row is the "No VMs" notice, shown once the list has really answered empty.
  EXPECT_EQ(countOf(empty.body(), "<tr"), 1u);
  EXPECT_NE(empty.body().find("No VMs"), std::string::npos);
}

TEST(VMRows, LocalVMsGetActionsOthersAreRemote) {
  Fixture f;
  f.AddVM("web", "c1", api::VM_STATE_RUNNING);
  f.AddVM("db", "c1", api::VM_STATE_STOPPED);
  // Index 1 is db, the stopped VM. Giving it a replica sets up the check that no Migrate is
  // offered.
  f.keeperd->vms.mutable_vms(1)->set_replica_node_id("c2");
  f.AddVM("far", "c2");
  f.keeperd->vms.mutable_vms(2)->set_mac_address("58:9c:fc:00:00:01");
  auto body = f.Do("GET", "/vms/rows").body();
  EXPECT_EQ(countOf(body, "<tr"), 3u);
  // The answer is a fragment that goes inside an existing table, so it must hold rows and no table
  // of its own.
  EXPECT_EQ(body.find("<table"), std::string::npos);
  // The desired state picks the action: web is running and offers Stop, db is stopped and offers
  // Start.
  EXPECT_NE(body.find("hx-confirm=\"Stop web?\""), std::string::npos);
  EXPECT_NE(body.find("hx-confirm=\"Start db?\""), std::string::npos);
  EXPECT_NE(body.find("hx-delete=\"/vms/db\""), std::string::npos);
  // A stopped VM with a replica offers no Migrate: no route of this front end would serve it.
  EXPECT_EQ(body.find("migrate"), std::string::npos);
  EXPECT_EQ(body.find("Migrate"), std::string::npos);
  EXPECT_NE(body.find("title=\"Owned by c2\">Remote"), std::string::npos);
  EXPECT_NE(body.find("class=\"remote-node\""), std::string::npos);
  EXPECT_NE(body.find("Copy MAC address for far"), std::string::npos);
  EXPECT_NE(body.find("replica: c2"), std::string::npos);

  // Without this Comb's id nothing is local: no actions and no remote marks.
  f.keeperd->statusFails = true;
  auto blind = f.Do("GET", "/vms/rows").body();
  EXPECT_EQ(blind.find("hx-delete"), std::string::npos);
  EXPECT_EQ(blind.find("remote-node"), std::string::npos);
  // The word Remote still takes the place of the actions in all three rows. What drops out is the
  // remote-node class, as an owner cannot be compared with an unknown own id.
  EXPECT_EQ(countOf(blind, ">Remote<"), 3u);
}

TEST(VMsPage, SortLinksAndTriangles) {
  Fixture f;
  f.AddVM("b", "c1");
  f.AddVM("a", "c2");
  auto page = f.Do("GET", "/vms?sort=node&dir=desc");
  EXPECT_EQ(page.code(), 200);
  const auto& body = page.body();
  EXPECT_NE(body.find("Virtual Machines"), std::string::npos);
  EXPECT_NE(body.find("href=\"/vms/new\">Create VM"), std::string::npos);
  // The link of the sorted column flips the direction, here from desc to asc, while the other
  // columns link to asc.
  EXPECT_NE(body.find("href=\"/vms?sort=node&amp;dir=asc\">Placement <span aria-label=\"descending\">&#9660;"),
            std::string::npos);
  EXPECT_NE(body.find("href=\"/vms?sort=id&amp;dir=asc\">VM</a>"), std::string::npos);
  // The polling address repeats the sort, so a refresh every three seconds keeps the order the
  // user chose.
  EXPECT_NE(body.find("hx-get=\"/vms/rows?sort=node&amp;dir=desc\" hx-trigger=\"every 3s\""), std::string::npos);
  EXPECT_LT(body.find("/vms/a\""), body.find("/vms/b\""));  // a on c2 before b on c1, descending
  auto asc = f.Do("GET", "/vms?sort=id").body();
  EXPECT_NE(asc.find("href=\"/vms?sort=id&amp;dir=desc\">VM <span aria-label=\"ascending\">&#9650;"),
            std::string::npos);
  // An unknown column becomes an empty sort and an unknown direction becomes asc, so raw query
  // text does not reach the links and no triangle is drawn.
  auto odd = f.Do("GET", "/vms?sort=name&dir=up").body();
  EXPECT_NE(odd.find("hx-get=\"/vms/rows?sort=&amp;dir=asc\""), std::string::npos);
  EXPECT_EQ(odd.find("&#9650;"), std::string::npos);
  // The banner script writes the event's text as text.
  EXPECT_NE(body.find("banner.textContent = text"), std::string::npos);
  EXPECT_EQ(body.find("innerHTML ="), std::string::npos);
}

TEST(CreateVM, NumbersAndRulesAndTheAnswer) {
  Fixture f;
  auto bad = f.Do("POST", "/vms", "id=v1&vcpus=two&memory_mb=512");
  EXPECT_EQ(bad.code(), 200);
  EXPECT_EQ(bad.body(), "invalid vcpus: two");
  // Twenty nines exceed the 64-bit maximum of 18446744073709551615, so this is refused as a bad
  // number and not cut down to one that fits.
  auto big = f.Do("POST", "/vms", "id=v1&vcpus=1&memory_mb=99999999999999999999");
  EXPECT_EQ(big.body(), "invalid memory_mb: 99999999999999999999");
  // "%zz" is not a valid percent escape, so the form itself fails to parse. The rfind with
  // position 0 tests for a prefix.
  auto broken = f.Do("POST", "/vms", "id=%zz");
  EXPECT_EQ(broken.body().rfind("invalid form: ", 0), 0u) << broken.body();
  EXPECT_EQ(f.keeperd->count("CreateVM"), 0u);

  // The body has two firewall rows: in/pass/22, and a blank direction with block. The blank row is
  // dropped and the query's fw_direction is ignored, which leaves exactly one rule.
  auto ok = f.Do("POST", "/vms?fw_direction=out",
                 "id=v1&vcpus=2&memory_mb=512&fw_direction=in&fw_action=pass&fw_port=22&fw_direction=&fw_action=block");
  EXPECT_EQ(ok.code(), 200);
  // Success is an empty body plus this header, which makes htmx load the list page.
  EXPECT_EQ(ok.header().Get("HX-Redirect"), "/vms");
  EXPECT_EQ(ok.body(), "");
  ASSERT_EQ(f.keeperd->createdVM.vm().firewall_rules_size(), 1);
  EXPECT_EQ(f.keeperd->createdVM.vm().firewall_rules(0).port_range(), "22");
  EXPECT_EQ(f.keeperd->createdVM.vm().vcpus(), 2u);

  f.keeperd->actionError = "CreateVM: id \"<b>v1</b>\" already exists";
  // The numbers are left out here and the form still reaches keeperd, so a missing number is not
  // treated as a typo.
  auto refused = f.Do("POST", "/vms", "id=v1");
  // The message is written into the page as HTML, so its markup and quotes have to come back as
  // entities.
  EXPECT_EQ(refused.body(), "CreateVM: id &quot;&lt;b&gt;v1&lt;/b&gt;&quot; already exists");
  EXPECT_EQ(refused.header().Get("HX-Redirect"), "");
  EXPECT_EQ(refused.header().Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(FirewallRows, BodyValuesOnlyInOrder) {
  Fixture f;
  struct Case {
    std::string query, body;
    std::vector<std::string> want;  // "dir action proto port prio"
  } cases[] = {
      {"", "fw_direction=in&fw_direction=&fw_direction=out&fw_action=pass&fw_action=block&fw_action=block&fw_port=22",
       {"in pass  22 0", "out block   0"}},
      {"", "fw_direction=&fw_direction=&fw_action=pass", {}},
      {"fw_direction=in&fw_action=pass", "", {}},
      {"", "fw_direction=in&fw_priority=-7&fw_direction=out&fw_priority=x&fw_protocol=tcp",
       {"in  tcp  -7", "out    0"}},
      {"", "fw_direction=+in+&fw_port=+22+", {" in     22  0"}},
  };
  // Columns pair up by position, and a row with an empty direction is dropped only after pairing.
  // In the first case the directions are in, blank, out and the actions pass, block, block, so
  // "out" takes the third action, and its missing port is empty. A priority of "x" reads as 0.
  // Plus signs decode to blanks that are kept: " in " still counts as a direction and the port
  // stays " 22 ".
  for (const auto& c : cases) {
    TestRequest r("POST", "/vms/x/firewall-rules" + (c.query.empty() ? "" : "?" + c.query), c.body);
    r.Set("Content-Type", "application/x-www-form-urlencoded");
    std::vector<std::string> got;
    // The parser is called directly, so the rows can be compared without a keeperd request in
    // between.
    for (const auto& rule : f.server->parseFirewallRuleRows(*r)) {
      got.push_back(rule.direction() + " " + rule.action() + " " + rule.protocol() + " " + rule.port_range() + " " +
                    std::to_string(rule.priority()));
    }
    EXPECT_EQ(got, c.want) << c.body;
  }
}

TEST(DeleteVM, ByTarget) {
  Fixture f;
  f.AddVM("v1", "c1");
  // HX-Target names the element that asked. From the detail page a delete has to leave the page,
  // so it redirects; from the list it answers with fresh rows.
  auto detail = f.Do("DELETE", "/vms/v1", "", {{"HX-Target", "vm-detail-error"}});
  EXPECT_EQ(detail.code(), 200);
  EXPECT_EQ(detail.body(), "");
  EXPECT_EQ(detail.header().Get("HX-Redirect"), "/vms");
  auto list = f.Do("DELETE", "/vms/v1?sort=id", "", {{"HX-Target", "vm-rows"}});
  EXPECT_EQ(list.header().Get("HX-Redirect"), "");
  // The scripted list still holds v1 after the delete, so one row is expected.
  EXPECT_EQ(countOf(list.body(), "<tr"), 1u);
  EXPECT_EQ(f.keeperd->deleted, (std::vector<std::string>{"v1", "v1"}));

  // An id with an escaped slash stays one segment, passed on decoded, and its links keep it one.
  f.Do("DELETE", "/vms/a%2Fb");
  // Decoding before the path is split would turn this id into two segments and miss the route.
  EXPECT_EQ(f.keeperd->deleted.back(), "a/b");
  Fixture g;
  g.AddVM("a/b", "c1");
  auto slashed = g.Do("GET", "/vms/rows").body();
  EXPECT_NE(slashed.find("href=\"/vms/a%2Fb\""), std::string::npos) << slashed;
  EXPECT_NE(slashed.find("hx-delete=\"/vms/a%2Fb\""), std::string::npos) << slashed;

  f.keeperd->actionError = "DeleteVM: id \"v1\" <nope>";
  auto failedDetail = f.Do("DELETE", "/vms/v1", "", {{"HX-Target", "vm-detail-error"}});
  EXPECT_EQ(failedDetail.body(), "DeleteVM: id &quot;v1&quot; &lt;nope&gt;");
  EXPECT_EQ(failedDetail.header().Get("HX-Redirect"), "");
  // Without an HX-Target the delete is handled as coming from the list. The text in the event is
  // not HTML-escaped, because it is JSON and the banner writes it as plain text.
  auto failedList = f.Do("DELETE", "/vms/v1");
  EXPECT_EQ(nlohmann::json::parse(failedList.header().Get("HX-Trigger"))["vmError"], "DeleteVM: id \"v1\" <nope>");
  // The list is read again even after a refused delete, so the rows stay in place beside the
  // error.
  EXPECT_EQ(countOf(failedList.body(), "<tr"), 1u);

  // The list's re-read failing too: one text with both.
  f.keeperd->vms.set_error("list broke");
  auto both = f.Do("DELETE", "/vms/v1");
  EXPECT_EQ(nlohmann::json::parse(both.header().Get("HX-Trigger"))["vmError"],
            "DeleteVM: id \"v1\" <nope>; additionally failed to refresh list: list broke");
  // With the re-read failing there are no rows to show, and the "No VMs" row must not stand in for
  // them.
  EXPECT_EQ(both.body().find("<tr"), std::string::npos);
}

TEST(Networks, BridgeLinesPerCombInOrder) {
  Fixture f(true);
  for (auto id : {"n2", "n1"}) {
    auto* n = f.keeperd->networks.add_networks();
    n->set_id(id);
    n->set_subnet("10.60.0.0/24");
  }
  // Index 0 is n2, which gets VLAN 10. n1 keeps 0, which the page shows as "(untagged)".
  f.keeperd->networks.mutable_networks(0)->set_vlan_id(10);
  f.keeperd->status.add_known_node_ids("c3");
  // Only n2 is scripted for the local Comb, so n1 gets an in-band error from c1 and reads as
  // "unknown".
  f.keeperd->bridge["n2"] = "up";
  // Called directly to see the views before rendering. The pair holds the networks and an error
  // text, empty on success.
  auto nets = f.server->currentNetworks(core::Context::Background());
  ASSERT_EQ(nets.second, "");
  ASSERT_EQ(nets.first.size(), 2u);
  EXPECT_EQ(nets.first[0].ID, "n2");  // keeperd's order
  auto statuses = [](const NetworkView& n) {
    std::vector<std::string> out;
    for (const auto& b : n.BridgeStatuses) out.push_back(b.NodeID + "=" + b.Status);
    return out;
  };
  // c2 through the peer client, c1 (this Comb) of its own keeperd, c3 failing: unknown.
  EXPECT_EQ(statuses(nets.first[0]), (std::vector<std::string>{"c2=down", "c1=up", "c3=unknown"}));
  // An in-band error from c1 and a transport failure at c3 end in the same word, "unknown";
  // neither may be read as up or down.
  EXPECT_EQ(statuses(nets.first[1]), (std::vector<std::string>{"c2=down", "c1=unknown", "c3=unknown"}));
  // c3 failed in transport once: the later network does not ask it again.
  EXPECT_EQ(f.peerAsked, (std::vector<std::string>{"c2:17700 n2", "c3:17700 n2", "c2:17700 n1"}));

  auto page = f.Do("GET", "/networks");
  EXPECT_EQ(page.code(), 200);
  EXPECT_NE(page.body().find("Create network"), std::string::npos);
  EXPECT_NE(page.body().find("<td>10</td>"), std::string::npos);
  EXPECT_NE(page.body().find("(untagged)"), std::string::npos);
  EXPECT_NE(page.body().find("<span>c2</span> <span class=\"badge down\">down</span>"), std::string::npos);
  EXPECT_NE(page.body().find("hx-confirm=\"Delete network n1?\""), std::string::npos);

  // Status failing after the list: every network shows the one "unavailable" badge, no error.
  f.keeperd->statusFails = true;
  auto blind = f.Do("GET", "/networks").body();
  // The angle brackets in the pattern match the badge's visible text alone, giving one for each of
  // the two networks.
  EXPECT_EQ(countOf(blind, ">unavailable<"), 2u);
  EXPECT_NE(blind.find("id=\"network-error\" role=\"alert\" hidden"), std::string::npos);
}

TEST(Networks, CreateRefusesTyposAndChainsErrors) {
  Fixture f;
  // These cover letters, a value too large for 32 bits, digits followed by a capital O, and a
  // negative number. Each has to be refused whole, since reading "10O" as 10 would tag the wrong
  // VLAN.
  for (auto vlan : {"abc", "99999999999", "10O", "-1"}) {
    auto rec = f.Do("POST", "/networks", std::string("id=n1&subnet=10.60.0.0/24&vlan_id=") + vlan);
    EXPECT_EQ(rec.code(), 200);
    EXPECT_NE(rec.body().find(std::string("invalid vlan_id: ") + vlan), std::string::npos) << rec.body();
  }
  EXPECT_EQ(f.keeperd->count("CreateNetwork"), 0u);
  // An empty field is not a typo: it is sent as 0, which means untagged.
  f.Do("POST", "/networks", "id=n1&subnet=10.60.0.0/24&vlan_id=");
  EXPECT_EQ(f.keeperd->createdNetwork.network().vlan_id(), 0u);
  f.Do("POST", "/networks", "id=n1&name=+x+&subnet=10.60.0.0/24&vlan_id=4094&external_gateway=10.60.0.1");
  const auto& sent = f.keeperd->createdNetwork.network();
  EXPECT_EQ(sent.vlan_id(), 4094u);
  // The plus signs decode to blanks and the name is sent with them, unlike the jail address and
  // hostname, which are trimmed.
  EXPECT_EQ(sent.name(), " x ");
  EXPECT_EQ(sent.external_gateway(), "10.60.0.1");

  auto form = f.Do("POST", "/networks", "id=%zz");
  EXPECT_NE(form.body().find("invalid form: "), std::string::npos);
  // The answer replaces a panel inside the page, so even a form error must be a fragment and not a
  // whole document.
  EXPECT_EQ(form.body().find("<html"), std::string::npos);

  f.keeperd->actionError = "CreateNetwork: id \"n1\" already exists";
  f.keeperd->networks.set_error("list broke");
  // The write and the re-read fail together, and both reasons have to survive in one line.
  auto both = f.Do("POST", "/networks", "id=n1&subnet=10.60.0.0/24");
  EXPECT_NE(both.body().find("CreateNetwork: id &quot;n1&quot; already exists; additionally failed to refresh list: list broke"),
            std::string::npos)
      << both.body();
  auto onlyList = f.Do("DELETE", "/networks/n1");
  f.keeperd->actionError.clear();
  // The delete now succeeds while the list still fails, so the error line holds the list's text
  // without the "additionally" wording.
  auto refreshOnly = f.Do("DELETE", "/networks/n1").body();
  EXPECT_NE(refreshOnly.find(">list broke</div>"), std::string::npos) << refreshOnly;

  f.keeperd->networks.clear_error();
  f.Do("POST", "/networks/n1/name", "name=");
  EXPECT_EQ(f.keeperd->renamed, "");
  // The recorded name starts out empty, so the call count is what proves that an empty name was
  // sent.
  EXPECT_EQ(f.keeperd->count("SetNetworkName"), 1u);
}

TEST(Jails, LifecycleWordsAndPanel) {
  Fixture f;
  f.AddJail("j1", "c1", api::JAIL_STATE_RUNNING);
  f.AddJail("j2", "c2", api::JAIL_STATE_STOPPED);
  f.AddJail("j3", "c1", api::JAIL_STATE_DELETING);
  // The action words match exactly, so "Stop" with a capital is refused just like an empty or
  // unknown word.
  for (auto bad : {"Stop", "", "pause"}) {
    auto rec = f.Do("POST", "/jails/j1/lifecycle", std::string("action=") + bad);
    EXPECT_EQ(rec.code(), 200);
    EXPECT_NE(rec.body().find(">invalid lifecycle action</div>"), std::string::npos) << bad;
  }
  EXPECT_EQ(f.keeperd->count("SetJailDesiredState"), 0u);
  auto ok = f.Do("POST", "/jails/j1/lifecycle", "action=restart");
  // Restart is sent as a desired state of its own and not as a stop followed by a start.
  EXPECT_EQ(f.keeperd->jailState.desired_state(), api::JAIL_STATE_RESTARTING);
  EXPECT_EQ(f.keeperd->jailState.id(), "j1");
  const auto& body = ok.body();
  EXPECT_NE(body.find("id=\"jail-error\" role=\"alert\" hidden"), std::string::npos);
  EXPECT_NE(body.find("hx-confirm=\"Restart jail j1?\""), std::string::npos);
  // A button's request replaces a poll that is under way in the panel. The poll itself uses
  // "this:drop" and gives way, so an older poll cannot overwrite the result of an action.
  EXPECT_NE(body.find("hx-sync=\"#jail-panel:replace\""), std::string::npos);
  EXPECT_NE(body.find("title=\"Owned by c2\">Remote"), std::string::npos);
  EXPECT_NE(body.find("hx-confirm=\"Delete jail j3?\""), std::string::npos);
  EXPECT_EQ(body.find("/jails/j3/lifecycle"), std::string::npos);  // deleting: delete only
  // The jails here have neither VNET nor an address, so the page says that they share the host's
  // network stack.
  EXPECT_NE(body.find("ip4=inherit (host's stack)"), std::string::npos);

  auto page = f.Do("GET", "/jails").body();
  EXPECT_NE(page.find("hx-get=\"/jails/panel\" hx-trigger=\"every 3s\" hx-swap=\"innerHTML\" hx-sync=\"this:drop\""),
            std::string::npos);
  EXPECT_NE(page.find("href=\"/jails/new\">Create Jail"), std::string::npos);

  // The literal routes are never read as a jail id.
  EXPECT_NE(f.Do("GET", "/jails/panel").body().find("id=\"jail-rows\""), std::string::npos);
  EXPECT_EQ(f.Do("GET", "/jails/new").code(), 200);
  // A literal route taken for a jail id would have called GetJail, so zero calls proves the
  // routing.
  EXPECT_EQ(f.keeperd->count("GetJail"), 0u);
}

TEST(Jails, CreateDetailHostnameAndRules) {
  Fixture f;
  // VNET without a network is refused before anything is sent; with neither, the jail goes out.
  EXPECT_EQ(f.Do("POST", "/jails", "id=j1&vnet=on&hostname=h1").body().rfind("VNET needs a network:", 0), 0u);
  EXPECT_EQ(f.keeperd->count("CreateJail"), 0u);
  // An unticked checkbox sends no field at all, so the absent vnet is read as false. The blanks
  // around the address are trimmed before it is sent.
  auto created = f.Do("POST", "/jails", "id=j1&ip_address=+10.0.0.9+&hostname=h1");
  EXPECT_EQ(created.header().Get("HX-Redirect"), "/jails");
  EXPECT_EQ(created.body(), "");
  EXPECT_FALSE(f.keeperd->createdJail.jail().vnet());
  EXPECT_EQ(f.keeperd->createdJail.jail().requested_ip_address(), "10.0.0.9");
  f.keeperd->actionError = "CreateJail: <refused>";
  EXPECT_EQ(f.Do("POST", "/jails", "id=j1").body(), "CreateJail: &lt;refused&gt;");

  // The scripted GetJail reply has found unset, so the page answers 404 with a full message, and
  // this too must not be cached.
  auto missing = f.Do("GET", "/jails/nope");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_NE(missing.body().find("jail not found"), std::string::npos);
  EXPECT_NE(missing.body().find("The requested jail could not be loaded."), std::string::npos);
  EXPECT_EQ(missing.header().Get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");

  f.keeperd->getJail.set_found(true);
  auto* j = f.keeperd->getJail.mutable_jail();
  j->set_id("j1");
  j->set_name("Jail one");
  j->set_node_id("c1");
  j->set_hostname("h1");
  j->set_vnet(true);
  j->set_network_id("n1");
  // Set only so that the firewall save below can show that a field absent from its form is kept.
  j->set_base_template("tmpl");
  auto* rule = j->add_firewall_rules();
  rule->set_direction("in");
  rule->set_action("pass");
  rule->set_port_range("22");
  auto page = f.Do("GET", "/jails/j1").body();
  EXPECT_NE(page.find("action=\"/jails/j1/firewall-rules\""), std::string::npos);
  EXPECT_NE(page.find("id=\"jail-add-firewall-rule\""), std::string::npos);
  EXPECT_NE(page.find("Replica freshness"), std::string::npos);
  // The stored rule comes back as a filled row in the form; saving posts the whole set of rows
  // again.
  EXPECT_NE(page.find("value=\"22\""), std::string::npos);

  f.keeperd->actionError = "SetJailHostname: host name \"h2\" is already in use";
  auto renamed = f.Do("POST", "/jails/j1/hostname", "hostname=+h2+");
  // The trimmed name reached keeperd and was refused there, so the page answers 200 with the
  // reason and the front end does no check of its own here.
  EXPECT_EQ(f.keeperd->hostname, "h2");
  EXPECT_EQ(renamed.code(), 200);
  EXPECT_NE(renamed.body().find("host name &quot;h2&quot; is already in use"), std::string::npos);

  f.keeperd->actionError.clear();
  auto saved = f.Do("POST", "/jails/j1/firewall-rules",
                    "fw_direction=out&fw_action=block&fw_protocol=udp&fw_port=53&fw_priority=5&fw_direction=");
  // The posted rows replace the stored rules. The old in/pass/22 rule is gone, and the trailing
  // blank row adds nothing, so one rule remains.
  EXPECT_EQ(saved.code(), 200);
  const auto& sent = f.keeperd->updatedJail.jail();
  EXPECT_EQ(sent.base_template(), "tmpl");  // the whole record goes back
  EXPECT_EQ(sent.name(), "Jail one");
  ASSERT_EQ(sent.firewall_rules_size(), 1);
  EXPECT_EQ(sent.firewall_rules(0).direction(), "out");
  EXPECT_EQ(sent.firewall_rules(0).priority(), 5);
  // A form with just the blank row is a valid save that removes all the rules, not a form to
  // refuse.
  f.Do("POST", "/jails/j1/firewall-rules", "fw_direction=");
  EXPECT_EQ(f.keeperd->updatedJail.jail().firewall_rules_size(), 0);

  // Saving rules reads the jail first and writes the whole record back. When the read finds no
  // jail there is nothing to write, so the UpdateJail count must not move.
  f.keeperd->getJail.set_found(false);
  size_t updates = f.keeperd->count("UpdateJail");
  auto gone = f.Do("POST", "/jails/j1/firewall-rules", "fw_direction=in");
  EXPECT_EQ(f.keeperd->count("UpdateJail"), updates);
  EXPECT_NE(gone.body().find("jail not found"), std::string::npos);
}

// The added names are elements these pages write themselves, so they do not count as injected. An
// empty result means that nothing else turned up.
std::string injected(const std::string& html) {
  return testing::injectedMarkup(html, ",table,thead,tbody,tr,th,td,strong,section,label,dl,dt,dd,select,option,template");
}

TEST(WorkloadPages, HostileNamesAndErrorsStayText) {
  for (const char* bad : testing::kHostile) {
    // A new Fixture for each string keeps the records of one round out of the next.
    Fixture f;
    f.AddVM(bad, "c1");
    auto* vm = f.keeperd->vms.mutable_vms(0);
    vm->set_name(bad);
    vm->set_phase(api::VM_PHASE_ERROR);
    vm->set_phase_error(bad);
    vm->set_mac_address(bad);
    vm->set_replica_node_id(bad);
    // Here the owner is the hostile text. It differs from c1, so the row takes the remote branch
    // and puts the text into a title.
    f.AddVM("v2", bad);
    f.AddJail(bad, "c1", api::JAIL_STATE_RUNNING);
    auto* jail = f.keeperd->jails.mutable_jails(0);
    jail->set_name(bad);
    jail->set_hostname(bad);
    jail->set_network_id(bad);
    jail->set_ip_address(bad);
    jail->set_phase_error(bad);
    auto* n = f.keeperd->networks.add_networks();
    n->set_id(bad);
    n->set_name(bad);
    n->set_subnet(bad);
    n->set_bridge_name(bad);
    n->set_external_gateway(bad);
    // The text is both the network id and its bridge status, so it reaches the badge as well as
    // the row.
    f.keeperd->bridge[bad] = bad;
    f.keeperd->getJail.set_found(true);
    *f.keeperd->getJail.mutable_jail() = *jail;
    // Set on the copy used by the detail page alone; the jail in the list stays without VNET, so
    // the two pages render different branches.
    f.keeperd->getJail.mutable_jail()->set_vnet(true);
    f.keeperd->getJail.mutable_jail()->set_replica_node_id(bad);
    auto* rule = f.keeperd->getJail.mutable_jail()->add_firewall_rules();
    rule->set_direction(bad);
    rule->set_action(bad);
    rule->set_protocol(bad);
    rule->set_port_range(bad);
    // Makes the create, delete and hostname requests below answer with the hostile text as their
    // error.
    f.keeperd->actionError = bad;

    std::string path = "/jails/" + std::string("x");
    for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/vms", ""},
             {"GET", "/vms/rows", ""},
             {"GET", "/networks", ""},
             {"POST", "/networks", "id=n"},
             {"GET", "/jails", ""},
             {"GET", "/jails/panel", ""},
             {"GET", "/jails/x", ""},
             {"POST", "/jails/x/hostname", "hostname=h"},
             {"POST", "/vms", "id=v"},
             {"DELETE", "/vms/x", ""},
         }) {
      // The ids in these targets are harmless; the hostile text comes from the keeperd replies.
      auto rec = f.Do(method, target, body);
      EXPECT_EQ(injected(rec.body()), "") << method << " " << target << " with " << bad;
      // An unequal count would mean that a value had opened or closed a script element.
      EXPECT_EQ(countOf(rec.body(), "<script"), countOf(rec.body(), "</script")) << target;
      EXPECT_EQ(rec.body().find("<script>alert"), std::string::npos) << target;
      EXPECT_EQ(rec.body().find("href=\"javascript"), std::string::npos) << target;
      std::string trigger = rec.header().Get("HX-Trigger");
      // Header values must be printable ASCII, 0x20 to 0x7e. A line break (0x0a) would split the
      // header and a byte such as 0xc3 is not ASCII, so both have to arrive as JSON escapes.
      for (unsigned char c : trigger) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << trigger;
    }
    // An error the page itself shows at load: the list failing with the hostile text.
    f.keeperd->vms.set_error(bad);
    EXPECT_EQ(injected(f.Do("GET", "/vms").body()), "") << bad;
    // found is still true here, so this covers the in-band error text of a reply that also holds a
    // jail.
    f.keeperd->getJail.set_error(bad);
    EXPECT_EQ(injected(f.Do("GET", "/jails/x").body()), "") << bad;
  }
}

}  // namespace
}  // namespace varnel::frontend
