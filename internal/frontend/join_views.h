// The view of a Colony join request and the outcome of its actions, as the overview, the Machine
// page and the join ledger show them. Values in, values out: the conversion reads nothing but its
// argument and the local time zone. The Server's handlers and readers of these are declared in
// server.h under the heading "Colony join operations".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ctemplate {
class TemplateDictionary;
}
namespace varnel::rpc::v1 {
class PendingJoinRequest;
}
namespace varnel::httpserver {
class Request;
}

namespace varnel::frontend {

struct joinRequestView {
  std::string RequestID;
  std::string NodeID;
  std::string RaftBindAddress;
  std::string Code;
  std::string RequestedAt;  // local "YYYY-MM-DD HH:MM ZONE"
  std::string Status;       // "pending", "approved", "rejected", "cancelled", "failed"
  std::string Stage;        // "introduced", "code verified - ...", "authorized"
  std::string Error;        // set only for the joining Comb's own result
  std::vector<std::string> Fingerprints;
  uint32_t FirstCodeAttempts = 0;
  uint32_t SecondPinAttempts = 0;
  uint32_t AttemptsMax = 5;
  std::string SecondPinExpires;     // local "HH:MM:SS ZONE", only while code verified
  int64_t SecondPinExpiresUnix = 0;  // the same instant, for telling a lapsed PIN from a live one
  uint32_t SecondPinReissues = 0;
  std::string TLSFingerprint;
  std::string JoinerLogState;
  std::string TargetAddress;  // set only for the joining Comb's own result
};

// A null record converts like an all-zero one.
joinRequestView fromRPCJoinRequest(const rpc::v1::PendingJoinRequest* record);

// What a join-request action carried back to "/" in its redirect's query (first value of each key).
struct joinRequestOutcome {
  std::string Error;
  bool ErrorPointsToStage1 = false;
  std::string ErrorStage1Anchor;
  bool AwaitingSecondAuthorization = false;
  std::string AwaitingSecondAuthorizationMessage;
  std::string PreflightID;
  std::string PreflightVerdict;
  std::string PreflightDetail;
};
joinRequestOutcome readJoinRequestOutcome(httpserver::Request& r);

// Adds the "pending join requests" panel (element id "pending-join-requests") as the include
// PENDING_JOIN_REQUESTS of parent. The overview adds it for admins only.
void fillPendingJoinRequests(ctemplate::TemplateDictionary* parent, const std::vector<joinRequestView>& requests,
                             const joinRequestOutcome& outcome);

}  // namespace varnel::frontend
