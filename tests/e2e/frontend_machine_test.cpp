// The API keys, provenance, certificates and trust pages of the frontend program on a one-Comb
// Colony with the real tallyd and keeperd: an attestation lands in keeperd's history and shows
// first, the certificates page judges openssl-made files from keeperd's inventory, a stage reaches
// keeperd or is refused by the gate, and the first key becomes this Comb's own credential in both
// configuration files.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

// Runs one end-to-end scenario against the front end of a single-Comb lab. StartComb brings up
// tallyd, keeperd and the front end in that order, and Do sends an HTTP request from inside the
// Comb and splits the answer into a MachinePage. The test body is one sequence over shared state:
// it checks the pages against what keeperd reports and what openssl wrote. Creating the API key
// comes last, since it rewrites both configuration files and restarts the front end; the calls
// before it run without a key.
constexpr char kMachineFrontend[] = "/usr/local/libexec/varnel/frontend";
constexpr char kMachineFrontendJSON[] = "/usr/local/etc/varnel/frontend.json";
constexpr char kOriginDir[] = "/usr/local/etc/varnel/origin";

// status stays 0 when the output does not begin with an HTTP/1.1 status line, so a check for a
// real status fails on it.
struct MachinePage {
  int status = 0;
  std::string head, body;
};

class FrontendMachine : public KeeperdLabTest {
 protected:
  // The lab must exist before a program can be installed in it, and keeperd must report
  // raft_reachable before the front end is started. An ASSERT macro returns only from the function
  // it stands in, so the nested fixture steps, and the test's call to this method, are wrapped in
  // ASSERT_NO_FATAL_FAILURE to stop the caller as well.
  void StartComb() {
    ASSERT_NO_FATAL_FAILURE(StartLab({"comb1"}));
    std::string err;
    ASSERT_TRUE(lab_->InstallProgram("comb1", kMachineFrontend,
                                     detail::Env("VARNEL_BINARY_DIR") + "/cmd/frontend/frontend", &err))
        << err;
    ASSERT_NO_FATAL_FAILURE(StartTallydColony({"comb1"}));
    // uplink is saved here so that the provenance page has a value to show before any event is
    // recorded, and origin_ca_directory is where the test later writes inventory.json.
    ConfigureKeeperd("comb1", {{"peer_tls", false}, {"origin_ca_directory", kOriginDir}, {"uplink", "vtnet0"}});
    k1_ = StartKeeperd("comb1");
    AwaitCall("comb1", "", "Status", json::object(),
              [](const json& r) { return r["response"].value("raft_reachable", false); });
    // No manager_api_key is written: the test later checks that creating the first key fills it
    // in.
    ASSERT_TRUE(lab_->WriteFile("comb1", kMachineFrontendJSON,
                                json{{"manager_addr", RPCAddr("comb1")}, {"peer_tls", false}}.dump(), "0600"));
    fe_ = lab_->Spawn("comb1", {kMachineFrontend});
    ASSERT_TRUE(lab_->WaitPort("comb1", 8080, 60s, &err)) << err << fe_->Log();
  }
  MachinePage Do(const std::string& method, const std::string& path, const std::string& form = "") {
    std::vector<std::string> argv = {Python(), Script("http_request.py"), method, "http://127.0.0.1:8080" + path};
    if (!form.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/x-www-form-urlencoded", "--data", form});
    }
    auto r = lab_->Exec("comb1", argv, "", {}, 120s);
    EXPECT_TRUE(r.ok()) << r.error << " " << r.err;
    MachinePage p;
    // The first blank line ends the headers. Without one, split is npos: substr then puts the
    // whole output in head, and body is set empty instead of being cut at npos + 4.
    size_t split = r.out.find("\r\n\r\n");
    p.head = r.out.substr(0, split);
    p.body = split == std::string::npos ? "" : r.out.substr(split + 4);
    // "HTTP/1.1 " is 9 characters long, so for "HTTP/1.1 303 See Other" the three characters from
    // index 9 are 303.
    if (r.out.rfind("HTTP/1.1 ", 0) == 0) p.status = std::stoi(r.out.substr(9, 3));
    return p;
  }
  // An openssl-made certificate in the Comb: self-signed P-256 for days, or issued by the CA made first.
  void OpenSSL(const std::string& script) {
    // The shell reports one exit status for the whole script, so callers begin with set -e;
    // otherwise a failed openssl command in the middle could go unnoticed.
    auto r = lab_->Shell("comb1", script);
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
  }
  std::unique_ptr<Daemon> fe_;
};

TEST_F(FrontendMachine, ProvenanceCertificatesTrustAndTheFirstKey) {
  ASSERT_NO_FATAL_FAILURE(StartComb());

  // Provenance: the saved value, refusals as plain text, and an attestation that shows first.
  auto page = Do("GET", "/machine/why-is-this-set?field=uplink");
  ASSERT_EQ(page.status, 200) << page.head << page.body;
  EXPECT_NE(page.body.find("<code id=\"provenance-value\">vtnet0</code>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("No provenance event was recorded."), std::string::npos);
  auto bogus = Do("GET", "/machine/why-is-this-set?field=bogus");
  EXPECT_EQ(bogus.status, 404);
  EXPECT_EQ(bogus.body, "404 page not found\n");
  // %20%20 decodes to two spaces: the field is present but blank, and is still refused.
  auto blank = Do("POST", "/machine/why-is-this-set", "field=uplink&change_rationale=%20%20");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, "rationale is required for a retrospective attestation\n");
  EXPECT_NE(blank.head.find("X-Content-Type-Options: nosniff"), std::string::npos) << blank.head;
  auto odd = Do("POST", "/machine/why-is-this-set", "field=uplink&change_origin=guess&change_rationale=x");
  EXPECT_EQ(odd.status, 400);
  EXPECT_EQ(odd.body, "nodeconfig: invalid change origin \"guess\"\n");
  auto attest = Do("POST", "/machine/why-is-this-set",
                   "field=uplink&change_origin=migration&change_rationale=moved+from+the+old+rack&change_evidence=RT-9");
  EXPECT_EQ(attest.status, 303) << attest.head << attest.body;
  EXPECT_NE(attest.head.find("Location: /machine/why-is-this-set?field=uplink"), std::string::npos) << attest.head;
  json cfg = Call("comb1", "", "GetNodeConfig");
  ASSERT_TRUE(cfg["response"].contains("config_changes")) << cfg.dump();
  // The newest change is expected at the end of the list. The reference points into cfg, which
  // must stay alive and unchanged while last is used.
  const json& last = cfg["response"]["config_changes"].back();
  EXPECT_EQ(last.value("field", ""), "uplink");
  EXPECT_TRUE(last.value("attested", false));
  EXPECT_EQ(last.value("origin", ""), "migration");
  page = Do("GET", "/machine/why-is-this-set?field=uplink");
  EXPECT_NE(page.body.find("Retrospective attestation: the origin and rationale were recorded now"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("Latest origin: <strong>migration</strong>"), std::string::npos);
  EXPECT_NE(page.body.find("<span class=\"badge not-applicable\">Retrospective attestation</span>"), std::string::npos);

  // Certificates: keeperd's inventory, each file read by the front end.
  OpenSSL(std::string("set -e; mkdir -p ") + kOriginDir + "; cd " + kOriginDir +
          "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout soon.key -out soon.crt "
          "-days 10 -subj /CN=soon -addext subjectAltName=DNS:soon.comb1.lab 2>/dev/null"
          "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout long.key -out long.crt "
          "-days 200 -subj /CN=long 2>/dev/null"
          "; cat long.key long.crt > keyfirst.pem");
  // Four entries for four outcomes: near expiry, far from expiry, a file whose first PEM block is
  // the key, and a path where no file was made. They all record the same 2030 expiry, so the day
  // counts checked below have to come from the certificates themselves.
  json inventory = json::array();
  for (auto [name, file] : {std::pair{"soon", "soon.crt"}, {"long", "long.crt"}, {"keyfirst", "keyfirst.pem"},
                            {"gone", "gone.crt"}}) {
    inventory.push_back({{"name", name}, {"service", "frontend"}, {"hostnames", {std::string(name) + ".comb1.lab"}},
                         {"id", name}, {"expires_at", "2030-01-01T00:00:00Z"},
                         {"cert_path", std::string(kOriginDir) + "/" + file}, {"key_path", ""},
                         {"updated_at", "2025-01-01T00:00:00Z"}});
  }
  ASSERT_TRUE(lab_->WriteFile("comb1", std::string(kOriginDir) + "/inventory.json", inventory.dump(), "0644"));
  auto certs = Do("GET", "/certificates");
  ASSERT_EQ(certs.status, 200);
  const auto& c = certs.body;
  EXPECT_NE(c.find("<strong>Comb comb1</strong>"), std::string::npos) << c;
  EXPECT_NE(c.find("<span class=\"badge soon\""), std::string::npos) << c;
  // The page is read shortly after openssl ran, so slightly less than 10 days remain and the count
  // of whole days is 9; in the same way 200 gives 199.
  EXPECT_NE(c.find("9 days left"), std::string::npos);
  EXPECT_NE(c.find("<span class=\"badge ok\""), std::string::npos);
  EXPECT_NE(c.find("199 days left"), std::string::npos);
  EXPECT_NE(c.find("first PEM block is &quot;PRIVATE KEY&quot;, not CERTIFICATE"), std::string::npos);
  EXPECT_NE(c.find("reading certificate file: "), std::string::npos);
  EXPECT_NE(c.find("2030-01-01"), std::string::npos);  // the recorded expiry, shown as context only

  // Trust: a CA-issued certificate is refused by the gate before keeperd hears of it; a self-signed
  // one that passes reaches keeperd, which refuses a Comb it has not pinned.
  OpenSSL("set -e; cd /var/tmp"
          "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 30 "
          "-subj /CN=lab-ca 2>/dev/null"
          "; openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
          "-subj /CN=comb1 2>/dev/null"
          "; printf 'subjectAltName=DNS:comb1.lab,IP:127.0.0.1\\n' > ext"
          "; openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -extfile ext "
          "-out leaf.crt 2>/dev/null"
          "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout self.key -out self.crt "
          "-days 30 -subj /CN=comb1 -addext subjectAltName=DNS:comb1.lab,IP:127.0.0.1 2>/dev/null");
  auto trust = Do("GET", "/machine/trust");
  EXPECT_EQ(trust.status, 200);
  EXPECT_NE(trust.body.find("Peer trust"), std::string::npos);
  auto gated = Do("POST", "/machine/trust/transition",
                  "node_id=comb1&action=stage&reason=rotate&certificate_path=/var/tmp/leaf.crt");
  // leaf.crt is in date and carries subject names for comb1, so the refusal checked here rests on
  // its issuer, lab-ca.
  EXPECT_NE(gated.body.find("the incoming certificate does not pass the gate: hostcert: certificate is issued by"),
            std::string::npos)
      << gated.body;
  auto staged = Do("POST", "/machine/trust/transition",
                   "node_id=comb1&action=stage&reason=rotate&certificate_path=/var/tmp/self.crt");
  // An error without the gate's wording tells this refusal apart from the previous one: the
  // certificate got past the gate and the request failed later.
  EXPECT_NE(staged.body.find("id=\"trust-error\""), std::string::npos) << staged.body;
  EXPECT_EQ(staged.body.find("does not pass the gate"), std::string::npos) << staged.body;

  // The first key: shown once, and this Comb's own credential in both files.
  auto keys = Do("GET", "/apikeys");
  EXPECT_NE(keys.body.find("id=\"apikey-first-warning\""), std::string::npos);
  // The name decodes to the word first followed by a b tag, so the page has to show it escaped;
  // the last check looks for the same escaped text in the list.
  auto made = Do("POST", "/apikeys", "name=first+%3Cb%3E&role=admin");
  ASSERT_EQ(made.status, 200);
  size_t at = made.body.find("<code class=\"apikey-raw\">");
  ASSERT_NE(at, std::string::npos) << made.body;
  // Moves from the start of the opening tag to just after it, so the key is the text up to the
  // next closing tag.
  at += std::string("<code class=\"apikey-raw\">").size();
  const std::string key = made.body.substr(at, made.body.find("</code>", at) - at);
  ASSERT_FALSE(key.empty());
  EXPECT_NE(made.body.find("first &lt;b&gt;"), std::string::npos);
  EXPECT_EQ(made.body.find("could not be installed automatically"), std::string::npos) << made.body;
  json keeperd = json::parse(lab_->ReadFile("comb1", kKeeperdConfig), nullptr, false);
  EXPECT_EQ(keeperd.value("peer_api_key", ""), key);
  json frontend = json::parse(lab_->ReadFile("comb1", kMachineFrontendJSON), nullptr, false);
  EXPECT_EQ(frontend.value("manager_api_key", ""), key);
  // This call carries the new key. The nested value is copied into history because the json
  // returned by Call is a temporary that ends with the statement.
  json history = Call("comb1", key, "GetNodeConfig")["response"]["config_changes"];
  bool automation = false;
  for (const auto& h : history) {
    automation = automation || (h.value("field", "") == "peer_api_key" && h.value("origin", "") == "automation" &&
                                h.value("rationale", "").find("auto-provisioned") == 0);
  }
  EXPECT_TRUE(automation) << history.dump();
  bool restarted = false;
  // The restart may come after the response to the form, so the recorded service commands are
  // polled. argv[0] is the program, which puts the service name at 1 and the action at 2; the size
  // check guards both.
  for (Patience p; p.More() && !restarted;) {
    for (const auto& rec : lab_->Commands("comb1", "service"))
      restarted = restarted || (rec.argv.size() >= 3 && rec.argv[1] == "varnel_frontend" && rec.argv[2] == "restart");
    if (!restarted) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(restarted);
  // The front end now calls with the key from its file: the list reads again.
  bool listed = false;
  // The name appears only once the front end can read the list from keeperd again, so the page is
  // polled instead of being checked once.
  for (Patience p; p.More() && !listed;) {
    listed = Do("GET", "/apikeys").body.find("first &lt;b&gt;") != std::string::npos;
    if (!listed) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace varnel::e2e
