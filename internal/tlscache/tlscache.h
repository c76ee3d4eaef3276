// A serving certificate that follows its files.
//
// keeperd, the front end and ferryd serve TLS with a certificate and key read from files that are
// replaced while they run (renewals, installation, migration). A Cache picks up a replaced pair on
// the next handshake, without a restart, and keeps serving the pair it has when a replacement is
// missing, half-written or does not match its key: a broken renewal must not take a daemon off
// the air. Judging a pair that loads (expired, wrong names) is not the cache's job.
//
// Every handshake costs two stat(2) calls; the files are read and parsed only when the size or
// the modification time of either has changed since the pair in use was loaded. When a file
// changes between the stat and the read, the remembered facts describe the older file, so the
// next handshake loads once more.
//
// Thread safety: GetCertificate (and what calls it) may run on any number of handshake threads at
// once; a lock makes the check-and-reload one step, so at most one reload runs at a time and the
// others wait for it. Returned pairs are shared and never change after loading.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/error.h"

// OpenSSL's SSL_CTX and SSL, without its headers.
struct ssl_ctx_st;
struct ssl_st;

namespace varnel::tlscache {

// A certificate chain (leaf first) with its matching private key, parsed once.
class Certificate {
 public:
  struct Parsed;  // the OpenSSL objects; see tlscache.cpp
  explicit Certificate(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}

  // The chain as "CERTIFICATE" PEM blocks and the key as PKCS#8 "PRIVATE KEY" PEM, for servers that
  // take their identity as text (gRPC's TLS credentials).
  const std::string& CertChainPEM() const;
  const std::string& PrivateKeyPEM() const;

  // The SHA-256 of the leaf certificate's DER, 32 bytes.
  const std::string& LeafSHA256() const;

  // Puts the pair on one OpenSSL connection (leaf, chain and key); false when OpenSSL refuses.
  bool UseOn(ssl_st* ssl) const;

 private:
  std::shared_ptr<const Parsed> parsed_;
};

// Reads a PEM certificate chain and its PEM private key. Errors: a read failure of either file
// (the operating system's error, naming the path); "tls: failed to find any PEM data in
// certificate input"; "tls: failed to parse certificate"; "tls: failed to find any PEM data in key input"; "tls: failed
// to parse private key" (also for a passphrase-protected key: none is ever asked for); "tls:
// private key does not match public key".
core::Result<std::shared_ptr<const Certificate>> LoadKeyPair(const std::string& cert_path, const std::string& key_path);

class Cache {
 public:
  // Receives each report line (without a line feed).
  using Logf = std::function<void(std::string_view line)>;

  // Loads the pair. Errors: "stat <cert path>: <cause>", "stat <key path>: <cause>", or
  // LoadKeyPair's error unchanged. Without logf, reports go to the standard logger (core::Log).
  static core::Result<std::unique_ptr<Cache>> New(std::string cert_path, std::string key_path, Logf logf = {});

  // The pair to serve now, reloaded when a file's size or modification time changed; never empty.
  // Reports, each once per failing call: "tlscache: stat <path>: <cause>; serving the previously
  // loaded certificate", "tlscache: reloading <cert> / <key>: <cause>; serving the previously
  // loaded certificate"; after a successful reload "tlscache: reloaded certificate from <cert>".
  std::shared_ptr<const Certificate> GetCertificate();

  // Makes every handshake of an OpenSSL server context take its pair from GetCertificate (through
  // SSL_CTX_set_cert_cb). The cache must outlive the context.
  void InstallOn(ssl_ctx_st* ctx);

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

 private:
  struct FileStat {
    off_t size = 0;
    timespec modTime{};
    bool operator==(const FileStat& o) const {
      return size == o.size && modTime.tv_sec == o.modTime.tv_sec && modTime.tv_nsec == o.modTime.tv_nsec;
    }
  };
  static core::Result<FileStat> statOf(const std::string& path);

  Cache(std::string cert_path, std::string key_path, Logf logf) noexcept
      : certPath(std::move(cert_path)), keyPath(std::move(key_path)), logf(std::move(logf)) {}

  const std::string certPath;
  const std::string keyPath;
  const Logf logf;
  std::mutex mu;
  std::shared_ptr<const Certificate> cert;  // guarded by mu
  FileStat certStat;                        // guarded by mu
  FileStat keyStat;                         // guarded by mu
};

}  // namespace varnel::tlscache
