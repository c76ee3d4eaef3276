/*
 * Parses a DER private key by trying one encoding after another and returning the first key that
 * results, owned by a pointer that frees it.
 */
#include "internal/hostcert/anykey.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/hostcert/certificate.h"

namespace varnel::hostcert {

AnyPrivateKey ParseAnyPrivateKeyDER(std::string_view der) {
  ErrorQueueGuard guard;
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const long len = static_cast<long>(der.size());
  const unsigned char* p = start;
  if (Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info{d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)}) {
    if (EVP_PKEY* key = EVP_PKCS82PKEY(info.get())) return AnyPrivateKey(key, EVP_PKEY_free);
  }
  for (int type : {EVP_PKEY_RSA, EVP_PKEY_EC}) {
    // A PKCS#8 wrapper that parsed but gave no key has already moved p, so each attempt starts
    // again at the first byte.
    p = start;
    if (EVP_PKEY* key = d2i_PrivateKey(type, nullptr, &p, len)) return AnyPrivateKey(key, EVP_PKEY_free);
  }
  return AnyPrivateKey(nullptr, EVP_PKEY_free);
}

}  // namespace varnel::hostcert
