// Certificates of this Comb: the Origin CA and ACME stores, listed and issued into.
#include <filesystem>

#include "api/rpc/manager.pb.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/manager/server.h"
#include "internal/origincert/issue.h"
#include "internal/origincert/inventory.h"

namespace varnel::manager {
namespace {

// Answered by listing only. Issuing reports a missing config store with the store kind's own
// notConfigured text instead.
constexpr const char* kNoNodeConfigStore = "this node has no node-config store configured";
// IssueInto records its certificates under this service, because its path check lets through
// nothing but keeperd's own pair.
constexpr const char* kKeeperdService = "varnel_keeperd";
constexpr const char* kAlreadyLive =
    "certificate installed and already live: keeperd (and frontend/ferryd, if their tls_cert/tls_key name this same "
    "path) reload a renewed certificate on their next TLS handshake, with no restart";

// What differs between the two stores.
struct StoreKind {
  // Means the config store or the issuer is null, whereas configureFirst means both exist but the
  // token file or directory setting is empty.
  const char* notConfigured;
  const char* configureFirst;
  const char* pathMismatch;
  // Ends in a colon and a space because the read error's message is appended to it.
  const char* tokenReadFailure;
  // Pointers to members, not values, so each call picks the setting out of the config it has just
  // loaded.
  std::string nodeconfig::Config::*dir;
  std::string nodeconfig::Config::*tokenFile;
};

const StoreKind kOriginCA{"Origin CA issuance is not configured on this Comb",
                          "configure the dedicated Origin CA token file and certificate directory first",
                          "keeperd TLS certificate and key paths must match this Origin CA certificate name",
                          "reading Origin CA token file: ", &nodeconfig::Config::OriginCADirectory,
                          &nodeconfig::Config::OriginCATokenFile};
const StoreKind kACME{"Let's Encrypt issuance is not configured on this Comb",
                      "configure the Cloudflare DNS token file and the ACME certificate directory first",
                      "keeperd TLS certificate and key paths must match this Let's Encrypt certificate name",
                      "reading Cloudflare DNS token file: ", &nodeconfig::Config::ACMEDirectory,
                      &nodeconfig::Config::CloudflareTokenFile};

// A template because the two stores answer with different protobuf types that share these setters.
template <class Info>
void ToInfo(const origincert::InventoryEntry& e, Info* out) {
  out->set_name(e.name);
  out->set_service(e.service);
  for (const auto& h : e.hostnames) out->add_hostnames(h);
  out->set_id(e.id);
  // An entry with no expiry gives the Unix time of year one, -62135596800, so a reader cannot
  // detect it by testing for 0.
  out->set_expires_at_unix(origincert::UnixSeconds(e.expires_at));
  out->set_cert_path(e.cert_path);
  out->set_key_path(e.key_path);
  out->set_updated_at_unix(origincert::UnixSeconds(e.updated_at));
  out->set_auto_renew(e.auto_renew);
}

// Failures go into the response's error field, while the handlers that call this return an OK gRPC
// status either way.
template <class Response>
void ListStore(nodeconfig::Manager* store, std::string nodeconfig::Config::*dir, Response* response) {
  if (store == nullptr) return response->set_error(kNoNodeConfigStore);
  auto cfg = store->Load();
  if (!cfg.ok()) return response->set_error(cfg.error().message());
  // A store with no directory counts as empty, not as an error: the answer has neither
  // certificates nor an error text.
  if ((*cfg).*dir == "") return;
  auto inventory = origincert::LoadInventory((*cfg).*dir);
  if (!inventory.ok()) return response->set_error(inventory.error().message());
  for (const auto& e : *inventory) ToInfo(e, response->add_certificates());
}

// Works on the text alone and never looks at the disk. The directory "/r//origin/" and the file
// "a.crt" give "/r/origin/a.crt".
std::string CleanJoin(const std::string& dir, const std::string& file) {
  return std::filesystem::path(dir + "/" + file).lexically_normal().string();
}

// The refusals that depend on configuration or paths come before the token is read, and the issuer
// is called only once all of them have passed.
template <class Request, class Response>
void IssueInto(const core::Context& ctx, nodeconfig::Manager* store, const origincert::Issuer* issuer,
               const StoreKind& kind, const Request& request, int validity_days, Response* response) {
  if (store == nullptr || issuer == nullptr) return response->set_error(kind.notConfigured);
  auto cfg = store->Load();
  if (!cfg.ok()) return response->set_error(cfg.error().message());
  const std::string& dir = (*cfg).*kind.dir;
  const std::string& token_file = (*cfg).*kind.tokenFile;
  if (token_file.empty() || dir.empty()) return response->set_error(kind.configureFirst);
  // Only keeperd's own serving pair may be replaced through these calls.
  if (cfg->TLSCert.empty() || cfg->TLSKey.empty() || CleanJoin(dir, request.name() + ".crt") != cfg->TLSCert ||
      CleanJoin(dir, request.name() + ".key") != cfg->TLSKey) {
    // Only the built paths are normalised; the configured ones are compared as written. A tls_cert
    // of "/r//origin/a.crt" is therefore refused although it names the same file.
    return response->set_error(kind.pathMismatch);
  }
  // Read on each call and not kept, so a replaced token file takes effect at the next issue.
  auto token = core::ReadFile(token_file);
  if (!token.ok()) return response->set_error(kind.tokenReadFailure + token.error().message());
  origincert::IssueRequest req;
  req.dir = dir;
  req.name = request.name();
  req.service = kKeeperdService;
  req.hostnames.assign(request.hostnames().begin(), request.hostnames().end());
  req.validity_days = validity_days;
  // A token file that ends in a newline would otherwise pass it on as part of the credential:
  // "abc\n" is sent as "abc".
  req.token = std::string(core::TrimSpace(*token));
  req.auto_renew = request.auto_renew();
  auto entry = origincert::Issue(ctx, issuer, req);
  if (!entry.ok()) return response->set_error(entry.error().message());
  ToInfo(*entry, response->mutable_certificate());
  response->set_restart_scheduled(false);
  response->set_restart_required_msg(kAlreadyLive);
}

}  // namespace

// Keeps plain pointers, so both issuers must outlive their use by this server. A null issuer makes
// issuing into its store answer "not configured", while listing goes on working because it needs
// no issuer.
void Server::SetCertificateIssuers(const origincert::Issuer* originCA, const origincert::Issuer* acme) {
  originCAIssuer_ = originCA;
  acmeIssuer_ = acme;
}

grpc::Status Server::ListOriginCertificates(const managerrpc::CallContext&, const rpc::v1::ListOriginCertificatesRequest&,
                                            rpc::v1::ListOriginCertificatesResponse* response) {
  ListStore(nodeConfig_, kOriginCA.dir, response);
  return grpc::Status::OK;
}

grpc::Status Server::ListLetsEncryptCertificates(const managerrpc::CallContext&,
                                                 const rpc::v1::ListLetsEncryptCertificatesRequest&,
                                                 rpc::v1::ListLetsEncryptCertificatesResponse* response) {
  ListStore(nodeConfig_, kACME.dir, response);
  return grpc::Status::OK;
}

grpc::Status Server::IssueOriginCertificate(const managerrpc::CallContext& call,
                                            const rpc::v1::IssueOriginCertificateRequest& request,
                                            rpc::v1::IssueOriginCertificateResponse* response) {
  IssueInto(call.ctx, nodeConfig_, originCAIssuer_, kOriginCA, request, request.validity_days(), response);
  return grpc::Status::OK;
}

grpc::Status Server::IssueLetsEncryptCertificate(const managerrpc::CallContext& call,
                                                 const rpc::v1::IssueLetsEncryptCertificateRequest& request,
                                                 rpc::v1::IssueLetsEncryptCertificateResponse* response) {
  // The 0 says that no validity was asked for; the inventory then leaves validity_days out.
  IssueInto(call.ctx, nodeConfig_, acmeIssuer_, kACME, request, 0, response);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
