// "Why is this set?": one of keeperd's own settings with its saved value, the latest recorded
// change and whether its explanation still holds, the VMs and jails that depend on it, and its
// whole history; and the retrospective attestation that records an explanation for a value whose
// origin was never recorded, changing no setting.
#include <cstring>  // ctemplate's str_ref.h uses strlen without including it
#include <ctemplate/template_dictionary.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/machine.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {
namespace {

namespace pb = rpc::v1;
using json = nlohmann::json;
using namespace std::chrono_literals;

// These phrases are compared as well as shown: unsetWords and sameConfigValue match the two unset
// spellings exactly, so rewording one here changes which values count as equal. A redacted setting
// reads as kRedacted or kRecordedUnset when saved, while any other setting without a value reads
// as kSavedUnset.
constexpr char kRedacted[] = "(set; value redacted)";
constexpr char kRecordedUnset[] = "(unset)";
constexpr char kSavedUnset[] = "(unset; startup default or flag may apply)";

// Go's %v of a float64: the shortest digits that read back, in exponent form when the exponent is
// below -4 or at least 6 ("1e+06", "1.048576e+06", "123456.5").
std::string plainNumber(double v) {
  // to_chars writes "nan" and "inf" without an exponent, so these must be answered first.
  // Otherwise the search for 'e' below would find nothing and stoi would throw on the text.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string s(sci, res.ptr);
  size_t e = s.find('e');
  // stoi accepts the sign and leading zero that to_chars writes. For 1048576 the text is
  // "1.048576e+06", exp is 6 and the exponent form stays; for 1500 it is "1.5e+03", exp is 3 and
  // the fixed form below gives "1500".
  int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    std::string mantissa = s.substr(0, e);
    std::string digits = std::to_string(std::abs(exp));
    if (digits.size() < 2) digits = "0" + digits;
    return mantissa + "e" + (exp < 0 ? "-" : "+") + digits;
  }
  // Only zero and values with an exponent from -4 to 5 get here, so at most six digits stand
  // before the point and the buffer is ample.
  char fixed[400];
  auto f = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, f.ptr);
}

// Renders a JSON value as Go would print the decoded value, recursing into lists and objects.
// Strings lose their quotes at every depth: {"b":[1,"x"],"a":null} becomes "map[a:<nil> b:[1 x]]".
// Recorded and saved values both pass through here, so equal settings end up as equal text.
std::string plainValue(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "<nil>";
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Every JSON number reads as a double, as a decoder into plain values does.
      return plainNumber(v.get<double>());
    case json::value_t::array: {
      std::vector<std::string> parts;
      for (const auto& e : v) parts.push_back(plainValue(e));
      return "[" + core::Join(parts, " ") + "]";
    }
    case json::value_t::object: {
      std::vector<std::string> parts;
      for (const auto& [k, e] : v.items()) parts.push_back(k + ":" + plainValue(e));  // keys sorted by the map
      return "map[" + core::Join(parts, " ") + "]";
    }
    default:
      return v.dump();
  }
}

// The answer's scalar settings by field name, zero values left out (a set optional switch stays,
// false included). The lists (interfaces, history) are never a setting's value.
json answerAsObject(const pb::GetNodeConfigResponse& answer) {
  using google::protobuf::FieldDescriptor;
  json out = json::object();
  // Reflection walks whatever fields the message declares, so a new scalar setting is picked up
  // without a change here. The key is the protobuf field name, which is what
  // configValueFromResponse looks up.
  const auto* desc = answer.GetDescriptor();
  const auto* refl = answer.GetReflection();
  for (int i = 0; i < desc->field_count(); ++i) {
    const FieldDescriptor* f = desc->field(i);
    if (f->is_repeated() || f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // An optional field that was not sent has to be skipped before its value is read, since
    // reading it would yield the default and look like a real setting.
    if (f->has_presence() && !refl->HasField(answer, f)) continue;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string s = refl->GetString(answer, f);
        if (!s.empty()) out[f->name()] = s;
        break;
      }
      case FieldDescriptor::CPPTYPE_BOOL:
        // At this point an optional switch is known to be set, so its false is kept as a
        // deliberate choice. A plain bool cannot tell false from never set, so its false is
        // dropped.
        if (refl->GetBool(answer, f) || f->has_presence()) out[f->name()] = refl->GetBool(answer, f);
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        if (refl->GetInt32(answer, f) != 0) out[f->name()] = refl->GetInt32(answer, f);
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        if (refl->GetInt64(answer, f) != 0) out[f->name()] = refl->GetInt64(answer, f);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        if (refl->GetUInt32(answer, f) != 0) out[f->name()] = refl->GetUInt32(answer, f);
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        if (refl->GetUInt64(answer, f) != 0) out[f->name()] = refl->GetUInt64(answer, f);
        break;
      // Enum and floating-point fields land here and are left out, so a settings key naming one
      // would read as unset until a case is added.
      default:
        break;
    }
  }
  return out;
}

// Takes in both unset phrases and the empty string, because a history entry may hold any of these
// for a setting without a value.
bool unsetWords(std::string_view v) { return v == kRecordedUnset || v == kSavedUnset || v.empty(); }

// The recorded changes of key, values through the display rule, newest first.
std::vector<configChangeView> historyOf(const pb::GetNodeConfigResponse& answer, std::string_view key,
                                        machineTime now) {
  std::vector<configChangeView> out;
  // The view is built fresh for this call, so its entries can be rewritten and moved out without
  // touching the answer.
  for (auto& c : fromRPCNodeConfig(answer, "", now).ConfigChanges) {
    if (c.Field != key) continue;
    c.Previous = displayHistoryValue(c.Previous);
    c.Current = displayHistoryValue(c.Current);
    out.push_back(std::move(c));
  }
  // The order matters to the callers: the page handler takes front() as the latest change and
  // passes it to freshnessOf, and the history rows are shown in this same order.
  std::reverse(out.begin(), out.end());
  return out;
}

// Builds one paragraph out of the notes that apply, always in the order attestation, age, missing
// rationale, changed value. Several can apply at once, so these are separate tests and not a
// chain. value must already be in the shown form that configValueFromResponse returns, because the
// comparison is made on text.
std::string freshnessOf(const configChangeView& latest, const std::string& value) {
  std::string out;
  auto add = [&](std::string_view s) {
    // Trimming the joined text removes the leading space that the first note would otherwise get,
    // while later notes keep the single space between sentences.
    out = std::string(core::TrimSpace(out + " " + std::string(s)));
  };
  if (latest.Attested) {
    add("Retrospective attestation: the origin and rationale were recorded now from an operator's current "
        "understanding; the original change event and date remain unknown.");
  }
  if (latest.Stale) {
    add(latest.Evidence.empty()
            ? "Review recommended: the recorded rationale is more than one year old."
            : "Review recommended: the recorded rationale is more than one year old. Its evidence reference may also "
              "be stale; Varnel does not revalidate linked evidence.");
  }
  if (latest.MissingRationale) add("No rationale was recorded for this change.");
  // latest.Current has been through the display rule once already; once more changes nothing.
  if (!sameConfigValue(displayHistoryValue(latest.Current), value)) {
    add("The current value differs from the latest recorded value. It may have changed outside this history path.");
  }
  // The reassuring sentence is used only when none of the tests above added a note, so it can
  // never stand beside a warning.
  if (out.empty()) {
    out = "Recorded rationale is current by recorded value and age; linked evidence is not revalidated automatically.";
  }
  return out;
}

// Lists workloads for the six keys that can be traced to single VMs or jails. For other keys the
// list holds just inventory errors or the closing sentence, and the page relies on the table's
// Dependency text. The result is never empty.
std::vector<std::string> dependentsOf(std::string_view key, const std::string& localID, const std::vector<VMView>& vms,
                                      const std::string& vmError, const std::vector<JailView>& jails,
                                      const std::string& jailError) {
  std::vector<std::string> out;
  // The check for an empty localID keeps a Comb whose identity is unknown from matching Cells
  // whose node or replica field is empty too.
  auto here = [&](const std::string& node) { return !localID.empty() && node == localID; };
  // These two settings matter at both ends of a replicated pair, so a Cell counts when this Comb
  // is its owner or its replica. The branches below look at the owner alone.
  if (key == "zfs_base" || key == "hast_enabled") {
    for (const auto& v : vms)
      if (here(v.NodeID) || here(v.ReplicaNodeID)) out.push_back("VM " + v.ID);
    for (const auto& j : jails)
      if (here(j.NodeID) || here(j.ReplicaNodeID)) out.push_back("Jail " + j.ID);
  } else if (key == "bhyve_prefix") {
    for (const auto& v : vms)
      if (here(v.NodeID)) out.push_back("VM " + v.ID);
  } else if (key == "bhyve_bridge") {
    // A VM with a NetworkID uses its managed network and not the default bridge, so only VMs
    // without one depend on this setting.
    for (const auto& v : vms)
      if (here(v.NodeID) && v.NetworkID.empty()) out.push_back("VM " + v.ID + " (default flat bridge)");
  } else if (key == "jail_prefix" || key == "jail_mount_base") {
    for (const auto& j : jails)
      if (here(j.NodeID)) out.push_back("Jail " + j.ID);
  }
  // Failed inventories are reported for every key and come before the emptiness test. A list that
  // could not be read therefore makes out non-empty, and the page does not claim that there are no
  // dependents when it could not look.
  if (!vmError.empty()) out.push_back("VM dependency inventory unavailable: " + vmError);
  if (!jailError.empty()) out.push_back("Jail dependency inventory unavailable: " + jailError);
  if (out.empty()) out.push_back("No direct dependent VM or jail definition was identified from the current inventory.");
  return out;
}

}  // namespace

// Turns a recorded value into the text the page shows. Values recorded as JSON are unwrapped, so
// "em0" with its quotes becomes em0 and [1,2] becomes "[1 2]".
std::string displayHistoryValue(std::string_view recorded) {
  // The final false makes a parse failure return a discarded value instead of throwing. Text that
  // is not JSON, such as "(unset)" or an empty string, then passes through unchanged, which lets
  // unsetWords still recognise it.
  auto v = json::parse(recorded.begin(), recorded.end(), nullptr, false);
  if (v.is_discarded()) return std::string(recorded);
  return plainValue(v);
}

// Gives the saved value of one setting as display text. The redacted keys are answered before the
// general lookup, so their contents never reach the page; a new secret needs its own line here, or
// its field would be looked up and shown like any other.
std::string configValueFromResponse(const pb::GetNodeConfigResponse& answer, std::string_view key) {
  auto secret = [](bool set) { return std::string(set ? kRedacted : kRecordedUnset); };
  if (key == "pulsekite_endpoint") return secret(answer.pulsekite_endpoint_set());
  // The answer carries this URL itself and not a "set" flag, so only whether it is empty is passed
  // on.
  if (key == "pulsekite_badge_url") return secret(!answer.pulsekite_badge_url().empty());
  if (key == "peer_api_key") return secret(answer.peer_api_key_set());
  if (key == "tallyd_token") return secret(answer.tallyd_token_set());
  json object;
  try {
    // dump() throws on a string that is not valid UTF-8. The whole object is written at once, so
    // one such string makes every setting that is not redacted above read as unavailable, but the
    // page still loads.
    object = json::parse(answerAsObject(answer).dump());
  } catch (const std::exception&) {
    return "(unavailable)";
  }
  auto it = object.find(std::string(key));
  // answerAsObject leaves zero values out, so a saved 0 also ends here and reads as unset.
  // sameConfigValue makes up for this when it compares with the history.
  if (it == object.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) return kSavedUnset;
  return plainValue(*it);
}

// The arguments are not interchangeable: only an unset saved value gets the looser match. Recorded
// "0" or "(unset)" equals the saved unset phrase, while recorded "5" does not. For a redacted
// setting the saved text is one of two fixed phrases, so a match says nothing about the secret
// itself.
bool sameConfigValue(std::string_view recordedShown, std::string_view savedShown) {
  if (recordedShown == savedShown) return true;
  // An unset value reads "(unset)" in the history and the page's own words as saved; a zero the
  // answer leaves out reads unset as saved while the history may hold it as 0.
  if (savedShown == kSavedUnset) return unsetWords(recordedShown) || recordedShown == "0";
  return false;
}

// The table is the list of settings that this page and the attestation accept. Each Key serves as
// the form value, the name matched against history entries and, except for the redacted settings,
// the protobuf field name looked up in the answer, so a misspelt key shows as unset with no
// history. The row order is the order of the page's selector.
const std::vector<provenanceField>& provenanceFields() {
  // Built once on first use and const afterwards, so the pointers that findProvenanceField hands
  // out stay valid and requests can share the table without a lock.
  static const std::vector<provenanceField> table = {
      {"rpc_addr", "Keeperd bind address",
       "Keeperd gRPC clients and peer connections targeting this Comb. The new bind takes effect only after "
       "varnel_keeperd restarts - not from this UI (ADR-0142): use `service varnel_keeperd restart` or "
       "`/usr/local/sbin/varnelctl force-restart` on this Comb."},
      {"uplink", "Uplink",
       "VLAN-tagged managed networks and workloads using those networks. The network catalog is Colony-wide and does "
       "not identify which Comb physically hosts each network, so this dependency list is incomplete."},
      {"nat_uplink", "NAT uplink", "Self-hosted managed-network outbound NAT on this Comb."},
      {"dhcp_dns_server", "DHCP DNS server",
       "DHCP options advertised to clients on managed networks provisioned by this Comb."},
      {"zfs_base", "ZFS base", "VM and jail datasets under this Comb's managed storage scope."},
      {"bhyve_prefix", "Bhyve prefix", "VM resource names created by this Comb."},
      {"iso_dir", "ISO directory", "ISO and base-image files stored locally on this Comb."},
      {"jail_prefix", "Jail prefix", "Jail resource names created by this Comb."},
      {"jail_mount_base", "Jail mount base", "Jail root mount paths on this Comb."},
      {"reconcile_interval", "Reconcile interval", "All VM and jail reconciliation work performed by this Comb."},
      {"assumption_check_interval", "Assumption check interval", "The local automated assumption-check schedule."},
      {"assumption_heartbeat_interval", "Assumption heartbeat interval",
       "Periodic history refresh for unchanged assumption results."},
      {"assumption_stale_after", "Assumption stale after", "How long local assumption results remain current."},
      {"assumption_run_deadline", "Assumption run deadline", "Maximum runtime for each local assumption-check cycle."},
      {"assumption_history_limit", "Assumption history limit", "Retained history per local assumption check."},
      {"assumption_history_max_age", "Assumption history max age", "Maximum age of retained local assumption history."},
      {"bhyve_bootrom", "Bhyve boot ROM",
       "VMs provisioned by this Comb. This path affects future VM starts/provisioning; it does not rewrite an existing "
       "VM's firmware configuration."},
      {"bhyve_bridge", "Bhyve bridge",
       "VMs owned by this Comb that use the default flat bridge. Network-attached VMs select their managed network "
       "instead."},
      {"disk_size_mb", "Default VM disk size",
       "New VMs provisioned by this Comb only; changing it does not resize existing disks."},
      {"jail_disk_size_mb", "Default jail disk size", "New replicated jail roots provisioned by this Comb only."},
      {"hast_enabled", "HAST support", "VMs and jails for which this Comb is the owner or configured replica."},
      {"peer_tls", "Peer TLS", "Keeperd-to-keeperd peer connections involving this Comb."},
      {"peer_keeperd_port", "Peer keeperd port", "Keeperd peer connections targeting this Comb."},
      {"peer_tls_hostname_map", "Peer TLS hostname map",
       "TLS hostname verification for peer keeperd addresses on this Comb."},
      {"peer_tls_ca", "Peer TLS CA", "TLS trust when this Comb dials peer keeperd endpoints."},
      {"known_peer_addresses", "Known peer addresses", "Join-flow target validation and forwarding from this Comb."},
      {"tls_cert", "Keeperd certificate path", "External TLS clients connecting to keeperd on this Comb."},
      {"tls_key", "Keeperd key path",
       "External TLS clients connecting to keeperd on this Comb. The key contents are never shown or recorded."},
      {"pam_service", "PAM service", "Frontend logins served by this Comb."},
      {"cloudflare_token_file", "Cloudflare token file path",
       "Cloudflare DNS changes for exposed Cells on this Comb. The token itself is never stored in provenance "
       "history."},
      {"cloudflare_zone_id", "Cloudflare zone ID", "DNS records created for exposed Cells on this Comb."},
      {"cloudflare_tunnel_id", "Cloudflare tunnel ID", "Public traffic for Cells exposed through this Comb's tunnel."},
      {"cloudflare_tunnel_credentials_file", "Cloudflare tunnel credentials path",
       "cloudflared connections for exposed Cells on this Comb."},
      {"origin_ca_token_file", "Origin CA token file path",
       "Explicit Cloudflare Origin CA issuance and renewal on this Comb."},
      {"origin_ca_directory", "Origin CA certificate directory",
       "Locally issued Cloudflare Origin CA certificates on this Comb."},
      {"origin_ca_renewal_check_interval", "Origin CA renewal interval",
       "Automatic Origin CA renewal checks on this Comb."},
      {"acme_directory", "Let's Encrypt certificate directory", "Locally issued Let's Encrypt certificates on this Comb."},
      {"acme_account_key_file", "Let's Encrypt account key path",
       "This Comb's own ACME account registration. The key contents are never shown or recorded."},
      {"acme_directory_url", "Let's Encrypt ACME directory URL",
       "Which ACME server this Comb issues Let's Encrypt certificates from."},
      {"acme_email", "Let's Encrypt contact email", "The contact address this Comb registers its ACME account with."},
      {"peer_api_key", "Peer API key",
       "Authenticated peer keeperd requests. Current and historical secret values are redacted."},
      {"tallyd_token", "Tallyd token",
       "keeperd authentication to this Comb's local tallyd socket. Current and historical secret values are "
       "redacted."},
      {"pulsekite_endpoint", "Pulsekite ping URL",
       "The write-only heartbeat URL for this Comb. A UUID or slug ping URL is a credential, and current and "
       "historical values are redacted."},
      {"pulsekite_badge_url", "Pulsekite badge URL",
       "The public, read-only status badge displayed for this Comb. The URL's check token is redacted from "
       "configuration history and backups."},
  };
  return table;
}

// Both handlers use this as their check on the requested name, and nullptr means the name is not
// in the table. The comparison is exact, including case.
const provenanceField* findProvenanceField(std::string_view key) {
  for (const auto& f : provenanceFields())
    if (key == f.Key) return &f;
  return nullptr;
}

// Reads the configuration once and derives the value, history and freshness from that single
// answer, so they cannot disagree because of a change between calls. Without the configuration
// there is nothing to explain, so those failures end the request with 502, whereas a failed VM or
// jail list only becomes a line among the dependents.
void Server::handleConfigProvenancePage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!deps_.client) return httpserver::WriteText(w, 502, "keeperd client is not configured");
  auto answer = deps_.client->GetNodeConfig(r.Context(), pb::GetNodeConfigRequest());
  if (!answer.ok()) return httpserver::WriteText(w, 502, answer.error().message());
  if (!answer->error().empty()) return httpserver::WriteText(w, 502, answer->error());

  std::string key = r.Query().Get("field");
  // A link without a field still opens a useful page; only a name that is given and not in the
  // table gets the 404.
  if (key.empty()) key = "uplink";
  const provenanceField* field = findProvenanceField(key);
  if (field == nullptr) return httpserver::WriteText(w, 404, "404 page not found");

  const auto now = std::chrono::system_clock::now();
  const std::string value = configValueFromResponse(*answer, key);
  auto history = historyOf(*answer, key, now);
  // This flag guards both uses of history.front(), here and in the KNOWN section, which would be
  // undefined on an empty list.
  const bool unknown = history.empty();
  std::string freshness =
      unknown ? "No provenance event was recorded. This value predates this feature or was set outside the tracked "
                "Machine settings path; its origin cannot be inferred."
              : freshnessOf(history.front(), value);

  const std::string localID = currentLocalNodeID(r.Context());
  auto [vms, vmError] = currentVMs(r.Context(), "id", "asc");
  auto [jails, jailError] = currentJails(r.Context());
  auto dependents = dependentsOf(key, localID, vms, vmError, jails, jailError);

  pageData data;
  data.ActivePage = "machine";
  data.Path = r.Path();
  data.Header = pageHeader("Why is this set?",
                           "Keeperd Machine settings: recorded origins, rationale, evidence, and known dependents.");
  withAuthFields(r, data);
  // The lambda borrows this handler's locals by reference, so it may run only while the handler is
  // still active, as it is during the render call below. Keeping data for later use would leave it
  // with dangling references.
  data.Fill = [&](ctemplate::TemplateDictionary* d) {
    d->SetValue("FIELD", field->Key);
    d->SetValue("LABEL", field->Label);
    d->SetValue("DEPENDENCY", field->Dependency);
    d->SetValue("VALUE", value);
    d->SetValue("FRESHNESS", freshness);
    for (const auto& f : provenanceFields()) {
      auto* o = d->AddSectionDictionary("OPTION");
      o->SetValue("OPTION_FIELD", f.Key);
      o->SetValue("OPTION_LABEL", f.Label);
      // key has been found in the table by now, so exactly one option matches unless the table
      // repeats a key.
      if (f.Key == key) o->ShowSection("SELECTED");
    }
    if (unknown) {
      d->ShowSection("UNKNOWN");
    } else {
      const auto& latest = history.front();
      auto* k = d->AddSectionDictionary("KNOWN");
      k->SetValue("ORIGIN", latest.Origin);
      if (!latest.ChangedAt.empty()) k->SetValueAndShowSection("CHANGED_AT", latest.ChangedAt, "HAS_CHANGED_AT");
      if (!latest.Rationale.empty()) k->SetValueAndShowSection("RATIONALE", latest.Rationale, "HAS_RATIONALE");
      else k->ShowSection("NO_RATIONALE");
      if (!latest.Evidence.empty()) k->SetValueAndShowSection("EVIDENCE", latest.Evidence, "HAS_EVIDENCE");
      else k->ShowSection("NO_EVIDENCE");
    }
    // Each call adds another DEPENDENTS section with its own line, so the template repeats it once
    // per entry. dependentsOf always returns at least one line, so this part of the page is never
    // blank.
    for (const auto& line : dependents) d->SetValueAndShowSection("DEPENDENT", line, "DEPENDENTS");
    for (const auto& c : history) {
      auto* row = d->AddSectionDictionary("CHANGE");
      row->SetValue("CHANGED_AT", c.ChangedAt);
      if (c.Stale) row->ShowSection("STALE");
      row->SetValue("ORIGIN", c.Origin);
      if (c.Attested) row->ShowSection("ATTESTED");
      row->SetValue("PREVIOUS", c.Previous);
      row->SetValue("CURRENT", c.Current);
      if (!c.Rationale.empty()) row->SetValueAndShowSection("RATIONALE", c.Rationale, "HAS_RATIONALE");
      else row->ShowSection("NO_RATIONALE");
      if (!c.Evidence.empty()) row->SetValueAndShowSection("EVIDENCE", c.Evidence, "HAS_EVIDENCE");
      else row->ShowSection("NO_EVIDENCE");
    }
    if (history.empty()) d->ShowSection("NO_HISTORY");
  };
  render(w, "machine/config_provenance_page.tpl", data);
}

// Checks the form before it looks for the client, so a bad request gets its 400 even when keeperd
// is not configured. A refusal by keeperd is reported as 400 too, since the request reached it,
// and 502 is kept for a missing client or a failed call.
void Server::handleConfigProvenanceAttest(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto err = r.ParseForm()) return httpserver::WriteText(w, 400, "invalid form: " + err.message());
  const std::string key = r.FormValue("field");
  if (findProvenanceField(key) == nullptr) return httpserver::WriteText(w, 400, "unknown configuration field");
  const std::string origin = r.FormValue("change_origin");
  // Trimming comes before the emptiness test, so a rationale made only of spaces is refused as
  // well.
  const std::string rationale(core::TrimSpace(r.FormValue("change_rationale")));
  const std::string evidence(core::TrimSpace(r.FormValue("change_evidence")));
  if (rationale.empty()) return httpserver::WriteText(w, 400, "rationale is required for a retrospective attestation");
  if (!deps_.client) return httpserver::WriteText(w, 502, "keeperd client is not configured");
  // Only the annotated key and the three explanation fields are filled in. No setting is put into
  // the request, which is what keeps this an annotation; adding one here would turn it into an
  // update.
  pb::UpdateNodeConfigRequest req;
  req.set_annotate_field(key);
  req.set_change_origin(origin);
  req.set_change_rationale(rationale);
  req.set_change_evidence(evidence);
  auto answer = deps_.client->UpdateNodeConfig(r.Context(), req);
  if (!answer.ok()) return httpserver::WriteText(w, 502, answer.error().message());
  if (!answer->error().empty()) return httpserver::WriteText(w, 400, answer->error());
  // A 303 makes the browser fetch the page with GET, so reloading it does not send the attestation
  // a second time. The key goes along so that the same setting is shown with its new entry.
  httpserver::Redirect(w, "/machine/why-is-this-set?field=" + httpserver::QueryEscape(key), 303);
}

}  // namespace varnel::frontend
