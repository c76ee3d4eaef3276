// The settings panels' dictionaries.
#include "internal/frontend/settings_fill.h"

#include <ctemplate/template_dictionary.h>

#include "internal/frontend/workloads.h"

namespace varnel::frontend {

// Turns a bare panel name into a relative template path, so "config_change_fields" becomes
// "settings/config_change_fields.tpl". ctemplate looks relative names up under its template root.
std::string settingsPanelFile(const std::string& panel) { return "settings/" + panel + ".tpl"; }

// Joins the failure of an action with that of the reload after it, so neither hides the other.
// "bad port" and "timeout" give "bad port; additionally failed to refresh: timeout"; if only one
// is set it comes back unchanged, and two empty texts give "", which the panels take as no error.
std::string withSettingsRefreshError(const std::string& actionError, const std::string& refreshError) {
  if (refreshError.empty()) return actionError;
  if (actionError.empty()) return refreshError;
  return actionError + "; additionally failed to refresh: " + refreshError;
}

namespace {

using Dict = ctemplate::TemplateDictionary;

// The state shared by most panels: either the ERROR value or the NO_ERROR section, and exactly one
// of ADMIN and READONLY. ctemplate keeps a section hidden until it is shown, so each case has to
// be switched on here.
void fillFrame(Dict* d, const std::string& error, bool canAdmin) {
  if (error.empty()) {
    d->ShowSection("NO_ERROR");
  } else {
    d->SetValue("ERROR", error);
  }
  d->ShowSection(canAdmin ? "ADMIN" : "READONLY");
}

// A value with the sections NAME_SET or NAME_UNSET, so a template can word an unset setting.
void setText(Dict* d, const std::string& name, const std::string& value) {
  d->SetValue(name, value);
  // Exactly one of the pair is shown: UPLINK with "em0" shows UPLINK_SET, with "" it shows
  // UPLINK_UNSET.
  d->ShowSection(name + (value.empty() ? "_UNSET" : "_SET"));
}

// A number that the forms show blank while it is 0 (the default).
template <class N>
void setNumber(Dict* d, const std::string& name, N value) {
  // Zero goes in as the empty text, so it also picks the _UNSET section: 0 for DISK_SIZE_MB gives
  // a blank and DISK_SIZE_MB_UNSET, 20480 gives "20480" and DISK_SIZE_MB_SET.
  setText(d, name, value == 0 ? std::string() : std::to_string(value));
}

// Like setText but without a value. It serves settings of which the view knows only whether they
// are set, such as keys and tokens.
void setFlag(Dict* d, const std::string& name, bool set) { d->ShowSection(name + (set ? "_SET" : "_UNSET")); }

// Binds the include marker CONFIG_CHANGE_FIELDS to its template. ctemplate expands an include only
// when a dictionary with a file name was added for it, so a panel that skips this call loses those
// fields without an error.
void addChangeFields(Dict* d) { d->AddIncludeDictionary("CONFIG_CHANGE_FIELDS")->SetFilename(settingsPanelFile("config_change_fields")); }

// Adds one HOST_OPTION per suggestion in the view's order. Sorting and removing repeats is left to
// whoever builds the view.
void addHostOptions(Dict* d, const nodeConfigView& nc) {
  for (const auto& h : nc.HostOptions) d->AddSectionDictionary("HOST_OPTION")->SetValue("VALUE", h);
}

// The section name is a parameter because the uplink and the NAT uplink selects share this code.
// SELECTED is shown on the option's own dictionary, so it marks that option and not its
// neighbours.
void addInterfaceOptions(Dict* d, const char* section, const std::vector<networkInterfaceOption>& options) {
  for (const auto& o : options) {
    auto* s = d->AddSectionDictionary(section);
    s->SetValue("NAME", o.Name);
    s->SetValue("LABEL", o.Label);
    if (o.Selected) s->ShowSection("SELECTED");
  }
}

}  // namespace

// Fills the panel in three parts: the plain texts from a table, then numbers, flags and selects,
// and last the rows of the write-once paths. ctemplate prints an unknown variable as nothing, so a
// name that differs between here and the template shows up as a blank field, not as a failure.
void fillNodeConfigPanel(Dict* d, const nodeConfigView& nc, const std::string& error, bool canAdmin) {
  fillFrame(d, error, canAdmin);
  addChangeFields(d);
  // Each row goes through setText below and so yields a value and a _SET or _UNSET section. The
  // table holds pointers into nc, which avoids copying the texts and is sound because it is used
  // only within this call.
  const std::pair<const char*, const std::string*> texts[] = {
      {"RPC_ADDR", &nc.RPCAddr},
      {"PULSEKITE_INTERVAL", &nc.PulsekiteInterval},
      {"PULSEKITE_TIMEOUT", &nc.PulsekiteTimeout},
      {"PULSEKITE_BADGE_URL", &nc.PulsekiteBadgeURL},
      {"UPLINK", &nc.Uplink},
      {"NAT_UPLINK", &nc.NATUplink},
      {"DNS_SERVER", &nc.DNSServer},
      {"JAIL_ENABLED_MODE", &nc.JailEnabledMode},
      {"JAIL_ENABLED_STATUS", &nc.JailEnabledStatus},
      {"INTERFACE_INVENTORY_ERROR", &nc.InterfaceInventoryError},
      {"ZFS_BASE", &nc.ZFSBase},
      {"BHYVE_PREFIX", &nc.BhyvePrefix},
      {"ISO_DIR", &nc.ISODir},
      {"JAIL_PREFIX", &nc.JailPrefix},
      {"JAIL_MOUNT_BASE", &nc.JailMountBase},
      {"RECONCILE_INTERVAL", &nc.ReconcileInterval},
      {"ASSUMPTION_CHECK_INTERVAL", &nc.AssumptionCheckInterval},
      {"ASSUMPTION_HEARTBEAT_INTERVAL", &nc.AssumptionHeartbeatInterval},
      {"ASSUMPTION_STALE_AFTER", &nc.AssumptionStaleAfter},
      {"ASSUMPTION_RUN_DEADLINE", &nc.AssumptionRunDeadline},
      {"ASSUMPTION_HISTORY_MAX_AGE", &nc.AssumptionHistoryMaxAge},
      {"BHYVE_BOOTROM", &nc.BhyveBootROM},
      {"BHYVE_BRIDGE", &nc.BhyveBridge},
      {"HAST_ENABLED_STATUS", &nc.HASTEnabledStatus},
      {"PEER_TLS_STATUS", &nc.PeerTLSStatus},
      {"PEER_KEEPERD_PORT", &nc.PeerKeeperdPort},
      {"PEER_TLS_HOSTNAME_MAP", &nc.PeerTLSHostnameMap},
      {"PEER_TLS_CA", &nc.PeerTLSCA},
      {"KNOWN_PEER_ADDRESSES", &nc.KnownPeerAddresses},
      {"TLS_CERT", &nc.TLSCert},
      {"TLS_KEY", &nc.TLSKey},
      {"PAM_SERVICE", &nc.PAMService},
      {"CLOUDFLARE_TOKEN_FILE", &nc.CloudflareTokenFile},
      {"CLOUDFLARE_ZONE_ID", &nc.CloudflareZoneID},
      {"CLOUDFLARE_TUNNEL_ID", &nc.CloudflareTunnelID},
      {"CLOUDFLARE_TUNNEL_CREDENTIALS_FILE", &nc.CloudflareTunnelCredentialsFile},
      {"ORIGIN_CA_TOKEN_FILE", &nc.OriginCATokenFile},
      {"ORIGIN_CA_DIRECTORY", &nc.OriginCADirectory},
      {"ACME_DIRECTORY", &nc.AcmeDirectory},
      {"ACME_ACCOUNT_KEY_FILE", &nc.AcmeAccountKeyFile},
      {"ACME_DIRECTORY_URL", &nc.AcmeDirectoryURL},
      {"ACME_EMAIL", &nc.AcmeEmail},
  };
  for (const auto& [name, value] : texts) setText(d, name, *value);
  setNumber(d, "ASSUMPTION_HISTORY_LIMIT", nc.AssumptionHistoryLimit);
  setNumber(d, "DISK_SIZE_MB", nc.DiskSizeMB);
  d->ShowSection(nc.PulsekiteEnabled ? "PULSEKITE_ENABLED" : "PULSEKITE_DISABLED");
  setFlag(d, "PULSEKITE_ENDPOINT", nc.PulsekiteEndpointSet);
  setFlag(d, "PEER_API_KEY", nc.PeerAPIKeySet);
  setFlag(d, "TALLYD_TOKEN", nc.TallydTokenSet);
  // The switches' select options: the mode words are a fixed set, so they can name sections.
  d->ShowSection("JAIL_MODE_" + nc.JailEnabledMode);
  // The mode word stays in lower case and section names are case-sensitive, so "disabled" shows
  // HAST_MODE_disabled. A new mode word needs a matching section in the template, or no option is
  // marked.
  d->ShowSection("HAST_MODE_" + nc.HASTEnabledMode);
  d->ShowSection("PEER_TLS_MODE_" + nc.PeerTLSMode);
  if (nc.PeerTLSMode != "default") d->ShowSection("PEER_TLS_EXPLICIT");
  if (!nc.InterfaceInventoryError.empty()) d->ShowSection("INVENTORY_ERROR");
  addInterfaceOptions(d, "UPLINK_OPTION", nc.UplinkOptions);
  addInterfaceOptions(d, "NAT_UPLINK_OPTION", nc.NATUplinkOptions);
  addHostOptions(d, nc);
  // An unset NAT uplink falls back to the uplink: "em0" alone gives "self-hosted NAT via em0", and
  // with NAT uplink "em1" it gives "via em1". Without an uplink the text is "(no uplink)", even
  // when a NAT uplink is set.
  d->SetValue("EGRESS", nc.Uplink.empty() ? "(no uplink)"
                                          : "self-hosted NAT via " + (nc.NATUplink.empty() ? nc.Uplink : nc.NATUplink));

  // The write-once paths: an input only for an unset one, a button only while one is unset.
  const std::tuple<const char*, const char*, const std::string*> scope[] = {
      {"zfs_base", "ZFS base", &nc.ZFSBase},
      {"bhyve_prefix", "Bhyve prefix", &nc.BhyvePrefix},
      {"iso_dir", "ISO directory", &nc.ISODir},
      {"jail_prefix", "Jail prefix", &nc.JailPrefix},
      {"jail_mount_base", "Jail mount base", &nc.JailMountBase},
  };
  bool someUnset = false;
  // SET and UNSET belong to the single row, while someUnset gathers over all rows. With four paths
  // set and one empty, four rows show SET, one shows UNSET, and the panel shows SOME_UNSET.
  for (const auto& [key, label, value] : scope) {
    auto* row = d->AddSectionDictionary("SCOPE_ROW");
    row->SetValue("KEY", key);
    row->SetValue("LABEL", label);
    row->SetValue("VALUE", *value);
    row->ShowSection(value->empty() ? "UNSET" : "SET");
    someUnset = someUnset || value->empty();
  }
  d->ShowSection(someUnset ? "SOME_UNSET" : "ALL_SET");
}

// Shows keeperd's address beside those of the other daemons. Theirs go through setText, so a view
// left empty is worded as unset instead of leaving a gap.
void fillKeeperdBindPanel(Dict* d, const nodeConfigView& nc, const frontendConfigView& fe, const ferrydConfigView& fy,
                          const tallydConfigView& td, const std::string& error, const std::string& notice,
                          bool canAdmin) {
  fillFrame(d, error, canAdmin);
  addChangeFields(d);
  if (!notice.empty()) d->SetValueAndShowSection("SUCCESS_TEXT", notice, "SUCCESS");
  d->SetValue("RPC_ADDR", nc.RPCAddr);
  d->SetValue("RPC_HOST", hostOnly(nc.RPCAddr));
  addHostOptions(d, nc);
  setText(d, "FRONTEND_HTTP_ADDR", fe.HTTPAddr);
  setText(d, "FERRYD_HTTP_ADDR", fy.HTTPAddr);
  setText(d, "RAFT_BIND", td.RaftBind);
}

namespace {

// The fields that the front end's and ferryd's panels have in common. The arguments are mostly
// neighbouring strings, so the compiler does not notice two of them swapped; keep the order ca,
// serverName, cert, key at both calls.
void fillManagerFields(Dict* d, const std::string& managerAddr, const std::string& httpAddr, bool managerTLS,
                       const std::string& ca, const std::string& serverName, const std::string& cert,
                       const std::string& key) {
  d->SetValue("MANAGER_ADDR", managerAddr);
  d->SetValue("MANAGER_HOST", hostOnly(managerAddr));
  d->SetValue("HTTP_ADDR", httpAddr);
  d->SetValue("HTTP_HOST", hostOnly(httpAddr));
  if (managerTLS) d->ShowSection("MANAGER_TLS");
  d->SetValue("MANAGER_TLS_CA", ca);
  d->SetValue("MANAGER_TLS_SERVER_NAME", serverName);
  d->SetValue("TLS_CERT", cert);
  d->SetValue("TLS_KEY", key);
}

}  // namespace

// Adds the peer settings and the key state to the shared manager fields. nc is needed only for the
// host suggestions, which live in keeperd's view.
void fillFrontendConfigPanel(Dict* d, const frontendConfigView& fe, const nodeConfigView& nc, const std::string& error,
                             bool canAdmin) {
  fillFrame(d, error, canAdmin);
  fillManagerFields(d, fe.ManagerAddr, fe.HTTPAddr, fe.ManagerTLS, fe.ManagerTLSCA, fe.ManagerTLSServerName,
                    fe.TLSCert, fe.TLSKey);
  // An unreadable file gives no mode word; its select then starts at "default".
  d->ShowSection("PEER_TLS_MODE_" + (fe.PeerTLSMode.empty() ? std::string("default") : fe.PeerTLSMode));
  d->SetValue("PEER_TLS_CA", fe.PeerTLSCA);
  d->SetValue("PEER_HOSTNAME_SUFFIX", fe.PeerHostnameSuffix);
  d->SetValue("PEER_MANAGER_PORT", fe.PeerManagerPort);
  d->ShowSection(fe.ManagerAPIKeySet ? "KEY_SET" : "KEY_UNSET");
  addHostOptions(d, nc);
}

// Uses the same manager fields as the front end's panel, so a change in fillManagerFields reaches
// both templates.
void fillFerrydConfigPanel(Dict* d, const ferrydConfigView& fy, const nodeConfigView& nc, const std::string& error,
                           bool canAdmin) {
  fillFrame(d, error, canAdmin);
  fillManagerFields(d, fy.ManagerAddr, fy.HTTPAddr, fy.ManagerTLS, fy.ManagerTLSCA, fy.ManagerTLSServerName,
                    fy.TLSCert, fy.TLSKey);
  addHostOptions(d, nc);
}

// The panel carries two separate outcomes: formError goes into the common frame, while voterError
// and voterOK have sections of their own. A voter failure therefore leaves NO_ERROR shown when
// formError is empty.
void fillTallydConfigPanel(Dict* d, const tallydConfigView& td, const std::string& formError,
                           const std::string& voterError, const std::string& voterOK, bool canAdmin) {
  fillFrame(d, formError, canAdmin);
  // SetValueAndShowSection puts the value into the section's own dictionary, so the template can
  // read LOOPBACK_WARNING only inside LOOPBACK.
  if (!td.LoopbackWarning.empty()) d->SetValueAndShowSection("LOOPBACK_WARNING", td.LoopbackWarning, "LOOPBACK");
  d->SetValue("DATA_DIR", td.DataDir);
  d->SetValue("SOCKET", td.Socket);
  d->SetValue("RAFT_BIND", td.RaftBind);
  setText(d, "RAFT_TLS_CERT", td.RaftTLSCert);
  setText(d, "RAFT_TLS_KEY", td.RaftTLSKey);
  setText(d, "RAFT_TLS_CA", td.RaftTLSCA);
  d->ShowSection(td.InternalTokenSet ? "TOKEN_SET" : "TOKEN_UNSET");
  d->ShowSection(td.SingleNode ? "SINGLE_NODE" : "NOT_SINGLE_NODE");
  if (!voterError.empty()) d->SetValueAndShowSection("VOTER_ERROR_TEXT", voterError, "VOTER_ERROR");
  if (!voterOK.empty()) d->SetValueAndShowSection("VOTER_OK_TEXT", voterOK, "VOTER_OK");
}

// Does not use fillFrame: here ERROR is a section around ERROR_TEXT, not a value, and a reader
// without admin rights gets no READONLY section. The Origin CA and the ACME settings are both
// filled, whichever inventory certs holds.
void fillCertificatePanel(Dict* d, const nodeConfigView& nc, const std::vector<originCertificateView>& certs,
                          const std::string& error, const std::string& notice, bool canAdmin) {
  if (!error.empty()) d->SetValueAndShowSection("ERROR_TEXT", error, "ERROR");
  if (!notice.empty()) d->SetValueAndShowSection("OK_TEXT", notice, "OK");
  if (canAdmin) d->ShowSection("ADMIN");
  addChangeFields(d);
  d->SetValue("ORIGIN_CA_TOKEN_FILE", nc.OriginCATokenFile);
  d->SetValue("ORIGIN_CA_DIRECTORY", nc.OriginCADirectory);
  d->SetValue("ACME_DIRECTORY", nc.AcmeDirectory);
  d->SetValue("ACME_ACCOUNT_KEY_FILE", nc.AcmeAccountKeyFile);
  d->SetValue("ACME_DIRECTORY_URL", nc.AcmeDirectoryURL);
  d->SetValue("ACME_EMAIL", nc.AcmeEmail);
  for (const auto& c : certs) {
    auto* row = d->AddSectionDictionary("CERT");
    row->SetValue("NAME", c.Name);
    row->SetValue("SERVICE", c.Service);
    row->SetValue("HOSTNAMES", c.Hostnames);
    row->SetValue("EXPIRES_AT", c.ExpiresAt);
    row->SetValue("EXPIRY", c.Expiry);
    // Any word other than "expired" and "soon" gets the last text. The 30 days are wording only;
    // the choice of "soon" is made when the view is built, so both have to change together.
    row->SetValue("EXPIRY_TIP", c.Expiry == "expired" ? "This certificate has already expired."
                                : c.Expiry == "soon"  ? "Expires within 30 days."
                                                      : "Not due for renewal yet.");
    row->ShowSection(c.AutoRenew ? "AUTO_RENEW" : "NO_AUTO_RENEW");
  }
  if (certs.empty()) d->ShowSection("EMPTY");
}

// Builds one row per service in the given order, with the restart controls depending on both the
// service and the reader.
void fillNodeServicesPanel(Dict* d, const std::vector<nodeServiceView>& services, const std::string& error,
                           const std::string& notice, bool canAdmin) {
  fillFrame(d, error, canAdmin);
  if (!notice.empty()) d->SetValueAndShowSection("SUCCESS_TEXT", notice, "SUCCESS");
  for (const auto& s : services) {
    auto* row = d->AddSectionDictionary("SERVICE");
    row->SetValue("NAME", s.Name);
    row->SetValue("NAME_PATH", pathSegment(s.Name));
    // Any status other than these two exact words, the empty one included, counts as UNKNOWN.
    row->ShowSection(s.Status == "running" ? "RUNNING" : s.Status == "stopped" ? "STOPPED" : "UNKNOWN");
    row->ShowSection(s.Enabled ? "ENABLED" : "DISABLED");
    row->SetValue("DETAIL", s.Detail);
    // A row offers at most one control: RESTART normally, or FORCED with the guardrail's reason
    // when the guardrail blocks. Readers without admin rights and services that cannot be
    // restarted get neither.
    if (s.Restartable && canAdmin) {
      if (s.GuardrailBlocked) {
        row->SetValueAndShowSection("GUARDRAIL_DETAIL", s.GuardrailDetail, "FORCED");
      } else {
        row->ShowSection("RESTART");
      }
    }
  }
  // An empty list next to an error shows EMPTY_FAILED, so a failed read is not presented as a Comb
  // without services.
  if (services.empty()) d->ShowSection(error.empty() ? "EMPTY" : "EMPTY_FAILED");
}

// Lists the firewall state of each VM. There is no canAdmin argument: fillFrame gets true, so
// ADMIN is shown on each call.
void fillMachineVMsPanel(Dict* d, const std::vector<VMView>& vms, const std::string& error) {
  fillFrame(d, error, true);
  for (const auto& vm : vms) {
    auto* row = d->AddSectionDictionary("VM");
    row->SetValue("ID", vm.ID);
    row->SetValue("ID_PATH", pathSegment(vm.ID));
    row->SetValue("NAME", vm.Name);
    row->ShowSection(vm.FirewallPaused ? "PAUSED" : "ENFORCED");
  }
  // Separates "no VMs" from "the list could not be read", as the services panel does.
  if (vms.empty()) d->ShowSection(error.empty() ? "EMPTY" : "EMPTY_FAILED");
}

// Passes on only the outcome of an action; the panel gets no quota figures from here. ADMIN is
// shown on each call, and error and success are independent of each other.
void fillQuotaPanel(Dict* d, const std::string& error, const std::string& success) {
  fillFrame(d, error, true);
  if (!success.empty()) d->SetValueAndShowSection("SUCCESS_TEXT", success, "SUCCESS");
}

}  // namespace varnel::frontend
