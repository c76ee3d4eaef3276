// The steps of keeperd's start-up that are plain functions over the configuration: defaults,
// derived values, and the checks whose failures end the start.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/runner.h"
#include "internal/deadman/deadman.h"
#include "internal/nodeconfig/nodeconfig.h"

namespace varnel::keeperd {

inline constexpr char kConfigPath[] = "/usr/local/etc/varnel/keeperd.json";
inline constexpr char kRestartGuardrailTokenPath[] = "/usr/local/etc/varnel/restart-guardrail-token";
inline constexpr char kGuardrailDir[] = "/var/db/varnel/guardrail";
// The value of allow_uplink_bridging that turns uplink bridging on; any other leaves it off.
inline constexpr char kAllowUplinkBridgingPhrase[] = "bok-fnjmx-kbhgde-jstevv";
// Where the dead-man switch keeps the pending revert job of each bridge and tap.
inline constexpr char kDeadmanDir[] = "/var/db/varnel/deadman";

// Whether allow_uplink_bridging holds exactly the phrase (nothing trimmed, no case folded).
bool uplinkBridgingAllowed(const nodeconfig::Config& cfg);

// The dead-man switch of uplink bridging, which the reconciler arms and confirms; both null when
// uplink bridging is not allowed. Built only for the exact phrase, after its state directory
// exists with mode 0700 (an existing one is narrowed to it), since the switch's records would
// otherwise fail every arm. Errors: "creating dead-man switch directory %s: %w" and
// "setting permissions on %s: <cause>", which end the start: uplink bridging without its revert
// would leave a Comb cut off for good.
struct DeadmanSwitch {
  std::unique_ptr<deadman::AtRunner> at;
  std::unique_ptr<deadman::Manager> manager;
};
core::Result<DeadmanSwitch> buildDeadmanSwitch(const nodeconfig::Config& cfg, core::Runner& runner,
                                               const std::string& dir = kDeadmanDir);

// Fills the start-up defaults into the empty (zero) fields, and only those.
void applyKeeperdDefaults(nodeconfig::Config& cfg);

// "" gives an empty list; otherwise the pieces between commas, trimmed, empty ones dropped.
std::vector<std::string> splitCommaList(const std::string& text);

// peer_tls_hostname_map: items split on ",", each cut at its first "="; an item counts only with a
// "=" and both sides non-empty; nothing is trimmed; a later item with the same left side wins.
std::map<std::string, std::string> parsePeerHostnameMap(const std::string& text);

// peer_keeperd_port, else the port of rpc_addr (empty when it has none).
std::string peerPort(const nodeconfig::Config& cfg);

// assumption_stale_after, or three times assumption_check_interval when not positive.
std::chrono::nanoseconds staleAfter(const nodeconfig::Config& cfg);

// The six assumption checks, in order, each failure with its text (durations as "1m40s").
core::Error validateAssumptionSettings(const nodeconfig::Config& cfg);

// The interface the assumption checker expects the NAT uplink on: nat_uplink when uplink is set
// too, else uplink; empty without uplink (nat_uplink alone runs no managed-network NAT).
std::string assumptionUplink(const nodeconfig::Config& cfg);

// The periods of the loops keeperd starts must be positive (zero has been replaced by a default):
// "<key> must be positive" for reconcile_interval, origin_ca_renewal_check_interval and, with the
// heartbeat enabled, pulsekite_interval.
core::Error checkLoopIntervals(const nodeconfig::Config& cfg);

// The restart-guardrail token file: its content trimmed, or empty with the reason why ("no such
// file", "reading it failed: <cause>", "the file is empty").
struct TokenFile {
  std::string token;
  std::string reason;  // empty when the token is usable
};
TokenFile readRestartGuardrailToken(const std::string& path);
// The warning logged when the token is unusable.
std::string restartGuardrailTokenWarning(const std::string& path, const std::string& reason);

// Cloudflare settings: the token file needs the zone, tunnel id and credentials file. Returns the
// trimmed token ("" when no token file is set) or "reading cloudflare_token_file: %w".
core::Result<std::string> checkCloudflare(const nodeconfig::Config& cfg);

// PAM needs TLS (checked before the pair itself), and the pair is all or nothing.
core::Error checkPAMNeedsTLS(const nodeconfig::Config& cfg);
core::Error checkTLSPair(const nodeconfig::Config& cfg);

// The warning logged when known_peer_addresses yields no address.
extern const char kKnownPeerAddressesWarning[];

// The start-up line, which the build-identity gates parse: "keeperd: <build> listening on ...".
std::string startupLine(const nodeconfig::Config& cfg, const std::string& node_id, const std::string& peer_port);

}  // namespace varnel::keeperd
