// The adapters through which the restart plan engine reaches keeperd: the quorum facts, the
// restart lease, the rc.d restart, the restarted process's own record and the leader step-aside.
// Each is a small value over the Server's collaborators; none holds state between calls.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/guardrail/guardrail.h"
#include "internal/manager/peer_forwarder.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/service_controller.h"
#include "internal/restartplan/engine.h"

namespace varnel::rpc::v1 {
class NodeRestartPlanResult;
}  // namespace varnel::rpc::v1

namespace varnel::manager {

class Server;

// Whether the presented bearer is this keeperd's restart-guardrail token: never with no token set,
// a length check first and then every byte compared whatever the first difference.
bool restartGuardrailTokenMatches(const std::optional<std::string>& presented, const std::string& token);

// The preflight's merge of two reports: the first's intent unless empty; the verdict of the higher
// rank (allow 0, block 1, unknown 2, anything else 3; a tie keeps the first); findings and caveats
// of the first, then of the second.
guardrail::Report mergeGuardrailReports(const guardrail::Report& first, const guardrail::Report& second);

// A step-aside's timeout_ms as a limit: 0 keeps the 30 s default; a huge value is capped at a day
// rather than wrapped into a negative or tiny span.
std::chrono::nanoseconds stepAsideLimit(uint64_t timeout_ms);

// A plan's result as the call answers it, field by field.
rpc::v1::NodeRestartPlanResult toNodeRestartPlanResult(const restartplan::Result& result);

// Where the keeperd of a Colony member listens, from tallyd's Status: the member's Raft host with
// the peer port. "cluster membership lists %s with no raft transport address, so its keeperd
// address cannot be derived", "cluster membership does not list %s as a member".
core::Result<std::string> keeperdAddrFromStatus(const v1::StatusResponse& status, const std::string& target,
                                                const std::string& port);

// Asks a Comb to step aside from Raft leadership before its tallyd restarts: this Comb through its
// own tallyd, another through that Comb's keeperd (StepAsideForRestart). Only the target's own
// tallyd ever moves leadership.
struct restartStepAsider final : restartplan::StepAside {
  std::string localNodeID;
  RaftClient* raft = nullptr;
  PeerForwarder* peers = nullptr;  // may be absent: then only this Comb can be asked
  std::string keeperdPort;
  std::chrono::nanoseconds timeout{0};  // zero or negative: 30 s

  std::pair<restartplan::StepAsideOutcome, core::Error> StepAsideForRestart(const core::Context& ctx,
                                                                            const std::string& target) override;

 private:
  std::pair<restartplan::StepAsideOutcome, core::Error> stepAsideLocal(const core::Context& ctx,
                                                                       const std::string& target);
  std::pair<restartplan::StepAsideOutcome, core::Error> stepAsideRemote(const core::Context& ctx,
                                                                        const std::string& target);
  std::chrono::nanoseconds limit() const;
};

// The Server's quorum fact for the service and target (force left to the engine), with the
// restart-cooldown report as the existing report.
struct keeperdQuorumGatherer final : restartplan::FactGatherer {
  Server& server;
  explicit keeperdQuorumGatherer(Server& s) : server(s) {}
  restartplan::QuorumFact GatherQuorumFact(const core::Context& ctx, const std::string& service,
                                           const std::string& target) override;
};

// The lease, refused outright while an unconfirmed one is held (force does not lift that), and
// given back through the leader when the plan restarts nothing under it.
struct keeperdLeaseReserver final : restartplan::Leaser {
  Server& server;
  explicit keeperdLeaseReserver(Server& s) : server(s) {}
  core::Result<restartplan::Lease> ReserveRestartLease(const core::Context& ctx, const std::string& service,
                                                       const std::string& target, bool force) override;
  core::Error ReleaseRestartLease(const core::Context& ctx, const std::string& service, const std::string& target,
                                  uint64_t lease_id) override;
};

// The rc.d restart, under a 60 s limit of its own: a caller that hangs up between stop and start
// must not leave the service stopped.
struct rcServiceRestarter final : restartplan::Restarter {
  nodeServiceController* services = nullptr;
  core::Error RestartService(const core::Context& ctx, const std::string& service) override;
};

// "Confirmed" only when the restarted process's own record names the plan's lease and says so.
struct selfReportedConfirmer final : restartplan::Confirmer {
  const restartplan::ResultStore* results = nullptr;
  core::Error ConfirmRestartCompleted(const core::Context& ctx, const std::string& service,
                                      const std::string& target, uint64_t lease_id) override;
};

// One plan's engine with the adapters and stores it points at.
struct nodeRestartPlan {
  std::optional<restartStepAsider> stepAsider;
  std::unique_ptr<keeperdQuorumGatherer> gatherer;
  std::unique_ptr<keeperdLeaseReserver> leaser;
  rcServiceRestarter restarter;
  selfReportedConfirmer confirmer;
  restartplan::PendingStore pending;
  restartplan::ResultStore selfReports;
  restartplan::ResultStore coordinator;
  restartplan::Engine engine;
};

}  // namespace varnel::manager
