// ferryd between curl and the real keeperd and tallyd of a simulated Comb: every route with
// operator and viewer keys, the upload stream, the degraded start and its recovery, keeperd
// stopped, and a keeperd whose scheme the configuration gets wrong.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/core/sha256.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kFerryd[] = "/usr/local/libexec/varnel/ferryd";
constexpr char kFerrydConfig[] = "/usr/local/etc/varnel/ferryd.json";
constexpr char kOperator[] = "vnl_operator-key";
constexpr char kViewer[] = "vnl_viewer-key";

struct Answer {
  int status = 0;
  std::string headers;  // lower-cased
  std::string body;
  std::string raw;
  nlohmann::json json() const { return nlohmann::json::parse(body.empty() ? "null" : body, nullptr, false); }
  std::string header(const std::string& name) const {
    std::string key = "\n" + name + ": ";
    size_t at = headers.find(key);
    if (at == std::string::npos) return "";
    size_t end = headers.find('\r', at + key.size());
    return headers.substr(at + key.size(), end - at - key.size());
  }
};

class FerrydTest : public KeeperdLabTest {
 protected:
  std::string Base() const { return "http://" + lab_->Address("comb1") + ":8081"; }

  void StartComb() {
    StartLab({"comb1"});
    StartTallydColony({"comb1"});
    ConfigureKeeperd("comb1", {{"peer_tls", false}});
    std::string err;
    ASSERT_TRUE(lab_->InstallProgram("comb1", kFerryd, detail::Env("VARNEL_BINARY_DIR") + "/cmd/ferryd/ferryd", &err))
        << err;
  }
  void ConfigureFerryd(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json cfg = {{"manager_addr", RPCAddr("comb1")}, {"http_addr", lab_->Address("comb1") + ":8081"}};
    cfg.update(extra);
    ASSERT_TRUE(lab_->WriteFile("comb1", kFerrydConfig, cfg.dump(), "0600"));
  }
  std::unique_ptr<Daemon> StartFerryd() {
    auto d = lab_->Spawn("comb1", {kFerryd});
    std::string err;
    EXPECT_TRUE(lab_->WaitPort("comb1", 8081, 30s, &err)) << err << d->Log();
    return d;
  }
  // method, URL, then -H / --data / -F as curl takes them.
  Answer Curl(const std::string& method, const std::string& url, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {Python(), Script("http_request.py"), method, url};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = lab_->Exec("comb1", argv);
    EXPECT_TRUE(r.ok()) << r.error << " " << r.exit << " " << r.err;
    Answer a;
    a.raw = r.out;
    size_t split = r.out.find("\r\n\r\n");
    a.headers = "\n" + r.out.substr(0, split);
    for (auto& c : a.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.body = split == std::string::npos ? "" : r.out.substr(split + 4);
    if (r.out.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stoi(r.out.substr(9, 3));
    return a;
  }
  Answer Req(const std::string& method, const std::string& path, const std::string& key,
             const std::string& body = "") {
    std::vector<std::string> args;
    if (!key.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + key});
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", body});
    return Curl(method, Base() + path, args);
  }
  // Waits (60 s at most) until the daemon's log holds text.
  bool AwaitLog(Daemon& d, const std::string& text) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
      if (d.Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
};

TEST_F(FerrydTest, RoutesThroughTheRealKeeperd) {
  StartComb();
  ConfigureFerryd();
  // ferryd first: keeperd is not up yet, so it starts degraded and the watch sees the recovery.
  auto ferryd = StartFerryd();
  EXPECT_NE(ferryd->Log().find("ferryd: WARNING: starting in a DEGRADED state"), std::string::npos) << ferryd->Log();
  EXPECT_NE(ferryd->Log().find(" listening on " + lab_->Address("comb1") + ":8081 (manager-addr=" + RPCAddr("comb1") +
                               ", manager-tls=false, tls=false)"),
            std::string::npos)
      << ferryd->Log();
  Answer down = Req("GET", "/v1/vms", kOperator);
  EXPECT_EQ(down.status, 502) << down.raw;
  EXPECT_EQ(down.json().value("error_class", ""), "manager_unreachable") << down.raw;

  k1_ = StartKeeperd("comb1");
  AddKey("comb1", "op", kOperator, "operator");
  AddKey("comb1", "view", kViewer, "viewer");

  // The connection made while keeperd was down reconnects on its own backoff.
  Answer status;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    status = Req("GET", "/v1/status", "");
    if (status.status == 200) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.header("content-type"), "application/json");
  EXPECT_EQ(status.body.back(), '\n');
  EXPECT_EQ(status.json().size(), 10u) << status.body;
  EXPECT_EQ(status.json()["manager_node_id"], "comb1");

  Answer patch = Req("PATCH", "/v1/vms/x", kOperator);
  EXPECT_EQ(patch.status, 405);
  EXPECT_EQ(patch.header("allow"), "delete, get, head, put");

  // Networks, VMs and jails: create, read, update, delete.
  Answer net = Req("POST", "/v1/networks", kOperator, R"({"id":"net-1","name":"lan","vlan_id":41,"subnet":"10.40.41.0/24"})");
  ASSERT_EQ(net.status, 201) << net.raw;
  EXPECT_EQ(net.json()["id"], "net-1");
  EXPECT_EQ(Req("GET", "/v1/networks", kViewer).json()[0]["subnet"], "10.40.41.0/24");

  Answer viewerPost = Req("POST", "/v1/vms", kViewer, R"({"id":"web"})");
  EXPECT_EQ(viewerPost.status, 502) << viewerPost.raw;
  EXPECT_NE(viewerPost.json().value("error", "").find("PermissionDenied"), std::string::npos) << viewerPost.raw;
  EXPECT_EQ(viewerPost.json().value("error_class", ""), "manager_call_failed");

  // Answers known before the body: a declared size past the JSON bound (before any key is looked
  // at), and a body sent with no key at all. Neither body is ever sent; waiting for one would end
  // in a 408.
  Answer tooLarge = Curl("POST", Base() + "/v1/vms", {"-H", "Content-Length: 1000000000000"});
  EXPECT_EQ(tooLarge.status, 413) << tooLarge.raw;
  EXPECT_EQ(tooLarge.body, "{\"error\":\"request body too large\"}\n");
  Answer keyless = Curl("POST", Base() + "/v1/vms", {"-H", "Content-Length: 1048576"});
  EXPECT_EQ(keyless.status, 502) << keyless.raw;
  EXPECT_EQ(keyless.json().value("error", ""), "rpc error: code = Unauthenticated desc = missing API key");
  EXPECT_EQ(keyless.json().value("error_class", ""), "manager_call_failed");

  Answer vm = Req("POST", "/v1/vms", kOperator,
                  R"({"id":"web","name":"web","vcpus":1,"memory_mb":256,"node_id":"comb1","desired_state":"stopped"})");
  ASSERT_EQ(vm.status, 201) << vm.raw;
  Answer got = Req("GET", "/v1/vms/web", kViewer);
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.json()["memory_mb"], 256);
  EXPECT_EQ(got.json()["desired_state"], "stopped");
  Answer put = Req("PUT", "/v1/vms/web", kOperator,
                   R"({"id":"other","name":"web2","vcpus":1,"memory_mb":256,"node_id":"comb1"})");
  EXPECT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(Req("GET", "/v1/vms/web", kViewer).json()["name"], "web2");
  EXPECT_EQ(Req("GET", "/v1/vms/nope", kViewer).body, "{\"error\":\"VM not found\"}\n");
  EXPECT_EQ(Req("POST", "/v1/vms", kOperator, R"({"vcpus":-1})").status, 400);
  EXPECT_EQ(Req("GET", "/v1/vms", kViewer).json().size(), 1u);
  EXPECT_EQ(Req("DELETE", "/v1/vms/web", kOperator).status, 200);

  Answer jail = Req("POST", "/v1/jails", kOperator, R"({"id":"j1","name":"j1","hostname":"j1","node_id":"comb1"})");
  ASSERT_EQ(jail.status, 201) << jail.raw;
  EXPECT_EQ(Req("GET", "/v1/jails/j1", kViewer).json()["hostname"], "j1");
  EXPECT_EQ(Req("PUT", "/v1/jails/j1", kOperator, R"({"name":"j1","hostname":"j1b","node_id":"comb1"})").status, 200);
  EXPECT_EQ(Req("GET", "/v1/jails", kViewer).json()[0]["hostname"], "j1b");
  EXPECT_EQ(Req("DELETE", "/v1/jails/j1", kOperator).status, 200);
  EXPECT_EQ(Req("DELETE", "/v1/networks/net-1", kOperator).status, 200);

  for (const char* path : {"/v1/health", "/v1/monitoring/health", "/v1/monitoring/nodes"}) {
    Answer a = Req("GET", path, kViewer);
    EXPECT_EQ(a.status, 200) << path << a.raw;
    EXPECT_EQ(a.json()["known_statuses"].size(), 5u) << path;
  }
  EXPECT_EQ(Req("POST", "/v1/cells/recommend", kViewer, "{}").status, 200);

  // An upload, checked by keeperd against the digest sent before the file.
  std::string image(300000, 'i');
  ASSERT_TRUE(lab_->WriteFile("comb1", "/tmp/dir/img", image, "0644"));
  std::string sha = [&] {
    core::Sha256 h;
    h.Update(image);
    return h.HexDigest();
  }();
  Answer bad = Curl("POST", Base() + "/v1/isos",
                    {"-H", std::string("Authorization: Bearer ") + kOperator, "-F",
                     "expected_sha256=" + std::string(64, '0'), "-F", "file=@/tmp/dir/img"});
  EXPECT_EQ(bad.status, 400) << bad.raw;
  Answer up = Curl("POST", Base() + "/v1/isos",
                   {"-H", std::string("Authorization: Bearer ") + kOperator, "-F", "expected_sha256=" + sha, "-F",
                    "comment= hi ", "-F", "file=@/tmp/dir/img"});
  EXPECT_EQ(up.status, 201) << up.raw;
  EXPECT_EQ(up.body, "{\"name\":\"img\",\"comment\":\"hi\"}\n");
  json isos = Call("comb1", kOperator, "ListISOs");
  ASSERT_EQ(isos["response"]["isos"].size(), 1u) << isos.dump();
  EXPECT_EQ(isos["response"]["isos"][0]["sha256"], sha);
  Answer viewerUp = Curl("POST", Base() + "/v1/isos",
                         {"-H", std::string("Authorization: Bearer ") + kViewer, "-F", "file=@/tmp/dir/img"});
  EXPECT_EQ(viewerUp.status, 502) << viewerUp.raw;

  EXPECT_TRUE(AwaitLog(*ferryd, "restshim link: manager link verified")) << ferryd->Log();

  k1_->Stop();
  // ferryd names the class from its own view of the link, which notices the stop at its next
  // check: until then a refused call reads "manager_call_failed".
  auto errorClass = [](const Answer& a) {
    const nlohmann::json j = a.json();
    return j.is_object() ? j.value("error_class", "") : std::string();
  };
  Answer stopped = Req("GET", "/v1/vms", kOperator);
  for (Patience p; p.More() && errorClass(stopped) != "manager_unreachable";) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopped = Req("GET", "/v1/vms", kOperator);
  }
  EXPECT_EQ(stopped.status, 502) << stopped.raw;
  EXPECT_EQ(stopped.json().value("error_class", ""), "manager_unreachable") << stopped.raw;
}

TEST_F(FerrydTest, AWrongSchemeStopsTheStartAndHTTPSReloadsItsCertificate) {
  StartComb();
  // A self-signed pair made on the host into the Comb's configuration directory.
  const std::string tls = "/usr/local/etc/varnel/tls";
  auto makePair = [&](const std::string& cn) {
    std::string dir = lab_->HostPath("comb1", tls);
    std::string cmd = "set -e; mkdir -p " + dir + "; cd " + dir +
                      "; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                      cn + " -addext subjectAltName=IP:" + lab_->Address("comb1") +
                      " -keyout key.new -out cert.new 2>/dev/null; mv key.new key.pem; mv cert.new cert.pem";
    return std::system(cmd.c_str());
  };
  ASSERT_EQ(makePair("first"), 0);
  ConfigureKeeperd("comb1", {{"peer_tls", false}, {"tls_cert", tls + "/cert.pem"}, {"tls_key", tls + "/key.pem"}});
  k1_ = StartKeeperd("comb1");
  // keeperd speaks TLS; ferryd is told to dial plaintext.
  ConfigureFerryd();
  auto r = lab_->Exec("comb1", {kFerryd});
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.err.find("speaks tls on the wire, but ferryd is configured to dial it as plaintext"), std::string::npos)
      << r.err;

  // HTTPS: a replaced certificate file reaches new handshakes without a restart.
  ConfigureFerryd({{"tls_cert", tls + "/cert.pem"}, {"tls_key", tls + "/key.pem"}, {"manager_tls", true},
                   {"manager_tls_ca", tls + "/cert.pem"}});
  auto ferryd = StartFerryd();
  auto served = [&] {
    return lab_->Exec("comb1", {Python(), "-c",
                                "import ssl, sys; print(ssl.get_server_certificate((sys.argv[1], 8081)))",
                                lab_->Address("comb1")})
        .out;
  };
  std::string first = served();
  EXPECT_NE(first.find("BEGIN CERTIFICATE"), std::string::npos) << first << ferryd->Log();
  std::this_thread::sleep_for(1100ms);  // a new modification time, whatever the file system's resolution
  ASSERT_EQ(makePair("second"), 0);
  std::string second = served();
  EXPECT_NE(second.find("BEGIN CERTIFICATE"), std::string::npos) << ferryd->Log();
  EXPECT_NE(first, second) << ferryd->Log();
  EXPECT_NE(ferryd->Log().find("tls=true)"), std::string::npos) << ferryd->Log();

  // Each start-up check sent keeperd a plaintext HTTP/2 preface to learn what its port speaks.
  // keeperd's log says so once, as information, and gRPC's own handshake error is not in it.
  EXPECT_TRUE(AwaitLog(*k1_, "keeperd: grpc: INFO: a client's TLS handshake failed: ")) << k1_->Log();
  const std::string keeperdLog = k1_->Log();
  EXPECT_EQ(keeperdLog.find("Handshake failed"), std::string::npos) << keeperdLog;
  EXPECT_EQ(keeperdLog.find("grpc: ERROR: "), std::string::npos) << keeperdLog;
  EXPECT_EQ(keeperdLog.find("TLS handshake"), keeperdLog.rfind("TLS handshake")) << keeperdLog;
}

// The host pid of the one process named name in comb's mount namespace, or 0.
int ProcessInComb(Lab& lab, const std::string& comb, const std::string& name) {
  auto ns = [](int pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/mnt", ec).string();
  };
  const std::string want = ns(lab.InitPid(comb));
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name && ns(std::stoi(pid)) == want) return std::stoi(pid);
  }
  return 0;
}

// Shuts down the listening socket on port of process pid from outside (a copy of its descriptor
// taken with pidfd_getfd): the listener fails under the program, as a failing socket would.
bool FailListener(int pid, int port) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  bool done = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    int target = std::stoi(entry.path().filename());
    int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
    if (fd < 0) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl) == 0 && sa.sin_family == AF_INET &&
        ntohs(sa.sin_port) == port)
      done = ::shutdown(fd, SHUT_RDWR) == 0;
    ::close(fd);
  }
  ::close(pidfd);
  return done;
}

// A supervisor learns of a listener that fails after start: ferryd ends with status 1 and the
// listener's error.
TEST_F(FerrydTest, AListenerThatFailsAfterStartEndsFerrydWithStatus1) {
  StartLab({"comb1"});
  std::string err;
  ASSERT_TRUE(lab_->InstallProgram("comb1", kFerryd, detail::Env("VARNEL_BINARY_DIR") + "/cmd/ferryd/ferryd", &err))
      << err;
  ConfigureFerryd();  // no keeperd: a degraded start, then serving
  auto ferryd = StartFerryd();
  const int pid = ProcessInComb(*lab_, "comb1", "ferryd");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(FailListener(pid, 8081));
  ASSERT_TRUE(AwaitLog(*ferryd, "ferryd: accept tcp " + lab_->Address("comb1") + ":8081: ")) << ferryd->Log();
  for (auto end = std::chrono::steady_clock::now() + 60s; ferryd->Running() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ferryd->Running()) << ferryd->Log();
  EXPECT_EQ(ferryd->Stop(), 1) << ferryd->Log();
}

}  // namespace
}  // namespace varnel::e2e
