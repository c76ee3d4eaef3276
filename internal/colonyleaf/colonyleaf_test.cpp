/*
 * Tests the derivation of names alone, then issuing and opening end to end against a CA on disk.
 * The fixture generates that CA once and its tests only read it, so they can run in any order.
 * Each of them starts from a valid request for a fresh joiner and changes one field, so that a
 * different outcome can be traced to that field.
 */
#include "internal/colonyleaf/colonyleaf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "internal/colonyca/colonyca.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/hostcert/testcerts.h"

namespace varnel::colonyleaf {
namespace {

namespace tc = hostcert::testcerts;
using ::testing::StartsWith;

// A row with an empty error expects success. The rows show that blanks around the bind address are
// dropped while the node id " comb2" keeps its own, and that a bind host equal to the node id
// stays as a duplicate.
TEST(LeafNames, Table) {
  struct Case {
    std::string node, bind;
    std::vector<std::string> dns, ips;
    std::string error;
  } cases[] = {
      {"comb2", "10.0.0.2:17600", {"comb2"}, {"10.0.0.2"}, ""},
      {"comb2", " [fd00::2]:17600 ", {"comb2"}, {"fd00::2"}, ""},
      {"comb2", "fd00::2", {"comb2"}, {"fd00::2"}, ""},
      {"comb2", "comb2.lan:17600", {"comb2", "comb2.lan"}, {}, ""},
      {"comb2", "comb2:17600", {"comb2", "comb2"}, {}, ""},
      {" comb2", "10.0.0.2", {" comb2"}, {"10.0.0.2"}, ""},
      {"comb2", ":17600", {}, {}, "colonyleaf: the joining Comb's raft_bind_address names no address the leaf could cover"},
      {"comb2", "  ", {}, {}, "colonyleaf: the joining Comb's raft_bind_address names no address the leaf could cover"},
  };
  for (const Case& c : cases) {
    auto got = LeafNames(c.node, c.bind);
    // A refused row has no names to compare, so its dns and ips columns are left empty and the
    // loop moves on.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.bind;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.bind << ": " << got.error().message();
    EXPECT_EQ(got->dns, c.dns) << c.bind;
    EXPECT_EQ(got->ips, c.ips) << c.bind;
  }
}

struct Joiner {
  std::string cert, key;
};

// The fixed validity span from 2020 to 2040 keeps the recipient certificate independent of the
// clock. The key type is the parameter because sealing depends on it: the tests use P-256, RSA and
// P-384.
Joiner MakeJoiner(tc::Key key) {
  tc::Spec spec{.key = key};
  spec.not_before = tc::At("2020-01-01T00:00:00Z");
  spec.not_after = tc::At("2040-01-01T00:00:00Z");
  return {tc::Make(spec).pem, tc::PKCS8PEM(key)};
}

class IssueTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so all tests share one CA. The
  // strings are created here through pointers and not during static initialization.
  static void SetUpTestSuite() {
    dir_ = new std::string(core::testutil::TempDir("colonyleaf"));
    fp_ = new std::string(*colonyca::GenerateCA(*dir_, std::chrono::system_clock::now()));
  }
  // This request passes every check in Issue. The time is left at its zero value, so the leaf is
  // issued as of the current time.
  IssueRequest Request(const Joiner& j) const {
    return {.ca_dir = *dir_, .node_id = "comb2", .raft_bind_address = "10.0.0.2:17600", .request_id = "jreq-1",
            .expected_ca_fingerprint = *fp_, .recipient_cert_pem = j.cert};
  }
  static std::string* dir_;
  static std::string* fp_;
};
std::string* IssueTest::dir_ = nullptr;
std::string* IssueTest::fp_ = nullptr;

TEST_F(IssueTest, SealedLeafOpensOnlyForItsRequestAndChainsToTheCA) {
  // An elliptic curve and an RSA recipient go through the same steps, so both kinds of key are
  // sealed to and opened with.
  for (const Joiner& j : {MakeJoiner(tc::ECKey("P-256")), MakeJoiner(tc::RSAKey(2048))}) {
    IssueRequest r = Request(j);
    // The expected fingerprint is upper-cased to show that the match ignores letter case; the
    // result must still carry the CA's own spelling. toupper needs the cast because a negative
    // char would be undefined behaviour.
    for (char& c : r.expected_ca_fingerprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto issued = Issue(r);
    ASSERT_TRUE(issued.ok()) << issued.error().message();
    EXPECT_EQ(issued->ca_fingerprint, *fp_);
    auto leaf = Open(issued->sealed_leaf, j.cert, j.key, "jreq-1", "comb2");
    ASSERT_TRUE(leaf.ok()) << leaf.error().message();
    EXPECT_EQ(leaf->ca_fingerprint, *fp_);
    std::string ca_pem = colonyleaf::ReadCA(*dir_)->cert_pem;
    // The function returns an error that is true on failure, so false means the leaf verified. The
    // last argument is the zero time.
    EXPECT_FALSE(colonyca::VerifyLeafAgainstCA(leaf->certificate_pem, ca_pem, {"comb2"}, {}));
    // Envelope, certificate and key are the right ones here. Only the request id differs, so the
    // refusal comes from the additional data.
    EXPECT_THAT(Open(issued->sealed_leaf, j.cert, j.key, "jreq-2", "comb2").error().message(),
                StartsWith("colonyleaf: decrypting the leaf: joincredential: "));
    EXPECT_FALSE(Open(issued->sealed_leaf, j.cert, j.key, "jreq-1", "comb3").ok());
  }
}

TEST_F(IssueTest, IdsAreBoundUntrimmed) {
  Joiner j = MakeJoiner(tc::ECKey("P-256"));
  IssueRequest r = Request(j);
  // CheckRequest trims only to find blanks, so "jreq-1 " is accepted and bound with its trailing
  // space. Opening with "jreq-1" must then fail.
  r.request_id = "jreq-1 ";
  auto issued = Issue(r);
  ASSERT_TRUE(issued.ok()) << issued.error().message();
  EXPECT_FALSE(Open(issued->sealed_leaf, j.cert, j.key, "jreq-1", "comb2").ok());
  EXPECT_TRUE(Open(issued->sealed_leaf, j.cert, j.key, "jreq-1 ", "comb2").ok());
}

TEST_F(IssueTest, Refusals) {
  Joiner j = MakeJoiner(tc::ECKey("P-256"));
  std::string no_key = core::testutil::TempDir("colonyleaf-nokey");
  // With the certificate alone in the directory, ReadCA gets past its first read and fails on the
  // key. The temporary stream closes at the end of the statement, so the file is complete before
  // Issue reads it.
  std::ofstream(no_key + "/ca.pem") << colonyleaf::ReadCA(*dir_)->cert_pem;
  // The rows follow the order of the checks in Issue, each passing all the earlier ones. In "key
  // first" the first PEM block is a private key, which RecipientFingerprint refuses; the P-384
  // certificate parses there and fails only when sealing.
  struct Case {
    std::string name;
    std::function<void(IssueRequest&)> change;
    std::string want;
  } cases[] = {
      {"no directory", [](IssueRequest& r) { r.ca_dir.clear(); }, "colonyleaf: the CA directory is required"},
      {"blank node", [](IssueRequest& r) { r.node_id = " "; }, "colonyleaf: the joining Comb's node_id is required"},
      {"blank request", [](IssueRequest& r) { r.request_id = ""; }, "colonyleaf: the join request id is required"},
      {"no recipient", [](IssueRequest& r) { r.recipient_cert_pem = "\n"; },
       "colonyleaf: the joining Comb's certificate is required"},
      {"no CA here", [](IssueRequest& r) { r.ca_dir = "/nonexistent"; },
       "colonyleaf: reading the Colony CA certificate: "},
      {"no CA key here", [&](IssueRequest& r) { r.ca_dir = no_key; }, "colonyleaf: reading the Colony CA key: "},
      {"no expected fingerprint", [](IssueRequest& r) { r.expected_ca_fingerprint.clear(); },
       "colonyleaf: no expected CA fingerprint was supplied"},
      {"another CA", [](IssueRequest& r) { r.expected_ca_fingerprint = std::string(64, 'a'); },
       "colonyleaf: this Comb's Colony CA fingerprints as " + *fp_ + " but " + std::string(64, 'a') + " was expected"},
      {"port only", [](IssueRequest& r) { r.raft_bind_address = ":17600"; },
       "colonyleaf: the joining Comb's raft_bind_address names no address"},
      {"key first", [&](IssueRequest& r) { r.recipient_cert_pem = j.key + j.cert; },
       "colonyleaf: the recipient's certificate is missing or malformed"},
      {"P-384 recipient", [](IssueRequest& r) { r.recipient_cert_pem = MakeJoiner(tc::ECKey("P-384")).cert; },
       "colonyleaf: sealing the leaf: joincredential: unsupported ECDSA curve \"P-384\""},
  };
  for (const Case& c : cases) {
    // Each row changes a fresh request, so no change carries over to the next.
    IssueRequest r = Request(j);
    c.change(r);
    auto got = Issue(r);
    ASSERT_FALSE(got.ok()) << c.name;
    // Only the start is compared, since some messages go on with text from the system or from
    // other modules.
    EXPECT_THAT(got.error().message(), StartsWith(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace varnel::colonyleaf
