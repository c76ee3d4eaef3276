// The VM detail page, its snapshot and serial-log routing between two scripted keeperds (this
// Comb's and the owner's), the console tunnel's limiter, origin rule and refusals.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"

namespace varnel::frontend {
namespace {

namespace api = ::varnel::rpc::v1;
using httpserver::Recorder;
using httpserver::TestRequest;
using managerrpc::CallOptions;

// The Unavailable error that Status returns while statusFails is set. Its text is matched word for
// word in the refusal shown on the VM page, so the two must change together.
core::Error down() { return core::Error::New("rpc error: code = Unavailable desc = connection refused"); }

// One Comb's keeperd: the Colony's VM records, its own disks' snapshots and serial logs.
class diskKeeperd : public managerrpc::UnimplementedManagerServiceClient {
 public:
  // node plays two parts: Status reports it as the manager's node id, and GetVMSerialLog compares
  // it with the VM's recorded owner.
  explicit diskKeeperd(std::string node) : node(std::move(node)) {}
  // Guards calls alone. The maps and the captured requests are touched without it, so a test reads
  // or changes them between requests, not during one.
  std::mutex mu;
  std::string node;
  // Makes Status fail while every other method goes on answering: the Comb still serves its
  // records but cannot say which node it is.
  bool statusFails = false;
  // Keyed by VM id. Fixture::AddVM writes the same record into both keeperds.
  std::map<std::string, api::VMDefinition> vms;
  std::map<std::string, std::set<std::string>> snapshots;  // this Comb's disks only
  // Method names in call order, appended before a method decides its answer, so a refused call is
  // counted as well.
  std::vector<std::string> calls;
  // This and the next three hold the last request of their kind. A later call overwrites them, so
  // assertions on them belong right after the request they check.
  api::SetVMConfigRequest config;
  api::SetVMCloudflareExposureRequest exposure;
  api::SetVMFirewallRulesRequest rules;
  api::SetVMDesiredStateRequest desired;

  // Counts exact matches of the RPC method name, for example "CreateVMSnapshot"; a misspelt name
  // gives 0 rather than an error.
  size_t count(const std::string& method) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), method));
  }
  void record(const std::string& m) {
    std::lock_guard lock(mu);
    calls.push_back(m);
  }

  core::Result<api::StatusResponse> Status(const core::Context&, const api::StatusRequest&, const CallOptions&) override {
    record("Status");
    if (statusFails) return down();
    api::StatusResponse out;
    out.set_manager_node_id(node);
    return out;
  }
  // An unknown id is a successful answer with found left false, not an error. The page's 404 for a
  // missing VM rests on that difference.
  core::Result<api::GetVMResponse> GetVM(const core::Context&, const api::GetVMRequest& r, const CallOptions&) override {
    record("GetVM");
    api::GetVMResponse out;
    auto it = vms.find(r.id());
    if (it != vms.end()) {
      out.set_found(true);
      *out.mutable_vm() = it->second;
    }
    return out;
  }
  core::Result<api::HostStatsResponse> HostStats(const core::Context&, const api::HostStatsRequest&,
                                                 const CallOptions&) override {
    // The answer stays empty because the tests look only at how often it was asked for.
    record("HostStats");
    return api::HostStatsResponse();
  }
// Defines one snapshot write: record the call, refuse a physical_id, then run Body, which can use
// r, out and mine. The operator[] lookup gives a VM without snapshots an empty set, so Body needs
// no missing-key case. An error set by Body replaces the physical_id one.
#define SNAPSHOT_WRITE(Name, Body)                                                                              \
  core::Result<api::Name##Response> Name(const core::Context&, const api::Name##Request& r, const CallOptions&) \
      override {                                                                                                \
    record(#Name);                                                                                              \
    api::Name##Response out;                                                                                    \
    if (!r.physical_id().empty()) out.set_error("physical_id must not be set by the front end");              \
    auto& mine = snapshots[r.id()];                                                                             \
    Body;                                                                                                       \
    return out;                                                                                                 \
  }
  // A repeated name is accepted without effect, since mine is a set. Restore and delete refuse a
  // name that is not on this disk, which is how a request sent to the wrong Comb shows up.
  SNAPSHOT_WRITE(CreateVMSnapshot, if (r.snapshot_name().empty()) out.set_error("snapshot_name must be set");
                 else mine.insert(r.snapshot_name()))
  SNAPSHOT_WRITE(RestoreVMSnapshot, if (!mine.count(r.snapshot_name())) out.set_error("no such snapshot"))
  SNAPSHOT_WRITE(DeleteVMSnapshot, if (!mine.erase(r.snapshot_name())) out.set_error("no such snapshot"))
#undef SNAPSHOT_WRITE
  core::Result<api::ListVMSnapshotsResponse> ListVMSnapshots(const core::Context&, const api::ListVMSnapshotsRequest& r,
                                                             const CallOptions&) override {
    record("ListVMSnapshots");
    api::ListVMSnapshotsResponse out;
    // Names come out in ascending order, the order of the std::set.
    for (const auto& n : snapshots[r.id()]) out.add_snapshot_names(n);
    return out;
  }
  core::Result<api::GetVMSerialLogResponse> GetVMSerialLog(const core::Context&, const api::GetVMSerialLogRequest& r,
                                                           const CallOptions&) override {
    record("GetVMSerialLog");
    api::GetVMSerialLogResponse out;
    auto it = vms.find(r.id());
    // Only a VM recorded on another node is refused. An id with no record at all still gets a log.
    if (it != vms.end() && it->second.node_id() != node) {
      out.set_error("VM " + r.id() + " runs on " + it->second.node_id());
    } else {
      out.set_available(true);
      // The node name tells the test which keeperd answered, and the angle brackets show whether
      // the page escapes log text.
      out.set_content("boot on " + node + " <ok>\n");
    }
    return out;
  }
  core::Result<api::GetVMConsoleResponse> GetVMConsole(const core::Context&, const api::GetVMConsoleRequest&,
                                                       const CallOptions&) override {
    record("GetVMConsole");
    api::GetVMConsoleResponse out;
    // The console is reported as available at an address that refuses connections, so the tunnel
    // gets as far as dialing and fails there.
    out.set_available(true);
    out.set_host("127.0.0.1");
    out.set_port(1);  // nothing listens there
    return out;
  }
  core::Result<api::SetVMConfigResponse> SetVMConfig(const core::Context&, const api::SetVMConfigRequest& r,
                                                     const CallOptions&) override {
    record("SetVMConfig");
    config = r;
    return api::SetVMConfigResponse();
  }
  core::Result<api::SetVMCloudflareExposureResponse> SetVMCloudflareExposure(
      const core::Context&, const api::SetVMCloudflareExposureRequest& r, const CallOptions&) override {
    record("SetVMCloudflareExposure");
    exposure = r;
    return api::SetVMCloudflareExposureResponse();
  }
  core::Result<api::SetVMFirewallRulesResponse> SetVMFirewallRules(const core::Context&,
                                                                   const api::SetVMFirewallRulesRequest& r,
                                                                   const CallOptions&) override {
    record("SetVMFirewallRules");
    rules = r;
    return api::SetVMFirewallRulesResponse();
  }
  core::Result<api::SetVMDesiredStateResponse> SetVMDesiredState(const core::Context&,
                                                                 const api::SetVMDesiredStateRequest& r,
                                                                 const CallOptions&) override {
    record("SetVMDesiredState");
    desired = r;
    return api::SetVMDesiredStateResponse();
  }
};

// The peer client: each call reaches the keeperd of the Comb whose address it names.
class peerKeeperds : public peerVMClient {
 public:
  // Keyed by the address the server computes with peerAddr. An address missing from the map makes
  // at() throw std::out_of_range, so a call to an unexpected Comb cannot pass unnoticed.
  std::map<std::string, std::shared_ptr<diskKeeperd>> byAddress;
  // The addresses called, in order. Left empty, it proves that no request went to a peer.
  std::vector<std::string> asked;
  // Notes the address before the lookup, so a call to an unregistered address is still on record
  // when the lookup throws.
  diskKeeperd& at(const std::string& address) {
    asked.push_back(address);
    return *byAddress.at(address);
  }
  // The request is built here from id and name alone, so physical_id stays empty. The keeperd's
  // physical_id check can therefore only trip on requests the server sends straight to its own
  // client.
  core::Result<api::CreateVMSnapshotResponse> CreateVMSnapshot(const core::Context& ctx, const std::string& address,
                                                               const std::string& id, const std::string& name) override {
    api::CreateVMSnapshotRequest r;
    r.set_id(id);
    r.set_snapshot_name(name);
    return at(address).CreateVMSnapshot(ctx, r, {});
  }
  core::Result<api::ListVMSnapshotsResponse> ListVMSnapshots(const core::Context& ctx, const std::string& address,
                                                             const std::string& id) override {
    api::ListVMSnapshotsRequest r;
    r.set_id(id);
    return at(address).ListVMSnapshots(ctx, r, {});
  }
  core::Result<api::RestoreVMSnapshotResponse> RestoreVMSnapshot(const core::Context& ctx, const std::string& address,
                                                                 const std::string& id,
                                                                 const std::string& name) override {
    api::RestoreVMSnapshotRequest r;
    r.set_id(id);
    r.set_snapshot_name(name);
    return at(address).RestoreVMSnapshot(ctx, r, {});
  }
  core::Result<api::DeleteVMSnapshotResponse> DeleteVMSnapshot(const core::Context& ctx, const std::string& address,
                                                               const std::string& id, const std::string& name) override {
    api::DeleteVMSnapshotRequest r;
    r.set_id(id);
    r.set_snapshot_name(name);
    return at(address).DeleteVMSnapshot(ctx, r, {});
  }
  core::Result<api::GetVMSerialLogResponse> GetVMSerialLog(const core::Context& ctx, const std::string& address,
                                                           const std::string& id) override {
    api::GetVMSerialLogRequest r;
    r.set_id(id);
    return at(address).GetVMSerialLog(ctx, r, {});
  }
  core::Result<api::GetVMConsoleResponse> GetVMConsole(const core::Context& ctx, const std::string& address,
                                                       const std::string& id) override {
    api::GetVMConsoleRequest r;
    r.set_id(id);
    return at(address).GetVMConsole(ctx, r, {});
  }
  // Skips at() and never yields a stream. The error text comes back in the body of the 502 that
  // the tunnel test checks.
  core::Result<std::unique_ptr<httpserver::Stream>> OpenVMConsole(const core::Context&, const std::string& address,
                                                                 const std::string&) override {
    asked.push_back(address);
    return core::Error::New("connection refused");
  }
};

// A server running as Comb c1, with local as its own keeperd and owner as the keeperd of c2 behind
// the peer client. withPeers=false leaves the peer client out; tls sets whether the front end
// counts as serving TLS.
struct Fixture {
  explicit Fixture(bool withPeers = true, bool tls = false) {
    local = std::make_shared<diskKeeperd>("c1");
    owner = std::make_shared<diskKeeperd>("c2");
    peers = std::make_shared<peerKeeperds>();
    Deps d;
    d.client = local;
    // Matches the node id that local reports through Status, so both ways of naming this Comb
    // agree.
    d.hostname = [] { return "c1"; };
    d.tlsEnabled = tls;
    if (withPeers) d.vmPeers = peers;
    auto s = Server::NewServer(std::move(d));
    EXPECT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
    // Has to follow NewServer, because the key is the address the server itself gives c2. The
    // server works on this same peers object, so the late entry is seen.
    peers->byAddress[server->peerAddr("c2")] = owner;
  }
  // A VM recorded in the Colony's state, which both keeperds read alike.
  void AddVM(const std::string& id, const std::string& node, api::VMState desired = api::VM_STATE_STOPPED) {
    api::VMDefinition vm;
    vm.set_id(id);
    vm.set_name(id + "-name");
    vm.set_node_id(node);
    vm.set_desired_state(desired);
    vm.set_vcpus(2);
    vm.set_memory_mb(1024);
    // Both keeperds get a copy, so a test that changes or removes a VM afterwards has to do it in
    // both.
    local->vms[id] = vm;
    owner->vms[id] = vm;
  }
  // Sends one request through the server's whole handler, so routing and path decoding are tested
  // along with the page code.
  Recorder Do(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestRequest r(method, target, body);
    // Form fields are parsed only under this content type. Posts without a body, such as restore
    // and delete, go out without it.
    if (!body.empty()) r.Set("Content-Type", "application/x-www-form-urlencoded");
    for (auto& [k, v] : headers) r.Set(k, v);
    return httpserver::Serve(server->AsHandler(), r);
  }
  std::shared_ptr<diskKeeperd> local, owner;
  std::shared_ptr<peerKeeperds> peers;
  std::unique_ptr<Server> server;
};

// web belongs to c2 and db to c1, so each write has one right destination and the other keeperd's
// disk shows whether it strayed.
TEST(VMSnapshots, GoToTheOwningCombsKeeperdAndLandOnItsDisk) {
  Fixture f;
  f.AddVM("web", "c2");
  f.AddVM("db", "c1");
  // In a form body + stands for a blank, so the field arrives as " before " and has to be trimmed
  // to "before" on its way to keeperd.
  auto made = f.Do("POST", "/vms/web/snapshots", "snapshot_name=+before+");
  EXPECT_EQ(made.code(), 200);
  EXPECT_EQ(f.owner->snapshots["web"], std::set<std::string>{"before"});
  EXPECT_TRUE(f.local->snapshots["web"].empty());
  EXPECT_NE(made.body().find("<code>before</code>"), std::string::npos) << made.body();
  EXPECT_NE(made.body().find("/vms/web/snapshots/before/restore"), std::string::npos);
  // A restore changes nothing in the fake, so success is read from two signs: no refusal in the
  // page, and one recorded call at the owner.
  EXPECT_FALSE(f.Do("POST", "/vms/web/snapshots/before/restore").body().find("no such snapshot") !=
               std::string::npos);
  EXPECT_EQ(f.owner->count("RestoreVMSnapshot"), 1u);
  auto gone = f.Do("POST", "/vms/web/snapshots/before/delete");
  EXPECT_TRUE(f.owner->snapshots["web"].empty());
  EXPECT_NE(gone.body().find("No snapshots yet."), std::string::npos);
  // This Comb's own VM stays with this Comb's keeperd; a name of blanks is sent empty and refused.
  f.peers->asked.clear();
  // Three blanks trim to an empty name. The refusal text is keeperd's, and the recorded call below
  // confirms that the front end passed the name on instead of stopping it.
  auto blank = f.Do("POST", "/vms/db/snapshots", "snapshot_name=+++");
  EXPECT_NE(blank.body().find("snapshot_name must be set"), std::string::npos);
  EXPECT_TRUE(f.peers->asked.empty());
  EXPECT_EQ(f.local->count("CreateVMSnapshot"), 1u);
  // A name holding an encoded slash reaches keeperd as one name.
  f.Do("POST", "/vms/db/snapshots/a%2Fb/delete");
  // The count shows that the route matched with %2F inside one path segment. db has no such
  // snapshot, so the fake refuses the delete, but the call is recorded before that.
  EXPECT_EQ(f.local->count("DeleteVMSnapshot"), 1u);
}

// With Status failing the server does not know its own node id, so it cannot compare it with the
// owner c2. Writes must then stop, while reads may still use the local keeperd.
TEST(VMSnapshots, AnOwnerThatCannotBeToldApartBlocksEveryWriteButNotTheListing) {
  Fixture f;
  f.AddVM("web", "c2");
  // Different names on the two disks reveal which keeperd a listing came from.
  f.owner->snapshots["web"] = {"keep"};
  f.local->snapshots["web"] = {"replica-base"};  // a replica's backing store of the same VM id
  f.local->statusFails = true;
  // Restore and delete name a snapshot that does exist on the local disk, so a write wrongly sent
  // there would succeed and be caught by the checks below.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/vms/web/snapshots", "snapshot_name=x"},
           {"/vms/web/snapshots/replica-base/restore", ""},
           {"/vms/web/snapshots/replica-base/delete", ""}}) {
    auto rec = f.Do("POST", path, body);
    // The message is matched as escaped HTML: quotes become &quot; and the apostrophe &#39;.
    EXPECT_NE(rec.body().find("cannot tell whether this Comb owns VM &quot;web&quot;&#39;s disk: rpc error: code = "
                              "Unavailable desc = connection refused"),
              std::string::npos)
        << path << rec.body();
  }
  // The sum covers all three write methods, so 0 means none of them reached the local keeperd; the
  // asked list shows the same for the peer.
  EXPECT_EQ(f.local->count("CreateVMSnapshot") + f.local->count("RestoreVMSnapshot") +
                f.local->count("DeleteVMSnapshot"),
            0u);
  EXPECT_TRUE(f.peers->asked.empty());
  EXPECT_EQ(f.local->snapshots["web"], std::set<std::string>{"replica-base"});
  // The page's listing falls back to this Comb's keeperd.
  EXPECT_NE(f.Do("GET", "/vms/web").body().find("<code>replica-base</code>"), std::string::npos);

  // Without a peer client, the owner is never looked up and this Comb's keeperd answers.
  Fixture alone(false);
  // The record names c2 as owner, yet the local count below is 1.
  alone.AddVM("web", "c2");
  alone.Do("POST", "/vms/web/snapshots", "snapshot_name=x");
  EXPECT_EQ(alone.local->count("CreateVMSnapshot"), 1u);
}

// Each keeperd puts its own node name into the log, and the local one refuses a VM owned
// elsewhere, so both the owner's answer and the fallback can be told from the text.
TEST(VMSerialLog, IsReadFromTheOwnerAndFallsBackToThisComb) {
  Fixture f;
  f.AddVM("web", "c2");
  auto page = f.Do("GET", "/vms/web/serial");
  EXPECT_EQ(page.code(), 200);
  // "c2" proves that the log came from the owner, and &lt;ok&gt; that it was escaped.
  EXPECT_NE(page.body().find("boot on c2 &lt;ok&gt;"), std::string::npos) << page.body();
  // An htmx polling trigger: the bracketed expression is evaluated at each interval, and no
  // request is sent while it is false.
  EXPECT_NE(page.body().find("every 3s [window.varnelSerialLogPolling]"), std::string::npos);
  EXPECT_NE(page.body().find("web-name"), std::string::npos);
  // Now the owner cannot be worked out, so the local keeperd is asked. It refuses because web is
  // recorded on c2, and that refusal has to be shown.
  f.local->statusFails = true;
  auto fragment = f.Do("GET", "/vms/web/serial/content");
  EXPECT_NE(fragment.body().find("VM web runs on c2"), std::string::npos) << fragment.body();
  // The content route returns just the part that polling swaps in, without the page around it.
  EXPECT_EQ(fragment.body().find("<html"), std::string::npos);
}

// The front end checks only whether a field can be parsed; values in a wrong range still go to
// keeperd. The call counts tell the two kinds of refusal apart.
TEST(VMPage, FormsAndTheirRefusals) {
  Fixture f;
  f.AddVM("web", "c1", api::VM_STATE_RUNNING);
  auto missing = f.Do("GET", "/vms/unknown");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_NE(missing.body().find("virtual machine not found"), std::string::npos);

  // "two" is no number, so keeperd is not called. The form comes back open with the typed text
  // kept, ready to be corrected.
  auto two = f.Do("POST", "/vms/web/config", "vcpus=two&memory_mb=2048");
  EXPECT_NE(two.body().find("vCPUs must be a whole number, for example 2."), std::string::npos);
  EXPECT_NE(two.body().find("value=\"two\""), std::string::npos);
  EXPECT_NE(two.body().find("<details class=\"vm-config-edit\" open>"), std::string::npos);
  EXPECT_EQ(f.local->count("SetVMConfig"), 0u);
  // " 4 " after form decoding: blanks around a number are trimmed, not refused.
  auto four = f.Do("POST", "/vms/web/config", "vcpus=+4+&memory_mb=2048");
  EXPECT_EQ(f.local->config.vcpus(), 4u);
  EXPECT_EQ(f.local->config.memory_mb(), 2048u);
  EXPECT_NE(four.body().find("Saved: 4 vCPU and 2048 MB. Restart required"), std::string::npos);
  // 0 vCPUs is a whole number and is passed on. The count of 2 is the post with 4 and this one;
  // the post with "two" added nothing.
  f.Do("POST", "/vms/web/config", "vcpus=0&memory_mb=128");
  EXPECT_EQ(f.local->count("SetVMConfig"), 2u);
  EXPECT_EQ(f.local->config.vcpus(), 0u);
  auto mem = f.Do("POST", "/vms/web/config", "vcpus=2&memory_mb=lots");
  EXPECT_NE(mem.body().find("Memory must be a whole number of megabytes, for example 2048."), std::string::npos);

  // The parse error quotes the input, so its quotes appear escaped in the page.
  auto port = f.Do("POST", "/vms/web/cloudflare-exposure", "cloudflare_hostname=web&cloudflare_port=80a");
  EXPECT_NE(port.body().find("invalid port: parsing &quot;80a&quot;: invalid syntax"), std::string::npos);
  EXPECT_EQ(f.local->count("SetVMCloudflareExposure"), 0u);
  // 70000 is above the highest TCP port, 65535, but it parses, so it reaches keeperd unchanged.
  f.Do("POST", "/vms/web/cloudflare-exposure", "cloudflare_hostname=web&cloudflare_port=70000");
  EXPECT_EQ(f.local->exposure.port(), 70000u);
  // A blank hostname is sent as empty, and the port is then not parsed: "abc" raises no error and
  // goes out as 0, replacing the 70000 captured before.
  f.Do("POST", "/vms/web/cloudflare-exposure", "cloudflare_hostname=+&cloudflare_port=abc");
  EXPECT_EQ(f.local->exposure.hostname(), "");
  EXPECT_EQ(f.local->exposure.port(), 0u);

  auto pause = f.Do("POST", "/vms/web/lifecycle", "action=pause");
  EXPECT_NE(pause.body().find("invalid lifecycle action"), std::string::npos);
  EXPECT_EQ(f.local->count("SetVMDesiredState"), 0u);
  // HX-Target names the element htmx will replace. Asked for vm-rows, the server answers with a
  // fragment, so no <html may appear.
  auto rows = f.Do("POST", "/vms/web/lifecycle", "action=stop", {{"HX-Target", "vm-rows"}});
  EXPECT_EQ(f.local->desired.desired_state(), api::VM_STATE_STOPPED);
  EXPECT_EQ(rows.body().find("<html"), std::string::npos);

  // A rule row with blank direction, protocol and port is dropped although its action and priority
  // are filled in. The request is still sent, with an empty rule list.
  f.Do("POST", "/vms/web/firewall-rules", "fw_direction=&fw_action=pass&fw_protocol=&fw_port=&fw_priority=0");
  EXPECT_EQ(f.local->count("SetVMFirewallRules"), 1u);
  EXPECT_EQ(f.local->rules.firewall_rules_size(), 0);

  // A VM without an owner never asks for host statistics.
  f.AddVM("loose", "");
  // Taken as a baseline because the earlier requests for web may have asked for host statistics;
  // only an increase from here on counts.
  const size_t asked = f.local->count("HostStats");
  auto loose = f.Do("GET", "/vms/loose");
  EXPECT_NE(loose.body().find("has no Cloudflare Tunnel configured"), std::string::npos);
  EXPECT_EQ(f.local->count("HostStats"), asked);
}

// acquire returns an error, so EXPECT_FALSE means a slot was granted. The limits are 3 for one
// caller and 8 in all.
TEST(ConsoleLimiter, CountsPerCallerAndInAll) {
  consoleTunnelLimiter l;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(l.acquire("alice"));
  EXPECT_EQ(l.acquire("alice").message(),
            "frontend: too many console connections already open for alice (3); close one and try again");
  // Slots held: alice 3, bob 3, then carol 2, which makes 8. Alice's refused fourth try took none,
  // or carol's second would have failed.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(l.acquire("bob"));
  EXPECT_FALSE(l.acquire("carol"));
  EXPECT_FALSE(l.acquire("carol"));
  // dave holds nothing, so only the overall limit can refuse him, and the message names that
  // limit.
  EXPECT_EQ(l.acquire("dave").message(),
            "frontend: too many console connections open on this frontend (8); close one and try again");
  // 8 less one is 7, which leaves room for alice under both limits. Once she is back at 8, bob's
  // three releases leave 5: alice 3 and carol 2.
  l.release("alice");
  EXPECT_EQ(l.total(), 7);
  EXPECT_FALSE(l.acquire("alice"));
  for (int i = 0; i < 3; ++i) l.release("bob");
  EXPECT_EQ(l.of("bob"), 0);
  EXPECT_EQ(l.total(), 5);
}

TEST(ConsoleOrigin, SameSchemeHostAndPortOnly) {
  // origin and host are the two header values. tls says how the front end serves, which decides
  // the scheme the origin must have.
  struct Case {
    const char* origin;
    const char* host;
    bool tls;
    bool allowed;
  } cases[] = {
      {"", "c1:8080", true, true},
      {"https://c1:8080", "c1:8080", true, true},
      {"https://c1:8080/", "c1:8080", true, true},
      {"https://c1", "c1:8080", true, false},
      {"https://c1:8443", "c1:8080", true, false},
      {"https://evil.example", "c1:8080", true, false},
      {"https://user@c1:8080", "c1:8080", true, true},
      {"null", "c1:8080", true, false},
      {"https://c1:8080%zz", "c1:8080", true, false},
      {"ht tp://c1:8080", "c1:8080", true, false},
      // Host names compare without regard to case, as in the write check.
      {"https://C1:8080", "c1:8080", true, true},
      // A page served over plain HTTP is another origin than the HTTPS front end, and the other way round.
      {"http://c1:8080", "c1:8080", true, false},
      {"https://c1:8080", "c1:8080", false, false},
      {"http://c1:8080", "c1:8080", false, true},
      // The scheme's default port may be named on either side.
      {"https://c1", "c1:443", true, true},
      {"https://c1:443", "c1", true, true},
      {"http://c1:80", "c1", false, true},
      {"https://c1:80", "c1", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(consoleOriginAllowed(c.origin, c.host, c.tls), c.allowed) << c.origin << " to " << c.host << " tls=" << c.tls;
  }
}

// Follows the refusals one by one: no TLS (403), a failed dial (502), and too many tunnels for one
// caller (429).
TEST(ConsoleTunnel, RefusalsInOrderAndTheSlotReleased) {
  Fixture plain(true, false);
  plain.AddVM("v1", "c1");
  auto cleartext = plain.Do("GET", "/vms/v1/console/ws");
  EXPECT_EQ(cleartext.code(), 403);
  // Plain text with nosniff keeps a browser from interpreting the refusal as markup.
  EXPECT_EQ(cleartext.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(cleartext.header().Get("X-Content-Type-Options"), "nosniff");
  // rfind with position 0 can only match at the start, so this tests a prefix.
  EXPECT_EQ(cleartext.body().rfind("this Comb's frontend is not serving TLS", 0), 0u);
  EXPECT_EQ(cleartext.body().back(), '\n');
  EXPECT_NE(plain.Do("GET", "/vms/v1/console").body().find("is not serving TLS"), std::string::npos);

  Fixture f(true, true);
  f.AddVM("v1", "c1");
  f.AddVM("v2", "c2");
  // Sent with the same defaults as Do's requests, so the caller name worked out from it is the one
  // the limiter sees for them.
  TestRequest probe("GET", "/vms/v1/console/ws");
  const std::string caller = f.server->consoleTunnelCaller(*probe);
  // Nothing listens on the local console's port: 502, and the slot goes back.
  auto dial = f.Do("GET", "/vms/v1/console/ws");
  EXPECT_EQ(dial.code(), 502);
  // Only the beginning is compared, because the rest is the operating system's wording.
  EXPECT_EQ(dial.body().rfind("dialing VM console: dial tcp 127.0.0.1:1: connect:", 0), 0u) << dial.body();
  // v2 belongs to c2, so this dial goes through the peer client and ends in its fixed error, which
  // lets the whole body be compared.
  auto remote = f.Do("GET", "/vms/v2/console/ws");
  EXPECT_EQ(remote.body(), "dialing VM console: connection refused\n");
  // Both failed dials gave their slot back; a leaked one would use up the caller's three over
  // time.
  EXPECT_EQ(f.server->consoleTunnels().total(), 0);
  // With the VM gone from both keeperds, the 429 below shows that the limit is applied without
  // needing the VM's record.
  f.local->vms.erase("v1");
  f.owner->vms.erase("v1");
  // Fills the caller's quota directly instead of holding three tunnels open. ASSERT stops the test
  // here if that fails, since the rest depends on it.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(f.server->consoleTunnels().acquire(caller));
  auto fourth = f.Do("GET", "/vms/v1/console/ws");
  EXPECT_EQ(fourth.code(), 429);
  EXPECT_EQ(fourth.body(), "frontend: too many console connections already open for " + caller +
                               " (3); close one and try again\n");
  // Still 3: the refused request took no slot and, just as important, released none that belongs
  // to another tunnel.
  EXPECT_EQ(f.server->consoleTunnels().total(), 3);
}

}  // namespace
}  // namespace varnel::frontend
