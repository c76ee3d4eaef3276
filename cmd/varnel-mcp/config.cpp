/*
 * Turns environment variables into a checked config, and that config into a TLS channel to
 * keeperd. loadConfig reads all its values before it checks them, and returns the first failure.
 * dialManager then takes its roots from trustRoots and the name to verify from verifiedServerName;
 * both work locally, without touching the network. Configuration values come through the Getenv
 * passed in, while SystemRoots asks the process environment itself.
 */
#include "cmd/varnel-mcp/config.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/x509.h>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/text.h"
#include "internal/hostcert/pem.h"

namespace varnel::mcpcmd {

std::optional<std::string> ProcessEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
  // variable set to nothing gives an empty string, not nullopt.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

// Treats an unset variable and an empty one alike.
std::string Env(const Getenv& env, std::string_view name) { return env(name).value_or(""); }

core::Error CheckListen(std::string_view listen) {
  auto hp = addrpolicy::SplitHostPort(listen);
  if (!hp.ok()) return core::WrapMessage("invalid VARNEL_MCP_LISTEN: " + hp.error().message(), hp.error());
  // "localhost" only in this spelling: other spellings may resolve through another source than
  // the hosts file, and a name that resolves elsewhere would expose the server.
  if (hp->host == "localhost" || addrpolicy::IsLoopbackIP(hp->host).value_or(false)) return {};
  return core::Error::New(
      "HTTP mode only binds to loopback; expose it through a TLS reverse proxy or private tunnel");
}

core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::PathError("open", path, errno);
  std::ostringstream ss;
  // For an empty file this sets the fail state of ss, not of in, so the result is an empty string
  // and no error.
  ss << in.rdbuf();
  if (in.bad()) return core::PathError("read", path, errno);
  return ss.str();
}

// The platform's root bundle, where OpenSSL looks for it (SSL_CERT_FILE first).
std::string SystemRoots() {
  std::string path;
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env != nullptr && *env != '\0') {
    path = env;
  } else {
    path = X509_get_default_cert_file();
  }
  auto text = ReadFile(path);
  return text.ok() ? *text : std::string();
}

bool IsCertificate(std::string_view der) {
  // d2i_X509 advances the pointer it is given, so it gets a copy. Success means that the bytes
  // parse as a certificate; dates and signatures are not looked at.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return false;
  X509_free(cert);
  return true;
}

}  // namespace

core::Result<config> loadConfig(std::string_view transport, const Getenv& env) {
  config c;
  c.managerAddr = std::string(core::TrimSpace(Env(env, "VARNEL_MANAGER_ADDR")));
  c.apiKey = Env(env, "VARNEL_API_KEY");
  c.caFile = std::string(core::TrimSpace(Env(env, "VARNEL_MANAGER_CA")));
  c.serverName = std::string(core::TrimSpace(Env(env, "VARNEL_MANAGER_SERVER_NAME")));
  // Trimmed and lowered before the comparison, so " HTTP " selects http.
  c.transport = core::ToLower(core::TrimSpace(transport));
  c.listen = env("VARNEL_MCP_LISTEN").value_or("");
  if (c.listen.empty()) c.listen = std::string(kDefaultListen);
  c.mcpToken = Env(env, "VARNEL_MCP_TOKEN");

  // The address is already trimmed, so one made of spaces is refused here, while the key is taken
  // as given.
  if (c.managerAddr.empty() || c.apiKey.empty()) {
    return core::Error::New("VARNEL_MANAGER_ADDR and VARNEL_API_KEY are required");
  }
  if (c.transport != "stdio" && c.transport != "http") {
    return core::Error::New("unsupported MCP transport " + core::Quote(c.transport) + " (use stdio or http)");
  }
  // With stdio the token and the listen address are stored but not checked.
  if (c.transport == "http") {
    // Counts bytes: a token of 31 ASCII characters is refused, one of 32 is accepted.
    if (c.mcpToken.size() < kMinTokenBytes) {
      return core::Error::New("VARNEL_MCP_TOKEN is required for HTTP mode and must be at least 32 characters");
    }
    if (core::Error err = CheckListen(c.listen)) return err;
  }
  return c;
}

core::Result<std::string> trustRoots(const config& cfg) {
  if (cfg.caFile.empty()) return std::string();
  auto text = ReadFile(cfg.caFile);
  if (!text.ok()) return core::Wrap("read VARNEL_MANAGER_CA", text.error());
  std::string extra;
  for (const auto& block : hostcert::DecodeAllPEM(*text)) {
    // Other blocks, such as a private key in the same file, and certificates that do not parse are
    // skipped without an error, as long as one usable certificate remains.
    if (block.Type != "CERTIFICATE" || !IsCertificate(block.Bytes)) continue;
    extra += hostcert::EncodePEM("CERTIFICATE", block.Bytes);
  }
  if (extra.empty()) return core::Error::New("VARNEL_MANAGER_CA contains no usable certificates");
  // Roots handed to gRPC replace its defaults instead of adding to them, so the system's bundle
  // has to be part of the text.
  std::string roots = SystemRoots();
  // Without the line break the last END line and the first BEGIN line would run together, and the
  // PEM reader would not find the boundary.
  if (!roots.empty() && roots.back() != '\n') roots.push_back('\n');
  return roots + extra;
}

std::string verifiedServerName(const config& cfg) {
  if (!cfg.serverName.empty()) return cfg.serverName;
  auto hp = addrpolicy::SplitHostPort(cfg.managerAddr);
  return hp.ok() ? hp->host : std::string();
}

core::Result<managerrpc::Connection> dialManager(const config& cfg) {
  auto roots = trustRoots(cfg);
  if (!roots.ok()) return roots.error();
  // gRPC's TLS never goes below 1.2; empty roots make it use the system's own.
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = *roots;
  grpc::ChannelArguments args;
  // The override sets the name the certificate is checked against, not the address dialled. With
  // no name it is left out, and gRPC derives one from the target.
  if (std::string name = verifiedServerName(cfg); !name.empty()) args.SetSslTargetNameOverride(name);
  auto channel = grpc::CreateCustomChannel(cfg.managerAddr, grpc::SslCredentials(tls), args);
  if (channel == nullptr) return core::Error::New("connecting to " + cfg.managerAddr + ": the channel could not be created");
  // The key goes with each call, not with the connection.
  return managerrpc::Connection{std::move(channel), {}};
}

}  // namespace varnel::mcpcmd
