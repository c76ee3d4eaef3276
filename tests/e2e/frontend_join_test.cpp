// A Comb joined to a Colony from the browser: comb1 leads comb2, each member with a front end of its
// own calling its keeperd with its own Admin key; comb3 runs a standalone Raft state. The window is
// opened on comb1's Machine page, comb3 is converted toward comb1 from its own Machine page, the
// introduction is verified on comb1 with the values read off comb3, and the two approvals go
// through comb1's and comb2's front ends. comb1's join ledger follows each stage.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "internal/apikey/apikey.h"
#include "tests/e2e/frontend_lab.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kK1 = std::string(apikey::kPrefix) + "joinfe1-joinfe1-joinfe1-joinfe1-joinfe1-joinfe";
const std::string kK2 = std::string(apikey::kPrefix) + "joinfe2-joinfe2-joinfe2-joinfe2-joinfe2-joinfe";
const std::string kPeer = std::string(apikey::kPrefix) + "joinpeer-joinpeer-joinpeer-joinpeer-joinpeer-j";
constexpr char kToken[] = "guardrail-token-0123456789abcdef";
constexpr char kTokenFile[] = "/usr/local/etc/varnel/restart-guardrail-token";
constexpr char kStore[] = "/usr/local/etc/varnel/join-authorizations.json";

class FrontendJoin : public FrontendLabTest {
 protected:
  void StartCombs() {
    StartLab({"comb1", "comb2", "comb3"});
    MakeCertificates();
    StartTallydColony({"comb1", "comb2"});
    Configure("comb3");
    lab_->DefineService("comb3", {.name = "varnel_tallyd", .command = kTallyd, .output = "/var/log/tallyd.log"});
    auto started = lab_->Shell("comb3", "sysrc varnel_tallyd_enable=YES >/dev/null && service varnel_tallyd start");
    ASSERT_TRUE(started.ok()) << started.error << started.out << started.err;
    std::string err;
    ASSERT_TRUE(lab_->WaitSocket("comb3", kSocket, 30s, &err)) << err;
    Await("comb3", [](const json& s) { return s.value("is_leader", false); });
    for (const char* c : {"comb1", "comb2", "comb3"})
      ASSERT_TRUE(lab_->WriteFile(c, kTokenFile, std::string(kToken) + "\n", "0600"));
    json settings = TLSSettings();
    settings["peer_api_key"] = kPeer;
    ConfigureKeeperd("comb1", settings);
    ConfigureKeeperd("comb2", settings);
    settings["known_peer_addresses"] = RPCAddr("comb1");
    ConfigureKeeperd("comb3", settings);
    k1_ = StartKeeperd("comb1");
    k2_ = StartKeeperd("comb2");
    k3_ = StartKeeperd("comb3");
    AddKey("comb1", "key-k1", kK1, "admin");
    AddKey("comb1", "key-k2", kK2, "admin");
    AddKey("comb1", "key-peer", kPeer, "operator");
    for (const char* c : {"comb2", "comb1"}) {
      json peer = {{"node_id", c},
                   {"comb_name", c},
                   {"cert_pem", detail::ReadAll(pki_ + "/" + std::string(c) + ".pem")},
                   {"ca_pem", detail::ReadAll(pki_ + "/ca.pem")},
                   {"pinned_at_unix", std::to_string(::time(nullptr))}};
      json pinned = C("comb1", kK1, "PinPeerCertificate", {{"peer", peer}});
      ASSERT_EQ(pinned["response"].value("error", ""), "") << pinned.dump();
    }
  }
  // The front end of comb over TLS to its own keeperd, calling it with key ("" for none).
  std::unique_ptr<Daemon> StartJoinFrontend(const std::string& comb, const std::string& key) {
    std::string err;
    EXPECT_TRUE(lab_->InstallProgram(comb, kLabFrontendBin,
                                     detail::Env("VARNEL_BINARY_DIR") + "/cmd/frontend/frontend", &err))
        << err;
    json fe = {{"manager_addr", RPCAddr(comb)},
               {"manager_tls", true},
               {"manager_tls_ca", kColonyCA},
               {"manager_tls_server_name", comb},
               {"peer_tls", true},
               {"peer_tls_ca", kColonyCA}};
    if (!key.empty()) fe["manager_api_key"] = key;
    EXPECT_TRUE(lab_->WriteFile(comb, kLabFrontendJSON, fe.dump(), "0600"));
    auto d = lab_->Spawn(comb, {kLabFrontendBin});
    EXPECT_TRUE(lab_->WaitPort(comb, 8080, 60s, &err)) << err << d->Log();
    return d;
  }
  // One form post from inside the Comb, redirects not followed: "<status> <Location>".
  std::string Post(const std::string& comb, const std::string& path, const std::string& body) {
    auto r = lab_->Exec(comb, {Python(), "-c",
                               "import sys, http.client\n"
                               "c = http.client.HTTPConnection('127.0.0.1', 8080, timeout=150)\n"
                               "c.request('POST', sys.argv[1], body=sys.argv[2], headers={'Content-Type': "
                               "'application/x-www-form-urlencoded'})\n"
                               "r = c.getresponse(); print(r.status, r.getheader('Location') or '')\n",
                               path, body},
                        "", {}, 180s);
    std::string out = r.out + r.err;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string Fingerprint(const std::string& comb) {
    const std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in " + pki_ + "/" + comb + ".pem";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[256] = {};
    std::string out = p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr ? buf : "";
    if (p != nullptr) ::pclose(p);
    const size_t eq = out.find('=');
    out = eq == std::string::npos ? "" : out.substr(eq + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "SHA256:" + out;
  }
  // A full-page screenshot of a page of comb's front end, taken inside the Comb's network.
  void Screenshot(const std::string& comb, const std::string& path, const std::string& name) {
    const char* wanted = std::getenv("VARNEL_SCREENSHOT_DIR");
    const std::string shots = (wanted ? wanted : detail::Env("VARNEL_BINARY_DIR") + "/screenshots") + "/join";
    std::filesystem::create_directories(shots);
    auto r = detail::Capture({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(lab_->InitPid(comb)) + "/ns/net",
                              "node", Script("frontend_screenshot.js"), "http://127.0.0.1:8080" + path, shots, "",
                              name},
                             "", 180s);
    EXPECT_EQ(r.exit, 0) << r.out << r.err << r.error;
    EXPECT_NE(r.out.find("no-horizontal-scroll 1280"), std::string::npos) << r.out;
  }
  std::unique_ptr<Daemon> fe1_, fe2_, fe3_;
};

TEST_F(FrontendJoin, StandaloneCombJoinsThroughTheBrowser) {
  ASSERT_NO_FATAL_FAILURE(StartCombs());
  fe1_ = StartJoinFrontend("comb1", kK1);
  fe2_ = StartJoinFrontend("comb2", kK2);
  fe3_ = StartJoinFrontend("comb3", "");

  // The window, closed at first, then opened on comb1's Machine page with keeperd's default.
  std::string closed = Get("comb1", "/machine");
  EXPECT_NE(closed.find("action=\"/machine/join-window/open\""), std::string::npos) << closed;
  // The window box lives on the full page; the cluster section page shows the panel without it.
  std::string section = Get("comb1", "/machine/cluster");
  EXPECT_NE(section.find("<h3>Join a Colony</h3>"), std::string::npos) << section;
  EXPECT_EQ(section.find("id=\"join-window\""), std::string::npos) << section;
  Screenshot("comb1", "/machine", "machine-join-closed");
  EXPECT_EQ(Post("comb1", "/machine/join-window/open", "duration_seconds=abc").rfind("200", 0), 0u);
  EXPECT_EQ(Post("comb1", "/machine/join-window/open", "duration_seconds=+"),
            "302 /machine?join_window_notice=Join+window+open+for+15+minutes.+It+closes+on+its+own%3B+close+it+early+"
            "if+the+new+Comb+joins+sooner.");
  std::string machine = Get("comb1", "/machine?join_window_notice=Join+window+open+for+15+minutes.");
  EXPECT_NE(machine.find("<strong class=\"badge ready\">Open.</strong> Closes at "), std::string::npos) << machine;
  EXPECT_NE(machine.find("action=\"/machine/join-window/close\""), std::string::npos);
  std::string ledger = Get("comb1", "/machine/join");
  EXPECT_NE(ledger.find("No join request yet."), std::string::npos) << ledger;
  Screenshot("comb1", "/machine", "machine-join-panel");

  // comb3 reads comb1's advert before it asks, through its own keeperd.
  std::string advert = Get("comb3", "/machine/colony-advert?colony_target_address=" + lab_->Address("comb1"));
  EXPECT_NE(advert.find("Advertised identity"), std::string::npos) << advert;
  Screenshot("comb3", "/machine/colony-advert?colony_target_address=" + lab_->Address("comb1"), "colony-advert");

  // comb3 converted toward comb1 from its own Machine page; the first code comes back on it.
  ASSERT_TRUE(lab_->WriteFile("comb1", kStore,
                              json{{"authorizations",
                                    {{{"id", "auth-c3"},
                                      {"node_id", "comb3"},
                                      {"fingerprint", Fingerprint("comb3")},
                                      {"expires_at_unix", ::time(nullptr) + 900}}}}}
                                  .dump(),
                              "0600"));
  const std::string converted =
      Post("comb3", "/machine/convert-to-joiner",
           "target_keeperd_host=" + lab_->Address("comb1") + "%3A9999&raft_bind_host=" + lab_->Address("comb3") +
               "&confirm_phrase=izo-mhwroqh-lt-mvhkrh");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(converted, m,
                                std::regex("^302 /machine\\?convert_joiner_backup_dir=[^&]+&convert_joiner_request_id="
                                           "(jreq-[0-9a-f]{16})&convert_joiner_request_code=([0-9]{6})$")))
      << converted << k3_->Log();
  const std::string id = m.str(1), code = m.str(2);
  std::string result = Get("comb3", converted.substr(4));
  EXPECT_NE(result.find("Conversion succeeded."), std::string::npos) << result;
  EXPECT_NE(result.find("<code class=\"confirm-code\">" + code + "</code>"), std::string::npos) << result;

  // comb1's ledger anchors on it: the fingerprints only counted until stage one is verified.
  ledger = AwaitPage("comb1", "/machine/join", {id});
  EXPECT_NE(ledger.find("<strong>comb3</strong> at <code>" + Bind("comb3") + "</code>"), std::string::npos) << ledger;
  EXPECT_NE(ledger.find("Waiting for the first code and fingerprints to be pasted into the Stage 1 form below."),
            std::string::npos);
  EXPECT_EQ(ledger.find(Fingerprint("comb3")), std::string::npos);

  // Stage one on comb1 with the values read off comb3; a wrong code first counts as an attempt.
  const std::string fingerprints = "fingerprints=%0D%0A" + Fingerprint("comb3") + "+%0D%0A";
  const std::string wrong = Post("comb1", "/join-requests/" + id + "/verify", "introduction_code=000000&" + fingerprints);
  EXPECT_EQ(wrong.rfind("302 /?join_request_error=", 0), 0u) << wrong;
  EXPECT_EQ(Post("comb1", "/join-requests/" + id + "/verify", "introduction_code=+" + code + "+&" + fingerprints),
            "302 /");
  ledger = AwaitPage("comb1", "/machine/join", {"Done. This Colony verified the introduction."});
  EXPECT_NE(ledger.find("Waiting for the JOINING Comb&#39;s operator to read it."), std::string::npos) << ledger;
  EXPECT_NE(ledger.find("1 of 5 used"), std::string::npos);
  Screenshot("comb1", "/machine/join", "join-ledger");

  // The second PIN, read on comb3 the way its operator's tool reads it.
  json polled = C("comb3", "-", "GetJoinRequestStatus",
                  {{"request_id", id}, {"target_address", RPCAddr("comb1")}, {"introduction_code", code}});
  const std::string pin = polled["response"].value("second_pin", "");
  ASSERT_TRUE(std::regex_match(pin, std::regex("[0-9]{8}"))) << polled.dump();
  EXPECT_EQ(Get("comb1", "/machine/join").find(pin), std::string::npos);
  std::string err;
  ASSERT_TRUE(lab_->WaitSocket("comb3", kSocket, 60s, &err)) << err;
  ASSERT_TRUE(lab_->WaitPort("comb3", 17600, 60s, &err)) << err;

  // Two Admins on two Combs, each through its own front end and key.
  const std::string approve = "second_pin=" + pin + "&confirm_phrase=hqj-bnqby-ssi-pwta";
  const std::string first = Post("comb1", "/join-requests/" + id + "/approve", approve);
  EXPECT_EQ(first.rfind("302 /?join_request_awaiting_second=", 0), 0u) << first << k1_->Log();
  ledger = Get("comb1", "/machine/join");
  EXPECT_NE(ledger.find(id), std::string::npos) << ledger;
  const std::string second = Post("comb2", "/join-requests/" + id + "/approve", approve);
  EXPECT_EQ(second, "302 /") << second << k2_->Log() << k1_->Log();

  // comb3 is a voter of comb1's Colony, and the resolved request drops out of the ledger.
  AwaitCall("comb1", kK1, "Status", json::object(), [](const json& r) {
    for (const auto& member : r["response"]["members"])
      if (member.value("node_id", "") == "comb3" && member.value("suffrage", "") == "Voter") return true;
    return false;
  });
  ledger = AwaitPage("comb1", "/machine/join", {"No join request yet."});
  EXPECT_EQ(ledger.find(id), std::string::npos) << ledger;
}

}  // namespace
}  // namespace varnel::e2e
