// The server side of a TLS connection, with OpenSSL reading and writing the non-blocking socket
// itself; not part of the package's contract.
//
// Nothing stands between the socket and OpenSSL but a BIO that sends with MSG_NOSIGNAL (a peer
// that reset the connection never raises SIGPIPE): no record buffers of this stream's own, so with
// SSL_MODE_RELEASE_BUFFERS on the context an idle connection holds OpenSSL's session state alone.
// Each operation tries its OpenSSL call first and waits for the socket only when the call asks for
// it, so bytes OpenSSL already holds are never left waiting for the socket to become readable.
//
// Like a socket, one read and one write may be outstanding at a time, and every operation and
// completion runs on one strand (the connection's); that strand is the only one that closes the
// socket, and no OpenSSL call is made once the socket is closed.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace varnel::httpserver {

namespace tls_detail {

enum class Step { kDone, kWantRead, kWantWrite };

// The outcome of one OpenSSL call: done (with bytes moved or an error), or waiting on the socket.
struct Outcome {
  Step step = Step::kDone;
  boost::system::error_code ec;
  size_t n = 0;
};

// Interprets an OpenSSL call's return value (ret > 0 is success, n bytes moved) and clears the
// thread's error queue. The call must have been made before: n is taken as it is.
Outcome Judge(SSL* ssl, int ret, size_t n);
// Whether a plain socket has a byte to read, has ended (eof) or failed, without reading it.
Outcome PeekSocket(boost::asio::ip::tcp::socket& socket);

// Retries attempt (Outcome()) whenever the socket is ready as asked; the first call's immediate
// outcome is delivered through the handler's executor, never inside the initiating call.
template <class Attempt>
class RetryOp {
 public:
  RetryOp(boost::asio::ip::tcp::socket& socket, Attempt attempt) : socket_(socket), attempt_(std::move(attempt)) {}

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (posted_) return self.complete(result_.ec, result_.n);
    if (ec) return self.complete(ec, 0);
    if (!socket_.is_open()) return Finish(self, {Step::kDone, boost::asio::error::bad_descriptor, 0});
    Outcome o = attempt_();
    if (o.step == Step::kWantRead) return Wait(self, boost::asio::ip::tcp::socket::wait_read);
    if (o.step == Step::kWantWrite) return Wait(self, boost::asio::ip::tcp::socket::wait_write);
    Finish(self, o);
  }

 private:
  template <class Self>
  void Wait(Self& self, boost::asio::ip::tcp::socket::wait_type type) {
    waited_ = true;
    socket_.async_wait(type, std::move(self));
  }
  template <class Self>
  void Finish(Self& self, const Outcome& o) {
    if (waited_) return self.complete(o.ec, o.n);
    posted_ = true;
    result_ = o;
    boost::asio::post(std::move(self));
  }

  boost::asio::ip::tcp::socket& socket_;
  Attempt attempt_;
  bool waited_ = false;
  bool posted_ = false;
  Outcome result_;
};

template <class Token, class Attempt>
auto Retry(boost::asio::ip::tcp::socket& socket, Token&& token, Attempt attempt) {
  return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
      RetryOp<Attempt>(socket, std::move(attempt)), token, socket);
}

template <class Buffers>
boost::asio::mutable_buffer FirstBuffer(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    boost::asio::mutable_buffer b = *it;
    if (b.size() > 0) return b;
  }
  return {};
}

// What one write sends: a sequence of several buffers (a header's lines) is gathered, up to one
// record, so that it goes out as one record rather than one for each piece.
template <class Buffers>
std::string Gather(const Buffers& buffers) {
  constexpr size_t kRecord = 16 << 10;
  std::string out;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers) && out.size() < kRecord; ++it) {
    boost::asio::const_buffer b = *it;
    out.append(static_cast<const char*>(b.data()), std::min(b.size(), kRecord - out.size()));
  }
  return out;
}

}  // namespace tls_detail

class TLSStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = boost::asio::ip::tcp::socket;

  // Takes the accepted socket (made non-blocking) and a new session of ctx in the server's role.
  TLSStream(boost::asio::ip::tcp::socket socket, SSL_CTX* ctx);
  TLSStream(TLSStream&& other) noexcept;
  TLSStream& operator=(TLSStream&&) = delete;
  ~TLSStream();

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() { return socket_; }
  boost::asio::ip::tcp::socket& lowest_layer() { return socket_; }

  // Completions are (error_code, bytes); the end of the stream (a close_notify, or the peer's
  // end of the connection without one) is asio::error::eof.
  template <class Token>
  auto async_handshake(Token&& token) {
    return tls_detail::Retry(socket_, std::forward<Token>(token),
                             [ssl = ssl_]() { return tls_detail::Judge(ssl, SSL_do_handshake(ssl), 0); });
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer b = tls_detail::FirstBuffer(buffers);
    return tls_detail::Retry(socket_, std::forward<Token>(token), [ssl = ssl_, b]() {
      if (b.size() == 0) return tls_detail::Outcome{};
      size_t n = 0;
      const int ret = SSL_read_ex(ssl, b.data(), b.size(), &n);
      return tls_detail::Judge(ssl, ret, n);
    });
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    if (it == end) return Write(std::forward<Token>(token), {}, std::string());
    boost::asio::const_buffer first = *it;
    if (++it == end) return Write(std::forward<Token>(token), first, std::string());
    return Write(std::forward<Token>(token), {}, tls_detail::Gather(buffers));
  }
  // Completes once application data can be read (bytes 1) or the stream has ended or failed, and
  // reads nothing: the data stays for the next read.
  template <class Token>
  auto async_wait_data(Token&& token) {
    return tls_detail::Retry(socket_, std::forward<Token>(token), [ssl = ssl_]() {
      char c;
      size_t n = 0;
      const int ret = SSL_peek_ex(ssl, &c, 1, &n);
      return tls_detail::Judge(ssl, ret, n);
    });
  }

 private:
  // Writes the caller's buffer, or the bytes gathered from several; a retry after the socket was
  // full sends the same bytes again, as OpenSSL asks.
  template <class Token>
  auto Write(Token&& token, boost::asio::const_buffer caller, std::string gathered) {
    return tls_detail::Retry(socket_, std::forward<Token>(token),
                             [ssl = ssl_, caller, gathered = std::move(gathered)]() {
                               const void* data = gathered.empty() ? caller.data() : gathered.data();
                               const size_t size = gathered.empty() ? caller.size() : gathered.size();
                               if (size == 0) return tls_detail::Outcome{};
                               size_t n = 0;
                               const int ret = SSL_write_ex(ssl, data, size, &n);
                               return tls_detail::Judge(ssl, ret, n);
                             });
  }

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
};

// Completes once data can be read from a plain socket (bytes 1) or it has ended (asio::error::eof)
// or failed, reading nothing.
template <class Token>
auto AsyncWaitData(boost::asio::ip::tcp::socket& socket, Token&& token) {
  return tls_detail::Retry(socket, std::forward<Token>(token), [&socket]() { return tls_detail::PeekSocket(socket); });
}

// WebSocket teardown on a TLS connection: the socket simply closes, as the server's connections do.
void teardown(boost::beast::role_type, TLSStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, TLSStream& stream, Handler&& handler) {
  boost::system::error_code ec;
  teardown(role, stream, ec);
  boost::asio::post(stream.get_executor(),
                    boost::beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

}  // namespace varnel::httpserver
