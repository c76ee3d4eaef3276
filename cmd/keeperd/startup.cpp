/*
 * Prepares keeperd's configuration for the start: fills gaps, derives values that depend on more
 * than one setting, and refuses settings that break its rules. The functions keep no state between
 * calls and work on what they are passed. applyKeeperdDefaults has to run before
 * validateAssumptionSettings and checkLoopIntervals, because those reject the zeros it replaces. A
 * failed check comes back as a core::Error or core::Result, while an unusable restart-guardrail
 * token yields a reason to be put into a warning. The dead-man switch, the Cloudflare token and
 * the guardrail token are the parts that touch the disk.
 */
#include "cmd/keeperd/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

namespace varnel::keeperd {

using namespace std::chrono_literals;

bool uplinkBridgingAllowed(const nodeconfig::Config& cfg) { return cfg.AllowUplinkBridging == kAllowUplinkBridgingPhrase; }

// An ok result does not mean that a switch exists: with bridging off it holds two null pointers
// and the disk is left untouched, so callers have to test manager.
core::Result<DeadmanSwitch> buildDeadmanSwitch(const nodeconfig::Config& cfg, core::Runner& runner,
                                               const std::string& dir) {
  DeadmanSwitch out;
  if (!uplinkBridgingAllowed(cfg)) return out;
  // The parents are shared with keeperd's other stores, so they keep the usual mode; only the
  // switch's own directory is closed.
  core::Error err = core::MakeDirs(core::DirOf(dir), 0755);
  // Both levels share one error variable, so a failure in the parents is also reported under the
  // full path of the switch's directory.
  if (!err) err = core::MakeDirs(dir, 0700);
  if (err) return core::Wrap("creating dead-man switch directory " + dir, err);
  // Creating a directory that already exists leaves its mode alone, so one left at 0755 becomes
  // 0700 only through this call. Unlike the mode given at creation, chmod's is not cut by the
  // umask.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return core::Error::New("setting permissions on " + dir + ": " + std::strerror(errno));
  }
  out.at = deadman::NewExecAtRunner(runner);
  // The manager gets a plain pointer to the runner that out.at owns. Moving the struct keeps that
  // pointer good, because the runner itself stays where it is on the heap. As at is declared
  // before manager, the manager is destroyed first.
  out.manager = std::make_unique<deadman::Manager>(dir, out.at.get());
  return out;
}

// Zero and empty stand for "not set", so an explicit 0 in the configuration also turns into the
// default. Negative values pass through unchanged and are left for the later checks to refuse.
// AssumptionStaleAfter is not filled here, because staleAfter derives it from the check interval:
// raising that to 120s moves the limit to 360s without a second setting.
void applyKeeperdDefaults(nodeconfig::Config& c) {
  auto text = [](std::string& field, const char* value) {
    if (field.empty()) field = value;
  };
  auto span = [](std::chrono::nanoseconds& field, std::chrono::nanoseconds value) {
    if (field.count() == 0) field = value;
  };
  text(c.RPCAddr, "127.0.0.1:17700");
  text(c.TallydSocket, "/var/run/varnel/tallyd.sock");
  text(c.ZFSBase, "zroot/varnel");
  span(c.ReconcileInterval, 30s);
  text(c.BhyvePrefix, "varnel-");
  text(c.ISODir, "/var/db/varnel/isos");
  text(c.JailPrefix, "varnel-");
  text(c.JailMountBase, "/varnel-jails");
  if (c.JailDiskSizeMB == 0) c.JailDiskSizeMB = 2048;
  span(c.AssumptionCheckInterval, 60s);
  span(c.AssumptionHeartbeatInterval, 1h);
  span(c.AssumptionRunDeadline, 20s);
  if (c.AssumptionHistoryLimit == 0) c.AssumptionHistoryLimit = 200;
  span(c.AssumptionHistoryMaxAge, 720h);
  span(c.OriginCARenewalCheckInterval, 1h);
  span(c.PulsekiteInterval, 300s);
  span(c.PulsekiteTimeout, 10s);
}

// Walks the text from comma to comma. For "a,,b" start goes 0, 2, 3, 5: the pieces are "a", an
// empty one that is dropped, and "b", and 5 is past the size of 4, which ends the loop.
std::vector<std::string> splitCommaList(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  // The bound includes text.size() because a trailing comma leaves start exactly there; substr
  // accepts that position and gives an empty piece. One further it would throw, which the loop
  // condition prevents.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string piece(core::TrimSpace(std::string_view(text).substr(start, comma - start)));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = comma + 1;
  }
  return out;
}

std::map<std::string, std::string> parsePeerHostnameMap(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // The second condition keeps empty text from entering the loop once with an empty item.
  while (start <= text.size() && !text.empty()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    size_t eq = item.find('=');
    // eq > 0 demands a left side and eq + 1 < item.size() a right side: "y=" has eq 1 and size 2,
    // so it is dropped without an error. Only the first "=" cuts, so "a=b=c" maps "a" to "b=c".
    if (eq != std::string::npos && eq > 0 && eq + 1 < item.size()) out[item.substr(0, eq)] = item.substr(eq + 1);
    start = comma + 1;
  }
  return out;
}

std::string peerPort(const nodeconfig::Config& cfg) {
  if (!cfg.PeerKeeperdPort.empty()) return cfg.PeerKeeperdPort;
  auto hp = addrpolicy::SplitHostPort(cfg.RPCAddr);
  return hp.ok() ? hp->port : std::string();
}

// A negative setting counts as unset here too. With the default check interval of 60s the result
// is 180s, which meets the 2x rule in validateAssumptionSettings.
std::chrono::nanoseconds staleAfter(const nodeconfig::Config& cfg) {
  return cfg.AssumptionStaleAfter.count() > 0 ? cfg.AssumptionStaleAfter : 3 * cfg.AssumptionCheckInterval;
}

std::string assumptionUplink(const nodeconfig::Config& cfg) {
  if (cfg.Uplink.empty()) return "";
  return cfg.NATUplink.empty() ? cfg.Uplink : cfg.NATUplink;
}

// Returns the first failure only. The check interval is tested first because the next three rules
// are measured against it and would mean nothing with a zero or negative one.
core::Error validateAssumptionSettings(const nodeconfig::Config& c) {
  using core::FormatDuration;
  const auto check = c.AssumptionCheckInterval;
  if (check.count() <= 0) return core::Error::New("assumption_check_interval must be positive");
  // Equality is allowed: a heartbeat of 60s passes with a check interval of 60s.
  if (c.AssumptionHeartbeatInterval < check) {
    return core::Error::New(fmt::format("assumption_heartbeat_interval ({}) must be >= assumption_check_interval ({})",
                                        FormatDuration(c.AssumptionHeartbeatInterval), FormatDuration(check)));
  }
  // Tests the derived value, not the raw field, so an unset stale time is judged as three
  // intervals. At a check interval of 60s, 120s passes and 100s fails.
  if (auto stale = staleAfter(c); stale < 2 * check) {
    return core::Error::New(fmt::format("assumption_stale_after ({}) must be at least 2x assumption_check_interval ({})",
                                        FormatDuration(stale), FormatDuration(check)));
  }
  // Equality is refused here: a run's deadline has to fall short of a whole check interval, so 60s
  // against 60s is an error.
  if (c.AssumptionRunDeadline >= check) {
    return core::Error::New(fmt::format("assumption_run_deadline ({}) must be less than assumption_check_interval ({})",
                                        FormatDuration(c.AssumptionRunDeadline), FormatDuration(check)));
  }
  if (c.AssumptionHistoryLimit <= 0) return core::Error::New("assumption_history_limit must be positive");
  if (c.AssumptionHistoryMaxAge.count() <= 0) return core::Error::New("assumption_history_max_age must be positive");
  return core::Error();
}

core::Error checkLoopIntervals(const nodeconfig::Config& c) {
  // With the heartbeat off, a harmless 1s takes the place of its interval, so a bad value in a
  // setting that is not in use does not stop the start. Failures are reported in table order, the
  // first one only.
  const std::pair<const char*, std::chrono::nanoseconds> periods[] = {
      {"reconcile_interval", c.ReconcileInterval},
      {"origin_ca_renewal_check_interval", c.OriginCARenewalCheckInterval},
      {"pulsekite_interval", c.PulsekiteEnabled ? c.PulsekiteInterval : 1s},
  };
  for (const auto& [key, period] : periods) {
    if (period.count() <= 0) return core::Error::New(std::string(key) + " must be positive");
  }
  return core::Error();
}

// Reports failure through reason instead of an error, which lets the start go on. Exactly one of
// token and reason is non-empty, so testing either is enough.
TokenFile readRestartGuardrailToken(const std::string& path) {
  auto content = core::ReadFile(path);
  if (!content.ok()) {
    if (core::IsNotExist(content.error())) return {"", "no such file"};
    return {"", "reading it failed: " + content.error().message()};
  }
  std::string token(core::TrimSpace(*content));
  if (token.empty()) return {"", "the file is empty"};
  return {token, ""};
}

std::string restartGuardrailTokenWarning(const std::string& path, const std::string& reason) {
  return "keeperd: " + path + " - no usable restart-guardrail token on this node (" + reason +
         "). A guarded restart of varnel_tallyd can still be GRANTED here but can never be CONFIRMED, because the "
         "restarted tallyd presents this token to keeperd when it starts, and the lease has no TTL, so it stays held "
         "and blocks every later restart attempt. A guarded restart requested at this node also cannot be forwarded "
         "to the leader, because the forward presents the same token. keeperd's own restart is NOT exempt either: "
         "confirming it on next startup skips the token check only while this node is still raft leader at that "
         "moment, and otherwise needs the same missing token to forward the confirmation to whichever node is leader "
         "by then - see the next warning below if a pending confirmation is actually found. The token is read ONCE "
         "at startup, so provision the file on every Comb and then restart this service";
}

// The companion settings are checked before the file is read, so an incomplete configuration is
// named as such even when the token file is missing too.
core::Result<std::string> checkCloudflare(const nodeconfig::Config& c) {
  if (c.CloudflareTokenFile.empty()) return std::string();
  if (c.CloudflareZoneID.empty() || c.CloudflareTunnelID.empty() || c.CloudflareTunnelCredentialsFile.empty()) {
    return core::Error::New(
        "cloudflare_token_file requires cloudflare_zone_id, cloudflare_tunnel_id, and "
        "cloudflare_tunnel_credentials_file to also be set");
  }
  auto token = core::ReadFile(c.CloudflareTokenFile);
  if (!token.ok()) return core::Wrap("reading cloudflare_token_file", token.error());
  return std::string(core::TrimSpace(*token));
}

// Either half of the pair missing is enough to refuse, since TLS needs both the certificate and
// the key.
core::Error checkPAMNeedsTLS(const nodeconfig::Config& c) {
  if (!c.PAMService.empty() && (c.TLSCert.empty() || c.TLSKey.empty())) {
    return core::Error::New(
        "pam_service requires tls_cert/tls_key to also be set - a login password must not travel to this RPC over "
        "a plaintext channel");
  }
  return core::Error();
}

// Comparing the two empty() results refuses exactly one being set; both empty, meaning no TLS,
// passes.
core::Error checkTLSPair(const nodeconfig::Config& c) {
  if (c.TLSCert.empty() != c.TLSKey.empty()) return core::Error::New("both tls_cert and tls_key must be set together");
  return core::Error();
}

// The extern declaration in the header gives this array external linkage; a const at namespace
// scope would otherwise be private to this file.
const char kKnownPeerAddressesWarning[] =
    "keeperd: WARNING: known_peer_addresses is not set. Once this Comb has joined a Colony, the unauthenticated join "
    "RPCs (RequestJoinColony, GetJoinRequestStatus, CancelJoinRequest, GetColonyJoinWindow) get their "
    "target_address allowlist from raft membership instead (ADR-0164), so this warning is expected and harmless. "
    "Before joining, though, there is no membership to derive from and those RPCs refuse every target_address and "
    "dial nothing: a Comb joining a Colony through the Web UI needs this set to reach its first member. Set "
    "known_peer_addresses in keeperd.json to a Colony member's keeperd host:port, or re-run /usr/local/sbin/varnelctl "
    "install --apply --colony-member <host:port>, which fills the field only when it is unset. Direct varnelctl "
    "join-introduce does not need it.";

// Field names, their order and the punctuation are part of the format, as the line is parsed
// elsewhere. Unset optional switches print as false. For the certificate and the Cloudflare token
// only their being configured is shown, not a path or content. peer_port is printed as passed in,
// so it should be the result of peerPort.
std::string startupLine(const nodeconfig::Config& c, const std::string& node_id, const std::string& peer_port) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return fmt::format(
      "keeperd: {} listening on {} (node-id={}, tallyd-socket={}, vlan-uplink={}, hast-enabled={}, jail-enabled={}, "
      "peer-keeperd-port={}, tls={}, cloudflare-enabled={}, pam-service={})",
      buildinfo::String(), c.RPCAddr, node_id, c.TallydSocket, c.Uplink, b(c.HASTEnabled.value_or(false)),
      b(c.JailEnabled.value_or(false)), peer_port, b(!c.TLSCert.empty()), b(!c.CloudflareTokenFile.empty()),
      c.PAMService);
}

}  // namespace varnel::keeperd
