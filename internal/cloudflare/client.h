// The small client of the Cloudflare API version 4: one request function with the common envelope
// and error rule, the DNS record operations used for tunnel exposures and DNS-01 challenges, and
// Origin CA certificates. The token is passed in on every call and never appears in an error.
// A Client is safe for concurrent use; it holds only its settings and its connection cache.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/origincert/store.h"

namespace varnel::httpc {
class ConnectionCache;
}

namespace varnel::cloudflare {

// The API's scheme and host: the environment's VARNEL_CLOUDFLARE_API_BASE, else
// "https://api.cloudflare.com". Requests go to it followed by "/client/v4" and the operation's path.
std::string APIBase();

struct Settings {
  std::string base;     // empty: APIBase()
  std::string ca_file;  // trusted authorities; empty: the system store
  std::chrono::milliseconds request_timeout{15000};  // the whole request, reading the answer included
  std::chrono::milliseconds connect_timeout{10000};  // connection and TLS handshake
  std::chrono::milliseconds headers_timeout{10000};  // until the response headers have arrived
};

// An unsuccessful envelope: the first listed error. Its text is "cloudflare API error %d: %s";
// find it among wraps with core::As<APIError>.
struct APIError {
  int Code = 0;
  std::string Message;
};

struct APIResponse {
  bool success = false;
  std::vector<APIError> errors;
  std::string result;  // the undecoded JSON of "result" ("null" when absent)
};

// A DNS record as the API carries it.
struct DNSRecord {
  std::string id;
  std::string type;
  std::string name;
  std::string content;
  bool proxied = false;
  int ttl = 1;
};

struct OriginCertificate {
  std::string id;
  std::string expires_on;
  std::string certificate;
};

// The largest answer read; a longer one fails.
inline constexpr size_t kMaxResponseBody = 1 << 20;

class Client {
 public:
  explicit Client(Settings settings = {});
  ~Client();

  // One request; body_json empty means no body. Errors: "encoding request body: %w", "building
  // request: %w", "calling cloudflare API: %w", "reading cloudflare API response (status %d): %w",
  // "reading cloudflare API response (status %d): response body exceeds 1048576 bytes",
  // "decoding cloudflare API response (status %d): %w", the APIError, or "cloudflare API request
  // failed with status %d and no error detail". A refusal returns the envelope beside the error.
  core::Error doRequest(const core::Context& ctx, const std::string& method, const std::string& path,
                        const std::string& token, const std::string& body_json, APIResponse* out) const;

  // The first CNAME of that name, or nothing. Error: "decoding dns_records list: %w".
  core::Result<std::optional<DNSRecord>> findRecord(const core::Context& ctx, const std::string& token,
                                                    const std::string& zone_id, const std::string& name) const;
  // A proxied CNAME name -> target with automatic TTL, made or replaced as needed. Errors:
  // "looking up existing record for %s: %w", "updating CNAME for %s: %w", "creating CNAME for %s: %w".
  core::Error EnsureCNAME(const core::Context& ctx, const std::string& token, const std::string& zone_id,
                          const std::string& name, const std::string& target) const;
  // Deletes the first CNAME of that name; none, or one already gone (81044), is success. Errors:
  // "looking up existing record for %s: %w", "deleting CNAME for %s: %w".
  core::Error DeleteCNAME(const core::Context& ctx, const std::string& token, const std::string& zone_id,
                          const std::string& name) const;
  // A TXT record (TTL 60, not proxied); its id. Errors: "creating TXT record for %s: %w",
  // "decoding created TXT record for %s: %w".
  core::Result<std::string> CreateTXT(const core::Context& ctx, const std::string& token, const std::string& zone_id,
                                      const std::string& name, const std::string& content) const;
  // An empty id does nothing; 81044 is success. Error: "deleting TXT record %s: %w".
  core::Error DeleteTXT(const core::Context& ctx, const std::string& token, const std::string& zone_id,
                        const std::string& record_id) const;
  // Errors, checked in this order: "Cloudflare Origin CA token is empty", "at least one hostname is
  // required", "certificate signing request is empty", "requested validity %d is not supported"
  // (allowed: 7, 30, 90, 365, 730, 1095, 5475), "creating Origin CA certificate: %w",
  // "decoding Origin CA certificate: %w", "Cloudflare Origin CA response omitted certificate data".
  core::Result<OriginCertificate> CreateOriginCertificate(const core::Context& ctx, const std::string& token,
                                                          const std::vector<std::string>& hostnames,
                                                          int validity_days, const std::string& csr_pem) const;

 private:
  Settings settings_;
  std::unique_ptr<httpc::ConnectionCache> cache_;
};

// The process's shared client on APIBase() and the system trust store.
const Client& DefaultClient();

// The Origin CA as an origincert::Issuer. Error beyond CreateOriginCertificate's:
// "parsing Origin CA expiry: %w".
class OriginCAIssuer final : public origincert::Issuer {
 public:
  explicit OriginCAIssuer(const Client* client = nullptr) : client_(client) {}
  core::Result<origincert::IssuedCertificate> Issue(const core::Context& ctx, const std::string& token,
                                                    const std::vector<std::string>& hostnames, int validity_days,
                                                    const std::string& csr_pem) const override;

 private:
  const Client* client_;
};

}  // namespace varnel::cloudflare
