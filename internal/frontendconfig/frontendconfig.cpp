/*
 * Loads, saves and decodes the front end's settings through one schema that ties each JSON key to
 * a Config member. Loading lays the file over the defaults and runs no validation; saving
 * validates first, then encodes the record and replaces the file. The key list and the decoding
 * without defaults use the same schema, so an entry added there reaches all of these paths.
 */
#include "internal/frontendconfig/frontendconfig.h"

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/commonconfig/configfile.h"

namespace varnel::frontendconfig {

namespace {

constexpr char kPkg[] = "frontendconfig";

// Entry order is the order of keys in saved files and in ConfigKeys(), so moving an entry changes
// the bytes Save writes. The static is built once, on first use, and the returned reference stays
// valid afterwards.
const commonconfig::Schema<Config>& FrontendSchema() {
  static const commonconfig::Schema<Config> schema{
      {"manager_addr", &Config::ManagerAddr},
      {"http_addr", &Config::HTTPAddr},
      {"manager_tls", &Config::ManagerTLS},
      {"manager_tls_ca", &Config::ManagerTLSCA},
      {"manager_tls_server_name", &Config::ManagerTLSServerName},
      {"tls_cert", &Config::TLSCert},
      {"tls_key", &Config::TLSKey},
      {"api_proxy_enabled", &Config::APIProxyEnabled},
      {"peer_tls", &Config::PeerTLS},
      {"peer_tls_ca", &Config::PeerTLSCA},
      {"peer_hostname_suffix", &Config::PeerHostnameSuffix},
      {"peer_manager_port", &Config::PeerManagerPort},
      {"manager_api_key", &Config::ManagerAPIKey},
  };
  return schema;
}

// An empty address skips its policy check, which is why a blank Config can be saved.
core::Error Validate(const Config& cfg) {
  if (!cfg.ManagerAddr.empty()) {
    if (core::Error err = addrpolicy::ValidateDialTarget("manager_addr", cfg.ManagerAddr)) return err;
  }
  if (!cfg.HTTPAddr.empty()) {
    if (core::Error err = addrpolicy::ValidateBindAddress("http_addr", cfg.HTTPAddr)) return err;
  }
  return commonconfig::CheckSingleLines(kPkg, {
                                                  {"manager_tls_ca", &cfg.ManagerTLSCA},
                                                  {"tls_cert", &cfg.TLSCert},
                                                  {"tls_key", &cfg.TLSKey},
                                                  {"peer_tls_ca", &cfg.PeerTLSCA},
                                                  {"peer_hostname_suffix", &cfg.PeerHostnameSuffix},
                                                  {"peer_manager_port", &cfg.PeerManagerPort},
                                                  {"manager_api_key", &cfg.ManagerAPIKey},
                                              });
}

}  // namespace

Config Defaults() {
  Config cfg;
  cfg.ManagerAddr = "127.0.0.1:17700";
  cfg.HTTPAddr = "127.0.0.1:8080";
  cfg.PeerManagerPort = "17700";
  return cfg;
}

core::Result<Config> Manager::Load() const {
  const std::string p = path();
  Config cfg = Defaults();
  if (core::Error err =
          commonconfig::LoadOver(kPkg, p, FrontendSchema(), cfg, &Config::ManagerAPIKey, "manager_api_key")) {
    return err;
  }
  return cfg;
}

core::Error Manager::Save(const Config& cfg) const {
  // Runs before any write, so a refused record leaves the file on disk untouched.
  if (core::Error err = Validate(cfg)) return err;
  return commonconfig::WriteAtomic(kPkg, path(), commonconfig::Marshal(FrontendSchema().Encode(cfg)));
}

const std::vector<std::string>& ConfigKeys() {
  static const std::vector<std::string> keys = FrontendSchema().Keys();
  return keys;
}

core::Result<Config> DecodeOwn(std::string_view bytes) { return commonconfig::DecodeOwn(bytes, FrontendSchema()); }

}  // namespace varnel::frontendconfig
