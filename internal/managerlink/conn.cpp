/*
 * Provides the TCP connections the probes use, with every wait bounded by a deadline and a
 * context. Sockets are non-blocking: Read and Write try the system call first and go to PollUntil
 * only when it would block. DefaultDial resolves an address, tries the results in turn and waits
 * for each connect through the same PollUntil. Errors keep their cause beneath the operation and
 * address, so IsTimeout can still recognise a timeout.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/managerlink/managerlink.h"

namespace varnel::managerlink {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a wait without any deadline looks at its context, which has no descriptor to poll.
constexpr auto kCancelCheck = std::chrono::milliseconds(50);

core::Error OpError(std::string_view op, const std::string& addr, const core::Error& cause) {
  return core::Wrap(std::string(op) + " tcp " + addr, cause);
}

core::Error ErrnoError(int e) { return core::Error::WithErrno(e, core::ErrnoText(e)); }

// Waits on fd until events, the deadline or ctx's end. The deadline's end is ErrIOTimeout(); ctx's
// end is its own error.
core::Error PollUntil(int fd, short events, std::optional<SteadyClock::time_point> deadline,
                      const core::Context& ctx) {
  for (;;) {
    // Checked before the deadline and before polling, so an ended context wins even if the
    // descriptor is ready.
    if (ctx.Done()) return ctx.Err();
    auto now = SteadyClock::now();
    if (deadline && now >= *deadline) return ErrIOTimeout();
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kCancelCheck);
    if (deadline) wait = std::min<std::chrono::nanoseconds>(wait, *deadline - now);
    if (auto rem = ctx.Remaining()) wait = std::min(wait, *rem);
    // Rounded up, since 0.3 ms cut down to 0 would make poll return at once and the loop spin
    // until the deadline. A negative rest is raised to 0, because poll takes a negative timeout as
    // endless.
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, std::max(ms, 0));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    // An error or hang-up on the socket also counts as ready; the caller's next system call
    // reports what it was. A result of 0 only ends one slice, and the loop looks at the limits
    // again.
    if (rc > 0) return core::Error();
  }
}

}  // namespace

const core::Error& ErrEOF() {
  static const core::Error e = core::Error::Sentinel("EOF");
  return e;
}

const core::Error& ErrIOTimeout() {
  static const core::Error e = core::Error::Sentinel("i/o timeout");
  return e;
}

// Covers both ways a wait can run out: the context's deadline and the connection's own.
bool IsTimeout(const core::Error& err) {
  return core::Is(err, core::ErrDeadlineExceeded()) || core::Is(err, ErrIOTimeout());
}

// Takes ownership of fd. A negative fd is accepted, so DefaultDial can wrap the result of socket
// before checking it.
Conn::Conn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

// The deadline is a point in time, not a span, and holds for all later waits until replaced;
// nullopt removes it.
core::Error Conn::SetDeadline(std::optional<SteadyClock::time_point> deadline) {
  if (fd_ < 0) return core::Error::New("use of closed network connection");
  deadline_ = deadline;
  return core::Error();
}

core::Error Conn::Wait(const core::Context& ctx, short events, std::string_view op) {
  if (auto err = PollUntil(fd_, events, deadline_, ctx)) return OpError(op, remote_, err);
  return core::Error();
}

// Returns as soon as some bytes are there, possibly fewer than n. Data already received is
// delivered even past the deadline, which only limits waiting. n must be above 0, because recv
// also returns 0 for an empty buffer and that is taken as the end.
core::Result<size_t> Conn::Read(const core::Context& ctx, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return ErrEOF();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return OpError("read", remote_, ErrnoError(errno));
    if (auto err = Wait(ctx, POLLIN, "read")) return err;
  }
}

// Sends everything or fails: if 4 of 10 bytes are taken, the loop goes on with the other 6. After
// an error part of the data may already be sent. MSG_NOSIGNAL turns a closed peer into an error
// instead of a SIGPIPE that would end the process.
core::Error Conn::Write(const core::Context& ctx, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (put > 0) {
      data.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return OpError("write", remote_, ErrnoError(errno));
    if (auto err = Wait(ctx, POLLOUT, "write")) return err;
  }
  return core::Error();
}

core::Result<std::unique_ptr<Conn>> DefaultDial(const core::Context& ctx, const std::string& network,
                                                const std::string& address) {
  if (network != "tcp") return OpError("dial", address, core::Error::New("unknown network " + network));
  auto hp = addrpolicy::SplitHostPort(address);
  if (!hp.ok()) return OpError("dial", address, hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string host = hp->host.empty() ? "localhost" : hp->host;
  if (int rc = ::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res); rc != 0) {
    return OpError("dial", address, core::Error::New("lookup " + host + ": " + ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(res, ::freeaddrinfo);
  core::Error first;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // The Conn owns the socket from the start, so a failed attempt closes it when the loop moves
    // on.
    auto conn = std::make_unique<Conn>(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol),
                                       address);
    core::Error err;
    if (conn->fd() < 0) {
      err = ErrnoError(errno);
    } else if (::connect(conn->fd(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      err = core::Wrap("connect", ErrnoError(errno));
    } else if (auto werr = PollUntil(conn->fd(), POLLOUT, std::nullopt, ctx)) {
      // A deadline ends a connection attempt as a timeout, as a connection's own deadline would.
      err = core::Is(werr, core::ErrDeadlineExceeded()) ? core::WrapMessage("i/o timeout", werr) : werr;
    } else {
      // A failed connect makes the socket writable too, so only SO_ERROR tells whether the
      // connection stands.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(conn->fd(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr == 0) return conn;
      err = core::Wrap("connect", ErrnoError(soerr));
    }
    // The first failure is the one reported, however many addresses are tried after it.
    if (!first) first = err;
    if (ctx.Done()) break;
  }
  return OpError("dial", address, first ? first : core::Error::New("no addresses"));
}

}  // namespace varnel::managerlink
