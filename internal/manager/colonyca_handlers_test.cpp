/*
 * Tests both ends of the Raft leaf exchange: issuing on the CA holder, and building the CA section
 * on the Comb that seals a joiner's bundle. A Fixture generates a CA in a temporary directory,
 * points the server at it through a written tallyd.json, and keeps one approved join request that
 * the fake raft client serves. Tests change that request, the ask, the authorization or the files,
 * then check the answer. The two ends do not talk to each other here: the issuing side is called
 * directly, and the sealing side gets scripted peer answers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/colonyca/colonyca.h"
#include "internal/colonyleaf/colonyleaf.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/hostcert/testcerts.h"
#include "internal/manager/convert.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/roles.h"
#include "internal/manager/server.h"
#include "internal/rpcmeta/methods.h"

namespace varnel::manager {
namespace colonyca_handlers_test {

namespace tc = hostcert::testcerts;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// `cert` and `key` are PEM text; `fingerprint` is taken over the certificate's decoded bytes, the
// form a join request records.
struct Joiner {
  std::string cert, key, fingerprint;
};

// The refusal table relies on two calls giving different fingerprints although both certificates
// name comb2.
Joiner MakeJoiner() {
  tc::Key key = tc::ECKey("P-256");
  tc::Spec spec{.key = key, .subject = {{"CN", "comb2"}}};
  // A wide validity period, because the fixture's clock starts at the real current time.
  spec.not_before = tc::At("2020-01-01T00:00:00Z");
  spec.not_after = tc::At("2040-01-01T00:00:00Z");
  std::string pem = tc::Make(spec).pem;
  return {pem, tc::PKCS8PEM(key), hostcert::Fingerprint(hostcert::DecodePEM(pem)->Bytes)};
}

class Peers : public testing::UnscriptedPeerForwarder {
 public:
  std::function<core::Result<api::IssueColonyRaftLeafResponse>(const std::string&, const api::IssueColonyRaftLeafRequest&)>
      issue;
  core::Result<api::IssueColonyRaftLeafResponse> IssueColonyRaftLeaf(const PeerCall& call, const std::string& address,
                                                                     const api::IssueColonyRaftLeafRequest& r) override {
    // This request is addressed to the holder by node id and is not a request passed on to the
    // leader, so it must go out unmarked.
    EXPECT_FALSE(call.forwarded);
    // Calling an empty std::function would throw, so a test that sets no script gets the base
    // class's answer.
    return issue ? issue(address, r) : Unscripted("IssueColonyRaftLeaf");
  }
};

// raft, clock and peers are declared before the server that points to them, so they outlive it.
// The join lookup reads `approved` through `this` on each call, so a test can edit the request
// after construction.
struct Fixture {
  testing::FakeRaftClient raft;
  core::FakeClock clock{std::chrono::system_clock::now()};
  Peers peers;
  std::unique_ptr<Server> server;
  std::string dir = core::testutil::TempDir("colonyca-handlers");
  std::string caFingerprint;
  Joiner joiner = MakeJoiner();
  rep::PendingJoinRequest approved;

  // Without a CA, no tallyd configuration is set and caFingerprint stays empty; without peers, the
  // server gets a null forwarder.
  explicit Fixture(bool with_ca = true, bool with_peers = true) {
    ServerDeps deps;
    deps.raft = &raft;
    deps.clock = &clock;
    deps.peers = with_peers ? &peers : nullptr;
    server = NewServer(std::move(deps));
    if (with_ca) {
      caFingerprint = *colonyca::GenerateCA(dir, clock.Now());
      UseTallydCA(dir + "/ca.pem");
    }
    approved.set_request_id("jreq-0123456789abcdef");
    approved.set_node_id("comb2");
    approved.set_raft_bind_address("10.0.0.2:17600");
    approved.set_status(rep::JOIN_REQUEST_STATUS_APPROVED);
    approved.set_tls_cert_fingerprint(joiner.fingerprint);
    // An unknown id is a successful call whose reply carries an error. The handler treats that
    // differently from a failed call, which the "tallyd down" row produces by replacing this
    // callback.
    raft.getJoinRequestLocal = [this](const std::string& id) {
      rep::GetPendingJoinRequestResponse r;
      if (id == approved.request_id()) {
        *r.mutable_request() = approved;
      } else {
        r.set_error("join request \"" + id + "\" not found");
      }
      return core::Result<rep::GetPendingJoinRequestResponse>(r);
    };
    // comb2 is absent because it is still joining; comb1 and comb3 are the members that an
    // authorization can name as holder.
    raft.status = [] {
      rep::StatusResponse s;
      auto* one = s.add_servers();
      one->set_id("comb1");
      one->set_address("10.0.0.1:17600");
      auto* two = s.add_servers();
      two->set_id("comb3");
      two->set_address("10.0.0.3:17600");
      return core::Result<rep::StatusResponse>(s);
    };
  }
  void UseTallydCA(const std::string& path) {
    // The path is written with a space on either side, so tests that use it also depend on
    // colonyCAPath trimming. The unnamed stream closes at the end of the statement, so the file is
    // complete before the server is pointed at it.
    std::ofstream(dir + "/tallyd.json") << R"({"node_id":"comb1","raft_tls_ca":" )" << path << R"( "})";
    server->SetTallydConfig(tallydconfig::Manager{dir + "/tallyd.json"});
  }
  // Spells out the same values as `approved` instead of copying them, so an edit to the approved
  // request creates a mismatch.
  api::IssueColonyRaftLeafRequest Ask() const {
    api::IssueColonyRaftLeafRequest r;
    r.set_node_id("comb2");
    r.set_raft_bind_address("10.0.0.2:17600");
    r.set_request_id("jreq-0123456789abcdef");
    r.set_recipient_tls_certificate_pem(joiner.cert);
    r.set_expected_ca_fingerprint(caFingerprint);
    return r;
  }
  api::IssueColonyRaftLeafResponse Issue(const api::IssueColonyRaftLeafRequest& r) {
    api::IssueColonyRaftLeafResponse out;
    managerrpc::CallContext call;
    // Holds for refusals as well, since they come back with an OK status.
    EXPECT_TRUE(server->IssueColonyRaftLeaf(call, r, &out).ok());
    return out;
  }
};

TEST(IssueColonyRaftLeaf, OperatorRole) {
  // RequiredRole is asked with the full method path, so the prefix goes before the name.
  EXPECT_EQ(RequiredRole(std::string(rpcmeta::kMethodPathPrefix) + "IssueColonyRaftLeaf"), kRoleOperator);
}

TEST(IssueColonyRaftLeaf, SealsALeafForTheApprovedJoinerThatChainsToTheCA) {
  Fixture f;
  auto answer = f.Issue(f.Ask());
  ASSERT_EQ(answer.error(), "");
  EXPECT_EQ(answer.ca_fingerprint(), f.caFingerprint);
  // Opened as the joiner would do it, with its private key and with the request id and node id of
  // the ask.
  auto leaf = colonyleaf::Open(answer.sealed_leaf(), f.joiner.cert, f.joiner.key, "jreq-0123456789abcdef", "comb2");
  ASSERT_TRUE(leaf.ok()) << leaf.error().message();
  std::string ca_pem = *core::ReadFile(f.dir + "/ca.pem");
  // The result is an Error, so false means that the leaf verified for comb2 against the CA on
  // disk.
  EXPECT_FALSE(colonyca::VerifyLeafAgainstCA(leaf->certificate_pem, ca_pem, {"comb2"}, {}));

  // Recorded by its advertised fingerprint alone.
  f.approved.clear_tls_cert_fingerprint();
  f.approved.add_advertised_fingerprints(f.joiner.fingerprint);
  EXPECT_EQ(f.Issue(f.Ask()).error(), "");
}

TEST(IssueColonyRaftLeaf, RefusesAnythingButTheApprovedRequestForTheRecipient) {
  // The rows share one text because the handler does not say which comparison failed; the row for
  // a failed call adds its cause.
  const std::string refusal =
      "refusing to issue a raft transport leaf: this Comb's replica holds no approved join request "
      "\"jreq-0123456789abcdef\" for node_id \"comb2\" at \"10.0.0.2:17600\" whose recorded certificate is the "
      "recipient's";
  // Rows change the recorded side and leave the ask alone, so the request's shape stays valid and
  // the refusal comes from the approval check. "unknown request" renames the stored request, so
  // the lookup for the asked id answers "not found" inside its reply.
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    std::string want;
  } cases[] = {
      {"pending", [](Fixture& f) { f.approved.set_status(rep::JOIN_REQUEST_STATUS_PENDING); }, refusal},
      {"another node", [](Fixture& f) { f.approved.set_node_id("comb9"); }, refusal},
      {"another address", [](Fixture& f) { f.approved.set_raft_bind_address("10.0.0.9:17600"); }, refusal},
      {"another certificate", [](Fixture& f) { f.approved.set_tls_cert_fingerprint(MakeJoiner().fingerprint); }, refusal},
      {"no certificate recorded", [](Fixture& f) { f.approved.clear_tls_cert_fingerprint(); }, refusal},
      {"unknown request", [](Fixture& f) { f.approved.set_request_id("jreq-other"); }, refusal},
      {"ids are not trimmed", [](Fixture& f) { f.approved.set_node_id("comb2 "); }, refusal},
      {"tallyd down",
       [](Fixture& f) {
         f.raft.getJoinRequestLocal = [](const std::string&) {
           return core::Result<rep::GetPendingJoinRequestResponse>(core::Error::New("connection refused"));
         };
       },
       refusal + " (connection refused)"},
  };
  for (const Case& c : cases) {
    // A new fixture per row keeps one row's change out of the next.
    Fixture f;
    c.change(f);
    auto answer = f.Issue(f.Ask());
    EXPECT_EQ(answer.error(), c.want) << c.name;
    // A refusal must not carry a leaf along with its error.
    EXPECT_EQ(answer.sealed_leaf(), "") << c.name;
  }
}

TEST(IssueColonyRaftLeaf, RefusalsOfTheCAHolder) {
  {
    Fixture f(/*with_ca=*/false);
    EXPECT_EQ(f.Issue(f.Ask()).error(),
              "this Comb holds no Colony CA, so it cannot issue a raft transport leaf; the leaf must be issued by the "
              "Comb that holds the Colony CA key");
  }
  {
    Fixture f;
    // ca.pem stays and the configuration still points to it, so the handler gets past its "holds
    // no Colony CA" answer and the error comes from colonyleaf.
    ASSERT_EQ(::unlink((f.dir + "/ca.key").c_str()), 0);
    EXPECT_THAT(f.Issue(f.Ask()).error(), StartsWith("colonyleaf: reading the Colony CA key: "));
  }
  Fixture f;
  auto ask = f.Ask();
  // The certificate itself is the right one; the private key placed before it is what makes the
  // input malformed.
  ask.set_recipient_tls_certificate_pem(f.joiner.key + f.joiner.cert);
  EXPECT_EQ(f.Issue(ask).error(), "colonyleaf: the recipient's certificate is missing or malformed");
  ask = f.Ask();
  // A blank id, not an empty one, so the check has to look past whitespace. The ask is rebuilt
  // before each change, so a case has a single thing wrong with it.
  ask.set_node_id(" ");
  EXPECT_THAT(f.Issue(ask).error(), StartsWith("colonyleaf: the joining Comb's node_id is required"));
  ask = f.Ask();
  // Differs from the fixture's CA, so this Comb has a CA key but not the one the request expects.
  ask.set_expected_ca_fingerprint(std::string(64, 'b'));
  EXPECT_THAT(f.Issue(ask).error(), HasSubstr("this Comb is not the holder of the CA the Colony pinned"));
}

TEST(ColonyCAForJoin, SectionsByWhatTheAuthorizationNames) {
  // An empty `error` means success is expected, and the two flags then say how much comes back.
  // Without a pin there is no section, even when a holder is named; a pin without a holder gives a
  // section whose leaf is empty.
  struct Case {
    std::string name;
    std::optional<JoinCAAuthorization> entry;
    bool with_peers = true;
    std::string error;  // prefix
    bool section = false;
    bool leaf = false;
  } cases[] = {
      {"no entry", std::nullopt, true, "", false, false},
      {"no pinned fingerprint", JoinCAAuthorization{"", "comb1"}, true, "", false, false},
      {"pinned, no holder", JoinCAAuthorization{" UPPER ", ""}, true, "", true, false},
      {"holder asked", JoinCAAuthorization{"PIN", " comb1 "}, true, "", true, true},
      {"holder not a member", JoinCAAuthorization{"pin", "comb7"}, true,
       "no member of this Colony has the node id \"comb7\"", false, false},
      {"no peer client", JoinCAAuthorization{"pin", "comb1"}, false,
       "the Colony's CA key is held by \"comb1\", and this Comb cannot reach it because peer forwarding is not configured",
       false, false},
  };
  for (const Case& c : cases) {
    Fixture f(true, c.with_peers);
    std::string asked_address;
    api::IssueColonyRaftLeafRequest asked;
    // Records the ask before answering, so the checks below can compare what the holder would have
    // received.
    f.peers.issue = [&](const std::string& a, const api::IssueColonyRaftLeafRequest& r) {
      asked_address = a;
      asked = r;
      api::IssueColonyRaftLeafResponse out;
      out.set_sealed_leaf("{\"sealed\":1}");
      return core::Result<api::IssueColonyRaftLeafResponse>(out);
    };
    // Also checks the key of the lookup: the joiner's node id and the fingerprint recorded in its
    // join request.
    f.server->SetJoinAuthorizationLookup([&](const std::string& node, const std::string& fp, core::Clock::WallTime) {
      EXPECT_EQ(node, "comb2");
      EXPECT_EQ(fp, f.joiner.fingerprint);
      return c.entry;
    });
    auto got = f.server->colonyCAForJoin(core::Context::Background(), f.approved, f.joiner.cert);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_THAT(got.error().message(), StartsWith(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    // Has to stop the test on a mismatch, because **got below unwraps the Result and then the
    // optional.
    ASSERT_EQ(got->has_value(), c.section) << c.name;
    if (!c.section) continue;
    const joincredential::ColonyCA& s = **got;
    EXPECT_EQ(s.fingerprint, f.caFingerprint);
    EXPECT_EQ(s.certificate_pem, *core::ReadFile(f.dir + "/ca.pem"));
    // " UPPER " is expected as "upper" and "PIN" as "pin".
    EXPECT_EQ(s.pinned_fingerprint, core::ToLower(core::TrimSpace(c.entry->colonyCAFingerprint)));
    EXPECT_EQ(s.sealed_leaf, c.leaf ? "{\"sealed\":1}" : "") << c.name;
    if (c.leaf) {
      EXPECT_EQ(asked_address, "10.0.0.1:17700");
      EXPECT_EQ(asked.node_id(), "comb2");
      EXPECT_EQ(asked.raft_bind_address(), "10.0.0.2:17600");
      EXPECT_EQ(asked.request_id(), "jreq-0123456789abcdef");
      // The holder receives the lower-cased pin, not the "PIN" of the authorization.
      EXPECT_EQ(asked.expected_ca_fingerprint(), "pin");
      EXPECT_EQ(asked.recipient_tls_certificate_pem(), f.joiner.cert);
    }
  }
}

TEST(ColonyCAForJoin, HolderAnswersAndMissingFiles) {
  // One fixture goes through four outcomes in turn: the holder refuses, the holder answers with
  // nothing, the CA file is missing, and the CA file is malformed.
  Fixture f;
  f.server->SetJoinAuthorizationLookup(
      [](const std::string&, const std::string&, core::Clock::WallTime) { return JoinCAAuthorization{"pin", "comb3"}; });
  f.peers.issue = [](const std::string&, const api::IssueColonyRaftLeafRequest&) {
    api::IssueColonyRaftLeafResponse out;
    out.set_error("refusing");
    return core::Result<api::IssueColonyRaftLeafResponse>(out);
  };
  auto ctx = core::Context::Background();
  EXPECT_EQ(f.server->colonyCAForJoin(ctx, f.approved, f.joiner.cert).error().message(),
            "asking \"comb3\", which holds the Colony CA key, to issue a raft transport leaf: refusing");
  f.peers.issue = [](const std::string&, const api::IssueColonyRaftLeafRequest&) {
    // A default response has neither an error nor a leaf, which must not pass for a section that
    // needs no leaf.
    return core::Result<api::IssueColonyRaftLeafResponse>(api::IssueColonyRaftLeafResponse());
  };
  EXPECT_EQ(f.server->colonyCAForJoin(ctx, f.approved, f.joiner.cert).error().message(),
            "the Colony CA holder \"comb3\" returned no leaf");
  // The holder is still scripted to return no leaf, so success here also shows that a missing file
  // ends the work before the holder is asked.
  f.UseTallydCA(f.dir + "/missing.pem");
  auto none = f.server->colonyCAForJoin(ctx, f.approved, f.joiner.cert);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  std::ofstream(f.dir + "/bad.pem") << "not a certificate";
  f.UseTallydCA(f.dir + "/bad.pem");
  // Unlike a missing file, one that exists but does not parse is an error that names its path.
  EXPECT_THAT(f.server->colonyCAForJoin(ctx, f.approved, f.joiner.cert).error().message(),
              StartsWith("the Colony CA certificate at " + f.dir + "/bad.pem is not usable: colonyca: "));
}

}  // namespace colonyca_handlers_test
}  // namespace varnel::manager
