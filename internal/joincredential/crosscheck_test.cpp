// keeperd's envelopes against an opener and sealer written apart on python3-cryptography
// (testdata/crosscheck.py), for each algorithm and key size the Colony meets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "internal/core/runner.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/hostcert/testcerts.h"
#include "internal/joincredential/joincredential.h"
#include "internal/joincredential/labels.h"

namespace varnel::joincredential {
namespace {

namespace tc = hostcert::testcerts;

// An empty variable counts as unset, so both give the fallback.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Looping as unsigned char keeps the index in range: 0xc3 gives kHex[12] and kHex[3], "c3", where
// a signed char would be negative.
std::string Hex(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {kHex[c >> 4], kHex[c & 15]};
  return out;
}

struct Recipient {
  std::string name, algorithm, cert, key;
};

// One P-256 and two RSA recipients, each with a certificate made from its own key, so that Open's
// key pair check passes.
std::vector<Recipient> Recipients() {
  std::vector<Recipient> out;
  for (auto [name, algorithm, key] : {std::tuple{"p256", kAlgorithmP256, tc::ECKey("P-256")},
                                      {"rsa2048", kAlgorithmRSA, tc::RSAKey(2048)},
                                      {"rsa3072", kAlgorithmRSA, tc::RSAKey(3072)}}) {
    tc::Spec spec;
    spec.key = key;
    spec.not_before = tc::At("2020-01-01T00:00:00Z");
    spec.not_after = tc::At("2040-01-01T00:00:00Z");
    out.push_back({name, std::string(algorithm), tc::Make(spec).pem, tc::PKCS8PEM(key)});
  }
  return out;
}

// The additional data of each purpose, built as the sealers build it, for one recipient.
std::map<std::string, std::string> Purposes(const Recipient& r) {
  // The join data names the recipient's certificate by its fingerprint, so it differs between
  // recipients; the reservation data is the same for all three.
  std::string fp = hostcert::Fingerprint(hostcert::DecodePEM(r.cert)->Bytes);
  return {{"join", AdditionalData(kJoinCredentialsLabel, {"jreq-0123456789abcdef", "comb2", fp})},
          {"reservation", AdditionalData(kCertificateReservationLabel,
                                         {"res-1", "jreq-1", "comb2", "SHA256:AA", "comb2.example.org"})}};
}

// An exit_code of -1 means that the script could not be run; out then holds the runner's error
// text.
struct Ran {
  int exit_code = -1;
  std::string out;
};

Ran RunScript(const std::string& mode, const nlohmann::json& cases) {
  std::string dir = core::testutil::TempDir("crosscheck");
  std::string path = dir + "/cases.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script opens the file.
  std::ofstream(path) << cases.dump();
  core::PosixRunner runner;
  core::Command cmd{.name = Env("VARNEL_PYTHON", "/usr/bin/python3"),
                    .args = {Env("VARNEL_SOURCE_DIR", ".") + "/internal/joincredential/testdata/crosscheck.py", mode,
                             path}};
  auto res = runner.Run(core::Context::Background(), cmd);
  if (!res.ok()) return {-1, res.error().message()};
  // Standard error is appended after standard output. The callers that parse out as JSON lines
  // therefore need a successful run to print nothing on standard error.
  return {res->exit_code, res->out + res->err};
}

const std::string kPlaintext = "{\"peer_api_key\":\"vnl_x\",\"token\":\"t\"}";

// Seals six cases, three recipients by two purposes, and hands them to the script in one run. The
// exit code is the verdict; the script's output is only shown when it is not 0.
TEST(CrossCheck, PythonOpensOurEnvelopesAndRefusesEveryChange) {
  nlohmann::json cases = nlohmann::json::array();
  for (const Recipient& r : Recipients()) {
    for (const auto& [purpose, aad] : Purposes(r)) {
      auto env = Seal(r.cert, kPlaintext, aad);
      ASSERT_TRUE(env.ok()) << env.error().message();
      cases.push_back({{"name", r.name + "/" + purpose},
                       {"algorithm", r.algorithm},
                       {"envelope", *env},
                       {"key_pem", r.key},
                       {"aad_hex", Hex(aad)},
                       {"plaintext_hex", Hex(kPlaintext)}});
    }
  }
  Ran ran = RunScript("open", cases);
  EXPECT_EQ(ran.exit_code, 0) << ran.out;
}

// Each single-byte change of s: every byte flipped in its lowest bit.
std::vector<std::string> Flips(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); ++i) {
    std::string c = s;
    c[i] = static_cast<char>(c[i] ^ 1);
    out.push_back(std::move(c));
  }
  return out;
}

TEST(CrossCheck, WeOpenPythonsEnvelopesAndRefuseEveryChange) {
  // by_name keeps pointers into this vector, so it must outlive the map and must not grow once the
  // map is being filled.
  std::vector<Recipient> recipients = Recipients();
  nlohmann::json cases = nlohmann::json::array();
  std::map<std::string, std::pair<const Recipient*, std::string>> by_name;
  for (const Recipient& r : recipients) {
    for (const auto& [purpose, aad] : Purposes(r)) {
      std::string name = r.name + "/" + purpose;
      by_name[name] = {&r, aad};
      cases.push_back({{"name", name}, {"cert_pem", r.cert}, {"aad_hex", Hex(aad)}, {"plaintext_hex", Hex(kPlaintext)}});
    }
  }
  Ran ran = RunScript("seal", cases);
  ASSERT_EQ(ran.exit_code, 0) << ran.out;
  size_t opened = 0;
  // The script answers with one JSON object per line, matched to its case by name rather than by
  // position; at() throws on a name that was not sent.
  for (const std::string& line : core::Split(core::TrimSpace(ran.out), "\n")) {
    auto j = nlohmann::json::parse(line);
    auto& [r, aad] = by_name.at(j["name"]);
    std::string env = j["envelope"];
    auto plain = Open(env, r->cert, r->key, aad);
    ASSERT_TRUE(plain.ok()) << j["name"] << ": " << plain.error().message();
    EXPECT_EQ(*plain, kPlaintext);
    ++opened;
    // The additional data goes into both the content key step and the GCM tag, so a change in one
    // bit must make Open fail.
    for (const std::string& changed : Flips(aad)) {
      EXPECT_FALSE(Open(env, r->cert, r->key, changed).ok()) << j["name"];
    }
    auto fields = nlohmann::json::parse(env);
    for (const char* member : {"ephemeral", "wrapped_key", "nonce", "ciphertext"}) {
      // An envelope carries either ephemeral or wrapped_key, depending on its algorithm, so the
      // other one is passed over.
      if (!fields.contains(member)) continue;
      // Flip bits of the decoded bytes by way of the text: every character's low bit.
      for (const std::string& text : Flips(fields[member].get<std::string>())) {
        nlohmann::json altered = fields;
        altered[member] = text;
        EXPECT_FALSE(Open(altered.dump(), r->cert, r->key, aad).ok()) << j["name"] << " " << member;
      }
    }
    nlohmann::json swapped = fields;
    // The recipient's key is then of the wrong kind for the named algorithm, which UnwrapRSA and
    // AgreeP256 both refuse.
    swapped["algorithm"] = fields["algorithm"] == kAlgorithmP256 ? kAlgorithmRSA : kAlgorithmP256;
    EXPECT_FALSE(Open(swapped.dump(), r->cert, r->key, aad).ok());
  }
  // Without this count, a script that left out some cases would still pass.
  EXPECT_EQ(opened, cases.size());
}

TEST(CrossCheck, DerivationsMatchPythonsHMAC) {
  nlohmann::json cases = nlohmann::json::array();
  cases.push_back({{"name", "a"}, {"token", "Zm9vYmFyYmF6cXV4"}, {"request_id", "jreq-0123456789abcdef"}, {"node_id", "comb2"}});
  // A single space is not empty, so the token must be used as it stands, untrimmed; the node ID
  // checks that both sides hash the same UTF-8 bytes.
  cases.push_back({{"name", "b"}, {"token", " "}, {"request_id", "r"}, {"node_id", "n\xc3\xa9"}});
  Ran ran = RunScript("derive", cases);
  ASSERT_EQ(ran.exit_code, 0) << ran.out;
  std::vector<std::string> lines = core::Split(core::TrimSpace(ran.out), "\n");
  // The loop pairs lines with cases by index, so the counts must agree before it starts.
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    auto j = nlohmann::json::parse(lines[i]);
    const auto& c = cases[i];
    EXPECT_EQ(*DerivePeerAPIKey(c["token"].get<std::string>(), c["request_id"].get<std::string>(),
                                c["node_id"].get<std::string>()),
              j["join"]);
    EXPECT_EQ(*DeriveColonyPeerAPIKey(c["token"].get<std::string>()), j["colony"]);
  }
}

}  // namespace
}  // namespace varnel::joincredential
