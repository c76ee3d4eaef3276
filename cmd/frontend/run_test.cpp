/*
 * Exercises the start-up and serving steps one by one, without running the whole program. The key,
 * transport, link and probe tests are driven by fakes or plain config values and check the exact
 * messages as well as the outcome. The serving test uses real loopback sockets and a second
 * thread, because serveHTTP blocks until its context ends or its listener fails. Throughout, a
 * core::Error that tests as false means success.
 */
#include "cmd/frontend/run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "api/rpc/manager.pb.h"
#include "internal/core/testutil.h"
#include "internal/httpserver/httpserver.h"
#include "internal/httpserver/httptest.h"
#include "internal/managerlink/managerlink.h"

namespace varnel::frontendmain {
namespace {

using namespace std::chrono_literals;

// Replaces the whole file. The temporary stream is closed at the end of the statement, so the text
// is on disk before the next key() can read it.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

TEST(LiveKey, ReReadAtMostOnceASecondAndKeptOverABrokenFile) {
  std::string dir = core::testutil::TempDir("livekey");
  std::string path = dir + "/frontend.json";
  // Time moves only through Advance, so "less than a second ago" is exact here and does not depend
  // on how fast the test runs.
  core::FakeClock clock;
  liveKey key(path, clock);
  EXPECT_EQ(key.key(), "");  // no file: the defaults, no key
  EXPECT_TRUE(key.GetRequestMetadata().empty());

  writeFile(path, R"({"manager_api_key": "k1"})");
  // The missing file counted as a good read of the defaults, so its empty key is held for a second
  // like any other.
  EXPECT_EQ(key.key(), "") << "a read less than a second ago still holds";
  clock.Advance(1s);
  EXPECT_EQ(key.key(), "k1");
  EXPECT_EQ(key.GetRequestMetadata(), (managerrpc::Metadata{{"authorization", "Bearer k1"}}));

  // Broken files keep the last key, and every call tries the file again.
  writeFile(path, R"({"manager_api_key": "k2", "manager_api_key": "k3"})");
  // Makes the cached k1 stale. Without this step key() would answer from the cache and the file
  // that names its key twice would never be tried.
  clock.Advance(1s);
  EXPECT_EQ(key.key(), "k1");
  // This text lacks its closing brace. The clock is not advanced: a failed read does not start a
  // new second, so the next call reads the file again at the same instant.
  writeFile(path, R"({"manager_api_key": "k2")");
  EXPECT_EQ(key.key(), "k1");
  writeFile(path, R"({"manager_api_key": "k2"})");
  EXPECT_EQ(key.key(), "k2") << "the failed reads left the clock of the last good one";

  // A removed key sends no header at all.
  writeFile(path, R"({})");
  // The good read of k2 started a new second, which must pass before the emptied file is looked
  // at.
  clock.Advance(1s);
  EXPECT_TRUE(key.GetRequestMetadata().empty());
  EXPECT_FALSE(key.RequireTransportSecurity());
}

// A scripted keeperd. It uses up its hangs first, then its failures, and after that answers with
// `pam`. The metadata is noted before the outcome is chosen, so the size of `seen` counts failed
// and hung calls too.
class recordingClient : public managerrpc::UnimplementedManagerServiceClient {
 public:
  core::Result<rpc::v1::StatusResponse> Status(const core::Context& ctx, const rpc::v1::StatusRequest&,
                                               const managerrpc::CallOptions& options) override {
    seen.push_back(options.metadata);
    if (hangFirst > 0) {
      // Counted down before the wait, so that the next call goes past this branch. The wait ends
      // only with the call's own context; a caller that sets no limit would stay here for good.
      --hangFirst;
      while (!ctx.Done()) std::this_thread::sleep_for(5ms);
      return core::Error::New("rpc error: code = DeadlineExceeded desc = context deadline exceeded");
    }
    if (failFirst > 0) {
      --failFirst;
      return core::Error::New("rpc error: code = Unavailable desc = connection refused");
    }
    rpc::v1::StatusResponse out;
    out.set_pam_configured(pam);
    return out;
  }
  std::vector<managerrpc::Metadata> seen;
  int failFirst = 0, hangFirst = 0;
  bool pam = false;
};

TEST(LiveKey, EveryCallCarriesItUnlessItNamesItsOwn) {
  std::string path = core::testutil::TempDir("livekey") + "/frontend.json";
  writeFile(path, R"({"manager_api_key": "live"})");
  auto inner = std::make_shared<recordingClient>();
  auto client = withLiveKey(inner, std::make_shared<liveKey>(path));
  auto ctx = core::Context::Background();
  ASSERT_TRUE(client->Status(ctx, {}).ok());
  managerrpc::CallOptions own;
  // A call with its own "authorization" must arrive unchanged, with no second header from the live
  // key.
  own.metadata = {{"x-trace", "1"}, {"authorization", "Bearer other"}};
  ASSERT_TRUE(client->Status(ctx, {}, own).ok());
  managerrpc::CallOptions extra;
  extra.metadata = {{"x-trace", "2"}};
  ASSERT_TRUE(client->Status(ctx, {}, extra).ok());
  ASSERT_EQ(inner->seen.size(), 3u);
  EXPECT_EQ(inner->seen[0], (managerrpc::Metadata{{"authorization", "Bearer live"}}));
  EXPECT_EQ(inner->seen[1], own.metadata);
  // Metadata without an "authorization" is kept, and the live key is added to it.
  EXPECT_EQ(inner->seen[2], (managerrpc::Metadata{{"x-trace", "2"}, {"authorization", "Bearer live"}}));
}

// An empty `err` means the config must be accepted, and only then is `tls` compared. The case
// "proxy without TLS or key" breaks two rules at once and expects only the TLS message, which
// fixes the order in which the rules are checked.
TEST(Transport, FirstRuleThatAppliesWins) {
  struct Case {
    const char* name;
    frontendconfig::Config cfg;
    std::string err;
    bool tls;
  };
  // Starts from the defaults, so each case differs from them only in the fields that its lambda
  // sets.
  auto with = [](auto f) {
    frontendconfig::Config c = frontendconfig::Defaults();
    f(c);
    return c;
  };
  std::vector<Case> cases = {
      {"defaults", frontendconfig::Defaults(), "", false},
      {"key alone", with([](auto& c) { c.TLSKey = "/k"; }), "both tls_cert and tls_key must be set together", false},
      {"cert alone", with([](auto& c) { c.TLSCert = "/c"; }), "both tls_cert and tls_key must be set together", false},
      {"pair", with([](auto& c) { c.TLSCert = "/c", c.TLSKey = "/k"; }), "", true},
      {"proxy without TLS or key", with([](auto& c) { c.APIProxyEnabled = true; }),
       "api_proxy_enabled requires tls_cert and tls_key; bearer keys must not cross the network over plain HTTP",
       false},
      {"proxy without key", with([](auto& c) { c.APIProxyEnabled = true, c.TLSCert = "/c", c.TLSKey = "/k"; }),
       "api_proxy_enabled requires manager_api_key so keeperd API-key authentication is enabled", false},
      {"proxy", with([](auto& c) { c.APIProxyEnabled = true, c.TLSCert = "/c", c.TLSKey = "/k", c.ManagerAPIKey = "x"; }),
       "", true},
  };
  for (const auto& c : cases) {
    auto got = validateFrontendTransportConfig(c.cfg);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.tls) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
}

// Gives the same scripted error on every call and keeps the budget, so that the test can see it
// was handed on unchanged.
class scriptedVerifier : public verifier {
 public:
  explicit scriptedVerifier(core::Error e) : err(std::move(e)) {}
  core::Error Verify(const core::Context&, std::chrono::nanoseconds b) override {
    budget = b;
    return err;
  }
  core::Error err;
  std::chrono::nanoseconds budget{};
};

TEST(LinkCheck, PermanentEndsStartUpOtherFailuresWarnTwice) {
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  auto ctx = core::Context::Background();

  scriptedVerifier ok{core::Error()};
  EXPECT_FALSE(checkManagerLink(ctx, ok, 5s, log));
  EXPECT_EQ(ok.budget, 5s);
  EXPECT_TRUE(lines.empty());

  managerlink::MismatchError mismatch{"127.0.0.1:17700", managerlink::Scheme::kTLS, managerlink::Scheme::kPlaintext,
                                      "/usr/local/etc/varnel/frontend.json", "frontend"};
  // The mismatch is wrapped once more, so checkManagerLink has to find the permanent kind beneath
  // the outer text. It must also return the full wrapped message, not just the inner one.
  scriptedVerifier permanent{core::Wrap("checking", managerlink::Errorf(mismatch))};
  auto err = checkManagerLink(ctx, permanent, 5s, log);
  EXPECT_EQ(err.message(), permanent.err.message());
  EXPECT_TRUE(lines.empty());

  // An unreachable keeperd may come up later, so this failure must not stop start-up: the result
  // is no error. `lines` was still empty before this call, so both entries come from it.
  managerlink::UnreachableError gone{"127.0.0.1:17700", core::Error::New("connection refused")};
  scriptedVerifier unreachable{managerlink::Errorf(gone)};
  EXPECT_FALSE(checkManagerLink(ctx, unreachable, 5s, log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "frontend: WARNING: " + unreachable.err.message());
  EXPECT_TRUE(lines[1].starts_with("frontend: WARNING: starting in a DEGRADED state: every call to keeperd will fail"));
}

TEST(LoginProbe, RetriesAndLimitsEachTry) {
  auto ctx = core::Context::Background();
  // Five tries, 1 ms apart, each limited to 100 ms. These are real durations, as no fake clock is
  // passed.
  loginProbe quick{5, 1ms, 100ms};
  {
    recordingClient c;
    // Two refusals and then an answer make three calls; the probe stops at the first answer.
    c.failFirst = 2;
    c.pam = true;
    auto got = probeLoginConfigured(ctx, c, quick);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got);
    EXPECT_EQ(c.seen.size(), 3u);
  }
  {
    // A keeperd that accepts and never answers: each try ends at its own limit.
    recordingClient c;
    // The outer context never ends, so only the limit of 100 ms per try can release the hung call.
    // The second try then answers false, which is a valid result and not a failure.
    c.hangFirst = 1;
    auto got = probeLoginConfigured(ctx, c, quick);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_FALSE(*got);
    EXPECT_EQ(c.seen.size(), 2u);
  }
  {
    recordingClient c;
    // As many failures as there are attempts: the last error comes back wrapped with the count,
    // and there is no sixth call.
    c.failFirst = 5;
    auto got = probeLoginConfigured(ctx, c, quick);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "checking keeperd login configuration after 5 attempts: rpc error: code = Unavailable desc = connection "
              "refused");
    EXPECT_EQ(c.seen.size(), 5u);
  }
}

int dialLoopback(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Serving, StopsCleanlyOrCutsOffAHeldRequest) {
  // The listener's own failure comes back as it is.
  auto [c0, cancel0] = core::WithCancel(core::Context::Background());
  // Port 99999 is above 65535, so listening fails. The context is not cancelled here, so serveHTTP
  // has to return because of the error alone.
  auto failed = serveHTTP(c0, [] { return httpserver::Server::Listen("127.0.0.1:99999", {}); });
  EXPECT_TRUE(failed.message().starts_with("listen tcp 127.0.0.1:99999")) << failed.message();
  // So does a listener that fails while serving.
  std::string addr;
  auto broken = serveHTTP(c0, [&]() -> core::Result<std::unique_ptr<httpserver::Server>> {
    auto s = httpserver::Server::Listen("127.0.0.1:0", {});
    if (!s.ok()) return s;
    (*s)->Start([](httpserver::ResponseWriter& w, httpserver::Request&) { httpserver::WriteText(w, 200, "ok"); });
    // Shutting the listening socket down makes the server's accept fail while the context is still
    // live. The address is kept first, as both the descriptor lookup and the expected message need
    // it.
    addr = (*s)->Addr();
    ::shutdown(httpserver::ListenerFd(std::stoi(addr.substr(addr.rfind(':') + 1))), SHUT_RDWR);
    return s;
  });
  EXPECT_TRUE(broken.message().starts_with("accept tcp " + addr + ": ")) << broken.message();

  for (bool hold : {false, true}) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    // Set on the serving thread and polled on this one, hence atomic. The server belongs to
    // serveHTTP once the start function returns, so the pointer is used only before the cancel.
    std::atomic<httpserver::Server*> started = nullptr;
    std::atomic<bool> release = false;
    core::Error result;
    std::thread serving([&, ctx = ctx] {
      result = serveHTTP(
          ctx,
          [&]() -> core::Result<std::unique_ptr<httpserver::Server>> {
            auto s = httpserver::Server::Listen("127.0.0.1:0", {});
            if (!s.ok()) return s;
            (*s)->Start([&](httpserver::ResponseWriter& w, httpserver::Request&) {
              while (!release) std::this_thread::sleep_for(5ms);
              httpserver::WriteText(w, 200, "late");
            });
            // Published only after Start, so whoever sees the pointer finds a server that already
            // has its handler.
            started = s->get();
            return s;
          },
          300ms);
    });
    while (started == nullptr) std::this_thread::sleep_for(5ms);
    int fd = -1;
    if (hold) {
      fd = dialLoopback(started.load()->Addr());
      ASSERT_GE(fd, 0);
      std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
      ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
      // The request must be running before the cancel; otherwise shutdown could find nothing to
      // wait for and end without an error. The deadline keeps a lost request from looping forever.
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while (started.load()->Active() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    }
    cancel();
    // Let the cut-off handler return once shutdown gave up on it.
    std::thread releaser([&] {
      // With a held request the handler stays blocked for 1 s, well past the grace of 300 ms, so
      // shutdown has to cut it off. This runs on its own thread because the test thread is waiting
      // in serving.join().
      std::this_thread::sleep_for(hold ? 1s : 0s);
      release = true;
    });
    serving.join();
    releaser.join();
    if (fd >= 0) ::close(fd);
    if (hold) {
      EXPECT_TRUE(result.message().starts_with("shutting down frontend HTTP server: ")) << result.message();
    } else {
      EXPECT_FALSE(result) << result.message();
    }
  }
}

}  // namespace
}  // namespace varnel::frontendmain
