// Serves the front end's Server for process tests and benchmarks: against the in-process fake
// keeperd (scripted from a file) or a real keeperd, with a test authenticator when login is on.
//
//   frontend-driver -listen 127.0.0.1:0 [-login] [-session role]... [-script file] [-calllog file]
//                   [-keeperd host:port] [-tls-cert f -tls-key f] [-role user=role]...
//                   [-colony N [-colony-net 127.0.0] [-comb-script cN=file]...]
//
// With -colony the front end runs on c1 of a fake Colony of N Combs (tests/e2e/fake_colony.h):
// -script scripts c1, -comb-script any Comb, -calllog logs every Comb's calls as "<id> <Method>".
//
// Prints "listening <addr>", then "session <role> <token>" per -session, then "ready"; stops on
// SIGTERM or SIGINT.
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httpserver.h"
#include "internal/managerrpc/client.h"
#include "internal/tlscache/tlscache.h"
#include "tests/e2e/fake_colony.h"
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

std::unique_ptr<managerrpc::ManagerServiceClient> dial(const std::string& address) {
  return managerrpc::NewManagerServiceClient({grpc::CreateChannel(address, grpc::InsecureChannelCredentials()), {}});
}

class dialledImages : public frontend::peerISOClient {
 public:
  core::Result<rpc::v1::ListISOsResponse> ListISOs(const core::Context& ctx, const std::string& address) override {
    return dial(address)->ListISOs(ctx, rpc::v1::ListISOsRequest());
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int run(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", script, calllog, keeperd, cert, key, colonyNet = "127.0.0";
  bool login = false;
  std::map<std::string, std::string> roles;
  int colonySize = 0;
  std::vector<std::string> sessions, combScripts;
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
    else if (a == "-colony") colonySize = std::atoi(next().c_str());
    else if (a == "-colony-net") colonyNet = next();
    else if (a == "-comb-script") combScripts.push_back(next());
    else {
      std::cerr << "frontend-driver: unknown flag " << a << "\n";
      return 2;
    }
  }
  std::unique_ptr<e2e::FakeKeeperd> fake;
  std::unique_ptr<e2e::FakeColony> colony;
  frontend::Deps deps;
  if (colonySize > 0) {
    auto c = e2e::FakeColony::Start({.combs = colonySize, .net = colonyNet});
    if (!c.ok()) {
      std::cerr << c.error().message() << "\n";
      return 1;
    }
    colony = std::move(*c);
    if (!script.empty()) combScripts.insert(combScripts.begin(), "c1=" + script);
    for (const auto& entry : combScripts) {
      size_t eq = entry.find('=');
      std::string id = entry.substr(0, eq);
      auto ids = colony->Ids();
      if (eq == std::string::npos || std::find(ids.begin(), ids.end(), id) == ids.end()) {
        std::cerr << "frontend-driver: -comb-script wants cN=file, got " << entry << "\n";
        return 2;
      }
      if (auto err = colony->Comb(id).LoadScript(readFile(entry.substr(eq + 1)))) {
        std::cerr << err.message() << "\n";
        return 1;
      }
    }
    if (!calllog.empty()) colony->LogTo(calllog);
    deps.client = colony->Client("c1");
    deps.peers = colony->Peers();
    // Node configuration and images of another Comb, over a connection of their own per call as
    // keeperd's peer client makes.
    deps.peerNodeConfig = [](const core::Context& ctx, const std::string& address) {
      return dial(address)->GetNodeConfig(ctx, rpc::v1::GetNodeConfigRequest());
    };
    deps.isoPeers = std::make_shared<dialledImages>();
  } else if (keeperd.empty()) {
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
  if (!deps.client)
    deps.client = managerrpc::NewManagerServiceClient({grpc::CreateChannel(keeperd, grpc::InsecureChannelCredentials()), {}});
  if (login) deps.auth = std::make_shared<testAuthenticator>();
  deps.roleMap = roles;
  auto server = frontend::Server::NewServer(std::move(deps));
  if (!server.ok()) {
    std::cerr << server.error().message() << "\n";
    return 1;
  }
  (*server)->EnableHostPkgSource();
  // The front end's start-up fills the member-host table before it serves; so does the driver.
  if (colony) (void)(*server)->RefreshPeerHosts(core::Context::Background());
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
  (*http)->Start((*server)->AsHandler(), (*server)->RunsInline());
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
