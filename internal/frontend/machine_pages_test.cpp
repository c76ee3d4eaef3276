/*
 * Tests the API key, provenance, certificate and trust store pages, partly by calling the plain
 * rules directly and partly by sending requests through a whole server. machineKeeperd answers
 * RPCs from values a test sets beforehand and records each call with the key it carried. A Fixture
 * joins that fake to a server for a single Comb named c1. A test fills in the answers, sends a
 * request with Do, then reads both the page returned and the calls recorded, so a refusal is
 * proved by the absence of a call as well as by its text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "api/rpc/manager.pb.h"
#include "internal/core/testutil.h"
#include "internal/frontend/machine.h"
#include "internal/frontend/server.h"
#include "internal/hostcert/evaluate.h"
#include "internal/hostcert/hostcert.h"
#include "internal/httpserver/httptest.h"
#include "internal/managerrpc/client.h"

namespace varnel::frontend {
namespace {

namespace pb = rpc::v1;
using httpserver::TestRequest;
using namespace std::chrono_literals;

// One keeperd for the machine area's pages: answers as values, each call's bearer key recorded.
class machineKeeperd : public managerrpc::UnimplementedManagerServiceClient {
 public:
  // Guards the records below in case calls arrive from other threads than the test's. It is not
  // recursive, so no override may hold it while calling answer.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // method, "authorization" sent
  std::map<std::string, std::string> fail;                 // method -> call error

  pb::StatusResponse status;
  pb::ListAPIKeysResponse keys;
  pb::CreateAPIKeyResponse created;
  pb::GetFrontendConfigResponse frontend;
  pb::GetNodeConfigResponse node;
  // These texts travel inside a successful answer, unlike fail, which makes the call itself fail;
  // the provenance page treats the two differently, with 400 for the first and 502 for the second.
  std::string nodeUpdateError, frontendUpdateError;
  std::vector<pb::UpdateNodeConfigRequest> nodeUpdates;
  std::vector<pb::UpdateFrontendConfigRequest> frontendUpdates;
  pb::ListOriginCertificatesResponse origin;
  pb::ListLetsEncryptCertificatesResponse acme;
  pb::ListTrustedPeersResponse peers;
  std::vector<pb::TransitionPeerCertificateRequest> transitions;
  // Shared by RevokeAPIKey and the three certificate transition calls, so setting it makes all
  // four refuse.
  std::string actError;
  pb::ListVMsLocalResponse vms;
  pb::ListJailsLocalResponse jails;

  size_t count(const std::string& method) {
    std::lock_guard lock(mu);
    size_t n = 0;
    // Each comparison adds 0 or 1; failed calls count too, because answer records before it
    // decides.
    for (const auto& c : calls) n += c.first == method;
    return n;
  }
  std::vector<std::string> keysOf(const std::string& method) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.first == method) out.push_back(c.second);
    return out;
  }

  // Common path of every override: note the method and its authorization value, empty when none
  // was sent, then fail if the test listed the method in fail, else return a copy of value.
  // Recording first means a test sees attempts, not only successes.
  template <class T>
  core::Result<T> answer(const std::string& method, const managerrpc::CallOptions& o, const T& value) {
    std::lock_guard lock(mu);
    std::string auth;
    for (const auto& [k, v] : o.metadata)
      if (k == "authorization") auth = v;
    calls.emplace_back(method, auth);
    if (auto it = fail.find(method); it != fail.end()) return core::Error::New(it->second);
    return value;
  }

  core::Result<pb::StatusResponse> Status(const core::Context&, const pb::StatusRequest&,
                                          const managerrpc::CallOptions& o) override {
    return answer("Status", o, status);
  }
  core::Result<pb::ListAPIKeysResponse> ListAPIKeys(const core::Context&, const pb::ListAPIKeysRequest&,
                                                    const managerrpc::CallOptions& o) override {
    return answer("ListAPIKeys", o, keys);
  }
  core::Result<pb::CreateAPIKeyResponse> CreateAPIKey(const core::Context&, const pb::CreateAPIKeyRequest& r,
                                                      const managerrpc::CallOptions& o) override {
    // The name comes from the request, so a page can show that the typed name was the one sent;
    // the rest is as the test set it.
    auto out = created;
    out.mutable_key()->set_name(r.name());
    return answer("CreateAPIKey", o, out);
  }
  core::Result<pb::RevokeAPIKeyResponse> RevokeAPIKey(const core::Context&, const pb::RevokeAPIKeyRequest&,
                                                      const managerrpc::CallOptions& o) override {
    pb::RevokeAPIKeyResponse out;
    out.set_error(actError);
    return answer("RevokeAPIKey", o, out);
  }
  core::Result<pb::GetFrontendConfigResponse> GetFrontendConfig(const core::Context&, const pb::GetFrontendConfigRequest&,
                                                                const managerrpc::CallOptions& o) override {
    return answer("GetFrontendConfig", o, frontend);
  }
  core::Result<pb::GetNodeConfigResponse> GetNodeConfig(const core::Context&, const pb::GetNodeConfigRequest&,
                                                        const managerrpc::CallOptions& o) override {
    return answer("GetNodeConfig", o, node);
  }
  core::Result<pb::UpdateNodeConfigResponse> UpdateNodeConfig(const core::Context&, const pb::UpdateNodeConfigRequest& r,
                                                              const managerrpc::CallOptions& o) override {
    pb::UpdateNodeConfigResponse out;
    out.set_error(nodeUpdateError);
    // answer takes and releases mu itself, so the lock below comes after it; in the other order
    // the thread would deadlock.
    auto res = answer("UpdateNodeConfig", o, out);
    std::lock_guard lock(mu);
    // Kept even when the update is refused or the call fails, so nodeUpdates counts requests sent,
    // not settings changed.
    nodeUpdates.push_back(r);
    return res;
  }
  core::Result<pb::UpdateFrontendConfigResponse> UpdateFrontendConfig(const core::Context&,
                                                                      const pb::UpdateFrontendConfigRequest& r,
                                                                      const managerrpc::CallOptions& o) override {
    pb::UpdateFrontendConfigResponse out;
    out.set_error(frontendUpdateError);
    auto res = answer("UpdateFrontendConfig", o, out);
    std::lock_guard lock(mu);
    frontendUpdates.push_back(r);
    return res;
  }
  core::Result<pb::ListOriginCertificatesResponse> ListOriginCertificates(const core::Context&,
                                                                          const pb::ListOriginCertificatesRequest&,
                                                                          const managerrpc::CallOptions& o) override {
    return answer("ListOriginCertificates", o, origin);
  }
  core::Result<pb::ListLetsEncryptCertificatesResponse> ListLetsEncryptCertificates(
      const core::Context&, const pb::ListLetsEncryptCertificatesRequest&, const managerrpc::CallOptions& o) override {
    return answer("ListLetsEncryptCertificates", o, acme);
  }
  core::Result<pb::ListTrustedPeersResponse> ListTrustedPeers(const core::Context&, const pb::ListTrustedPeersRequest&,
                                                              const managerrpc::CallOptions& o) override {
    return answer("ListTrustedPeers", o, peers);
  }
  core::Result<pb::TransitionPeerCertificateResponse> TransitionPeerCertificate(
      const core::Context&, const pb::TransitionPeerCertificateRequest& r, const managerrpc::CallOptions& o) override {
    {
      // The braces release mu before answer locks it again.
      std::lock_guard lock(mu);
      transitions.push_back(r);
    }
    pb::TransitionPeerCertificateResponse out;
    out.set_error(actError);
    return answer("TransitionPeerCertificate", o, out);
  }
  core::Result<pb::ActivatePeerCertificateTransitionResponse> ActivatePeerCertificateTransition(
      const core::Context&, const pb::ActivatePeerCertificateTransitionRequest&,
      const managerrpc::CallOptions& o) override {
    pb::ActivatePeerCertificateTransitionResponse out;
    out.set_error(actError);
    return answer("ActivatePeerCertificateTransition", o, out);
  }
  core::Result<pb::AbandonPeerCertificateTransitionResponse> AbandonPeerCertificateTransition(
      const core::Context&, const pb::AbandonPeerCertificateTransitionRequest&,
      const managerrpc::CallOptions& o) override {
    pb::AbandonPeerCertificateTransitionResponse out;
    out.set_error(actError);
    return answer("AbandonPeerCertificateTransition", o, out);
  }
  core::Result<pb::ListVMsLocalResponse> ListVMsLocal(const core::Context&, const pb::ListVMsLocalRequest&,
                                                      const managerrpc::CallOptions& o) override {
    return answer("ListVMsLocal", o, vms);
  }
  core::Result<pb::ListJailsLocalResponse> ListJailsLocal(const core::Context&, const pb::ListJailsLocalRequest&,
                                                          const managerrpc::CallOptions& o) override {
    return answer("ListJailsLocal", o, jails);
  }
};

// A server for Comb c1 that knows only itself. No authenticator is set, so the requests need no
// session. Apart from the status, the fake's answers start empty, and the shared pointer lets a
// test change them between requests.
struct Fixture {
  Fixture() {
    keeperd = std::make_shared<machineKeeperd>();
    keeperd->status.set_manager_node_id("c1");
    keeperd->status.set_raft_reachable(true);
    keeperd->status.add_known_node_ids("c1");
    Deps d;
    d.client = keeperd;
    d.hostname = [] { return "c1"; };
    auto made = Server::NewServer(std::move(d));
    EXPECT_TRUE(made.ok());
    server = std::move(*made);
  }
  httpserver::Recorder Do(const std::string& method, const std::string& target, const std::string& form = "") {
    TestRequest r(method, target, form);
    // Without a form body there is no content type, as for a plain GET.
    if (!form.empty()) r.Set("Content-Type", "application/x-www-form-urlencoded");
    return httpserver::Serve(server->AsHandler(), r);
  }
  std::shared_ptr<machineKeeperd> keeperd;
  std::unique_ptr<Server> server;
};

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  // Advances one character past each match, so overlapping matches would count as well.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// ---- configuration provenance ----

TEST(Provenance, DisplayOfRecordedValues) {
  // Pairs of recorded text and what the page shows. The switch to exponent form lies between
  // 999999 and 1000000, and between 0.0001 and 0.00001. Text that only begins as JSON, like the
  // quoted a with a trailing word, comes back untouched, quotes included, and map keys are sorted.
  const std::pair<const char*, const char*> cases[] = {
      {"(unset)", "(unset)"},
      {"(set; value redacted)", "(set; value redacted)"},
      {"\"30s\"", "30s"},
      {"\"\"", ""},
      {"1048576", "1.048576e+06"},
      {"1000000", "1e+06"},
      {"999999", "999999"},
      {"0", "0"},
      {"-12", "-12"},
      {"0.5", "0.5"},
      {"0.00001", "1e-05"},
      {"0.0001", "0.0001"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"[\"a\",\"b\"]", "[a b]"},
      {"[]", "[]"},
      {"{\"k\":\"v\",\"a\":1}", "map[a:1 k:v]"},
      {"[1,null,{\"x\":[true]}]", "[1 <nil> map[x:[true]]]"},
      {"\"a\" trailing", "\"a\" trailing"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(displayHistoryValue(in), want) << in;
}

TEST(Provenance, SavedValueLeavesZerosOutAndRedactsSecrets) {
  pb::GetNodeConfigResponse a;
  a.set_uplink("igb0");
  a.set_disk_size_mb(1048576);
  // An explicit zero here reads as unset, while hast_enabled set to false below reads false and
  // the untouched peer_tls reads unset.
  a.set_jail_disk_size_mb(0);
  a.set_reconcile_interval("30s");
  a.set_hast_enabled(false);
  // For this secret the answer carries only a flag that it is set; the badge URL below is there in
  // full and must still be redacted.
  a.set_tallyd_token_set(true);
  a.set_pulsekite_badge_url("https://badge.example/x");
  a.set_assumption_history_limit(-3);
  const std::pair<const char*, const char*> cases[] = {
      {"uplink", "igb0"},
      {"disk_size_mb", "1.048576e+06"},
      {"jail_disk_size_mb", "(unset; startup default or flag may apply)"},
      {"reconcile_interval", "30s"},
      {"hast_enabled", "false"},
      {"peer_tls", "(unset; startup default or flag may apply)"},
      {"nat_uplink", "(unset; startup default or flag may apply)"},
      {"assumption_history_limit", "-3"},
      {"tallyd_token", "(set; value redacted)"},
      {"peer_api_key", "(unset)"},
      {"pulsekite_endpoint", "(unset)"},
      {"pulsekite_badge_url", "(set; value redacted)"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(configValueFromResponse(a, key), want) << key;
  EXPECT_EQ(provenanceFields().size(), 44u);
  for (const auto& f : provenanceFields()) {
    // Every key but the four secrets is a field of keeperd's answer, so none can silently read unset.
    std::string k = f.Key;
    if (k == "peer_api_key" || k == "tallyd_token" || k == "pulsekite_endpoint" || k == "pulsekite_badge_url") continue;
    EXPECT_NE(pb::GetNodeConfigResponse::descriptor()->FindFieldByName(k), nullptr) << k;
  }
}

// Appends one history entry, dated age before now, and returns it so that a caller can adjust it,
// for example mark it attested. Entries stay in the order of the calls, which the tests make from
// oldest to newest.
pb::ConfigChange* change(pb::GetNodeConfigResponse& a, const std::string& field, const std::string& current,
                         std::chrono::system_clock::duration age, const std::string& rationale = "why",
                         const std::string& evidence = "") {
  auto* c = a.add_config_changes();
  c->set_field(field);
  c->set_previous("(unset)");
  c->set_current(current);
  c->set_origin("operator");
  c->set_rationale(rationale);
  c->set_evidence(evidence);
  c->set_changed_at_unix(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age));
  return c;
}

// Returns the text of the page's provenance warning, or an empty string when there is none. The
// marker holds no other closing angle bracket than its last character, so the search for one lands
// just before the text. The result is still HTML-escaped, so expected texts must be written
// escaped as well.
std::string freshness(const std::string& body) {
  size_t at = body.find("class=\"provenance-warning\" role=\"note\">");
  if (at == std::string::npos) return "";
  at = body.find('>', at) + 1;
  return body.substr(at, body.find("</div>", at) - at);
}

TEST(Provenance, FreshnessOfTheLatestChange) {
  const std::string review = "Review recommended: the recorded rationale is more than one year old.";
  const std::string evidence = " Its evidence reference may also be stale; Varnel does not revalidate linked evidence.";
  const std::string attested =
      "Retrospective attestation: the origin and rationale were recorded now from an operator&#39;s current "
      "understanding; the original change event and date remain unknown.";
  const std::string differs =
      "The current value differs from the latest recorded value. It may have changed outside this history path.";
  const std::string current =
      "Recorded rationale is current by recorded value and age; linked evidence is not revalidated automatically.";
  struct Case {
    std::string name;
    std::function<void(pb::GetNodeConfigResponse&)> setup;
    std::string field, want;
  };
  // Every case is judged against a saved uplink of igb0 and a disk size of 1048576. One year is
  // the limit: 366 days is stale, and a minute short of 365 days is current, the minute leaving
  // room for time passing during the test.
  const Case cases[] = {
      {"366 days with evidence",
       [](auto& a) { change(a, "uplink", "\"igb0\"", 366 * 24h, "why", "INC-1"); }, "uplink", review + evidence},
      {"365 days less a minute", [](auto& a) { change(a, "uplink", "\"igb0\"", 365 * 24h - 1min, "why", "INC-1"); },
       "uplink", current},
      {"attested and changed since",
       [](auto& a) { change(a, "uplink", "\"em0\"", 1h)->set_attested(true); }, "uplink", attested + " " + differs},
      {"no rationale", [](auto& a) { change(a, "uplink", "\"igb0\"", 1h, "  "); }, "uplink",
       "No rationale was recorded for this change."},
      {"only the newest counts",
       [](auto& a) {
         // The older entry is both past a year and without a rationale; if it were considered, the
         // result would not be current.
         change(a, "uplink", "\"em0\"", 400 * 24h, "");
         change(a, "uplink", "\"igb0\"", 1h);
       },
       "uplink", current},
      {"unset recorded against an unset value", [](auto& a) { change(a, "nat_uplink", "(unset)", 1h); }, "nat_uplink",
       current},
      {"a recorded zero against a left-out zero", [](auto& a) { change(a, "jail_disk_size_mb", "0", 1h); },
       "jail_disk_size_mb", current},
      {"a large number both ways", [](auto& a) { change(a, "disk_size_mb", "1048576", 1h); }, "disk_size_mb",
       current},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, since setup appends to the node's history.
    Fixture f;
    f.keeperd->node.set_uplink("igb0");
    f.keeperd->node.set_disk_size_mb(1048576);
    c.setup(f.keeperd->node);
    auto res = f.Do("GET", "/machine/why-is-this-set?field=" + c.field);
    ASSERT_EQ(res.code(), 200) << c.name << res.body();
    EXPECT_EQ(freshness(res.body()), c.want) << c.name;
  }
}

TEST(Provenance, PageContentHistoryAndDependents) {
  Fixture f;
  f.keeperd->node.set_uplink("igb0");
  // Two changes of zfs_base with one of uplink between them, added oldest first, so the page must
  // both filter by field and turn the order round.
  change(f.keeperd->node, "zfs_base", "\"zroot/old\"", 48h, "first");
  change(f.keeperd->node, "uplink", "\"igb0\"", 24h, "uplink set");
  change(f.keeperd->node, "zfs_base", "\"zroot/varnel\"", 1h, "moved <b>now</b>");
  f.keeperd->node.set_zfs_base("zroot/varnel");
  // Three VMs test which ones depend on Comb c1: one placed there, one placed on c2 with its
  // replica on c1, and one with no tie to c1, which must not be listed.
  auto* v1 = f.keeperd->vms.add_vms();
  v1->set_id("v-own");
  v1->set_node_id("c1");
  auto* v2 = f.keeperd->vms.add_vms();
  v2->set_id("v-replica");
  v2->set_node_id("c2");
  v2->set_replica_node_id("c1");
  auto* v3 = f.keeperd->vms.add_vms();
  v3->set_id("v-other");
  v3->set_node_id("c2");
  // A failed jail listing must not take the page down; its error becomes a line among the
  // dependents, next to the VMs that were read.
  f.keeperd->fail["ListJailsLocal"] = "rpc error: code = Unavailable desc = gone";
  auto res = f.Do("GET", "/machine/why-is-this-set?field=zfs_base");
  ASSERT_EQ(res.code(), 200) << res.body();
  const auto& b = res.body();
  EXPECT_NE(b.find("<code id=\"provenance-value\">zroot/varnel</code>"), std::string::npos);
  EXPECT_NE(b.find("<option value=\"zfs_base\" selected>ZFS base</option>"), std::string::npos);
  EXPECT_EQ(count(b, "<option value="), 44u + 6u);  // the fields, then the attestation's origins
  // Newest first, markup as text.
  size_t newer = b.find("<code>zroot/varnel</code>"), older = b.find("<code>zroot/old</code>");
  EXPECT_LT(newer, older);
  EXPECT_NE(b.find("moved &lt;b&gt;now&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(b.find("uplink set"), std::string::npos);
  EXPECT_NE(b.find("<li>VM v-own</li>"), std::string::npos);
  EXPECT_NE(b.find("<li>VM v-replica</li>"), std::string::npos);
  EXPECT_EQ(b.find("v-other"), std::string::npos);
  EXPECT_NE(b.find("<li>Jail dependency inventory unavailable: rpc error: code = Unavailable desc = gone</li>"),
            std::string::npos);
  EXPECT_NE(b.find("href=\"/machine\""), std::string::npos);

  // No field: the uplink row; no history: the unknown sentence and the empty row.
  auto plain = f.Do("GET", "/machine/why-is-this-set");
  EXPECT_NE(plain.body().find("<h3>Uplink</h3>"), std::string::npos);
  f.keeperd->fail.clear();
  // The VMs are still in the fake, so the empty list of dependents here is due to the setting
  // asked for, not to an empty inventory.
  auto none = f.Do("GET", "/machine/why-is-this-set?field=tallyd_token");
  EXPECT_NE(none.body().find("No provenance event was recorded."), std::string::npos);
  EXPECT_NE(none.body().find("No recorded changes for this setting."), std::string::npos);
  EXPECT_NE(none.body().find("No direct dependent VM or jail definition"), std::string::npos);
}

TEST(Provenance, RefusalsArePlainText) {
  Fixture f;
  auto bogus = f.Do("GET", "/machine/why-is-this-set?field=bogus");
  EXPECT_EQ(bogus.code(), 404);
  EXPECT_EQ(bogus.body(), "404 page not found\n");
  EXPECT_EQ(bogus.header().Get("X-Content-Type-Options"), "nosniff");

  // The rationale decodes to two spaces, which counts as missing.
  auto blank = f.Do("POST", "/machine/why-is-this-set", "field=uplink&change_rationale=%20%20");
  EXPECT_EQ(blank.code(), 400);
  EXPECT_EQ(blank.body(), "rationale is required for a retrospective attestation\n");
  EXPECT_EQ(blank.header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(blank.header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(f.Do("POST", "/machine/why-is-this-set", "field=nope&change_rationale=x").body(),
            "unknown configuration field\n");
  // Both posts were refused before anything was sent.
  EXPECT_EQ(f.keeperd->count("UpdateNodeConfig"), 0u);

  // keeperd refuses inside its answer here, so the page gives 400 with that text; the call failing
  // outright, further down, gives 502.
  f.keeperd->nodeUpdateError = "change rationale and evidence must be at most 2048 characters";
  auto tooLong = f.Do("POST", "/machine/why-is-this-set", "field=uplink&change_rationale=x");
  EXPECT_EQ(tooLong.code(), 400);
  EXPECT_EQ(tooLong.body(), "change rationale and evidence must be at most 2048 characters\n");

  f.keeperd->nodeUpdateError = "";
  // A plus sign decodes to a space, so the rationale and evidence arrive with blanks at both ends
  // and must be sent trimmed.
  auto ok = f.Do("POST", "/machine/why-is-this-set",
                 "field=assumption_run_deadline&change_origin=incident&change_rationale=+after+INC-7+&change_evidence=+"
                 "https%3A%2F%2Fx+");
  // A 303 makes the browser fetch the page with GET, so a reload does not post the attestation
  // again.
  EXPECT_EQ(ok.code(), 303);
  EXPECT_EQ(ok.header().Get("Location"), "/machine/why-is-this-set?field=assumption_run_deadline");
  // Two, because the request refused for its length was recorded as well.
  ASSERT_EQ(f.keeperd->nodeUpdates.size(), 2u);
  const auto& sent = f.keeperd->nodeUpdates.back();
  EXPECT_EQ(sent.annotate_field(), "assumption_run_deadline");
  EXPECT_EQ(sent.change_origin(), "incident");
  EXPECT_EQ(sent.change_rationale(), "after INC-7");
  EXPECT_EQ(sent.change_evidence(), "https://x");
  // An attestation only annotates; it must not carry a setting along.
  EXPECT_EQ(sent.uplink(), "");

  f.keeperd->fail["UpdateNodeConfig"] = "rpc error: code = Unavailable desc = down";
  EXPECT_EQ(f.Do("POST", "/machine/why-is-this-set", "field=uplink&change_rationale=x").code(), 502);
  // A failed read of the configuration leaves nothing to show, so the answer is a 502 with the
  // call's own text.
  f.keeperd->fail["GetNodeConfig"] = "rpc error: code = PermissionDenied desc = no";
  auto down = f.Do("GET", "/machine/why-is-this-set");
  EXPECT_EQ(down.code(), 502);
  EXPECT_EQ(down.body(), "rpc error: code = PermissionDenied desc = no\n");
}

// ---- certificates ----

TEST(Certificates, TextsAtTheirBoundaries) {
  // A fixed moment keeps the boundaries exact. Days are cut, not rounded, so 29 days and 23 hours
  // read as 29, and 73 hours past the end read as expired 3 days ago. An expiry equal to now
  // already counts as expired. Validity changes from hours to days at 24 hours.
  const machineTime now = std::chrono::system_clock::from_time_t(1750000000);
  EXPECT_EQ(describeCertificateRemaining(now + 24h * 29 + 23h, now), "29 days left");
  EXPECT_EQ(describeCertificateRemaining(now + 720h + 1s, now), "30 days left");
  EXPECT_EQ(describeCertificateRemaining(now + 23h, now), "expires in under a day");
  EXPECT_EQ(describeCertificateRemaining(now, now), "expired less than a day ago");
  EXPECT_EQ(describeCertificateRemaining(now - 23h, now), "expired less than a day ago");
  EXPECT_EQ(describeCertificateRemaining(now - 24h * 3 - 1h, now), "expired 3 days ago");
  EXPECT_EQ(describeCertificateValidity(now, now + 24h), "valid for 1 days");
  EXPECT_EQ(describeCertificateValidity(now, now + 23h + 59min), "valid for 23 hours");
  EXPECT_EQ(describeCertificateValidity(now, now + 24h * 90), "valid for 90 days");
  EXPECT_EQ(certificateStatusNote("ok", ""),
            "Checked against the certificate file just now: more than 720h0m0s of life remains.");
  EXPECT_EQ(certificateStatusNote("soon", ""), "Checked against the certificate file just now: within 720h0m0s of expiry.");
  EXPECT_EQ(certificateStatusNote("unknown", "reading certificate file: gone"),
            "Expiry could not be determined: reading certificate file: gone. This is not an expired certificate and not "
            "a healthy one - the check did not complete.");
}

// A certificate valid from issuedAt - 1h for validity, written alone or after its key.
std::string writeCert(const std::string& dir, const std::string& name, machineTime issuedAt,
                      std::chrono::hours validity, bool keyFirst = false) {
  auto c = hostcert::Generate("comb1", {"comb1.example"}, {"127.0.0.1"}, validity, issuedAt);
  EXPECT_TRUE(c.ok());
  std::string path = dir + "/" + name;
  // The temporary stream closes at the end of the statement, so the file is complete before anyone
  // reads it.
  std::ofstream(path) << (keyFirst ? c->KeyPEM : "") << c->CertPEM;
  return path;
}

TEST(Certificates, RowsJudgedFromTheFiles) {
  Fixture f;
  std::string dir = core::testutil::TempDir("certpage");
  // Whole seconds, because certificate times and the recorded Unix times hold nothing finer.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto* soon = f.keeperd->origin.add_certificates();
  soon->set_name("web");
  soon->set_service("frontend");
  soon->add_hostnames("a.example");
  soon->add_hostnames("b.example");
  // Issued 60 days ago for 70 days, so just under ten are left: it reads 9 days left and falls
  // inside the 30-day window. The expiry recorded on the next line says 400 days, so a badge of
  // soon proves that the file was judged and not the record.
  soon->set_cert_path(writeCert(dir, "web.crt", now - 24h * 60, 24h * 70));
  soon->set_expires_at_unix(std::chrono::system_clock::to_time_t(now + 24h * 400));
  soon->set_updated_at_unix(std::chrono::system_clock::to_time_t(now - 24h));
  soon->set_auto_renew(true);
  auto* key = f.keeperd->acme.add_certificates();
  key->set_name("api");
  // This certificate has about 80 days to run, but the key comes first in the file, so the check
  // must report unknown instead of a date.
  key->set_cert_path(writeCert(dir, "api.crt", now, 24h * 80, true));
  auto res = f.Do("GET", "/certificates");
  ASSERT_EQ(res.code(), 200);
  const auto& b = res.body();
  EXPECT_NE(b.find("Comb c1"), std::string::npos);
  EXPECT_NE(b.find("a.example, b.example"), std::string::npos);
  EXPECT_NE(b.find("<span class=\"badge soon\""), std::string::npos);
  EXPECT_NE(b.find("9 days left"), std::string::npos) << b;
  EXPECT_NE(b.find("valid for 70 days"), std::string::npos);
  EXPECT_NE(b.find("<span class=\"badge true\">on</span>"), std::string::npos);
  EXPECT_LT(b.find("web.crt"), b.find("api.crt"));  // Origin CA first
  // The key-first file: unknown, with the block named, and its record shown as never recorded.
  EXPECT_NE(b.find("certificate file&#39;s first PEM block is &quot;PRIVATE KEY&quot;, not CERTIFICATE"),
            std::string::npos)
      << b;
  EXPECT_NE(b.find("<span class=\"badge unknown\""), std::string::npos);
  EXPECT_NE(b.find("never recorded"), std::string::npos);
  EXPECT_NE(b.find("not observed"), std::string::npos);
  EXPECT_EQ(f.keeperd->count("Status"), 1u);  // the shell reuses the scope's answer
}

TEST(Certificates, InventoryFailures) {
  {
    // One failing, the other empty: the banner names the scope.
    Fixture f;
    f.keeperd->fail["ListOriginCertificates"] = "rpc error: code = Unavailable desc = down";
    auto b = f.Do("GET", "/certificates").body();
    EXPECT_NE(b.find("The certificate inventory for Comb c1 could not be read, so no certificate state is known here: "
                     "rpc error: code = Unavailable desc = down"),
              std::string::npos)
        << b;
  }
  {
    // One failing while the other lists: the rows and no banner; a failed Status changes the scope.
    Fixture f;
    // The error sits inside the answer this time, not in the call. Since the other inventory has a
    // row to show, it does not bring up the banner.
    f.keeperd->acme.set_error("reading inventory: bad");
    f.keeperd->origin.add_certificates()->set_name("web");
    f.keeperd->fail["Status"] = "rpc error: code = Unavailable desc = down";
    auto b = f.Do("GET", "/certificates").body();
    EXPECT_EQ(b.find("id=\"certificate-error\""), std::string::npos);
    EXPECT_NE(b.find("This frontend&#39;s own Comb (node ID unconfirmed: rpc error: code = Unavailable desc = down)"),
              std::string::npos);
    // The row has only a name, so its missing path is explained in place of an expiry.
    EXPECT_NE(b.find("no certificate file path is recorded for this certificate"), std::string::npos);
  }
  {
    // No failure and no rows: of the three cases, only this one may claim an empty inventory.
    Fixture f;
    auto b = f.Do("GET", "/certificates").body();
    EXPECT_NE(b.find("No certificates are recorded in this Comb's inventory."), std::string::npos);
  }
}

// ---- the trust store ----

TEST(TrustStore, RowsSortedAndBadged) {
  pb::ListTrustedPeersResponse a;
  const machineTime now = std::chrono::system_clock::from_time_t(1750000000);
  // b is added before a, so the order of the rows shows the sort.
  auto* b = a.add_peers();
  b->set_node_id("b");
  b->set_fingerprint("SHA256:BB");
  // Ten days from now is inside the 30-day window, hence soon; 1750000000 plus 864000 is
  // 1750864000, shown as 2025-06-25 15:06:40Z. The staged certificate at 400 days is ok, so the
  // two are judged apart.
  b->set_not_after_unix(1750000000 + 10 * 86400);
  b->set_is_voter(true);
  b->mutable_next()->set_fingerprint("SHA256:B2");
  b->mutable_next()->set_not_after_unix(1750000000 + 400 * 86400);
  auto* x = a.add_peers();
  x->set_node_id("a");
  x->set_comb_name("alpha");
  x->set_fingerprint("SHA256:AA");
  x->set_ca_fingerprint("SHA256:CA");
  auto v = trustStoreFromAnswer(a, now);
  ASSERT_EQ(v.Rows.size(), 2u);
  EXPECT_FALSE(v.Empty);
  EXPECT_EQ(v.Rows[0].NodeID, "a");
  // No end time was given for a, so the field is empty and the page prints not recorded instead of
  // a date in 1970.
  EXPECT_EQ(v.Rows[0].Expires, "");
  EXPECT_EQ(v.Rows[0].StagedFingerprint, "");
  EXPECT_EQ(v.Rows[1].ExpiresClass, "soon");
  EXPECT_EQ(v.Rows[1].Expires, "2025-06-25 15:06:40Z");
  EXPECT_EQ(v.Rows[1].StagedFingerprint, "SHA256:B2");
  EXPECT_EQ(v.Rows[1].StagedExpiresClass, "ok");
  EXPECT_EQ(expiryBadgeClass(now, now), "expired");
  auto empty = trustStoreFromAnswer(pb::ListTrustedPeersResponse(), now);
  EXPECT_TRUE(empty.Empty);
  EXPECT_NE(empty.EmptyNote.find("varnelctl pin-trusted-peers"), std::string::npos);

  // The fixed now does not reach the server, so the page checks below avoid words that depend on
  // the date.
  Fixture f;
  f.keeperd->peers = a;
  auto page = f.Do("GET", "/machine/trust").body();
  EXPECT_LT(page.find("data-node-id=\"a\""), page.find("data-node-id=\"b\""));
  // The link text is the comb_name, or the node ID when that is empty; the address uses the node
  // ID in both cases.
  EXPECT_NE(page.find("<a href=\"/host/a\">alpha</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/host/b\">b</a>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"badge unknown\">not recorded</span>"), std::string::npos);
  EXPECT_NE(page.find("via CA"), std::string::npos);
  // One row has a staged certificate and one has not, so each action is offered once.
  EXPECT_EQ(count(page, "value=\"activate\""), 1u);
  EXPECT_EQ(count(page, "value=\"stage\""), 1u);
}

// Works as freshness does, for the trust page's error box: the escaped text inside it, or an empty
// string without an error.
std::string trustError(const std::string& body) {
  size_t at = body.find("id=\"trust-error\" role=\"alert\">");
  if (at == std::string::npos) return "";
  at = body.find('>', at) + 1;
  return body.substr(at, body.find("</div>", at) - at);
}

TEST(TrustStore, TransitionRefusalsBeforeKeeperd) {
  std::string dir = core::testutil::TempDir("trust");
  auto one = hostcert::Generate("comb2", {"comb2.example"}, {"127.0.0.1"}, 24h * 90);
  auto other = hostcert::Generate("comb3", {"comb3.example"}, {"127.0.0.1"}, 24h * 90);
  auto noLoopback = hostcert::Generate("comb2", {"comb2.example"}, {}, 24h * 90);
  ASSERT_TRUE(one.ok() && other.ok() && noLoopback.ok());
  std::ofstream(dir + "/two.pem") << one->CertPEM << other->CertPEM;
  std::ofstream(dir + "/no-loopback.pem") << noLoopback->CertPEM;
  std::ofstream(dir + "/empty.pem");

  struct Case {
    std::string form, want;
  };
  // A missing node_id is reported before an unknown action, and a blank reason before a missing
  // path. Two plus signs decode to blanks and so count as no reason.
  const Case cases[] = {
      {"node_id=&action=delete&reason=x", "node_id is required"},
      {"node_id=c2&action=stage&reason=++", "a reason is required. Replacing a Comb&#39;s certificate changes what the "
                                             "Colony trusts, and an incident review can only answer &#39;why did this "
                                             "identity change&#39; from the log."},
      {"node_id=c2&action=delete&reason=x", "unknown action &quot;delete&quot;"},
      {"node_id=c2&reason=x", "unknown action &quot;&quot;"},
      {"node_id=c2&action=stage&reason=x&certificate_path=+", "the path to the incoming certificate is required"},
      {"node_id=c2&action=stage&reason=x&certificate_path=" + dir + "/empty.pem",
       "reading the incoming certificate: " + dir + "/empty.pem is empty"},
      {"node_id=c2&action=stage&reason=x&certificate_path=" + dir + "/two.pem",
       "the incoming certificate does not pass the gate: hostcert: 2 CERTIFICATE blocks in one file, expected exactly 1"},
      {"node_id=c2&action=stage&reason=x&certificate_path=" + dir + "/no-loopback.pem",
       "the incoming certificate does not pass the gate: hostcert: certificate has no IP:127.0.0.1 subject alternative "
       "name"},
      {"node_id=c2&action=stage&reason=x&certificate_path=" + dir + "/missing.pem",
       "reading the incoming certificate: "},
  };
  for (const auto& c : cases) {
    // A new fixture per case keeps the call counts below at what one post causes.
    Fixture f;
    auto res = f.Do("POST", "/machine/trust/transition", c.form);
    EXPECT_EQ(res.code(), 200);
    // A prefix match, since what follows for the missing file is the text of the read error
    // itself.
    EXPECT_EQ(trustError(res.body()).rfind(c.want, 0), 0u) << c.form << "\n" << trustError(res.body());
    // No refused form may reach keeperd as any of the three actions.
    EXPECT_EQ(f.keeperd->count("TransitionPeerCertificate") + f.keeperd->count("ActivatePeerCertificateTransition") +
                  f.keeperd->count("AbandonPeerCertificateTransition"),
              0u);
    EXPECT_EQ(f.keeperd->count("ListTrustedPeers"), 1u);  // the store is shown again under the error
  }
}

TEST(TrustStore, StageSendsTheGatesFactsAndActsReport) {
  std::string dir = core::testutil::TempDir("trust");
  auto gen = hostcert::Generate("comb2", {"comb2.example"}, {"127.0.0.1"}, 24h * 90);
  ASSERT_TRUE(gen.ok());
  std::ofstream(dir + "/cert.pem") << gen->CertPEM;
  // The facts are worked out here from the same PEM, to compare with what the page sends.
  auto info = hostcert::Evaluate(gen->CertPEM, {});
  ASSERT_TRUE(info.ok());

  Fixture f;
  // The plus signs decode to blanks, to see node_id, reason and path trimmed.
  auto res = f.Do("POST", "/machine/trust/transition",
                  "node_id=+c2+&action=stage&reason=+rotating+&certificate_path=+" + dir + "/cert.pem+");
  ASSERT_EQ(f.keeperd->transitions.size(), 1u) << trustError(res.body());
  const auto& t = f.keeperd->transitions[0];
  EXPECT_EQ(t.node_id(), "c2");
  EXPECT_EQ(t.reason(), "rotating");
  // The form gave no overlap, so this is the default of one hour.
  EXPECT_EQ(t.overlap_seconds(), 3600);
  EXPECT_EQ(t.next().node_id(), "c2");
  EXPECT_EQ(t.next().cert_pem(), gen->CertPEM);
  EXPECT_EQ(t.next().fingerprint(), info->Fingerprint);
  // NotAfter counts whole seconds, so its count is already Unix time.
  EXPECT_EQ(t.next().not_after_unix(), info->NotAfter.time_since_epoch().count());
  EXPECT_NE(res.body().find("The incoming certificate is staged. BOTH certificates are trusted"), std::string::npos);

  // keeperd's refusal is the page's error; a failed re-read stands where the table would be.
  f.keeperd->actError = "peer \"c2\" has no staged certificate";
  // Both fail at once: the refusal must go to the error box and the failed listing to the table's
  // place, neither hiding the other.
  f.keeperd->fail["ListTrustedPeers"] = "rpc error: code = Unavailable desc = down";
  auto act = f.Do("POST", "/machine/trust/transition", "node_id=c2&action=activate&reason=x");
  EXPECT_EQ(trustError(act.body()), "peer &quot;c2&quot; has no staged certificate");
  EXPECT_NE(act.body().find("<p class=\"trust-empty\">rpc error: code = Unavailable desc = down</p>"),
            std::string::npos);
  f.keeperd->actError = "";
  f.keeperd->fail.erase("ListTrustedPeers");
  auto drop = f.Do("POST", "/machine/trust/transition", "node_id=c2&action=abandon&reason=x");
  EXPECT_NE(drop.body().find("The staged certificate was dropped."), std::string::npos);
}

// ---- API keys ----

Server::firstKeyConfigBuilders recordingBuilders(machineKeeperd& k, std::vector<std::string>* reads) {
  Server::firstKeyConfigBuilders b;
  // Builders as the settings area's: one read of the current settings with the options given.
  b.nodeConfig = [&k, reads](httpserver::Request&, const managerrpc::CallOptions& o)
      -> core::Result<pb::UpdateNodeConfigRequest> {
    auto got = k.GetNodeConfig(core::Context::Background(), {}, o);
    reads->push_back("node");
    if (!got.ok()) return got.error();
    pb::UpdateNodeConfigRequest r;
    r.set_uplink(got->uplink());
    return r;
  };
  b.frontendConfig = [&k, reads](httpserver::Request&, const managerrpc::CallOptions& o)
      -> core::Result<pb::UpdateFrontendConfigRequest> {
    auto got = k.GetFrontendConfig(core::Context::Background(), {}, o);
    reads->push_back("frontend");
    if (!got.ok()) return got.error();
    pb::UpdateFrontendConfigRequest r;
    r.set_manager_addr(got->manager_addr());
    return r;
  };
  return b;
}

TEST(APIKeys, FirstKeyProvisioning) {
  const std::string bearer = "Bearer K1";
  {
    // Both without keys: both written, every call carrying the new key, no note.
    Fixture f;
    // Values that must come back unchanged in the updates, next to the new key.
    f.keeperd->node.set_uplink("igb0");
    f.keeperd->frontend.set_manager_addr("127.0.0.1:17700");
    std::vector<std::string> reads;
    TestRequest r("POST", "/apikeys");
    // An empty note means that nothing is left for the user to do by hand.
    EXPECT_EQ(f.server->provisionSelfAfterFirstKey(*r, "K1", recordingBuilders(*f.keeperd, &reads)), "");
    ASSERT_EQ(f.keeperd->nodeUpdates.size(), 1u);
    const auto& n = f.keeperd->nodeUpdates[0];
    EXPECT_EQ(n.peer_api_key(), "K1");
    EXPECT_EQ(n.uplink(), "igb0");
    EXPECT_EQ(n.change_origin(), "automation");
    EXPECT_EQ(n.change_rationale(),
              "auto-provisioned: this Comb's own peer_api_key, set to the API key just created on the API Keys page "
              "(issues #75/#80)");
    ASSERT_EQ(f.keeperd->frontendUpdates.size(), 1u);
    EXPECT_EQ(f.keeperd->frontendUpdates[0].manager_api_key(), "K1");
    EXPECT_EQ(f.keeperd->frontendUpdates[0].manager_addr(), "127.0.0.1:17700");
    // The reads must carry the new key as well as the writes: once a first key exists, a call
    // without one could be refused.
    for (const auto& c : f.keeperd->calls) EXPECT_EQ(c.second, bearer) << c.first;
    EXPECT_EQ(reads, (std::vector<std::string>{"node", "frontend"}));
  }
  {
    // A front end already keyed: one read, nothing written.
    Fixture f;
    f.keeperd->frontend.set_manager_api_key_set(true);
    std::vector<std::string> reads;
    TestRequest r("POST", "/apikeys");
    EXPECT_EQ(f.server->provisionSelfAfterFirstKey(*r, "K1", recordingBuilders(*f.keeperd, &reads)), "");
    // The single call is the read that finds the flag set; it ends the work before either builder
    // runs.
    EXPECT_EQ(f.keeperd->calls.size(), 1u);
    EXPECT_TRUE(reads.empty());
  }
  {
    // keeperd already has a peer key: only the front end's setting.
    Fixture f;
    // Each side is decided by its own flag, so a peer key already present skips only the node
    // update.
    f.keeperd->node.set_peer_api_key_set(true);
    std::vector<std::string> reads;
    TestRequest r("POST", "/apikeys");
    EXPECT_EQ(f.server->provisionSelfAfterFirstKey(*r, "K1", recordingBuilders(*f.keeperd, &reads)), "");
    EXPECT_EQ(f.keeperd->nodeUpdates.size(), 0u);
    EXPECT_EQ(f.keeperd->frontendUpdates.size(), 1u);
  }
  {
    // A viewer key: the reads pass, both writes are refused, the note names both files.
    Fixture f;
    // Both writes fail as calls. The second is still tried after the first, and the note lists
    // both with their reasons, joined by a semicolon.
    f.keeperd->fail["UpdateNodeConfig"] = "rpc error: code = PermissionDenied desc = role viewer";
    f.keeperd->fail["UpdateFrontendConfig"] = "rpc error: code = PermissionDenied desc = role viewer";
    std::vector<std::string> reads;
    TestRequest r("POST", "/apikeys");
    EXPECT_EQ(f.server->provisionSelfAfterFirstKey(*r, "K1", recordingBuilders(*f.keeperd, &reads)),
              "the key was created, but could not be installed automatically for: this Comb's own keeperd.json "
              "peer_api_key (rpc error: code = PermissionDenied desc = role viewer); this Comb's own frontend.json "
              "manager_api_key (rpc error: code = PermissionDenied desc = role viewer) - install it in the file(s) "
              "named above and restart the affected service(s); existing members may still need the root-only "
              "varnelctl peer-credential-backfill command");
  }
  {
    // A builder's failed read sends nothing; an empty key does nothing at all.
    Fixture f;
    auto b = recordingBuilders(*f.keeperd, new std::vector<std::string>);
    // Replaces only the node builder, so the note must name that file and no node update may go
    // out.
    b.nodeConfig = [](httpserver::Request&, const managerrpc::CallOptions&) -> core::Result<pb::UpdateNodeConfigRequest> {
      return core::Error::New("reading: gone");
    };
    TestRequest r("POST", "/apikeys");
    auto note = f.server->provisionSelfAfterFirstKey(*r, "K1", b);
    EXPECT_NE(note.find("this Comb's own keeperd.json peer_api_key (reading: gone)"), std::string::npos) << note;
    EXPECT_EQ(f.keeperd->nodeUpdates.size(), 0u);
    EXPECT_EQ(f.server->provisionSelfAfterFirstKey(*r, "", b), "");
  }
}

TEST(APIKeys, PageAndPanel) {
  Fixture f;
  // The warning belongs to the empty list only; once k1 is listed below it must be gone.
  auto empty = f.Do("GET", "/apikeys").body();
  EXPECT_NE(empty.find("id=\"apikey-first-warning\""), std::string::npos);
  EXPECT_NE(empty.find("No API keys - the cluster is fully unauthenticated"), std::string::npos);
  EXPECT_NE(empty.find("<option value=\"viewer\" selected>Viewer</option>"), std::string::npos);

  auto* k = f.keeperd->keys.add_keys();
  k->set_id("k1");
  // Markup as a name, to check that the page escapes it.
  k->set_name("<script>x</script>");
  k->set_role("admin");
  auto listed = f.Do("GET", "/apikeys").body();
  EXPECT_EQ(listed.find("id=\"apikey-first-warning\""), std::string::npos);
  EXPECT_EQ(listed.find("<script>x</script>"), std::string::npos);
  EXPECT_NE(listed.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(listed.find("hx-delete=\"/apikeys/k1\""), std::string::npos);

  // Created: the key shown once, in the fragment, beside the provisioning's note.
  f.keeperd->created.set_raw_key("vk_secret");
  // With the front end already keyed, the first-key step has nothing to install, so no update
  // interferes here.
  f.keeperd->frontend.set_manager_api_key_set(true);
  auto made = f.Do("POST", "/apikeys", "name=ci&role=viewer");
  // Only a fragment is returned, for the page to swap in, so there is no html element.
  EXPECT_EQ(made.body().find("<html"), std::string::npos);
  EXPECT_NE(made.body().find("<code class=\"apikey-raw\">vk_secret</code>"), std::string::npos);
  EXPECT_NE(made.body().find("Key <strong>ci</strong> was created."), std::string::npos);

  // Revoke: a failed refresh alone after success; chained after a failure.
  f.keeperd->fail["ListAPIKeys"] = "rpc error: code = Unavailable desc = down";
  auto revoked = f.Do("DELETE", "/apikeys/k1").body();
  // The angle bracket in front and the closing tag behind pin the whole message, so an extra
  // prefix would fail.
  EXPECT_NE(revoked.find(">rpc error: code = Unavailable desc = down</div>"), std::string::npos) << revoked;
  EXPECT_NE(revoked.find("Unable to load keys"), std::string::npos);
  // Now the revocation itself is refused while the listing still fails, so both texts must appear,
  // the revocation's first.
  f.keeperd->actError = "no such key";
  auto failed = f.Do("DELETE", "/apikeys/k1").body();
  EXPECT_NE(failed.find(">no such key; additionally failed to refresh list: rpc error: code = Unavailable desc = "
                        "down</div>"),
            std::string::npos)
      << failed;
}

TEST(APIKeys, NeitherTheNewKeysFragmentNorAPageIsCachedOrFramed) {
  Fixture f;
  f.keeperd->created.set_raw_key("vk_secret");
  f.keeperd->frontend.set_manager_api_key_set(true);
  struct Case {
    std::string method, target, form;
    bool html;  // a page or a fragment, as opposed to an embedded static file
  } cases[] = {
      {"POST", "/apikeys", "name=ci&role=viewer", true},  // the fragment that shows the raw key once
      {"GET", "/apikeys", "", true},
      {"GET", "/static/htmx.min.js", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto rec = f.Do(c.method, c.target, c.form);
    ASSERT_EQ(rec.code(), 200);
    const auto& h = rec.header();
    // These three headers must be on all the answers tested, the static file included.
    EXPECT_EQ(h.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(h.Get("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
    // Pages may show keys and must not be stored, while the embedded file is the same for everyone
    // and may be kept for an hour.
    if (c.html) {
      EXPECT_EQ(h.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(h.Get("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    } else {
      EXPECT_EQ(h.Get("Cache-Control"), "public, max-age=3600");
    }
  }
}

}  // namespace
}  // namespace varnel::frontend
