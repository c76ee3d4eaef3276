/*
 * Brings the CNAMEs and the cloudflared process into line with a desired list of exposures.
 * ReconcileExposures compares the list with the sidecar file, deletes and creates CNAMEs, saves
 * the new state and then passes the host names and addresses to EnsureRunning. That renders the
 * configuration and restarts the process only if the text differs from the file on disk or no
 * process is alive. The sidecar is the memory of what was published: a failed change is left out
 * of it, so the next pass tries again.
 */
#include "internal/cloudflare/tunnel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/cellrules/cellrules.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/core/toolrun.h"

namespace varnel::cloudflare {
namespace {

// A carriage return counts too, since YAML also treats it as a line break and the values are
// written unquoted.
bool HasNewline(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

bool IPv4WithPort(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  // Five digits at most keep std::stoi from throwing: the largest value is 99999, and the range
  // check below then refuses 0 and anything above 65535.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

}  // namespace

// The same set of rules must give the same bytes, because EnsureRunning compares this text with
// the file to decide on a restart. Nothing is returned unless every rule passes.
core::Result<std::string> RenderConfig(const std::string& tunnelID, const std::string& credentialsFile,
                                       const std::vector<Ingress>& ingress) {
  if (HasNewline(tunnelID) || HasNewline(credentialsFile)) {
    return core::Error::New("cloudflare: tunnelID/credentialsFile must not contain newlines");
  }
  std::vector<Ingress> sorted = ingress;
  // Sorting a copy keeps a mere reordering of the caller's list from looking like a changed
  // configuration.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Ingress& a, const Ingress& b) { return a.Hostname < b.Hostname; });
  std::string out = "tunnel: " + tunnelID + "\ncredentials-file: " + credentialsFile + "\ningress:\n";
  for (const auto& rule : sorted) {
    if (HasNewline(rule.Hostname) || HasNewline(rule.Address)) {
      return core::Error::New("cloudflare: ingress hostname/address must not contain newlines");
    }
    if (!cellrules::ValidHostname(rule.Hostname) || !IPv4WithPort(rule.Address)) {
      return core::Error::New(
          "cloudflare: ingress hostname/address must be letters, digits, '-' and '.' and an IPv4 address with port");
    }
    out += "  - hostname: " + rule.Hostname + "\n    service: http://" + rule.Address + "\n";
  }
  // cloudflared tries the rules from top to bottom and requires a last one that matches
  // everything, so this must stay at the end.
  out += "  - service: http_status:404\n";
  return out;
}

Manager::Manager(core::Runner& runner, const Client& client, std::string runDir)
    : runner_(runner), client_(client), runDir_(runDir.empty() ? kDefaultRunDir : std::move(runDir)) {}

core::Result<Exposures> Manager::loadSidecar() const {
  auto data = core::ReadFile(path(kExposuresFileName));
  if (!data.ok()) {
    // No file yet means that nothing has been published, as on a first pass; other read errors
    // must not pass for an empty record.
    if (core::IsNotExist(data.error())) return Exposures{};
    return data.error();
  }
  nlohmann::json j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded()) return core::Error::New("decoding exposure sidecar: invalid JSON");
  Exposures out;
  if (j.is_null()) return out;
  if (!j.is_object()) return core::Error::New("decoding exposure sidecar: not a JSON object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_object()) return core::Error::New("decoding exposure sidecar: record of " + it.key() + " is not an object");
    // value() falls back to "" for a missing key but throws when the key holds another type, such
    // as a number for "vm_id". A record without an address loads as "" and so never equals a valid
    // desired address.
    try {
      out[it.key()] = ExposureRecord{it.value().value("vm_id", ""), it.value().value("address", "")};
    } catch (const nlohmann::json::exception& ex) {
      return core::Error::New(std::string("decoding exposure sidecar: ") + ex.what());
    }
  }
  return out;
}

core::Error Manager::saveSidecar(const Exposures& exposures) const {
  if (core::Error e = core::MakeDirs(runDir_, 0700)) return core::Wrap("creating cloudflared run dir", e);
  // The ordered type keeps "vm_id" before "address", and the map supplies the host names in sorted
  // order.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [host, rec] : exposures) j[host] = {{"vm_id", rec.vm_id}, {"address", rec.address}};
  // Written whole through a temporary file: a torn file would stop every later pass at decoding.
  return core::WriteFileAtomic(path(kExposuresFileName), j.dump(2), 0600);
}

core::Error Manager::ReconcileExposures(const core::Context& ctx, const std::string& token, const std::string& zoneID,
                                        const std::string& cnameTarget, const std::string& tunnelID,
                                        const std::string& credentialsFile,
                                        const std::vector<DesiredExposure>& exposures) {
  auto recorded = loadSidecar();
  // Going on with an empty record would overwrite the file at the end and lose track of CNAMEs
  // that still have to be removed.
  if (!recorded.ok()) return core::Wrap("loading exposure sidecar", recorded.error());
  std::map<std::string, DesiredExposure> desired;
  // If a host name is listed twice, the last entry decides which address is compared and recorded.
  for (const auto& e : exposures) desired[e.Hostname] = e;
  std::vector<core::Error> failures;
  for (auto it = recorded->begin(); it != recorded->end();) {
    auto want = desired.find(it->first);
    if (want != desired.end() && want->second.Address == it->second.address) {
      ++it;
      continue;
    }
    if (core::Error e = client_.DeleteCNAME(ctx, token, zoneID, it->first)) {
      failures.push_back(core::Wrap("removing stale exposure for " + it->first, e));
      // The entry stays in the record, so a host name that is no longer wanted is tried again on
      // the next pass.
      ++it;
    } else {
      it = recorded->erase(it);
    }
  }
  for (const auto& [host, want] : desired) {
    auto have = recorded->find(host);
    // Host names already recorded at the wanted address cost no API request.
    if (have != recorded->end() && have->second.address == want.Address) continue;
    if (core::Error e = client_.EnsureCNAME(ctx, token, zoneID, host, cnameTarget)) {
      failures.push_back(core::Wrap("applying exposure for " + host, e));
    } else {
      (*recorded)[host] = ExposureRecord{want.VMID, want.Address};
    }
  }
  // Saved even after failures, so that the changes that did succeed are remembered.
  if (core::Error e = saveSidecar(*recorded)) failures.push_back(core::Wrap("saving exposure sidecar", e));
  std::vector<Ingress> ingress;
  // Built from the whole desired list, including host names whose CNAME just failed, so one DNS
  // failure does not take other exposures offline.
  for (const auto& e : exposures) ingress.push_back({e.Hostname, e.Address});
  if (core::Error e = EnsureRunning(ctx, tunnelID, credentialsFile, ingress)) {
    failures.push_back(core::Wrap("ensuring cloudflared is running", e));
  }
  return failures.empty() ? core::Error() : failures.front();
}

core::Error Manager::EnsureRunning(const core::Context& ctx, const std::string& tunnelID,
                                   const std::string& credentialsFile, const std::vector<Ingress>& ingress) {
  if (ingress.empty()) return StopIfRunning(ctx);
  if (core::Error e = core::MakeDirs(runDir_, 0700)) return core::Wrap("creating cloudflared run dir", e);
  // Rendered before the file or the process is touched: a refused host name leaves the running
  // connector as it was.
  auto config = RenderConfig(tunnelID, credentialsFile, ingress);
  if (!config.ok()) return config.error();
  auto present = core::ReadFile(path(kConfigFileName));
  auto pid = processAlive(runner_, ctx, runDir_);
  if (!pid.ok()) return pid.error();
  // A pid of 0 means that no connector is alive. An unreadable configuration file counts as
  // changed and is written again.
  if (present.ok() && *present == *config && *pid != 0) return {};
  if (core::Error e = core::WriteFileAtomic(path(kConfigFileName), *config, 0600)) {
    return core::Wrap("writing cloudflared config", e);
  }
  // The old process goes first because its successor uses the same pid file. The new configuration
  // is already on disk, so a failed write never costs the running connector.
  if (*pid != 0) stop(runner_, ctx, runDir_, *pid);
  // daemon(8) detaches, so success here means that the process was launched, not that the tunnel
  // is connected.
  auto started = core::RunTool(runner_, ctx, "daemon",
                               {"-f", "-p", path(kPidFileName), "-o", path(kLogFileName), "cloudflared", "tunnel",
                                "run", "--config", path(kConfigFileName)});
  if (!started.ok()) return core::Wrap("starting cloudflared", started.error());
  return {};
}

// The qualifier is needed: the bare name would find this member, which does not take these
// arguments.
core::Error Manager::StopIfRunning(const core::Context& ctx) { return cloudflare::StopIfRunning(runner_, ctx, runDir_); }

}  // namespace varnel::cloudflare
