// keeperd's certificates as processes: the Origin CA and ACME issue calls, renewal at start, and a
// renewed pair served without a restart. The Cloudflare API emulator, pebble and
// pebble-challtestsrv run inside the Comb; their authorities join the Comb's own trust store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/core/text.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kVarnelEtc[] = "/usr/local/etc/varnel";

std::string ReadHost(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

class CertLabTest : public KeeperdLabTest {
 protected:
  // The emulator in the Comb; its port once it listens.
  int StartEmulator(const std::string& token, const std::string& challtestsrv = "") {
    cf_dir_ = gen_.path() + "/cf";
    EXPECT_EQ(Sh("mkdir -p " + cf_dir_), 0);
    std::vector<std::string> argv = {Python(), detail::Env("VARNEL_SOURCE_DIR") + "/internal/cloudflare/testdata/cf_emulator.py",
                                     "--dir", cf_dir_, "--token", token};
    if (!challtestsrv.empty()) {
      argv.push_back("--challtestsrv");
      argv.push_back(challtestsrv);
    }
    emulator_ = lab_->Spawn("comb1", argv);
    for (Patience p; p.More();) {
      const std::string log = emulator_->Log();
      if (auto at = log.find("port "); at != std::string::npos && log.find('\n', at) != std::string::npos) {
        return std::stoi(log.substr(at + 5));
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the emulator did not start: " << emulator_->Log();
    return 0;
  }
  // The Comb trusts the host's authorities and the given ones.
  void Trust(const std::vector<std::string>& ca_files) {
    std::string bundle = ReadHost(kBundle);
    for (const auto& f : ca_files) bundle += ReadHost(f);
    ASSERT_TRUE(lab_->WriteFile("comb1", kBundle, bundle, "0644"));
  }
  std::string Base(int port) const { return "https://127.0.0.1:" + std::to_string(port); }
  // One of the emulator's control routes, read inside the Comb.
  json Control(int port, const std::string& route) {
    auto r = lab_->Exec("comb1", {Python(), "-c",
                                  "import ssl,sys,urllib.request\n"
                                  "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
                                  "print(urllib.request.urlopen(sys.argv[1], context=ctx).read().decode())\n",
                                  Base(port) + "/__control/" + route, cf_dir_ + "/ca.pem"});
    EXPECT_TRUE(r.ok()) << r.error << r.err;
    return json::parse(r.out.empty() ? "null" : r.out);
  }
  json EmulatorLog(int port) { return Control(port, "log"); }
  int Posts(const json& log, const std::string& suffix) {
    int n = 0;
    for (const auto& r : log) n += r["method"] == "POST" && core::EndsWith(r["path"].get<std::string>(), suffix);
    return n;
  }
  // A self-signed pair at dir/name.crt and dir/name.key, so that keeperd can serve before the first issue.
  void SeedPair(const std::string& dir, const std::string& name) {
    const std::string host_dir = lab_->HostPath("comb1", dir);
    ASSERT_EQ(Sh("mkdir -p " + host_dir + " && chmod 700 " + host_dir), 0);
    ASSERT_EQ(Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=seed "
                 "-addext subjectAltName=IP:" + lab_->Address("comb1") + " -keyout " + host_dir + "/" + name +
                 ".key -out " + host_dir + "/" + name + ".crt 2>/dev/null"),
              0);
  }
  std::string Fingerprint(const std::string& pem_path) {
    return lab_->Shell("comb1", "openssl x509 -noout -fingerprint -sha256 -in " + pem_path).out;
  }
  std::string ServedFingerprint() {
    return lab_->Shell("comb1", "openssl s_client -connect " + RPCAddr("comb1") +
                                    " -alpn h2 </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256")
        .out;
  }
  // Until new handshakes get the pair now on disk; false when they never do.
  bool AwaitServed(const std::string& cert_path) {
    const std::string want = Fingerprint(cert_path);
    for (Patience p; p.More() && !want.empty();) {
      if (ServedFingerprint() == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void AwaitLog(Daemon& d, const std::string& text) {
    for (Patience p; p.More() && d.Log().find(text) == std::string::npos;) std::this_thread::sleep_for(100ms);
    ASSERT_NE(d.Log().find(text), std::string::npos) << d.Log();
  }
  mode_t Mode(const std::string& comb_path) {
    struct stat st{};
    ::stat(lab_->HostPath("comb1", comb_path).c_str(), &st);
    return st.st_mode & 0777;
  }

  std::string cf_dir_;
  std::unique_ptr<Daemon> emulator_;
};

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

  json list = Call("comb1", "-", "ListOriginCertificates", json::object(), ca, name);
  ASSERT_EQ(list["response"]["certificates"].size(), 1u) << list.dump();
  EXPECT_EQ(list["response"]["certificates"][0]["id"], resp["certificate"]["id"]);
  EXPECT_TRUE(keeperd->Running());
  EXPECT_EQ(keeperd->Stop(), 0);
}

TEST_F(CertLabTest, LetsEncryptIssueThroughPebbleWithDNS01) {
  StartLab({"comb1"});
  Configure("comb1");
  auto tallyd = Start("comb1");

  // pebble's listener certificate, from an authority made here.
  const std::string pb = gen_.path() + "/pebble";
  ASSERT_EQ(Sh("mkdir -p " + pb + " && cd " + pb +
               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
               "'/CN=pebble listener CA' -keyout ca.key -out ca.pem 2>/dev/null"
               " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
               "-keyout key.pem -out req.pem 2>/dev/null"
               " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"
               " && openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
               "-out cert.pem 2>/dev/null"),
            0);
  json cfg = {{"pebble",
               {{"listenAddress", "127.0.0.1:14000"},
                {"managementListenAddress", "127.0.0.1:15000"},
                {"certificate", pb + "/cert.pem"},
                {"privateKey", pb + "/key.pem"},
                {"httpPort", 5002},
                {"tlsPort", 5001},
                {"ocspResponderURL", ""},
                {"externalAccountBindingRequired", false}}}};
  { std::ofstream(pb + "/pebble.json") << cfg.dump(); }
  auto challtestsrv = lab_->Spawn("comb1", {"/usr/bin/pebble-challtestsrv", "-dns01", "127.0.0.1:8053", "-management",
                                            "127.0.0.1:8055", "-http01", "", "-https01", "", "-tlsalpn01", ""});
  auto pebble = lab_->Spawn("comb1", {"/usr/bin/pebble", "-config", pb + "/pebble.json", "-dnsserver", "127.0.0.1:8053"},
                            {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0", "PEBBLE_AUTHZREUSE=0"});
  std::string err;
  ASSERT_TRUE(lab_->WaitPort("comb1", 14000, 30s, &err)) << err << pebble->Log();
  const int port = StartEmulator("cf-dns-token", "http://127.0.0.1:8055");
  ASSERT_GT(port, 0);
  Trust({cf_dir_ + "/ca.pem", pb + "/ca.pem"});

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
  auto fetched = lab_->Exec("comb1", {Python(), "-c",
                                      "import ssl,sys,urllib.request\n"
                                      "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
                                      "open(sys.argv[3], 'wb').write(urllib.request.urlopen(sys.argv[1], context=ctx).read())\n",
                                      "https://127.0.0.1:15000/roots/0", pb + "/ca.pem", root});
  ASSERT_TRUE(fetched.ok()) << fetched.error << fetched.err;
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
