/*
 * Exercises the manager server's handlers for prepared certificates: recording a reservation,
 * issuing a pair, dropping, listing, sealing for a joining node and marking delivery. A real
 * Server is built over a fake Raft client, a fake clock and a fake peer forwarder, so a request
 * runs through the handler and ends in a Raft command, a forwarded call or a refusal. The commands
 * are parsed and kept in one list and the peer addresses in another, and the tests judge a call by
 * its answer and by what those lists hold. The issuing tests add a node configuration on disk and
 * a small certificate authority, because there the handler also reads a token file and writes a
 * certificate store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/certreservation/certreservation.h"
#include "internal/colonyca/colonyca.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/hostcert/testcerts.h"
#include "internal/joincredential/joincredential.h"
#include "internal/origincert/inventory.h"
#include "internal/manager/convert.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace certreservation_handlers_test {

namespace tc = hostcert::testcerts;
using ::testing::StartsWith;

// An empty message means the name is allowed. Both arguments are trimmed and compared without
// case, and the suffix works the same with or without its leading dot. The dot is part of the
// comparison: "evilcolony.example" ends in "colony.example" but not in ".colony.example", so it is
// refused, as is the bare suffix itself.
TEST(PreparedNameAllowed, Table) {
  struct Case {
    std::string name, suffix, want;
  } cases[] = {
      {"comb2.colony.example", ".colony.example", ""},
      {"COMB2.Colony.Example", "colony.example", ""},
      {" comb2.colony.example ", " .COLONY.example ", ""},
      {"colony.example", ".colony.example", "\"colony.example\" is not inside the allowed naming suffix \".colony.example\""},
      {"comb2.other.example", "colony.example", "\"comb2.other.example\" is not inside the allowed naming suffix \".colony.example\""},
      {"evilcolony.example", "colony.example", "\"evilcolony.example\" is not inside the allowed naming suffix \".colony.example\""},
      {"comb2.colony.example", ".", "the allowed naming suffix must name a domain, not the whole zone"},
      {"comb2.colony.example", "  ",
       "no allowed naming suffix is set for the Cloudflare integration, so it cannot issue for any name. Set one with "
       "`varnelctl cert-setup setup`"},
      {"  ", ".colony.example", "the name is empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preparedNameAllowed(c.name, c.suffix).message(), c.want) << c.name << " / " << c.suffix;
  }
}

// Stands in for the other nodes. The three calls share one address list, so a test can check the
// order of attempts, and every answer carries an error text of its own that shows the reply came
// from a peer and not from the local handler.
class Peers : public testing::UnscriptedPeerForwarder {
 public:
  std::vector<std::string> prepared;  // addresses asked
  // When false, prepare and issue fail as if the peer could not be reached, which is what lets a
  // handler carry on locally. The drop call does not look at it.
  bool answer = true;
  core::Result<api::PrepareCertificateReservationResponse> PrepareCertificateReservation(
      const PeerCall& call, const std::string& address, const api::PrepareCertificateReservationRequest&) override {
    // A forwarded request must be marked as such.
    EXPECT_TRUE(call.forwarded);
    prepared.push_back(address);
    if (!answer) return core::Error::New("unreachable");
    api::PrepareCertificateReservationResponse r;
    r.set_error("from the leader");
    return r;
  }
  core::Result<api::IssuePreparedCertificateResponse> IssuePreparedCertificate(
      const PeerCall& call, const std::string& address, const api::IssuePreparedCertificateRequest&) override {
    EXPECT_TRUE(call.forwarded);
    prepared.push_back(address);
    if (!answer) return core::Error::New("unreachable");
    api::IssuePreparedCertificateResponse r;
    r.set_error("issued by the leader");
    return r;
  }
  core::Result<api::DropCertificateReservationResponse> DropCertificateReservation(
      const PeerCall&, const std::string& address, const api::DropCertificateReservationRequest&) override {
    prepared.push_back(address);
    api::DropCertificateReservationResponse r;
    r.set_error("dropped by the leader");
    return r;
  }
};

// A certificate and its key, both in PEM, with the fingerprint a handler is expected to derive
// from that certificate.
struct Prepared {
  std::string cert, key, fingerprint;
};

// Builds a certificate that passes the prepare checks: no issuer is set, it is not a CA, it names
// comb2.colony.example and it holds the loopback address. It is valid from one hour before the
// given time to 30 days after it. Passing other addresses gives a certificate that lacks loopback.
Prepared MakePrepared(std::chrono::system_clock::time_point now, std::vector<std::string> ips = {"127.0.0.1"}) {
  tc::Key key = tc::ECKey("P-256");
  tc::Spec spec{.key = key, .subject = {{"CN", "comb2.colony.example"}}};
  spec.not_before = std::chrono::time_point_cast<std::chrono::seconds>(now - std::chrono::hours(1));
  spec.not_after = std::chrono::time_point_cast<std::chrono::seconds>(now + std::chrono::hours(24 * 30));
  spec.dns = {"comb2.colony.example"};
  spec.ips = std::move(ips);
  spec.key_usage = "digitalSignature,keyEncipherment";
  spec.ca = false;
  std::string pem = tc::Make(spec).pem;
  // The fingerprint is taken over the decoded bytes of the PEM block, not over its text, so line
  // breaks or armor do not affect it.
  return {pem, tc::PKCS8PEM(key), hostcert::Fingerprint(hostcert::DecodePEM(pem)->Bytes)};
}

// One server with its fakes. The callbacks capture this and the server is given pointers to the
// members, so a Fixture has to stay where it was built. The server is declared after the Raft
// client, clock and peers and is therefore destroyed before them.
struct Fixture {
  testing::FakeRaftClient raft;
  // Cut to whole seconds, since reservations carry Unix seconds and the delivery test compares the
  // recorded time for equality.
  core::FakeClock clock{std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())};
  Peers peers;
  std::unique_ptr<Server> server;
  std::vector<rep::Command> applied;
  std::string leaderHint;    // the apply answers this hint when set
  bool followerOf3 = false;  // Status says comb3 leads
  std::vector<rep::CertificateReservation> stored;

  explicit Fixture(nodeconfig::Manager* nodeConfig = nullptr) {
    ServerDeps deps;
    deps.nodeConfig = nodeConfig;
    deps.raft = &raft;
    deps.clock = &clock;
    deps.peers = &peers;
    deps.nodeID = "comb1";
    server = NewServer(std::move(deps));
    // The flag is read on each call and not at construction, so a test can turn the node into a
    // follower after the server exists.
    raft.status = [this] {
      rep::StatusResponse s;
      s.set_is_leader(!followerOf3);
      s.set_leader_id(followerOf3 ? "comb3" : "comb1");
      for (auto [id, addr] : {std::pair{"comb1", "10.0.0.1:17600"}, {"comb3", "10.0.0.3:17600"}}) {
        auto* one = s.add_servers();
        one->set_id(id);
        one->set_address(addr);
      }
      return core::Result<rep::StatusResponse>(s);
    };
    // Records the command before choosing an answer, so the list also holds commands that are then
    // refused with a hint. An empty list thus proves that the handler stopped before proposing
    // anything.
    raft.apply = [this](const std::string& payload, std::chrono::nanoseconds timeout) {
      EXPECT_EQ(timeout, std::chrono::seconds(6));
      rep::Command c;
      EXPECT_TRUE(c.ParseFromString(payload));
      applied.push_back(c);
      rep::ApplyResponse r;
      // A refusal by a non-leader is a successful call whose response carries an error and a hint,
      // not a failed Result. Handlers have to look inside the response to notice it.
      if (!leaderHint.empty()) {
        r.set_error("raft: this node is not the leader");
        r.set_leader_hint(leaderHint);
      } else if (c.has_create_certificate_reservation()) {
        // Echoes the proposed reservation as the stored one, so the fields a test reads from the
        // answer are the ones the handler put in its command.
        r.set_result(c.create_certificate_reservation().reservation().SerializeAsString());
      } else {
        // The other commands get an empty but parseable reservation, so a test checks their
        // content through the recorded command instead of the answer.
        r.set_result(rep::CertificateReservation().SerializeAsString());
      }
      return core::Result<rep::ApplyResponse>(r);
    };
    raft.listCertificateReservationsLocal = [this] {
      rep::ListCertificateReservationsResponse r;
      for (const auto& s : stored) *r.add_reservations() = s;
      return core::Result<rep::ListCertificateReservationsResponse>(r);
    };
  }
  // Expects the RPC status to be ok even for a refusal, because these handlers report refusals in
  // the error field of the response.
  api::PrepareCertificateReservationResponse Prepare(const api::PrepareCertificateReservationRequest& req) {
    api::PrepareCertificateReservationResponse out;
    managerrpc::CallContext call;
    EXPECT_TRUE(server->PrepareCertificateReservation(call, req, &out).ok());
    return out;
  }
};

// The spaces around the name and the id are intended: later checks expect "comb2.colony.example"
// and "res-7f3a", which holds only if the handler trims both. Fingerprint and validity stay unset,
// so tests add them where they matter.
api::PrepareCertificateReservationRequest PrepareRequest(const Prepared& p) {
  api::PrepareCertificateReservationRequest r;
  r.set_fqdn(" comb2.colony.example ");
  r.set_cert_pem(p.cert);
  r.set_reservation_id(" res-7f3a ");
  return r;
}

// Zero and negative validity both fall back to 3600 seconds. The maximum is inclusive: 86400 is
// accepted, while 86401 is refused and printed as 24h0m1s.
TEST(PrepareCertificateReservation, RecordsTheDerivedFingerprintAndTheValidity) {
  struct Case {
    int64_t validity;
    int64_t expires_after;  // seconds after creation; 0: refused
    std::string error;
  } cases[] = {
      {0, 3600, ""},
      {-5, 3600, ""},
      {86400, 86400, ""},
      {86401, 0,
       "the validity of 24h0m1s is longer than the 24h0m0s maximum; an unbounded preparation holds a prepared key "
       "indefinitely"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Prepared p = MakePrepared(f.clock.Now());
    auto req = PrepareRequest(p);
    req.set_validity_seconds(c.validity);
    auto answer = f.Prepare(req);
    EXPECT_EQ(answer.error(), c.error) << c.validity;
    if (!c.error.empty()) {
      // A refused validity must not reach Raft at all.
      EXPECT_TRUE(f.applied.empty());
      continue;
    }
    ASSERT_EQ(f.applied.size(), 1u);
    const auto& r = answer.reservation();
    EXPECT_EQ(r.reservation_id(), "res-7f3a");
    EXPECT_EQ(r.fqdn(), "comb2.colony.example");
    // The request stated no fingerprint, so this value can only have been computed from the
    // certificate's bytes.
    EXPECT_EQ(r.fingerprint(), p.fingerprint);
    EXPECT_EQ(r.prepared_by(), "comb1");
    EXPECT_EQ(r.expires_at_unix() - r.created_at_unix(), c.expires_after);
    // A newly prepared reservation is not yet tied to a node.
    EXPECT_EQ(r.node_id(), "");
  }
}

// Each case starts from an acceptable request and spoils one field, so the refusal is due to that
// field. The comparison is by prefix, which leaves the detailed text after "hostcert: " out of the
// expectation.
TEST(PrepareCertificateReservation, Refusals) {
  // Needed just for its clock, so that the certificates are valid at the time the cases run.
  Fixture probe;
  Prepared good = MakePrepared(probe.clock.Now());
  Prepared no_loopback = MakePrepared(probe.clock.Now(), {"192.0.2.1"});
  // A certificate some CA issued, names and loopback address notwithstanding.
  std::string ca_dir = core::testutil::TempDir("reservation-ca");
  ASSERT_TRUE(colonyca::GenerateCA(ca_dir, probe.clock.Now()).ok());
  // Has the right name and loopback address, which leaves the issuing CA as the reason for its
  // refusal.
  auto ca_issued = colonyca::IssueLeaf(*core::ReadFile(ca_dir + "/ca.pem"), *core::ReadFile(ca_dir + "/ca.key"),
                                       probe.clock.Now(), {"comb2.colony.example"}, {"127.0.0.1"}, {});
  ASSERT_TRUE(ca_issued.ok());
  struct Case {
    std::string name;
    std::function<void(api::PrepareCertificateReservationRequest&)> change;
    std::string want;
  } cases[] = {
      {"no fqdn", [](auto& r) { r.set_fqdn(" "); }, "fqdn is required; it is the name the certificate was issued for"},
      {"no certificate", [](auto& r) { r.set_cert_pem(""); },
       "cert_pem is required; the prepared certificate is needed so the fingerprint can be re-derived from its bytes"},
      {"no id", [](auto& r) { r.set_reservation_id(""); }, "reservation_id is required; it is what the joining Comb presents"},
      {"no loopback", [&](auto& r) { r.set_cert_pem(no_loopback.cert); }, "refusing to prepare: hostcert: "},
      {"CA-issued", [&](auto& r) { r.set_cert_pem(ca_issued->cert_pem); }, "refusing to prepare: hostcert: "},
      {"another fingerprint", [](auto& r) { r.set_fingerprint("SHA256:AB"); },
       "refusing to prepare: the stated fingerprint \"SHA256:AB\" does not match the certificate's own digest (" +
           good.fingerprint + ")"},
  };
  for (const Case& c : cases) {
    // A new fixture per case keeps the empty command list a statement about this case alone.
    Fixture f;
    auto req = PrepareRequest(good);
    c.change(req);
    EXPECT_THAT(f.Prepare(req).error(), StartsWith(c.want)) << c.name;
    EXPECT_TRUE(f.applied.empty()) << c.name;
  }
  // The counterpart of the mismatch case: a stated fingerprint that equals the derived one is
  // accepted, with surrounding spaces ignored.
  Fixture f;
  auto req = PrepareRequest(good);
  req.set_fingerprint(" " + good.fingerprint + " ");
  EXPECT_EQ(f.Prepare(req).error(), "");
}

// A follower passes the request on before doing work of its own. If the leader replies, its answer
// is returned unchanged, even when that answer is an error, and nothing is applied locally.
TEST(PrepareCertificateReservation, GoesToTheLeaderFirstAndAgainOnAHint) {
  Fixture f;
  Prepared p = MakePrepared(f.clock.Now());
  f.followerOf3 = true;
  EXPECT_EQ(f.Prepare(PrepareRequest(p)).error(), "from the leader");
  EXPECT_EQ(f.peers.prepared, std::vector<std::string>{"10.0.0.3:17700"});
  EXPECT_TRUE(f.applied.empty());

  // An unreachable leader: the call goes on here, and the apply's hint is tried once more.
  Fixture g;
  g.followerOf3 = true;
  g.peers.answer = false;
  g.leaderHint = "10.0.0.5:17600";
  auto answer = g.Prepare(PrepareRequest(p));
  // The first address comes from the Raft status, the second from the hint in the local apply's
  // refusal. Both attempts fail, so the caller gets the local Raft error together with the hint.
  EXPECT_EQ(g.peers.prepared, (std::vector<std::string>{"10.0.0.3:17700", "10.0.0.5:17700"}));
  EXPECT_EQ(answer.error(), "raft: this node is not the leader");
  EXPECT_EQ(answer.leader_hint(), "10.0.0.5:17600");
}

// An ACME authority in miniature: it signs the request's key with a CA of its own and answers the
// leaf, then that CA, unless told to answer something the gate must refuse.
class Authority final : public origincert::Issuer {
 public:
  // Only kChain gives a usable result. kLeafOnly leaves out the CA, kOtherName changes the DNS
  // name, kOtherKey certifies a key the server does not hold, kEmpty succeeds with no PEM, and
  // kRefuse returns an error.
  enum class Answer { kChain, kLeafOnly, kOtherName, kOtherKey, kEmpty, kRefuse };
  Answer answer = Answer::kChain;
  // Mutable because Issue is const. The token is recorded before any answer is chosen, so an empty
  // list means the authority was not asked.
  mutable std::vector<std::string> tokens;
  mutable std::vector<std::vector<std::string>> names;

  core::Result<origincert::IssuedCertificate> Issue(const core::Context&, const std::string& token,
                                                    const std::vector<std::string>& hostnames, int validity_days,
                                                    const std::string& csr_pem) const override {
    // The handler leaves the certificate's lifetime to the authority. The validity in the request
    // concerns the reservation, not the certificate.
    EXPECT_EQ(validity_days, 0);
    tokens.push_back(token);
    names.push_back(hostnames);
    if (answer == Answer::kRefuse) return core::Error::New("acme: finalizing order: rejected");
    if (answer == Answer::kEmpty) return origincert::IssuedCertificate{"1", Now() + std::chrono::hours(24), ""};
    BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
    X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // X509_REQ_get_pubkey returns a reference the caller owns. The key handle takes it over with
    // its own deleter, so the request can be freed on the next line.
    tc::Key key(X509_REQ_get_pubkey(req), EVP_PKEY_free);
    X509_REQ_free(req);
    // The leaf then certifies a public key that does not match the private key behind the request,
    // so checking the pair has to fail before it is stored.
    if (answer == Answer::kOtherKey) key = tc::ECKey("P-256");
    tc::Spec leaf{.key = key, .subject = {{"CN", hostnames.at(0)}}, .issuer = &ca_};
    leaf.not_before = Now() - std::chrono::hours(1);
    leaf.not_after = Now() + std::chrono::hours(24 * 90);
    // For kOtherName the common name still holds the requested host and just the DNS name differs,
    // so a check that looked at the common name would wrongly pass.
    leaf.dns = {answer == Answer::kOtherName ? "other.colony.example" : hostnames.at(0)};
    leaf.ca = false;
    leaf.key_usage = "digitalSignature";
    std::string pem = tc::Make(leaf).pem;
    // The leaf comes first and its issuer second. The reservation's fingerprint is taken from the
    // first block, so this order matters.
    if (answer != Answer::kLeafOnly) pem += ca_.pem;
    return origincert::IssuedCertificate{"4242", leaf.not_after, pem};
  }

 private:
  static std::chrono::sys_seconds Now() {
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  }
  // Made once per Authority. Its validity, from one day back to 365 days ahead, encloses that of
  // the leaves, which run from one hour back to 90 days ahead.
  tc::Issued ca_ = [] {
    tc::Spec spec{.key = tc::ECKey("P-256"), .subject = {{"CN", "Pebble Intermediate"}}};
    spec.not_before = Now() - std::chrono::hours(24);
    spec.not_after = Now() + std::chrono::hours(24 * 365);
    spec.ca = true;
    spec.key_usage = "keyCertSign,cRLSign";
    return tc::Make(spec);
  }();
};

// A Comb whose keeperd.json names the ACME store, the DNS token and keeperd's own serving pair.
struct IssueFixture {
  std::string root = core::testutil::TempDir("prepared-issue");
  nodeconfig::Manager store;
  Authority authority;
  std::optional<Fixture> f;

  IssueFixture() {
    store.Path = root + "/keeperd.json";
    // The spaces and the newline test trimming: the authority is expected to receive exactly
    // "cf-dns". These writes return an error that converts to false on success, hence
    // EXPECT_FALSE.
    EXPECT_FALSE(core::WriteFileAtomic(root + "/dns.token", " cf-dns\n", 0600));
    EXPECT_FALSE(core::WriteFileAtomic(root + "/blank.token", " \n", 0600));
    Configure({});
    f.emplace(&store);
    f->server->SetCertificateIssuers(nullptr, &authority);
  }
  // Writes the base settings with the given keys replaced by a JSON merge patch. A value that is
  // not an object leaves the base whole. Tests call it again after the server is built, so the
  // handler has to see the file's current content.
  void Configure(const nlohmann::json& changes) {
    // Differs from the "comb1" passed in the server's dependencies, so a test can tell that
    // prepared_by came from the configuration file.
    nlohmann::json cfg = {{"node_id", "comb1-config"},
                          {"acme_directory", root + "/acme"},
                          {"cloudflare_token_file", root + "/dns.token"},
                          {"prepared_certificate_suffix", "colony.example"},
                          {"tls_cert", root + "/acme/comb1.colony.example.crt"},
                          {"tls_key", root + "/acme/comb1.colony.example.key"}};
    if (changes.is_object()) cfg.merge_patch(changes);
    EXPECT_FALSE(core::WriteFileAtomic(store.Path, cfg.dump(), 0600));
  }
  api::IssuePreparedCertificateResponse Issue(const std::string& fqdn, int64_t validity = 0) {
    api::IssuePreparedCertificateRequest req;
    req.set_fqdn(fqdn);
    req.set_reservation_id(" res-acme ");
    req.set_validity_seconds(validity);
    api::IssuePreparedCertificateResponse out;
    managerrpc::CallContext call;
    // As with Prepare, a refusal is expected in the response and not in the RPC status.
    EXPECT_TRUE(f->server->IssuePreparedCertificate(call, req, &out).ok());
    return out;
  }
};

// The empty request shows the order of checks: a missing name is reported before the missing
// issuer. The second call reuses the same response object with the required fields filled in.
TEST(IssuePreparedCertificate, NoIssuerOnThisComb) {
  Fixture f;
  api::IssuePreparedCertificateRequest req;
  api::IssuePreparedCertificateResponse out;
  managerrpc::CallContext call;
  ASSERT_TRUE(f.server->IssuePreparedCertificate(call, req, &out).ok());
  EXPECT_EQ(out.error(), "fqdn is required; it is the name the certificate is for");
  req.set_fqdn("comb2.colony.example");
  req.set_reservation_id("res-1");
  ASSERT_TRUE(f.server->IssuePreparedCertificate(call, req, &out).ok());
  EXPECT_EQ(out.error(), "Let's Encrypt issuance is not configured on this Comb");
}

// Follows one successful issue through its effects: the token and name given to the authority, the
// files on disk, the reservation and the inventory entry.
TEST(IssuePreparedCertificate, StoresThePairListsItAndReservesTheLeaf) {
  IssueFixture t;
  auto out = t.Issue(" comb2.colony.example ");
  ASSERT_EQ(out.error(), "");
  EXPECT_EQ(t.authority.tokens, std::vector<std::string>{"cf-dns"});
  EXPECT_EQ(t.authority.names, std::vector<std::vector<std::string>>{{"comb2.colony.example"}});
  const std::string dir = t.root + "/acme";
  std::string chain = *core::ReadFile(dir + "/comb2.colony.example.crt");
  // Leaf plus issuing CA: the whole chain is stored, not just the leaf.
  EXPECT_EQ(hostcert::DecodeAllPEM(chain).size(), 2u);
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/comb2.colony.example.key").c_str(), &st), 0);
  // The private key may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto& r = out.reservation();
  EXPECT_EQ(r.reservation_id(), "res-acme");
  EXPECT_EQ(r.fqdn(), "comb2.colony.example");
  EXPECT_EQ(r.fingerprint(), hostcert::Fingerprint(hostcert::DecodePEM(chain)->Bytes));  // the leaf's
  EXPECT_EQ(r.prepared_by(), "comb1-config");
  // No validity was requested, so the same one-hour default applies as for a certificate prepared
  // elsewhere.
  EXPECT_EQ(r.expires_at_unix() - r.created_at_unix(), 3600);
  EXPECT_THAT(out.bootstrap_key_warning(), StartsWith("this Comb holds the prepared private key as well"));
  auto inventory = origincert::LoadInventory(dir);
  ASSERT_TRUE(inventory.ok());
  ASSERT_EQ(inventory->size(), 1u);
  EXPECT_EQ((*inventory)[0].service, "varnel_prepared");
  // The entry is kept out of automatic renewal. A renewed certificate would have another
  // fingerprint than the one reserved.
  EXPECT_FALSE((*inventory)[0].auto_renew);

  // Delivery finds the pair through this entry, by the reserved name.
  EXPECT_EQ((*inventory)[0].name, "comb2.colony.example");
  EXPECT_EQ((*inventory)[0].cert_path, dir + "/comb2.colony.example.crt");
  EXPECT_EQ((*inventory)[0].key_path, dir + "/comb2.colony.example.key");
}

// The cases also pin down the order of steps. Configuration, name and token problems stop before
// issuance, and a mismatched key stops at storing. The gate and the reservation's validity are
// checked after the pair is stored, so those refusals leave the files behind although nothing is
// reserved.
TEST(IssuePreparedCertificate, Refusals) {
  using A = Authority::Answer;
  const std::string gate = "the issued certificate does not pass the gate: ";
  struct Case {
    std::string name;
    nlohmann::json config;
    A answer;
    std::string fqdn;
    int64_t validity;
    std::string want;
    bool stored;  // the pair is left in the store
  } cases[] = {
      {"no token file", {{"cloudflare_token_file", ""}}, A::kChain, "comb2.colony.example", 0,
       "configure the Cloudflare DNS token file and the ACME certificate directory first", false},
      {"outside the suffix", {}, A::kChain, "comb2.other.example", 0,
       "\"comb2.other.example\" is not inside the allowed naming suffix \".colony.example\"", false},
      {"keeperd's own pair", {}, A::kChain, "comb1.colony.example", 0,
       "refusing to issue a prepared certificate for \"comb1.colony.example\": its pair would replace this Comb's own "
       "serving certificate and key",
       false},
      {"unreadable token", {{"cloudflare_token_file", "/nonexistent/dns.token"}}, A::kChain, "comb2.colony.example", 0,
       "reading Cloudflare DNS token file: ", false},
      {"blank token", {{"cloudflare_token_file", "BLANK"}}, A::kChain, "comb2.colony.example", 0,
       "issuing the prepared certificate: the Cloudflare DNS token file is empty", false},
      {"authority refuses", {}, A::kRefuse, "comb2.colony.example", 0,
       "issuing the prepared certificate: acme: finalizing order: rejected", false},
      {"no certificate", {}, A::kEmpty, "comb2.colony.example", 0, "the issuer returned no certificate", false},
      {"leaf without its issuer", {}, A::kLeafOnly, "comb2.colony.example", 0,
       gate + "hostcert: certificate is issued by \"CN=Pebble Intermediate\" but no issuing CA was supplied", true},
      {"another name", {}, A::kOtherName, "comb2.colony.example", 0,
       gate + "the certificate does not name \"comb2.colony.example\" (it has: DNS:other.colony.example)", true},
      {"another key", {}, A::kOtherKey, "comb2.colony.example", 0,
       "storing the prepared pair: validating certificate and key: ", false},
      {"too long", {}, A::kChain, "comb2.colony.example", 86401,
       "the validity of 24h0m1s is longer than the 24h0m0s maximum; an unbounded preparation holds a prepared key "
       "indefinitely",
       true},
  };
  for (const Case& c : cases) {
    IssueFixture t;
    nlohmann::json config = c.config;
    // The table is written before any temporary directory exists, so BLANK marks where the path of
    // the blank token file goes. The object check comes first because value() throws on JSON that
    // is not an object.
    if (config.is_object() && config.value("cloudflare_token_file", "") == "BLANK") config["cloudflare_token_file"] = t.root + "/blank.token";
    t.Configure(config);
    t.authority.answer = c.answer;
    auto out = t.Issue(c.fqdn, c.validity);
    EXPECT_THAT(out.error(), StartsWith(c.want)) << c.name;
    EXPECT_FALSE(out.has_reservation()) << c.name;
    EXPECT_EQ(out.bootstrap_key_warning(), "") << c.name;
    // Whatever the stage of the refusal, no reservation may be proposed.
    EXPECT_TRUE(t.f->applied.empty()) << c.name;
    if (c.name == "blank token") {
      EXPECT_TRUE(t.authority.tokens.empty()) << "the authority was asked";
    }
    // Reads the certificate file to see whether the pair was kept. For example, a validity of
    // 86401 is refused yet leaves the file, while a key mismatch leaves none.
    EXPECT_EQ(core::ReadFile(t.root + "/acme/" + c.fqdn + ".crt").ok(), c.stored) << c.name;
  }
}

// A name under which the store keeps another service's pair is not the prepared certificate's to
// take: its files and key stay, and the authority is not asked.
TEST(IssuePreparedCertificate, LeavesAnotherServicesPairAlone) {
  IssueFixture t;
  const std::string dir = t.root + "/acme";
  // The store's directory is created by hand, since the files below are placed in it before the
  // handler runs.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  origincert::InventoryEntry frontend{.name = "comb2.colony.example",
                                      .service = "varnel_frontend",
                                      .cert_path = dir + "/comb2.colony.example.crt",
                                      .key_path = dir + "/comb2.colony.example.key"};
  // The content is a marker and not a certificate. The refusal rests on the inventory entry's
  // service, and the unchanged marker shows that the file was not overwritten.
  ASSERT_FALSE(core::WriteFileAtomic(frontend.cert_path, "SERVING", 0644));
  ASSERT_FALSE(core::WriteFileAtomic(dir + "/inventory.json", origincert::EncodeInventory({frontend}), 0600));
  auto out = t.Issue("comb2.colony.example");
  EXPECT_EQ(out.error(),
            "refusing to issue a prepared certificate for \"comb2.colony.example\": the certificate store already keeps "
            "a pair of service \"varnel_frontend\" under that name");
  EXPECT_TRUE(t.authority.tokens.empty());
  EXPECT_EQ(*core::ReadFile(frontend.cert_path), "SERVING");
  EXPECT_TRUE(t.f->applied.empty());
}

// With a reachable leader the follower forwards before issuing, so its own authority is not asked
// and no second certificate is made.
TEST(IssuePreparedCertificate, GoesToTheLeaderFirstAndAgainOnAHint) {
  IssueFixture t;
  t.f->followerOf3 = true;
  EXPECT_EQ(t.Issue("comb2.colony.example").error(), "issued by the leader");
  EXPECT_EQ(t.f->peers.prepared, std::vector<std::string>{"10.0.0.3:17700"});
  EXPECT_TRUE(t.authority.tokens.empty());

  // Issued here while the leader is unreachable: the apply's hint makes the leader issue again.
  IssueFixture u;
  u.f->followerOf3 = true;
  u.f->peers.answer = false;
  u.f->leaderHint = "10.0.0.5:17600";
  auto out = u.Issue("comb2.colony.example");
  EXPECT_EQ(u.f->peers.prepared, (std::vector<std::string>{"10.0.0.3:17700", "10.0.0.5:17700"}));
  EXPECT_EQ(out.error(), "raft: this node is not the leader");
  EXPECT_EQ(out.leader_hint(), "10.0.0.5:17600");
  // The local authority was asked once, before the apply was refused. Following the hint does not
  // lead to another local issue.
  EXPECT_EQ(u.authority.tokens.size(), 1u);
}

TEST(DropAndList, DropNeedsAReasonAndListIsTheReplica) {
  Fixture f;
  managerrpc::CallContext call;
  api::DropCertificateReservationRequest drop;
  api::DropCertificateReservationResponse out;
  drop.set_reservation_id(" res-1 ");
  // A reason of spaces counts as none, because it is trimmed before the check.
  drop.set_reason("  ");
  ASSERT_TRUE(f.server->DropCertificateReservation(call, drop, &out).ok());
  EXPECT_EQ(out.error(),
            "a reason is required. Dropping a preparation discards a certificate that was issued for a specific Comb, "
            "and an empty reason is an answer of \"someone, for no recorded reason\"");
  drop.set_reason(" superseded ");
  ASSERT_TRUE(f.server->DropCertificateReservation(call, drop, &out).ok());
  EXPECT_EQ(out.error(), "");
  // The state machine's refusal of an unknown id comes back as it is.
  auto leader = f.raft.apply;
  // This replacement does not record its command, so the refused drop of "res-9" is missing from
  // the list that is checked below.
  f.raft.apply = [](const std::string&, std::chrono::nanoseconds) {
    rep::ApplyResponse r;
    r.set_error("DropCertificateReservation: reservation \"res-9\" does not exist");
    return core::Result<rep::ApplyResponse>(r);
  };
  drop.set_reservation_id("res-9");
  ASSERT_TRUE(f.server->DropCertificateReservation(call, drop, &out).ok());
  EXPECT_EQ(out.error(), "DropCertificateReservation: reservation \"res-9\" does not exist");
  f.raft.apply = leader;
  drop.set_reservation_id(" res-1 ");
  // One command from three calls: the blank reason was refused before Raft, and the unknown id
  // went to the replacement callback.
  ASSERT_EQ(f.applied.size(), 1u);
  EXPECT_EQ(f.applied[0].drop_certificate_reservation().reservation_id(), "res-1");
  EXPECT_EQ(f.applied[0].drop_certificate_reservation().reason(), "superseded");

  rep::CertificateReservation r;
  r.set_reservation_id("res-1");
  r.set_fqdn("f");
  r.set_delivered_at_unix(9);
  r.set_prepared_by("comb1");
  f.stored = {r, r};
  f.stored[1].set_reservation_id("res-2");
  // Listing reads the local replica, so being a follower must not change the result or cause a
  // call to a peer.
  f.followerOf3 = true;  // never forwarded
  api::ListCertificateReservationsResponse list;
  ASSERT_TRUE(f.server->ListCertificateReservations(call, {}, &list).ok());
  ASSERT_EQ(list.reservations_size(), 2);
  EXPECT_EQ(list.reservations(0).delivered_at_unix(), 9);
  EXPECT_EQ(list.reservations(1).reservation_id(), "res-2");
  EXPECT_TRUE(f.peers.prepared.empty());
}

// The delivery steps, which refuse before any file is read; TLS is the only step a unit test
// cannot pass (it needs a served call), so the steps after it are the process test's.
TEST(SealPreparedCertificateForJoiner, RefusalsBeforeTheWire) {
  Fixture f;
  managerrpc::CallContext call;
  rep::PendingJoinRequest join;
  join.set_request_id("jreq-1");
  join.set_node_id("comb2");
  join.set_status(rep::JOIN_REQUEST_STATUS_PENDING);
  api::GetJoinRequestStatusRequest poll;
  // A poll that names no reservation is not an error: the answer is ok with an empty envelope,
  // even though the join is still pending.
  auto none = f.server->sealPreparedCertificateForJoiner(call, poll, join);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->envelope, "");
  poll.set_prepared_certificate_reservation_id("res-1");
  // The call has no TLS here either, so this message shows that the join's status is checked
  // before the connection.
  EXPECT_EQ(f.server->sealPreparedCertificateForJoiner(call, poll, join).error().message(),
            "a prepared certificate is delivered only to an APPROVED join; this request is JOIN_REQUEST_STATUS_PENDING");
  join.set_status(rep::JOIN_REQUEST_STATUS_APPROVED);
  // With the status now approved, the same call gets one step further and stops at the missing TLS
  // connection.
  EXPECT_EQ(f.server->sealPreparedCertificateForJoiner(call, poll, join).error().message(),
            "prepared certificate delivery requires a TLS connection; rerun varnelctl join-introduce without --plaintext");
}

// Success is an error value that converts to false. The time comes from the injected clock and is
// stored as Unix seconds. When Raft refuses, its text is kept behind a prefix that names the
// failed step.
TEST(MarkPreparedCertificateDelivered, RecordsTheTimeOrSaysWhy) {
  Fixture f;
  EXPECT_FALSE(f.server->markPreparedCertificateDelivered(core::Context::Background(), "res-1"));
  ASSERT_EQ(f.applied.size(), 1u);
  EXPECT_EQ(f.applied[0].deliver_certificate_reservation().reservation_id(), "res-1");
  EXPECT_EQ(f.applied[0].deliver_certificate_reservation().delivered_at_unix(),
            std::chrono::duration_cast<std::chrono::seconds>(f.clock.Now().time_since_epoch()).count());
  f.leaderHint = "10.0.0.3:17600";
  EXPECT_EQ(f.server->markPreparedCertificateDelivered(core::Context::Background(), "res-1").message(),
            "recording the prepared certificate delivery: raft: this node is not the leader");
}

}  // namespace certreservation_handlers_test
}  // namespace varnel::manager
