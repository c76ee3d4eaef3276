// PeerReporter: the client through which this Comb calls the ManagerService of another Comb's
// keeperd. It implements PeerForwarder (the Server's view) and the operations that only the
// reconciler, the assumption checker and the front end use.
//
// Every operation opens a connection of its own to the address it is given, makes exactly one
// call under the caller's context and closes the connection on every path before it returns. It
// never chooses a peer, never retries, never reuses a connection and sets no deadline of its own.
//
// Credentials, one of four modes per operation:
//   own key        "authorization: Bearer <APIKey>" (nothing when APIKey is empty)
//   none           no "authorization" at all, whatever APIKey holds (calls of public methods)
//   as caller      the bearer key of the call being served, else APIKey
//   guardrail      "authorization: Bearer <RestartGuardrailToken>" (nothing when it is empty)
// The key travels as metadata of each call. With UseTLS false, an operation that would send a key
// or token fails before any connection exists with
//   "refusing to forward the peer API key to a peer: peer_tls is false on this node, ..." or the
//   same text naming "the restart-guardrail token",
// and sends nothing. A unary call answered Unauthenticated while this Comb has no own key (in the
// own-key modes) comes back as Unauthenticated "this Comb has no peer_api_key configured in
// keeperd.json". An address that cannot be used fails with "dialing peer keeperd at %s: <cause>";
// a peer that cannot be reached fails with the call's error. A plaintext unary call that fails
// Unavailable against a peer serving only TLS (a probe of its port tells, within 2 s) has
// ": error reading server preface: EOF (the peer at %s serves only TLS)" appended to that error.
//
// TLS (with UseTLS): TLS 1.2 or later against CAPool, or the system roots without one; the server
// name verified (and sent) is the configured name for the dialled host, else the name derived from
// the Raft membership for that address, else the host itself.
//
// Thread safety: the configuration fields are set once before the client is shared; then any
// number of tasks may call at once. RefreshDerivedHostnames resolves without the lock and swaps
// its map in whole.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/manager/peer_forwarder.h"
#include "internal/manager/peer_transfer.h"

namespace varnel::managerrpc {
class ManagerServiceClient;
}  // namespace varnel::managerrpc

namespace varnel::manager {

// The trust anchors peers' serving certificates are verified against: the certificates of a PEM
// file, re-encoded.
struct PeerCAPool {
  std::string pem;
  int certificates = 0;
};

// The default peer CA file, which keeperd rewrites from the replicated trust store.
inline constexpr char kDefaultPeerCAPath[] = "/usr/local/etc/varnel/peer-ca.pem";

// Every certificate of the PEM file at path, starting from an empty pool (never the system's).
// Errors: "reading peer CA file %s: <cause>"; "no valid certificates found in %s".
core::Result<PeerCAPool> LoadPeerCAPool(const std::string& path);

// The pool for peer_tls_ca: path, or kDefaultPeerCAPath when it is empty. Only a missing default
// file gives no pool and no error (the system roots then serve); every other failure is returned,
// a configured path that is missing included.
core::Result<std::optional<PeerCAPool>> ResolvePeerCAPool(const std::string& path);

// The refusals of a key or token on a plaintext link.
core::Error errInsecureCredentialForward(const std::string& what);
core::Error errInsecureConsoleForward();

// What the own-key modes answer in place of a peer's Unauthenticated while no own key is set.
inline constexpr char kNoOwnPeerKeyMessage[] = "this Comb has no peer_api_key configured in keeperd.json";

// A resolver: the address texts of a host name.
using ResolveFunction = std::function<core::Result<std::vector<std::string>>(const std::string& host)>;

// The system resolver's addresses of host, in the order it gives them.
core::Result<std::vector<std::string>> LookupHost(const std::string& host);

class PeerReporter final : public PeerForwarder,
                           public JoinStatusRequestForwarder,
                           public PeerTransfers,
                           public VMSnapshotTransfer {
 public:
  std::string APIKey;                                // this Comb's own peer key; empty: none
  bool UseTLS = true;                                // peer TLS on, else plaintext
  std::map<std::string, std::string> PeerHostnames;  // configured server name per dialled host
  std::optional<PeerCAPool> CAPool;                  // none: the system roots
  std::string RestartGuardrailToken;                 // empty: none
  ResolveFunction ResolveFunc;                       // none: LookupHost

  PeerReporter() = default;

  // Rebuilds the addresses-to-host-name map from the members' Raft addresses: IP literals and
  // addresses that do not split are skipped, so is a host that does not resolve; every address a
  // host resolves to maps to that host (a later member overwrites). The old map is replaced whole.
  void RefreshDerivedHostnames(const std::vector<KnownRaftServer>& servers);
  // The TLS server name for a dialled host: the configured one, else the derived one.
  std::optional<std::string> serverNameFor(const std::string& host) const;

#define VARNEL_PEER_OVERRIDE(Name) VARNEL_PEER_PASS_THROUGH_DECL(Name, override)
#define VARNEL_PEER_OVERRIDE_RENAMED(Op, Method) VARNEL_PEER_RENAMED_DECL(Op, Method, override)
  VARNEL_PEER_OWN_KEY_CALLS(VARNEL_PEER_OVERRIDE)
  VARNEL_PEER_CALLER_KEY_CALLS(VARNEL_PEER_OVERRIDE)
  VARNEL_PEER_GUARDRAIL_CALLS(VARNEL_PEER_OVERRIDE)
  VARNEL_PEER_UNAUTHENTICATED_CALLS(VARNEL_PEER_OVERRIDE_RENAMED)
#undef VARNEL_PEER_OVERRIDE
#undef VARNEL_PEER_OVERRIDE_RENAMED

  core::Result<rpc::v1::ListVMsResponse> ListVMs(const PeerCall& call, const std::string& address) override;
  core::Result<rpc::v1::ListJailsResponse> ListJails(const PeerCall& call, const std::string& address) override;
  core::Result<rpc::v1::ListNetworksResponse> ListNetworks(const PeerCall& call, const std::string& address) override;
  core::Result<rpc::v1::ListISOsResponse> ListISOs(const PeerCall& call, const std::string& address) override;
  core::Result<rpc::v1::HostStatsResponse> HostStats(const PeerCall& call, const std::string& address) override;
  core::Result<rpc::v1::StatusResponse> Status(const PeerCall& call, const std::string& address) override;
  core::Result<rpc::v1::ListAPIKeysResponse> ListAPIKeys(const PeerCall& call, const std::string& address) override;
  core::Result<rpc::v1::GetVMResponse> GetVM(const PeerCall& call, const std::string& address,
                                             const std::string& id) override;
  core::Result<rpc::v1::GetJailResponse> GetJail(const PeerCall& call, const std::string& address,
                                                 const std::string& id) override;
  core::Result<rpc::v1::GetVMConsoleResponse> GetVMConsole(const PeerCall& call, const std::string& address,
                                                           const std::string& id) override;
  core::Result<rpc::v1::GetLocalHASTResourceStatusResponse> GetLocalHASTResourceStatus(
      const PeerCall& call, const std::string& address, const std::string& resource_name) override;
  core::Result<rpc::v1::GetLocalNetworkBridgeStatusResponse> GetLocalNetworkBridgeStatus(
      const PeerCall& call, const std::string& address, const std::string& network_id) override;
  core::Result<rpc::v1::GetJoinRequestStatusResponse> GetJoinRequestStatus(const PeerCall& call,
                                                                           const std::string& address,
                                                                           const std::string& request_id) override;
  core::Result<rpc::v1::GetJoinRequestStatusResponse> GetJoinRequestStatusUnauthenticated(
      const PeerCall& call, const std::string& address, const std::string& request_id,
      const std::string& introduction_code) override;
  core::Result<rpc::v1::GetJoinRequestStatusResponse> GetJoinRequestStatusUnauthenticatedWithRequest(
      const PeerCall& call, const std::string& address, const rpc::v1::GetJoinRequestStatusRequest& request) override;

  // Used by the front end, the reconciler and the assumption checker only.
  core::Result<rpc::v1::HostPackagesResponse> HostPackages(const PeerCall& call, const std::string& address);
  core::Result<rpc::v1::GetNodeConfigResponse> GetNodeConfig(const PeerCall& call, const std::string& address);
  core::Result<rpc::v1::GetVMSerialLogResponse> GetVMSerialLog(const PeerCall& call, const std::string& address,
                                                               const std::string& id);
  core::Result<rpc::v1::GetNetworkTeardownStatusResponse> GetNetworkTeardownStatus(const PeerCall& call,
                                                                                   const std::string& address,
                                                                                   const std::string& network_id);
  core::Result<rpc::v1::CreateVMSnapshotResponse> CreateVMSnapshot(const PeerCall& call, const std::string& address,
                                                                   const std::string& id,
                                                                   const std::string& snapshot_name);
  core::Result<rpc::v1::CreateVMSnapshotResponse> CreateVMSnapshotFor(const PeerCall& call,
                                                                      const std::string& address,
                                                                      const std::string& id,
                                                                      const std::string& physical_id,
                                                                      const std::string& snapshot_name);
  core::Result<rpc::v1::RestoreVMSnapshotResponse> RestoreVMSnapshot(const PeerCall& call,
                                                                     const std::string& address,
                                                                     const std::string& id,
                                                                     const std::string& snapshot_name);
  core::Result<rpc::v1::DeleteVMSnapshotResponse> DeleteVMSnapshot(const PeerCall& call, const std::string& address,
                                                                   const std::string& id,
                                                                   const std::string& snapshot_name);
  core::Result<rpc::v1::ListVMSnapshotsResponse> ListVMSnapshots(const PeerCall& call, const std::string& address,
                                                                 const std::string& id);
  core::Result<rpc::v1::ListVMSnapshotsResponse> ListVMSnapshotsFor(const PeerCall& call,
                                                                    const std::string& address,
                                                                    const std::string& id,
                                                                    const std::string& physical_id);

  // The reconciler's reports: an in-band `error` comes back as an error with exactly its text
  // (the hint is dropped). The phase texts "creating", "ready", "deleting", "error" and "stopped"
  // (exactly) map to their phases, anything else to the unspecified phase.
  core::Error ReportVMPhase(const PeerCall& call, const std::string& address, const std::string& id,
                            const std::string& phase, const std::string& phase_error);
  core::Error ReportJailPhase(const PeerCall& call, const std::string& address, const std::string& id,
                              const std::string& phase, const std::string& phase_error);
  core::Error ReportVMTeardownComplete(const PeerCall& call, const std::string& address, const std::string& id);
  core::Error ReportJailTeardownComplete(const PeerCall& call, const std::string& address, const std::string& id);

  // Transfers (peer_transfer.h), with the own key.
  core::Error UploadISO(const PeerCall& call, const std::string& address, const std::string& name,
                        const std::string& expected_sha256, core::Reader& data,
                        const std::vector<std::string>& comments = {}) override;
  core::Error PushJailTemplate(const PeerCall& call, const std::string& address, const std::string& name,
                               core::Reader& data) override;
  core::Error PushVMSnapshot(const PeerCall& call, const std::string& address, const std::string& id,
                             const std::string& physical_id, const std::string& snapshot_name,
                             core::Reader& data) override;

  // Push requests: the peer at address streams what it has to target_node_id, and the call returns
  // once that transfer has ended. A call error comes back unchanged, an in-band `error` as an error
  // with exactly its text.
  core::Error RequestISOPush(const PeerCall& call, const std::string& address, const std::string& name,
                             const std::string& target_node_id);
  core::Error RequestJailTemplatePush(const PeerCall& call, const std::string& address, const std::string& name,
                                      const std::string& target_node_id);
  core::Error RequestVMSnapshotPush(const PeerCall& call, const std::string& address, const std::string& id,
                                    const std::string& snapshot_name, const std::string& target_node_id);
  core::Error RequestVMSnapshotPushFor(const PeerCall& call, const std::string& address, const std::string& id,
                                       const std::string& physical_id, const std::string& snapshot_name,
                                       const std::string& target_node_id);

  // Name listings of a peer; an in-band `error` (not of ListISOs) as an error with its text.
  core::Result<std::vector<std::string>> ListISONames(const PeerCall& call, const std::string& address);
  core::Result<std::vector<std::string>> ListJailTemplateNames(const PeerCall& call, const std::string& address);
  core::Result<std::vector<std::string>> ListVMSnapshotNames(const PeerCall& call, const std::string& address,
                                                             const std::string& id);
  core::Result<std::vector<std::string>> ListVMSnapshotNamesFor(const PeerCall& call, const std::string& address,
                                                                const std::string& id,
                                                                const std::string& physical_id);

  // A console tunnel to the VM on the keeperd at address; refused whenever UseTLS is false.
  core::Result<std::unique_ptr<ConsoleTunnel>> OpenVMConsole(const PeerCall& call, const std::string& address,
                                                            const std::string& id);

  // The connection builders, public for the transfers and for tests. A connection closes when the
  // returned client goes.
  struct Dialed {
    std::unique_ptr<managerrpc::ManagerServiceClient> client;
    // The own key was asked for (or fallen back to): rewrite an Unauthenticated answer while none
    // is configured.
    bool intercept = false;
  };
  core::Result<Dialed> dialOptsWithKey(const std::string& address, const std::string& key, bool intercept,
                                       const std::string& what = "the peer API key") const;
  core::Result<Dialed> dialOpts(const std::string& address, bool withKey) const;
  core::Result<Dialed> dialAsCaller(const PeerCall& call, const std::string& address) const;
  core::Result<Dialed> dialRestartGuardrail(const std::string& address) const;

 private:
  mutable std::shared_mutex mu_;
  std::optional<std::map<std::string, std::string>> derived_;  // guarded by mu_
};

// The phase enumeration value a report sends for a phase text (0 for any other text).
int PhaseNumber(const std::string& phase);

}  // namespace varnel::manager
