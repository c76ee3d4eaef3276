// The ManagerService method table, written once for every program that needs to name methods: the
// access-control role table, leader forwarding, REST routes, the bindings. Each entry holds the
// method's name, its full path as clients address it and servers hand it to interceptors, its
// kind and the full names of its request and response messages, in the service's declaration
// order (which the generated stubs keep as their method indexes).
//
// No gRPC or protobuf header is needed here; the table is checked against the generated service
// descriptor by the package's tests.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace varnel::rpcmeta {

// Package and service joined by a dot, without slashes. The same text stands again in
// kMethodPathPrefix and in the entry macro below, because adjacent string literals can be joined
// in a macro but a string_view constant cannot. A renamed service has to change in each of those
// places, and a renamed package in the macro's message names too.
inline constexpr std::string_view kServiceName = "varnel.rpc.v1.ManagerService";
// A method's full path is this prefix followed by its name, in the same case.
inline constexpr std::string_view kMethodPathPrefix = "/varnel.rpc.v1.ManagerService/";

// The call shapes that the second column of VARNEL_MANAGER_METHODS can name. The entry macro puts
// that column after MethodKind::, so the enumerators' spelling is part of the list's format, and a
// kind not declared here stops the build. A new enumerator needs a case in KindName as well, which
// otherwise answers "unknown" for it.
enum class MethodKind {
  // As the first enumerator it has the value 0, so a value-initialized Method{} reads as unary
  // with empty texts: the kind alone does not tell a real entry from a blank one.
  kUnary,            // one request, one response
  // The kind of UploadISO, ReceiveJailTemplate and ReceiveVMSnapshot. The request type of such an
  // entry is that of one message of the stream, not of the whole transfer.
  kClientStreaming,  // any number of requests, then one response
  // The kind of ProxyVMConsole, which has VMConsoleTunnelFrame as both request and response. Code
  // built around one request and one response does not fit it, so check the kind before choosing
  // such code.
  kBidiStreaming,    // frames in both directions, independently
};

// "unary", "client-streaming" or "bidirectional".
constexpr std::string_view KindName(MethodKind kind) {
  // There is no default label, so a compiler that checks switches over enumerations can warn when
  // an enumerator lacks a case. The cases return views of string literals, which live as long as
  // the program, so a caller can keep the result without copying it.
  switch (kind) {
    case MethodKind::kUnary:
      return "unary";
    case MethodKind::kClientStreaming:
      return "client-streaming";
    case MethodKind::kBidiStreaming:
      return "bidirectional";
  }
  // Reached by a value outside the enumerators, such as 9 cast to MethodKind, which the language
  // allows because a scoped enumeration can hold any int by default. Without this return, such a
  // value would run off the end of the function, which is undefined behavior.
  return "unknown";
}

// One row of the table, an aggregate that VARNEL_RPCMETA_METHOD_ENTRY fills by position. The order
// of the members is therefore bound to the order in that macro: four of the five are string_views,
// and swapping two of them would still compile while putting texts under the wrong member. The
// views own nothing. In kMethods they point at string literals, so a copied entry stays valid for
// the whole run, while an entry built elsewhere must not outlive its texts.
struct Method {
  // Unique in the table, since a protobuf service cannot declare one method name twice, so
  // FindMethodByName has at most one match. Case counts: "ListVMs" is an entry, "ListVms" is not.
  std::string_view name;      // "Status"
  // Equal to kMethodPathPrefix followed by name, but stored whole, so that a lookup compares views
  // without building a string. The prefix is 30 characters long, so path.substr(30) of this
  // example gives back "Status".
  std::string_view path;      // "/varnel.rpc.v1.ManagerService/Status"
  // Has to be read along with the message names, which do not show whether one message or a stream
  // of them travels.
  MethodKind kind;
  // The package is included, without a leading dot or slash, as a protobuf descriptor's
  // full_name() gives it. The name is stored because it cannot be derived for every method:
  // ApproveJoinRequest takes ApproveJoinRequestRequest, with the word doubled, but ProxyVMConsole
  // takes VMConsoleTunnelFrame.
  std::string_view request;   // "varnel.rpc.v1.StatusRequest"
  // Text only, like request: code that needs the C++ class takes it from the fourth argument of
  // the macro list. A message name is no key to the table, as ProxyVMConsole has the same one in
  // both members.
  std::string_view response;  // "varnel.rpc.v1.StatusResponse"
};

// X(Name, Kind, Request, Response) for every method, in declaration order. Code that must do
// something per method with the generated types (a forwarding table, handler registration) expands
// this list instead of repeating the names.
#define VARNEL_MANAGER_METHODS(X)                                                                         \
  X(Status, kUnary, StatusRequest, StatusResponse)                                                        \
  X(AuthenticatePassword, kUnary, AuthenticatePasswordRequest, AuthenticatePasswordResponse)              \
  X(GetLocalNodeHealth, kUnary, GetLocalNodeHealthRequest, GetLocalNodeHealthResponse)                    \
  X(ListAssumptionClaims, kUnary, ListAssumptionClaimsRequest, ListAssumptionClaimsResponse)              \
  X(SaveAssumptionClaim, kUnary, SaveAssumptionClaimRequest, SaveAssumptionClaimResponse)                 \
  X(DeleteAssumptionClaim, kUnary, DeleteAssumptionClaimRequest, DeleteAssumptionClaimResponse)           \
  X(ListOriginCertificates, kUnary, ListOriginCertificatesRequest, ListOriginCertificatesResponse)        \
  X(IssueOriginCertificate, kUnary, IssueOriginCertificateRequest, IssueOriginCertificateResponse)        \
  X(ListLetsEncryptCertificates, kUnary, ListLetsEncryptCertificatesRequest,                              \
    ListLetsEncryptCertificatesResponse)                                                                  \
  X(IssueLetsEncryptCertificate, kUnary, IssueLetsEncryptCertificateRequest,                              \
    IssueLetsEncryptCertificateResponse)                                                                  \
  X(CreateVM, kUnary, CreateVMRequest, CreateVMResponse)                                                  \
  X(UpdateVM, kUnary, UpdateVMRequest, UpdateVMResponse)                                                  \
  X(DeleteVM, kUnary, DeleteVMRequest, DeleteVMResponse)                                                  \
  X(RenameVMIdentity, kUnary, RenameVMIdentityRequest, RenameVMIdentityResponse)                          \
  X(ForcePurgeVM, kUnary, ForcePurgeVMRequest, ForcePurgeVMResponse)                                      \
  X(MigrateVM, kUnary, MigrateVMRequest, MigrateVMResponse)                                               \
  X(SetVMFirewallPaused, kUnary, SetVMFirewallPausedRequest, SetVMFirewallPausedResponse)                 \
  X(SetVMCloudflareExposure, kUnary, SetVMCloudflareExposureRequest, SetVMCloudflareExposureResponse)     \
  X(SetVMDesiredState, kUnary, SetVMDesiredStateRequest, SetVMDesiredStateResponse)                       \
  X(SetVMFirewallRules, kUnary, SetVMFirewallRulesRequest, SetVMFirewallRulesResponse)                    \
  X(SetVMConfig, kUnary, SetVMConfigRequest, SetVMConfigResponse)                                         \
  X(GetVM, kUnary, GetVMRequest, GetVMResponse)                                                           \
  X(ListVMs, kUnary, ListVMsRequest, ListVMsResponse)                                                     \
  X(ListVMsLocal, kUnary, ListVMsLocalRequest, ListVMsLocalResponse)                                      \
  X(UploadISO, kClientStreaming, UploadISORequest, UploadISOResponse)                                     \
  X(ListISOs, kUnary, ListISOsRequest, ListISOsResponse)                                                  \
  X(DeleteISO, kUnary, DeleteISORequest, DeleteISOResponse)                                               \
  X(UpdateISOComment, kUnary, UpdateISOCommentRequest, UpdateISOCommentResponse)                          \
  X(SetISODefaultSizeMB, kUnary, SetISODefaultSizeMBRequest, SetISODefaultSizeMBResponse)                 \
  X(HostStats, kUnary, HostStatsRequest, HostStatsResponse)                                               \
  X(GetLocalHASTResourceStatus, kUnary, GetLocalHASTResourceStatusRequest,                                \
    GetLocalHASTResourceStatusResponse)                                                                   \
  X(ClusterHealth, kUnary, ClusterHealthRequest, ClusterHealthResponse)                                   \
  X(GetMonitoringCluster, kUnary, GetMonitoringClusterRequest, GetMonitoringClusterResponse)              \
  X(GetMonitoringNodes, kUnary, GetMonitoringNodesRequest, GetMonitoringNodesResponse)                    \
  X(GetVMConsole, kUnary, GetVMConsoleRequest, GetVMConsoleResponse)                                      \
  X(ProxyVMConsole, kBidiStreaming, VMConsoleTunnelFrame, VMConsoleTunnelFrame)                           \
  X(GetVMSerialLog, kUnary, GetVMSerialLogRequest, GetVMSerialLogResponse)                                \
  X(GetNodeConfig, kUnary, GetNodeConfigRequest, GetNodeConfigResponse)                                   \
  X(UpdateNodeConfig, kUnary, UpdateNodeConfigRequest, UpdateNodeConfigResponse)                          \
  X(UpdateKeeperdBindAddress, kUnary, UpdateKeeperdBindAddressRequest, UpdateKeeperdBindAddressResponse)  \
  X(ConvertStandaloneToJoiner, kUnary, ConvertStandaloneToJoinerRequest,                                  \
    ConvertStandaloneToJoinerResponse)                                                                    \
  X(GetFrontendConfig, kUnary, GetFrontendConfigRequest, GetFrontendConfigResponse)                       \
  X(UpdateFrontendConfig, kUnary, UpdateFrontendConfigRequest, UpdateFrontendConfigResponse)              \
  X(GetFerrydConfig, kUnary, GetFerrydConfigRequest, GetFerrydConfigResponse)                             \
  X(UpdateFerrydConfig, kUnary, UpdateFerrydConfigRequest, UpdateFerrydConfigResponse)                    \
  X(GetTallydConfig, kUnary, GetTallydConfigRequest, GetTallydConfigResponse)                             \
  X(SetDatasetQuota, kUnary, SetDatasetQuotaRequest, SetDatasetQuotaResponse)                             \
  X(CreateVMSnapshot, kUnary, CreateVMSnapshotRequest, CreateVMSnapshotResponse)                          \
  X(ListVMSnapshots, kUnary, ListVMSnapshotsRequest, ListVMSnapshotsResponse)                             \
  X(RestoreVMSnapshot, kUnary, RestoreVMSnapshotRequest, RestoreVMSnapshotResponse)                       \
  X(DeleteVMSnapshot, kUnary, DeleteVMSnapshotRequest, DeleteVMSnapshotResponse)                          \
  X(ListNodeServices, kUnary, ListNodeServicesRequest, ListNodeServicesResponse)                          \
  X(RestartNodeService, kUnary, RestartNodeServiceRequest, RestartNodeServiceResponse)                    \
  X(PreflightRestartNodeService, kUnary, PreflightRestartNodeServiceRequest,                              \
    PreflightRestartNodeServiceResponse)                                                                  \
  X(ReserveRestartLease, kUnary, ReserveRestartLeaseRequest, ReserveRestartLeaseResponse)                 \
  X(ConfirmRestartCompleted, kUnary, ConfirmRestartCompletedRequest, ConfirmRestartCompletedResponse)     \
  X(StepAsideForRestart, kUnary, StepAsideForRestartRequest, StepAsideForRestartResponse)                 \
  X(MutateColonyUpdate, kUnary, MutateColonyUpdateRequest, MutateColonyUpdateResponse)                    \
  X(ExecuteNodeRestartPlan, kUnary, ExecuteNodeRestartPlanRequest, ExecuteNodeRestartPlanResponse)        \
  X(RequestKeeperdRestart, kUnary, RequestKeeperdRestartRequest, RequestKeeperdRestartResponse)           \
  X(IssueKeeperdRestart, kUnary, IssueKeeperdRestartRequest, IssueKeeperdRestartResponse)                 \
  X(CreateNetwork, kUnary, CreateNetworkRequest, CreateNetworkResponse)                                   \
  X(ListNetworks, kUnary, ListNetworksRequest, ListNetworksResponse)                                      \
  X(DeleteNetwork, kUnary, DeleteNetworkRequest, DeleteNetworkResponse)                                   \
  X(SetNetworkName, kUnary, SetNetworkNameRequest, SetNetworkNameResponse)                                \
  X(CreateAPIKey, kUnary, CreateAPIKeyRequest, CreateAPIKeyResponse)                                      \
  X(ListAPIKeys, kUnary, ListAPIKeysRequest, ListAPIKeysResponse)                                         \
  X(RevokeAPIKey, kUnary, RevokeAPIKeyRequest, RevokeAPIKeyResponse)                                      \
  X(CreateJail, kUnary, CreateJailRequest, CreateJailResponse)                                            \
  X(UpdateJail, kUnary, UpdateJailRequest, UpdateJailResponse)                                            \
  X(DeleteJail, kUnary, DeleteJailRequest, DeleteJailResponse)                                            \
  X(SetJailDesiredState, kUnary, SetJailDesiredStateRequest, SetJailDesiredStateResponse)                 \
  X(SetJailHostname, kUnary, SetJailHostnameRequest, SetJailHostnameResponse)                             \
  X(GetJail, kUnary, GetJailRequest, GetJailResponse)                                                     \
  X(ListJails, kUnary, ListJailsRequest, ListJailsResponse)                                               \
  X(ListJailsLocal, kUnary, ListJailsLocalRequest, ListJailsLocalResponse)                                \
  X(CreateCell, kUnary, CreateCellRequest, CreateCellResponse)                                            \
  X(RecommendCellType, kUnary, RecommendCellTypeRequest, RecommendCellTypeResponse)                       \
  X(ForcePurgeJail, kUnary, ForcePurgeJailRequest, ForcePurgeJailResponse)                                \
  X(SimulateNodeFailure, kUnary, SimulateNodeFailureRequest, SimulateNodeFailureResponse)                 \
  X(SimulateNetworkFailure, kUnary, SimulateNetworkFailureRequest, SimulateNetworkFailureResponse)        \
  X(TraceCellPath, kUnary, TraceCellPathRequest, TraceCellPathResponse)                                   \
  X(MigrateJail, kUnary, MigrateJailRequest, MigrateJailResponse)                                         \
  X(ReportVMPhase, kUnary, ReportVMPhaseRequest, ReportVMPhaseResponse)                                   \
  X(ReportVMTeardownComplete, kUnary, ReportVMTeardownCompleteRequest, ReportVMTeardownCompleteResponse)  \
  X(ReportJailPhase, kUnary, ReportJailPhaseRequest, ReportJailPhaseResponse)                             \
  X(ReportJailTeardownComplete, kUnary, ReportJailTeardownCompleteRequest,                                \
    ReportJailTeardownCompleteResponse)                                                                   \
  X(PushISOTo, kUnary, PushISOToRequest, PushISOToResponse)                                               \
  X(ListJailTemplateNames, kUnary, ListJailTemplateNamesRequest, ListJailTemplateNamesResponse)           \
  X(PushJailTemplateTo, kUnary, PushJailTemplateToRequest, PushJailTemplateToResponse)                    \
  X(ReceiveJailTemplate, kClientStreaming, ReceiveJailTemplateRequest, ReceiveJailTemplateResponse)       \
  X(PushVMSnapshotTo, kUnary, PushVMSnapshotToRequest, PushVMSnapshotToResponse)                          \
  X(ReceiveVMSnapshot, kClientStreaming, ReceiveVMSnapshotRequest, ReceiveVMSnapshotResponse)             \
  X(GetLocalNetworkBridgeStatus, kUnary, GetLocalNetworkBridgeStatusRequest,                              \
    GetLocalNetworkBridgeStatusResponse)                                                                  \
  X(ListAssumptionResults, kUnary, ListAssumptionResultsRequest, ListAssumptionResultsResponse)           \
  X(PurgeStaleAssumptionResults, kUnary, PurgeStaleAssumptionResultsRequest,                              \
    PurgeStaleAssumptionResultsResponse)                                                                  \
  X(ListOrphanedHASTResources, kUnary, ListOrphanedHASTResourcesRequest,                                  \
    ListOrphanedHASTResourcesResponse)                                                                    \
  X(CleanupOrphanedHASTResource, kUnary, CleanupOrphanedHASTResourceRequest,                              \
    CleanupOrphanedHASTResourceResponse)                                                                  \
  X(GetNetworkTeardownStatus, kUnary, GetNetworkTeardownStatusRequest, GetNetworkTeardownStatusResponse)  \
  X(RequestJoinColony, kUnary, RequestJoinColonyRequest, RequestJoinColonyResponse)                       \
  X(GetJoinRequestStatus, kUnary, GetJoinRequestStatusRequest, GetJoinRequestStatusResponse)              \
  X(GetMemberRestartGuardrailCredential, kUnary, GetMemberRestartGuardrailCredentialRequest,              \
    GetMemberRestartGuardrailCredentialResponse)                                                          \
  X(ListJoinRequests, kUnary, ListJoinRequestsRequest, ListJoinRequestsResponse)                          \
  X(ApproveJoinRequest, kUnary, ApproveJoinRequestRequest, ApproveJoinRequestResponse)                    \
  X(RejectJoinRequest, kUnary, RejectJoinRequestRequest, RejectJoinRequestResponse)                       \
  X(VerifyJoinIntroduction, kUnary, VerifyJoinIntroductionRequest, VerifyJoinIntroductionResponse)        \
  X(ReissueJoinSecondPin, kUnary, ReissueJoinSecondPinRequest, ReissueJoinSecondPinResponse)              \
  X(PinPeerCertificate, kUnary, PinPeerCertificateRequest, PinPeerCertificateResponse)                    \
  X(UnpinPeerCertificate, kUnary, UnpinPeerCertificateRequest, UnpinPeerCertificateResponse)              \
  X(ListTrustedPeers, kUnary, ListTrustedPeersRequest, ListTrustedPeersResponse)                          \
  X(TransitionPeerCertificate, kUnary, TransitionPeerCertificateRequest,                                  \
    TransitionPeerCertificateResponse)                                                                    \
  X(ActivatePeerCertificateTransition, kUnary, ActivatePeerCertificateTransitionRequest,                  \
    ActivatePeerCertificateTransitionResponse)                                                            \
  X(AbandonPeerCertificateTransition, kUnary, AbandonPeerCertificateTransitionRequest,                    \
    AbandonPeerCertificateTransitionResponse)                                                             \
  X(PrepareCertificateReservation, kUnary, PrepareCertificateReservationRequest,                          \
    PrepareCertificateReservationResponse)                                                                \
  X(ListCertificateReservations, kUnary, ListCertificateReservationsRequest,                              \
    ListCertificateReservationsResponse)                                                                  \
  X(DropCertificateReservation, kUnary, DropCertificateReservationRequest,                                \
    DropCertificateReservationResponse)                                                                   \
  X(IssueColonyRaftLeaf, kUnary, IssueColonyRaftLeafRequest, IssueColonyRaftLeafResponse)                 \
  X(IssuePreparedCertificate, kUnary, IssuePreparedCertificateRequest, IssuePreparedCertificateResponse)  \
  X(PreflightApproveJoinRequest, kUnary, PreflightApproveJoinRequestRequest,                              \
    PreflightApproveJoinRequestResponse)                                                                  \
  X(CancelJoinRequest, kUnary, CancelJoinRequestRequest, CancelJoinRequestResponse)                       \
  X(PurgeJoinRequest, kUnary, PurgeJoinRequestRequest, PurgeJoinRequestResponse)                          \
  X(OpenColonyJoinWindow, kUnary, OpenColonyJoinWindowRequest, OpenColonyJoinWindowResponse)              \
  X(CloseColonyJoinWindow, kUnary, CloseColonyJoinWindowRequest, CloseColonyJoinWindowResponse)           \
  X(SetColonyDiskSize, kUnary, SetColonyDiskSizeRequest, SetColonyDiskSizeResponse)                       \
  X(AdvanceColonyEpoch, kUnary, AdvanceColonyEpochRequest, AdvanceColonyEpochResponse)                    \
  X(GetColonyDiskSize, kUnary, GetColonyDiskSizeRequest, GetColonyDiskSizeResponse)                       \
  X(GetColonyJoinWindow, kUnary, GetColonyJoinWindowRequest, GetColonyJoinWindowResponse)                 \
  X(UpdateVoterAddress, kUnary, UpdateVoterAddressRequest, UpdateVoterAddressResponse)                    \
  X(HostPackages, kUnary, HostPackagesRequest, HostPackagesResponse)

// Turns one row of the list into a Method initializer and a comma, so the rows form one brace
// list, whose trailing comma the language accepts. The # operator quotes an argument as written,
// and adjacent literals merge: X(GetVM, kUnary, GetVMRequest, GetVMResponse) gives the path
// "/varnel.rpc.v1.ManagerService/GetVM" and the request "varnel.rpc.v1.GetVMRequest". A misspelt
// kind fails to compile, but a misspelt name or message is merely different text here, which only
// a comparison with the service descriptor can reveal.
#define VARNEL_RPCMETA_METHOD_ENTRY(name, kind, request, response)                            \
  Method{#name, "/varnel.rpc.v1.ManagerService/" #name, MethodKind::kind, "varnel.rpc.v1." #request, \
         "varnel.rpc.v1." #response},

// Every method, in declaration order.
inline constexpr std::array kMethods = {VARNEL_MANAGER_METHODS(VARNEL_RPCMETA_METHOD_ENTRY)};

#undef VARNEL_RPCMETA_METHOD_ENTRY

// The entry whose full path is exactly `path` (case-sensitive, leading slash included), or null.
constexpr const Method* FindMethodByPath(std::string_view path) {
  // The scan starts at the first row and needs no index beside the table, so a new method has no
  // second structure to update, and the search can run in a constant expression. The loop variable
  // has to be a reference: its address is returned, and that of a copy would point at a dead
  // local.
  for (const Method& m : kMethods) {
    // The whole path has to match: "Status" and "/varnel.rpc.v1.ManagerService/status" both miss.
    // The pointer leads into kMethods, so it stays valid and must not be freed, and its distance
    // from kMethods.data() is the method's position: 0 for Status, 1 for AuthenticatePassword.
    if (m.path == path) return &m;
  }
  // An empty path ends here, and so does a method of another service, such as
  // "/grpc.health.v1.Health/Check". A caller has to test the result before reading a member
  // through it.
  return nullptr;
}

// The entry whose name is exactly `name` ("ProxyVMConsole"), or null.
constexpr const Method* FindMethodByName(std::string_view name) {
  // The same scan as in FindMethodByPath, over the short names. Since kMethods is an inline
  // variable, the program holds one table, and both functions give the same address for the same
  // method in every source file, so their results can be compared as pointers.
  for (const Method& m : kMethods) {
    // Whole names are compared, so "GetVM" finds that entry and not GetVMConsole or
    // GetVMSerialLog. No prefix is stripped from the argument: a full path finds nothing here.
    if (m.name == name) return &m;
  }
  // As the function is constexpr, a caller with a fixed name can test for null in a static_assert,
  // so that a method renamed or removed in the list stops the build instead of failing at run
  // time.
  return nullptr;
}

// Number of entries of the given kind.
constexpr std::size_t CountMethods(MethodKind kind) {
  // Zero is also the answer for a kind that no entry has. The count is taken from the table
  // itself, so it follows a change to the list without a constant to update.
  std::size_t n = 0;
  for (const Method& m : kMethods) {
    // With the list above, kClientStreaming matches UploadISO, ReceiveJailTemplate and
    // ReceiveVMSnapshot and gives 3, while kBidiStreaming matches ProxyVMConsole and gives 1.
    if (m.kind == kind) ++n;
  }
  // An entry has exactly one kind, so the results for the three enumerators add up to
  // kMethods.size().
  return n;
}

}  // namespace varnel::rpcmeta
