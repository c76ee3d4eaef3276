// How the Server reaches the keeperds of other Combs: one operation per forwarded call, each
// making exactly one ManagerService call on the keeperd at `address` ("host:port") and handing
// back that keeperd's response untouched (its `error` and `leader_hint` included) or the call's
// error. PeerReporter (peer_reporter.h) is the implementation; tests give fakes.
//
// The operations' lists are written once below, by the credentials the call carries, and the
// declarations are generated from them; a method Name takes Name##Request and gives
// Name##Response, as the service's method table has it.
#pragma once

#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/managerrpc/messages_fwd.h"

namespace varnel::manager {

// One Colony member as tallyd's Status lists it: its Raft address, "host:port".
struct KnownRaftServer {
  std::string Address;
};

// What a peer operation knows of the call it makes, besides its request.
struct PeerCall {
  PeerCall(const core::Context& c) : ctx(c) {}  // NOLINT: a bare context is the common case
  // Bounds the call: its deadline and cancellation travel with it. The peer client adds none.
  core::Context ctx;
  // The "authorization" values of the incoming call being served, in the order they came: the
  // operations that act as the caller pass the caller's own key on.
  std::vector<std::string> authorization;
  // Sent by the leader-forwarding rule: the call carries keeperd's forwarded mark, and the
  // receiving keeperd answers its own outcome instead of forwarding it again.
  bool forwarded = false;
};

// Pass-through operations with this Comb's own peer key.
#define VARNEL_PEER_OWN_KEY_CALLS(X)                                                               \
  X(SimulateNodeFailure) X(SimulateNetworkFailure) X(TraceCellPath) X(ListAssumptionResults)       \
  X(PurgeStaleAssumptionResults) X(CreateCell) X(CreateVM) X(UpdateVM) X(DeleteVM)                 \
  X(RenameVMIdentity) X(CreateJail) X(UpdateJail) X(DeleteJail) X(CreateNetwork) X(DeleteNetwork)  \
  X(SetNetworkName) X(RequestJoinColony) X(IssueColonyRaftLeaf) X(CancelJoinRequest) X(MigrateVM)  \
  X(SetVMFirewallPaused) X(SetVMFirewallRules) X(SetVMConfig) X(SetVMCloudflareExposure)           \
  X(SetVMDesiredState) X(MigrateJail) X(SetJailDesiredState) X(SetJailHostname)

// Pass-through operations with the key of the caller being served (else the own key). These are
// admin calls and a peer key is an operator key, so the leader must see the admin's own key to
// grant them; what a Comb forwards on its own behalf carries no caller and so its own key.
#define VARNEL_PEER_CALLER_KEY_CALLS(X)                                                              \
  X(ApproveJoinRequest) X(PreflightApproveJoinRequest) X(CreateAPIKey) X(RevokeAPIKey)               \
  X(PrepareCertificateReservation) X(DropCertificateReservation) X(IssuePreparedCertificate)         \
  X(SetColonyDiskSize) X(AdvanceColonyEpoch) X(UpdateVoterAddress) X(VerifyJoinIntroduction)        \
  X(ReissueJoinSecondPin) X(PinPeerCertificate) X(UnpinPeerCertificate) X(TransitionPeerCertificate) \
  X(ActivatePeerCertificateTransition) X(AbandonPeerCertificateTransition) X(OpenColonyJoinWindow)   \
  X(CloseColonyJoinWindow) X(RejectJoinRequest) X(PurgeJoinRequest) X(ForcePurgeVM) X(ForcePurgeJail)

// Pass-through operations with the Colony's restart-guardrail token.
#define VARNEL_PEER_GUARDRAIL_CALLS(X)                                                            \
  X(ReserveRestartLease) X(ConfirmRestartCompleted) X(StepAsideForRestart) X(MutateColonyUpdate) \
  X(ExecuteNodeRestartPlan) X(RequestKeeperdRestart) X(IssueKeeperdRestart)

// Pass-through operations without any credentials, to public methods: X(Operation, Method).
#define VARNEL_PEER_UNAUTHENTICATED_CALLS(X)                                  \
  X(RequestJoinColonyUnauthenticated, RequestJoinColony)                      \
  X(GetColonyJoinWindowUnauthenticated, GetColonyJoinWindow)                  \
  X(CancelJoinRequestUnauthenticated, CancelJoinRequest)

#define VARNEL_PEER_PASS_THROUGH_DECL(Name, Tail)                                                    \
  virtual core::Result<rpc::v1::Name##Response> Name(const PeerCall& call, const std::string& address, \
                                                     const rpc::v1::Name##Request& request) Tail;
#define VARNEL_PEER_RENAMED_DECL(Op, Method, Tail)                                                     \
  virtual core::Result<rpc::v1::Method##Response> Op(const PeerCall& call, const std::string& address, \
                                                     const rpc::v1::Method##Request& request) Tail;

class PeerForwarder {
 public:
  virtual ~PeerForwarder() = default;

#define VARNEL_PEER_PURE(Name) VARNEL_PEER_PASS_THROUGH_DECL(Name, = 0)
#define VARNEL_PEER_PURE_RENAMED(Op, Method) VARNEL_PEER_RENAMED_DECL(Op, Method, = 0)
  VARNEL_PEER_OWN_KEY_CALLS(VARNEL_PEER_PURE)
  VARNEL_PEER_CALLER_KEY_CALLS(VARNEL_PEER_PURE)
  VARNEL_PEER_GUARDRAIL_CALLS(VARNEL_PEER_PURE)
  VARNEL_PEER_UNAUTHENTICATED_CALLS(VARNEL_PEER_PURE_RENAMED)
#undef VARNEL_PEER_PURE
#undef VARNEL_PEER_PURE_RENAMED

  // Built operations: the request is made from the arguments, other fields stay empty. Own peer
  // key unless stated.
  virtual core::Result<rpc::v1::ListVMsResponse> ListVMs(const PeerCall& call, const std::string& address) = 0;
  virtual core::Result<rpc::v1::ListJailsResponse> ListJails(const PeerCall& call, const std::string& address) = 0;
  virtual core::Result<rpc::v1::ListNetworksResponse> ListNetworks(const PeerCall& call,
                                                                   const std::string& address) = 0;
  virtual core::Result<rpc::v1::ListISOsResponse> ListISOs(const PeerCall& call, const std::string& address) = 0;
  virtual core::Result<rpc::v1::HostStatsResponse> HostStats(const PeerCall& call, const std::string& address) = 0;
  virtual core::Result<rpc::v1::StatusResponse> Status(const PeerCall& call, const std::string& address) = 0;
  // With the caller's key.
  virtual core::Result<rpc::v1::ListAPIKeysResponse> ListAPIKeys(const PeerCall& call,
                                                                 const std::string& address) = 0;
  virtual core::Result<rpc::v1::GetVMResponse> GetVM(const PeerCall& call, const std::string& address,
                                                     const std::string& id) = 0;
  virtual core::Result<rpc::v1::GetJailResponse> GetJail(const PeerCall& call, const std::string& address,
                                                         const std::string& id) = 0;
  virtual core::Result<rpc::v1::GetVMConsoleResponse> GetVMConsole(const PeerCall& call, const std::string& address,
                                                                   const std::string& id) = 0;
  virtual core::Result<rpc::v1::GetLocalHASTResourceStatusResponse> GetLocalHASTResourceStatus(
      const PeerCall& call, const std::string& address, const std::string& resource_name) = 0;
  virtual core::Result<rpc::v1::GetLocalNetworkBridgeStatusResponse> GetLocalNetworkBridgeStatus(
      const PeerCall& call, const std::string& address, const std::string& network_id) = 0;
  virtual core::Result<rpc::v1::GetJoinRequestStatusResponse> GetJoinRequestStatus(const PeerCall& call,
                                                                                   const std::string& address,
                                                                                   const std::string& request_id) = 0;
  // Without credentials, through GetJoinRequestStatusUnauthenticatedWithRequest.
  virtual core::Result<rpc::v1::GetJoinRequestStatusResponse> GetJoinRequestStatusUnauthenticated(
      const PeerCall& call, const std::string& address, const std::string& request_id,
      const std::string& introduction_code) = 0;
};

// The one operation the join status check prefers when its forwarder has it: the status asked
// with only request_id, introduction_code, recipient_tls_certificate_pem and colony_epoch of the
// given request copied, without credentials. target_address is not copied, so the receiving
// keeperd answers from its own state instead of forwarding again.
class JoinStatusRequestForwarder {
 public:
  virtual ~JoinStatusRequestForwarder() = default;
  virtual core::Result<rpc::v1::GetJoinRequestStatusResponse> GetJoinRequestStatusUnauthenticatedWithRequest(
      const PeerCall& call, const std::string& address, const rpc::v1::GetJoinRequestStatusRequest& request) = 0;
};

}  // namespace varnel::manager
