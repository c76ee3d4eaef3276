// keeperd's certificates as processes: the Origin CA and ACME issue calls, renewal at start, and a
// renewed pair served without a restart. The Cloudflare API emulator, pebble and
// pebble-challtestsrv run inside the Comb; their authorities join the Comb's own trust store.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/core/text.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "tests/e2e/cert_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST_F(CertLabTest, OriginCAIssueRenewalAtStartAndTheNewLeafServedWithoutRestart) {
  StartLab({"comb1"});
  Configure("comb1");
  auto tallyd = Start("comb1");
  const int port = StartEmulator("cf-origin-token");
  ASSERT_GT(port, 0);
  Trust({cf_dir_ + "/ca.pem"});

  const std::string store = std::string(kVarnelEtc) + "/origin";
  SeedPair(store, "serving");
  const auto soon = std::chrono::system_clock::now() + std::chrono::hours(29 * 24);
  json inventory = json::array({{{"name", "serving"},
                                 {"service", "varnel_keeperd"},
                                 {"hostnames", {"comb1.example.test"}},
                                 {"id", "seed-id"},
                                 {"expires_at", core::FormatRFC3339(soon)},
                                 {"cert_path", store + "/serving.crt"},
                                 {"key_path", store + "/serving.key"},
                                 {"updated_at", "2026-01-01T00:00:00Z"},
                                 {"auto_renew", true},
                                 {"validity_days", 90}}});
  ASSERT_TRUE(lab_->WriteFile("comb1", store + "/inventory.json", inventory.dump(2) + "\n", "0600"));
  ASSERT_TRUE(lab_->WriteFile("comb1", std::string(kVarnelEtc) + "/origin.token", "cf-origin-token\n", "0600"));
  ConfigureKeeperd("comb1", {{"origin_ca_directory", store},
                             {"origin_ca_token_file", std::string(kVarnelEtc) + "/origin.token"},
                             {"tls_cert", store + "/serving.crt"},
                             {"tls_key", store + "/serving.key"}});
  auto keeperd = StartKeeperd("comb1", {"VARNEL_CLOUDFLARE_API_BASE=" + Base(port)});

  // The 29-day entry is renewed by the pass at start, with the same names and term.
  AwaitLog(*keeperd, "keeperd: certificate renewed: serving (service varnel_keeperd, expires ");
  json renewed = json::parse(lab_->ReadFile("comb1", store + "/inventory.json"));
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_NE(renewed[0]["id"], "seed-id");
  EXPECT_EQ(renewed[0]["validity_days"], 90);
  ASSERT_EQ(Posts(EmulatorLog(port), "/client/v4/certificates"), 1);

  // keeperd serves the renewed Origin CA certificate from here on, without a restart.
  ASSERT_TRUE(AwaitServed(store + "/serving.crt")) << ServedFingerprint();
  const std::string ca = cf_dir_ + "/ca.pem", name = "comb1.example.test";
  json zero = Call("comb1", "-", "IssueOriginCertificate",
                   {{"name", "serving"}, {"hostnames", {"comb1.example.test"}}, {"validity_days", 0}}, ca, name);
  EXPECT_EQ(zero["response"].value("error", ""), "issuing Origin CA certificate: requested validity 0 is not supported")
      << zero.dump();
  EXPECT_EQ(Posts(EmulatorLog(port), "/client/v4/certificates"), 1);

  json issued = Call("comb1", "-", "IssueOriginCertificate",
                     {{"name", "serving"}, {"hostnames", {"comb1.example.test"}}, {"validity_days", 90}, {"auto_renew", true}},
                     ca, name);
  ASSERT_EQ(issued.value("code", ""), "OK") << issued.dump();
  const json& resp = issued["response"];
  ASSERT_EQ(resp.value("error", ""), "") << resp.dump();
  EXPECT_FALSE(resp.value("restart_scheduled", true));
  EXPECT_EQ(resp.value("restart_required_msg", ""),
            "certificate installed and already live: keeperd (and frontend/ferryd, if their tls_cert/tls_key name this "
            "same path) reload a renewed certificate on their next TLS handshake, with no restart");
  EXPECT_EQ(Mode(store + "/serving.crt"), 0644u);
  EXPECT_EQ(Mode(store + "/serving.key"), 0600u);
  EXPECT_EQ(Mode(store + "/inventory.json"), 0600u);
  EXPECT_EQ(Posts(EmulatorLog(port), "/client/v4/certificates"), 2);

  EXPECT_TRUE(AwaitServed(store + "/serving.crt")) << ServedFingerprint();

  // The pair is live before the call answers: the first handshake after it gets the new leaf.
  int fresh = 0;
  std::string last = Fingerprint(store + "/serving.crt"), last_id = resp["certificate"].value("id", "");
  for (int i = 0; i < 20; ++i) {
    json again = Call("comb1", "-", "IssueOriginCertificate",
                      {{"name", "serving"}, {"hostnames", {"comb1.example.test"}}, {"validity_days", 90}}, ca, name);
    ASSERT_EQ(again["response"].value("error", ""), "") << again.dump();
    const std::string served = ServedFingerprint(), issued_now = Fingerprint(store + "/serving.crt");
    EXPECT_NE(issued_now, last) << i;
    fresh += !served.empty() && served == issued_now;
    last = issued_now;
    last_id = again["response"]["certificate"].value("id", "");
  }
  EXPECT_EQ(fresh, 20) << keeperd->Log();

  json list = Call("comb1", "-", "ListOriginCertificates", json::object(), ca, name);
  ASSERT_EQ(list["response"]["certificates"].size(), 1u) << list.dump();
  EXPECT_EQ(list["response"]["certificates"][0]["id"], last_id);
  EXPECT_TRUE(keeperd->Running());
  EXPECT_EQ(keeperd->Stop(), 0);
}

TEST_F(CertLabTest, LetsEncryptIssueThroughPebbleWithDNS01) {
  StartLab({"comb1"});
  Configure("comb1");
  auto tallyd = Start("comb1");

  const std::string listener_ca = StartPebble();
  const int port = StartEmulator("cf-dns-token", "http://127.0.0.1:8055");
  ASSERT_GT(port, 0);
  Trust({cf_dir_ + "/ca.pem", listener_ca});

  const std::string store = std::string(kVarnelEtc) + "/acme";
  SeedPair(store, "le");
  const std::string etc = kVarnelEtc;
  ASSERT_TRUE(lab_->WriteFile("comb1", etc + "/cloudflare.token", "cf-dns-token\n", "0600"));
  ConfigureKeeperd("comb1", {{"acme_directory", store},
                             {"acme_account_key_file", etc + "/acme-account.key"},
                             {"acme_directory_url", "https://127.0.0.1:14000/dir"},
                             {"acme_email", "ops@example.test"},
                             {"cloudflare_token_file", etc + "/cloudflare.token"},
                             {"cloudflare_zone_id", "zone1"},
                             {"prepared_certificate_suffix", "example.test"},
                             {"cloudflare_tunnel_id", "tun-1"},
                             {"cloudflare_tunnel_credentials_file", etc + "/tun-1.json"},
                             {"tls_cert", store + "/le.crt"},
                             {"tls_key", store + "/le.key"}});
  auto keeperd = StartKeeperd("comb1", {"VARNEL_CLOUDFLARE_API_BASE=" + Base(port)});

  const std::string seed = gen_.path() + "/le-seed.pem";
  ASSERT_EQ(Sh("cp " + lab_->HostPath("comb1", store + "/le.crt") + " " + seed), 0);
  json issued = Call("comb1", "-", "IssueLetsEncryptCertificate", {{"name", "le"}, {"hostnames", {"comb1.example.test"}}},
                     seed);
  ASSERT_EQ(issued.value("code", ""), "OK") << issued.dump() << keeperd->Log();
  const json& resp = issued["response"];
  ASSERT_EQ(resp.value("error", ""), "") << resp.dump() << keeperd->Log();
  EXPECT_FALSE(resp.value("restart_scheduled", true));
  EXPECT_EQ(resp["certificate"].value("service", ""), "varnel_keeperd");

  const std::string decimal =
      lab_->Exec("comb1", {Python(), "-c",
                           "import sys\nfrom cryptography import x509\n"
                           "print(x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read()).serial_number)",
                           store + "/le.crt"})
          .out;
  EXPECT_EQ(resp["certificate"].value("id", ""), core::TrimSpace(decimal));
  const std::string inventory = lab_->ReadFile("comb1", store + "/inventory.json");
  EXPECT_EQ(inventory.find("validity_days"), std::string::npos) << inventory;

  json log = EmulatorLog(port);
  std::vector<json> txt;
  int deletes = 0;
  for (const auto& r : log) {
    if (r["method"] == "POST" && core::EndsWith(r["path"].get<std::string>(), "/dns_records")) {
      txt.push_back(json::parse(r["body"].get<std::string>()));
    }
    deletes += r["method"] == "DELETE";
  }
  ASSERT_EQ(txt.size(), 1u) << log.dump();
  EXPECT_EQ(txt[0]["name"], "_acme-challenge.comb1.example.test");
  EXPECT_EQ(txt[0]["ttl"], 60);
  EXPECT_EQ(txt[0]["proxied"], false);
  EXPECT_EQ(deletes, 1);
  EXPECT_TRUE(core::StartsWith(lab_->ReadFile("comb1", etc + "/acme-account.key"), "-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_EQ(Mode(etc + "/acme-account.key"), 0600u);

  // A certificate prepared for a Comb still to join: pebble's chain stored beside keeperd's own pair
  // and listed, and its leaf recorded in the reservation.
  // keeperd serves pebble's leaf from its next handshakes on, so the seed no longer verifies it:
  // the call trusts pebble's root and names the issued host.
  ASSERT_TRUE(AwaitServed(store + "/le.crt")) << ServedFingerprint();
  const std::string root = gen_.path() + "/pebble-root.pem";
  ASSERT_TRUE(FetchPebbleRoot(root));
  json prepared = Call("comb1", "-", "IssuePreparedCertificate",
                       {{"fqdn", "comb9.example.test"}, {"reservation_id", "res-le-1"}}, root, "comb1.example.test");
  ASSERT_EQ(prepared.value("code", ""), "OK") << prepared.dump();
  ASSERT_EQ(prepared["response"].value("error", ""), "") << prepared.dump() << keeperd->Log();
  const json& reservation = prepared["response"]["reservation"];
  // The stored chain, read from the Comb's files; its first block is the leaf.
  const std::string chain = lab_->ReadFile("comb1", store + "/comb9.example.test.crt");
  auto leaf = hostcert::DecodePEM(chain);
  ASSERT_TRUE(leaf.has_value()) << "no stored chain for comb9.example.test\n" << keeperd->Log();
  EXPECT_EQ(reservation.value("fingerprint", ""), hostcert::Fingerprint(leaf->Bytes));
  EXPECT_EQ(reservation.value("fqdn", ""), "comb9.example.test");
  EXPECT_NE(prepared["response"].value("bootstrap_key_warning", ""), "");
  size_t blocks = 0;
  for (size_t at = chain.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = chain.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++blocks;
  }
  EXPECT_GE(blocks, 2u) << chain;  // the leaf, then its issuer
  EXPECT_EQ(Mode(store + "/comb9.example.test.key"), 0600u);
  const json entries = json::parse(lab_->ReadFile("comb1", store + "/inventory.json"));
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  EXPECT_EQ(entries[1].value("name", ""), "comb9.example.test");
  EXPECT_EQ(entries[1].value("key_path", ""), store + "/comb9.example.test.key");
  EXPECT_FALSE(entries[1].value("auto_renew", false));

  EXPECT_EQ(keeperd->Log().find("cf-dns-token"), std::string::npos);
  EXPECT_EQ(keeperd->Stop(), 0);
}

TEST_F(CertLabTest, AnExposedVMGetsItsCNAMEConfigAndConnectorAndLosesThemWhenCleared) {
  StartLab({"comb1"});
  Configure("comb1");
  auto tallyd = Start("comb1");
  const int port = StartEmulator("cf-tunnel-token");
  ASSERT_GT(port, 0);
  Trust({cf_dir_ + "/ca.pem"});
  const std::string etc = kVarnelEtc, run = "/var/db/varnel/cloudflared";
  const std::string boot_rom = "/usr/local/share/uefi-firmware/BHYVE_UEFI.fd";
  ASSERT_TRUE(lab_->WriteFile("comb1", boot_rom, "rom", "0644"));
  ASSERT_TRUE(lab_->WriteFile("comb1", etc + "/cloudflare.token", "cf-tunnel-token\n", "0600"));
  ASSERT_TRUE(lab_->WriteFile("comb1", etc + "/tun-1.json", R"({"TunnelID": "tun-1"})", "0600"));
  ConfigureKeeperd("comb1", {{"peer_tls", false},
                             {"bhyve_bootrom", boot_rom},
                             {"reconcile_interval", 1000000000},
                             {"disk_size_mb", 64},
                             {"cloudflare_token_file", etc + "/cloudflare.token"},
                             {"cloudflare_zone_id", "zone1"},
                             {"cloudflare_tunnel_id", "tun-1"},
                             {"cloudflare_tunnel_credentials_file", etc + "/tun-1.json"}});
  auto keeperd = StartKeeperd("comb1", {"VARNEL_CLOUDFLARE_API_BASE=" + Base(port)});
  auto ok = [&](const std::string& method, const json& req) {
    json r = Call("comb1", "-", method, req);
    EXPECT_EQ(r.value("code", ""), "OK") << method << r.dump();
    EXPECT_EQ(r["response"].value("error", ""), "") << method << r.dump();
    return r["response"];
  };
  ok("CreateNetwork", {{"network", {{"id", "net-1"}, {"name", "lan"}, {"vlan_id", 41}, {"subnet", "10.40.41.0/24"}}}});
  json vm = ok("CreateVM", {{"vm", {{"id", "web"}, {"name", "web"}, {"vcpus", 1}, {"memory_mb", 256}, {"node_id", "comb1"},
                                    {"network_id", "net-1"}}}})["vm"];
  const std::string ip = vm.value("ip_address", "");
  ASSERT_FALSE(ip.empty()) << vm.dump();
  ok("SetVMCloudflareExposure", {{"id", "web"}, {"hostname", "web.example.test"}, {"port", 8080}});

  const std::string want_config = "tunnel: tun-1\ncredentials-file: " + etc +
                                  "/tun-1.json\ningress:\n  - hostname: web.example.test\n    service: http://" + ip +
                                  ":8080\n  - service: http_status:404\n";
  json tunnels;
  for (Patience p; p.More();) {
    tunnels = Control(port, "tunnels");
    if (tunnels.is_object() && tunnels.contains("tun-1")) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(tunnels.is_object() && tunnels.contains("tun-1")) << tunnels.dump() << keeperd->Log();
  EXPECT_EQ(tunnels["tun-1"]["ingress"],
            json::array({{{"hostname", "web.example.test"}, {"service", "http://" + ip + ":8080"}}}));
  EXPECT_EQ(lab_->ReadFile("comb1", run + "/config.yml"), want_config);
  EXPECT_EQ(Mode(run + "/config.yml"), 0600u);
  EXPECT_EQ(Mode(run + "/exposures.json"), 0600u);
  json records = Control(port, "records");
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0]["type"], "CNAME");
  EXPECT_EQ(records[0]["name"], "web.example.test");
  EXPECT_EQ(records[0]["content"], "tun-1.cfargotunnel.com");
  EXPECT_EQ(records[0]["proxied"], true);
  auto daemons = lab_->Commands("comb1", "daemon");
  ASSERT_FALSE(daemons.empty());
  EXPECT_EQ(daemons[0].argv, (std::vector<std::string>{"daemon", "-f", "-p", run + "/cloudflared.pid", "-o",
                                                         run + "/cloudflared.log", "cloudflared", "tunnel", "run",
                                                         "--config", run + "/config.yml"}));
  // Later passes find the connector running with this configuration and start no other.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(lab_->Commands("comb1", "daemon").size(), 1u);

  ok("SetVMCloudflareExposure", {{"id", "web"}, {"hostname", ""}, {"port", 0}});
  bool cleared = false;
  for (Patience p; p.More() && !cleared;) {
    cleared = Control(port, "records").empty() && lab_->ReadFile("comb1", run + "/exposures.json") == "{}" &&
              lab_->ReadFile("comb1", run + "/config.yml").empty() &&
              lab_->ReadFile("comb1", run + "/cloudflared.pid").empty();
    if (!cleared) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(cleared) << Control(port, "records").dump() << lab_->ReadFile("comb1", run + "/exposures.json")
                       << keeperd->Log();
  EXPECT_EQ(keeperd->Log().find("cf-tunnel-token"), std::string::npos);
  EXPECT_EQ(keeperd->Stop(), 0);
}

}  // namespace
}  // namespace varnel::e2e
