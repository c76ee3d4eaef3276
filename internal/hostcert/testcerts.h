// Test-only: certificates of any shape, made with OpenSSL directly, so that the tests can hold
// what this package would never make (weak keys, old digests, broken signatures, odd CAs).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnel::hostcert::testcerts {

using Key = std::shared_ptr<EVP_PKEY>;

Key ECKey(const char* curve);  // "P-256", "P-224", "secp256k1", ...
Key RSAKey(int bits);
Key Ed25519Key();
Key DSAKey();

struct Issued {
  std::string pem;
  std::string der;
  Key key;
  std::shared_ptr<X509> x509;
};

struct Spec {
  Key key;
  // Attributes in certificate order; a name starting with "+" joins the previous RDN.
  std::vector<std::pair<std::string, std::string>> subject = {{"O", "varnel"}, {"CN", "comb1"}};
  const Issued* issuer = nullptr;  // nullptr: self-signed
  std::chrono::sys_seconds not_before{};
  std::chrono::sys_seconds not_after{};
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  std::optional<bool> ca;                // basic constraints; none when empty
  std::optional<std::string> key_usage;  // e.g. "keyCertSign,cRLSign"; none when empty
  std::string digest = "SHA256";         // "" for Ed25519
  bool pss = false;
  int version = 3;
  bool break_signature = false;  // flips the signature's last byte
  bool repeat_san = false;       // carries the subject alternative name extension twice
};

Issued Make(const Spec& spec);

std::string PKCS8PEM(const Key& key);
std::string TypeSpecificPEM(const Key& key);  // SEC 1 "EC PRIVATE KEY" or PKCS #1 "RSA PRIVATE KEY"

std::chrono::sys_seconds At(const char* rfc3339);

}  // namespace varnel::hostcert::testcerts
