/*
 * Exercises the credential steps that follow an approved join: deriving and recording the joiner's
 * peer key, checking that the record still stands, refusing to seal for a bad recipient, and
 * building the optional integration section. A fake Raft client answers from vectors and strings
 * in the fixture, read at the time of the call, so a test sets up state by assigning fields before
 * it calls the server. The node configuration, integration and token files are real files in a
 * temporary directory. Table cases build a fresh fixture, so records and files from one case can't
 * satisfy the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/apikey/apikey.h"
#include "internal/core/testutil.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/hostcert/testcerts.h"
#include "internal/joincredential/joincredential.h"
#include "internal/manager/convert.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace join_credentials_test {

namespace tc = hostcert::testcerts;
using ::testing::StartsWith;

// Must stay where it was built, because the Raft lambdas capture this. dir is declared ahead of
// config, whose path is built from it during member initialization.
struct Fixture {
  testing::FakeRaftClient raft;
  core::FakeClock clock;
  std::unique_ptr<Server> server;
  std::vector<rep::ApiKey> keys;  // tallyd's API key records
  std::vector<rep::ApiKey> created;
  std::string applyError;
  std::string listHint;
  std::vector<rep::CertificateReservation> reservations;
  std::string dir = core::testutil::TempDir("joincred");
  nodeconfig::Manager config{dir + "/keeperd.json"};
  rep::PendingJoinRequest request;

  Fixture() {
    ServerDeps deps;
    deps.raft = &raft;
    deps.clock = &clock;
    deps.nodeConfig = &config;
    server = NewServer(std::move(deps));
    server->SetRestartGuardrailToken("colony-token");
    request.set_request_id("jreq-0123456789abcdef");
    request.set_node_id("comb2");
    request.set_status(rep::JOIN_REQUEST_STATUS_APPROVED);
    // A refusal by a non-leader travels as an error and a hint inside a successful Result, as a
    // reply and not as a failed call. Setting listHint is enough to turn the list into that
    // refusal.
    raft.listAPIKeys = [this] {
      rep::ListAPIKeysResponse r;
      if (!listHint.empty()) {
        r.set_error("raft: this node is not the leader");
        r.set_leader_hint(listHint);
      }
      for (const auto& k : keys) *r.add_keys() = k;
      return core::Result<rep::ListAPIKeysResponse>(r);
    };
    // The record is noted before applyError is looked at, so created also counts creates that were
    // refused. On success the answer holds the serialized key record.
    raft.apply = [this](const std::string& payload, std::chrono::nanoseconds) {
      rep::Command c;
      EXPECT_TRUE(c.ParseFromString(payload));
      created.push_back(c.create_api_key().key());
      rep::ApplyResponse r;
      if (!applyError.empty()) {
        r.set_error(applyError);
      } else {
        r.set_result(c.create_api_key().key().SerializeAsString());
      }
      return core::Result<rep::ApplyResponse>(r);
    };
    raft.listCertificateReservationsLocal = [this] {
      rep::ListCertificateReservationsResponse r;
      for (const auto& x : reservations) *r.add_reservations() = x;
      return core::Result<rep::ListCertificateReservationsResponse>(r);
    };
    // The token file is named here but not written. Tests that need it create it under certs, so
    // its absence is a case of its own.
    std::ofstream(dir + "/keeperd.json") << R"({"node_id":"comb1","cloudflare_token_file":")" << dir
                                         << R"(/certs/cloudflare-token"})";
    ::mkdir((dir + "/certs").c_str(), 0700);
  }
  // Reads the request ID at the time of the call, so a test that changes the ID gets the key for
  // the new one. The token and node are the ones the constructor sets.
  std::string Key() const { return *joincredential::DerivePeerAPIKey("colony-token", request.request_id(), "comb2"); }
  // The record a successful provisioning would have left behind. Tests store it as it is for a
  // repeat, or change one field to make a conflict.
  rep::ApiKey Record(const std::string& id) const {
    rep::ApiKey k;
    k.set_id(id);
    k.set_name("peer comb2");
    k.set_hashed_key(apikey::HashAPIKey(Key()));
    k.set_role("operator");
    return k;
  }
};

// The record ID is "join-" followed by the request ID without a leading "jreq-". Only the full
// prefix with its dash is dropped: "jreq-" leaves nothing after "join-", while "jreq" is kept
// whole and gives "join-jreq".
TEST(ProvisionApprovedJoinAPIKey, RecordIDs) {
  struct Case {
    std::string request_id, record_id;
  } cases[] = {
      {"jreq-0123456789abcdef", "join-0123456789abcdef"},
      {"req-7", "join-req-7"},
      {"jreq-", "join-"},
      {"jreq", "join-jreq"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.request.set_request_id(c.request_id);
    auto got = f.server->provisionApprovedJoinAPIKey(core::Context::Background(), f.request);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(f.created.size(), 1u);
    EXPECT_EQ(f.created[0].id(), c.record_id);
    EXPECT_EQ(f.created[0].name(), "peer comb2");
    EXPECT_EQ(f.created[0].role(), "operator");
    // The record holds the hash only; the key itself goes back to the caller.
    EXPECT_EQ(f.created[0].hashed_key(), apikey::HashAPIKey(got->key));
    // The key depends on nothing but the token, the request ID and the node ID, so a repeated call
    // can hand out the same key without having stored it.
    EXPECT_EQ(got->key, *joincredential::DerivePeerAPIKey("colony-token", c.request_id, "comb2"));
  }
}

// Provisioning has to be repeatable: a matching record is reused, a differing one is refused, and
// a node that doesn't lead points to the one that does.
TEST(ProvisionApprovedJoinAPIKey, RepeatsConflictsAndLeaders) {
  auto ctx = core::Context::Background();
  {
    Fixture f;
    // The token is an input of the derivation, so without it there is no key to hand out and the
    // call is refused.
    f.server->SetRestartGuardrailToken("");
    EXPECT_THAT(f.server->provisionApprovedJoinAPIKey(ctx, f.request).error().message(),
                StartsWith("the Colony leader has no restart-guardrail token loaded"));
  }
  {
    Fixture f;
    // The record is there before the call. The same key comes back and no create is applied.
    f.keys = {f.Record("join-0123456789abcdef")};
    auto got = f.server->provisionApprovedJoinAPIKey(ctx, f.request);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->key, f.Key());
    EXPECT_TRUE(f.created.empty());
  }
  // The unary plus turns each lambda into a plain function pointer. Without it the three lambdas
  // would have three different types and the braced list could not be deduced. Each one spoils a
  // single field, so role, name and hash are shown to be compared separately.
  for (auto change : {+[](rep::ApiKey& k) { k.set_role("admin"); }, +[](rep::ApiKey& k) { k.set_name("peer comb3"); },
                      +[](rep::ApiKey& k) { k.set_hashed_key("00"); }}) {
    Fixture f;
    f.keys = {f.Record("join-0123456789abcdef")};
    change(f.keys[0]);
    EXPECT_EQ(f.server->provisionApprovedJoinAPIKey(ctx, f.request).error().message(),
              "the reserved peer key record for this join request does not match its derived credential");
  }
  {
    Fixture f;
    f.listHint = "10.0.0.3:17600";
    auto got = f.server->provisionApprovedJoinAPIKey(ctx, f.request);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->leaderAddress, "10.0.0.3:17700");
    EXPECT_EQ(got->key, "");
  }
  {
    Fixture f;
    f.applyError = "CreateApiKey: exists";
    // A concurrent approval recorded the same record.
    f.raft.apply = [&f](const std::string&, std::chrono::nanoseconds) {
      // The first listing finds no record; the matching one appears only while the create is being
      // refused. The call has to succeed all the same, since the stored record is the one it
      // wanted to write.
      f.keys = {f.Record("join-0123456789abcdef")};
      rep::ApplyResponse r;
      r.set_error("CreateApiKey: exists");
      return core::Result<rep::ApplyResponse>(r);
    };
    EXPECT_TRUE(f.server->provisionApprovedJoinAPIKey(ctx, f.request).ok());
  }
  {
    Fixture f;
    // Here the listing stays empty after the refusal, so there is no matching record to fall back
    // on and the refusal is reported.
    f.applyError = "CreateApiKey: refused";
    EXPECT_EQ(f.server->provisionApprovedJoinAPIKey(ctx, f.request).error().message(),
              "recording the joiner's peer key: CreateApiKey: refused");
  }
}

// One fixture goes through three states: no record, the matching record, and the same record with
// another role. Unlike provisioning, this check refuses a missing record, so that a revoked key
// does not come back through a later poll.
TEST(VerifyJoinPeerAPIKeyRecorded, RevokedOrAltered) {
  Fixture f;
  auto ctx = core::Context::Background();
  EXPECT_EQ(f.server->verifyJoinPeerAPIKeyRecorded(ctx, f.request, f.Key()).error().message(),
            "the joiner's peer API key record is missing or was revoked; credentials were not recreated");
  f.keys = {f.Record("join-0123456789abcdef")};
  EXPECT_EQ(*f.server->verifyJoinPeerAPIKeyRecorded(ctx, f.request, f.Key()), "");
  f.keys[0].set_role("viewer");
  EXPECT_EQ(f.server->verifyJoinPeerAPIKeyRecorded(ctx, f.request, f.Key()).error().message(),
            "the reserved peer key record for this join request does not match its derived credential; refusing to "
            "send credentials");
}

// The validity runs from 2020 to 2040, wide enough that dates play no part in these tests.
std::string JoinerCert() {
  tc::Spec spec{.key = tc::ECKey("P-256")};
  spec.not_before = tc::At("2020-01-01T00:00:00Z");
  spec.not_after = tc::At("2040-01-01T00:00:00Z");
  return tc::Make(spec).pem;
}

// The rows follow the order of the checks: token, size, PEM block, certificate parsing, recorded
// fingerprint, and TLS last. The context is a default one without a TLS peer, so each row would
// also fail the last check; getting the earlier message proves that the earlier check ran first.
TEST(SealApprovedJoinCredentials, RefusalsInOrder) {
  std::string cert = JoinerCert();
  std::string fingerprint = hostcert::Fingerprint(hostcert::DecodePEM(cert)->Bytes);
  // Newlines after the PEM block bring the text to exactly 65536 bytes without changing the
  // certificate or its fingerprint. That length passes the size check and is stopped only by the
  // missing TLS, while one more newline makes 65537 and is refused for size.
  std::string padded = cert + std::string(65536 - cert.size(), '\n');
  struct Case {
    std::string name, pem, recorded, want;
    bool token = true;
  } cases[] = {
      {"no token", cert, fingerprint, "cannot provision this joining Comb because the current Colony leader has no", false},
      {"empty", "", fingerprint, "recipient_tls_certificate_pem must be between 1 and 65536 bytes"},
      {"65,537 bytes", padded + "\n", fingerprint, "recipient_tls_certificate_pem must be between 1 and 65536 bytes"},
      {"key first", tc::PKCS8PEM(tc::ECKey("P-256")) + cert, fingerprint,
       "recipient_tls_certificate_pem is missing or malformed"},
      {"unparsable", hostcert::EncodePEM("CERTIFICATE", "junk"), fingerprint, "parsing recipient certificate: "},
      {"another certificate", cert, "SHA256:00",
       "recipient certificate fingerprint does not match the certificate recorded for this join request"},
      {"nothing recorded", cert, "",
       "recipient certificate fingerprint does not match the certificate recorded for this join request"},
      {"65,536 bytes over plaintext", padded, fingerprint,
       "credential delivery requires a TLS connection; rerun varnelctl join-introduce without --plaintext"},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (!c.token) f.server->SetRestartGuardrailToken("");
    // An empty recorded fingerprint is refused like a wrong one, so a request that recorded
    // nothing can't be served to whoever polls.
    f.request.set_tls_cert_fingerprint(c.recorded);
    api::GetJoinRequestStatusRequest poll;
    poll.set_recipient_tls_certificate_pem(c.pem);
    managerrpc::CallContext call;
    auto got = f.server->sealApprovedJoinCredentials(call, poll, f.request);
    ASSERT_FALSE(got.ok()) << c.name;
    // Compared by prefix because the parsing refusal goes on with the parser's own detail.
    EXPECT_THAT(got.error().message(), StartsWith(c.want)) << c.name;
  }
}

// There are three outcomes: an error, success without a section, and success with one. A missing
// reservation, file or token means there is nothing to pass on and is no error; a saved file that
// isn't JSON is one.
TEST(IntegrationForPreparedJoin, OnlyForABoundReservationWithASavedIntegration) {
  auto ctx = core::Context::Background();
  rep::CertificateReservation bound;
  bound.set_reservation_id("res-1");
  bound.set_request_id("jreq-0123456789abcdef");
  bound.set_node_id("comb2");
  // Differs from the bound reservation in the node alone, so the request ID by itself is not
  // enough for a match.
  rep::CertificateReservation other_node = bound;
  other_node.set_node_id("comb3");
  // The extra key "x" shows that unknown keys in the saved file are tolerated.
  const std::string full = R"({"zone_id":"z1","zone_name":"colony.example","allowed_suffix":".colony.example",)"
                           R"("acme_directory_url":"https://acme.test/dir","acme_email":"ops@colony.example","x":1})";
  struct Case {
    std::string name;
    std::vector<rep::CertificateReservation> reservations;
    std::optional<std::string> integration;  // integration.json
    std::optional<std::string> token;
    bool section;
    std::string error;
  } cases[] = {
      {"no reservation", {}, full, "cf-token", false, ""},
      {"another node", {other_node}, full, "cf-token", false, ""},
      {"no integration file", {bound}, std::nullopt, "cf-token", false, ""},
      {"blank token", {bound}, full, " \n\n", false, ""},
      {"no token file", {bound}, full, std::nullopt, false, ""},
      {"not JSON", {bound}, "{zone", "cf-token", false, "the saved certificate integration at "},
      {"complete", {bound}, full, " cf-token\n", true, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.reservations = c.reservations;
    // An unset optional writes no file at all, which keeps "absent" apart from "present but
    // blank".
    if (c.integration) std::ofstream(f.dir + "/certs/integration.json") << *c.integration;
    // The token is trimmed: " cf-token\n" becomes "cf-token", and " \n\n" becomes empty and counts
    // as no token.
    if (c.token) std::ofstream(f.dir + "/certs/cloudflare-token") << *c.token;
    auto got = f.server->integrationForPreparedJoin(ctx, f.request);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_THAT(got.error().message(), StartsWith(c.error)) << c.name;
      EXPECT_THAT(got.error().message(), ::testing::HasSubstr("/certs/integration.json is malformed: ")) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    ASSERT_EQ(got->has_value(), c.section) << c.name;
    if (!c.section) continue;
    // The first star opens the Result and the second the optional inside it. The second is valid
    // only because has_value was checked above.
    const joincredential::Integration& in = **got;
    EXPECT_EQ(in.cloudflare_token, "cf-token");
    EXPECT_EQ(in.cloudflare_zone_id, "z1");
    EXPECT_EQ(in.cloudflare_zone_name, "colony.example");
    EXPECT_EQ(in.allowed_suffix, ".colony.example");
    // These two paths don't come from the saved file, which has no such keys, and they don't lie
    // in the test's temporary directory.
    EXPECT_EQ(in.acme_directory, "/usr/local/etc/varnel/acme");
    EXPECT_EQ(in.acme_account_key_file, "/usr/local/etc/varnel/acme/account.key");
    EXPECT_EQ(in.acme_directory_url, "https://acme.test/dir");
    EXPECT_EQ(in.acme_email, "ops@colony.example");
  }
  // Missing keys are left out.
  Fixture f;
  f.reservations = {bound};
  std::ofstream(f.dir + "/certs/integration.json") << R"({"zone_id":"z1"})";
  std::ofstream(f.dir + "/certs/cloudflare-token") << "t";
  auto partial = f.server->integrationForPreparedJoin(ctx, f.request);
  ASSERT_TRUE(partial.ok() && partial->has_value());
  // A bundle with an integration section is version 2. The top-level strings are written even when
  // empty, while empty fields inside the section are dropped, so only the zone ID, token and the
  // two paths remain.
  EXPECT_EQ(*joincredential::MarshalBundle({.integration = **partial}),
            R"({"version":2,"request_id":"","node_id":"","peer_api_key":"","restart_guardrail_token":"","integration":)"
            R"({"cloudflare_token":"t","cloudflare_zone_id":"z1","acme_directory":"/usr/local/etc/varnel/acme",)"
            R"("acme_account_key_file":"/usr/local/etc/varnel/acme/account.key"}})");
}

}  // namespace join_credentials_test
}  // namespace varnel::manager
