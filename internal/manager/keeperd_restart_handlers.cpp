// keeperd's own restart inside a controlled update: the request on any keeperd, which reserves the
// lease and asks the target; the target's hand-off record and detached restart; and the
// replacement's confirmation at its start.
#include <chrono>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/clock.h"
#include "internal/core/text.h"
#include "internal/manager/colony_update.h"
#include "internal/manager/forward.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/restart_plan.h"
#include "internal/manager/server.h"

namespace varnel::manager {

namespace {

constexpr char kNoBuildRead[] = "no build id could be read from the installed binary";
// The build gate knows the daemon by this name, while the service and its lease go by
// varnel_keeperd; the two cannot be swapped.
constexpr char kGateDaemon[] = "keeperd";

// For message texts only. Comparisons use the raw id, so this phrase is not matched against a
// build.
std::string OrNoBuild(const std::string& id) { return id.empty() ? kNoBuildRead : id; }

// The result points into report.services, so the report has to outlive it. Null means the gate
// gave no entry for keeperd.
const buildgate::Service* GateEntry(const buildgate::Report& report) {
  for (const auto& s : report.services) {
    if (s.Name == kGateDaemon) return &s;
  }
  return nullptr;
}

// Shared ending for those answers of requestKeeperdRestart that leave the lease reserved, so the
// reader learns which lease blocks further restarts and how it can end.
std::string LeaseHeld(uint64_t lease, const std::string& target) {
  return "the restart lease " + std::to_string(lease) + " for varnel_keeperd on " + target +
         " stays held and blocking until that node confirms itself or an operator clears it";
}

}  // namespace

// The store is moved in, but the restarter is kept as a plain pointer and has to stay alive while
// the server may use it. Without either one, issueKeeperdRestart refuses; without the store, the
// confirmation at startup reports an error.
void Server::SetColonyUpdateHandoffStore(std::optional<KeeperdHandoffStore> store, DetachedRestarter* restarter) {
  handoff_ = std::move(store);
  detachedRestarter_ = restarter;
}

void Server::SetColonyUpdateHandoffBuildPaths(buildgate::Paths paths) { handoffBuildPaths_ = std::move(paths); }

// The runner is borrowed, not owned; null selects the PosixRunner in handoffBuildGate.
void Server::SetBuildGateRunner(core::Runner* runner) { gateRunner_ = runner; }

// Called twice in a restart's life: by the old process to note the build on disk, and by the
// replacement to see what it is running. Both have to look at the same paths for the comparison to
// mean anything.
buildgate::Report Server::handoffBuildGate(const core::Context& ctx) {
  buildgate::Paths paths = handoffBuildPaths_;
  // The two directories are used as a pair: if only one is configured, it is dropped and both
  // defaults apply.
  if (paths.LibexecDir.empty() || paths.LogDir.empty()) {
    paths = buildgate::Paths{buildgate::kDefaultLibexecDir, buildgate::kDefaultLogDir};
  }
  // One runner shared by all calls, and only used when none was injected.
  static core::PosixRunner posix;
  return buildgate::Confirm(ctx, gateRunner_ != nullptr ? *gateRunner_ : posix, nodeID_, paths);
}

// --- The request, on any keeperd ----------------------------------------------------------------

grpc::Status Server::RequestKeeperdRestart(const managerrpc::CallContext& call,
                                           const api::RequestKeeperdRestartRequest& request,
                                           api::RequestKeeperdRestartResponse* response) {
  // A failed token check is returned as a gRPC status. Refusals further on are put in the
  // response's error under an OK status, so a caller has to read both.
  if (auto denied = checkRestartGuardrailToken(call); !denied.ok()) return denied;
  *response = requestKeeperdRestart(call.ctx, request);
  return grpc::Status::OK;
}

// Works through the local checks, then the target's address, then the lease, and only then asks
// the target. Nothing is held before the reservation, so the early returns have nothing to undo.
// Every refusal after it states what became of the lease.
api::RequestKeeperdRestartResponse Server::requestKeeperdRestart(const core::Context& ctx,
                                                                 const api::RequestKeeperdRestartRequest& request) {
  api::RequestKeeperdRestartResponse out;
  const std::string& target = request.target_node_id();
  if (target.empty()) {
    out.set_error("refusing to restart a keeperd: no target Comb was named, so there is no Comb to ask");
    return out;
  }
  // An absent fence is passed as null and not as an empty message, so the check can tell the two
  // apart. It has to come before the fence's fields are used below.
  if (core::Error e = checkColonyUpdateFence(request.has_fence() ? &request.fence() : nullptr)) {
    out.set_error(e.message());
    return out;
  }
  if (request.step().empty()) {
    out.set_error(
        "refusing to restart a keeperd: no step was named, so the replacement process would have no step to record "
        "an outcome against");
    return out;
  }
  // Set only from here on, so the refusals above answer without a target.
  out.set_target_node_id(target);
  const auto& fence = request.fence();
  // The issue built further down names no successor, which issueKeeperdRestart demands of a Comb
  // that holds the operation. Refusing here stops such a request before a lease is taken for it.
  if (target == fence.holder_node_id()) {
    out.set_error(
        "refusing to restart " + target + "'s keeperd: that Comb is the holder of controlled update " +
        core::Quote(fence.operation_id()) + " (fence token " + std::to_string(fence.fence_token()) +
        "), and a keeperd cannot restart itself - ADR-0142's refusal, which no force setting overrides because there "
        "is no force setting here to override it with. Hand the operation to another Comb with HandoverColonyUpdate "
        "first, which is the normal way a colony-wide sweep finishes, and then ask that Comb's keeperd. If you only "
        "need this Comb's keeperd restarted and no update is running, do it on the host from a root shell: `service "
        "varnel_keeperd restart`, or `/usr/local/sbin/varnelctl force-restart` for keeperd and tallyd together");
    return out;
  }
  if (peers_ == nullptr) {
    out.set_error("cannot restart " + target +
                  "'s keeperd: this node has no peer forwarder configured, so no other Comb is reachable");
    return out;
  }
  // Membership is what turns a Comb's name into an address. Reading it before the reservation
  // means an unknown or unreachable member costs no lease.
  auto st = raftStatus(ctx);
  if (!st.ok()) {
    out.set_error("cannot restart " + target +
                  "'s keeperd: cluster membership could not be read, so the target's address is unknown: " +
                  st.error().message());
    return out;
  }
  auto address = keeperdAddrFromStatus(*st, target, peerKeeperdPort_);
  if (!address.ok()) {
    out.set_error("cannot restart " + target + "'s keeperd: " + address.error().message());
    return out;
  }
  auto lease = reserveKeeperdRestartLease(ctx, target);
  if (!lease.ok()) {
    out.set_error(lease.error().message());
    return out;
  }
  // Filled in as soon as the lease exists, so the caller can find it in the failure answers as
  // well.
  out.set_lease_id(*lease);
  api::IssueKeeperdRestartRequest issue;
  issue.set_target_node_id(target);
  issue.set_operation_id(fence.operation_id());
  *issue.mutable_fence() = fence;
  issue.set_step(request.step());
  issue.set_lease_id(*lease);
  // Within the 500 to 30000 range that keeperdRestartDelay leaves alone, so the target waits 2
  // seconds.
  issue.set_delay_ms(2000);
  auto answer = peers_->IssueKeeperdRestart(PeerCall(ctx), *address, issue);
  // A lost answer does not show whether the target acted: it may have scheduled the restart before
  // the connection broke. The lease therefore stays reserved, because giving it back could let
  // another guarded restart overlap with this one.
  if (!answer.ok()) {
    out.set_error("forwarding the keeperd restart for " + target + " to its own keeperd at " + *address +
                  " failed: " + answer.error().message() + " - nothing is known about whether that node acted on it, and " +
                  LeaseHeld(*lease, target));
    return out;
  }
  *out.mutable_issued() = *answer;
  // Success needs both an empty error and the accepted flag.
  if (answer->error().empty() && answer->accepted()) {
    out.set_accepted(true);
    return out;
  }
  // Neither accepted nor refused. As with a lost answer, nothing shows that no restart is coming,
  // so the lease is kept.
  if (answer->error().empty()) {
    out.set_error("restarting " + target +
                  "'s keeperd was refused: the target accepted the request without scheduling a restart and without "
                  "saying why - " +
                  LeaseHeld(*lease, target));
    return out;
  }
  // The target refused and scheduled nothing, so the lease goes back: no restart, no cooldown.
  std::string lease_fate;
  // A failed release does not hide the target's refusal: both go into the message, the refusal
  // first, and the text then says that the lease is still held.
  if (core::Error released = releaseRestartLease(kKeeperdServiceName, target, *lease)) {
    lease_fate = LeaseHeld(*lease, target) + " (giving it back failed: " + released.message() + ")";
  } else {
    lease_fate = "the restart lease " + std::to_string(*lease) + " for varnel_keeperd on " + target +
                 " was given back unused, so no restart lease is held and no cooldown starts";
  }
  out.set_error("restarting " + target + "'s keeperd was refused: " + answer->error() + " - " + lease_fate);
  return out;
}

// Reduces the lease answer to a non-zero id or an error, so that requestKeeperdRestart has a
// single failure to handle.
core::Result<uint64_t> Server::reserveKeeperdRestartLease(const core::Context& ctx, const std::string& target) {
  api::ReserveRestartLeaseRequest reserve;
  reserve.set_service(kKeeperdServiceName);
  reserve.set_node_id(target);
  api::ReserveRestartLeaseResponse lease = reserveRestartLeaseFenced(ctx, false, reserve, nullptr);
  if (!lease.error().empty()) return core::Error::New(lease.error());
  // Id 0 has to be caught here: issueKeeperdRestart reads a lease id of 0 as "no lease presented",
  // so the target would refuse it anyway.
  if (lease.granted() && lease.lease_id() == 0) {
    return core::Error::New("the restart lease for varnel_keeperd on " + target +
                            " was granted with id 0, which is never a real lease, so no keeperd restart was attempted");
  }
  // Covers an answer that has no error text and no grant either, so an id is returned only when
  // the lease was granted.
  if (!lease.granted()) {
    return core::Error::New("the restart lease for varnel_keeperd on " + target +
                            " was neither granted nor refused, so no keeperd restart was attempted");
  }
  return lease.lease_id();
}

// --- The target ---------------------------------------------------------------------------------

grpc::Status Server::IssueKeeperdRestart(const managerrpc::CallContext& call,
                                         const api::IssueKeeperdRestartRequest& request,
                                         api::IssueKeeperdRestartResponse* response) {
  if (auto denied = checkRestartGuardrailToken(call); !denied.ok()) return denied;
  *response = issueKeeperdRestart(call.ctx, request);
  return grpc::Status::OK;
}

// The effects come in a fixed order after the checks: the handover if this Comb holds the
// operation, then the record on disk, then the restart. A handover needs this process alive, and
// the replacement can only read what was written before it started. A refusal after the handover
// does not take it back, and handover_performed in the answer shows that it took place.
api::IssueKeeperdRestartResponse Server::issueKeeperdRestart(const core::Context& ctx,
                                                             const api::IssueKeeperdRestartRequest& request) {
  api::IssueKeeperdRestartResponse out;
  // Set before the first check, so a refusal also says which node gave it.
  out.set_node_id(nodeID_);
  // Works on the shared answer, so fields set earlier, such as handover_performed or marker_path,
  // are still there in a later refusal.
  auto refuse = [&](const std::string& text) {
    out.set_error(text);
    return out;
  };
  const std::string& target = request.target_node_id();
  // An empty target is taken to mean this node; only a different name is refused.
  if (!target.empty() && target != nodeID_) {
    return refuse("refusing the keeperd restart: this request asks to restart " + core::Quote(target) +
                  "'s keeperd, but this node is " + core::Quote(nodeID_) +
                  " and the restart is only ever arranged on the node that received it - send it to " +
                  core::Quote(target) + "'s own keeperd");
  }
  const std::string& op = request.operation_id();
  if (op.empty()) {
    return refuse(
        "refusing the keeperd restart: no controlled-update operation was named, so there is no step to record an "
        "outcome against and nothing for a replacement to confirm");
  }
  if (core::Error e = checkColonyUpdateFence(request.has_fence() ? &request.fence() : nullptr)) return refuse(e.message());
  const auto& fence = request.fence();
  // The record stores op, and the replacement looks up the operation by it. If the fence named
  // another one, the step would be filed under an operation this fence does not cover.
  if (fence.operation_id() != op) {
    return refuse("refusing the keeperd restart: the fence names controlled update " + core::Quote(fence.operation_id()) +
                  " but the request names " + core::Quote(op) +
                  ", so the marker would describe a step of an operation the caller does not hold");
  }
  if (request.step().empty()) {
    return refuse(
        "refusing the keeperd restart: no step was named, so the replacement process would have nothing to record an "
        "outcome against");
  }
  if (request.lease_id() == 0) {
    return refuse(
        "refusing the keeperd restart: no restart lease was presented, and the replacement process can only confirm a "
        "lease that exists - lease 0 is the emergency path and stays manual");
  }
  // This check and the next stand before the handover, so a node that could not restart itself
  // does not give the operation away first.
  if (!handoff_) {
    return refuse(
        "refusing the keeperd restart: this keeperd has no durable handoff record store configured, so it could not "
        "leave anything for its own replacement to find - nothing was scheduled and nothing will be restarted");
  }
  if (detachedRestarter_ == nullptr) {
    return refuse(
        "refusing the keeperd restart: this keeperd has no detached restart mechanism configured, and performing the "
        "restart inside this process is the failure ADR-0142 recorded - the stop half would kill the process about to "
        "run the start half, and varnel_keeperd would not come back. Nothing was scheduled and nothing will be "
        "restarted");
  }
  // Only a holder has to hand over. For any other target the coordinating process runs on another
  // Comb and is still there after this restart.
  if (fence.holder_node_id() == nodeID_) {
    const std::string& to = request.handover_to_node_id();
    const std::string& to_incarnation = request.handover_to_incarnation();
    if (to.empty() || to_incarnation.empty()) {
      return refuse("refusing the keeperd restart: this Comb holds controlled update " + core::Quote(op) +
                    " and is about to restart itself, so the operation must be handed to another keeperd process "
                    "first - no successor was named, and this handler will not invent one, because a handover to a "
                    "guessed incarnation is a durable record of a change of coordinator that did not happen");
    }
    // Refused only when both match. Naming this Comb with another incarnation passes, since that
    // is a different process.
    if (to == nodeID_ && to_incarnation == fence.holder_incarnation()) {
      return refuse("refusing the keeperd restart: this Comb holds controlled update " + core::Quote(op) +
                    " and was told to hand it to its own current incarnation, which is not a change of coordinator at "
                    "all - hand it to a different process or a different Comb");
    }
    api::MutateColonyUpdateRequest handover;
    auto* h = handover.mutable_handover();
    *h->mutable_from_fence() = fence;
    h->set_to_node_id(to);
    h->set_to_holder_incarnation(to_incarnation);
    h->set_reason("this Comb is restarting its own keeperd as step " + core::Quote(request.step()) +
                  " of controlled update " + core::Quote(op) + ", so the operation moves before this process exits");
    api::MutateColonyUpdateResponse handed = mutateColonyUpdate(ctx, false, handover);
    // Either an error text or a missing accepted flag counts as a refusal. At this point nothing
    // has been written or scheduled, so returning leaves no trace on this node.
    if (!handed.error().empty() || !handed.accepted()) {
      return refuse("refusing the keeperd restart: handing controlled update " + core::Quote(op) + " to " +
                    core::Quote(to) + " was refused: " + handed.error() +
                    " - nothing was scheduled and nothing will be restarted");
    }
    out.set_handover_performed(true);
  }
  // Read before the restart is arranged, so OnDisk is the build the replacement should come up
  // with. If the gate has no entry for keeperd, expected stays empty and the restart still goes
  // ahead; the replacement then reports "unobserved" and not "confirmed".
  buildgate::Report gate = handoffBuildGate(ctx);
  const buildgate::Service* keeperd = GateEntry(gate);
  const std::string expected = keeperd != nullptr ? keeperd->OnDisk : "";
  // The service field is left at its default, varnel_keeperd, which the replacement uses when it
  // confirms the lease.
  KeeperdHandoffRecord record;
  record.operation_id = op;
  record.node_id = nodeID_;
  record.step = request.step();
  record.lease_id = request.lease_id();
  record.expected_build = expected;
  record.scheduled_at_unix = core::UnixSeconds(clock_->Now());
  // Must succeed before the restart is arranged. In the other order the replacement could start,
  // find no record and treat its start as an ordinary one.
  if (core::Error e = handoff_->Save(record)) {
    return refuse(
        "refusing the keeperd restart: the durable handoff record could not be written, so a replacement keeperd "
        "would have no way to learn that this restart was scheduled - nothing will be restarted: " +
        e.message());
  }
  const std::chrono::milliseconds delay = keeperdRestartDelay(request.delay_ms());
  if (core::Error e = detachedRestarter_->ArrangeRestart(kKeeperdServiceName, delay)) {
    // Given in this refusal as well, because the file has been written and remains there.
    out.set_marker_path(handoff_->Path());
    return refuse("refusing the keeperd restart: the durable handoff record was written to " + handoff_->Path() +
                  " but the detached restart could not be arranged (" + e.message() +
                  ") - this keeperd is NOT restarting, and the marker has been left in place so a later startup or "
                  "an operator can see that a restart was scheduled and never happened");
  }
  // Means scheduled, not done. The restart follows after at least 500 ms, which leaves time for
  // this answer to go out before the process is stopped.
  out.set_accepted(true);
  out.set_expected_build(expected);
  out.set_marker_path(handoff_->Path());
  out.set_detail("scheduled varnel_keeperd to restart in " + core::FormatDuration(delay) +
                 " from a detached child process; the durable record at " + handoff_->Path() +
                 " names controlled update " + core::Quote(op) + " step " + core::Quote(request.step()) +
                 ", restart lease " + std::to_string(request.lease_id()) +
                 ", and the build the replacement must find itself running (" + OrNoBuild(expected) +
                 "); the replacement process confirms the step itself on its next startup");
  return out;
}

// --- The replacement's confirmation ---------------------------------------------------------

HandoffConfirmation handoffBuildVerdict(const buildgate::Report& report, const KeeperdHandoffRecord& record) {
  // Fills in only the outcome, its detail and the evidence; ConfirmKeeperdRestartHandoff adds the
  // record's identity and the fate of the lease. "unobserved" stands for having nothing to judge
  // by, "failed" for a gate answer that does not fit the record.
  HandoffConfirmation c;
  const buildgate::Service* s = GateEntry(report);
  if (s == nullptr) {
    std::vector<std::string> names(buildgate::Services.begin(), buildgate::Services.end());
    c.Outcome = "unobserved";
    c.Detail = "the build gate read this Comb and produced no answer for keeperd, so nothing was established about "
               "which build is running; the step is unobserved and the controlled update must not continue on the "
               "assumption that it worked";
    c.Evidence = {"buildgate.Services is [" + core::Join(names, " ") + "], which does not include \"keeperd\""};
    return c;
  }
  c.Evidence = {"keeperd build id: running " + OrNoBuild(s->Running) + ", on disk " + OrNoBuild(s->OnDisk),
                "build gate verdict for keeperd: " + s->Status + " (" + s->Detail + ")"};
  const std::string& expected = record.expected_build;
  // Tested before the gate's status, so a record without an expected build is "unobserved" even
  // when the gate reports that the install took effect.
  if (expected.empty()) {
    c.Outcome = "unobserved";
    c.Detail = "the restart was scheduled without a recorded expected build identity, so the replacement process has "
               "nothing to confirm itself against; the step is unobserved rather than confirmed, and a build that was "
               "installed by hand or stamped with no -ldflags is the usual reason";
    c.Evidence.push_back("the durable marker recorded no expected build id");
  } else if (s->Status == buildgate::kTookEffect && s->Running == expected) {
    // Needs the gate's verdict and the recorded build to agree. If A was expected, a took-effect
    // status with A running lands here, the same status with B running fails in the next branch,
    // and any other status fails in the last one, even if A is running.
    c.Outcome = "confirmed";
    c.Detail = "varnel_keeperd restarted and is running build " + expected +
               ", which is the build that was on disk when the restart was scheduled; the restart lease was confirmed "
               "by this process and the step is recorded against controlled update " +
               core::Quote(record.operation_id);
    c.Evidence.push_back("the running process and the durable marker agree on build " + core::Quote(expected));
  } else if (s->Status == buildgate::kTookEffect) {
    c.Outcome = "failed";
    c.Detail = "varnel_keeperd is running build " + OrNoBuild(s->Running) + " but the restart was scheduled against build " +
               expected + ", which is what was on disk when it was; the Comb came back on a build nobody asked for";
    c.Evidence.push_back("the marker expected " + core::Quote(expected) + " and the running process reports " +
                         core::Quote(s->Running));
  } else {
    c.Outcome = "failed";
    c.Detail = "varnel_keeperd restarted but is not running the build sitting beside it (" + OrNoBuild(s->OnDisk) +
               "), so the install did not take effect through this restart: " + s->Detail;
    c.Evidence.push_back("expected build " + core::Quote(expected) + " was on disk before the restart");
  }
  return c;
}

// Judges the build, confirms the lease, records the step and then removes the record, in that
// order. The record goes only once the step is stored, so a failed recording leaves it for the
// next startup to try again. When recording fails, err is set and the confirmation is returned as
// well, so a caller should look at both.
HandoffConfirmation Server::ConfirmKeeperdRestartHandoff(const core::Context& ctx, core::Error* err) {
  *err = core::Error();
  if (!handoff_) {
    *err = core::Error::New(
        "this keeperd has no durable handoff record store configured, so it cannot say whether a controlled-update "
        "restart was scheduled for it");
    return {};
  }
  auto loaded = handoff_->Load();
  if (!loaded.ok()) {
    *err = loaded.error();
    return {};
  }
  // The ordinary start: no restart was scheduled, so Found stays false and err stays empty.
  if (!loaded->has_value()) return {};
  const KeeperdHandoffRecord& record = **loaded;
  HandoffConfirmation c;
  // A record naming another Comb is not put to the build gate, as this node's build says nothing
  // about that Comb's restart.
  if (record.node_id != nodeID_) {
    c.Outcome = "unobserved";
    c.Detail = "a keeperd restart handoff record for controlled update " + core::Quote(record.operation_id) +
               " exists on this host, but it names Comb " + core::Quote(record.node_id) + " while this node is " +
               core::Quote(nodeID_) +
               ", so this process cannot confirm a step that belongs to another Comb's restart; the record has been "
               "left in place and the controlled update is not advanced";
    c.Evidence = {"marker names node_id " + core::Quote(record.node_id) + ", this node is " + core::Quote(nodeID_)};
  } else {
    c = handoffBuildVerdict(handoffBuildGate(ctx), record);
  }
  c.Found = true;
  c.OperationID = record.operation_id;
  c.NodeID = record.node_id;
  c.Step = record.step;
  // Stops before the lease, the step and the removal, which belong to the Comb named in the
  // record.
  if (record.node_id != nodeID_) return c;

  const std::string lease_text = std::to_string(record.lease_id) + " for " + record.service + " on " + record.node_id;
  // Done whatever the verdict was: a "failed" or "unobserved" build does not keep the lease from
  // being confirmed.
  api::ConfirmRestartCompletedRequest confirm;
  confirm.set_service(record.service);
  confirm.set_node_id(record.node_id);
  confirm.set_lease_id(record.lease_id);
  auto confirmed = confirmRestartCompleted(ctx, false, confirm);
  const std::string held = ", so it is still held and still blocks other guarded restarts of that service";
  // There are two ways to fail: no usable answer at all, or an answer carrying an error. Both only
  // extend the detail and leave LeaseReleased false, and the step is still recorded afterwards.
  if (!confirmed.ok()) {
    c.Detail +=
        "; the restart lease " + lease_text + " could not be confirmed at all: " + confirmed.error().message() + held;
  } else if (!confirmed->error().empty()) {
    c.Detail += "; the restart lease " + lease_text + " was not confirmed: " + confirmed->error() + held;
  } else {
    c.LeaseReleased = true;
    c.Evidence.push_back("restart lease " + lease_text +
                         " was confirmed by the restarted process itself (ADR-0103 revision note #16: never by the "
                         "process that asked for the restart)");
  }
  // Comes after the lease so that the stored detail and evidence include what happened to it.
  // Anything added to the detail below reaches the caller only, not the operation's history.
  if (core::Error e = recordHandoffStep(ctx, record, c)) {
    c.Detail += "; the step outcome could NOT be recorded against controlled update " + core::Quote(record.operation_id) +
                ", so the operation's durable history does not know this step happened and the controlled update "
                "must not continue past it: " +
                e.message();
    *err = e;
    return c;
  }
  // A failed removal is told in the detail and not through err, because the step itself has been
  // recorded by now.
  if (core::Error e = handoff_->Clear()) {
    c.Detail += "; the handoff record could not be removed, so the next startup of this process will report this step "
                "again: " +
                e.message();
  }
  return c;
}

// Adds the outcome to the operation's history under the fence in force now. The record holds no
// fence, and the operation may have moved to another holder before the restart, so holder, token
// and incarnation are read afresh from this node's tallyd.
core::Error Server::recordHandoffStep(const core::Context& ctx, const KeeperdHandoffRecord& record,
                                      const HandoffConfirmation& c) {
  if (raft_ == nullptr) {
    return core::Error::New(
        "this node has no raft client configured, so the operation's own record cannot be read and no step can be "
        "recorded");
  }
  const std::string op = core::Quote(record.operation_id);
  auto state = raft_->GetColonyUpdateStateLocal(ctx, record.operation_id);
  if (!state.ok()) return core::Wrap("reading controlled update " + op + " from this node's own tallyd", state.error());
  if (!state->error().empty()) return core::Error::New("reading controlled update " + op + ": " + state->error());
  // Not being active is an error and not a silent success, so the caller keeps the record on disk.
  if (!state->has_active()) {
    return core::Error::New("controlled update " + op +
                            " is not active, so there is nothing to record this step against - it has already been "
                            "settled, or it was never granted on this node's view");
  }
  const rep::ColonyUpdate& active = state->active();
  // The lookup already named the operation, but the fence below is copied from the answer, so the
  // answer has to be about the same one or the step would be added to another update.
  if (active.operation_id() != record.operation_id) {
    return core::Error::New("this node's tallyd reports controlled update " + core::Quote(active.operation_id()) +
                            " as active, which is not the one this restart belonged to (" + op +
                            "), so the step was not recorded");
  }
  api::MutateColonyUpdateRequest advance;
  auto* a = advance.mutable_advance();
  auto* fence = a->mutable_fence();
  // Copied from the active operation, so the step is submitted in the current holder's name even
  // when that holder is another Comb.
  fence->set_operation_id(active.operation_id());
  fence->set_holder_node_id(active.holder_node_id());
  fence->set_fence_token(active.fence_token());
  fence->set_holder_incarnation(active.holder_incarnation());
  a->set_step(record.step);
  a->set_target_node_id(record.node_id);
  a->set_detail(c.Detail);
  auto* step = a->mutable_step_record();
  // Indexes start at 0, so the number of steps already present is the next free one: with three
  // recorded, this step gets index 3.
  step->set_index(static_cast<uint32_t>(active.steps_size()));
  step->set_step(record.step);
  step->set_outcome(c.Outcome);
  step->set_detail(c.Detail);
  for (const auto& e : c.Evidence) step->add_evidence(e);
  step->set_node_id(record.node_id);
  api::MutateColonyUpdateResponse answer = mutateColonyUpdate(ctx, false, advance);
  // The error names the step and the operation; the caller adds it to the detail and leaves the
  // hand-off record in place.
  if (!answer.error().empty()) {
    return core::Error::New("recording step " + core::Quote(record.step) + " of controlled update " + op + ": " +
                            answer.error());
  }
  return core::Error();
}

}  // namespace varnel::manager
