// The front end's HTTP serving beside Debian's nginx: the embedded htmx.min.js and the VMs page at
// 1 and 64 keep-alive clients, nginx serving the same bytes in the same run with the same load
// client (wrk), and the ratio of each; then the front end's threads and resident set while 1,000
// connections ask for a page whose keeperd answers after 1 s; a well-behaved client beside
// misbehaving ones (unfinished headers, stalled and trickled bodies, and 700 chunked bodies sent a
// few bytes every 5 s); and the resident set at rest, with 10,000 idle keep-alive connections
// and after they close, over plain HTTP and over TLS (two rounds).
//
// The fake keeperds and each front end run in processes of their own, so that the threads and
// memory counted are the front end's alone. Needs nginx, wrk and openssl on PATH
// (scripts/install-deps).
//
//   http_serving_bench [seconds per load, default 5]
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "bench/bench_common.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httpserver.h"
#include "internal/managerrpc/client.h"
#include "internal/tlscache/tlscache.h"
#include "tests/e2e/fake_keeperd.h"

namespace {

using namespace varnel;
using namespace std::chrono_literals;

constexpr char kStatic[] = "/static/htmx.min.js";
constexpr char kPage[] = "/vms";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "http_serving_bench: %s\n", why.c_str());
  std::exit(1);
}

// Runs fn in a child process that reports one line through a pipe and then lives until killed.
struct Child {
  pid_t pid = -1;
  std::string line;
};
Child Fork(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) Die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::close(p[0]);
    std::string out = fn() + "\n";
    (void)!::write(p[1], out.data(), out.size());
    ::close(p[1]);
    for (;;) ::pause();
  }
  ::close(p[1]);
  Child c{pid, ""};
  char ch;
  while (::read(p[0], &ch, 1) == 1 && ch != '\n') c.line += ch;
  ::close(p[0]);
  if (c.line.empty() || c.line.starts_with("error")) Die("child: " + c.line);
  return c;
}

// nginx's master takes its workers with it on SIGTERM; the others simply end.
void Kill(Child& c, int sig = SIGKILL) {
  if (c.pid <= 0) return;
  ::kill(c.pid, sig);
  ::waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

// Two fake keeperds in one process: "fast" answers at once, "slow" after 1 s.
Child FakeKeeperds() {
  return Fork([]() -> std::string {
    static std::unique_ptr<e2e::FakeKeeperd> fast, slow;
    for (auto* f : {&fast, &slow}) {
      auto started = e2e::FakeKeeperd::Start();
      if (!started.ok()) return "error " + started.error().message();
      *f = std::move(*started);
      (*f)->Answer("Status", "manager_node_id: \"comb-a\" raft_reachable: true raft_is_leader: true "
                             "raft_leader_id: \"comb-a\" known_node_ids: \"comb-a\"");
      (*f)->Answer("ListVMs", "");
    }
    slow->Delay(1000ms);
    return fast->Address() + " " + slow->Address();
  });
}

// A front end over the keeperd at address, serving as the program does (over TLS with the pair in
// tlsDir when given); the line is its port.
Child FrontEnd(const std::string& keeperd, const std::string& tlsDir = "") {
  return Fork([keeperd, tlsDir]() -> std::string {
    frontend::Deps deps;
    deps.client =
        managerrpc::NewManagerServiceClient({grpc::CreateChannel(keeperd, grpc::InsecureChannelCredentials()), {}});
    static std::unique_ptr<frontend::Server> fe;
    static std::unique_ptr<httpserver::Server> http;
    static std::unique_ptr<tlscache::Cache> certs;
    auto made = frontend::Server::NewServer(std::move(deps));
    if (!made.ok()) return "error " + made.error().message();
    fe = std::move(*made);
    httpserver::Options options{.headerTimeout = 10s, .idleTimeout = 120s};
    options.ownAnswerHeaders = frontend::Server::OwnAnswerHeaders();
    if (!tlsDir.empty()) {
      auto c = tlscache::Cache::New(tlsDir + "/cert.pem", tlsDir + "/key.pem");
      if (!c.ok()) return "error " + c.error().message();
      certs = std::move(*c);
      options.tls = certs.get();
    }
    auto listened = httpserver::Server::Listen("127.0.0.1:0", std::move(options));
    if (!listened.ok()) return "error " + listened.error().message();
    http = std::move(*listened);
    http->Start(fe->AsHandler(), fe->RunsInline());
    std::string addr = http->Addr();
    return addr.substr(addr.rfind(':') + 1);
  });
}

std::string Fetch(int port, const std::string& path) {
  int fd = bench::Dial(port);
  if (fd < 0) Die("dial");
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  bench::WriteAll(fd, req.data(), req.size());
  std::string answer = bench::ReadAnswer(fd);
  ::close(fd);
  size_t split = answer.find("\r\n\r\n");
  if (split == std::string::npos) Die("no answer for " + path);
  return answer.substr(split + 4);
}

// nginx with the same bytes at the same paths, as Debian configures it (one worker per core).
Child Nginx(const std::filesystem::path& dir, const std::string& staticBytes, const std::string& pageBytes, int port) {
  std::filesystem::create_directories(dir / "root/static");
  std::ofstream(dir / "root/static/htmx.min.js", std::ios::binary) << staticBytes;
  std::ofstream(dir / "root/vms", std::ios::binary) << pageBytes;
  // The workers run as nobody and must read the files.
  for (auto& p : std::filesystem::recursive_directory_iterator(dir))
    ::chmod(p.path().c_str(), p.is_directory() ? 0755 : 0644);
  ::chmod(dir.c_str(), 0755);
  std::ofstream(dir / "nginx.conf") << "worker_processes auto;\n"
                                       "daemon off;\n"
                                       "pid " << (dir / "nginx.pid").string() << ";\n"
                                       "error_log " << (dir / "error.log").string() << ";\n"
                                       "events { worker_connections 16384; }\n"
                                       "http {\n"
                                       "  access_log off;\n"
                                       "  sendfile on;\n"
                                       "  tcp_nopush on;\n"
                                       "  keepalive_timeout 120s;\n"
                                       "  keepalive_requests 100000000;\n"
                                       "  types { application/javascript js; }\n"
                                       "  default_type text/html;\n"
                                       "  server {\n"
                                       "    listen 127.0.0.1:" << port << ";\n"
                                       "    root " << (dir / "root").string() << ";\n"
                                       "  }\n"
                                       "}\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string conf = (dir / "nginx.conf").string();
    std::string prefix = dir.string() + "/";
    ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  Child c{pid, ""};
  if (!bench::WaitFor([&] {
        int fd = bench::Dial(port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      }, 30s))
    Die("nginx did not start (see " + (dir / "error.log").string() + ")");
  return c;
}

struct Load {
  double perSecond = 0;
  double p50 = 0;  // ms
  long errors = 0;
};

double Millis(const std::string& text) {
  double v = std::atof(text.c_str());
  if (text.ends_with("us")) return v / 1000;
  if (text.ends_with("ms")) return v;
  if (text.ends_with("s")) return v * 1000;
  return v;
}

// wrk's closed loop over keep-alive connections.
Load Wrk(int port, const std::string& path, int clients, int seconds) {
  int threads = std::min(clients, 4);
  std::string cmd = "wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(clients) + " -d" +
                    std::to_string(seconds) + "s http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) Die("wrk");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  if (::pclose(f) != 0) Die("wrk failed: " + out);
  Load l;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") l.perSecond = std::atof(second.c_str());
    if (first == "50%") l.p50 = Millis(second);
    if (first == "Non-2xx") {
      std::string count;
      words >> count >> count;
      l.errors += std::atol(count.c_str());
    }
    if (first == "Socket" && second == "errors:") l.errors += 1;
  }
  return l;
}

// "Threads" and "VmRSS" (KiB) of a process.
std::pair<long, long> ThreadsAndRSS(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long threads = 0, rss = 0;
  while (in >> key) {
    if (key == "Threads:") in >> threads;
    if (key == "VmRSS:") in >> rss;
    in.ignore(1 << 20, '\n');
  }
  return {threads, rss};
}

// The process's threads by name ("event_engine x15 ...").
std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, n] : names) out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(n);
  return out;
}

// n connections that each send one GET of path at once; every answer's status is read (the
// connection is then closed) while the server's threads are sampled. The peak thread count and the
// statuses by code; connections without an answer within the limit count under 0.
struct Burst {
  long peakThreads = 0;
  std::string peakNames;
  std::map<int, int> statuses;
  double seconds = 0;
};
Burst Flood(int port, const std::string& path, int n, pid_t server) {
  std::vector<int> fds;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    int fd = bench::Dial(port);
    if (fd < 0) Die("dial " + std::to_string(i));
    fds.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  for (int fd : fds) bench::WriteAll(fd, req.data(), req.size());
  std::vector<std::string> got(fds.size());
  std::vector<int> status(fds.size(), 0);
  Burst b;
  size_t open = fds.size();
  auto limit = start + 300s;
  while (open > 0 && std::chrono::steady_clock::now() < limit) {
    if (long now = ThreadsAndRSS(server).first; now > b.peakThreads) {
      b.peakThreads = now;
      b.peakNames = ThreadNames(server);
    }
    std::vector<pollfd> ps;
    std::vector<size_t> idx;
    for (size_t i = 0; i < fds.size(); ++i)
      if (status[i] == 0 && fds[i] >= 0) {
        ps.push_back({fds[i], POLLIN, 0});
        idx.push_back(i);
      }
    if (::poll(ps.data(), ps.size(), 20) < 0) break;
    for (size_t k = 0; k < ps.size(); ++k) {
      if (!(ps[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      size_t i = idx[k];
      char tmp[8192];
      ssize_t r = ::recv(fds[i], tmp, sizeof tmp, 0);
      if (r > 0) got[i].append(tmp, size_t(r));
      if (got[i].size() >= 12 && got[i].find("\r\n") != std::string::npos) {
        status[i] = std::atoi(got[i].c_str() + 9);
      } else if (r <= 0) {
        status[i] = -1;  // closed without an answer
      }
      if (status[i] != 0) {
        ::close(fds[i]);
        fds[i] = -1;
        --open;
      }
    }
  }
  b.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (size_t i = 0; i < fds.size(); ++i) {
    ++b.statuses[status[i]];
    if (fds[i] >= 0) ::close(fds[i]);
  }
  return b;
}

// n keep-alive connections that each fetch path once and then stay idle; the server's resident set
// (KiB) before and with them.
std::pair<long, long> Idle(int port, const std::string& path, int n, pid_t server, std::vector<int>& keep) {
  long before = ThreadsAndRSS(server).second;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    int fd = bench::Dial(port);
    if (fd < 0) Die("dial idle " + std::to_string(i));
    bench::WriteAll(fd, req.data(), req.size());
    if (bench::ReadAnswer(fd).find(" 200 ") == std::string::npos) Die("idle connection not answered 200");
    keep.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  return {before, ThreadsAndRSS(server).second};
}

// The resident set (KiB) once connections have closed: sampled until it has stopped falling for
// 2 s (freed memory goes back to the system a moment after a burst of closes), at most 15 s.
long SettledRSS(pid_t server) {
  long low = ThreadsAndRSS(server).second;
  auto lastDrop = std::chrono::steady_clock::now();
  for (auto end = lastDrop + 15s; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(250ms);
    long now = ThreadsAndRSS(server).second;
    if (now < low) {
      low = now;
      lastDrop = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastDrop >= 2s) {
      break;
    }
  }
  return low;
}

// A self-signed P-256 pair in dir (cert.pem, key.pem).
void MakePair(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench -keyout " +
                    (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) Die("openssl req failed");
}

// A TLS client connection kept open.
struct TLSConn {
  int fd = -1;
  SSL* ssl = nullptr;
};

// One answer over TLS, up to the end of its Content-Length body; "" when the connection failed.
std::string ReadAnswerTLS(SSL* ssl) {
  std::string got;
  char buf[16384];
  size_t want = std::string::npos;
  while (want == std::string::npos || got.size() < want) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return "";
    got.append(buf, size_t(n));
    size_t end = got.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      want = end + 4 + (cl == std::string::npos || cl > end ? 0 : std::stoul(got.substr(cl + 16)));
    }
  }
  return got;
}

// n TLS keep-alive connections (made by 8 threads) that each fetch path once and then stay idle.
std::vector<TLSConn> IdleTLS(int port, const std::string& path, int n, SSL_CTX* ctx) {
  std::vector<TLSConn> conns(static_cast<size_t>(n));
  std::atomic<int> next{0}, failed{0};
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<std::thread> makers;
  for (int t = 0; t < 8; ++t)
    makers.emplace_back([&] {
      for (int i; (i = next++) < n;) {
        TLSConn& c = conns[size_t(i)];
        c.fd = bench::Dial(port);
        if (c.fd < 0) {
          ++failed;
          continue;
        }
        c.ssl = SSL_new(ctx);
        SSL_set_fd(c.ssl, c.fd);
        if (SSL_connect(c.ssl) != 1 || SSL_write(c.ssl, req.data(), int(req.size())) != int(req.size()) ||
            ReadAnswerTLS(c.ssl).find(" 200 ") == std::string::npos)
          ++failed;
      }
    });
  for (auto& t : makers) t.join();
  if (failed > 0) Die(std::to_string(failed.load()) + " idle TLS connections not answered 200");
  return conns;
}

void CloseTLS(std::vector<TLSConn>& conns) {
  for (auto& c : conns) {
    if (c.ssl != nullptr) SSL_free(c.ssl);
    if (c.fd >= 0) ::close(c.fd);
  }
  conns.clear();
}

// Resident set (KiB) at rest, with n idle connections and after they close.
struct IdleMemory {
  long before = 0, with = 0, after = 0;
};

void PrintIdle(const char* what, int n, const IdleMemory& m) {
  std::printf("%d idle %s keep-alive connections: resident set %.1f MiB at rest, %.1f MiB with them (+%.1f MiB, "
              "%.1f KiB each), %.1f MiB after they closed (%+.1f MiB from rest)\n",
              n, what, m.before / 1024.0, m.with / 1024.0, (m.with - m.before) / 1024.0, double(m.with - m.before) / n,
              m.after / 1024.0, (m.after - m.before) / 1024.0);
}

// Chunked bodies that send "1\r\na\r\n" every 5 s, past the bound on long-lived work, while one
// client asks for the VMs page every 100 ms: the client's answers, and what the trickled bodies
// were answered (0: nothing within the run, -1: closed without an answer).
struct Trickled {
  int answered = 0, asked = 0;
  double p50 = 0, max = 0;
  std::map<int, int> statuses;
  double seconds = 0;
};
Trickled Trickle(int port, int bodies, std::chrono::seconds run) {
  std::vector<int> fds;
  std::string head = "POST /networks HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n";
  for (int i = 0; i < bodies; ++i) {
    int fd = bench::Dial(port);
    if (fd < 0) Die("dial trickled");
    bench::WriteAll(fd, head.data(), head.size());
    fds.push_back(fd);
  }
  std::vector<std::string> got(fds.size());
  std::vector<int> status(fds.size(), 0);
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::thread trickle([&] {
    while (!stop) {
      {
        std::lock_guard lock(mu);
        for (size_t i = 0; i < fds.size(); ++i) {
          if (status[i] == 0) (void)::send(fds[i], "1\r\na\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      // Answers as they come (the server closes each connection after it), until the next send is
      // due. Only connections not answered yet are watched: a closed one stays readable, and
      // counting polls instead of time would send again at once, a flood rather than a trickle.
      for (auto next = std::chrono::steady_clock::now() + 5s; !stop && std::chrono::steady_clock::now() < next;) {
        std::vector<pollfd> ps;
        std::vector<size_t> which;
        {
          std::lock_guard lock(mu);
          for (size_t i = 0; i < fds.size(); ++i) {
            if (status[i] != 0) continue;
            ps.push_back({fds[i], POLLIN, 0});
            which.push_back(i);
          }
        }
        if (ps.empty()) {
          std::this_thread::sleep_for(100ms);
          continue;
        }
        (void)::poll(ps.data(), ps.size(), 100);
        std::lock_guard lock(mu);
        for (size_t k = 0; k < ps.size(); ++k) {
          const size_t i = which[k];
          if (!(ps[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          char tmp[4096];
          ssize_t r = ::recv(fds[i], tmp, sizeof tmp, MSG_DONTWAIT);
          if (r > 0) got[i].append(tmp, size_t(r));
          if (got[i].size() >= 12) status[i] = std::atoi(got[i].c_str() + 9);
          else if (r <= 0) status[i] = -1;
        }
      }
    }
  });
  Trickled t;
  std::vector<double> times;
  int fd = bench::Dial(port);
  std::string req = std::string("GET ") + kPage + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < run) {
    auto t0 = std::chrono::steady_clock::now();
    bench::WriteAll(fd, req.data(), req.size());
    std::string answer = bench::ReadAnswer(fd);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ++t.asked;
    if (answer.starts_with("HTTP/1.1 200 ")) ++t.answered;
    std::this_thread::sleep_for(100ms);
  }
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  stop = true;
  trickle.join();
  std::sort(times.begin(), times.end());
  t.p50 = times[times.size() / 2];
  t.max = times.back();
  for (size_t i = 0; i < fds.size(); ++i) {
    ++t.statuses[status[i]];
    ::close(fds[i]);
  }
  return t;
}

// Clients that misbehave while one behaves: connections that never finish their header, login
// bodies that stop after a few bytes, and large bodies sent a byte at a time. The well-behaved
// client's page p50 (ms), whether all its requests were answered 200, and the server's peak threads.
struct Abuse {
  double p50 = 0;
  int answered = 0, asked = 0;
  long peakThreads = 0;
};
Abuse Misbehave(int port, pid_t server) {
  std::vector<int> halfHeaders, stalledLogins, tricklers;
  auto open = [&](std::vector<int>& into, int n, const std::string& first) {
    for (int i = 0; i < n; ++i) {
      int fd = bench::Dial(port);
      if (fd < 0) Die("dial misbehaving");
      bench::WriteAll(fd, first.data(), first.size());
      into.push_back(fd);
    }
  };
  open(halfHeaders, 2000, "GET /vms HTTP/1.1\r\nHost: bench\r\n");
  open(stalledLogins, 200, "POST /login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 60000\r\n\r\nusername=a&pass");
  open(tricklers, 100, "POST /login HTTP/1.1\r\nHost: bench\r\nContent-Length: 1000000\r\n\r\n");
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : tricklers) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(100ms);
    }
  });
  Abuse a;
  std::vector<double> times;
  int fd = bench::Dial(port);
  std::string req = std::string("GET ") + kPage + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (a.asked = 0; a.asked < 300; ++a.asked) {
    auto t0 = std::chrono::steady_clock::now();
    bench::WriteAll(fd, req.data(), req.size());
    std::string answer = bench::ReadAnswer(fd);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (answer.starts_with("HTTP/1.1 200 ")) ++a.answered;
    a.peakThreads = std::max(a.peakThreads, ThreadsAndRSS(server).first);
  }
  ::close(fd);
  stop = true;
  trickle.join();
  std::sort(times.begin(), times.end());
  a.p50 = times[times.size() / 2];
  for (auto* v : {&halfHeaders, &stalledLogins, &tricklers})
    for (int f : *v) ::close(f);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  // Every process here holds thousands of sockets.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max = std::max<rlim_t>(rl.rlim_max, 65536);
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  Child keeperds = FakeKeeperds();
  const std::string fastAddr = keeperds.line.substr(0, keeperds.line.find(' '));
  const std::string slowAddr = keeperds.line.substr(keeperds.line.find(' ') + 1);
  Child fast = FrontEnd(fastAddr);
  const int fePort = std::stoi(fast.line);

  const std::string staticBytes = Fetch(fePort, kStatic);
  const std::string pageBytes = Fetch(fePort, kPage);
  auto dir = std::filesystem::temp_directory_path() / ("http-serving-bench-" + std::to_string(::getpid()));
  std::string ngAddr = bench::FreeAddr();
  const int ngPort = std::stoi(ngAddr.substr(ngAddr.rfind(':') + 1));
  Child nginx = Nginx(dir, staticBytes, pageBytes, ngPort);

  std::printf("wrk, %d s per load; the front end's server: %u I/O threads (one per core), pool of %zu workers\n",
              seconds, std::max(1u, std::thread::hardware_concurrency()), httpserver::Options{}.maxWorkers);
  std::printf("%-22s %8s %14s %14s %8s %10s %10s\n", "path", "clients", "front end/s", "nginx/s", "ratio",
              "fe p50 ms", "ng p50 ms");
  for (int clients : {1, 64}) {
    for (const char* path : {kStatic, kPage}) {
      Load fe = Wrk(fePort, path, clients, seconds);
      Load ng = Wrk(ngPort, path, clients, seconds);
      std::printf("%-22s %8d %14.0f %14.0f %8.3f %10.3f %10.3f%s\n", path, clients, fe.perSecond, ng.perSecond,
                  ng.perSecond > 0 ? fe.perSecond / ng.perSecond : 0, fe.p50, ng.p50,
                  fe.errors + ng.errors > 0 ? "  (errors)" : "");
    }
  }
  Kill(nginx, SIGTERM);
  std::filesystem::remove_all(dir);

  Child slow = FrontEnd(slowAddr);
  const int slowPort = std::stoi(slow.line);
  (void)Fetch(slowPort, kPage);  // warm: its keeperd connection is up
  auto [idleThreads, idleRSS] = ThreadsAndRSS(slow.pid);
  Burst b = Flood(slowPort, kPage, 1000, slow.pid);
  const long bound = long(httpserver::Options{}.maxWorkers) + long(std::max(1u, std::thread::hardware_concurrency())) + 16;
  std::printf("\n1,000 connections asking for %s, keeperd answering after 1 s: threads %ld at rest, peak %ld "
              "(bound pool + I/O + 16 = %ld), all answered in %.1f s:",
              kPage, idleThreads, b.peakThreads, bound, b.seconds);
  for (auto [code, count] : b.statuses) std::printf(" %d x%d", code, count);
  std::printf("%s\n", b.statuses.count(0) || b.statuses.count(-1) ? "  (some unanswered)" : "");
  std::printf("  threads at the peak by name: %s\n", b.peakNames.c_str());
  (void)idleRSS;

  Abuse abuse = Misbehave(fePort, fast.pid);
  std::printf("beside 2,000 unfinished headers, 200 stalled login bodies and 100 bodies sent a byte at a time: "
              "%s answered 200 %d/%d times, p50 %.3f ms; peak threads %ld\n",
              kPage, abuse.answered, abuse.asked, abuse.p50, abuse.peakThreads);

  Trickled trickled = Trickle(fePort, 700, 40s);
  std::printf("beside 700 chunked bodies sent 6 bytes every 5 s: %s answered 200 %d/%d times in %.0f s, p50 %.3f ms, "
              "max %.3f ms; the trickled bodies were answered:",
              kPage, trickled.answered, trickled.asked, trickled.seconds, trickled.p50, trickled.max);
  for (auto [code, count] : trickled.statuses) std::printf(" %d x%d", code, count);
  std::printf("%s\n", trickled.statuses.count(0) ? "  (some still held at the end)" : "");

  const int idle = 10000;
  std::vector<int> keep;
  IdleMemory plain;
  std::tie(plain.before, plain.with) = Idle(fePort, kStatic, idle, fast.pid, keep);
  long idleThreads2 = ThreadsAndRSS(fast.pid).first;
  for (int fd : keep) ::close(fd);
  plain.after = SettledRSS(fast.pid);
  PrintIdle("plain", idle, plain);
  std::printf("  threads with them %ld\n", idleThreads2);

  auto pairDir = std::filesystem::temp_directory_path() / ("http-serving-bench-tls-" + std::to_string(::getpid()));
  MakePair(pairDir);
  Child secure = FrontEnd(fastAddr, pairDir.string());
  const int tlsPort = std::stoi(secure.line);
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  {
    std::vector<TLSConn> warm = IdleTLS(tlsPort, kStatic, 1, clientCtx);
    CloseTLS(warm);
  }
  for (int round = 1; round <= 2; ++round) {
    IdleMemory tls;
    std::this_thread::sleep_for(1s);
    tls.before = ThreadsAndRSS(secure.pid).second;
    std::vector<TLSConn> conns = IdleTLS(tlsPort, kStatic, idle, clientCtx);
    std::this_thread::sleep_for(1s);
    tls.with = ThreadsAndRSS(secure.pid).second;
    CloseTLS(conns);
    tls.after = SettledRSS(secure.pid);
    std::printf("round %d: ", round);
    PrintIdle("TLS", idle, tls);
  }
  SSL_CTX_free(clientCtx);
  Kill(secure);
  std::filesystem::remove_all(pairDir);

  Kill(slow);
  Kill(fast);
  Kill(keeperds);
  return 0;
}
