#include "internal/frontend/join_views.h"

#include <ctemplate/template.h>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/settings.h"
#include "internal/httpserver/httpserver.h"

namespace varnel::frontend {

namespace {

// keeperd's refusal when a request is acted on before its first stage is verified.
constexpr char kStage1Refusal[] = "have to be verified on this Colony's page";

std::string statusWord(int status) {
  switch (status) {
    case rpc::v1::JOIN_REQUEST_STATUS_APPROVED:
      return "approved";
    case rpc::v1::JOIN_REQUEST_STATUS_REJECTED:
      return "rejected";
    case rpc::v1::JOIN_REQUEST_STATUS_CANCELLED:
      return "cancelled";
    case rpc::v1::JOIN_REQUEST_STATUS_FAILED:
      return "failed";
    default:
      return "pending";
  }
}

std::string stageWord(int stage) {
  switch (stage) {
    case rpc::v1::JOIN_REQUEST_STAGE_CODE_VERIFIED:
      return "code verified - the second PIN is waiting to be read off the requesting Comb";
    case rpc::v1::JOIN_REQUEST_STAGE_AUTHORIZED:
      return "authorized";
    default:
      return "introduced";
  }
}

std::string joinerLogText(bool observed, uint64_t index) {
  if (!observed) return "not reported - approval will be refused until this Comb re-requests with evidence";
  if (index == 0) return "empty (index 0) - safe to approve";
  return "NOT empty (index " + std::to_string(index) +
         ") - this Comb carries a previous log and cannot be approved until it is wiped";
}

}  // namespace

joinRequestView fromRPCJoinRequest(const rpc::v1::PendingJoinRequest* record) {
  const rpc::v1::PendingJoinRequest& r = record ? *record : rpc::v1::PendingJoinRequest::default_instance();
  joinRequestView v;
  v.RequestID = r.request_id();
  v.NodeID = r.node_id();
  v.RaftBindAddress = r.raft_bind_address();
  v.Code = r.code();
  v.RequestedAt = localMinute(r.requested_at_unix());
  v.Status = statusWord(r.status());
  v.Stage = stageWord(r.stage());
  v.Fingerprints.assign(r.advertised_fingerprints().begin(), r.advertised_fingerprints().end());
  v.FirstCodeAttempts = r.first_code_attempts();
  v.SecondPinAttempts = r.second_pin_attempts();
  if (r.second_pin_expires_at_unix() > 0 && r.stage() == rpc::v1::JOIN_REQUEST_STAGE_CODE_VERIFIED) {
    v.SecondPinExpires = localUnixText(r.second_pin_expires_at_unix(), "%H:%M:%S %Z");
    v.SecondPinExpiresUnix = r.second_pin_expires_at_unix();
  }
  v.SecondPinReissues = r.second_pin_reissues();
  v.TLSFingerprint = r.tls_cert_fingerprint();
  v.JoinerLogState = joinerLogText(r.joiner_log_state_observed(), r.joiner_last_log_index());
  return v;
}

joinRequestOutcome readJoinRequestOutcome(httpserver::Request& r) {
  const auto& q = r.Query();
  joinRequestOutcome o;
  o.Error = q.Get("join_request_error");
  o.ErrorPointsToStage1 = o.Error.find(kStage1Refusal) != std::string::npos;
  const std::string stage1 = q.Get("join_request_stage1_request_id");
  if (o.ErrorPointsToStage1 && !stage1.empty()) o.ErrorStage1Anchor = "join-request-" + stage1 + "-stage1";
  o.AwaitingSecondAuthorizationMessage = q.Get("join_request_awaiting_second");
  o.AwaitingSecondAuthorization = !o.AwaitingSecondAuthorizationMessage.empty();
  o.PreflightID = q.Get("preflight_request_id");
  o.PreflightVerdict = q.Get("preflight_verdict");
  o.PreflightDetail = q.Get("preflight_detail");
  return o;
}

void fillPendingJoinRequests(ctemplate::TemplateDictionary* parent, const std::vector<joinRequestView>& requests,
                             const joinRequestOutcome& outcome) {
  auto* d = parent->AddIncludeDictionary("PENDING_JOIN_REQUESTS");
  d->SetFilename("join/pending_join_requests.tpl");
  (void)requests;
  (void)outcome;
}

}  // namespace varnel::frontend
