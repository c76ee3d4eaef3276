// cloudflared(1), the Cloudflare tunnel connector, as far as a Comb runs it:
//   cloudflared tunnel run --config <config.yml>
// It checks the configuration (tunnel id, a readable JSON credentials file, ingress rules ending in
// a catch-all), reports the ingress to the Cloudflare API stand-in at VARNEL_CLOUDFLARE_API_BASE
// (POST /__control/tunnels/<id>, through varnel-simhttp beside this program), prints one line and
// then runs until signalled.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>

#include "internal/core/atomic_file.h"
#include "internal/core/runner.h"
#include "internal/core/text.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

// What Parse takes from the configuration. ingress holds the rules that name a host, in file
// order; the catch-all is noted in catch_all_last alone.
struct TunnelConfig {
  std::string tunnel, credentials;
  nlohmann::json ingress = nlohmann::json::array();
  bool catch_all_last = false;
};

// Reads the file line by line, with fixed keys and indentation, rather than as general YAML; any
// other line, a comment included, is refused. why must be empty on entry, because the result is
// whether it is still empty at the end.
bool Parse(const std::string& text, TunnelConfig* c, std::string* why) {
  // The rule whose hostname has been read and whose service is still to come; null between rules,
  // so a service line with no hostname before it is refused.
  nlohmann::json pending;
  for (const std::string& raw : core::Split(text, "\n")) {
    std::string_view line = raw;
    if (core::TrimSpace(line).empty()) continue;
    // The rest of the line after the key: "  - hostname: a.example" gives "a.example".
    auto value = [&](std::string_view key) { return std::string(core::TrimSpace(line.substr(line.find(key) + key.size()))); };
    if (core::StartsWith(line, "tunnel: ")) {
      c->tunnel = value("tunnel: ");
    } else if (core::StartsWith(line, "credentials-file: ")) {
      c->credentials = value("credentials-file: ");
    } else if (line == "ingress:") {
    } else if (core::StartsWith(line, "  - hostname: ")) {
      pending = {{"hostname", value("hostname: ")}};
      // A host rule after the catch-all takes the flag back, so it ends true only if the catch-all
      // comes last.
      c->catch_all_last = false;
    } else if (core::StartsWith(line, "    service: ") && pending.is_object()) {
      pending["service"] = value("service: ");
      c->ingress.push_back(pending);
      pending = nullptr;
    } else if (core::StartsWith(line, "  - service: ")) {
      c->catch_all_last = true;
    } else {
      *why = "unrecognised line " + core::Quote(line);
      return false;
    }
  }
  if (c->tunnel.empty() || c->credentials.empty()) *why = "tunnel and credentials-file are required";
  else if (!c->catch_all_last) *why = "the last ingress rule must match every host name";
  return why->empty();
}

// The HTTP helper beside this program.
std::string HelperPath() {
  char self[PATH_MAX] = {};
  // readlink does not end the text with a zero, so the length it returns is used.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  // Keeps everything up to the last slash: "/opt/lab/cloudflared" gives "/opt/lab/varnel-simhttp".
  // If the link cannot be read, the bare name is left.
  return dir.substr(0, dir.rfind('/') + 1) + "varnel-simhttp";
}

// POSTs the body; the answer's status, or why there was none.
core::Result<int> Post(const std::string& url, const std::string& body) {
  core::PosixRunner runner;
  auto out = core::RunOutput(runner, core::Context::Background(),
                             core::Command{.name = HelperPath(), .args = {"POST", url}, .stdin_data = body});
  if (!out.ok()) return out.error();
  // Output that does not start with a number reads as 0, which the caller refuses like any status
  // but 200.
  return std::atoi(out->c_str());
}

}  // namespace

int RunCloudflared(Invocation& inv) {
  if (inv.args.size() != 4 || inv.args[0] != "tunnel" || inv.args[1] != "run" || inv.args[2] != "--config") {
    inv.err << "usage: cloudflared tunnel run --config <file>\n";
    return 2;
  }
  auto text = core::ReadFile(inv.args[3]);
  if (!text.ok()) {
    inv.err << "cloudflared: reading config: " << text.error().message() << "\n";
    return 1;
  }
  TunnelConfig cfg;
  std::string why;
  if (!Parse(*text, &cfg, &why)) {
    inv.err << "cloudflared: " << inv.args[3] << ": " << why << "\n";
    return 1;
  }
  auto creds = core::ReadFile(cfg.credentials);
  // Parsing with exceptions off marks bad JSON as discarded, so a missing file and a malformed one
  // get the same message.
  if (!creds.ok() || nlohmann::json::parse(*creds, nullptr, false).is_discarded()) {
    inv.err << "cloudflared: tunnel credentials file " << cfg.credentials << " is missing or not JSON\n";
    return 1;
  }
  const char* base = std::getenv("VARNEL_CLOUDFLARE_API_BASE");
  // With the variable unset or empty nothing is reported, and the connector runs on its own.
  if (base != nullptr && *base != 0) {
    auto status = Post(std::string(base) + "/__control/tunnels/" + cfg.tunnel,
                       nlohmann::json{{"ingress", cfg.ingress}, {"config", inv.args[3]}}.dump());
    if (!status.ok() || *status != 200) {
      inv.err << "cloudflared: registering tunnel connection: "
              << (status.ok() ? "status " + std::to_string(*status) : status.error().message()) << "\n";
      return 1;
    }
  }
  inv.out << "cloudflared: tunnel " << cfg.tunnel << " connected with " << cfg.ingress.size() << " ingress rules\n";
  // The function never returns, so a line left in the buffer might never reach a reader waiting
  // for it.
  inv.out.flush();
  // The signal mask is inherited from the parent. Clearing it makes sure a stop signal blocked
  // there can still end this process.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (;;) ::pause();
}

}  // namespace varnel::sim
