/*
 * Decides whether a configuration record may be saved, by checking its members one after another
 * and returning the first refusal. validate drives the work and hands values to small checkers for
 * names, paths, spans, address lists and ports; an empty member generally means unset and passes.
 * The two Pulsekite URLs go through ParseURL, which splits the text into parts that the checkers
 * then compare with the allowed shapes. Nothing here keeps state or changes the record, so the
 * functions take no lock.
 */
#include "internal/nodeconfig/validate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <string>
#include <utility>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/commonconfig/configfile.h"
#include "internal/core/text.h"

namespace varnel::nodeconfig {

namespace {

using core::Error;
using core::Quote;

Error Refuse(std::string text) { return Error::New("nodeconfig: " + text); }

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An empty string passes, since no character fails. Callers that need at least one character test
// for that themselves, as parsePort does; validateDatasetOrPrefix relies on it to let unset keys
// through.
bool AllOf(std::string_view s, bool (*ok)(char)) {
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

bool IsNameChar(char c) { return IsAlnum(c) || c == '-' || c == '_'; }
// Lower case only, unlike IsNameChar: "Nightly-1" is a name but not a slug.
bool IsSlugChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

bool IsPlainIP(std::string_view s) {
  std::string text(s);
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

Error validateInterfaceName(std::string_view key, std::string_view value) {
  bool ok = !value.empty() && value.size() <= 15 && AllOf(value, [](char c) { return IsAlnum(c) || c == '-'; });
  if (ok) return Error();
  return Refuse("invalid " + std::string(key) + " " + Quote(value) +
                ": must be a plain interface name (alphanumerics and '-', max 15 chars)");
}

// --- URLs, read the way the heartbeat client's URL reader reads them -------------------------

struct URL {
  // ParseURL fills these members. fragment is decoded, raw_path is kept in escaped form and
  // raw_query as written; a part that is absent is an empty string.
  std::string scheme;  // lower case
  bool has_user = false;
  std::string host;  // with the port, if any
  std::string raw_path;
  std::string raw_query;
  std::string fragment;
};

// The caller must have checked c with IsHex; 'b' and 'B' both give 11.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The length test comes before the reads of the two digits. In "a%4" the sign is at index 1 of
    // 3, so 1 + 2 >= 3 refuses it.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
    out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
    i += 2;
  }
  return out;
}

// Characters a path may hold unescaped.
bool PathCharNeedsNoEscape(char c) {
  if (IsAlnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// The escaped form of a path: the text as written when it is a valid escaping, otherwise the
// decoded path escaped again.
std::string EscapedPath(std::string_view raw, std::string_view decoded) {
  bool valid = true;
  for (char c : raw) {
    // A percent sign is accepted because the caller has already run Unescape over raw, so its
    // escapes are well formed. The extra characters are allowed as written, though the loop below
    // would escape them.
    if (c == '%' || PathCharNeedsNoEscape(c) || std::string_view("!'()*[]").find(c) != std::string_view::npos) continue;
    valid = false;
    break;
  }
  if (valid) return std::string(raw);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Example: "/ping/a b" is not a valid escaping because of the space, and becomes "/ping/a%20b".
  // Unsigned bytes keep c >> 4 within 0 to 15 for values above 127.
  for (unsigned char c : decoded) {
    if (PathCharNeedsNoEscape(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Accepts nothing, a lone colon, or a colon followed by digits: "", ":" and ":443" pass, ":44a"
// does not.
bool ValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  return AllOf(colon_port.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidHost(std::string_view host) {
  // An IPv6 literal has colons of its own, so the port is looked for after the closing bracket:
  // "[::1]:8080" leaves ":8080".
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    return close != std::string_view::npos && ValidOptionalPort(host.substr(close + 1));
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && !ValidOptionalPort(host.substr(colon))) {
    return false;
  }
  for (char c : host) {
    bool ok = IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80 ||
              std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return Unescape(host).has_value();
}

std::optional<URL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL url;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1));
    if (!frag) return std::nullopt;
    url.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // A scheme starts with a letter and may go on with digits, '+', '-' or '.'. Any other character
  // before a colon ends the search and leaves scheme empty, which the https comparison later
  // refuses.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      url.scheme = core::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (core::StartsWith(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.has_user = true;
      authority = authority.substr(at + 1);
    }
    if (!ValidHost(authority)) return std::nullopt;
    url.host = std::string(authority);
  } else if (!url.scheme.empty() && !core::StartsWith(rest, "/")) {
    return url;  // opaque form ("https:x"): no host, no path
  }
  // Decoding doubles as the check that the escapes are well formed, which EscapedPath depends on.
  auto decoded = Unescape(rest);
  if (!decoded) return std::nullopt;
  url.raw_path = EscapedPath(rest, *decoded);
  return url;
}

// Lets "/ping/x/" be read like "ping/x". Doubled slashes inside the text stay.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Checks the shape 8-4-4-4-12 with hex digits of either case.
bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

}  // namespace

core::Error validatePathField(std::string_view key, std::string_view value) {
  return commonconfig::CheckSingleLine("nodeconfig", key, value);
}

core::Error validateDatasetOrPrefix(std::string_view key, std::string_view value) {
  // The length is checked before the characters, and its message leaves the value out, so an
  // overlong text is not echoed back.
  if (value.size() > 128) return Refuse("invalid " + std::string(key) + ": too long (max 128 chars)");
  bool ok = AllOf(value, [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '/'; });
  if (ok) return Error();
  return Refuse("invalid " + std::string(key) + " " + Quote(value) + ": must be alphanumerics, '-', '_', '.', or '/'");
}

core::Error validateDurationField(std::string_view key, std::chrono::nanoseconds value) {
  // Zero passes, since it stands for an unset span.
  if (value.count() >= 0) return Error();
  return Refuse("invalid " + std::string(key) + " " + Quote(core::FormatDuration(value)) + ": must not be negative");
}

core::Error validatePeerTLSHostnameMap(std::string_view value) {
  for (const std::string& entry : core::Split(value, ",")) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) {
      return Refuse("invalid peer_tls_hostname_map entry " + Quote(entry) + ": want \"ip=hostname\"");
    }
    std::string ip = entry.substr(0, eq);
    if (!IsPlainIP(ip)) {
      return Refuse("invalid peer_tls_hostname_map entry " + Quote(entry) + ": " + Quote(ip) +
                    " is not a plain IP address");
    }
  }
  return Error();
}

core::Error validateHASTTunnelAddresses(std::string_view value) {
  for (const std::string& raw : core::Split(value, ",")) {
    std::string_view entry = core::TrimSpace(raw);
    if (entry.empty()) continue;
    auto eq = entry.find('=');
    std::string_view node = eq == std::string_view::npos ? std::string_view() : core::TrimSpace(entry.substr(0, eq));
    std::string_view addr = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
    if (node.empty() || core::TrimSpace(addr).empty()) {
      return Refuse("invalid hast_tunnel_addresses entry " + Quote(entry) + ": want \"nodeid=host:port\"");
    }
    auto split = addrpolicy::SplitHostPort(core::TrimSpace(addr));
    if (!split.ok()) {
      return core::WrapMessage("nodeconfig: invalid hast_tunnel_addresses entry " + Quote(entry) + ": " + Quote(addr) +
                                   " is not host:port: " + split.error().message(),
                               split.error());
    }
  }
  return Error();
}

core::Result<uint16_t> parsePort(std::string_view value) {
  if (value.empty() || !AllOf(value, [](char c) { return c >= '0' && c <= '9'; })) {
    return Error::New("must be a plain port number");
  }
  uint32_t n = 0;
  for (char c : value) {
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Testing the range inside the loop keeps n small: it never exceeds 655359, so a long run of
    // digits cannot overflow it. "99999" stops here on the fifth digit, while "00080" gives 80.
    if (n > 65535) return Error::New("must be between 1 and 65535");
  }
  if (n == 0) return Error::New("must be between 1 and 65535");
  return static_cast<uint16_t>(n);
}

core::Error validatePulsekiteEndpoint(std::string_view value) {
  auto url = ParseURL(value);
  // The query is not tested here, so a ping URL may carry one. The refusals do not quote the
  // value, which keeps this secret key out of the messages.
  if (!url || url->scheme != "https" || url->host.empty() || url->has_user || !url->fragment.empty()) {
    return Refuse("pulsekite_endpoint must be an HTTPS ping URL without user info or fragment");
  }
  // Two paths are accepted: ping and a UUID, or ping, a non-empty part and a slug. So
  // "/ping/key/nightly" passes and "/ping/nightly" does not.
  auto segments = core::Split(TrimSlashes(url->raw_path), "/");
  bool uuid_form = segments.size() == 2 && segments[0] == "ping" && IsUUID(segments[1]);
  bool slug_form = segments.size() == 3 && segments[0] == "ping" && !segments[1].empty() && !segments[2].empty() &&
                   AllOf(segments[2], IsSlugChar);
  if (uuid_form || slug_form) return Error();
  return Refuse("pulsekite_endpoint must use a Pulsekite UUID or slug ping path");
}

core::Error validatePulsekiteBadgeURL(std::string_view value) {
  auto url = ParseURL(value);
  // The host is compared with its port and letter case as written, so it must match exactly.
  if (!url || url->scheme != "https" || url->host != kPulsekiteBadgeHost || url->has_user || !url->raw_query.empty() ||
      !url->fragment.empty()) {
    return Refuse("pulsekite_badge_url must be an HTTPS Pulsekite badge URL without query, user info, or fragment");
  }
  std::string_view path = url->raw_path;
  // One leading slash is dropped, where the endpoint check uses TrimSlashes, so further slashes
  // stay in the path.
  if (core::StartsWith(path, "/")) path.remove_prefix(1);
  auto segments = core::Split(path, "/");
  // The size test makes sure something stands before ".svg": "tok.svg" has 7 characters and leaves
  // "tok".
  bool ok = segments.size() == 3 && segments[0] == "badge" && !segments[1].empty() && AllOf(segments[1], IsNameChar) &&
            core::EndsWith(segments[2], ".svg") && segments[2].size() > 4 &&
            AllOf(std::string_view(segments[2]).substr(0, segments[2].size() - 4), IsNameChar);
  if (ok) return Error();
  return Refuse("pulsekite_badge_url must use the /badge/<check>/<token>.svg path");
}

// The order of the checks decides which refusal is reported when several members are bad.
core::Error validate(const Config& cfg) {
  const std::pair<const char*, const std::string*> interfaces[] = {
      {"uplink", &cfg.Uplink}, {"nat_uplink", &cfg.NATUplink}, {"bhyve_bridge", &cfg.BhyveBridge}};
  for (const auto& [key, value] : interfaces) {
    // validateInterfaceName refuses an empty name, so unset keys have to be skipped before the
    // call.
    if (value->empty()) continue;
    if (Error err = validateInterfaceName(key, *value)) return err;
  }
  if (!cfg.DHCPDNSServer.empty() && !IsPlainIP(cfg.DHCPDNSServer)) {
    return Refuse("invalid dhcp_dns_server " + Quote(cfg.DHCPDNSServer) + ": must be a plain IP address");
  }
  if (Error err = commonconfig::CheckSingleLines(
          "nodeconfig", {
                            {"bhyve_bootrom", &cfg.BhyveBootrom},
                            {"iso_dir", &cfg.ISODir},
                            {"jail_mount_base", &cfg.JailMountBase},
                            {"tls_cert", &cfg.TLSCert},
                            {"tls_key", &cfg.TLSKey},
                            {"cloudflare_token_file", &cfg.CloudflareTokenFile},
                            {"cloudflare_tunnel_credentials_file", &cfg.CloudflareTunnelCredentialsFile},
                            {"origin_ca_token_file", &cfg.OriginCATokenFile},
                            {"origin_ca_directory", &cfg.OriginCADirectory},
                            {"acme_directory", &cfg.ACMEDirectory},
                            {"acme_account_key_file", &cfg.ACMEAccountKeyFile},
                        })) {
    return err;
  }
  const std::pair<const char*, const std::string*> names[] = {
      {"zfs_base", &cfg.ZFSBase},
      {"bhyve_prefix", &cfg.BhyvePrefix},
      {"jail_prefix", &cfg.JailPrefix},
      {"cloudflare_zone_id", &cfg.CloudflareZoneID},
      {"cloudflare_tunnel_id", &cfg.CloudflareTunnelID},
  };
  for (const auto& [key, value] : names) {
    // No guard for unset keys is needed, since an empty value passes.
    if (Error err = validateDatasetOrPrefix(key, *value)) return err;
  }
  if (!cfg.PeerTLSHostnameMap.empty()) {
    if (Error err = validatePeerTLSHostnameMap(cfg.PeerTLSHostnameMap)) return err;
  }
  if (!cfg.HASTTunnelAddresses.empty()) {
    if (Error err = validateHASTTunnelAddresses(cfg.HASTTunnelAddresses)) return err;
  }
  if (!cfg.PeerKeeperdPort.empty()) {
    auto port = parsePort(cfg.PeerKeeperdPort);
    if (!port.ok()) {
      return core::WrapMessage(
          "nodeconfig: invalid peer_keeperd_port " + Quote(cfg.PeerKeeperdPort) + ": " + port.error().message(),
          port.error());
    }
  }
  const std::pair<const char*, std::chrono::nanoseconds> assumption_spans[] = {
      {"reconcile_interval", cfg.ReconcileInterval},
      {"assumption_check_interval", cfg.AssumptionCheckInterval},
      {"assumption_heartbeat_interval", cfg.AssumptionHeartbeatInterval},
      {"assumption_stale_after", cfg.AssumptionStaleAfter},
      {"assumption_run_deadline", cfg.AssumptionRunDeadline},
      {"assumption_history_max_age", cfg.AssumptionHistoryMaxAge},
  };
  for (const auto& [key, value] : assumption_spans) {
    if (Error err = validateDurationField(key, value)) return err;
  }
  // The optional tells absent from zero: an unset window passes, a stored 0 or -5 is refused.
  if (cfg.ColonyJoinWindowSeconds && *cfg.ColonyJoinWindowSeconds <= 0) {
    return Refuse("invalid colony_join_window_seconds " + std::to_string(*cfg.ColonyJoinWindowSeconds) +
                  ": must be positive; a window whose length is silently wrong is a window nobody can reason about, "
                  "so a present but non-positive value is refused at startup rather than replaced with the default");
  }
  if (cfg.AssumptionHistoryLimit < 0) {
    return Refuse("invalid assumption_history_limit " + std::to_string(cfg.AssumptionHistoryLimit) +
                  ": must not be negative");
  }
  if (Error err = validateDurationField("origin_ca_renewal_check_interval", cfg.OriginCARenewalCheckInterval)) {
    return err;
  }
  if (Error err = commonconfig::CheckSingleLines(
          "nodeconfig", {{"node_id", &cfg.NodeID}, {"rpc_addr", &cfg.RPCAddr}, {"tallyd_socket", &cfg.TallydSocket}})) {
    return err;
  }
  if (Error err = validateDurationField("pulsekite_interval", cfg.PulsekiteInterval)) return err;
  if (Error err = validateDurationField("pulsekite_timeout", cfg.PulsekiteTimeout)) return err;
  // The badge URL is checked even while Pulsekite is off, whereas the endpoint is looked at only
  // when it is on.
  if (!cfg.PulsekiteBadgeURL.empty()) {
    if (Error err = validatePulsekiteBadgeURL(cfg.PulsekiteBadgeURL)) return err;
  }
  if (cfg.PulsekiteEnabled) {
    if (cfg.PulsekiteEndpoint.empty()) return Refuse("pulsekite_endpoint must be set when pulsekite_enabled is true");
    if (Error err = validatePulsekiteEndpoint(cfg.PulsekiteEndpoint)) return err;
    // A zero interval is unset and passes, and negative ones were refused above. 12 s passes, 5 s
    // does not.
    if (cfg.PulsekiteInterval.count() > 0 && cfg.PulsekiteInterval < std::chrono::seconds(12)) {
      return Refuse("pulsekite_interval must be at least 12s to stay within Pulsekite's ping rate limit");
    }
  }
  return Error();
}

}  // namespace varnel::nodeconfig
