// varnelctl pin-trusted-peers and peer-credential-backfill on a Colony of three Combs formed
// before its trust store held anything: tallyd and keeperd as rc.d services, keeperds serving TLS
// on self-signed certificates and calling each other against a file of all three. The pins go
// through a follower, which forwards them to the leader; the backfill then gives every Comb the
// same peer key, the followers' tokens coming from the leader sealed to their pinned certificates.
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/core/text.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/joincredential/joincredential.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kVarnelctl[] = "/usr/local/sbin/varnelctl";
constexpr char kKeeperdLog[] = "/var/log/varnel/keeperd.log";
constexpr char kPeers[] = "/usr/local/etc/varnel/colony-certs.pem";
constexpr char kPeerCA[] = "/usr/local/etc/varnel/peer-ca.pem";
constexpr char kTokenFile[] = "/usr/local/etc/varnel/restart-guardrail-token";
constexpr char kFrontendConfig[] = "/usr/local/etc/varnel/frontend.json";
constexpr char kCerts[] = "/root/certs";

class VarnelctlPinTest : public KeeperdLabTest {
 protected:
  void StartColony() {
    StartLab(combs_);
    std::string err, all;
    const std::string built = detail::Env("VARNEL_BINARY_DIR") + "/cmd/varnelctl/varnelctl";
    // Each Comb's own certificate, as install makes it: self-signed, its name and addresses.
    for (const auto& c : combs_) {
      auto made = hostcert::Generate(c, {c}, {"127.0.0.1", lab_->Address(c)}, std::chrono::hours(48));
      ASSERT_TRUE(made.ok()) << made.error().message();
      certs_[c] = made->CertPEM;
      all += made->CertPEM;
      ASSERT_TRUE(lab_->WriteFile(c, std::string(kTLSDir) + "/serving.pem", made->CertPEM, "0644"));
      ASSERT_TRUE(lab_->WriteFile(c, std::string(kTLSDir) + "/serving.key", made->KeyPEM, "0600"));
    }
    pki_ = lab_->Dir() + "/pki";
    std::filesystem::create_directories(pki_);
    std::ofstream(pki_ + "/ca.pem") << all;
    for (const auto& c : combs_) {
      ASSERT_TRUE(lab_->InstallProgram(c, kVarnelctl, built, &err)) << err;
      ASSERT_TRUE(lab_->WriteFile(c, kPeers, all, "0644"));
      for (const auto& other : combs_) {
        ASSERT_TRUE(lab_->WriteFile(c, std::string(kCerts) + "/" + other + ".pem", certs_[other], "0644"));
      }
      Configure(c, c == "comb1" ? json::object() : json{{"await_join", true}});
      lab_->DefineService(c, {.name = "varnel_tallyd", .command = kTallyd, .output = "/var/log/varnel/tallyd.log"});
      lab_->DefineService(c, {.name = "varnel_keeperd", .command = kKeeperd, .output = kKeeperdLog});
      auto started = lab_->Shell(c, "sysrc varnel_tallyd_enable=YES varnel_keeperd_enable=YES >/dev/null && "
                                    "service varnel_tallyd start");
      ASSERT_TRUE(started.ok()) << started.error << started.out << started.err;
      ASSERT_TRUE(lab_->WaitSocket(c, kSocket, 30s, &err)) << err;
      if (c == "comb1") Await("comb1", [](const json& s) { return s.value("is_leader", false); });
    }
    for (const char* c : {"comb2", "comb3"}) {
      json added = Tallyd("comb1", "AddVoter", {{"id", c}, {"address", Bind(c)}});
      ASSERT_EQ(added.value("code", ""), "OK") << added.dump();
    }
    json settings = TLSSettings();
    settings["peer_tls_ca"] = kPeers;
    for (const auto& c : combs_) {
      Await(c, [](const json& s) { return s.value("leader_id", "") == "comb1" && s["servers"].size() == 3; });
      ConfigureKeeperd(c, settings);
      StartKeeperdService(c);
    }
  }
  // keeperd gives up when tallyd does not answer its first status call in time, which a loaded
  // machine can cause; rc.d then shows it stopped and it is started again, three tries at most.
  void StartKeeperdService(const std::string& comb) {
    std::string err;
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      auto started = lab_->Shell(comb, "service varnel_keeperd status >/dev/null || service varnel_keeperd start");
      ASSERT_TRUE(started.ok()) << started.error << started.out << started.err;
      up = lab_->WaitPort(comb, 17700, 30s, &err);
    }
    ASSERT_TRUE(up) << err << lab_->ReadFile(comb, kKeeperdLog);
  }
  RunResult Ctl(const std::string& comb, std::vector<std::string> args) {
    args.insert(args.begin(), kVarnelctl);
    return lab_->Exec(comb, args);
  }
  std::vector<std::string> PinArgs() {
    std::vector<std::string> args{"pin-trusted-peers", "--target", "comb2:17700", "--peer-ca",
                                  std::string(kCerts) + "/comb2.pem"};
    for (const auto& c : combs_) args.insert(args.end(), {"--node", c, "--cert", std::string(kCerts) + "/" + c + ".pem"});
    return args;
  }
  // Runs the backfill on comb until it succeeds (a follower waits for the leader's record to reach
  // its replica); the last run.
  RunResult BackfillUntilDone(const std::string& comb) {
    RunResult r;
    for (Patience p; p.More();) {
      r = Ctl(comb, {"peer-credential-backfill"});
      if (r.exit == 0) break;
      std::this_thread::sleep_for(200ms);
    }
    return r;
  }
  std::string Logs() {
    std::string out;
    for (const auto& c : combs_) out += "--- keeperd " + c + "\n" + lab_->ReadFile(c, kKeeperdLog);
    return out;
  }
  std::vector<std::string> combs_ = {"comb1", "comb2", "comb3"};
  std::map<std::string, std::string> certs_;
};

TEST_F(VarnelctlPinTest, PinThroughAFollowerThenBackfillEveryComb) {
  StartColony();
  ASSERT_FALSE(HasFatalFailure());

  // The pins, sent to comb2 and forwarded by it to the leader.
  auto first = Ctl("comb1", PinArgs());
  ASSERT_EQ(first.exit, 0) << first.out << first.err << Logs();
  EXPECT_EQ(first.err, "varnelctl pin-trusted-peers: submitting to comb2:17700 over TLS, verifying \"comb2\" against " +
                           std::string(kCerts) + "/comb2.pem, reading this Comb's own trust store from its tallyd\n");
  EXPECT_NE(first.out.find("\npinned 3, already pinned 0, of 3 members.\n"), std::string::npos) << first.out;
  for (const auto& c : combs_) {
    EXPECT_NE(first.out.find(c + "\n  comb name    " + c + "\n  fingerprint  " +
                             hostcert::Fingerprint(hostcert::DecodePEM(certs_[c])->Bytes)),
              std::string::npos)
        << first.out;
  }
  json peers = Tallyd("comb1", "ListTrustedPeersLocal", json::object());
  ASSERT_EQ(peers["response"]["peers"].size(), 3u) << peers.dump();
  EXPECT_EQ(peers["response"]["peers"][1]["pinned_by"], "comb1") << "recorded by the leader";
  auto second = Ctl("comb1", PinArgs());
  EXPECT_EQ(second.exit, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("\npinned 0, already pinned 3, of 3 members.\n"), std::string::npos) << second.out;

  // keeperd derives its peer CA file from the store.
  for (const auto& c : combs_) {
    std::string err;
    ASSERT_TRUE(lab_->WaitFile(c, kPeerCA, 60s, &err)) << err;
    std::string bundle;
    for (Patience p; p.More(); std::this_thread::sleep_for(100ms)) {
      bundle = lab_->ReadFile(c, kPeerCA);
      if (bundle == certs_["comb1"] + certs_["comb2"] + certs_["comb3"]) break;
    }
    EXPECT_EQ(bundle, certs_["comb1"] + certs_["comb2"] + certs_["comb3"]) << c;
  }

  // The token on the leader, and its keeperd restarted to load it.
  auto provisioned = Ctl("comb1", {"restart-guardrail-provision"});
  ASSERT_EQ(provisioned.exit, 0) << provisioned.err;
  ASSERT_TRUE(lab_->Shell("comb1", "service varnel_keeperd restart").ok());
  StartKeeperdService("comb1");

  // A follower before the leader: it fetches and keeps the token, then refuses.
  auto early = Ctl("comb2", {"peer-credential-backfill"});
  EXPECT_EQ(early.exit, 1);
  EXPECT_EQ(early.err,
            "varnelctl peer-credential-backfill: the shared peer key is not in this Comb's Raft state; run varnelctl "
            "peer-credential-backfill on the Colony leader first, then retry here\n")
      << Logs();
  const std::string token(core::TrimSpace(lab_->ReadFile("comb1", kTokenFile)));
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(lab_->ReadFile("comb2", kTokenFile), token + "\n");
  EXPECT_EQ(Mode("comb2", kTokenFile) & 07777, 0600u);

  auto leader = Ctl("comb1", {"peer-credential-backfill"});
  ASSERT_EQ(leader.exit, 0) << leader.err << Logs();
  EXPECT_EQ(leader.err, "");
  for (const char* c : {"comb2", "comb3"}) {
    auto r = BackfillUntilDone(c);
    EXPECT_EQ(r.exit, 0) << c << ": " << r.err << Logs();
  }
  const std::string key = joincredential::DeriveColonyPeerAPIKey(token).value();
  for (const auto& c : combs_) {
    SCOPED_TRACE(c);
    json keeperd = json::parse(lab_->ReadFile(c, kKeeperdConfig));
    json frontend = json::parse(lab_->ReadFile(c, kFrontendConfig));
    EXPECT_EQ(keeperd.value("peer_api_key", ""), key);
    EXPECT_EQ(frontend.value("manager_api_key", ""), key);
    EXPECT_EQ(lab_->ReadFile(c, kTokenFile), token + "\n");
    // Neither secret is ever printed.
    for (const auto* r : {&leader, &early}) {
      EXPECT_EQ(r->out.find(key), std::string::npos);
      EXPECT_EQ((r->out + r->err).find(token), std::string::npos);
    }
    // Only keeperd was restarted, by the backfill and by the operator on the leader.
    for (const auto& rec : lab_->Commands(c, "service")) {
      if (rec.argv.size() == 3 && rec.argv[2] == "restart") {
        EXPECT_EQ(rec.argv[1], "varnel_keeperd");
      }
    }
    StartKeeperdService(c);
  }
  json keys = Tallyd("comb1", "ListAPIKeys", json::object());
  ASSERT_EQ(keys["response"]["keys"].size(), 1u) << keys.dump();
  EXPECT_EQ(keys["response"]["keys"][0]["id"], "peer-colony-shared-v1");
  EXPECT_EQ(keys["response"]["keys"][0]["role"], "operator");
  EXPECT_EQ(keys["response"]["keys"][0]["name"], "Colony peer forwarding");

  // Authentication is on now: a write on a follower with the peer key reaches the leader.
  json created = AwaitCall("comb3", key, "CreateNetwork",
                           {{"network", {{"id", "net-1"}, {"name", "lan"}, {"vlan_id", 41}, {"subnet", "10.40.41.0/24"}}}},
                           [](const json& r) { return r.value("code", "") == "OK"; });
  EXPECT_EQ(created["response"].value("error", ""), "") << created.dump() << Logs();
  EXPECT_EQ(created["response"]["network"]["id"], "net-1");
  json anonymous = C("comb3", "-", "CreateNetwork", {{"network", {{"id", "net-2"}}}});
  EXPECT_EQ(anonymous.value("code", ""), "UNAUTHENTICATED") << anonymous.dump();
}

// Against the scriptable fake keeperd (fake_keeperd.py) on comb1, whose tallyd leads comb2's: the
// refusals and wrong answers a real member would not give on cue.
class VarnelctlPinFakeTest : public VarnelctlPinTest {
 protected:
  void StartFake() {
    StartLab({"comb1", "comb2"});
    StartTallydColony({"comb1", "comb2"});
    std::string err;
    const std::string built = detail::Env("VARNEL_BINARY_DIR") + "/cmd/varnelctl/varnelctl";
    std::string map;
    for (const char* c : {"comb1", "comb2"}) {
      auto made = hostcert::Generate(c, {c}, {"127.0.0.1", lab_->Address(c)}, std::chrono::hours(48));
      ASSERT_TRUE(made.ok()) << made.error().message();
      certs_[c] = made->CertPEM;
      ASSERT_TRUE(lab_->WriteFile(c, std::string(kTLSDir) + "/serving.pem", made->CertPEM, "0644"));
      ASSERT_TRUE(lab_->WriteFile(c, std::string(kTLSDir) + "/serving.key", made->KeyPEM, "0600"));
      ASSERT_TRUE(lab_->InstallProgram(c, kVarnelctl, built, &err)) << err;
      map += (map.empty() ? "" : ",") + lab_->Address(c) + "=" + c;
    }
    for (const char* c : {"comb1", "comb2"}) {
      for (const char* other : {"comb1", "comb2"}) {
        ASSERT_TRUE(lab_->WriteFile(c, std::string(kCerts) + "/" + other + ".pem", certs_[other], "0644"));
      }
    }
    ASSERT_TRUE(lab_->WriteFile("comb2", kPeers, certs_["comb1"], "0644"));
    ConfigureKeeperd("comb2", {{"tls_cert", std::string(kTLSDir) + "/serving.pem"},
                               {"tls_key", std::string(kTLSDir) + "/serving.key"},
                               {"peer_tls_ca", kPeers},
                               {"peer_tls_hostname_map", map}});
    mode_ = lab_->Dir() + "/fake-mode";
    fake_ = lab_->Spawn("comb1",
                        {Python(), Script("fake_keeperd.py"), gen_.path(), std::string(kTLSDir) + "/serving.pem",
                         std::string(kTLSDir) + "/serving.key", "17700", lab_->Address("comb1")},
                        {"FAKE_KEEPERD_MODE=" + mode_});
    ASSERT_TRUE(lab_->WaitPort("comb1", 17700, 60s, &err)) << err << fake_->Log();
  }
  RunResult Pin(const std::vector<std::string>& nodes, const std::vector<std::string>& env = {},
                const std::string& target = "comb1:17700") {
    std::vector<std::string> argv{kVarnelctl, "pin-trusted-peers", "--target", target, "--peer-ca",
                                  std::string(kCerts) + "/comb1.pem"};
    for (const auto& n : nodes) argv.insert(argv.end(), {"--node", n, "--cert", std::string(kCerts) + "/comb2.pem"});
    return lab_->Exec("comb2", argv, "", env);
  }
  size_t FakeCalls(const std::string& method) {
    const std::string log = fake_->Log();
    size_t n = 0;
    for (size_t at = log.find("call " + method); at != std::string::npos; at = log.find("call " + method, at + 1)) ++n;
    return n;
  }
  std::string mode_;
  std::unique_ptr<Daemon> fake_;
};

TEST_F(VarnelctlPinFakeTest, RefusalsAndWrongAnswers) {
  StartFake();
  ASSERT_FALSE(HasFatalFailure());

  // Planning refuses a key in the bundle before the fake hears anything.
  ASSERT_TRUE(lab_->WriteFile("comb2", "/root/bundle.pem", certs_["comb2"] + "-----BEGIN PRIVATE KEY-----\n" +
                                                                 "MC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n"));
  auto keyed = lab_->Exec("comb2", {kVarnelctl, "pin-trusted-peers", "--target", "comb1:17700", "--peer-ca",
                                    std::string(kCerts) + "/comb1.pem", "--bundle", "/root/bundle.pem"});
  EXPECT_EQ(keyed.exit, 1);
  EXPECT_NE(keyed.err.find(": holds a \"PRIVATE KEY\" block, and this command pins certificates, not keys."),
            std::string::npos)
      << keyed.err;
  EXPECT_NE(keyed.err.find("\nNothing was pinned. Every input is checked before the first pin is sent"),
            std::string::npos);
  auto bare = Pin({"comb-a"}, {}, "comb1");
  EXPECT_EQ(bare.exit, 1);
  EXPECT_NE(bare.err.find("--target \"comb1\" is not HOST:PORT"), std::string::npos) << bare.err;
  EXPECT_EQ(FakeCalls("PinPeerCertificate"), 0u) << fake_->Log();

  // A refusal mid-run: the first pinned, the second refused, the third neither tried nor listed.
  auto refused = Pin({"comb-a", "refuse-me", "comb-c"});
  EXPECT_EQ(refused.exit, 1);
  EXPECT_NE(refused.out.find("comb-a\n  comb name    comb2\n  fingerprint  SHA256:FA:KE\n  not after    2027-01-15 "
                             "08:00:00Z\n  result       pinned\n"),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("  result       REFUSED: refusing to pin: hostcert: certificate expired\n"),
            std::string::npos);
  EXPECT_EQ(refused.out.find("comb-c"), std::string::npos);
  EXPECT_NE(refused.err.find("this run did NOT finish. pinned 1, already pinned 0, of 3 members."), std::string::npos)
      << refused.err;
  EXPECT_EQ(FakeCalls("PinPeerCertificate"), 2u);

  auto other = Pin({"other"});
  EXPECT_EQ(other.exit, 1);
  EXPECT_NE(other.out.find("  result       FAILED: keeperd answered about \"someone-else\", not \"other\"\n"),
            std::string::npos)
      << other.out;
  auto denied = Pin({"comb-a"}, {"VARNEL_MANAGER_API_KEY=denied"});
  EXPECT_EQ(denied.exit, 1);
  EXPECT_NE(denied.out.find("  result       FAILED: keeperd refused the credential (this RPC is Admin-tier): rpc "
                            "error: code = PermissionDenied desc = this API key's role (viewer)"),
            std::string::npos)
      << denied.out;

  // The backfill's fetch: every wrong answer refuses, and no token is installed.
  struct Case {
    std::string mode, want;
  } cases[] = {
      {"hint", "the selected Colony member is not leader; retry after Raft leadership is stable"},
      {"error", "requesting the encrypted member credential: the requested node is not a current Raft voter"},
      {"challenge", "decrypted credential is malformed or bound to a different Comb"},
      {"node", "decrypted credential is malformed or bound to a different Comb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::ofstream(mode_) << c.mode;
    auto r = Ctl("comb2", {"peer-credential-backfill"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "varnelctl peer-credential-backfill: " + c.want + "\n") << fake_->Log();
    EXPECT_EQ(Mode("comb2", kTokenFile), 0u);
  }
  // A right answer: the token arrives sealed to comb2's certificate and is installed; the run
  // then stops at the missing Colony record.
  std::ofstream(mode_) << "";
  auto fetched = Ctl("comb2", {"peer-credential-backfill"});
  EXPECT_EQ(fetched.exit, 1);
  EXPECT_NE(fetched.err.find("the shared peer key is not in this Comb's Raft state"), std::string::npos)
      << fetched.err;
  EXPECT_EQ(lab_->ReadFile("comb2", kTokenFile), "fake-guardrail-token\n");
  EXPECT_EQ(FakeCalls("GetMemberRestartGuardrailCredential comb2"), 5u);
}

}  // namespace
}  // namespace varnel::e2e
