// What the keeperd process tests share: a lab whose Combs run the built tallyd and keeperd, and
// the Python ManagerService client run inside a Comb (so that it reaches the Comb's addresses).
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/apikey/apikey.h"
#include "internal/managerrpc/peer_testing.h"
#include "tests/e2e/tallyd_fixture.h"

namespace varnel::e2e {

inline constexpr char kKeeperd[] = "/usr/local/libexec/varnel/keeperd";
inline constexpr char kKeeperdConfig[] = "/usr/local/etc/varnel/keeperd.json";

// A self-signed pair for the Comb's address, written into the Comb; the subject's CN tells pairs apart.
inline void WritePair(Lab& lab, const std::string& comb, const std::string& cn, const std::string& dir) {
  const std::string host_dir = lab.HostPath(comb, dir);
  ASSERT_EQ(std::system(("mkdir -p " + host_dir).c_str()), 0);
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                          cn + " -addext subjectAltName=IP:" + lab.Address(comb) + " -keyout " + host_dir +
                          "/new.key -out " + host_dir + "/new.pem 2>/dev/null && mv " + host_dir + "/new.key " +
                          host_dir + "/serving.key && mv " + host_dir + "/new.pem " + host_dir + "/serving.pem";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class KeeperdLabTest : public TallydLabTest {
 protected:
  void SetUp() override {
    TallydLabTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(managerrpc::testing::GenerateManagerPython(gen_.path()));
    // A Colony kept by another suite is of no use to this one.
    if (Kept& k = Shelf(); !k.key.empty() && k.key.rfind(SuiteName() + "/", 0) != 0) k.Drop();
  }
  void TearDown() override {
    // Only a case that ended cleanly leaves its Colony to the next: a failure may have left it
    // in any state.
    if (share_key_.empty() || HasFailure() || IsSkipped() || !lab_) return;
    Kept& k = Shelf();
    k.Drop();
    k.key = share_key_;
    Shelve(k);
  }

  // Cases of a suite that need no fresh Colony share one, so that its start is paid once: a case
  // calls Reuse(key) before starting its Colony and, when that answers false, starts it as
  // usual. The next case asking for the same key then takes over the lab, its daemons and
  // clients. Each such case works on Cells, networks and names of its own, so that nothing one
  // case leaves behind can make another pass.
  bool Reuse(const std::string& key) {
    Kept& k = Shelf();
    const std::string full = SuiteName() + "/" + key;
    share_key_ = full;
    if (k.key != full || !k.Alive()) {
      k.Drop();  // stopped before this case starts its own
      return false;
    }
    Unshelve(k);
    k.Drop();
    return true;
  }

  // What a shared Colony consists of. The lab is declared first, so it goes last.
  struct Kept {
    std::string key;
    std::unique_ptr<Lab> lab;
    std::unique_ptr<Daemon> t1, t2, t3, k1, k2, k3;
    std::map<std::string, std::unique_ptr<LineClient>> clients;
    std::string clients_lab, pki;
    bool Alive() {
      if (!lab) return false;
      for (auto* d : {&t1, &t2, &t3, &k1, &k2, &k3}) {
        if (*d && !(*d)->Running()) return false;
      }
      return true;
    }
    // Clients and daemons first, the lab last.
    void Drop() {
      clients.clear();
      for (auto* d : {&k3, &k2, &k1, &t3, &t2, &t1}) d->reset();
      lab.reset();
      key.clear();
    }
  };
  // Moves the fixture's Colony into k and back.
  void Shelve(Kept& k) {
    k.clients = std::move(clients_);
    k.clients_lab = clients_lab_;
    k.pki = pki_;
    k.k1 = std::move(k1_), k.k2 = std::move(k2_), k.k3 = std::move(k3_);
    k.t1 = std::move(t1_), k.t2 = std::move(t2_), k.t3 = std::move(t3_);
    k.lab = std::move(lab_);
  }
  void Unshelve(Kept& k) {
    lab_ = std::move(k.lab);
    t1_ = std::move(k.t1), t2_ = std::move(k.t2), t3_ = std::move(k.t3);
    k1_ = std::move(k.k1), k2_ = std::move(k.k2), k3_ = std::move(k.k3);
    pki_ = k.pki;
    clients_lab_ = k.clients_lab;
    clients_ = std::move(k.clients);
  }
  void StartLab(std::vector<std::string> combs, bool netns = true) {
    TallydLabTest::StartLab(std::move(combs), netns);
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
  std::unique_ptr<Daemon> StartKeeperd(const std::string& comb, const std::vector<std::string>& env = {},
                                       const SpawnOptions& opts = {}) {
    auto d = lab_->Spawn(comb, {kKeeperd}, env, opts);
    std::string err;
    EXPECT_TRUE(lab_->WaitPort(comb, 17700, std::chrono::seconds(60), &err)) << err << d->Log();
    return d;
  }
  std::string Script(const char* name) const {
    return detail::Env("VARNEL_SOURCE_DIR") + "/tests/e2e/" + name;
  }
  // The Python ManagerService client of a Comb, running inside it (so that it reaches the Comb's
  // addresses) for the whole test: Client(comb).Run({MODE, ARG...}) with manager_client.py's
  // arguments after GEN_DIR.
  LineClient& Client(const std::string& comb) {
    if (clients_lab_ != lab_->Dir()) {
      clients_.clear();
      clients_lab_ = lab_->Dir();
    }
    auto& c = clients_[comb];
    if (!c) c = lab_->Serve(comb, {Python(), Script("manager_client.py"), "serve", gen_.path()});
    return *c;
  }
  // A manager_client.py mode run in the Comb's client; its printed answer as JSON.
  json ClientJSON(const std::string& comb, const std::vector<std::string>& args) {
    auto r = Client(comb).Run(args);
    EXPECT_TRUE(r.ok()) << r.error << r.err;
    return json::parse(r.out.empty() ? "{}" : r.out);
  }
  // One ManagerService call from inside the Comb: {"code", "details", "response"}.
  // With ca, over TLS verifying server_name (else the address).
  json Call(const std::string& comb, const std::string& auth, const std::string& method, const json& request = {},
            const std::string& ca = "", const std::string& server_name = "") {
    std::vector<std::string> args = {"call", RPCAddr(comb), auth, method, request.is_null() ? "" : request.dump()};
    if (!ca.empty()) args.push_back(ca);
    if (!server_name.empty()) args.push_back(server_name);
    return ClientJSON(comb, args);
  }
  // A RaftInternal call to the Comb's tallyd.
  json Tallyd(const std::string& comb, const std::string& method, const json& request) {
    return RaftCall(comb, "tok", method, request);
  }
  // Puts an API key of the role into the replicated state; its hash is what tallyd keeps.
  void AddKey(const std::string& comb, const std::string& id, const std::string& raw, const std::string& role) {
    json key = {{"id", id}, {"name", id}, {"hashed_key", apikey::HashAPIKey(raw)}, {"role", role}, {"created_unix", "1"}};
    json r = Tallyd(comb, "Apply", {{"command", {{"create_api_key", {{"key", key}}}}}});
    ASSERT_EQ(r.value("code", ""), "OK") << r.dump();
    ASSERT_EQ(r["response"].value("error", ""), "") << r.dump();
  }
  // Polls comb's tallyd Status (every 100 ms, 60 s at most) until pred accepts its answer.
  template <class Pred>
  void Await(const std::string& comb, Pred pred) {
    json last;
    for (Patience p; p.More();) {
      last = Tallyd(comb, "Status", json::object());
      if (last.value("code", "") == "OK" && pred(last["response"])) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << comb << " never reached the state: " << last.dump();
  }
  // The tallyds of a Colony, in t1_.. in the order given: the first Comb bootstraps and leads, each
  // other one starts awaiting its join and is added as a voter; returns once all see one leader.
  void StartTallydColony(const std::vector<std::string>& combs) {
    std::unique_ptr<Daemon>* slots[] = {&t1_, &t2_, &t3_};
    ASSERT_TRUE(!combs.empty() && combs.size() <= std::size(slots));
    const std::string& leader = combs[0];
    for (size_t i = 0; i < combs.size(); ++i) {
      Configure(combs[i], i == 0 ? json::object() : json{{"await_join", true}});
      *slots[i] = Start(combs[i]);
      if (i == 0) Await(leader, [](const json& s) { return s.value("is_leader", false); });
    }
    for (size_t i = 1; i < combs.size(); ++i) {
      json added = Tallyd(leader, "AddVoter", {{"id", combs[i]}, {"address", Bind(combs[i])}});
      ASSERT_EQ(added.value("code", ""), "OK") << added.dump();
    }
    for (size_t i = 1; i < combs.size(); ++i) {
      Await(combs[i], [&](const json& s) {
        return s.value("leader_id", "") == leader && s["servers"].size() == combs.size();
      });
    }
  }
  // A Colony of comb1 (leader), comb2 and comb3 (voters) on plaintext Raft, each Comb with its
  // keeperd in t1_..t3_ and k1_..k3_. before_daemons runs once the lab exists; keeperd_config
  // gives each Comb's keeperd.json additions (plaintext peers without it).
  void StartThreeCombColony(const std::function<void()>& before_daemons = {},
                            const std::function<json(const std::string& comb)>& keeperd_config = {}) {
    StartLab({"comb1", "comb2", "comb3"});
    if (before_daemons) before_daemons();
    StartTallydColony({"comb1", "comb2", "comb3"});
    for (const char* c : {"comb1", "comb2", "comb3"}) {
      ConfigureKeeperd(c, keeperd_config ? keeperd_config(c) : json{{"peer_tls", false}});
    }
    k1_ = StartKeeperd("comb1");
    k2_ = StartKeeperd("comb2");
    k3_ = StartKeeperd("comb3");
  }

  static constexpr char kTLSDir[] = "/usr/local/etc/varnel/tls";
  static constexpr char kColonyCA[] = "/usr/local/etc/varnel/test-ca.pem";
  static constexpr char kOtherCA[] = "/usr/local/etc/varnel/other-ca.pem";

  // A Colony CA and another that signed nothing; each Comb's serving pair names only the Comb
  // ("comb1"), not its address, so a peer is verified only through peer_tls_hostname_map.
  void MakeCertificates(const std::vector<std::string>& combs) {
    pki_ = lab_->Dir() + "/pki";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
    std::string cmd = "set -e; mkdir -p " + pki_ + "; cd " + pki_ + "; openssl req -x509" + ec +
                      "-subj /CN=colony -keyout ca.key -out ca.pem 2>/dev/null; openssl req -x509" + ec +
                      "-subj /CN=other -keyout other.key -out other.pem 2>/dev/null; ";
    for (const std::string& n : combs) {
      const std::string dir = lab_->HostPath(n, kTLSDir);
      // Basic constraints make the leaf a pinnable CA-issued certificate in the trust store.
      cmd += "printf 'subjectAltName=DNS:" + n + "\\nbasicConstraints=CA:FALSE\\n' > " + n + ".ext; openssl req" + ec + "-subj /CN=" + n + " -keyout " +
             n + ".key -out " + n + ".csr 2>/dev/null; openssl x509 -req -in " + n +
             ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + n + ".ext -out " + n +
             ".pem 2>/dev/null; mkdir -p " + dir + "; cp " + n + ".pem " + dir + "/serving.pem; cp " + n + ".key " +
             dir + "/serving.key; cp ca.pem " + lab_->HostPath(n, kColonyCA) + "; cp other.pem " +
             lab_->HostPath(n, kOtherCA) + "; ";
    }
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void MakeCertificates() { MakeCertificates(lab_->Combs()); }
  // keeperd.json settings that serve MakeCertificates' pair and verify peers against its CA.
  json TLSSettings() const { return TLSSettings(lab_->Combs()); }
  json TLSSettings(const std::vector<std::string>& combs) const {
    std::string map;
    for (const std::string& c : combs) map += (map.empty() ? "" : ",") + lab_->Address(c) + "=" + c;
    return {{"tls_cert", std::string(kTLSDir) + "/serving.pem"},
            {"tls_key", std::string(kTLSDir) + "/serving.key"},
            {"peer_tls_ca", kColonyCA},
            {"peer_tls_hostname_map", map}};
  }
  // A call over TLS against the Colony CA, verifying the Comb's name.
  json C(const std::string& comb, const std::string& auth, const std::string& method, const json& req = {}) {
    return Call(comb, auth, method, req, pki_ + "/ca.pem", comb);
  }
  // Polls a ManagerService call (over TLS once MakeCertificates ran) until its outcome satisfies
  // the predicate (60 s at most).
  template <class Pred>
  json AwaitCall(const std::string& comb, const std::string& auth, const std::string& method, const json& req,
                 Pred pred) {
    json last;
    for (Patience p; p.More();) {
      last = pki_.empty() ? Call(comb, auth, method, req) : C(comb, auth, method, req);
      try {
        if (pred(last)) return last;
      } catch (const nlohmann::json::exception&) {
        // a failed call has no answer to read; poll again
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << method << " on " << comb << " never answered as wanted: " << last.dump();
    return last;
  }

  std::string pki_;
  std::unique_ptr<Daemon> t1_, t2_, t3_, k1_, k2_, k3_;
  std::map<std::string, std::unique_ptr<LineClient>> clients_;
  std::string clients_lab_;

 private:
  static std::string SuiteName() { return ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name(); }
  // The one Colony kept between cases; it goes at the end of the test program.
  static Kept& Shelf() {
    static Kept kept;
    return kept;
  }
  std::string share_key_;
};

}  // namespace varnel::e2e
