/*
 * Runs the probes and the trust check against real loopback sockets whose peers follow a script.
 * The cases pin the scheme, the exact error texts and the number of connections used, since a
 * second connection shows that the handshake probe ran. Trust cases present certificates issued
 * once per process and write the CA to a file for verifyTrust to load. An empty error means
 * success, hence the many EXPECT_FALSE checks on errors.
 */
#include <gtest/gtest.h>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/managerlink/fake_peer_testing.h"
#include "internal/managerlink/probe.h"

namespace varnel::managerlink {
namespace {

using namespace std::chrono_literals;
namespace tc = hostcert::testcerts;
using testing::CloseAtOnce;
using testing::ReplyWith;
using testing::PlaintextGRPC;
using testing::ScriptedServer;
using testing::ServeTLS;

// A CA and the serving certificates it issues, valid now.
struct Certs {
  // The CAs come first because named and bare are signed through a pointer to ca. other_ca issues
  // neither, so trusting it alone must fail.
  Certs() {
    auto from = tc::At("2020-01-01T00:00:00Z");
    auto until = tc::At("2045-01-01T00:00:00Z");
    ca = tc::Make({.key = tc::ECKey("P-256"), .subject = {{"CN", "colony ca"}}, .not_before = from,
                   .not_after = until, .ca = true, .key_usage = "keyCertSign,cRLSign"});
    other_ca = tc::Make({.key = tc::ECKey("P-256"), .subject = {{"CN", "other ca"}}, .not_before = from,
                         .not_after = until, .ca = true, .key_usage = "keyCertSign,cRLSign"});
    named = tc::Make({.key = tc::ECKey("P-256"), .subject = {{"CN", "comb2"}}, .issuer = &ca, .not_before = from,
                      .not_after = until, .dns = {"comb2.example", "keeperd.comb2.example"}, .ips = {"127.0.0.9"}});
    // Has a common name but no alternative names, so it must count as valid for no name.
    bare = tc::Make({.key = tc::ECKey("P-256"), .subject = {{"CN", "comb2"}}, .issuer = &ca, .not_before = from,
                     .not_after = until});
  }
  tc::Issued ca, other_ca, named, bare;
};

// Static because ServeTLS keeps a reference to the certificate, which must outlive the server
// threads. It also saves making keys for each test.
const Certs& TestCerts() {
  static const Certs c;
  return c;
}

// The counter gives each call its own file (ca1.pem, ca2.pem), so one test's CA cannot replace
// another's.
std::string WriteCA(const std::string& pem) {
  static const std::string dir = core::testutil::TempDir("managerlink");
  static int n = 0;
  std::string path = dir + "/ca" + std::to_string(++n) + ".pem";
  EXPECT_FALSE(core::WriteFileAtomic(path, pem, 0600));
  return path;
}

// The context and the probes get the same limit, so both probes together share one budget instead
// of having one each.
Detection DetectWithin(const std::string& addr, std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), timeout);
  auto d = Detect(ctx, addr, nullptr, timeout);
  cancel();
  return d;
}

// The message shows both layers, the probe's wrap and the dial's own text, and a refusal must not
// pass for a timeout.
TEST(Detect, RefusedPortIsUnknownWithTheConnectError) {
  const std::string addr = testing::RefusingAddr();
  auto d = DetectWithin(addr, 2s);
  EXPECT_EQ(d.scheme, Scheme::kUnknown);
  EXPECT_EQ(d.err.message(), "connecting to " + addr + ": dial tcp " + addr + ": connect: connection refused");
  EXPECT_FALSE(IsTimeout(d.err));
}

TEST(Detect, PlaintextGRPCAnswersThePrefaceWithAFrame) {
  PlaintextGRPC server;
  int dials = 0;
  // Wraps the default dial only to count connections; a count of 1 means the preface alone
  // decided.
  DialFunc counting = [&](const core::Context& ctx, const std::string& net, const std::string& addr) {
    ++dials;
    return DefaultDial(ctx, net, addr);
  };
  auto d = Detect(core::Context::Background(), server.Addr(), counting, 2s);
  EXPECT_EQ(d.scheme, Scheme::kPlaintext);
  EXPECT_FALSE(d.err) << d.err.message();
  EXPECT_EQ(dials, 1) << "no TLS handshake is attempted";
}

TEST(Detect, ByteSequencesOfBothProbes) {
  const auto& certs = TestCerts();
  struct Case {
    std::string name;
    std::vector<testing::Step> steps;
    Scheme want;
    // Connections the server must accept: 1 when the preface was answered, 2 when the handshake
    // had to follow.
    int connections;
  } cases[] = {
      // An alert record (type 21) in reply to the preface.
      {"alert", {ReplyWith(std::string("\x15\x03\x03\x00\x02\x02\x46", 7))}, Scheme::kTLS, 1},
      {"handshake record", {ReplyWith(std::string("\x16\x03\x03\x00\x00", 5))}, Scheme::kTLS, 1},
      {"http/1 reply", {ReplyWith("HTTP/1.1 400 Bad Request\r\n\r\n")}, Scheme::kPlaintext, 1},
      // Closing on the preface, then a real handshake on the second connection.
      {"closes then handshakes", {CloseAtOnce(), ServeTLS(certs.named)}, Scheme::kTLS, 2},
      // Closing on the preface, then bytes that are no TLS record.
      {"closes then non-TLS bytes", {CloseAtOnce(), ReplyWith("HTTP/1.1 400 Bad Request\r\n\r\n")},
       Scheme::kPlaintext, 2},
  };
  for (auto& c : cases) {
    ScriptedServer server(c.steps);
    auto d = DetectWithin(server.Addr(), 3s);
    // Compared as text so that a failure prints "tls" or "plaintext", not an enum's number.
    EXPECT_EQ(String(d.scheme), String(c.want)) << c.name << ": " << d.err.message();
    EXPECT_FALSE(d.err) << c.name << ": " << d.err.message();
    EXPECT_EQ(server.Accepted(), c.connections) << c.name;
  }
}

// The one step serves both connections, so each probe meets a close, and the error must be the
// preface's.
TEST(Detect, ClosingEveryConnectionIsUnknownWithThePrefaceError) {
  ScriptedServer server({CloseAtOnce()});
  auto d = DetectWithin(server.Addr(), 3s);
  EXPECT_EQ(d.scheme, Scheme::kUnknown);
  EXPECT_EQ(d.err.message(), "reading " + server.Addr() + "'s reply to an HTTP/2 preface: EOF");
  EXPECT_TRUE(core::Is(d.err, ErrEOF()));
}

TEST(Detect, SilentPortSpendsTheWholeBudgetOnThePreface) {
  ScriptedServer* self = nullptr;
  // The step needs the server that is still being built, so it goes through self, which is set
  // before a client connects. Hold duplicates the descriptor, which keeps the connection open
  // after the handler closes its own.
  ScriptedServer server({[&](int fd) { self->Hold()(fd); }});
  self = &server;
  auto start = std::chrono::steady_clock::now();
  auto d = DetectWithin(server.Addr(), 400ms);
  EXPECT_EQ(d.scheme, Scheme::kUnknown);
  EXPECT_TRUE(IsTimeout(d.err)) << d.err.message();
  // The preface read uses up the 400 ms, leaving the second probe an expired context, yet the text
  // still has to be the first probe's.
  EXPECT_EQ(d.err.message().rfind("reading " + server.Addr() + "'s reply to an HTTP/2 preface: ", 0), 0u)
      << d.err.message();
  // A loose bound that only catches a hang, so a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Detect, SetDeadlineTakesTheEarlierOfTimeoutAndContext) {
  // An unconnected socket is enough, as nothing is read or written.
  Conn conn(::socket(AF_INET, SOCK_STREAM, 0));
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 100ms);
  ASSERT_FALSE(setDeadline(ctx, conn, 10s));
  // 100 ms comes before 10 s, so the context's own time point must be taken over exactly.
  EXPECT_EQ(conn.deadline(), ctx.Deadline());
  ASSERT_FALSE(setDeadline(core::Context::Background(), conn, 10s));
  // Without a context deadline the 10 s count in full; the check leaves a second for delays.
  EXPECT_GT(*conn.deadline(), std::chrono::steady_clock::now() + 9s);
  cancel();
}

// Each row pairs a served certificate with the CA and name to check it against. Only a name
// mismatch yields served names; an untrusted issuer yields none, although its certificate has
// some.
TEST(VerifyTrust, OutcomesAndServedNames) {
  const auto& certs = TestCerts();
  const std::string trusted = WriteCA(certs.ca.pem);
  const std::string foreign = WriteCA(certs.other_ca.pem);
  struct Case {
    std::string name;
    const tc::Issued* cert;
    std::string ca;
    std::string server_name;
    std::string want_error;  // empty: verifies
    std::vector<std::string> served;
  } cases[] = {
      {"trusted, named", &certs.named, trusted, "keeperd.comb2.example", "", {}},
      {"trusted, by IP", &certs.named, trusted, "127.0.0.9", "", {}},
      {"untrusted issuer", &certs.named, foreign, "comb2.example",
       "tls: failed to verify certificate: x509: certificate signed by unknown authority", {}},
      {"names another host", &certs.named, trusted, "comb1.example",
       "tls: failed to verify certificate: x509: certificate is valid for comb2.example, keeperd.comb2.example, "
       "127.0.0.9, not comb1.example",
       {"comb2.example", "keeperd.comb2.example", "127.0.0.9"}},
      {"names nothing", &certs.bare, trusted, "comb2.example",
       "tls: failed to verify certificate: x509: certificate is not valid for any names, but wanted to match "
       "comb2.example",
       {}},
  };
  for (const auto& c : cases) {
    ScriptedServer server({ServeTLS(*c.cert)});
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 3s);
    auto err = verifyTrust(ctx, server.Addr(), c.ca, c.server_name);
    cancel();
    EXPECT_EQ(err.message(), c.want_error) << c.name;
    // Starts as true so that a call that never writes it fails the rows expecting no names.
    bool found = true;
    EXPECT_EQ(servedCertificateNames(err, &found), c.served) << c.name;
    EXPECT_EQ(found, !c.served.empty()) << c.name;
  }
}

TEST(VerifyTrust, EmptyServerNameTakesTheAddressHost) {
  const auto& certs = TestCerts();
  ScriptedServer server({ServeTLS(certs.named)});
  // The certificate names 127.0.0.9, not the 127.0.0.1 dialled.
  auto err = verifyTrust(core::Context::Background(), server.Addr(), WriteCA(certs.ca.pem), "");
  EXPECT_NE(err.message().find("not 127.0.0.1"), std::string::npos) << err.message();
  bool found = false;
  // The extra wrap shows that the record is found deeper in the chain; 3 is two DNS names plus one
  // IP.
  EXPECT_EQ(servedCertificateNames(core::Wrap("wrapped", err), &found).size(), 3u);
  EXPECT_TRUE(found);
}

// Settings must fail before the network is touched. The first address has no port to split off,
// and the second call stops at the unreadable CA file, so its text is not a dial error.
TEST(VerifyTrust, AnAddressWithoutAPortFailsBeforeDialling) {
  auto err = verifyTrust(core::Context::Background(), "keeperd.example", "", "");
  EXPECT_EQ(err.message(),
            "splitting keeperd.example into host and port to verify keeperd's certificate: address keeperd.example: "
            "missing port in address");
  auto bad = verifyTrust(core::Context::Background(), "127.0.0.1:1", "/no/such/ca.pem", "x");
  EXPECT_EQ(bad.message().rfind("tlsdial: reading CA file /no/such/ca.pem: ", 0), 0u) << bad.message();
}

// Names come from the attached record, not from the message, so an error with only similar text
// gives none, and neither does an empty one.
TEST(ServedCertificateNames, OtherErrorsNameNothing) {
  bool found = true;
  EXPECT_TRUE(servedCertificateNames(core::Error::New("x509: certificate signed by unknown authority"), &found).empty());
  EXPECT_FALSE(found);
  EXPECT_TRUE(servedCertificateNames(core::Error(), &found).empty());
}

}  // namespace
}  // namespace varnel::managerlink
