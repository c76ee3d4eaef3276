#include "internal/cloudflare/client.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "internal/httpc/httpc.h"

namespace varnel::cloudflare {
namespace {

using json = nlohmann::ordered_json;

constexpr int kRecordGone = 81044;

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string Escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) { return Escape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }

bool IsGone(const core::Error& err) {
  const APIError* api = core::As<APIError>(err);
  return api != nullptr && api->Code == kRecordGone;
}

std::string RecordJSON(const DNSRecord& r) {
  json j;
  if (!r.id.empty()) j["id"] = r.id;
  j["type"] = r.type;
  j["name"] = r.name;
  j["content"] = r.content;
  j["proxied"] = r.proxied;
  j["ttl"] = r.ttl;
  return j.dump();
}

core::Error DecodeRecord(const nlohmann::json& j, DNSRecord* r) {
  if (!j.is_object()) return core::Error::New("record is not a JSON object");
  try {
    r->id = j.value("id", "");
    r->type = j.value("type", "");
    r->name = j.value("name", "");
    r->content = j.value("content", "");
    r->proxied = j.value("proxied", false);
    r->ttl = j.value("ttl", 0);
  } catch (const nlohmann::json::exception& ex) {
    return core::Error::New(ex.what());
  }
  return {};
}

core::Result<nlohmann::json> ParseResult(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return core::Error::New("invalid JSON");
  return j;
}

// The codes of Cloudflare's refusals that the token check tells apart.
constexpr int kInvalidZone = 1049;
constexpr int kAuthentication = 10000;
constexpr int kInvalidToken = 9109;

int RefusalCode(const core::Error& err) {
  const APIError* api = core::As<APIError>(err);
  return api != nullptr ? api->Code : 0;
}

// The C library's Unicode case tables, whatever the process's own locale is; null without a UTF-8
// locale on the system, and then only ASCII letters fold.
locale_t UTF8Locale() {
  static const locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// The character at s[*i] as a code point, *i moved past it; a byte that starts no well-formed
// character counts as U+FFFD, as one byte.
uint32_t NextRune(std::string_view s, size_t* i) {
  const size_t n = core::UTF8CharLength(s, *i);
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[*i + k])); };
  uint32_t r = 0xFFFD;
  if (n == 1) r = b(0);
  if (n == 2) r = (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  if (n == 3) r = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  if (n == 4) r = (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  *i += n == 0 ? 1 : n;
  return r;
}

bool SameLetter(uint32_t a, uint32_t b) {
  if (a == b) return true;
  if (a < 0x80 && b < 0x80) return (a | 0x20) == (b | 0x20) && (a | 0x20) >= 'a' && (a | 0x20) <= 'z';
  locale_t loc = UTF8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  const auto wa = static_cast<wint_t>(a), wb = static_cast<wint_t>(b);
  // Lower and upper case both, so that the characters of one folding orbit (k, K and the Kelvin
  // sign; s, S and the long s) all meet.
  return ::towlower_l(wa, loc) == ::towlower_l(wb, loc) || ::towupper_l(wa, loc) == ::towupper_l(wb, loc);
}

// Two texts equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (!SameLetter(NextRune(a, &i), NextRune(b, &j))) return false;
  }
  return i == a.size() && j == b.size();
}

// A text member of a JSON object; absent or null leaves it empty.
core::Error TextMember(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return core::Error::New(std::string("\"") + key + "\" is not a text");
  *out = it->get<std::string>();
  return {};
}

core::Result<std::vector<Zone>> DecodeZones(const std::string& text) {
  auto list = ParseResult(text);
  if (!list.ok()) return list.error();
  std::vector<Zone> zones;
  if (list->is_null()) return zones;
  if (!list->is_array()) return core::Error::New("the result is not a list");
  for (const auto& item : *list) {
    if (!item.is_object()) return core::Error::New("a zone is not an object");
    Zone z;
    for (auto [key, field] : {std::pair{"id", &z.ID}, {"name", &z.Name}, {"status", &z.Status}, {"account_name", &z.AccountName}}) {
      if (core::Error e = TextMember(item, key, field)) return e;
    }
    if (auto p = item.find("paused"); p != item.end() && !p->is_null()) {
      if (!p->is_boolean()) return core::Error::New("\"paused\" is not a boolean");
      z.Paused = p->get<bool>();
    }
    zones.push_back(std::move(z));
  }
  return zones;
}

// The zone detail's name and its account's name.
core::Error DecodeZoneDetail(const std::string& text, std::string* name, std::string* account) {
  auto detail = ParseResult(text);
  if (!detail.ok()) return detail.error();
  if (detail->is_null()) return {};
  if (!detail->is_object()) return core::Error::New("the result is not an object");
  if (core::Error e = TextMember(*detail, "name", name)) return e;
  auto acct = detail->find("account");
  if (acct == detail->end() || acct->is_null()) return {};
  if (!acct->is_object()) return core::Error::New("\"account\" is not an object");
  return TextMember(*acct, "name", account);
}

core::Error InvalidToken() { return core::Error::New("cloudflare: this token is not valid; Cloudflare rejected it"); }

}  // namespace

std::string APIBase() {
  const char* v = std::getenv("VARNEL_CLOUDFLARE_API_BASE");
  return v != nullptr && *v != 0 ? v : "https://api.cloudflare.com";
}

Client::Client(Settings settings) : settings_(std::move(settings)), cache_(std::make_unique<httpc::ConnectionCache>()) {}
Client::~Client() = default;

const Client& DefaultClient() {
  static const Client* client = new Client();
  return *client;
}

core::Error Client::doRequest(const core::Context& ctx, const std::string& method, const std::string& path,
                              const std::string& token, const std::string& body_json, APIResponse* out) const {
  httpc::Request req;
  req.method = method;
  const std::string base = settings_.base.empty() ? APIBase() : settings_.base;
  if (base.find("://") == std::string::npos) return core::Error::New("building request: base address " + core::Quote(base) + " has no scheme");
  req.url = base + "/client/v4" + path;
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = body_json;
  req.ca_file = settings_.ca_file;
  req.timeout = settings_.request_timeout;
  req.connect_timeout = settings_.connect_timeout;
  req.headers_timeout = settings_.headers_timeout;
  req.max_body = kMaxResponseBody;
  req.truncate = true;
  req.cache = cache_.get();
  auto resp = httpc::Do(ctx, req);
  if (!resp.ok()) return core::Wrap("calling cloudflare API", resp.error());
  const std::string status = std::to_string(resp->status);
  if (resp->truncated) {
    return core::Error::New("reading cloudflare API response (status " + status + "): response body exceeds " +
                            std::to_string(kMaxResponseBody) + " bytes");
  }
  nlohmann::json env = nlohmann::json::parse(resp->body, nullptr, false);
  if (env.is_discarded() || !env.is_object()) {
    return core::Error::New("decoding cloudflare API response (status " + status + "): " +
                            (env.is_discarded() ? "invalid JSON" : "not a JSON object"));
  }
  APIResponse r;
  try {
    r.success = env.value("success", false);
    if (env.contains("errors") && env["errors"].is_array()) {
      for (const auto& e : env["errors"]) r.errors.push_back({e.value("code", 0), e.value("message", "")});
    }
    r.result = env.contains("result") ? env["result"].dump() : "null";
  } catch (const nlohmann::json::exception& ex) {
    return core::Error::New("decoding cloudflare API response (status " + status + "): " + ex.what());
  }
  if (out != nullptr) *out = r;
  if (r.success) return {};
  if (!r.errors.empty()) {
    const APIError& first = r.errors.front();
    return core::Error::WithRecord("cloudflare API error " + std::to_string(first.Code) + ": " + first.Message, first);
  }
  return core::Error::New("cloudflare API request failed with status " + status + " and no error detail");
}

core::Result<std::optional<DNSRecord>> Client::findRecord(const core::Context& ctx, const std::string& token,
                                                          const std::string& zone_id, const std::string& name) const {
  APIResponse resp;
  const std::string path = "/zones/" + PathEscape(zone_id) + "/dns_records?type=CNAME&name=" + QueryEscape(name);
  if (core::Error e = doRequest(ctx, "GET", path, token, "", &resp)) return e;
  auto list = ParseResult(resp.result);
  if (!list.ok()) return core::Wrap("decoding dns_records list", list.error());
  if (list->is_null()) return std::optional<DNSRecord>();
  if (!list->is_array()) return core::Error::New("decoding dns_records list: result is not a list");
  if (list->empty()) return std::optional<DNSRecord>();
  DNSRecord r;
  if (core::Error e = DecodeRecord(list->front(), &r)) return core::Wrap("decoding dns_records list", e);
  return std::optional<DNSRecord>(r);
}

core::Error Client::EnsureCNAME(const core::Context& ctx, const std::string& token, const std::string& zone_id,
                                const std::string& name, const std::string& target) const {
  auto existing = findRecord(ctx, token, zone_id, name);
  if (!existing.ok()) return core::Wrap("looking up existing record for " + name, existing.error());
  const DNSRecord want{"", "CNAME", name, target, true, 1};
  const std::string zone = "/zones/" + PathEscape(zone_id) + "/dns_records";
  if (existing->has_value()) {
    const DNSRecord& have = **existing;
    if (have.content == target && have.proxied) return {};
    return core::Wrap("updating CNAME for " + name,
                      doRequest(ctx, "PUT", zone + "/" + PathEscape(have.id), token, RecordJSON(want), nullptr));
  }
  return core::Wrap("creating CNAME for " + name, doRequest(ctx, "POST", zone, token, RecordJSON(want), nullptr));
}

core::Error Client::DeleteCNAME(const core::Context& ctx, const std::string& token, const std::string& zone_id,
                                const std::string& name) const {
  auto existing = findRecord(ctx, token, zone_id, name);
  if (!existing.ok()) return core::Wrap("looking up existing record for " + name, existing.error());
  if (!existing->has_value()) return {};
  core::Error e = doRequest(ctx, "DELETE", "/zones/" + PathEscape(zone_id) + "/dns_records/" + PathEscape((*existing)->id),
                            token, "", nullptr);
  if (!e || IsGone(e)) return {};
  return core::Wrap("deleting CNAME for " + name, e);
}

core::Result<std::string> Client::CreateTXT(const core::Context& ctx, const std::string& token,
                                            const std::string& zone_id, const std::string& name,
                                            const std::string& content) const {
  APIResponse resp;
  const DNSRecord rec{"", "TXT", name, content, false, 60};
  if (core::Error e = doRequest(ctx, "POST", "/zones/" + PathEscape(zone_id) + "/dns_records", token, RecordJSON(rec), &resp)) {
    return core::Wrap("creating TXT record for " + name, e);
  }
  auto j = ParseResult(resp.result);
  DNSRecord made;
  core::Error e = j.ok() ? DecodeRecord(*j, &made) : j.error();
  if (e) return core::Wrap("decoding created TXT record for " + name, e);
  return made.id;
}

core::Error Client::DeleteTXT(const core::Context& ctx, const std::string& token, const std::string& zone_id,
                              const std::string& record_id) const {
  if (record_id.empty()) return {};
  core::Error e = doRequest(ctx, "DELETE", "/zones/" + PathEscape(zone_id) + "/dns_records/" + PathEscape(record_id),
                            token, "", nullptr);
  if (!e || IsGone(e)) return {};
  return core::Wrap("deleting TXT record " + record_id, e);
}

core::Result<OriginCertificate> Client::CreateOriginCertificate(const core::Context& ctx, const std::string& token,
                                                                const std::vector<std::string>& hostnames,
                                                                int validity_days, const std::string& csr_pem) const {
  if (core::TrimSpace(token).empty()) return core::Error::New("Cloudflare Origin CA token is empty");
  if (hostnames.empty()) return core::Error::New("at least one hostname is required");
  if (core::TrimSpace(csr_pem).empty()) return core::Error::New("certificate signing request is empty");
  bool allowed = false;
  for (int d : {7, 30, 90, 365, 730, 1095, 5475}) allowed = allowed || d == validity_days;
  if (!allowed) return core::Error::New("requested validity " + std::to_string(validity_days) + " is not supported");
  json body;
  body["hostnames"] = hostnames;
  body["requested_validity"] = validity_days;
  body["request_type"] = "origin-ecc";
  body["csr"] = csr_pem;
  APIResponse resp;
  if (core::Error e = doRequest(ctx, "POST", "/certificates", token, body.dump(), &resp)) {
    return core::Wrap("creating Origin CA certificate", e);
  }
  auto j = ParseResult(resp.result);
  if (!j.ok()) return core::Wrap("decoding Origin CA certificate", j.error());
  OriginCertificate out;
  if (j->is_object()) {
    try {
      out.id = j->value("id", "");
      out.expires_on = j->value("expires_on", "");
      out.certificate = j->value("certificate", "");
    } catch (const nlohmann::json::exception& ex) {
      return core::Error::New(std::string("decoding Origin CA certificate: ") + ex.what());
    }
  } else if (!j->is_null()) {
    return core::Error::New("decoding Origin CA certificate: result is not an object");
  }
  if (out.id.empty() || out.certificate.empty()) {
    return core::Error::New("Cloudflare Origin CA response omitted certificate data");
  }
  return out;
}

core::Result<std::vector<Zone>> Client::ListZones(const core::Context& ctx, const std::string& token) const {
  if (core::TrimSpace(token).empty()) return core::Error::New("cloudflare: the API token is empty");
  APIResponse resp;
  // Only the first page: a token that sees more than 50 zones names its zone by ID.
  if (core::Error e = doRequest(ctx, "GET", "/zones?per_page=50", token, "", &resp)) {
    return core::Wrap("cloudflare: listing zones", e);
  }
  auto zones = DecodeZones(resp.result);
  if (!zones.ok()) return core::Wrap("cloudflare: decoding the zone list", zones.error());
  std::sort(zones->begin(), zones->end(), [](const Zone& a, const Zone& b) { return a.Name < b.Name; });
  return zones;
}

core::Result<Zone> Client::FindZoneByName(const core::Context& ctx, const std::string& token,
                                          const std::string& name) const {
  const std::string want(core::TrimSpace(name));
  if (want.empty()) return core::Error::New("cloudflare: the zone name is empty");
  auto zones = ListZones(ctx, token);
  if (!zones.ok()) return zones.error();
  std::vector<const Zone*> matches;
  for (const Zone& z : *zones) {
    if (EqualFold(z.Name, want)) matches.push_back(&z);
  }
  if (matches.empty()) {
    return core::Error::New("cloudflare: no zone named " + core::Quote(want) +
                            " is visible to this token; a zone-scoped token sees only its own zone");
  }
  if (matches.size() > 1) {
    std::vector<std::string> ids;
    for (const Zone* z : matches) ids.push_back(z->ID);
    return core::Error::New("cloudflare: " + core::Quote(want) + " is visible in more than one account (" +
                            core::Join(ids, ", ") + "); name the zone ID instead");
  }
  return *matches.front();
}

core::Result<TokenCheck> Client::VerifyToken(const core::Context& ctx, const std::string& token,
                                             const std::string& zone_id) const {
  if (core::TrimSpace(token).empty()) return core::Error::New("cloudflare: the API token is empty");
  if (core::TrimSpace(zone_id).empty()) return core::Error::New("cloudflare: the zone ID is empty");
  const std::string zone = "/zones/" + PathEscape(zone_id);
  APIResponse resp;
  if (core::Error e = doRequest(ctx, "GET", zone, token, "", &resp)) {
    const int code = RefusalCode(e);
    if (code == kInvalidZone || code == kAuthentication) {
      return core::Error::New("cloudflare: this token cannot see zone " + zone_id +
                              "; a zone-scoped token must be scoped to that zone, and the token must carry the "
                              "Zone:Zone:Read permission");
    }
    if (code == kInvalidToken) return InvalidToken();
    return core::Wrap("cloudflare: checking the token against zone " + zone_id, e);
  }
  TokenCheck check{zone_id, "", false, ""};
  std::string account;
  if (core::Error e = DecodeZoneDetail(resp.result, &check.ZoneName, &account)) {
    return core::Wrap("cloudflare: decoding zone " + zone_id, e);
  }
  check.Summary = "the token can see zone " + core::Quote(check.ZoneName) + " (" + zone_id + ") in account " +
                  core::Quote(account);
  // Seeing the zone is not enough: the DNS-01 challenge writes records there.
  if (core::Error e = doRequest(ctx, "GET", zone + "/dns_records?per_page=1", token, "", nullptr)) {
    const int code = RefusalCode(e);
    if (code == kInvalidToken) return InvalidToken();
    if (code == kAuthentication) {
      return core::Error::New("cloudflare: this token cannot read DNS records in zone " + zone_id +
                              "; the token needs the Zone:DNS:Read permission");
    }
    return core::Wrap("cloudflare: this token cannot read DNS records in zone " + zone_id, e);
  }
  check.CanReadDNS = true;
  return check;
}

core::Result<origincert::IssuedCertificate> OriginCAIssuer::Issue(const core::Context& ctx, const std::string& token,
                                                                  const std::vector<std::string>& hostnames,
                                                                  int validity_days, const std::string& csr_pem) const {
  const Client& client = client_ != nullptr ? *client_ : DefaultClient();
  auto cert = client.CreateOriginCertificate(ctx, token, hostnames, validity_days, csr_pem);
  if (!cert.ok()) return cert.error();
  auto expires = core::ParseRFC3339(cert->expires_on);
  if (!expires.ok()) return core::Wrap("parsing Origin CA expiry", expires.error());
  return origincert::IssuedCertificate{cert->id, *expires, cert->certificate};
}

}  // namespace varnel::cloudflare
