/*
 * Creates a self-signed P-256 certificate authority on disk, signs leaf certificates with it and
 * checks certificates presented later. GenerateCA builds key and certificate in memory, hands each
 * to PublishNew, which refuses to replace an existing file, and returns the Fingerprint that
 * VerifyCA can later compare. IssueLeaf works on PEM text alone: LoadPair joins CA certificate and
 * key, and the new leaf and its key go back to the caller without touching disk.
 * VerifyLeafAgainstCA checks a leaf against whatever CA it is given, so pinning that CA is
 * VerifyCA's part. No state is kept between calls.
 */
#include "internal/colonyca/colonyca.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <arpa/inet.h>
#include <fcntl.h>
#include <algorithm>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/text.h"
#include "internal/hostcert/anykey.h"
#include "internal/hostcert/openssl.h"
#include "internal/hostcert/pem.h"

namespace varnel::colonyca {
namespace {

using hostcert::ErrorQueueGuard;
using hostcert::OpenSSLReason;
using hostcert::Owned;
using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Owned<X509, X509_free>;
using BigNum = Owned<BIGNUM, BN_free>;

using Clock = std::chrono::system_clock;
constexpr std::chrono::hours kDay{24};

// Helpers such as ParseDER, LoadPair and NewCertificate return the bare cause instead, so the
// function that calls them adds this prefix once, together with what it was doing.
core::Error Fail(std::string text) { return core::Error::New("colonyca: " + std::move(text)); }

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string UTC(Clock::time_point t) { return core::FormatRFC3339(t); }

core::Result<X509Ptr> ParseDER(std::string_view der) {
  const unsigned char* p = Bytes(der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past the bytes it consumed, so a p short of the end means data follows the
  // certificate. Refusing that keeps the parsed certificate and the bytes that Fingerprint hashes
  // the same thing.
  if (!cert || p != Bytes(der) + der.size()) return core::Error::New(OpenSSLReason("malformed certificate"));
  return cert;
}

// The first PEM block when it is a certificate, parsed; the texts are the caller's.
core::Result<X509Ptr> FirstCertificate(std::string_view pem, std::string_view missing, std::string_view parsing) {
  std::optional<hostcert::PEMBlock> block = hostcert::DecodePEM(pem);
  // Only the first block counts: a key placed ahead of the certificate ends in the missing text,
  // whereas LoadPair passes over blocks of other types until it finds a certificate.
  if (!block || block->Type != "CERTIFICATE") return Fail(std::string(missing));
  core::Result<X509Ptr> cert = ParseDER(block->Bytes);
  if (!cert.ok()) return Fail(std::string(parsing) + ": " + cert.error().message());
  return cert;
}

// Uses timegm because the fields are in UTC and mktime would apply the host's time zone. An end
// date that does not convert becomes the epoch, so the validity checks treat the certificate as
// expired.
Clock::time_point TimeOf(const ASN1_TIME* t) {
  struct tm tm = {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return Clock::time_point{};
  return Clock::from_time_t(timegm(&tm));
}

// Returns the first common name as its raw encoded bytes, or an empty string if the subject has
// none. The verification functions use it only to word their errors.
std::string SubjectCN(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// Both tests are needed. The flag demands basicConstraints with CA:TRUE, which X509_check_ca alone
// does not insist on for some old certificate forms, while X509_check_ca also rejects a key usage
// that lacks certificate signing.
bool IsCA(X509* cert) { return (X509_get_extension_flags(cert) & EXFLAG_CA) != 0 && X509_check_ca(cert) > 0; }


// LoadPair builds this only after checking that key is the private half of the certificate's
// public key. Both members are owned and freed with the struct.
struct Pair {
  X509Ptr cert;
  PKey key;
};

// The pair as a TLS server loads it: the first CERTIFICATE block, the first private-key block, and
// the key must be the certificate's. The error is the cause alone.
core::Result<Pair> LoadPair(std::string_view cert_pem, std::string_view key_pem) {
  std::optional<std::string> cert_der;
  for (const hostcert::PEMBlock& b : hostcert::DecodeAllPEM(cert_pem)) {
    if (b.Type == "CERTIFICATE") {
      cert_der = b.Bytes;
      break;
    }
  }
  if (!cert_der) return core::Error::New("no CERTIFICATE block in the certificate input");
  std::optional<std::string> key_der;
  for (const hostcert::PEMBlock& b : hostcert::DecodeAllPEM(key_pem)) {
    // The suffix match, leading space included, accepts typed forms such as "EC PRIVATE KEY" and
    // passes over an "EC PARAMETERS" block in front of it.
    if (b.Type == "PRIVATE KEY" || core::EndsWith(b.Type, " PRIVATE KEY")) {
      key_der = b.Bytes;
      break;
    }
  }
  if (!key_der) return core::Error::New("no private key block in the key input");
  PKey key(hostcert::ParseAnyPrivateKeyDER(*key_der).release());
  if (!key) return core::Error::New("the private key does not parse");
  core::Result<X509Ptr> cert = ParseDER(*cert_der);
  if (!cert.ok()) return cert.error();
  // EVP_PKEY_eq returns 0 for a mismatch and negative values for differing or unsupported key
  // types, so only 1 counts as a match.
  if (EVP_PKEY_eq(X509_get0_pubkey(cert->get()), key.get()) != 1) {
    return core::Error::New("the private key does not match the certificate's public key");
  }
  return Pair{std::move(*cert), std::move(key)};
}

// The null cipher and passphrase mean the key is written as unencrypted PKCS#8; its protection is
// left to the file mode in GenerateCA and to the caller in IssueLeaf.
core::Result<std::string> KeyPEM(EVP_PKEY* key) {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::Error::New(OpenSSLReason("PKCS#8 encoding failed"));
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so it must be copied into the string before bio is
  // freed on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertPEM(X509* cert) {
  // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string out = hostcert::EncodePEM("CERTIFICATE", std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  return out;
}

// value uses OpenSSL's configuration syntax, for example "critical,CA:FALSE". X509_add_ext stores
// a copy, so ext is still freed here. Values that depend on the issuer or subject are read through
// ctx, which must be set up first.
core::Error AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return core::Error::New(OpenSSLReason("cannot add an extension"));
  return core::Error();
}

// The subject alternative names in the order given, DNS names first.
core::Error AddSANs(X509* cert, const std::vector<std::string>& dns, const std::vector<Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>& ips) {
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(sk_GENERAL_NAME_new_null());
  for (const std::string& d : dns) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
    // The set0 call hands s over to g, and the push hands g to names, so freeing names releases
    // everything.
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(names.get(), g);
  }
  for (const auto& ip : ips) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    // Duplicated because g takes ownership of its value while the caller's list keeps the
    // original.
    GENERAL_NAME_set0_value(g, GEN_IPADD, ASN1_OCTET_STRING_dup(ip.get()));
    sk_GENERAL_NAME_push(names.get(), g);
  }
  // X509V3_ADD_DEFAULT fails if the extension is already present, so this can be called once per
  // certificate. The 0 marks it as not critical.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return core::Error::New(OpenSSLReason("cannot add the subject alternative names"));
  }
  return core::Error();
}

// A certificate with version 3, a fresh serial, the subject CN and the validity set.
core::Result<X509Ptr> NewCertificate(std::string_view cn, Clock::time_point not_before, Clock::time_point not_after) {
  // Issuer, public key, extensions and signature are left to GenerateCA and IssueLeaf. The
  // signature covers every field, so nothing may be changed after it.
  core::Result<std::string> serial = NewSerial();
  if (!serial.ok()) return serial.error();
  X509Ptr cert(X509_new());
  BigNum bn(BN_bin2bn(Bytes(*serial), static_cast<int>(serial->size()), nullptr));
  X509_NAME* name = X509_get_subject_name(cert.get());
  bool ok = cert && bn && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8, Bytes(cn), static_cast<int>(cn.size()),
                                       -1, 0) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), Clock::to_time_t(not_before)) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), Clock::to_time_t(not_after)) != nullptr;
  if (!ok) return core::Error::New(OpenSSLReason("cannot build the certificate"));
  return cert;
}

// The Ed25519 and Ed448 schemes hash internally, and X509_sign requires a null digest for them;
// the other accepted key types sign with SHA-256.
const EVP_MD* DigestFor(EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
}

// Lets IssueLeaf refuse a key that can only do key agreement, such as X25519, with a clear message
// before a leaf key is generated.
bool CanSign(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC:
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return true;
  }
  return false;
}

std::string Lower(std::string_view s) { return core::ToLower(s); }

}  // namespace

// Draws from 0 to 2^128 - 1 and adds one, so the serial is never zero and is at most 2^128, which
// takes 17 bytes. The result is big-endian without leading zeros: a draw of 255 becomes 256, the
// bytes 01 00.
core::Result<std::string> NewSerial() {
  BigNum limit(BN_new());
  BigNum value(BN_new());
  if (!limit || !value || BN_lshift(limit.get(), BN_value_one(), 128) != 1 ||
      BN_rand_range(value.get(), limit.get()) != 1 || BN_add_word(value.get(), 1) != 1) {
    return core::Error::New("generating serial number: " + OpenSSLReason("random source failed"));
  }
  std::string out(static_cast<size_t>(BN_num_bytes(value.get())), '\0');
  BN_bn2bin(value.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The digest is taken over the DER bytes, not the PEM text, so different line wrapping or further
// blocks after the first do not change it.
core::Result<std::string> Fingerprint(std::string_view pem) {
  ErrorQueueGuard guard;
  std::optional<hostcert::PEMBlock> block = hostcert::DecodePEM(pem);
  if (!block || block->Type != "CERTIFICATE") return Fail("fingerprint input has no CERTIFICATE PEM block");
  core::Result<X509Ptr> cert = ParseDER(block->Bytes);
  if (!cert.ok()) return Fail("parsing certificate for fingerprint: " + cert.error().message());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(Bytes(block->Bytes), block->Bytes.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The high four bits come first: byte 0xAF gives 10 and 15, hence "af", and the 32 bytes make 64
  // lowercase characters.
  for (unsigned char c : digest) out += {kHex[c >> 4], kHex[c & 15]};
  return out;
}

// Writes the data to a temporary file and gives it its final name with link, so path either does
// not appear or appears complete with its mode set. An existing path is left untouched and
// reported as an error.
core::Error PublishNew(const std::string& path, std::string_view data, mode_t mode) {
  const size_t slash = path.rfind('/');
  // The temporary file must share path's directory, since a hard link cannot cross file systems.
  // "ca.pem" gives ".", "/ca.pem" gives "/" and "/etc/x/ca.pem" gives "/etc/x".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string tmp = dir + "/.colonyca-XXXXXX.tmp";
  int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return Fail("creating temp file in " + dir + ": " + core::ErrnoText(errno));
  // Drops the temporary name on every return from here on. After a successful link the contents
  // live on under path, because unlink removes just one of the two names.
  struct Remove {
    const std::string& p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{tmp};
  size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked: if 600 of 1000 are accepted, the next round starts
    // at offset 600 with 400 left.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail("writing temp file for " + path + ": " + core::ErrnoText(e));
    }
    done += static_cast<size_t>(n);
  }
  // Done before the link, so that path is not given to a file whose contents have yet to be
  // flushed.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Fail("syncing temp file for " + path + ": " + core::ErrnoText(e));
  }
  if (::close(fd) != 0) return Fail("closing temp file for " + path + ": " + core::ErrnoText(errno));
  // mkstemps creates the file readable by its owner alone, so a key is not exposed before this
  // point. chmod ignores the umask, and running it before the link means path never shows another
  // mode.
  if (::chmod(tmp.c_str(), mode) != 0) return Fail("setting permissions on " + path + ": " + core::ErrnoText(errno));
  int rc;
  do {
    rc = ::link(tmp.c_str(), path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // link fails when path exists, where rename would replace it. This also catches a file created
    // after GenerateCA's own check.
    if (errno == EEXIST) return Fail("refusing to overwrite existing CA file " + path);
    return Fail("publishing " + path + ": link " + tmp + " " + path + ": " + core::ErrnoText(errno));
  }
  return core::Error();
}

core::Result<std::string> GenerateCA(const std::string& dir, Clock::time_point now) {
  ErrorQueueGuard guard;
  const std::string cert_path = dir + "/" + std::string(kCertFile);
  const std::string key_path = dir + "/" + std::string(kKeyFile);
  std::vector<std::string> existing;
  for (const std::string& p : {cert_path, key_path}) {
    struct stat st;
    // lstat does not follow links, so even a dangling symlink counts as an existing file. Errors
    // other than ENOENT stop the run, as they leave open whether the file is there.
    if (::lstat(p.c_str(), &st) == 0) {
      existing.push_back(p);
    } else if (errno != ENOENT) {
      return Fail("checking " + p + ": " + core::PathError("lstat", p, errno).message());
    }
  }
  if (!existing.empty()) return Fail("refusing to overwrite existing CA file(s) " + core::Join(existing, ", "));

  PKey key(EVP_EC_gen("P-256"));
  if (!key) return Fail("generating CA key: " + OpenSSLReason("key generation failed"));
  // Starting an hour early lets hosts whose clocks lag by up to an hour accept the CA at once.
  core::Result<X509Ptr> cert = NewCertificate(kCommonName, now - std::chrono::hours(1), now + 3650 * kDay);
  if (!cert.ok()) return Fail("creating CA certificate: " + cert.error().message());
  X509* x = cert->get();
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, as the CA signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  core::Error err;
  if (X509_set_issuer_name(x, X509_get_subject_name(x)) != 1 || X509_set_pubkey(x, key.get()) != 1) {
    err = core::Error::New(OpenSSLReason("cannot set the issuer"));
  }
  // pathlen:0 lets this CA sign leaves but no further CA beneath it.
  if (!err) err = AddExtension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  if (!err) err = AddExtension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  // "hash" is computed from the subject's public key, so X509_set_pubkey has to come before this.
  // IssueLeaf refers to the identifier from its leaves.
  if (!err) err = AddExtension(x, &ctx, NID_subject_key_identifier, "hash");
  if (!err && X509_sign(x, key.get(), EVP_sha256()) <= 0) err = core::Error::New(OpenSSLReason("signing failed"));
  if (err) return Fail("creating CA certificate: " + err.message());
  core::Result<std::string> key_pem = KeyPEM(key.get());
  if (!key_pem.ok()) return Fail("encoding CA key: " + key_pem.error().message());
  const std::string cert_pem = CertPEM(x);

  // The key goes first, so a certificate on disk implies that its key was already published.
  if (core::Error e = PublishNew(key_path, *key_pem, 0600)) return e;
  // If the certificate cannot be published, the key just written is removed; left behind, it would
  // make the next GenerateCA refuse to run.
  if (core::Error e = PublishNew(cert_path, cert_pem, 0644)) {
    ::unlink(key_path.c_str());
    return e;
  }
  return Fingerprint(cert_pem);
}

core::Result<Leaf> IssueLeaf(std::string_view ca_cert_pem, std::string_view ca_key_pem, Clock::time_point now,
                             const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses,
                             std::chrono::seconds lifetime) {
  ErrorQueueGuard guard;
  if (dns_names.empty() && ip_addresses.empty()) return Fail("leaf request names no DNS names and no IP addresses");
  for (const std::string& d : dns_names) {
    if (d.empty()) return Fail("leaf request contains an empty DNS name");
  }
  // An entry that does not read as an address is as absent as an empty one.
  std::vector<Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>> ips;
  for (const std::string& ip : ip_addresses) {
    Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> bytes(ip.empty() ? nullptr : a2i_IPADDRESS(ip.c_str()));
    if (!bytes) return Fail("leaf request contains a nil IP address");
    ips.push_back(std::move(bytes));
  }
  // Zero asks for the default of 365 days. With a CA from GenerateCA, valid for 3650 days, that
  // default works until day 3285; later requests need a shorter lifetime to pass the check against
  // ca_end.
  if (lifetime == std::chrono::seconds(0)) lifetime = 365 * kDay;
  if (lifetime < std::chrono::seconds(0)) return Fail("leaf lifetime " + core::FormatDuration(lifetime) + " is negative");
  core::Result<Pair> pair = LoadPair(ca_cert_pem, ca_key_pem);
  if (!pair.ok()) return Fail("CA certificate and key do not form a pair: " + pair.error().message());
  X509* ca = pair->cert.get();
  if (!IsCA(ca)) return Fail("the certificate given as CA is not a CA certificate");
  const Clock::time_point ca_start = TimeOf(X509_get0_notBefore(ca));
  const Clock::time_point ca_end = TimeOf(X509_get0_notAfter(ca));
  // Certificate times hold whole seconds, so the fraction is dropped before comparing and adding.
  // Both bounds are inclusive: a moment equal to ca_end still passes, as does a leaf ending
  // exactly then.
  const auto moment = std::chrono::time_point_cast<std::chrono::seconds>(now);
  if (moment < ca_start) return Fail("CA certificate is not valid until " + UTC(ca_start));
  if (moment > ca_end) return Fail("CA certificate expired at " + UTC(ca_end));
  const Clock::time_point leaf_end = moment + lifetime;
  if (leaf_end > ca_end) return Fail("leaf would expire at " + UTC(leaf_end) + ", after the CA expires at " + UTC(ca_end));
  if (!CanSign(pair->key.get())) return Fail("CA key is not a signing key");

  PKey key(EVP_EC_gen("P-256"));
  if (!key) return Fail("generating leaf key: " + OpenSSLReason("key generation failed"));
  std::string cn = !dns_names.empty() ? dns_names.front() : "";
  // Empty DNS names were refused above, so an empty cn means there were none, and the first check
  // then guarantees that ips has a front element.
  if (cn.empty()) {
    char text[64] = {0};
    const ASN1_OCTET_STRING* ip = ips.front().get();
    // The parsed address is 4 bytes for IPv4 and 16 for IPv6, so its length selects the family.
    inet_ntop(ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text, sizeof text);
    cn = text;
  }
  core::Result<X509Ptr> cert = NewCertificate(cn, moment - std::chrono::hours(1), leaf_end);
  if (!cert.ok()) return Fail("signing leaf certificate: " + cert.error().message());
  X509* x = cert->get();
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Here the issuer is the CA and the subject the leaf, which is where the authority key
  // identifier below gets its value.
  X509V3_set_ctx(&ctx, ca, x, nullptr, nullptr, 0);
  core::Error err;
  if (X509_set_issuer_name(x, X509_get_subject_name(ca)) != 1 || X509_set_pubkey(x, key.get()) != 1) {
    err = core::Error::New(OpenSSLReason("cannot set the issuer"));
  }
  if (!err) err = AddExtension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
  if (!err) err = AddExtension(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  if (!err) err = AddExtension(x, &ctx, NID_ext_key_usage, "serverAuth,clientAuth");
  // "keyid:always" fails when the issuer has no subject key identifier, so the extension is left
  // out for such a CA instead of refusing the leaf.
  if (!err && X509_get_ext_by_NID(ca, NID_subject_key_identifier, -1) >= 0) {
    err = AddExtension(x, &ctx, NID_authority_key_identifier, "keyid:always");
  }
  if (!err) err = AddSANs(x, dns_names, ips);
  // Signed with the CA's key, while the certificate carries the leaf's own public key; the digest
  // therefore follows the CA key's type.
  if (!err && X509_sign(x, pair->key.get(), DigestFor(pair->key.get())) <= 0) {
    err = core::Error::New(OpenSSLReason("signing failed"));
  }
  if (err) return Fail("signing leaf certificate: " + err.message());
  core::Result<std::string> key_pem = KeyPEM(key.get());
  if (!key_pem.ok()) return Fail("encoding leaf key: " + key_pem.error().message());
  return Leaf{CertPEM(x), std::move(*key_pem)};
}

// Checks form, CA status and dates before the fingerprint, so a wrong kind of certificate is
// reported as such rather than as a mismatch. An empty expected fingerprint is an error, never a
// reason to skip the comparison.
core::Error VerifyCA(std::string_view ca_pem, std::string_view expected_fingerprint, Clock::time_point now) {
  ErrorQueueGuard guard;
  if (ca_pem.empty()) return Fail("the CA certificate is empty");
  core::Result<X509Ptr> cert =
      FirstCertificate(ca_pem, "the CA material has no CERTIFICATE PEM block", "parsing the CA certificate");
  if (!cert.ok()) return cert.error();
  X509* x = cert->get();
  const std::string subject = SubjectCN(x);
  if (!IsCA(x)) {
    return Fail("the certificate for " + core::Quote(subject) +
                " does not declare itself a certificate authority, so it cannot anchor a Colony");
  }
  const Clock::time_point start = TimeOf(X509_get0_notBefore(x));
  const Clock::time_point end = TimeOf(X509_get0_notAfter(x));
  if (now < start) return Fail("the CA certificate for " + core::Quote(subject) + " is not valid until " + UTC(start));
  if (now > end) return Fail("the CA certificate for " + core::Quote(subject) + " expired at " + UTC(end));
  if (expected_fingerprint.empty()) {
    return Fail("no expected CA fingerprint was supplied, so the CA cannot be pinned; a join that does not pin its CA "
                "is not a join");
  }
  core::Result<std::string> fp = Fingerprint(ca_pem);
  if (!fp.ok()) return fp.error();
  // Case is ignored but nothing else is normalised, so a fingerprint written with colons between
  // the bytes does not match.
  if (Lower(*fp) != Lower(expected_fingerprint)) {
    return Fail("the CA certificate's fingerprint is " + *fp + " but " + std::string(expected_fingerprint) +
                " was pinned; the certificate does not chain to the Colony CA the operator compared");
  }
  return core::Error();
}

core::Error VerifyLeafAgainstCA(std::string_view leaf_pem, std::string_view ca_pem,
                                const std::vector<std::string>& required_dns_names, Clock::time_point now) {
  ErrorQueueGuard guard;
  if (leaf_pem.empty()) return Fail("the leaf certificate is empty");
  core::Result<X509Ptr> leaf =
      FirstCertificate(leaf_pem, "the leaf material has no CERTIFICATE PEM block", "parsing the leaf certificate");
  if (!leaf.ok()) return leaf.error();
  core::Result<X509Ptr> ca =
      FirstCertificate(ca_pem, "the CA material has no CERTIFICATE PEM block", "parsing the CA certificate");
  if (!ca.ok()) return ca.error();
  X509* x = leaf->get();
  const std::string subject = SubjectCN(x);
  auto chain_error = [&](const std::string& cause) {
    return Fail("the leaf certificate for " + core::Quote(subject) + " does not chain to the Colony CA: " + cause);
  };
  // ctx uses the store without owning it, so it is declared second and thereby destroyed first.
  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  // The given CA is the only trusted certificate, and the null list supplies no intermediates, so
  // a leaf issued through an intermediate fails here.
  if (!store || !ctx || X509_STORE_add_cert(store.get(), ca->get()) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), x, nullptr) != 1) {
    return chain_error(OpenSSLReason("cannot set up the verification"));
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // A default-constructed time stands for the current clock; VerifyCA, by contrast, compares the
  // time exactly as given.
  if (now == Clock::time_point{}) now = Clock::now();
  X509_VERIFY_PARAM_set_time(param, Clock::to_time_t(now));
  // Strict mode adds checks on the certificates' form to those on signature and dates, so dropping
  // an extension in GenerateCA or IssueLeaf can make their own certificates fail here.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  if (X509_verify_cert(ctx.get()) != 1) {
    return chain_error(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  int md = NID_undef;
  int pk = NID_undef;
  // Splits the signature algorithm into digest and key type. Schemes without a separate digest,
  // such as Ed25519, do not yield SHA-1 and pass.
  if (OBJ_find_sigid_algs(X509_get_signature_nid(x), &md, &pk) == 1 && md == NID_sha1) {
    return chain_error("the leaf is signed with SHA-1");
  }
  // A leaf without the extended key usage extension is unrestricted and passes; one that has it
  // must allow at least one of the two uses.
  if ((X509_get_extension_flags(x) & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(x) & (XKU_SSL_SERVER | XKU_SSL_CLIENT)) == 0) {
    return chain_error("the leaf allows neither server nor client authentication");
  }
  std::vector<std::string> names;
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> sans(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  // A leaf without alternative names gives a null sans and an empty list, which fails only if a
  // name is required. IP entries are skipped, and the common name is not consulted.
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans.get(), i);
    if (g->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = g->d.dNSName;
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  for (const std::string& want : required_dns_names) {
    // The comparison is exact, including case, and wildcards are not expanded: "*.colony" does not
    // satisfy a required "a.colony".
    if (std::find(names.begin(), names.end(), want) == names.end()) {
      return Fail("the leaf certificate for " + core::Quote(subject) + " carries no DNS name " + core::Quote(want) +
                  " (it has: " + (names.empty() ? "(none)" : core::Join(names, ", ")) + ")");
    }
  }
  return core::Error();
}

}  // namespace varnel::colonyca
