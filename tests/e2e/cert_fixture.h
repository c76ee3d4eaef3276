// What the certificate process tests share: the Cloudflare API emulator, pebble and
// pebble-challtestsrv run inside comb1, their authorities joined to the Comb's own trust store,
// and looks at the pairs keeperd stores and serves.
//
//   StartLab({"comb1"}); ... auto tallyd = Start("comb1");
//   const std::string listener_ca = StartPebble();                // ACME at 127.0.0.1:14000
//   const int port = StartEmulator("token", "http://127.0.0.1:8055");
//   Trust({cf_dir_ + "/ca.pem", listener_ca});
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/core/text.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {

inline constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr char kVarnelEtc[] = "/usr/local/etc/varnel";

inline std::string ReadHost(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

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
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the emulator did not start: " << emulator_->Log();
    return 0;
  }
  // pebble on 127.0.0.1:14000 (management 15000) resolving through pebble-challtestsrv on 8053
  // (management 8055); the authority of pebble's listener, as a path of this machine.
  std::string StartPebble() {
    const std::string pb = gen_.path() + "/pebble";
    EXPECT_EQ(Sh("mkdir -p " + pb + " && cd " + pb +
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
    challtestsrv_ = lab_->Spawn("comb1", {"/usr/bin/pebble-challtestsrv", "-dns01", "127.0.0.1:8053", "-management",
                                          "127.0.0.1:8055", "-http01", "", "-https01", "", "-tlsalpn01", ""});
    pebble_ = lab_->Spawn("comb1", {"/usr/bin/pebble", "-config", pb + "/pebble.json", "-dnsserver", "127.0.0.1:8053"},
                          {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0", "PEBBLE_AUTHZREUSE=0"});
    std::string err;
    EXPECT_TRUE(lab_->WaitPort("comb1", 14000, std::chrono::seconds(30), &err)) << err << pebble_->Log();
    pebble_dir_ = pb;
    return pb + "/ca.pem";
  }
  // The root pebble issues under, fetched inside the Comb to path (of this machine).
  bool FetchPebbleRoot(const std::string& path) {
    auto fetched = lab_->Exec("comb1", {Python(), "-c",
                                        "import ssl,sys,urllib.request\n"
                                        "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
                                        "open(sys.argv[3], 'wb').write(urllib.request.urlopen(sys.argv[1], context=ctx).read())\n",
                                        "https://127.0.0.1:15000/roots/0", pebble_dir_ + "/ca.pem", path});
    EXPECT_TRUE(fetched.ok()) << fetched.error << fetched.err;
    return fetched.ok();
  }
  // The Comb trusts the host's authorities and the given ones.
  void Trust(const std::vector<std::string>& ca_files) {
    std::string bundle = ReadHost(kSystemBundle);
    for (const auto& f : ca_files) bundle += ReadHost(f);
    ASSERT_TRUE(lab_->WriteFile("comb1", kSystemBundle, bundle, "0644"));
  }
  std::string Base(int port) const { return "https://127.0.0.1:" + std::to_string(port); }
  // One of the emulator's control routes, read (or, with a body, posted) inside the Comb.
  json Control(int port, const std::string& route, const std::string& body = "") {
    auto r = lab_->Exec("comb1", {Python(), "-c",
                                  "import ssl,sys,urllib.request\n"
                                  "ctx = ssl.create_default_context(cafile=sys.argv[2])\n"
                                  "data = sys.argv[3].encode() if sys.argv[3] else None\n"
                                  "print(urllib.request.urlopen(sys.argv[1], data=data, context=ctx).read().decode())\n",
                                  Base(port) + "/__control/" + route, cf_dir_ + "/ca.pem", body});
    EXPECT_TRUE(r.ok()) << r.error << r.err;
    return json::parse(r.out.empty() ? "null" : r.out);
  }
  json EmulatorLog(int port) { return Control(port, "log"); }
  int Posts(const json& log, const std::string& suffix) {
    int n = 0;
    for (const auto& r : log) n += r["method"] == "POST" && core::EndsWith(r["path"].get<std::string>(), suffix);
    return n;
  }
  // A self-signed pair at dir/name.crt and dir/name.key naming the Comb's address and the extra
  // names, so that keeperd can serve before the first issue.
  void SeedPair(const std::string& dir, const std::string& name, const std::vector<std::string>& dns = {}) {
    const std::string host_dir = lab_->HostPath("comb1", dir);
    std::string sans = "IP:" + lab_->Address("comb1");
    for (const auto& d : dns) sans += ",DNS:" + d;
    ASSERT_EQ(Sh("mkdir -p " + host_dir + " && chmod 700 " + host_dir), 0);
    ASSERT_EQ(Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=seed "
                 "-addext subjectAltName=" + sans + " -keyout " + host_dir + "/" + name +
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
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void AwaitLog(Daemon& d, const std::string& text) {
    for (Patience p; p.More() && d.Log().find(text) == std::string::npos;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(d.Log().find(text), std::string::npos) << d.Log();
  }
  mode_t Mode(const std::string& comb_path) {
    struct stat st{};
    ::stat(lab_->HostPath("comb1", comb_path).c_str(), &st);
    return st.st_mode & 0777;
  }

  std::string cf_dir_, pebble_dir_;
  std::unique_ptr<Daemon> emulator_, challtestsrv_, pebble_;
};

}  // namespace varnel::e2e
