// "frontend.json", the configuration file of the web front end.
//
// Load reads the file over the defaults below with the strict reader and runs no validation;
// Save validates and replaces the whole file atomically (mode 0600).
//
// The handle holds no lock and no cached state; any thread may use it. A save replaces the file
// by rename, so readers see an old or a new file, never a mixture.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::frontendconfig {

inline constexpr char kDefaultPath[] = "/usr/local/etc/varnel/frontend.json";

// Fields in the order of the keys in a saved file; empty texts, false booleans and an unset
// PeerTLS are left out of it.
struct Config {
  std::string ManagerAddr;           // manager_addr; default "127.0.0.1:17700": keeperd (dialled)
  std::string HTTPAddr;              // http_addr; default "127.0.0.1:8080": where HTTP listens
  bool ManagerTLS = false;           // manager_tls
  std::string ManagerTLSCA;          // manager_tls_ca
  std::string ManagerTLSServerName;  // manager_tls_server_name
  std::string TLSCert;               // tls_cert: HTTPS when it and tls_key are set
  std::string TLSKey;                // tls_key
  bool APIProxyEnabled = false;      // api_proxy_enabled: forward "/api/" to ferryd
  std::optional<bool> PeerTLS;       // peer_tls; unset follows manager_tls
  std::string PeerTLSCA;             // peer_tls_ca
  std::string PeerHostnameSuffix;    // peer_hostname_suffix
  std::string PeerManagerPort;       // peer_manager_port; default "17700"
  std::string ManagerAPIKey;         // manager_api_key (secret)

  bool operator==(const Config&) const = default;
};

// The defaults that Load starts from.
Config Defaults();

// The 13 JSON keys of "frontend.json", in file order.
const std::vector<std::string>& ConfigKeys();

// The file's own contents: `bytes` decoded by themselves with the ordinary rules, not the strict
// reader's: no defaults, unknown keys ignored, a key name matched without regard to letter case
// when none matches exactly, a repeated key keeping its last value. Errors begin "json: ".
core::Result<Config> DecodeOwn(std::string_view bytes);

struct Manager {
  // Empty means kDefaultPath.
  std::string Path;

  // The defaults, overlaid by the file when it exists. Errors
  // (with an empty Config): a read failure other than absence, unchanged; "frontendconfig:
  // parsing <path>: <cause>". When manager_api_key is set and the file grants any permission to
  // group or others, "varnel: <path> is readable by group/other but contains manager_api_key -
  // recommend chmod 600" goes to standard error.
  core::Result<Config> Load() const;

  // Validates, in order: manager_addr (when set) as a dial target, http_addr (when set) as a bind
  // address (the address policy's refusals), then manager_tls_ca, tls_cert, tls_key, peer_tls_ca,
  // peer_hostname_suffix, peer_manager_port and manager_api_key hold no line break
  // ("frontendconfig: invalid <key>: must not contain newlines"). Then writes the file; write
  // failures begin "frontendconfig: " and the step, as for every configuration file.
  core::Error Save(const Config& cfg) const;

  std::string path() const { return Path.empty() ? kDefaultPath : Path; }
};

}  // namespace varnel::frontendconfig
