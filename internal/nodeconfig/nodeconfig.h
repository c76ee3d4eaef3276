// "keeperd.json", the configuration file of the per-host manager keeperd, and its change history
// "keeperd.config-history.json" beside it.
//
// Load applies no defaults (keeperd fills its start-up defaults into empty fields after loading,
// so a saved file keeps never-set keys absent) and no validation; the only fallback is node_id,
// taken from the "common.json" in the same directory when the file leaves it empty. Every save
// validates the whole record, re-reads the file on disk and refuses to change the scope keys
// (zfs_base, bhyve_prefix, iso_dir, jail_prefix, jail_mount_base) once the file sets them, then
// replaces the file atomically (mode 0600). A file that cannot be loaded cannot be replaced by a
// save: it has to be repaired by hand.
//
// Concurrency: Save and the history operations of one Manager exclude each other through its
// lock, so history records describe changes in the order they happened; Load takes no lock and,
// thanks to the rename, reads a whole old or a whole new file. Other processes (varnelctl) write
// without coordination; the last rename wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/error.h"

namespace varnel::nodeconfig {

inline constexpr char kDefaultPath[] = "/usr/local/etc/varnel/keeperd.json";
inline constexpr char kHistoryFileName[] = "keeperd.config-history.json";

// One member per key, in the order of the keys in a saved file. Every key is optional and left out
// of a saved file when empty, zero, false or unset. Secret: PeerAPIKey, PulsekiteEndpoint,
// PulsekiteBadgeURL, TallydToken (the history shows them only as set or unset).
struct Config {
  std::string NodeID;                                        // node_id
  std::string RPCAddr;                                       // rpc_addr
  std::string TallydSocket;                                  // tallyd_socket
  std::string Uplink;                                        // uplink
  std::string NATUplink;                                     // nat_uplink
  std::string DHCPDNSServer;                                 // dhcp_dns_server
  std::string ZFSBase;                                       // zfs_base (scope key)
  std::chrono::nanoseconds ReconcileInterval{0};             // reconcile_interval
  std::string BhyvePrefix;                                   // bhyve_prefix (scope key)
  std::string BhyveBootrom;                                  // bhyve_bootrom
  std::string BhyveBridge;                                   // bhyve_bridge
  std::string AllowUplinkBridging;                           // allow_uplink_bridging
  uint64_t DiskSizeMB = 0;                                   // disk_size_mb
  std::string ISODir;                                        // iso_dir (scope key)
  std::optional<bool> HASTEnabled;                           // hast_enabled
  std::optional<bool> JailEnabled;                           // jail_enabled
  std::string JailPrefix;                                    // jail_prefix (scope key)
  std::string JailMountBase;                                 // jail_mount_base (scope key)
  uint64_t JailDiskSizeMB = 0;                               // jail_disk_size_mb
  std::string PeerAPIKey;                                    // peer_api_key (secret)
  std::string PeerKeeperdPort;                               // peer_keeperd_port
  std::optional<bool> PeerTLS;                               // peer_tls; unset counts as on
  std::string PeerTLSHostnameMap;                            // peer_tls_hostname_map: ip=hostname,...
  bool HASTTunnelEnabled = false;                            // hast_tunnel_enabled
  std::string HASTTunnelAddresses;                           // hast_tunnel_addresses: nodeid=host:port,...
  std::string PeerTLSCA;                                     // peer_tls_ca
  std::string KnownPeerAddresses;                            // known_peer_addresses
  std::optional<int64_t> ColonyJoinWindowSeconds;            // colony_join_window_seconds
  std::chrono::nanoseconds AssumptionCheckInterval{0};       // assumption_check_interval
  std::chrono::nanoseconds AssumptionHeartbeatInterval{0};   // assumption_heartbeat_interval
  std::chrono::nanoseconds AssumptionStaleAfter{0};          // assumption_stale_after
  std::chrono::nanoseconds AssumptionRunDeadline{0};         // assumption_run_deadline
  int64_t AssumptionHistoryLimit = 0;                        // assumption_history_limit
  std::chrono::nanoseconds AssumptionHistoryMaxAge{0};       // assumption_history_max_age
  std::string TLSCert;                                       // tls_cert
  std::string TLSKey;                                        // tls_key
  std::string PAMService;                                    // pam_service
  std::string CloudflareTokenFile;                           // cloudflare_token_file
  std::string CloudflareZoneID;                              // cloudflare_zone_id
  std::string CloudflareTunnelID;                            // cloudflare_tunnel_id
  std::string CloudflareTunnelCredentialsFile;               // cloudflare_tunnel_credentials_file
  std::string OriginCATokenFile;                             // origin_ca_token_file
  std::string OriginCADirectory;                             // origin_ca_directory
  std::chrono::nanoseconds OriginCARenewalCheckInterval{0};  // origin_ca_renewal_check_interval
  std::string ACMEDirectory;                                 // acme_directory
  std::string ACMEAccountKeyFile;                            // acme_account_key_file
  std::string ACMEDirectoryURL;                              // acme_directory_url
  std::string ACMEEmail;                                     // acme_email
  std::string PreparedCertificateSuffix;                     // prepared_certificate_suffix
  bool PulsekiteEnabled = false;                             // pulsekite_enabled
  std::string PulsekiteEndpoint;                             // pulsekite_endpoint (secret)
  std::chrono::nanoseconds PulsekiteInterval{0};             // pulsekite_interval
  std::chrono::nanoseconds PulsekiteTimeout{0};              // pulsekite_timeout
  std::string PulsekiteBadgeURL;                             // pulsekite_badge_url (secret)
  std::string TallydToken;                                   // tallyd_token (secret)

  bool operator==(const Config&) const = default;
};

// The 55 JSON keys of "keeperd.json", in file order.
const std::vector<std::string>& ConfigKeys();

// Where a change came from: "default", "incident", "operator", "migration" or "automation".
using ChangeOrigin = std::string;

// Refuses any other origin: "nodeconfig: invalid change origin %q". Takes no lock.
core::Error ValidateOrigin(std::string_view origin);

// One record of the change history.
struct ConfigChange {
  std::string Field;      // field: the key that changed
  std::string Previous;   // previous: its JSON text before, "(unset)" or "(set; value redacted)"
  std::string Current;    // current: the same after
  ChangeOrigin Origin;    // origin
  std::string Rationale;  // rationale, trimmed
  std::string Evidence;   // evidence, trimmed
  std::chrono::system_clock::time_point ChangedAt;  // changed_at, UTC, RFC 3339 with nanoseconds
  bool Attested = false;                            // attested: a retrospective record of a key's current value
};

// The file's own contents: `bytes` decoded by themselves with the ordinary rules, not the strict
// reader's: no defaults, unknown keys ignored, a key name matched without regard to letter case
// when none matches exactly, a repeated key keeping its last value. Errors begin "json: ".
core::Result<Config> DecodeOwn(std::string_view bytes);

class Manager {
 public:
  // Empty means kDefaultPath.
  explicit Manager(std::string path = "") : Path(std::move(path)) {}

  std::string Path;

  // The record as stored (node_id from common.json when the file leaves it empty). A missing file
  // gives an empty record (plus that node id). Errors (with an empty Config): a failed load of
  // common.json, unchanged; a read failure other than absence, unchanged; "nodeconfig: parsing
  // <path>: <cause>". No lock.
  core::Result<Config> Load() const;

  // Under the lock: validate (the first refusal, see validate.h), load the file on disk (its
  // failure returned unchanged), refuse a change of a scope key that the file sets —
  // "nodeconfig: <key> is already configured as <value %q>; edit it directly in
  // /usr/local/etc/varnel/keeperd.json and restart to change it - changing it here could orphan
  // existing resources still using the old value" — then replace the file. Clearing a set scope
  // key counts as changing it. Write failures begin "nodeconfig: " and the step ("creating temp
  // file: ", ..., "finalizing write: "). Every failure leaves the file as it was.
  core::Error Save(const Config& cfg);

  // Save, then record every changed key in the history. Refuses first (before reading anything)
  // an invalid origin and a rationale or evidence over 2048 bytes ("nodeconfig: rationale and
  // evidence must be at most 2048 characters"). When recording fails after the save, the file is
  // put back as it was (removed when it did not exist) and the error reads "recording config
  // history; config update rolled back: <cause>", or "recording config history: <cause>;
  // restoring config: <restore error>" when putting back failed too.
  core::Error SaveWithHistory(const Config& cfg, std::string_view origin, std::string_view rationale,
                              std::string_view evidence);

  // Records the differences between two records without saving a configuration. Nothing is
  // written when nothing differs.
  core::Error RecordChanges(const Config& previous, const Config& current, std::string_view origin,
                            std::string_view rationale, std::string_view evidence);

  // Records an attested, retrospective record of a key's value in the file as it is now. Refusals:
  // the origin; "nodeconfig: retrospective rationale is required" for a blank rationale; the
  // 2048-byte limit (after trimming); "nodeconfig: unknown configuration field %q".
  core::Error RecordCurrent(std::string_view key, std::string_view origin, std::string_view rationale,
                            std::string_view evidence);

  // The history, oldest first; empty without a history file. A history file that does not decode:
  // "nodeconfig: decode history: <cause>".
  core::Result<std::vector<ConfigChange>> History();

  // The clock of the history's changed_at (tests); the system clock unless set. It must outlive
  // the manager.
  void SetClock(core::Clock& clock) { clock_ = &clock; }

  std::string path() const { return Path.empty() ? kDefaultPath : Path; }
  std::string historyPath() const;

 private:
  core::Error saveLocked(const Config& cfg);
  core::Error recordLocked(const Config& previous, const Config& current, std::string_view origin,
                           std::string_view rationale, std::string_view evidence);
  core::Error appendLocked(std::vector<ConfigChange> records);
  core::Result<std::vector<ConfigChange>> readHistoryLocked() const;
  std::chrono::system_clock::time_point now() const;

  std::mutex mu_;
  core::Clock* clock_ = &core::SystemClock();
};

}  // namespace varnel::nodeconfig
