// e2e-tcp: a tiny TCP peer for lab tests, run inside a Comb.
//   e2e-tcp listen HOST:PORT             answers every connection with "hello from <host name>\n"
//   e2e-tcp connect HOST:PORT TIMEOUT_MS prints the answer; exit 1 with the reason when it fails
// Names resolve as every program of the Comb resolves them (its /etc/hosts).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Returning 1 lets a caller write `return Fail(...)`, and main passes that on as the exit status.
int Fail(const std::string& msg) {
  std::fprintf(stderr, "e2e-tcp: %s\n", msg.c_str());
  return 1;
}

bool Resolve(const std::string& hostport, addrinfo** out, std::string* err) {
  // The last colon splits the text, so "a:b:80" would give host "a:b" and port "80". Without a
  // colon nothing is looked up and out stays as the caller set it.
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) {
    *err = "want HOST:PORT, got " + hostport;
    return false;
  }
  addrinfo hints{};
  // IPv4 only. On success the caller owns the list in out and must release it with freeaddrinfo;
  // both callers use just its first entry.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  int rc = ::getaddrinfo(hostport.substr(0, colon).c_str(), hostport.substr(colon + 1).c_str(), &hints, out);
  if (rc != 0) {
    *err = "resolving " + hostport + ": " + ::gai_strerror(rc);
    return false;
  }
  return true;
}

int Listen(const std::string& hostport) {
  addrinfo* ai = nullptr;
  std::string err;
  if (!Resolve(hostport, &ai, &err)) return Fail(err);
  int s = ::socket(ai->ai_family, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool bound = ::bind(s, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(s, 16) == 0;
  // Saved at once, because freeaddrinfo and the building of the message may change errno.
  const int errnum = errno;
  ::freeaddrinfo(ai);
  if (!bound) return Fail("listening on " + hostport + ": " + std::strerror(errnum));
  // Zeroed, and gethostname is offered one byte less, so the name ends in a null byte even when it
  // is cut short.
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  std::string hello = std::string("hello from ") + host + "\n";
  std::printf("listening on %s\n", hostport.c_str());
  // Stdout is fully buffered when it goes to a pipe or file, and the loop below never returns, so
  // a reader waiting for this line would not see it without the flush.
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    (void)!::write(c, hello.data(), hello.size());
    ::close(c);
  }
}

int Connect(const std::string& hostport, int timeout_ms) {
  addrinfo* ai = nullptr;
  std::string err;
  if (!Resolve(hostport, &ai, &err)) return Fail(err);
  // Non-blocking, so connect returns at once with EINPROGRESS and the poll below can bound the
  // wait.
  int s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const bool started = ::connect(s, ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS;
  const int errnum = errno;
  ::freeaddrinfo(ai);
  if (!started) return Fail("connecting to " + hostport + ": " + std::strerror(errnum));
  pollfd p{s, POLLOUT, 0};
  // A refused connection also wakes this poll, so a result of 1 means only that the attempt has
  // ended; SO_ERROR then says how.
  if (::poll(&p, 1, timeout_ms) != 1) return Fail("connecting to " + hostport + ": timed out");
  int so = 0;
  socklen_t len = sizeof so;
  ::getsockopt(s, SOL_SOCKET, SO_ERROR, &so, &len);
  if (so != 0) return Fail("connecting to " + hostport + ": " + std::strerror(so));
  p = {s, POLLIN, 0};
  // The timeout starts afresh here: with 500, a run may take about 1000 ms before it gives up.
  if (::poll(&p, 1, timeout_ms) != 1) return Fail("reading from " + hostport + ": timed out");
  char buf[256];
  ssize_t n = ::read(s, buf, sizeof buf);
  if (n <= 0) return Fail("reading from " + hostport + ": connection closed");
  std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "listen") return Listen(argv[2]);
  // atoi turns text that is no number into 0, which makes poll return without waiting; a negative
  // number makes it wait without limit.
  if (argc == 4 && std::string(argv[1]) == "connect") return Connect(argv[2], std::atoi(argv[3]));
  return Fail("usage: e2e-tcp listen HOST:PORT | e2e-tcp connect HOST:PORT TIMEOUT_MS");
}
