/*
 * Exercises envelopes, peer keys, HKDF, bundle JSON and purpose labels through the functions and
 * constants their headers declare. The envelope tests build on certificate and key pairs from
 * Recipient: they seal to one, open with the matching key, then change an input and compare the
 * refusal text. That makes the wording of the messages, and the order in which the checks run,
 * part of the tested behaviour. The two usual pairs live for the whole process, while cases that
 * need a foreign key generate a new one.
 */
#include "internal/joincredential/joincredential.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "internal/hostcert/pem.h"
#include "internal/hostcert/testcerts.h"
#include "internal/joincredential/labels.h"

namespace varnel::joincredential {
namespace {

namespace tc = hostcert::testcerts;
using ::testing::HasSubstr;

struct Pair {
  std::string cert;
  std::string key;
};

// Builds a certificate around the given key and returns both as PEM. The validity runs from 2020
// to 2040, so a clock outside those years could disturb tests that look at dates. Ed25519 gets no
// digest name because the scheme hashes internally and OpenSSL refuses a separate digest for it.
Pair Recipient(const tc::Key& key) {
  tc::Spec spec;
  spec.key = key;
  spec.not_before = tc::At("2020-01-01T00:00:00Z");
  spec.not_after = tc::At("2040-01-01T00:00:00Z");
  spec.digest = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519 ? "" : "SHA256";
  return {tc::Make(spec).pem, tc::PKCS8PEM(key)};
}

// The static keeps one pair per process. Key generation gives a different key each time, so
// building a pair per call would hand out a certificate and a key that do not match. The fixed
// address also lets the tests recognise the pair by pointer.
const Pair& P256() {
  static const Pair p = Recipient(tc::ECKey("P-256"));
  return p;
}
const Pair& RSA2048() {
  static const Pair p = Recipient(tc::RSAKey(2048));
  return p;
}

// The bytes are the 27-byte label, "jreq-1", a zero, "comb2", a zero and "SHA256:AB": 27 + 6 + 1 +
// 5 + 1 + 9 = 49. Tests that alter a byte count their offset from this layout.
const std::string kAAD = AdditionalData(kJoinCredentialsLabel, {"jreq-1", "comb2", "SHA256:AB"});

TEST(Labels, WidthsAndFinalZero) {
  // The labels are declared with a hand-written length, since a plain C string would stop at the
  // zero. A length one too small would silently drop that zero, and these widths catch it.
  EXPECT_EQ(kJoinCredentialsLabel.size(), 27u);
  EXPECT_EQ(kCertificateReservationLabel.size(), 34u);
  EXPECT_EQ(kColonyPeerKeyLabel.size(), 26u);
  for (std::string_view label : {kJoinCredentialsLabel, kCertificateReservationLabel, kColonyPeerKeyLabel,
                                 kJoinPeerKeyLabel}) {
    EXPECT_EQ(label.back(), '\0');
    // The first zero must also be the last byte: an earlier one inside the name would blur where
    // the label ends and the first field begins.
    EXPECT_EQ(label.find('\0'), label.size() - 1) << label;
  }
  EXPECT_EQ(AdditionalData(kJoinCredentialsLabel, {"a", "b"}), std::string(kJoinCredentialsLabel) + "a" + '\0' + "b");
}

TEST(Envelope, EachAlgorithmOpensAndTwoSealsDiffer) {
  for (const Pair* p : {&P256(), &RSA2048()}) {
    auto a = Seal(p->cert, "secret", kAAD);
    auto b = Seal(p->cert, "secret", kAAD);
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_TRUE(b.ok());
    // Same certificate, text and additional data, yet different envelopes, because fresh random
    // values go into each seal. Equal output would mean that a key or nonce was being reused.
    EXPECT_NE(*a, *b);
    auto j = nlohmann::json::parse(*a);
    // The algorithm follows from the certificate alone. Comparing pointers tells which pair the
    // loop is on, and each kind must carry its own key member and not the other's.
    EXPECT_EQ(j.contains("ephemeral"), p == &P256());
    EXPECT_EQ(j.contains("wrapped_key"), p == &RSA2048());
    for (const std::string* env : {&*a, &*b}) {
      auto plain = Open(*env, p->cert, p->key, kAAD);
      ASSERT_TRUE(plain.ok()) << plain.error().message();
      EXPECT_EQ(*plain, "secret");
    }
  }
}

TEST(Envelope, ChangedAdditionalDataOrForeignKeyRefused) {
  std::string changed = kAAD;
  // Index 27 + 6 = 33 is the zero after "jreq-1". Overwriting it keeps the length and changes a
  // single byte, which must already be enough to refuse the envelope.
  changed[kJoinCredentialsLabel.size() + 6] = 'X';  // the first separator
  auto p = Seal(P256().cert, "x", kAAD);
  auto r = Seal(RSA2048().cert, "x", kAAD);
  ASSERT_TRUE(p.ok() && r.ok());
  // The same change fails at different stages. With P-256 it yields another derived key and the
  // GCM tag fails; with RSA the additional data is the OAEP label, so unwrapping fails before GCM
  // is reached.
  EXPECT_EQ(Open(*p, P256().cert, P256().key, changed).error().message(), "joincredential: authentication failed");
  EXPECT_EQ(Open(*r, RSA2048().cert, RSA2048().key, changed).error().message(),
            "joincredential: unable to unwrap content key");
  // Certificate and key belong together here and in the next case, so the refusal comes from the
  // algorithm named in the envelope and not from the pair check.
  EXPECT_EQ(Open(*p, RSA2048().cert, RSA2048().key, kAAD).error().message(),
            "joincredential: envelope requires an ECDSA private key");
  EXPECT_EQ(Open(*r, P256().cert, P256().key, kAAD).error().message(),
            "joincredential: envelope requires an RSA private key");
  Pair other = Recipient(tc::ECKey("P-256"));
  EXPECT_EQ(Open(*p, P256().cert, other.key, kAAD).error().message(),
            "joincredential: certificate and private key do not match");
}

TEST(Envelope, SealRefusals) {
  tc::Key p384 = tc::ECKey("P-384");
  tc::Key ed = tc::Ed25519Key();
  struct Case {
    std::string name, pem, want;
  } cases[] = {
      {"P-384", Recipient(p384).cert, "joincredential: unsupported ECDSA curve \"P-384\""},
      {"Ed25519", Recipient(ed).cert, "joincredential: unsupported certificate public key type Ed25519"},
      {"key first", P256().key + P256().cert, "joincredential: PEM certificate is missing"},
      {"empty", "", "joincredential: PEM certificate is missing"},
      {"garbage", hostcert::EncodePEM("CERTIFICATE", "junk"), "joincredential: parsing certificate: "},
  };
  // The expected texts are compared as prefixes, because the parsing case ends in a cause that is
  // not fixed here. "key first" shows that a certificate further down the PEM text is not searched
  // for.
  for (const Case& c : cases) {
    auto got = Seal(c.pem, "x", kAAD);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want)) << c.name;
  }
}

// An envelope sealed to P-256 with one member replaced.
std::string Altered(const std::string& key, const nlohmann::json& value) {
  // Each call seals anew, so two altered envelopes differ in more than the replaced member. The
  // result of Seal is dereferenced unchecked, which relies on P256() being an acceptable
  // recipient.
  auto env = nlohmann::json::parse(*Seal(P256().cert, "x", kAAD));
  env[key] = value;
  return env.dump();
}

// Cases that set the version to 1 are there for their certificate or key argument. The version 2
// case passes both empty: had Open looked at them first, it would have complained about missing
// PEM. The nonce of 22 characters is valid base64 for 16 bytes, so only its length is at fault.
TEST(Envelope, OpenRefusals) {
  auto env = nlohmann::json::parse(*Seal(P256().cert, "x", kAAD));
  std::string ephemeral = env["ephemeral"];
  struct Case {
    std::string name, envelope, cert, key, want;
  } cases[] = {
      {"not JSON", "{", P256().cert, P256().key, "joincredential: decoding envelope: "},
      {"version 2 before any key", Altered("version", 2), "", "", "joincredential: unsupported envelope version 2"},
      {"key first as certificate", Altered("version", 1), P256().key, P256().key,
       "joincredential: PEM certificate is missing"},
      {"no key", Altered("version", 1), P256().cert, "", "joincredential: PEM private key is missing"},
      {"Ed25519 key", Altered("version", 1), P256().cert, Recipient(tc::Ed25519Key()).key,
       "joincredential: unsupported private key type Ed25519"},
      {"padded ephemeral", Altered("ephemeral", ephemeral + "=="), P256().cert, P256().key,
       "joincredential: malformed ECDH envelope key"},
      {"96-byte ephemeral", Altered("ephemeral", ephemeral.substr(0, 128)), P256().cert, P256().key,
       "joincredential: malformed ECDH envelope key"},
      {"16-byte nonce", Altered("nonce", "AAAAAAAAAAAAAAAAAAAAAA"), P256().cert, P256().key,
       "joincredential: malformed nonce"},
      {"unknown algorithm", Altered("algorithm", "x25519"), P256().cert, P256().key,
       "joincredential: unsupported envelope algorithm \"x25519\""},
      {"bad ciphertext", Altered("ciphertext", "!"), P256().cert, P256().key, "joincredential: malformed ciphertext"},
  };
  for (const Case& c : cases) {
    auto got = Open(c.envelope, c.cert, c.key, kAAD);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.want)) << c.name;
  }
}

TEST(Envelope, OpenIsLenientAndReadsAnyKeyBlock) {
  auto env = nlohmann::json::parse(*Seal(P256().cert, "x", kAAD));
  nlohmann::json upper;
  // Only the nonce is renamed, which shows that one odd spelling among exact ones is still found.
  for (auto& [k, v] : env.items()) upper[k == "nonce" ? "NONCE" : k] = v;
  upper["extra"] = true;
  // A PKCS#8 structure under another block label still parses.
  std::string relabelled = hostcert::EncodePEM("RSA PRIVATE KEY", hostcert::DecodePEM(P256().key)->Bytes);
  auto got = Open(upper.dump(), P256().cert, relabelled, kAAD);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "x");
  // The key is newly generated and cannot match. Getting the mismatch message, and not a parsing
  // one, proves that the type-specific encoding was read.
  auto sec1 = Open(env.dump(), P256().cert, tc::TypeSpecificPEM(tc::ECKey("P-256")), kAAD);
  EXPECT_EQ(sec1.error().message(), "joincredential: certificate and private key do not match");
}

TEST(PeerKeys, DeterministicDistinctAndRequired) {
  auto a = DerivePeerAPIKey("tok", "jreq-1", "comb2");
  ASSERT_TRUE(a.ok());
  // The four-character prefix plus 43 characters: a 32-byte HMAC is 256 bits, and at 6 bits per
  // character that takes 43 without padding.
  EXPECT_EQ(a->size(), 47u);
  EXPECT_EQ(a->substr(0, 4), "vnl_");
  EXPECT_EQ(*a, *DerivePeerAPIKey("tok", "jreq-1", "comb2"));
  EXPECT_NE(*a, *DerivePeerAPIKey("tok2", "jreq-1", "comb2"));
  EXPECT_NE(*a, *DerivePeerAPIKey("tok", "jreq-2", "comb2"));
  EXPECT_NE(*a, *DerivePeerAPIKey("tok", "jreq-1", "comb3"));
  // The separator keeps the two ids apart.
  EXPECT_NE(*DerivePeerAPIKey("tok", "ab", "c"), *DerivePeerAPIKey("tok", "a", "bc"));
  for (auto [t, r, n] : {std::tuple{"", "r", "n"}, {"t", "", "n"}, {"t", "r", ""}}) {
    auto got = DerivePeerAPIKey(t, r, n);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "joincredential: token, request ID and node ID are required");
  }
  EXPECT_EQ(DeriveColonyPeerAPIKey("").error().message(), "joincredential: Colony restart token is required");
  EXPECT_EQ(DeriveColonyPeerAPIKey(" ")->size(), 47u);
  EXPECT_NE(*DeriveColonyPeerAPIKey("tok"), *DeriveColonyPeerAPIKey("tol"));
}

TEST(HKDF, RFC5869FirstCase) {
  std::string ikm(22, '\x0b');
  std::string salt;
  for (int i = 0; i <= 0x0c; ++i) salt.push_back(static_cast<char>(i));
  std::string info;
  for (int i = 0xf0; i <= 0xf9; ++i) info.push_back(static_cast<char>(i));
  // 42 bytes need two 32-byte HMAC blocks, the second cut to 10 bytes, so chaining, the counter
  // and truncation are all covered.
  std::string okm = HKDFSHA256(ikm, salt, info, 42);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each byte gives two digits, so 0x3c becomes '3' then 'c'. The unsigned type matters: a
  // negative char would index outside the table.
  for (unsigned char c : okm) hex += {kHex[c >> 4], kHex[c & 15]};
  EXPECT_EQ(hex, "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Bundle, VersionsAndMemberOrder) {
  Bundle b{.request_id = "r", .node_id = "n", .peer_api_key = "k", .restart_guardrail_token = "t"};
  // Whole texts are compared because member order counts, and a default nlohmann object would sort
  // the names. Sections and integration members that are empty must not appear at all.
  EXPECT_EQ(*MarshalBundle(b), R"({"version":1,"request_id":"r","node_id":"n","peer_api_key":"k","restart_guardrail_token":"t"})");
  b.integration = Integration{.cloudflare_token = "cf", .acme_directory = "/d"};
  EXPECT_EQ(*MarshalBundle(b), R"({"version":2,"request_id":"r","node_id":"n","peer_api_key":"k","restart_guardrail_token":"t","integration":{"cloudflare_token":"cf","acme_directory":"/d"}})");
  b.colony_ca = ColonyCA{.certificate_pem = "P", .fingerprint = "f", .sealed_leaf = "{\"a\":1}"};
  std::string three = *MarshalBundle(b);
  // The sealed leaf travels as a string with escaped quotes, not as a nested object, and the empty
  // pinned fingerprint is left out.
  EXPECT_THAT(three, HasSubstr(R"("colony_ca":{"certificate_pem":"P","fingerprint":"f","sealed_leaf":"{\"a\":1}"}})"));
  EXPECT_THAT(three, ::testing::StartsWith(R"({"version":3,)"));
  // Without the integration the version stays 3, so the Colony CA section decides by itself.
  b.integration.reset();
  EXPECT_EQ(b.Version(), 3);

  auto back = ParseBundle(R"({"Request_ID":"r","node_id":"n","COLONY_CA":{"Fingerprint":"f"},"unknown":[1]})");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->request_id, "r");
  ASSERT_TRUE(back->colony_ca);
  EXPECT_EQ(back->colony_ca->fingerprint, "f");
  EXPECT_FALSE(back->integration);
}

}  // namespace
}  // namespace varnel::joincredential
