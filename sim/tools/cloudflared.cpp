// cloudflared(1), the Cloudflare tunnel connector, as far as a Comb runs it:
//   cloudflared tunnel run --config <config.yml>
// It checks the configuration (tunnel id, a readable JSON credentials file, ingress rules ending in
// a catch-all), reports the ingress to the Cloudflare API stand-in at VARNEL_CLOUDFLARE_API_BASE
// (POST /__control/tunnels/<id>), prints one line and then runs until signalled.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/httpc/httpc.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

struct TunnelConfig {
  std::string tunnel, credentials;
  nlohmann::json ingress = nlohmann::json::array();
  bool catch_all_last = false;
};

bool Parse(const std::string& text, TunnelConfig* c, std::string* why) {
  nlohmann::json pending;
  for (const std::string& raw : core::Split(text, "\n")) {
    std::string_view line = raw;
    if (core::TrimSpace(line).empty()) continue;
    auto value = [&](std::string_view key) { return std::string(core::TrimSpace(line.substr(line.find(key) + key.size()))); };
    if (core::StartsWith(line, "tunnel: ")) {
      c->tunnel = value("tunnel: ");
    } else if (core::StartsWith(line, "credentials-file: ")) {
      c->credentials = value("credentials-file: ");
    } else if (line == "ingress:") {
    } else if (core::StartsWith(line, "  - hostname: ")) {
      pending = {{"hostname", value("hostname: ")}};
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
  if (!creds.ok() || nlohmann::json::parse(*creds, nullptr, false).is_discarded()) {
    inv.err << "cloudflared: tunnel credentials file " << cfg.credentials << " is missing or not JSON\n";
    return 1;
  }
  const char* base = std::getenv("VARNEL_CLOUDFLARE_API_BASE");
  if (base != nullptr && *base != 0) {
    httpc::Request req;
    req.method = "POST";
    req.url = std::string(base) + "/__control/tunnels/" + cfg.tunnel;
    req.body = nlohmann::json{{"ingress", cfg.ingress}, {"config", inv.args[3]}}.dump();
    req.timeout = std::chrono::seconds(10);
    auto resp = httpc::Do(core::Context::Background(), req);
    if (!resp.ok() || resp->status != 200) {
      inv.err << "cloudflared: registering tunnel connection: " << (resp.ok() ? "status " + std::to_string(resp->status) : resp.error().message()) << "\n";
      return 1;
    }
  }
  inv.out << "cloudflared: tunnel " << cfg.tunnel << " connected with " << cfg.ingress.size() << " ingress rules\n";
  inv.out.flush();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (;;) ::pause();
}

}  // namespace varnel::sim
