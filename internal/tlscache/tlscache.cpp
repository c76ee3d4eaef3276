/*
 * Supplies TLS handshakes with a certificate and key from disk and picks up replaced files without
 * a restart. New loads the pair and fails if it cannot; afterwards the callback set by InstallOn
 * calls GetCertificate for each handshake, which reloads when the size or modification time of
 * either file has changed. If a reload fails, the previous pair stays in use. A mutex covers the
 * check and the reload, and the shared pointer handed out keeps a certificate alive after its
 * replacement.
 */
#include "internal/tlscache/tlscache.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/core/atomic_file.h"
#include "internal/core/log.h"

namespace varnel::tlscache {

// Sole owner of the OpenSSL objects. Copying is disabled because two copies would free the same
// pointers.
struct Certificate::Parsed {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;  // the certificates after the leaf
  EVP_PKEY* key = nullptr;
  std::string cert_pem;
  std::string key_pem;
  // Raw digest bytes, not hexadecimal text.
  std::string leaf_sha256;

  Parsed() = default;
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
  // The free functions accept null, so an object left half filled by an early return in
  // LoadKeyPair is destroyed correctly.
  ~Parsed() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

const std::string& Certificate::CertChainPEM() const { return parsed_->cert_pem; }
const std::string& Certificate::PrivateKeyPEM() const { return parsed_->key_pem; }
const std::string& Certificate::LeafSHA256() const { return parsed_->leaf_sha256; }

// The certificate goes first because the key is checked against it and the chain is attached to
// it. OpenSSL takes its own references, so the connection does not depend on this object
// afterwards.
bool Certificate::UseOn(ssl_st* ssl) const {
  return SSL_use_certificate(ssl, parsed_->leaf) == 1 && SSL_use_PrivateKey(ssl, parsed_->key) == 1 &&
         SSL_set1_chain(ssl, parsed_->chain) == 1;
}

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO reads the string in place without copying, so the string must outlive it.
BioPtr MemoryBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
}

// The bytes belong to the BIO and vanish with it, hence the copy.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Every CERTIFICATE block of the text, in order, into `out` (which owns them); blocks of other
// types are skipped. False when a CERTIFICATE block does not parse.
bool ReadCertificates(const std::string& pem, STACK_OF(X509) * out) {
  BioPtr bio = MemoryBio(pem);
  bool ok = true;
  while (ok) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      // d2i_X509 advances the pointer it is given, so a second one is used and der still points at
      // the start when freed.
      const unsigned char* p = der;
      X509* cert = d2i_X509(nullptr, &p, len);
      ok = cert != nullptr;
      if (ok) sk_X509_push(out, cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  // Running out of blocks leaves an error in OpenSSL's per-thread queue, where a later call on
  // this thread could mistake it for its own.
  ERR_clear_error();
  return ok;
}

// Keys are read without a passphrase. OpenSSL's default would prompt for one on the terminal, or
// read it from standard input, inside a handshake and under the cache's lock: one encrypted key
// dropped in place would stall every handshake of the daemon.
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return -1; }

core::Error ParseError(const char* text) {
  ERR_clear_error();
  return core::Error::New(text);
}

}  // namespace

core::Result<std::shared_ptr<const Certificate>> LoadKeyPair(const std::string& cert_path,
                                                             const std::string& key_path) {
  auto cert_pem = core::ReadFile(cert_path);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = core::ReadFile(key_path);
  if (!key_pem.ok()) return key_pem.error();

  auto parsed = std::make_shared<Certificate::Parsed>();
  parsed->chain = sk_X509_new_null();
  if (!ReadCertificates(*cert_pem, parsed->chain)) return ParseError("tls: failed to parse certificate");
  if (sk_X509_num(parsed->chain) == 0) return ParseError("tls: failed to find any PEM data in certificate input");
  // The first certificate must be the leaf. Shifting moves its ownership out of the stack, so a
  // file with three certificates leaves two in the chain.
  parsed->leaf = sk_X509_shift(parsed->chain);

  if (key_pem->find("-----BEGIN") == std::string::npos) {
    return ParseError("tls: failed to find any PEM data in key input");
  }
  BioPtr key_bio = MemoryBio(*key_pem);
  parsed->key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr);
  if (parsed->key == nullptr) return ParseError("tls: failed to parse private key");
  // Catches a pair of which only one file has been replaced so far. During a reload the old pair
  // then stays in use until both fit.
  if (X509_check_private_key(parsed->leaf, parsed->key) != 1) {
    return ParseError("tls: private key does not match public key");
  }

  // The PEM text is written anew from the parsed objects, leaf first, so comments and other blocks
  // in the file are not carried over.
  BioPtr out(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(out.get(), parsed->leaf);
  for (int i = 0; i < sk_X509_num(parsed->chain); ++i) PEM_write_bio_X509(out.get(), sk_X509_value(parsed->chain, i));
  parsed->cert_pem = BioText(out.get());
  BioPtr key_out(BIO_new(BIO_s_mem()), &BIO_free);
  // Without a cipher the key is written unencrypted.
  PEM_write_bio_PrivateKey(key_out.get(), parsed->key, nullptr, nullptr, 0, nullptr, nullptr);
  parsed->key_pem = BioText(key_out.get());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int digest_len = 0;
  X509_digest(parsed->leaf, EVP_sha256(), digest, &digest_len);
  // The length is passed explicitly because the digest may contain zero bytes.
  parsed->leaf_sha256.assign(reinterpret_cast<const char*>(digest), digest_len);
  return std::make_shared<const Certificate>(std::move(parsed));
}

core::Result<Cache::FileStat> Cache::statOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Error::WithErrno(errno, core::ErrnoText(errno));
  return FileStat{st.st_size, st.st_mtim};
}

core::Result<std::unique_ptr<Cache>> Cache::New(std::string cert_path, std::string key_path, Logf logf) {
  // The facts are taken before the files are read. If a file is replaced in between, the
  // remembered facts are older than the content and the next handshake reloads; the other order
  // could miss the change.
  auto cert_stat = statOf(cert_path);
  if (!cert_stat.ok()) return core::Wrap("stat " + cert_path, cert_stat.error());
  auto key_stat = statOf(key_path);
  if (!key_stat.ok()) return core::Wrap("stat " + key_path, key_stat.error());
  auto pair = LoadKeyPair(cert_path, key_path);
  if (!pair.ok()) return pair.error();
  if (!logf) logf = [](std::string_view line) { core::Log(line); };
  std::unique_ptr<Cache> cache(new Cache(std::move(cert_path), std::move(key_path), std::move(logf)));
  cache->cert = std::move(*pair);
  cache->certStat = *cert_stat;
  cache->keyStat = *key_stat;
  return cache;
}

std::shared_ptr<const Certificate> Cache::GetCertificate() {
  std::lock_guard lock(mu);
  const std::string keep = "; serving the previously loaded certificate";
  auto cert_stat = statOf(certPath);
  if (!cert_stat.ok()) {
    logf("tlscache: stat " + certPath + ": " + cert_stat.error().message() + keep);
    return cert;
  }
  auto key_stat = statOf(keyPath);
  if (!key_stat.ok()) {
    logf("tlscache: stat " + keyPath + ": " + key_stat.error().message() + keep);
    return cert;
  }
  // The usual path costs two stat calls and reads no file.
  if (*cert_stat == certStat && *key_stat == keyStat) return cert;

  auto pair = LoadKeyPair(certPath, keyPath);
  if (!pair.ok()) {
    // The remembered facts stay as they were, so the next handshake tries again.
    logf("tlscache: reloading " + certPath + " / " + keyPath + ": " + pair.error().message() + keep);
    return cert;
  }
  // The pair and its facts are updated together, under the lock and only after a successful load.
  cert = std::move(*pair);
  certStat = *cert_stat;
  keyStat = *key_stat;
  logf("tlscache: reloaded certificate from " + certPath);
  return cert;
}

// The context stores a plain pointer to this cache, so the cache must outlive every handshake made
// with the context.
void Cache::InstallOn(ssl_ctx_st* ctx) {
  SSL_CTX_set_cert_cb(
      ctx,
      [](SSL* ssl, void* arg) -> int {
        auto* cache = static_cast<Cache*>(arg);
        // The returned shared pointer lives to the end of this expression, long enough for UseOn.
        // Returning 0 makes the handshake fail.
        return cache->GetCertificate()->UseOn(ssl) ? 1 : 0;
      },
      this);
}

}  // namespace varnel::tlscache
