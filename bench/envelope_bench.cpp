// What sealing costs a status poll: one envelope sealed and opened per recipient algorithm, and one
// Raft leaf issued, each timed over many rounds and printed per operation.
#include <chrono>
#include <cstdio>
#include <string>

#include "internal/colonyca/colonyca.h"
#include "internal/core/testutil.h"
#include "internal/hostcert/testcerts.h"
#include "internal/joincredential/joincredential.h"
#include "internal/joincredential/labels.h"

using namespace varnel;
namespace tc = hostcert::testcerts;
using Clock = std::chrono::steady_clock;

// Times the whole loop with one pair of clock reads and divides by rounds, so a single call may be
// far shorter than a clock tick. 200 rounds taking 5,000 us give 25 us each. rounds must be above
// zero.
template <class F>
double MicrosPerOp(int rounds, F f) {
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

int main() {
  const std::string plaintext(2048, 'x');  // about a bundle with a Colony CA and a sealed leaf
  const std::string aad = joincredential::AdditionalData(joincredential::kJoinCredentialsLabel, {"jreq-1", "comb2", "SHA256:AA"});
  struct Recipient {
    const char* name;
    tc::Key key;
  } recipients[] = {{"p256", tc::ECKey("P-256")}, {"rsa2048", tc::RSAKey(2048)}, {"rsa3072", tc::RSAKey(3072)}};
  for (const Recipient& r : recipients) {
    // The certificate and the PEM key below both come from r.key, so Open gets the private half of
    // the key that Seal encrypted to.
    tc::Spec spec{.key = r.key};
    spec.not_before = tc::At("2020-01-01T00:00:00Z");
    spec.not_after = tc::At("2040-01-01T00:00:00Z");
    std::string cert = tc::Make(spec).pem;
    std::string key = tc::PKCS8PEM(r.key);
    // Sealed once outside the timing, so that the open loop has a finished envelope to work on and
    // its size can be printed. Seal and Open must be given the same aad.
    std::string envelope = *joincredential::Seal(cert, plaintext, aad);
    double seal = MicrosPerOp(200, [&] { (void)joincredential::Seal(cert, plaintext, aad); });
    double open = MicrosPerOp(200, [&] { (void)joincredential::Open(envelope, cert, key, aad); });
    std::printf("%-8s seal %8.1f us  open %8.1f us  envelope %zu bytes for %zu\n", r.name, seal, open,
                envelope.size(), plaintext.size());
  }
  std::string dir = core::testutil::TempDir("envelope-bench");
  (void)colonyca::GenerateCA(dir, std::chrono::system_clock::now());
  std::string ca_cert, ca_key;
  {
    // The CA is read into memory before the leaf timing, so file reads stay out of the figure. buf
    // has no terminator: n sets each string's length, and a file may hold at most 4096 bytes.
    FILE* f = std::fopen((dir + "/ca.pem").c_str(), "r");
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    ca_cert.assign(buf, n);
    std::fclose(f);
    f = std::fopen((dir + "/ca.key").c_str(), "r");
    n = std::fread(buf, 1, sizeof buf, f);
    ca_key.assign(buf, n);
    std::fclose(f);
  }
  auto now = std::chrono::system_clock::now();
  double leaf = MicrosPerOp(200, [&] {
    (void)colonyca::IssueLeaf(ca_cert, ca_key, now, {"comb2"}, {"10.0.0.2"}, std::chrono::seconds(0));
  });
  std::printf("leaf     issue %7.1f us\n", leaf);
  return 0;
}
