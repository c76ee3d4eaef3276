// The view records of this Comb's settings area and the plain rules under them: keeperd's own
// settings as the panels show and edit them, the other daemons' files, the certificate inventories
// and the system services; the host fields on fixed ports; and the read-modify-write rule that turns
// a posted settings form into one complete UpdateNodeConfig request.
//
// A view owns its texts and lists and shares nothing with the answer it came from; nothing here is
// cached between requests. Secrets never reach a view: only whether one is set.
//
// Everything here is pure (the host's name and the current time come in as arguments); safe from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/frontend/join_views.h"
#include "internal/frontend/views.h"

namespace varnel::httpserver {
class Values;
}  // namespace varnel::httpserver

namespace varnel::rpc::v1 {
class GetNodeConfigResponse;
class UpdateNodeConfigRequest;
class GetFrontendConfigResponse;
class UpdateFrontendConfigRequest;
class GetFerrydConfigResponse;
class UpdateFerrydConfigRequest;
class GetTallydConfigResponse;
class OriginCertificateInfo;
class LetsEncryptCertificateInfo;
class ListNodeServicesResponse;
}  // namespace varnel::rpc::v1

namespace varnel::frontend {

// One choice of an interface select.
struct networkInterfaceOption {
  std::string Name;  // the interface name, the value posted
  std::string Label;
  bool Selected = false;
};

// One entry of keeperd's settings history.
struct configChangeView {
  std::string Field, Previous, Current, Origin, Rationale, Evidence;
  std::string ChangedAt;  // local "2025-03-07 14:05 CET"
  bool Stale = false;     // more than 365 days old when converted
  bool MissingRationale = false;
  bool Attested = false;
};

// keeperd's settings of this Comb. Durations are keeperd's own texts ("30s", "" for unset), shown
// and sent back unchanged. The three optional switches are mode words ("enabled", "disabled",
// "default") and status words ("enabled", "disabled", "uses startup flag").
struct nodeConfigView {
  std::string RPCAddr;
  std::vector<configChangeView> ConfigChanges;
  bool PulsekiteEnabled = false;
  bool PulsekiteEndpointSet = false;
  std::string PulsekiteInterval, PulsekiteTimeout, PulsekiteBadgeURL;
  std::string Uplink, NATUplink, DNSServer;
  std::string JailEnabledMode, JailEnabledStatus;
  std::string InterfaceInventoryError;
  std::vector<networkInterfaceOption> UplinkOptions, NATUplinkOptions;
  std::string ZFSBase, BhyvePrefix, ISODir, JailPrefix, JailMountBase;
  std::string ReconcileInterval, AssumptionCheckInterval, AssumptionHeartbeatInterval, AssumptionStaleAfter,
      AssumptionRunDeadline, AssumptionHistoryMaxAge;
  int32_t AssumptionHistoryLimit = 0;
  std::string BhyveBootROM, BhyveBridge;
  uint64_t DiskSizeMB = 0;
  uint64_t JailDiskSizeMB = 0;
  std::string HASTEnabledMode, HASTEnabledStatus;
  std::string PeerTLSMode, PeerTLSStatus;
  std::string PeerKeeperdPort, PeerTLSHostnameMap, PeerTLSCA, KnownPeerAddresses;
  bool PeerAPIKeySet = false;
  bool TallydTokenSet = false;
  std::string TLSCert, TLSKey, PAMService;
  std::string CloudflareTokenFile, CloudflareZoneID, CloudflareTunnelID, CloudflareTunnelCredentialsFile;
  std::string OriginCATokenFile, OriginCADirectory, OriginCARenewalCheckInterval;
  std::string AcmeDirectory, AcmeAccountKeyFile, AcmeDirectoryURL, AcmeEmail;
  std::vector<std::string> HostOptions;  // host suggestions for bind fields, byte order, no repeats
};

// The front end's file as keeperd reports it; the key only as ManagerAPIKeySet.
struct frontendConfigView {
  std::string ManagerAddr, HTTPAddr;
  bool ManagerTLS = false;
  std::string ManagerTLSCA, ManagerTLSServerName, TLSCert, TLSKey;
  std::string PeerTLSMode, PeerTLSStatus;
  std::string PeerTLSCA, PeerHostnameSuffix, PeerManagerPort;
  bool ManagerAPIKeySet = false;
};

struct ferrydConfigView {
  std::string ManagerAddr, HTTPAddr;
  bool ManagerTLS = false;
  std::string ManagerTLSCA, ManagerTLSServerName, TLSCert, TLSKey;
};

struct tallydConfigView {
  std::string DataDir, Socket, RaftBind, RaftTLSCert, RaftTLSKey, RaftTLSCA;
  bool InternalTokenSet = false;
  bool SingleNode = false;
  std::string LoopbackWarning;  // set for a loopback raft_bind on a Comb that may get peers
};

// One certificate of the Origin CA or the ACME inventory.
struct originCertificateView {
  std::string Name, Service;
  std::string Hostnames;  // joined by ", "
  std::string ExpiresAt;  // local "2026-01-31 09:30 UTC"
  bool AutoRenew = false;
  std::string Expiry;  // "expired", "soon" or "ok" against the time of the read
};

// One system service of this Comb.
struct nodeServiceView {
  std::string Name, Status;
  bool Enabled = false;
  std::string Detail;
  bool Restartable = false;
  bool GuardrailBlocked = false;
  std::string GuardrailDetail;
};

// One page of the settings area: its slug (/machine/<slug>) and title.
struct machineSection {
  std::string Slug;
  std::string Title;
};
// The six sections in page order: operations, networking, workloads, cluster, security, exposure.
const std::vector<machineSection>& machineSections();

// Everything a settings page shows, read afresh for each page. Each loader's failure stands in its
// own panel's error text; the page renders in every case.
struct machinePageView {
  std::string ActiveMachineSection;  // the slug on a section page, "" on the full page
  nodeConfigView NodeConfig;
  std::string NodeConfigFormError;
  frontendConfigView FrontendConfig;
  std::string FrontendConfigFormError;
  ferrydConfigView FerrydConfig;
  std::string FerrydConfigFormError;
  tallydConfigView TallydConfig;
  std::string TallydConfigFormError;
  std::vector<VMView> MachineVMs;
  std::string MachineFirewallError;
  bool CloudflareConfigured = false;
  std::vector<nodeServiceView> NodeServices;
  std::string ServiceFormError;
  std::vector<originCertificateView> OriginCertificates;
  std::string OriginCAError;
  std::vector<originCertificateView> LetsEncryptCertificates;
  std::string ACMEError;
  // Colony membership: the join window, the outgoing join request, the conversion to a joiner.
  colonyJoinWindowView JoinColonyWindow;  // a default view: the closed state without a message
  std::optional<joinRequestView> JoinColonyResult;
  std::string JoinCancelError;  // the query's join_cancel_error
  std::optional<convertJoinerResultView> ConvertJoinerResult;
  std::string ConvertJoinerFormError;
  std::string JoinColonyFormError;
  std::string JoinWindowNotice;  // the query's join_window_notice
  std::string JoinWindowFormError;
};

// The mode and status words of an optional switch: set true, set false, absent.
std::string switchMode(bool present, bool value);
std::string switchStatus(bool present, bool value);

// A time as the settings pages print it: local "YYYY-MM-DD HH:MM ZONE".
std::string localMinute(int64_t unixSeconds);
// unixSeconds in local time, by strftime's format.
std::string localUnixText(int64_t unixSeconds, const char* format);

// This Comb's own names: the host name (trimmed, when not empty), then, in map order, the name of
// each "address=name" entry of the comma-separated hostname map whose trimmed address equals one of
// localAddresses as text. Entries without "=" or with an empty side are skipped.
std::vector<std::string> ownHostNames(std::string_view hostnameMap, const std::vector<std::string>& localAddresses,
                                      std::string_view hostName);

// The view of a GetNodeConfig answer. hostName is the operating system's name of this host ("" when
// it cannot be read); now decides which history entries are stale.
nodeConfigView fromRPCNodeConfig(const rpc::v1::GetNodeConfigResponse& answer, std::string_view hostName,
                                 std::chrono::system_clock::time_point now);
frontendConfigView fromRPCFrontendConfig(const rpc::v1::GetFrontendConfigResponse& answer);
ferrydConfigView fromRPCFerrydConfig(const rpc::v1::GetFerrydConfigResponse& answer);
tallydConfigView fromRPCTallydConfig(const rpc::v1::GetTallydConfigResponse& answer);
originCertificateView fromRPCOriginCertificate(const rpc::v1::OriginCertificateInfo& info,
                                               std::chrono::system_clock::time_point readAt);
originCertificateView fromRPCLetsEncryptCertificate(const rpc::v1::LetsEncryptCertificateInfo& info,
                                                    std::chrono::system_clock::time_point readAt);
// The services in rank order (keeperd, frontend, ferryd, tallyd, then any other name), equal ranks
// by name; the guardrail marks are the caller's.
std::vector<nodeServiceView> fromRPCNodeServices(const rpc::v1::ListNodeServicesResponse& answer);

// The host part of "host:port" or "[v6]:port" (without brackets); any other text unchanged.
std::string hostOnly(std::string_view address);
// The address a host field stands for on a fixed port: trimmed, any typed port dropped, an IPv6
// host bracketed; a field of blanks gives "".
std::string withFixedPort(std::string_view hostField, std::string_view port);
// True exactly when address splits into host and port and the host is a loopback IP literal; a name
// ("localhost" too) or a text without a port is not.
bool raftBindIsLoopback(std::string_view address);

// The read-modify-write rule: the update request that keeps every setting of current and takes
// each key that form carries (present, even empty). change_origin is taken as sent,
// change_rationale and change_evidence trimmed; secrets start empty (keeperd keeps them),
// pulsekite_enabled absent, the clear flags true only for the value "true". Never sets rpc_addr
// or annotate_field. A number key that does not read as its type is refused with
// "invalid <key>: <value>" and no request, so a typo is never saved as the old value; an empty
// one keeps the current value.
core::Result<rpc::v1::UpdateNodeConfigRequest> nodeConfigUpdateFromForm(const nodeConfigView& current,
                                                                        const httpserver::Values& form);
// The same rule for the front end's and ferryd's files: host fields on their fixed ports (manager
// 17700, front end 8080, ferryd 8081), manager_tls on exactly for "true", the key kept unless sent.
rpc::v1::UpdateFrontendConfigRequest frontendConfigUpdateFromForm(const frontendConfigView& current,
                                                                  const httpserver::Values& form);
rpc::v1::UpdateFerrydConfigRequest ferrydConfigUpdateFromForm(const ferrydConfigView& current,
                                                              const httpserver::Values& form);

}  // namespace varnel::frontend
