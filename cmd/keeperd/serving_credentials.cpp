#include "cmd/keeperd/serving_credentials.h"

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>

#include <string>

namespace varnel::keeperd {
namespace {

class cacheCredentials final : public grpc::ServerCredentials {
 public:
  explicit cacheCredentials(std::shared_ptr<tlscache::Cache> cache) : cache_(std::move(cache)) {}

  // keeperd checks its callers' keys in its own handlers.
  void SetAuthMetadataProcessor(const std::shared_ptr<grpc::AuthMetadataProcessor>&) override {}

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override {
    grpc_ssl_server_credentials_options* options = grpc_ssl_server_credentials_create_options_using_config_fetcher(
        GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE, &cacheCredentials::Fetch, this);
    grpc_server_credentials* creds = grpc_ssl_server_credentials_create_with_options(options);
    if (creds == nullptr) return 0;
    int port = grpc_server_add_http2_port(server, addr.c_str(), creds);
    grpc_server_credentials_release(creds);
    return port;
  }

  // Called by gRPC before every handshake (and once as the port is added).
  static grpc_ssl_certificate_config_reload_status Fetch(void* self, grpc_ssl_server_certificate_config** config) {
    auto* c = static_cast<cacheCredentials*>(self);
    std::shared_ptr<const tlscache::Certificate> pair = c->cache_->GetCertificate();
    std::lock_guard<std::mutex> lock(c->mu_);
    if (pair == nullptr) return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_FAIL;
    if (pair == c->handed_) return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_UNCHANGED;
    grpc_ssl_pem_key_cert_pair pem{pair->PrivateKeyPEM().c_str(), pair->CertChainPEM().c_str()};
    // gRPC insists on roots in a fetched config; no client certificate is asked for, so they are
    // never used, and the pair's own chain is at hand.
    *config = grpc_ssl_server_certificate_config_create(pair->CertChainPEM().c_str(), &pem, 1);
    if (*config == nullptr) return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_FAIL;
    c->handed_ = std::move(pair);
    return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_NEW;
  }

  std::shared_ptr<tlscache::Cache> cache_;
  std::mutex mu_;  // guards handed_
  std::shared_ptr<const tlscache::Certificate> handed_;
};

}  // namespace

std::shared_ptr<grpc::ServerCredentials> CacheServerCredentials(std::shared_ptr<tlscache::Cache> cache) {
  return std::make_shared<cacheCredentials>(std::move(cache));
}

}  // namespace varnel::keeperd
