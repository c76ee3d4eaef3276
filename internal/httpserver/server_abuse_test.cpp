// What hostile clients send: each request ends at most its own connection, answered by the server
// itself where an answer can still be written, and the server goes on serving.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserver/httpserver.h"
#include "internal/httpserver/server_testing.h"

namespace varnel::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Start;

std::string ChunkedRequest(const std::string& target, const std::string& chunked) {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked;
}

const std::string kHidden = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";

// "/read" reads the whole body and answers its size; "/ignore" answers 413 without reading it;
// "/ws" upgrades to a WebSocket; "/throw" throws.
Handler Routes() {
  return [](ResponseWriter& w, Request& r) {
    if (r.Path() == "/read") {
      auto body = r.ReadAllBody();
      return WriteText(w, body.ok() ? 200 : 500, body.ok() ? "read " + std::to_string(body->size()) : "failed");
    }
    if (r.Path() == "/ignore") return WriteText(w, 413, "request body too large");
    if (r.Path() == "/ws") {
      (void)w.UpgradeWebSocket(r, {});
      return;
    }
    if (r.Path() == "/throw") throw std::runtime_error("handler fault");
    WriteText(w, 200, "page " + r.Path());
  };
}

Options Own(Options o = {}) {
  o.ownAnswerHeaders.Set("X-Frame-Options", "DENY");
  o.ownAnswerHeaders.Set("Cache-Control", "no-store");
  return o;
}

// Sends request on its own thread (the server may stop reading long before its end) and gives the
// first answer; the client must then be closed without a second one.
void ExpectAnsweredThenClosed(Server& s, const std::string& name, const std::string& request, int status,
                              bool serversOwn) {
  Client c(s.Addr());
  std::thread sender([&] { (void)c.Send(request); });
  auto a = c.Read();
  EXPECT_EQ(a.status, status) << name << "\n" << a.head << a.body;
  if (serversOwn) {
    EXPECT_NE(a.head.find("X-Frame-Options: DENY\r\n"), std::string::npos) << name << "\n" << a.head;
    EXPECT_NE(a.head.find("Cache-Control: no-store\r\n"), std::string::npos) << name << "\n" << a.head;
    EXPECT_NE(a.head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << name << "\n" << a.head;
  }
  EXPECT_TRUE(c.Closed()) << name;
  EXPECT_EQ(c.TakeBuffered(), "") << name << ": a second answer";
  sender.join();
  Client next(s.Addr());
  ASSERT_TRUE(next.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(next.Read().body, "page /next\n") << "after " << name;
}

TEST(ServerAbuse, HostileRequestsEndOnlyTheirOwnConnection) {
  // Nothing here waits on a timeout: a request that is not refused at once would hang the test.
  auto s = Start(Routes(), Own({.headerTimeout = 1h, .idleTimeout = 1h, .bodyTimeout = 1h}));
  const std::string big = std::string(8 << 20, 'e');
  struct Case {
    std::string name;
    std::string request;
    int status;
    bool serversOwn;  // the answer is the server's, not the handler's
  } cases[] = {
      // A trailer field past what the parser's message takes used to end the process.
      {"70,000-byte trailer field, body read", ChunkedRequest("/read", "0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n"),
       431, true},
      {"65,000-byte trailer field, body read", ChunkedRequest("/read", "0\r\nX-T: " + std::string(65000, 't') + "\r\n\r\n"),
       431, true},
      {"trailers past the header limit in many fields", [] {
         std::string t;
         for (int i = 0; i < 200; ++i) t += "X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
         return ChunkedRequest("/read", "1\r\na\r\n0\r\n" + t + "\r\n");
       }(), 431, true},
      // A body its handler ignored is drained: the same trailer ends the connection after the answer.
      {"70,000-byte trailer field, body ignored", "GET /ignore HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n", 413, false},
      {"8 MiB of chunk extension", ChunkedRequest("/read", "3;x=" + big), 400, true},
      {"8 MiB of trailers", ChunkedRequest("/read", "1\r\na\r\n0\r\nX-T: " + big), 431, true},
      {"a chunk size past 64 bits", ChunkedRequest("/read", "1ffffffffffffffff\r\n"), 400, true},
      {"a chunk size that is not hex", ChunkedRequest("/read", "zz\r\nhello\r\n0\r\n\r\n"), 400, true},
      {"chunk data longer than its size", ChunkedRequest("/read", "2\r\nhello\r\n0\r\n\r\n"), 400, true},
      // Read as no body, these let their body pass for a second request.
      {"Transfer-Encoding identity", "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + kHidden, 400,
       true},
      {"Transfer-Encoding chunked, identity",
       "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + kHidden, 400, true},
      {"Transfer-Encoding xchunked", "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + kHidden, 400,
       true},
      {"Transfer-Encoding identity with a Content-Length",
       "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: " +
           std::to_string(kHidden.size()) + "\r\n\r\n" + kHidden,
       400, true},
      {"Transfer-Encoding chunked and Content-Length",
       "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, true},
      {"Transfer-Encoding gzip, chunked", "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
       kHidden, 501, true},
      // A declared body far past the drain budget is not waited for once the handler has answered.
      {"a body of 10^12 bytes declared and ignored",
       "POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n" + std::string(1000, 'b'), 413, false},
      {"a WebSocket key that is not 16 bytes",
       "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: abc\r\nConnection: close\r\n\r\n",
       400, false},
      {"a handler that throws", "GET /throw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 500, true},
      {"a header past the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 << 10, 'b') + "\r\n\r\n", 431,
       true},
      {"a request line that does not parse", "GARBAGE\r\n\r\n", 400, true},
  };
  for (const auto& c : cases) ExpectAnsweredThenClosed(*s, c.name, c.request, c.status, c.serversOwn);
}

// The last chunk's line alone in the first read, its trailer section later: the parser has asked
// for more after "0\r\n" and must not be handed those bytes again before more have come (it
// asserted on them, ending the process).
TEST(ServerAbuse, ATrailerSectionThatComesLaterIsReadOrRefused) {
  auto s = Start(Routes(), Own({.headerTimeout = 1h, .idleTimeout = 1h, .bodyTimeout = 1h}));
  struct Case {
    std::string name, trailer;
    int status;
  } cases[] = {
      {"a trailer within the limit", "X-T: t\r\n\r\n", 200},
      {"trailers past the limit", [] {
         std::string t;
         for (int i = 0; i < 64; ++i) t += "X-A: " + std::string(1000, 'a') + "\r\n";
         return t;
       }(), 431},
  };
  for (const auto& c : cases) {
    Client client(s->Addr());
    ASSERT_TRUE(client.Send(ChunkedRequest("/read", "0\r\n")));
    std::this_thread::sleep_for(200ms);  // lets the server read the first part alone
    std::thread sender([&] { (void)client.Send(c.trailer); });
    EXPECT_EQ(client.Read().status, c.status) << c.name;
    sender.join();
    Client next(s->Addr());
    ASSERT_TRUE(next.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(next.Read().body, "page /next\n") << "after " << c.name;
  }
}

TEST(ServerAbuse, ChunkExtensionsAndTrailersWithinTheirBoundsAreRead) {
  auto s = Start(Routes());
  Client c(s->Addr());
  const std::string ext = ";" + std::string(4000, 'x');
  ASSERT_TRUE(c.Send(ChunkedRequest("/read", "5" + ext + "\r\nhello\r\n0\r\nX-T: " + std::string(15 << 10, 't') +
                                                 "\r\n\r\n")));
  EXPECT_EQ(c.Read().body, "read 5\n");
  ASSERT_TRUE(c.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "page /after\n");
}

// Bodies trickled a few bytes a second, more than the bound on long-lived work: those past it are
// refused 503 at once, the others 408 once their pace is judged, and a well-behaved client beside
// them is answered every time.
TEST(ServerAbuse, TrickledBodiesAreRefusedAndStarveNoOne) {
  const int streams = 6, tricklers = 20;
  auto s = Start(Routes(), {.maxWorkers = 4, .maxQueued = 64, .maxStreams = streams, .bodyTimeout = 1s});
  std::vector<std::unique_ptr<Client>> trickled;
  for (int i = 0; i < tricklers; ++i) {
    trickled.push_back(std::make_unique<Client>(s->Addr()));
    ASSERT_TRUE(trickled.back()->Send(ChunkedRequest("/read", "1\r\na\r\n")));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& c : trickled) (void)::send(c->fd(), "1\r\na\r\n", 6, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(200ms);
    }
  });
  Client good(s->Addr());
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(good.Send("GET /page HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = good.Read();
    EXPECT_EQ(a.status, 200) << i;
    std::this_thread::sleep_for(50ms);
  }
  std::map<int, int> statuses;
  for (auto& c : trickled) ++statuses[c->Read().status];
  stop = true;
  trickle.join();
  EXPECT_EQ(statuses[408] + statuses[503], tricklers) << "408 x" << statuses[408] << ", 503 x" << statuses[503];
  EXPECT_GE(statuses[503], tricklers - streams);
  EXPECT_GE(statuses[408], 1);
}

// ---- fuzzing the request reader

// One answer taken from the front of what a connection received, held to HTTP/1.1's form: a
// status line, fields, and a body framed by Content-Length or chunks. False when what is there is
// not (or not yet) a whole answer.
bool TakeAnswer(std::string& in, int& status, std::string& body) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = in.substr(0, end + 2);
  if (!head.starts_with("HTTP/1.1 ") || head.size() < 14 || !std::isdigit(head[9]) || !std::isdigit(head[10]) ||
      !std::isdigit(head[11]) || head[12] != ' ')
    return false;
  status = std::stoi(head.substr(9, 3));
  long length = -1;
  bool chunked = false;
  for (size_t at = head.find("\r\n") + 2; at < head.size();) {
    size_t eol = head.find("\r\n", at);
    std::string line = head.substr(at, eol - at);
    size_t colon = line.find(": ");
    if (colon == std::string::npos || colon == 0) return false;
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "content-length") length = std::stol(line.substr(colon + 2));
    if (name == "transfer-encoding") chunked = line.substr(colon + 2) == "chunked";
    at = eol + 2;
  }
  std::string rest = in.substr(end + 4);
  if (status / 100 == 1) {
    in = rest;
    return TakeAnswer(in, status, body);
  }
  body.clear();
  if (chunked) {
    for (;;) {
      size_t eol = rest.find("\r\n");
      if (eol == std::string::npos) return false;
      size_t n = std::stoul(rest.substr(0, eol), nullptr, 16);
      if (rest.size() < eol + 2 + n + 2) return false;
      body += rest.substr(eol + 2, n);
      rest.erase(0, eol + 2 + n + 2);
      if (n == 0) break;
    }
  } else {
    if (length < 0 || rest.size() < size_t(length)) return false;
    body = rest.substr(0, size_t(length));
    rest.erase(0, size_t(length));
  }
  in = rest;
  return true;
}

// Requests made of random framing: request lines, header lines (lengths, codings, folds, bytes of
// every kind), bodies by length or in chunks with extensions and trailers, cut short or followed
// by another request.
class RequestMaker {
 public:
  explicit RequestMaker(uint64_t seed) : rng_(seed) {}

  std::string Make() {
    std::string out = RequestLine();
    int body = Pick(4);  // 0 none, 1 by length, 2 chunked, 3 both
    std::string chunks = Chunks();
    std::string fixed = Bytes(Pick(3) == 0 ? Pick(70000) : Pick(300));
    for (int i = Pick(6); i > 0; --i) out += HeaderLine();
    if (body == 1 || body == 3) out += "Content-Length: " + Length(fixed.size()) + "\r\n";
    if (body == 2 || body == 3) out += "Transfer-Encoding: " + Coding() + "\r\n";
    if (Pick(8) == 0) out += "Expect: 100-continue\r\n";
    if (Pick(8) == 0) out += "Connection: close\r\n";
    out += Pick(20) == 0 ? "\n" : "\r\n";
    if (body == 1) out += fixed;
    if (body >= 2) out += chunks;
    if (Pick(6) == 0) out = out.substr(0, Pick(out.size() + 1));  // cut short
    if (Pick(4) == 0) out += "GET /fuzz/next HTTP/1.1\r\nHost: x\r\n\r\n";
    return out;
  }

 private:
  size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <class T>
  const T& One(const std::vector<T>& v) { return v[Pick(v.size())]; }

  std::string Bytes(size_t n) {
    std::string s(n, 'a');
    for (auto& c : s) c = Pick(4) == 0 ? static_cast<char>(Pick(256)) : static_cast<char>('a' + Pick(26));
    return s;
  }

  std::string RequestLine() {
    static const std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS", "G\x01T", ""};
    static const std::vector<std::string> targets = {"/fuzz", "/fuzz?a=b&c=%41", "/fuzz/%zz", "*", "http://h/fuzz", "",
                                                     "/fu\x7fzz"};
    static const std::vector<std::string> versions = {"HTTP/1.1", "HTTP/1.1", "HTTP/1.0", "HTTP/2.0", "HTTP/1.x", ""};
    std::string target = Pick(30) == 0 ? "/" + std::string(Pick(20000), 'p') : One(targets);
    return One(methods) + " " + target + " " + One(versions) + "\r\n";
  }

  std::string HeaderLine() {
    switch (Pick(7)) {
      case 0:
        return "Host: x\r\n";
      case 1:
        return "X-" + std::to_string(Pick(100)) + ": " + Bytes(Pick(2) == 0 ? Pick(100) : Pick(20000)) + "\r\n";
      case 2:
        return " folded continuation\r\n";
      case 3:
        return "Content-Length: " + One(std::vector<std::string>{"-1", "1, 2", "99999999999999999999999", "0", "abc"}) +
               "\r\n";
      case 4:
        return "Transfer-Encoding: " + Coding() + "\r\n";
      case 5:
        return Bytes(Pick(40)) + "\r\n";
      default:
        return "Connection: " + One(std::vector<std::string>{"keep-alive", "close", "upgrade", ",,"}) + "\r\n";
    }
  }

  std::string Length(size_t actual) {
    switch (Pick(4)) {
      case 0:
        return std::to_string(actual + Pick(100));
      case 1:
        return std::to_string(actual > 0 ? actual - Pick(actual) : 0);
      default:
        return std::to_string(actual);
    }
  }

  std::string Coding() {
    static const std::vector<std::string> names = {"chunked", "chunked", "chunked", "identity", "gzip", "xchunked",
                                                   "Chunked", "chunked;a=b", ""};
    std::string out = One(names);
    for (int i = Pick(3); i > 0 && Pick(3) == 0; --i) out += ", " + One(names);
    return out;
  }

  std::string Chunks() {
    std::string out;
    for (int i = Pick(5); i > 0; --i) {
      std::string data = Bytes(Pick(2) == 0 ? Pick(20) : Pick(9000));
      char size[32];
      std::snprintf(size, sizeof size, "%zx", Pick(10) == 0 ? data.size() + Pick(5) : data.size());
      out += Pick(30) == 0 ? std::string("g") : std::string(size);
      out += Extensions();
      out += "\r\n" + data + (Pick(20) == 0 ? "xx" : "\r\n");
    }
    out += std::string(1 + Pick(3), '0') + Extensions() + "\r\n";
    for (int i = Pick(4); i > 0; --i)
      out += "X-T" + std::to_string(i) + ": " + Bytes(Pick(3) == 0 ? Pick(20000) : Pick(50)) + "\r\n";
    return out + "\r\n";
  }

  std::string Extensions() {
    std::string out;
    for (int i = Pick(3); i > 0; --i) {
      out += ";e" + std::to_string(i);
      if (Pick(2) == 0) out += "=" + std::string(Pick(4) == 0 ? Pick(6000) : Pick(10), 'v');
      if (Pick(6) == 0) out += "=\"quoted \\\" value\"";
    }
    return out;
  }

  std::mt19937_64 rng_;
};

// Everything a client receives until the server closes the connection (or 30 s pass).
std::string ReceiveAll(int fd) {
  std::string got;
  char buf[65536];
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// Random framing for a few seconds (VARNEL_FUZZ_SECONDS for longer, VARNEL_FUZZ_SEED to replay):
// the server never fails, and every answer is a well-formed 4xx or 5xx or the route's own.
TEST(ServerAbuse, RandomFramingGetsWellFormedAnswersOnly) {
  const char* secondsEnv = std::getenv("VARNEL_FUZZ_SECONDS");
  const char* seedEnv = std::getenv("VARNEL_FUZZ_SEED");
  const auto seconds = std::chrono::seconds(secondsEnv != nullptr ? std::atoi(secondsEnv) : 3);
  const uint64_t seed = seedEnv != nullptr ? std::strtoull(seedEnv, nullptr, 10) : 20240611;
  SCOPED_TRACE("VARNEL_FUZZ_SEED=" + std::to_string(seed));
  auto s = Start(
      [](ResponseWriter& w, Request& r) {
        r.LimitBody(1 << 20);
        auto body = r.ReadAllBody();
        if (!body.ok()) return WriteText(w, 400, body.error().message());
        WriteText(w, 200, "route " + std::to_string(body->size()));
      },
      Own({.headerTimeout = 2s, .idleTimeout = 2s, .bodyTimeout = 2s}));
  RequestMaker maker(seed);
  std::mt19937_64 cuts(seed);
  int requests = 0, answers = 0;
  for (auto end = std::chrono::steady_clock::now() + seconds; std::chrono::steady_clock::now() < end; ++requests) {
    std::string request = maker.Make();
    Client c(s->Addr());
    ASSERT_GE(c.fd(), 0) << "the server no longer accepts, after " << requests << " requests";
    // Half the requests come in pieces, so that the server meets a message cut at any place.
    std::vector<size_t> at;
    if (cuts() % 2 == 0 && !request.empty()) {
      for (int i = 0; i < 3; ++i) at.push_back(cuts() % request.size());
      std::sort(at.begin(), at.end());
    }
    at.push_back(request.size());
    std::thread sender([&] {
      size_t from = 0;
      for (size_t to : at) {
        if (to <= from) continue;
        if (!c.Send(std::string_view(request).substr(from, to - from))) break;
        from = to;
        if (to < request.size()) std::this_thread::sleep_for(1ms);
      }
      ::shutdown(c.fd(), SHUT_WR);
    });
    std::string got = ReceiveAll(c.fd());
    sender.join();
    int status = 0;
    std::string body;
    while (!got.empty()) {
      ASSERT_TRUE(TakeAnswer(got, status, body)) << "not a whole answer:\n" << got.substr(0, 500) << "\nfor:\n"
                                                 << request.substr(0, 500);
      ++answers;
      if (status == 200) {
        EXPECT_TRUE(body.starts_with("route ")) << body;
      } else {
        EXPECT_TRUE(status >= 400 && status < 600) << status << " for:\n" << request.substr(0, 500);
      }
    }
  }
  Client next(s->Addr());
  ASSERT_TRUE(next.Send("GET /fuzz HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(next.Read().body, "route 0\n");
  std::printf("%d requests, %d answers\n", requests, answers);
}

}  // namespace
}  // namespace varnel::httpserver
