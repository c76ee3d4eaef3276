// 256 MiB and 1 GiB through one console tunnel (a WebSocket on the front end's HTTP layer, carried
// by its byte pump to a local TCP sink) beside the same bytes written straight to the sink, in
// both directions, with the process's peak resident set after each size.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/frontend/vmdetail.h"
#include "internal/httpserver/httpserver.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace varnel;
using Clock = std::chrono::steady_clock;

long peakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A TCP endpoint on loopback that either swallows everything (counting it) or sends `give`
// bytes and closes, one connection at a time.
struct tcpEnd {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<uint64_t> swallowed = 0;
  std::atomic<uint64_t> give = 0;
  std::thread t;
  void Start() {
    t = std::thread([this] {
      for (;;) {
        asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        acceptor.accept(s, ec);
        if (ec) return;
        std::string buf(256 << 10, 'x');
        if (give > 0) {
          uint64_t left = give;
          while (left > 0) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
            asio::write(s, asio::buffer(buf.data(), n), ec);
            if (ec) break;
            left -= n;
          }
          s.close();
          continue;
        }
        for (;;) {
          size_t n = s.read_some(asio::buffer(buf), ec);
          if (ec) break;
          swallowed += n;
        }
      }
    });
  }
  std::string Addr() { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  ~tcpEnd() {
    // A thread blocked in accept() wakes on shutdown(2) of the listening socket, not on close.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    acceptor.close(ec);
    if (t.joinable()) t.join();
  }
};

asio::ip::tcp::endpoint endpointOf(const std::string& addr) {
  return {asio::ip::make_address(addr.substr(0, addr.rfind(':'))),
          static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)))};
}

double mbps(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  tcpEnd sink, source;
  sink.Start();
  auto server = httpserver::Server::Listen("127.0.0.1:0", {});
  if (!server.ok()) return std::fprintf(stderr, "%s\n", server.error().message().c_str()), 1;
  (*server)->Start([&](httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto vnc = frontend::dialTCP(r.Context(), r.Path() == "/to-sink" ? sink.Addr() : source.Addr(), std::chrono::seconds(5));
    if (!vnc.ok()) return httpserver::WriteText(w, 502, vnc.error().message());
    httpserver::WebSocketOptions o;
    o.writeBufferBytes = frontend::kConsoleBufferBytes;
    auto ws = w.UpgradeWebSocket(r, o);
    if (!ws.ok()) return;
    frontend::proxyConsole(**ws, **vnc);
  });
  const std::string addr = (*server)->Addr();
  std::printf("size      direction          tunnel MB/s  direct MB/s  ratio  peak RSS KiB\n");
  for (uint64_t size : {uint64_t(256) << 20, uint64_t(1) << 30}) {
    const std::string label = size == (uint64_t(1) << 30) ? "1 GiB" : "256 MiB";
    std::string chunk(32 << 10, 'v');
    // Browser to VNC: binary messages of 32 KiB into the tunnel, counted at the sink.
    double tunnelUp, directUp;
    {
      asio::io_context io;
      websocket::stream<asio::ip::tcp::socket> ws(io);
      ws.next_layer().connect(endpointOf(addr));
      ws.handshake("127.0.0.1", "/to-sink");
      ws.binary(true);
      const uint64_t before = sink.swallowed;
      auto start = Clock::now();
      for (uint64_t sent = 0; sent < size; sent += chunk.size()) ws.write(asio::buffer(chunk));
      while (sink.swallowed - before < size) std::this_thread::sleep_for(std::chrono::microseconds(200));
      tunnelUp = mbps(size, Clock::now() - start);
      ws.next_layer().close();
    }
    {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      s.connect(endpointOf(sink.Addr()));
      const uint64_t before = sink.swallowed;
      auto start = Clock::now();
      for (uint64_t sent = 0; sent < size; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
      while (sink.swallowed - before < size) std::this_thread::sleep_for(std::chrono::microseconds(200));
      directUp = mbps(size, Clock::now() - start);
    }
    std::printf("%-9s browser to VNC      %9.0f  %11.0f  %5.2f  %ld\n", label.c_str(), tunnelUp, directUp,
                tunnelUp / directUp, peakRSSKiB());
    // VNC to browser: the endpoint sends `size` bytes and closes; the client reads to the end.
    double tunnelDown, directDown;
    {
      source.give = size;
      if (!source.t.joinable()) source.Start();
      asio::io_context io;
      websocket::stream<asio::ip::tcp::socket> ws(io);
      ws.next_layer().connect(endpointOf(addr));
      ws.handshake("127.0.0.1", "/from-source");
      boost::beast::flat_buffer buf;
      uint64_t got = 0;
      auto start = Clock::now();
      boost::system::error_code ec;
      while (got < size) {
        size_t n = ws.read(buf, ec);
        if (ec) break;
        got += n;
        buf.consume(n);
      }
      tunnelDown = mbps(got, Clock::now() - start);
      ws.next_layer().close();
    }
    {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      s.connect(endpointOf(source.Addr()));
      std::string buf(256 << 10, '\0');
      uint64_t got = 0;
      auto start = Clock::now();
      boost::system::error_code ec;
      while (got < size) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        got += n;
      }
      directDown = mbps(got, Clock::now() - start);
    }
    std::printf("%-9s VNC to browser      %9.0f  %11.0f  %5.2f  %ld\n", label.c_str(), tunnelDown, directDown,
                tunnelDown / directDown, peakRSSKiB());
  }
  (void)(*server)->Shutdown(Clock::now() + std::chrono::seconds(1));
  return 0;
}
