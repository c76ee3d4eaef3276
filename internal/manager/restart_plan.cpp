/*
 * Implements the adapters a restart plan runs on and wires them into an engine for one service on
 * one node. The step-aside takes one of two paths, the local tallyd or the target's keeperd, and
 * both reduce the answer to the same outcome and error pair. Quorum facts and leases go through
 * the Server, the restart through the service controller, and the confirmation is read back from a
 * stored record that must carry the plan's lease id. Missing collaborators and failed reads come
 * back as errors with an explanation, so a step that could not run is never reported as done.
 */
#include "internal/manager/restart_plan.h"

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/manager/forward.h"
#include "internal/manager/server.h"

namespace varnel::manager {

namespace {

using namespace std::chrono_literals;
using restartplan::StepAsideOutcome;

constexpr auto kDefaultStepAside = 30s;
// The cap is applied in milliseconds, where 24 hours is 86,400,000, before a caller's number is
// turned into a signed duration.
constexpr auto kMaxStepAside = std::chrono::hours(24);
constexpr auto kRestartLimit = 60s;

// Pairs a text for the plan's record with the error for the caller. Only Detail is filled in; the
// other fields keep their defaults, so the error must be checked before the outcome is read.
std::pair<StepAsideOutcome, core::Error> Failed(std::string detail, core::Error err) {
  StepAsideOutcome o;
  o.Detail = std::move(detail);
  return {o, std::move(err)};
}

// The outcome told by tallyd's or a keeperd's answer (the two carry the same fields).
template <class Answer>
StepAsideOutcome stepAsideOutcomeFromAnswer(const std::string& target, const Answer& a) {
  StepAsideOutcome o{.SafeToRestart = a.safe_to_restart(), .WasLeader = a.was_leader(),
                     .Transferred = a.transferred(), .NewLeaderID = a.new_leader_id(), .Detail = a.detail()};
  // An error in the answer overrides safe_to_restart, even when the same answer sets it to true.
  // With error "timed out" and detail "no successor", the text for comb2 becomes "comb2 did not
  // confirm it is safe to restart: timed out (no successor)".
  if (!a.error().empty()) {
    o.SafeToRestart = false;
    o.Detail = target + " did not confirm it is safe to restart: " + a.error() +
               (a.detail().empty() ? std::string() : " (" + a.detail() + ")");
  }
  // A sentence is made up only when the answer brought none. After an error Detail is already
  // filled, so this block cannot replace the error text with a milder one.
  if (o.Detail.empty()) {
    if (o.WasLeader && o.Transferred) {
      o.Detail = target + " handed over leadership to " + o.NewLeaderID;
    } else if (o.WasLeader) {
      // Leadership without a confirmed transfer is only described here; SafeToRestart stays as the
      // answer gave it.
      o.Detail = target + " held raft leadership and reported no confirmed handover";
    } else {
      o.Detail = target + " was not the raft leader, so no leadership handover was needed";
    }
  }
  return o;
}

// The cast drops fractions: 1.9 ms becomes 1, and 999 microseconds become 0. A negative span would
// turn into a huge unsigned number, which the callers here avoid by passing limit(), whose result
// is above zero.
uint64_t WholeMillis(std::chrono::nanoseconds d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::chrono::nanoseconds stepAsideLimit(uint64_t timeout_ms) {
  // Zero is passed through as zero, because limit() reads a timeout that is not positive as a
  // request for the 30 s default.
  if (timeout_ms == 0) return std::chrono::nanoseconds(0);
  const uint64_t cap = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kMaxStepAside).count());
  // The minimum is taken while both numbers are unsigned. A request of 90,000,000 ms gives
  // 86,400,000, and the largest uint64_t gives the same, whereas casting it first would make it
  // -1. The capped value also fits easily in nanoseconds.
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(timeout_ms, cap)));
}

core::Result<std::string> keeperdAddrFromStatus(const v1::StatusResponse& status, const std::string& target,
                                                const std::string& port) {
  for (const auto& s : status.servers()) {
    // Ids are compared exactly, and the first entry that matches decides the result.
    if (s.id() != target) continue;
    // An entry without an address ends the search with its own error, so the reader can tell a
    // member with no address from a node that is not a member at all.
    if (s.address().empty()) {
      return core::Error::New("cluster membership lists " + target +
                              " with no raft transport address, so its keeperd address cannot be derived");
    }
    return peerKeeperdAddrOf(s.address(), port);
  }
  return core::Error::New("cluster membership does not list " + target + " as a member");
}

// --- Step-aside -------------------------------------------------------------------------------

std::chrono::nanoseconds restartStepAsider::limit() const { return timeout > 0ns ? timeout : kDefaultStepAside; }

// Checks what both paths need, then picks the path by comparing the target with this node's id.
// Each refusal before that point returns without having contacted any tallyd or keeperd.
std::pair<StepAsideOutcome, core::Error> restartStepAsider::StepAsideForRestart(const core::Context& ctx,
                                                                               const std::string& target) {
  if (target.empty()) {
    return Failed("no target node was named, so there is no node that can be asked to step aside",
                  core::Error::New("refusing the step-aside: no target node id was given"));
  }
  if (raft == nullptr) {
    return Failed("this node has no raft client configured, so no Comb's leadership state can be read or changed from here",
                  core::Error::New("refusing the step-aside on " + target + ": no raft client configured"));
  }
  // One deadline spans the whole step-aside. On the remote path the membership read and the
  // forwarded call share it, so a slow read leaves less time for the call.
  auto [bounded, cancel] = core::WithTimeout(ctx, limit());
  auto out = target == localNodeID ? stepAsideLocal(bounded, target) : stepAsideRemote(bounded, target);
  // Cancelled only after the chosen path has returned, because the calls inside it run on this
  // context.
  cancel();
  return out;
}

std::pair<StepAsideOutcome, core::Error> restartStepAsider::stepAsideLocal(const core::Context& ctx,
                                                                          const std::string& target) {
  // The limit travels twice: as the context's deadline, which bounds the wait here, and as
  // milliseconds in the request, which tell tallyd how long it has.
  auto answer = raft->StepAsideForRestartLocal(ctx, WholeMillis(limit()));
  if (!answer.ok()) {
    return Failed("could not reach this node's own tallyd to step " + target + " aside: " + answer.error().message(),
                  core::WrapMessage("stepping " + target + " aside over the local tallyd socket: " +
                                        answer.error().message(),
                                    answer.error()));
  }
  // An empty node id is accepted here, since the call went to this node's own tallyd. A different
  // id is refused: the answer would describe another node's leadership, and the plan could restart
  // the target on the strength of it. The remote path is stricter and refuses an empty id too.
  if (!answer->node_id().empty() && answer->node_id() != localNodeID) {
    std::string text = "the local tallyd answered the step-aside naming itself " + core::Quote(answer->node_id()) +
                       " rather than " + core::Quote(target) + ", so its answer cannot speak for the target";
    return Failed(text, core::Error::New(text));
  }
  return {stepAsideOutcomeFromAnswer(target, *answer), core::Error()};
}

// Finds the target's address in the membership this node's tallyd reports, asks the keeperd there,
// and accepts the answer only if it names the target.
std::pair<StepAsideOutcome, core::Error> restartStepAsider::stepAsideRemote(const core::Context& ctx,
                                                                           const std::string& target) {
  auto st = raft->Status(ctx);
  // A failed membership read and a failed address lookup are folded into one result, so a single
  // check below handles both and keeps the underlying error.
  core::Result<std::string> addr =
      st.ok() ? keeperdAddrFromStatus(*st, target, keeperdPort)
              : core::Result<std::string>(core::WrapMessage(
                    "cluster membership could not be read, so the target's address is unknown: " + st.error().message(),
                    st.error()));
  if (!addr.ok()) return Failed("cannot ask " + target + " to step aside: " + addr.error().message(), addr.error());
  // Checked after the address, so a target that is not a member is reported as such even on a node
  // without a forwarder.
  if (peers == nullptr) {
    return Failed("cannot ask " + target +
                      " to step aside: this node has no peer forwarder configured, so no other Comb is reachable",
                  core::Error::New("refusing the step-aside on " + target + ": no peer forwarder configured"));
  }
  rpc::v1::StepAsideForRestartRequest request;
  // The target is named in the request so that the receiver can refuse a call that reached the
  // wrong node.
  request.set_target_node_id(target);
  request.set_timeout_ms(WholeMillis(limit()));
  auto answer = peers->StepAsideForRestart(PeerCall(ctx), *addr, request);
  if (!answer.ok()) {
    return Failed("could not reach " + target + " at " + *addr + " to ask it to step aside: " + answer.error().message(),
                  core::WrapMessage("forwarding the step-aside for " + target + " to " + *addr + ": " +
                                        answer.error().message(),
                                    answer.error()));
  }
  // The address was derived from membership data, so the answer must prove who sent it. An empty
  // id is refused along with a wrong one, because neither ties the leadership facts to the target.
  if (answer->node_id() != target) {
    std::string text = answer->node_id().empty()
                           ? "the node that answered the step-aside for " + target +
                                 " named no node id, so its answer cannot be attributed to the target"
                           : "the node that answered the step-aside for " + target + " reports itself as " +
                                 core::Quote(answer->node_id()) + ", so its answer cannot speak for the target";
    return Failed(text, core::Error::New(text));
  }
  return {stepAsideOutcomeFromAnswer(target, *answer), core::Error()};
}

// --- The engine's other adapters --------------------------------------------------------------

restartplan::QuorumFact keeperdQuorumGatherer::GatherQuorumFact(const core::Context& ctx, const std::string& service,
                                                                const std::string& target) {
  // The last argument leaves force out of the gathered fact; the engine holds that flag itself in
  // e.Force.
  restartplan::QuorumFact fact = server.tallydQuorumFact(ctx, service, target, false);
  // Set after the quorum fact is built, because the assignment replaces whatever Existing held.
  fact.Existing = server.evaluateRestartCooldown(ctx, service);
  return fact;
}

core::Result<restartplan::Lease> keeperdLeaseReserver::ReserveRestartLease(const core::Context& ctx,
                                                                           const std::string& service,
                                                                           const std::string& target, bool force) {
  auto held = server.heldRestartLease(ctx, service);
  // A failed read stops the reservation. Treating it as "nothing held" could let two nodes restart
  // the service at the same time.
  if (!held.ok()) {
    return core::WrapMessage("the restart-lease state for " + service +
                                 " could not be read, so whether another Comb is already restarting it is unknown: " +
                                 held.error().message(),
                             held.error());
  }
  // The force argument is not consulted here, and the holder is not compared with the target: a
  // lease held by the target itself blocks a new one as well.
  if (*held) {
    return core::Error::New(
        "refusing to reserve a restart lease for " + service + " on " + target + ": an unconfirmed restart lease for " +
        service + " is already held by " + core::Quote((*held)->holder) + " (requested at " +
        std::to_string((*held)->requested_at_unix) +
        "), so a second Comb would restart concurrently with an unconfirmed one - this refusal is not overridable by "
        "force here, and the held lease stays blocked until that Comb confirms itself healthy or an operator clears "
        "it through ReserveRestartLease");
  }
  rpc::v1::ReserveRestartLeaseRequest request;
  request.set_service(service);
  request.set_node_id(target);
  // Force first matters here, where the fenced reservation receives it, after the held-lease check
  // has passed.
  request.set_force(force);
  rpc::v1::ReserveRestartLeaseResponse answer = server.reserveRestartLeaseFenced(ctx, false, request, nullptr);
  if (!answer.error().empty()) return core::Error::New(answer.error());
  // An answer with neither an error nor a grant counts as a failure, so the plan goes on only with
  // an explicit grant.
  if (!answer.granted()) {
    return core::Error::New("the restart-lease reservation for " + service + " on " + target +
                            " was neither granted nor refused");
  }
  return restartplan::Lease{answer.lease_id(), ""};
}

core::Error keeperdLeaseReserver::ReleaseRestartLease(const core::Context& /*plan*/, const std::string& service,
                                                      const std::string& target, uint64_t lease_id) {
  // The plan's context is not passed on, so a caller that has already gone away does not by itself
  // stop the lease from being given back.
  return server.releaseRestartLease(service, target, lease_id);
}

core::Error rcServiceRestarter::RestartService(const core::Context& /*plan*/, const std::string& service) {
  if (services == nullptr) {
    return core::Error::New("no rc.d service controller is configured, so `service " + service +
                            " restart` was never issued");
  }
  // Its own limit, not the plan's: a caller hanging up between stop and start would otherwise have
  // the command killed and leave the service stopped. The plan's wait still ends with the caller.
  auto [limited, cancel] = core::WithTimeout(core::Context::Background(), kRestartLimit);
  core::Error err = services->Restart(limited, service);
  cancel();
  return err;
}

// Returns no error only for a record that exists, carries this plan's lease id and says
// "confirmed". Every other case is an error whose text says what was found instead.
core::Error selfReportedConfirmer::ConfirmRestartCompleted(const core::Context&, const std::string& service,
                                                           const std::string& target, uint64_t lease_id) {
  if (results == nullptr) {
    return core::Error::New("no restart-result store is configured, so nothing this node restarted can report itself");
  }
  auto loaded = results->Load(target, service);
  if (!loaded.ok()) {
    return core::WrapMessage("reading " + target + "'s own restart record for " + service + ": " +
                                 loaded.error().message(),
                             loaded.error());
  }
  // A successful read that finds no record differs from a failed one: the process may simply not
  // have come back yet.
  if (!*loaded) {
    return core::Error::New(service + " on " + target +
                            " has not written a restart record yet, so the restarted process has not reported itself back");
  }
  const restartplan::Result& r = **loaded;
  // The lease is compared before the outcome. If the plan reserved lease 5 and the record still
  // says "confirmed" for lease 4, that confirmation belongs to an earlier restart and must not
  // count.
  if (r.lease_id != lease_id) {
    return core::Error::New("the restart record on " + target + " is for lease " + std::to_string(r.lease_id) +
                            ", not the lease " + std::to_string(lease_id) +
                            " this plan reserved, so it cannot speak for this restart");
  }
  if (r.outcome == "confirmed") return core::Error();
  return core::Error::New(service + " on " + target + " reported " + core::Quote(r.outcome) +
                          ", not a confirmation: " + r.detail);
}

// --- The plan ---------------------------------------------------------------------------------

std::unique_ptr<nodeRestartPlan> Server::newNodeRestartPlanEngine(const std::string& service, const std::string& target,
                                                                  bool force) {
  // The engine holds raw pointers to other members of this struct, so the struct lives on the heap
  // and must stay in place and alive while the engine runs. Moving its contents elsewhere would
  // leave the pointers aimed at the old object.
  auto plan = std::make_unique<nodeRestartPlan>();
  // A client set aside for step-asides is preferred; without one the general raft client serves.
  RaftClient* stepRaft = stepAsideRaft_ != nullptr ? stepAsideRaft_ : raft_;
  if (stepRaft != nullptr) {
    // Built only when there is a raft client; otherwise the engine is given a null StepAsider. The
    // timeout is not set here, so limit() yields 30 s.
    plan->stepAsider.emplace();
    plan->stepAsider->localNodeID = nodeID_;
    plan->stepAsider->raft = stepRaft;
    plan->stepAsider->peers = peers_;
    plan->stepAsider->keeperdPort = peerKeeperdPort_;
  }
  // The gatherer and the leaser keep a reference to this Server, which must therefore outlive the
  // plan.
  plan->gatherer = std::make_unique<keeperdQuorumGatherer>(*this);
  plan->leaser = std::make_unique<keeperdLeaseReserver>(*this);
  plan->restarter.services = services_;
  plan->selfReports.Dir = planSelfReportDir_.empty() ? "/var/db/varnel/restart-plan" : planSelfReportDir_;
  // The confirmer reads the restarted process's own records, while the engine's Results point at
  // the coordinator store. Keeping the two apart prevents the plan's own result from being taken
  // for the process's report.
  plan->confirmer.results = &plan->selfReports;
  plan->pending.Dir = restartConfirm_.Dir.empty() ? "/var/db/varnel/guardrail" : restartConfirm_.Dir;
  plan->coordinator.Dir =
      planCoordinatorDir_.empty() ? "/var/db/varnel/restart-plan/coordinator" : planCoordinatorDir_;
  restartplan::Engine& e = plan->engine;
  e.Service = service;
  e.NodeID = target;
  e.Force = force;
  e.StepAsider = plan->stepAsider ? &*plan->stepAsider : nullptr;
  e.Gatherer = plan->gatherer.get();
  e.Leaser = plan->leaser.get();
  e.Restarter = &plan->restarter;
  e.Confirmer = &plan->confirmer;
  e.Pending = &plan->pending;
  e.Results = &plan->coordinator;
  // Values below the minimum select the defaults: 0 or -2 attempts become 10, and a zero or
  // negative backoff becomes 3 s.
  e.Confirm = {planConfirmAttempts_ < 1 ? 10 : planConfirmAttempts_,
               planConfirmBackoff_ < 1ns ? std::chrono::nanoseconds(3s) : planConfirmBackoff_};
  return plan;
}

rpc::v1::NodeRestartPlanResult toNodeRestartPlanResult(const restartplan::Result& r) {
  rpc::v1::NodeRestartPlanResult out;
  out.set_service(r.service);
  out.set_node_id(r.node_id);
  out.set_lease_id(r.lease_id);
  out.set_attempt(static_cast<int32_t>(r.attempt));
  out.set_outcome(r.outcome);
  out.set_detail(r.detail);
  for (const auto& line : r.evidence) out.add_evidence(line);
  // The submessage is created only when a step-aside was recorded, so a reader can tell "no
  // record" from one whose fields are all false or empty.
  if (r.step_aside) {
    auto* s = out.mutable_step_aside();
    s->set_attempted(r.step_aside->attempted);
    s->set_was_leader(r.step_aside->was_leader);
    s->set_transferred(r.step_aside->transferred);
    s->set_new_leader_id(r.step_aside->new_leader_id);
    s->set_safe_to_restart(r.step_aside->safe_to_restart);
    s->set_detail(r.step_aside->detail);
  }
  out.set_started_at_unix(r.started_at_unix);
  out.set_finished_at_unix(r.finished_at_unix);
  return out;
}

}  // namespace varnel::manager
