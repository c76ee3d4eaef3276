// Publishing exposed VMs through this Comb's Cloudflare tunnel: a proxied CNAME per public host
// name, and the connector (cloudflared under daemon(8)) running with a configuration that maps each
// host name to its VM's address. Everything lives in files of the run directory: "exposures.json"
// (the CNAMEs this Comb made), "config.yml", and daemon(8)'s "cloudflared.pid" and
// "cloudflared.log". Only the reconcile task calls a Manager, one pass at a time; it takes no lock.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/cloudflare/client.h"
#include "internal/cloudflare/tunnel_stop.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::cloudflare {

inline constexpr char kExposuresFileName[] = "exposures.json";
inline constexpr char kLogFileName[] = "cloudflared.log";

// One VM to publish.
struct DesiredExposure {
  std::string VMID;
  std::string Hostname;
  std::string Address;  // "ip:port" of the VM's HTTP service
};

// What "exposures.json" records for one host name.
struct ExposureRecord {
  std::string vm_id;
  std::string address;
  bool operator==(const ExposureRecord&) const = default;
};
using Exposures = std::map<std::string, ExposureRecord>;

struct Ingress {
  std::string Hostname;
  std::string Address;
};

// The connector's configuration, every line ending in a line feed: "tunnel: <id>",
// "credentials-file: <path>", "ingress:", per rule in byte order of host name "  - hostname: <h>"
// and "    service: http://<address>", then "  - service: http_status:404". Errors:
// "cloudflare: tunnelID/credentialsFile must not contain newlines", "cloudflare: ingress
// hostname/address must not contain newlines", and, since host names come from replicated VM
// definitions and reach YAML unquoted, "cloudflare: ingress hostname/address must be letters,
// digits, '-' and '.' and an IPv4 address with port" for a name outside the host-name rule or an
// address that is not IPv4:port.
core::Result<std::string> RenderConfig(const std::string& tunnelID, const std::string& credentialsFile,
                                       const std::vector<Ingress>& ingress);

class Manager {
 public:
  // runDir empty: kDefaultRunDir. The runner runs daemon(8), ps and kill; both are borrowed.
  Manager(core::Runner& runner, const Client& client, std::string runDir = "");

  // Converges the CNAMEs and the connector to the desired list; every step runs, the first failure
  // is returned: "loading exposure sidecar: %w" (then nothing else is done), "removing stale
  // exposure for %s: %w", "applying exposure for %s: %w", "saving exposure sidecar: %w",
  // "ensuring cloudflared is running: %w".
  core::Error ReconcileExposures(const core::Context& ctx, const std::string& token, const std::string& zoneID,
                                 const std::string& cnameTarget, const std::string& tunnelID,
                                 const std::string& credentialsFile, const std::vector<DesiredExposure>& exposures);

  // Starts or restarts the connector when its configuration changed or it is not running; an
  // empty list stops it. Errors: "creating cloudflared run dir: %w", RenderConfig's, the pid
  // file's read error, "writing cloudflared config: %w", "starting cloudflared: %w".
  core::Error EnsureRunning(const core::Context& ctx, const std::string& tunnelID, const std::string& credentialsFile,
                            const std::vector<Ingress>& ingress);

  // Stops a connector this Comb started and removes "config.yml"; the records and CNAMEs stay.
  core::Error StopIfRunning(const core::Context& ctx);

  // "exposures.json": missing or null is empty. Errors: the read error itself, "decoding exposure
  // sidecar: %w"; on save "creating cloudflared run dir: %w" or the write's error. Saved atomically
  // with mode 0600, two-space indentation and no trailing newline.
  core::Result<Exposures> loadSidecar() const;
  core::Error saveSidecar(const Exposures& exposures) const;

  const std::string& runDir() const { return runDir_; }

 private:
  std::string path(const char* name) const { return runDir_ + "/" + name; }

  core::Runner& runner_;
  const Client& client_;
  std::string runDir_;
};

}  // namespace varnel::cloudflare
