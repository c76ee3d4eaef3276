/*
 * Runs Heartbeat with the real curl client against a small scripted server on the loopback address
 * and checks the requests sent, the waits asked for and the exact log lines. ScriptedServer
 * answers from a thread of its own, while WaitRecorder stands in for the clock so that retries
 * take no time. The fixture ties these together with a temporary directory for the pause marker
 * and a log capture.
 */
#include "internal/pulsekite/pulsekite.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/core/log_testing.h"
#include "internal/core/testutil.h"

namespace varnel::pulsekite {
namespace {

using namespace std::chrono_literals;
using core::testing::LogCapture;
using Lines = std::vector<std::string>;

// A heartbeat service on 127.0.0.1 answering each request with the next scripted status (the last
// one repeats); 0 means no answer at all until the server stops. It counts requests and keeps
// their text.
class ScriptedServer {
 public:
  // The script must hold at least one status, since Serve reads its front for every request. Port
  // 0 is bound, so the kernel picks a free port and getsockname reads it back for URL.
  explicit ScriptedServer(std::deque<int> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(a.sin_port);
    // Started last, once fd_ and port_ are set, because Serve uses both from the new thread.
    thread_ = std::thread([this] { Serve(); });
  }
  // The join must come before the closes: until Serve has ended it may still add to held_ or use
  // fd_.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string URL(const std::string& path = "/ping/secret-key") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Requests() const { return requests_.load(); }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  // Polls in steps of 20 ms so that a set stop_ is noticed soon, even when no client ever connects
  // or sends.
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Serve() {
    while (Readable(fd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // A request may arrive in pieces, so reading goes on until the blank line that ends its
      // headers.
      while (req.find("\r\n\r\n") == std::string::npos && Readable(c)) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      int status = 0;
      {
        std::lock_guard lock(mu_);
        texts_.push_back(req);
        status = script_.front();
        // The last status stays in the queue, which is what makes it repeat.
        if (script_.size() > 1) script_.pop_front();
      }
      // Counted before the answer is written, so when a ping has its status back, Requests()
      // already includes that request.
      requests_.fetch_add(1);
      if (status == 0) {
        // Closing the connection now would look like a transport failure at once; keeping it open
        // makes the client wait for its time-out or a cancel.
        held_.push_back(c);  // answered never; closed when the server stops
        continue;
      } else {
        std::string body = "a body nobody reads";
        // Location goes out with every status, so the 302 case has a target that a client
        // following redirects would request, and the count would show it.
        std::string resp = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nLocation: " + URL("/elsewhere") +
                           "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(c, resp.data(), resp.size());
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::deque<int> script_;
  std::vector<std::string> texts_;
  std::vector<int> held_;
  std::thread thread_;
};

// Retry waits pass at once and are recorded.
class WaitRecorder final : public core::Clock {
 public:
  WallTime Now() const override { return WallTime(1767225600s); }
  SteadyTime Steady() const override { return {}; }
  // Returns the context's error as a real wait would, so a cancelled context still ends the
  // retries.
  core::Error Sleep(const core::Context& ctx, std::chrono::nanoseconds d) override {
    waits.push_back(d);
    return ctx.Err();
  }
  std::vector<std::chrono::nanoseconds> waits;
};

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = core::testutil::TempDir("pulsekite"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The client is left null, so Heartbeat creates and owns the curl client with this timeout.
  std::unique_ptr<Heartbeat> Make(const std::string& endpoint, std::chrono::nanoseconds timeout = 5s) {
    Options o;
    o.pause_marker = dir_ + "/pulsekite.pause";
    o.clock = &clock_;
    return std::make_unique<Heartbeat>(endpoint, timeout, "comb-1", o);
  }
  std::string dir_;
  WaitRecorder clock_;
  LogCapture log_;
};

const std::string kFailed = "keeperd: Pulsekite heartbeat for Hive \"comb-1\" failed: ";

TEST_F(HeartbeatTest, RetriesServerErrorsAndLogsTheRecovery) {
  // Six statuses for two pings: the first uses up three 503s and fails, the second gets 503, 503,
  // 200. The 200 then repeats for the third ping.
  ScriptedServer server({503, 503, 503, 503, 503, 200});
  auto hb = Make(server.URL());
  hb->Ping(core::Context::Background());  // three 503s: one failure
  EXPECT_EQ(server.Requests(), 3);
  hb->Ping(core::Context::Background());  // 503, 503, 200
  EXPECT_EQ(server.Requests(), 6);
  hb->Ping(core::Context::Background());  // an ordinary success: silent
  EXPECT_EQ(log_.lines(), (Lines{kFailed + "Pulsekite returned HTTP 503",
                                 "keeperd: Pulsekite heartbeat for Hive \"comb-1\" recovered"}));
  // The waits start again at 1 s with each ping, and the third ping adds none.
  EXPECT_EQ(clock_.waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 1s, 2s}));
  // A plain GET: no body, no header of the program's own.
  for (const auto& text : server.Texts()) {
    EXPECT_EQ(text.rfind("GET /ping/secret-key HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << text;
    // Three line ends are the request line, the Host header and the closing blank line; one more
    // header would make four.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  }
}

TEST_F(HeartbeatTest, ClientErrorsAndRedirectsFailAtOnce) {
  for (int status : {404, 302}) {
    log_.clear();
    // The 200 behind the first status is bait: a retry would turn the failure into a success and
    // raise the count to 2.
    ScriptedServer server({status, 200});
    Make(server.URL())->Ping(core::Context::Background());
    EXPECT_EQ(server.Requests(), 1) << status;  // no retry, the redirect not followed
    EXPECT_EQ(log_.lines(), (Lines{kFailed + "Pulsekite returned HTTP " + std::to_string(status)}));
  }
  EXPECT_TRUE(clock_.waits.empty());
}

TEST_F(HeartbeatTest, NoAnswerEndsEachAttemptAtTheTimeout) {
  ScriptedServer server({0});
  Make(server.URL(), 100ms)->Ping(core::Context::Background());
  // A time-out counts as a transport failure, so all three attempts are made, at about 100 ms
  // each.
  EXPECT_EQ(server.Requests(), 3);
  EXPECT_EQ(log_.lines(), (Lines{kFailed + "request failed"}));
}

TEST_F(HeartbeatTest, AnUnusableEndpointFailsWithoutTheURL) {
  // The bracket of the IPv6 host is not closed, so the URL fails to parse and nothing is sent.
  auto hb = Make("http://[::1:secret");
  hb->Ping(core::Context::Background());
  hb->Ping(core::Context::Background());
  EXPECT_EQ(log_.lines(), (Lines{kFailed + "constructing request", kFailed + "constructing request"}));
  // A refused connection: the transport's words (which name the address) stay out of the log.
  log_.clear();
  // Borrows a port from a server that is destroyed at the end of the block, so nothing listens
  // there when the ping connects.
  std::string closed;
  { closed = ScriptedServer({200}).URL(); }
  Make(closed)->Ping(core::Context::Background());
  EXPECT_EQ(log_.lines(), (Lines{kFailed + "request failed"}));
}

TEST_F(HeartbeatTest, PauseMarkerStopsThePings) {
  ScriptedServer server({200});
  auto hb = Make(server.URL());
  std::ofstream(dir_ + "/pulsekite.pause") << "";
  hb->Ping(core::Context::Background());
  EXPECT_EQ(server.Requests(), 0);
  std::filesystem::remove(dir_ + "/pulsekite.pause");
  hb->Ping(core::Context::Background());
  EXPECT_EQ(server.Requests(), 1);
  EXPECT_TRUE(log_.lines().empty());

  // A marker whose state cannot be read (its directory is a file) pauses with a line.
  std::ofstream(dir_ + "/file") << "";
  Options o;
  // Looking up a path beneath a regular file fails with ENOTDIR, not ENOENT, which Ping treats as
  // a marker it cannot inspect.
  o.pause_marker = dir_ + "/file/pulsekite.pause";
  Heartbeat blocked(server.URL(), 5s, "comb-1", o);
  blocked.Ping(core::Context::Background());
  EXPECT_EQ(server.Requests(), 1);
  EXPECT_EQ(log_.lines(), (Lines{"keeperd: Pulsekite heartbeat for Hive \"comb-1\" paused: cannot inspect pause marker"}));
}

TEST_F(HeartbeatTest, APingCancelledAtShutdownLogsNothing) {
  ScriptedServer server({0});
  // The 60 s time-out is far longer than the test should take, so it is the cancel that ends the
  // request.
  auto hb = Make(server.URL(), 60s);
  auto [root, cancel] = core::WithCancel(core::Context::Background());
  // Waits until the server has counted the request, so the cancel hits a transfer in progress and
  // not a ping that has yet to start.
  std::thread stopper([&, cancel = cancel] {
    while (server.Requests() == 0) std::this_thread::sleep_for(5ms);
    cancel();
  });
  hb->Ping(root);
  stopper.join();
  // A count of 1 shows that the cancelled attempt was not retried.
  EXPECT_EQ(server.Requests(), 1);
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
}  // namespace varnel::pulsekite
