/*
 * Runs the HTTP server in-process on a local port and checks it from outside, mostly over raw
 * sockets, so that exact bytes, pipelining and connection closes are visible. Most tests hand a
 * handler to Start, send requests through a Client, and compare the answer with what the handler
 * wrote. Latch holds handlers at a known point so that a test can act while requests are running
 * or queued. Handlers run on the server's threads and capture test locals by reference, so those
 * locals are declared before the server and destroyed after it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/core/testutil.h"
#include "internal/httpserver/httpserver.h"
#include "internal/httpserver/httptest.h"
#include "internal/httpserver/server_testing.h"
#include "internal/tlscache/tlscache.h"

namespace varnel::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Start;

// A one-shot gate that also counts arrivals. Neither field is ever reset: once open it stays open,
// and waiting is the number of Wait calls so far, not of threads blocked now. Both kinds of waiter
// share the one condition variable, which is why each change notifies all.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // The arrival is counted and announced before blocking, so AwaitWaiting can see a handler that
  // is still held. On an open latch this returns at once but still counts.
  void Wait() {
    std::unique_lock l(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  // Returns false after 60 s instead of hanging, so a handler that never arrives fails the test.
  bool AwaitWaiting(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return waiting >= n; });
  }
};

// Answers with method, target and body size, which lets a test see from the text alone which
// request was answered. A body that fails to read shows as size 0.
Handler Echo() {
  return [](ResponseWriter& w, Request& r) {
    auto body = r.ReadAllBody();
    WriteText(w, 200, r.Method() + " " + r.Target() + " " + std::to_string(body.ok() ? body->size() : 0));
  };
}

TEST(Server, KeepAliveHeadAndPipelining) {
  auto s = Start(Echo());
  Client c(s->Addr());
  // Both requests go out in one send, so the second is already waiting when the first is answered.
  // The answers must come in request order, and the first must not swallow bytes of the second.
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  auto a = c.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "GET /a 0\n");
  EXPECT_NE(a.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  // "GET /a 0" is 8 bytes and WriteText ends it with a newline, which makes 9. The HEAD answer
  // below declares 10 in the same way, for "HEAD /c 0" and its newline.
  EXPECT_NE(a.head.find("Content-Length: 9\r\n"), std::string::npos);
  auto b = c.Read();
  EXPECT_EQ(b.body, "POST /b 5\n");
  // A HEAD answer declares a length but carries no body, so the client has to be told beforehand
  // or it would wait for 10 bytes that do not come. The flag is reset before the next GET.
  c.ExpectHead(true);
  ASSERT_TRUE(c.Send("HEAD /c HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto h = c.Read();
  EXPECT_EQ(h.status, 200);
  EXPECT_NE(h.head.find("Content-Length: 10\r\n"), std::string::npos);
  c.ExpectHead(false);
  ASSERT_TRUE(c.Send("GET /d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "GET /d 0\n");
  EXPECT_TRUE(c.Closed());
}

TEST(Server, HeaderValuesNeverSplitTheAnswer) {
  auto s = Start([](ResponseWriter& w, Request& r) {
    // Written out as it stands, this value would end the Location line and start a header of its
    // own. The check below looks for the name anywhere in the head, so turning the line break into
    // a space would not pass either.
    w.Header().Set("Location", "/x\r\nSet-Cookie: stolen=1");
    w.Header().Set("X-Echo", r.Header().Get("X-In"));
    WriteText(w, 200, "ok");
  });
  Client c(s->Addr());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-In: plain\r\n\r\n"));
  auto a = c.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.head.find("Set-Cookie"), std::string::npos) << a.head;
  EXPECT_NE(a.head.find("X-Echo: plain\r\n"), std::string::npos) << a.head;
  EXPECT_EQ(a.body, "ok\n");
}

// None of these requests should get a 200 from Echo: the server answers them and then closes. That
// is why each case opens its own connection.
TEST(Server, RefusesBadRequestsItself) {
  auto s = Start(Echo());
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /" + std::string(17 << 10, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 << 10, 'b') + "\r\n\r\n", 431},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GARBAGE\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Client cl(s->Addr());
    ASSERT_TRUE(cl.Send(c.request));
    EXPECT_EQ(cl.Read().status, c.status) << c.request.substr(0, 40);
    EXPECT_TRUE(cl.Closed());
  }
}

TEST(Server, SlowHeaderAndIdleConnectionsAreClosed) {
  Options o;
  o.headerTimeout = 200ms;
  o.idleTimeout = 300ms;
  auto s = Start(Echo(), o);
  Client slow(s->Addr());
  // The head stops in the middle of a header line, so the 200 ms header limit applies. The
  // connection must end with no answer at all, which Read reports as status 0.
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(slow.Closed());
  EXPECT_EQ(slow.Read().status, 0);

  Client idle(s->Addr());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle.Read().status, 200);
  EXPECT_TRUE(idle.Closed());
}

// 64 handlers block at once and a 65th request must still be served. Waiting for all 64 to be
// inside the handler first is what makes the last request prove anything.
TEST(Server, BlockedHandlersStallNoOther) {
  Latch latch;
  auto s = Start([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/hang") latch.Wait();
    WriteText(w, 200, "done");
  });
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<Client>(s->Addr()));
    ASSERT_TRUE(held.back()->Send("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(latch.AwaitWaiting(64));
  Client free(s->Addr());
  ASSERT_TRUE(free.Send("GET /free HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(free.Read().body, "done\n");
  // The client can read its answer before the server has counted that request as finished, so
  // Active may still be 65 for a moment. This polls for up to 600 times 100 ms, or 60 s.
  for (int i = 0; i < 600 && s->Active() != 64; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s->Active(), 64u);
  latch.Open();
  for (auto& c : held) EXPECT_EQ(c->Read().body, "done\n");
}

TEST(Server, ContextEndsWhenClientLeaves) {
  std::atomic<bool> ended = false;
  Latch started;
  auto s = Start([&](ResponseWriter& w, Request& r) {
    // The latch is opened before any request, so this does not block. It serves as a signal that
    // the handler has begun, and the client leaves only after that.
    started.Wait();
    r.Context().Wait();
    ended = true;
    WriteText(w, 200, "late");
  });
  started.Open();
  {
    Client c(s->Addr());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(started.AwaitWaiting(1));
  }
  for (int i = 0; i < 600 && !ended; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ended);
}

// The request is 20 chunks of 70000 bytes, 1400000 in all, and the answer is three blocks of
// 102400 bytes followed by that total as text. An ASSERT inside the handler returns from the
// handler only, and the test body goes on.
TEST(Server, StreamsBodiesBothWays) {
  auto s = Start([](ResponseWriter& w, Request& r) {
    // Reads in small pieces and answers more than the buffered size, so both ends stream.
    char buf[1000];
    size_t total = 0;
    for (;;) {
      // An error and the end of the body are told apart here: a failed read is an error result,
      // while a count of 0 means the whole body has been read.
      auto n = r.ReadBody(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      if (*n == 0) break;
      total += *n;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    std::string chunk(100 << 10, 'z');
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(w.Write(chunk));
    (void)w.Write(std::to_string(total));
  });
  Client c(s->Addr());
  std::string req = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_TRUE(c.Send(req));
  std::string piece(70000, 'p');
  for (int i = 0; i < 20; ++i) {
    char size[32];
    // A chunk's size line is in hexadecimal, so 70000 is sent as 11170. The client does not wait
    // for the interim 100 answer before it starts sending.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    ASSERT_TRUE(c.Send(std::string(size) + piece + "\r\n"));
  }
  ASSERT_TRUE(c.Send("0\r\n\r\n"));
  auto a = c.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.chunked);
  // 307200 bytes of filler plus the 7 digits of "1400000".
  EXPECT_EQ(a.body.size(), (300u << 10) + 7);
  EXPECT_EQ(a.body.substr(300 << 10), "1400000");
}

TEST(Server, ShutdownLetsRequestsFinishThenCutsOff) {
  Latch latch;
  std::atomic<bool> canceled = false;
  auto s = Start([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/stuck") {
      latch.Wait();
      r.Context().Wait();
      canceled = true;
      return;
    }
    latch.Wait();
    // The pause keeps this request running after the latch opens, so that Shutdown begins while it
    // is in progress and has something to wait for.
    std::this_thread::sleep_for(200ms);
    WriteText(w, 200, "finished");
  });
  Client a(s->Addr());
  ASSERT_TRUE(a.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  Client idle(s->Addr());
  ASSERT_TRUE(latch.AwaitWaiting(1));
  // Copied while the server is still listening, for the connection attempt after shutdown.
  std::string addr = s->Addr();
  latch.Open();
  std::thread stop([&] { EXPECT_FALSE(s->Shutdown(core::Context::Clock::now() + 60s)); });
  // The answer is read while Shutdown runs on the other thread. The running request finishes
  // normally but announces the close, and the connection that never sent a request is closed as
  // well.
  auto ans = a.Read();
  EXPECT_EQ(ans.body, "finished\n");
  EXPECT_NE(ans.head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(idle.Closed());
  stop.join();
  Client after(addr);
  // Either the send fails or no answer arrives. Both are accepted, since a refused connection may
  // show up at either step.
  EXPECT_FALSE(after.Send("GET / HTTP/1.1\r\n\r\n") && after.Read().status != 0);

  Latch latch2;
  auto s2 = Start([&](ResponseWriter&, Request& r) {
    latch2.Wait();
    r.Context().Wait();
    canceled = true;
  });
  latch2.Open();
  Client stuck(s2->Addr());
  ASSERT_TRUE(stuck.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(latch2.AwaitWaiting(1));
  // This handler waits for its context, which nothing ends before the deadline, so Shutdown has to
  // give up after 100 ms and report the one request. The flag is checked right after without
  // waiting, so the handler must have been woken and have set it before Shutdown returns.
  EXPECT_EQ(s2->Shutdown(core::Context::Clock::now() + 100ms).message(),
            "httpserver: shutdown deadline passed with 1 requests running");
  EXPECT_TRUE(canceled);
}

// After TakeOver the handler writes the 101 itself and then echoes raw bytes until a read gives 0
// or an error, or a write fails.
TEST(Server, TakeOverHandsTheConnectionToTheHandler) {
  std::atomic<bool> contextEnded = false;
  auto s = Start([&](ResponseWriter& w, Request& r) {
    auto stream = w.TakeOver();
    ASSERT_TRUE(stream.ok());
    ASSERT_FALSE((*stream)->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n"));
    char buf[64];
    for (;;) {
      auto n = (*stream)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      if ((*stream)->Write(std::string(buf, *n))) break;
      if (r.Context().Done()) contextEnded = true;
    }
  });
  Client c(s->Addr());
  // "early" follows the head in the same send, so the server may have read it along with the
  // request. It must still reach the handler through the stream, ahead of "later".
  ASSERT_TRUE(c.Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: x\r\n\r\nearly"));
  EXPECT_EQ(c.Read().status, 101);
  ASSERT_TRUE(c.Send("later"));
  std::string got = c.TakeBuffered();  // the echo of "early" may have come with the 101
  char buf[64];
  // TCP may deliver the echo in pieces, so this reads until both 5-byte words are in, 10 bytes in
  // all.
  while (got.size() < 10) {
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got, "earlylater");
  EXPECT_FALSE(contextEnded);  // a taken-over connection's handler keeps its context
  // The handler is still in its echo loop because the client is open, yet the count is 0: a
  // taken-over connection is not an active request.
  EXPECT_EQ(s->Active(), 0u);
}

// TLS: the pair in the cache's files is what each new handshake presents.
std::string LeafFingerprint(const std::string& addr, std::string* answer) {
  Client c(addr);
  // A new context for each call means no session is resumed, so each handshake is a full one that
  // presents the certificate. Client contexts do not verify the peer by default, which lets the
  // self-signed pair through.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, c.fd());
  std::string fp;
  if (SSL_connect(ssl) == 1) {
    // This call returns a reference the caller owns, hence the X509_free. The result is the raw
    // 32-byte SHA-256 digest, not hex, and it stays empty when the handshake fails.
    X509* cert = SSL_get1_peer_certificate(ssl);
    unsigned char md[32];
    unsigned int n = 0;
    X509_digest(cert, EVP_sha256(), md, &n);
    X509_free(cert);
    fp.assign(reinterpret_cast<char*>(md), n);
    // Asking for close makes the read loop below end once the answer is complete; on a kept-alive
    // connection it would wait for more.
    std::string req = "GET /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), int(req.size()));
    char buf[4096];
    int k;
    while ((k = SSL_read(ssl, buf, sizeof buf)) > 0) answer->append(buf, size_t(k));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return fp;
}

TEST(Server, TLSServesReplacedFilesAtTheNextHandshake) {
  std::string dir = core::testutil::TempDir("httpserver");
  auto make = [&](const std::string& cn) {
    // The files are written under temporary names and then moved into place, so a half-written
    // file never appears under the names the cache reads. No handshake runs between the two moves,
    // so the test does not meet a new key beside an old certificate.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=" + cn +
                      " -keyout " + dir + "/k.tmp -out " + dir + "/c.tmp 2>/dev/null && mv " + dir + "/k.tmp " + dir +
                      "/key.pem && mv " + dir + "/c.tmp " + dir + "/cert.pem";
    return std::system(cmd.c_str()) == 0;
  };
  ASSERT_TRUE(make("one"));
  auto cache = tlscache::Cache::New(dir + "/cert.pem", dir + "/key.pem", [](std::string_view) {});
  ASSERT_TRUE(cache.ok());
  Options o;
  // The options take what get() returns while the cache itself stays in this scope. It is declared
  // before the server and so outlives it.
  o.tls = cache->get();
  auto s = Start([](ResponseWriter& w, Request& r) { WriteText(w, 200, r.TLS() ? "tls" : "plain"); }, o);
  std::string first, second;
  std::string fp1 = LeafFingerprint(s->Addr(), &first);
  ASSERT_FALSE(fp1.empty());
  EXPECT_NE(first.find("\r\n\r\ntls\n"), std::string::npos);
  std::this_thread::sleep_for(20ms);  // a new modification time
  ASSERT_TRUE(make("two"));
  std::string fp2 = LeafFingerprint(s->Addr(), &second);
  EXPECT_FALSE(fp2.empty());
  EXPECT_NE(fp1, fp2);

  // Plain HTTP on the TLS port gets no answer in the clear.
  Client plain(s->Addr());
  ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(plain.Closed());
}

// One TLS connection carries keep-alive requests whose answers and uploads are far larger than a
// record, then a WebSocket whose messages are too.
TEST(Server, TLSCarriesLargeBodiesBothWaysAndAWebSocket) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  std::string dir = core::testutil::TempDir("httpserver");
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=t -keyout " +
                    dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto cache = tlscache::Cache::New(dir + "/cert.pem", dir + "/key.pem", [](std::string_view) {});
  ASSERT_TRUE(cache.ok());
  Options o;
  o.tls = cache->get();
  auto s = Start(
      [](ResponseWriter& w, Request& r) {
        if (r.Path() == "/ws") {
          // The same TLS server also serves the WebSocket path, echoing each message with its type
          // until a read or write fails.
          auto ws = w.UpgradeWebSocket(r, {});
          if (!ws.ok()) return;
          for (;;) {
            auto m = (*ws)->ReadMessage();
            if (!m.ok() || (*ws)->WriteMessage(m->type, m->data)) break;
          }
          return;
        }
        auto body = r.ReadAllBody();
        ASSERT_TRUE(body.ok()) << body.error().message();
        (void)w.Write(std::string(1 << 20, 'z'));
        (void)w.Write(std::to_string(body->size()));
      },
      o);
  // Clients that leave the moment their handshake is done, resetting the connection before the
  // server has written its session tickets: the server's writes fail, and nothing else.
  for (int i = 0; i < 50; ++i) {
    Client c(s->Addr());
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(raw);
    SSL_set_fd(ssl, c.fd());
    EXPECT_EQ(SSL_connect(ssl), 1);
    // Lingering with a zero timeout turns the close into a reset. SSL_free does not close the
    // descriptor given to SSL_set_fd, so the reset goes out when the Client is destroyed at the
    // end of the iteration.
    linger reset{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    SSL_free(ssl);
    SSL_CTX_free(raw);
  }
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  auto addr = s->Addr();
  auto colon = addr.rfind(':');
  asio::ip::tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                             static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
  {
    asio::ssl::stream<asio::ip::tcp::socket> tls(io, ctx);
    tls.next_layer().connect(ep);
    tls.handshake(asio::ssl::stream_base::client);
    namespace http = boost::beast::http;
    // One buffer serves both responses, because a read may take in bytes beyond the message it is
    // parsing and these have to be kept for the next one.
    boost::beast::flat_buffer buf;
    for (size_t size : {size_t(0), size_t(3) << 20}) {
      http::request<http::string_body> req{http::verb::post, "/up", 11};
      req.set(http::field::host, "x");
      req.body() = std::string(size, 'u');
      // With size 0 the request carries neither a length nor chunking, which in HTTP means an
      // empty body. The 3 MiB upload is sent chunked.
      req.chunked(size > 0);
      http::write(tls, req);
      http::response<http::string_body> res;
      http::read(tls, buf, res);
      EXPECT_EQ(res.result_int(), 200);
      // The handler sends 1 MiB of filler and then the upload's size as text: one digit for "0",
      // seven for "3145728".
      ASSERT_EQ(res.body().size(), (1u << 20) + std::to_string(size).size());
      EXPECT_EQ(res.body().substr(1 << 20), std::to_string(size));
    }
  }
  websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(io, ctx);
  // The layers are opened from the inside out: TCP connect, TLS handshake, then the WebSocket
  // handshake that runs over TLS.
  ws.next_layer().next_layer().connect(ep);
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("x", "/ws");
  std::string big(2 << 20, 'm');
  // A letter that depends on the position is set every 997 bytes, for example 'j' at 997, since
  // 997 mod 26 is 9. Lost or reordered pieces then show up, which they would not in uniform
  // filler.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  ws.binary(true);
  ws.write(asio::buffer(big));
  boost::beast::flat_buffer got;
  ws.read(got);
  EXPECT_TRUE(boost::beast::buffers_to_string(got.data()) == big);
}

// WebSocket: the upgrade's refusals, then one echo connection with a 1 MiB message whose frames
// meet pings sent meanwhile, text and binary kept apart, the read limit and the read deadline.
TEST(Server, WebSocketUpgradeCarriesMessagesAndPingsAndEnforcesItsLimits) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  std::atomic<int> pongs = 0;
  auto s = Start([&](ResponseWriter& w, Request& r) {
    WebSocketOptions o;
    // The 1 MiB echo is 32 times this size, so writing it takes many buffers and leaves room for
    // pings in between.
    o.writeBufferBytes = 32768;
    // Accepts only requests without an Origin header, so the test can choose refusal simply by
    // sending one.
    o.checkOrigin = [](Request& q) { return q.Header().Get("Origin").empty(); };
    auto ws = w.UpgradeWebSocket(r, o);
    if (!ws.ok()) return;
    (*ws)->SetReadLimit(r.Path() == "/small" ? 16 : 4 << 20);
    (*ws)->SetPongHandler([&]() { ++pongs; });
    if (r.Path() == "/deadline") (*ws)->SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
    std::atomic<bool> over = false;
    // Pings come from a second thread while the handler writes its echoes, so control frames and
    // message frames compete for the same connection.
    std::thread pinger([&]() {
      while (!over) {
        if ((*ws)->Ping(std::chrono::steady_clock::now() + 10s)) break;
        std::this_thread::sleep_for(1ms);
      }
    });
    for (;;) {
      auto m = (*ws)->ReadMessage();
      if (!m.ok()) {
        if (r.Path() == "/deadline") {
          EXPECT_EQ(m.error().message(), "websocket: read deadline passed");
        } else if (r.Path() == "/small") {
          EXPECT_EQ(m.error().message(), "websocket: message too big");
        }
        break;
      }
      if ((*ws)->WriteMessage(m->type, m->data)) break;
    }
    // The flag has to be set before the join, or the pinger would go on until a ping fails. The
    // join has to come before the handler returns, because the thread uses ws and this flag by
    // reference.
    over = true;
    (*ws)->Close();
    pinger.join();
  });
  Client plain(s->Addr());
  ASSERT_TRUE(plain.Send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto refused = plain.Read();
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("'upgrade' token not found in 'Connection' header"), std::string::npos);

  // Connects and upgrades, returning the handshake's error, so a true result means refused. The
  // Origin header is sent only when the argument is not empty.
  auto open = [&](const std::string& path, const std::string& origin, websocket::stream<asio::ip::tcp::socket>& ws) {
    auto addr = s->Addr();
    auto colon = addr.rfind(':');
    asio::ip::tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
    ws.next_layer().connect(ep);
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(boost::beast::http::field::origin, origin);
    }));
    boost::system::error_code ec;
    ws.handshake("x", path, ec);
    return ec;
  };
  asio::io_context io;
  {
    websocket::stream<asio::ip::tcp::socket> foreign(io);
    EXPECT_TRUE(open("/ws", "https://elsewhere", foreign));
  }
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ASSERT_FALSE(open("/ws", "", ws));
  // The callback does nothing; Beast replies to pings by itself while a read is in progress.
  ws.control_callback([](websocket::frame_type, boost::beast::string_view) {});
  std::string big(1 << 20, 'v');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  ws.binary(true);
  ws.write(asio::buffer(big));
  ws.text(true);
  // Both messages are written before any echo is read, so the two reads below also check their
  // order and that each keeps its own type.
  ws.write(asio::buffer(std::string("hello")));
  boost::beast::flat_buffer buf;
  ws.read(buf);  // pings in between are answered by the read itself
  EXPECT_TRUE(ws.got_binary());
  EXPECT_TRUE(boost::beast::buffers_to_string(buf.data()) == big);
  // A read appends to the buffer, so without this "hello" would follow the 1 MiB already there.
  buf.clear();
  ws.read(buf);
  EXPECT_TRUE(ws.got_text());
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "hello");
  // The server may handle the client's pongs after the echoes have been read, so this waits for
  // the first, for up to 60 s.
  for (auto end = std::chrono::steady_clock::now() + 60s; pongs == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(pongs.load(), 0);
  ws.next_layer().close();

  websocket::stream<asio::ip::tcp::socket> small(io);
  ASSERT_FALSE(open("/small", "", small));
  // 64 bytes against the read limit of 16 set for this path. The handler sees "message too big"
  // and ends the connection, which the client notices as a failed read.
  small.write(asio::buffer(std::string(64, 'x')));
  boost::system::error_code ec;
  small.read(buf, ec);
  EXPECT_TRUE(ec);
  websocket::stream<asio::ip::tcp::socket> quiet(io);
  ASSERT_FALSE(open("/deadline", "", quiet));
  quiet.read(buf, ec);  // nothing sent: the server ends the connection once the deadline passes
  EXPECT_TRUE(ec);
  // Checked without waiting, though handlers of upgraded connections may still be finishing: they
  // must not count as active.
  EXPECT_EQ(s->Active(), 0u);
}

// What a held handler blocks on, per path: "/hold" until the latch opens, "/leave" until its
// client leaves, anything else answers at once.
Handler Holding(Latch& latch, std::atomic<int>& leaveRuns) {
  // The handler keeps references to both arguments, so they have to outlive the server that runs
  // it.
  return [&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/hold") latch.Wait();
    if (r.Path() == "/leave") {
      ++leaveRuns;
      r.Context().Wait();
      return;
    }
    WriteText(w, 200, r.Path());
  };
}

// Polls every 5 ms until the count is exactly n, and returns false after 60 s. Active includes
// queued requests, so this shows that a request has arrived even when no worker has taken it.
bool AwaitActive(Server& s, size_t n) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (s.Active() == n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Server, RequestsBeyondThePoolAndItsQueueAreAnsweredBusyAtOnce) {
  Latch latch;
  std::atomic<int> leaveRuns{0};
  auto s = Start(Holding(latch, leaveRuns), {.maxWorkers = 2, .maxQueued = 1});
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(s->Addr()));
    ASSERT_TRUE(held.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Both waits are needed before the fourth request: this one shows that the two workers are
  // taken, the next that the queue's single place is too. Otherwise the fourth might be queued
  // instead of refused.
  ASSERT_TRUE(latch.AwaitWaiting(2));
  ASSERT_TRUE(AwaitActive(*s, 3));  // two on workers, one queued
  // Its body is never read: the answer comes though none of it was sent.
  Client busy(s->Addr());
  ASSERT_TRUE(busy.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
  auto a = busy.Read();
  EXPECT_EQ(a.status, 503);
  EXPECT_NE(a.head.find("Retry-After: 1\r\n"), std::string::npos) << a.head;
  EXPECT_EQ(a.body, "server busy\n");
  // The declared body was never read, so the connection cannot carry another request and is
  // closed.
  EXPECT_TRUE(busy.Closed());
  // The latch stays open, so the queued request passes it as well once a worker is free, and all
  // three are answered.
  latch.Open();
  for (auto& c : held) EXPECT_EQ(c->Read().body, "/hold\n");
}

TEST(Server, ARequestWhoseClientLeftFreesItsWorker) {
  Latch latch;
  std::atomic<int> leaveRuns{0};
  auto s = Start(Holding(latch, leaveRuns), {.maxWorkers = 1, .maxQueued = 4});
  Client first(s->Addr());
  ASSERT_TRUE(first.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(latch.AwaitWaiting(1));
  {
    // Queued behind the held one, then gone before its turn.
    Client gone(s->Addr());
    ASSERT_TRUE(gone.Send("GET /leave HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Makes sure the request has reached the server, one running and one queued, before the client
    // leaves at the end of the scope.
    ASSERT_TRUE(AwaitActive(*s, 2));
  }
  latch.Open();
  EXPECT_EQ(first.Read().body, "/hold\n");
  // The one worker serves the next client: the request nobody waits for no longer holds it.
  Client next(s->Addr());
  ASSERT_TRUE(next.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(next.Read().body, "/after\n");
  EXPECT_TRUE(AwaitActive(*s, 0));
}

TEST(Server, NonBlockingRoutesAnswerWithoutAWorker) {
  Latch latch;
  std::atomic<int> leaveRuns{0};
  Router router;
  auto holding = Holding(latch, leaveRuns);
  ASSERT_FALSE(router.Handle("/", holding));
  ASSERT_FALSE(router.Handle("GET /static/", holding, {.nonBlocking = true}));
  // With one worker and no queue, a single held request leaves no capacity, so whatever is still
  // answered normally did not need a worker.
  auto listened = Server::Listen("127.0.0.1:0", {.maxWorkers = 1, .maxQueued = 0});
  ASSERT_TRUE(listened.ok());
  auto& s = *listened;
  // The second argument is asked about each request and decides whether it runs without a worker.
  // Here it passes on the router's nonBlocking setting for the matched route. Both arguments rely
  // on the router, which is declared before the server.
  s->Start(router.AsHandler(), [&router](const Request& r) { return router.RunsInline(r); });
  Client first(s->Addr());
  ASSERT_TRUE(first.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(latch.AwaitWaiting(1));
  Client c(s->Addr());
  ASSERT_TRUE(c.Send("GET /static/a.js HTTP/1.1\r\nHost: x\r\n\r\nGET /static/b.js HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "/static/a.js\n");
  EXPECT_EQ(c.Read().body, "/static/b.js\n");
  // This path matches only "/", which lacks the nonBlocking option, so it needs a worker and is
  // refused. That shows the two static answers did not come from a freed worker.
  ASSERT_TRUE(c.Send("GET /page HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().status, 503);  // the one worker is held
  latch.Open();
  EXPECT_EQ(first.Read().body, "/hold\n");
}

TEST(Server, ABodyThatStopsComingIsAnswered408) {
  std::atomic<int> handled{0};
  auto s = Start(
      [&](ResponseWriter& w, Request& r) {
        ++handled;
        auto body = r.ReadAllBody();
        // For the large body that stalls, the read fails and the handler tries to answer 500, yet
        // the client must see the server's own 408.
        WriteText(w, body.ok() ? 200 : 500, body.ok() ? std::to_string(body->size()) : body.error().message());
      },
      {.bodyTimeout = 1s});
  struct Case {
    std::string name;
    size_t length;    // declared
    size_t pieces;    // sent, one byte each, 50 ms apart
    bool handlerRuns;  // a small body is read before any handler
  } cases[] = {
      {"small body stalls", 60000, 1, false},
      // Progress is not enough for a small body: it must come whole within the limit.
      {"small body byte by byte", 100, 99, false},
      {"large body stalls", 200000, 1, true},
  };
  for (const auto& tc : cases) {
    // The counter is shared by all cases, so it starts again from 0 for each.
    handled = 0;
    Client c(s->Addr());
    ASSERT_TRUE(c.Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(tc.length) + "\r\n\r\n"));
    std::atomic<bool> stop{false};
    // Sending runs beside the read because the 408 is due before all pieces are out: 99 pieces at
    // 50 ms take about 5 s against a limit of 1 s. The flag then ends the sender early, and a
    // failed send ends it too.
    std::thread sender([&] {
      for (size_t i = 0; i < tc.pieces && !stop; ++i) {
        if (!c.Send("a")) break;
        std::this_thread::sleep_for(50ms);
      }
    });
    auto a = c.Read();
    stop = true;
    sender.join();
    EXPECT_EQ(a.status, 408) << tc.name << a.head;
    EXPECT_EQ(a.body, "408 Request Timeout\n") << tc.name;
    EXPECT_TRUE(c.Closed()) << tc.name;
    EXPECT_EQ(handled.load(), tc.handlerRuns ? 1 : 0) << tc.name;
  }
  // A large upload that keeps sending has no overall limit.
  Client up(s->Addr());
  // 163840 bytes in all. This must count as a large body, because a small one would be cut off
  // after 1 s; the boundary therefore has to lie below this size and not below the 60000 used
  // above.
  const size_t piece = 4096, pieces = 40;
  ASSERT_TRUE(up.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(piece * pieces) + "\r\n\r\n"));
  for (size_t i = 0; i < pieces; ++i) {
    ASSERT_TRUE(up.Send(std::string(piece, 'u')));
    std::this_thread::sleep_for(50ms);  // 2 s in all, twice the limit
  }
  auto a = up.Read();
  EXPECT_EQ(a.status, 200) << a.head;
  EXPECT_EQ(a.body, std::to_string(piece * pieces) + "\n");
}

TEST(Server, AListenerInErrorEndsWait) {
  auto s = Start(Echo());
  const std::string addr = s->Addr();
  {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    cancel();
    EXPECT_FALSE(s->Wait(ctx));  // a context that ends first gives nothing
  }
  // Finds the listening socket by the port after the last colon. Shutting it down makes the
  // server's accept fail while the server itself has not been asked to stop.
  int fd = httpserver::ListenerFd(std::stoi(addr.substr(addr.rfind(':') + 1)));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  // A background context never ends, so only the listener's failure can end this wait. A Shutdown
  // afterwards must still succeed.
  core::Error err = s->Wait(core::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("accept tcp " + addr + ": ")) << err.message();
  EXPECT_FALSE(s->Shutdown(std::chrono::steady_clock::now() + 5s));
}

TEST(Server, WaitEndsWithoutErrorAtShutdown) {
  auto s = Start(Echo());
  // The thread may call Shutdown before or after Wait begins, and both orders must end without an
  // error.
  std::thread stopper([&] { (void)s->Shutdown(std::chrono::steady_clock::now() + 5s); });
  EXPECT_FALSE(s->Wait(core::Context::Background()));
  stopper.join();
}

TEST(Server, AnIgnoredBodyIsDrainedForTheNextRequestOrClosesTheConnection) {
  auto s = Start([](ResponseWriter& w, Request& r) { WriteText(w, 200, r.Path()); });
  for (size_t size : {size_t(100) << 10, size_t(1) << 20}) {
    Client c(s->Addr());
    // Mirrors the server's limit of 256 KiB, or 262144 bytes: the 102400-byte body is read and
    // dropped so the connection can go on, while the 1048576-byte one costs the connection.
    const bool drained = size <= (256u << 10);
    ASSERT_TRUE(c.Send("POST /ignored HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
    // The body is sent from a second thread because the answer may come first, and a server that
    // stops reading could block the send. Its result is ignored, since the server may close
    // midway.
    std::thread sender([&] { c.Send(std::string(size, 'b')); });
    EXPECT_EQ(c.Read().body, "/ignored\n") << size;
    // The whole body has to be out before the next request is sent, or the request's bytes would
    // land inside it.
    sender.join();
    if (drained) {
      ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(c.Read().body, "/next\n") << size;
    } else {
      EXPECT_TRUE(c.Closed()) << size;
    }
  }
}

}  // namespace
}  // namespace varnel::httpserver
