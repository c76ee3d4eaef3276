/*
 * Loads, checks and saves ferryd's configuration. One schema ties each file key to its Config
 * field, and reading, writing and the key list all go through it. Load lays the file over Defaults
 * and validates the merged result, while Save validates before it encodes, so a config that
 * Validate refuses is neither returned nor written. DecodeOwn does not itself call Validate.
 */
#include "internal/ferrydconfig/ferrydconfig.h"

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/commonconfig/configfile.h"
#include "internal/core/text.h"

namespace varnel::ferrydconfig {

namespace {

constexpr char kPkg[] = "ferrydconfig";

// Built on the first call and shared by reference afterwards; the language makes that first
// initialisation safe between threads.
const commonconfig::Schema<Config>& FerrydSchema() {
  static const commonconfig::Schema<Config> schema{
      {"manager_addr", &Config::ManagerAddr},
      {"http_addr", &Config::HTTPAddr},
      {"manager_tls", &Config::ManagerTLS},
      {"manager_tls_ca", &Config::ManagerTLSCA},
      {"manager_tls_server_name", &Config::ManagerTLSServerName},
      {"tls_cert", &Config::TLSCert},
      {"tls_key", &Config::TLSKey},
  };
  return schema;
}

core::Error TLSOnlySetting(std::string_view key, const std::string& value) {
  const std::string k(key);
  return core::Error::New(std::string(kPkg) + ": " + k + " is set to " + core::Quote(value) +
                          " but manager_tls is false: " + k +
                          " only takes effect on a TLS dial, so either manager_tls should be true or " + k +
                          " should be empty - exactly one of the two is wrong");
}

}  // namespace

// Stops at the first failure, so the order of the checks decides which error is reported when
// several settings are wrong.
core::Error Config::Validate() const {
  if (ManagerAddr.empty()) {
    return core::Error::New(std::string(kPkg) +
                            ": manager_addr must be set - ferryd has no other way to reach keeperd");
  }
  if (core::Error err = addrpolicy::ValidateDialTarget("manager_addr", ManagerAddr)) return err;
  // An empty http_addr is accepted and skips the address check.
  if (!HTTPAddr.empty()) {
    if (core::Error err = addrpolicy::ValidateBindAddress("http_addr", HTTPAddr)) return err;
  }
  if (core::Error err = commonconfig::CheckSingleLines(kPkg, {
                                                                 {"manager_tls_ca", &ManagerTLSCA},
                                                                 {"manager_tls_server_name", &ManagerTLSServerName},
                                                                 {"tls_cert", &TLSCert},
                                                                 {"tls_key", &TLSKey},
                                                             })) {
    return err;
  }
  // With manager_tls false, either setting alone is refused; if both are set, only manager_tls_ca
  // is named.
  if (!ManagerTLS) {
    if (!ManagerTLSCA.empty()) return TLSOnlySetting("manager_tls_ca", ManagerTLSCA);
    if (!ManagerTLSServerName.empty()) return TLSOnlySetting("manager_tls_server_name", ManagerTLSServerName);
  }
  // Compares emptiness only: both empty or both set passes, while tls_cert "a.pem" with an empty
  // tls_key gives false != true and is refused.
  if (TLSCert.empty() != TLSKey.empty()) {
    return core::Error::New(std::string(kPkg) + ": tls_cert and tls_key must be set together (tls_cert=" +
                            core::Quote(TLSCert) + ", tls_key=" + core::Quote(TLSKey) +
                            ") - serving HTTPS needs both, and serving plaintext because only one was set would be "
                            "a confusing way to fail");
  }
  return core::Error();
}

// Both addresses are loopback, so neither default reaches beyond the local host.
Config Defaults() {
  Config cfg;
  cfg.ManagerAddr = "127.0.0.1:17700";
  cfg.HTTPAddr = "127.0.0.1:8081";
  return cfg;
}

core::Result<Config> Manager::Load() const {
  const std::string p = path();
  Config cfg = Defaults();
  if (core::Error err = commonconfig::LoadOver(kPkg, p, FerrydSchema(), cfg)) return err;
  if (core::Error err = cfg.Validate()) return err;
  return cfg;
}

core::Error Manager::Save(const Config& cfg) const {
  // Returning here leaves an existing file untouched.
  if (core::Error err = cfg.Validate()) return err;
  return commonconfig::WriteAtomic(kPkg, path(), commonconfig::Marshal(FerrydSchema().Encode(cfg)));
}

// The list is built once, so the returned reference stays valid between calls.
const std::vector<std::string>& ConfigKeys() {
  static const std::vector<std::string> keys = FerrydSchema().Keys();
  return keys;
}

core::Result<Config> DecodeOwn(std::string_view bytes) { return commonconfig::DecodeOwn(bytes, FerrydSchema()); }

}  // namespace varnel::ferrydconfig
