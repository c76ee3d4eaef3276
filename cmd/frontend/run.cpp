/*
 * Starts and runs the web front end. Main handles the flags and hands over to run, which loads the
 * configuration, builds one keeperd client and one client for other Combs, wires both into the
 * frontend server and serves until a signal or a listener failure. Calls to the local keeperd pass
 * through a wrapper that adds the API key from a shared liveKey, while small adapters turn the
 * peer client into the interfaces the server expects. Configuration and link checks come before
 * serving, and the background refresh must stop before the server it uses is destroyed.
 */
#include "cmd/frontend/run.h"

#include <iostream>
#include <map>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "api/rpc/manager.pb.h"
#include "internal/addrpolicy/addrpolicy.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/core/flags.h"
#include "internal/core/log.h"
#include "internal/core/signals.h"
#include "internal/core/task_group.h"
#include "internal/core/runner.h"
#include "internal/frontend/apiproxy.h"
#include "internal/frontend/login.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httpserver.h"
#include "internal/loginconfig/loginconfig.h"
#include "internal/manager/peer_reporter.h"
#include "internal/managerlink/managerlink.h"
#include "internal/tlscache/tlscache.h"
#include "internal/tlsdial/tlsdial.h"

namespace varnel::frontendmain {

using namespace std::chrono_literals;

// Keeps a reference to the clock, so the clock must outlive this object. Nothing is read here; the
// first call to key() loads the file.
liveKey::liveKey(std::string path, core::Clock& clock) : path_(std::move(path)), clock_(clock) {}

// Gives the API key from the configuration file, reading it at most once a second while reads
// succeed. After a read at 10.0 s, a call at 10.9 s gets the cached key and one at 11.0 s reads
// again. The lock is held during the read, so concurrent callers wait for one load instead of each
// starting their own.
std::string liveKey::key() {
  std::lock_guard lock(mu_);
  auto now = clock_.Steady();
  if (hasRead_ && now - readAt_ < 1s) return cached_;
  auto cfg = frontendconfig::Manager{path_}.Load();
  // A file that cannot be loaded, perhaps because it is being edited, leaves the last good key in
  // use. readAt_ stays as it was, so the next call after the window tries again at once.
  if (!cfg.ok()) return cached_;
  cached_ = cfg->ManagerAPIKey;
  hasRead_ = true;
  readAt_ = now;
  return cached_;
}

// Asks key() anew for each request, which is how a changed key reaches calls on a connection that
// is already open.
managerrpc::Metadata liveKey::GetRequestMetadata() { return managerrpc::BearerMetadata(key()); }

namespace {

// gRPC's call credentials refuse plaintext channels, and keeperd on its own loopback port is
// usually plaintext, so the key rides as metadata that each call adds itself.
class keyedClient final : public managerrpc::ManagerServiceClient {
 public:
  keyedClient(std::shared_ptr<managerrpc::ManagerServiceClient> inner, std::shared_ptr<liveKey> key)
      : inner_(std::move(inner)), key_(std::move(key)) {}

// A unary override forwards the context and request untouched and changes only the options. The
// three kind macros exist to generate one override per service method from the shared method list.
#define VARNEL_FRONTEND_KEYED_kUnary(Name, Request, Response)                                             \
  core::Result<rpc::v1::Response> Name(const core::Context& ctx, const rpc::v1::Request& request,        \
                                       const managerrpc::CallOptions& options) override {               \
    return inner_->Name(ctx, request, withKey(options));                                                 \
  }
// Streaming calls take no request up front, so the key goes into the options that open the stream;
// messages sent later do not pass through this class.
#define VARNEL_FRONTEND_KEYED_kClientStreaming(Name, Request, Response)                                  \
  core::Result<std::unique_ptr<managerrpc::Name##Client>> Name(const core::Context& ctx,                \
                                                               const managerrpc::CallOptions& options) \
      override {                                                                                         \
    return inner_->Name(ctx, withKey(options));                                                          \
  }
// Both streaming kinds have the same opening signature, so one body serves for both.
#define VARNEL_FRONTEND_KEYED_kBidiStreaming VARNEL_FRONTEND_KEYED_kClientStreaming
// Pastes the kind from the list onto the macro name: an entry of kind kUnary expands through
// VARNEL_FRONTEND_KEYED_kUnary. A kind without such a macro would not compile, so a new kind of
// method cannot slip through without the key.
#define VARNEL_FRONTEND_KEYED(Name, Kind, Request, Response) VARNEL_FRONTEND_KEYED_##Kind(Name, Request, Response)
  VARNEL_MANAGER_METHODS(VARNEL_FRONTEND_KEYED)
#undef VARNEL_FRONTEND_KEYED
#undef VARNEL_FRONTEND_KEYED_kUnary
#undef VARNEL_FRONTEND_KEYED_kClientStreaming
#undef VARNEL_FRONTEND_KEYED_kBidiStreaming

 private:
  // Returns the caller's options with the key's metadata appended. An "authorization" entry that
  // is already there wins and the options go on unchanged, so a call never carries two competing
  // credentials. The comparison is exact and relies on the lower-case names that gRPC metadata
  // uses.
  managerrpc::CallOptions withKey(const managerrpc::CallOptions& options) const {
    for (const auto& [k, v] : options.metadata) {
      if (k == "authorization") return options;
    }
    // The caller's options are const and may serve several calls, so the key is added to a copy.
    managerrpc::CallOptions out = options;
    for (auto& entry : key_->GetRequestMetadata()) out.metadata.push_back(std::move(entry));
    return out;
  }

  std::shared_ptr<managerrpc::ManagerServiceClient> inner_;
  std::shared_ptr<liveKey> key_;
};

// Other Combs' host statistics, status and assumption results. Each method passes its context
// through manager::PeerCall and lets the address choose the Comb; errors come back as the peer
// client gives them. The two assumption calls send default requests, so no option is set on them.
class peerStats final : public frontend::peerHostStatsClient, public frontend::peerAssumptionsClient {
 public:
  explicit peerStats(std::shared_ptr<manager::PeerReporter> peers) : peers_(std::move(peers)) {}
  core::Result<rpc::v1::HostStatsResponse> HostStats(const core::Context& ctx, const std::string& address) override {
    return peers_->HostStats(manager::PeerCall(ctx), address);
  }
  core::Result<rpc::v1::StatusResponse> Status(const core::Context& ctx, const std::string& address) override {
    return peers_->Status(manager::PeerCall(ctx), address);
  }
  core::Result<rpc::v1::ListAssumptionResultsResponse> ListAssumptionResults(const core::Context& ctx,
                                                                             const std::string& address) override {
    return peers_->ListAssumptionResults(manager::PeerCall(ctx), address, rpc::v1::ListAssumptionResultsRequest());
  }
  core::Result<rpc::v1::PurgeStaleAssumptionResultsResponse> PurgeStaleAssumptionResults(
      const core::Context& ctx, const std::string& address) override {
    return peers_->PurgeStaleAssumptionResults(manager::PeerCall(ctx), address,
                                               rpc::v1::PurgeStaleAssumptionResultsRequest());
  }

 private:
  std::shared_ptr<manager::PeerReporter> peers_;
};

// Other Combs' image lists and package inventories, through the same peer client.
class peerImagesAndPackages final : public frontend::peerISOClient, public frontend::peerHostPkgClient {
 public:
  explicit peerImagesAndPackages(std::shared_ptr<manager::PeerReporter> peers) : peers_(std::move(peers)) {}
  core::Result<rpc::v1::ListISOsResponse> ListISOs(const core::Context& ctx, const std::string& address) override {
    return peers_->ListISOs(manager::PeerCall(ctx), address);
  }
  core::Result<rpc::v1::HostPackagesResponse> HostPackages(const core::Context& ctx,
                                                           const std::string& address) override {
    return peers_->HostPackages(manager::PeerCall(ctx), address);
  }

 private:
  std::shared_ptr<manager::PeerReporter> peers_;
};

// Other Combs' own HAST views for the invariants page, through the same peer client.
class peerHASTStatus final : public frontend::peerHASTStatusClient {
 public:
  explicit peerHASTStatus(std::shared_ptr<manager::PeerReporter> peers) : peers_(std::move(peers)) {}
  core::Result<rpc::v1::GetLocalHASTResourceStatusResponse> GetLocalHASTResourceStatus(
      const core::Context& ctx, const std::string& address, const std::string& resourceName) override {
    return peers_->GetLocalHASTResourceStatus(manager::PeerCall(ctx), address, resourceName);
  }

 private:
 std::shared_ptr<manager::PeerReporter> peers_;
};

// A VM's snapshots, serial log and console at the Comb that owns it, through the same peer client.
class peerVMs final : public frontend::peerVMClient {
 public:
  explicit peerVMs(std::shared_ptr<manager::PeerReporter> peers) : peers_(std::move(peers)) {}
  core::Result<rpc::v1::CreateVMSnapshotResponse> CreateVMSnapshot(const core::Context& ctx, const std::string& address,
                                                                   const std::string& id,
                                                                   const std::string& name) override {
    return peers_->CreateVMSnapshot(manager::PeerCall(ctx), address, id, name);
  }
  core::Result<rpc::v1::ListVMSnapshotsResponse> ListVMSnapshots(const core::Context& ctx, const std::string& address,
                                                                 const std::string& id) override {
    return peers_->ListVMSnapshots(manager::PeerCall(ctx), address, id);
  }
  core::Result<rpc::v1::RestoreVMSnapshotResponse> RestoreVMSnapshot(const core::Context& ctx,
                                                                     const std::string& address,
                                                                     const std::string& id,
                                                                     const std::string& name) override {
    return peers_->RestoreVMSnapshot(manager::PeerCall(ctx), address, id, name);
  }
  core::Result<rpc::v1::DeleteVMSnapshotResponse> DeleteVMSnapshot(const core::Context& ctx, const std::string& address,
                                                                   const std::string& id,
                                                                   const std::string& name) override {
    return peers_->DeleteVMSnapshot(manager::PeerCall(ctx), address, id, name);
  }
  core::Result<rpc::v1::GetVMSerialLogResponse> GetVMSerialLog(const core::Context& ctx, const std::string& address,
                                                               const std::string& id) override {
    return peers_->GetVMSerialLog(manager::PeerCall(ctx), address, id);
  }
  core::Result<rpc::v1::GetVMConsoleResponse> GetVMConsole(const core::Context& ctx, const std::string& address,
                                                           const std::string& id) override {
    return peers_->GetVMConsole(manager::PeerCall(ctx), address, id);
  }
  // A failure to open is returned before any stream exists. On success the tunnel moves into the
  // returned stream, which then owns it alone and can outlive this adapter.
  core::Result<std::unique_ptr<httpserver::Stream>> OpenVMConsole(const core::Context& ctx, const std::string& address,
                                                                 const std::string& id) override {
    auto tunnel = peers_->OpenVMConsole(manager::PeerCall(ctx), address, id);
    if (!tunnel.ok()) return tunnel.error();
    return std::unique_ptr<httpserver::Stream>(std::make_unique<tunnelStream>(std::move(*tunnel)));
  }

 private:
  // The peer's console tunnel as the plain byte stream the front end's pump reads and writes.
  class tunnelStream final : public httpserver::Stream {
   public:
    explicit tunnelStream(std::unique_ptr<manager::ConsoleTunnel> t) : t_(std::move(t)) {}
    core::Result<size_t> Read(char* buf, size_t n) override { return t_->Read(buf, n); }
    // The tunnel answers a write with a result, whereas the stream interface wants only an error,
    // so success becomes an empty error.
    core::Error Write(std::string_view data) override {
      auto put = t_->Write(data);
      return put.ok() ? core::Error() : put.error();
    }
    // The interface has no way to report a failed close, so the result is dropped on purpose.
    void Close() override { (void)t_->Close(); }

   private:
    std::unique_ptr<manager::ConsoleTunnel> t_;
  };
  std::shared_ptr<manager::PeerReporter> peers_;
};

// Puts the real link checker behind the verifier interface, so that checkManagerLink depends on
// the interface alone and can be given another implementation.
class linkVerifier final : public verifier {
 public:
  explicit linkVerifier(managerlink::Config cfg) : checker_(std::move(cfg)) {}
  core::Error Verify(const core::Context& ctx, std::chrono::nanoseconds budget) override {
    return checker_.Verify(ctx, budget);
  }

 private:
  managerlink::Checker checker_;
};

void logLine(const std::string& line) { core::Log(line); }

}  // namespace

// Wraps a client so that its calls carry the current key. Both arguments are shared, so the caller
// may keep using the same liveKey elsewhere.
std::unique_ptr<managerrpc::ManagerServiceClient> withLiveKey(std::shared_ptr<managerrpc::ManagerServiceClient> inner,
                                                              std::shared_ptr<liveKey> key) {
  return std::make_unique<keyedClient>(std::move(inner), std::move(key));
}

// Checks the TLS and proxy settings together and returns whether to serve HTTPS. With neither file
// set the answer is false, with both it is true, and with only one it is an error. Enabling the
// API proxy adds two demands: HTTPS and a manager API key. Only the presence of the settings is
// judged; the certificate files are opened later in run.
core::Result<bool> validateFrontendTransportConfig(const frontendconfig::Config& cfg) {
  bool cert = !cfg.TLSCert.empty(), key = !cfg.TLSKey.empty();
  if (cert != key) return core::Error::New("both tls_cert and tls_key must be set together");
  bool tls = cert && key;
  if (cfg.APIProxyEnabled && !tls) {
    return core::Error::New(
        "api_proxy_enabled requires tls_cert and tls_key; bearer keys must not cross the network over plain HTTP");
  }
  if (cfg.APIProxyEnabled && cfg.ManagerAPIKey.empty()) {
    return core::Error::New("api_proxy_enabled requires manager_api_key so keeperd API-key authentication is enabled");
  }
  return tls;
}

// Sorts the outcome of one link check into three: verified gives no error, a permanent failure is
// returned for the caller to stop on, and any other failure is logged as two warnings and then
// treated as success. The last case lets the front end start before keeperd does.
core::Error checkManagerLink(const core::Context& ctx, verifier& v, std::chrono::nanoseconds budget,
                             const logFunc& log) {
  auto err = v.Verify(ctx, budget);
  if (!err) return {};
  if (managerlink::IsPermanent(err)) return err;
  log("frontend: WARNING: " + err.message());
  log("frontend: WARNING: starting in a DEGRADED state: every call to keeperd will fail until it is reachable, and "
      "the manager_tls setting is UNVERIFIED until then - this is not a statement that the config is wrong, only "
      "that nothing has been able to check it");
  return {};
}

// Asks keeperd whether PAM login is configured and retries failed calls. Any successful answer
// ends the loop, including "not configured", because false is a result and not a failure. When the
// attempts run out, the last error is wrapped and returned, so an unknown login state is never
// taken for login being off.
core::Result<bool> probeLoginConfigured(const core::Context& ctx, managerrpc::ManagerServiceClient& client,
                                        const loginProbe& probe, core::Clock& clock) {
  core::Error last = core::Error::New("no attempt made");
  for (int i = 0; i < probe.attempts; ++i) {
    // The pause falls only between attempts. Its result can be ignored because the check on the
    // next line notices a context that ended during the sleep.
    if (i > 0) (void)clock.Sleep(ctx, probe.pause);
    if (ctx.Done()) {
      last = ctx.Err();
      break;
    }
    // Each attempt has its own limit, so one hanging call cannot use up the others' time. With 3
    // attempts of 2 s and pauses of 1 s, the wait is bounded by about 3*2 + 2*1 = 8 s.
    auto [tryCtx, cancel] = core::WithTimeout(ctx, probe.perTry);
    auto status = client.Status(tryCtx, rpc::v1::StatusRequest());
    cancel();
    if (status.ok()) return status->pam_configured();
    last = status.error();
  }
  return core::Wrap(fmt::format("checking keeperd login configuration after {} attempts", probe.attempts), last);
}

// Has three outcomes that callers must keep apart: an error when keeperd gave no answer, a null
// pointer when login is off, and an authenticator when it is on. Testing only the pointer would
// confuse the first two.
core::Result<std::shared_ptr<frontend::Authenticator>> managerAuthenticator(
    const core::Context& ctx, std::shared_ptr<managerrpc::ManagerServiceClient> client, const loginProbe& probe,
    core::Clock& clock) {
  auto pam = probeLoginConfigured(ctx, *client, probe, clock);
  if (!pam.ok()) return pam.error();
  if (!*pam) return std::shared_ptr<frontend::Authenticator>();
  return frontend::NewRemoteAuthenticator(std::move(client));
}

// Starts a server through the callback, waits, and then shuts it down. A start or listener error
// returns unchanged and skips the graceful shutdown. The server is local to this function, so it
// is gone by the time the caller tears down what the handler uses.
core::Error serveHTTP(const core::Context& ctx, const startFunc& start, std::chrono::nanoseconds grace) {
  auto server = start();
  if (!server.ok()) return server.error();
  // A listener that fails ends serving with its error; a shutdown request ends it gracefully.
  if (auto err = (*server)->Wait(ctx)) return err;
  // Shutdown takes a point in time and not a duration, so the grace period is counted from the
  // moment waiting ended.
  if (auto err = (*server)->Shutdown(core::Context::Clock::now() + grace)) {
    return core::Wrap("shutting down frontend HTTP server", err);
  }
  return {};
}

// One refresh pass, given at most 10 s through its context. A failure is only logged, so the loop
// carries on with the next pass.
void peerHostRefreshOnce(const core::Context& ctx, frontend::Server& server, const logFunc& log) {
  auto [passCtx, cancel] = core::WithTimeout(ctx, 10s);
  auto err = server.RefreshPeerHosts(passCtx);
  cancel();
  if (err) log("frontend: peer host refresh: " + err.message());
}

// Refreshes at once and then on a fixed schedule until the context ends. Due times advance by the
// period and not from the end of a pass, so the duration of a pass does not add drift: with a 30 s
// period and a 4 s pass, the sleep is 26 s.
void runPeerHostRefreshLoop(const core::Context& ctx, frontend::Server& server, std::chrono::nanoseconds period,
                            const logFunc& log, core::Clock& clock) {
  auto next = clock.Steady();
  while (!ctx.Done()) {
    peerHostRefreshOnce(ctx, server, log);
    next += period;
    auto now = clock.Steady();
    // A pass that outlasted its period is followed by the next at once, as by a ticker's one
    // waiting tick, and the schedule starts again from there.
    if (next < now) next = now;
    // After an overlong pass the sleep is zero. With a 5 s period and an 8 s pass, the next pass
    // starts at 8 s and the following one is due at 13 s. An error from the sleep ends the loop.
    if (clock.Sleep(ctx, next - now)) return;
  }
}

// Carries out start-up in the numbered order and then serves. An error at a step returns at once,
// and an empty error means that serving ended by a graceful shutdown.
core::Error run() {
  const std::string path = frontendconfig::kDefaultPath;
  // 2. The configuration, strictly read over the defaults.
  auto loaded = frontendconfig::Manager{path}.Load();
  if (!loaded.ok()) return core::Wrap("reading " + path, loaded.error());
  const frontendconfig::Config cfg = *loaded;

  // 3. Transport rules, before anything is dialled.
  auto tls = validateFrontendTransportConfig(cfg);
  if (!tls.ok()) return tls.error();
  const bool tlsEnabled = *tls;

  // 4, 5, 6. keeperd's transport, the connection with the live key, and its client.
  auto dial = tlsdial::ManagerDialOption(cfg.ManagerTLS, cfg.ManagerTLSCA, cfg.ManagerTLSServerName);
  if (!dial.ok()) return dial.error();
  auto key = std::make_shared<liveKey>(path);
  // The address is checked before Dial, so a bad one ends start-up here with a message naming it
  // instead of surfacing later as failed calls.
  if (auto err = addrpolicy::ValidateDialTarget("manager_addr", cfg.ManagerAddr)) {
    return core::Wrap("dialing keeperd at " + cfg.ManagerAddr, err);
  }
  std::shared_ptr<grpc::Channel> channel = dial->Dial(cfg.ManagerAddr);
  std::shared_ptr<managerrpc::ManagerServiceClient> client =
      withLiveKey(managerrpc::NewManagerServiceClient({channel, {}}), key);

  // 7. Link check: a misconfiguration ends start-up, an unreachable keeperd does not.
  {
    managerlink::Config lc;
    lc.Addr = cfg.ManagerAddr;
    lc.UseTLS = cfg.ManagerTLS;
    lc.CAFile = cfg.ManagerTLSCA;
    lc.ServerName = cfg.ManagerTLSServerName;
    lc.ProcessName = "frontend";
    lc.ConfigPath = path;
    linkVerifier v(std::move(lc));
    if (auto err = checkManagerLink(core::Context::Background(), v, 5s, logLine)) return err;
  }

  // 8. Who holds which role.
  const loginconfig::Manager roleMapHandle{loginconfig::kDefaultPath};
  auto persisted = roleMapHandle.Load();
  if (!persisted.ok()) return core::Wrap("loading persisted role map", persisted.error());
  const std::map<std::string, std::string> roles = persisted->first.RoleMap;

  // 9. Login is on exactly when keeperd has a PAM service configured.
  auto authenticator = managerAuthenticator(core::Context::Background(), client, loginProbe{});
  if (!authenticator.ok()) return authenticator.error();
  std::shared_ptr<frontend::Authenticator> auth = *authenticator;

  // 10, 11. The client of other Combs' keeperds, with the key as it is now.
  auto pool = manager::ResolvePeerCAPool(cfg.PeerTLSCA);
  if (!pool.ok()) return pool.error();
  auto reporter = std::make_shared<manager::PeerReporter>();
  reporter->APIKey = cfg.ManagerAPIKey;
  // An unset peer_tls follows the manager setting, whereas an explicit false stays false even when
  // manager_tls is true.
  reporter->UseTLS = cfg.PeerTLS.value_or(cfg.ManagerTLS);
  reporter->CAPool = *pool;

  // 12. The handler.
  frontend::Deps deps;
  deps.client = client;
  deps.auth = auth;
  deps.roleMap = roles;
  deps.tlsEnabled = tlsEnabled;
  deps.peers = std::make_shared<peerStats>(reporter);
  // The lambda holds its own share of the reporter, so the reporter lives as long as the server
  // keeps the callback.
  deps.peerBridgeStatus = [reporter](const core::Context& ctx, const std::string& address, const std::string& network) {
    return reporter->GetLocalNetworkBridgeStatus(manager::PeerCall(ctx), address, network);
  };
  deps.peerNodeConfig = [reporter](const core::Context& ctx, const std::string& address) {
    return reporter->GetNodeConfig(manager::PeerCall(ctx), address);
  };
  deps.peerHostnameSuffix = cfg.PeerHostnameSuffix;
  deps.peerManagerPort = cfg.PeerManagerPort;
  // Static storage keeps the runner alive until the process exits, so a reference to it in the
  // password setter stays valid after run returns.
  static core::PosixRunner hostTools;
  deps.passwords = std::make_shared<frontend::UnixPasswordSetter>(hostTools);
  // One adapter implements both interfaces, so the two fields below share the same object.
  auto imagesAndPackages = std::make_shared<peerImagesAndPackages>(reporter);
  deps.isoPeers = imagesAndPackages;
  deps.hostPkgPeers = imagesAndPackages;
  deps.hastPeers = std::make_shared<peerHASTStatus>(reporter);
  deps.vmPeers = std::make_shared<peerVMs>(reporter);
  auto created = frontend::Server::NewServer(std::move(deps));
  if (!created.ok()) return core::Wrap("creating frontend server", created.error());
  std::unique_ptr<frontend::Server> server = std::move(*created);
  // 13. The "/api/" proxy to ferryd; without it "/api/" answers 404.
  if (cfg.APIProxyEnabled) {
    auto proxy = frontend::NewAPIProxy();
    if (!proxy.ok()) return core::Wrap("creating the ferryd API proxy", proxy.error());
    server->SetAPIProxy(std::move(*proxy));
  }
  // 14. Role changes are kept in the role-map file.
  server->SetRoleMapStore(std::make_shared<frontend::roleMapFile>(roleMapHandle));
  // 15. The host-package source: this Comb's keeperd for itself, the peer client for the others.
  server->EnableHostPkgSource();

  // 16. The login state.
  if (!auth) {
    core::Log("frontend: no login configured (set pam_service in keeperd's own config to require one)");
  } else if (!roles.empty()) {
    core::Logf("frontend: login enabled (keeperd reports PAM configured, {} role-mapped user(s))", roles.size());
  } else {
    core::Log(
        "frontend: login enabled (keeperd reports PAM configured), no accounts yet - the first successful login "
        "becomes Admin");
  }

  // 17. keeperd's build gate reads this line from the log: keep "frontend:", "listening on" and
  // "build=<id>" followed by a blank.
  core::Logf("frontend: {} listening on {} (manager-addr={}, manager-tls={}, tls={})", buildinfo::String(),
             cfg.HTTPAddr, cfg.ManagerAddr, cfg.ManagerTLS, tlsEnabled);

  // 18. Shutdown on SIGINT or SIGTERM, and the member-host refresh beside serving. The group is
  // stopped before the server it refreshes goes away.
  core::TaskGroup tasks("frontend");
  auto stop = core::StopSignalContext(tasks);
  if (!stop.ok()) return stop.error();
  const core::Context ctx = *stop;
  // A plain pointer is enough because server is declared before tasks and is therefore destroyed
  // after it.
  frontend::Server* handler = server.get();
  // The loop's context combines the signal context with the task's stop token, so either a signal
  // or tasks.Stop() ends it.
  if (auto err = tasks.Go("peer host refresh", [ctx, handler](std::stop_token token) {
        runPeerHostRefreshLoop(core::WithStopToken(ctx, token), *handler, 30s, logLine);
      })) {
    return err;
  }

  // 19, 20. The HTTP server, HTTPS with the pair read again whenever its files change.
  httpserver::Options opts;
  opts.name = "frontend";
  opts.headerTimeout = 10s;
  opts.idleTimeout = 120s;
  opts.ownAnswerHeaders = frontend::Server::OwnAnswerHeaders();
  // opts.tls is a bare pointer, so the cache is owned here, outside serveHTTP, and outlives the
  // HTTP server that uses it. Without TLS it stays null and opts.tls keeps its default.
  std::unique_ptr<tlscache::Cache> certs;
  if (tlsEnabled) {
    auto c = tlscache::Cache::New(cfg.TLSCert, cfg.TLSKey);
    if (!c.ok()) return core::Wrap("loading TLS cert/key", c.error());
    certs = std::move(*c);
    opts.tls = certs.get();
  }

  // 21. Serve until told to stop.
  auto err = serveHTTP(ctx, [&]() -> core::Result<std::unique_ptr<httpserver::Server>> {
    auto http = httpserver::Server::Listen(cfg.HTTPAddr, opts);
    // The handler is attached only to a listener that opened; a failed Listen goes back through
    // serveHTTP as the start error.
    if (http.ok()) (*http)->Start(handler->AsHandler(), handler->RunsInline());
    return http;
  });
  // After a listener failure no signal has ended ctx, so the refresh loop would still be running.
  // Stopping the group here covers that path as well as the graceful one.
  tasks.Stop();
  return err;
}

// Returns the exit status: 0 after a version report or a graceful end, 1 when run fails. A code of
// zero or more from flag parsing ends the program with that code, while a negative one means carry
// on. The version is answered before run, so it needs no configuration file.
int Main(int argc, char** argv) {
  core::FlagSet flags("frontend");
  bool* version = buildinfo::RegisterVersionFlag(flags);
  if (int code = core::ParseFlagsOrExitCode(flags, argc, argv); code >= 0) return code;
  if (*version) {
    std::cout << buildinfo::Report("frontend") << std::flush;
    return 0;
  }
  if (auto err = run()) {
    core::Log("frontend: " + err.message());
    return 1;
  }
  return 0;
}

}  // namespace varnel::frontendmain
