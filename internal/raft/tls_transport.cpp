/*
 * Carries peer traffic over mutual TLS with OpenSSL. A context is loaded once from the
 * certificate, key and CA files, and a stream layer shares it between accepted and dialled
 * connections. Accept hands back a connection before its TLS handshake, which the caller runs
 * through Handshake, while Dial completes the handshake itself. The SSL calls that handshake, read
 * and write go through one loop that polls the socket for what OpenSSL asks and gives up at a
 * deadline.
 */
#include "internal/raft/tls_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace varnel::raft {

using Clock = std::chrono::steady_clock;
using namespace stream_internal;

// Owns the context and frees it with the last shared_ptr. SSL_new takes a reference of its own, so
// a connection may outlive this object.
class TlsConfig {
 public:
  explicit TlsConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsConfig() { SSL_CTX_free(ctx_); }
  SSL_CTX* ctx() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

namespace {

// Empties the calling thread's OpenSSL error queue, oldest entry first, so a second call in a row
// returns the fallback text.
std::string OpenSslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

class TlsConn : public Conn {
 public:
  TlsConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl), remote_(PeerName(fd)) {}
  ~TlsConn() override {
    // SSL_set_fd does not pass on ownership of the descriptor, so it is closed separately after
    // the SSL object is gone.
    SSL_free(ssl_);
    ::close(fd_);
  }

  // Drives one SSL call to completion against the deadline.
  template <class F>
  core::Result<int> Drive(F op, Clock::time_point deadline, const char* what) {
    for (;;) {
      // SSL_get_error also looks at this thread's error queue; an entry left by an earlier call
      // would make a plain "want read" look like a failure.
      ERR_clear_error();
      int rc = op();
      if (rc > 0) return rc;
      int err = SSL_get_error(ssl_, rc);
      short events;
      // The direction to wait for comes from OpenSSL, not from the operation: a read may have to
      // send protocol data first, and a write may have to receive some.
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (err == SSL_ERROR_ZERO_RETURN) {
        return core::Error::New(std::string(what) + ": connection closed by peer");
      } else if (err == SSL_ERROR_SYSCALL) {
        // Copied before building the message can overwrite errno. With an empty error queue and
        // errno 0 the text becomes "connection closed by peer".
        int e = errno;
        std::string detail = ERR_peek_error() != 0 ? OpenSslErrors() : (e != 0 ? core::ErrnoText(e) : "connection closed by peer");
        return core::Error::New(std::string(what) + ": " + detail);
      } else {
        return core::Error::New(std::string(what) + ": " + OpenSslErrors());
      }
      // Checked before each wait, so a call that would block after Shutdown returns an error
      // instead of polling.
      if (shut_) return core::Error::New(std::string(what) + ": connection shut down");
      auto ready = PollFd(fd_, events, deadline);
      if (!ready.ok()) return ready.error();
      if (!*ready) return core::Error::New(std::string(what) + ": i/o timeout");
    }
  }

  core::Error Handshake(bool client, Clock::time_point deadline) {
    auto rc = Drive([&] { return client ? SSL_connect(ssl_) : SSL_accept(ssl_); }, deadline, "tls handshake");
    return rc.ok() ? core::Error() : rc.error();
  }

  core::Result<size_t> ReadSome(void* buf, size_t max, std::chrono::milliseconds timeout) override {
    // OpenSSL takes an int length, so a larger request is cut to 1 MiB; callers must accept fewer
    // bytes than they asked for.
    int chunk = static_cast<int>(std::min<size_t>(max, 1 << 20));
    auto got = Drive([&] { return SSL_read(ssl_, buf, chunk); }, Clock::now() + timeout, "read");
    if (!got.ok()) return got.error();
    return static_cast<size_t>(*got);
  }

  core::Error WriteFull(std::string_view data, std::chrono::milliseconds timeout) override {
    while (!data.empty()) {
      int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
      // Each chunk gets a new deadline: 2.5 MiB goes out as 1, 1 and 0.5 MiB, each with the full
      // timeout. Pointer and length stay the same while Drive repeats the call, as SSL_write
      // demands of a retry.
      auto put = Drive([&] { return SSL_write(ssl_, data.data(), chunk); }, Clock::now() + timeout, "write");
      if (!put.ok()) return put.error();
      data.remove_prefix(static_cast<size_t>(*put));
    }
    return core::Error();
  }

  bool WaitReadable() override {
    // Bytes OpenSSL has already decrypted no longer show on the socket, so polling alone could
    // sleep while data is waiting.
    if (SSL_pending(ssl_) > 0) return true;
    auto ready = PollFd(fd_, POLLIN, Clock::time_point::max());
    return ready.ok() && *ready && !shut_;
  }

  void Shutdown() override {
    // Set before the socket is shut down, so a thread woken by that sees the flag. The descriptor
    // and SSL object stay valid until the destructor, because another thread may still be using
    // them.
    shut_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  int fd_;
  SSL* ssl_;
  std::string remote_;
  std::atomic<bool> shut_{false};
};

class TlsStreamLayer : public StreamLayer {
 public:
  TlsStreamLayer(int fd, std::string addr, std::shared_ptr<TlsConfig> config)
      : fd_(fd), addr_(std::move(addr)), config_(std::move(config)) {
    // Close writes to this pipe to wake a blocked Accept; the non-blocking mode keeps that write
    // from stalling.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~TlsStreamLayer() override {
    // No thread may still be in Accept at this point, since the descriptors it waits on are closed
    // next.
    Close();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  core::Result<std::unique_ptr<Conn>> Accept() override {
    auto fd = AcceptOn(fd_, wake_[0]);
    if (!fd.ok()) return fd.error();
    SSL* ssl = SSL_new(config_->ctx());
    if (ssl == nullptr) {
      ::close(*fd);
      return core::Error::New("tls: " + OpenSslErrors());
    }
    SSL_set_fd(ssl, *fd);
    SSL_set_accept_state(ssl);
    return std::unique_ptr<Conn>(new TlsConn(*fd, ssl));
  }

  core::Error Handshake(Conn& conn, std::chrono::milliseconds timeout) override {
    // The cast holds for connections made by this class; false selects the server role.
    return static_cast<TlsConn&>(conn).Handshake(false, Clock::now() + timeout);
  }

  core::Result<std::unique_ptr<Conn>> Dial(const std::string& address, std::chrono::milliseconds timeout) override {
    // One deadline covers connecting and the handshake: with a 10 s timeout, a 4 s connect leaves
    // 6 s for TLS.
    auto deadline = Clock::now() + timeout;
    auto hp = addrpolicy::SplitHostPort(address);
    if (!hp.ok()) return hp.error();
    auto fd = DialTcp(address, deadline);
    if (!fd.ok()) return fd.error();
    SSL* ssl = SSL_new(config_->ctx());
    if (ssl == nullptr) {
      ::close(*fd);
      return core::Error::New("tls: " + OpenSslErrors());
    }
    // From here the connection owns both the descriptor and the SSL object, so the early return
    // below releases them.
    std::unique_ptr<TlsConn> conn(new TlsConn(*fd, ssl));
    SSL_set_fd(ssl, *fd);
    SSL_set_connect_state(ssl);
    // The name to expect is the host of the dialled address, as a DNS or IP subject alternative
    // name; the subject common name never stands in for one.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Large enough for either address family; the parsed bytes are ignored and just the return
    // code counts.
    in6_addr probe;
    bool is_ip = inet_pton(AF_INET, hp->host.c_str(), &probe) == 1 || inet_pton(AF_INET6, hp->host.c_str(), &probe) == 1;
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, hp->host.c_str());
    } else {
      // A wildcard must fill a whole label to match. The length 0 below makes OpenSSL measure the
      // string itself.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      X509_VERIFY_PARAM_set1_host(param, hp->host.c_str(), 0);
      // Server name indication is defined for DNS names, not for literal IP addresses, so the
      // other branch sends none.
      SSL_set_tlsext_host_name(ssl, hp->host.c_str());
    }
    // The expected name must be set before this, because it is checked as part of verifying the
    // chain during the handshake.
    if (auto err = conn->Handshake(true, deadline)) return core::Wrap("dial " + address, err);
    return std::unique_ptr<Conn>(std::move(conn));
  }

  std::string Addr() const override { return addr_; }

  void Close() override {
    // The destructor calls Close again; the exchange lets just the first call write the wake-up
    // byte.
    if (!closed_.exchange(true)) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    }
  }

 private:
  int fd_;
  std::string addr_;
  std::shared_ptr<TlsConfig> config_;
  int wake_[2];
  std::atomic<bool> closed_{false};
};

}  // namespace

core::Result<std::shared_ptr<TlsConfig>> NewTLSConfig(const std::string& cert_path, const std::string& key_path,
                                                       const std::string& ca_path) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return core::Error::New("raft: creating TLS context: " + OpenSslErrors());
  // Takes ownership of the context right away, so the error returns below free it.
  auto config = std::make_shared<TlsConfig>(ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  ERR_clear_error();
  // The conditions stop at the first failure, so the error text belongs to that step. The last one
  // catches a key that does not fit the certificate.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return core::Error::New("raft: loading TLS certificate/key: " + OpenSslErrors());
  }

  std::ifstream in(ca_path, std::ios::binary);
  if (!in) return core::Error::New("raft: reading TLS CA file: " + core::PathError("open", ca_path, errno).message());
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pem = ss.str();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  int accepted = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // Null means the end of the bundle or a block that cannot be parsed; certificates added before
    // it still count.
    if (cert == nullptr) break;
    if (X509_STORE_add_cert(store, cert) == 1) {
      accepted++;
      // The store holds its own reference and the name is a copy, so the certificate can be freed
      // on each round.
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert)));
    }
    X509_free(cert);
  }
  BIO_free(bio);
  // Reaching the end of the PEM text leaves an error in the queue, which must not turn up in a
  // later message.
  ERR_clear_error();
  if (accepted == 0) {
    X509_STORE_free(store);
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    return core::Error::New("raft: no valid certificates found in CA file " + ca_path);
  }
  // The same pool verifies servers that we dial and clients that dial us.
  SSL_CTX_set_cert_store(ctx, store);
  // The context now owns both the store and the names. This list tells clients which issuers are
  // accepted; the verification itself uses the store.
  SSL_CTX_set_client_CA_list(ctx, names);
  // The second flag matters when accepting: without it a client that sends no certificate would
  // pass.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return config;
}

core::Result<std::unique_ptr<StreamLayer>> NewTLSStreamLayer(const std::string& bind_address,
                                                              std::shared_ptr<TlsConfig> config) {
  std::string bound;
  auto fd = Listen(bind_address, &bound);
  if (!fd.ok()) return core::Wrap("raft: creating TLS listener", fd.error());
  return std::unique_ptr<StreamLayer>(new TlsStreamLayer(*fd, bound, std::move(config)));
}

}  // namespace varnel::raft
