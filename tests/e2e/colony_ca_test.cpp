// A CA holder's keeperd issuing Raft leaves: only for a join request its replica holds approved
// for the recipient, to a caller with an operator key (the role peer keys have), and sealed so
// that the joiner opens it (in Python, written apart from keeperd) and openssl verifies it. The
// sealing Comb's side runs in this process: a Server on comb1's tallyd asking comb2's keeperd over
// the peer link, as it does while it seals a joiner's credentials.
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/colonyca/colonyca.h"
#include "internal/colonyleaf/colonyleaf.h"
#include "internal/core/runner.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/hostcert/testcerts.h"
#include "internal/manager/peer_reporter.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

namespace tc = hostcert::testcerts;

// A path inside a Comb; HostPath gives the same place on this machine. comb2 gets both ca.pem and
// ca.key here, comb1 just ca.pem, which makes comb2 the CA holder.
constexpr char kCADir[] = "/usr/local/etc/varnel/ca";
constexpr char kRequest[] = "jreq-00112233aabbccdd";

// Writes two lowercase digits per byte, high half first: 0xAB gives index 10, then 11, so "ab".
// The loop variable is unsigned because a plain char may be signed, and a byte from 0x80 up would
// then index before the table.
std::string Hex(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {kHex[c >> 4], kHex[c & 15]};
  return out;
}

class ColonyCATest : public KeeperdLabTest {
 protected:
  // Looks at two layers: "code" is the outcome of the call itself, while "error" inside the
  // response is a refusal that travels in a call that succeeded. A command counts as applied when
  // the first is OK and the second is empty or absent.
  void Apply(const std::string& comb, const json& command) {
    json r = Tallyd(comb, "Apply", {{"command", command}});
    ASSERT_EQ(r.value("code", ""), "OK") << r.dump();
    ASSERT_EQ(r["response"].value("error", ""), "") << r.dump();
  }
  void JoinRequest(const std::string& comb, const std::string& id, const std::string& status,
                   const std::string& fingerprint) {
    Apply(comb, {{"create_pending_join_request",
                  {{"request",
                    {{"request_id", id},
                     {"node_id", "comb9"},
                     {"raft_bind_address", "10.77.0.9:17600"},
                     {"code", "123456"},
                     {"status", status},
                     {"tls_cert_fingerprint", fingerprint},
                     {"requested_at_unix", std::to_string(std::time(nullptr))},
                     {"expires_at_unix", std::to_string(std::time(nullptr) + 900)}}}}}});
  }
};

TEST_F(ColonyCATest, ApprovedJoinerGetsALeafThatOpensInPythonAndVerifies) {
  // Two tallyd over mutual TLS on leaves of the Colony CA, which comb2 holds.
  StartLab({"comb1", "comb2"}, /*netns=*/false);
  // The CA is made in comb2's tree from this side, before a tallyd starts, because the Raft TLS
  // settings below name its files.
  const std::string ca_dir = lab_->HostPath("comb2", kCADir);
  std::filesystem::create_directories(ca_dir);
  auto ca_fingerprint = colonyca::GenerateCA(ca_dir, std::chrono::system_clock::now());
  ASSERT_TRUE(ca_fingerprint.ok()) << ca_fingerprint.error().message();
  const std::string ca_pem = lab_->ReadFile("comb2", std::string(kCADir) + "/ca.pem");
  const std::string ca_key = lab_->ReadFile("comb2", std::string(kCADir) + "/ca.key");
  // Both leaves come from the one CA, and each names its own Comb by id and address, so the two
  // tallyd can check each other.
  for (const char* comb : {"comb1", "comb2"}) {
    auto leaf = colonyca::IssueLeaf(ca_pem, ca_key, std::chrono::system_clock::now(), {comb}, {lab_->Address(comb)},
                                    std::chrono::seconds(0));
    ASSERT_TRUE(leaf.ok()) << leaf.error().message();
    ASSERT_TRUE(lab_->WriteFile(comb, "/usr/local/etc/varnel/raft.pem", leaf->cert_pem));
    ASSERT_TRUE(lab_->WriteFile(comb, "/usr/local/etc/varnel/raft.key", leaf->key_pem, "0600"));
    // comb1 needs the CA certificate to verify its peer, but must not get the key: the test
    // depends on the leaf coming from comb2. GenerateCA has already left both files on comb2.
    if (std::string(comb) == "comb1") {
      ASSERT_TRUE(lab_->WriteFile(comb, std::string(kCADir) + "/ca.pem", ca_pem));
    }
    json tls = {{"raft_tls_enabled", true},
                {"raft_tls_cert", "/usr/local/etc/varnel/raft.pem"},
                {"raft_tls_key", "/usr/local/etc/varnel/raft.key"},
                {"raft_tls_ca", std::string(kCADir) + "/ca.pem"}};
    // comb2 does not begin as a member; the AddVoter call below brings it into comb1's Colony.
    if (std::string(comb) == "comb2") tls["await_join"] = true;
    Configure(comb, tls);
  }
  auto t1 = Start("comb1");
  // Raft changes its membership through the leader, so comb1 has to lead before it is asked to add
  // a voter.
  Await("comb1", [](const json& s) { return s.value("is_leader", false); });
  auto t2 = Start("comb2");
  json added = Tallyd("comb1", "AddVoter", {{"id", "comb2"}, {"address", Bind("comb2")}});
  ASSERT_EQ(added.value("code", ""), "OK") << added.dump();
  ASSERT_EQ(added["response"].value("error", ""), "") << added.dump();
  // Asks comb2 for its own view: it must know the leader and list both servers before the test
  // relies on its replica.
  Await("comb2", [](const json& s) { return s.value("leader_id", "") == "comb1" && s["servers"].size() == 2; });
  // Both keeperds serve TLS, as every peer link needs to carry a key; comb2 forwards to comb1,
  // the leader, with its operator peer key.
  auto serving = hostcert::Generate("comb2", {"comb2"}, {lab_->Address("comb2")}, std::chrono::hours(24));
  auto serving1 = hostcert::Generate("comb1", {"comb1"}, {lab_->Address("comb1")}, std::chrono::hours(24));
  ASSERT_TRUE(serving.ok() && serving1.ok());
  // The two serving certificates are made separately, with no common CA, so the trust file on each
  // Comb holds both of them. The hostname map ties the address that is dialled to the name the
  // certificate carries.
  for (auto [comb, pair] : {std::pair{"comb1", &*serving1}, {"comb2", &*serving}}) {
    ASSERT_TRUE(lab_->WriteFile(comb, "/usr/local/etc/varnel/tls/serving.pem", pair->CertPEM));
    ASSERT_TRUE(lab_->WriteFile(comb, "/usr/local/etc/varnel/tls/serving.key", pair->KeyPEM, "0600"));
    ASSERT_TRUE(lab_->WriteFile(comb, "/usr/local/etc/varnel/peer-ca.pem", serving->CertPEM + serving1->CertPEM));
    ConfigureKeeperd(comb, {{"tls_cert", "/usr/local/etc/varnel/tls/serving.pem"},
                            {"tls_key", "/usr/local/etc/varnel/tls/serving.key"},
                            {"peer_tls_ca", "/usr/local/etc/varnel/peer-ca.pem"},
                            {"peer_api_key", "vnl_operator-key"},
                            {"peer_tls_hostname_map",
                             lab_->Address("comb1") + "=comb1," + lab_->Address("comb2") + "=comb2"}});
  }
  // The same two certificates in a file of this machine, for the calls this process makes to
  // comb2's keeperd.
  const std::string serving_ca = gen_.path() + "/serving-ca.pem";
  std::ofstream(serving_ca) << serving->CertPEM << serving1->CertPEM;

  // The long fixed validity, 2020 to 2040, keeps the certificate valid whatever the date of the
  // run. The private key stays in the test, which later opens the sealed leaves with it.
  tc::Key joiner_key = tc::ECKey("P-256");
  tc::Spec spec{.key = joiner_key, .subject = {{"CN", "comb9"}}};
  spec.not_before = tc::At("2020-01-01T00:00:00Z");
  spec.not_after = tc::At("2040-01-01T00:00:00Z");
  const std::string joiner_cert = tc::Make(spec).pem;
  // Taken over the decoded bytes and not the PEM text. The recorded join request, the issuing
  // keeperd and the additional data of the seal must agree on this value.
  const std::string fingerprint = hostcert::Fingerprint(hostcert::DecodePEM(joiner_cert)->Bytes);
  // Recorded through the leader; comb2 answers from its own replica.
  JoinRequest("comb1", kRequest, "JOIN_REQUEST_STATUS_APPROVED", fingerprint);
  // Same node, address and certificate as the approved request, so that its status is the one
  // thing that can get it refused.
  JoinRequest("comb1", "jreq-pending", "JOIN_REQUEST_STATUS_PENDING", fingerprint);
  // The operator key is the one both keeperds were given as peer_api_key. The viewer key serves
  // for the denied call and for listing, the admin key for the certificate reservation at the end.
  AddKey("comb1", "peer", "vnl_operator-key", "operator");
  AddKey("comb1", "view", "vnl_viewer-key", "viewer");
  AddKey("comb1", "admin", "vnl_admin-key", "admin");
  // The pending request was recorded after the approved one and Raft applies entries in order, so
  // once comb2's replica has it, it has both. The default "x" keeps the wait going while the
  // answer has no error field.
  Await("comb2", [&](const json&) {
    json r = Tallyd("comb2", "GetPendingJoinRequestLocal", {{"request_id", "jreq-pending"}});
    return r["response"].value("error", "x").empty();
  });
  auto keeperd = StartKeeperd("comb2");
  // comb1 needs a keeperd too, since comb2's forwards the reservation at the end to the leader's.
  auto keeperd1 = StartKeeperd("comb1");

  // Matches the approved request field for field. The refused cases below start from a copy of it
  // and change the id or the address.
  json ask = {{"node_id", "comb9"},
              {"raft_bind_address", "10.77.0.9:17600"},
              {"recipient_tls_certificate_pem", joiner_cert},
              {"request_id", kRequest},
              {"expected_ca_fingerprint", *ca_fingerprint}};
  auto call = [&](const std::string& key, const json& request) {
    return Call("comb2", key, "IssueColonyRaftLeaf", request, serving_ca, "comb2");
  };
  // The request itself is good, so the denial can come from the viewer role alone. It arrives as
  // the status of the call, unlike the refusals below, which come in the response of a call that
  // is OK.
  json denied = call("vnl_viewer-key", ask);
  EXPECT_EQ(denied.value("code", ""), "PERMISSION_DENIED") << denied.dump();

  json issued = call("vnl_operator-key", ask);
  ASSERT_EQ(issued.value("code", ""), "OK") << issued.dump() << keeperd->Log();
  ASSERT_EQ(issued["response"].value("error", ""), "") << issued.dump();
  EXPECT_EQ(issued["response"]["ca_fingerprint"], *ca_fingerprint);
  const std::string sealed = issued["response"]["sealed_leaf"];

  // The joiner's opener, written apart from keeperd, with the additional data it builds itself.
  json cases = json::array({{{"name", "leaf"},
                             {"envelope", sealed},
                             {"key_pem", tc::PKCS8PEM(joiner_key)},
                             {"aad_hex", Hex(colonyleaf::AdditionalData(kRequest, "comb9", fingerprint))}}});
  const std::string cases_path = gen_.path() + "/leaf-cases.json";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // Python reads it.
  std::ofstream(cases_path) << cases.dump();
  core::PosixRunner runner;
  auto opened = runner.Run(core::Context::Background(),
                           core::Command{.name = Python(),
                                         .args = {detail::Env("VARNEL_SOURCE_DIR") +
                                                      "/internal/joincredential/testdata/crosscheck.py",
                                                  "decrypt", cases_path}});
  ASSERT_TRUE(opened.ok());
  // ok() above says that the command could be run; whether the script opened the envelope shows in
  // its exit code.
  ASSERT_EQ(opened->exit_code, 0) << opened->out << opened->err;
  // Parsed twice because the script prints a JSON object whose "plaintext" is a string that holds
  // another JSON document, the leaf.
  json leaf = json::parse(json::parse(opened->out)["plaintext"].get<std::string>());
  EXPECT_EQ(leaf["ca_fingerprint"], *ca_fingerprint);
  const std::string leaf_path = gen_.path() + "/leaf.pem";
  std::ofstream(leaf_path) << leaf["certificate_pem"].get<std::string>();
  // A Raft node both accepts connections and dials its peers, so the leaf must pass as a server
  // and as a client certificate.
  for (const char* purpose : {"sslserver", "sslclient"}) {
    auto verified = runner.Run(core::Context::Background(),
                               core::Command{.name = "openssl",
                                             .args = {"verify", "-CAfile", ca_dir + "/ca.pem", "-purpose", purpose,
                                                      leaf_path}});
    ASSERT_TRUE(verified.ok());
    EXPECT_EQ(verified->exit_code, 0) << verified->out << verified->err;
  }
  auto text = runner.Run(core::Context::Background(),
                         core::Command{.name = "openssl", .args = {"x509", "-in", leaf_path, "-noout", "-ext",
                                                                    "subjectAltName"}});
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->out.find("DNS:comb9, IP Address:10.77.0.9"), std::string::npos) << text->out;

  // A request the replica holds pending, and one for another address, get the refusal.
  struct Case {
    // The first case differs from the approved request in its id, the second in its address, .8
    // for .9, so each shows one condition failing while the others hold.
    std::string request, address;
  } refused[] = {{"jreq-pending", "10.77.0.9:17600"}, {kRequest, "10.77.0.8:17600"}};
  for (const Case& c : refused) {
    json other = ask;
    other["request_id"] = c.request;
    other["raft_bind_address"] = c.address;
    json answer = call("vnl_operator-key", other);
    ASSERT_EQ(answer.value("code", ""), "OK") << answer.dump();
    EXPECT_EQ(answer["response"]["error"],
              "refusing to issue a raft transport leaf: this Comb's replica holds no approved join request \"" +
                  c.request + "\" for node_id \"comb9\" at \"" + c.address +
                  "\" whose recorded certificate is the recipient's");
    // A refusal must not carry a leaf beside its error text.
    EXPECT_EQ(answer["response"]["sealed_leaf"], "");
  }

  // The sealing side: comb1's Server finds the holder in the membership and asks it with its own
  // peer key, an operator key.
  auto raft = manager::Dial(HostSocket("comb1"), "tok");
  ASSERT_TRUE(raft.ok()) << raft.error().message();
  manager::PeerReporter peers;
  peers.APIKey = "vnl_operator-key";
  // Holds comb2's serving certificate alone, since comb2 is the one peer this Server asks.
  peers.CAPool = manager::PeerCAPool{serving->CertPEM, 1};
  peers.PeerHostnames = {{lab_->Address("comb2"), "comb2"}};
  manager::ServerDeps deps;
  // deps takes plain pointers to the connection and to peers, so both are declared before the
  // server and outlive it.
  deps.raft = raft->get();
  deps.nodeID = "comb1";
  deps.peers = &peers;
  auto server = manager::NewServer(std::move(deps));
  // comb1's own configuration names paths inside the Comb. The Server runs in this process,
  // outside it, so it gets a small file of its own with ca.pem as a host path.
  const std::string host_tallyd = gen_.path() + "/comb1-tallyd.json";
  std::ofstream(host_tallyd) << json{{"node_id", "comb1"}, {"raft_tls_ca", lab_->HostPath("comb1", std::string(kCADir) + "/ca.pem")}}.dump();
  server->SetTallydConfig(tallydconfig::Manager{host_tallyd});
  // Takes the place of the recorded authorization: it names the CA to expect and comb2 as its
  // holder. The two checks inside show that the Server asks about this joiner and this
  // certificate.
  server->SetJoinAuthorizationLookup([&](const std::string& node, const std::string& fp, core::Clock::WallTime) {
    EXPECT_EQ(node, "comb9");
    EXPECT_EQ(fp, fingerprint);
    return manager::JoinCAAuthorization{*ca_fingerprint, "comb2"};
  });
  auto ctx = core::Context::Background();
  // The approved request is read from comb1's replica, so the sealing side and comb2 each work
  // from their own copy.
  auto replica = (*raft)->GetPendingJoinRequestLocal(ctx, kRequest);
  ASSERT_TRUE(replica.ok());
  auto section = server->colonyCAForJoin(ctx, replica->request(), joiner_cert);
  ASSERT_TRUE(section.ok()) << section.error().message();
  // The result holds an optional: a call can succeed and still give no CA section, so both are
  // checked.
  ASSERT_TRUE(section->has_value());
  EXPECT_EQ((*section)->fingerprint, *ca_fingerprint);
  EXPECT_EQ((*section)->certificate_pem, ca_pem);
  // Opened with the C++ code this time. The request id and node id go in again because the seal is
  // bound to them.
  auto opened_leaf = colonyleaf::Open((*section)->sealed_leaf, joiner_cert, tc::PKCS8PEM(joiner_key), kRequest, "comb9");
  ASSERT_TRUE(opened_leaf.ok()) << opened_leaf.error().message();
  // Returns an error, so false means that the leaf verifies against the CA and carries the name
  // comb9.
  EXPECT_FALSE(colonyca::VerifyLeafAgainstCA(opened_leaf->certificate_pem, ca_pem, {"comb9"}, {}));
  (void)(*raft)->Close();  // the test's own connection; its outcome does not matter here

  // A reservation prepared on the follower: its keeperd forwards the admin's own key to the
  // leader's keeperd, which records it; every replica lists it.
  auto prepared = hostcert::Generate("comb9.colony.example", {"comb9.colony.example"}, {"127.0.0.1"},
                                     std::chrono::hours(24));
  ASSERT_TRUE(prepared.ok());
  json prepare = {{"fqdn", "comb9.colony.example"},
                  {"cert_pem", prepared->CertPEM},
                  {"reservation_id", "res-7f3a9c"},
                  {"validity_seconds", "86401"}};
  // 86401 seconds is 24h0m1s, one second over the maximum. The same request with 86400, exactly
  // 24h0m0s, must then pass, so both sides of the limit are tried.
  json too_long = Call("comb2", "vnl_admin-key", "PrepareCertificateReservation", prepare, serving_ca, "comb2");
  EXPECT_EQ(too_long["response"]["error"],
            "the validity of 24h0m1s is longer than the 24h0m0s maximum; an unbounded preparation holds a prepared key "
            "indefinitely")
      << too_long.dump();
  prepare["validity_seconds"] = "86400";
  json made = Call("comb2", "vnl_admin-key", "PrepareCertificateReservation", prepare, serving_ca, "comb2");
  ASSERT_EQ(made.value("code", ""), "OK") << made.dump();
  // Prints both logs, as the failure may lie in comb2's keeperd, which forwards, or in comb1's,
  // which records.
  ASSERT_EQ(made["response"]["error"], "") << made.dump() << keeperd->Log() << keeperd1->Log();
  // comb1 although comb2 was called: the mark that the leader's keeperd did the work.
  EXPECT_EQ(made["response"]["reservation"]["prepared_by"], "comb1");
  EXPECT_EQ(made["response"]["reservation"]["fingerprint"],
            hostcert::Fingerprint(hostcert::DecodePEM(prepared->CertPEM)->Bytes));
  json listed;
  // The leader records the reservation first and comb2's replica follows a moment later, hence the
  // polling. A size of exactly 1 also shows that the attempt with 86401 seconds left no entry.
  for (Patience p; p.More();) {
    listed = Call("comb2", "vnl_viewer-key", "ListCertificateReservations", json::object(), serving_ca, "comb2");
    if (listed["response"]["reservations"].size() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(listed["response"]["reservations"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["response"]["reservations"][0]["reservation_id"], "res-7f3a9c");
  // No reservation "res-2" was prepared, yet the answer speaks of the missing settings: they are
  // checked before the reservation is looked up.
  json issue = Call("comb2", "vnl_admin-key", "IssuePreparedCertificate",
                    {{"fqdn", "comb9.colony.example"}, {"reservation_id", "res-2"}}, serving_ca, "comb2");
  EXPECT_EQ(issue["response"]["error"], "configure the Cloudflare DNS token file and the ACME certificate directory first")
      << issue.dump();
}

}  // namespace
}  // namespace varnel::e2e
