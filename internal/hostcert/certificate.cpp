/*
 * Reads an X.509 certificate once into a plain Certificate record and answers later questions from
 * it. ParseSingleCertificate takes PEM text, has SingleCertificateDER pick out the one certificate
 * block, and passes its DER to ParseCertificate, which decodes names, dates, usage flags,
 * alternative names and the signature algorithm and stops at the first failure. The record also
 * keeps the OpenSSL object, which VerifySignature uses together with the stored algorithm flags.
 * The other functions turn key types, times and raw address bytes into text; addresses are 4 or 16
 * bytes in network order, as the alternative names store them.
 */
#include "internal/hostcert/certificate.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "internal/hostcert/pem.h"

namespace varnel::hostcert::detail {

namespace {

using std::chrono::sys_seconds;

using GeneralNamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using ASN1TypePtr = Owned<ASN1_TYPE, ASN1_TYPE_free>;

// Two lower-case digits per byte, high half first: the byte 0x1f becomes "1f".
std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// The final argument 1 asks OpenSSL for the dotted number even when it knows a name for the
// object.
std::string OIDText(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0) return "unknown";
  // OBJ_obj2txt returns the length the whole text needs, which can exceed the buffer, so the count
  // is capped at the 127 characters that fit before the terminator.
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// The attribute names RFC 4514 lists, and the two other ones certificates commonly carry.
const char* ShortAttributeName(int nid) {
  switch (nid) {
    case NID_commonName: return "CN";
    case NID_localityName: return "L";
    case NID_stateOrProvinceName: return "ST";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_countryName: return "C";
    case NID_streetAddress: return "STREET";
    case NID_domainComponent: return "DC";
    case NID_userId: return "UID";
    case NID_serialNumber: return "SERIALNUMBER";
    case NID_postalCode: return "POSTALCODE";
    // Null makes FormatAttribute write the dotted OID and a hex value instead.
    default: return nullptr;
  }
}

// RFC 4514 section 2.4: the special characters, a leading blank or '#', a trailing blank, NUL.
std::string EscapeAttributeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\0') {
      // Written as a backslash and two hex digits; the continue keeps the raw byte from being
      // added as well.
      out += "\\00";
      continue;
    }
    // Position matters for blanks and '#': in " a#b " both blanks are escaped and the '#' is not.
    // A value of one single blank is first and last at once and still gets one backslash.
    bool escape = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
                  (c == ' ' && (i == 0 || i + 1 == v.size())) || (c == '#' && i == 0);
    if (escape) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// "#" and the hex of the value's DER, the form for attributes without a string name.
std::string HexAttributeValue(const ASN1_STRING* value) {
  ASN1TypePtr type(ASN1_TYPE_new());
  unsigned char* der = nullptr;
  int n = -1;
  // ASN1_TYPE_set1 copies the value, so the name entry keeps its own. With der null, i2d_ASN1_TYPE
  // allocates the buffer, which is freed below; if an earlier step fails, n stays -1 and there is
  // nothing to free.
  if (type && ASN1_TYPE_set1(type.get(), ASN1_STRING_type(value), value) == 1) n = i2d_ASN1_TYPE(type.get(), &der);
  if (n <= 0) return "#";
  std::string out = "#" + Hex(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// An attribute's value as UTF-8, or nothing when it is not a string type.
std::optional<std::string> AttributeText(const X509_NAME_ENTRY* entry) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (n < 0) return std::nullopt;
  // Built from pointer and length, so a NUL inside the value is kept and EscapeAttributeValue can
  // show it. The buffer belongs to this function once the conversion succeeds.
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return text;
}

std::string FormatAttribute(const X509_NAME_ENTRY* entry) {
  const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
  const char* name = ShortAttributeName(OBJ_obj2nid(obj));
  // An attribute without a short name never has text, so the one test below covers both fallbacks,
  // and name is not null on the last line. A known name whose value cannot be converted keeps its
  // name and gets the hex form.
  auto text = name != nullptr ? AttributeText(entry) : std::nullopt;
  if (!text) return (name != nullptr ? std::string(name) : OIDText(obj)) + "=" + HexAttributeValue(X509_NAME_ENTRY_get_data(entry));
  return std::string(name) + "=" + EscapeAttributeValue(*text);
}

// The last common name wins: CN=a followed by CN=b gives "b". A subject without one gives an empty
// string and no error, while one that cannot be converted fails the call even if another follows.
core::Result<std::string> CommonName(const X509_NAME* name) {
  std::string cn;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
    auto text = AttributeText(entry);
    if (!text) return core::Error::New("malformed common name");
    cn = std::move(*text);
  }
  return cn;
}

// RFC 4514: the RDNs last first, separated by ",", the values of a multi-valued RDN by "+".
std::string FormatName(const X509_NAME* name) {
  std::vector<std::vector<const X509_NAME_ENTRY*>> rdns;
  int last_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    int set = X509_NAME_ENTRY_set(entry);
    // X509_NAME_ENTRY_set gives the index of the RDN an entry belongs to, so a change of index
    // starts a new group. A name encoded as C=US, then O=x and OU=y sharing one RDN, comes out as
    // "O=x+OU=y,C=US".
    if (rdns.empty() || set != last_set) rdns.emplace_back();
    rdns.back().push_back(entry);
    last_set = set;
  }
  std::string out;
  for (auto rdn = rdns.rbegin(); rdn != rdns.rend(); ++rdn) {
    if (!out.empty()) out += ",";
    for (size_t j = 0; j < rdn->size(); ++j) {
      if (j > 0) out += "+";
      out += FormatAttribute((*rdn)[j]);
    }
  }
  return out;
}

// The encoded bytes tell apart names that FormatName writes alike, such as the same text in two
// string types. OpenSSL keeps ownership of der, so the bytes are copied.
core::Result<std::string> RawName(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (X509_NAME_get0_der(name, &der, &len) != 1) return core::Error::New("malformed distinguished name");
  return std::string(reinterpret_cast<const char*>(der), len);
}

core::Result<sys_seconds> Time(const ASN1_TIME* t) {
  struct tm tm {};
  // The null test is needed because ASN1_TIME_to_tm takes a null time to mean the current one and
  // would succeed.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return core::Error::New("malformed validity time");
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0, so tm_year 100 with tm_mon 1 is February 2000.
  year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                      day{static_cast<unsigned>(tm.tm_mday)}};
  if (!date.ok()) return core::Error::New("malformed validity time");
  // Plain arithmetic on UTC days, so the machine's time zone plays no part, as it would with
  // mktime.
  return sys_days(date) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
}

core::Error ReadSubjectAltNames(X509* x, Certificate* cert) {
  // Tells why a null came back: -1 means the extension is absent, -2 that it occurs more than
  // once, and 0 or 1 that it is there but could not be decoded. Only the first is acceptable.
  int critical = -1;
  GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &critical, nullptr)));
  if (!names) {
    if (critical == -1) return {};  // no such extension
    return core::Error::New("malformed subject alternative name extension");
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    // DNS names and IP addresses are collected; entries of other kinds, such as mail addresses or
    // URIs, are passed over without an error.
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_DNS) {
      const ASN1_STRING* s = gn->d.dNSName;
      std::string name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
      // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
      // pass the comparison. A dNSName is limited to 7-bit characters.
      for (unsigned char c : name) {
        if (c >= 0x80) return core::Error::New("SAN dNSName is malformed");
      }
      cert->dns_names.push_back(std::move(name));
    } else if (gn->type == GEN_IPADD) {
      const ASN1_STRING* s = gn->d.iPAddress;
      int len = ASN1_STRING_length(s);
      // Lets through just the two lengths that IPString and IsLoopback can interpret, 4 for IPv4
      // and 16 for IPv6.
      if (len != 4 && len != 16) return core::Error::New("cannot parse IP address of length " + std::to_string(len));
      cert->ip_addresses.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(len));
    }
  }
  return {};
}

SignatureAlgorithm NamedSignature(const char* name, SignatureAlgorithm::Policy policy, bool sha1 = false,
                                  bool never_verifies = false) {
  return SignatureAlgorithm{name, policy, sha1, never_verifies};
}

// Gives the algorithm a display name, a policy and two flags. VerifySignature acts on the flags
// alone; the policy is recorded for other users of the record.
SignatureAlgorithm ClassifySignature(X509* x) {
  using P = SignatureAlgorithm::Policy;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, x);
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  switch (OBJ_obj2nid(obj)) {
    case NID_sha256WithRSAEncryption: return NamedSignature("SHA256-RSA", P::kAccepted);
    case NID_sha384WithRSAEncryption: return NamedSignature("SHA384-RSA", P::kAccepted);
    case NID_sha512WithRSAEncryption: return NamedSignature("SHA512-RSA", P::kAccepted);
    case NID_ecdsa_with_SHA256: return NamedSignature("ECDSA-SHA256", P::kAccepted);
    case NID_ecdsa_with_SHA384: return NamedSignature("ECDSA-SHA384", P::kAccepted);
    case NID_ecdsa_with_SHA512: return NamedSignature("ECDSA-SHA512", P::kAccepted);
    case NID_md5WithRSAEncryption: return NamedSignature("MD5-RSA", P::kRefused, false, true);
    // Marked as SHA-1 but not as never verifying, so VerifySignature accepts it when the caller
    // allows SHA-1. DSA-SHA1 below has both marks and is refused even then.
    case NID_sha1WithRSAEncryption: return NamedSignature("SHA1-RSA", P::kRefused, true);
    case NID_dsaWithSHA1: return NamedSignature("DSA-SHA1", P::kRefused, true, true);
    case NID_ecdsa_with_SHA1: return NamedSignature("ECDSA-SHA1", P::kRefused, true);
    case NID_dsa_with_SHA256: return NamedSignature("DSA-SHA256", P::kUnrecognised, false, true);
    case NID_ED25519: return NamedSignature("Ed25519", P::kUnrecognised);
    case NID_md2WithRSAEncryption:
    case NID_dsa:
    case NID_dsaWithSHA:
    case NID_dsa_with_SHA224:
    case NID_dsa_with_SHA384:
    case NID_dsa_with_SHA512:
      return SignatureAlgorithm{OIDText(obj), P::kUnrecognised, false, true};
    // This identifier does not name the hash, which sits in the algorithm's parameters, so OpenSSL
    // is asked for it. Any hash other than the three below ends with the dotted OID as its name.
    case NID_rsassaPss: {
      int md = NID_undef;
      if (X509_get_signature_info(x, &md, nullptr, nullptr, nullptr) == 1) {
        if (md == NID_sha256) return NamedSignature("SHA256-RSAPSS", P::kUnrecognised);
        if (md == NID_sha384) return NamedSignature("SHA384-RSAPSS", P::kUnrecognised);
        if (md == NID_sha512) return NamedSignature("SHA512-RSAPSS", P::kUnrecognised);
      }
      break;
    }
    default: break;
  }
  return SignatureAlgorithm{OIDText(obj), P::kUnrecognised};
}

}  // namespace

core::Result<Certificate> ParseCertificate(std::string_view der) {
  ErrorQueueGuard guard;
  Certificate cert;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  cert.x509.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert.x509) return core::Error::New("malformed certificate: " + OpenSSLReason("not an X.509 certificate"));
  // d2i_X509 moves p just past the certificate it read, so p must now stand at the end of the
  // input; a single extra byte, even a newline, is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return core::Error::New("trailing data after the certificate");
  }
  X509* x = cert.x509.get();
  cert.der = std::string(der);
  long version = X509_get_version(x);
  // The encoded version counts from 0, so 0 to 2 stand for versions 1 to 3; the message and the
  // stored field both use the count from 1.
  if (version < 0 || version > 2) return core::Error::New("invalid version " + std::to_string(version + 1));
  cert.version = static_cast<int>(version) + 1;
  // Reading the flags makes OpenSSL decode the extensions it knows; a malformed or repeated one
  // marks the certificate invalid, and nothing here may be decided on such a certificate.
  uint32_t flags = X509_get_extension_flags(x);
  if (flags & EXFLAG_INVALID) return core::Error::New("malformed or repeated extension");
  cert.has_basic_constraints = (flags & EXFLAG_BCONS) != 0;
  cert.is_ca = (flags & EXFLAG_CA) != 0;
  cert.has_key_usage = (flags & EXFLAG_KUSAGE) != 0;
  // OpenSSL returns all bits set when the key usage extension is absent, so this is then true;
  // read it together with has_key_usage.
  cert.key_usage_cert_sign = (X509_get_key_usage(x) & KU_KEY_CERT_SIGN) != 0;
  auto subject = RawName(X509_get_subject_name(x));
  if (!subject) return subject.error();
  auto issuer = RawName(X509_get_issuer_name(x));
  if (!issuer) return issuer.error();
  cert.raw_subject = std::move(*subject);
  cert.raw_issuer = std::move(*issuer);
  cert.subject = FormatName(X509_get_subject_name(x));
  auto common_name = CommonName(X509_get_subject_name(x));
  if (!common_name) return common_name.error();
  cert.common_name = std::move(*common_name);
  cert.issuer = FormatName(X509_get_issuer_name(x));
  // The dates are decoded but not compared with the clock, so an expired certificate still parses.
  auto not_before = Time(X509_get0_notBefore(x));
  if (!not_before) return not_before.error();
  auto not_after = Time(X509_get0_notAfter(x));
  if (!not_after) return not_after.error();
  cert.not_before = *not_before;
  cert.not_after = *not_after;
  if (auto err = ReadSubjectAltNames(x, &cert)) return err;
  cert.signature = ClassifySignature(x);
  return cert;
}

core::Result<std::string> SingleCertificateDER(std::string_view pem) {
  std::vector<std::string> ders;
  // Blocks of other types are skipped, so a key beside the certificate does no harm, while a chain
  // of two certificates is refused by the count below.
  for (auto& block : DecodeAllPEM(pem)) {
    if (block.Type == "CERTIFICATE") ders.push_back(std::move(block.Bytes));
  }
  if (ders.empty()) {
    return core::Error::New("hostcert: no CERTIFICATE block found: the file is not a PEM certificate, or it is truncated");
  }
  if (ders.size() > 1) {
    return core::Error::New("hostcert: " + std::to_string(ders.size()) + " CERTIFICATE blocks in one file, expected exactly 1");
  }
  return std::move(ders.front());
}

core::Result<Certificate> ParseSingleCertificate(std::string_view pem) {
  auto der = SingleCertificateDER(pem);
  if (!der) return der.error();
  auto cert = ParseCertificate(*der);
  // Errors from SingleCertificateDER already begin with "hostcert:", so only those of
  // ParseCertificate are given the prefix here.
  if (!cert) return core::Wrap("hostcert: parsing certificate", cert.error());
  return cert;
}

core::Error VerifySignature(const Certificate& cert, EVP_PKEY* key, bool allow_sha1) {
  ErrorQueueGuard guard;
  // Tested before the key is used, so a refused algorithm is reported as such even with a null or
  // wrong key. MD5-RSA fails here whatever allow_sha1 says; ECDSA-SHA1 fails only while it is
  // false.
  if (cert.signature.never_verifies || (cert.signature.sha1 && !allow_sha1)) {
    return core::Error::New("insecure algorithm " + cert.signature.name);
  }
  // X509_verify returns 1 for a match, 0 for a mismatch and a negative number on error, so
  // anything but 1 has to count as failure.
  if (key == nullptr || X509_verify(cert.x509.get(), key) != 1) return core::Error::New("the signature does not verify");
  return {};
}

std::string KeyTypeName(const EVP_PKEY* key) {
  if (key == nullptr) return "unknown";
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_RSA_PSS: return "RSA-PSS";
    case EVP_PKEY_EC: return "ECDSA";
    case EVP_PKEY_ED25519: return "Ed25519";
    case EVP_PKEY_ED448: return "Ed448";
    case EVP_PKEY_X25519: return "X25519";
    case EVP_PKEY_X448: return "X448";
    case EVP_PKEY_DSA: return "DSA";
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX: return "DH";
    case EVP_PKEY_SM2: return "SM2";
    default: break;
  }
  // Types outside the list above go by the name OpenSSL itself gives them.
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

std::string FormatUTC(std::chrono::sys_seconds t, char sep) {
  using namespace std::chrono;
  // floor and not a cast, which would round towards zero: one second before the epoch is then day
  // -1 at 23:59:59, not day 0 with a negative time.
  sys_days day = floor<days>(t);
  year_month_day date{day};
  hh_mm_ss<seconds> time{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02ld:%02ld:%02lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), sep,
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return buf;
}

std::string IPString(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  auto dotted = [](const unsigned char* p) {
    return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
  };
  if (bytes.size() == 4) return dotted(b);
  if (bytes.size() != 16) return "?";
  if (IsIPv4Mapped(b)) return dotted(b + 12);
  unsigned groups[8];
  // High byte first: 0x20 and 0x01 make the group 0x2001.
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];
  // RFC 5952: the longest run of two or more zero groups (the first of equals) becomes "::".
  int best = -1, best_len = 0;
  // For 2001:0:0:1:0:0:0:1 the run at index 1 has length 2 and the later one at index 4 has length
  // 3, so best ends as 4 and the text is "2001:0:0:1::1".
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i takes the last step of the run.
      i += best_len - 1;
      continue;
    }
    // No colon is added at the start or after "::", which already ends in one; seven zero groups
    // and a 1 give "::1".
    if (!out.empty() && out.back() != ':') out += ":";
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    out += buf;
  }
  return out;
}

// Keeps order and count, so each text stands at the index of its address; one of a bad length
// shows as "?" and is not dropped.
std::vector<std::string> IPStrings(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.push_back(IPString(a));
  return out;
}

bool IsLoopback(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() == 4) return b[0] == 127;
  if (bytes.size() != 16) return false;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The mapped prefix fills bytes 0 to 11, so byte 12 is the first IPv4 octet.
  if (IsIPv4Mapped(b)) return b[12] == 127;
  return std::memcmp(b, kOne, 16) == 0;
}

// Reads 12 bytes without knowing the length, so callers must first make sure they hold a 16-byte
// address, as IPString and IsLoopback do.
bool IsIPv4Mapped(const unsigned char* bytes16) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes16, kMapped, 12) == 0;
}

}  // namespace varnel::hostcert::detail
