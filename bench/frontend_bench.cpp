// Requests per second of the front end over real HTTP: a static file and a shell page (one Status
// call to a fake keeperd per page), with 1 and 64 keep-alive clients; prints the ratio of page to
// static-file throughput at each load.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "bench/bench_common.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httpserver.h"
#include "internal/managerrpc/client.h"
#include "tests/e2e/fake_keeperd.h"

namespace {

using namespace varnel;

// One keep-alive connection that sends a GET and reads the answer whole.
class conn {
 public:
  // A failed connect leaves fd_ at -1, so each later get fails at its send and returns false.
  explicit conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without TCP_NODELAY a small request could be held back until earlier data is acknowledged,
    // and the wait would count as server time.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd_ = -1;
  }
  ~conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends one request, then alternates between parsing buf_ and receiving more until the whole
  // answer is there. The connection carries one request at a time.
  bool get(const std::string& path) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the benchmark.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return false;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = buf_.find("Content-Length: ");
        // A match past the blank line lies in the body, not the headers, so it does not count as a
        // length.
        if (cl == std::string::npos || cl > end) return false;
        size_t n = std::stoul(buf_.substr(cl + 16));
        // With the blank line at offset 100 and a length of 50, the answer is complete at 154
        // bytes: 100 of headers, 4 for the separator, 50 of body.
        if (buf_.size() >= end + 4 + n) {
          // The status code starts at offset 9, just after "HTTP/1.1 ". Any 2xx passes, and so
          // does 501.
          bool ok = buf_.compare(9, 1, "2") == 0 || buf_.compare(9, 3, "501") == 0;
          // Drops just this answer, so the next get starts parsing at its own status line.
          buf_.erase(0, end + 4 + n);
          return ok;
        }
      }
      char tmp[65536];
      ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      if (got <= 0) return false;
      buf_.append(tmp, size_t(got));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  auto fake = e2e::FakeKeeperd::Start();
  if (!fake.ok()) return std::fprintf(stderr, "%s\n", fake.error().message().c_str()), 1;
  (*fake)->Answer("Status", "manager_node_id: \"comb-a\" raft_reachable: true raft_is_leader: true "
                            "raft_leader_id: \"comb-a\" known_node_ids: \"comb-a\" known_node_ids: \"comb-b\"");
  frontend::Deps deps;
  deps.client = managerrpc::NewManagerServiceClient(
      {grpc::CreateChannel((*fake)->Address(), grpc::InsecureChannelCredentials()), {}});
  auto fe = frontend::Server::NewServer(std::move(deps));
  if (!fe.ok()) return std::fprintf(stderr, "%s\n", fe.error().message().c_str()), 1;
  auto http = httpserver::Server::Listen("127.0.0.1:0", {});
  if (!http.ok()) return std::fprintf(stderr, "%s\n", http.error().message().c_str()), 1;
  (*http)->Start((*fe)->AsHandler(), (*fe)->RunsInline());
  std::string addr = (*http)->Addr();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));

  std::vector<bench::Figures> rows;
  // Keyed by client count; first is the static file's rate, second the shell page's.
  std::map<int, std::pair<double, double>> rates;
  for (int clients : {1, 64}) {
    for (const char* path : {"/static/htmx.min.js", "/vms"}) {
      // Fresh connections for each case, one per client index t, so no two clients share a socket
      // or a buf_.
      std::vector<std::unique_ptr<conn>> conns;
      for (int i = 0; i < clients; ++i) conns.push_back(std::make_unique<conn>(port));
      auto f = bench::Measure(std::string(path), clients, std::chrono::seconds(seconds),
                              [&](int t, long) { return conns[size_t(t)]->get(path); });
      rows.push_back(f);
      (std::string(path) == "/vms" ? rates[clients].second : rates[clients].first) = f.per_second;
    }
  }
  bench::Print(rows, "requests/s");
  for (const auto& [clients, r] : rates)
    std::printf("clients %d: shell page / static file = %.3f\n", clients, r.first > 0 ? r.second / r.first : 0);
  (void)(*http)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return 0;
}
