// OpenSSL's outcomes as asio's, and the plain socket's peek.
#include "internal/httpserver/tls_stream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <cerrno>

namespace varnel::httpserver {

namespace tls_detail {

Outcome Judge(SSL* ssl, int ret, size_t n) {
  if (ret > 0) return {Step::kDone, {}, n};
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
    ssize_t got = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return {Step::kDone, {}, 1};
    if (got == 0) return {Step::kDone, boost::asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Step::kWantRead, {}, 0};
    return {Step::kDone, {errno, boost::system::system_category()}, 0};
  }
}

}  // namespace tls_detail

TLSStream::TLSStream(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  ssl_ = SSL_new(ctx);
  if (ssl_ != nullptr) {
    SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
    SSL_set_accept_state(ssl_);
  } else {
    // No session could be made: the connection ends at its handshake.
    socket_.close(ec);
  }
}

TLSStream::TLSStream(TLSStream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}

TLSStream::~TLSStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void teardown(boost::beast::role_type, TLSStream& stream, boost::system::error_code& ec) {
  stream.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  stream.next_layer().close(ec);
}

}  // namespace varnel::httpserver
