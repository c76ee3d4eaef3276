// The settings panels and pages against a scripted keeperd that records every request: what each
// save sends (the read with only the carried keys changed), what a refused form leaves unsent, the
// panels' texts, and who sees forms.
#include <gtest/gtest.h>

#include <mutex>

#include <google/protobuf/util/message_differencer.h>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/html_check_testing.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"

namespace varnel::frontend {
namespace {

namespace api = ::varnel::rpc::v1;
using google::protobuf::util::MessageDifferencer;
using httpserver::Recorder;
using httpserver::TestRequest;
using managerrpc::CallOptions;

// A transport failure: handlers return it in place of a response, while writeError travels inside
// a response that arrived. Tests look for the "connection refused" part of its text.
core::Error down() { return core::Error::New("rpc error: code = Unavailable desc = connection refused"); }

// Each handler records its call, then stores the request or hands back a scripted answer. A write
// never changes what the reads return, so a panel rendered after a save still shows the old
// settings. Only the last request of each kind is kept: after two saves a test sees the second.
class settingsKeeperd : public managerrpc::UnimplementedManagerServiceClient {
 public:
  // Held by a handler until it returns, so the record and the stored request change together.
  // Tests read the fields without it, once Do has returned.
  std::mutex mu;
  // Bare method names, except that preflights append the service asked about.
  std::vector<std::string> calls;
  std::vector<managerrpc::Metadata> callMetadata;  // of every call, in order
  bool nodeConfigFails = false;
  int nodeConfigReadsLeft = -1;  // reads that succeed before nodeConfigFails applies; -1: all
  api::GetNodeConfigResponse nodeConfig;
  api::GetFrontendConfigResponse frontendConfig;
  api::GetFerrydConfigResponse ferrydConfig;
  api::GetTallydConfigResponse tallydConfig;
  api::ListOriginCertificatesResponse originCerts;
  api::ListNodeServicesResponse services;
  // Keyed by service name; a service with no entry is allowed to restart.
  std::map<std::string, api::PreflightRestartNodeServiceResponse> preflight;
  api::ListVMsLocalResponse vms;
  // Empty means success. The node config, bind address, origin certificate, firewall and quota
  // handlers copy it into their responses. The frontend and ferryd updates answer with an empty
  // response whatever it holds, and the voter and restart calls have their own scripted answers.
  std::string writeError;  // in-band error of every write
  api::UpdateVoterAddressResponse voterAnswer;
  api::RestartNodeServiceResponse restartAnswer;
  api::UpdateNodeConfigRequest nodeUpdate;
  api::UpdateKeeperdBindAddressRequest bindUpdate;
  api::UpdateFrontendConfigRequest frontendUpdate;
  api::UpdateFerrydConfigRequest ferrydUpdate;
  api::IssueOriginCertificateRequest originIssue;
  api::RestartNodeServiceRequest restart;
  api::SetVMFirewallPausedRequest paused;
  api::SetDatasetQuotaRequest quota;
  bool hostStatsFails = false;
  bool cloudflare = false;

  // Compares whole entries, so "GetNodeConfig" does not count "UpdateNodeConfig", and a preflight
  // needs its service name too. It takes mu, which is not recursive, so a handler must not call
  // it.
  size_t count(const std::string& method) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), method));
  }

// Expands to plain statements without a block of its own: the lock then lives to the end of the
// handler and also covers the fields written after it. It expects the CallOptions parameter to be
// named o. Both vectors grow together, so the same index in each is the same call.
#define RECORD(name)         \
  std::lock_guard lock(mu);  \
  calls.push_back(name);     \
  callMetadata.push_back(o.metadata);

  core::Result<api::StatusResponse> Status(const core::Context&, const api::StatusRequest&,
                                           const CallOptions& o) override {
    RECORD("Status");
    api::StatusResponse s;
    s.set_manager_node_id("c1");
    return s;
  }
  core::Result<api::GetNodeConfigResponse> GetNodeConfig(const core::Context&, const api::GetNodeConfigRequest&,
                                                         const CallOptions& o) override {
    RECORD("GetNodeConfig");
    // A positive count is used up before nodeConfigFails is looked at. With 1 and nodeConfigFails
    // set, the read before a save succeeds and the refresh after it fails. At zero or below,
    // nodeConfigFails alone decides.
    if (nodeConfigReadsLeft > 0) {
      --nodeConfigReadsLeft;
      return nodeConfig;
    }
    if (nodeConfigFails) return down();
    return nodeConfig;
  }
  core::Result<api::UpdateNodeConfigResponse> UpdateNodeConfig(const core::Context&,
                                                               const api::UpdateNodeConfigRequest& r,
                                                               const CallOptions& o) override {
    RECORD("UpdateNodeConfig");
    // Stored even when writeError is set, so a refused save can still be inspected.
    nodeUpdate = r;
    api::UpdateNodeConfigResponse out;
    out.set_error(writeError);
    return out;
  }
  core::Result<api::UpdateKeeperdBindAddressResponse> UpdateKeeperdBindAddress(
      const core::Context&, const api::UpdateKeeperdBindAddressRequest& r, const CallOptions& o) override {
    RECORD("UpdateKeeperdBindAddress");
    bindUpdate = r;
    api::UpdateKeeperdBindAddressResponse out;
    out.set_error(writeError);
    return out;
  }
  core::Result<api::GetFrontendConfigResponse> GetFrontendConfig(const core::Context&,
                                                                 const api::GetFrontendConfigRequest&,
                                                                 const CallOptions& o) override {
    RECORD("GetFrontendConfig");
    return frontendConfig;
  }
  core::Result<api::UpdateFrontendConfigResponse> UpdateFrontendConfig(const core::Context&,
                                                                       const api::UpdateFrontendConfigRequest& r,
                                                                       const CallOptions& o) override {
    RECORD("UpdateFrontendConfig");
    frontendUpdate = r;
    return api::UpdateFrontendConfigResponse();
  }
  core::Result<api::GetFerrydConfigResponse> GetFerrydConfig(const core::Context&, const api::GetFerrydConfigRequest&,
                                                             const CallOptions& o) override {
    RECORD("GetFerrydConfig");
    return ferrydConfig;
  }
  core::Result<api::UpdateFerrydConfigResponse> UpdateFerrydConfig(const core::Context&,
                                                                   const api::UpdateFerrydConfigRequest& r,
                                                                   const CallOptions& o) override {
    RECORD("UpdateFerrydConfig");
    ferrydUpdate = r;
    return api::UpdateFerrydConfigResponse();
  }
  core::Result<api::GetTallydConfigResponse> GetTallydConfig(const core::Context&, const api::GetTallydConfigRequest&,
                                                             const CallOptions& o) override {
    RECORD("GetTallydConfig");
    return tallydConfig;
  }
  core::Result<api::UpdateVoterAddressResponse> UpdateVoterAddress(const core::Context&,
                                                                   const api::UpdateVoterAddressRequest&,
                                                                   const CallOptions& o) override {
    RECORD("UpdateVoterAddress");
    return voterAnswer;
  }
  core::Result<api::ListOriginCertificatesResponse> ListOriginCertificates(const core::Context&,
                                                                           const api::ListOriginCertificatesRequest&,
                                                                           const CallOptions& o) override {
    RECORD("ListOriginCertificates");
    return originCerts;
  }
  core::Result<api::ListLetsEncryptCertificatesResponse> ListLetsEncryptCertificates(
      const core::Context&, const api::ListLetsEncryptCertificatesRequest&, const CallOptions& o) override {
    RECORD("ListLetsEncryptCertificates");
    return api::ListLetsEncryptCertificatesResponse();
  }
  core::Result<api::IssueOriginCertificateResponse> IssueOriginCertificate(const core::Context&,
                                                                           const api::IssueOriginCertificateRequest& r,
                                                                           const CallOptions& o) override {
    RECORD("IssueOriginCertificate");
    originIssue = r;
    api::IssueOriginCertificateResponse out;
    out.set_error(writeError);
    // The answer carries either an error or the success text, never both.
    if (writeError.empty()) out.set_restart_required_msg("certificate installed and already live");
    return out;
  }
  core::Result<api::ListNodeServicesResponse> ListNodeServices(const core::Context&,
                                                               const api::ListNodeServicesRequest&,
                                                               const CallOptions& o) override {
    RECORD("ListNodeServices");
    return services;
  }
  core::Result<api::PreflightRestartNodeServiceResponse> PreflightRestartNodeService(
      const core::Context&, const api::PreflightRestartNodeServiceRequest& r, const CallOptions& o) override {
    // The name is part of the entry so that tests can tell which services were asked about, and
    // how often.
    RECORD("PreflightRestartNodeService " + r.name());
    auto it = preflight.find(r.name());
    if (it == preflight.end()) {
      api::PreflightRestartNodeServiceResponse allow;
      allow.set_verdict("allow");
      return allow;
    }
    return it->second;
  }
  core::Result<api::RestartNodeServiceResponse> RestartNodeService(const core::Context&,
                                                                   const api::RestartNodeServiceRequest& r,
                                                                   const CallOptions& o) override {
    RECORD("RestartNodeService");
    restart = r;
    return restartAnswer;
  }
  core::Result<api::ListVMsLocalResponse> ListVMsLocal(const core::Context&, const api::ListVMsLocalRequest&,
                                                       const CallOptions& o) override {
    RECORD("ListVMsLocal");
    return vms;
  }
  core::Result<api::SetVMFirewallPausedResponse> SetVMFirewallPaused(const core::Context&,
                                                                     const api::SetVMFirewallPausedRequest& r,
                                                                     const CallOptions& o) override {
    RECORD("SetVMFirewallPaused");
    paused = r;
    api::SetVMFirewallPausedResponse out;
    out.set_error(writeError);
    return out;
  }
  core::Result<api::SetDatasetQuotaResponse> SetDatasetQuota(const core::Context&,
                                                             const api::SetDatasetQuotaRequest& r,
                                                             const CallOptions& o) override {
    RECORD("SetDatasetQuota");
    quota = r;
    api::SetDatasetQuotaResponse out;
    out.set_error(writeError);
    return out;
  }
  core::Result<api::HostStatsResponse> HostStats(const core::Context&, const api::HostStatsRequest&,
                                                 const CallOptions& o) override {
    RECORD("HostStats");
    // The call is already recorded at this point, so a failing one still counts.
    if (hostStatsFails) return down();
    api::HostStatsResponse out;
    // Read on every call, so a test can flip it between two page loads.
    out.set_cloudflare_configured(cloudflare);
    return out;
  }
#undef RECORD
};

// Accepts every login, which leaves the role map as the only thing that tells users apart. The
// tests never log in through it: Do creates the sessions directly.
class anyPassword : public Authenticator {
 public:
  core::Result<bool> Authenticate(const core::Context&, const std::string&, const std::string&) override {
    return true;
  }
};

// A server wired to the scripted keeperd. Both hold the same object, so a test changes an answer
// through keeperd after construction and the next request sees it. The values set here are the
// ones the tests expect to find again in saves and panels.
struct Fixture {
  explicit Fixture(bool withLogin = false) {
    keeperd = std::make_shared<settingsKeeperd>();
    auto& nc = keeperd->nodeConfig;
    nc.set_uplink("em0");
    nc.set_nat_uplink("em0");
    nc.set_dhcp_dns_server("9.9.9.9");
    // Setting an optional field to false is not the same as leaving it unset: the save has to send
    // an explicit false back.
    nc.set_jail_enabled(false);
    nc.set_zfs_base("tank/varnel");
    nc.set_disk_size_mb(20480);
    nc.set_reconcile_interval("30s");
    nc.set_tls_cert("/etc/k.crt");
    nc.set_tls_key("/etc/k.key");
    // The read says only that a key exists, not what it is, so a save has no key to send back and
    // leaves that field empty.
    nc.set_peer_api_key_set(true);
    nc.set_pulsekite_enabled(true);
    nc.set_pulsekite_endpoint_set(true);
    nc.set_pulsekite_interval("5m0s");
    // A bind address save takes only a host from the form; this port is the one that survives it.
    nc.set_rpc_addr("127.0.0.1:17700");
    // The host offers em1 alone, while the saved uplink is em0.
    auto* em1 = nc.add_available_interfaces();
    em1->set_name("em1");
    em1->set_up(true);
    em1->add_addresses("10.0.0.5/24");
    keeperd->frontendConfig.set_manager_addr("127.0.0.1:17700");
    keeperd->frontendConfig.set_http_addr("0.0.0.0:8080");
    keeperd->frontendConfig.set_manager_tls(true);
    keeperd->frontendConfig.set_manager_api_key_set(true);
    keeperd->ferrydConfig.set_http_addr("127.0.0.1:8081");
    keeperd->tallydConfig.set_raft_bind("127.0.0.1:17600");
    keeperd->tallydConfig.set_data_dir("/var/db/varnel/tallyd");
    Deps d;
    d.client = keeperd;
    d.hostname = [] { return "comb1"; };
    // Without an authenticator, requests that carry no cookie are shown the admin's forms, which
    // is what most of the tests here use.
    if (withLogin) {
      d.auth = std::make_shared<anyPassword>();
      // One user for each role; Do's user argument must be one of these names.
      d.roleMap = {{"ada", "admin"}, {"olu", "operator"}, {"vic", "viewer"}};
    }
    auto s = Server::NewServer(std::move(d));
    EXPECT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
  }
  // Sends one request through the server's full handler, routing and access checks included. An
  // empty user sends no cookie.
  Recorder Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& user = "") {
    TestRequest r(method, target, body);
    // The form type is set only when there is a body; a form value can also travel in the target's
    // query, as the forced restart does.
    if (!body.empty()) r.Set("Content-Type", "application/x-www-form-urlencoded");
    // Makes a session straight in the server's store with the role the map gives. The result of
    // roleOf is dereferenced unchecked, so the user has to be known to the map.
    if (!user.empty()) r.Set("Cookie", "varnel_session=" + *server->sessions().Create(user, *server->roleOf(user)));
    return httpserver::Serve(server->AsHandler(), r);
  }
  std::shared_ptr<settingsKeeperd> keeperd;
  std::unique_ptr<Server> server;
};

bool has(const std::string& body, const std::string& what) { return body.find(what) != std::string::npos; }

// The update request a save must send: the settings as read, only `change` applied.
api::UpdateNodeConfigRequest readBack(const Fixture& f, const std::function<void(api::UpdateNodeConfigRequest&)>& change) {
  // Secrets, clear flags and pulsekite_enabled are left out because a save must not send them
  // unless the form carries them. A setting added to the fixture's nodeConfig has to be copied
  // here too, or the comparison fails.
  api::UpdateNodeConfigRequest want;
  const auto& nc = f.keeperd->nodeConfig;
  want.set_uplink(nc.uplink());
  want.set_nat_uplink(nc.nat_uplink());
  want.set_dhcp_dns_server(nc.dhcp_dns_server());
  // Marks the optional field as present, matching the explicit false in the fixture.
  want.set_jail_enabled(false);
  want.set_zfs_base(nc.zfs_base());
  want.set_disk_size_mb(nc.disk_size_mb());
  want.set_reconcile_interval(nc.reconcile_interval());
  want.set_tls_cert(nc.tls_cert());
  want.set_tls_key(nc.tls_key());
  want.set_pulsekite_interval(nc.pulsekite_interval());
  // Runs last so that it overrides the copied values.
  change(want);
  return want;
}

TEST(SettingsPanels, AnUplinkSaveSendsTheReadWithOnlyTheUplinkChanged) {
  Fixture f;
  // The form carries one key; everything else in the request has to come from the read.
  auto rec = f.Do("POST", "/machine/uplink", "uplink=em1");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
  ASSERT_EQ(f.keeperd->count("UpdateNodeConfig"), 1u);
  auto want = readBack(f, [](auto& r) { r.set_uplink("em1"); });
  std::string diff;
  MessageDifferencer md;
  // The reporter must be attached before Compare runs, or diff stays empty and a failure prints
  // nothing useful.
  md.ReportDifferencesToString(&diff);
  EXPECT_TRUE(md.Compare(want, f.keeperd->nodeUpdate)) << diff;
  // The switch is on in the read, yet a save that does not carry it leaves it unset instead of
  // repeating it.
  EXPECT_FALSE(f.keeperd->nodeUpdate.has_pulsekite_enabled());
  // Read, write, read again; the panel shows an empty error line and the form for the admin.
  EXPECT_EQ(f.keeperd->count("GetNodeConfig"), 2u);
  // The alert element stays on the page, hidden, when there is nothing to report.
  EXPECT_TRUE(has(rec.body(), "id=\"nodeconfig-error\" role=\"alert\" hidden>"));
  EXPECT_TRUE(has(rec.body(), "action=\"/machine/uplink\""));
  EXPECT_TRUE(has(rec.body(), "hx-target=\"#nodeconfig-panel\""));

  // Any panel's route takes any key; the route only picks the panel rendered.
  f.Do("POST", "/machine/tls", "uplink=em9&change_origin=incident&change_rationale=+outage+");
  // The uplink changes although the form went to the TLS panel's route.
  EXPECT_EQ(f.keeperd->nodeUpdate.uplink(), "em9");
  // "+outage+" decodes to " outage " and is trimmed before it is sent.
  EXPECT_EQ(f.keeperd->nodeUpdate.change_rationale(), "outage");
  EXPECT_EQ(f.keeperd->nodeUpdate.change_origin(), "incident");
}

TEST(SettingsPanels, TyposAndUnreadableSettingsSendNothing) {
  Fixture f;
  // The bridge in the same form is fine, but one unreadable number refuses the whole save, so no
  // part of it is written.
  auto typo = f.Do("POST", "/machine/bhyve", "disk_size_mb=abc&bhyve_bridge=bridge1");
  EXPECT_TRUE(has(typo.body(), "invalid disk_size_mb: abc")) << typo.body();
  EXPECT_EQ(f.keeperd->count("UpdateNodeConfig"), 0u);

  // "%zz" is not a valid percent escape, so the form fails to decode before any key is looked at.
  auto bad = f.Do("POST", "/machine/hast", "%zz");
  EXPECT_TRUE(has(bad.body(), "invalid form: ")) << bad.body();
  EXPECT_EQ(f.keeperd->count("UpdateNodeConfig"), 0u);

  // The read before the write fails: nothing is written, and the refresh's failure is chained.
  f.keeperd->nodeConfigFails = true;
  // Both reads fail here, the one a save starts from and the one that refreshes the panel, so the
  // message joins two errors.
  auto failed = f.Do("POST", "/machine/uplink", "uplink=em1");
  EXPECT_EQ(f.keeperd->count("UpdateNodeConfig"), 0u);
  EXPECT_TRUE(has(failed.body(), "connection refused; additionally failed to refresh: rpc error")) << failed.body();

  // keeperd's refusal is shown as it comes, over the saved values.
  f.keeperd->nodeConfigFails = false;
  // Set in-band, so the write itself goes through and the refusal arrives inside its response.
  f.keeperd->writeError = "pam_service requires tls_cert/tls_key to also be set";
  auto refused = f.Do("POST", "/machine/tls", "pam_service=varnel&tls_cert=");
  EXPECT_TRUE(has(refused.body(), "pam_service requires tls_cert/tls_key to also be set"));
  // The form posted an empty tls_cert. The panel shows the path keeperd still holds, not the
  // refused input.
  EXPECT_TRUE(has(refused.body(), "value=\"/etc/k.crt\""));
}

// Calls the request builders directly, without a route, to see which metadata their reads send to
// keeperd.
TEST(SettingsPanels, BuildersCarryTheGivenCredentialsOnTheirReads) {
  Fixture f;
  CallOptions creds;
  creds.metadata = managerrpc::BearerMetadata("first-key");
  TestRequest r("POST", "/apikeys", "name=ops");
  r.Set("Content-Type", "application/x-www-form-urlencoded");
  // The builders work on a parsed form, and no handler has parsed this one. A false result means
  // there was no error.
  ASSERT_FALSE(r->ParseForm());
  auto node = f.server->nodeConfigUpdateRequest(*r, creds);
  ASSERT_TRUE(node.ok());
  // The form holds no settings key, so the builder returns the settings as read.
  EXPECT_EQ(node->uplink(), "em0");
  auto fe = f.server->frontendConfigUpdateRequest(*r, creds);
  ASSERT_TRUE(fe.ok());
  EXPECT_EQ(fe->http_addr(), "0.0.0.0:8080");
  // One read for each builder. The exact count also keeps the loop below from passing on an empty
  // list.
  ASSERT_EQ(f.keeperd->callMetadata.size(), 2u);
  for (const auto& md : f.keeperd->callMetadata)
    EXPECT_EQ(md, (managerrpc::Metadata{{"authorization", "Bearer first-key"}}));
  f.keeperd->nodeConfigFails = true;
  // Called without credentials this time, and with the read failing: the builder returns the error
  // instead of a request with empty settings.
  auto failed = f.server->nodeConfigUpdateRequest(*r);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(has(failed.error().message(), "connection refused"));
  // Metadata is recorded before the failure is returned, so the failed read is the last entry. It
  // carries none of the earlier credentials.
  EXPECT_TRUE(f.keeperd->callMetadata.back().empty());
}

TEST(DaemonPanels, BindAddressFrontendFerrydAndVoter) {
  Fixture f;
  // "%20%20" decodes to two spaces, which trim to nothing; a blank host is refused before keeperd
  // is called.
  auto blank = f.Do("POST", "/machine/keeperd-bind", "rpc_host=%20%20");
  EXPECT_TRUE(has(blank.body(), "rpc_host is required: keeperd&#39;s bind address must name a host")) << blank.body();
  EXPECT_EQ(f.keeperd->count("UpdateKeeperdBindAddress"), 0u);

  // The host decodes to " [fd00::1]:5 ". Blanks, brackets and the typed port 5 are stripped,
  // leaving fd00::1. It is then joined with the port 17700 of the current address, with brackets
  // put back for IPv6.
  auto saved = f.Do("POST", "/machine/keeperd-bind", "rpc_host=+%5Bfd00%3A%3A1%5D%3A5+&change_evidence=+T-1+");
  EXPECT_EQ(f.keeperd->bindUpdate.rpc_addr(), "[fd00::1]:17700");
  EXPECT_EQ(f.keeperd->bindUpdate.change_evidence(), "T-1");
  EXPECT_TRUE(has(saved.body(), "Saved. This does not take effect until varnel_keeperd restarts"));
  EXPECT_TRUE(has(saved.body(), "<code>127.0.0.1:17600</code>"));  // tallyd's endpoint row

  // The unticked box posts only its hidden "false"; the ticked one "true" first.
  f.Do("POST", "/machine/frontend-config", "manager_host=10.0.0.5%3A1&manager_tls=false&peer_tls=default");
  EXPECT_FALSE(f.keeperd->frontendUpdate.manager_tls());
  // The typed port 1 is dropped in favour of the 17700 already in manager_addr.
  EXPECT_EQ(f.keeperd->frontendUpdate.manager_addr(), "10.0.0.5:17700");
  // http_host was not in the form, so the address stays as read.
  EXPECT_EQ(f.keeperd->frontendUpdate.http_addr(), "0.0.0.0:8080");
  // "default" means no override, and is sent as an unset field, not as false.
  EXPECT_FALSE(f.keeperd->frontendUpdate.has_peer_tls());
  f.Do("POST", "/machine/frontend-config", "manager_tls=true&manager_tls=false");
  // With both values posted, the first one decides.
  EXPECT_TRUE(f.keeperd->frontendUpdate.manager_tls());

  f.Do("POST", "/machine/ferryd-config", "manager_host=&http_host=0.0.0.0&manager_tls=false");
  // Only the host changes, and 8081 is kept from the read.
  EXPECT_EQ(f.keeperd->ferrydUpdate.http_addr(), "0.0.0.0:8081");
  // A carried but empty host clears the address; it does not become ":17700".
  EXPECT_EQ(f.keeperd->ferrydUpdate.manager_addr(), "");

  // Error and hint are separate fields in the answer; the panel puts the hint in brackets after
  // the error.
  f.keeperd->voterAnswer.set_error("raft: this node is not the leader");
  f.keeperd->voterAnswer.set_leader_hint("10.0.0.6:17600");
  auto voter = f.Do("POST", "/machine/tallyd/update-voter-address", "node_id=c2&new_raft_bind_address=10.0.0.7:17600");
  EXPECT_TRUE(has(voter.body(), "raft: this node is not the leader (leader: 10.0.0.6:17600)")) << voter.body();
  // A default answer has an empty error, which reads as success.
  f.keeperd->voterAnswer = {};
  auto ok = f.Do("POST", "/machine/tallyd/update-voter-address", "node_id=c2&new_raft_bind_address=10.0.0.7:17600");
  EXPECT_TRUE(has(ok.body(), "Voter address for c2 updated to 10.0.0.7:17600."));
  // The warning is about tallyd's own raft_bind as read from its config, not about the address
  // just posted for c2.
  EXPECT_TRUE(has(ok.body(), "raft_bind (127.0.0.1:17600) is a loopback address"));
}

TEST(CertificatePanels, ValidityHostnamesAndAutoRenew) {
  Fixture f;
  // 60 is a number but not one of the offered periods, while an empty value and "abc" are not
  // numbers at all; the two cases get different texts.
  for (auto [validity, text] : {std::pair{"60", "validity must be one of 7, 30, 90, 365, 730, 1095, or 5475 days"},
                                std::pair{"", "validity must be a whole number of days"},
                                std::pair{"abc", "validity must be a whole number of days"}}) {
    auto rec = f.Do("POST", "/machine/origin-ca", std::string("name=keeperd&hostnames=a&validity_days=") + validity);
    EXPECT_TRUE(has(rec.body(), text)) << validity;
  }
  EXPECT_EQ(f.keeperd->count("IssueOriginCertificate"), 0u);
  // The name decodes to " keeperd " and the hostnames to ", a , ,b". Each part is trimmed and
  // empty parts are dropped, leaving a and b. auto_renew is posted without a value.
  auto rec = f.Do("POST", "/machine/origin-ca", "name=+keeperd+&hostnames=%2C+a+%2C+%2Cb&validity_days=7&auto_renew=");
  EXPECT_EQ(f.keeperd->originIssue.name(), "keeperd");
  EXPECT_EQ(std::vector<std::string>(f.keeperd->originIssue.hostnames().begin(), f.keeperd->originIssue.hostnames().end()),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.keeperd->originIssue.validity_days(), 7);
  // The key's presence turns renewal on, even with an empty value.
  EXPECT_TRUE(f.keeperd->originIssue.auto_renew());
  EXPECT_TRUE(has(rec.body(), "certificate installed and already live"));
  // The list is read from keeperd again after issuing, and the scripted one is still empty.
  EXPECT_TRUE(has(rec.body(), "No local Origin CA certificates recorded."));

  auto saved = f.Do("POST", "/machine/acme/config", "acme_email=ops%40example.org");
  // The ACME settings are part of the node configuration, so this form is saved through
  // UpdateNodeConfig.
  EXPECT_EQ(f.keeperd->nodeUpdate.acme_email(), "ops@example.org");
  EXPECT_TRUE(has(saved.body(), "Let&#39;s Encrypt configuration saved."));
}

TEST(ServicePanels, OrderGuardrailRestartFirewallAndQuota) {
  Fixture f;
  // Added with tallyd first, so the order checked below has to come from the panel and not from
  // keeperd's answer.
  for (auto [name, restartable] : {std::pair{"varnel_tallyd", true}, std::pair{"varnel_keeperd", false},
                                   std::pair{"varnel_frontend", true}, std::pair{"varnel_ferryd", true}}) {
    auto* s = f.keeperd->services.add_services();
    s->set_name(name);
    s->set_status("running");
    s->set_restartable(restartable);
  }
  api::PreflightRestartNodeServiceResponse block;
  block.set_verdict("block");
  block.add_findings()->set_detail("restart cooldown: varnel_tallyd restarted 30s ago");
  f.keeperd->preflight["varnel_tallyd"] = block;
  // The outcome is scripted and does not depend on the force flag, so the flag is checked
  // separately on the recorded request.
  f.keeperd->restartAnswer.set_scheduled(true);
  f.keeperd->restartAnswer.set_guardrail_overridden(true);
  // force travels in the query with an empty value and still counts as set.
  auto rec = f.Do("POST", "/machine/services/varnel_tallyd/restart?force=");
  EXPECT_TRUE(f.keeperd->restart.force());
  EXPECT_EQ(f.keeperd->restart.name(), "varnel_tallyd");
  EXPECT_TRUE(has(rec.body(), "varnel_tallyd restart scheduled (restart guardrail overridden by force)"));
  const auto& body = rec.body();
  // Offset of a text in the page; a smaller one is shown earlier.
  auto at = [&](const char* s) { return body.find(s); };
  EXPECT_LT(at("<code>varnel_keeperd"), at("<code>varnel_frontend"));
  EXPECT_LT(at("<code>varnel_frontend"), at("<code>varnel_ferryd"));
  EXPECT_LT(at("<code>varnel_ferryd"), at("<code>varnel_tallyd"));
  // The blocked guarded service offers the forced restart; keeperd is never asked about itself.
  EXPECT_TRUE(has(body, "Blocked by the restart guardrail: restart cooldown: varnel_tallyd restarted 30s ago"));
  // The preflight still answers "block" when the panel is rendered after the restart, so the
  // forced form is offered again.
  EXPECT_TRUE(has(body, "Restart anyway"));
  EXPECT_EQ(f.keeperd->count("PreflightRestartNodeService varnel_keeperd"), 0u);
  // Asked exactly once, during the render. It has no scripted entry, so the answer is "allow".
  EXPECT_EQ(f.keeperd->count("PreflightRestartNodeService varnel_ferryd"), 1u);

  auto yes = f.Do("POST", "/machine/vms/v1/firewall", "paused=yes");
  // Either spelling of an escaped double quote is accepted; what matters is that the rejected
  // value is not shown raw.
  EXPECT_TRUE(has(yes.body(), "invalid paused value: &#34;yes&#34;") || has(yes.body(), "invalid paused value: &quot;yes&quot;"))
      << yes.body();
  EXPECT_EQ(f.keeperd->count("SetVMFirewallPaused"), 0u);
  // The word is read without regard to case, unlike "yes", which is refused instead of being taken
  // for false.
  f.Do("POST", "/machine/vms/v1/firewall", "paused=TRUE");
  EXPECT_TRUE(f.keeperd->paused.paused());
  // The id comes from the path, not from the form.
  EXPECT_EQ(f.keeperd->paused.id(), "v1");

  auto quota = f.Do("POST", "/machine/quota", "dataset_name=vm-1&quota=none");
  EXPECT_EQ(f.keeperd->quota.quota(), "none");
  EXPECT_TRUE(has(quota.body(), "set none on vm-1"));
}

TEST(MachinePages, EveryContainerAnchorsAndSectionBar) {
  Fixture f;
  auto page = f.Do("GET", "/machine");
  ASSERT_EQ(page.code(), 200) << page.body();
  // These ids are what the panels' forms and the page's links can point at, as hx-target does with
  // nodeconfig-panel, so renaming one breaks more than this list.
  for (const char* id : {"node-services-panel", "keeperd-bind-panel", "assumption-tuning-panel", "pulsekite-panel",
                         "nodeconfig-panel", "machine-vms-panel", "resource-scope-panel", "bhyve-config-panel",
                         "jail-provisioning-panel", "hast-panel", "quota-panel", "peer-forwarding-panel",
                         "join-colony", "tls-panel", "origin-ca-panel", "acme-panel", "internal-security-panel",
                         "frontend-config-panel", "ferryd-config-panel", "tallyd-config-panel",
                         "cloudflare-config-panel", "machine-operations", "machine-exposure"})
    EXPECT_TRUE(has(page.body(), std::string("id=\"") + id + "\"")) << id;
  EXPECT_TRUE(has(page.body(), "href=\"/machine/why-is-this-set\""));
  EXPECT_TRUE(has(page.body(), "href=\"/machine/trust\""));
  // On the full page no section counts as the current one.
  EXPECT_FALSE(has(page.body(), "aria-current=\"page\">TLS"));
  EXPECT_TRUE(has(page.body(), "cloudflared tunnel login"));  // not configured: the four steps

  auto security = f.Do("GET", "/machine/security");
  ASSERT_EQ(security.code(), 200);
  EXPECT_TRUE(has(security.body(), "<a href=\"/machine/security\" aria-current=\"page\">TLS and security</a>"));
  EXPECT_TRUE(has(security.body(), "Machine: TLS and Security"));
  EXPECT_FALSE(has(security.body(), "why-is-this-set"));
  EXPECT_TRUE(has(security.body(), "id=\"origin-ca-panel\""));
  // A section page renders only its own panels.
  EXPECT_FALSE(has(security.body(), "id=\"nodeconfig-panel\""));

  // The next page load asks HostStats again and finds the tunnel configured, so the setup steps
  // give way to the status line.
  f.keeperd->cloudflare = true;
  auto exposure = f.Do("GET", "/machine/exposure");
  EXPECT_TRUE(has(exposure.body(), "Cloudflare Tunnel exposure enabled."));
  EXPECT_FALSE(has(exposure.body(), "cloudflared tunnel login"));
}

TEST(MachinePages, OperatorsSeeValuesAdminsForms) {
  Fixture f(true);
  auto op = f.Do("GET", "/machine", "", "olu");
  ASSERT_EQ(op.code(), 200);
  // An operator gets the uplink as plain text in place of the form; the value itself is not
  // hidden.
  EXPECT_FALSE(has(op.body(), "action=\"/machine/uplink\""));
  EXPECT_FALSE(has(op.body(), "Join a Colony"));
  EXPECT_TRUE(has(op.body(), "<code>em0</code>"));
  EXPECT_TRUE(has(op.body(), "action=\"/machine/quota\""));  // the quota form is an operator's
  auto admin = f.Do("GET", "/machine", "", "ada");
  EXPECT_TRUE(has(admin.body(), "action=\"/machine/uplink\""));
  EXPECT_TRUE(has(admin.body(), "Join a Colony"));
  // A viewer is refused the whole page, not only its forms.
  EXPECT_EQ(f.Do("GET", "/machine", "", "vic").code(), 403);
  // Leaving out the form is not the only barrier: the route checks the role itself, and the count
  // below shows that nothing reached keeperd.
  EXPECT_EQ(f.Do("POST", "/machine/uplink", "uplink=em1", "olu").code(), 403);
  EXPECT_EQ(f.keeperd->count("UpdateNodeConfig"), 0u);
}

TEST(MachinePages, HostileValuesStayText) {
  Fixture f;
  // Each string is put into several settings at once, so one page load covers text and attribute
  // positions in different panels.
  for (const char* bad : testing::kHostile) {
    f.keeperd->nodeConfig.set_dhcp_dns_server(bad);
    f.keeperd->nodeConfig.set_tls_cert(bad);
    f.keeperd->nodeConfig.set_pulsekite_badge_url(bad);
    f.keeperd->frontendConfig.set_tls_cert(bad);
    // The text is appended to an address, so the value still begins like a real raft_bind.
    f.keeperd->tallydConfig.set_raft_bind(std::string("127.0.0.1:17600") + bad);
    auto page = f.Do("GET", "/machine");
    ASSERT_EQ(page.code(), 200);
    // The list names elements this page uses itself, so that they are not reported; anything else
    // the helper finds would make the result non-empty.
    EXPECT_EQ(testing::injectedMarkup(page.body(), ",table,thead,tbody,tr,th,td,section,select,option,label,dl,dt,dd,"
                                                    "details,summary,datalist,h4,ol,li,figure,figcaption"),
              "")
        << bad;
  }
}

}  // namespace
}  // namespace varnel::frontend
