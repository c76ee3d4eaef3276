/*
 * Starts the ferryd process: loads its config, checks the link to keeperd, then serves REST
 * requests over HTTP by passing them to a gRPC client. Main parses flags and turns the outcome of
 * run into an exit code. One Checker is shared by the startup check, a background watch thread and
 * the shim's error diagnosis, so it has to live as long as all of them. A keeperd that is merely
 * unreachable does not stop startup, while an error classed as permanent does.
 */
#include "cmd/ferryd/run.h"

#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "internal/buildinfo/buildinfo.h"
#include "internal/core/flags.h"
#include "internal/core/log.h"
#include "internal/ferrydconfig/ferrydconfig.h"
#include "internal/httpserver/httpserver.h"
#include "internal/managerlink/managerlink.h"
#include "internal/managerrpc/client.h"
#include "internal/restshim/restshim.h"
#include "internal/tlscache/tlscache.h"
#include "internal/tlsdial/tlsdial.h"

#include <grpcpp/channel.h>

namespace varnel::ferryd {
namespace {

constexpr char kDegradedLine[] =
    "ferryd: WARNING: starting in a DEGRADED state: every call to keeperd will fail until it is reachable, and "
    "the manager_tls setting is UNVERIFIED until then - this is not a statement that the config is wrong, only "
    "that nothing has been able to check it";

// Adapts managerlink::Checker to the verifier interface that checkManagerLink takes. It holds only
// a reference, so the checker must outlive it.
class checkerVerifier : public verifier {
 public:
  explicit checkerVerifier(managerlink::Checker& c) : c_(c) {}
  core::Error Verify(const core::Context& ctx, std::chrono::nanoseconds timeout) override {
    return c_.Verify(ctx, timeout);
  }

 private:
  managerlink::Checker& c_;
};

void StandardLog(const std::string& line) { core::Log(line); }

}  // namespace

// Returns an error only when IsPermanent says so, which makes run give up. Any other failure is
// logged as two lines, the specific error and then the degraded notice, and counts as success so
// that startup goes on.
core::Error checkManagerLink(const core::Context& ctx, verifier& v, std::chrono::nanoseconds timeout,
                             const LogFunc& log) {
  core::Error err = v.Verify(ctx, timeout);
  if (!err) return {};
  if (managerlink::IsPermanent(err)) return err;
  log(fmt::format("ferryd: WARNING: {}", err.message()));
  log(kDegradedLine);
  return {};
}

core::Error run(const Paths& paths) {
  // Used only in the error message: an empty paths.config is shown as the default path, while the
  // Manager gets the value as it was given.
  const std::string configPath = paths.config.empty() ? ferrydconfig::kDefaultPath : paths.config;
  auto cfg = ferrydconfig::Manager{paths.config}.Load();
  if (!cfg.ok()) return core::Wrap(fmt::format("reading {}", configPath), cfg.error());

  managerlink::Config linkCfg;
  linkCfg.Addr = cfg->ManagerAddr;
  linkCfg.UseTLS = cfg->ManagerTLS;
  linkCfg.CAFile = cfg->ManagerTLSCA;
  linkCfg.ServerName = cfg->ManagerTLSServerName;
  linkCfg.ProcessName = "ferryd";
  linkCfg.ConfigPath = ferrydconfig::kDefaultPath;
  managerlink::Checker checker(linkCfg);
  auto [root, cancel] = core::WithCancel(core::Context::Background());

  checkerVerifier v(checker);
  if (auto err = checkManagerLink(root, v, std::chrono::seconds(5), StandardLog)) {
    cancel();
    return err;
  }

  // The watch outlives nothing it uses: run returns only when the process is about to exit.
  std::thread watch([&checker, ctx = root] { checker.Watch(ctx, std::chrono::seconds(30), StandardLog); });
  // Stops the watch on every return below, early errors included. It cancels before joining, since
  // the join waits for Watch to return. Being declared after the thread, it is destroyed first; a
  // std::thread destroyed while still joinable would terminate the process.
  struct Joiner {
    std::thread& t;
    core::CancelFunc& cancel;
    ~Joiner() {
      cancel();
      t.join();
    }
  } joiner{watch, cancel};

  auto dial = tlsdial::ManagerDialOption(cfg->ManagerTLS, cfg->ManagerTLSCA, cfg->ManagerTLSServerName);
  if (!dial.ok()) return dial.error();
  // The channel connects on first use and reconnects by itself, so a keeperd that starts later
  // is picked up without a restart.
  auto channel = dial->Dial(cfg->ManagerAddr);
  if (channel == nullptr) {
    return core::Wrap(fmt::format("dialing keeperd at {}", cfg->ManagerAddr), core::Error::New("no channel"));
  }
  auto client = managerrpc::NewManagerServiceClient(managerrpc::Connection{channel, {}});

  // The shim is handed the client by reference and its callback captures the checker by reference,
  // so both are declared earlier and destroyed later.
  auto shim = restshim::NewServer(
      *client, {restshim::WithDiagnosis([&checker](const core::Error& err) {
        managerlink::Diagnosis d = checker.Explain(err);
        return restshim::LinkDiagnosis{d.Class, d.Detail, d.Permanent};
      })});

  // The certificate setting alone decides on TLS; a key without a certificate leaves it off.
  const bool useTLS = !cfg->TLSCert.empty();
  core::Log(fmt::format("ferryd: {} listening on {} (manager-addr={}, manager-tls={}, tls={})", buildinfo::String(),
                        cfg->HTTPAddr, cfg->ManagerAddr, cfg->ManagerTLS, useTLS));

  // Declared before the server because opts.tls is a raw pointer into it; it stays null when TLS
  // is off.
  std::unique_ptr<tlscache::Cache> certs;
  if (useTLS) {
    auto cache = tlscache::Cache::New(cfg->TLSCert, cfg->TLSKey);
    if (!cache.ok()) return core::Wrap("loading TLS cert/key", cache.error());
    certs = std::move(*cache);
  }
  httpserver::Options opts;
  opts.headerTimeout = std::chrono::seconds(10);
  opts.idleTimeout = std::chrono::seconds(120);
  opts.tls = certs.get();
  opts.name = "ferryd";
  auto server = httpserver::Server::Listen(cfg->HTTPAddr, opts);
  if (!server.ok()) return server.error();
  (*server)->Start(shim->AsHandler());
  // Serving goes on until the process is killed or the listener fails; there is no orderly stop.
  return (*server)->Wait(core::Context::Background());
}

// Exit codes: 0 for help or version, 2 for bad flags, 1 when run fails. The version is answered
// before run, so it needs neither a config nor keeperd.
int Main(int argc, char** argv, const Paths& paths) {
  core::FlagSet flags("ferryd");
  bool* version = buildinfo::RegisterVersionFlag(flags);
  switch (flags.Parse(argc, argv, std::cerr)) {
    case core::FlagSet::Outcome::kOk:
      break;
    case core::FlagSet::Outcome::kHelp:
      return 0;
    case core::FlagSet::Outcome::kError:
      return 2;
  }
  if (*version) {
    std::cout << buildinfo::Report("ferryd") << std::flush;
    return 0;
  }
  if (auto err = run(paths)) {
    core::Log(fmt::format("ferryd: {}", err.message()));
    return 1;
  }
  return 0;
}

}  // namespace varnel::ferryd
