/*
 * Exercises ferryd's start-up at three depths: the link check alone against a scripted verifier,
 * run with configurations that stop it before serving, and the whole of Main with a real listener.
 * The latter two read real files from a per-test directory, handed over through Paths. The last
 * test runs Main on its own thread, waits for the listener and then breaks it, because ferryd
 * serves until its listener fails.
 */
#include "cmd/ferryd/run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <fstream>

#include "internal/httpserver/httptest.h"
#include "internal/managerlink/managerlink.h"

namespace varnel::ferryd {
namespace {

// Returns the error it was built with and records the timeout it received, so a test can choose
// the outcome and see that the caller's limit was passed on unchanged.
class scriptedVerifier : public verifier {
 public:
  explicit scriptedVerifier(core::Error err) : err_(std::move(err)) {}
  core::Error Verify(const core::Context&, std::chrono::nanoseconds timeout) override {
    timeout_ = timeout;
    return err_;
  }
  core::Error err_;
  std::chrono::nanoseconds timeout_{0};
};

TEST(CheckManagerLink, PermanentFailuresStopOthersOnlyWarn) {
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };

  scriptedVerifier ok{core::Error()};
  EXPECT_FALSE(checkManagerLink(core::Context::Background(), ok, std::chrono::seconds(5), log));
  EXPECT_EQ(ok.timeout_, std::chrono::seconds(5));
  EXPECT_TRUE(lines.empty());

  // A mismatch counts as permanent: it must come back with its text unaltered and with nothing
  // logged, since the caller reports it.
  managerlink::MismatchError mismatch{"127.0.0.1:17700", managerlink::Scheme::kPlaintext, managerlink::Scheme::kTLS,
                                      "/usr/local/etc/varnel/ferryd.json", "ferryd"};
  scriptedVerifier wrong{managerlink::Errorf(mismatch)};
  core::Error err = checkManagerLink(core::Context::Background(), wrong, std::chrono::seconds(5), log);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), mismatch.Error());
  EXPECT_TRUE(lines.empty());

  // A refused connection is not permanent, so the same call returns no error and its text moves
  // into the first of two warnings.
  managerlink::UnreachableError down{"127.0.0.1:17700", core::Error::New("connection refused")};
  scriptedVerifier unreachable{managerlink::Errorf(down)};
  EXPECT_FALSE(checkManagerLink(core::Context::Background(), unreachable, std::chrono::seconds(5), log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ferryd: WARNING: " + down.Error());
  EXPECT_EQ(lines[1].rfind("ferryd: WARNING: starting in a DEGRADED state: every call to keeperd will fail", 0), 0u);
}

class RunConfig : public ::testing::Test {
 protected:
  // The process id and the test name together keep the directory apart from those of parallel runs
  // and of the other tests here.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ferryd-run-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned. Writing the same name again replaces the content, which lets the cases below
  // share ferryd.json.
  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

// Each start ends before serving; the text names what stopped it. Nothing listens on port 1, so
// the link check only warns and start-up goes on to the step under test.
TEST_F(RunConfig, StartFailuresNameTheirCause) {
  std::string cert = Write("cert.pem", "not a certificate");
  struct Case {
    std::string config;
    std::string prefix;
  };
  // The cases follow start-up order: broken JSON stops at loading, a missing CA file at the dial
  // option, and a missing key file only after the link check has warned and let start-up continue.
  const Case cases[] = {
      {"{\"manager_addr\": ", "reading " + (dir_ / "ferryd.json").string() + ": ferrydconfig: parsing "},
      {"{\"manager_addr\": \"127.0.0.1:1\", \"manager_tls\": true, \"manager_tls_ca\": \"" + (dir_ / "none.pem").string() +
           "\"}",
       "tlsdial: reading CA file " + (dir_ / "none.pem").string() + ": "},
      {"{\"manager_addr\": \"127.0.0.1:1\", \"tls_cert\": \"" + cert +
           "\", \"tls_key\": \"" + (dir_ / "missing.key").string() + "\"}",
       "loading TLS cert/key: "},
  };
  for (const auto& c : cases) {
    std::string path = Write("ferryd.json", c.config);
    core::Error err = run(Paths{path});
    ASSERT_TRUE(err) << c.config;
    EXPECT_EQ(err.message().rfind(c.prefix, 0), 0u) << err.message();
  }
}

// A free loopback port: bound, read back, released.
int FreePort() {
  // The port in sa stays zero, so the kernel picks a free one and getsockname reads it back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

TEST_F(RunConfig, AListenerThatFailsAfterStartEndsTheProgram) {
  const int port = FreePort();
  std::string path =
      Write("ferryd.json", "{\"manager_addr\": \"127.0.0.1:1\", \"http_addr\": \"127.0.0.1:" + std::to_string(port) + "\"}");
  ::testing::internal::CaptureStderr();
  // -1 means that Main is still running. The wait below also ends on another value, so an early
  // failure does not cost the full 60 seconds.
  std::atomic<int> status{-1};
  std::thread program([&] {
    char name[] = "ferryd";
    char* argv[] = {name, nullptr};
    status = Main(1, argv, Paths{path});
  });
  int fd = -1;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       fd < 0 && status == -1 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fd = httpserver::ListenerFd(port);
  }
  ASSERT_GE(fd, 0) << ::testing::internal::GetCapturedStderr();
  // Shutting the socket down, rather than closing it, makes the pending accept fail while the
  // descriptor still belongs to the server.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  program.join();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status.load(), 1) << log;
  EXPECT_NE(log.find("ferryd: accept tcp 127.0.0.1:" + std::to_string(port) + ": "), std::string::npos) << log;
}

}  // namespace
}  // namespace varnel::ferryd
