// The "/api/" proxy's streaming: an upload and a download of 1 GiB each through the front end's
// proxy to a stand-in ferryd, beside the same transfers straight to the stand-in, with the
// process's peak resident set after 64 MiB and after 1 GiB each way (flat when nothing is held).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/frontend/apiproxy.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httpserver.h"

namespace {

using namespace varnel;
using Clock = std::chrono::steady_clock;

constexpr size_t kPiece = 1 << 20;

// VmHWM is the peak resident set since the process began and does not fall when memory is freed,
// so readings must be taken in order of transfer size. Gives -1 when the line is not found.
long PeakRSSKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // Skips the six characters of "VmHWM:"; stol passes over the blanks and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int Dial(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

// Sends the request with `upload` body bytes, reads the answer to the connection's end, and
// gives the body bytes received.
size_t Exchange(const std::string& addr, const std::string& method, const std::string& path, size_t upload) {
  int fd = Dial(addr);
  if (fd < 0) return 0;
  // "Connection: close" is needed because the read loop does not parse a length: the end of the
  // connection is what ends the answer.
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer k\r\nConnection: close\r\n";
  head += "Content-Length: " + std::to_string(upload) + "\r\n\r\n";
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string piece(kPiece, 'u');
  // The whole body is sent before the first read, which works because Upstream also reads the body
  // to its end before it answers.
  for (size_t sent = 0; sent < upload;) {
    size_t n = std::min(kPiece, upload - sent);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a fatal signal. A partial
    // send needs no offset into piece, as its bytes are all alike.
    ssize_t w = ::send(fd, piece.data(), n, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  size_t total = 0;
  bool inBody = false;
  std::string headBuf;
  std::string buf(kPiece, '\0');
  for (;;) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    // An orderly end and an error both stop the loop, so a broken transfer shows up as a short
    // count.
    if (r <= 0) break;
    if (inBody) {
      total += static_cast<size_t>(r);
      continue;
    }
    headBuf.append(buf.data(), static_cast<size_t>(r));
    auto end = headBuf.find("\r\n\r\n");
    if (end != std::string::npos) {
      inBody = true;
      // Body bytes that came with the end of the head count too: 100 bytes with the blank line
      // found at 80 leave 100 - 80 - 4 = 16.
      total += headBuf.size() - end - 4;
      headBuf.clear();
    }
  }
  ::close(fd);
  return total;
}

// ferryd's stand-in: POST sinks the body, GET answers with the size the query asks for.
void Upstream(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string buf(kPiece, '\0');
  size_t got = 0;
  for (;;) {
    auto n = r.ReadBody(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  // A POST is answered with two bytes, which run expects as proof of a finished upload; a GET must
  // carry a decimal byte count in its query.
  size_t answer = r.Method() == "GET" ? std::stoull(r.Query().Get("bytes")) : 2;
  w.Header().Set("Content-Length", std::to_string(answer));
  w.WriteHeader(200);
  std::string piece(kPiece, 'd');
  for (size_t sent = 0; sent < answer;) {
    size_t n = std::min(kPiece, answer - sent);
    // A write error converts to true and ends the answer early.
    if (w.Write(std::string_view(piece.data(), n))) break;
    sent += n;
  }
  (void)got;
}

double MBps(size_t bytes, Clock::duration d) {
  // Counts in units of 1,000,000 bytes, so 1 GiB in one second reads as 1074 MB/s.
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  // Port 0 lets the system choose a free port, which Addr() then gives to the proxy and the
  // client.
  auto ferryd = httpserver::Server::Listen("127.0.0.1:0", {});
  if (!ferryd.ok()) return 1;
  (*ferryd)->Start(Upstream);
  frontend::ferrydUpstream up;
  up.address = (*ferryd)->Addr();
  auto proxy = frontend::newAPIProxy(up);
  auto server = frontend::Server::NewServer(frontend::Deps{});
  if (!proxy.ok() || !server.ok()) return 1;
  (*server)->SetAPIProxy(*proxy);
  auto front = httpserver::Server::Listen("127.0.0.1:0", {});
  if (!front.ok()) return 1;
  (*front)->Start((*server)->AsHandler());

  // Times one upload and one download of the same size. The upload time runs until its answer has
  // been read, so it includes the time the receiver takes to drain the body.
  auto run = [&](const std::string& addr, const std::string& prefix, size_t bytes, double* upMB, double* downMB) {
    auto t0 = Clock::now();
    size_t a = Exchange(addr, "POST", prefix + "/v1/isos", bytes);
    auto t1 = Clock::now();
    size_t b = Exchange(addr, "GET", prefix + "/v1/status?bytes=" + std::to_string(bytes), 0);
    auto t2 = Clock::now();
    // A wrong count is printed but does not stop the run, and the rates are still worked out from
    // the requested size.
    if (a != 2 || b != bytes) std::printf("short transfer: answer %zu, download %zu of %zu\n", a, b, bytes);
    *upMB = MBps(bytes, t1 - t0);
    *downMB = MBps(bytes, t2 - t1);
  };
  double u, d, pu, pd;
  // The rates of the two 64 MiB runs are overwritten by the 1 GiB runs below; these runs serve the
  // first memory reading.
  run((*ferryd)->Addr(), "", 64 << 20, &u, &d);
  run((*front)->Addr(), "/api", 64 << 20, &pu, &pd);
  // Has to be read before the larger transfers, since the peak can only grow.
  long rssSmall = PeakRSSKiB();
  run((*ferryd)->Addr(), "", size_t(1) << 30, &u, &d);
  run((*front)->Addr(), "/api", size_t(1) << 30, &pu, &pd);
  long rssLarge = PeakRSSKiB();
  std::printf("upload 1 GiB: direct %.0f MB/s, through the proxy %.0f MB/s (%.2f of direct)\n", u, pu, pu / u);
  std::printf("download 1 GiB: direct %.0f MB/s, through the proxy %.0f MB/s (%.2f of direct)\n", d, pd, pd / d);
  std::printf("peak RSS after 64 MiB each way: %ld KiB, after 1 GiB each way: %ld KiB (ratio %.3f)\n", rssSmall,
              rssLarge, static_cast<double>(rssLarge) / static_cast<double>(rssSmall));
  (void)(*front)->Shutdown(Clock::now() + std::chrono::seconds(5));
  (void)(*ferryd)->Shutdown(Clock::now() + std::chrono::seconds(5));
  return 0;
}
