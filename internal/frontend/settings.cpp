// The settings area's views and the read-modify-write rule of its forms.
#include "internal/frontend/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <utility>

#include "api/rpc/manager.pb.h"
#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/text.h"
#include "internal/frontend/workloads.h"
#include "internal/httpserver/httpserver.h"
#include "internal/origincert/inventory.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

// Turns an optional switch into the three values that the forms use. switchFromMode reads them
// back, so "default" has to stay apart from "disabled": the first leaves the field unset, the
// second sends false.
std::string switchMode(bool present, bool value) {
  if (!present) return "default";
  return value ? "enabled" : "disabled";
}

// The same three states as wording for the page. It differs from switchMode in the absent case,
// and nothing here reads it back, so the mode is what an update must start from.
std::string switchStatus(bool present, bool value) {
  if (!present) return "uses startup flag";
  return value ? "enabled" : "disabled";
}

// Uses the time zone of this process. localtime_r fills the local tm rather than a shared one, so
// threads do not disturb each other. The format must yield at most 63 characters, as buf also
// holds the closing null.
std::string localUnixText(int64_t unixSeconds, const char* format) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// A zero time is not treated as missing: in UTC it gives "1970-01-01 00:00 UTC".
std::string localMinute(int64_t unixSeconds) { return localUnixText(unixSeconds, "%Y-%m-%d %H:%M %Z"); }

namespace {

// The address part of "address/prefix" in canonical text, or "" when it is not that form.
std::string prefixAddress(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return "";
  std::string addr(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  // Stays at -1 when no number can be read, which the range test below refuses along with negative
  // input.
  int prefix = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  // The number must take up the whole rest of the text: "24x" stops early at the x and gives "".
  if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0) return "";
  char out[INET6_ADDRSTRLEN];
  // Sixteen bytes hold an IPv6 address, so the same buffer serves the four bytes of IPv4.
  unsigned char raw[16];
  if (inet_pton(AF_INET, addr.c_str(), raw) == 1) {
    if (prefix > 32) return "";
    return inet_ntop(AF_INET, raw, out, sizeof out) ? out : "";
  }
  if (inet_pton(AF_INET6, addr.c_str(), raw) == 1) {
    if (prefix > 128) return "";
    return inet_ntop(AF_INET6, raw, out, sizeof out) ? out : "";
  }
  return "";
}

// The reverse of switchMode. Text other than the two known words counts as "default" and is not
// reported as an error.
std::optional<bool> switchFromMode(std::string_view mode) {
  if (mode == "enabled") return true;
  if (mode == "disabled") return false;
  return std::nullopt;
}

// Takes the message's generated setter and clear function as member pointers, so one body serves
// the switches of several requests. Clearing matters: setting false instead would turn "default"
// into an explicit "disabled".
template <class Request>
void setSwitch(Request& req, void (Request::*set)(bool), void (Request::*clear)(), std::string_view mode) {
  auto v = switchFromMode(mode);
  if (v) {
    (req.*set)(*v);
  } else {
    (req.*clear)();
  }
}

// Keeps a saved interface in the list when the node no longer reports it. Without the entry no
// option would be marked as selected, and saving the form could replace the setting unasked. A
// saved em0 that is gone appears as "em0 (saved, unavailable)".
void addSavedUnavailable(std::vector<networkInterfaceOption>& options, const std::string& saved) {
  if (saved.empty()) return;
  for (const auto& o : options)
    if (o.Name == saved) return;
  options.push_back({saved, saved + " (saved, unavailable)", true});
}

}  // namespace

std::vector<std::string> ownHostNames(std::string_view hostnameMap, const std::vector<std::string>& localAddresses,
                                      std::string_view hostName) {
  std::vector<std::string> names;
  if (auto h = core::TrimSpace(hostName); !h.empty()) names.emplace_back(h);
  for (const auto& entry : core::Split(hostnameMap, ",")) {
    std::string_view e = core::TrimSpace(entry);
    auto eq = e.find('=');
    // An entry without an equals sign is skipped, as is one with an empty side, so a bad entry
    // does not spoil the rest of the map.
    if (eq == std::string_view::npos) continue;
    std::string address(core::TrimSpace(e.substr(0, eq)));
    std::string name(core::TrimSpace(e.substr(eq + 1)));
    if (address.empty() || name.empty()) continue;
    // Compared as text, not as addresses: an IPv6 address in the map matches when it is spelt in
    // the canonical form that prefixAddress produces.
    if (std::find(localAddresses.begin(), localAddresses.end(), address) != localAddresses.end())
      names.push_back(std::move(name));
  }
  return names;
}

// The view serves the page and is also the starting point of nodeConfigUpdateFromForm. A setting
// that is copied there but forgotten here would go back empty with the next save. For the peer
// key, the tallyd token and the pulsekite endpoint the answer is read for a set flag, not the
// value.
nodeConfigView fromRPCNodeConfig(const api::GetNodeConfigResponse& a, std::string_view hostName,
                                 std::chrono::system_clock::time_point now) {
  nodeConfigView v;
  v.RPCAddr = a.rpc_addr();
  const int64_t nowUnix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (const auto& c : a.config_changes()) {
    configChangeView cv;
    cv.Field = c.field();
    cv.Previous = c.previous();
    cv.Current = c.current();
    cv.Origin = c.origin();
    cv.Rationale = c.rationale();
    cv.Evidence = c.evidence();
    cv.ChangedAt = localMinute(c.changed_at_unix());
    // More than 365 days, that is 31,536,000 seconds; a change exactly that old is not yet stale.
    cv.Stale = nowUnix - c.changed_at_unix() > int64_t{365} * 24 * 3600;
    // A rationale of blanks alone counts as missing.
    cv.MissingRationale = core::TrimSpace(c.rationale()).empty();
    cv.Attested = c.attested();
    v.ConfigChanges.push_back(std::move(cv));
  }
  v.PulsekiteEnabled = a.pulsekite_enabled();
  v.PulsekiteEndpointSet = a.pulsekite_endpoint_set();
  v.PulsekiteInterval = a.pulsekite_interval();
  v.PulsekiteTimeout = a.pulsekite_timeout();
  v.PulsekiteBadgeURL = a.pulsekite_badge_url();
  v.Uplink = a.uplink();
  v.NATUplink = a.nat_uplink();
  v.DNSServer = a.dhcp_dns_server();
  // The presence flag goes along with the value, since an unset switch also reads as false and
  // would otherwise look disabled.
  v.JailEnabledMode = switchMode(a.has_jail_enabled(), a.jail_enabled());
  v.JailEnabledStatus = switchStatus(a.has_jail_enabled(), a.jail_enabled());
  v.InterfaceInventoryError = a.interface_inventory_error();

  // Kept apart from HostOptions, which later gains entries that are no addresses of this node;
  // ownHostNames must match against the real ones.
  std::vector<std::string> localAddresses;
  for (const auto& iface : a.available_interfaces()) {
    std::string label = iface.name() + (iface.up() ? " (up)" : " (down)");
    if (iface.addresses_size() > 0) {
      std::vector<std::string> addrs(iface.addresses().begin(), iface.addresses().end());
      label += " - " + core::Join(addrs, ", ");
    }
    // Compares with v.Uplink, and the next line with v.NATUplink, so both must be filled in before
    // this loop.
    v.UplinkOptions.push_back({iface.name(), label, iface.name() == v.Uplink});
    v.NATUplinkOptions.push_back({iface.name(), label, iface.name() == v.NATUplink});
    for (const auto& addr : iface.addresses()) {
      std::string host = prefixAddress(addr);
      // An address that does not parse still shows in the label but is not offered as a host.
      if (host.empty()) continue;
      v.HostOptions.push_back(host);
      localAddresses.push_back(std::move(host));
    }
  }

  v.ZFSBase = a.zfs_base();
  v.BhyvePrefix = a.bhyve_prefix();
  v.ISODir = a.iso_dir();
  v.JailPrefix = a.jail_prefix();
  v.JailMountBase = a.jail_mount_base();
  v.ReconcileInterval = a.reconcile_interval();
  v.AssumptionCheckInterval = a.assumption_check_interval();
  v.AssumptionHeartbeatInterval = a.assumption_heartbeat_interval();
  v.AssumptionStaleAfter = a.assumption_stale_after();
  v.AssumptionRunDeadline = a.assumption_run_deadline();
  v.AssumptionHistoryMaxAge = a.assumption_history_max_age();
  v.AssumptionHistoryLimit = a.assumption_history_limit();
  v.BhyveBootROM = a.bhyve_bootrom();
  v.BhyveBridge = a.bhyve_bridge();
  v.DiskSizeMB = a.disk_size_mb();
  v.JailDiskSizeMB = a.jail_disk_size_mb();
  v.HASTEnabledMode = switchMode(a.has_hast_enabled(), a.hast_enabled());
  v.HASTEnabledStatus = switchStatus(a.has_hast_enabled(), a.hast_enabled());
  v.PeerTLSMode = switchMode(a.has_peer_tls(), a.peer_tls());
  v.PeerTLSStatus = switchStatus(a.has_peer_tls(), a.peer_tls());
  v.PeerKeeperdPort = a.peer_keeperd_port();
  v.PeerTLSHostnameMap = a.peer_tls_hostname_map();
  v.PeerTLSCA = a.peer_tls_ca();
  v.KnownPeerAddresses = a.known_peer_addresses();
  v.PeerAPIKeySet = a.peer_api_key_set();
  v.TallydTokenSet = a.tallyd_token_set();
  v.TLSCert = a.tls_cert();
  v.TLSKey = a.tls_key();
  v.PAMService = a.pam_service();
  v.CloudflareTokenFile = a.cloudflare_token_file();
  v.CloudflareZoneID = a.cloudflare_zone_id();
  v.CloudflareTunnelID = a.cloudflare_tunnel_id();
  v.CloudflareTunnelCredentialsFile = a.cloudflare_tunnel_credentials_file();
  v.OriginCATokenFile = a.origin_ca_token_file();
  v.OriginCADirectory = a.origin_ca_directory();
  v.OriginCARenewalCheckInterval = a.origin_ca_renewal_check_interval();
  v.AcmeDirectory = a.acme_directory();
  v.AcmeAccountKeyFile = a.acme_account_key_file();
  v.AcmeDirectoryURL = a.acme_directory_url();
  v.AcmeEmail = a.acme_email();

  v.HostOptions.push_back("0.0.0.0");
  v.HostOptions.push_back("127.0.0.1");
  // Needs the hostname map copied above and the complete list of local addresses from the
  // interface loop.
  for (auto& n : ownHostNames(v.PeerTLSHostnameMap, localAddresses, hostName)) v.HostOptions.push_back(std::move(n));
  // The host in use now is added too, so the current setting stays on offer even when no interface
  // or map entry yields it.
  if (auto h = hostOnly(v.RPCAddr); !h.empty()) v.HostOptions.push_back(std::move(h));
  // unique drops equal neighbours and nothing else, so the list has to be sorted first. The order
  // is that of the text, not numeric.
  std::sort(v.HostOptions.begin(), v.HostOptions.end());
  v.HostOptions.erase(std::unique(v.HostOptions.begin(), v.HostOptions.end()), v.HostOptions.end());

  // Runs after the interface loop, because it looks for the saved name among the options already
  // listed.
  addSavedUnavailable(v.UplinkOptions, v.Uplink);
  addSavedUnavailable(v.NATUplinkOptions, v.NATUplink);
  return v;
}

// Starting point for frontendConfigUpdateFromForm, so the rule of the node view holds here too:
// what is not copied cannot be sent back. The manager's API key appears as a set flag.
frontendConfigView fromRPCFrontendConfig(const api::GetFrontendConfigResponse& a) {
  frontendConfigView v;
  v.ManagerAddr = a.manager_addr();
  v.HTTPAddr = a.http_addr();
  v.ManagerTLS = a.manager_tls();
  v.ManagerTLSCA = a.manager_tls_ca();
  v.ManagerTLSServerName = a.manager_tls_server_name();
  v.TLSCert = a.tls_cert();
  v.TLSKey = a.tls_key();
  v.PeerTLSMode = switchMode(a.has_peer_tls(), a.peer_tls());
  v.PeerTLSStatus = switchStatus(a.has_peer_tls(), a.peer_tls());
  v.PeerTLSCA = a.peer_tls_ca();
  v.PeerHostnameSuffix = a.peer_hostname_suffix();
  v.PeerManagerPort = a.peer_manager_port();
  v.ManagerAPIKeySet = a.manager_api_key_set();
  return v;
}

ferrydConfigView fromRPCFerrydConfig(const api::GetFerrydConfigResponse& a) {
  ferrydConfigView v;
  v.ManagerAddr = a.manager_addr();
  v.HTTPAddr = a.http_addr();
  v.ManagerTLS = a.manager_tls();
  v.ManagerTLSCA = a.manager_tls_ca();
  v.ManagerTLSServerName = a.manager_tls_server_name();
  v.TLSCert = a.tls_cert();
  v.TLSKey = a.tls_key();
  return v;
}

tallydConfigView fromRPCTallydConfig(const api::GetTallydConfigResponse& a) {
  tallydConfigView v;
  v.DataDir = a.data_dir();
  v.Socket = a.socket();
  v.RaftBind = a.raft_bind();
  v.RaftTLSCert = a.raft_tls_cert();
  v.RaftTLSKey = a.raft_tls_key();
  v.RaftTLSCA = a.raft_tls_ca();
  v.InternalTokenSet = a.internal_token_set();
  v.SingleNode = a.single_node();
  if (!v.SingleNode && raftBindIsLoopback(v.RaftBind)) {
    v.LoopbackWarning = "raft_bind (" + v.RaftBind +
                        ") is a loopback address - another host can never reach this Comb at it, "
                        "and the first voter added to this cluster will strand it permanently unable to win an "
                        "election. Set raft_bind to a routable hostname or address, or set \"single_node\": true in "
                        "tallyd.json if this Comb will never have peers.";
  }
  return v;
}

namespace {

// A template because the two certificate messages share field names but no common type. A field
// used here must exist in both.
template <class Info>
originCertificateView certificateView(const Info& c, std::chrono::system_clock::time_point readAt) {
  originCertificateView v;
  v.Name = c.name();
  v.Service = c.service();
  std::vector<std::string> names(c.hostnames().begin(), c.hostnames().end());
  v.Hostnames = core::Join(names, ", ");
  v.ExpiresAt = localMinute(c.expires_at_unix());
  v.AutoRenew = c.auto_renew();
  // The entry carries the expiry time and leaves its other fields at their defaults. readAt comes
  // from the caller, so rows built with the same value are judged at the same moment.
  origincert::InventoryEntry entry;
  entry.expires_at = std::chrono::system_clock::time_point(std::chrono::seconds(c.expires_at_unix()));
  v.Expiry = origincert::Expiry(entry, readAt);
  return v;
}

// Fixes the order of the known services; 99 puts other names behind them.
int serviceRank(std::string_view name) {
  if (name == "varnel_keeperd") return 0;
  if (name == "varnel_frontend") return 1;
  if (name == "varnel_ferryd") return 2;
  if (name == "varnel_tallyd") return 3;
  return 99;
}

}  // namespace

originCertificateView fromRPCOriginCertificate(const api::OriginCertificateInfo& info,
                                               std::chrono::system_clock::time_point readAt) {
  return certificateView(info, readAt);
}

originCertificateView fromRPCLetsEncryptCertificate(const api::LetsEncryptCertificateInfo& info,
                                                    std::chrono::system_clock::time_point readAt) {
  return certificateView(info, readAt);
}

std::vector<nodeServiceView> fromRPCNodeServices(const api::ListNodeServicesResponse& answer) {
  std::vector<nodeServiceView> rows;
  for (const auto& s : answer.services()) {
    nodeServiceView v;
    v.Name = s.name();
    v.Status = s.status();
    v.Enabled = s.enabled();
    v.Detail = s.detail();
    v.Restartable = s.restartable();
    rows.push_back(std::move(v));
  }
  // Rank first, then name: varnel_tallyd, abc, varnel_keeperd come out as varnel_keeperd,
  // varnel_tallyd, abc. Rows with equal names keep the order of the answer.
  std::stable_sort(rows.begin(), rows.end(), [](const nodeServiceView& a, const nodeServiceView& b) {
    int ra = serviceRank(a.Name), rb = serviceRank(b.Name);
    return ra != rb ? ra < rb : a.Name < b.Name;
  });
  return rows;
}

// Text that does not split into host and port is taken to be a host already, so "comb-a:17700" and
// "comb-a" both give "comb-a".
std::string hostOnly(std::string_view address) {
  if (address.empty()) return "";
  auto hp = addrpolicy::SplitHostPort(address);
  if (!hp.ok()) return std::string(address);
  return hp->host;
}

// The form asks for a host while the port is fixed by the caller. A typed port is dropped:
// "comb-a:9999" with port 17700 gives "comb-a:17700". A blank field gives "" and not a bare port.
std::string withFixedPort(std::string_view hostField, std::string_view port) {
  std::string_view trimmed = core::TrimSpace(hostField);
  if (trimmed.empty()) return "";
  std::string host = hostOnly(trimmed);
  // A colon within the host means IPv6, which needs brackets to keep the port apart: ::1 with 8080
  // gives [::1]:8080.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::string(port);
  return host + ":" + std::string(port);
}

// Doubt counts as not loopback: an address that does not split, or a host that IsLoopbackIP gives
// no answer for, brings no warning.
bool raftBindIsLoopback(std::string_view address) {
  auto hp = addrpolicy::SplitHostPort(address);
  if (!hp.ok()) return false;
  return addrpolicy::IsLoopbackIP(hp->host).value_or(false);
}

namespace {

// A signed 32-bit decimal as a settings form may carry it: an optional sign and digits.
core::Result<int32_t> formInt32(std::string_view field, std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Wider than the result: the digits of -2147483648 exceed the 32-bit maximum until the sign is
  // applied.
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The digit test stops a second sign, which from_chars would accept: "--5" leaves "-5" after the
  // first is removed. Input too long for 64 bits fails through ec.
  bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
            ec == std::errc() && end == digits.data() + digits.size();
  if (ok) value = negative ? -value : value;
  if (!ok || value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return core::Error::New("invalid " + std::string(field) + ": " + std::string(text));
  return static_cast<int32_t>(value);
}

}  // namespace

// The request starts as a copy of the current settings, and the keys that the form carries are
// laid over it, so a form for one section leaves the others as they were. The steps cannot be
// swapped, or the copy would undo the input. A new text setting needs three places: the view, the
// copy below and a row in one of the tables. Secrets are not in the view and stay empty unless
// typed.
core::Result<api::UpdateNodeConfigRequest> nodeConfigUpdateFromForm(const nodeConfigView& c,
                                                                    const httpserver::Values& form) {
  api::UpdateNodeConfigRequest req;
  req.set_uplink(c.Uplink);
  req.set_nat_uplink(c.NATUplink);
  req.set_dhcp_dns_server(c.DNSServer);
  req.set_zfs_base(c.ZFSBase);
  req.set_bhyve_prefix(c.BhyvePrefix);
  req.set_iso_dir(c.ISODir);
  req.set_jail_prefix(c.JailPrefix);
  req.set_jail_mount_base(c.JailMountBase);
  req.set_reconcile_interval(c.ReconcileInterval);
  req.set_assumption_check_interval(c.AssumptionCheckInterval);
  req.set_assumption_heartbeat_interval(c.AssumptionHeartbeatInterval);
  req.set_assumption_stale_after(c.AssumptionStaleAfter);
  req.set_assumption_run_deadline(c.AssumptionRunDeadline);
  req.set_assumption_history_max_age(c.AssumptionHistoryMaxAge);
  req.set_assumption_history_limit(c.AssumptionHistoryLimit);
  req.set_bhyve_bootrom(c.BhyveBootROM);
  req.set_bhyve_bridge(c.BhyveBridge);
  req.set_disk_size_mb(c.DiskSizeMB);
  req.set_jail_disk_size_mb(c.JailDiskSizeMB);
  req.set_peer_keeperd_port(c.PeerKeeperdPort);
  req.set_peer_tls_hostname_map(c.PeerTLSHostnameMap);
  req.set_peer_tls_ca(c.PeerTLSCA);
  req.set_known_peer_addresses(c.KnownPeerAddresses);
  req.set_tls_cert(c.TLSCert);
  req.set_tls_key(c.TLSKey);
  req.set_pam_service(c.PAMService);
  req.set_cloudflare_token_file(c.CloudflareTokenFile);
  req.set_cloudflare_zone_id(c.CloudflareZoneID);
  req.set_cloudflare_tunnel_id(c.CloudflareTunnelID);
  req.set_cloudflare_tunnel_credentials_file(c.CloudflareTunnelCredentialsFile);
  req.set_origin_ca_token_file(c.OriginCATokenFile);
  req.set_origin_ca_directory(c.OriginCADirectory);
  req.set_origin_ca_renewal_check_interval(c.OriginCARenewalCheckInterval);
  req.set_acme_directory(c.AcmeDirectory);
  req.set_acme_account_key_file(c.AcmeAccountKeyFile);
  req.set_acme_directory_url(c.AcmeDirectoryURL);
  req.set_acme_email(c.AcmeEmail);
  req.set_pulsekite_interval(c.PulsekiteInterval);
  req.set_pulsekite_timeout(c.PulsekiteTimeout);
  req.set_pulsekite_badge_url(c.PulsekiteBadgeURL);
  using R = api::UpdateNodeConfigRequest;
  // Switches are restated through their mode, so one that was unset stays unset and is not sent as
  // false.
  setSwitch(req, &R::set_jail_enabled, &R::clear_jail_enabled, c.JailEnabledMode);
  setSwitch(req, &R::set_hast_enabled, &R::clear_hast_enabled, c.HASTEnabledMode);
  setSwitch(req, &R::set_peer_tls, &R::clear_peer_tls, c.PeerTLSMode);

  // The reason for a change belongs to this one save, so it comes from the form and not from the
  // view.
  req.set_change_origin(form.Get("change_origin"));
  req.set_change_rationale(std::string(core::TrimSpace(form.Get("change_rationale"))));
  req.set_change_evidence(std::string(core::TrimSpace(form.Get("change_evidence"))));

  // Texts taken as sent when the key is carried.
  const std::pair<const char*, std::string* (R::*)()> asSent[] = {
      {"uplink", &R::mutable_uplink},
      {"nat_uplink", &R::mutable_nat_uplink},
      {"dhcp_dns_server", &R::mutable_dhcp_dns_server},
      {"zfs_base", &R::mutable_zfs_base},
      {"bhyve_prefix", &R::mutable_bhyve_prefix},
      {"iso_dir", &R::mutable_iso_dir},
      {"jail_prefix", &R::mutable_jail_prefix},
      {"jail_mount_base", &R::mutable_jail_mount_base},
      {"reconcile_interval", &R::mutable_reconcile_interval},
      {"assumption_check_interval", &R::mutable_assumption_check_interval},
      {"assumption_heartbeat_interval", &R::mutable_assumption_heartbeat_interval},
      {"assumption_stale_after", &R::mutable_assumption_stale_after},
      {"assumption_run_deadline", &R::mutable_assumption_run_deadline},
      {"assumption_history_max_age", &R::mutable_assumption_history_max_age},
      {"bhyve_bootrom", &R::mutable_bhyve_bootrom},
      {"bhyve_bridge", &R::mutable_bhyve_bridge},
      {"peer_keeperd_port", &R::mutable_peer_keeperd_port},
      {"peer_tls_hostname_map", &R::mutable_peer_tls_hostname_map},
      {"peer_tls_ca", &R::mutable_peer_tls_ca},
      {"known_peer_addresses", &R::mutable_known_peer_addresses},
      {"peer_api_key", &R::mutable_peer_api_key},
      {"tallyd_token", &R::mutable_tallyd_token},
      {"tls_cert", &R::mutable_tls_cert},
      {"tls_key", &R::mutable_tls_key},
      {"pam_service", &R::mutable_pam_service},
      {"cloudflare_token_file", &R::mutable_cloudflare_token_file},
      {"cloudflare_zone_id", &R::mutable_cloudflare_zone_id},
      {"cloudflare_tunnel_id", &R::mutable_cloudflare_tunnel_id},
      {"cloudflare_tunnel_credentials_file", &R::mutable_cloudflare_tunnel_credentials_file},
      {"origin_ca_token_file", &R::mutable_origin_ca_token_file},
      {"origin_ca_directory", &R::mutable_origin_ca_directory},
      {"acme_directory", &R::mutable_acme_directory},
      {"acme_account_key_file", &R::mutable_acme_account_key_file},
      {"acme_directory_url", &R::mutable_acme_directory_url},
      {"acme_email", &R::mutable_acme_email},
  };
  // Presence of the key decides, not its content: an empty field that was sent empties the
  // setting, while a key that is absent keeps the copied value.
  for (const auto& [key, set] : asSent)
    if (form.Has(key)) *(req.*set)() = form.Get(key);
  // The heartbeat's texts lose surrounding blanks, as keeperd reads them trimmed.
  const std::pair<const char*, std::string* (R::*)()> trimmed[] = {
      {"pulsekite_endpoint", &R::mutable_pulsekite_endpoint},
      {"pulsekite_interval", &R::mutable_pulsekite_interval},
      {"pulsekite_timeout", &R::mutable_pulsekite_timeout},
      {"pulsekite_badge_url", &R::mutable_pulsekite_badge_url},
  };
  for (const auto& [key, set] : trimmed)
    if (form.Has(key)) *(req.*set)() = std::string(core::TrimSpace(form.Get(key)));

  // Overrides the mode copied above. Choosing "default" clears a switch that was set before, and
  // so does a word that switchFromMode does not know.
  if (form.Has("jail_enabled")) setSwitch(req, &R::set_jail_enabled, &R::clear_jail_enabled, form.Get("jail_enabled"));
  if (form.Has("hast_enabled")) setSwitch(req, &R::set_hast_enabled, &R::clear_hast_enabled, form.Get("hast_enabled"));
  if (form.Has("peer_tls")) setSwitch(req, &R::set_peer_tls, &R::clear_peer_tls, form.Get("peer_tls"));
  // Text other than "true" sends false.
  if (form.Has("pulsekite_enabled")) req.set_pulsekite_enabled(form.Get("pulsekite_enabled") == "true");

  // A number that does not read is refused rather than dropped: keeping the old value would report
  // the save as done while the typed value was lost. An empty field keeps the current value.
  if (auto text = form.Get("assumption_history_limit"); form.Has("assumption_history_limit") && !text.empty()) {
    auto n = formInt32("assumption_history_limit", text);
    // Returning the error drops the whole request, so a bad number does not lead to a partial
    // save.
    if (!n.ok()) return n.error();
    req.set_assumption_history_limit(*n);
  }
  // Sizes are unsigned 64-bit, which formInt32 cannot hold, so they go through formNumber with the
  // type's own maximum as the limit.
  const std::pair<const char*, void (R::*)(uint64_t)> sizes[] = {
      {"disk_size_mb", &R::set_disk_size_mb},
      {"jail_disk_size_mb", &R::set_jail_disk_size_mb},
  };
  for (const auto& [key, set] : sizes) {
    std::string text = form.Get(key);
    // An absent key and an empty field are alike here, unlike in the text tables: no number can be
    // read from "", so the copied size stays.
    if (!form.Has(key) || text.empty()) continue;
    auto n = formNumber(key, text, std::numeric_limits<uint64_t>::max());
    if (!n.ok()) return n.error();
    (req.*set)(*n);
  }

  // Removal has its own flag because the page knows just that a secret is set, not its value; an
  // empty field alone would not tell keeping from removing.
  req.set_clear_peer_api_key(form.Get("clear_peer_api_key") == "true");
  req.set_clear_tallyd_token(form.Get("clear_tallyd_token") == "true");
  req.set_clear_pulsekite_endpoint(form.Get("clear_pulsekite_endpoint") == "true");
  req.set_clear_pulsekite_badge_url(form.Get("clear_pulsekite_badge_url") == "true");
  return req;
}

// Works like nodeConfigUpdateFromForm, with the current view first and the form over it. No number
// is parsed here, so there is no input to refuse and the request is returned without an error
// case.
api::UpdateFrontendConfigRequest frontendConfigUpdateFromForm(const frontendConfigView& c,
                                                              const httpserver::Values& form) {
  using R = api::UpdateFrontendConfigRequest;
  R req;
  req.set_manager_addr(c.ManagerAddr);
  req.set_http_addr(c.HTTPAddr);
  req.set_manager_tls(c.ManagerTLS);
  req.set_manager_tls_ca(c.ManagerTLSCA);
  req.set_manager_tls_server_name(c.ManagerTLSServerName);
  req.set_tls_cert(c.TLSCert);
  req.set_tls_key(c.TLSKey);
  req.set_peer_tls_ca(c.PeerTLSCA);
  req.set_peer_hostname_suffix(c.PeerHostnameSuffix);
  req.set_peer_manager_port(c.PeerManagerPort);
  setSwitch(req, &R::set_peer_tls, &R::clear_peer_tls, c.PeerTLSMode);

  // The port is put on when the form sends the host. Without the key, the saved address stays
  // whole, even with another port; with a blank host the address is sent empty.
  if (form.Has("manager_host")) req.set_manager_addr(withFixedPort(form.Get("manager_host"), "17700"));
  if (form.Has("http_host")) req.set_http_addr(withFixedPort(form.Get("http_host"), "8080"));
  if (form.Has("manager_tls")) req.set_manager_tls(form.Get("manager_tls") == "true");
  // The manager_api_key row has no counterpart in the copy above, since the view holds a set flag
  // for it.
  const std::pair<const char*, std::string* (R::*)()> asSent[] = {
      {"manager_tls_ca", &R::mutable_manager_tls_ca},
      {"manager_tls_server_name", &R::mutable_manager_tls_server_name},
      {"tls_cert", &R::mutable_tls_cert},
      {"tls_key", &R::mutable_tls_key},
      {"peer_tls_ca", &R::mutable_peer_tls_ca},
      {"peer_hostname_suffix", &R::mutable_peer_hostname_suffix},
      {"peer_manager_port", &R::mutable_peer_manager_port},
      {"manager_api_key", &R::mutable_manager_api_key},
  };
  for (const auto& [key, set] : asSent)
    if (form.Has(key)) *(req.*set)() = form.Get(key);
  // Comes after the copied mode, so that the form's choice is the one that stands.
  if (form.Has("peer_tls")) setSwitch(req, &R::set_peer_tls, &R::clear_peer_tls, form.Get("peer_tls"));
  req.set_clear_manager_api_key(form.Get("clear_manager_api_key") == "true");
  return req;
}

// The same overlay for ferryd, which has neither peer settings nor an API key, so no switch or
// clear flag is needed.
api::UpdateFerrydConfigRequest ferrydConfigUpdateFromForm(const ferrydConfigView& c, const httpserver::Values& form) {
  using R = api::UpdateFerrydConfigRequest;
  R req;
  req.set_manager_addr(c.ManagerAddr);
  req.set_http_addr(c.HTTPAddr);
  req.set_manager_tls(c.ManagerTLS);
  req.set_manager_tls_ca(c.ManagerTLSCA);
  req.set_manager_tls_server_name(c.ManagerTLSServerName);
  req.set_tls_cert(c.TLSCert);
  req.set_tls_key(c.TLSKey);
  if (form.Has("manager_host")) req.set_manager_addr(withFixedPort(form.Get("manager_host"), "17700"));
  // This listener's port is 8081, where the front end's form uses 8080; the manager's port is the
  // same in both.
  if (form.Has("http_host")) req.set_http_addr(withFixedPort(form.Get("http_host"), "8081"));
  if (form.Has("manager_tls")) req.set_manager_tls(form.Get("manager_tls") == "true");
  const std::pair<const char*, std::string* (R::*)()> asSent[] = {
      {"manager_tls_ca", &R::mutable_manager_tls_ca},
      {"manager_tls_server_name", &R::mutable_manager_tls_server_name},
      {"tls_cert", &R::mutable_tls_cert},
      {"tls_key", &R::mutable_tls_key},
  };
  // As in the other forms, a key sent with an empty value empties the setting and an absent one
  // keeps it.
  for (const auto& [key, set] : asSent)
    if (form.Has(key)) *(req.*set)() = form.Get(key);
  return req;
}

}  // namespace varnel::frontend
