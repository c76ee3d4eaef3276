// The VM page's console, snapshots and serial log through comb1's front end in a two-Comb Colony
// with the real tallyd and keeperd, TLS everywhere and simulated bhyve guests: an independent
// WebSocket client reads each guest's RFB banner (comb1's over TCP, comb2's through its keeperd),
// the tunnel limits answer 429, and comb2's VM's snapshots and serial log are handled from comb1.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/core/text.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kFrontend[] = "/usr/local/libexec/varnel/frontend";
constexpr char kFrontendConfig[] = "/usr/local/etc/varnel/frontend.json";
constexpr char kFrontendURL[] = "https://127.0.0.1:8080";

// The opens of one file, as the kernel reports them, whoever opens it.
class OpenCounter {
 public:
  explicit OpenCounter(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;
  ~OpenCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && watch_ >= 0; }
  // The opens since the last call.
  int Take() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if ((e->mask & IN_OPEN) != 0) ++n;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return n;
  }

 private:
  int fd_;
  int watch_ = -1;
};

struct Answer {
  int status = 0;
  std::string type, body;
};

class FrontendConsole : public KeeperdLabTest {
 protected:
  void StartColony() {
    ASSERT_NO_FATAL_FAILURE(StartLab({"comb1", "comb2"}));
    std::string err;
    ASSERT_TRUE(lab_->InstallProgram("comb1", kFrontend, detail::Env("VARNEL_BINARY_DIR") + "/cmd/frontend/frontend",
                                     &err))
        << err;
    ASSERT_NO_FATAL_FAILURE(StartTallydColony({"comb1", "comb2"}));
    MakeCertificates({"comb1", "comb2"});
    // The front end dials a peer at its member address, so each serving certificate names that
    // address as well as the Comb.
    std::string cmd = "set -e; cd " + pki_ + "; ";
    for (const std::string n : {"comb1", "comb2"}) {
      cmd += "printf 'subjectAltName=DNS:" + n + ",IP:" + lab_->Address(n) + "\\nbasicConstraints=CA:FALSE\\n' > " + n +
             ".ext; openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + n +
             ".ext -out " + n + ".pem 2>/dev/null; cp " + n + ".pem " + lab_->HostPath(n, kTLSDir) + "/serving.pem; ";
    }
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char* c : {"comb1", "comb2"}) {
      ASSERT_TRUE(lab_->Exec(c, {"zfs", "create", "-p", "zroot/varnel"}).ok());
      json extra = TLSSettings({"comb1", "comb2"});
      extra["bhyve_bootrom"] = "/tmp/rom/ROM";
      // The guests are started by hand; no reconcile pass stops them while the test runs.
      extra["reconcile_interval"] = int64_t{3600} * 1000000000;
      ConfigureKeeperd(c, extra);
    }
    k1_ = StartKeeperd("comb1");
    k2_ = StartKeeperd("comb2");
    AwaitCall("comb1", "", "Status", json::object(), [](const json& r) {
      return r["response"].value("raft_reachable", false) && r["response"]["members"].size() == 2;
    });
    // Every address, IPv6 included, so that three callers can be told apart by their source.
    json fe = {{"http_addr", ":8080"},
               {"manager_addr", RPCAddr("comb1")},
               {"manager_tls", true},
               {"manager_tls_ca", kColonyCA},
               {"manager_tls_server_name", "comb1"},
               {"tls_cert", std::string(kTLSDir) + "/serving.pem"},
               {"tls_key", std::string(kTLSDir) + "/serving.key"},
               {"peer_tls", true},
               {"peer_tls_ca", kColonyCA}};
    ASSERT_TRUE(lab_->WriteFile("comb1", kFrontendConfig, fe.dump(), "0600"));
    fe_ = lab_->Spawn("comb1", {kFrontend});
    ASSERT_TRUE(lab_->WaitPort("comb1", 8080, 60s, &err)) << err << fe_->Log();
  }
  void CreateVM(const std::string& id, const std::string& node) {
    json vm = {{"id", id}, {"name", id}, {"vcpus", 1}, {"memory_mb", 256}, {"node_id", node},
               {"desired_state", "VM_STATE_STOPPED"}};
    json r = C("comb1", "-", "CreateVM", {{"vm", vm}});
    EXPECT_EQ(r["response"].value("error", ""), "") << r.dump();
  }
  std::string Sh(const std::string& comb, const std::string& script) {
    auto r = lab_->Shell(comb, script);
    EXPECT_TRUE(r.ok()) << script << ": " << r.err;
    return r.out;
  }
  // A simulated bhyve guest for the VM on comb, its console on 5900 of that Comb and its com1, when
  // given, on that nmdm device.
  void StartGuest(const std::string& comb, const std::string& id, const std::string& com1 = "") {
    Sh(comb, "mkdir -p /var/run/varnel/bhyve /tmp/rom && echo > /tmp/rom/ROM && "
             "daemon -f -p /var/run/varnel/bhyve/varnel-" + id + ".pid bhyve -c 1 -m 256M -H -s 0,hostbridge "
             "-s 29,fbuf,tcp=127.0.0.1:5900,w=1024,h=768 -s 30,xhci,tablet -s 31,lpc -l bootrom,/tmp/rom/ROM " +
             (com1.empty() ? "" : "-l com1," + com1 + " ") + "varnel-" + id +
             " && printf 5900 > /var/run/varnel/bhyve/varnel-" + id + ".vnc");
  }
  std::vector<std::string> WS(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Python(), Script("console_ws.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // The socket's address as a caller from source reaches it (over IPv6 from an IPv6 source).
  std::string SocketURL(const std::string& id, const std::string& source = "") {
    const std::string host = source.find(':') != std::string::npos ? "[::1]" : "127.0.0.1";
    return "wss://" + host + ":8080/vms/" + id + "/console/ws";
  }
  Answer Parse(const RunResult& r) {
    Answer a;
    size_t nl = r.out.find('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(r.out.substr(0, nl).c_str());
    size_t nl2 = r.out.find('\n', nl + 1);
    a.type = r.out.substr(nl + 1, nl2 - nl - 1);
    a.body = nl2 == std::string::npos ? "" : r.out.substr(nl2 + 1);
    return a;
  }
  Answer Upgrade(const std::string& id, const std::string& source, const std::string& origin = "") {
    std::vector<std::string> args = {"get", SocketURL(id, source), kColonyCA, "comb1", source};
    if (!origin.empty()) args.push_back(origin);
    auto r = lab_->Exec("comb1", WS(args), "", {}, 120s);
    EXPECT_TRUE(r.ok()) << r.err;
    return Parse(r);
  }
  Answer Post(const std::string& path, const std::string& form) {
    auto r = lab_->Exec("comb1", WS({"post", kFrontendURL + path, kColonyCA, "comb1", form}), "", {}, 120s);
    EXPECT_TRUE(r.ok()) << r.err;
    return Parse(r);
  }
  Answer Page(const std::string& path) {
    auto r = lab_->Exec("comb1", WS({"page", kFrontendURL + path, kColonyCA, "comb1"}), "", {}, 120s);
    EXPECT_TRUE(r.ok()) << r.err;
    return Parse(r);
  }
  // Holds tunnels from the sources until stopped; waits for its "ready".
  std::unique_ptr<Daemon> Hold(const std::string& id, const std::vector<std::string>& sources) {
    std::vector<std::string> args = {"open", SocketURL(id, sources.front()), kColonyCA, "comb1"};
    args.insert(args.end(), sources.begin(), sources.end());
    auto d = lab_->Spawn("comb1", WS(args));
    for (Patience p; p.More() && d->Log().find("ready") == std::string::npos;) std::this_thread::sleep_for(100ms);
    EXPECT_NE(d->Log().find("ready"), std::string::npos) << d->Log();
    return d;
  }
  std::unique_ptr<Daemon> fe_;
};

TEST_F(FrontendConsole, TunnelsSnapshotsAndSerialLogAcrossCombs) {
  ASSERT_NO_FATAL_FAILURE(StartColony());
  CreateVM("web", "comb1");
  CreateVM("db", "comb2");
  CreateVM("store", "comb2");
  CreateVM("idle", "comb1");
  StartGuest("comb1", "web");
  StartGuest("comb2", "db");

  // comb1's guest over TCP, then comb2's through comb2's keeperd; text is dropped, the guest
  // answers the version, and a 2 MiB message ends the tunnel.
  RunResult probe;
  for (Patience p; p.More();) {
    probe = lab_->Exec("comb1", WS({"probe", SocketURL("web"), kColonyCA, "comb1"}), "", {}, 120s);
    if (probe.out.find("banner RFB 003.008") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(probe.out, "banner RFB 003.008\nanswer True\nclosed\n") << probe.err << fe_->Log();
  RunResult remote;
  for (Patience p; p.More();) {
    remote = lab_->Exec("comb1", WS({"probe", SocketURL("db"), kColonyCA, "comb1"}), "", {}, 120s);
    if (remote.out.find("banner RFB 003.008") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(remote.out, "banner RFB 003.008\nanswer True\nclosed\n") << remote.err << fe_->Log() << k2_->Log();

  // A foreign origin and a plain GET are refused by the upgrade itself.
  Answer foreign = Upgrade("web", "127.0.0.1", "https://elsewhere.example");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "websocket: request origin not allowed\n");
  Answer plain = Upgrade("web", "127.0.0.1", "plain");
  EXPECT_EQ(plain.status, 400);
  // The same host and port on plain HTTP is another origin than this HTTPS front end.
  Answer cleartextOrigin = Upgrade("web", "127.0.0.1", "http://127.0.0.1:8080");
  EXPECT_EQ(cleartextOrigin.status, 403);
  Answer sameOrigin = Upgrade("web", "127.0.0.1", "https://127.0.0.1:8080");
  EXPECT_EQ(sameOrigin.status, 101);

  // Failed attempts (a VM without a console) give their slots back: two held plus one more fit.
  auto two = Hold("web", {"127.0.0.2", "127.0.0.2"});
  for (int i = 0; i < 3; ++i) {
    Answer idle = Upgrade("idle", "127.0.0.2");
    EXPECT_EQ(idle.status, 503) << idle.body;
    EXPECT_EQ(idle.type, "text/plain; charset=utf-8");
  }
  auto third = Hold("web", {"127.0.0.2", "127.0.0.2"});
  EXPECT_NE(third->Log().find("127.0.0.2 banner RFB 003.008\n127.0.0.2 status 429"), std::string::npos)
      << third->Log();
  Answer fourth = Upgrade("web", "127.0.0.2");
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(fourth.body,
            "frontend: too many console connections already open for 127.0.0.2 (3); close one and try again\n");
  auto more = Hold("web", {"127.0.0.1", "127.0.0.1", "127.0.0.1"});
  auto last = Hold("web", {"::1", "::1"});
  // The ninth comes from a caller with two open: the front end's limit is met first.
  Answer ninth = Upgrade("web", "::1");
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.body, "frontend: too many console connections open on this frontend (8); close one and try again\n");
  last->Stop();
  more->Stop();
  third->Stop();
  two->Stop();

  // comb2's VM's snapshots, made, listed, restored and deleted from comb1's page, on comb2's disk.
  Sh("comb2", "zfs create zroot/varnel/store && echo disk > /zroot/varnel/store/disk.img");
  Answer made = Post("/vms/store/snapshots", "snapshot_name=s1");
  EXPECT_EQ(made.status, 200);
  EXPECT_NE(made.body.find("<code>s1</code>"), std::string::npos) << made.body;
  EXPECT_EQ(Sh("comb2", "zfs list -H -o name -t snapshot -r zroot/varnel/store"), "zroot/varnel/store@s1\n");
  EXPECT_EQ(Sh("comb1", "zfs list -H -o name -t snapshot -r zroot/varnel"), "");
  Sh("comb2", "echo changed > /zroot/varnel/store/disk.img");
  Answer restored = Post("/vms/store/snapshots/s1/restore", "");
  EXPECT_EQ(restored.body.find("error-line\" role=\"alert\""), std::string::npos) << restored.body;
  EXPECT_EQ(Sh("comb2", "cat /zroot/varnel/store/disk.img"), "disk\n");
  Answer deleted = Post("/vms/store/snapshots/s1/delete", "");
  EXPECT_NE(deleted.body.find("No snapshots yet."), std::string::npos) << deleted.body;
  EXPECT_EQ(Sh("comb2", "zfs list -H -o name -t snapshot -r zroot/varnel/store"), "");

  // comb2's VM's serial log, read through comb1.
  ASSERT_TRUE(lab_->WriteFile("comb2", "/var/run/varnel/bhyve/varnel-db.serial.log", "login: <db on comb2>\n", "0600"));
  Answer log = Page("/vms/db/serial/content");
  EXPECT_NE(log.body.find("login: &lt;db on comb2&gt;"), std::string::npos) << log.body;
  Answer page = Page("/vms/db");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("href=\"/vms/db/console\""), std::string::npos);
  EXPECT_EQ(Page("/vms/unknown").status, 404);

  // In headless Chromium inside comb1's network: the console's own status reaches "Connected"
  // through the tunnel, and a paused serial log sends nothing. The refreshes are counted where they
  // land: each one has comb1's keeperd open the guest's log.
  const std::string logPath = "/var/run/varnel/bhyve/varnel-web.serial.log";
  std::string boot;
  for (int i = 1; i <= 60; ++i) boot += "web: boot step " + std::to_string(i) + " done\n";
  ASSERT_TRUE(lab_->WriteFile("comb1", logPath, boot + "login: ", "0600"));
  OpenCounter opens(lab_->HostPath("comb1", logPath));
  ASSERT_TRUE(opens.ok()) << std::strerror(errno);
  const char* wanted = std::getenv("VARNEL_SCREENSHOT_DIR");
  const std::string shots = (wanted ? wanted : detail::Env("VARNEL_BINARY_DIR") + "/screenshots") + "/vm-console";
  std::filesystem::create_directories(shots);
  std::filesystem::remove(shots + "/paused");
  std::filesystem::remove(shots + "/resume");
  RunResult browser;
  std::thread driver([&] {
    browser = detail::Capture({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(lab_->InitPid("comb1")) + "/ns/net",
                               "node", Script("frontend_console_browser.js"), kFrontendURL, "web", shots},
                              "", 600s);
  });
  // The driver's own waits each end within a minute; the console and the first refresh come first.
  bool paused = false;
  for (Patience p(240s); p.More() && !(paused = std::filesystem::exists(shots + "/paused"));) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(paused);
  EXPECT_GT(opens.Take(), 0) << "the serial log was never read";
  if (paused) {
    std::this_thread::sleep_for(10s);  // more than three of the page's 3 s refresh intervals
    EXPECT_EQ(opens.Take(), 0) << "the paused page kept refreshing";
  }
  std::ofstream(shots + "/resume").close();
  int resumed = 0;
  for (Patience p; p.More() && (resumed += opens.Take()) == 0;) std::this_thread::sleep_for(100ms);
  EXPECT_GT(resumed, 0) << "no refresh after resuming";
  driver.join();
  EXPECT_EQ(browser.exit, 0) << browser.out << browser.err << browser.error;
  for (const char* check : {"ok vm-page", "ok console-page", "ok console-connected", "ok paused-label",
                            "ok serial-lines-kept", "ok paused-quiet-in-browser", "ok resumed", "ok serial-no-horizontal-scroll"}) {
    EXPECT_NE(browser.out.find(std::string(check) + "\n"), std::string::npos) << check << "\n"
        << browser.out << browser.err << fe_->Log();
  }
  EXPECT_EQ(browser.out.find("FAIL"), std::string::npos) << browser.out;

  Sh("comb1", "bhyvectl --vm=varnel-web --destroy; true");
  Sh("comb2", "bhyvectl --vm=varnel-db --destroy; true");
}

// The console page's screen in headless Chromium: the guest's boot lines drawn on noVNC's canvas,
// and a key typed there reaching the guest, whose echo lands in its serial log too.
class FrontendConsoleScreen : public FrontendConsole {};

TEST_F(FrontendConsoleScreen, TheCanvasShowsTheGuestsConsoleAndTakesKeys) {
  ASSERT_NO_FATAL_FAILURE(StartColony());
  CreateVM("web", "comb1");
  // The serial reader as the VM's start makes it, then the guest on the other side of the pair.
  const std::string run = "/var/run/varnel/bhyve/varnel-web";
  Sh("comb1", "mkdir -p /var/run/varnel/bhyve && daemon -f -p " + run + ".serialpid -o " + run +
                  ".serial.log /bin/sh -c '{ stty raw && exec cat; } < /dev/nmdm0A'");
  StartGuest("comb1", "web", "/dev/nmdm0B");
  std::string log;
  for (Patience p; p.More() && !core::EndsWith(log = Sh("comb1", "cat " + run + ".serial.log"), "login: ");) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(core::EndsWith(log, "\r\nlogin: ")) << log;

  const char* wanted = std::getenv("VARNEL_SCREENSHOT_DIR");
  const std::string shots = (wanted ? wanted : detail::Env("VARNEL_BINARY_DIR") + "/screenshots") + "/vm-console";
  std::filesystem::create_directories(shots);
  std::filesystem::remove(shots + "/vm-console-screen-1440.png");
  RunResult browser = detail::Capture({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(lab_->InitPid("comb1")) +
                                           "/ns/net", "node", Script("frontend_console_screen_browser.js"),
                                       kFrontendURL, "web", shots, "x"},
                                      "", 600s);
  EXPECT_EQ(browser.exit, 0) << browser.out << browser.err << browser.error;
  for (const char* check : {"ok console-page", "ok console-connected", "ok canvas-size", "ok canvas-drawn",
                            "ok canvas-changed-by-key"}) {
    EXPECT_NE(browser.out.find(std::string(check) + "\n"), std::string::npos) << check << "\n"
        << browser.out << browser.err << fe_->Log();
  }
  EXPECT_EQ(browser.out.find("FAIL"), std::string::npos) << browser.out;
  EXPECT_TRUE(std::filesystem::exists(shots + "/vm-console-screen-1440.png"));
  for (Patience p; p.More() && !core::EndsWith(log = Sh("comb1", "cat " + run + ".serial.log"), "login: x");) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(core::EndsWith(log, "\r\nlogin: x")) << log;

  Sh("comb1", "bhyvectl --vm=varnel-web --destroy; kill $(cat " + run + ".serialpid); true");
}

}  // namespace
}  // namespace varnel::e2e
