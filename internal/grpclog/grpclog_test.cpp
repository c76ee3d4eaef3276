#include "internal/grpclog/grpclog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "internal/core/log_testing.h"
#include "internal/hostcert/testcerts.h"

namespace varnel::grpclog {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kWrongVersion[] =
    "Handshake failed with fatal error SSL_ERROR_SSL: error:0A00010B:SSL routines::wrong version number.";
constexpr char kTLSFile[] = "/build/grpc-1.51.1/src/core/tsi/ssl_transport_security.cc";

// The lines at gRPC's error level, and any that carries gRPC's own handshake text.
std::vector<std::string> ErrorLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(": grpc: ERROR: ") != std::string::npos || l.find("Handshake failed") != std::string::npos) {
      out.push_back(l);
    }
  }
  return out;
}

TEST(Router, WritesGRPCsLinesInTheProgramsFormWithTheirLevel) {
  core::testing::LogCapture log;
  core::FakeClock clock;
  Router router("tallyd", clock);
  router.Route("/build/grpc/src/core/ext/transport/chttp2/server/chttp2_server.cc", 1050, Level::kError,
               "No address added out of total 1 resolved\n");
  router.Route("server_builder.cc", 7, Level::kInfo, "starting");
  router.Route("", 0, Level::kDebug, "x");
  // A certificate gRPC cannot load is this server's own fault, though it comes from the TLS layer.
  router.Route(kTLSFile, 600, Level::kError, "Invalid private key.");
  EXPECT_THAT(log.lines(), ElementsAre("tallyd: grpc: ERROR: chttp2_server.cc:1050: No address added out of total 1 "
                                       "resolved",
                                       "tallyd: grpc: INFO: server_builder.cc:7: starting", "tallyd: grpc: DEBUG: :0: x",
                                       "tallyd: grpc: ERROR: ssl_transport_security.cc:600: Invalid private key."));
}

TEST(Router, CountsFailedClientHandshakesAndReportsThemAtMostOnceAnHour) {
  core::testing::LogCapture log;
  core::FakeClock clock;
  Router router("keeperd", clock);
  router.Route(kTLSFile, 1501, Level::kError, kWrongVersion);
  ASSERT_THAT(log.lines(),
              ElementsAre("keeperd: grpc: INFO: a client's TLS handshake failed: SSL_ERROR_SSL: error:0A00010B:SSL "
                          "routines::wrong version number (a client dialing this port in plaintext, such as a link "
                          "check finding out what it speaks, or one that does not trust its certificate); further "
                          "failures are counted and reported at most once an hour"));
  log.clear();
  // A link check every 30 s for just under an hour: nothing is written.
  for (int i = 0; i < 119; ++i) {
    clock.Advance(30s);
    router.Route(kTLSFile, 1501, Level::kError, i == 118 ? "Handshake failed with fatal error SSL_ERROR_SSL: "
                                                           "error:0A000418:SSL routines::tlsv1 alert unknown ca."
                                                         : kWrongVersion);
  }
  EXPECT_THAT(log.lines(), IsEmpty());
  clock.Advance(31s);
  router.Route(kTLSFile, 1501, Level::kError, kWrongVersion);
  EXPECT_THAT(log.lines(), ElementsAre("keeperd: grpc: INFO: 120 client TLS handshakes failed in the last 1h0m1s, the "
                                       "latest: SSL_ERROR_SSL: error:0A00010B:SSL routines::wrong version number"));
  log.clear();
  // The hour runs from that report; a quiet spell longer than an hour reports on its next failure.
  clock.Advance(59min);
  router.Route(kTLSFile, 1501, Level::kError, kWrongVersion);
  clock.Advance(3h);
  router.Route(kTLSFile, 1501, Level::kError, kWrongVersion);
  EXPECT_THAT(log.lines(), ElementsAre("keeperd: grpc: INFO: 2 client TLS handshakes failed in the last 3h59m0s, the "
                                       "latest: SSL_ERROR_SSL: error:0A00010B:SSL routines::wrong version number"));
}

// A gRPC server with TLS on 127.0.0.1, its certificate self-signed.
struct TLSServer {
  grpc::CallbackGenericService service;  // a server needs one to start; no call reaches it
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  TLSServer() {
    namespace tc = hostcert::testcerts;
    tc::Spec spec;
    spec.key = tc::ECKey("P-256");
    spec.ips = {"127.0.0.1"};
    spec.not_before = tc::At("2020-01-01T00:00:00Z");
    spec.not_after = tc::At("2099-01-01T00:00:00Z");
    tc::Issued leaf = tc::Make(spec);
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({tc::PKCS8PEM(leaf.key), leaf.pem});
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
    builder.RegisterCallbackGenericService(&service);
    server = builder.BuildAndStart();
  }
  ~TLSServer() {
    if (server) server->Shutdown();
  }
};

// Sends what a link check sends to find out whether the port speaks TLS, an HTTP/2 client
// preface in plaintext, and reads until the server closes the connection, which it does only
// after its TLS layer has given up on the handshake.
bool ProbeWithPreface(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    if (::write(fd, preface.data(), preface.size()) == static_cast<ssize_t>(preface.size())) {
      char buf[512];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      }
      closed = n == 0 || errno == ECONNRESET;
    }
  }
  ::close(fd);
  return closed;
}

// The routing as a serving program installs it, against gRPC itself: one process-wide install,
// so these cases share one test.
TEST(Install, APlaintextProbeOfATLSServerLeavesNoErrorLineWhileGRPCsOwnErrorsStillReachTheLog) {
  core::testing::LogCapture log;
  static core::FakeClock clock;
  Install("keeperd", clock);

  TLSServer tls;
  ASSERT_NE(tls.server, nullptr) << ::testing::PrintToString(log.lines());
  ASSERT_NE(tls.port, 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ProbeWithPreface(tls.port)) << i;
  EXPECT_THAT(ErrorLines(log.lines()), IsEmpty());
  std::vector<std::string> notices;
  for (const auto& l : log.lines()) {
    if (l.find("TLS handshake") != std::string::npos) notices.push_back(l);
  }
  ASSERT_THAT(notices, ElementsAre(HasSubstr("keeperd: grpc: INFO: a client's TLS handshake failed: SSL_ERROR_SSL: ")));
  EXPECT_THAT(notices[0], HasSubstr("wrong version number (a client dialing this port in plaintext"));

  // Every probe was counted: the first one after the hour reports the four before it with itself.
  log.clear();
  clock.Advance(kHandshakeReportInterval);
  ASSERT_TRUE(ProbeWithPreface(tls.port));
  EXPECT_THAT(ErrorLines(log.lines()), IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAre("keeperd: grpc: INFO: 5 client TLS handshakes failed in the last 1h0m0s, the "
                                       "latest: SSL_ERROR_SSL: error:0A00010B:SSL routines::wrong version number"));

  // A second server on the TLS server's port, without the port sharing gRPC's listeners ask for
  // by default, cannot bind: a real error of the server, whose line reaches the log at error level.
  log.clear();
  grpc::CallbackGenericService service;
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort("127.0.0.1:" + std::to_string(tls.port), grpc::InsecureServerCredentials());
  builder.RegisterCallbackGenericService(&service);
  EXPECT_EQ(builder.BuildAndStart(), nullptr);
  EXPECT_THAT(log.lines(), ::testing::Contains(::testing::AllOf(::testing::StartsWith("keeperd: grpc: ERROR: "),
                                                                 HasSubstr("Address already in use"))))
      << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace varnel::grpclog
