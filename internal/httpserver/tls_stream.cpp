// OpenSSL's outcomes as asio's, and the plain socket's peek.
#include "internal/httpserver/tls_stream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstdint>

namespace varnel::httpserver {

namespace tls_detail {

// Turns the results of OpenSSL and socket calls into an Outcome: finished, failed, or waiting for
// the socket to become readable or writable. OpenSSL reaches the socket through a custom BIO,
// whose SocketRead and SocketWrite set a retry flag when the socket would block; SSL_get_error
// reports that as a want, and Judge passes it on to the retry loop. TLSStream ties one session to
// one socket, and the BIO only borrows the descriptor.
Outcome Judge(SSL* ssl, int ret, size_t n) {
  if (ret > 0) return {Step::kDone, {}, n};
  // Taken at once, since the calls below may change errno.
  const int saved = errno;
  Outcome o;
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      o.step = Step::kWantRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      o.step = Step::kWantWrite;
      break;
    case SSL_ERROR_ZERO_RETURN:
      o.ec = boost::asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      // An entry in OpenSSL's queue says more than errno. With neither set, the peer ended the
      // connection without a close_notify, which is reported as eof.
      if (ERR_peek_error() != 0) {
        o.ec = {static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()};
      } else if (saved == 0) {
        o.ec = boost::asio::error::eof;
      } else {
        o.ec = {saved, boost::system::system_category()};
      }
      break;
    default: {
      unsigned long e = ERR_get_error();
      // The step is still kDone here, so an empty error code would read as success; an empty queue
      // therefore gets a generic error.
      o.ec = e != 0 ? boost::system::error_code(static_cast<int>(e), boost::asio::error::get_ssl_category())
                    : boost::system::error_code(boost::asio::ssl::error::unspecified_system_error);
    }
  }
  // The queue is the thread's, shared by every connection on it: nothing may carry over.
  ERR_clear_error();
  return o;
}

Outcome PeekSocket(boost::asio::ip::tcp::socket& socket) {
  char c;
  for (;;) {
    // MSG_PEEK leaves the byte for the next read, and MSG_DONTWAIT keeps the call from blocking
    // whatever mode the socket is in.
    ssize_t got = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return {Step::kDone, {}, 1};
    if (got == 0) return {Step::kDone, boost::asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Step::kWantRead, {}, 0};
    return {Step::kDone, {errno, boost::system::system_category()}, 0};
  }
}

// OpenSSL's own socket BIO writes with write(2): a peer that has reset the connection would
// raise SIGPIPE and end the process. This one sends with MSG_NOSIGNAL and is otherwise the same.
int SocketWrite(BIO* b, const char* data, int len) {
  // A flag left over from an earlier call would make a real failure look like a full socket.
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  for (;;) {
    ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // Without this flag the -1 would be taken for a failed connection instead of
    // SSL_ERROR_WANT_WRITE.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int SocketRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  for (;;) {
    ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
#ifdef BIO_FLAGS_IN_EOF
      // Remembered so that SocketCtrl can tell OpenSSL that the 0 was the end of the stream.
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
#endif
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

long SocketCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    // Nothing is buffered here, but OpenSSL flushes during the handshake and takes a result of 0
    // for a failure.
    case BIO_CTRL_FLUSH:
      return 1;
#ifdef BIO_FLAGS_IN_EOF
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
#endif
    default:
      return 0;
  }
}

int SocketCreate(BIO* b) {
  // OpenSSL refuses to read or write a BIO that is not marked initialised. The descriptor is
  // stored later, by the TLSStream constructor.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  // Built once, on first use, and shared by all streams; the language makes this initialisation
  // thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "httpserver socket");
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketCtrl);
    BIO_meth_set_create(m, SocketCreate);
    return m;
  }();
  return method;
}

}  // namespace tls_detail

TLSStream::TLSStream(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  ssl_ = SSL_new(ctx);
  BIO* bio = ssl_ != nullptr ? BIO_new(tls_detail::SocketMethod()) : nullptr;
  if (bio != nullptr) {
    // The descriptor number itself is kept in the pointer. The method has no destroy callback, so
    // freeing the BIO leaves the socket open for socket_ to close.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket_.native_handle())));
    SSL_set_bio(ssl_, bio, bio);  // one reference, for both directions
    SSL_set_accept_state(ssl_);
  } else {
    // No session could be made: the connection ends at its handshake.
    socket_.close(ec);
  }
}

// Moving the socket keeps its descriptor number, so the one stored in the BIO stays right.
// Clearing other.ssl_ leaves a single owner to free the session.
TLSStream::TLSStream(TLSStream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}

TLSStream::~TLSStream() {
  // Frees the BIO along with the session, before the socket_ member is destroyed.
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void teardown(boost::beast::role_type, TLSStream& stream, boost::system::error_code& ec) {
  stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  // Overwrites the result of the shutdown, so ec reports only how the close went.
  stream.next_layer().close(ec);
}

}  // namespace varnel::httpserver
