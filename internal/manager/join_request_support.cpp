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
constexpr char kApproveJoinIntent[] = "approve-join-request";
}  // namespace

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

guardrail::JoinLogState JoinSupport::localJoinerLogState(const core::Context& ctx) {
  guardrail::JoinLogState state;
  if (s_.raft_ == nullptr) return state;
  auto status = s_.raft_->Status(ctx);
  if (!status.ok()) return state;
  state.Observed = true;
  state.LastLogIndex = status->last_log_index();
  return state;
}

std::string JoinSupport::localTLSCertFingerprint() {
  if (s_.nodeConfig_ == nullptr) return "";
  auto cfg = s_.nodeConfig_->Load();
  if (!cfg.ok() || cfg->TLSCert.empty()) return "";
  auto cert = readCertificateFile("tls_cert", cfg->TLSCert);
  return cert.ok() ? cert->fingerprint : "";
}

std::string JoinSupport::expiredJoinRequestMessage(const core::Context& ctx, const std::string& request_id,
                                                   const std::string& op) {
  if (s_.raft_ == nullptr) return "";
  auto read = s_.raft_->GetPendingJoinRequestLocal(ctx, request_id);
  if (!read.ok() || !read->error().empty() || !read->has_request()) return "";
  if (!joinRequestExpired(&read->request(), now())) return "";
  return op + ": request_id " + core::Quote(request_id) + " has expired";
}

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

// The sealed join credentials and the joiner's derived peer key come from the Colony's sealing
// support; without it both steps refuse, so an approval stops before it spends the second PIN
// and a poll says plainly why nothing was sealed.
namespace {
constexpr char kNoCredentialSealing[] =
    "sealed join credentials are not available on this keeperd: it cannot provision a joining Comb's peer API key "
    "or seal its credential bundle, so no join can be completed through it";
}  // namespace

JoinSupport::credentialStep JoinSupport::sealApprovedJoinCredentials(const core::Context& ctx,
                                                                     const rep::PendingJoinRequest& record,
                                                                     const std::string& recipient_pem) {
  if (s_.joinCredentials_ == nullptr) return {"", "", core::Error::New(kNoCredentialSealing)};
  return s_.joinCredentials_->SealApprovedJoinCredentials(ctx, record, recipient_pem);
}

JoinSupport::credentialStep JoinSupport::sealPreparedCertificateForJoiner(
    const core::Context& /*ctx*/, const rep::PendingJoinRequest& /*record*/,
    const api::GetJoinRequestStatusRequest& /*request*/) {
  return {};  // no prepared certificate is reserved through this keeperd, so there is nothing to deliver
}

JoinSupport::credentialStep JoinSupport::provisionApprovedJoinAPIKey(const core::Context& ctx,
                                                                     const rep::PendingJoinRequest& record) {
  if (s_.joinCredentials_ == nullptr) return {"", "", core::Error::New(kNoCredentialSealing)};
  return s_.joinCredentials_->ProvisionApprovedJoinAPIKey(ctx, record);
}

void JoinSupport::answerApprovedJoinPoll(const managerrpc::CallContext& call, const rep::PendingJoinRequest& record,
                                         const api::GetJoinRequestStatusRequest& request,
                                         api::GetJoinRequestStatusResponse* response) {
  credentialStep sealed = sealApprovedJoinCredentials(call.ctx, record, request.recipient_tls_certificate_pem());
  if (!sealed.leaderKeeperd.empty()) {
    if (s_.peers_ == nullptr) {
      response->set_error("credential provisioning reached a follower but peer forwarding is not configured");
      return;
    }
    auto [ctx, cancel] = core::WithTimeout(call.ctx, kJoinTargetCallTimeout);
    auto answer = forwardJoinRequestStatus(ctx, sealed.leaderKeeperd, request);
    if (!answer.ok()) {
      response->set_error("reaching the current Colony leader for join credentials: " + answer.error().message());
      return;
    }
    *response = std::move(*answer);
    return;
  }
  if (sealed.err) {
    response->set_error(sealed.err.message());
    return;
  }
  response->set_sealed_credentials(sealed.sealed);
  credentialStep prepared = sealPreparedCertificateForJoiner(call.ctx, record, request);
  if (prepared.err) response->set_error(prepared.err.message());
}

}  // namespace varnel::manager
