// varnelctl cert-setup on a standalone Comb: real tallyd and keeperd, Let's Encrypt through pebble
// with pebble-challtestsrv for the DNS challenge, and the Cloudflare API emulator, all inside
// comb1. The hidden question is typed on a pseudo-terminal made by Python's pty module.
#include <gtest/gtest.h>

#include <regex>

#include "internal/apikey/apikey.h"
#include "tests/e2e/cert_fixture.h"

namespace varnel::e2e {
namespace {

using nlohmann::json;

constexpr char kCtl[] = "/usr/local/sbin/varnelctl";
constexpr char kToken[] = "cf-dns-token";
constexpr char kCerts[] = "/usr/local/etc/varnel/certs";
constexpr char kFQDN[] = "comb1.ex.test";
const std::string kAdmin = std::string(apikey::kPrefix) + "certsetup-admin-key-certsetup-admin-key-cert";

// Runs argv[3:] in a pseudo-terminal through sh, between two "stty -a" of that terminal; once the
// program asks its hidden question and the terminal stops echoing, types the bytes of argv[1].
// Prints the transcript and both stty reports as JSON (argv[2]: a scratch directory).
constexpr char kTypeScript[] = R"(
import json, os, pty, select, sys, termios, time
keys, scratch, argv = os.fsencode(sys.argv[1]), sys.argv[2], sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:
    script = 'stty -a > "$0/before"; "$@"; echo "exit=$?"; stty -a > "$0/after"'
    os.execv('/bin/sh', ['sh', '-c', script, scratch] + argv)
out, deadline = b'', time.time() + 60
while b'(not echoed): ' not in out and time.time() < deadline:
    if select.select([fd], [], [], 0.1)[0]:
        try:
            out += os.read(fd, 4096)
        except OSError:
            break
while time.time() < deadline and termios.tcgetattr(fd)[3] & termios.ECHO:
    time.sleep(0.02)
os.write(fd, keys)
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
os.waitpid(pid, 0)
print(json.dumps({"out": out.decode("utf-8", "replace"),
                  "before": open(scratch + "/before").read(), "after": open(scratch + "/after").read()}))
)";

class VarnelctlCertSetupTest : public CertLabTest {
 protected:
  // varnelctl in comb1 with the Cloudflare base and the given variables in its environment.
  RunResult Ctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::string exports = "export VARNEL_CLOUDFLARE_API_BASE=" + Base(port_);
    for (const auto& e : env) exports += " " + e;
    std::vector<std::string> argv = {"sh", "-c", exports + "; exec \"$@\"", "sh", kCtl};
    argv.insert(argv.end(), args.begin(), args.end());
    return lab_->Exec("comb1", argv);
  }
  // The same on a pseudo-terminal, typing keys at the hidden question.
  json Typed(const std::vector<std::string>& args, const std::string& keys) {
    std::vector<std::string> argv = {Python(), "-c", kTypeScript, keys, gen_.path(), "sh", "-c",
                                     "export VARNEL_CLOUDFLARE_API_BASE=" + Base(port_) + "; exec \"$@\"", "sh", kCtl};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = lab_->Exec("comb1", argv);
    EXPECT_TRUE(r.ok()) << r.error << r.out << r.err;
    return json::parse(r.out.empty() ? "{}" : r.out);
  }
  std::vector<std::string> SetupFlags() const {
    return {"--zone", zone_id_, "--suffix", ".ex.test", "--name", kFQDN, "--email", "ops@ex.test"};
  }

  int port_ = 0;
  std::string zone_id_;
};

TEST_F(VarnelctlCertSetupTest, SetupStatusPrepareAndTheHiddenQuestionOnAStandaloneComb) {
  StartLab({"comb1"});
  Configure("comb1");
  auto tallyd = Start("comb1");
  std::string err;
  ASSERT_TRUE(lab_->InstallProgram("comb1", kCtl, detail::Env("VARNEL_BINARY_DIR") + "/cmd/varnelctl/varnelctl", &err))
      << err;
  const std::string listener_ca = StartPebble();
  port_ = StartEmulator(kToken, "http://127.0.0.1:8055");
  ASSERT_GT(port_, 0);
  Trust({cf_dir_ + "/ca.pem", listener_ca});
  const json zones = Control(port_, "zones", json::array({{{"name", "ex.test"}, {"account", "Ops"}}}).dump());
  ASSERT_EQ(zones.size(), 1u) << zones.dump();
  zone_id_ = zones[0]["id"];

  // keeperd serves a seed pair under the name it is to issue for, and its ACME issuer knows the
  // zone from its start. The front end trusts the seed and pebble's root for that name, which is
  // what varnelctl trusts as long as the Comb has no Colony anchors.
  const std::string etc = kVarnelEtc, store = etc + "/acme";
  SeedPair(store, kFQDN, {kFQDN});
  const std::string root = gen_.path() + "/pebble-root.pem";
  ASSERT_TRUE(FetchPebbleRoot(root));
  ASSERT_TRUE(lab_->WriteFile("comb1", etc + "/keeperd-anchors.pem",
                              lab_->ReadFile("comb1", store + "/" + kFQDN + ".crt") + ReadHost(root), "0644"));
  ASSERT_TRUE(lab_->WriteFile("comb1", etc + "/frontend.json",
                              json{{"manager_addr", RPCAddr("comb1")},
                                   {"manager_tls", true},
                                   {"manager_tls_ca", etc + "/keeperd-anchors.pem"},
                                   {"manager_tls_server_name", kFQDN}}
                                  .dump(),
                              "0600"));
  ConfigureKeeperd("comb1", {{"acme_directory", store},
                             {"acme_account_key_file", etc + "/acme-account.key"},
                             {"acme_directory_url", "https://127.0.0.1:14000/dir"},
                             {"acme_email", "ops@ex.test"},
                             {"cloudflare_zone_id", zone_id_},
                             {"tls_cert", store + "/" + kFQDN + ".crt"},
                             {"tls_key", store + "/" + kFQDN + ".key"}});
  auto keeperd = StartKeeperd("comb1", {"VARNEL_CLOUDFLARE_API_BASE=" + Base(port_)});
  ASSERT_TRUE(lab_->WriteFile("comb1", etc + "/t", std::string(kToken) + "\n", "0600"));
  ASSERT_TRUE(lab_->ReadFile("comb1", etc + "/peer-ca.pem").empty());  // a standalone Comb publishes none

  // setup, non-interactively, by zone ID: the integration, the token and keeperd.json, then the pair.
  std::vector<std::string> setup = {"cert-setup", "setup", "--non-interactive", "--token-file", etc + "/t"};
  for (const auto& f : SetupFlags()) setup.push_back(f);
  auto r = Ctl(setup);
  ASSERT_EQ(r.exit, 0) << r.out << r.err << keeperd->Log();
  EXPECT_NE(r.out.find("Certificate issued and installed.\n"), std::string::npos) << r.out;
  const json log = EmulatorLog(port_);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], "/client/v4/zones/" + zone_id_);
  EXPECT_EQ(log[1]["path"], "/client/v4/zones/" + zone_id_ + "/dns_records");
  EXPECT_EQ(log[1]["query"], "per_page=1");
  const std::string certs = kCerts;
  const json record = json::parse(lab_->ReadFile("comb1", certs + "/integration.json"));
  EXPECT_EQ(record, (json{{"zone_id", zone_id_}, {"zone_name", "ex.test"}, {"allowed_suffix", ".ex.test"},
                          {"acme_email", "ops@ex.test"}}));
  EXPECT_EQ(Mode(certs + "/integration.json"), 0644u);
  EXPECT_EQ(lab_->ReadFile("comb1", certs + "/cloudflare-token"), std::string(kToken) + "\n");
  EXPECT_EQ(Mode(certs + "/cloudflare-token"), 0600u);
  const json cfg = json::parse(lab_->ReadFile("comb1", kKeeperdConfig));
  EXPECT_EQ(cfg["cloudflare_token_file"], certs + "/cloudflare-token");
  EXPECT_EQ(cfg["cloudflare_zone_id"], zone_id_);
  EXPECT_EQ(cfg["prepared_certificate_suffix"], ".ex.test");
  // The pair in acme_directory is pebble's now, and keeperd serves it without a restart.
  auto issuer = lab_->Shell("comb1", "openssl x509 -noout -issuer -in " + store + "/" + kFQDN + ".crt");
  EXPECT_NE(issuer.out.find("Pebble"), std::string::npos) << issuer.out;
  EXPECT_TRUE(AwaitServed(store + "/" + kFQDN + ".crt")) << ServedFingerprint();
  EXPECT_EQ((r.out + r.err + keeperd->Log()).find(kToken), std::string::npos);

  r = Ctl({"cert-setup", "status"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "Cloudflare integration:\n"
                   "  zone           ex.test (" + zone_id_ + ")\n"
                   "  allowed suffix .ex.test\n"
                   "  acme contact   ops@ex.test\n"
                   "  token file     /usr/local/etc/varnel/certs/cloudflare-token (mode 0600)\n");

  // The hidden question: edited, never echoed, and the terminal as it was afterwards. The name is
  // outside the suffix, so the run ends before a second issuance.
  std::vector<std::string> typed = {"cert-setup", "setup", "--zone", zone_id_, "--suffix", ".ex.test", "--name",
                                    "bad.other.test", "--email", "ops@ex.test"};
  json t = Typed(typed, "cf-dnsX\x7f-token\r");
  const std::string out = t.value("out", "");
  EXPECT_NE(out.find("Cloudflare API token (not echoed): "), std::string::npos) << out;
  EXPECT_NE(out.find("Token accepted: the token can see zone \"ex.test\" (" + zone_id_ + ") in account \"Ops\"."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("varnelctl cert-setup: \"bad.other.test\" is not inside the allowed suffix \".ex.test\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
  EXPECT_EQ(out.find("cf-dns"), std::string::npos) << out;
  EXPECT_FALSE(t.value("before", "").empty());
  EXPECT_EQ(t.value("after", ""), t.value("before", ""));
  t = Typed(typed, "cf-\x03");
  EXPECT_NE(t.value("out", "").find("varnelctl cert-setup setup: reading the token: cancelled"), std::string::npos)
      << t.dump();
  EXPECT_NE(t.value("out", "").find("exit=1"), std::string::npos) << t.dump();
  EXPECT_EQ(t.value("after", ""), t.value("before", ""));

  // A token Cloudflare rejects.
  Control(port_, "faults",
          json::array({{{"path", "/client/v4/zones/" + zone_id_},
                        {"status", 401},
                        {"json", {{"success", false}, {"errors", {{{"code", 9109}, {"message", "Invalid access token"}}}}}}}})
              .dump());
  r = Ctl(setup);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "varnelctl cert-setup setup: cloudflare: this token is not valid; Cloudflare rejected it\n");
  Control(port_, "faults", "[]");

  // A certificate for a Comb still to join, with the reservation ID it presents later.
  const std::regex prepared("Prepared comb2\\.ex\\.test\\. The reservation ID is ([A-Za-z0-9_-]{43})\\.\n");
  r = Ctl({"cert-setup", "prepare", "--name", "comb2.ex.test"});
  ASSERT_EQ(r.exit, 0) << r.out << r.err << keeperd->Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, prepared)) << r.out;
  json reservations = Call("comb1", "-", "ListCertificateReservations", json::object(), root, kFQDN);
  ASSERT_EQ(reservations["response"]["reservations"].size(), 1u) << reservations.dump();
  EXPECT_EQ(reservations["response"]["reservations"][0].value("reservation_id", ""), m[1].str());
  EXPECT_FALSE(lab_->ReadFile("comb1", store + "/comb2.ex.test.crt").empty());

  // Once the Colony holds an API key, the calls need an Admin's.
  AddKey("comb1", "admin", kAdmin, "admin");
  r = Ctl({"cert-setup", "prepare", "--name", "comb3.ex.test"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("asking keeperd to prepare the certificate: rpc error: code = Unauthenticated desc = missing API "
                       "key; this Colony checks API keys now: export VARNEL_MANAGER_API_KEY with an Admin key"),
            std::string::npos)
      << r.err;
  r = Ctl({"cert-setup", "prepare", "--name", "comb3.ex.test"}, {"VARNEL_MANAGER_API_KEY=" + kAdmin});
  ASSERT_EQ(r.exit, 0) << r.out << r.err << keeperd->Log();
  EXPECT_TRUE(std::regex_search(r.out, std::regex("The reservation ID is [A-Za-z0-9_-]{43}\\.\n"))) << r.out;
  EXPECT_EQ((r.out + r.err).find(kAdmin), std::string::npos);
  EXPECT_TRUE(keeperd->Running());
  EXPECT_EQ(keeperd->Stop(), 0);
}

}  // namespace
}  // namespace varnel::e2e
