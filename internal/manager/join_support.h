// What the join handlers share: the join window and the target-address allowlist, the Colony
// identity and epoch of this Comb's tallyd, the join-request command and its client copy, the
// first code and second PIN, this Comb's own certificates, the readiness of a request for
// approval and the two-person authorization with its store. The window, epoch, introduction and
// request handlers all reach the Server through JoinSupport.
//
// Nothing here keeps state of its own and nothing is cached: every helper asks tallyd anew. The
// only Server state read is fixed before serving, except the two allowlists (read under their
// lock, never across a call) and the prune lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/guardrail/guardrail.h"
#include "internal/joinauth/joinauth.h"
#include "internal/manager/convert.h"
#include "internal/manager/server.h"

namespace varnel::manager {

class RaftClient;

// What keeperd answers wherever a closed join window is reported; the web front end recognises a
// closed window by comparing with exactly this text.
inline constexpr std::string_view kClosedJoinWindowText =
    "this Colony is not currently accepting new members: open the join window on a member (an Admin, on any "
    "member, 15 minutes by default) and have the joining Comb start again";

// What an approval and a conversion must be given, byte for byte.
inline constexpr std::string_view kApproveJoinConfirmPhrase = "hqj-bnqby-ssi-pwta";
inline constexpr std::string_view kConvertToJoinerConfirmPhrase = "izo-mhwroqh-lt-mvhkrh";
// How long a call to a named target member or a relayed poll may take.
inline constexpr std::chrono::seconds kJoinTargetCallTimeout{10};
inline constexpr int64_t kJoinRequestLifetimeSeconds = 900;
inline constexpr int kMaxPendingJoinRequests = 25;

// The trust-store record between the API schema and the replicated one, all eleven fields, next
// recursively.
rep::TrustedPeer toInternalTrustedPeer(const api::TrustedPeer& peer);
api::TrustedPeer toRPCTustedPeer(const rep::TrustedPeer& peer);

// A new request id: "jreq-" and 16 lower-case hex digits of 8 bytes of the secure random source.
core::Result<std::string> generateJoinRequestID();

// The ceiling of a window when keeperd.json sets none.
inline constexpr int64_t kDefaultJoinWindowSeconds = 900;
inline constexpr int64_t kSecondPinLifetimeSeconds = 300;
inline constexpr uint32_t kSecondPinReissues = 2;
inline constexpr uint32_t kJoinStageAttempts = 5;
inline constexpr char kJoinAuthorizationsPath[] = "/usr/local/etc/varnel/join-authorizations.json";

// The command to the local tallyd with timeout_ms (6 s when 0), its result decoded as Record;
// empty result bytes decode to a record whose fields are all empty.
template <class Record>
ApplyResult<Record> ApplyAs(RaftClient* raft, const core::Context& ctx, const rep::Command& command,
                            uint32_t timeout_ms);

// Six and eight decimal digits, uniform by rejection sampling from the cryptographic random
// source, zero-padded.
core::Result<std::string> generateJoinFirstCode();
core::Result<std::string> generateJoinSecondPin();

// The client copy: every field but the code, the second PIN and the accepted code's hash.
std::optional<api::PendingJoinRequest> fromInternalPendingJoinRequest(const rep::PendingJoinRequest* record);
// At or after expires_at_unix in whole seconds; an absent record is expired.
bool joinRequestExpired(const rep::PendingJoinRequest* record, core::Clock::WallTime now);
// False without a second PIN; true for an expiry of 0 or less or at or after it.
bool secondPinExpired(const rep::PendingJoinRequest& record, core::Clock::WallTime now);
// Why the request cannot be approved by operation `op` now; empty when it can.
std::string joinRequestNotActionable(const rep::PendingJoinRequest& record, std::string_view op,
                                     core::Clock::WallTime now);

// One of this Comb's own certificates, as a join request advertises it.
struct advertisedCertificate {
  std::string name;         // "tls_cert" or "raft_tls_cert"
  std::string fingerprint;  // "SHA256:AA:.."
  std::string pem;          // the file's first PEM block, encoded again
  core::Clock::WallTime notAfter;
};

// The file's first PEM block, whatever its type, parsed as X.509; name is the configuration key.
core::Result<advertisedCertificate> readCertificateFile(std::string_view name, const std::string& path);

// The outcome of one authorization step of an approval.
struct joinAuthorization {
  rep::PendingJoinRequest record;  // as the state machine answered
  std::string id;                  // the store entry that this approval spends (authorized only)
  int64_t consumedAt = 0;          // when the second distinct authorization completed
  bool awaitingSecond = false;
  std::string awaitingMessage;
};

std::string secondAuthorizationMessage(const rep::PendingJoinRequest& record);
std::string distinctAuthorizationRefusal(const rep::PendingJoinRequest& record);

class JoinSupport {
 public:
  explicit JoinSupport(Server& server) : s_(server) {}

  core::Clock::WallTime now() const;
  int64_t nowUnix() const;

  // --- The join window ---------------------------------------------------------------------
  int64_t windowCeiling() const;
  // The window of this Comb's replica and tallyd's live flag; none and false without tallyd, on a
  // failed read and while no window was ever opened.
  std::pair<std::optional<rep::ColonyJoinWindow>, bool> liveColonyJoinWindow(const core::Context& ctx);
  // The id of the key the caller presented, looked up in tallyd; empty for none, unknown or invalid.
  std::string callerAPIKeyID(const managerrpc::CallContext& call);
  ApplyResult<rep::ColonyJoinWindow> applyColonyJoinWindowCommand(const core::Context& ctx,
                                                                  const rep::Command& command, uint32_t timeout_ms);
  // The closed-window text unless the window is live and the request was made under it.
  core::Error requireLiveColonyJoinWindow(const core::Context& ctx, const std::string& request_id);
  // Whether address may be a target_address: byte-for-byte in the configured or the derived set.
  core::Error checkTargetAddressAllowed(const std::string& address) const;

  // --- Colony identity and epoch -----------------------------------------------------------
  std::string localColonyID(const core::Context& ctx);
  uint64_t localColonyEpoch(const core::Context& ctx);
  core::Error checkPeerEpoch(const core::Context& ctx, uint64_t stated);

  // --- Leader forwarding through tallyd's Status -------------------------------------------
  // The leader's keeperd address when tallyd answers that another Comb leads and names its Raft
  // address; nullopt otherwise (a failed Status counts as leading here).
  std::optional<std::string> statusLeaderKeeperd(const core::Context& ctx);
  // Sends the call to the leader found through Status, once; true when *response holds the
  // leader's answer. A forward that fails is dropped without a word. A forwarded call is never
  // sent on again.
  template <class Response, class Send>
  bool forwardToStatusLeader(const managerrpc::CallContext& call, Response* response, Send send);
  // After an apply: false when r holds the record to answer. Otherwise *response is complete: the
  // leader's answer through the hint (sent once), or r's error and hint, with the forwarding
  // failure appended when report_forward_failure is set.
  template <class Record, class Response, class Send>
  bool answerUnlessApplied(const managerrpc::CallContext& call, ApplyResult<Record>& r, Response* response,
                           Send send, bool report_forward_failure);

  // --- Join requests -----------------------------------------------------------------------
  ApplyResult<rep::PendingJoinRequest> applyJoinRequestCommand(const core::Context& ctx, const rep::Command& command,
                                                               uint32_t timeout_ms);
  // GetPendingJoinRequestLocal: a call failure as its error, an in-band refusal as its text.
  core::Result<rep::PendingJoinRequest> loadJoinRequestForOperator(const core::Context& ctx,
                                                                   const std::string& request_id);
  // The trust pin that rides along with a verification. The request must exist in this Comb's
  // replica and have advertised fingerprints; then the answer is no pin and no error: only the
  // joiner's fingerprints are known here, not its certificate, and this Comb's own certificate is
  // not the joiner's to pin. The joiner is pinned later through the trust store.
  core::Result<std::optional<rep::TrustedPeer>> buildPinForRequest(const std::string& request_id);

  // --- This Comb's own certificates --------------------------------------------------------
  core::Result<std::vector<advertisedCertificate>> localAdvertisedCertificates();
  core::Result<std::vector<std::string>> localAdvertisedFingerprints();

  // --- The two-person authorization --------------------------------------------------------
  std::string localNodeID();
  std::string currentLeaderNodeID(const core::Context& ctx);
  std::string joinAuthorizationsPath() const;
  core::Result<joinauth::Entry> authorizationEntry(const rep::PendingJoinRequest& record);
  core::Error authorizationRefusal(const core::Context& ctx, const core::Error& err,
                                   const rep::PendingJoinRequest& record);
  ApplyResult<rep::PendingJoinRequest> recordJoinApproval(const core::Context& ctx, const std::string& request_id,
                                                          const std::string& key_id, const std::string& node_id,
                                                          uint32_t timeout_ms);
  // The seven steps; the caller's key id is the one the access check put into the call.
  core::Result<joinAuthorization> authorizePendingJoin(const managerrpc::CallContext& call,
                                                       const rep::PendingJoinRequest& record,
                                                       const api::ApproveJoinRequestRequest& request);
  // Runs the prune once and logs what it did; never fails the approval.
  void pruneSpentJoinAuthorizationsAfterApproval(const core::Context& ctx);

  // --- Requests, polls and approvals (join_request_support.cpp) -----------------------------
  // The member of tallyd's Status whose id is node_id: its Raft address, nullopt for none, or
  // the read's error.
  core::Result<std::optional<std::string>> existingVoter(const core::Context& ctx, const std::string& node_id);
  // This Comb's own Raft log: observed with tallyd's last log index, or unobserved and 0 when
  // tallyd cannot answer.
  guardrail::JoinLogState localJoinerLogState(const core::Context& ctx);
  // The "SHA256:" fingerprint of keeperd.json's tls_cert; empty when anything fails.
  std::string localTLSCertFingerprint();
  // "<op>: request_id %q has expired" when this replica holds the request and it has expired;
  // empty otherwise, also when the read fails.
  std::string expiredJoinRequestMessage(const core::Context& ctx, const std::string& request_id,
                                        const std::string& op);
  // Whether a Raft or keeperd address answers TCP within 5 s, as a guardrail report.
  guardrail::Report evaluateJoinReachability(const core::Context& ctx, const std::string& address);
  // Relays a poll to the keeperd at address without credentials, this Comb's epoch in place of 0;
  // the whole request when the forwarder offers that form.
  core::Result<api::GetJoinRequestStatusResponse> forwardJoinRequestStatus(
      const core::Context& ctx, const std::string& address, api::GetJoinRequestStatusRequest request);
  // The relay rule of a call naming a target: peer forwarding must exist and the target must be
  // allowed. The refusal text, or empty.
  std::string targetRelayRefusal(const std::string& target) const;
  // The poll of an approved request that presents a certificate: the sealed credentials (and any
  // prepared certificate) into *response, or the leader's answer when only the leader may seal,
  // or the error.
  void answerApprovedJoinPoll(const managerrpc::CallContext& call, const rep::PendingJoinRequest& record,
                              const api::GetJoinRequestStatusRequest& request,
                              api::GetJoinRequestStatusResponse* response);
  // Applies ConsumeJoinSecondPin {request id, PIN, now}.
  ApplyResult<rep::PendingJoinRequest> consumeJoinSecondPin(const core::Context& ctx, const std::string& request_id,
                                                            const std::string& pin, uint32_t timeout_ms);

 private:
  Server& s_;
};

template <class Response, class Send>
bool JoinSupport::forwardToStatusLeader(const managerrpc::CallContext& call, Response* response, Send send) {
  if (s_.peers_ == nullptr || IsForwardedCall(call)) return false;
  std::optional<std::string> leader = statusLeaderKeeperd(call.ctx);
  if (!leader) return false;
  auto answer = send(ForwardedCall(call), *leader);
  if (!answer.ok()) return false;
  *response = std::move(*answer);
  return true;
}

template <class Record, class Response, class Send>
bool JoinSupport::answerUnlessApplied(const managerrpc::CallContext& call, ApplyResult<Record>& r, Response* response,
                                      Send send, bool report_forward_failure) {
  if (r.record) return false;
  std::string unreported = r.error;
  if (s_.forwardToLeader(call, r.leaderHint, report_forward_failure ? &r.error : &unreported, response, send)) {
    return true;
  }
  response->set_error(r.error);
  response->set_leader_hint(r.leaderHint);
  return true;
}

}  // namespace varnel::manager
