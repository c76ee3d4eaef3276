/*
 * Obtains a certificate from an ACME authority for a given CSR, proving control of the names with
 * dns-01 TXT records made through the Cloudflare client. The account key is loaded or created
 * first, then a Session reads the directory, registers the account and carries the signed requests
 * for order, authorizations, finalization and download. The order of calls matters: the endpoints
 * come from the directory, and requests after registration are signed under the account URL kept
 * in the session. The session also hands the nonce of one answer to the next request. Records that
 * were published are deleted when the issue ends, whether it succeeded or not.
 */
#include "internal/acme/acme.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/cloudflare/client.h"
#include "internal/core/atomic_file.h"
#include "internal/core/base64.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/hostcert/openssl.h"
#include "internal/hostcert/pem.h"
#include "internal/httpc/httpc.h"

namespace varnel::acme {
namespace {

using json = nlohmann::ordered_json;

using hostcert::OpenSSLReason;
using hostcert::Owned;
using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using Bio = Owned<BIO, BIO_free_all>;
using Cert = Owned<X509, X509_free>;
using BN = Owned<BIGNUM, BN_free>;
using MDCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Sig = Owned<ECDSA_SIG, ECDSA_SIG_free>;

// Retries after the first try, so one request is sent at most six times.
constexpr int kMaxNonceRetries = 5;
// Stands in when the issuer's PropagationWait is zero or negative.
constexpr std::chrono::seconds kDefaultPropagationWait{20};
constexpr std::chrono::seconds kRecordCreateLimit{60};
// Caps what the authority may ask for: a Retry-After of 120 waits 60 seconds.
constexpr std::chrono::seconds kMaxRetryAfter{60};

// The URL alphabet without padding, as JOSE requires for its encoded parts.
std::string B64URL(std::string_view data) { return core::EncodeBase64(data, core::Base64Alphabet::kURL, false); }

// Returns the 32 raw bytes, not hex. The name hides OpenSSL's function inside this namespace, so
// the call to that one needs its leading "::".
std::string SHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// Copies the text, because the memory behind data belongs to the BIO and goes with it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The account key from its PEM text: SEC 1 or PKCS #8, ECDSA on P-256 (the curve of ES256).
core::Result<PKey> ParseAccountKey(const std::string& path, const std::string& pem) {
  auto block = hostcert::DecodePEM(pem);
  if (!block || (block->Type != "EC PRIVATE KEY" && block->Type != "PRIVATE KEY")) {
    return core::Error::New("account key file " + path + " is not a PEM-encoded private key");
  }
  // The d2i functions move the pointer they are given, so they get this copy.
  const auto* p = reinterpret_cast<const unsigned char*>(block->Bytes.data());
  const long len = static_cast<long>(block->Bytes.size());
  PKey key;
  if (block->Type == "EC PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
  } else {
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (p8 != nullptr) {
      // EVP_PKCS82PKEY builds a key of its own, so p8 is freed whether or not that worked.
      key.reset(EVP_PKCS82PKEY(p8));
      PKCS8_PRIV_KEY_INFO_free(p8);
    }
  }
  if (!key) return core::Error::New("parsing account key file " + path + ": " + OpenSSLReason("malformed key"));
  // PKCS #8 names its own algorithm, so a well-formed file may hold an RSA key; it is turned away
  // here before the curve is asked for.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) {
    return core::Error::New("account key file " + path + " does not hold an ECDSA key");
  }
  char curve[64] = {0};
  size_t curve_len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &curve_len) != 1 ||
      std::string(curve) != "prime256v1") {
    // A failed query may leave entries in the thread's OpenSSL error queue, where a later failure
    // could be reported with the wrong reason.
    ERR_clear_error();
    return core::Error::New("parsing account key file " + path + ": ECDSA key is not on the P-256 curve");
  }
  return key;
}

// Gives a coordinate as exactly 32 big-endian bytes. A value that needs only 31 bytes gets a zero
// byte in front; without it the JWK would be malformed and its thumbprint would differ from the
// one the authority computes.
core::Result<std::string> Coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return core::Error::New(OpenSSLReason("reading public key"));
  // OpenSSL allocated the number because bn was null, so it is owned from here on.
  BN owned(bn);
  std::string out(32, '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32) != 32) {
    return core::Error::New("public key coordinate longer than 32 bytes");
  }
  return out;
}

// The public JWK with its members in the order RFC 7638 hashes them.
core::Result<json> JWK(EVP_PKEY* key) {
  auto x = Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x.ok()) return x.error();
  auto y = Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y.ok()) return y.error();
  // The ordered JSON type keeps the members as written, and the thumbprint depends on that order.
  return json{{"crv", "P-256"}, {"kty", "EC"}, {"x", B64URL(*x)}, {"y", B64URL(*y)}};
}

// Hashes the compact dump, which has no blanks or line feeds; an indented dump would give another
// digest and fail the challenges.
core::Result<std::string> Thumbprint(EVP_PKEY* key) {
  auto jwk = JWK(key);
  if (!jwk.ok()) return jwk.error();
  return B64URL(SHA256(jwk->dump()));
}

// ES256: ECDSA over SHA-256, the signature as r and s of 32 bytes each, not DER.
core::Result<std::string> SignES256(EVP_PKEY* key, std::string_view input) {
  MDCtx md(EVP_MD_CTX_new());
  size_t len = 0;
  // The call without a buffer reports the largest size the signature can take, not its actual one.
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return core::Error::New(OpenSSLReason("signing"));
  }
  // The second call sets len to the bytes really written. DER signatures vary in length, so the
  // decoding below goes by len and not by der.size().
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return core::Error::New(OpenSSLReason("signing"));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return core::Error::New(OpenSSLReason("decoding signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig and must not be freed or used after it.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // r fills bytes 0 to 31 and s bytes 32 to 63, both padded with leading zeros so that the split
  // stays fixed.
  std::string out(64, '\0');
  BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(s, reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  return out;
}

// An ACME problem document as an error: "<detail> (<type>, status <n>)".
core::Error Problem(const httpc::Response& resp) {
  // Parsing without exceptions yields a discarded value for a body that is not JSON. That is no
  // object, so an HTML page with status 502 becomes "unexpected answer (status 502)".
  nlohmann::json j = nlohmann::json::parse(resp.body, nullptr, false);
  std::string type, detail;
  if (j.is_object()) {
    type = j.value("type", "");
    detail = j.value("detail", "");
  }
  if (detail.empty()) detail = "unexpected answer";
  std::string text = detail + " (" + (type.empty() ? "" : type + ", ") + "status " + std::to_string(resp.status) + ")";
  return core::Error::New(text);
}

// Tells the one refusal worth repeating from the other errors; Post does the repeating.
bool IsBadNonce(const httpc::Response& resp) {
  if (resp.status != 400) return false;
  nlohmann::json j = nlohmann::json::parse(resp.body, nullptr, false);
  return j.is_object() && j.value("type", "") == "urn:ietf:params:acme:error:badNonce";
}

// Makes sure of an object, because value() throws on anything else.
core::Result<nlohmann::json> Body(const httpc::Response& resp) {
  nlohmann::json j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return core::Error::New("answer is not a JSON object");
  return j;
}

std::chrono::nanoseconds RetryAfter(const httpc::Response& resp, std::chrono::milliseconds fallback) {
  std::string v(core::TrimSpace(resp.Header("Retry-After")));
  // At most five digits are taken, which keeps std::stoi within range. The date form of the
  // header, or a longer number, falls back to the caller's interval.
  if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos && v.size() < 6) {
    auto s = std::chrono::seconds(std::stoi(v));
    return std::min<std::chrono::nanoseconds>(s, kMaxRetryAfter);
  }
  return fallback;
}

// One conversation with the authority: the directory, the current nonce and the account's URL.
class Session {
 public:
  // Context, issuer and key are borrowed and must outlive the session.
  Session(const core::Context& ctx, const Issuer& iss, EVP_PKEY* key) : ctx_(ctx), iss_(iss), key_(key) {}

  // Has to succeed before the other calls, since Endpoint looks names up in dir_, which is null
  // until then.
  core::Error Open() {
    auto resp = Send("GET", iss_.DirectoryURL.empty() ? kDefaultDirectoryURL : iss_.DirectoryURL, "");
    if (!resp.ok()) return resp.error();
    if (resp->status != 200) return Problem(*resp);
    auto j = Body(*resp);
    if (!j.ok()) return core::Wrap("reading directory", j.error());
    dir_ = *j;
    return {};
  }

  // A name the directory lacks gives an empty string.
  std::string Endpoint(const char* name) const { return dir_.value(name, ""); }

  // A signed POST; payload nullopt is a POST-as-GET. The account's kid is used once known.
  core::Result<httpc::Response> Post(const std::string& url, const std::optional<json>& payload) {
    for (int attempt = 0;; ++attempt) {
      // Empty at the start, or when the last answer carried no nonce.
      if (nonce_.empty()) {
        if (core::Error e = FetchNonce()) return e;
      }
      // Signed anew on each round, because the nonce is part of the signed header.
      auto body = Signed(url, payload);
      if (!body.ok()) return body.error();
      // A nonce is good for one request. It has to be cleared before Send, which stores the next
      // one; clearing afterwards would throw that away, and not clearing would reuse a spent nonce
      // after an answer without one.
      nonce_.clear();
      auto resp = Send("POST", url, *body);
      if (!resp.ok()) return resp.error();
      // A rejected nonce is retried with the fresh one the refusal carries.
      if (IsBadNonce(*resp) && attempt < kMaxNonceRetries) continue;
      if (resp->status >= 400) return Problem(*resp);
      return resp;
    }
  }

  // Passes the whole answer out through raw for callers that need its headers, such as Location or
  // Retry-After. When the request fails, raw keeps its former content.
  core::Result<nlohmann::json> PostJSON(const std::string& url, const std::optional<json>& payload,
                                        httpc::Response* raw = nullptr) {
    auto resp = Post(url, payload);
    if (!resp.ok()) return resp.error();
    if (raw != nullptr) *raw = *resp;
    return Body(*resp);
  }

  // The account's URL. While it is empty, requests carry the full public key instead, which is
  // what registration needs; issue sets it from the registration's Location.
  std::string kid;

 private:
  // The nonce arrives as a side effect: Send stores it from the answer's header, so nonce_ is
  // checked afterwards rather than a return value.
  core::Error FetchNonce() {
    const std::string url = Endpoint("newNonce");
    if (url.empty()) return core::Error::New("directory names no newNonce");
    auto resp = Send("HEAD", url, "");
    if (!resp.ok()) return resp.error();
    if (nonce_.empty()) return core::Error::New("no Replay-Nonce from " + url);
    return {};
  }

  // Builds the flattened JWS. The signature covers the two encoded parts joined by a dot, and
  // those same strings go into the body, so signed and sent text cannot differ.
  core::Result<std::string> Signed(const std::string& url, const std::optional<json>& payload) {
    json prot{{"alg", "ES256"}, {"nonce", nonce_}, {"url", url}};
    if (kid.empty()) {
      auto jwk = JWK(key_);
      if (!jwk.ok()) return jwk.error();
      prot["jwk"] = *jwk;
    } else {
      prot["kid"] = kid;
    }
    const std::string p64 = B64URL(prot.dump());
    // No payload gives an empty string, while an empty object gives "e30". The authority tells a
    // read from an action by this, so the two must not be mixed up.
    const std::string b64 = payload ? B64URL(payload->dump()) : "";
    auto sig = SignES256(key_, p64 + "." + b64);
    if (!sig.ok()) return sig.error();
    return json{{"protected", p64}, {"payload", b64}, {"signature", B64URL(*sig)}}.dump();
  }

  // All the session's traffic passes here, so the nonce is picked up from GET, HEAD and POST
  // answers alike, error answers included.
  core::Result<httpc::Response> Send(const std::string& method, const std::string& url, const std::string& body) {
    httpc::Request req;
    req.method = method;
    req.url = url;
    req.body = body;
    if (method == "POST") req.headers = {{"Content-Type", "application/jose+json"}};
    req.ca_file = iss_.CAFile;
    req.timeout = std::chrono::seconds(30);
    req.connect_timeout = std::chrono::seconds(10);
    auto resp = httpc::Do(ctx_, req);
    if (resp.ok()) {
      std::string n = resp->Header("Replay-Nonce");
      if (!n.empty()) nonce_ = n;
    }
    return resp;
  }

  const core::Context& ctx_;
  const Issuer& iss_;
  EVP_PKEY* key_;
  nlohmann::json dir_;
  std::string nonce_;
};

// Polls an authorization or order until its status is `want`, following Retry-After.
core::Result<nlohmann::json> PollUntil(const core::Context& ctx, Session& s, const std::string& url, const char* want,
                                       std::chrono::milliseconds interval) {
  // There is no count of rounds. The loop ends with the wanted status, a final one, a failed
  // request, or the error of the Sleep below once the context is done.
  for (;;) {
    httpc::Response raw;
    auto obj = s.PostJSON(url, std::nullopt, &raw);
    if (!obj.ok()) return obj.error();
    const std::string status = obj->value("status", "");
    if (status == want) return obj;
    // States that do not turn into "valid" any more, so further polling would only use up the time
    // limit.
    if (status == "invalid" || status == "deactivated" || status == "expired" || status == "revoked") {
      std::string detail;
      if (obj->contains("challenges")) {
        for (const auto& c : (*obj)["challenges"]) {
          if (c.contains("error") && c["error"].is_object()) detail = c["error"].value("detail", "");
        }
      }
      // An error on the object itself, as an order has, takes the place of one found among the
      // challenges.
      if (obj->contains("error") && (*obj)["error"].is_object()) detail = (*obj)["error"].value("detail", "");
      return core::Error::New("status " + status + (detail.empty() ? "" : ": " + detail));
    }
    if (core::Error e = ctx.Sleep(RetryAfter(raw, interval))) return e;
  }
}

core::Result<std::chrono::system_clock::time_point> NotAfter(X509* cert) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return core::Error::New("unreadable notAfter");
  // The certificate's time is UTC, so timegm is used; mktime would shift it by the host's time
  // zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// The record id is what deletion needs; the identifier serves the log line.
struct Published {
  std::string identifier;
  std::string record_id;
};

}  // namespace

// Checks the PEM label but not the DER inside, which goes to the authority as it is.
core::Result<std::string> csrDERFromPEM(const std::string& pem) {
  auto block = hostcert::DecodePEM(pem);
  if (!block || block->Type != "CERTIFICATE REQUEST") return core::Error::New("not a PEM-encoded certificate request");
  return block->Bytes;
}

// Writes a temporary file and renames it over the path, so a reader finds the old key or the
// complete new one, never a part.
core::Error writeKeyFile(const std::string& path, const std::string& data) {
  const std::string dir = core::DirOf(path);
  if (core::Error e = core::MakeDirs(dir, 0700)) return core::Wrap("creating account key directory", e);
  // Staged in the target's own directory because rename does not work across file systems. mkstemp
  // writes the real name into temp.
  std::string temp = dir + "/.varnel-acme-account-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return core::Wrap("staging account key", core::PathError("open", temp, errno));
  core::Error err;
  if (::fchmod(fd, 0600) != 0) err = core::PathError("chmod", temp, errno);
  // write may take fewer bytes than offered, so off advances by what was taken; an interrupted
  // call is repeated.
  for (size_t off = 0; !err && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = core::PathError("write", temp, errno);
    if (n > 0) off += static_cast<size_t>(n);
  }
  // Synced before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (!err && ::fsync(fd) != 0) err = core::PathError("sync", temp, errno);
  // Closed even after an earlier failure, whose error is then kept over this one.
  if (::close(fd) != 0 && !err) err = core::PathError("close", temp, errno);
  if (err) {
    ::unlink(temp.c_str());
    return core::Wrap("staging account key", err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    err = core::PathError("rename", path, errno);
    ::unlink(temp.c_str());
    return core::Wrap("installing account key", err);
  }
  return {};
}

// Returns the PEM text of the key at path. An existing file is checked and returned unchanged.
core::Result<std::string> loadOrCreateAccountKey(const std::string& path) {
  auto data = core::ReadFile(path);
  if (data.ok()) {
    auto key = ParseAccountKey(path, *data);
    if (!key.ok()) return key.error();
    return *data;
  }
  // Only a file that does not exist leads to a new key. Replacing one that is unreadable for
  // another reason would lose the key of an existing account.
  if (!core::IsNotExist(data.error())) return core::Wrap("reading account key file " + path, data.error());
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return core::Error::New("generating account key: " + OpenSSLReason("key generation failed"));
  Bio bio(BIO_new(BIO_s_mem()));
  // Writes the "EC PRIVATE KEY" form, which ParseAccountKey reads back on the next run. No cipher
  // is given, so the file's mode is what protects the key.
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::Error::New("encoding account key: " + OpenSSLReason("encoding failed"));
  }
  std::string pem = BioText(bio.get());
  // The key is stored before it is returned, so no account gets registered under a key that was
  // never saved.
  if (core::Error e = writeKeyFile(path, pem)) return e;
  return pem;
}

// Computes the TXT value for a challenge token by the same formula as issue: the 32-byte digest
// becomes 43 characters. "(account key)" fills the place of the path in error texts.
core::Result<std::string> DNS01Value(const std::string& account_key_pem, const std::string& token) {
  auto key = ParseAccountKey("(account key)", account_key_pem);
  if (!key.ok()) return key.error();
  auto thumb = Thumbprint(key->get());
  if (!thumb.ok()) return thumb.error();
  return B64URL(SHA256(token + "." + *thumb));
}

// The unnamed int takes no part in the request.
core::Result<origincert::IssuedCertificate> Issuer::Issue(const core::Context& caller, const std::string& token,
                                                          const std::vector<std::string>& hostnames, int,
                                                          const std::string& csr_pem) const {
  // The authority's answers are read as the protocol shapes them; one of another shape (a member
  // of another type, a missing object) is the authority's fault and answered as such, and must not
  // end the caller's thread (the renewal loop among them).
  try {
    return issue(caller, token, hostnames, csr_pem);
  } catch (const json::exception& e) {
    return core::Error::New(std::string("acme: malformed answer from the CA: ") + e.what());
  }
}

core::Result<origincert::IssuedCertificate> Issuer::issue(const core::Context& caller, const std::string& token,
                                                          const std::vector<std::string>& hostnames,
                                                          const std::string& csr_pem) const {
  // Settings are checked first, before a key file is created or the authority is contacted.
  if (core::TrimSpace(ZoneID).empty()) return core::Error::New("acme: cloudflare zone ID is not configured");
  if (core::TrimSpace(AccountKeyFile).empty()) return core::Error::New("acme: account key file is not configured");
  if (core::TrimSpace(token).empty()) return core::Error::New("acme: cloudflare DNS token is empty");
  if (hostnames.empty()) return core::Error::New("acme: at least one hostname is required");
  auto key_pem = loadOrCreateAccountKey(AccountKeyFile);
  if (!key_pem.ok()) return key_pem.error();
  auto key = ParseAccountKey(AccountKeyFile, *key_pem);
  if (!key.ok()) return key.error();

  // One limit spans the whole issue, including the waits for DNS and the polling.
  auto [ctx, cancel] = core::WithTimeout(caller, kIssueLimit);
  struct CancelOnReturn {
    core::CancelFunc cancel;
    ~CancelOnReturn() { cancel(); }
  } release{cancel};
  Session s(ctx, *this, key->get());
  core::Error opened = s.Open();
  httpc::Response raw;
  if (!opened) {
    // Sent on every issue: for a key it already knows, the authority answers with the existing
    // account, so its URL need not be stored between runs.
    json account{{"termsOfServiceAgreed", true}};
    if (!Email.empty()) account["contact"] = json::array({"mailto:" + Email});
    auto acct = s.PostJSON(s.Endpoint("newAccount"), account, &raw);
    if (acct.ok()) {
      s.kid = raw.Header("Location");
      if (s.kid.empty()) opened = core::Error::New("account answer has no Location");
    } else {
      opened = acct.error();
    }
  }
  if (opened) return core::Wrap("acme: registering account", opened);

  json identifiers = json::array();
  for (const auto& h : hostnames) identifiers.push_back({{"type", "dns"}, {"value", h}});
  auto order = s.PostJSON(s.Endpoint("newOrder"), json{{"identifiers", identifiers}}, &raw);
  if (!order.ok()) return core::Wrap("acme: creating order", order.error());
  // The order's URL is in the header, not the body. Its absence matters only if the order has to
  // be polled later.
  const std::string order_url = raw.Header("Location");

  const cloudflare::Client& dns = DNS != nullptr ? *DNS : cloudflare::DefaultClient();
  std::vector<Published> published;
  // Declared after the values it refers to, so it is destroyed before them. From here on, every
  // return deletes the records made so far, newest first; a failed deletion can only be logged.
  struct Cleanup {
    const cloudflare::Client& dns;
    const std::string& token;
    const std::string& zone;
    std::vector<Published>& published;
    ~Cleanup() {
      // The caller may have given up; the records must go all the same.
      core::Context own;
      for (auto it = published.rbegin(); it != published.rend(); ++it) {
        if (core::Error e = dns.DeleteTXT(own, token, zone, it->record_id)) {
          core::Logf("acme: cleaning up dns-01 TXT record for {}: {}", it->identifier, e.message());
        }
      }
    }
  } cleanup{dns, token, ZoneID, published};

  auto thumb = Thumbprint(key->get());
  std::vector<std::string> authz_urls;
  // Without such an array the list stays empty and the order goes straight to finalizing.
  if (order->contains("authorizations") && (*order)["authorizations"].is_array()) {
    for (const auto& a : (*order)["authorizations"]) authz_urls.push_back(a.get<std::string>());
  }
  // Names are proven one after the other, so the waits add up: three names at the default take at
  // least 60 seconds of the issue's limit.
  for (const auto& url : authz_urls) {
    auto authz = s.PostJSON(url, std::nullopt);
    if (!authz.ok()) return core::Wrap("acme: fetching authorization", authz.error());
    const std::string ident = (*authz)["identifier"].value("value", "");
    // The authority may still hold an earlier proof for the name; then no record is needed.
    if (authz->value("status", "") == "valid") continue;
    // Points into authz, which lives until the end of this round.
    const nlohmann::json* chal = nullptr;
    if (authz->contains("challenges")) {
      for (const auto& c : (*authz)["challenges"]) {
        if (c.value("type", "") == "dns-01") {
          chal = &c;
          break;
        }
      }
    }
    if (chal == nullptr) return core::Error::New("acme: no dns-01 challenge offered for " + ident);
    if (!thumb.ok()) return core::Wrap("acme: computing dns-01 challenge record for " + ident, thumb.error());
    const std::string value = B64URL(SHA256(chal->value("token", "") + "." + *thumb));
    // The create runs to its answer even when the caller gives up meanwhile: a record made at the
    // provider whose id never came back could not be cleaned up. Its own limit bounds it instead;
    // the caller's cancellation is seen at the wait that follows.
    auto [create_ctx, cancel_create] = core::WithTimeout(core::Context(), kRecordCreateLimit);
    auto id = dns.CreateTXT(create_ctx, token, ZoneID, "_acme-challenge." + ident, value);
    cancel_create();
    if (!id.ok()) return core::Wrap("acme: publishing dns-01 challenge for " + ident, id.error());
    // Noted before anything else can return, so that Cleanup knows the record.
    published.push_back({ident, *id});
    // The record needs time to reach the name servers. Accepting too early lets the authority look
    // for it in vain, and a failed authorization cannot be tried again.
    if (core::Error e = ctx.Sleep(PropagationWait.count() > 0 ? PropagationWait : kDefaultPropagationWait)) return e;
    // The empty object tells the authority to start checking; no payload would merely read the
    // challenge.
    auto accepted = s.PostJSON(chal->value("url", ""), json::object());
    if (!accepted.ok()) return core::Wrap("acme: accepting dns-01 challenge for " + ident, accepted.error());
    // Polls the authorization rather than the challenge, since the order depends on that.
    auto done = PollUntil(ctx, s, url, "valid", PollInterval);
    if (!done.ok()) return core::Wrap("acme: waiting for authorization of " + ident, done.error());
  }

  auto der = csrDERFromPEM(csr_pem);
  if (!der.ok()) return core::Wrap("acme: decoding CSR", der.error());
  // Called on the spot, so that its several ways to fail share one error prefix.
  auto finalized = [&]() -> core::Result<std::string> {
    auto fin = s.PostJSON(order->value("finalize", ""), json{{"csr", B64URL(*der)}});
    if (!fin.ok()) return fin.error();
    nlohmann::json ready = *fin;
    // Signing may still be under way when finalize answers, and the certificate's URL is there
    // once the order is "valid".
    if (ready.value("status", "") != "valid") {
      if (order_url.empty()) return core::Error::New("order answer has no Location");
      auto polled = PollUntil(ctx, s, order_url, "valid", PollInterval);
      if (!polled.ok()) return polled.error();
      ready = *polled;
    }
    auto cert = s.Post(ready.value("certificate", ""), std::nullopt);
    if (!cert.ok()) return cert.error();
    return cert->body;
  }();
  if (!finalized.ok()) return core::Wrap("acme: finalizing order", finalized.error());

  std::vector<std::string> chain;
  for (const auto& b : hostcert::DecodeAllPEM(*finalized)) {
    if (b.Type == "CERTIFICATE") chain.push_back(b.Bytes);
  }
  if (chain.empty()) return core::Error::New("acme: CA returned no certificate");
  // The authority sends the leaf first, so serial number and expiry are read from the first block.
  const auto* p = reinterpret_cast<const unsigned char*>(chain[0].data());
  Cert leaf(d2i_X509(nullptr, &p, static_cast<long>(chain[0].size())));
  if (!leaf) return core::Error::New("acme: parsing issued certificate: " + OpenSSLReason("malformed certificate"));
  BN serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf.get()), nullptr));
  char* dec = serial ? BN_bn2dec(serial.get()) : nullptr;
  if (dec == nullptr) return core::Error::New("acme: parsing issued certificate: unreadable serial number");
  // Copied before the OpenSSL string is freed.
  std::string id(dec);
  OPENSSL_free(dec);
  auto not_after = NotAfter(leaf.get());
  if (!not_after.ok()) return core::Wrap("acme: parsing issued certificate", not_after.error());
  // Encoded again from the DER, which drops text between the blocks and blocks of other types.
  std::string pem;
  for (const auto& c : chain) pem += hostcert::EncodePEM("CERTIFICATE", c);
  return origincert::IssuedCertificate{id, *not_after, pem};
}

}  // namespace varnel::acme
