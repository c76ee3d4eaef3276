/*
 * Starts a real gRPC server on loopback with CacheServerCredentials and replaces the certificate
 * and key files under it, checking after each change which certificate the next handshake gets.
 * WriteFile and Pair produce the files, and ServedDER acts as a bare TLS client whose result is
 * compared byte for byte with the DER of the issued certificate. One gRPC client also connects, to
 * show that the pair works beyond a raw handshake.
 */
#include "cmd/keeperd/serving_credentials.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "internal/core/testutil.h"
#include "internal/hostcert/testcerts.h"

namespace varnel::keeperd {
namespace {

namespace tc = hostcert::testcerts;

// Each file write gets a modification time of its own second.
void WriteFile(const std::string& path, const std::string& content) {
  // The cache notices a replacement by size or modification time, and pairs written in quick
  // succession could match in both. The counter moves by 2 per call, so the first file gets
  // 1700000001 and the second 1700000003.
  static long clock = 1700000000;
  // The temporary stream is flushed and closed at the end of this statement; a later flush would
  // overwrite the time set below.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  timespec times[2] = {{clock, 0}, {clock + 1, 0}};
  clock += 2;
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The number appears only in the subject; the DNS name stays comb1, which is the name the clients
// below ask for.
tc::Issued Pair(int n) {
  tc::Spec spec;
  spec.key = tc::ECKey("P-256");
  spec.subject = {{"CN", "keeperd-" + std::to_string(n)}};
  spec.not_before = tc::At("2020-01-01T00:00:00Z");
  spec.not_after = tc::At("2099-01-01T00:00:00Z");
  spec.dns = {"comb1"};
  return tc::Make(spec);
}

// The DER of the certificate a TLS handshake with 127.0.0.1:port is served, or "" without one.
std::string ServedDER(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  // A client context verifies no peer certificate by default, so the handshake completes without
  // trusting the issuer.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // ALPN wire form: a length byte, then the name. An array without a terminating zero makes sizeof
  // exactly 3.
  static const unsigned char kH2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kH2, sizeof kH2);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "comb1");
  std::string der;
  if (SSL_connect(ssl) == 1) {
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      // With a null output pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free
      // below.
      unsigned char* out = nullptr;
      int n = i2d_X509(peer, &out);
      if (n > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
      OPENSSL_free(out);
      X509_free(peer);
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return der;
}

TEST(CacheServerCredentials, TheHandshakeRightAfterAReplacementServesTheNewPair) {
  const std::string dir = core::testutil::TempDir("serving");
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  tc::Issued first = Pair(0);
  WriteFile(cert, first.pem);
  WriteFile(key, tc::PKCS8PEM(first.key));
  auto cache = tlscache::Cache::New(cert, key, [](std::string_view) {});
  ASSERT_TRUE(cache.ok()) << cache.error().message();

  // Declared before the server so that it is destroyed after it, since the server keeps using the
  // registered service.
  grpc::CallbackGenericService generic;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the kernel choose a free port; the number is stored in port once BuildAndStart has
  // bound it.
  builder.AddListeningPort("127.0.0.1:0", CacheServerCredentials(std::shared_ptr<tlscache::Cache>(std::move(*cache))),
                           &port);
  builder.RegisterCallbackGenericService(&generic);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port, 0);
  EXPECT_EQ(ServedDER(port), first.der);
  // A gRPC client that trusts the pair connects over it.
  grpc::SslCredentialsOptions trust;
  trust.pem_root_certs = first.pem;
  grpc::ChannelArguments args;
  // The channel dials an IP address while the certificate names comb1, so the name check needs
  // this override.
  args.SetSslTargetNameOverride("comb1");
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(trust), args);
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60)));

  // Both files are in place before ServedDER connects, and nothing waits in between, so a reload
  // that lagged behind by an interval would show up as the previous certificate.
  for (int i = 1; i <= 20; ++i) {
    tc::Issued next = Pair(i);
    WriteFile(cert, next.pem);
    WriteFile(key, tc::PKCS8PEM(next.key));
    EXPECT_EQ(ServedDER(port), next.der) << "replacement " << i;
  }
  // A half-written replacement (a certificate without its key) keeps the pair in use.
  tc::Issued orphan = Pair(99);
  // This is pair 20, whose key is still on disk and does not match the orphan certificate.
  const std::string served = ServedDER(port);
  WriteFile(cert, orphan.pem);
  EXPECT_EQ(ServedDER(port), served);
  server->Shutdown();
}

}  // namespace
}  // namespace varnel::keeperd
