/*
 * Encrypts a text to the public key of a certificate, decrypts it with the matching private key,
 * and derives API keys from tokens. Seal picks SealP256 or SealRSA by the certificate's key; each
 * obtains a 32-byte content key, encrypts through SealAESGCM and writes JSON through
 * EncodeEnvelope. Open goes the other way, choosing UnwrapRSA or AgreeP256 by the algorithm named
 * in the envelope, after checking that certificate and private key belong together. The additional
 * data is bound twice, as HKDF info or OAEP label and again as GCM additional data, so both sides
 * must pass identical bytes.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "internal/apikey/apikey.h"
#include "internal/core/base64.h"
#include "internal/core/text.h"
#include "internal/hostcert/anykey.h"
#include "internal/hostcert/openssl.h"
#include "internal/hostcert/pem.h"
#include "internal/joincredential/joincredential.h"
#include "internal/joincredential/labels.h"
#include "internal/joincredential/lenient.h"

namespace varnel::joincredential {
namespace {

using hostcert::ErrorQueueGuard;
using hostcert::OpenSSLReason;
using hostcert::Owned;
using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using X509Ptr = Owned<X509, X509_free>;

core::Error Fail(std::string text) { return core::Error::New("joincredential: " + std::move(text)); }

// The pointer refers to the caller's bytes, which must outlive its use.
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

core::Result<std::string> Random(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return core::Error::New(OpenSSLReason("random source failed"));
  }
  return out;
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The output must stay unpadded, because DecodeBase64 refuses "=".
std::string Base64(std::string_view data) { return core::EncodeBase64(data, core::Base64Alphabet::kStandard, false); }

// Standard alphabet without padding; "=", white space or any other byte is refused.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // One character left over after groups of four carries 6 bits, too few for a byte, so no
  // encoding has such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* p = c == '\0' ? nullptr : std::char_traits<char>::find(kStdAlphabet, 64, c);
    if (p == nullptr) return std::nullopt;
    // "Zm" shows the step: Z is 25 and m is 38, so acc is 25 * 64 + 38 = 1638 with 12 bits
    // pending; shifting right by 4 gives 102, the letter "f", and 4 bits wait for the next
    // character. Older bits run off the top of acc, which is harmless as it is unsigned and at
    // most 12 bits are pending.
    acc = (acc << 6) | static_cast<unsigned>(p - kStdAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The first PEM block, which must be a certificate.
core::Result<X509Ptr> ParseCertificate(std::string_view pem) {
  std::optional<hostcert::PEMBlock> block = hostcert::DecodePEM(pem);
  if (!block || block->Type != "CERTIFICATE") return Fail("PEM certificate is missing");
  const unsigned char* p = Bytes(block->Bytes);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->Bytes.size())));
  // d2i_X509 moves p past what it parsed, so p must end exactly at the end of the block; bytes
  // after the certificate are refused.
  if (!cert || p != Bytes(block->Bytes) + block->Bytes.size()) {
    return Fail("parsing certificate: " + OpenSSLReason("malformed certificate"));
  }
  return cert;
}

// The first PEM block whatever its label, as PKCS#8, then PKCS#1 RSA, then SEC 1 EC.
core::Result<PKey> ParsePrivateKey(std::string_view pem) {
  std::optional<hostcert::PEMBlock> block = hostcert::DecodePEM(pem);
  if (!block) return Fail("PEM private key is missing");
  hostcert::AnyPrivateKey key = hostcert::ParseAnyPrivateKeyDER(block->Bytes);
  if (!key) return Fail("parsing private key");
  // release() hands the key over to PKey, which frees it from here on.
  return PKey(key.release());
}

// The name of a key's kind as refusals print it.
std::string KeyTypeName(const EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return "RSA";
    case EVP_PKEY_EC:
      return "ECDSA";
    case EVP_PKEY_ED25519:
      return "Ed25519";
    case EVP_PKEY_ED448:
      return "Ed448";
    case EVP_PKEY_X25519:
      return "X25519";
    case EVP_PKEY_DSA:
      return "DSA";
    case EVP_PKEY_DH:
      return "DH";
  }
  // Kinds outside the switch are printed under OpenSSL's own type name.
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

// "P-256", "P-384", "P-521", or OpenSSL's short name for a curve without a NIST name.
std::string CurveName(const EVP_PKEY* key) {
  char group[80] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    return "unknown";
  }
  // OpenSSL reports P-256 as "prime256v1"; going through the NID gives the NIST name that Seal
  // compares with. A name without a NID is returned as it is.
  int nid = OBJ_txt2nid(group);
  if (nid != NID_undef) {
    if (const char* nist = EC_curve_nid2nist(nid)) return nist;
  }
  return group;
}

// RSA-PSS keys have an id of their own and do not count here, although KeyTypeName prints "RSA"
// for them; they are for signatures and cannot wrap a content key.
bool IsRSA(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }
bool IsEC(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC; }

// With der null, i2d_PUBKEY allocates the buffer itself, so it has to be released with
// OPENSSL_free once copied.
core::Result<std::string> PublicDER(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return core::Error::New(OpenSSLReason("cannot encode the public key"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The ECDH secret of own and peer, or the cause.
core::Result<std::string> DeriveShared(EVP_PKEY* own, EVP_PKEY* peer) {
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  size_t n = 0;
  // The call with a null buffer only asks for the largest size; the second one writes the secret
  // and sets n to its real length, 32 bytes on P-256. Setting the peer fails when the two keys are
  // on different curves.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1) {
    return core::Error::New(OpenSSLReason("key agreement failed"));
  }
  std::string out(n, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1) {
    return core::Error::New(OpenSSLReason("key agreement failed"));
  }
  out.resize(n);
  return out;
}

// A P-256 public key from its 65-byte uncompressed point; the point must lie on the curve.
core::Result<PKey> P256Point(std::string_view point) {
  // An uncompressed point is the byte 0x04 followed by X and Y of 32 bytes each, 1 + 32 + 32 = 65.
  if (point.size() != 65 || point[0] != 0x04) return core::Error::New("not an uncompressed P-256 point");
  Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return core::Error::New("building the point failed");
  }
  Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return core::Error::New(OpenSSLReason("invalid point"));
  }
  // Ownership is taken before the check, so the key is freed on the failure path too.
  PKey key(raw);
  // The point comes from the envelope, so it is checked before AgreeP256 combines the private key
  // with it.
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return core::Error::New("point is not on the curve");
  return key;
}

// An RSA-OAEP context with SHA-256 as hash and MGF1 hash and label as the OAEP label.
core::Error SetOAEP(EVP_PKEY_CTX* ctx, std::string_view label) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) != 1) {
    return core::Error::New(OpenSSLReason("cannot set up OAEP"));
  }
  // OAEP's default label is the empty one, so there is nothing to set for empty additional data.
  if (!label.empty()) {
    // On success the context takes ownership of the label and frees it with OPENSSL_free, hence
    // the copy made by OPENSSL_memdup. Only a failed call leaves the copy to be freed here.
    void* copy = OPENSSL_memdup(label.data(), label.size());
    if (copy == nullptr || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label.size())) != 1) {
      OPENSSL_free(copy);
      return core::Error::New(OpenSSLReason("cannot set the OAEP label"));
    }
  }
  return core::Error();
}

// Both sealers use 32-byte keys, but the length of an unwrapped RSA content key is set by whoever
// made the envelope, so Open also accepts 16 and 24. Any other length gives null, which callers
// must check.
const EVP_CIPHER* GCMFor(size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
  }
  return nullptr;
}

constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// The ephemeral field is the salt followed by the point, 32 + 65 = 97 bytes, or 130 base64
// characters.
constexpr size_t kSaltLen = 32;
constexpr size_t kPointLen = 65;

struct Sealed {
  std::string ciphertext;  // with the tag appended
  std::string nonce;
};

// The shared last step of both algorithms.
core::Result<Sealed> SealAESGCM(std::string_view key, std::string_view plaintext, std::string_view aad) {
  const EVP_CIPHER* cipher = GCMFor(key.size());
  if (cipher == nullptr) return Fail("creating AES cipher: invalid key size " + std::to_string(key.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The cipher is set first without key or nonce, because the nonce length has to be fixed before
  // the nonce itself is supplied below.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1) {
    return Fail("creating GCM: " + OpenSSLReason("cipher set-up failed"));
  }
  // A fresh nonce is drawn for each call, as GCM must not see the same nonce twice under one key.
  core::Result<std::string> nonce = Random(kNonceLen);
  if (!nonce.ok()) return Fail("generating nonce: " + nonce.error().message());
  Sealed out;
  out.nonce = std::move(*nonce);
  // GCM does not pad: 36 bytes of plaintext give 36 + 16 = 52 bytes here.
  out.ciphertext.resize(plaintext.size() + kTagLen);
  auto* dst = reinterpret_cast<unsigned char*>(out.ciphertext.data());
  int n = 0;
  int total = 0;
  // The additional data goes in with a null output buffer, and must come before any plaintext.
  bool ok = EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(out.nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), dst, &n, Bytes(plaintext), static_cast<int>(plaintext.size())) == 1;
  total = n;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), dst + total, &n) == 1;
  total += n;
  // The tag exists only after the final step, and fills the last 16 bytes of the buffer.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, dst + total) == 1;
  if (!ok) return Fail("encrypting: " + OpenSSLReason("encryption failed"));
  return out;
}

// The nonce must be exactly kNonceLen bytes; that many are read whatever its size, and Open checks
// the length beforehand.
core::Result<std::string> OpenAESGCM(std::string_view key, std::string_view nonce, std::string_view sealed,
                                     std::string_view aad) {
  const EVP_CIPHER* cipher = GCMFor(key.size());
  if (cipher == nullptr) return Fail("creating AES cipher: invalid key size " + std::to_string(key.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1) {
    return Fail("creating GCM: " + OpenSSLReason("cipher set-up failed"));
  }
  // Input without room for a tag gets the same message as a wrong tag, and the subtractions below
  // cannot wrap around.
  if (sealed.size() < kTagLen) return Fail("authentication failed");
  std::string body(sealed.substr(0, sealed.size() - kTagLen));
  std::string tag(sealed.substr(sealed.size() - kTagLen));
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), dst, &n, Bytes(body), static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1;
  int last = 0;
  // The tag is compared here, after the update has already written plaintext into out. That text
  // must not leave the function unless this step succeeds.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), dst + n, &last) == 1;
  if (!ok) return Fail("authentication failed");
  return out;
}

std::string HMACSHA256(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), Bytes(message), message.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::string EncodeEnvelope(std::string_view algorithm, std::string_view ephemeral, std::string_view wrapped,
                           const Sealed& sealed) {
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["algorithm"] = algorithm;
  // The caller passes an empty string for the member its algorithm does not use, and that member
  // is left out of the JSON.
  if (!ephemeral.empty()) j["ephemeral"] = Base64(ephemeral);
  if (!wrapped.empty()) j["wrapped_key"] = Base64(wrapped);
  j["nonce"] = Base64(sealed.nonce);
  j["ciphertext"] = Base64(sealed.ciphertext);
  return j.dump();
}

// The ephemeral key lives for this one call. Its public point travels in the envelope, so the
// recipient can reach the same shared secret with its own private key.
core::Result<std::string> SealP256(EVP_PKEY* recipient, std::string_view plaintext, std::string_view aad) {
  PKey ephemeral(EVP_EC_gen("P-256"));
  if (!ephemeral) return Fail("generating ephemeral key: " + OpenSSLReason("key generation failed"));
  core::Result<std::string> shared = DeriveShared(ephemeral.get(), recipient);
  if (!shared.ok()) return Fail("deriving shared key: " + shared.error().message());
  core::Result<std::string> salt = Random(kSaltLen);
  if (!salt.ok()) return Fail("generating salt: " + salt.error().message());
  unsigned char* point = nullptr;
  size_t point_len = EVP_PKEY_get1_encoded_public_key(ephemeral.get(), &point);
  if (point_len != kPointLen) {
    OPENSSL_free(point);
    return Fail("generating ephemeral key: unexpected public key encoding");
  }
  // AgreeP256 cuts this field at byte 32, so the salt must stay in front of the point.
  std::string ephemeral_field = *salt + std::string(reinterpret_cast<char*>(point), point_len);
  OPENSSL_free(point);
  std::string key = HKDFSHA256(*shared, *salt, aad, 32);
  core::Result<Sealed> sealed = SealAESGCM(key, plaintext, aad);
  // The key is wiped before the result is looked at, so a failed encryption wipes it as well.
  OPENSSL_cleanse(key.data(), key.size());
  if (!sealed.ok()) return sealed.error();
  return EncodeEnvelope(kAlgorithmP256, ephemeral_field, "", *sealed);
}

// RSA encrypts only the random content key, never the plaintext, whose length is therefore not
// bound by the modulus. With SHA-256, OAEP leaves 256 - 2 * 32 - 2 = 190 bytes in a 2048-bit key,
// ample for the 32 needed.
core::Result<std::string> SealRSA(EVP_PKEY* recipient, std::string_view plaintext, std::string_view aad) {
  core::Result<std::string> key = Random(32);
  if (!key.ok()) return Fail("generating content key: " + key.error().message());
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, recipient, nullptr));
  size_t n = 0;
  std::string wrapped;
  core::Error err;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1) {
    err = core::Error::New(OpenSSLReason("cannot set up RSA encryption"));
  } else {
    err = SetOAEP(ctx.get(), aad);
  }
  // This first call only asks for the size of the wrapped key, 256 bytes for a 2048-bit modulus.
  if (!err && EVP_PKEY_encrypt(ctx.get(), nullptr, &n, Bytes(*key), key->size()) != 1) {
    err = core::Error::New(OpenSSLReason("encryption failed"));
  }
  if (!err) {
    wrapped.resize(n);
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &n, Bytes(*key),
                         key->size()) != 1) {
      err = core::Error::New(OpenSSLReason("encryption failed"));
    }
    wrapped.resize(n);
  }
  // The steps above collect their failure in err instead of returning, so that the content key is
  // wiped here for all of them.
  if (err) {
    OPENSSL_cleanse(key->data(), key->size());
    return Fail("wrapping content key: " + err.message());
  }
  core::Result<Sealed> sealed = SealAESGCM(*key, plaintext, aad);
  OPENSSL_cleanse(key->data(), key->size());
  if (!sealed.ok()) return sealed.error();
  return EncodeEnvelope(kAlgorithmRSA, "", wrapped, *sealed);
}

// The members as they stand in the JSON, with the binary ones still in base64. A version left at 0
// is refused by Open.
struct Envelope {
  int64_t version = 0;
  std::string algorithm;
  std::string ephemeral;
  std::string wrapped_key;
  std::string nonce;
  std::string ciphertext;
};

// Checks only the JSON side and stops at the first member that fails; version, algorithm, base64
// and lengths are left to Open and its helpers.
core::Result<Envelope> DecodeEnvelope(std::string_view text) {
  core::Result<nlohmann::json> j = ParseObject(text, "joincredential: decoding envelope");
  if (!j.ok()) return j.error();
  Envelope e;
  core::Error err = LenientInt(*j, "version", &e.version);
  if (!err) err = LenientString(*j, "algorithm", &e.algorithm);
  if (!err) err = LenientString(*j, "ephemeral", &e.ephemeral);
  if (!err) err = LenientString(*j, "wrapped_key", &e.wrapped_key);
  if (!err) err = LenientString(*j, "nonce", &e.nonce);
  if (!err) err = LenientString(*j, "ciphertext", &e.ciphertext);
  if (err) return core::Wrap("joincredential: decoding envelope", err);
  return e;
}

// Compares the two public keys' DER over their whole length.
core::Error CheckKeyPair(X509* cert, EVP_PKEY* key) {
  if (!IsRSA(key) && !IsEC(key)) return Fail("unsupported private key type " + KeyTypeName(key));
  core::Result<std::string> cert_der = PublicDER(X509_get0_pubkey(cert));
  if (!cert_der.ok()) return Fail("encoding certificate key: " + cert_der.error().message());
  core::Result<std::string> key_der = PublicDER(key);
  if (!key_der.ok()) return Fail("encoding private key's public half: " + key_der.error().message());
  // CRYPTO_memcmp reads the given length from both buffers, so the sizes must be equal first.
  if (cert_der->size() != key_der->size() ||
      CRYPTO_memcmp(cert_der->data(), key_der->data(), cert_der->size()) != 0) {
    return Fail("certificate and private key do not match");
  }
  return core::Error();
}

core::Result<std::string> UnwrapRSA(EVP_PKEY* key, const Envelope& e, std::string_view aad) {
  if (!IsRSA(key)) return Fail("envelope requires an RSA private key");
  std::optional<std::string> wrapped = DecodeBase64(e.wrapped_key);
  if (!wrapped) return Fail("decoding wrapped key: illegal base64 data");
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // SetOAEP returns an error object that is true on failure, unlike the OpenSSL calls beside it,
  // which return 1 on success. From here on each failure gives the same message, without OpenSSL's
  // reason.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || SetOAEP(ctx.get(), aad)) {
    return Fail("unable to unwrap content key");
  }
  size_t n = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, Bytes(*wrapped), wrapped->size()) != 1) {
    return Fail("unable to unwrap content key");
  }
  std::string out(n, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, Bytes(*wrapped),
                       wrapped->size()) != 1) {
    return Fail("unable to unwrap content key");
  }
  // The first call gave an upper bound, the second the true length; without the cut the key would
  // keep trailing zero bytes and GCMFor would refuse it.
  out.resize(n);
  return out;
}

core::Result<std::string> AgreeP256(EVP_PKEY* key, const Envelope& e, std::string_view aad) {
  // A key on another curve passes this test but fails in DeriveShared, because the peer's point is
  // on P-256.
  if (!IsEC(key)) return Fail("envelope requires an ECDSA private key");
  std::optional<std::string> field = DecodeBase64(e.ephemeral);
  if (!field || field->size() != kSaltLen + kPointLen) return Fail("malformed ECDH envelope key");
  core::Result<PKey> peer = P256Point(std::string_view(*field).substr(kSaltLen));
  if (!peer.ok()) return Fail("parsing ephemeral key: " + peer.error().message());
  core::Result<std::string> shared = DeriveShared(key, peer->get());
  if (!shared.ok()) return Fail("deriving shared key: " + shared.error().message());
  // Secret, salt, info and length must match the call in SealP256, or the content key differs and
  // the tag check fails.
  std::string content = HKDFSHA256(*shared, std::string_view(*field).substr(0, kSaltLen), aad, 32);
  OPENSSL_cleanse(shared->data(), shared->size());
  return content;
}

}  // namespace

// Zero bytes stand between the fields, with none after the label or at the end. They keep {"ab",
// "c"} apart from {"a", "bc"}, provided that no field contains a zero byte itself.
std::string AdditionalData(std::string_view label, const std::vector<std::string_view>& fields) {
  std::string out(label);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out.append(fields[i]);
  }
  return out;
}

// The secret is first condensed into prk, with the salt as HMAC key; each round then hashes the
// previous block, info and a counter byte starting at 1. A length of 32 takes one round, and 40
// takes two, with the 64 bytes cut to 40. The counter is a single byte, so length must not exceed
// 255 * 32 = 8160.
std::string HKDFSHA256(std::string_view secret, std::string_view salt, std::string_view info, size_t length) {
  std::string prk = HMACSHA256(salt, secret);
  std::string out;
  std::string t;
  for (unsigned i = 1; out.size() < length; ++i) {
    t = HMACSHA256(prk, t + std::string(info) + static_cast<char>(i));
    out += t;
  }
  OPENSSL_cleanse(prk.data(), prk.size());
  out.resize(length);
  return out;
}

core::Result<std::string> Seal(std::string_view recipient_cert_pem, std::string_view plaintext,
                               std::string_view additional_data) {
  ErrorQueueGuard guard;
  core::Result<X509Ptr> cert = ParseCertificate(recipient_cert_pem);
  if (!cert.ok()) return cert.error();
  // The key is borrowed from the certificate, so it is not freed here and cert must stay alive
  // until sealing is done.
  EVP_PKEY* key = X509_get0_pubkey(cert->get());
  if (key == nullptr) return Fail("parsing certificate: " + OpenSSLReason("unreadable public key"));
  if (IsEC(key)) {
    std::string curve = CurveName(key);
    // SealP256 makes its ephemeral key on P-256, and key agreement needs both keys on one curve.
    if (curve != "P-256") return Fail("unsupported ECDSA curve " + core::Quote(curve));
    return SealP256(key, plaintext, additional_data);
  }
  if (IsRSA(key)) return SealRSA(key, plaintext, additional_data);
  return Fail("unsupported certificate public key type " + KeyTypeName(key));
}

core::Result<std::string> Open(std::string_view envelope, std::string_view recipient_cert_pem,
                               std::string_view recipient_key_pem, std::string_view additional_data) {
  ErrorQueueGuard guard;
  core::Result<Envelope> e = DecodeEnvelope(envelope);
  if (!e.ok()) return e.error();
  if (e->version != 1) return Fail("unsupported envelope version " + std::to_string(e->version));
  core::Result<X509Ptr> cert = ParseCertificate(recipient_cert_pem);
  if (!cert.ok()) return cert.error();
  core::Result<PKey> key = ParsePrivateKey(recipient_key_pem);
  if (!key.ok()) return key.error();
  // A mismatched pair is reported by name here, rather than surfacing later as a failed unwrap or
  // tag check.
  if (core::Error err = CheckKeyPair(cert->get(), key->get())) return err;

  // The result starts out as the refusal, so an algorithm that matches neither branch falls
  // through to it.
  core::Result<std::string> content = Fail("unsupported envelope algorithm " + core::Quote(e->algorithm));
  if (e->algorithm == kAlgorithmRSA) {
    content = UnwrapRSA(key->get(), *e, additional_data);
  } else if (e->algorithm == kAlgorithmP256) {
    content = AgreeP256(key->get(), *e, additional_data);
  }
  if (!content.ok()) return content.error();
  std::optional<std::string> nonce = DecodeBase64(e->nonce);
  // OpenAESGCM relies on this length check.
  if (!nonce || nonce->size() != kNonceLen) return Fail("malformed nonce");
  std::optional<std::string> ciphertext = DecodeBase64(e->ciphertext);
  if (!ciphertext) return Fail("malformed ciphertext");
  core::Result<std::string> plain = OpenAESGCM(*content, *nonce, *ciphertext, additional_data);
  // Wiped whether or not the tag matched, as plain is returned only afterwards.
  OPENSSL_cleanse(content->data(), content->size());
  return plain;
}

// The token is the HMAC key and the two IDs are the message, so the same three inputs give the
// same bytes each time and another node ID gives others. The inputs are used untrimmed; only empty
// ones are refused.
core::Result<std::string> DerivePeerAPIKey(std::string_view token, std::string_view request_id,
                                           std::string_view node_id) {
  if (token.empty() || request_id.empty() || node_id.empty()) {
    return Fail("token, request ID and node ID are required");
  }
  return apikey::KeyFromBytes(HMACSHA256(token, AdditionalData(kJoinPeerKeyLabel, {request_id, node_id})));
}

// Nothing but the token varies here, so one token has one such key, whatever the node or request.
core::Result<std::string> DeriveColonyPeerAPIKey(std::string_view token) {
  if (token.empty()) return Fail("Colony restart token is required");
  return apikey::KeyFromBytes(HMACSHA256(token, kColonyPeerKeyLabel));
}

}  // namespace varnel::joincredential
