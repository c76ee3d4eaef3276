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
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/ferrydconfig/ferrydconfig.h"
#include "internal/hostpkg/hostpkg.h"
#include "internal/frontendconfig/frontendconfig.h"
#include "internal/manager/auth.h"
#include "internal/manager/forward.h"
#include "internal/manager/peer_forwarder.h"
#include "internal/managerrpc/server.h"
#include "internal/nodeconfig/nodeconfig.h"
#include "internal/origincert/store.h"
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
}  // namespace varnel::internal::v1

namespace varnel::hoststats {
struct Snapshot;
}  // namespace varnel::hoststats

namespace varnel::manager {

class RaftClient;
struct VMPlacement;  // what the placement read of a VM change found (vm_handlers.cpp)

// A fresh picture of this host, bound to the context (hoststats::Gather over a runner).
using HostStatsGatherer = std::function<hoststats::Snapshot(const core::Context& ctx)>;

// This host's package inventory, collected afresh under the context (hostpkg::Collector).
using HostPackagesCollector = std::function<hostpkg::Inventory(const core::Context& ctx)>;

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
// comes only with an error, and only from a tallyd that is not the leader.
template <class Record>
struct ApplyResult {
  std::optional<Record> record;
  std::string error;
  std::string leaderHint;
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
  HostPackagesCollector hostPackages;  // absent: HostPackages answers its error
};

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

  // --- API keys ----------------------------------------------------------------------------
  // The raw key is only ever in CreateAPIKey's answer. Forwarded with the caller's own key.
  grpc::Status CreateAPIKey(const managerrpc::CallContext& call, const rpc::v1::CreateAPIKeyRequest& request,
                            rpc::v1::CreateAPIKeyResponse* response) override;
  grpc::Status ListAPIKeys(const managerrpc::CallContext& call, const rpc::v1::ListAPIKeysRequest& request,
                           rpc::v1::ListAPIKeysResponse* response) override;
  grpc::Status RevokeAPIKey(const managerrpc::CallContext& call, const rpc::v1::RevokeAPIKeyRequest& request,
                            rpc::v1::RevokeAPIKeyResponse* response) override;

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
  void SetRestartConfirmStore(restartplan::PendingStore store);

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

  // "up", "down" or "unknown": this host's bridge of the network.
  std::string bridgeStatus(const core::Context& ctx, const internal::v1::NetworkDefinition& network);

  // The leader-forwarding rule, once the local outcome carries a hint: send(call, address) sends
  // the caller's request unchanged to the keeperd on the hinted host. True when *response holds
  // that keeperd's answer; false when nothing was sent (no hint, no forwarder, or the call was
  // itself forwarded) or the forward failed, and then *error carries the forwarding failure.
  template <class Response, class Send>
  bool forwardToLeader(const managerrpc::CallContext& call, const std::string& hint, std::string* error,
                       Response* response, Send send);

 private:
  friend std::unique_ptr<Server> NewServer(ServerDeps deps);
  explicit Server(ServerDeps deps);

  // The VM a configuration change names, read from the leader's list, and whether the change fits
  // its owner's host.
  VMPlacement vmConfigPlacementCheck(const managerrpc::CallContext& call, const rpc::v1::SetVMConfigRequest& request);
  // The host statistics of a Colony member: this Comb's own, else its keeperd's (3 s).
  core::Result<rpc::v1::HostStatsResponse> vmNodeHostStats(const managerrpc::CallContext& call,
                                                           const std::string& node_id);

  // The rule for a leader-only read whose answer is `read`. Nullopt when *response is already the
  // answer: the call error's text alone, a forwarded keeperd's answer (send, as forwardToLeader
  // takes it), or tallyd's error (with the forwarding failure) and hint.
  template <class Answer, class Response, class Send>
  std::optional<Answer> leaderRead(const managerrpc::CallContext& call, core::Result<Answer> read, Response* response,
                                   Send send);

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
  bool vmConsole_;
  HASTStatusReader* hastStatus_ = nullptr;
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

  const origincert::Issuer* originCAIssuer_ = nullptr;
  const origincert::Issuer* acmeIssuer_ = nullptr;

  ReachabilityCheck reachabilityCheck_;
  std::string restartGuardrailToken_;
  restartplan::PendingStore restartConfirm_;
  std::string colonyUpdateIncarnation_;
};

template <class Response, class Send>
bool Server::forwardToLeader(const managerrpc::CallContext& call, const std::string& hint, std::string* error,
                             Response* response, Send send) {
  if (hint.empty() || peers_ == nullptr || IsForwardedCall(call)) return false;
  core::Result<Response> answer = send(ForwardedCall(call), peerKeeperdAddrOf(hint, peerKeeperdPort_));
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

// Builds the Server; never fails (a failing random source leaves the incarnation id empty).
std::unique_ptr<Server> NewServer(ServerDeps deps);

// A HAST resource name: "vm-" or "jail-" and an id of 1 to 64 ASCII letters, digits, "-" or "_".
bool validHASTResourceName(std::string_view name);

// 16 random bytes as 32 lower-case hexadecimal characters; empty when the random source fails.
std::string NewIncarnationID();

// The TCP reachability probe: a connection to address within the context's deadline (or 5 s).
core::Error ProbeTCP(const core::Context& ctx, const std::string& address);

}  // namespace varnel::manager
