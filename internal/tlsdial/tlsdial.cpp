/*
 * Turns a client's TLS settings into something that can open a connection. ManagerTLSConfig reads
 * the CA file and gathers the settings; ManagerDialOption translates its result into gRPC
 * credentials and a name override, while NewClientContext builds an OpenSSL context from the same
 * structure. Failures come back as error results, and no state is kept between calls.
 */
#include "internal/tlsdial/tlsdial.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include "internal/core/atomic_file.h"
#include "internal/hostcert/openssl.h"

namespace varnel::tlsdial {

core::Result<std::optional<TLSConfig>> ManagerTLSConfig(bool useTLS, const std::string& caFile,
                                                        const std::string& serverName) {
  if (!useTLS) return std::optional<TLSConfig>();
  TLSConfig cfg;
  cfg.ServerName = serverName;
  if (!caFile.empty()) {
    auto text = core::ReadFile(caFile);
    if (!text.ok()) {
      // The original error is wrapped as well as quoted, so a caller can still ask whether the
      // file was missing (core::IsNotExist).
      return core::WrapMessage("tlsdial: reading CA file " + caFile + ": " + text.error().message(), text.error());
    }
    auto pool = hostcert::ParsableCertificates(*text);
    // An empty pool must not pass as a success: empty root text would make gRPC use the system's
    // roots in place of the file that was named.
    if (pool.count() == 0) return core::Error::New("tlsdial: no valid certificates found in " + caFile);
    cfg.RootCAs = std::move(pool);
  }
  return std::optional<TLSConfig>(std::move(cfg));
}

void DialOption::Apply(grpc::ChannelArguments& args) const {
  if (!ServerNameOverride.empty()) args.SetSslTargetNameOverride(ServerNameOverride);
}

// args is taken by value, so the override that Apply sets does not reach the caller's own object.
std::shared_ptr<grpc::Channel> DialOption::Dial(const std::string& target, grpc::ChannelArguments args) const {
  Apply(args);
  return grpc::CreateCustomChannel(target, Credentials, args);
}

std::shared_ptr<grpc::Channel> DialOption::Dial(const std::string& target) const {
  return Dial(target, grpc::ChannelArguments());
}

core::Result<DialOption> ManagerDialOption(bool useTLS, const std::string& caFile, const std::string& serverName) {
  DialOption opt;
  if (!useTLS) {
    opt.Credentials = grpc::InsecureChannelCredentials();
    return opt;
  }
  // Passing true means that a successful result holds a value, so *cfg can be dereferenced below
  // without another check.
  auto cfg = ManagerTLSConfig(true, caFile, serverName);
  if (!cfg.ok()) return cfg.error();
  // gRPC's TLS accepts nothing older than TLS 1.2, which is the floor the settings ask for;
  // empty roots make it use the system's.
  grpc::SslCredentialsOptions tls;
  if ((*cfg)->RootCAs) tls.pem_root_certs = (*cfg)->RootCAs->pem;
  opt.Secure = true;
  opt.Credentials = grpc::SslCredentials(tls);
  opt.ServerNameOverride = (*cfg)->ServerName;
  return opt;
}

void SSLContextFree::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

core::Result<SSLContext> NewClientContext(const TLSConfig& cfg) {
  hostcert::ErrorQueueGuard guard;
  SSLContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return core::Error::New("tlsdial: " + hostcert::OpenSSLReason("cannot create a TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), cfg.MinVersion);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!cfg.RootCAs) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return core::Error::New("tlsdial: " + hostcert::OpenSSLReason("cannot load the system's roots"));
    }
    return ctx;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (const auto& der : cfg.RootCAs->der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 advances the pointer it is given, hence a separate p for each certificate. The
    // store takes its own reference, so this one is released at the end of each round.
    hostcert::Owned<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) {
      return core::Error::New("tlsdial: " + hostcert::OpenSSLReason("cannot add a root certificate"));
    }
  }
  return ctx;
}

}  // namespace varnel::tlsdial
