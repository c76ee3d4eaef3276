// keeperd's implementation of ManagerService.
//
// One Server exists per keeperd process. NewServer builds it from its collaborators (any may be
// absent; each handler says what it answers then), the start-up code completes it through the
// setters before the listener serves, and from then on it is shared by every request task for the
// life of the process. Handlers read the fields without a lock, which is sound because they are
// fixed before serving; only the two peer-address allowlists change while serving, replaced whole
// under their read-write lock. No Server lock is held across a tallyd, peer or PAM call.
//
// Every override is declared here by name, grouped by the sections of the schema; each group's
// handlers live in <section>_handlers.cpp. Methods not declared here answer Unimplemented
// "method <Name> not implemented".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/buildgate/buildgate.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/cluster/whatif.h"
#include "internal/core/task_group.h"
#include "internal/ferrydconfig/ferrydconfig.h"
#include "internal/health/health.h"
#include "internal/hostpkg/hostpkg.h"
#include "internal/joincredential/joincredential.h"
#include "internal/frontendconfig/frontendconfig.h"
#include "internal/guardrail/guardrail.h"
#include "internal/manager/auth.h"
#include "internal/manager/bind_address.h"
#include "internal/manager/data_stores.h"
#include "internal/manager/forward.h"
#include "internal/manager/keeperd_handoff.h"
#include "internal/manager/peer_forwarder.h"
#include "internal/manager/restart_confirm_store.h"
#include "internal/manager/tallyd_conversion.h"
#include "internal/manager/upload_limiter.h"
#include "internal/managerrpc/server.h"
#include "internal/nodeconfig/nodeconfig.h"
#include "internal/origincert/store.h"
#include "internal/pathtrace/pathtrace.h"
#include "internal/restartplan/quorum.h"
#include "internal/restartplan/records.h"
#include "internal/tallydconfig/tallydconfig.h"

namespace varnel::pam {
class Authenticator;
class LockoutTracker;
}  // namespace varnel::pam

namespace varnel::internal::v1 {
class Command;
class VMDefinition;
class JailDefinition;
class NetworkDefinition;
class ApiKey;
class RenameVMIdentityResult;
class StatusResponse;
class ColonyUpdateFence;
class RestartLease;
class RestartRecord;
class TrustedPeer;
class PendingJoinRequest;
class CertificateReservation;
}  // namespace varnel::internal::v1

namespace varnel::rpc::v1 {
class VMDefinition;
}  // namespace varnel::rpc::v1

namespace varnel::hoststats {
struct Snapshot;
}  // namespace varnel::hoststats

namespace varnel::rpc::v1 {
class AssumptionClaim;
class MonitoringNodeReport;
class RaftMember;
class ListAssumptionResultsResponse;
class SimulateNodeFailureResponse;
}  // namespace varnel::rpc::v1

namespace varnel::assumptions {
class Manager;
}  // namespace varnel::assumptions

namespace varnel::assumptionregister {
class Manager;
}  // namespace varnel::assumptionregister

namespace varnel::manager {

class RaftClient;
class nodeServiceController;
struct nodeRestartPlan;
struct VMPlacement;  // what the placement read of a VM change found (vm_handlers.cpp)

// A fresh picture of this host, bound to the context (hoststats::Gather over a runner).
using HostStatsGatherer = std::function<hoststats::Snapshot(const core::Context& ctx)>;

// This host's package inventory, collected afresh under the context (hostpkg::Collector).
using HostPackagesCollector = std::function<hostpkg::Inventory(const core::Context& ctx)>;

// The names of the images in this Comb's image store (isostore::Manager::List).
using ImageNamesLister = std::function<core::Result<std::vector<std::string>>()>;

// The state of a bridge or VLAN interface on this host (the VLAN driver).
class VLANStatus {
 public:
  struct Interface {
    bool exists = false;
    bool up = false;
  };
  virtual ~VLANStatus() = default;
  virtual core::Result<Interface> InterfaceStatus(const core::Context& ctx, const std::string& name) = 0;
};

// What hastctl shows of one resource, its texts unchanged.
struct HASTResourceStatus {
  std::string role;
  std::string status;
  std::string replication;
  std::string dirty;
  std::string extent_size;
};

// HAST resource status on this host (the HAST driver). Nullopt without an error: hastctl gave
// no observation.
class HASTStatusReader {
 public:
  virtual ~HASTStatusReader() = default;
  virtual core::Result<std::optional<HASTResourceStatus>> Status(const core::Context& ctx,
                                                                const std::string& resource_name) = 0;
};

// What this Comb's reconciler keeps of a network it built.
struct NetworkArtifacts {
  bool present = false;  // an artifact record exists for the network
  std::string bridge;    // the bridge interface it uses
  bool own_bridge = false;
  bool own_vlan = false;
  bool outbound_nat = false;
};

// The reconciler's figures, as the handlers read them.
class ReconcilerStats {
 public:
  virtual ~ReconcilerStats() = default;
  virtual bool CloudflareConfigured() const = 0;
  virtual std::optional<core::Clock::WallTime> LastReconcileAttempt() const = 0;
  virtual std::optional<core::Clock::WallTime> LastReconcileSuccess() const = 0;
  virtual core::Result<NetworkArtifacts> NetworkArtifactStatus(const std::string& network_id) const = 0;
  virtual std::chrono::nanoseconds ReconcileInterval() const = 0;
};

// What the apply step gives: the record the command produced, or an error text; a leader hint
// comes only with an error, and only from a tallyd that is not the leader. unanswered: the error
// is not tallyd's answer, as the command could not be encoded or the call to tallyd failed.
template <class Record>
struct ApplyResult {
  std::optional<Record> record;
  std::string error;
  std::string leaderHint;
  bool unanswered = false;
};

// The host stores behind the image, template, snapshot, console and HAST clean-up handlers.
struct DataStoreDeps {
  ISOStore* isos = nullptr;          // the image store
  ZFSStore* zfs = nullptr;           // the ZFS driver; a VMSnapshotStore too when it can receive snapshots
  VMRunFiles* vmRunFiles = nullptr;  // the bhyve driver's console port, serial log and VM list
};

// What NewServer is built from. Pointers are borrowed and must outlive the Server; null means
// absent.
struct ServerDeps {
  RaftClient* raft = nullptr;          // the local tallyd; every replicated read and write
  std::string nodeID;                  // this Comb's node id (node_id, else the host name)
  std::string peerKeeperdPort;         // port appended to a peer's host; empty means "17700"
  nodeconfig::Manager* nodeConfig = nullptr;  // "keeperd.json"
  core::Clock* clock = nullptr;        // lockouts, key times and probes; null: the system clock
  VLANStatus* vlan = nullptr;          // bridge status; absent without an uplink: "unknown"
  PeerForwarder* peers = nullptr;      // other keeperds; absent: nothing is forwarded
  ReconcilerStats* reconciler = nullptr;  // absent: "this node has no reconciler configured"
  HostStatsGatherer hostStats;         // absent: HostStats answers every host figure as zero
  bool vmConsole = false;              // a VM console lookup is attached (keeperd.json sets bhyve_bootrom)
  std::string tallydNodeID;            // tallyd's own node id (its Status), the id records name Combs by
  DataStoreDeps stores;                // images, ZFS, bhyve run files; each absent: the handlers say
  HostPackagesCollector hostPackages;  // absent: HostPackages answers its error
  InterfaceLister interfaces;          // absent: the interface list is unavailable
  assumptions::Manager* assumptions = nullptr;             // the assumption results store
  assumptionregister::Manager* assumptionRegister = nullptr;  // the operators' claim register
  std::chrono::nanoseconds assumptionStaleAfter{0};        // results older than this read as stale
  ImageNamesLister imageNames;  // absent: this Comb's inventory is unobserved in the what-if calls
};

// What the join authorization entry for a joiner names of the Colony CA: the fingerprint it pinned
// and the member holding the CA key, both as stored. Nullopt when the store cannot be read or
// holds no unexpired entry for the node id and fingerprint.
struct JoinCAAuthorization {
  std::string colonyCAFingerprint;
  std::string colonyCAHolderNodeID;
};
using JoinAuthorizationLookup = std::function<std::optional<JoinCAAuthorization>(
    const std::string& node_id, const std::string& tls_cert_fingerprint, core::Clock::WallTime now)>;

// What sealing an approved joiner's credentials gives: the envelope, or the leader's keeperd
// address at which the caller repeats the whole operation.
struct SealedJoinCredentials {
  std::string envelope;
  std::string leaderAddress;
};

// A prepared certificate sealed for its joiner, with what the status answer reports of it.
struct SealedPreparedCertificate {
  std::string envelope;  // empty: the poll named no reservation
  std::string reservationID;
  std::string fingerprint;
  std::string fqdn;
};

// The certificate a join request recorded for its joiner: the fingerprint it was made with, else
// the first one it advertised; empty when it has neither.
std::string recordedJoinFingerprint(const internal::v1::PendingJoinRequest& request);

// Whether a prepared certificate may be issued for name under the allowed naming suffix: the name
// must end in the suffix with a dot in front, letter case ignored.
core::Error preparedNameAllowed(std::string_view name, std::string_view suffix);

// TCP reachability of "host:port" within the context: the empty error when a connection opens.
using ReachabilityCheck = std::function<core::Error(const core::Context& ctx, const std::string& address)>;

class Server final : public managerrpc::UnimplementedManagerServiceServer {
 public:
  ~Server() override;

  // --- Status, password login and health ---------------------------------------------------
  grpc::Status Status(const managerrpc::CallContext& call, const rpc::v1::StatusRequest& request,
                      rpc::v1::StatusResponse* response) override;
  grpc::Status AuthenticatePassword(const managerrpc::CallContext& call,
                                    const rpc::v1::AuthenticatePasswordRequest& request,
                                    rpc::v1::AuthenticatePasswordResponse* response) override;

  // --- Host statistics and HAST resources -------------------------------------------------
  // Gathers under the call's own context, so the caller's deadline bounds the host tools; never
  // an error: what cannot be read is zero with an entry in errors.
  grpc::Status HostStats(const managerrpc::CallContext& call, const rpc::v1::HostStatsRequest& request,
                         rpc::v1::HostStatsResponse* response) override;
  // Collects afresh on every call; never an error: what cannot be established travels in unknown.
  grpc::Status HostPackages(const managerrpc::CallContext& call, const rpc::v1::HostPackagesRequest& request,
                            rpc::v1::HostPackagesResponse* response) override;
  grpc::Status GetLocalHASTResourceStatus(const managerrpc::CallContext& call,
                                          const rpc::v1::GetLocalHASTResourceStatusRequest& request,
                                          rpc::v1::GetLocalHASTResourceStatusResponse* response) override;

  // --- Managed networks --------------------------------------------------------------------
  // Writes and the list follow the leader rules; the state machine's refusals pass unchanged.
  grpc::Status CreateNetwork(const managerrpc::CallContext& call, const rpc::v1::CreateNetworkRequest& request,
                             rpc::v1::CreateNetworkResponse* response) override;
  grpc::Status ListNetworks(const managerrpc::CallContext& call, const rpc::v1::ListNetworksRequest& request,
                            rpc::v1::ListNetworksResponse* response) override;
  grpc::Status DeleteNetwork(const managerrpc::CallContext& call, const rpc::v1::DeleteNetworkRequest& request,
                             rpc::v1::DeleteNetworkResponse* response) override;
  grpc::Status SetNetworkName(const managerrpc::CallContext& call, const rpc::v1::SetNetworkNameRequest& request,
                              rpc::v1::SetNetworkNameResponse* response) override;
  // This Comb's own replica and host only; never forwarded.
  grpc::Status GetLocalNetworkBridgeStatus(const managerrpc::CallContext& call,
                                           const rpc::v1::GetLocalNetworkBridgeStatusRequest& request,
                                           rpc::v1::GetLocalNetworkBridgeStatusResponse* response) override;
  grpc::Status GetNetworkTeardownStatus(const managerrpc::CallContext& call,
                                        const rpc::v1::GetNetworkTeardownStatusRequest& request,
                                        rpc::v1::GetNetworkTeardownStatusResponse* response) override;

  // --- VMs ----------------------------------------------------------------------------------
  // One replicated command each, forwarded once to the leader's keeperd from a follower; the
  // state machine validates and refuses, and its refusals pass unchanged.
  grpc::Status CreateVM(const managerrpc::CallContext& call, const rpc::v1::CreateVMRequest& request,
      rpc::v1::CreateVMResponse* response) override;
  grpc::Status UpdateVM(const managerrpc::CallContext& call, const rpc::v1::UpdateVMRequest& request,
      rpc::v1::UpdateVMResponse* response) override;
  grpc::Status DeleteVM(const managerrpc::CallContext& call, const rpc::v1::DeleteVMRequest& request,
      rpc::v1::DeleteVMResponse* response) override;
  grpc::Status SetVMFirewallPaused(const managerrpc::CallContext& call, const rpc::v1::SetVMFirewallPausedRequest& request,
      rpc::v1::SetVMFirewallPausedResponse* response) override;
  grpc::Status SetVMFirewallRules(const managerrpc::CallContext& call, const rpc::v1::SetVMFirewallRulesRequest& request,
      rpc::v1::SetVMFirewallRulesResponse* response) override;
  grpc::Status SetVMDesiredState(const managerrpc::CallContext& call, const rpc::v1::SetVMDesiredStateRequest& request,
      rpc::v1::SetVMDesiredStateResponse* response) override;
  // Checked against the leader's record first; a refusal after that read answers error alone.
  grpc::Status SetVMCloudflareExposure(const managerrpc::CallContext& call, const rpc::v1::SetVMCloudflareExposureRequest& request,
      rpc::v1::SetVMCloudflareExposureResponse* response) override;
  grpc::Status ForcePurgeVM(const managerrpc::CallContext& call, const rpc::v1::ForcePurgeVMRequest& request,
      rpc::v1::ForcePurgeVMResponse* response) override;
  grpc::Status MigrateVM(const managerrpc::CallContext& call, const rpc::v1::MigrateVMRequest& request,
      rpc::v1::MigrateVMResponse* response) override;
  grpc::Status RenameVMIdentity(const managerrpc::CallContext& call, const rpc::v1::RenameVMIdentityRequest& request,
      rpc::v1::RenameVMIdentityResponse* response) override;
  // Placement from the leader's list (a follower forwards the whole request); a grown value of a
  // placed VM is checked against its owner's host first; the applied change writes an audit line
  // to standard error.
  grpc::Status SetVMConfig(const managerrpc::CallContext& call, const rpc::v1::SetVMConfigRequest& request,
      rpc::v1::SetVMConfigResponse* response) override;
  // The leader's record; from a follower the id alone goes to the leader's keeperd.
  grpc::Status GetVM(const managerrpc::CallContext& call, const rpc::v1::GetVMRequest& request,
      rpc::v1::GetVMResponse* response) override;

  // The leader's list, forwarded from a follower; the local one is this Comb's replica, never forwarded.
  grpc::Status ListVMs(const managerrpc::CallContext& call, const rpc::v1::ListVMsRequest& request,
      rpc::v1::ListVMsResponse* response) override;
  grpc::Status ListVMsLocal(const managerrpc::CallContext& call, const rpc::v1::ListVMsLocalRequest& request,
      rpc::v1::ListVMsLocalResponse* response) override;

  // --- Jails -------------------------------------------------------------------------------
  // As the VM writes: one command each, forwarded once from a follower.
  grpc::Status CreateJail(const managerrpc::CallContext& call, const rpc::v1::CreateJailRequest& request,
      rpc::v1::CreateJailResponse* response) override;
  grpc::Status UpdateJail(const managerrpc::CallContext& call, const rpc::v1::UpdateJailRequest& request,
      rpc::v1::UpdateJailResponse* response) override;
  grpc::Status DeleteJail(const managerrpc::CallContext& call, const rpc::v1::DeleteJailRequest& request,
      rpc::v1::DeleteJailResponse* response) override;
  grpc::Status SetJailDesiredState(const managerrpc::CallContext& call, const rpc::v1::SetJailDesiredStateRequest& request,
      rpc::v1::SetJailDesiredStateResponse* response) override;
  grpc::Status SetJailHostname(const managerrpc::CallContext& call, const rpc::v1::SetJailHostnameRequest& request,
      rpc::v1::SetJailHostnameResponse* response) override;
  // Checked against the leader's record first; a refusal after that read answers error alone.
  grpc::Status ForcePurgeJail(const managerrpc::CallContext& call, const rpc::v1::ForcePurgeJailRequest& request,
      rpc::v1::ForcePurgeJailResponse* response) override;
  grpc::Status MigrateJail(const managerrpc::CallContext& call, const rpc::v1::MigrateJailRequest& request,
      rpc::v1::MigrateJailResponse* response) override;
  // The leader's record, the id alone forwarded; the lists as the VM lists.
  grpc::Status GetJail(const managerrpc::CallContext& call, const rpc::v1::GetJailRequest& request,
      rpc::v1::GetJailResponse* response) override;
  grpc::Status ListJails(const managerrpc::CallContext& call, const rpc::v1::ListJailsRequest& request,
      rpc::v1::ListJailsResponse* response) override;
  grpc::Status ListJailsLocal(const managerrpc::CallContext& call, const rpc::v1::ListJailsLocalRequest& request,
      rpc::v1::ListJailsLocalResponse* response) override;

  // --- Reconciler reports ------------------------------------------------------------------
  // Submitted with 6 s, the phase passed through as it came; never forwarded.
  grpc::Status ReportVMPhase(const managerrpc::CallContext& call, const rpc::v1::ReportVMPhaseRequest& request,
      rpc::v1::ReportVMPhaseResponse* response) override;
  grpc::Status ReportVMTeardownComplete(const managerrpc::CallContext& call, const rpc::v1::ReportVMTeardownCompleteRequest& request,
      rpc::v1::ReportVMTeardownCompleteResponse* response) override;
  grpc::Status ReportJailPhase(const managerrpc::CallContext& call, const rpc::v1::ReportJailPhaseRequest& request,
      rpc::v1::ReportJailPhaseResponse* response) override;
  grpc::Status ReportJailTeardownComplete(const managerrpc::CallContext& call, const rpc::v1::ReportJailTeardownCompleteRequest& request,
      rpc::v1::ReportJailTeardownCompleteResponse* response) override;

  // --- Cells ----------------------------------------------------------------------------------
  // Refuses an absent workload_hint; creates a VM (with the resource profile) or a jail (without)
  // as the advice says, forwarded once from a follower with the whole request.
  grpc::Status CreateCell(const managerrpc::CallContext& call, const rpc::v1::CreateCellRequest& request,
      rpc::v1::CreateCellResponse* response) override;
  // Answered here from the request alone; never forwarded.
  grpc::Status RecommendCellType(const managerrpc::CallContext& call, const rpc::v1::RecommendCellTypeRequest& request,
                                 rpc::v1::RecommendCellTypeResponse* response) override;

  // --- Health and monitoring --------------------------------------------------------------
  // Never a call error in practice: what is learnt of other nodes, failures included, becomes
  // verdicts and observations; peers are probed in parallel, each call limited to 3 s.
  grpc::Status GetLocalNodeHealth(const managerrpc::CallContext& call,
                                  const rpc::v1::GetLocalNodeHealthRequest& request,
                                  rpc::v1::GetLocalNodeHealthResponse* response) override;
  grpc::Status ClusterHealth(const managerrpc::CallContext& call, const rpc::v1::ClusterHealthRequest& request,
                             rpc::v1::ClusterHealthResponse* response) override;
  grpc::Status GetMonitoringNodes(const managerrpc::CallContext& call,
                                  const rpc::v1::GetMonitoringNodesRequest& request,
                                  rpc::v1::GetMonitoringNodesResponse* response) override;
  grpc::Status GetMonitoringCluster(const managerrpc::CallContext& call,
                                    const rpc::v1::GetMonitoringClusterRequest& request,
                                    rpc::v1::GetMonitoringClusterResponse* response) override;

  // --- Assumption results and claims -------------------------------------------------------
  // This Comb's own stores only; every failure travels in the answer's error.
  grpc::Status ListAssumptionResults(const managerrpc::CallContext& call,
                                     const rpc::v1::ListAssumptionResultsRequest& request,
                                     rpc::v1::ListAssumptionResultsResponse* response) override;
  grpc::Status PurgeStaleAssumptionResults(const managerrpc::CallContext& call,
                                           const rpc::v1::PurgeStaleAssumptionResultsRequest& request,
                                           rpc::v1::PurgeStaleAssumptionResultsResponse* response) override;
  grpc::Status ListAssumptionClaims(const managerrpc::CallContext& call,
                                    const rpc::v1::ListAssumptionClaimsRequest& request,
                                    rpc::v1::ListAssumptionClaimsResponse* response) override;
  grpc::Status SaveAssumptionClaim(const managerrpc::CallContext& call,
                                   const rpc::v1::SaveAssumptionClaimRequest& request,
                                   rpc::v1::SaveAssumptionClaimResponse* response) override;
  grpc::Status DeleteAssumptionClaim(const managerrpc::CallContext& call,
                                     const rpc::v1::DeleteAssumptionClaimRequest& request,
                                     rpc::v1::DeleteAssumptionClaimResponse* response) override;
  // The register's claims scoped "colony" or "hive:<node_id>", in its order, evaluated at now;
  // empty without a register or when it cannot be listed.
  std::vector<rpc::v1::AssumptionClaim> relevantRegisterClaims(const std::string& node_id,
                                                               std::chrono::system_clock::time_point now);

  // --- Cell path trace and failure what-if ----------------------------------------------------
  // Viewer calls that only read and probe; every failure travels in error. The leader reads follow
  // the leader rule (a marked call is never forwarded again); the trace reports a failed forward as
  // tallyd's refusal and hint alone. The trace asks the owner Comb three things at once (3 s each);
  // the simulations probe the other Combs one after another (3 s each). Ids are taken untrimmed,
  // except the trace's cell_id.
  grpc::Status TraceCellPath(const managerrpc::CallContext& call, const rpc::v1::TraceCellPathRequest& request,
                             rpc::v1::TraceCellPathResponse* response) override;
  grpc::Status SimulateNodeFailure(const managerrpc::CallContext& call,
                                   const rpc::v1::SimulateNodeFailureRequest& request,
                                   rpc::v1::SimulateNodeFailureResponse* response) override;
  grpc::Status SimulateNetworkFailure(const managerrpc::CallContext& call,
                                      const rpc::v1::SimulateNetworkFailureRequest& request,
                                      rpc::v1::SimulateNetworkFailureResponse* response) override;

  // --- API keys ----------------------------------------------------------------------------
  // The raw key is only ever in CreateAPIKey's answer. Forwarded with the caller's own key.
  grpc::Status CreateAPIKey(const managerrpc::CallContext& call, const rpc::v1::CreateAPIKeyRequest& request,
                            rpc::v1::CreateAPIKeyResponse* response) override;
  grpc::Status ListAPIKeys(const managerrpc::CallContext& call, const rpc::v1::ListAPIKeysRequest& request,
                           rpc::v1::ListAPIKeysResponse* response) override;
  grpc::Status RevokeAPIKey(const managerrpc::CallContext& call, const rpc::v1::RevokeAPIKeyRequest& request,
                            rpc::v1::RevokeAPIKeyResponse* response) override;

  // --- Images ------------------------------------------------------------------------------
  // This Comb's image store only; never forwarded. At most 4 uploads at once, 2 per caller host.
  grpc::Status UploadISO(managerrpc::UploadISOServer& stream) override;
  grpc::Status ListISOs(const managerrpc::CallContext& call, const rpc::v1::ListISOsRequest& request,
                        rpc::v1::ListISOsResponse* response) override;
  grpc::Status SetISODefaultSizeMB(const managerrpc::CallContext& call,
                                   const rpc::v1::SetISODefaultSizeMBRequest& request,
                                   rpc::v1::SetISODefaultSizeMBResponse* response) override;
  grpc::Status UpdateISOComment(const managerrpc::CallContext& call, const rpc::v1::UpdateISOCommentRequest& request,
                                rpc::v1::UpdateISOCommentResponse* response) override;
  grpc::Status DeleteISO(const managerrpc::CallContext& call, const rpc::v1::DeleteISORequest& request,
                         rpc::v1::DeleteISOResponse* response) override;
  // Streams a stored image, with its recorded digest as the expected one, to another Comb.
  grpc::Status PushISOTo(const managerrpc::CallContext& call, const rpc::v1::PushISOToRequest& request,
                         rpc::v1::PushISOToResponse* response) override;

  // --- Jail templates ----------------------------------------------------------------------
  grpc::Status ListJailTemplateNames(const managerrpc::CallContext& call,
                                     const rpc::v1::ListJailTemplateNamesRequest& request,
                                     rpc::v1::ListJailTemplateNamesResponse* response) override;
  grpc::Status PushJailTemplateTo(const managerrpc::CallContext& call,
                                  const rpc::v1::PushJailTemplateToRequest& request,
                                  rpc::v1::PushJailTemplateToResponse* response) override;
  grpc::Status ReceiveJailTemplate(managerrpc::ReceiveJailTemplateServer& stream) override;

  // --- VM console and serial log -----------------------------------------------------------
  // Only for VMs this Comb owns; the run files are found by the VM's physical identity.
  grpc::Status GetVMConsole(const managerrpc::CallContext& call, const rpc::v1::GetVMConsoleRequest& request,
                            rpc::v1::GetVMConsoleResponse* response) override;
  grpc::Status ProxyVMConsole(managerrpc::ProxyVMConsoleServer& stream) override;
  grpc::Status GetVMSerialLog(const managerrpc::CallContext& call, const rpc::v1::GetVMSerialLogRequest& request,
                              rpc::v1::GetVMSerialLogResponse* response) override;

  // --- VM snapshots and dataset quota ------------------------------------------------------
  // Local ZFS operations on the VM's disk dataset; nothing replicated or forwarded.
  grpc::Status SetDatasetQuota(const managerrpc::CallContext& call, const rpc::v1::SetDatasetQuotaRequest& request,
                               rpc::v1::SetDatasetQuotaResponse* response) override;
  grpc::Status CreateVMSnapshot(const managerrpc::CallContext& call, const rpc::v1::CreateVMSnapshotRequest& request,
                                rpc::v1::CreateVMSnapshotResponse* response) override;
  grpc::Status ListVMSnapshots(const managerrpc::CallContext& call, const rpc::v1::ListVMSnapshotsRequest& request,
                               rpc::v1::ListVMSnapshotsResponse* response) override;
  // Refused while the VM is desired running or bhyve runs it here.
  grpc::Status RestoreVMSnapshot(const managerrpc::CallContext& call,
                                 const rpc::v1::RestoreVMSnapshotRequest& request,
                                 rpc::v1::RestoreVMSnapshotResponse* response) override;
  grpc::Status DeleteVMSnapshot(const managerrpc::CallContext& call, const rpc::v1::DeleteVMSnapshotRequest& request,
                                rpc::v1::DeleteVMSnapshotResponse* response) override;
  grpc::Status PushVMSnapshotTo(const managerrpc::CallContext& call, const rpc::v1::PushVMSnapshotToRequest& request,
                                rpc::v1::PushVMSnapshotToResponse* response) override;
  // Receives only into the dataset of the VM's own physical identity.
  grpc::Status ReceiveVMSnapshot(managerrpc::ReceiveVMSnapshotServer& stream) override;

  // --- Orphaned HAST backing datasets ------------------------------------------------------
  grpc::Status ListOrphanedHASTResources(const managerrpc::CallContext& call,
                                         const rpc::v1::ListOrphanedHASTResourcesRequest& request,
                                         rpc::v1::ListOrphanedHASTResourcesResponse* response) override;
  grpc::Status CleanupOrphanedHASTResource(const managerrpc::CallContext& call,
                                           const rpc::v1::CleanupOrphanedHASTResourceRequest& request,
                                           rpc::v1::CleanupOrphanedHASTResourceResponse* response) override;

  // --- Certificates of this Comb --------------------------------------------------------------
  // keeperd's own serving certificate only: the name's files in the store must be exactly tls_cert
  // and tls_key. Nothing is restarted; failures travel in error, never as a call error.
  grpc::Status ListOriginCertificates(const managerrpc::CallContext& call,
                                      const rpc::v1::ListOriginCertificatesRequest& request,
                                      rpc::v1::ListOriginCertificatesResponse* response) override;
  grpc::Status IssueOriginCertificate(const managerrpc::CallContext& call,
                                      const rpc::v1::IssueOriginCertificateRequest& request,
                                      rpc::v1::IssueOriginCertificateResponse* response) override;
  grpc::Status ListLetsEncryptCertificates(const managerrpc::CallContext& call,
                                           const rpc::v1::ListLetsEncryptCertificatesRequest& request,
                                           rpc::v1::ListLetsEncryptCertificatesResponse* response) override;
  grpc::Status IssueLetsEncryptCertificate(const managerrpc::CallContext& call,
                                           const rpc::v1::IssueLetsEncryptCertificateRequest& request,
                                           rpc::v1::IssueLetsEncryptCertificateResponse* response) override;

  // --- Join window, Colony epoch and disk-size floor ---------------------------------------
  // Open and close go to the leader found through tallyd's Status, else are applied here and
  // forwarded once on a leader hint; the window read answers from this Comb's replica alone.
  grpc::Status OpenColonyJoinWindow(const managerrpc::CallContext& call,
                                    const rpc::v1::OpenColonyJoinWindowRequest& request,
                                    rpc::v1::OpenColonyJoinWindowResponse* response) override;
  grpc::Status CloseColonyJoinWindow(const managerrpc::CallContext& call,
                                     const rpc::v1::CloseColonyJoinWindowRequest& request,
                                     rpc::v1::CloseColonyJoinWindowResponse* response) override;
  grpc::Status GetColonyJoinWindow(const managerrpc::CallContext& call,
                                   const rpc::v1::GetColonyJoinWindowRequest& request,
                                   rpc::v1::GetColonyJoinWindowResponse* response) override;
  grpc::Status AdvanceColonyEpoch(const managerrpc::CallContext& call,
                                  const rpc::v1::AdvanceColonyEpochRequest& request,
                                  rpc::v1::AdvanceColonyEpochResponse* response) override;
  grpc::Status SetColonyDiskSize(const managerrpc::CallContext& call, const rpc::v1::SetColonyDiskSizeRequest& request,
                                 rpc::v1::SetColonyDiskSizeResponse* response) override;
  grpc::Status GetColonyDiskSize(const managerrpc::CallContext& call, const rpc::v1::GetColonyDiskSizeRequest& request,
                                 rpc::v1::GetColonyDiskSizeResponse* response) override;

  // --- Join introduction -------------------------------------------------------------------
  // Leader-only: sent to the leader found through Status, else applied here with one forward on
  // a leader hint. The state machine judges the code, the fingerprints and the attempts.
  grpc::Status VerifyJoinIntroduction(const managerrpc::CallContext& call,
                                      const rpc::v1::VerifyJoinIntroductionRequest& request,
                                      rpc::v1::VerifyJoinIntroductionResponse* response) override;
  grpc::Status ReissueJoinSecondPin(const managerrpc::CallContext& call,
                                    const rpc::v1::ReissueJoinSecondPinRequest& request,
                                    rpc::v1::ReissueJoinSecondPinResponse* response) override;

  // --- Join requests ------------------------------------------------------------------------
  // The joiner's calls need no key: a direct call records at this member, one naming
  // target_address is relayed there. Every refusal travels in error.
  grpc::Status RequestJoinColony(const managerrpc::CallContext& call, const rpc::v1::RequestJoinColonyRequest& request,
                                 rpc::v1::RequestJoinColonyResponse* response) override;
  grpc::Status GetJoinRequestStatus(const managerrpc::CallContext& call,
                                    const rpc::v1::GetJoinRequestStatusRequest& request,
                                    rpc::v1::GetJoinRequestStatusResponse* response) override;
  grpc::Status CancelJoinRequest(const managerrpc::CallContext& call, const rpc::v1::CancelJoinRequestRequest& request,
                                 rpc::v1::CancelJoinRequestResponse* response) override;
  // This Comb's replica: pending and unexpired, by request id.
  grpc::Status ListJoinRequests(const managerrpc::CallContext& call, const rpc::v1::ListJoinRequestsRequest& request,
                                rpc::v1::ListJoinRequestsResponse* response) override;
  grpc::Status RejectJoinRequest(const managerrpc::CallContext& call, const rpc::v1::RejectJoinRequestRequest& request,
                                 rpc::v1::RejectJoinRequestResponse* response) override;
  grpc::Status PurgeJoinRequest(const managerrpc::CallContext& call, const rpc::v1::PurgeJoinRequestRequest& request,
                                rpc::v1::PurgeJoinRequestResponse* response) override;
  // On the leader, forwarded there with the caller's own key; the steps already taken (the
  // authorization, the spent PIN, the added voter) stay when a later one fails.
  grpc::Status ApproveJoinRequest(const managerrpc::CallContext& call,
                                  const rpc::v1::ApproveJoinRequestRequest& request,
                                  rpc::v1::ApproveJoinRequestResponse* response) override;
  // Reports and changes nothing.
  grpc::Status PreflightApproveJoinRequest(const managerrpc::CallContext& call,
                                           const rpc::v1::PreflightApproveJoinRequestRequest& request,
                                           rpc::v1::PreflightApproveJoinRequestResponse* response) override;
  grpc::Status UpdateVoterAddress(const managerrpc::CallContext& call,
                                  const rpc::v1::UpdateVoterAddressRequest& request,
                                  rpc::v1::UpdateVoterAddressResponse* response) override;
  // Sets this Comb's tallyd state aside and relays a join request; nothing is touched before
  // every refusal that can be known in advance has been given.
  grpc::Status ConvertStandaloneToJoiner(const managerrpc::CallContext& call,
                                         const rpc::v1::ConvertStandaloneToJoinerRequest& request,
                                         rpc::v1::ConvertStandaloneToJoinerResponse* response) override;

  // --- Trust store ----------------------------------------------------------------------------
  // Changes go to the leader found through Status (this Comb's peer key), else are applied here
  // with one forward on a leader hint; the list is this Comb's replica.
  grpc::Status PinPeerCertificate(const managerrpc::CallContext& call,
                                  const rpc::v1::PinPeerCertificateRequest& request,
                                  rpc::v1::PinPeerCertificateResponse* response) override;
  grpc::Status UnpinPeerCertificate(const managerrpc::CallContext& call,
                                    const rpc::v1::UnpinPeerCertificateRequest& request,
                                    rpc::v1::UnpinPeerCertificateResponse* response) override;
  grpc::Status ListTrustedPeers(const managerrpc::CallContext& call, const rpc::v1::ListTrustedPeersRequest& request,
                                rpc::v1::ListTrustedPeersResponse* response) override;
  grpc::Status TransitionPeerCertificate(const managerrpc::CallContext& call,
                                         const rpc::v1::TransitionPeerCertificateRequest& request,
                                         rpc::v1::TransitionPeerCertificateResponse* response) override;
  grpc::Status ActivatePeerCertificateTransition(const managerrpc::CallContext& call,
                                                 const rpc::v1::ActivatePeerCertificateTransitionRequest& request,
                                                 rpc::v1::ActivatePeerCertificateTransitionResponse* response) override;
  grpc::Status AbandonPeerCertificateTransition(const managerrpc::CallContext& call,
                                                const rpc::v1::AbandonPeerCertificateTransitionRequest& request,
                                                rpc::v1::AbandonPeerCertificateTransitionResponse* response) override;

  // Removes the entries of the join-authorization store that the replicated state records as
  // spent; the removed ids, in file order. Only the leader answers the question, so elsewhere a
  // non-empty store gives tallyd's not-leader text and stays as it is. Passes never overlap.
  core::Result<std::vector<std::string>> PruneSpentJoinAuthorizations(const core::Context& ctx);

  // --- Guarded restarts -----------------------------------------------------------------------
  // The service table with each daemon's rc.d state; never a call status.
  grpc::Status ListNodeServices(const managerrpc::CallContext& call, const rpc::v1::ListNodeServicesRequest& request,
                                rpc::v1::ListNodeServicesResponse* response) override;
  // varnel_tallyd takes the Colony-wide lease and leaves its pending record first; the restart runs
  // 250 ms after the answer, in a task of its own with its own 60 s limit.
  grpc::Status RestartNodeService(const managerrpc::CallContext& call,
                                  const rpc::v1::RestartNodeServiceRequest& request,
                                  rpc::v1::RestartNodeServiceResponse* response) override;
  // What the guardrails would say; changes nothing.
  grpc::Status PreflightRestartNodeService(const managerrpc::CallContext& call,
                                           const rpc::v1::PreflightRestartNodeServiceRequest& request,
                                           rpc::v1::PreflightRestartNodeServiceResponse* response) override;
  // The next four check the restart-guardrail token themselves (PermissionDenied "invalid or
  // missing restart-guardrail token"); every other refusal is the in-band error. A call that was
  // forwarded here once is never forwarded again.
  grpc::Status ReserveRestartLease(const managerrpc::CallContext& call,
                                   const rpc::v1::ReserveRestartLeaseRequest& request,
                                   rpc::v1::ReserveRestartLeaseResponse* response) override;
  grpc::Status ConfirmRestartCompleted(const managerrpc::CallContext& call,
                                       const rpc::v1::ConfirmRestartCompletedRequest& request,
                                       rpc::v1::ConfirmRestartCompletedResponse* response) override;
  // Steps this Comb aside through its own tallyd; refuses a request naming another Comb.
  grpc::Status StepAsideForRestart(const managerrpc::CallContext& call,
                                   const rpc::v1::StepAsideForRestartRequest& request,
                                   rpc::v1::StepAsideForRestartResponse* response) override;
  // Runs the tallyd restart plan here, or forwards it once to the target Comb's keeperd.
  grpc::Status ExecuteNodeRestartPlan(const managerrpc::CallContext& call,
                                      const rpc::v1::ExecuteNodeRestartPlanRequest& request,
                                      rpc::v1::ExecuteNodeRestartPlanResponse* response) override;

  // The confirmation without the token check, for keeperd's own start-up (the pending record of
  // varnel_keeperd). A refusal is the answer's in-band error (an empty one means confirmed); a
  // confirmation nobody answered is the call error, as confirmRestartCompleted gives it.
  core::Result<rpc::v1::ConfirmRestartCompletedResponse> ConfirmRestartCompletedLocal(const core::Context& ctx,
                                                                                      const std::string& service,
                                                                                      const std::string& node_id,
                                                                                      uint64_t lease_id);

  // --- Restart guardrails, shared by the calls above and the restart plan ---------------------
  // The local tallyd's Status, or "this node has no raft client configured, so cluster membership
  // cannot be read and no restart guardrail can be evaluated".
  core::Result<internal::v1::StatusResponse> raftStatus(const core::Context& ctx);
  // The quorum fact for restarting the service on target, gathered now (no Existing report).
  restartplan::QuorumFact tallydQuorumFact(const core::Context& ctx, const std::string& service,
                                           const std::string& target, bool force);
  guardrail::Report evaluateTallydQuorumSafety(const core::Context& ctx, const std::string& service,
                                               const std::string& target, bool force);
  // Whether another restart of the service is unconfirmed (a held lease) or within the 600 s
  // cooldown of the last confirmed one, as this Comb's replica sees it.
  guardrail::Report evaluateRestartCooldown(const core::Context& ctx, const std::string& service);
  // The reservation behind ReserveRestartLease and the internal callers. `forwarded`: the request
  // already travelled once, so a follower answers instead of forwarding again.
  rpc::v1::ReserveRestartLeaseResponse reserveRestartLeaseFenced(const core::Context& ctx, bool forwarded,
                                                                 const rpc::v1::ReserveRestartLeaseRequest& request,
                                                                 const internal::v1::ColonyUpdateFence* fence);
  // The confirmation behind ConfirmRestartCompleted, the start-up's and the hand-off's. An answer
  // is what a tallyd or the leader's keeperd said, its in-band error a refusal; the call error is a
  // confirmation that reached nobody who could decide: the local tallyd's Status or Apply failed,
  // no leader to forward to ("not leader and no reachable leader hint for the restart-guardrail
  // confirmation"), or the forward failed. The call's own answer carries either as its error.
  core::Result<rpc::v1::ConfirmRestartCompletedResponse> confirmRestartCompleted(
      const core::Context& ctx, bool forwarded, const rpc::v1::ConfirmRestartCompletedRequest& request);
  // Gives back a granted lease whose restart was never issued, through the leader (forwarded
  // there from a follower): no completion is recorded, so no cooldown starts. It runs under a
  // limit of its own, whatever became of the call that took the lease. The error is the answer's
  // in-band refusal or the failure to reach the leader.
  core::Error releaseRestartLease(const std::string& service, const std::string& node_id, uint64_t lease_id);
  // The lease held for the service in this Comb's replica: its holder and request time.
  struct HeldLease {
    std::string holder;
    int64_t requested_at_unix = 0;
  };
  core::Result<std::optional<HeldLease>> heldRestartLease(const core::Context& ctx, const std::string& service);
  // The plan engine for tallyd on target, with keeperd's adapters.
  std::unique_ptr<nodeRestartPlan> newNodeRestartPlanEngine(const std::string& service, const std::string& target,
                                                            bool force);
  nodeServiceController* serviceController() const { return services_; }

  // --- Controlled updates and keeperd's own restart ---------------------------------------------
  // The three calls check the restart-guardrail token themselves; every other refusal is the
  // in-band error. A controlled-update request forwarded here once is never forwarded again.
  grpc::Status MutateColonyUpdate(const managerrpc::CallContext& call, const rpc::v1::MutateColonyUpdateRequest& request,
                                  rpc::v1::MutateColonyUpdateResponse* response) override;
  // Reserves the varnel_keeperd lease for the target and asks the target's keeperd to restart.
  grpc::Status RequestKeeperdRestart(const managerrpc::CallContext& call,
                                     const rpc::v1::RequestKeeperdRestartRequest& request,
                                     rpc::v1::RequestKeeperdRestartResponse* response) override;
  // Hands the update over when this Comb holds it, leaves the hand-off record and starts the
  // detached restart; answers as soon as the detached shell runs.
  grpc::Status IssueKeeperdRestart(const managerrpc::CallContext& call,
                                   const rpc::v1::IssueKeeperdRestartRequest& request,
                                   rpc::v1::IssueKeeperdRestartResponse* response) override;
  // Public: the voter proves itself with its pinned certificate and gets the token sealed to it.
  grpc::Status GetMemberRestartGuardrailCredential(const managerrpc::CallContext& call,
                                                   const rpc::v1::GetMemberRestartGuardrailCredentialRequest& request,
                                                   rpc::v1::GetMemberRestartGuardrailCredentialResponse* response) override;
  // The operations without the token check. mutateColonyUpdate always answers; `forwarded`: the
  // request already travelled once.
  rpc::v1::MutateColonyUpdateResponse mutateColonyUpdate(const core::Context& ctx, bool forwarded,
                                                         const rpc::v1::MutateColonyUpdateRequest& request);
  core::Result<internal::v1::Command> colonyUpdateCommand(const rpc::v1::MutateColonyUpdateRequest* request);
  rpc::v1::RequestKeeperdRestartResponse requestKeeperdRestart(const core::Context& ctx,
                                                               const rpc::v1::RequestKeeperdRestartRequest& request);
  rpc::v1::IssueKeeperdRestartResponse issueKeeperdRestart(const core::Context& ctx,
                                                           const rpc::v1::IssueKeeperdRestartRequest& request);
  core::Result<uint64_t> reserveKeeperdRestartLease(const core::Context& ctx, const std::string& target);
  rpc::v1::GetMemberRestartGuardrailCredentialResponse memberRestartGuardrailCredential(
      const core::Context& ctx, const rpc::v1::GetMemberRestartGuardrailCredentialRequest& request);
  // The replacement keeperd's confirmation of a restart its predecessor scheduled: the build
  // verdict, the lease, the step recorded and the record removed. *err is set only without a
  // store, for an unreadable record and when the step could not be recorded.
  HandoffConfirmation ConfirmKeeperdRestartHandoff(const core::Context& ctx, core::Error* err);
  core::Error recordHandoffStep(const core::Context& ctx, const KeeperdHandoffRecord& record,
                                const HandoffConfirmation& confirmation);
  // The build gate over the configured directories, else the installed ones.
  buildgate::Report handoffBuildGate(const core::Context& ctx);
  // --- Colony CA and certificate reservations --------------------------------------------------
  // On the CA holder: a Raft leaf for an approved joiner, sealed to the joiner's certificate. Only
  // for a request this Comb's replica holds APPROVED for the same node id, bind address and
  // recorded certificate, so that a peer key cannot mint transport identities at will.
  grpc::Status IssueColonyRaftLeaf(const managerrpc::CallContext& call, const rpc::v1::IssueColonyRaftLeafRequest& request,
                                   rpc::v1::IssueColonyRaftLeafResponse* response) override;
  // Writes go to the leader's keeperd first; the list is this Comb's replica.
  grpc::Status PrepareCertificateReservation(const managerrpc::CallContext& call,
                                             const rpc::v1::PrepareCertificateReservationRequest& request,
                                             rpc::v1::PrepareCertificateReservationResponse* response) override;
  grpc::Status IssuePreparedCertificate(const managerrpc::CallContext& call,
                                        const rpc::v1::IssuePreparedCertificateRequest& request,
                                        rpc::v1::IssuePreparedCertificateResponse* response) override;
  grpc::Status ListCertificateReservations(const managerrpc::CallContext& call,
                                           const rpc::v1::ListCertificateReservationsRequest& request,
                                           rpc::v1::ListCertificateReservationsResponse* response) override;
  grpc::Status DropCertificateReservation(const managerrpc::CallContext& call,
                                          const rpc::v1::DropCertificateReservationRequest& request,
                                          rpc::v1::DropCertificateReservationResponse* response) override;

  // --- Sealed join credentials (called by the join status and approval handlers) ---------------
  // The joiner's peer key recorded (hash only) at approval; a leader address means "send the
  // whole approval there".
  struct ProvisionedPeerKey {
    std::string key;
    std::string leaderAddress;
  };
  core::Result<ProvisionedPeerKey> provisionApprovedJoinAPIKey(const core::Context& ctx,
                                                               const internal::v1::PendingJoinRequest& request);
  // The leader address when tallyd named another leader, else empty; an error when the record is
  // missing, revoked or altered.
  core::Result<std::string> verifyJoinPeerAPIKeyRecorded(const core::Context& ctx,
                                                         const internal::v1::PendingJoinRequest& request,
                                                         const std::string& key);
  core::Result<SealedJoinCredentials> sealApprovedJoinCredentials(const managerrpc::CallContext& call,
                                                                  const rpc::v1::GetJoinRequestStatusRequest& poll,
                                                                  const internal::v1::PendingJoinRequest& request);
  // Whether the incoming call came over TLS.
  static bool statusPeerUsesTLS(const managerrpc::CallContext& call);
  // The bundle's sections; nullopt without an error means the bundle goes without it.
  core::Result<std::optional<joincredential::Integration>> integrationForPreparedJoin(
      const core::Context& ctx, const internal::v1::PendingJoinRequest& request);
  core::Result<std::optional<joincredential::ColonyCA>> colonyCAForJoin(const core::Context& ctx,
                                                                        const internal::v1::PendingJoinRequest& request,
                                                                        const std::string& recipient_cert_pem);
  // The prepared certificate a poll names, sealed to the joiner; empty when it names none.
  core::Result<SealedPreparedCertificate> sealPreparedCertificateForJoiner(
      const managerrpc::CallContext& call, const rpc::v1::GetJoinRequestStatusRequest& poll,
      const internal::v1::PendingJoinRequest& request);
  core::Error markPreparedCertificateDelivered(const core::Context& ctx, const std::string& reservation_id);

  // --- This Comb's configuration files ------------------------------------------------------
  // Stored values, not defaults; secrets show only as set. Every refusal travels in error and
  // leaves the file as it was; a saved front-end or ferryd file restarts that daemon 250 ms later.
  grpc::Status GetNodeConfig(const managerrpc::CallContext& call, const rpc::v1::GetNodeConfigRequest& request,
                             rpc::v1::GetNodeConfigResponse* response) override;
  grpc::Status UpdateNodeConfig(const managerrpc::CallContext& call, const rpc::v1::UpdateNodeConfigRequest& request,
                                rpc::v1::UpdateNodeConfigResponse* response) override;
  grpc::Status UpdateKeeperdBindAddress(const managerrpc::CallContext& call,
                                        const rpc::v1::UpdateKeeperdBindAddressRequest& request,
                                        rpc::v1::UpdateKeeperdBindAddressResponse* response) override;
  grpc::Status GetFrontendConfig(const managerrpc::CallContext& call, const rpc::v1::GetFrontendConfigRequest& request,
                                 rpc::v1::GetFrontendConfigResponse* response) override;
  grpc::Status UpdateFrontendConfig(const managerrpc::CallContext& call,
                                    const rpc::v1::UpdateFrontendConfigRequest& request,
                                    rpc::v1::UpdateFrontendConfigResponse* response) override;
  grpc::Status GetFerrydConfig(const managerrpc::CallContext& call, const rpc::v1::GetFerrydConfigRequest& request,
                               rpc::v1::GetFerrydConfigResponse* response) override;
  grpc::Status UpdateFerrydConfig(const managerrpc::CallContext& call, const rpc::v1::UpdateFerrydConfigRequest& request,
                                  rpc::v1::UpdateFerrydConfigResponse* response) override;
  grpc::Status GetTallydConfig(const managerrpc::CallContext& call, const rpc::v1::GetTallydConfigRequest& request,
                               rpc::v1::GetTallydConfigResponse* response) override;

  // --- Setters, called before serving ------------------------------------------------------
  // The Origin CA and ACME issuers of the certificate calls (borrowed; null: not configured).
  void SetCertificateIssuers(const origincert::Issuer* originCA, const origincert::Issuer* acme);
  void SetPAMAuthenticator(pam::Authenticator* authenticator);
  void SetHASTStatusReader(HASTStatusReader* reader);
  void SetColonyJoinWindowSeconds(int64_t seconds);  // ignores values that are not positive
  void SetFrontendConfig(frontendconfig::Manager store);
  void SetFerrydConfig(ferrydconfig::Manager store);
  void SetTallydConfig(tallydconfig::Manager store);
  void SetTallydConversionConfig(tallydconfig::Manager store);
  void SetRestartGuardrailToken(std::string token);
  // The conversion into a joiner: the tallyd controller and the Raft-state check (both borrowed or
  // copied); without them the conversion refuses.
  void SetTallydConversion(tallydConversionController* controller, TallydStateCheck state_check);
  // The join-authorization store; empty means "/usr/local/etc/varnel/join-authorizations.json".
  void SetJoinAuthorizationsPath(std::string path);

  // The hand-off record store and the detached restart of keeperd's own restart (either absent).
  void SetColonyUpdateHandoffStore(std::optional<KeeperdHandoffStore> store, DetachedRestarter* restarter);
  void SetColonyUpdateHandoffBuildPaths(buildgate::Paths paths);  // an empty directory: the installed ones
  void SetBuildGateRunner(core::Runner* runner);                  // null: the real one
  void SetRestartConfirmStore(restartplan::PendingStore store);  // kept as a RestartConfirmStore on its Dir
  void SetServiceController(nodeServiceController* services);
  // How other voters' reachability is probed (tests); the default dials TCP.
  void SetReachabilityCheck(ReachabilityCheck check);
  // A tallyd client for the step-asides alone (tests); unset, the tallyd client serves.
  void SetStepAsideRaft(RaftClient* raft);
  // The restart plan's directories and confirmation pacing; zero values keep the defaults
  // ("/var/db/varnel/restart-plan/coordinator", "/var/db/varnel/restart-plan", 10 attempts, 3 s).
  void SetNodeRestartPlanDirs(std::string coordinator_dir, std::string self_report_dir, int confirm_attempts,
                              std::chrono::nanoseconds confirm_backoff);

  // The join-authorization store's answer for the Colony CA sections; unset, every join is sealed
  // without a Colony CA section.
  void SetJoinAuthorizationLookup(JoinAuthorizationLookup lookup);

  // --- Peer-address allowlists -------------------------------------------------------------
  // The configured join-target allowlist: entries trimmed, empty ones dropped; a list that comes
  // out empty leaves no set (the derived set then serves).
  void SetKnownPeerAddresses(const std::vector<std::string>& addresses);
  // The allowlist derived from the Raft membership: peerKeeperdAddrOf of every non-empty address;
  // an empty result leaves the previous set.
  void RefreshDerivedPeerAddresses(const std::vector<KnownRaftServer>& servers);
  std::optional<std::set<std::string>> KnownPeerAddresses() const;
  std::optional<std::set<std::string>> DerivedPeerAddresses() const;

  // --- What the handlers and the start-up read ---------------------------------------------
  const std::string& nodeID() const { return nodeID_; }
  int64_t colonyJoinWindowSeconds() const { return colonyJoinWindowSecondsSet_; }
  const std::string& colonyUpdateIncarnation() const { return colonyUpdateIncarnation_; }
  APIKeyValidator& keyValidator() { return *validator_; }

  // The apply step: the command to the local tallyd with timeout_ms (6 s when 0), the result
  // decoded as the variant's record.
  ApplyResult<internal::v1::VMDefinition> applyCommand(const core::Context& ctx, const internal::v1::Command& command,
                                                       uint32_t timeout_ms);
  ApplyResult<internal::v1::NetworkDefinition> applyNetworkCommand(const core::Context& ctx,
                                                                   const internal::v1::Command& command,
                                                                   uint32_t timeout_ms);
  ApplyResult<internal::v1::JailDefinition> applyJailCommand(const core::Context& ctx,
                                                             const internal::v1::Command& command,
                                                             uint32_t timeout_ms);
  ApplyResult<internal::v1::RenameVMIdentityResult> applyRenameCommand(const core::Context& ctx,
                                                                      const internal::v1::Command& command,
                                                                      uint32_t timeout_ms);
  ApplyResult<internal::v1::ApiKey> applyAPIKeyCommand(const core::Context& ctx, const internal::v1::Command& command,
                                                       uint32_t timeout_ms);
  ApplyResult<internal::v1::RestartLease> applyRestartLeaseCommand(const core::Context& ctx,
                                                                   const internal::v1::Command& command,
                                                                   uint32_t timeout_ms);
  ApplyResult<internal::v1::TrustedPeer> applyTrustedPeerCommand(const core::Context& ctx,
                                                                 const internal::v1::Command& command,
                                                                 uint32_t timeout_ms);
  ApplyResult<internal::v1::RestartRecord> applyRestartRecordCommand(const core::Context& ctx,
                                                                     const internal::v1::Command& command,
                                                                     uint32_t timeout_ms);

  // "up", "down" or "unknown": this host's bridge of the network.
  std::string bridgeStatus(const core::Context& ctx, const internal::v1::NetworkDefinition& network);

  // The leader-forwarding rule, once the local outcome carries a hint: send(call, address) sends
  // the caller's request unchanged to the keeperd on the hinted host. True when *response holds
  // that keeperd's answer; false when nothing was sent (no hint, no forwarder, or the call was
  // itself forwarded) or the forward failed, and then *error carries the forwarding failure.
  // The forward waits no longer than ForwardLimit(timeout_ms), the write's commit limit (0 for a
  // read), nor past the caller's own deadline.
  template <class Response, class Send>
  bool forwardToLeader(const managerrpc::CallContext& call, const std::string& hint, std::string* error,
                       Response* response, Send send, uint32_t timeout_ms = 0);

 private:
  friend std::unique_ptr<Server> NewServer(ServerDeps deps);
  friend class JoinSupport;  // the join handlers' helpers (join_support.h)
  explicit Server(ServerDeps deps);

  // The VM a configuration change names, read from the leader's list, and whether the change fits
  // its owner's host.
  VMPlacement vmConfigPlacementCheck(const managerrpc::CallContext& call, const rpc::v1::SetVMConfigRequest& request);
  // The host statistics of a Colony member: this Comb's own, else its keeperd's (3 s).
  core::Result<rpc::v1::HostStatsResponse> vmNodeHostStats(const managerrpc::CallContext& call,
                                                           const std::string& node_id);

  // The keeperd address of a Colony member, from tallyd's Status: "querying raft status: %w",
  // "unknown node %q".
  core::Result<std::string> nodeKeeperdAddr(const core::Context& ctx, const std::string& node_id);
  // The dataset of a VM's disk: physical_id when given, else the record's resource_id (the
  // leader's, or this Comb's replica when this tallyd does not lead), else the id.
  std::string resolveVMPhysicalID(const managerrpc::CallContext& call, const std::string& id,
                                  const std::string& physical_id);
  // The VM the console and serial-log calls may serve, or the refusal text; `what` ends the
  // "assigned to node" text.
  core::Result<rpc::v1::VMDefinition> vmOwnedHere(const managerrpc::CallContext& call, const std::string& id,
                                        const std::string& what);
  // Whether a snapshot receive into dataset may go on: the refusal text, or none.
  core::Error vmsnapshotReceivePreconditions(const managerrpc::CallContext& call,
                                                           const rpc::v1::VMSnapshotMetadata& metadata,
                                                           const std::string& dataset);
  std::string discardPartialVMSnapshot(const core::Context& ctx, VMSnapshotStore& store, const std::string& target,
                                       const std::string& failure);
  core::Result<bool> hastResourceActiveOnThisNode(const core::Context& ctx, const std::string& type,
                                                  const std::string& id);
  // Whether a record's node_id or replica_node_id names this Comb, by keeperd's or tallyd's id.
  bool namesThisComb(const std::string& node_id) const;

  // The rule for a leader-only read whose answer is `read`. Nullopt when *response is already the
  // answer: the call error's text alone, a forwarded keeperd's answer (send, as forwardToLeader
  // takes it), or tallyd's error (with the forwarding failure) and hint.
  template <class Answer, class Response, class Send>
  std::optional<Answer> leaderRead(const managerrpc::CallContext& call, core::Result<Answer> read, Response* response,
                                   Send send);

  // The Colony CA files and the join authorization behind a joiner's CA section.
  std::string colonyCAPath() const;
  std::string colonyCADir() const;
  JoinCAAuthorization joinCAAuthorization(const internal::v1::PendingJoinRequest& request) const;
  std::string pinnedColonyCAFingerprint(const internal::v1::PendingJoinRequest& request) const;
  std::string colonyCAHolderNodeID(const internal::v1::PendingJoinRequest& request) const;
  core::Result<std::string> sealedLeafForJoin(const core::Context& ctx, const internal::v1::PendingJoinRequest& request,
                                              const joincredential::ColonyCA& section,
                                              const std::string& recipient_cert_pem);
  core::Result<std::string> peerKeeperdAddrOfNodeID(const core::Context& ctx, const std::string& node_id);
  // The saved certificate integration of this Comb, read afresh.
  struct SavedIntegration {
    std::string zoneID;
    std::string zoneName;
    std::string allowedSuffix;
    std::string acmeDirectoryURL;
    std::string acmeEmail;
  };
  std::string savedCertificateDirectory() const;
  std::string savedIntegrationPath() const;
  core::Result<std::optional<SavedIntegration>> loadSavedIntegration() const;
  core::Result<std::string> readSavedCloudflareToken() const;
  // Certificate reservations.
  ApplyResult<internal::v1::CertificateReservation> applyReservationCommand(const core::Context& ctx,
                                                                            const internal::v1::Command& command);
  core::Error checkPreparedNameAllowed(const std::string& name) const;
  // The CreateCertificateReservation command of a new reservation made by this Comb now.
  internal::v1::Command newReservation(const std::string& id, const std::string& fqdn, const std::string& fingerprint,
                                       core::Clock::WallTime now, std::chrono::seconds validity) const;
  struct PreparedPair {
    std::string certPEM;
    std::string keyPEM;
  };
  core::Result<PreparedPair> readPreparedPair(const internal::v1::CertificateReservation& reservation) const;

  // One node's outcome of the health probe: the verdict (with a "peer_probe" row when a probe
  // failed), whether its keeperd was dialed, and what its own Status said of its tallyd.
  struct NodeResult {
    health::NodeHealth verdict;
    bool dialed = false;
    std::string probeErr;
    std::string stateDigest;
    uint64_t appliedIndex = 0;
  };
  NodeResult clusterNodeHealth(const managerrpc::CallContext& call, const std::string& node_id,
                               const rpc::v1::StatusResponse& status, bool membership_read,
                               const std::map<std::string, const rpc::v1::RaftMember*>& members,
                               health::Time now);
  // One node's host statistics for monitoring, or why they could not be read.
  struct MonitoringStats;
  MonitoringStats monitoringStatsFor(const managerrpc::CallContext& call, const std::string& node_id,
                                     const std::map<std::string, const rpc::v1::RaftMember*>& members,
                                     bool membership_read);
  // The reports sorted by node id, and the error text of the answer.
  std::pair<std::vector<rpc::v1::MonitoringNodeReport>, std::string> gatherMonitoringNodes(
      const managerrpc::CallContext& call);

  // What the owner Comb of a traced Cell reports of the network's bridge, its packet filter and
  // its NAT uplink; what it could not report stays a sentence naming the owner.
  pathtrace::OwnerEvidence cellPathEvidence(const managerrpc::CallContext& call, const std::string& owner,
                                            const internal::v1::NetworkDefinition& network);
  // The failure simulation's probes, one after another: each member's reachability (this Comb
  // reachable, the target and everyone without a peer client unknown), the replicas' HAST status
  // of the target's resources, and every other member's image inventory.
  std::vector<cluster::ServerSuffrage> membershipReachability(const managerrpc::CallContext& call,
                                                              const internal::v1::StatusResponse& status,
                                                              const std::string& target);
  std::vector<cluster::ReplicaSyncObservation> replicaSyncObservations(
      const managerrpc::CallContext& call, const internal::v1::StatusResponse& status,
      const std::vector<cluster::OwnedResourcePlacement>& placements, const std::string& target);
  std::vector<cluster::ImageInventoryObservation> imageInventoryObservations(const managerrpc::CallContext& call,
                                                                             const internal::v1::StatusResponse& status,
                                                                             const std::string& target);

  RaftClient* raft_;
  std::string nodeID_;
  std::string peerKeeperdPort_;
  nodeconfig::Manager* nodeConfig_;
  core::Clock* clock_;
  VLANStatus* vlan_;
  PeerForwarder* peers_;
  ReconcilerStats* reconciler_;
  HostStatsGatherer hostStats_;
  HostPackagesCollector hostPackages_;
  InterfaceLister interfaces_;
  bool vmConsole_;
  std::string tallydNodeID_;
  DataStoreDeps stores_;
  ISOUploadLimiter isoUploads_;
  HASTStatusReader* hastStatus_ = nullptr;
  assumptions::Manager* assumptions_;
  assumptionregister::Manager* register_;
  std::chrono::nanoseconds assumptionStaleAfter_;
  ImageNamesLister imageNames_;
  std::unique_ptr<APIKeyValidator> validator_;

  int64_t colonyJoinWindowSecondsSet_ = 0;
  std::optional<frontendconfig::Manager> frontendConfig_;
  std::optional<ferrydconfig::Manager> ferrydConfig_;
  std::optional<tallydconfig::Manager> tallydConfig_;
  std::optional<tallydconfig::Manager> tallydConversionConfig_;
  pam::Authenticator* authPAM_ = nullptr;
  std::unique_ptr<pam::LockoutTracker> pamLockouts_;

  mutable std::shared_mutex knownPeerAddressesMu_;
  std::optional<std::set<std::string>> knownPeerAddresses_;    // guarded by knownPeerAddressesMu_
  std::optional<std::set<std::string>> derivedPeerAddresses_;  // guarded by knownPeerAddressesMu_

  // The guarded-restart call that needs no token: PermissionDenied unless the bearer matches.
  grpc::Status checkRestartGuardrailToken(const managerrpc::CallContext& call) const;
  rpc::v1::ExecuteNodeRestartPlanResponse forwardNodeRestartPlan(const managerrpc::CallContext& call,
                                                                 const std::string& target,
                                                                 const rpc::v1::ExecuteNodeRestartPlanRequest& request);

  const origincert::Issuer* originCAIssuer_ = nullptr;
  const origincert::Issuer* acmeIssuer_ = nullptr;

  ReachabilityCheck reachabilityCheck_;
  std::string restartGuardrailToken_;
  RestartConfirmStore restartConfirm_;
  nodeServiceController* services_ = nullptr;
  RaftClient* stepAsideRaft_ = nullptr;
  std::string planCoordinatorDir_;
  std::string planSelfReportDir_;
  int planConfirmAttempts_ = 0;
  std::chrono::nanoseconds planConfirmBackoff_{0};
  // The delayed daemon restarts that outlive their calls: each lives at most 250 ms plus its 60 s
  // limit, and keeperd's shutdown ends the wait of a configuration update's restart.
  core::TaskGroup restartTasks_{"keeperd: service restarts", std::chrono::seconds(65)};
  // An operator's restart waits its 250 ms in real time whatever keeperd does meanwhile and then
  // has 60 s; a configuration update's restart waits on the Server's clock, is dropped when keeperd
  // shuts down during the wait, and has no limit.
  enum class serviceRestartKind { operatorRequest, configurationUpdate };
  // Restarts service through the service controller 250 ms from now on a task of restartTasks_,
  // outliving the call that asked; a failed restart is logged. Without a controller nothing is
  // scheduled. The error is the task's failure to start.
  [[nodiscard]] core::Error scheduleServiceRestart(const std::string& service, serviceRestartKind kind);
  static void logServiceRestartFailure(const std::string& service, const core::Error& err);
  JoinAuthorizationLookup joinAuthorizationLookup_;
  std::string colonyUpdateIncarnation_;
  std::optional<KeeperdHandoffStore> handoff_;
  DetachedRestarter* detachedRestarter_ = nullptr;
  buildgate::Paths handoffBuildPaths_;
  core::Runner* gateRunner_ = nullptr;
  std::string joinAuthorizationsPath_;
  tallydConversionController* tallydConversion_ = nullptr;
  TallydStateCheck tallydStateCheck_;
  std::mutex joinAuthorizationsPruneMu_;  // one prune at a time in this process
  // The client-to-console copies of open tunnels, which outlive their calls by a moment (they end
  // once the call's stream does). Last, so that they are gone before anything else.
  std::unique_ptr<core::TaskGroup> tunnelTasks_ = std::make_unique<core::TaskGroup>("console tunnels");
};

template <class Response, class Send>
bool Server::forwardToLeader(const managerrpc::CallContext& call, const std::string& hint, std::string* error,
                             Response* response, Send send, uint32_t timeout_ms) {
  if (hint.empty() || peers_ == nullptr || IsForwardedCall(call)) return false;
  auto [ctx, cancel] = core::WithTimeout(call.ctx, ForwardLimit(timeout_ms));
  PeerCall pc = ForwardedCall(call);
  pc.ctx = ctx;
  core::Result<Response> answer = send(pc, peerKeeperdAddrOf(hint, peerKeeperdPort_));
  cancel();
  if (answer.ok()) {
    *response = std::move(*answer);
    return true;
  }
  *error = ForwardFailure(*error, hint, answer.error().message());
  return false;
}

template <class Answer, class Response, class Send>
std::optional<Answer> Server::leaderRead(const managerrpc::CallContext& call, core::Result<Answer> read,
                                         Response* response, Send send) {
  if (!read.ok()) {
    response->set_error(read.error().message());
    return std::nullopt;
  }
  if (!read->error().empty()) {
    std::string error = read->error();
    if (forwardToLeader(call, read->leader_hint(), &error, response, send)) return std::nullopt;
    response->set_error(error);
    response->set_leader_hint(read->leader_hint());
    return std::nullopt;
  }
  return std::move(*read);
}

// The build verdict of a keeperd restart, from the gate's report and the hand-off record.
HandoffConfirmation handoffBuildVerdict(const buildgate::Report& report, const KeeperdHandoffRecord& record);

// Builds the Server; never fails (a failing random source leaves the incarnation id empty).
std::unique_ptr<Server> NewServer(ServerDeps deps);

// A HAST resource name: "vm-" or "jail-" and an id of 1 to 64 ASCII letters, digits, "-" or "_".
bool validHASTResourceName(std::string_view name);

// The traced Cell of a replicated VM: desired state and phase as texts (empty for the values the
// trace does not judge: unspecified and restarting, unspecified and stopped), rules in stored order.
pathtrace::Cell toPathTraceCell(const internal::v1::VMDefinition& vm);
// The NAT-uplink status ("clear", "blocked", "not_applicable" or "unknown") and detail that the
// owner's assumption answer (null: none) supports: its newest NAT-uplink result observed by the
// owner or by no one in particular; equal newest times that disagree give "unknown".
std::pair<std::string, std::string> pathTraceNATEvidence(const std::string& owner,
                                                         const rpc::v1::ListAssumptionResultsResponse* answer);
// The owned-resource impacts as answer records, in their order.
void toRPCOwnedResourceImpacts(const std::vector<cluster::OwnedResourceImpact>& impacts,
                               rpc::v1::SimulateNodeFailureResponse* response);

// 16 random bytes as 32 lower-case hexadecimal characters; empty when the random source fails.
std::string NewIncarnationID();

// The TCP reachability probe: a connection to address within the context's deadline (or 5 s).
core::Error ProbeTCP(const core::Context& ctx, const std::string& address);

}  // namespace varnel::manager
