// Guarded restarts: the service table, operator restarts and their preflight, restart leases and
// their confirmation, the leader step-aside and the tallyd restart plan.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/clock.h"
#include "internal/core/text.h"
#include "internal/guardrail/wire.h"
#include "internal/manager/auth.h"
#include "internal/manager/convert.h"
#include "internal/manager/forward.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/restart_plan.h"
#include "internal/manager/server.h"
#include "internal/manager/service_controller.h"

namespace varnel::manager {

namespace {

using namespace std::chrono_literals;

// One text for a missing and for a wrong token, so the answer does not tell the caller which it
// was.
constexpr char kTokenRefusal[] = "invalid or missing restart-guardrail token";
constexpr char kTokenPath[] = "/usr/local/etc/varnel/restart-guardrail-token";
// Used twice: the preflight compares against it, and the acquire command carries it. Keeping one
// constant keeps the preflight's answer in line with what the lease is asked to enforce.
constexpr int64_t kCooldownSeconds = 600;
constexpr auto kApplyLimit = 6s;
// The wait between scheduling a restart and issuing it, during which the handler that asked for it
// can return its answer.
constexpr auto kRestartDelay = 250ms;
constexpr auto kRestartLimit = 60s;
constexpr auto kReleaseLimit = 15s;  // the leader's apply (6 s) and the way there
// Ends in a space because the call sites append "lease" or "confirmation" to it.
constexpr char kNotLeaderPrefix[] = "not leader and no reachable leader hint for the restart-guardrail ";

const std::string kKeeperdRefusal =
    "varnel_keeperd cannot be restarted through the API: the restart is orchestrated from inside the keeperd being "
    "restarted, so stopping it kills the process that was about to start it, and the daemon does not come back. "
    "Restart it on the node instead, from a root shell: `service varnel_keeperd restart` is enough if you only "
    "need keeperd, and `/usr/local/sbin/varnelctl force-restart` restarts keeperd and then tallyd, deliberately "
    "bypassing the restart lease and quorum preflight. Both are installed on every Comb and need only a root shell.";

// Keeps the IDs whose suffrage is exactly "Voter", in the order of the status. The cooldown check
// uses the list to see whether this node votes, and the acquire command carries it.
std::vector<std::string> VoterIDs(const rep::StatusResponse& st) {
  std::vector<std::string> ids;
  for (const auto& s : st.servers()) {
    if (s.suffrage() == "Voter") ids.push_back(s.id());
  }
  return ids;
}


// The two-report merge of the preflight: "unknown" outranks "block" here, because a check that
// could not run must read as the weaker ground for going ahead.
int VerdictRank(const std::string& v) {
  // A verdict that is none of the three known ones ranks 3, above all of them, so a merge cannot
  // hide it behind an allow.
  if (v == guardrail::kAllow) return 0;
  if (v == guardrail::kBlock) return 1;
  if (v == guardrail::kUnknown) return 2;
  return 3;
}

}  // namespace

// Joins two reports into one: the higher-ranked verdict wins, while findings and caveats of both
// are kept, the first report's ahead of the second's. The intent comes from the second only when
// the first has none.
guardrail::Report mergeGuardrailReports(const guardrail::Report& first, const guardrail::Report& second) {
  guardrail::Report out;
  out.Intent = first.Intent.empty() ? second.Intent : first.Intent;
  // With block (1) first and unknown (2) second the result is unknown. On equal ranks the first
  // verdict stays, as the comparison is strict.
  out.Verdict = VerdictRank(second.Verdict) > VerdictRank(first.Verdict) ? second.Verdict : first.Verdict;
  out.Findings = first.Findings;
  out.Findings.insert(out.Findings.end(), second.Findings.begin(), second.Findings.end());
  out.Caveats = first.Caveats;
  out.Caveats.insert(out.Caveats.end(), second.Caveats.begin(), second.Caveats.end());
  return out;
}

// An empty configured token matches nothing, not even an empty presented one, so a node without a
// token refuses each guarded call. The sizes must be equal before the comparison, because
// CRYPTO_memcmp reads token.size() bytes from both sides. Its running time does not depend on
// where the bytes differ, which an ordinary string comparison would not promise.
bool restartGuardrailTokenMatches(const std::optional<std::string>& presented, const std::string& token) {
  if (token.empty() || !presented || presented->size() != token.size()) return false;
  return CRYPTO_memcmp(presented->data(), token.data(), token.size()) == 0;
}

// A refusal here is a gRPC status, unlike the other refusals of these handlers, which return OK
// and fill the response's error. Callers must therefore return it as it is, before they touch the
// response.
grpc::Status Server::checkRestartGuardrailToken(const managerrpc::CallContext& call) const {
  if (restartGuardrailTokenMatches(extractBearerToken(call), restartGuardrailToken_)) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kTokenRefusal);
}

// --- The service table -----------------------------------------------------------------------

grpc::Status Server::ListNodeServices(const managerrpc::CallContext& call, const api::ListNodeServicesRequest&,
                                      api::ListNodeServicesResponse* response) {
  // The null check comes first because the controller is optional on a node; the caller reads the
  // reason in the error field and gets no services.
  if (services_ == nullptr) {
    response->set_error("this node has no service controller configured");
    return grpc::Status::OK;
  }
  auto list = services_->List(call.ctx);
  if (!list.ok()) {
    response->set_error(list.error().message());
    return grpc::Status::OK;
  }
  for (const auto& s : *list) {
    api::NodeService* out = response->add_services();
    out->set_name(s.name);
    out->set_status(s.status);
    out->set_enabled(s.enabled);
    out->set_detail(s.detail);
    out->set_restartable(s.restartable);
  }
  return grpc::Status::OK;
}

// --- Operator restart and preflight -----------------------------------------------------------

grpc::Status Server::RestartNodeService(const managerrpc::CallContext& call, const api::RestartNodeServiceRequest& request,
                                        api::RestartNodeServiceResponse* response) {
  // The order of steps matters: refuse what cannot be restarted, check that the record can be
  // written, reserve the lease, save the record under the lease's ID, and only then schedule the
  // restart. Each step after the reservation that fails must end in give_back.
  const std::string& name = request.name();
  if (services_ == nullptr) {
    response->set_error("this node has no service controller configured");
    return grpc::Status::OK;
  }
  // Tested ahead of the table lookup, so that keeperd gets the full explanation and the root-shell
  // commands instead of the general refusal below.
  if (name == "varnel_keeperd") {
    response->set_error(kKeeperdRefusal);
    return grpc::Status::OK;
  }
  // An unknown name and a known service that is not restartable get the same refusal.
  const NodeServiceRow* row = findNodeService(name);
  if (row == nullptr || !row->restartable) {
    response->set_error("service " + core::Quote(name) + " cannot be restarted from Varnel");
    return grpc::Status::OK;
  }
  bool overridden = false;
  uint64_t held = 0;  // the lease this restart now holds
  // Nothing was restarted: the lease goes back (and the record written for it, when one was), so
  // neither a held lease nor a cooldown is left behind. Only when the leader cannot be told does
  // the lease stay held.
  auto give_back = [&](bool record_written) {
    // Zero stands for no lease. A service that is not guarded never reserves one, so the suffix is
    // empty and the error ends with the scheduling failure itself.
    if (held == 0) return std::string();
    const std::string lease = "lease " + std::to_string(held) + " for " + name + " on " + nodeID_;
    // The lease goes back before the record is removed. If the release fails, the record stays on
    // disk and still names the lease that is held.
    core::Error released = releaseRestartLease(name, nodeID_, held);
    if (released) {
      return "; " + lease + " is now reserved and still held, as giving it back failed (" + released.message() +
             "); an operator must confirm or force-clear it";
    }
    // A failure to remove the record is only logged, since the lease has already gone back and the
    // answer about it stays true. The record is left alone when it was never written.
    if (core::Error cleared = record_written ? restartConfirm_.Clear(name) : core::Error()) {
      std::fprintf(stderr, "varnel: removing the pending restart record of %s: %s\n", name.c_str(),
                   cleared.message().c_str());
    }
    return "; " + lease + " was given back unused, so no restart lease is held and no cooldown starts";
  };
  if (isRestartGuardedService(name)) {
    // The restarted process finds its lease only through the record, so no lease is taken while
    // the record has nowhere to go.
    if (core::Error err = restartConfirm_.CheckWritable()) {
      response->set_error("refusing to restart " + name +
                          ": the pending-restart record could not be written, so the restart could never be confirmed "
                          "(no restart lease was taken): " +
                          err.message());
      return grpc::Status::OK;
    }
    // The request names this node as the holder. It goes in as a call not yet forwarded and
    // without a fence, so a node that is not the leader may still pass it to the leader.
    api::ReserveRestartLeaseRequest reserve;
    reserve.set_service(name);
    reserve.set_node_id(nodeID_);
    reserve.set_force(request.force());
    api::ReserveRestartLeaseResponse lease = reserveRestartLeaseFenced(call.ctx, false, reserve, nullptr);
    // Both signs are checked: an error explains the refusal, and an answer without an error that
    // does not say granted is treated as a refusal too.
    if (!lease.error().empty() || !lease.granted()) {
      response->set_error(!lease.error().empty() ? lease.error()
                                                 : "refusing to restart: the restart-lease reservation was not granted");
      return grpc::Status::OK;
    }
    // Kept for the final answer. For a service that is not guarded the flag stays false.
    overridden = lease.guardrail_overridden();
    held = lease.lease_id();
    // The directory was writable a moment ago; should it fail now, a restart nothing would
    // confirm is not started, and the lease taken for it goes back.
    if (core::Error err = restartConfirm_.Save({name, nodeID_, held})) {
      response->set_error("refusing to restart " + name + ": saving the pending-restart record: " + err.message() +
                          give_back(false));
      return grpc::Status::OK;
    }
  }
  // An error here means the task could not be started, so nothing was restarted and the lease can
  // go back. Once the task is accepted, its own failure is written to stderr and no longer reaches
  // this response.
  if (core::Error started = scheduleServiceRestart(name, serviceRestartKind::operatorRequest)) {
    response->set_error("restarting " + name + ": " + started.message() + give_back(true));
    return grpc::Status::OK;
  }
  // Scheduled says that the restart was handed to a background task, not that the service is up
  // again.
  response->set_scheduled(true);
  response->set_guardrail_overridden(overridden);
  return grpc::Status::OK;
}

// Runs the restart on restartTasks_, so the caller does not wait for it. The kind decides what may
// interrupt it: a configuration update gives way to shutdown during its delay, while an operator's
// restart goes ahead and has a time limit instead.
core::Error Server::scheduleServiceRestart(const std::string& service, serviceRestartKind kind) {
  if (services_ == nullptr) return core::Error();
  // Copied into locals so that the task captures these values and not the Server itself. The
  // controller and the clock are still only pointed to, so both must outlive the task.
  nodeServiceController* services = services_;
  core::Clock* clock = clock_;
  core::Context shutdown = restartTasks_.context();
  return restartTasks_.Go("restart " + service, [services, clock, shutdown, service, kind](std::stop_token) {
    // Not the caller's context: the restart outlives the call that asked for it.
    if (kind == serviceRestartKind::configurationUpdate) {
      // Sleep reports an error when the shutdown context ends first. The restart is then dropped
      // before it is issued, with nothing logged.
      if (clock->Sleep(shutdown, kRestartDelay)) return;
      logServiceRestartFailure(service, services->Restart(core::Context::Background(), service));
      return;
    }
    (void)core::Context::Background().Sleep(kRestartDelay);  // the background context never ends
    // The limit starts after the delay, so the restart itself has the whole 60 seconds. Cancelling
    // afterwards releases the timed context.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kRestartLimit);
    logServiceRestartFailure(service, services->Restart(ctx, service));
    cancel();
  });
}

// Called from the task for both kinds; an empty error prints nothing, so success leaves no line.
void Server::logServiceRestartFailure(const std::string& service, const core::Error& err) {
  if (err) std::fprintf(stderr, "varnel: restarting %s: %s\n", service.c_str(), err.message().c_str());
}

grpc::Status Server::PreflightRestartNodeService(const managerrpc::CallContext& call,
                                                 const api::PreflightRestartNodeServiceRequest& request,
                                                 api::PreflightRestartNodeServiceResponse* response) {
  // Answers what a restart would meet without taking a lease or writing a record. The answer can
  // be out of date by the time of the restart, so the reservation evaluates tallyd's quorum again
  // on the leader.
  const std::string& name = request.name();
  const NodeServiceRow* row = findNodeService(name);
  if (row == nullptr || !row->restartable) {
    // The verdict is set along with the error, so a caller that reads only the verdict also sees
    // the block.
    response->set_verdict(guardrail::kBlock);
    response->set_error(name == "varnel_keeperd"
                            ? kKeeperdRefusal
                            : "service " + core::Quote(name) + " cannot be restarted from Varnel, so there is nothing to preflight");
    return grpc::Status::OK;
  }
  // Without a guard there is no lease and no cooldown to meet, so the answer is allow with no
  // findings.
  if (!isRestartGuardedService(name)) {
    response->set_verdict(guardrail::kAllow);
    return grpc::Status::OK;
  }
  // Each guarded service gets the cooldown check; tallyd alone also gets the quorum check, for
  // this node as the target. The merge keeps the findings of both.
  guardrail::Report report = evaluateRestartCooldown(call.ctx, name);
  if (name == restartplan::kTallydService) {
    report = mergeGuardrailReports(report, evaluateTallydQuorumSafety(call.ctx, name, nodeID_, request.force()));
  }
  guardrail::RenderReport(report, response);
  return grpc::Status::OK;
}

guardrail::Report Server::evaluateRestartCooldown(const core::Context& ctx, const std::string& service) {
  // These values stand when the status cannot be read. With read false, the evaluator can tell
  // that empty held and recent mean "not known" rather than "nobody".
  bool voter = true;
  bool read = false;
  std::optional<std::string> held, recent;
  auto st = raftStatus(ctx);
  if (st.ok()) {
    auto ids = VoterIDs(*st);
    // Decided only from a status that was read; a node missing from the voter list then counts as
    // a non-voter.
    voter = std::find(ids.begin(), ids.end(), nodeID_) != ids.end();
    auto state = raft_->GetRestartLeaseStateLocal(ctx, service);
    if (state.ok()) {
      read = true;
      // A held lease is looked at first, and a finished restart counts only when no lease is held,
      // so at most one of held and recent is set.
      if (state->has_lease()) {
        held = state->lease().holder_node_id();
      } else if (state->has_record() &&
                 core::UnixSeconds(clock_->Now()) - state->record().completed_at_unix() < kCooldownSeconds) {
        // With a restart completed at 1000, the time 1599 gives 599 and the record still counts;
        // at 1600 the difference is 600 and the cooldown is over.
        recent = state->record().node_id();
      }
    }
  }
  return guardrail::EvaluateConcurrentManagerRestart(service, voter, held, recent, read);
}

// --- Quorum facts -----------------------------------------------------------------------------

core::Result<rep::StatusResponse> Server::raftStatus(const core::Context& ctx) {
  // Turns a node without a raft client into an ordinary error, so the callers below need no null
  // check of their own before they read the status.
  if (raft_ == nullptr) {
    return core::Error::New(
        "this node has no raft client configured, so cluster membership cannot be read and no restart guardrail can "
        "be evaluated");
  }
  return raft_->Status(ctx);
}

// Collects what the quorum check needs to know and judges nothing itself. Each early return leaves
// its reason in ProbeError, and ProbeReadOK becomes true only after every step has worked, so a
// partly filled fact can be told from a complete one.
restartplan::QuorumFact Server::tallydQuorumFact(const core::Context& ctx, const std::string& service,
                                                 const std::string& target, bool force) {
  restartplan::QuorumFact fact{.Service = service, .TargetNodeID = target, .Force = force, .ObservedAt = clock_->Now()};
  auto st = raftStatus(ctx);
  if (!st.ok()) {
    fact.ProbeError = st.error().message();
    return fact;
  }
  // The status call can succeed and still report that the membership was not read. The server list
  // is then no ground for counting voters.
  if (!st->membership_error().empty()) {
    fact.ProbeError = st->membership_error();
    return fact;
  }
  // Without this check an empty leader ID would simply differ from the target, and the fact would
  // claim that the target is not the leader.
  if (st->leader_id().empty()) {
    fact.ProbeError = "raft status reports no current leader, so it cannot be established whether the target is the leader";
    return fact;
  }
  fact.IsTargetLeader = target == st->leader_id();
  bool member = false;
  std::vector<restartplan::Voter> voters;
  for (const auto& s : st->servers()) {
    if (s.id() == target) {
      // The target is kept out of the voters to probe, since it is the one going down. With voters
      // comb1, comb2 and comb3 and the target comb1, only comb2 and comb3 are probed. A target
      // that does not vote still counts as a member.
      member = true;
      fact.IsTargetVoter = s.suffrage() == "Voter";
    } else if (s.suffrage() == "Voter") {
      voters.push_back({s.id(), s.address()});
    }
  }
  // A target missing from the list would otherwise look like a harmless non-voter.
  if (!member) {
    fact.ProbeError = "target node " + core::Quote(target) +
                      " is not a member of the cluster as this node knows it, so its quorum standing cannot be established";
    return fact;
  }
  restartplan::ProbeResult probe = restartplan::ProbeVoters(ctx, voters, 3s, 10s, reachabilityCheck_);
  // The probe's own failure to run is kept apart from voters that were probed and did not answer,
  // which come back in its Voters list.
  if (!probe.ReadOK) {
    fact.ProbeError = probe.Error;
    return fact;
  }
  fact.ProbeReadOK = true;
  fact.OtherVoters = std::move(probe.Voters);
  return fact;
}

guardrail::Report Server::evaluateTallydQuorumSafety(const core::Context& ctx, const std::string& service,
                                                     const std::string& target, bool force) {
  return restartplan::EvaluateQuorumSafety(tallydQuorumFact(ctx, service, target, force));
}

// --- Leases and confirmation ------------------------------------------------------------------

grpc::Status Server::ReserveRestartLease(const managerrpc::CallContext& call, const api::ReserveRestartLeaseRequest& request,
                                         api::ReserveRestartLeaseResponse* response) {
  // The token is checked before any state is read. Whether the call was already forwarded is
  // passed along, which ToLeaderOnce needs to keep a request from travelling on from node to node.
  if (auto denied = checkRestartGuardrailToken(call); !denied.ok()) return denied;
  *response = reserveRestartLeaseFenced(call.ctx, IsForwardedCall(call), request, nullptr);
  return grpc::Status::OK;
}

// The one way to a lease, for remote callers and for this node's own operator restarts alike. A
// node that is not the leader passes the request on; the leader checks its token, then tallyd's
// quorum, and last applies the acquire command. Refusals come back in the response's error, with
// granted left unset.
api::ReserveRestartLeaseResponse Server::reserveRestartLeaseFenced(const core::Context& ctx, bool forwarded,
                                                                   const api::ReserveRestartLeaseRequest& request,
                                                                   const rep::ColonyUpdateFence* fence) {
  api::ReserveRestartLeaseResponse out;
  auto st = raftStatus(ctx);
  if (!st.ok()) {
    out.set_error(st.error().message());
    return out;
  }
  if (!st->is_leader()) {
    // The fence, if any, stays here: only the leader's own callers may fence a lease.
    return ToLeaderOnce<api::ReserveRestartLeaseResponse>(
        ctx, forwarded, *st, peers_, peerKeeperdPort_, kNotLeaderPrefix + std::string("lease"), false,
        [&](const PeerCall& pc, const std::string& a) { return peers_->ReserveRestartLease(pc, a, request); });
  }
  // The leader would have to check the token of a later forwarded confirmation, and
  // restartGuardrailTokenMatches refuses everything when the configured token is empty. Hence the
  // refusal now, before anything is probed or reserved.
  if (restartGuardrailToken_.empty()) {
    out.set_error("refusing to grant a guarded restart lease for " + request.service() +
                  ": this Comb (the current raft leader) has no usable restart-guardrail token at " + kTokenPath +
                  ", so a confirmation forwarded here later could never be verified and the lease would stay held "
                  "forever - provision the token (varnelctl restart-guardrail-provision, or copy the file from any "
                  "other Comb) and restart keeperd before retrying");
    return out;
  }
  bool override_noted = false;
  if (request.service() == restartplan::kTallydService) {
    // Evaluated on the leader for the node named in the request, which need not be this one.
    // Anything other than allow stops the reservation, an unknown verdict included.
    guardrail::Report report = evaluateTallydQuorumSafety(ctx, request.service(), request.node_id(), request.force());
    if (report.Verdict != guardrail::kAllow) {
      out.set_error(restartplan::describeGuardrailBlock(report));
      return out;
    }
    for (const auto& c : report.Caveats) {
      // An allow can rest on a risk the operator acknowledged. That is recognised by the start of
      // the caveat's text, so the wording behind kAcknowledgedPrefix is part of the contract with
      // the evaluator.
      if (core::StartsWith(c.Detail, restartplan::kAcknowledgedPrefix)) override_noted = true;
    }
  }
  rep::Command command;
  auto* acquire = command.mutable_acquire_restart_lease();
  acquire->set_service(request.service());
  acquire->set_node_id(request.node_id());
  // Taken from the leader's clock and sent inside the command; the asking node's clock plays no
  // part. The completion time is stamped by the leader as well.
  acquire->set_requested_at_unix(core::UnixSeconds(clock_->Now()));
  // Uses the status read at the top, the same one that showed this node to be the leader.
  for (const auto& id : VoterIDs(*st)) acquire->add_voter_node_ids(id);
  acquire->set_cooldown_seconds(kCooldownSeconds);
  acquire->set_force(request.force());
  // Set only when a caller passed a fence; otherwise the field stays absent from the command.
  if (fence != nullptr) *acquire->mutable_colony_update_fence() = *fence;
  auto applied = applyRestartLeaseCommand(ctx, command, TimeoutMillis(kApplyLimit));
  // Without a record there is no lease. The hint is passed on because leadership can move between
  // the status read above and this apply.
  if (!applied.record) {
    out.set_error(applied.error);
    out.set_leader_hint(applied.leaderHint);
    return out;
  }
  out.set_granted(true);
  out.set_lease_id(applied.record->lease_id());
  // Either ground is enough: the granted record carries force, or the quorum check passed only
  // with an acknowledged caveat.
  out.set_guardrail_overridden(applied.record->force() || override_noted);
  return out;
}

grpc::Status Server::ConfirmRestartCompleted(const managerrpc::CallContext& call,
                                             const api::ConfirmRestartCompletedRequest& request,
                                             api::ConfirmRestartCompletedResponse* response) {
  if (auto denied = checkRestartGuardrailToken(call); !denied.ok()) return denied;
  // Both kinds of failure end in the error field here. In-process callers of
  // confirmRestartCompleted still get them apart: a failed Result, or an answer that carries an
  // error.
  auto answer = confirmRestartCompleted(call.ctx, IsForwardedCall(call), request);
  if (answer.ok()) {
    *response = *answer;
  } else {
    response->set_error(answer.error().message());
  }
  return grpc::Status::OK;
}

// For callers inside this keeperd, which need no token. The call counts as not yet forwarded, so
// it can still go to the leader when this node is not it.
core::Result<api::ConfirmRestartCompletedResponse> Server::ConfirmRestartCompletedLocal(const core::Context& ctx,
                                                                                        const std::string& service,
                                                                                        const std::string& node_id,
                                                                                        uint64_t lease_id) {
  api::ConfirmRestartCompletedRequest request;
  request.set_service(service);
  request.set_node_id(node_id);
  request.set_lease_id(lease_id);
  return confirmRestartCompleted(ctx, false, request);
}

// Ends a lease in one of two ways, by recording a completed restart or by giving the lease back
// unused. A failed Result means that no answer was obtained; a refusal that was answered comes
// back as a response with its error and hint.
core::Result<api::ConfirmRestartCompletedResponse> Server::confirmRestartCompleted(
    const core::Context& ctx, bool forwarded, const api::ConfirmRestartCompletedRequest& request) {
  auto st = raftStatus(ctx);
  if (!st.ok()) return st.error();
  // Only the leader applies the command. The request is passed on unchanged, so never_restarted
  // keeps its meaning on the other side.
  if (!st->is_leader()) {
    return ToLeaderOnceAnswered<api::ConfirmRestartCompletedResponse>(
        ctx, forwarded, *st, peers_, peerKeeperdPort_, kNotLeaderPrefix + std::string("confirmation"),
        [&](const PeerCall& pc, const std::string& a) { return peers_->ConfirmRestartCompleted(pc, a, request); });
  }
  rep::Command command;
  std::string error, hint;
  bool unanswered = false;
  // The flag picks the command. Both carry the service, the node and the lease ID, so the command
  // names one particular lease and not just whatever the service holds now.
  if (request.never_restarted()) {
    // Nothing restarted, so nothing completed: the lease goes back and no cooldown starts.
    auto* back = command.mutable_release_restart_lease();
    back->set_service(request.service());
    back->set_node_id(request.node_id());
    back->set_lease_id(request.lease_id());
    auto applied = applyRestartLeaseCommand(ctx, command, TimeoutMillis(kApplyLimit));
    error = applied.error;
    hint = applied.leaderHint;
    unanswered = applied.unanswered;
  } else {
    auto* done = command.mutable_record_restart_completed();
    done->set_service(request.service());
    done->set_node_id(request.node_id());
    done->set_lease_id(request.lease_id());
    // The cooldown is counted from this moment, not from the reservation: evaluateRestartCooldown
    // subtracts it from the current time.
    done->set_completed_at_unix(core::UnixSeconds(clock_->Now()));
    auto applied = applyRestartRecordCommand(ctx, command, TimeoutMillis(kApplyLimit));
    error = applied.error;
    hint = applied.leaderHint;
    unanswered = applied.unanswered;
  }
  // An apply without an answer must not look like a refusal, because a caller may want to ask
  // again after the one and not after the other.
  if (unanswered) return core::Error::New(error);
  api::ConfirmRestartCompletedResponse out;
  if (!error.empty()) {
    out.set_error(error);
    out.set_leader_hint(hint);
  }
  return out;
}

// Gives back a lease whose restart never began, by sending a confirmation with never_restarted
// set. It takes the same road as a real confirmation, so it also works when another node leads.
core::Error Server::releaseRestartLease(const std::string& service, const std::string& node_id, uint64_t lease_id) {
  api::ConfirmRestartCompletedRequest request;
  request.set_service(service);
  request.set_node_id(node_id);
  request.set_lease_id(lease_id);
  request.set_never_restarted(true);
  // Not the caller's context: a caller that hung up must not leave the lease held.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kReleaseLimit);
  auto answer = confirmRestartCompleted(ctx, false, request);
  cancel();
  // Folds both kinds of failure into one Error, so the caller has a single test for whether the
  // lease may still be held.
  if (!answer.ok()) return answer.error();
  if (!answer->error().empty()) return core::Error::New(answer->error());
  return core::Error();
}

// Three outcomes: an error when the state cannot be read, an empty optional when nobody holds the
// lease, and otherwise the holder with the time of its request.
core::Result<std::optional<Server::HeldLease>> Server::heldRestartLease(const core::Context& ctx,
                                                                        const std::string& service) {
  if (raft_ == nullptr) return core::Error::New("this node has no raft client configured, so lease state cannot be read");
  auto state = raft_->GetRestartLeaseStateLocal(ctx, service);
  if (!state.ok()) return state.error();
  // Looked at before has_lease, or an answer that carries an error would read as "no lease held".
  if (!state->error().empty()) return core::Error::New(state->error());
  if (!state->has_lease()) return std::optional<HeldLease>();
  return std::optional<HeldLease>(HeldLease{state->lease().holder_node_id(), state->lease().requested_at_unix()});
}

// --- Step-aside -------------------------------------------------------------------------------

grpc::Status Server::StepAsideForRestart(const managerrpc::CallContext& call, const api::StepAsideForRestartRequest& request,
                                         api::StepAsideForRestartResponse* response) {
  if (auto denied = checkRestartGuardrailToken(call); !denied.ok()) return denied;
  // Set before the checks below, so a refusal too tells the caller which node answered.
  response->set_node_id(nodeID_);
  const std::string& target = request.target_node_id();
  // An empty target means whichever node receives the call. A named one must be this node, which
  // catches a request sent to the wrong address before any leadership is given up.
  if (!target.empty() && target != nodeID_) {
    response->set_safe_to_restart(false);
    response->set_error("refusing the step-aside: this request asks for " + core::Quote(target) +
                        " to step aside, but this node is " + core::Quote(nodeID_) +
                        " and a step-aside is only ever performed on the node that received it - send it to " +
                        core::Quote(target) + "'s own keeperd");
    response->set_detail("the step-aside was refused because it was addressed to the wrong Comb");
    return grpc::Status::OK;
  }
  restartStepAsider asider;
  asider.localNodeID = nodeID_;
  // A step-aside client of its own is used when one is set, and the ordinary raft client
  // otherwise.
  asider.raft = stepAsideRaft_ != nullptr ? stepAsideRaft_ : raft_;
  asider.timeout = stepAsideLimit(request.timeout_ms());
  auto [outcome, err] = asider.StepAsideForRestart(call.ctx, nodeID_);
  // The outcome is copied even when an error came with it, so the caller still learns whether this
  // node led and whether leadership moved.
  response->set_safe_to_restart(outcome.SafeToRestart);
  response->set_was_leader(outcome.WasLeader);
  response->set_transferred(outcome.Transferred);
  response->set_new_leader_id(outcome.NewLeaderID);
  response->set_detail(outcome.Detail);
  if (err) {
    // Overrides the outcome: an error and permission to restart never go out together.
    response->set_safe_to_restart(false);
    response->set_error(err.message());
  }
  // Keeps the rule that a "no" has a reason in the error field. An outcome that is not safe, with
  // detail "x" and no error, is reported as "the node did not confirm it is safe to restart: x".
  if (!response->safe_to_restart() && response->error().empty()) {
    response->set_error("the node did not confirm it is safe to restart" +
                        (outcome.Detail.empty() ? std::string() : ": " + outcome.Detail));
  }
  return grpc::Status::OK;
}

// --- The tallyd restart plan --------------------------------------------------------------------

grpc::Status Server::ExecuteNodeRestartPlan(const managerrpc::CallContext& call,
                                            const api::ExecuteNodeRestartPlanRequest& request,
                                            api::ExecuteNodeRestartPlanResponse* response) {
  if (auto denied = checkRestartGuardrailToken(call); !denied.ok()) return denied;
  // An empty service means tallyd, the one service this plan accepts.
  const std::string service = request.service().empty() ? restartplan::kTallydService : request.service();
  if (service == "varnel_keeperd") {
    response->set_error(kKeeperdRefusal);
    return grpc::Status::OK;
  }
  const NodeServiceRow* row = findNodeService(service);
  // Being restartable is not enough: another restartable service is turned away here too and has
  // to go through RestartNodeService.
  if (row == nullptr || !row->restartable || service != restartplan::kTallydService) {
    response->set_error("refusing to run a restart plan for " + core::Quote(service) +
                        ": the only service this plan covers is \"varnel_tallyd\", whose restart can cost the Colony "
                        "its quorum");
    return grpc::Status::OK;
  }
  const std::string target = request.node_id().empty() ? nodeID_ : request.node_id();
  // Decided before the checks on the controller and the raft client, since those matter on the
  // node where the plan runs. A node that lacks them can still forward.
  if (target != nodeID_) {
    *response = forwardNodeRestartPlan(call, target, request);
    return grpc::Status::OK;
  }
  // This check and the next one run before the engine exists, which is what lets their messages
  // say that nothing was attempted and no lease was reserved.
  if (services_ == nullptr) {
    response->set_error(
        "refusing to run a restart plan: this node has no rc.d service controller configured, so no restart command "
        "could be issued - nothing was attempted and no lease was reserved");
    return grpc::Status::OK;
  }
  if (stepAsideRaft_ == nullptr && raft_ == nullptr) {
    response->set_error(
        "refusing to run a restart plan: this node has no raft client configured, so no Comb's leadership state can "
        "be read or changed from here - nothing was attempted and no lease was reserved");
    return grpc::Status::OK;
  }
  // The engine is a member of the plan object, so the pointer has to be kept until Run has
  // returned.
  std::unique_ptr<nodeRestartPlan> plan = newNodeRestartPlanEngine(service, target, request.force());
  auto [result, err] = plan->engine.Run(call.ctx);
  *response->mutable_result() = toNodeRestartPlanResult(result);
  // The result is filled in first and kept beside the error, so a plan that failed still shows
  // what its run reported.
  if (err) response->set_error(err.message());
  return grpc::Status::OK;
}

// Sends the plan to the keeperd of the target itself, because the plan runs on the node it
// restarts. It does not go by way of the leader.
api::ExecuteNodeRestartPlanResponse Server::forwardNodeRestartPlan(const managerrpc::CallContext& call,
                                                                   const std::string& target,
                                                                   const api::ExecuteNodeRestartPlanRequest& request) {
  api::ExecuteNodeRestartPlanResponse out;
  const std::string prefix = "cannot run a restart plan for " + target + ": ";
  // A forwarded plan names its target, so it lands where it runs; one that lands elsewhere (a
  // node_id that is not this keeperd's, a stale membership) stops here instead of travelling on.
  if (IsForwardedCall(call)) {
    out.set_error(prefix + "this keeperd is " + core::Quote(nodeID_) +
                  " and the plan was already forwarded here once, so it is not sent on again - nothing was attempted "
                  "and no lease was reserved");
    return out;
  }
  if (peers_ == nullptr) {
    out.set_error(prefix + "this node has no peer forwarder configured, so no other Comb is reachable");
    return out;
  }
  auto st = raftStatus(call.ctx);
  if (!st.ok()) {
    out.set_error(prefix + "cluster membership could not be read, so the target's address is unknown: " +
                  st.error().message());
    return out;
  }
  // The address comes from the membership entry of the target and the keeperd port shared by the
  // peers; a target that cannot be resolved is an error here, before any call is made.
  auto addr = keeperdAddrFromStatus(*st, target, peerKeeperdPort_);
  if (!addr.ok()) {
    out.set_error(prefix + addr.error().message());
    return out;
  }
  PeerCall pc(call.ctx);
  // Without this mark the receiver could not tell that the plan has already made its one hop, and
  // the check at the top of this function would not stop it there.
  pc.forwarded = true;
  auto answer = peers_->ExecuteNodeRestartPlan(pc, *addr, request);
  if (answer.ok()) return *answer;
  // The call may have failed after the target began its work. Unlike the refusals above, this text
  // therefore does not say that nothing was attempted.
  out.set_error("forwarding the restart plan for " + target + " to its own keeperd at " + *addr +
                " failed: " + answer.error().message() + " - nothing is known about whether that node did anything");
  return out;
}

}  // namespace varnel::manager
