/*
 * Opens TCP connections under a context: the name is resolved, then its addresses are tried in
 * turn on non-blocking sockets until one connects, with one time limit shared by all the tries.
 * TCPDial uses TCPConnect as a reachability check and closes the descriptor at once.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/text.h"
#include "internal/restartplan/quorum.h"

namespace varnel::restartplan {

namespace {

// Waits for a non-blocking connect to finish, in slices so that a cancelled context ends the wait
// as promptly as its deadline does. Returns the connect's errno (0: connected).
int AwaitConnect(const core::Context& ctx, int fd, std::chrono::steady_clock::time_point until) {
  using namespace std::chrono;
  for (;;) {
    auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
    // Whole milliseconds are compared, so less than 1 ms left counts as expired. A cancelled
    // context is reported as the same ETIMEDOUT.
    if (left <= 0 || ctx.Done()) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (n < 0 && errno != EINTR) return errno;
    if (n <= 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says that the connect has ended; SO_ERROR says whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return err;
  }
}

}  // namespace

core::Result<int> TCPConnect(const core::Context& ctx, const std::string& address) {
  if (core::Error done = ctx.Err()) return core::Wrap("dial tcp " + address, done);
  auto hp = addrpolicy::SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res); rc != 0) {
    return core::Error::New("dial tcp " + address + ": " + ::gai_strerror(rc));
  }
  // Fixed once before the loop, so a later address gets what the earlier ones left over: 2 s if
  // the first used 3 of the default 5.
  const auto until = std::chrono::steady_clock::now() + ctx.Remaining().value_or(std::chrono::seconds(5));
  core::Error last = core::Error::New("dial tcp " + address + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) err = AwaitConnect(ctx, fd, until);
    // The connected socket goes back to blocking mode, and the caller must close it.
    if (err == 0) {
      ::freeaddrinfo(res);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
    last = core::Error::WithErrno(err, "dial tcp " + address + ": connect: " + core::ErrnoText(err));
  }
  ::freeaddrinfo(res);
  return last;
}

core::Error TCPDial(const core::Context& ctx, const std::string& address) {
  auto fd = TCPConnect(ctx, address);
  if (!fd.ok()) return fd.error();
  ::close(*fd);
  return core::Error();
}

}  // namespace varnel::restartplan
