/*
 * Runs the client over HTTPS against the emulator process and checks both ends of an exchange: the
 * result or error the caller gets, and the request as the emulator logged it. Fault rules replace
 * the emulator's normal answer where a test needs a refusal, a malformed body or silence. The
 * fixture clears faults and log before each test, so index 0 of the log is the first request since
 * then. DNS records are not cleared and last for the whole suite, which is why the record tests
 * work in different zone IDs. A core::Error converts to true when it holds a failure, so
 * ASSERT_FALSE around a call expects success.
 */
#include "internal/cloudflare/client.h"

#include <gtest/gtest.h>

#include "internal/cloudflare/emulator_testing.h"
#include "internal/core/text.h"
#include "internal/origincert/store.h"

namespace varnel::cloudflare {
namespace {

using nlohmann::json;

class ClientTest : public testing::EmulatorTest {
 protected:
  // Sends a fixed GET with the valid token, so that the outcome depends only on the fault rule set
  // before it. A null out is allowed for callers that look at the error alone.
  core::Error Get(APIResponse* out = nullptr) {
    return client_->doRequest(ctx_, "GET", "/zones/z1/dns_records", emu_->token(), "", out);
  }
};

// The envelope decides, not the HTTP status: status 200 with success false is an error made from
// the first listed entry, while status 400 with success true passes. The status only appears in
// the text when the body cannot be decoded or lists no error. The last two rows sit on either side
// of the size limit: 1048576 bytes (1 << 20) are accepted, one more fails.
TEST_F(ClientTest, EnvelopeRule) {
  const std::string path = "/client/v4/zones/z1/dns_records";
  struct Case {
    json rule;
    std::string want;  // empty: success
  } cases[] = {
      {{{"status", 200}, {"json", {{"success", false}, {"errors", {{{"code", 1001}, {"message", "first"}}, {{"code", 1002}, {"message", "second"}}}}}}},
       "cloudflare API error 1001: first"},
      {{{"status", 400}, {"json", {{"success", true}, {"errors", json::array()}, {"result", json::array()}}}}, ""},
      {{{"status", 502}, {"body", "<html><body>Bad gateway</body></html>"}},
       "decoding cloudflare API response (status 502): invalid JSON"},
      {{{"status", 500}, {"json", {{"success", false}, {"errors", json::array()}}}},
       "cloudflare API request failed with status 500 and no error detail"},
      {{{"status", 200}, {"size", 1048576}}, ""},
      {{{"status", 200}, {"size", 1048577}}, "reading cloudflare API response (status 200): response body exceeds 1048576 bytes"},
  };
  for (auto& c : cases) {
    c.rule["path"] = path;
    // Each post replaces the rules of the previous case, so one rule is in force at a time.
    emu_->Faults(json::array({c.rule}));
    APIResponse resp;
    core::Error err = Get(&resp);
    EXPECT_EQ(err.message(), c.want) << c.rule.dump().substr(0, 200);
  }
  emu_->Faults(json::array({{{"path", path}, {"json", {{"success", false}, {"errors", {{{"code", 81044}, {"message", "gone"}}}}}}}}));
  core::Error err = Get();
  // The typed error must be found before its code is read; callers tell 81044 from other refusals
  // by this code and not by the text.
  ASSERT_NE(core::As<APIError>(err), nullptr);
  EXPECT_EQ(core::As<APIError>(err)->Code, 81044);
}

// DeleteCNAME looks the name up, finds nothing and sends no DELETE, while DeleteTXT sends its
// DELETE without a look-up. Together they leave exactly two log entries, a GET and then a DELETE,
// both with an empty body but still with the JSON content type.
TEST_F(ClientTest, EveryRequestCarriesTokenAndContentTypeAndGetHasNoBody) {
  ASSERT_FALSE(client_->DeleteCNAME(ctx_, emu_->token(), "z1", "none.example"));
  ASSERT_FALSE(client_->DeleteTXT(ctx_, emu_->token(), "z1", "missing-id"));  // 81044 counts as done
  auto log = emu_->Log();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) {
    EXPECT_EQ(r["authorization"], "Bearer " + emu_->token());
    EXPECT_EQ(r["content_type"], "application/json");
    EXPECT_EQ(r["body"], "");
  }
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[1]["method"], "DELETE");
  emu_->ResetLog();
  // With an empty id the call succeeds without sending a request, so the log stays empty.
  ASSERT_FALSE(client_->DeleteTXT(ctx_, emu_->token(), "z1", ""));
  EXPECT_EQ(emu_->Log().size(), 0u);
}

// An unescaped "&" would end the name parameter early and turn "c" into a parameter of its own, so
// it must arrive as %26.
TEST_F(ClientTest, QueryNamesEscapeBlankAsPlus) {
  ASSERT_TRUE(client_->findRecord(ctx_, emu_->token(), "z1", "a b&c").ok());
  EXPECT_EQ(emu_->Log()[0]["query"], "type=CNAME&name=a+b%26c");
}

// EnsureCNAME starts with the look-up, so a bad token is refused there and the error carries the
// look-up's prefix, not that of creating or updating.
TEST_F(ClientTest, WrongTokenNeverShowsInTheError) {
  core::Error err = client_->EnsureCNAME(ctx_, "s3cr3t-wrong", "z1", "a.example", "t.cfargotunnel.com");
  EXPECT_EQ(err.message(), "looking up existing record for a.example: cloudflare API error 10000: Authentication error");
  EXPECT_EQ(err.message().find("s3cr3t"), std::string::npos);
}

TEST_F(ClientTest, EnsureCNAMECreatesUpdatesOrLeavesAlone) {
  const std::string target = "tun.cfargotunnel.com";
  // No record exists yet, so this takes the creating path; the record is counted and deleted
  // further down.
  ASSERT_FALSE(client_->EnsureCNAME(ctx_, emu_->token(), "z2", "new.example", target));
  // The two seeded records differ only in name and proxied flag: the first needs an update
  // although its target is already right, the second needs nothing.
  emu_->Seed({{"zone", "z2"}, {"type", "CNAME"}, {"name", "flat.example"}, {"content", target}, {"proxied", false}, {"ttl", 1}});
  emu_->Seed({{"zone", "z2"}, {"type", "CNAME"}, {"name", "good.example"}, {"content", target}, {"proxied", true}, {"ttl", 1}});
  emu_->ResetLog();
  ASSERT_FALSE(client_->EnsureCNAME(ctx_, emu_->token(), "z2", "flat.example", target));
  ASSERT_FALSE(client_->EnsureCNAME(ctx_, emu_->token(), "z2", "good.example", target));
  auto log = emu_->Log();
  // Three requests: GET and PUT for flat.example, then a lone GET for good.example.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1]["method"], "PUT");
  // Both sides are compared as parsed JSON, so the order of keys in the body does not matter.
  EXPECT_EQ(json::parse(log[1]["body"].get<std::string>()),
            json({{"type", "CNAME"}, {"name", "flat.example"}, {"content", target}, {"proxied", true}, {"ttl", 1}}));
  EXPECT_EQ(log[2]["method"], "GET");
  int cnames = 0;
  for (const auto& r : emu_->Records()) cnames += r["zone"] == "z2" && r["proxied"] == true;
  // The created record, the corrected one and the untouched one are now all proxied.
  EXPECT_EQ(cnames, 3);
  ASSERT_FALSE(client_->DeleteCNAME(ctx_, emu_->token(), "z2", "new.example"));
  // This counts the records of all zones, so a test that runs earlier must delete what it creates.
  EXPECT_EQ(emu_->Records().size(), 2u);
}

TEST_F(ClientTest, TXTRecordsAreShortLivedAndUnproxied) {
  auto id = client_->CreateTXT(ctx_, emu_->token(), "z3", "_acme-challenge.a.example", "value");
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(json::parse(emu_->Log()[0]["body"].get<std::string>()),
            json({{"type", "TXT"}, {"name", "_acme-challenge.a.example"}, {"content", "value"}, {"proxied", false}, {"ttl", 60}}));
  ASSERT_FALSE(client_->DeleteTXT(ctx_, emu_->token(), "z3", *id));
}

// Each row spoils one input and keeps the others valid. The blank token and the line-feed request
// show that white space alone counts as empty, and 14 days is refused because only listed periods
// are allowed, not a range. The empty log at the end proves that the checks ran locally.
TEST_F(ClientTest, OriginCertificateChecksComeBeforeAnyRequest) {
  auto csr = origincert::NewCSR({"a.example"}).value();
  struct Case {
    std::string token;
    std::vector<std::string> names;
    int days;
    std::string csr;
    std::string want;
  } cases[] = {
      {" ", {"a"}, 30, csr.csr_pem, "Cloudflare Origin CA token is empty"},
      {"t", {}, 30, csr.csr_pem, "at least one hostname is required"},
      {"t", {"a"}, 30, "\n", "certificate signing request is empty"},
      {"t", {"a"}, 0, csr.csr_pem, "requested validity 0 is not supported"},
      {"t", {"a"}, 14, csr.csr_pem, "requested validity 14 is not supported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_->CreateOriginCertificate(ctx_, c.token, c.names, c.days, c.csr).error().message(), c.want);
  }
  EXPECT_EQ(emu_->Log().size(), 0u);
}

TEST_F(ClientTest, OriginCAIssuerSignsTheRequestedKey) {
  auto csr = origincert::NewCSR({"a.example", "b.example"}).value();
  OriginCAIssuer issuer(client_.get());
  auto cert = issuer.Issue(ctx_, emu_->token(), {"a.example", "b.example"}, 90, csr.csr_pem);
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  EXPECT_FALSE(cert->ID.empty());
  auto left = cert->ExpiresAt - std::chrono::system_clock::now();
  // The bound is a day below the 90 requested, which leaves room for the time that passes and for
  // rounding in the expiry.
  EXPECT_GT(left, std::chrono::hours(89 * 24));
  std::string dir = core::testutil::TempDir("cfpair");
  // The certificate is stored with the private key made alongside the signing request, so the two
  // must be accepted as a pair.
  EXPECT_TRUE(origincert::WritePair(dir, "serving", cert->PEM, csr.key_pem).ok());
  auto body = json::parse(emu_->Log()[0]["body"].get<std::string>());
  EXPECT_EQ(body["request_type"], "origin-ecc");
  EXPECT_EQ(body["requested_validity"], 90);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // All fields are present here, so CreateOriginCertificate succeeds and the failure comes from
  // the issuer's own parsing of "soon".
  emu_->Faults(json::array({{{"path", "/client/v4/certificates"},
                             {"json", {{"success", true}, {"result", {{"id", "x"}, {"certificate", "pem"}, {"expires_on", "soon"}}}}}}}));
  EXPECT_TRUE(core::StartsWith(issuer.Issue(ctx_, emu_->token(), {"a"}, 7, csr.csr_pem).error().message(),
                               "parsing Origin CA expiry: "));
  // Without a certificate the client itself refuses the answer, and the issuer passes that error
  // on without a prefix.
  emu_->Faults(json::array({{{"path", "/client/v4/certificates"}, {"json", {{"success", true}, {"result", {{"id", "x"}}}}}}}));
  EXPECT_EQ(issuer.Issue(ctx_, emu_->token(), {"a"}, 7, csr.csr_pem).error().message(),
            "Cloudflare Origin CA response omitted certificate data");
}

// A server that accepts the request and never answers must not hold a caller for the whole
// request limit.
TEST_F(ClientTest, SilentServerHitsTheHeadersLimit) {
  Settings s = emu_->settings();
  // The limit has to be shorter than the 8-second hang; the default of 10 seconds would outlast
  // it.
  s.headers_timeout = std::chrono::milliseconds(1500);
  Client quick(s);
  // The rule's path is only the beginning of the requested one, so the test relies on the emulator
  // matching by prefix.
  emu_->Faults(json::array({{{"path", "/client/v4/zones/slow"}, {"hang", true}, {"hang_seconds", 8}}}));
  core::Error err = quick.doRequest(ctx_, "GET", "/zones/slow/dns_records", emu_->token(), "", nullptr);
  EXPECT_TRUE(core::EndsWith(err.message(), ": timeout awaiting response headers")) << err.message();
  EXPECT_TRUE(core::StartsWith(err.message(), "calling cloudflare API: GET ")) << err.message();
}

TEST(APIBase, FromTheEnvironment) {
  ::unsetenv("VARNEL_CLOUDFLARE_API_BASE");
  EXPECT_EQ(APIBase(), "https://api.cloudflare.com");
  ::setenv("VARNEL_CLOUDFLARE_API_BASE", "https://127.0.0.1:9", 1);
  // The changed value must show up at once, so APIBase has to read the environment on every call
  // and not keep its first answer.
  EXPECT_EQ(APIBase(), "https://127.0.0.1:9");
  ::unsetenv("VARNEL_CLOUDFLARE_API_BASE");
}

}  // namespace
}  // namespace varnel::cloudflare
