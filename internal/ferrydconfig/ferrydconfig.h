// "ferryd.json", the configuration file of the REST shim ferryd.
//
// Unlike the other daemon files this one is validated on every load as well as on every save, so
// a file that breaks a rule does not load at all. It holds no secret, so there is no permission
// warning.
//
// The handle holds no lock and no cached state; any thread may use it. A save replaces the file
// by rename, so readers see an old or a new file, never a mixture.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::ferrydconfig {

inline constexpr char kDefaultPath[] = "/usr/local/etc/varnel/ferryd.json";

// Fields in the order of the keys in a saved file; empty texts and false are left out of it.
struct Config {
  std::string ManagerAddr;           // manager_addr; default "127.0.0.1:17700"; required
  std::string HTTPAddr;              // http_addr; default "127.0.0.1:8081"
  bool ManagerTLS = false;           // manager_tls
  std::string ManagerTLSCA;          // manager_tls_ca; only with manager_tls
  std::string ManagerTLSServerName;  // manager_tls_server_name; only with manager_tls
  std::string TLSCert;               // tls_cert: HTTPS when it and tls_key are set
  std::string TLSKey;                // tls_key

  bool operator==(const Config&) const = default;

  // The first refusal, in order:
  //   manager_addr empty: "ferrydconfig: manager_addr must be set - ferryd has no other way to
  //     reach keeperd";
  //   manager_addr not a dial target, http_addr (when set) not a bind address: the address
  //     policy's refusal;
  //   a line break in manager_tls_ca, manager_tls_server_name, tls_cert or tls_key:
  //     "ferrydconfig: invalid <key>: must not contain newlines";
  //   manager_tls_ca, then manager_tls_server_name, set while manager_tls is false:
  //     "ferrydconfig: <key> is set to <value %q> but manager_tls is false: ...";
  //   only one of tls_cert and tls_key set: "ferrydconfig: tls_cert and tls_key must be set
  //     together (tls_cert=%q, tls_key=%q) - ...".
  core::Error Validate() const;
};

// The defaults that Load starts from.
Config Defaults();

// The 7 JSON keys of "ferryd.json", in file order.
const std::vector<std::string>& ConfigKeys();

// The file's own contents: `bytes` decoded by themselves with the ordinary rules, not the strict
// reader's: no defaults, unknown keys ignored, a key name matched without regard to letter case
// when none matches exactly, a repeated key keeping its last value. Errors begin "json: ".
core::Result<Config> DecodeOwn(std::string_view bytes);

struct Manager {
  // Empty means kDefaultPath.
  std::string Path;

  // The defaults overlaid by the file (a missing file gives the defaults), then Validate. Errors
  // (with an empty Config): a read failure other than absence, unchanged; "ferrydconfig: parsing
  // <path>: <cause>"; Validate's refusal as it is.
  core::Result<Config> Load() const;

  // Validate, then replace the file atomically (mode 0600); write failures begin "ferrydconfig: "
  // and the step, as for every configuration file.
  core::Error Save(const Config& cfg) const;

  std::string path() const { return Path.empty() ? kDefaultPath : Path; }
};

}  // namespace varnel::ferrydconfig
