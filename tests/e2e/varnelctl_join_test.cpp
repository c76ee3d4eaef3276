// The joining Comb's side of a join end to end: comb1 leads a Colony of comb1 and comb2 whose CA
// came from `varnelctl colony-ca init`, Raft and keeperd over TLS; comb3 is set up by `varnelctl
// install --apply`, its tallyd waiting to be added. comb3 records the request with join-introduce,
// the Admin steps go through Python gRPC (the two approvals on two members) with join-authorize on
// comb1 between them, and comb3's installing poll opens and installs the credentials, the Colony
// CA and its Raft leaf, then restarts keeperd and the front end through rc.d.
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "internal/apikey/apikey.h"
#include "tests/e2e/cert_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kVarnelctl[] = "/usr/local/sbin/varnelctl";
constexpr char kEtc[] = "/usr/local/etc/varnel";
constexpr char kTokenFile[] = "/usr/local/etc/varnel/restart-guardrail-token";
constexpr char kToken[] = "colony-guardrail-token-0123456789abcdef";
const std::string kK1 = std::string(apikey::kPrefix) + "admin1-admin1-admin1-admin1-admin1-admin1-ad";
const std::string kK2 = std::string(apikey::kPrefix) + "admin2-admin2-admin2-admin2-admin2-admin2-ad";
const std::string kPeer = std::string(apikey::kPrefix) + "peer-peer-peer-peer-peer-peer-peer-peer-peer-";

class VarnelctlJoinTest : public CertLabTest {
 protected:
  RunResult Ctl(const std::string& comb, std::vector<std::string> args) {
    args.insert(args.begin(), kVarnelctl);
    return lab_->Exec(comb, args);
  }
  std::string Path(const std::string& name) const { return std::string(kEtc) + "/" + name; }
  int ModeOf(const std::string& comb, const std::string& path) const {
    struct stat st;
    return ::lstat(lab_->HostPath(comb, path).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  // comb1's serving pair again, also naming its address: join-introduce dials the target address
  // and verifies it against the CA file it is given.
  void ServeComb1ByAddress() {
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
    const std::string dir = lab_->HostPath("comb1", kTLSDir);
    const std::string cmd = "set -e; cd " + pki_ + "; printf 'subjectAltName=DNS:comb1,IP:" + lab_->Address("comb1") +
                            "\\nbasicConstraints=CA:FALSE\\n' > comb1-ip.ext; openssl req" + ec +
                            "-subj /CN=comb1 -keyout comb1.key -out comb1.csr 2>/dev/null; openssl x509 -req -in "
                            "comb1.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile comb1-ip.ext -out "
                            "comb1.pem 2>/dev/null; cp comb1.pem " + dir + "/serving.pem; cp comb1.key " + dir +
                            "/serving.key";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // comb1 holds the Colony CA (from colony-ca init); keeperd finds it through tallyd.json's
  // raft_tls_ca. The members' Raft runs plaintext: an approval adds the joiner as a voter before
  // the joiner holds the leaf it collects afterwards, and a joiner without a leaf cannot answer a
  // Colony whose Raft runs TLS. So tallyd.json names the CA only once tallyd has started (tallyd
  // refuses the CA path beside plaintext Raft at start; keeperd reads the file at each issuance).
  void StartMembers(const json& comb1_keeperd = json::object(), const std::vector<std::string>& comb1_env = {}) {
    auto init = Ctl("comb1", {"colony-ca", "init"});
    ASSERT_EQ(init.exit, 0) << init.out << init.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(init.out, m, std::regex("[0-9a-f]{64}"))) << init.out;
    ca_fingerprint_ = m.str();
    StartTallydColony({"comb1", "comb2"});
    json tallyd = json::parse(lab_->ReadFile("comb1", kConfig));
    tallyd["raft_tls_ca"] = Path("ca/ca.pem");
    ASSERT_TRUE(lab_->WriteFile("comb1", kConfig, tallyd.dump(), "0600"));
    json settings = TLSSettings({"comb1", "comb2"});
    settings["peer_api_key"] = kPeer;
    for (const char* c : {"comb1", "comb2"}) {
      ASSERT_TRUE(lab_->WriteFile(c, kTokenFile, std::string(kToken) + "\n", "0600"));
      ConfigureKeeperd(c, settings);
    }
    json settings1 = settings;
    settings1.update(comb1_keeperd);
    ConfigureKeeperd("comb1", settings1);
    k1_ = StartKeeperd("comb1", comb1_env);
    k2_ = StartKeeperd("comb2");
    AddKey("comb1", "key-k1", kK1, "admin");
    AddKey("comb1", "key-k2", kK2, "admin");
    AddKey("comb1", "key-peer", kPeer, "operator");
  }
  // comb3 as the operator sets it up: install --apply, tallyd waiting to be added, keeperd and a
  // front end as rc.d services.
  void StartJoiner() {
    auto install = Ctl("comb3", {"install", "--apply", "--colony-member", RPCAddr("comb1"), "--rpc-addr",
                                 RPCAddr("comb3")});
    ASSERT_NE(install.out.find("so this Comb is configured to join"), std::string::npos) << install.out << install.err;
    json tallyd = json::parse(lab_->ReadFile("comb3", kConfig));
    tallyd["raft_bind"] = Bind("comb3");
    tallyd["await_join"] = true;
    tallyd["raft_tls_enabled"] = false;
    ASSERT_TRUE(lab_->WriteFile("comb3", kConfig, tallyd.dump(), "0600"));
    lab_->DefineService("comb3", {.name = "varnel_tallyd", .command = kTallyd, .output = "/var/log/tallyd.log"});
    lab_->DefineService("comb3", {.name = "varnel_keeperd", .command = kKeeperd, .output = "/var/log/keeperd.log"});
    lab_->DefineService("comb3", {.name = "varnel_frontend", .command = "/bin/sleep 86400"});
    auto on = lab_->Shell("comb3", "sysrc varnel_tallyd_enable=YES varnel_keeperd_enable=YES "
                                   "varnel_frontend_enable=YES >/dev/null && service varnel_tallyd start && "
                                   "service varnel_frontend start");
    ASSERT_TRUE(on.ok()) << on.error << on.out << on.err;
    std::string err;
    ASSERT_TRUE(lab_->WaitSocket("comb3", kSocket, 30s, &err)) << err;
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      auto started = lab_->Shell("comb3", "service varnel_keeperd status >/dev/null || service varnel_keeperd start");
      ASSERT_TRUE(started.ok()) << started.error << started.out << started.err;
      up = lab_->WaitPort("comb3", 17700, 30s, &err);
    }
    ASSERT_TRUE(up) << err << lab_->ReadFile("comb3", "/var/log/keeperd.log");
  }
  std::vector<std::string> Restarts() {
    std::vector<std::string> out;
    for (const auto& r : lab_->Commands("comb3", "service")) {
      if (r.argv.size() == 3 && r.argv[2] == "restart") out.push_back(r.argv[1]);
    }
    return out;
  }
  // comb1 and comb2 members with varnelctl, comb1 serving keeperd by its address too.
  void StartLabWithTools() {
    StartLab({"comb1", "comb2", "comb3"});
    std::string err;
    const std::string built = detail::Env("VARNEL_BINARY_DIR") + "/cmd/varnelctl/varnelctl";
    for (const char* c : {"comb1", "comb2", "comb3"}) {
      ASSERT_TRUE(lab_->InstallProgram(c, kVarnelctl, built, &err)) << err;
    }
    MakeCertificates();
    ServeComb1ByAddress();
  }
  std::string Target() const { return RPCAddr("comb1"); }
  struct Introduced {
    std::string id, code, fingerprint;
  };
  // The start on comb3 against comb1, its printout read as the operator reads it.
  void Introduce(Introduced* out) {
    json opened = C("comb1", kK1, "OpenColonyJoinWindow", {{"duration_seconds", 0}});
    ASSERT_EQ(opened["response"].value("error", ""), "") << opened.dump();
    auto start = Ctl("comb3", {"join-introduce", "--target", Target(), "--ca-file", kColonyCA});
    ASSERT_EQ(start.exit, 0) << start.out << start.err;
    ASSERT_EQ(start.out.rfind("Join request recorded on " + Target() + ".\n\n", 0), 0u) << start.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(start.out, m, std::regex("  request id   (jreq-[0-9a-f]+)\n"))) << start.out;
    out->id = m[1];
    ASSERT_TRUE(std::regex_search(start.out, m, std::regex("JOINING Comb's screen\\)   ([0-9]{6})\n"))) << start.out;
    out->code = m[1];
    ASSERT_TRUE(std::regex_search(start.out, m, std::regex("  tls_cert       (SHA256:[0-9A-F:]+)\n"))) << start.out;
    out->fingerprint = m[1];
  }
  RunResult Poll(const Introduced& in, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"join-introduce", "--request-id", in.id,     "--first-code",
                                     in.code,          "--target",     Target(),  "--ca-file",
                                     kColonyCA};
    args.insert(args.end(), extra.begin(), extra.end());
    return Ctl("comb3", args);
  }
  // The Admin compares and verifies; the second PIN is released to the joiner's poll.
  void ReleaseSecondPin(const Introduced& in, std::string* pin) {
    json verified = C("comb1", kK1, "VerifyJoinIntroduction",
                      {{"request_id", in.id}, {"introduction_code", in.code}, {"fingerprints", {in.fingerprint}}});
    ASSERT_EQ(verified["response"].value("error", ""), "") << verified.dump();
    auto polled = Poll(in, {"--field", "request-id"});
    ASSERT_EQ(polled.exit, 0) << polled.err;
    ASSERT_TRUE(std::regex_match(polled.out, std::regex("[0-9]{8}\n"))) << polled.out;
    *pin = polled.out.substr(0, 8);
  }
  // root on the leader authorizes exactly this Comb, pinning the CA it holds; two Admins approve on
  // two members (comb2 forwards to the leader with its Admin's own key).
  void Approve(const Introduced& in, const std::string& pin, const std::string& reservation = "") {
    auto authorized = Ctl("comb1", {"join-authorize", "--node-id", "comb3", "--fingerprint", in.fingerprint,
                                    "--colony-ca-fingerprint", ca_fingerprint_, "--colony-ca-holder", "comb1"});
    ASSERT_EQ(authorized.exit, 0) << authorized.out << authorized.err;
    json approve = {{"request_id", in.id}, {"confirm_phrase", "hqj-bnqby-ssi-pwta"}, {"second_pin", pin}};
    if (!reservation.empty()) approve["prepared_certificate_reservation_id"] = reservation;
    json first = C("comb1", kK1, "ApproveJoinRequest", approve);
    ASSERT_EQ(first["response"].value("error", ""), "") << first.dump();
    json second = C("comb2", kK2, "ApproveJoinRequest", approve);
    ASSERT_EQ(second["response"].value("error", ""), "") << second.dump() << k2_->Log();
    ASSERT_EQ(second["response"]["request"]["status"], "JOIN_REQUEST_STATUS_APPROVED") << second.dump();
  }
  std::string ca_fingerprint_;
};

TEST_F(VarnelctlJoinTest, IntroducedPolledApprovedAndInstalled) {
  StartLabWithTools();
  StartMembers();
  StartJoiner();

  // Plaintext against comb1's TLS-only port: explained.
  auto plain = Ctl("comb3", {"join-introduce", "--target", Target(), "--plaintext"});
  EXPECT_EQ(plain.exit, 1);
  EXPECT_NE(plain.err.find("Drop --plaintext and retry"), std::string::npos) << plain.err;

  Introduced in;
  ASSERT_NO_FATAL_FAILURE(Introduce(&in));
  json listed = C("comb1", kK1, "ListJoinRequests", json::object());
  ASSERT_EQ(listed["response"]["requests"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["response"]["requests"][0]["tls_cert_fingerprint"], in.fingerprint);
  EXPECT_EQ(listed["response"]["requests"][0]["raft_bind_address"], Bind("comb3"));
  auto pending = Poll(in, {"--install-credentials"});
  ASSERT_EQ(pending.exit, 0) << pending.err;
  EXPECT_NE(pending.out.find("  no second PIN yet."), std::string::npos) << pending.out;

  std::string pin;
  ASSERT_NO_FATAL_FAILURE(ReleaseSecondPin(in, &pin));
  ASSERT_NO_FATAL_FAILURE(Approve(in, pin));

  // Not root: refused, nothing written.
  auto nobody = lab_->Exec("comb3", {"/usr/bin/python3", "-c",
                                     "import os, sys; os.setgroups([]); os.setgid(65534); os.setuid(65534); "
                                     "os.execv(sys.argv[1], sys.argv[1:])",
                                     kVarnelctl, "join-introduce", "--request-id", in.id, "--first-code", in.code,
                                     "--target", Target(), "--ca-file", kColonyCA, "--install-credentials"});
  EXPECT_EQ(nobody.exit, 1) << nobody.out;
  EXPECT_EQ(ModeOf("comb3", kTokenFile), -1);

  auto installed = Poll(in, {"--install-credentials"});
  ASSERT_EQ(installed.exit, 0) << installed.out << installed.err << k1_->Log();
  EXPECT_EQ(installed.out, "join credentials were installed locally. keeperd and frontend were restarted.\n");
  EXPECT_EQ(Restarts(), (std::vector<std::string>{"varnel_keeperd", "varnel_frontend"}));
  json keeperd = json::parse(lab_->ReadFile("comb3", kKeeperdConfig));
  json frontend = json::parse(lab_->ReadFile("comb3", Path("frontend.json")));
  ASSERT_TRUE(keeperd.contains("peer_api_key")) << keeperd.dump();
  EXPECT_EQ(keeperd["peer_api_key"], frontend["manager_api_key"]);
  EXPECT_EQ(lab_->ReadFile("comb3", kTokenFile), std::string(kToken) + "\n");
  EXPECT_EQ(ModeOf("comb3", kTokenFile), 0600);
  EXPECT_EQ(lab_->ReadFile("comb3", Path("ca/ca.pem")), lab_->ReadFile("comb1", Path("ca/ca.pem")));
  EXPECT_EQ(ModeOf("comb3", Path("ca/ca.pem")), 0644);
  EXPECT_EQ(ModeOf("comb3", Path("raft.pem")), 0644);
  EXPECT_EQ(ModeOf("comb3", Path("raft.key")), 0600);
  json tallyd = json::parse(lab_->ReadFile("comb3", kConfig));
  EXPECT_EQ(tallyd.value("raft_tls_cert", ""), Path("raft.pem"));
  EXPECT_EQ(tallyd.value("raft_tls_key", ""), Path("raft.key"));
  EXPECT_EQ(tallyd.value("raft_tls_ca", ""), Path("ca/ca.pem"));
  EXPECT_EQ(tallyd.value("raft_tls_enabled", false), true);
  // The leaf chains to the Colony CA.
  const std::string verify = "openssl verify -CAfile " + lab_->HostPath("comb3", Path("ca/ca.pem")) + " " +
                             lab_->HostPath("comb3", Path("raft.pem")) + " >/dev/null";
  EXPECT_EQ(std::system(verify.c_str()), 0);
  // keeperd came back on the new key.
  std::string err;
  EXPECT_TRUE(lab_->WaitPort("comb3", 17700, 60s, &err)) << err;

  // The bundle is spent on this Comb: a second installation refuses at the leaf before writing.
  const std::string keeperd_before = lab_->ReadFile("comb3", kKeeperdConfig);
  auto again = Poll(in, {"--install-credentials"});
  EXPECT_EQ(again.exit, 1);
  EXPECT_NE(again.err.find("installing the raft transport leaf: colonyleafinstall: " + Path("raft.pem") +
                           " already exists"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(lab_->ReadFile("comb3", kKeeperdConfig), keeperd_before);
}

// A certificate comb1 prepared for the joiner through ACME (pebble, DNS-01 through the Cloudflare
// emulator), bound to the approval, is collected by the installing poll that names its
// reservation, and comb3's keeperd serves it at its next handshake without another restart.
TEST_F(VarnelctlJoinTest, PreparedCertificateCollectedAndServedWithoutARestart) {
  StartLabWithTools();
  const std::string listener_ca = StartPebble();
  const int port = StartEmulator("cf-dns-token", "http://127.0.0.1:8055");
  ASSERT_GT(port, 0);
  Trust({cf_dir_ + "/ca.pem", listener_ca});
  const std::string etc = kVarnelEtc;
  ASSERT_TRUE(lab_->WriteFile("comb1", etc + "/cloudflare.token", "cf-dns-token\n", "0600"));
  StartMembers({{"acme_directory", etc + "/acme"},
                {"acme_account_key_file", etc + "/acme-account.key"},
                {"acme_directory_url", "https://127.0.0.1:14000/dir"},
                {"acme_email", "ops@example.test"},
                {"cloudflare_token_file", etc + "/cloudflare.token"},
                {"cloudflare_zone_id", "zone1"},
                {"cloudflare_tunnel_id", "tun-1"},
                {"cloudflare_tunnel_credentials_file", etc + "/tun-1.json"},
                {"prepared_certificate_suffix", "example.test"}},
               {"VARNEL_CLOUDFLARE_API_BASE=" + Base(port)});
  StartJoiner();
  json prepared = C("comb1", kK1, "IssuePreparedCertificate",
                    {{"fqdn", "comb3.example.test"}, {"reservation_id", "res-join-comb3"}});
  ASSERT_EQ(prepared["response"].value("error", ""), "") << prepared.dump() << k1_->Log();
  const std::string fingerprint = prepared["response"]["reservation"].value("fingerprint", "");
  ASSERT_FALSE(fingerprint.empty()) << prepared.dump();

  Introduced in;
  ASSERT_NO_FATAL_FAILURE(Introduce(&in));
  std::string pin;
  ASSERT_NO_FATAL_FAILURE(ReleaseSecondPin(in, &pin));
  ASSERT_NO_FATAL_FAILURE(Approve(in, pin, "res-join-comb3"));
  auto installed = Poll(in, {"--install-credentials", "--reservation-id", "res-join-comb3"});
  ASSERT_EQ(installed.exit, 0) << installed.out << installed.err << k1_->Log();
  EXPECT_EQ(installed.out.rfind("join credentials were installed locally. keeperd and frontend were restarted.\n"
                                "prepared certificate installed for comb3.example.test. Fingerprint " +
                                    fingerprint + ".\n",
                                0),
            0u)
      << installed.out;
  // keeperd was restarted once, for the credentials, before the pair arrived.
  EXPECT_EQ(Restarts(), (std::vector<std::string>{"varnel_keeperd", "varnel_frontend"}));
  json keeperd = json::parse(lab_->ReadFile("comb3", kKeeperdConfig));
  const std::string cert = keeperd.value("tls_cert", "");
  ASSERT_FALSE(cert.empty()) << keeperd.dump();
  std::string err;
  ASSERT_TRUE(lab_->WaitPort("comb3", 17700, 60s, &err)) << err;
  auto served = [&] {
    return lab_->Shell("comb3", "openssl s_client -connect " + RPCAddr("comb3") +
                                    " -alpn h2 </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256")
        .out;
  };
  const std::string want = lab_->Shell("comb3", "openssl x509 -noout -fingerprint -sha256 -in " + cert).out;
  ASSERT_NE(want.find("Fingerprint="), std::string::npos) << want;
  std::string got;
  for (Patience p; p.More() && (got = served()) != want;) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(got, want);
  EXPECT_EQ(Restarts(), (std::vector<std::string>{"varnel_keeperd", "varnel_frontend"}));
}

}  // namespace
}  // namespace varnel::e2e
