// keeperd's periodic work: one loop shape for every background loop and the heartbeat.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/rpc/manager.pb.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/manager/keeperd_handoff.h"
#include "internal/manager/peer_forwarder.h"
#include "internal/manager/raft_client.h"
#include "internal/nodeconfig/nodeconfig.h"
#include "internal/restartplan/records.h"

namespace varnel::manager {
class PeerReporter;
class Server;
}  // namespace varnel::manager
namespace varnel::pulsekite {
class Heartbeat;
}  // namespace varnel::pulsekite
namespace varnel::origincert {
class Renewer;
}  // namespace varnel::origincert

namespace varnel::assumecheck {
class Checker;
}  // namespace varnel::assumecheck

namespace varnel::cluster {
class Reconciler;
}  // namespace varnel::cluster

namespace varnel::keeperd {

// Runs pass(root) at once, then once per tick of a ticker of `interval` created after that first
// pass, until root ends. Passes never overlap: a tick that falls due during a pass is held (one
// at most), so a pass longer than the interval is followed at once by exactly one more pass and
// missed ticks are not made up; ticks stay on the schedule set when the ticker was created.
// There is no back-off: the pass logs its own failures and the next tick tries again. Returns when
// root ends, never from a failed pass. `interval` must be positive (start-up refuses others).
void RunLoop(const core::Context& root, core::Clock& clock, std::chrono::nanoseconds interval,
             const std::function<void(const core::Context&)>& pass);

// --- Membership refreshes -------------------------------------------------------------------
// How long a loop's read of the local tallyd may take; the passes themselves run under the root
// context alone.
inline constexpr std::chrono::seconds kTallydReadTimeout{10};
inline constexpr std::chrono::seconds kPeerRefreshInterval{30};

// tallyd's Status servers as member addresses, in tallyd's order (an entry without an address
// gives an empty one).
std::vector<manager::KnownRaftServer> membershipList(const internal::v1::StatusResponse& status);

// One refresh pass: Status within kTallydReadTimeout, then the membership to `apply`. On failure
// logs "keeperd: <what>: querying tallyd status: <cause>" and leaves `apply` uncalled, so the
// previous names or addresses stay.
void refreshMembership(const core::Context& ctx, manager::RaftClient& raft, const std::string& what,
                       const std::function<void(const std::vector<manager::KnownRaftServer>&)>& apply);

// The peer client's TLS host names, kept in step with the membership ("peer TLS hostname refresh").
void runPeerHostnameRefreshLoop(const core::Context& root, core::Clock& clock, manager::PeerReporter& peers,
                                manager::RaftClient& raft, std::chrono::nanoseconds interval);
// The Server's derived join-target allowlist, kept in step with the membership ("peer allowlist
// refresh").
void runPeerAllowlistRefreshLoop(const core::Context& root, core::Clock& clock, manager::Server& server,
                                 manager::RaftClient& raft, std::chrono::nanoseconds interval);

// --- Peer CA file ----------------------------------------------------------------------------
inline constexpr char kPeerCAPath[] = "/usr/local/etc/varnel/peer-ca.pem";

// The peer CA file's writer as the loop needs it.
class PeerCAFileWriter {
 public:
  virtual ~PeerCAFileWriter() = default;
  // Publishes the peers' certificates at path. An empty list is refused (and nothing is touched).
  virtual core::Error Write(const std::string& path, const std::vector<internal::v1::TrustedPeer>& peers) = 0;
  // Whether err is that refusal of an empty trust store (recognised by identity, not by text).
  virtual bool IsEmptyTrustStore(const core::Error& err) const = 0;
};

// The peer CA loop's memory of its last logged failure, so that a failure that persists is logged
// once. The mutex is held only around the comparison, the update and the log line.
class peerCAWriteState {
 public:
  // Logs text (which carries its own "keeperd: " prefix) unless it equals the last one logged.
  void report(const std::string& text);
  // Forgets the last failure, so the next one is logged again. Logs nothing.
  void resolved();

 private:
  std::mutex mu_;
  std::string last_;
};

// One pass: the local trust store (ListTrustedPeersLocal within kTallydReadTimeout) to `path`
// through writer; every failure goes to state.report, a success to state.resolved. An empty
// store never creates or changes the file.
void peerCAWritePass(const core::Context& ctx, manager::RaftClient& raft, PeerCAFileWriter& writer,
                     const std::string& path, peerCAWriteState& state);
void runPeerCAWriteLoop(const core::Context& root, core::Clock& clock, manager::RaftClient& raft,
                        PeerCAFileWriter& writer, std::chrono::nanoseconds interval);

// --- Start-up confirmations ------------------------------------------------------------------
inline constexpr int kConfirmAttempts = 5;
inline constexpr std::chrono::seconds kConfirmRetryWait{3};
inline constexpr char kKeeperdService[] = "varnel_keeperd";

// What the pending-restart confirmation needs of the Server.
class restartCompleter {
 public:
  virtual ~restartCompleter() = default;
  // The answer's `error` is empty on success.
  virtual core::Result<rpc::v1::ConfirmRestartCompletedResponse> ConfirmRestartCompletedLocal(
      const core::Context& ctx, const std::string& service, const std::string& node_id, uint64_t lease_id) = 0;
};

// Confirms a guarded restart of keeperd itself, recorded in store before the restart: up to
// kConfirmAttempts tries kConfirmRetryWait apart. The record is cleared only on success; an empty
// token logs why no attempt can succeed and tries nothing; the root context ending during a wait
// ends it without the final line.
void confirmPendingRestartOnStartup(const core::Context& root, core::Clock& clock, restartCompleter& completer,
                                    const restartplan::PendingStore& store, const std::string& node_id,
                                    const std::string& token);

// The verdict of a controlled-update hand-off confirmation.
using HandoffConfirmation = manager::HandoffConfirmation;

// What the hand-off confirmation needs of the Server.
class handoffConfirmer {
 public:
  virtual ~handoffConfirmer() = default;
  // The confirmation, with an error when this attempt did not confirm (the confirmation may still
  // say what was found).
  virtual HandoffConfirmation ConfirmKeeperdRestartHandoff(const core::Context& ctx, core::Error* err) = 0;
};

// Confirms a controlled-update hand-off left by keeperd's predecessor, with the same attempts and
// waits as confirmPendingRestartOnStartup; the record stays for the next start when all fail.
void confirmColonyUpdateHandoffOnStartup(const core::Context& root, core::Clock& clock, handoffConfirmer& confirmer,
                                         const std::string& node_id);

// The heartbeat: one ping at once and then one per interval (pulsekite_interval).
void runHeartbeatLoop(const core::Context& root, core::Clock& clock, pulsekite::Heartbeat& heartbeat,
                      std::chrono::nanoseconds interval);

// --- Certificate renewal ----------------------------------------------------------------------
// One renewal pass over the Origin CA and ACME stores; a failure is logged as
// "keeperd: origin-ca renewal: <cause>".
void originCARenewalOnce(const core::Context& ctx, origincert::Renewer& renewer);
// A pass at once and then one per period (origin_ca_renewal_check_interval).
void runOriginCARenewalLoop(const core::Context& root, core::Clock& clock, origincert::Renewer& renewer,
                            std::chrono::nanoseconds period);

// The log line of a renewed certificate: "keeperd: certificate renewed: <name> (service <service>,
// expires <RFC 3339>)".
std::string certificateRenewedLine(const std::string& name, const std::string& service,
                                   std::chrono::system_clock::time_point expires_at);

// --- Assumption check ----------------------------------------------------------------------
// The assumption check: one pass at once, then one per tick of interval, on RunLoop; a failed
// pass is logged as "keeperd: assumption check: <error>" and the loop goes on.
void runAssumptionCheckLoop(const core::Context& root, core::Clock& clock, const assumecheck::Checker& checker,
                            std::chrono::nanoseconds interval);

// One reconcile pass; a failed one is logged as "keeperd: reconcile: <error>".
void reconcileOnce(const core::Context& root, cluster::Reconciler& reconciler);
// The reconcile task: reconcileOnce at once and then every `interval` on RunLoop, until root ends.
void runReconcileLoop(const core::Context& root, core::Clock& clock, cluster::Reconciler& reconciler,
                      std::chrono::nanoseconds interval);

// --- Join authorizations --------------------------------------------------------------------
// How often spent join authorizations are looked for.
inline constexpr std::chrono::seconds kJoinAuthorizationPruneInterval(60);

// One prune of the join-authorization store, logged: a failure as "keeperd: pruning spent join
// authorizations: <cause>", removed entries as "keeperd: removed <n> spent join authorization
// entries: [<ids>]". A pass that removes nothing says nothing.
void pruneJoinAuthorizationsOnce(const core::Context& ctx, manager::Server& server);

// The prune task: pruneJoinAuthorizationsOnce at once and then every interval until root ends.
void runJoinAuthorizationPruneLoop(const core::Context& root, core::Clock& clock, manager::Server& server,
                                   std::chrono::nanoseconds interval = kJoinAuthorizationPruneInterval);

// --- The tasks started once keeperd serves --------------------------------------------------
// What the background tasks work on; everything outlives the tasks.
struct BackgroundTasks {
  manager::RaftClient* raft = nullptr;
  manager::PeerReporter* peers = nullptr;
  manager::Server* server = nullptr;
  const nodeconfig::Config* cfg = nullptr;
  std::string node_id;
  const assumecheck::Checker* assumptionChecker = nullptr;
  std::string restart_guardrail_token;
  cluster::Reconciler* reconciler = nullptr;
  origincert::Renewer* renewer = nullptr;
};

// Starts one named task running fn; the caller owns the task and what ends it.
using TaskStarter = std::function<void(const std::string& name, std::function<void(const core::Context&)> fn)>;

// Hands every background task to start, in this order: "reconcile", "assumption check",
// "origin-ca renewal", "peer TLS hostname refresh", "peer allowlist refresh", "peer CA write",
// "join-authorization prune", "heartbeat" (only with pulsekite_enabled), "pending restart
// confirmation" and "controlled-update handoff confirmation". Nothing of b is touched until a
// task runs.
void startBackgroundTasks(const TaskStarter& start, core::Clock& clock, const BackgroundTasks& b);

}  // namespace varnel::keeperd
