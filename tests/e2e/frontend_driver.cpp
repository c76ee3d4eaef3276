// Serves the front end's Server for process tests and benchmarks: against the in-process fake
// keeperd (scripted from a file) or a real keeperd, with a test authenticator when login is on.
//
//   frontend-driver -listen 127.0.0.1:0 [-login] [-session role]... [-script file] [-calllog file]
//                   [-keeperd host:port] [-tls-cert f -tls-key f] [-role user=role]...
//
// Prints "listening <addr>", then "session <role> <token>" per -session, then "ready"; stops on
// SIGTERM or SIGINT.
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "internal/frontend/server.h"
#include "internal/httpserver/httpserver.h"
#include "internal/managerrpc/client.h"
#include "internal/tlscache/tlscache.h"
#include "tests/e2e/fake_keeperd.h"

namespace {

using namespace varnel;

// Accepts the password "pw" for every user; the process tests drive sessions, not PAM.
class testAuthenticator : public frontend::Authenticator {
 public:
  core::Result<bool> Authenticate(const core::Context&, const std::string&, const std::string& password) override {
    return password == "pw";
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int run(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", script, calllog, keeperd, cert, key;
  bool login = false;
  std::vector<std::string> sessions;
  std::map<std::string, std::string> roles;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-listen") listen = next();
    else if (a == "-login") login = true;
    else if (a == "-session") sessions.push_back(next());
    else if (a == "-script") script = next();
    else if (a == "-calllog") calllog = next();
    else if (a == "-keeperd") keeperd = next();
    else if (a == "-tls-cert") cert = next();
    else if (a == "-tls-key") key = next();
    else if (a == "-role") {
      std::string kv = next();
      roles[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    }
    else {
      std::cerr << "frontend-driver: unknown flag " << a << "\n";
      return 2;
    }
  }
  std::unique_ptr<e2e::FakeKeeperd> fake;
  if (keeperd.empty()) {
    auto f = e2e::FakeKeeperd::Start();
    if (!f.ok()) {
      std::cerr << f.error().message() << "\n";
      return 1;
    }
    fake = std::move(*f);
    if (!script.empty()) {
      if (auto err = fake->LoadScript(readFile(script))) {
        std::cerr << err.message() << "\n";
        return 1;
      }
    }
    if (!calllog.empty()) fake->LogTo(calllog);
    keeperd = fake->Address();
  }
  frontend::Deps deps;
  deps.client = managerrpc::NewManagerServiceClient({grpc::CreateChannel(keeperd, grpc::InsecureChannelCredentials()), {}});
  if (login) deps.auth = std::make_shared<testAuthenticator>();
  deps.roleMap = roles;
  auto server = frontend::Server::NewServer(std::move(deps));
  if (!server.ok()) {
    std::cerr << server.error().message() << "\n";
    return 1;
  }
  (*server)->EnableHostPkgSource();
  std::unique_ptr<tlscache::Cache> tls;
  httpserver::Options opts;
  opts.name = "frontend";
  if (!cert.empty()) {
    auto c = tlscache::Cache::New(cert, key);
    if (!c.ok()) {
      std::cerr << c.error().message() << "\n";
      return 1;
    }
    tls = std::move(*c);
    opts.tls = tls.get();
  }
  auto http = httpserver::Server::Listen(listen, opts);
  if (!http.ok()) {
    std::cerr << http.error().message() << "\n";
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  (*http)->Start((*server)->AsHandler());
  std::cout << "listening " << (*http)->Addr() << "\n";
  for (const auto& role : sessions) {
    auto token = (*server)->sessions().Create("user-" + role, role);
    std::cout << "session " << role << " " << (token.ok() ? *token : "") << "\n";
  }
  std::cout << "ready" << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  (void)(*http)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
