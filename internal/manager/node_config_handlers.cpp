// This Comb's configuration files: keeperd's own (with its change history), the bind address, and
// the front end's, ferryd's and tallyd's.
#include <cstdio>
#include <type_traits>
#include <utility>

#include "api/rpc/manager.pb.h"
#include "internal/core/clock.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/manager/bind_address.h"
#include "internal/manager/server.h"
#include "internal/rpcmeta/clear_flags.h"

namespace varnel::manager {
namespace {

namespace api = rpc::v1;
using std::chrono::nanoseconds;

constexpr char kNoNodeConfig[] = "this node has no node-config store configured";
// Compared with std::string::size(), so it counts bytes: 2048 pass and 2049 are refused. The
// number is also written out in ChangeOrigin's message, so change both together.
constexpr size_t kMaxChangeText = 2048;

// Empty for zero, else the duration's usual text ("1h0m0s", "1m30s", "500ms").
std::string durationString(nanoseconds d) { return d.count() == 0 ? "" : core::FormatDuration(d); }

// Empty text is zero (unset); anything else is parsed as sent, blanks included.
core::Result<nanoseconds> parseOptionalDuration(const std::string& key, const std::string& text) {
  // This makes the round trip with durationString work: a zero is shown as empty text, and empty
  // text sent back is zero again.
  if (text.empty()) return nanoseconds(0);
  auto d = core::ParseDuration(text);
  if (!d.ok()) return core::Wrap("invalid " + key + " " + core::Quote(text), d.error());
  return *d;
}

// The origin, rationale and evidence checks shared by the keeperd.json writers.
core::Result<std::string> ChangeOrigin(const std::string& origin, const std::string& rationale,
                                       const std::string& evidence) {
  // The default is filled in before the check and the result is returned, so callers must record
  // the returned origin and not the request's field, which may be empty.
  std::string o = origin.empty() ? "operator" : origin;
  if (core::Error err = nodeconfig::ValidateOrigin(o)) return err;
  if (rationale.size() > kMaxChangeText || evidence.size() > kMaxChangeText) {
    return core::Error::New("change rationale and evidence must be at most 2048 characters");
  }
  return o;
}

// Copies the stored configuration into the answer without giving away secrets: the peer API key,
// the tallyd token and the Pulsekite endpoint appear only as flags saying whether they are set. A
// client therefore cannot send them back, which is why BuildNodeConfig treats their empty text as
// "keep".
void FillNodeConfig(const nodeconfig::Config& c, api::GetNodeConfigResponse* r) {
  // Shows the default address when none is stored. It is not written back by a later update,
  // because UpdateNodeConfig leaves the stored address alone.
  r->set_rpc_addr(c.RPCAddr.empty() ? "127.0.0.1:17700" : c.RPCAddr);
  r->set_uplink(c.Uplink);
  r->set_nat_uplink(c.NATUplink);
  r->set_dhcp_dns_server(c.DHCPDNSServer);
  r->set_zfs_base(c.ZFSBase);
  r->set_bhyve_prefix(c.BhyvePrefix);
  r->set_bhyve_bootrom(c.BhyveBootrom);
  r->set_bhyve_bridge(c.BhyveBridge);
  r->set_iso_dir(c.ISODir);
  r->set_jail_prefix(c.JailPrefix);
  r->set_jail_mount_base(c.JailMountBase);
  r->set_peer_keeperd_port(c.PeerKeeperdPort);
  r->set_peer_tls_hostname_map(c.PeerTLSHostnameMap);
  r->set_peer_tls_ca(c.PeerTLSCA);
  r->set_known_peer_addresses(c.KnownPeerAddresses);
  r->set_tls_cert(c.TLSCert);
  r->set_tls_key(c.TLSKey);
  r->set_pam_service(c.PAMService);
  r->set_cloudflare_token_file(c.CloudflareTokenFile);
  r->set_cloudflare_zone_id(c.CloudflareZoneID);
  r->set_cloudflare_tunnel_id(c.CloudflareTunnelID);
  r->set_cloudflare_tunnel_credentials_file(c.CloudflareTunnelCredentialsFile);
  r->set_origin_ca_token_file(c.OriginCATokenFile);
  r->set_origin_ca_directory(c.OriginCADirectory);
  r->set_acme_directory(c.ACMEDirectory);
  r->set_acme_account_key_file(c.ACMEAccountKeyFile);
  r->set_acme_directory_url(c.ACMEDirectoryURL);
  r->set_acme_email(c.ACMEEmail);
  r->set_disk_size_mb(c.DiskSizeMB);
  r->set_jail_disk_size_mb(c.JailDiskSizeMB);
  r->set_assumption_history_limit(static_cast<int32_t>(c.AssumptionHistoryLimit));
  // These three settings can be true, false or unset. Unset is left out of the answer, so a client
  // that sends back what it read does not turn "unset" into "false".
  if (c.JailEnabled) r->set_jail_enabled(*c.JailEnabled);
  if (c.HASTEnabled) r->set_hast_enabled(*c.HASTEnabled);
  if (c.PeerTLS) r->set_peer_tls(*c.PeerTLS);
  r->set_reconcile_interval(durationString(c.ReconcileInterval));
  r->set_assumption_check_interval(durationString(c.AssumptionCheckInterval));
  r->set_assumption_heartbeat_interval(durationString(c.AssumptionHeartbeatInterval));
  r->set_assumption_stale_after(durationString(c.AssumptionStaleAfter));
  r->set_assumption_run_deadline(durationString(c.AssumptionRunDeadline));
  r->set_assumption_history_max_age(durationString(c.AssumptionHistoryMaxAge));
  r->set_origin_ca_renewal_check_interval(durationString(c.OriginCARenewalCheckInterval));
  r->set_peer_api_key_set(!c.PeerAPIKey.empty());
  r->set_tallyd_token_set(!c.TallydToken.empty());
  r->set_pulsekite_enabled(c.PulsekiteEnabled);
  r->set_pulsekite_endpoint_set(!c.PulsekiteEndpoint.empty());
  r->set_pulsekite_interval(durationString(c.PulsekiteInterval));
  r->set_pulsekite_timeout(durationString(c.PulsekiteTimeout));
  r->set_pulsekite_badge_url(c.PulsekiteBadgeURL);
}

// The new keeperd.json from the stored one and the request: the keys the request cannot carry
// stay as stored; secrets stay unless sent or cleared.
core::Result<nodeconfig::Config> BuildNodeConfig(const nodeconfig::Config& stored, const api::UpdateNodeConfigRequest& q) {
  // Working on a copy means that an error return below leaves the stored configuration as it was.
  // RPCAddr is not assigned in this function and so keeps its stored value;
  // UpdateKeeperdBindAddress changes it.
  nodeconfig::Config c = stored;
  // Each row ties a request text to the field it fills. The texts are references into the request
  // and the targets point into c, so both must stay in place until the loop has run.
  struct Duration {
    const char* key;
    const std::string& text;
    nanoseconds* into;
  } durations[] = {
      {"reconcile_interval", q.reconcile_interval(), &c.ReconcileInterval},
      {"assumption_check_interval", q.assumption_check_interval(), &c.AssumptionCheckInterval},
      {"assumption_heartbeat_interval", q.assumption_heartbeat_interval(), &c.AssumptionHeartbeatInterval},
      {"assumption_stale_after", q.assumption_stale_after(), &c.AssumptionStaleAfter},
      {"assumption_run_deadline", q.assumption_run_deadline(), &c.AssumptionRunDeadline},
      {"assumption_history_max_age", q.assumption_history_max_age(), &c.AssumptionHistoryMaxAge},
      {"origin_ca_renewal_check_interval", q.origin_ca_renewal_check_interval(), &c.OriginCARenewalCheckInterval},
  };
  // There is no "keep" here: an empty text sets its field to zero, so a client must send back the
  // durations it wants to retain. The first bad text ends the update, with its key in the error.
  for (const auto& d : durations) {
    auto parsed = parseOptionalDuration(d.key, d.text);
    if (!parsed.ok()) return parsed.error();
    *d.into = *parsed;
  }

  // Clearing wins over a value sent along with it. Empty text cannot mean "clear", since a client
  // that never saw the key sends it empty when it changes something else.
  if (rpcmeta::ClearPeerAPIKeyFlag(q)) {
    c.PeerAPIKey.clear();
  } else if (!q.peer_api_key().empty()) {
    c.PeerAPIKey = q.peer_api_key();
  }
  if (rpcmeta::ClearTallydTokenFlag(q)) {
    c.TallydToken.clear();
  } else if (!q.tallyd_token().empty()) {
    c.TallydToken = q.tallyd_token();
  }
  // An absent flag keeps the stored one, unlike the jail, HAST and peer TLS switches below, where
  // absent means unset.
  if (q.has_pulsekite_enabled()) c.PulsekiteEnabled = q.pulsekite_enabled();
  if (rpcmeta::ClearPulsekiteEndpointFlag(q)) {
    c.PulsekiteEndpoint.clear();
  } else if (!q.pulsekite_endpoint().empty()) {
    c.PulsekiteEndpoint = std::string(core::TrimSpace(q.pulsekite_endpoint()));
  }
  struct Pulse {
    const char* key;
    const std::string& text;
    nanoseconds* into;
  } pulses[] = {{"pulsekite_interval", q.pulsekite_interval(), &c.PulsekiteInterval},
                {"pulsekite_timeout", q.pulsekite_timeout(), &c.PulsekiteTimeout}};
  for (const auto& p : pulses) {
    // Blank text keeps the stored duration here, while in the first table empty text resets it to
    // zero. The blanks are trimmed only for this test; the parser gets the text as sent.
    if (core::TrimSpace(p.text).empty()) continue;
    auto parsed = parseOptionalDuration(p.key, p.text);
    if (!parsed.ok()) return parsed.error();
    *p.into = *parsed;
  }
  if (rpcmeta::ClearPulsekiteBadgeURLFlag(q)) {
    // The badge address is shown in full by GetNodeConfig, yet empty or blank text still keeps it,
    // so removing it takes the clear flag.
    c.PulsekiteBadgeURL.clear();
  } else if (!core::TrimSpace(q.pulsekite_badge_url()).empty()) {
    c.PulsekiteBadgeURL = std::string(core::TrimSpace(q.pulsekite_badge_url()));
  }

  // From here on the request replaces the stored value without a check for emptiness. Leaving out
  // uplink clears the stored uplink, and a size left at 0 stores 0, so a client must start from
  // the full configuration it read.
  c.Uplink = q.uplink();
  c.NATUplink = q.nat_uplink();
  c.DHCPDNSServer = q.dhcp_dns_server();
  c.ZFSBase = q.zfs_base();
  c.BhyvePrefix = q.bhyve_prefix();
  c.BhyveBootrom = q.bhyve_bootrom();
  c.BhyveBridge = q.bhyve_bridge();
  c.ISODir = q.iso_dir();
  c.JailPrefix = q.jail_prefix();
  c.JailMountBase = q.jail_mount_base();
  c.PeerKeeperdPort = q.peer_keeperd_port();
  c.PeerTLSHostnameMap = q.peer_tls_hostname_map();
  c.PeerTLSCA = q.peer_tls_ca();
  c.KnownPeerAddresses = q.known_peer_addresses();
  c.TLSCert = q.tls_cert();
  c.TLSKey = q.tls_key();
  c.PAMService = q.pam_service();
  c.CloudflareTokenFile = q.cloudflare_token_file();
  c.CloudflareZoneID = q.cloudflare_zone_id();
  c.CloudflareTunnelID = q.cloudflare_tunnel_id();
  c.CloudflareTunnelCredentialsFile = q.cloudflare_tunnel_credentials_file();
  c.OriginCATokenFile = q.origin_ca_token_file();
  c.OriginCADirectory = q.origin_ca_directory();
  c.ACMEDirectory = q.acme_directory();
  c.ACMEAccountKeyFile = q.acme_account_key_file();
  c.ACMEDirectoryURL = q.acme_directory_url();
  c.ACMEEmail = q.acme_email();
  c.DiskSizeMB = q.disk_size_mb();
  c.JailDiskSizeMB = q.jail_disk_size_mb();
  c.AssumptionHistoryLimit = q.assumption_history_limit();
  // Absent becomes unset and not false, the counterpart of the three conditional fields in
  // FillNodeConfig.
  c.JailEnabled = q.has_jail_enabled() ? std::optional<bool>(q.jail_enabled()) : std::nullopt;
  c.HASTEnabled = q.has_hast_enabled() ? std::optional<bool>(q.hast_enabled()) : std::nullopt;
  c.PeerTLS = q.has_peer_tls() ? std::optional<bool>(q.peer_tls()) : std::nullopt;
  return c;
}


// The seven settings the front end and ferryd share, in and out of their messages.
template <class Config, class Response>
void ShowDaemonSettings(const Config& c, Response* r) {
  // Works for any pair of types with these member names, so renaming one in either configuration
  // breaks the build here. Settings that only one daemon has are copied by its own handler.
  r->set_manager_addr(c.ManagerAddr);
  r->set_http_addr(c.HTTPAddr);
  r->set_manager_tls(c.ManagerTLS);
  r->set_manager_tls_ca(c.ManagerTLSCA);
  r->set_manager_tls_server_name(c.ManagerTLSServerName);
  r->set_tls_cert(c.TLSCert);
  r->set_tls_key(c.TLSKey);
}

// The reverse of ShowDaemonSettings, and it must cover the same settings: one that is shown but
// not taken here could not be changed by an update. Values are copied even when empty, so an
// omitted address or certificate path is cleared. Other fields of the configuration are left
// untouched.
template <class Request, class Config>
void TakeDaemonSettings(const Request& q, Config* c) {
  c->ManagerAddr = q.manager_addr();
  c->HTTPAddr = q.http_addr();
  c->ManagerTLS = q.manager_tls();
  c->ManagerTLSCA = q.manager_tls_ca();
  c->ManagerTLSServerName = q.manager_tls_server_name();
  c->TLSCert = q.tls_cert();
  c->TLSKey = q.tls_key();
}

// The store's file, or nothing with the answer's error set: the store's absence (missing) or the
// load's failure.
template <class Store, class Response>
auto LoadOrAnswer(const std::optional<Store>& store, const char* missing, Response* response)
    -> std::optional<std::remove_cvref_t<decltype(store->Load().value())>> {
  // Tests whether the node has such a store at all, which is a different answer from a store whose
  // file cannot be read. In both cases the response is finished and the handler only has to
  // return.
  if (!store) {
    response->set_error(missing);
    return std::nullopt;
  }
  auto c = store->Load();
  if (!c.ok()) {
    response->set_error(c.error().message());
    return std::nullopt;
  }
  // The caller owns the returned value and may change it freely; the file changes only when it is
  // handed to Save.
  return std::move(*c);
}

}  // namespace

// Answers in three stages: the configuration, its change history, then the network interfaces. A
// failure in the first two leaves only an error. A failure in the last goes into a field of its
// own, so the configuration can still be shown and edited without the interface list.
grpc::Status Server::GetNodeConfig(const managerrpc::CallContext&, const api::GetNodeConfigRequest&,
                                   api::GetNodeConfigResponse* response) {
  if (nodeConfig_ == nullptr) {
    response->set_error(kNoNodeConfig);
    return grpc::Status::OK;
  }
  auto cfg = nodeConfig_->Load();
  if (!cfg.ok()) {
    response->set_error(cfg.error().message());
    return grpc::Status::OK;
  }
  FillNodeConfig(*cfg, response);
  auto history = nodeConfig_->History();
  if (!history.ok()) {
    // The settings are already in the response by now. Clearing them keeps the rule that an answer
    // with an error carries no configuration that might be taken as complete.
    response->Clear();
    response->set_error("reading configuration history: " + history.error().message());
    return grpc::Status::OK;
  }
  for (const auto& h : *history) {
    api::ConfigChange* out = response->add_config_changes();
    out->set_field(h.Field);
    out->set_previous(h.Previous);
    out->set_current(h.Current);
    out->set_origin(h.Origin);
    out->set_rationale(h.Rationale);
    out->set_evidence(h.Evidence);
    out->set_changed_at_unix(core::UnixSeconds(h.ChangedAt));
    out->set_attested(h.Attested);
  }
  if (!interfaces_) {
    // Reported apart from the main error, which stays empty because the configuration and its
    // history were read.
    response->set_interface_inventory_error("this node has no interface inventory configured");
    return grpc::Status::OK;
  }
  auto list = interfaces_();
  if (!list.ok()) {
    response->set_interface_inventory_error(list.error().message());
    return grpc::Status::OK;
  }
  for (const auto& iface : *list) {
    api::NetworkInterface* out = response->add_available_interfaces();
    out->set_name(iface.Name);
    out->set_up(iface.Up);
    for (const auto& a : iface.Addresses) out->add_addresses(a);
  }
  return grpc::Status::OK;
}

// Loads, builds and checks first and writes last, so a refused request leaves the file as it was.
// The same checks run when the request only attests a field, so a malformed duration refuses that
// as well.
grpc::Status Server::UpdateNodeConfig(const managerrpc::CallContext&, const api::UpdateNodeConfigRequest& request,
                                      api::UpdateNodeConfigResponse* response) {
  // Failures go into the response with an OK status, so a client has to look at error and not only
  // at the status of the call.
  auto fail = [&](const core::Error& err) {
    response->set_error(err.message());
    return grpc::Status::OK;
  };
  if (nodeConfig_ == nullptr) return fail(core::Error::New(kNoNodeConfig));
  // The stored file is needed even for a full update, since the secrets that were not sent and the
  // bind address come from it.
  auto stored = nodeConfig_->Load();
  if (!stored.ok()) return fail(stored.error());
  auto built = BuildNodeConfig(*stored, request);
  if (!built.ok()) return fail(built.error());
  // Tested on the finished configuration: a PAM service with only a certificate or only a key is
  // refused, while an empty PAM service needs neither.
  if (!built->PAMService.empty() && (built->TLSCert.empty() || built->TLSKey.empty())) {
    return fail(core::Error::New(
        "pam_service requires tls_cert/tls_key to also be set - a login password must not travel to this RPC over a "
        "plaintext channel"));
  }
  auto origin = ChangeOrigin(request.change_origin(), request.change_rationale(), request.change_evidence());
  if (!origin.ok()) return fail(origin.error());
  // A field name here turns the request from a write into an attestation, and this branch must
  // return before the save below, or the settings sent along would be stored too.
  if (!request.annotate_field().empty()) {
    // An attestation records the stored value; the configuration built above is dropped.
    if (core::Error err = nodeConfig_->RecordCurrent(request.annotate_field(), *origin, request.change_rationale(),
                                                     request.change_evidence())) {
      return fail(err);
    }
    return grpc::Status::OK;
  }
  if (core::Error err =
          nodeConfig_->SaveWithHistory(*built, *origin, request.change_rationale(), request.change_evidence())) {
    return fail(err);
  }
  // Applies the new addresses to the running server without a restart. It comes after the save, so
  // a failed write does not leave the server using peers that the file does not have. Commas
  // separate the entries: "a,b" gives two.
  SetKnownPeerAddresses(core::Split(built->KnownPeerAddresses, ","));
  return grpc::Status::OK;
}

grpc::Status Server::UpdateKeeperdBindAddress(const managerrpc::CallContext&,
                                              const api::UpdateKeeperdBindAddressRequest& request,
                                              api::UpdateKeeperdBindAddressResponse* response) {
  auto fail = [&](const core::Error& err) {
    response->set_error(err.message());
    return grpc::Status::OK;
  };
  if (nodeConfig_ == nullptr) return fail(core::Error::New(kNoNodeConfig));
  // The trimmed text is both checked and stored, so the value that passed the check is exactly the
  // one in the file.
  const std::string address(core::TrimSpace(request.rpc_addr()));
  if (core::Error err = validateLocalBindAddress(address, interfaces_)) return fail(err);
  auto cfg = nodeConfig_->Load();
  if (!cfg.ok()) return fail(cfg.error());
  // Only the address changes in the loaded configuration. Everything else, secrets included, is
  // saved back as it was read.
  cfg->RPCAddr = address;
  auto origin = ChangeOrigin(request.change_origin(), request.change_rationale(), request.change_evidence());
  if (!origin.ok()) return fail(origin.error());
  if (core::Error err =
          nodeConfig_->SaveWithHistory(*cfg, *origin, request.change_rationale(), request.change_evidence())) {
    return fail(err);
  }
  // keeperd binds the new address at its next start; nothing restarts it here.
  response->set_restart_required(true);
  return grpc::Status::OK;
}

grpc::Status Server::GetFrontendConfig(const managerrpc::CallContext&, const api::GetFrontendConfigRequest&,
                                       api::GetFrontendConfigResponse* response) {
  auto c = LoadOrAnswer(frontendConfig_, "this node has no frontend-config store configured", response);
  if (!c) return grpc::Status::OK;
  ShowDaemonSettings(*c, response);
  // Left out when unset, so the client can tell "not configured" from an explicit false.
  if (c->PeerTLS) response->set_peer_tls(*c->PeerTLS);
  response->set_peer_tls_ca(c->PeerTLSCA);
  response->set_peer_hostname_suffix(c->PeerHostnameSuffix);
  response->set_peer_manager_port(c->PeerManagerPort);
  response->set_manager_api_key_set(!c->ManagerAPIKey.empty());
  return grpc::Status::OK;
}

grpc::Status Server::UpdateFrontendConfig(const managerrpc::CallContext&, const api::UpdateFrontendConfigRequest& request,
                                          api::UpdateFrontendConfigResponse* response) {
  // The old file must be loaded first, because the manager API key is kept from it unless the
  // request sends a new one or clears it.
  auto c = LoadOrAnswer(frontendConfig_, "this node has no frontend-config store configured", response);
  if (!c) return grpc::Status::OK;
  // The key is shown to clients only as a flag, so empty text has to mean "unchanged" and removal
  // needs a flag of its own.
  if (rpcmeta::ClearManagerAPIKeyFlag(request)) {
    c->ManagerAPIKey.clear();
  } else if (!request.manager_api_key().empty()) {
    c->ManagerAPIKey = request.manager_api_key();
  }
  TakeDaemonSettings(request, &*c);
  c->PeerTLS = request.has_peer_tls() ? std::optional<bool>(request.peer_tls()) : std::nullopt;
  c->PeerTLSCA = request.peer_tls_ca();
  c->PeerHostnameSuffix = request.peer_hostname_suffix();
  c->PeerManagerPort = request.peer_manager_port();
  // Returns before any restart is scheduled, so a failed save does not restart the front end for
  // settings that were not written.
  if (core::Error err = frontendConfig_->Save(*c)) {
    response->set_error(err.message());
    return grpc::Status::OK;
  }
  // The file is saved either way: a restart that cannot start is only logged.
  if (core::Error err = scheduleServiceRestart("varnel_frontend", serviceRestartKind::configurationUpdate)) {
    logServiceRestartFailure("varnel_frontend", err);
  }
  // Reached after a logged restart failure as well, so to the caller it confirms the saved file
  // and not a finished restart.
  response->set_scheduled(true);
  return grpc::Status::OK;
}

grpc::Status Server::GetFerrydConfig(const managerrpc::CallContext&, const api::GetFerrydConfigRequest&,
                                     api::GetFerrydConfigResponse* response) {
  auto c = LoadOrAnswer(ferrydConfig_, "this node has no ferryd-config store configured", response);
  if (!c) return grpc::Status::OK;
  // These shared settings are the whole answer for ferryd, which is why its update can build the
  // file from nothing but the request.
  ShowDaemonSettings(*c, response);
  return grpc::Status::OK;
}

grpc::Status Server::UpdateFerrydConfig(const managerrpc::CallContext&, const api::UpdateFerrydConfigRequest& request,
                                        api::UpdateFerrydConfigResponse* response) {
  // Checks only that the store exists and does not load the old file, since nothing is taken from
  // it. An update can therefore replace a file that no longer loads.
  if (!ferrydConfig_) {
    response->set_error("this node has no ferryd-config store configured");
    return grpc::Status::OK;
  }
  // The request is the whole of ferryd.json: nothing of the old file is kept.
  ferrydconfig::Config c;
  // Fills a default configuration, so a setting missing from the request ends up empty and does
  // not keep its former value.
  TakeDaemonSettings(request, &c);
  // As with the front end, the save comes before the restart, so ferryd finds the new file when it
  // starts again.
  if (core::Error err = ferrydConfig_->Save(c)) {
    response->set_error(err.message());
    return grpc::Status::OK;
  }
  // The file is saved either way: a restart that cannot start is only logged.
  if (core::Error err = scheduleServiceRestart("varnel_ferryd", serviceRestartKind::configurationUpdate)) {
    logServiceRestartFailure("varnel_ferryd", err);
  }
  response->set_scheduled(true);
  return grpc::Status::OK;
}

grpc::Status Server::GetTallydConfig(const managerrpc::CallContext&, const api::GetTallydConfigRequest&,
                                     api::GetTallydConfigResponse* response) {
  auto c = LoadOrAnswer(tallydConfig_, "this node has no tallyd-config store configured", response);
  if (!c) return grpc::Status::OK;
  response->set_data_dir(c->DataDir);
  response->set_socket(c->Socket);
  response->set_raft_bind(c->RaftBind);
  response->set_raft_tls_cert(c->RaftTLSCert);
  response->set_raft_tls_key(c->RaftTLSKey);
  response->set_raft_tls_ca(c->RaftTLSCA);
  // The token itself stays out of the answer; only its presence is told. The key and certificate
  // settings above are sent as stored.
  response->set_internal_token_set(!c->InternalToken.empty());
  response->set_single_node(c->SingleNode);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
