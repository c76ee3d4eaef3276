// The small client of the Cloudflare API version 4: one request function with the common envelope
// and error rule, the DNS record operations used for tunnel exposures and DNS-01 challenges,
// Origin CA certificates, and the zone look-ups and token check of the certificate setup. The token is passed in on every call and never appears in an error.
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

// One zone as the zone list gives it; only ID and Name are used.
struct Zone {
  std::string ID;           // "id"
  std::string Name;         // "name"
  std::string Status;       // "status"
  bool Paused = false;      // "paused"
  std::string AccountName;  // "account_name"
};

// What a successful token check proved about a zone.
struct TokenCheck {
  std::string ZoneID;    // the zone ID the check ran on
  std::string ZoneName;  // as Cloudflare spells it
  bool CanReadDNS = false;
  // "the token can see zone %q (%s) in account %q": zone name, zone ID, account name.
  std::string Summary;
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

  // The zones the token can see, from the first page of 50 only (one request), sorted by name.
  // Errors: "cloudflare: the API token is empty", "cloudflare: listing zones: %w",
  // "cloudflare: decoding the zone list: %w".
  core::Result<std::vector<Zone>> ListZones(const core::Context& ctx, const std::string& token) const;
  // The one listed zone whose name equals name without regard to letter case. Errors: ListZones'
  // unchanged, "cloudflare: the zone name is empty", "cloudflare: no zone named %q is visible to
  // this token; a zone-scoped token sees only its own zone", "cloudflare: %q is visible in more
  // than one account (<IDs joined by ", ">); name the zone ID instead".
  core::Result<Zone> FindZoneByName(const core::Context& ctx, const std::string& token, const std::string& name) const;
  // Proves that the token can read the zone and its DNS records: GET the zone, then one page of
  // one DNS record. Refusal codes 1049 and 10000 (the zone) give "cloudflare: this token cannot
  // see zone %s; ...", 9109 (either request) "cloudflare: this token is not valid; Cloudflare
  // rejected it", 10000 (the records) "cloudflare: this token cannot read DNS records in zone %s;
  // the token needs the Zone:DNS:Read permission"; other failures "cloudflare: checking the token
  // against zone %s: %w", "cloudflare: decoding zone %s: %w", "cloudflare: this token cannot read
  // DNS records in zone %s: %w". Empty inputs: "cloudflare: the API token is empty",
  // "cloudflare: the zone ID is empty". The token never appears in an error.
  core::Result<TokenCheck> VerifyToken(const core::Context& ctx, const std::string& token,
                                       const std::string& zone_id) const;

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
