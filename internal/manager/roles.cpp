/*
 * Decides which role an RPC method requires and whether a holder's role is enough. The name lists
 * are expanded once into full method paths, and the lookups then read those shared tables, which
 * do not change afterwards. Roles are ordered by rank, so a higher role also covers what the lower
 * ones may do. Public methods sit in a separate set and have no role entry, so a caller should
 * consult IsPublicMethod before asking RequiredRole.
 */
#include "internal/manager/roles.h"

#include <map>
#include <set>
#include <string>

#include "internal/rpcmeta/methods.h"

namespace varnel::manager {

namespace {

constexpr std::string_view kViewerMethods[] = {
    "GetVM", "ListVMs", "GetJail", "ListJails", "ListISOs", "ListNetworks", "HostStats",
    "GetLocalHASTResourceStatus", "GetVMSerialLog", "GetNodeConfig", "GetFrontendConfig", "GetFerrydConfig",
    "GetTallydConfig", "GetLocalNodeHealth", "ListAssumptionClaims", "ListOriginCertificates",
    "ListLetsEncryptCertificates", "ListOrphanedHASTResources", "GetNetworkTeardownStatus", "ListVMsLocal",
    "ListJailsLocal", "ClusterHealth", "GetMonitoringCluster", "GetMonitoringNodes", "HostPackages",
    "ListNodeServices", "SimulateNodeFailure", "SimulateNetworkFailure", "TraceCellPath",
    "GetLocalNetworkBridgeStatus", "ListAssumptionResults", "ListJailTemplateNames", "ListVMSnapshots",
    "RecommendCellType", "GetColonyDiskSize", "ListTrustedPeers", "ListCertificateReservations",
    "PreflightRestartNodeService",
};

constexpr std::string_view kOperatorMethods[] = {
    "GetVMConsole", "ProxyVMConsole", "CreateVM", "UpdateVM", "DeleteVM", "MigrateVM", "RenameVMIdentity",
    "SetVMFirewallPaused", "SetVMCloudflareExposure", "SetVMDesiredState", "SetVMFirewallRules", "SetVMConfig",
    "SetDatasetQuota", "CreateVMSnapshot", "RestoreVMSnapshot", "DeleteVMSnapshot", "SaveAssumptionClaim",
    "DeleteAssumptionClaim", "PurgeStaleAssumptionResults", "CreateJail", "CreateCell", "UpdateJail",
    "DeleteJail", "MigrateJail", "SetJailDesiredState", "SetJailHostname", "CreateNetwork", "DeleteNetwork",
    "SetNetworkName", "UploadISO", "DeleteISO", "UpdateISOComment", "SetISODefaultSizeMB", "ReportVMPhase",
    "ReportVMTeardownComplete", "ReportJailPhase", "ReportJailTeardownComplete", "PushISOTo",
    "PushJailTemplateTo", "ReceiveJailTemplate", "PushVMSnapshotTo", "ReceiveVMSnapshot",
    // The CA holder signs only for a request its replica holds approved for the recipient, so the
    // peer key that seals a joiner's bundle may ask.
    "IssueColonyRaftLeaf",
};

constexpr std::string_view kAdminMethods[] = {
    "IssueOriginCertificate", "IssueLetsEncryptCertificate", "ForcePurgeVM", "ForcePurgeJail",
    "CleanupOrphanedHASTResource", "CreateAPIKey", "ListAPIKeys", "RevokeAPIKey", "UpdateNodeConfig",
    "UpdateKeeperdBindAddress", "ConvertStandaloneToJoiner", "UpdateFrontendConfig", "UpdateFerrydConfig",
    "RestartNodeService", "ListJoinRequests", "ApproveJoinRequest", "RejectJoinRequest", "PurgeJoinRequest",
    "UpdateVoterAddress", "OpenColonyJoinWindow", "CloseColonyJoinWindow", "SetColonyDiskSize",
    "AdvanceColonyEpoch", "PreflightApproveJoinRequest", "VerifyJoinIntroduction", "ReissueJoinSecondPin",
    "PinPeerCertificate", "UnpinPeerCertificate", "TransitionPeerCertificate",
    "ActivatePeerCertificateTransition", "AbandonPeerCertificateTransition", "PrepareCertificateReservation",
    "IssuePreparedCertificate", "DropCertificateReservation",
};

// These need no role, which does not mean they are open to everyone: StepAsideForRestart, for one,
// checks the restart-guardrail token itself. A name belongs either here or in one of the role
// lists.
constexpr std::string_view kPublicMethods[] = {
    "Status", "AuthenticatePassword", "RequestJoinColony", "GetJoinRequestStatus", "CancelJoinRequest",
    "GetColonyJoinWindow", "GetMemberRestartGuardrailCredential", "ReserveRestartLease",
    "ConfirmRestartCompleted", "StepAsideForRestart", "MutateColonyUpdate", "ExecuteNodeRestartPlan",
    "RequestKeeperdRestart", "IssueKeeperdRestart",
};

std::string FullPath(std::string_view name) { return std::string(rpcmeta::kMethodPathPrefix) + std::string(name); }

struct Tables {
  // The transparent comparator lets a string_view be looked up without first building a
  // std::string.
  std::map<std::string, std::string_view, std::less<>> roles;
  std::set<std::string, std::less<>> public_methods;
  Tables() {
    // emplace keeps an existing entry, so a name placed in two lists would keep the role inserted
    // first, which is the lower one. Moving a method to a higher role means removing it from its
    // old list.
    for (auto m : kViewerMethods) roles.emplace(FullPath(m), kRoleViewer);
    for (auto m : kOperatorMethods) roles.emplace(FullPath(m), kRoleOperator);
    for (auto m : kAdminMethods) roles.emplace(FullPath(m), kRoleAdmin);
    for (auto m : kPublicMethods) public_methods.insert(FullPath(m));
  }
};

const Tables& Get() {
  // Built on first use; C++ guarantees that concurrent first callers see it initialised once.
  // Later reads need no lock because the object is const.
  static const Tables t;
  return t;
}

}  // namespace

int RoleRank(std::string_view role) {
  if (role == kRoleViewer) return 1;
  if (role == kRoleOperator) return 2;
  if (role == kRoleAdmin) return 3;
  // An unknown or empty role ranks below viewer, so such a holder meets none of the three real
  // roles.
  return 0;
}

// An operator (2) satisfies viewer (1) but not admin (3). The required side must be one of the
// known roles, as RequiredRole returns, because an unknown requirement ranks 0 and any holder
// reaches that.
bool Satisfies(std::string_view holder, std::string_view required) { return RoleRank(holder) >= RoleRank(required); }

std::string_view RequiredRole(std::string_view full_method) {
  const auto& roles = Get().roles;
  auto it = roles.find(full_method);
  // A path without an entry requires admin, so a new method left out of the lists starts out
  // restricted. Public methods have no entry either: asked about "Status", this also answers
  // admin.
  return it == roles.end() ? kRoleAdmin : it->second;
}

bool IsPublicMethod(std::string_view full_method) { return Get().public_methods.contains(full_method); }

size_t MethodRoleCount() { return Get().roles.size(); }

size_t MethodRoleCount(std::string_view role) {
  size_t n = 0;
  // Each path holds one role, so the counts for the three roles add up to the total above.
  for (const auto& [path, r] : Get().roles) n += r == role ? 1 : 0;
  return n;
}

size_t PublicMethodCount() { return Get().public_methods.size(); }

}  // namespace varnel::manager
