/*
 * Provides TCP connections and a listener on non-blocking sockets. Reads and writes try the socket
 * call first and go to PollFd only when it would block, so the waiting and the timeouts sit in one
 * place. NewTcpStreamLayer binds through Listen and gives the descriptor to a TcpStreamLayer,
 * whose Accept and Dial wrap each new socket in a TcpConn that owns it. Another thread ends a
 * blocked call through shared state: a flag and a socket shutdown for a connection, a byte in a
 * pipe for the listener.
 */
#include "internal/raft/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace varnel::raft {

using Clock = std::chrono::steady_clock;

// The host is tried as IPv4 and then as IPv6 text, so other spellings of the zero address are
// caught as well. A host name such as "node1" parses as neither and passes without being resolved.
core::Error CheckAdvertisable(std::string_view bind_address) {
  auto hp = addrpolicy::SplitHostPort(bind_address);
  if (!hp.ok()) return hp.error();
  const std::string& h = hp->host;
  bool unspecified = h.empty();
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) unspecified = a4.s_addr == INADDR_ANY;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) unspecified = IN6_IS_ADDR_UNSPECIFIED(&a6);
  if (unspecified) return core::Error::New("local bind address is not advertisable");
  return core::Error();
}

namespace stream_internal {

namespace {
core::Error Errno(std::string_view op, int err) { return core::Error::WithErrno(err, std::string(op) + ": " + core::ErrnoText(err)); }

// Any family other than IPv4 and IPv6 leaves the host empty and the port 0.
std::string SockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  unsigned port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return addrpolicy::JoinHostPort(host, std::to_string(port));
}

// Reads the flags first, because F_SETFL replaces the whole set.
void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}
}  // namespace

// The remaining time is worked out again on each pass, so signals that interrupt poll do not
// lengthen the wait.
core::Result<bool> PollFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Time is cut to whole milliseconds, so with 0.9 ms left this already counts as a timeout.
      if (left <= 0) return false;
      // Keeps a distant deadline within poll's int argument; 1 << 30 ms is about 12 days.
      timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Errno("poll", errno);
    }
    if (rc == 0) return false;
    return true;  // readable, writable, hung up or in error: the next call tells which
  }
}

std::string PeerName(int fd) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

core::Result<int> Listen(const std::string& bind_address, std::string* bound) {
  auto hp = addrpolicy::SplitHostPort(bind_address);
  if (!hp.ok()) return hp.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // A null host together with AI_PASSIVE asks for the wildcard address.
  int rc = getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) return core::Error::New("resolving " + bind_address + ": " + gai_strerror(rc));
  int fd = -1;
  int last_err = 0;
  // The first address that can be both bound and listened on wins; if none can, the last errno is
  // reported.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    // Saved before close, which may change errno.
    last_err = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return Errno("listen tcp " + bind_address, last_err);
  // A waiting connection can vanish between poll and accept; on a blocking socket accept4 would
  // then hang and miss the wake-up.
  SetNonBlocking(fd);
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // Asks the socket rather than repeating the request: for port 0 the kernel has picked the real
  // port.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *bound = SockaddrText(reinterpret_cast<sockaddr*>(&ss));
  return fd;
}

core::Result<int> AcceptOn(int listen_fd, int wake_fd) {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Errno("poll", errno);
    }
    // Checked before accepting, so closing wins over a connection that is already waiting. The
    // byte is not read from the pipe, so later calls fail as well.
    if (p[1].revents != 0) return core::Error::New("listener closed");
    // accept4 does not pass on the listener's O_NONBLOCK, so the flag is asked for here; the
    // timeouts of TcpConn rely on it.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // These concern one attempt or one connection that went away, not the listener, so the loop
    // goes back to waiting.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE) {
      // Out of descriptors: back off rather than spin.
      ::poll(nullptr, 0, 100);
      continue;
    }
    return Errno("accept", errno);
  }
}

// Tries the resolved addresses in turn. The deadline is an absolute time shared by them all, and
// the error returned is that of the last attempt.
core::Result<int> DialTcp(const std::string& address, Clock::time_point deadline) {
  auto hp = addrpolicy::SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) return core::Error::New("dial tcp " + address + ": " + gai_strerror(rc));
  core::Error last = core::Error::New("dial tcp " + address + ": no addresses");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Errno("dial tcp " + address, errno);
      continue;
    }
    // A non-blocking connect normally reports EINPROGRESS and finishes in the background, so that
    // is not a failure.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Errno("dial tcp " + address, errno);
      ::close(fd);
      continue;
    }
    auto ready = PollFd(fd, POLLOUT, deadline);
    if (!ready.ok() || !*ready) {
      last = ready.ok() ? core::Error::New("dial tcp " + address + ": i/o timeout") : ready.error();
      ::close(fd);
      continue;
    }
    // The socket turns writable when the connect ends, whether it worked or not; SO_ERROR tells
    // which.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      last = Errno("dial tcp " + address, soerr);
      ::close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  return last;
}

}  // namespace stream_internal

// Each ReadSome call sets a new deadline, which is what makes the timeout an idle limit. For n =
// 10 with 4 bytes and then 6 arriving, it makes two calls, each with the full timeout. After an
// error the buffer may be partly filled, and n = 0 succeeds without reading.
core::Error Conn::ReadFull(void* buf, size_t n, std::chrono::milliseconds timeout) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    auto got = ReadSome(p, n, timeout);
    if (!got.ok()) return got.error();
    p += *got;
    n -= *got;
  }
  return core::Error();
}

namespace {

using namespace stream_internal;

class TcpConn : public Conn {
 public:
  // The peer's name is looked up now, because getpeername fails once the connection has ended and
  // RemoteAddr is wanted for messages even then.
  explicit TcpConn(int fd) : fd_(fd), remote_(PeerName(fd)) {}
  ~TcpConn() override { ::close(fd_); }

  core::Result<size_t> ReadSome(void* buf, size_t max, std::chrono::milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      // Tried before any wait, so bytes that have already arrived are returned even with a timeout
      // of 0.
      ssize_t got = ::recv(fd_, buf, max, 0);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return core::Error::New("connection closed by peer");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return core::Error::New(std::string("read: ") + core::ErrnoText(errno));
      auto ready = PollFd(fd_, POLLIN, deadline);
      if (!ready.ok()) return ready.error();
      if (!*ready) return core::Error::New("read: i/o timeout");
      // Shutdown makes the socket readable, so poll returns; the flag tells a local shutdown from
      // new data.
      if (shut_) return core::Error::New("connection shut down");
    }
  }

  core::Error WriteFull(std::string_view data, std::chrono::milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
      // that would end the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        // Progress starts the idle limit again, so a large write may take far longer than the
        // timeout in all.
        deadline = Clock::now() + timeout;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return core::Error::New(std::string("write: ") + core::ErrnoText(errno));
      auto ready = PollFd(fd_, POLLOUT, deadline);
      if (!ready.ok()) return ready.error();
      if (!*ready) return core::Error::New("write: i/o timeout");
      if (shut_) return core::Error::New("connection shut down");
    }
    return core::Error();
  }

  bool WaitReadable() override {
    auto ready = PollFd(fd_, POLLIN, Clock::time_point::max());
    return ready.ok() && *ready && !shut_;
  }

  void Shutdown() override {
    // Set before the socket is shut down, so that a thread woken by the shutdown finds the flag
    // already true. The descriptor stays open until the destructor, so its number cannot be reused
    // under a blocked call.
    shut_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  int fd_;
  std::string remote_;
  std::atomic<bool> shut_{false};
};

class TcpStreamLayer : public StreamLayer {
 public:
  TcpStreamLayer(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  // No Accept may still be running here, since the descriptors it polls are closed.
  ~TcpStreamLayer() override {
    Close();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  core::Result<std::unique_ptr<Conn>> Accept() override {
    auto fd = AcceptOn(fd_, wake_[0]);
    if (!fd.ok()) return fd.error();
    return std::unique_ptr<Conn>(new TcpConn(*fd));
  }
  // Plain TCP needs nothing after accept.
  core::Error Handshake(Conn&, std::chrono::milliseconds) override { return core::Error(); }
  core::Result<std::unique_ptr<Conn>> Dial(const std::string& address, std::chrono::milliseconds timeout) override {
    auto fd = DialTcp(address, Clock::now() + timeout);
    if (!fd.ok()) return fd.error();
    return std::unique_ptr<Conn>(new TcpConn(*fd));
  }
  std::string Addr() const override { return addr_; }
  void Close() override {
    // The exchange lets just the first call write the wake-up byte. The listening socket stays
    // open until the destructor, so an Accept in another thread keeps a valid descriptor.
    if (!closed_.exchange(true)) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    }
  }

 private:
  int fd_;
  std::string addr_;
  int wake_[2];
  std::atomic<bool> closed_{false};
};

}  // namespace

// The layer gets the bound address, not the requested one, so Addr gives peers a port they can
// dial.
core::Result<std::unique_ptr<StreamLayer>> NewTcpStreamLayer(const std::string& bind_address) {
  std::string bound;
  auto fd = Listen(bind_address, &bound);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<StreamLayer>(new TcpStreamLayer(*fd, bound));
}

}  // namespace varnel::raft
