// What the keeperd process tests share: a lab whose Combs run the built tallyd and keeperd, and
// the Python ManagerService client run inside a Comb (so that it reaches the Comb's addresses).
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/managerrpc/peer_testing.h"
#include "tests/e2e/tallyd_fixture.h"

namespace varnel::e2e {

inline constexpr char kKeeperd[] = "/usr/local/libexec/varnel/keeperd";
inline constexpr char kKeeperdConfig[] = "/usr/local/etc/varnel/keeperd.json";

class KeeperdLabTest : public TallydLabTest {
 protected:
  void SetUp() override {
    TallydLabTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(managerrpc::testing::GenerateManagerPython(gen_.path()));
  }
  void StartLab(std::vector<std::string> combs) {
    TallydLabTest::StartLab(std::move(combs));
    const std::string built = detail::Env("VARNEL_BINARY_DIR") + "/cmd/keeperd/keeperd";
    std::string err;
    for (const auto& c : lab_->Combs()) ASSERT_TRUE(lab_->InstallProgram(c, kKeeperd, built, &err)) << err;
  }
  std::string RPCAddr(const std::string& comb) const { return lab_->Address(comb) + ":17700"; }
  void ConfigureKeeperd(const std::string& comb, json extra = json::object()) {
    json cfg = {{"node_id", comb}, {"rpc_addr", RPCAddr(comb)}, {"tallyd_token", "tok"}};
    cfg.update(extra);
    ASSERT_TRUE(lab_->WriteFile(comb, kKeeperdConfig, cfg.dump(), "0600"));
  }
  std::unique_ptr<Daemon> StartKeeperd(const std::string& comb, const std::vector<std::string>& env = {}) {
    auto d = lab_->Spawn(comb, {kKeeperd}, env);
    std::string err;
    EXPECT_TRUE(lab_->WaitPort(comb, 17700, std::chrono::seconds(30), &err)) << err << d->Log();
    return d;
  }
  std::string Script(const char* name) const {
    return detail::Env("VARNEL_SOURCE_DIR") + "/tests/e2e/" + name;
  }
  std::string Python() const {
    std::string p = detail::Env("VARNEL_PYTHON");
    return p.empty() ? "/usr/bin/python3" : p;
  }
  // One ManagerService call from inside the Comb: {"code", "details", "response"}.
  // With ca, over TLS verifying server_name (else the address).
  json Call(const std::string& comb, const std::string& auth, const std::string& method, const json& request = {},
            const std::string& ca = "", const std::string& server_name = "") {
    std::vector<std::string> argv = {Python(), Script("manager_client.py"), "call", gen_.path(), RPCAddr(comb), auth,
                                     method, request.is_null() ? "" : request.dump()};
    if (!ca.empty()) argv.push_back(ca);
    if (!server_name.empty()) argv.push_back(server_name);
    auto r = lab_->Exec(comb, argv);
    EXPECT_TRUE(r.ok()) << r.error << r.err;
    return json::parse(r.out.empty() ? "{}" : r.out);
  }
  // A RaftInternal call to the Comb's tallyd.
  json Tallyd(const std::string& comb, const std::string& method, const json& request) {
    auto r = lab_->Exec(comb, {Python(), Script("tallyd_client.py"), gen_.path(), kSocket, "tok", method,
                               request.dump()});
    EXPECT_TRUE(r.ok()) << r.error << r.err;
    return json::parse(r.out.empty() ? "{}" : r.out);
  }
  // Polls tallyd's Status on the Comb until it satisfies the predicate (30 s at most).
  template <class Pred>
  void Await(const std::string& comb, Pred pred) {
    json last;
    for (int i = 0; i < 300; ++i) {
      last = Tallyd(comb, "Status", json::object());
      if (last.value("code", "") == "OK" && pred(last["response"])) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << comb << " never reached the state: " << last.dump();
  }
  static constexpr char kTLSDir[] = "/usr/local/etc/varnel/tls";
  static constexpr char kColonyCA[] = "/usr/local/etc/varnel/test-ca.pem";
  static constexpr char kOtherCA[] = "/usr/local/etc/varnel/other-ca.pem";

  // A Colony CA and another that signed nothing; each Comb's serving pair names only the Comb
  // ("comb1"), not its address, so a peer is verified only through peer_tls_hostname_map.
  void MakeCertificates() {
    pki_ = gen_.path() + "/pki";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
    std::string cmd = "set -e; mkdir -p " + pki_ + "; cd " + pki_ + "; openssl req -x509" + ec +
                      "-subj /CN=colony -keyout ca.key -out ca.pem 2>/dev/null; openssl req -x509" + ec +
                      "-subj /CN=other -keyout other.key -out other.pem 2>/dev/null; ";
    for (const char* c : {"comb1", "comb2"}) {
      const std::string n(c);
      const std::string dir = lab_->HostPath(n, kTLSDir);
      cmd += "echo subjectAltName=DNS:" + n + " > " + n + ".ext; openssl req" + ec + "-subj /CN=" + n + " -keyout " +
             n + ".key -out " + n + ".csr 2>/dev/null; openssl x509 -req -in " + n +
             ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + n + ".ext -out " + n +
             ".pem 2>/dev/null; mkdir -p " + dir + "; cp " + n + ".pem " + dir + "/serving.pem; cp " + n + ".key " +
             dir + "/serving.key; cp ca.pem " + lab_->HostPath(n, kColonyCA) + "; cp other.pem " +
             lab_->HostPath(n, kOtherCA) + "; ";
    }
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::string pki_;  // the certificates MakeCertificates made, outside the Combs

  // Puts an API key of the role into the replicated state; its hash is what tallyd keeps.
  void AddKey(const std::string& comb, const std::string& id, const std::string& raw, const std::string& role);
};

}  // namespace varnel::e2e
