/*
 * Issues self-signed P-256 serving certificates and answers questions about existing ones, such as
 * their fingerprint, self-signed state, CA flag and issuer among candidates. Generation runs in
 * two stages: Generate checks the caller's values and settles them in a Profile, then
 * CreateCertificate turns that Profile into a signed DER encoding without making further choices.
 * The query functions parse their input through the detail helpers and work on the parsed
 * Certificate. Failures travel back as core::Error or core::Result values, with Generate adding
 * the "hostcert: " context to what its helpers report.
 */
#include "internal/hostcert/hostcert.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "internal/core/text.h"
#include "internal/hostcert/certificate.h"
#include "internal/hostcert/pem.h"

namespace varnel::hostcert {

using detail::Certificate;
using detail::PKeyPtr;
using detail::X509Ptr;

namespace {

using std::chrono::sys_seconds;

using BignumPtr = Owned<BIGNUM, BN_free>;
using IntegerPtr = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using BitStringPtr = Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
using BasicConstraintsPtr = Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>;
using GeneralNamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using PKCS8Ptr = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// Frees the elements together with the stack. An object from OBJ_nid2obj is a static table entry,
// for which ASN1_OBJECT_free does nothing, so pushing one here and freeing it this way is fine.
struct ObjectStackFree {
  void operator()(STACK_OF(ASN1_OBJECT) * s) const { sk_ASN1_OBJECT_pop_free(s, ASN1_OBJECT_free); }
};
using ObjectStackPtr = std::unique_ptr<STACK_OF(ASN1_OBJECT), ObjectStackFree>;

// 3650 * 24 = 87600 hours, used when the caller passes a validity of zero.
constexpr std::chrono::hours kDefaultValidity{3650 * 24};

// The template of a serving certificate, its values already decided.
struct Profile {
  std::string common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // 4 or 16 bytes each
  // Read as one big-endian unsigned number. It has no initial value, so Generate must fill it
  // before the Profile reaches CreateCertificate.
  unsigned char serial[16];
  sys_seconds not_before;
  sys_seconds not_after;
};

// Trimmed, non-empty, each text once, in the order of first occurrence.
std::vector<std::string> dedupeStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    // Trimming comes before the comparison, so " comb1" and "comb1" count as the same text. The
    // comparison is exact, so "Comb1" and "comb1" both stay.
    std::string t(core::TrimSpace(s));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// An IP address text as the 4 (IPv4, also IPv4-mapped) or 16 bytes a certificate carries.
core::Result<std::string> IPBytes(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    if (detail::IsIPv4Mapped(buf)) return std::string(reinterpret_cast<char*>(buf + 12), 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return core::Error::New("IP address " + core::Quote(text) + " does not parse");
}

// Encodes value into a new extension of x; the caller keeps ownership of value. X509V3_ADD_DEFAULT
// refuses an extension that x already has, so each nid can be added only once per certificate.
core::Error AddExtension(X509* x, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return core::Error::New(std::string("adding the ") + OBJ_nid2ln(nid) + " extension: " + OpenSSLReason("encoding failed"));
  }
  return {};
}

// Appends one entry to names. DNS names go in as IA5String text; with GEN_IPADD, value must
// already be the raw address bytes from IPBytes, not the printed address.
core::Error AddString(GENERAL_NAMES* names, int type, const std::string& value) {
  ASN1_STRING* s = ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (s == nullptr || gn == nullptr || ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
    // Nothing has been joined yet, so both parts are freed separately; either may be null here,
    // which the free functions accept.
    ASN1_STRING_free(s);
    GENERAL_NAME_free(gn);
    return core::Error::New("out of memory");
  }
  // From here gn owns s, so the failure path below frees gn alone. After a successful push the
  // stack owns gn.
  GENERAL_NAME_set0_value(gn, type, s);
  if (sk_GENERAL_NAME_push(names, gn) <= 0) {
    GENERAL_NAME_free(gn);
    return core::Error::New("out of memory");
  }
  return {};
}

// Gives x the same subject and issuer, as a self-signed certificate needs. Both setters copy the
// name, so the local one is still freed on return.
core::Error SetName(X509* x, const std::string& common_name) {
  NamePtr name(X509_NAME_new());
  // The organization first, so that the name reads "CN=<name>,O=varnel". The values go in as
  // UTF8String as they stand: host names may be longer than the 64 characters some tables allow.
  auto add = [&](int nid, const std::string& v) {
    return X509_NAME_add_entry_by_NID(name.get(), nid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  // The null check must stay first, because add uses name.
  if (!name || !add(NID_organizationName, "varnel") || !add(NID_commonName, common_name) ||
      X509_set_subject_name(x, name.get()) != 1 || X509_set_issuer_name(x, name.get()) != 1) {
    return core::Error::New("setting the name: " + OpenSSLReason("encoding failed"));
  }
  return {};
}

core::Error SetSubjectAltNames(X509* x, const Profile& p) {
  // With no entries the extension is left out altogether instead of being added empty. The common
  // name is not copied into it, so a host name that clients should match has to be in dns_names.
  if (p.dns_names.empty() && p.ip_addresses.empty()) return {};
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return core::Error::New("out of memory");
  for (const auto& d : p.dns_names) {
    if (auto err = AddString(names.get(), GEN_DNS, d)) return err;
  }
  for (const auto& ip : p.ip_addresses) {
    if (auto err = AddString(names.get(), GEN_IPADD, ip)) return err;
  }
  return AddExtension(x, NID_subject_alt_name, names.get(), false);
}

core::Error SetExtensions(X509* x, const Profile& p) {
  BitStringPtr usage(ASN1_BIT_STRING_new());
  // Key usage bits are numbered from the standard's list: 0 is digitalSignature and 2 is
  // keyEncipherment. Bit 5, keyCertSign, stays clear, in line with CA being false below.
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 || ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) != 1) {
    return core::Error::New("out of memory");
  }
  if (auto err = AddExtension(x, NID_key_usage, usage.get(), true)) return err;
  ObjectStackPtr eku(sk_ASN1_OBJECT_new_null());
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) <= 0) return core::Error::New("out of memory");
  if (auto err = AddExtension(x, NID_ext_key_usage, eku.get(), false)) return err;
  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return core::Error::New("out of memory");
  // False is the default value in DER, so the extension is encoded as an empty sequence.
  constraints->ca = 0;
  if (auto err = AddExtension(x, NID_basic_constraints, constraints.get(), true)) return err;
  return SetSubjectAltNames(x, p);
}

// Builds, signs and encodes the certificate. The key supplies the public half and also signs,
// which together with the equal names makes the result self-signed. Error texts carry no
// "hostcert: " prefix because Generate wraps them.
core::Result<std::string> CreateCertificate(const Profile& p, EVP_PKEY* key) {
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return core::Error::New("out of memory");
  BignumPtr bn(BN_bin2bn(p.serial, sizeof p.serial, nullptr));
  IntegerPtr serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial || X509_set_serialNumber(x.get(), serial.get()) != 1) return core::Error::New("setting the serial number");
  if (auto err = SetName(x.get(), p.common_name)) return err;
  if (ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(p.not_before.time_since_epoch().count())) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(p.not_after.time_since_epoch().count())) == nullptr) {
    return core::Error::New("setting the validity period");
  }
  if (X509_set_pubkey(x.get(), key) != 1) return core::Error::New("setting the public key: " + OpenSSLReason("encoding failed"));
  if (auto err = SetExtensions(x.get(), p)) return err;
  // Signing must follow every change to x, since the signature covers the names, validity, key and
  // extensions. On success X509_sign returns the signature's length, so only zero or less means
  // failure.
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return core::Error::New("signing: " + OpenSSLReason("signing failed"));
  unsigned char* der = nullptr;
  // Because der starts as null, i2d_X509 allocates the buffer, which has to be released with
  // OPENSSL_free once copied.
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) return core::Error::New("encoding: " + OpenSSLReason("encoding failed"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

core::Result<std::string> MarshalPKCS8(EVP_PKEY* key) {
  PKCS8Ptr p8(EVP_PKEY2PKCS8(key));
  unsigned char* der = nullptr;
  int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : -1;
  if (n <= 0) return core::Error::New(OpenSSLReason("encoding failed"));
  std::string pem = EncodePEM("PRIVATE KEY", std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  // The buffer holds the unencrypted private key, so it is wiped before being released. The
  // returned PEM text still contains the key, and looking after it falls to the caller.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return pem;
}

// A version-3 certificate may sign others only with CA:true; a key usage, when present, must
// allow certificate signing. Older certificates carry no extensions to ask.
bool MaySignCertificates(const Certificate& ca) {
  if (ca.version >= 3 && !(ca.has_basic_constraints && ca.is_ca)) return false;
  return !ca.has_key_usage || ca.key_usage_cert_sign;
}

}  // namespace

std::string Info::Expiry() const {
  return detail::FormatUTC(NotBefore, ' ') + " through " + detail::FormatUTC(NotAfter, ' ');
}

// Addresses come first whatever the order in the certificate, as the two kinds are stored in
// separate lists.
std::string Info::SANs() const {
  std::vector<std::string> parts;
  for (const auto& ip : IPAddresses) parts.push_back("IP:" + ip);
  for (const auto& dns : DNSNames) parts.push_back("DNS:" + dns);
  if (parts.empty()) return "(none)";
  return core::Join(parts, ", ");
}

std::string Fingerprint(std::string_view der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ErrorQueueGuard guard;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string out = "SHA256:";
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) out += ":";
    // High half of the byte first, then the low half: 0x3F is written as "3F". For 32 bytes this
    // gives 64 digits and 31 colons after the 7-character prefix.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

core::Result<Generated> Generate(std::string_view common_name, const std::vector<std::string>& dns_names,
                                 const std::vector<std::string>& ip_addresses, std::chrono::nanoseconds validity,
                                 std::optional<std::chrono::system_clock::time_point> now) {
  using namespace std::chrono;
  if (common_name.empty()) return core::Error::New("hostcert: CommonName is required");
  system_clock::time_point issued = now.value_or(system_clock::now());
  // Zero is replaced before the sign check, so only a truly negative validity is refused.
  if (validity == nanoseconds::zero()) validity = kDefaultValidity;
  if (validity < nanoseconds::zero()) {
    return core::Error::New("hostcert: refusing to issue a certificate with validity " + core::FormatDuration(validity));
  }
  ErrorQueueGuard guard;
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return core::Error::New("hostcert: generating key: " + OpenSSLReason("key generation failed"));
  Profile p;
  p.common_name = std::string(common_name);
  if (RAND_bytes(p.serial, sizeof p.serial) != 1) {
    return core::Error::New("hostcert: generating serial: " + OpenSSLReason("the random source failed"));
  }
  // In whole seconds, added in parts, so that no validity the caller can pass overflows the clock.
  sys_seconds issued_s = floor<seconds>(issued);
  // Never negative, because floor rounds towards the past even for times before 1970.
  nanoseconds fraction = issued - issued_s;
  p.not_before = issued_s - hours(1);
  // The two sub-second parts are each below one second, so their sum adds 0 or 1. Issued at 10.7 s
  // with a validity of 2.5 s: 10 + 2 + floor(0.7 + 0.5) = 13, the whole second of the exact end,
  // 13.2.
  p.not_after = issued_s + duration_cast<seconds>(validity) + floor<seconds>(fraction + validity % seconds(1));
  p.dns_names = dedupeStrings(dns_names);
  for (const auto& d : p.dns_names) {
    for (unsigned char c : d) {
      // IA5String holds seven-bit characters only, so an internationalised name must arrive in its
      // ASCII "xn--" form.
      if (c >= 0x80) {
        return core::Error::New("hostcert: creating certificate: DNS name " + core::Quote(d) +
                                " cannot be encoded as an IA5String");
      }
    }
  }
  for (const auto& ip : ip_addresses) {
    // Unlike DNS names, addresses are neither trimmed nor deduplicated: a repeated address gives
    // two entries, and one with surrounding spaces is refused by IPBytes.
    if (ip.empty()) continue;
    auto bytes = IPBytes(ip);
    if (!bytes) return core::Wrap("hostcert: creating certificate", bytes.error());
    p.ip_addresses.push_back(std::move(*bytes));
  }
  // SetName stores the bytes as a UTF8String just as they are, so their encoding has to be checked
  // before that.
  if (!core::ValidUTF8(p.common_name)) {
    return core::Error::New("hostcert: creating certificate: the common name " + core::Quote(p.common_name) +
                            " is not valid UTF-8");
  }
  auto der = CreateCertificate(p, key.get());
  if (!der) return core::Wrap("hostcert: creating certificate", der.error());
  auto key_pem = MarshalPKCS8(key.get());
  if (!key_pem) return core::Wrap("hostcert: marshalling key", key_pem.error());
  return Generated{EncodePEM("CERTIFICATE", *der), std::move(*key_pem)};
}

core::Result<std::string> SubjectCommonName(std::string_view der) {
  auto cert = detail::ParseCertificate(der);
  if (!cert) return cert.error();
  return cert->common_name;
}

core::Result<bool> IsSelfSigned(std::string_view cert_pem) {
  auto cert = detail::ParseSingleCertificate(cert_pem);
  if (!cert) return cert.error();
  return cert->SelfSigned();
}

core::Result<bool> IsCA(std::string_view cert_pem) {
  auto cert = detail::ParseSingleCertificate(cert_pem);
  if (!cert) return cert.error();
  return cert->has_basic_constraints && cert->is_ca;
}

// Tries the candidates in order and returns the first that may sign certificates and whose key
// verifies the signature. A candidate that fails either test is passed over, but one that cannot
// be read ends the search, even if a later one would have matched.
core::Result<std::string> SigningCA(std::string_view cert_pem, const std::vector<std::string>& candidate_pems) {
  auto cert = detail::ParseSingleCertificate(cert_pem);
  if (!cert) return cert.error();
  if (cert->SelfSigned()) {
    return core::Error::New("hostcert: the certificate is self-signed, so it anchors itself and needs no issuing CA");
  }
  for (const auto& candidate : candidate_pems) {
    // Extraction and parsing are separate steps so that a parse failure can be reported as
    // concerning the CA, not the certificate being looked up.
    auto der = detail::SingleCertificateDER(candidate);
    if (!der) return der.error();
    auto ca = detail::ParseCertificate(*der);
    if (!ca) return core::Wrap("hostcert: parsing the issuing CA certificate", ca.error());
    if (!MaySignCertificates(*ca)) continue;
    // A returned error means this key did not verify the signature, so it leads to the next
    // candidate and is not reported.
    if (detail::VerifySignature(*cert, ca->PublicKey(), /*allow_sha1=*/false)) continue;
    // Encoded afresh from the parsed DER, so anything else in the candidate's text, such as a
    // private key block, does not reach the result.
    return EncodePEM("CERTIFICATE", ca->der);
  }
  return core::Error::New("hostcert: none of the " + std::to_string(candidate_pems.size()) +
                          " candidate CA certificates signed this certificate, so there is no trust anchor to record "
                          "it under. The certificate is issued by " +
                          core::Quote(cert->issuer));
}

}  // namespace varnel::hostcert
