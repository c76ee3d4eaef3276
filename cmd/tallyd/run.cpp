/*
 * Turns the command line into one action: a one-shot command that returns when done, or a Raft
 * node with its internal RPC socket that serves until it is told to stop. Main parses the flags,
 * run loads the configuration and picks the action, and Serve builds, runs and dismantles the
 * daemon. While serving, the main thread sleeps on a shared FirstOutcome, which either a stop
 * signal or the end of the RPC task fills. Shutdown order matters: the RPC server stops first,
 * then the background tasks, then the node they both use.
 */
#include "cmd/tallyd/run.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "cmd/tallyd/confirm_restart.h"
#include "cmd/tallyd/export.h"
#include "cmd/tallyd/offline_status.h"
#include "cmd/tallyd/reset.h"
#include "cmd/tallyd/restore.h"
#include "cmd/tallyd/serving.h"
#include "cmd/tallyd/startup.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/core/clock.h"
#include "internal/core/flags.h"
#include "internal/core/log.h"
#include "internal/core/signals.h"
#include "internal/core/task_group.h"
#include "internal/core/text.h"
#include "internal/raft/node.h"
#include "internal/raft/preferred_leader.h"
#include "internal/raft/server.h"
#include "internal/tallydconfig/tallydconfig.h"

namespace varnel::tallyd {

namespace {

// Limits both the RPC server's grace period and the task group. The log text in Serve spells out
// "10s", so change the two together.
constexpr auto kGracefulStopLimit = std::chrono::seconds(10);

}  // namespace

// Parsing writes through these pointers, so f must stay in place until it is finished.
void DefineFlags(core::FlagSet& fs, Flags* f) {
  fs.String("reset", &f->reset,
            "Tier 1 reset (ADR-0038): wipe this node's own raft state and exit, rather than starting the server - "
            "real VMs/jails/disks are untouched, just orphaned from tracking until re-registered. Must be exactly " +
                core::Quote(kResetPhrase) +
                " or nothing happens; the next normal (no -reset) start bootstraps fresh automatically against the "
                "now-empty data directory");
  fs.String("export", &f->export_path,
            "write this node's current, live ephemeral state (VMs/networks/jails/API keys) to the given path as a "
            "portable archive, then exit, rather than starting the server - requires tallyd already running and "
            "reachable at its own configured socket (see docs/adr/0051-tallyd-config-save-restore.md)");
  fs.String("restore", &f->restore,
            "restore ephemeral state from -restore-file into this node's own, currently-empty data directory, then "
            "exit, rather than starting the server - run -reset first if it isn't already empty. Must be exactly " +
                core::Quote(kRestorePhrase) +
                " or nothing happens; the next normal start picks up the restored state automatically");
  fs.String("restore-file", &f->restore_file, "path to a -export archive to load for -restore");
  fs.String("restore-dry-run", &f->restore_dry_run,
            "validate the archive at the given path (format version, checksum) and print a summary of what it "
            "contains, then exit - makes no changes at all, needs no confirmation phrase, and does not touch the "
            "data directory");
  fs.Bool("status", &f->status,
          "read this node's own persisted raft state (current term, log bounds, membership) straight from its data "
          "directory and exit - starts no server, takes no vote, contacts no peer, and writes nothing. Requires "
          "tallyd to be stopped, since it holds an exclusive lock on the log; add -status-json for "
          "machine-readable output");
  // The value alone cannot tell an explicit true from the default; Main records separately whether
  // the flag was given.
  fs.Bool("raft-tls-enabled", &f->raft_tls_enabled,
          "override raft_tls_enabled in tallyd.json (issue #97): true (the default) requires the Raft transport's "
          "certificate, key and CA; false runs the Raft transport in PLAINTEXT, which sends cluster state, "
          "forwarded credentials and the data they reference unencrypted between Combs");
  // The implication is carried out in run, which tests both flags; parsing -status-json leaves
  // status false.
  fs.Bool("status-json", &f->status_json,
          "same read-only offline read as -status, rendered as a single JSON object for scripting. Implies -status");
  f->version = buildinfo::RegisterVersionFlag(fs);
}

namespace {

// A serving start must not run on guessed settings, so there a load failure is returned. A
// one-shot command gets the defaults instead, which means that its data directory and socket are
// then the default ones, whatever the unreadable file says.
core::Result<tallydconfig::Config> LoadConfig(bool one_shot) {
  auto loaded = tallydconfig::Manager{kConfigPath}.Load();
  if (loaded.ok()) return loaded;
  if (!one_shot) {
    return core::WrapMessage(fmt::format("reading {}: {}", kConfigPath, loaded.error().message()), loaded.error());
  }
  core::Logf("tallyd: reading {}: {} - falling back to defaults for this one-shot command", kConfigPath,
             loaded.error().message());
  return tallydconfig::Defaults();
}

// These warnings do not stop the start. Serve calls this after joining or bootstrapping has
// succeeded, so a start that fails earlier does not log them.
void LogWarnings(const tallydconfig::Config& cfg) {
  if (cfg.InternalToken.empty()) {
    core::Log("tallyd: WARNING: internal_token is not set, so the internal RPC on " + cfg.Socket +
              " accepts any caller that can open the socket and is protected only by filesystem permissions. Re-run "
              "/usr/local/sbin/varnelctl install --apply, which generates internal_token in tallyd.json and writes "
              "the same value as tallyd_token in keeperd.json (ADR-0033). Or set both by hand to the same value");
  }
  // An empty text means that there is nothing to warn about.
  if (std::string warning = loopbackRaftBindWarning(cfg.RaftBind, cfg.SingleNode); !warning.empty()) {
    core::Log(warning);
  }
  if (!cfg.RaftTLSOn()) {
    core::Log("tallyd: WARNING: raft_tls_enabled is false, so this Comb's Raft transport is running in PLAINTEXT - "
              "cluster state, forwarded credentials and the data they reference are sent unencrypted between Combs "
              "over raft_bind. Set raft_tls_enabled to true (or remove it) and provide raft_tls_cert, raft_tls_key "
              "and raft_tls_ca in tallyd.json to encrypt it; see ADR-0078");
  }
}

// What ends the wait of a serving tallyd.
struct Ending {
  // Both members unset means that the serving task returned without an error and no signal came
  // first; Serve then shuts down in the normal way.
  bool signaled = false;
  core::Error serve_error;  // when the serving task ended by itself
};

// Steps 7 onwards: start, serve, shut down. Everything built here is owned here and freed in
// order on the way out: the background tasks end and are joined first, then the server, then the
// node. A failure once the node exists returns at once; the caller exits without tearing the node's
// files down.
core::Error Serve(const tallydconfig::Config& cfg) {
  // Resolved before the node exists, so bad TLS settings end the start before the data directory
  // is looked at. The last argument says whether the choice was explicit, in the file or by the
  // flag, or merely the default.
  auto tls = resolveRaftTLS(cfg.RaftTLSOn(), cfg.RaftTLSCert, cfg.RaftTLSKey, cfg.RaftTLSCA,
                            cfg.RaftTLSEnabled.has_value());
  if (!tls.ok()) return tls.error();

  raft::Config settings;
  settings.NodeID = cfg.NodeID;
  settings.DataDir = cfg.DataDir;
  settings.BindAddr = cfg.RaftBind;
  settings.TLSCert = tls->cert;
  settings.TLSKey = tls->key;
  settings.TLSCA = tls->ca;
  settings.PreferredLeaderID = cfg.PreferredLeaderID;

  // Asked before the node is created, so the answer describes the directory as the previous run
  // left it. It is passed on to startupJoinOrBootstrap below.
  auto existing = raft::HasExistingState(settings);
  if (!existing.ok()) return core::Wrap("checking existing raft state", existing.error());
  auto created = raft::Node::New(settings);
  if (!created.ok()) return core::Wrap("creating raft node", created.error());
  std::unique_ptr<raft::Node> node = std::move(*created);
  // The node's own answer, not cfg.NodeID, is what startup, the log line and the restart
  // confirmation use.
  const std::string node_id = node->GetStatus().NodeID;

  if (core::Error err = startupJoinOrBootstrap(*node, *existing, cfg.Join, node_id, cfg.RaftBind, cfg.AwaitJoin,
                                               cfg.InternalToken, cfg.DataDir)) {
    return err;
  }
  LogWarnings(cfg);

  // Declared after the node and before the server, so that it is destroyed (its tasks stopped and
  // joined) before either goes.
  core::TaskGroup tasks("tallyd", kGracefulStopLimit);

  // The signals are taken over before the socket exists, so that a SIGTERM that arrives while the
  // start-up finishes still ends in the orderly shutdown that removes the socket file.
  auto signals = core::StopSignalContext(tasks);
  if (!signals.ok()) return signals.error();
  // Shared ownership lets the signal callback and the RPC task each hold the outcome for as long
  // as they may report. The first report wins: a SIGTERM that arrives after an accept failure does
  // not hide that failure.
  auto ending = std::make_shared<FirstOutcome<Ending>>();
  auto on_signal = signals->OnDone([ending] { ending->Report(Ending{true, core::Error()}); });

  auto listener = listenUnix(cfg.Socket);
  if (!listener.ok()) return core::Wrap("listening on socket", listener.error());
  // The service keeps a plain pointer to impl, so impl must be destroyed after it.
  auto impl = std::make_unique<raft::Server>(*node);
  auto service = InternalService::New(impl.get(), cfg.InternalToken);
  if (!service.ok()) return service.error();
  std::unique_ptr<InternalService> internal = std::move(*service);
  std::unique_ptr<UnixListener> socket = std::move(*listener);

  // The task ignores its stop token and ends when internal->Stop is called or the listener fails,
  // so stopping the group alone would not end it. It borrows internal and socket by reference;
  // both must live until Serve on them has returned.
  if (core::Error err = tasks.Go("internal rpc server", [&internal, &socket, ending](std::stop_token) {
        ending->Report(Ending{false, internal->Serve(*socket)});
      })) {
    return err;
  }

  core::Logf("tallyd: {} listening on {} (node-id={}, raft-bind={}, data-dir={}, raft-tls={})", buildinfo::String(),
             cfg.Socket, node_id, cfg.RaftBind, cfg.DataDir, cfg.RaftTLSOn() ? "mutual-tls" : "plaintext");

  // The confirmation of this process's own restart, once, and the preferred-leader loop: both end
  // at the first signal, or when the tasks are stopped. Its confirmer warns on every start.
  const core::Context background = core::WithStopToken(*signals, tasks.token());
  auto confirmer = newKeeperdConfirmer(logf);
  RestartConfirmDeps confirm;
  confirm.nodeID = node_id;
  confirm.service = kTallydService;
  confirm.pending.Dir = kGuardrailDir;
  confirm.confirmer = confirmer.get();
  confirm.clock = &core::SystemClock();
  confirm.log = logf;
  confirm.results.Dir = kRestartPlanDir;
  // Failing to start this task or the next is logged and serving goes on, whereas the RPC task is
  // essential and its failure ends the start.
  if (core::Error err = tasks.Go("restart confirmation", [background, confirm](std::stop_token) {
        confirmPendingRestartOnStartup(background, confirm);
      })) {
    core::Logf("tallyd: {}", err.message());
  }
  if (!cfg.PreferredLeaderID.empty()) {
    // The id is copied but the node is borrowed, so this task must be joined before the node is
    // reset.
    if (core::Error err = tasks.Go("preferred leader", [background, &node, id = cfg.PreferredLeaderID](std::stop_token) {
          raft::runPreferredLeaderLoop(background, *node, id);
        })) {
      core::Logf("tallyd: {}", err.message());
    }
  }

  // Blocks until the first report. A SIGTERM yields signaled=true and leads to the orderly
  // shutdown below; a failed accept yields signaled=false with an error and returns at once,
  // leaving the socket file in place.
  const Ending why = ending->Wait();
  if (why.signaled) {
    core::Log("tallyd: shutting down");
  } else if (why.serve_error) {
    return core::Wrap("grpc server", why.serve_error);
  }

  // Must run on this thread, not the serving one, since it waits for the accept loop to leave.
  // After it no RPC is running, so nothing enters the node from the socket any more.
  internal->Stop(kGracefulStopLimit, [] {
    core::Log("tallyd: graceful stop of the internal RPC server did not complete within 10s; stopping it now, "
              "cutting the calls still in flight");
  });
  // Joins the background tasks while the node they refer to still exists.
  tasks.Stop();
  // The service goes before impl, and impl before the node, because each refers to the next.
  internal.reset();
  impl.reset();
  // An error here is logged and not returned, so the node is still released and the socket file
  // removed. Closing the listener does not remove that file, hence the unlink.
  if (core::Error err = node->Shutdown()) core::Logf("tallyd: error shutting down raft: {}", err.message());
  node.reset();
  ::unlink(cfg.Socket.c_str());
  return core::Error();
}

}  // namespace

core::Error run(const Flags& flags) {
  // Decides how strict LoadConfig is, so a new one-shot command must be added here as well as to
  // the dispatch below. -restore-file on its own does not count: without -restore, the run goes on
  // to Serve.
  const bool one_shot = !flags.reset.empty() || !flags.export_path.empty() || !flags.restore.empty() ||
                        !flags.restore_dry_run.empty() || flags.status || flags.status_json;
  auto loaded = LoadConfig(one_shot);
  if (!loaded.ok()) return loaded.error();
  tallydconfig::Config cfg = std::move(*loaded);
  // Without the flag, the file's setting stays as it is, including being absent. With it, the
  // setting counts as explicit from here on.
  if (flags.raft_tls_enabled_given) cfg.RaftTLSEnabled = flags.raft_tls_enabled;

  // The first match wins, so -reset together with -status only resets. These two commands come
  // before the join check and work even when the join settings contradict each other; the commands
  // after it do not.
  if (!flags.reset.empty()) return resetDataDir(flags.reset, cfg.DataDir);
  if (flags.status || flags.status_json) {
    return printOfflineStatus(flags.status_json, raft::Config{cfg.NodeID, cfg.DataDir, cfg.RaftBind});
  }
  if (cfg.AwaitJoin && !cfg.Join.empty()) return core::Error::New("-await-join and -join are mutually exclusive");
  if (!flags.export_path.empty()) return exportLiveState(flags.export_path, cfg.Socket, cfg.InternalToken);
  if (!flags.restore_dry_run.empty()) return dryRunRestore(flags.restore_dry_run);
  if (!flags.restore.empty()) {
    // The initializer is positional: the three empty strings fill the places before
    // PreferredLeaderID.
    return restoreDataDir(flags.restore, flags.restore_file,
                          raft::Config{cfg.NodeID, cfg.DataDir, cfg.RaftBind, "", "", "", cfg.PreferredLeaderID});
  }
  return Serve(cfg);
}

int Main(int argc, char** argv) {
  core::FlagSet fs("tallyd");
  Flags flags;
  DefineFlags(fs, &flags);
  // A negative code means carry on; zero or above is the exit status to return right away.
  if (int code = core::ParseFlagsOrExitCode(fs, argc, argv); code >= 0) return code;
  // Answered before the configuration is loaded, so the version can be printed on a machine
  // without a readable one. DefineFlags must have run, because it sets this pointer.
  if (*flags.version) {
    std::cout << buildinfo::Report("tallyd") << std::flush;
    return 0;
  }
  flags.raft_tls_enabled_given = fs.Given("raft-tls-enabled");
  if (core::Error err = run(flags)) {
    core::Logf("tallyd: {}", err.message());
    // A failed start leaves the node and the socket to the next start; nothing is torn down.
    std::fflush(nullptr);
    // _Exit skips the static destructors and exit handlers and need not flush stdio buffers, which
    // is why fflush comes first.
    std::_Exit(1);
  }
  return 0;
}

}  // namespace varnel::tallyd
