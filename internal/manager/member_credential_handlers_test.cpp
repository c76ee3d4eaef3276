/*
 * Exercises the leader's credential answer on a real Server built over a fake Raft client and a
 * fake clock. The fixture's default request succeeds, so a test changes one thing in the request,
 * status, token or clock and checks which answer results. The fake Raft callbacks read the fixture
 * when they are called, so changes made after construction still count. The envelope test opens
 * the sealed result with the matching private key and compares the plaintext exactly.
 */
#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/testcerts.h"
#include "internal/joincredential/joincredential.h"
#include "internal/joincredential/labels.h"
#include "internal/manager/convert.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace member_credential_handlers_test {

using namespace std::chrono_literals;
namespace tc = hostcert::testcerts;

// The Raft callbacks capture this, so a Fixture must not be copied or moved. server is declared
// last and is thus destroyed before the raft and clock objects it was given pointers to.
struct Fixture {
  testing::FakeRaftClient raft;
  // 2026-01-01T00:00:00Z, halfway through the validity of the certificate made below.
  core::FakeClock clock{core::Clock::WallTime(1767225600s)};
  tc::Issued cert;
  rep::StatusResponse status;
  int statusCalls = 0;
  std::unique_ptr<Server> server;

  Fixture() {
    tc::Spec spec;
    spec.key = tc::ECKey("P-256");
    spec.not_before = tc::At("2025-01-01T00:00:00Z");
    spec.not_after = tc::At("2027-01-01T00:00:00Z");
    cert = tc::Make(spec);
    status.set_node_id("comb1");
    status.set_leader_id("comb1");
    status.set_is_leader(true);
    // The roles separate the refusal reasons: comb1 is a voter without a pin, comb2 a voter with
    // one, and comb3 has a pin but no vote.
    for (auto [id, suffrage] : {std::pair{"comb1", "Voter"}, {"comb2", "Voter"}, {"comb3", "Nonvoter"}}) {
      auto* s = status.add_servers();
      s->set_id(id);
      s->set_address(std::string("10.0.0.") + id[4] + ":17600");
      s->set_suffrage(suffrage);
    }
    // Returns the status as it stands at the time of the call and counts the call, which lets a
    // test show that Raft was not asked.
    raft.status = [this] {
      ++statusCalls;
      return core::Result<rep::StatusResponse>(status);
    };
    raft.listTrustedPeersLocal = [this] {
      rep::ListTrustedPeersResponse r;
      for (const char* id : {"comb2", "comb3"}) {
        auto* p = r.add_peers();
        p->set_node_id(id);
        p->set_fingerprint(hostcert::Fingerprint(cert.der));
        // The pin runs out 60 seconds after the clock's start although the certificate lasts until
        // 2027, so the expiry case depends on the pin's own value.
        p->set_not_after_unix(1767225600 + 60);
      }
      return core::Result<rep::ListTrustedPeersResponse>(r);
    };
    ServerDeps deps;
    deps.raft = &raft;
    deps.nodeID = "comb1";
    deps.clock = &clock;
    server = NewServer(std::move(deps));
    server->SetRestartGuardrailToken("the-token");
  }
  api::GetMemberRestartGuardrailCredentialRequest Request(const std::string& node = "comb2") {
    api::GetMemberRestartGuardrailCredentialRequest r;
    r.set_node_id(node);
    r.set_recipient_tls_certificate_pem(cert.pem);
    r.set_challenge(std::string(64, 'a'));
    return r;
  }
  api::GetMemberRestartGuardrailCredentialResponse Ask(const api::GetMemberRestartGuardrailCredentialRequest& r) {
    return server->memberRestartGuardrailCredential(core::Context::Background(), r);
  }
};

constexpr char kRequirements[] = "node_id, a 16-to-256-byte challenge and a valid recipient certificate are required";

TEST(MemberCredential, TheLabelIsThirtyCharactersAndAZeroByte) {
  const std::string_view label = joincredential::kMemberRestartTokenLabel;
  EXPECT_EQ(label.size(), 31u);
  // The closing zero byte separates the label from the node id that follows it in the additional
  // data.
  EXPECT_EQ(label.back(), '\0');
  for (size_t i = 0; i < 30; ++i) EXPECT_TRUE(label[i] >= 0x20 && label[i] < 0x7f) << i;
}

TEST(MemberCredential, ShapesAreRefusedBeforeTallydIsAsked) {
  Fixture f;
  // Each change breaks a single requirement; the sizes 15, 257 and 65537 lie one byte outside
  // their limits.
  std::vector<std::function<void(api::GetMemberRestartGuardrailCredentialRequest&)>> bad = {
      [](auto& r) { r.set_challenge(std::string(15, 'c')); },
      [](auto& r) { r.set_challenge(std::string(257, 'c')); },
      [](auto& r) { r.clear_node_id(); },
      [](auto& r) { r.clear_recipient_tls_certificate_pem(); },
      [](auto& r) { r.set_recipient_tls_certificate_pem(std::string(65537, 'x')); },
  };
  for (const auto& change : bad) {
    auto r = f.Request();
    change(r);
    auto resp = f.Ask(r);
    EXPECT_EQ(resp.error(), kRequirements);
    EXPECT_TRUE(resp.sealed_credential().empty());
  }
  // Has to come before the loop below, whose valid requests do reach Raft.
  EXPECT_EQ(f.statusCalls, 0);
  for (size_t n : {16u, 256u}) {
    auto r = f.Request();
    r.set_challenge(std::string(n, 'c'));
    EXPECT_EQ(f.Ask(r).error(), "") << n;
  }
}

TEST(MemberCredential, RefusalsCarryNoEnvelope) {
  struct Case {
    std::function<void(Fixture&, api::GetMemberRestartGuardrailCredentialRequest&)> change;
    std::string error;
  };
  // Each case starts from a fresh fixture and fails for one reason. The PKCS8 key is well-formed
  // PEM of the wrong type, and advancing 60s lands exactly on the pin's expiry, showing that this
  // instant is already refused.
  std::vector<Case> cases = {
      {[](Fixture& f, auto&) { f.server->SetRestartGuardrailToken(""); },
       "the Colony leader has no restart-guardrail token loaded"},
      {[](Fixture&, auto& r) { r.set_node_id("comb3"); }, "the requested node is not a current Raft voter"},
      {[](Fixture&, auto& r) { r.set_recipient_tls_certificate_pem(tc::PKCS8PEM(tc::ECKey("P-256"))); },
       "recipient certificate is malformed"},
      {[](Fixture&, auto& r) { r.set_node_id("comb1"); },
       "recipient certificate is not the certificate pinned for this Raft member"},
      {[](Fixture& f, auto&) { f.clock.Advance(60s); }, "the pinned recipient certificate has expired"},
      {[](Fixture& f, auto&) { f.status.set_membership_error("no config"); },
       "current Raft membership is unavailable: no config"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.Request();
    c.change(f, r);
    auto resp = f.Ask(r);
    EXPECT_EQ(resp.error(), c.error);
    EXPECT_TRUE(resp.sealed_credential().empty());
  }
}

TEST(MemberCredential, AFollowerNamesTheLeadersKeeperd) {
  Fixture f;
  f.status.set_is_leader(false);
  f.status.set_leader_id("comb2");
  auto resp = f.Ask(f.Request());
  // A redirect is not a refusal: the error stays empty and the hint carries comb2's host with port
  // 17700 in place of the Raft port 17600.
  EXPECT_EQ(resp.error(), "");
  EXPECT_EQ(resp.leader_hint(), "10.0.0.2:17700");
  EXPECT_TRUE(resp.sealed_credential().empty());
}

TEST(MemberCredential, TheEnvelopeOpensOnlyWithItsOwnChallenge) {
  Fixture f;
  auto r = f.Request();
  auto resp = f.Ask(r);
  ASSERT_EQ(resp.error(), "");
  const std::string key = tc::PKCS8PEM(f.cert.key);
  // Built by hand instead of through memberRestartCredentialAAD, so a layout change there makes
  // this test fail. std::string(1, '\0') is needed because appending the literal "\0" would add
  // nothing.
  const std::string aad = std::string(joincredential::kMemberRestartTokenLabel) + "comb2" + std::string(1, '\0') +
                          hostcert::Fingerprint(f.cert.der) + std::string(1, '\0') + r.challenge();
  auto opened = joincredential::Open(resp.sealed_credential(), f.cert.pem, key, aad);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // The exact comparison fixes the key order and the absence of whitespace.
  EXPECT_EQ(*opened, R"({"version":1,"node_id":"comb2","challenge":")" + r.challenge() + R"(","token":"the-token"})");
  // Node, certificate and key stay the same, so the challenge in the additional data is what keeps
  // the second envelope from opening.
  auto other = f.Request();
  other.set_challenge(std::string(64, 'b'));
  auto second = f.Ask(other);
  EXPECT_FALSE(joincredential::Open(second.sealed_credential(), f.cert.pem, key, aad).ok());
  EXPECT_EQ(resp.sealed_credential().find("the-token"), std::string::npos);
}

}  // namespace member_credential_handlers_test
}  // namespace varnel::manager
