// The helpers of the join-request, approval and conversion handlers.
#include <openssl/rand.h>

#include "api/internalpb/tallyd.pb.h"
#include "internal/core/text.h"
#include "internal/hostcert/certificate.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/manager/join_support.h"
#include "internal/manager/raft_client.h"

namespace varnel::manager {

namespace {
constexpr std::chrono::seconds kReachabilityTimeout{5};
// A conversion restarts tallyd just before it relays the request, so its local connection may
// still be reconnecting: the log state is asked again for a short while before it counts as unseen.
constexpr std::chrono::seconds kLogStateWindow{10};
// Caps a single status call, so one that hangs costs two seconds of the window instead of all ten.
constexpr std::chrono::seconds kLogStateCallTimeout{2};
constexpr std::chrono::milliseconds kLogStatePoll{250};
constexpr char kApproveJoinIntent[] = "approve-join-request";
}  // namespace

// Eight random bytes become 16 hex digits, high four bits first (0x3f appends "3f"), so an id is
// 21 characters long. A failed draw is an error; no id is built from an unfilled buffer.
core::Result<std::string> generateJoinRequestID() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) return core::Error::New("reading the system's random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "jreq-";
  for (unsigned char c : b) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

// Callers have to keep three outcomes apart: an error means the question went unanswered, an ok
// result with an address means the id is in the server list, and an ok result holding nothing
// means it is not.
core::Result<std::optional<std::string>> JoinSupport::existingVoter(const core::Context& ctx,
                                                                    const std::string& node_id) {
  if (s_.raft_ == nullptr) return core::Error::New("this node has no raft client configured");
  auto status = s_.raft_->Status(ctx);
  if (!status.ok()) return status.error();
  for (const auto& server : status->servers()) {
    if (server.id() == node_id) return std::optional<std::string>(server.address());
  }
  return std::optional<std::string>();
}

// Observed is set only after a status call succeeded, so a last log index of 0 with Observed set
// is a real answer, while without it the index says nothing.
guardrail::JoinLogState JoinSupport::localJoinerLogState(const core::Context& ctx) {
  guardrail::JoinLogState state;
  if (s_.raft_ == nullptr) return state;
  const auto deadline = s_.clock_->Steady() + kLogStateWindow;
  for (;;) {
    auto [call_ctx, cancel] = core::WithTimeout(ctx, kLogStateCallTimeout);
    auto status = s_.raft_->Status(call_ctx);
    cancel();
    if (status.ok()) {
      state.Observed = true;
      state.LastLogIndex = status->last_log_index();
      return state;
    }
    // Gives up when the next poll would land at or past the deadline, or when Sleep reports an
    // error. Calls that fail at once get about forty tries (10 s / 250 ms); one started just
    // before the deadline can still run its own two seconds beyond it.
    if (s_.clock_->Steady() + kLogStatePoll >= deadline || s_.clock_->Sleep(ctx, kLogStatePoll)) return state;
  }
}

// Every failure collapses to an empty string, so the result cannot say why.
// localAdvertisedCertificates reads the same file and returns the reason.
std::string JoinSupport::localTLSCertFingerprint() {
  if (s_.nodeConfig_ == nullptr) return "";
  auto cfg = s_.nodeConfig_->Load();
  if (!cfg.ok() || cfg->TLSCert.empty()) return "";
  auto cert = readCertificateFile("tls_cert", cfg->TLSCert);
  return cert.ok() ? cert->fingerprint : "";
}

// Gives text only for a record that was read and has expired. A failed read also gives an empty
// string, so empty does not prove the request is live.
std::string JoinSupport::expiredJoinRequestMessage(const core::Context& ctx, const std::string& request_id,
                                                   const std::string& op) {
  if (s_.raft_ == nullptr) return "";
  auto read = s_.raft_->GetPendingJoinRequestLocal(ctx, request_id);
  if (!read.ok() || !read->error().empty() || !read->has_request()) return "";
  if (!joinRequestExpired(&read->request(), now())) return "";
  return op + ": request_id " + core::Quote(request_id) + " has expired";
}

// With no check configured the report has no finding, just as after a successful probe. A failed
// probe sets the blocking verdict and adds one finding with the address and cause.
guardrail::Report JoinSupport::evaluateJoinReachability(const core::Context& ctx, const std::string& address) {
  guardrail::Report report;
  report.Intent = kApproveJoinIntent;
  if (!s_.reachabilityCheck_) return report;
  auto [probe_ctx, cancel] = core::WithTimeout(ctx, kReachabilityTimeout);
  core::Error err = s_.reachabilityCheck_(probe_ctx, address);
  cancel();
  if (!err) return report;
  const std::string cause = err.message().empty() ? "not reachable" : err.message();
  report.Verdict = guardrail::kBlock;
  report.Findings.push_back(
      {"join-reachability",
       "raft_bind_address " + address + " is not reachable: " + cause +
           " - approving an unreachable node strands the cluster and can only be recovered by wiping raft state",
       {}});
  return report;
}

// The request is taken by value so the epoch can be filled in without changing the caller's copy;
// an epoch the joiner stated is kept. s_.peers_ must not be null, which answerApprovedJoinPoll
// checks first.
core::Result<api::GetJoinRequestStatusResponse> JoinSupport::forwardJoinRequestStatus(
    const core::Context& ctx, const std::string& address, api::GetJoinRequestStatusRequest request) {
  if (request.colony_epoch() == 0) request.set_colony_epoch(localColonyEpoch(ctx));
  // The whole request carries the joiner's certificate and epoch; the short form only the id and
  // the first code, which is enough for a PIN but never for credentials.
  if (auto* whole = dynamic_cast<JoinStatusRequestForwarder*>(s_.peers_)) {
    return whole->GetJoinRequestStatusUnauthenticatedWithRequest(PeerCall(ctx), address, request);
  }
  return s_.peers_->GetJoinRequestStatusUnauthenticated(PeerCall(ctx), address, request.request_id(),
                                                        request.introduction_code());
}

std::string JoinSupport::targetRelayRefusal(const std::string& target) const {
  if (s_.peers_ == nullptr) {
    return "no peer forwarding is configured on this node; cannot reach the named Colony member";
  }
  if (core::Error err = checkTargetAddressAllowed(target)) return err.message();
  return "";
}

// The PIN is not compared here. It travels in the command together with the time read on this
// node, and the outcome comes back in the ApplyResult.
ApplyResult<rep::PendingJoinRequest> JoinSupport::consumeJoinSecondPin(const core::Context& ctx,
                                                                       const std::string& request_id,
                                                                       const std::string& pin, uint32_t timeout_ms) {
  rep::Command command;
  auto* consume = command.mutable_consume_join_second_pin();
  consume->set_request_id(request_id);
  consume->set_second_pin(pin);
  consume->set_at_unix(nowUnix());
  return applyJoinRequestCommand(ctx, command, timeout_ms);
}

// Fills the response in steps, and each failure sets its error field and stops. What an earlier
// step wrote stays, so a response can hold sealed credentials and an error about the prepared
// certificate at once.
void JoinSupport::answerApprovedJoinPoll(const managerrpc::CallContext& call, const rep::PendingJoinRequest& record,
                                         const api::GetJoinRequestStatusRequest& request,
                                         api::GetJoinRequestStatusResponse* response) {
  auto sealed = s_.sealApprovedJoinCredentials(call, request, record);
  if (!sealed.ok()) {
    response->set_error(sealed.error().message());
    return;
  }
  // A leader address in place of an envelope means this node could not seal the credentials
  // itself. The leader's answer then replaces the whole response, and none of the local steps
  // below run.
  if (!sealed->leaderAddress.empty()) {
    if (s_.peers_ == nullptr) {
      response->set_error("credential provisioning reached a follower but peer forwarding is not configured");
      return;
    }
    auto [ctx, cancel] = core::WithTimeout(call.ctx, kJoinTargetCallTimeout);
    auto answer = forwardJoinRequestStatus(ctx, sealed->leaderAddress, request);
    if (!answer.ok()) {
      response->set_error("reaching the current Colony leader for join credentials: " + answer.error().message());
      return;
    }
    *response = std::move(*answer);
    return;
  }
  response->set_sealed_credentials(sealed->envelope);
  auto prepared = s_.sealPreparedCertificateForJoiner(call, request, record);
  if (!prepared.ok()) {
    response->set_error(prepared.error().message());
    return;
  }
  // An empty envelope is not an error: there is no prepared certificate for this joiner, and the
  // credentials alone are the full answer.
  if (prepared->envelope.empty()) return;
  response->set_sealed_prepared_certificate(prepared->envelope);
  response->set_prepared_certificate_reservation_id(prepared->reservationID);
  response->set_prepared_certificate_fingerprint(prepared->fingerprint);
  response->set_prepared_certificate_fqdn(prepared->fqdn);
  // The sealed fields stay: the joiner has what it needs even when the mark cannot be recorded.
  if (core::Error err = s_.markPreparedCertificateDelivered(call.ctx, prepared->reservationID)) {
    response->set_error(err.message());
  }
}

}  // namespace varnel::manager
