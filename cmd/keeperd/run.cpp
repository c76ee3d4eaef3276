#include "cmd/keeperd/run.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include <grpcpp/grpcpp.h>

#include "cmd/keeperd/assumption_checker.h"
#include "cmd/keeperd/loops.h"
#include "cmd/keeperd/oneshot.h"
#include "cmd/keeperd/reconcile.h"
#include "cmd/keeperd/serving_credentials.h"
#include "cmd/keeperd/startup.h"
#include "internal/acme/acme.h"
#include "internal/addrpolicy/addrpolicy.h"
#include "internal/assumptionregister/assumptionregister.h"
#include "internal/assumptions/assumptions.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cloudflare/client.h"
#include "internal/core/log.h"
#include "internal/core/runner.h"
#include "internal/core/signals.h"
#include "internal/core/task_group.h"
#include "internal/core/text.h"
#include "internal/core/toolrun.h"
#include "internal/hostpkg/hostpkg.h"
#include "internal/joinauth/joinauth.h"
#include "internal/manager/join_support.h"
#include "internal/netif/netif.h"
#include "internal/hoststats/hoststats.h"
#include "internal/isostore/isostore.h"
#include "internal/manager/auth.h"
#include "internal/manager/peer_reporter.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"
#include "internal/manager/service_controller.h"
#include "internal/managerrpc/server.h"
#include "internal/origincert/renewer.h"
#include "internal/pam/authenticator.h"
#include "internal/raft/node.h"
#include "internal/tlscache/tlscache.h"
#include "internal/vlan/vlan.h"

namespace varnel::keeperd {

namespace {

using namespace std::chrono_literals;

// How long a stop waits for calls in flight before it cancels them.
constexpr auto kShutdownGrace = 10s;

core::Result<std::string> HostName() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return core::Error::WithErrno(errno, core::ErrnoText(errno));
  buf[sizeof buf - 1] = 0;
  return std::string(buf);
}

core::Result<nodeconfig::Config> LoadConfig(bool reset) {
  auto loaded = nodeconfig::Manager(kConfigPath).Load();
  if (loaded.ok()) return loaded;
  if (!reset) {
    return core::WrapMessage("reading " + std::string(kConfigPath) + ": " + loaded.error().message(), loaded.error());
  }
  core::Log("keeperd: reading " + std::string(kConfigPath) + ": " + loaded.error().message() +
            " - falling back to defaults for this one-shot command");
  return nodeconfig::Config();
}

// Whether rpc_addr can be listened on, with the kernel's reason when not. gRPC binds the port
// itself; this gives the failure its text before anything is built.
core::Error CheckListen(const std::string& addr) {
  auto hp = addrpolicy::SplitHostPort(addr);
  if (!hp.ok()) return hp.error();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (int rc = ::getaddrinfo(host, hp->port.c_str(), &hints, &res); rc != 0) {
    return core::Error::New("listen tcp " + addr + ": " + ::gai_strerror(rc));
  }
  core::Error err;
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    err = core::Error::WithErrno(errno, "listen tcp " + addr + ": socket: " + core::ErrnoText(errno));
  } else {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
      err = core::Error::WithErrno(errno, "listen tcp " + addr + ": bind: " + core::ErrnoText(errno));
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return err;
}

// What ends the wait of a serving keeperd.
struct Ending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Report() {
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

// The local HAST probe's view of the HAST driver: hastctl's texts unchanged.
class HASTStatus final : public manager::HASTStatusReader {
 public:
  explicit HASTStatus(hast::Manager& hast) : hast_(hast) {}
  core::Result<std::optional<manager::HASTResourceStatus>> Status(const core::Context& ctx,
                                                                 const std::string& resource_name) override {
    auto st = hast_.Status(ctx, resource_name);
    if (!st.ok()) return st.error();
    return std::optional<manager::HASTResourceStatus>(
        manager::HASTResourceStatus{st->Role, st->ResourceStatus, st->Replication, st->Dirty, st->ExtentSize});
  }

 private:
  hast::Manager& hast_;
};

// The bridge probe's view of the VLAN driver.
class VLANBridgeStatus final : public manager::VLANStatus {
 public:
  explicit VLANBridgeStatus(vlan::Manager& vlan) : vlan_(vlan) {}
  core::Result<Interface> InterfaceStatus(const core::Context& ctx, const std::string& name) override {
    auto st = vlan_.InterfaceStatus(ctx, name);
    if (!st.ok()) return st.error();
    return Interface{st->exists, st->up};
  }

 private:
  vlan::Manager& vlan_;
};

// Starts each background task on a task of its own under root; each also ends when the group
// stops, so a serving task that ends by itself takes them down too. A task that cannot be started
// is logged and skipped: serving goes on without it.
TaskStarter groupStarter(core::TaskGroup& tasks, const core::Context& root) {
  return [&tasks, root](const std::string& name, std::function<void(const core::Context&)> fn) {
    if (core::Error err = tasks.Go(name, [root, fn = std::move(fn)](std::stop_token stop) {
          fn(core::WithStopToken(root, stop));
        })) {
      core::Log("keeperd: starting " + name + ": " + err.message());
    }
  };
}

core::Error Serve(nodeconfig::Config cfg) {
  // Node id.
  std::string node_id = cfg.NodeID;
  if (node_id.empty()) {
    auto host = HostName();
    if (!host.ok()) return core::Wrap("determining node-id", host.error());
    node_id = *host;
  }

  // tallyd, which must answer before anything is served.
  auto dialed = manager::Dial(cfg.TallydSocket, cfg.TallydToken);
  if (!dialed.ok()) return core::Wrap("connecting to tallyd at " + cfg.TallydSocket, dialed.error());
  std::unique_ptr<manager::RaftClient> raft = std::move(*dialed);
  struct CloseRaft {
    manager::RaftClient* r;
    ~CloseRaft() { (void)r->Close(); }
  } close_raft{raft.get()};
  // tallyd's own node id, kept apart from this keeperd's: the reconciler and the assumption checker
  // act for the Raft node.
  std::string tallyd_node_id;
  {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
    auto st = raft->Status(ctx);
    if (!st.ok()) return core::Wrap("querying tallyd status", st.error());
    tallyd_node_id = st->node_id();
  }

  if (core::Error err = CheckListen(cfg.RPCAddr)) return core::Wrap("listening on " + cfg.RPCAddr, err);

  const std::string peer_port = peerPort(cfg);
  manager::PeerReporter peers;
  peers.APIKey = cfg.PeerAPIKey;
  peers.UseTLS = cfg.PeerTLS.value_or(true);
  peers.PeerHostnames = parsePeerHostnameMap(cfg.PeerTLSHostnameMap);
  {
    auto pool = manager::ResolvePeerCAPool(cfg.PeerTLSCA);
    if (!pool.ok()) return pool.error();
    peers.CAPool = std::move(*pool);
  }
  TokenFile guardrail = readRestartGuardrailToken(kRestartGuardrailTokenPath);
  if (!guardrail.reason.empty()) core::Log(restartGuardrailTokenWarning(kRestartGuardrailTokenPath, guardrail.reason));
  peers.RestartGuardrailToken = guardrail.token;

  core::PosixRunner runner;
  core::Result<ReconcilerHandle> built = BuildReconciler(cfg, tallyd_node_id, peer_port, runner, *raft, peers);
  if (!built) return built.error();
  ReconcilerHandle reconciler = std::move(*built);
  if (core::Error err = validateAssumptionSettings(cfg)) return err;
  if (core::Error err = checkLoopIntervals(cfg)) return err;
  assumptions::Manager assumption_store;
  assumptionregister::Manager assumption_register;
  std::unique_ptr<AssumptionChecking> assumption_checking =
      buildAssumptionChecker(cfg, tallyd_node_id, peer_port, *raft, peers, runner, assumption_store);
  if (core::Error err = checkPAMNeedsTLS(cfg)) return err;

  nodeconfig::Manager node_config(kConfigPath);
  manager::ServerDeps deps;
  deps.raft = raft.get();
  deps.nodeID = node_id;
  deps.peerKeeperdPort = peer_port;
  deps.nodeConfig = &node_config;
  deps.peers = &peers;
  manager::rcServiceController services(runner);
  deps.assumptions = &assumption_store;
  deps.assumptionRegister = &assumption_register;
  deps.assumptionStaleAfter = staleAfter(cfg);
  // The bridge status of every network comes from the reconciler's own VLAN driver; without an
  // uplink there is none, and every bridge reads "unknown".
  std::optional<VLANBridgeStatus> bridge_status;
  if (reconciler.vlanDriver != nullptr) deps.vlan = &bridge_status.emplace(*reconciler.vlanDriver);
  deps.reconciler = reconciler.stats;
  deps.hostStats = [&runner](const core::Context& ctx) { return hoststats::Gather(ctx, runner); };
  deps.interfaces = [] { return netif::List(); };
  deps.hostPackages = [&runner](const core::Context& ctx) {
    hostpkg::Options options;
    options.runner = &runner;
    return hostpkg::Collector(options).Collect(ctx);
  };
  deps.vmConsole = !cfg.BhyveBootrom.empty();
  // One image store for the reconciler, the image handlers and the what-if's image names.
  deps.imageNames = [images = reconciler.isoDriver]() -> core::Result<std::vector<std::string>> {
    auto list = images->List();
    if (!list.ok()) return list.error();
    std::vector<std::string> names;
    for (const auto& info : *list) names.push_back(info.Name);
    return names;
  };
  deps.tallydNodeID = tallyd_node_id;
  // The host stores of the image, template, snapshot, console and HAST clean-up handlers: the
  // reconciler's own drivers.
  manager::ZFSDriver zfs_store(*reconciler.zfsDriver);
  manager::ISOStoreDriver iso_store(*reconciler.isoDriver);
  // An upload cut short when the last keeperd ended (a kill, a crash, a power cut) left its
  // staging file; none can be running yet, so whatever is staged now is abandoned.
  if (auto cleared = reconciler.isoDriver->RemoveAbandonedUploads(); !cleared) {
    core::Log("keeperd: " + cleared.error().message());
  } else {
    for (const auto& name : *cleared) core::Log("keeperd: removed the abandoned upload " + name);
  }
  std::optional<manager::BhyveRunFiles> vm_run_files;
  if (reconciler.bhyveDriver != nullptr) vm_run_files.emplace(*reconciler.bhyveDriver);
  deps.stores = {.isos = &iso_store, .zfs = &zfs_store, .vmRunFiles = vm_run_files ? &*vm_run_files : nullptr};
  std::unique_ptr<manager::Server> server = manager::NewServer(std::move(deps));

  // Certificates: the issuers are fixed now; the stores and tokens are read afresh on every use.
  cloudflare::OriginCAIssuer origin_ca_issuer;
  const acme::Issuer acme_issuer = acmeIssuer(cfg);
  const acme::Issuer acme_renewal_issuer = acmeIssuer(cfg);
  server->SetCertificateIssuers(&origin_ca_issuer, &acme_issuer);
  origincert::Renewer renewer;
  renewer.Config = [&node_config]() -> core::Result<origincert::StoreConfig> {
    auto c = node_config.Load();
    if (!c.ok()) return c.error();
    return origincert::StoreConfig{c->OriginCADirectory, c->OriginCATokenFile};
  };
  renewer.issuer = &origin_ca_issuer;
  renewer.ACMEConfig = [&node_config]() -> core::Result<origincert::StoreConfig> {
    auto c = node_config.Load();
    if (!c.ok()) return c.error();
    return origincert::StoreConfig{c->ACMEDirectory, c->CloudflareTokenFile};
  };
  renewer.ACMEIssuer = &acme_renewal_issuer;
  renewer.Renewed = [](const origincert::InventoryEntry& e) {
    core::Log(certificateRenewedLine(e.name, e.service, e.expires_at));
  };

  std::unique_ptr<pam::PAMAuthenticator> pam_auth;
  if (cfg.ColonyJoinWindowSeconds) server->SetColonyJoinWindowSeconds(*cfg.ColonyJoinWindowSeconds);
  server->SetFrontendConfig(frontendconfig::Manager{});
  server->SetFerrydConfig(ferrydconfig::Manager{});
  server->SetTallydConfig(tallydconfig::Manager{});
  server->SetTallydConversionConfig(tallydconfig::Manager{});
  auto known = splitCommaList(cfg.KnownPeerAddresses);
  server->SetKnownPeerAddresses(known);
  if (known.empty()) core::Log(kKnownPeerAddressesWarning);
  server->SetRestartGuardrailToken(guardrail.token);
  server->SetRestartConfirmStore(restartplan::PendingStore{kGuardrailDir});
  manager::setsidServiceRestarter detached_restarter("/bin/sh", "/usr/sbin/service");
  server->SetColonyUpdateHandoffStore(manager::KeeperdHandoffStore{kGuardrailDir}, &detached_restarter);
  server->SetServiceController(&services);
  // hastctl answers a status query without any settings of the driver, so a Comb without HAST
  // still reports what hastctl says of a resource (a replica's observer asks every Comb).
  hast::Manager hast_query(runner);
  HASTStatus hast_status(reconciler.hastDriver != nullptr ? *reconciler.hastDriver : hast_query);
  server->SetHASTStatusReader(&hast_status);
  manager::rcTallydConversionAdapter tallyd_conversion(runner);
  server->SetTallydConversion(&tallyd_conversion, [](const std::string& data_dir) {
    raft::Config only_data_dir;
    only_data_dir.DataDir = data_dir;
    return raft::HasExistingState(only_data_dir);
  });
  // A joiner's Colony CA section comes from the operator's authorization for it, read afresh each
  // time (the operator tool writes the store while keeperd runs).
  server->SetJoinAuthorizationLookup([](const std::string& node_id, const std::string& fingerprint,
                                        core::Clock::WallTime now) -> std::optional<manager::JoinCAAuthorization> {
    auto store = joinauth::Load(manager::kJoinAuthorizationsPath);
    if (!store.ok()) return std::nullopt;
    auto entry = store->Find(node_id, fingerprint, now);
    if (!entry.ok()) return std::nullopt;
    return manager::JoinCAAuthorization{entry->ColonyCAFingerprint, entry->ColonyCAHolderNodeID};
  });
  if (!cfg.PAMService.empty()) {
    pam_auth = std::make_unique<pam::PAMAuthenticator>(cfg.PAMService);
    server->SetPAMAuthenticator(pam_auth.get());
  }

  if (core::Error err = checkTLSPair(cfg)) return err;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!cfg.TLSCert.empty()) {
    // The cache gives the pair's failures their texts before anything listens, and then every
    // handshake its pair (serving_credentials.h).
    auto cache = tlscache::Cache::New(cfg.TLSCert, cfg.TLSKey, [](std::string_view line) { core::Log(line); });
    if (!cache.ok()) return core::Wrap("loading TLS cert/key", cache.error());
    creds = CacheServerCredentials(std::shared_ptr<tlscache::Cache>(std::move(*cache)));
  }

  grpc::ServerBuilder builder;
  // One keeperd per port: gRPC would otherwise share a port with another process.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound_port = 0;
  builder.AddListeningPort(cfg.RPCAddr, creds, &bound_port);
  auto service = managerrpc::RegisterManagerServiceServer(
      builder, server.get(),
      {manager::AuthUnaryInterceptor(server->keyValidator()), manager::AuthStreamInterceptor(server->keyValidator())});
  std::unique_ptr<grpc::Server> grpc_server = builder.BuildAndStart();
  if (grpc_server == nullptr || bound_port == 0) {
    return core::Error::New("grpc server: cannot serve on " + cfg.RPCAddr);
  }

  core::TaskGroup tasks("keeperd");
  auto ending = std::make_shared<Ending>();
  if (core::Error err = tasks.Go("grpc server", [&grpc_server, ending](std::stop_token) {
        grpc_server->Wait();
        ending->Report();
      })) {
    return err;
  }
  core::Log(startupLine(cfg, node_id, peer_port));

  auto signals = core::StopSignalContext(tasks);
  if (!signals.ok()) return signals.error();
  auto on_signal = signals->OnDone([ending] { ending->Report(); });
  startBackgroundTasks(groupStarter(tasks, *signals), core::SystemClock(),
                       BackgroundTasks{raft.get(), &peers, server.get(), &cfg, node_id, &assumption_checking->checker,
                                       guardrail.token, reconciler.reconciler, &renewer});

  ending->Wait();
  core::Log("keeperd: shutting down");
  // Calls in flight get a grace to finish; then gRPC cancels what is left, so an open console
  // tunnel or upload (which would otherwise run as long as its client likes) cannot hold the stop.
  grpc_server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  tasks.Stop();
  grpc_server.reset();
  service.reset();
  server.reset();
  return core::Error();
}

}  // namespace

void DefineFlags(core::FlagSet& fs, Flags* f) {
  fs.String("reset-managed", &f->reset_managed,
            "Tier 2 reset (ADR-0038): destroy every real VM/jail/dataset/ISO this node's own "
            "zfs_base/jail_prefix/bhyve_prefix/iso_dir config manage, then exit, rather than starting the server. "
            "Never touches anything outside that scope - safe to run without double-checking. Must be exactly " +
                core::Quote(kResetManagedPhrase) + " or nothing happens");
  fs.String("factory-reset", &f->factory_reset,
            "Tier 3 reset (ADR-0038): runs the same destruction as -reset-managed, then also destroys anything "
            "named in -factory-reset-extra-jails/-factory-reset-extra-datasets regardless of scope, then exits. "
            "Must be exactly " +
                core::Quote(kFactoryResetPhrase) + " or nothing happens");
  fs.String("factory-reset-extra-jails", &f->factory_reset_extra_jails,
            "comma-separated jail names to destroy for real during -factory-reset, outside the normal jail_prefix "
            "scope (e.g. a jail you want gone that Varnel itself didn't create) - nothing here is ever "
            "auto-discovered, only what's named");
  fs.String("factory-reset-extra-datasets", &f->factory_reset_extra_datasets,
            "comma-separated ZFS dataset/pool names to destroy recursively during -factory-reset, outside the "
            "normal zfs_base scope - nothing here is ever auto-discovered, only what's named");
  fs.String("export-host-config", &f->export_host_config,
            "read-only: write a redacted snapshot of this Comb's /etc/rc.conf, /etc/pf.conf, and /etc/master.passwd "
            "into this directory, then exit, rather than starting the server - see internal/hostconfig's own doc "
            "comment for exactly what's redacted and why there is no matching restore/apply flag");
  f->version = buildinfo::RegisterVersionFlag(fs);
}

core::Error run(const Flags& flags) {
  if (!flags.export_host_config.empty()) {
    return runExportHostConfig("", "", "", flags.export_host_config);
  }
  const bool reset = !flags.reset_managed.empty() || !flags.factory_reset.empty();
  auto loaded = LoadConfig(reset);
  if (!loaded.ok()) return loaded.error();
  nodeconfig::Config cfg = std::move(*loaded);
  applyKeeperdDefaults(cfg);
  if (reset) {
    core::PosixRunner runner;
    return runReset(flags.reset_managed, flags.factory_reset, flags.factory_reset_extra_jails,
                    flags.factory_reset_extra_datasets, {cfg.ZFSBase, cfg.JailPrefix, cfg.BhyvePrefix, cfg.ISODir},
                    runner);
  }
  return Serve(std::move(cfg));
}

int Main(int argc, char** argv) {
  core::FlagSet fs("keeperd");
  Flags flags;
  DefineFlags(fs, &flags);
  if (int code = core::ParseFlagsOrExitCode(fs, argc, argv); code >= 0) return code;
  if (*flags.version) {
    std::cout << buildinfo::Report("keeperd") << std::flush;
    return 0;
  }
  if (core::Error err = run(flags)) {
    core::Log("keeperd: " + err.message());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return 0;
}

}  // namespace varnel::keeperd
