// The frontend program in a simulated Comb: its start-up checks and lines, its link to a real
// keeperd over plaintext and TLS, the live key on its calls, and its stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "internal/core/sha256.h"

#include "tests/e2e/keeperd_fixture.h"
#include "tests/e2e/pam_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kFrontend[] = "/usr/local/libexec/varnel/frontend";
constexpr char kFake[] = "/usr/local/libexec/varnel/fake-keeperd";
constexpr char kFrontendConfig[] = "/usr/local/etc/varnel/frontend.json";
constexpr char kCallLog[] = "/var/log/varnel/fake-keeperd.calls";
constexpr char kRoleMap[] = "/var/db/varnel/frontend-role-map.json";

class FrontendProgram : public KeeperdLabTest {
 protected:
  void StartFrontendLab() {
    ASSERT_NO_FATAL_FAILURE(StartLab({"comb1"}));
    std::string err;
    const std::string bin = detail::Env("VARNEL_BINARY_DIR");
    ASSERT_TRUE(lab_->InstallProgram("comb1", kFrontend, bin + "/cmd/frontend/frontend", &err)) << err;
    ASSERT_TRUE(lab_->InstallProgram("comb1", kFake, bin + "/tests/e2e/fake-keeperd", &err)) << err;
  }
  void Config(const std::string& text) { ASSERT_TRUE(lab_->WriteFile("comb1", kFrontendConfig, text, "0600")); }
  RunResult Frontend(std::vector<std::string> args = {}) {
    args.insert(args.begin(), kFrontend);
    return lab_->Exec("comb1", args, "", {}, 90s);
  }
  std::unique_ptr<Daemon> Fake(const std::string& script) {
    ([&] { ASSERT_TRUE(lab_->WriteFile("comb1", "/var/tmp/fake.script", script)); })();
    auto d = lab_->Spawn("comb1", {kFake, "-listen", "127.0.0.1:17700", "-script", "/var/tmp/fake.script",
                                   "-calllog", kCallLog});
    std::string err;
    EXPECT_TRUE(lab_->WaitPort("comb1", 17700, 30s, &err)) << err << d->Log();
    return d;
  }
  // Waits (60 s at most) until the log holds text.
  static bool WaitLog(const Daemon& d, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (d.Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Get(const std::string& url) {
    auto r = lab_->Exec("comb1", {Python(), "-c",
                                  "import sys, urllib.error, urllib.request\n"
                                  "try: print(urllib.request.urlopen(sys.argv[1], timeout=30).status)\n"
                                  "except urllib.error.HTTPError as e: print(e.code)\n",
                                  url});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out + r.err;
  }
  // The authorization values of the fake's Status calls since the log was last cut.
  std::vector<std::string> StatusAuth() {
    std::vector<std::string> out;
    std::istringstream in(lab_->ReadFile("comb1", kCallLog));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("Status\t")) continue;
      auto at = line.find("authorization=");
      out.push_back(at == std::string::npos ? "" : line.substr(at + 14, line.find(',', at) - at - 14));
    }
    return out;
  }
  // One request from inside the Comb, answered as "curl -si" prints it.
  std::string Http(const std::string& method, const std::string& path, const std::string& data = "",
                   const std::string& cookie = "") {
    std::vector<std::string> argv = {Python(), Script("http_request.py"), method, "http://127.0.0.1:8080" + path};
    if (!cookie.empty()) argv.insert(argv.end(), {"-H", "Cookie: " + cookie});
    if (!data.empty() || method == "POST") {
      argv.insert(argv.end(), {"-H", "Content-Type: application/x-www-form-urlencoded", "--data", data});
    }
    auto r = lab_->Exec("comb1", argv, "", {}, 90s);
    return r.out + r.err;
  }
  std::string Login(const std::string& user, const std::string& password) {
    return Http("POST", "/login", "username=" + user + "&password=" + password);
  }
  // The session cookie a login answer set, "varnel_session=<token>".
  static std::string SessionCookie(const std::string& answer) {
    std::smatch m;
    if (!std::regex_search(answer, m, std::regex("Set-Cookie: (varnel_session=[A-Za-z0-9_-]{43});"))) return "";
    return m[1];
  }
  int AuthCalls() {
    std::istringstream in(lab_->ReadFile("comb1", kCallLog));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with("AuthenticatePassword\t");
    return n;
  }
  // A shell of the Comb's own: the host's accounts and the given lines.
  void Accounts(const std::string& lines) {
    std::ifstream host("/etc/passwd");
    std::stringstream all;
    all << host.rdbuf() << lines;
    ASSERT_TRUE(lab_->WriteFile("comb1", "/etc/passwd", all.str()));
  }
  // A two-Comb Colony of real tallyds and keeperds (peer TLS off) with the front end serving on
  // comb1's 127.0.0.1:8080 in front of comb1's keeperd.
  void StartColonyFrontend(std::unique_ptr<Daemon>& fe) {
    ASSERT_NO_FATAL_FAILURE(StartLab({"comb1", "comb2"}));
    std::string err;
    ASSERT_TRUE(lab_->InstallProgram("comb1", kFrontend, detail::Env("VARNEL_BINARY_DIR") + "/cmd/frontend/frontend",
                                     &err))
        << err;
    ASSERT_NO_FATAL_FAILURE(StartTallydColony({"comb1", "comb2"}));
    for (const char* c : {"comb1", "comb2"}) ConfigureKeeperd(c, {{"peer_tls", false}});
    k1_ = StartKeeperd("comb1");
    k2_ = StartKeeperd("comb2");
    AwaitCall("comb1", "", "Status", json::object(), [](const json& r) {
      return r["response"].value("raft_reachable", false) && r["response"]["members"].size() == 2;
    });
    Config(R"({"manager_addr": ")" + RPCAddr("comb1") + R"(", "peer_tls": false})");
    fe = lab_->Spawn("comb1", {kFrontend});
    ASSERT_TRUE(WaitLog(*fe, "listening on")) << fe->Log();
    ASSERT_TRUE(lab_->WaitPort("comb1", 8080, 30s, &err)) << err;
  }
  // A full page answered with the shell: 200, or 501 for a page whose content is not there yet.
  static bool Shell(const std::string& code) { return code == "200" || code == "501"; }
  static bool EndsWith(const std::string& s, const std::string& tail) {
    std::string t = s;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t.ends_with(tail);
  }
};

// Start-up refusals: one line each, exit 1 (2 for the command line), nothing dialled.
TEST_F(FrontendProgram, RefusesBadInputBeforeDialling) {
  ASSERT_NO_FATAL_FAILURE(StartFrontendLab());
  auto fake = Fake("Status answer pam_configured: false\n");

  Config("{not json");
  auto version = Frontend({"-version"});
  EXPECT_EQ(version.exit, 0) << version.err;
  std::string first = version.out.substr(0, version.out.find('\n'));
  EXPECT_NE(first.find("frontend"), std::string::npos) << first;
  EXPECT_NE(first.find("build="), std::string::npos) << first;

  auto flag = Frontend({"-no-such-flag"});
  EXPECT_EQ(flag.exit, 2);
  EXPECT_NE(flag.err.find("Usage"), std::string::npos) << flag.err;

  struct Case {
    std::string config, tail;
  };
  std::vector<Case> cases = {
      {"{not json", "frontend: reading /usr/local/etc/varnel/frontend.json: frontendconfig: parsing "},
      {R"({"http_addr": "127.0.0.1:8080", "http_addr": "127.0.0.1:9090"})", "frontend: reading "},
      {R"({"tls_key": "/k"})", "frontend: both tls_cert and tls_key must be set together"},
      {R"({"api_proxy_enabled": true})",
       "frontend: api_proxy_enabled requires tls_cert and tls_key; bearer keys must not cross the network over plain "
       "HTTP"},
      {R"({"api_proxy_enabled": true, "tls_cert": "/c", "tls_key": "/k"})",
       "frontend: api_proxy_enabled requires manager_api_key so keeperd API-key authentication is enabled"},
      {R"({"manager_addr": "0.0.0.0:17700"})", "frontend: dialing keeperd at 0.0.0.0:17700: "},
      {R"({"manager_tls": true, "manager_tls_ca": "/usr/local/etc/varnel/frontend.json"})",
       "frontend: tlsdial: no valid certificates found in /usr/local/etc/varnel/frontend.json"},
      {R"({"peer_tls_ca": "/nonexistent/peer-ca.pem"})", "frontend: reading peer CA file /nonexistent/peer-ca.pem: "},
  };
  for (const auto& c : cases) {
    Config(c.config);
    auto r = Frontend();
    EXPECT_EQ(r.exit, 1) << c.config << "\n" << r.err;
    EXPECT_NE(r.err.find(c.tail), std::string::npos) << c.config << "\n" << r.err;
    EXPECT_EQ(r.err.find("listening on"), std::string::npos) << r.err;
  }
  // Only the peer CA case reaches keeperd (its login probe); the others stopped before any call.
  EXPECT_EQ(StatusAuth().size(), 1u);
}

// A normal start: the line the build gate reads, the live key on every call, a quiet stop.
TEST_F(FrontendProgram, ServesWithTheLiveKeyAndStopsQuietly) {
  ASSERT_NO_FATAL_FAILURE(StartFrontendLab());
  auto fake = Fake("Status answer manager_node_id: \"comb1\" raft_reachable: true pam_configured: false\n"
                   "HostStats answer node_id: \"comb1\"\n");
  Config(R"({"manager_api_key": "key-one"})");
  auto fe = lab_->Spawn("comb1", {kFrontend});
  ASSERT_TRUE(WaitLog(*fe, "listening on")) << fe->Log();
  std::string log = fe->Log();
  EXPECT_NE(log.find("frontend: no login configured (set pam_service in keeperd's own config to require one)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("frontend: build="), std::string::npos) << log;
  EXPECT_NE(log.find(" listening on 127.0.0.1:8080 (manager-addr=127.0.0.1:17700, manager-tls=false, tls=false)"),
            std::string::npos)
      << log;
  std::string err;
  ASSERT_TRUE(lab_->WaitPort("comb1", 8080, 30s, &err)) << err;
  EXPECT_TRUE(Shell(Get("http://127.0.0.1:8080/")));
  ASSERT_FALSE(StatusAuth().empty());
  EXPECT_EQ(StatusAuth().back(), "Bearer key-one");

  // Each change shows on the calls within about a second: a new key, no key (no header at all),
  // and a broken file keeps the last good key.
  auto awaitAuth = [&](const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      Get("http://127.0.0.1:8080/");
      if (StatusAuth().back() == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  auto changed = std::chrono::steady_clock::now();
  Config(R"({"manager_api_key": "key-two"})");
  EXPECT_TRUE(awaitAuth("Bearer key-two"));
  // The key is read again a second after the last read; what the bound leaves beyond that is for
  // the page requests of a busy machine (the unit test pins the second itself).
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 10s);
  Config(R"({})");
  EXPECT_TRUE(awaitAuth(""));
  Config(R"({"manager_api_key": "key-three"})");
  EXPECT_TRUE(awaitAuth("Bearer key-three"));
  Config(R"({"manager_api_key": "broken")");
  std::this_thread::sleep_for(1500ms);
  Get("http://127.0.0.1:8080/");
  EXPECT_EQ(StatusAuth().back(), "Bearer key-three");

  // The refresh task asked keeperd at start as well as the pages did; SIGTERM ends it all with 0.
  std::string before = fe->Log();
  EXPECT_EQ(fe->Stop(), 0);
  EXPECT_EQ(fe->Log(), before);
}

// No keeperd: two warnings, then the login probe gives up; a port that accepts and never answers
// ends start-up too, each probe try ending after 5 s.
TEST_F(FrontendProgram, EndsWithoutAnAnsweringKeeperd) {
  ASSERT_NO_FATAL_FAILURE(StartFrontendLab());
  Config("{}");
  auto absent = Frontend();
  EXPECT_EQ(absent.exit, 1);
  EXPECT_NE(absent.err.find("frontend: WARNING: "), std::string::npos) << absent.err;
  EXPECT_NE(absent.err.find("frontend: WARNING: starting in a DEGRADED state"), std::string::npos) << absent.err;
  EXPECT_NE(absent.err.find("frontend: checking keeperd login configuration after 5 attempts: "), std::string::npos)
      << absent.err;

  auto silent = lab_->Spawn("comb1", {Python(), "-c",
                                      "import socket, time\n"
                                      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                      "s.bind(('127.0.0.1', 17700)); s.listen(64)\n"
                                      "held = []\n"
                                      "while True: held.append(s.accept())\n"});
  std::string err;
  ASSERT_TRUE(lab_->WaitPort("comb1", 17700, 30s, &err)) << err;
  auto start = std::chrono::steady_clock::now();
  auto r = Frontend();
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 45s);
  EXPECT_NE(r.err.find("frontend: checking keeperd login configuration after 5 attempts: "), std::string::npos)
      << r.err;
}

// Against the real keeperd, plaintext then TLS: the start, both mismatches, an untrusted
// certificate with the names it serves.
TEST_F(FrontendProgram, LinksToTheRealKeeperd) {
  ASSERT_NO_FATAL_FAILURE(StartFrontendLab());
  std::string err;
  const std::string bin = detail::Env("VARNEL_BINARY_DIR");
  Configure("comb1");
  t1_ = Start("comb1");
  ConfigureKeeperd("comb1", {{"peer_tls", false}});
  k1_ = StartKeeperd("comb1");
  const std::string addr = RPCAddr("comb1");

  Config(R"({"manager_addr": ")" + addr + R"("})");
  auto fe = lab_->Spawn("comb1", {kFrontend});
  ASSERT_TRUE(WaitLog(*fe, "listening on")) << fe->Log();
  EXPECT_NE(fe->Log().find("(manager-addr=" + addr + ", manager-tls=false, tls=false)"), std::string::npos)
      << fe->Log();
  EXPECT_EQ(fe->Log().find("WARNING"), std::string::npos) << fe->Log();
  ASSERT_TRUE(lab_->WaitPort("comb1", 8080, 30s, &err)) << err;
  EXPECT_TRUE(Shell(Get("http://127.0.0.1:8080/")));
  EXPECT_EQ(fe->Stop(), 0);

  Config(R"({"manager_addr": ")" + addr + R"(", "manager_tls": true})");
  auto mismatch = Frontend();
  EXPECT_EQ(mismatch.exit, 1);
  EXPECT_TRUE(EndsWith(mismatch.err, "and restart frontend")) << mismatch.err;

  // keeperd again, now serving TLS with a certificate for "comb1" only.
  k1_->Stop();
  MakeCertificates();
  ConfigureKeeperd("comb1", TLSSettings());
  k1_ = StartKeeperd("comb1");
  Config(R"({"manager_addr": ")" + addr + R"("})");
  auto plain = Frontend();
  EXPECT_EQ(plain.exit, 1);
  EXPECT_TRUE(EndsWith(plain.err, "and restart frontend")) << plain.err;

  Config(R"({"manager_addr": ")" + addr + R"(", "manager_tls": true, "manager_tls_ca": ")" + kOtherCA +
         R"(", "manager_tls_server_name": "comb1"})");
  auto untrusted = Frontend();
  EXPECT_EQ(untrusted.exit, 1);
  EXPECT_NE(untrusted.err.find("its certificate does not verify"), std::string::npos) << untrusted.err;

  Config(R"({"manager_addr": ")" + addr + R"(", "manager_tls": true, "manager_tls_ca": ")" + kColonyCA + R"("})");
  auto otherName = Frontend();
  EXPECT_EQ(otherName.exit, 1) << "the certificate names comb1, not " << addr;
  EXPECT_NE(otherName.err.find("comb1"), std::string::npos) << otherName.err;

  Config(R"({"manager_addr": ")" + addr + R"(", "manager_tls": true, "manager_tls_ca": ")" + kColonyCA +
         R"(", "manager_tls_server_name": "comb1"})");
  auto tls = lab_->Spawn("comb1", {kFrontend});
  ASSERT_TRUE(WaitLog(*tls, "listening on")) << tls->Log();
  EXPECT_NE(tls->Log().find("manager-tls=true, tls=false)"), std::string::npos) << tls->Log();
  EXPECT_EQ(tls->Stop(), 0);
}

// The front end's own lockout in front of keeperd: the sixth try of a locked account, with the
// right password, never reaches keeperd. Start-up refuses a role map it cannot read and a proxy it
// cannot build.
TEST_F(FrontendProgram, LocksOutBeforeKeeperdAndRefusesBadFilesAtStart) {
  ASSERT_NO_FATAL_FAILURE(StartFrontendLab());
  auto fake = Fake("Status answer pam_configured: true raft_reachable: true\nAuthenticatePassword answer ok: false\n");
  Config("{}");
  for (const auto& [text, tail] : std::vector<std::pair<std::string, std::string>>{
           {"", "frontend: loading persisted role map: loginconfig: parsing /var/db/varnel/frontend-role-map.json: "},
           {R"({"role_map": {"a": "admin", "a": "viewer"}})",
            "frontend: loading persisted role map: loginconfig: parsing /var/db/varnel/frontend-role-map.json: "
            "duplicate key \"a\""}}) {
    ASSERT_TRUE(lab_->WriteFile("comb1", kRoleMap, text, "0600"));
    auto r = Frontend();
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find(tail), std::string::npos) << r.err;
  }
  ASSERT_TRUE(lab_->WriteFile("comb1", kRoleMap, R"({"role_map": {"alice": "admin"}})", "0600"));
  ASSERT_TRUE(lab_->WriteFile("comb1", "/usr/local/etc/varnel/ferryd.json", R"({"tls_cert": "/c.pem"})"));
  Config(R"({"api_proxy_enabled": true, "tls_cert": "/c.pem", "tls_key": "/k.pem", "manager_api_key": "k"})");
  auto proxy = Frontend();
  EXPECT_EQ(proxy.exit, 1);
  EXPECT_NE(proxy.err.find("frontend: creating the ferryd API proxy: reading ferryd config "
                           "/usr/local/etc/varnel/ferryd.json: ferrydconfig: tls_cert and tls_key must be set together"),
            std::string::npos)
      << proxy.err;

  Config("{}");
  auto fe = lab_->Spawn("comb1", {kFrontend});
  ASSERT_TRUE(WaitLog(*fe, "listening on")) << fe->Log();
  EXPECT_NE(fe->Log().find("frontend: login enabled (keeperd reports PAM configured, 1 role-mapped user(s))"),
            std::string::npos)
      << fe->Log();
  std::string err;
  ASSERT_TRUE(lab_->WaitPort("comb1", 8080, 30s, &err)) << err;
  for (int i = 0; i < 5; ++i) EXPECT_NE(Login("bob", "wrong").find("invalid username or password"), std::string::npos);
  auto locked = Login("bob", "right");
  EXPECT_TRUE(std::regex_search(locked, std::regex("too many failed attempts for this account - try again in "
                                                   "(15m0s|14m5[0-9]s)")))
      << locked;
  EXPECT_EQ(AuthCalls(), 5);
  EXPECT_EQ(fe->Stop(), 0);
}

// The real keeperd checking passwords with PAM (pam_wrapper and pam_matrix): the first login
// becomes the admin, the users panel grants roles and sets a host password through pw, and the
// host's superuser and passwords that pw would cut are refused before pw runs.
TEST_F(FrontendProgram, LogsInThroughThePAMOfTheRealKeeperd) {
  if (auto missing = PamWrapperMissing(); !missing.empty()) GTEST_SKIP() << missing;
  ASSERT_NO_FATAL_FAILURE(StartFrontendLab());
  Configure("comb1");
  t1_ = Start("comb1");
  std::string pam_err;
  auto pam = InstallPamMatrix(*lab_, "comb1", "varnel-test",
                              "alice:alice-password:varnel-test\nbob:bob-password:varnel-test\n"
                              "carol:carol-password:varnel-test\n",
                              &pam_err);
  ASSERT_FALSE(pam.empty()) << pam_err;
  ASSERT_NO_FATAL_FAILURE(Accounts("alice:*:1001:1001:Alice:/home/alice:/bin/sh\n"
                                   "carol:*:1003:1003:Carol:/home/carol:/bin/sh\n"
                                   "toor:*:0:0:Bourne-again Superuser:/root:/bin/sh\n"));
  // keeperd takes passwords only over TLS.
  MakeCertificates();
  json settings = TLSSettings();
  settings["peer_tls"] = false;
  settings["pam_service"] = "varnel-test";
  ConfigureKeeperd("comb1", settings);
  k1_ = StartKeeperd("comb1", pam, {.own_tmp = true});
  Config(R"({"manager_addr": ")" + RPCAddr("comb1") + R"(", "manager_tls": true, "manager_tls_ca": ")" + kColonyCA +
         R"(", "manager_tls_server_name": "comb1"})");
  auto fe = lab_->Spawn("comb1", {kFrontend});
  ASSERT_TRUE(WaitLog(*fe, "listening on")) << fe->Log();
  EXPECT_NE(fe->Log().find("frontend: login enabled (keeperd reports PAM configured), no accounts yet - the first "
                           "successful login becomes Admin"),
            std::string::npos)
      << fe->Log();
  std::string err;
  ASSERT_TRUE(lab_->WaitPort("comb1", 8080, 30s, &err)) << err;

  EXPECT_NE(Http("GET", "/login").find("the first successful login here becomes Admin"), std::string::npos);
  EXPECT_NE(Login("alice", "wrong").find("invalid username or password"), std::string::npos);
  auto in = Login("alice", "alice-password");
  ASSERT_NE(in.find("HTTP/1.1 302"), std::string::npos) << in;
  EXPECT_NE(in.find("Location: /\r\n"), std::string::npos) << in;
  const std::string admin = SessionCookie(in);
  ASSERT_FALSE(admin.empty()) << in;
  EXPECT_EQ(lab_->ReadFile("comb1", kRoleMap), "{\n  \"role_map\": {\n    \"alice\": \"admin\"\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(lab_->HostPath("comb1", kRoleMap).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_NE(Login("bob", "bob-password").find("no Varnel role is assigned to this account - contact an administrator"),
            std::string::npos);

  // The panel: roles granted, the last admin kept, a password set through pw.
  EXPECT_NE(Http("POST", "/users", "username=carol&role=viewer", admin).find("added with role viewer"),
            std::string::npos);
  EXPECT_NE(Http("POST", "/users", "username=toor&role=viewer", admin).find("added with role viewer"),
            std::string::npos);
  const std::string before = lab_->ReadFile("comb1", kRoleMap);
  EXPECT_NE(Http("DELETE", "/users/alice", "", admin).find("refusing to leave the role map with no admin account"),
            std::string::npos);
  EXPECT_EQ(lab_->ReadFile("comb1", kRoleMap), before);
  auto users = Http("GET", "/users", "", admin);
  EXPECT_NE(users.find(">carol<"), std::string::npos) << users;

  auto pwCalls = [&] { return lab_->Commands("comb1", "pw"); };
  const std::string set = "current_password=alice-password&new_password=carol-new-pass&confirm_password=carol-new-pass";
  auto changed = Http("POST", "/users/carol/password", set, admin);
  EXPECT_NE(changed.find("password for &quot;carol&quot; changed successfully"), std::string::npos) << changed;
  auto calls = pwCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"pw", "usermod", "carol", "-h", "0"}));
  core::Sha256 digest;
  digest.Update("carol-new-pass\n");
  EXPECT_EQ(calls[0].stdin_sha256, digest.HexDigest());
  EXPECT_EQ(calls[0].exit, 0);

  auto root = Http("POST", "/users/toor/password", set, admin);
  EXPECT_NE(root.find("refusing to set the password of &quot;toor&quot;: it is a uid 0 account - change it from a root "
                      "shell on the Comb"),
            std::string::npos)
      << root;
  auto cut = Http("POST", "/users/carol/password",
                  "current_password=alice-password&new_password=first%0Asecond&confirm_password=first%0Asecond", admin);
  EXPECT_NE(cut.find("new password must not contain line breaks or NUL characters"), std::string::npos) << cut;
  EXPECT_EQ(pwCalls().size(), 1u) << "neither refusal ran pw";

  // Logout ends the session on the server, not only in the browser.
  auto out = Http("POST", "/logout", "", admin);
  EXPECT_NE(out.find("Location: /login\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Set-Cookie: varnel_session=; Path=/; Max-Age=0\r\n"), std::string::npos) << out;
  EXPECT_NE(Http("GET", "/users", "", admin).find("Location: /login"), std::string::npos);
  EXPECT_EQ(fe->Stop(), 0);
}


// The member-host refresh runs at once and then every 30 s against a two-Comb Colony: quiet while
// keeperd reads its Raft members, one line per pass once this Comb's tallyd is gone.
TEST_F(FrontendProgram, RefreshesMemberHostsOfAColony) {
  std::unique_ptr<Daemon> fe;
  ASSERT_NO_FATAL_FAILURE(StartColonyFrontend(fe));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(fe->Log().find("peer host refresh"), std::string::npos) << fe->Log();

  t1_->Stop();
  EXPECT_TRUE(WaitLog(*fe, "frontend: peer host refresh: ")) << fe->Log();
  EXPECT_EQ(fe->Stop(), 0);
}

// The images page and the packages page of a two-Comb Colony with the real tallyd and keeperd:
// uploads through the page land in this Comb's store and only there, keeperd's refusals reach the
// panel, and another Comb's packages come through the peer client while a stranger's id is never
// dialled.
TEST_F(FrontendProgram, ImagesAndPackagesOfATwoCombColony) {
  std::unique_ptr<Daemon> fe;
  ASSERT_NO_FATAL_FAILURE(StartColonyFrontend(fe));

  auto upload = [&](std::vector<std::string> specs) {
    specs.insert(specs.begin(), {Python(), Script("frontend_upload.py"), "http://127.0.0.1:8080/isos"});
    auto r = lab_->Exec("comb1", specs, "", {}, 180s);
    EXPECT_EQ(r.err, "");
    return json::parse(r.out.empty() ? "[]" : r.out);
  };
  auto fetch = [&](const std::string& path) {
    auto r = lab_->Exec("comb1", {Python(), "-c",
                                  "import sys, urllib.error, urllib.request\n"
                                  "try:\n"
                                  "  r = urllib.request.urlopen(sys.argv[1], timeout=60)\n"
                                  "  print(r.status); print(r.read().decode())\n"
                                  "except urllib.error.HTTPError as e: print(e.code); print(e.read().decode())\n",
                                  "http://127.0.0.1:8080" + path});
    return r.out;
  };

  // 10 MiB sent as "dir/img.raw" with its digest.
  json one = upload({"dir/img.raw:10485760:right"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].value("status", 0), 200);
  EXPECT_NE(one[0].value("body", "").find("Uploaded img.raw successfully."), std::string::npos) << one.dump();
  json listed = Call("comb1", "", "ListISOs");
  ASSERT_EQ(listed["response"]["isos"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["response"]["isos"][0].value("name", ""), "img.raw");
  EXPECT_EQ(listed["response"]["isos"][0].value("sha256", ""), one[0].value("sha256", ""));
  EXPECT_EQ(Call("comb2", "", "ListISOs")["response"].value("isos", json::array()).size(), 0u);
  std::string page = fetch("/images");
  EXPECT_EQ(page.rfind("200\n", 0), 0u) << page;
  EXPECT_NE(page.find("missing on comb2"), std::string::npos) << page;

  // keeperd's own refusals reach the panel and nothing is stored.
  json wrong = upload({"bad.raw:65536:wrong"});
  EXPECT_NE(wrong[0].value("body", "").find("isostore: sha256 mismatch: got "), std::string::npos) << wrong.dump();
  json three = upload({"p1.raw:8388608:right:slow", "p2.raw:8388608:right:slow", "p3.raw:8388608:right:slow"});
  int limited = 0;
  for (const auto& r : three) limited += r.value("body", "").find("too many concurrent ISO uploads") != std::string::npos;
  EXPECT_EQ(limited, 1) << three.dump();
  std::set<std::string> names;
  json stored = AwaitCall("comb1", "", "ListISOs", json::object(), [](const json& r) { return r.value("code", "") == "OK"; });
  for (const auto& i : stored["response"]["isos"]) names.insert(i.value("name", ""));
  EXPECT_EQ(names.count("bad.raw"), 0u);
  EXPECT_EQ(names.size(), 3u) << stored.dump();

  // comb2's packages through the peer client; a stranger's id is refused before any dial.
  std::string packages = fetch("/host/comb2/packages");
  EXPECT_EQ(packages.rfind("200\n", 0), 0u) << packages;
  EXPECT_NE(packages.find("Host packages"), std::string::npos) << packages;
  EXPECT_EQ(packages.find("could not reach comb2"), std::string::npos) << packages;
  EXPECT_EQ(packages.find("refusing to present another Comb"), std::string::npos) << packages;
  std::string stranger = fetch("/host/stranger/packages");
  EXPECT_EQ(stranger, "404\n404 page not found\n\n");
  EXPECT_EQ(fe->Stop(), 0);
}

}  // namespace
}  // namespace varnel::e2e
