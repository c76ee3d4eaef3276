/*
 * Reads and writes keeperd's settings through one table that binds JSON keys to members of Config.
 * Load is the base step: it builds a record from common.json and the file, and a save calls it
 * again to learn what the disk holds. A save goes through validation, that reload, the scope-key
 * comparison and the write, and stops at the first failure, so nothing is written until the other
 * steps have passed. No record is cached between calls.
 */
#include "internal/nodeconfig/nodeconfig.h"

#include "internal/commonconfig/commonconfig.h"
#include "internal/core/text.h"
#include "internal/nodeconfig/schema.h"
#include "internal/nodeconfig/validate.h"

namespace varnel::nodeconfig {

// The row order is the order of keys in a saved file, and ConfigKeys takes its order from here
// too. The table is built on the first call and shared afterwards; initialisation of a
// function-local static is thread-safe.
const commonconfig::Schema<Config>& KeeperdSchema() {
  static const commonconfig::Schema<Config> schema{
      {"node_id", &Config::NodeID},
      {"rpc_addr", &Config::RPCAddr},
      {"tallyd_socket", &Config::TallydSocket},
      {"uplink", &Config::Uplink},
      {"nat_uplink", &Config::NATUplink},
      {"dhcp_dns_server", &Config::DHCPDNSServer},
      {"zfs_base", &Config::ZFSBase},
      {"reconcile_interval", &Config::ReconcileInterval},
      {"bhyve_prefix", &Config::BhyvePrefix},
      {"bhyve_bootrom", &Config::BhyveBootrom},
      {"bhyve_bridge", &Config::BhyveBridge},
      {"allow_uplink_bridging", &Config::AllowUplinkBridging},
      {"disk_size_mb", &Config::DiskSizeMB},
      {"iso_dir", &Config::ISODir},
      {"hast_enabled", &Config::HASTEnabled},
      {"jail_enabled", &Config::JailEnabled},
      {"jail_prefix", &Config::JailPrefix},
      {"jail_mount_base", &Config::JailMountBase},
      {"jail_disk_size_mb", &Config::JailDiskSizeMB},
      {"peer_api_key", &Config::PeerAPIKey},
      {"peer_keeperd_port", &Config::PeerKeeperdPort},
      {"peer_tls", &Config::PeerTLS},
      {"peer_tls_hostname_map", &Config::PeerTLSHostnameMap},
      {"hast_tunnel_enabled", &Config::HASTTunnelEnabled},
      {"hast_tunnel_addresses", &Config::HASTTunnelAddresses},
      {"peer_tls_ca", &Config::PeerTLSCA},
      {"known_peer_addresses", &Config::KnownPeerAddresses},
      {"colony_join_window_seconds", &Config::ColonyJoinWindowSeconds},
      {"assumption_check_interval", &Config::AssumptionCheckInterval},
      {"assumption_heartbeat_interval", &Config::AssumptionHeartbeatInterval},
      {"assumption_stale_after", &Config::AssumptionStaleAfter},
      {"assumption_run_deadline", &Config::AssumptionRunDeadline},
      {"assumption_history_limit", &Config::AssumptionHistoryLimit},
      {"assumption_history_max_age", &Config::AssumptionHistoryMaxAge},
      {"tls_cert", &Config::TLSCert},
      {"tls_key", &Config::TLSKey},
      {"pam_service", &Config::PAMService},
      {"cloudflare_token_file", &Config::CloudflareTokenFile},
      {"cloudflare_zone_id", &Config::CloudflareZoneID},
      {"cloudflare_tunnel_id", &Config::CloudflareTunnelID},
      {"cloudflare_tunnel_credentials_file", &Config::CloudflareTunnelCredentialsFile},
      {"origin_ca_token_file", &Config::OriginCATokenFile},
      {"origin_ca_directory", &Config::OriginCADirectory},
      {"origin_ca_renewal_check_interval", &Config::OriginCARenewalCheckInterval},
      {"acme_directory", &Config::ACMEDirectory},
      {"acme_account_key_file", &Config::ACMEAccountKeyFile},
      {"acme_directory_url", &Config::ACMEDirectoryURL},
      {"acme_email", &Config::ACMEEmail},
      {"prepared_certificate_suffix", &Config::PreparedCertificateSuffix},
      {"pulsekite_enabled", &Config::PulsekiteEnabled},
      {"pulsekite_endpoint", &Config::PulsekiteEndpoint},
      {"pulsekite_interval", &Config::PulsekiteInterval},
      {"pulsekite_timeout", &Config::PulsekiteTimeout},
      {"pulsekite_badge_url", &Config::PulsekiteBadgeURL},
      {"tallyd_token", &Config::TallydToken},
  };
  return schema;
}

const std::vector<std::string>& ConfigKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& f : KeeperdSchema().fields()) out.emplace_back(f.key);
    return out;
  }();
  return keys;
}

namespace {

// The keys that decide which host resources keeperd considers its own (datasets, VM and jail
// names, directories).
const std::pair<const char*, std::string Config::*> kScopeKeys[] = {
    {"zfs_base", &Config::ZFSBase},       {"bhyve_prefix", &Config::BhyvePrefix},      {"iso_dir", &Config::ISODir},
    {"jail_prefix", &Config::JailPrefix}, {"jail_mount_base", &Config::JailMountBase},
};

// A scope key, once the file sets it, keeps its value: resources already exist under it, and a
// keeperd started with another value would no longer see them as its own. Clearing the key is a
// change too, because keeperd then falls back to its start-up default, and a later save could set
// any value on the now-empty key.
core::Error checkScopeFreeze(const Config& on_disk, const Config& next) {
  for (const auto& [key, member] : kScopeKeys) {
    const std::string& old_value = on_disk.*member;
    // An empty value on disk leaves the key free to set. With "tank/varnel" on disk, the same
    // value passes, while "zroot/varnel" or an empty string is refused. The first mismatch in
    // table order is the one reported.
    if (old_value.empty() || next.*member == old_value) continue;
    return core::Error::New(std::string(kPkg) + ": " + key + " is already configured as " + core::Quote(old_value) +
                            "; edit it directly in " + kDefaultPath +
                            " and restart to change it - changing it here could orphan existing resources still "
                            "using the old value");
  }
  return core::Error();
}

}  // namespace

core::Result<Config> Manager::Load() const {
  const std::string p = path();
  // common.json is read first, so a broken one fails the load even when the file carries its own
  // node_id.
  auto common = commonconfig::Manager{commonconfig::Beside(p, "common.json")}.Load();
  if (!common.ok()) return common.error();
  Config cfg;
  if (core::Error err = commonconfig::LoadOver(kPkg, p, KeeperdSchema(), cfg)) return err;
  // The borrowed id becomes part of the record: with "comb1" in common.json and no keeperd.json,
  // loading and then saving writes "comb1" into the file, and from then on the file's own value
  // wins.
  if (cfg.NodeID.empty()) cfg.NodeID = common->NodeID;
  return cfg;
}

core::Error Manager::Save(const Config& cfg) {
  // std::mutex is not recursive, so code that already holds mu_ has to call saveLocked instead of
  // Save.
  std::lock_guard lock(mu_);
  return saveLocked(cfg);
}

// The caller holds mu_. Checking the record comes first, so a bad one is refused before the files
// are read. Load takes no lock, which is why it can be called here.
core::Error Manager::saveLocked(const Config& cfg) {
  if (core::Error err = validate(cfg)) return err;
  auto on_disk = Load();
  if (!on_disk.ok()) return on_disk.error();
  if (core::Error err = checkScopeFreeze(*on_disk, cfg)) return err;
  // The whole record is written, not merged with what is on disk: a key left empty in cfg
  // disappears from the file. A caller changing one key should therefore start from a loaded
  // record.
  return commonconfig::WriteAtomic(kPkg, path(), commonconfig::Marshal(KeeperdSchema().Encode(cfg)));
}

std::string Manager::historyPath() const { return commonconfig::Beside(path(), kHistoryFileName); }

// common.json plays no part here, so NodeID stays empty when the bytes do not set it, unlike after
// Load.
core::Result<Config> DecodeOwn(std::string_view bytes) { return commonconfig::DecodeOwn(bytes, KeeperdSchema()); }

}  // namespace varnel::nodeconfig
