/*
 * Carries keeperd's periodic background work and the two confirmations that run once per start.
 * RunLoop supplies the timing; a pass does one round of work and returns nothing, so a failure is
 * not handed up and the next tick serves as the retry. The peer CA loop also carries state from
 * pass to pass, its last logged failure. The two confirmations use retryConfirmation instead,
 * which gives up after a fixed number of tries. startBackgroundTasks ties these together: it wraps
 * each loop or confirmation in a lambda and gives it to the caller's starter, which decides how it
 * runs.
 */
#include "cmd/keeperd/loops.h"

#include <optional>

#include <fmt/format.h>

#include "cmd/keeperd/startup.h"
#include "internal/assumecheck/assumecheck.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/peerca/peerca.h"
#include "internal/manager/peer_reporter.h"
#include "internal/manager/server.h"
#include "internal/origincert/renewer.h"
#include "internal/pulsekite/pulsekite.h"
#include "internal/cluster/reconciler.h"

namespace varnel::keeperd {

// Each wait is worked out from a fixed origin rather than from the end of the last pass, so the
// time a pass takes does not push later ticks back. The call blocks until root ends, which lets
// callers capture their locals by reference in `pass`.
void RunLoop(const core::Context& root, core::Clock& clock, std::chrono::nanoseconds interval,
             const std::function<void(const core::Context&)>& pass) {
  // Zero or less must stop here: the interval is a divisor further down, and the tick after the
  // current one could never lie in the future.
  if (interval <= std::chrono::nanoseconds::zero()) return;
  pass(root);
  if (root.Err()) return;
  // Read after the first pass, so a slow first pass delays the whole schedule instead of leaving a
  // tick already due when it ends.
  const core::Clock::SteadyTime origin = clock.Steady();
  // The next tick on the ticker's schedule (origin + k * interval) that has not been taken yet.
  core::Clock::SteadyTime next = origin + interval;
  for (;;) {
    const core::Clock::SteadyTime now = clock.Steady();
    // When the previous pass ran past `next`, the sleep is skipped and the held tick is taken at
    // once. A true result from Sleep means root ended during the wait.
    if (now < next) {
      if (clock.Sleep(root, next - now)) return;
    }
    // The path that skips the sleep has had no check since the last pass ended, so root is looked
    // at again before new work begins.
    if (root.Err()) return;
    // Taking the held tick: the one after it is the first schedule point later than now, so the
    // ticks missed during a long pass collapse into this one.
    const core::Clock::SteadyTime taken = clock.Steady();
    // The division drops the remainder, giving the number of whole intervals since origin. With a
    // 30 s interval and a tick taken at 105 s, behind is 3 and next is 120 s. Taken at exactly 60
    // s, behind is 2 and next is 90 s, so next is later than `taken` even on a schedule point.
    const auto behind = (taken - origin) / interval;
    next = origin + (behind + 1) * interval;
    pass(root);
    if (root.Err()) return;
  }
}

std::vector<manager::KnownRaftServer> membershipList(const internal::v1::StatusResponse& status) {
  std::vector<manager::KnownRaftServer> out;
  out.reserve(status.servers_size());
  for (const auto& server : status.servers()) out.push_back(manager::KnownRaftServer{server.address()});
  return out;
}

void refreshMembership(const core::Context& ctx, manager::RaftClient& raft, const std::string& what,
                       const std::function<void(const std::vector<manager::KnownRaftServer>&)>& apply) {
  auto [read_ctx, cancel] = core::WithTimeout(ctx, kTallydReadTimeout);
  auto status = raft.Status(read_ctx);
  // The deadline covers the Status call alone. It is released here on both the success and the
  // failure path, before `apply` runs.
  cancel();
  if (!status.ok()) {
    core::Log("keeperd: " + what + ": querying tallyd status: " + status.error().message());
    return;
  }
  apply(membershipList(*status));
}

void runPeerHostnameRefreshLoop(const core::Context& root, core::Clock& clock, manager::PeerReporter& peers,
                                manager::RaftClient& raft, std::chrono::nanoseconds interval) {
  RunLoop(root, clock, interval, [&](const core::Context& ctx) {
    refreshMembership(ctx, raft, "peer TLS hostname refresh",
                      [&](const std::vector<manager::KnownRaftServer>& servers) { peers.RefreshDerivedHostnames(servers); });
  });
}

void runPeerAllowlistRefreshLoop(const core::Context& root, core::Clock& clock, manager::Server& server,
                                 manager::RaftClient& raft, std::chrono::nanoseconds interval) {
  RunLoop(root, clock, interval, [&](const core::Context& ctx) {
    refreshMembership(ctx, raft, "peer allowlist refresh", [&](const std::vector<manager::KnownRaftServer>& servers) {
      server.RefreshDerivedPeerAddresses(servers);
    });
  });
}

// Compares the whole text, cause included, so a failure whose cause changes is logged again.
// Reports A, A, B, A give the lines A, B, A, because only the latest text is remembered.
void peerCAWriteState::report(const std::string& text) {
  std::lock_guard lock(mu_);
  if (text == last_) return;
  last_ = text;
  core::Log(text);
}

// An empty last_ stands for no remembered failure. Without this reset, a failure that returned
// with the same text after a good pass would stay silent.
void peerCAWriteState::resolved() {
  std::lock_guard lock(mu_);
  last_.clear();
}

// A read failure and a write failure share one state, so moving from one to the other logs a new
// line even if no pass succeeded in between.
void peerCAWritePass(const core::Context& ctx, manager::RaftClient& raft, PeerCAFileWriter& writer,
                     const std::string& path, peerCAWriteState& state) {
  auto [read_ctx, cancel] = core::WithTimeout(ctx, kTallydReadTimeout);
  auto listed = raft.ListTrustedPeersLocal(read_ctx);
  cancel();
  // Returning here keeps a failed read apart from an empty trust store: the writer is not called,
  // and the file stays as the last successful write left it.
  if (!listed.ok()) {
    state.report("keeperd: peer CA write: reading the peer trust store: " + listed.error().message());
    return;
  }
  const std::vector<internal::v1::TrustedPeer> peers(listed->peers().begin(), listed->peers().end());
  core::Error err = writer.Write(path, peers);
  if (!err) {
    // A set Error converts to true, so this is the success branch. The refusal of an empty store
    // is told apart below only to word the log line; it is still a failure and does not reset the
    // state.
    state.resolved();
  } else if (writer.IsEmptyTrustStore(err)) {
    state.report("keeperd: peer CA write: " + err.message() + "; " + path +
                 " is left exactly as it is, and peer TLS keeps using the trust already in it");
  } else {
    state.report("keeperd: peer CA write: " + err.message());
  }
}

void runPeerCAWriteLoop(const core::Context& root, core::Clock& clock, manager::RaftClient& raft,
                        PeerCAFileWriter& writer, std::chrono::nanoseconds interval) {
  // Lives outside the lambda so that it lasts across passes. Created inside, it would start empty
  // on every tick and a persistent failure would be logged every interval.
  peerCAWriteState state;
  RunLoop(root, clock, interval,
          [&](const core::Context& ctx) { peerCAWritePass(ctx, raft, writer, kPeerCAPath, state); });
}

namespace {

// Tries attempt(n) for n = 1..kConfirmAttempts with kConfirmRetryWait after each failure (the
// last one included). attempt logs its own failure and answers whether it succeeded. Answers
// true on a success, false after the last failure, and nullopt when root ended during a wait.
std::optional<bool> retryConfirmation(const core::Context& root, core::Clock& clock,
                                      const std::function<bool(int)>& attempt) {
  for (int n = 1; n <= kConfirmAttempts; ++n) {
    if (attempt(n)) return true;
    // The wait also follows the last failure, so five failed tries take five waits, 15 s in all,
    // before false is returned. If root ends during that last wait the answer is nullopt, not
    // false.
    if (clock.Sleep(root, kConfirmRetryWait)) return std::nullopt;
  }
  return false;
}

}  // namespace

// The completer is called with the service, node and lease taken from the stored record. The
// node_id argument appears only in the success line, and the token is tested for being empty but
// not passed on.
void confirmPendingRestartOnStartup(const core::Context& root, core::Clock& clock, restartCompleter& completer,
                                    const restartplan::PendingStore& store, const std::string& node_id,
                                    const std::string& token) {
  auto loaded = store.Load(kKeeperdService);
  if (!loaded.ok()) {
    core::Log("keeperd: reading pending restart-guardrail confirmation: " + loaded.error().message());
    return;
  }
  // A load that succeeds without a record means no guarded restart is waiting, the quiet case.
  if (!loaded->has_value()) return;
  const restartplan::PendingRestart record = **loaded;
  if (token.empty()) {
    core::Log("keeperd: cannot confirm restart-guardrail completion for " + record.service +
              ": this node has no restart-guardrail token provisioned (see the startup warning above), so every "
              "confirmation attempt would be rejected identically - not retrying. Provision " +
              std::string(kRestartGuardrailTokenPath) +
              " (varnelctl install, or copy it from another Comb) and restart keeperd to confirm this lease");
    return;
  }
  auto outcome = retryConfirmation(root, clock, [&](int n) {
    auto answer = completer.ConfirmRestartCompletedLocal(root, record.service, record.node_id, record.lease_id);
    std::string failure;
    // An attempt can fail in two ways: the call itself returns an error, or the call succeeds and
    // its answer carries an error text. Both end up in `failure` and lead to another try.
    if (!answer.ok()) {
      failure = answer.error().message();
    } else if (!answer->error().empty()) {
      failure = answer->error();
    } else {
      // The record is cleared after the confirmation is accepted, so a stop before that point
      // leaves it for the next start. A failed Clear is logged but still counts as success, since
      // another try would only repeat a confirmation already accepted.
      if (core::Error err = store.Clear(record.service)) {
        core::Log("keeperd: clearing confirmed restart-guardrail record for " + record.service + ": " + err.message());
      }
      core::Log(fmt::format("keeperd: confirmed restart-guardrail lease {} for {} complete (node {})", record.lease_id,
                            record.service, node_id));
      return true;
    }
    core::Log(fmt::format("keeperd: confirming restart-guardrail completion for {} (attempt {}/{}): {}", record.service,
                          n, kConfirmAttempts, failure));
    return false;
  });
  // Both tests are needed: has_value() rules out root ending during a wait, and only then does the
  // inner false mean that every attempt failed.
  if (outcome.has_value() && !*outcome) {
    core::Log(fmt::format(
        "keeperd: could not confirm restart-guardrail completion for {} after {} attempts - the cluster-wide restart "
        "lease remains blocked until this succeeds on a future startup or an operator investigates",
        record.service, kConfirmAttempts));
  }
}

// The lambda hands its results out through `confirmed` and `last`: the first is set on the
// successful attempt, the second is overwritten by each failure, so the final line quotes the most
// recent cause.
void confirmColonyUpdateHandoffOnStartup(const core::Context& root, core::Clock& clock, handoffConfirmer& confirmer,
                                         const std::string& node_id) {
  HandoffConfirmation confirmed;
  core::Error last;
  auto outcome = retryConfirmation(root, clock, [&](int n) {
    core::Error err;
    HandoffConfirmation c = confirmer.ConfirmKeeperdRestartHandoff(root, &err);
    if (!err) {
      confirmed = std::move(c);
      return true;
    }
    last = err;
    core::Log(fmt::format("keeperd: confirming the controlled-update keeperd restart on {} (attempt {}/{}): {}",
                          node_id, n, kConfirmAttempts, err.message()));
    // A failed attempt may still have found a hand-off, and its detail is logged with each such
    // try because `confirmed` is not filled on this path.
    if (c.Found) core::Log("keeperd: " + c.Detail);
    return false;
  });
  if (!outcome.has_value()) return;
  if (!*outcome) {
    core::Log(fmt::format(
        "keeperd: a controlled-update keeperd restart was scheduled for {} and could not be confirmed after {} "
        "attempts: {}",
        node_id, kConfirmAttempts, last.message()));
    core::Log(
        std::string("keeperd: the handoff record has been left in place under ") + kGuardrailDir +
        ". The controlled update this Comb belongs to has a step that cannot be confirmed and must not be treated as complete; the restart "
        "lease for that step may still be held and still blocking");
    return;
  }
  // An attempt without an error counts as a success even when there was no hand-off to confirm, so
  // an ordinary start ends here without a log line.
  if (!confirmed.Found) return;
  core::Log(fmt::format("keeperd: confirming controlled update {} step {} for {} ({})", core::Quote(confirmed.OperationID),
                        core::Quote(confirmed.Step), confirmed.NodeID, confirmed.Outcome));
  core::Log("keeperd: " + confirmed.Detail);
  for (const auto& line : confirmed.Evidence) core::Log("keeperd:   " + line);
  // Confirming the step and releasing its lease are separate results: the step can be confirmed
  // while the lease is still held, which is why this is tested after the success lines.
  if (!confirmed.LeaseReleased) {
    core::Log(
        "keeperd: the restart lease for this step is still held, so it still blocks other guarded restarts of that "
        "service in the Colony until this Comb confirms itself or an operator clears it");
  }
}

// Nothing that Ping may return is looked at here, so a ping has no effect on the loop's timing and
// adds no log line from this function.
void runHeartbeatLoop(const core::Context& root, core::Clock& clock, pulsekite::Heartbeat& heartbeat,
                      std::chrono::nanoseconds interval) {
  RunLoop(root, clock, interval, [&](const core::Context& ctx) { heartbeat.Ping(ctx); });
}

void originCARenewalOnce(const core::Context& ctx, origincert::Renewer& renewer) {
  if (core::Error err = renewer.RunOnce(ctx)) core::Log("keeperd: origin-ca renewal: " + err.message());
}

void runOriginCARenewalLoop(const core::Context& root, core::Clock& clock, origincert::Renewer& renewer,
                            std::chrono::nanoseconds period) {
  RunLoop(root, clock, period, [&renewer](const core::Context& ctx) { originCARenewalOnce(ctx, renewer); });
}

std::string certificateRenewedLine(const std::string& name, const std::string& service,
                                   std::chrono::system_clock::time_point expires_at) {
  return "keeperd: certificate renewed: " + name + " (service " + service + ", expires " +
         core::FormatRFC3339(expires_at) + ")";
}

void runAssumptionCheckLoop(const core::Context& root, core::Clock& clock, const assumecheck::Checker& checker,
                            std::chrono::nanoseconds interval) {
  RunLoop(root, clock, interval, [&checker](const core::Context& ctx) {
    if (core::Error err = checker.RunOnce(ctx)) core::Log("keeperd: assumption check: " + err.message());
  });
}

void reconcileOnce(const core::Context& root, cluster::Reconciler& reconciler) {
  if (core::Error err = reconciler.RunOnce(root)) core::Log("keeperd: reconcile: " + err.message());
}

void runReconcileLoop(const core::Context& root, core::Clock& clock, cluster::Reconciler& reconciler,
                      std::chrono::nanoseconds interval) {
  RunLoop(root, clock, interval, [&reconciler](const core::Context& ctx) { reconcileOnce(ctx, reconciler); });
}

// The three outcomes are an error, an empty list and a list of removed entries. The count and the
// ids in the log line come from the same list, so they agree.
void pruneJoinAuthorizationsOnce(const core::Context& ctx, manager::Server& server) {
  auto removed = server.PruneSpentJoinAuthorizations(ctx);
  if (!removed.ok()) {
    core::Log("keeperd: pruning spent join authorizations: " + removed.error().message());
    return;
  }
  if (removed->empty()) return;
  core::Log("keeperd: removed " + std::to_string(removed->size()) +
            " spent join authorization entries: " + core::FormatList(*removed));
}

void runJoinAuthorizationPruneLoop(const core::Context& root, core::Clock& clock, manager::Server& server,
                                   std::chrono::nanoseconds interval) {
  RunLoop(root, clock, interval, [&server](const core::Context& ctx) { pruneJoinAuthorizationsOnce(ctx, server); });
}

namespace {

// The pending-restart confirmation's view of the Server.
class ServerRestartCompleter final : public restartCompleter {
 public:
  // Keeps a reference and does not own the Server, which has to outlive this adapter.
  explicit ServerRestartCompleter(manager::Server& server) : server_(server) {}
  core::Result<rpc::v1::ConfirmRestartCompletedResponse> ConfirmRestartCompletedLocal(const core::Context& ctx,
                                                                                      const std::string& service,
                                                                                      const std::string& node_id,
                                                                                      uint64_t lease_id) override {
    return server_.ConfirmRestartCompletedLocal(ctx, service, node_id, lease_id);
  }

 private:
  manager::Server& server_;
};

// The hand-off confirmation's view of the Server.
class ServerHandoffConfirmer final : public handoffConfirmer {
 public:
  explicit ServerHandoffConfirmer(manager::Server& server) : server_(server) {}
  HandoffConfirmation ConfirmKeeperdRestartHandoff(const core::Context& ctx, core::Error* err) override {
    return server_.ConfirmKeeperdRestartHandoff(ctx, err);
  }

 private:
  manager::Server& server_;
};

// The peer CA loop's writer: the bundle of the trust store, installed atomically.
class PeerCAFile final : public PeerCAFileWriter {
 public:
  core::Error Write(const std::string& path, const std::vector<internal::v1::TrustedPeer>& peers) override {
    return peerca::Write(path, peers);
  }
  // Must ask the same peerca code that Write calls, because the refusal is recognised by the
  // identity of the error that code returns.
  bool IsEmptyTrustStore(const core::Error& err) const override { return peerca::IsEmptyTrustStore(err); }
};

}  // namespace

// Each lambda copies `b`, so the caller's struct may go away once this returns. The copy holds
// plain pointers, though: the objects behind them, and the clock captured by reference, must last
// until the tasks have ended.
void startBackgroundTasks(const TaskStarter& start, core::Clock& clock, const BackgroundTasks& b) {
  start("reconcile", [&clock, b](const core::Context& ctx) {
    runReconcileLoop(ctx, clock, *b.reconciler, b.cfg->ReconcileInterval);
  });
  start("assumption check", [&clock, b](const core::Context& ctx) {
    runAssumptionCheckLoop(ctx, clock, *b.assumptionChecker, b.cfg->AssumptionCheckInterval);
  });
  start("origin-ca renewal", [&clock, b](const core::Context& ctx) {
    runOriginCARenewalLoop(ctx, clock, *b.renewer, b.cfg->OriginCARenewalCheckInterval);
  });
  start("peer TLS hostname refresh", [&clock, b](const core::Context& ctx) {
    runPeerHostnameRefreshLoop(ctx, clock, *b.peers, *b.raft, kPeerRefreshInterval);
  });
  start("peer allowlist refresh", [&clock, b](const core::Context& ctx) {
    runPeerAllowlistRefreshLoop(ctx, clock, *b.server, *b.raft, kPeerRefreshInterval);
  });
  start("peer CA write", [&clock, b](const core::Context& ctx) {
    // Built inside the task, so it lives on the task's own stack for as long as the loop that
    // refers to it.
    PeerCAFile writer;
    runPeerCAWriteLoop(ctx, clock, *b.raft, writer, kPeerRefreshInterval);
  });
  // Passes no interval, so the default kJoinAuthorizationPruneInterval of 60 s applies.
  start("join-authorization prune",
        [&clock, b](const core::Context& ctx) { runJoinAuthorizationPruneLoop(ctx, clock, *b.server); });
  // Read during this call and not inside a task, so b.cfg must already be set here. Turning the
  // heartbeat on or off in the config later does not add or remove the task.
  if (b.cfg->PulsekiteEnabled) {
    start("heartbeat", [&clock, b](const core::Context& ctx) {
      pulsekite::Heartbeat heartbeat(b.cfg->PulsekiteEndpoint, b.cfg->PulsekiteTimeout, b.node_id);
      runHeartbeatLoop(ctx, clock, heartbeat, b.cfg->PulsekiteInterval);
    });
  }
  start("pending restart confirmation", [&clock, b](const core::Context& ctx) {
    ServerRestartCompleter completer(*b.server);
    // The temporary PendingStore lasts until the end of this full expression, which is after the
    // confirmation has returned.
    confirmPendingRestartOnStartup(ctx, clock, completer, restartplan::PendingStore{kGuardrailDir}, b.node_id,
                                   b.restart_guardrail_token);
  });
  // Started after the start-up line is in the log: the build gate reads the newest one, and the
  // predecessor's would make a freshly installed build look stale.
  start("controlled-update handoff confirmation", [&clock, b](const core::Context& ctx) {
    ServerHandoffConfirmer confirmer(*b.server);
    confirmColonyUpdateHandoffOnStartup(ctx, clock, confirmer, b.node_id);
  });
}

}  // namespace varnel::keeperd
