/*
 * Checks the certificate cache against real files and real TLS handshakes on the loopback
 * interface. Freshly generated pairs go into a temporary directory, a Cache is built over the two
 * paths, and in the handshake tests a server thread takes its certificate from that cache. The
 * client reports the common name it was shown, which tells the pairs apart, while the cache's
 * report lines are collected in the fixture and compared word for word. The server uses the cache
 * until its thread is joined, so the cache is created first and destroyed last.
 */
#include "internal/tlscache/tlscache.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/core/testutil.h"

namespace varnel::tlscache {
namespace {

// A freshly generated self-signed pair, as PEM texts.
struct Pair {
  std::string cert;
  std::string key;
};

// One helper serves both PEM writers, since a lambda without captures converts to the plain
// function pointer. The memory BIO owns the bytes behind data, so they are copied out before
// BIO_free.
std::string ToPEM(int (*write)(BIO*, void*), void* obj) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, obj);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

Pair MakePair(const std::string& common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  // This points into x and is edited in place. The signature covers the names, key and dates, so
  // all of them have to be set before X509_sign.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  Pair p;
  p.cert = ToPEM([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x);
  // Without a cipher the key comes out as unencrypted PKCS#8, the form PrivateKeyPEM returns, so
  // the two texts can be compared directly.
  p.key = ToPEM(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
  X509_free(x);
  EVP_PKEY_free(key);
  return p;
}

// Writes a file and gives it a modification time of its own, so that no two writes of a test
// share one (file systems with coarse time stamps would otherwise hide a change).
void WriteFile(const std::string& path, const std::string& content) {
  static std::atomic<long> clock{1700000000};
  // The temporary stream is flushed and closed at the end of this statement; a later flush would
  // replace the time set below.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  // The first entry is the access time, the second the modification time, and braces evaluate left
  // to right. The first write of the process thus gets modification time 1700000001, the next
  // 1700000003.
  timespec times[2] = {{clock.fetch_add(1), 0}, {clock.fetch_add(1), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A TLS server on 127.0.0.1 that takes its certificate from a Cache and completes one handshake
// per connection.
class TestServer {
 public:
  explicit TestServer(Cache& cache) {
    ::signal(SIGPIPE, SIG_IGN);  // a client may hang up before the server's close_notify
    ctx_ = SSL_CTX_new(TLS_server_method());
    cache.InstallOn(ctx_);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Shutting down the listening socket makes the blocked accept fail, which ends Serve. The
  // descriptor and the context are released only after the join, because the thread uses both
  // until then.
  ~TestServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  uint16_t port() const { return port_; }

 private:
  // Handles one connection at a time. A failed handshake only skips the orderly shutdown and the
  // loop goes on to the next client; it ends when accept fails.
  void Serve() {
    while (true) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(conn);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Connects with an OpenSSL client and answers the common name of the certificate the server
// presented, or "handshake failed".
std::string HandshakeCommonName(uint16_t port) {
  // A new context for each call has no session to resume, so the server has to present a
  // certificate every time. Once a handshake succeeds, the server's certificate callback has
  // already run, so the test can look at its report lines straight away.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string out = "handshake failed";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      X509* peer = SSL_get1_peer_certificate(ssl);
      char cn[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      out = cn;
      X509_free(peer);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

class TLSCacheTest : public ::testing::Test {
 protected:
  std::string dir_ = core::testutil::TempDir("tlscache");
  std::string cert_ = dir_ + "/cert.pem";
  std::string key_ = dir_ + "/key.pem";
  // Guards lines_, which the server's thread appends to and the test thread takes from.
  std::mutex mu_;
  std::vector<std::string> lines_;

  Cache::Logf Recorder() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  // Empties the list as it reads it, so each check sees only the lines reported since the previous
  // one.
  std::vector<std::string> TakeLines() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }
  // These are two separate writes, so a handshake that falls between them finds the new
  // certificate beside the old key. The cache treats that as a mismatch and keeps its old pair
  // until the key arrives.
  void Install(const Pair& p) {
    WriteFile(cert_, p.cert);
    WriteFile(key_, p.key);
  }
  std::unique_ptr<Cache> MustNew() {
    auto cache = Cache::New(cert_, key_, Recorder());
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here and the null result stops the test at its own ASSERT_TRUE.
    EXPECT_TRUE(cache.ok()) << cache.error().message();
    return cache.ok() ? std::move(*cache) : nullptr;
  }
};

// Each step starts from the files the step before left behind, so the order of the steps matters.
TEST_F(TLSCacheTest, HandshakesFollowTheFilesAndKeepTheOldPairWhenTheNewOneIsBroken) {
  const Pair one = MakePair("one.example"), two = MakePair("two.example"), three = MakePair("three.example");
  Install(one);
  auto cache = MustNew();
  ASSERT_TRUE(cache);
  TestServer server(*cache);
  EXPECT_EQ(HandshakeCommonName(server.port()), "one.example");
  EXPECT_TRUE(TakeLines().empty());

  // A new valid pair: served from the next handshake on, reported once.
  Install(two);
  EXPECT_EQ(HandshakeCommonName(server.port()), "two.example");
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"tlscache: reloaded certificate from " + cert_});
  EXPECT_EQ(HandshakeCommonName(server.port()), "two.example");
  EXPECT_TRUE(TakeLines().empty());

  // A certificate that does not match the key: the old pair, and a report on every handshake.
  WriteFile(cert_, three.cert);
  const std::string mismatch = "tlscache: reloading " + cert_ + " / " + key_ +
                               ": tls: private key does not match public key; serving the previously loaded "
                               "certificate";
  // A failed reload leaves the remembered sizes and times with the pair in use, so the second
  // handshake sees the same change, tries again and reports again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(HandshakeCommonName(server.port()), "two.example");
    EXPECT_EQ(TakeLines(), std::vector<std::string>{mismatch});
  }

  // A half-written key: the same.
  WriteFile(key_, three.key.substr(0, three.key.size() / 2));
  // The third certificate is still on disk, yet the report is about parsing and not about a
  // mismatch: a key has to parse before it can be compared.
  EXPECT_EQ(HandshakeCommonName(server.port()), "two.example");
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"tlscache: reloading " + cert_ + " / " + key_ +
                                                  ": tls: failed to parse private key; serving the previously loaded "
                                                  "certificate"});

  // Repaired: the third pair is served.
  WriteFile(key_, three.key);
  // Writing the key alone is enough, as its certificate has been in place since the mismatch step.
  EXPECT_EQ(HandshakeCommonName(server.port()), "three.example");
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"tlscache: reloaded certificate from " + cert_});
}

TEST_F(TLSCacheTest, MissingKeyFileKeepsServingAndReportsEachHandshake) {
  Install(MakePair("one.example"));
  auto cache = MustNew();
  ASSERT_TRUE(cache);
  TestServer server(*cache);
  ASSERT_EQ(::unlink(key_.c_str()), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(HandshakeCommonName(server.port()), "one.example");
    EXPECT_EQ(TakeLines(), std::vector<std::string>{"tlscache: stat " + key_ +
                                                    ": no such file or directory; serving the previously loaded "
                                                    "certificate"});
  }
  // With both files gone the single report names the certificate, which shows that it is checked
  // first and that the first failure ends the check.
  ASSERT_EQ(::unlink(cert_.c_str()), 0);
  EXPECT_EQ(HandshakeCommonName(server.port()), "one.example");
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"tlscache: stat " + cert_ +
                                                  ": no such file or directory; serving the previously loaded "
                                                  "certificate"});
}

TEST_F(TLSCacheTest, SameSizeWithAnotherModificationTimeIsReloaded) {
  const Pair one = MakePair("one.example");
  Install(one);
  auto cache = MustNew();
  ASSERT_TRUE(cache);
  auto first = cache->GetCertificate();
  EXPECT_EQ(cache->GetCertificate(), first);  // nothing changed: the same shared pair
  WriteFile(cert_, one.cert);                 // same bytes, same size, new time
  auto second = cache->GetCertificate();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->LeafSHA256(), first->LeafSHA256());
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"tlscache: reloaded certificate from " + cert_});
}

// The files appear one at a time, so each call gets past the previous error and meets the next: no
// certificate, no key, two halves of different pairs. The last write then turns the certificate
// into text without PEM.
TEST_F(TLSCacheTest, NewRefusesMissingFilesAndMismatchedPairs) {
  auto missing = Cache::New(cert_, key_, Recorder());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "stat " + cert_ + ": no such file or directory");

  WriteFile(cert_, MakePair("one.example").cert);
  missing = Cache::New(cert_, key_, Recorder());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "stat " + key_ + ": no such file or directory");

  WriteFile(key_, MakePair("two.example").key);
  auto mismatched = Cache::New(cert_, key_, Recorder());
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.error().message(), "tls: private key does not match public key");

  WriteFile(cert_, "not a certificate");
  auto garbage = Cache::New(cert_, key_, Recorder());
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message(), "tls: failed to find any PEM data in certificate input");
}

// A passphrase-protected key is refused at once. OpenSSL's default would ask for the passphrase
// on the terminal or read it from standard input, stalling the handshake under the cache's lock;
// here standard input even holds the right passphrase, and it must not be read.
TEST_F(TLSCacheTest, EncryptedKeyIsRefusedWithoutAskingForAPassphrase) {
  const Pair one = MakePair("one.example");
  EVP_PKEY* key = nullptr;
  {
    BIO* in = BIO_new_mem_buf(one.key.data(), static_cast<int>(one.key.size()));
    key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
  }
  ASSERT_NE(key, nullptr);
  char pass[] = "secret";
  BIO* out = BIO_new(BIO_s_mem());
  // With no callback given, the last argument is taken as a NUL-terminated passphrase. The search
  // below confirms that the key really came out encrypted; with a plain key the test would prove
  // nothing.
  PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, pass);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  const std::string encrypted(data, static_cast<size_t>(n));
  BIO_free(out);
  EVP_PKEY_free(key);
  ASSERT_NE(encrypted.find("ENCRYPTED PRIVATE KEY"), std::string::npos);

  WriteFile(cert_, one.cert);
  WriteFile(key_, encrypted);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "secret\n", 7), 7);
  // Kept so that standard input can be restored before the assertions; a failing one then cannot
  // leave later tests reading from the pipe.
  const int saved_stdin = ::dup(0);
  ::dup2(fds[0], 0);
  ::testing::internal::CaptureStderr();
  auto pair = LoadKeyPair(cert_, key_);
  const std::string prompts = ::testing::internal::GetCapturedStderr();
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ::close(fds[0]);
  ::close(fds[1]);

  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().message(), "tls: failed to parse private key");
  EXPECT_EQ(prompts, "");
}

TEST_F(TLSCacheTest, PEMFormsServeGRPCStyleConsumers) {
  const Pair leaf = MakePair("leaf.example"), extra = MakePair("intermediate.example");
  WriteFile(cert_, leaf.cert + extra.cert);
  WriteFile(key_, leaf.key);
  auto cache = MustNew();
  ASSERT_TRUE(cache);
  auto pair = cache->GetCertificate();
  EXPECT_EQ(pair->CertChainPEM(), leaf.cert + extra.cert);
  EXPECT_EQ(pair->PrivateKeyPEM(), leaf.key);
  EXPECT_EQ(pair->LeafSHA256().size(), 32u);
}

TEST_F(TLSCacheTest, ConcurrentHandshakesDuringReplacementAllSucceed) {
  Install(MakePair("one.example"));
  auto cache = MustNew();
  ASSERT_TRUE(cache);
  TestServer server(*cache);
  const Pair two = MakePair("two.example");
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  // Four clients make ten handshakes each, 40 in all, while the files are replaced. Either name is
  // right during the change; another value, "handshake failed" included, counts as a failure.
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        std::string cn = HandshakeCommonName(server.port());
        if (cn != "one.example" && cn != "two.example") failures.fetch_add(1);
      }
    });
  }
  Install(two);
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Both files are complete by now, so the old name is no longer accepted.
  EXPECT_EQ(HandshakeCommonName(server.port()), "two.example");
}

}  // namespace
}  // namespace varnel::tlscache
