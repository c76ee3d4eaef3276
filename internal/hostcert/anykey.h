// Private keys as the Colony's own sealed material and CA files may carry them, for the packages
// that work with OpenSSL keys beside this one (the envelope opener, the Colony CA).
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string_view>

namespace varnel::hostcert {

using AnyPrivateKey = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

// The private key in der, tried as PKCS#8, then PKCS#1 RSA, then SEC 1 EC; null when none of the
// three parses. The block's label is not consulted: files are found labelled wrongly in the wild.
AnyPrivateKey ParseAnyPrivateKeyDER(std::string_view der);

}  // namespace varnel::hostcert
