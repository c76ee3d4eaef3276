// The steps that need a served call over TLS: the sealed join credentials and the prepared
// certificate delivery, run inside a real gRPC call so that the transport is what it is.
#include <grpcpp/grpcpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/apikey/apikey.h"
#include "internal/certreservation/certreservation.h"
#include "internal/colonyleaf/colonyleaf.h"
#include "internal/core/testutil.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/hostcert/testcerts.h"
#include "internal/joincredential/joincredential.h"
#include "internal/managerrpc/client.h"
#include "internal/managerrpc/server.h"
#include "internal/manager/convert.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace join_delivery_tls_test {

namespace tc = hostcert::testcerts;

// Runs a test body inside the Status call of a gRPC server, with the call's own context.
class Probe final : public managerrpc::UnimplementedManagerServiceServer {
 public:
  // Set by Served::Run before each call and run outside the test's thread. Run waits for the
  // answer, so a body may capture the test's locals by reference.
  std::function<void(const managerrpc::CallContext&)> body;
  // Answers OK whatever the body found. Results get back to the test through the variables the
  // body captured.
  grpc::Status Status(const managerrpc::CallContext& call, const api::StatusRequest&, api::StatusResponse*) override {
    body(call);
    return grpc::Status::OK;
  }
};

// One server with a TLS port and a plaintext port; Run calls body inside a served call.
class Served {
 public:
  // The certificate is made for this server alone and lasts an hour. Both ports belong to the same
  // server and service, so a test can compare the transports with nothing else changed.
  Served() {
    pair_ = *hostcert::Generate("localhost", {"localhost"}, {"127.0.0.1"}, std::chrono::hours(1));
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({pair_.KeyPEM, pair_.CertPEM});
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port. The number is written to the variable when the
    // server starts, so it can't be read before BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &tls_port_);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &plain_port_);
    service_ = managerrpc::RegisterManagerServiceServer(builder, &probe_);
    server_ = builder.BuildAndStart();
  }
  ~Served() { server_->Shutdown(); }
  // Replaces the body and then makes one blocking Status call over the chosen port. The body is a
  // plain shared member, so calls to Run must not overlap.
  void Run(bool tls, std::function<void(const managerrpc::CallContext&)> body) {
    probe_.body = std::move(body);
    std::shared_ptr<grpc::Channel> channel;
    if (tls) {
      grpc::ChannelArguments args;
      // The channel dials an IP address, so the name to check in the server's certificate is given
      // here.
      args.SetSslTargetNameOverride("localhost");
      // The server's own certificate serves as the root, since no other authority has signed it.
      channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(tls_port_),
                                          grpc::SslCredentials({.pem_root_certs = pair_.CertPEM}), args);
    } else {
      channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(plain_port_), grpc::InsecureChannelCredentials());
    }
    auto client = managerrpc::NewManagerServiceClient({channel, {}});
    auto answer = client->Status(core::Context::Background(), {});
    // A failed assertion only leaves Run, and the test carries on. That is why callers start their
    // results as an error such as "not run" and check them afterwards.
    ASSERT_TRUE(answer.ok()) << answer.error().message();
  }

 private:
  hostcert::Generated pair_;
  int tls_port_ = 0;
  int plain_port_ = 0;
  // The order of the members matters at destruction: the server, declared last, goes first, and
  // only then the service and the probe that it calls into.
  Probe probe_;
  std::shared_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

// cert and key are PEM text, while the fingerprint is taken over the decoded certificate bytes.
struct Joiner {
  std::string cert, key, fingerprint;
};

// The validity period includes the fixed time of Colony's clock, 1800000000, which falls in
// January 2027.
Joiner MakeJoiner(tc::Key key) {
  tc::Spec spec{.key = key};
  spec.not_before = tc::At("2020-01-01T00:00:00Z");
  spec.not_after = tc::At("2040-01-01T00:00:00Z");
  std::string pem = tc::Make(spec).pem;
  return {pem, tc::PKCS8PEM(key), hostcert::Fingerprint(hostcert::DecodePEM(pem)->Bytes)};
}

// The Colony side of a delivery: an approved request for comb2, a server holding the token, and a
// fake Raft client that already has the joiner's key record. The lambdas capture this, so it must
// not be copied or moved.
struct Colony {
  testing::FakeRaftClient raft;
  // Time stands still at this second, which lets the tests place an expiry exactly on the
  // boundary.
  core::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1800000000))};
  std::string dir = core::testutil::TempDir("join-delivery");
  nodeconfig::Manager config{dir + "/keeperd.json"};
  std::unique_ptr<Server> server;
  std::vector<rep::CertificateReservation> reservations;
  std::vector<rep::Command> applied;
  rep::PendingJoinRequest request;
  // Built before the constructor body runs, so its fingerprint is ready to be recorded in the
  // request there.
  Joiner joiner = MakeJoiner(tc::ECKey("P-256"));

  Colony() {
    ServerDeps deps;
    deps.raft = &raft;
    deps.clock = &clock;
    deps.nodeConfig = &config;
    server = NewServer(std::move(deps));
    server->SetRestartGuardrailToken("colony-token");
    request.set_request_id("jreq-0123456789abcdef");
    request.set_node_id("comb2");
    request.set_status(rep::JOIN_REQUEST_STATUS_APPROVED);
    request.set_tls_cert_fingerprint(joiner.fingerprint);
    // Answers with the record that matches the derived key, so sealing finds the key already
    // provisioned. It reads the request ID when called.
    raft.listAPIKeys = [this] {
      rep::ListAPIKeysResponse r;
      rep::ApiKey* k = r.add_keys();
      k->set_id("join-0123456789abcdef");
      k->set_name("peer comb2");
      k->set_role("operator");
      k->set_hashed_key(apikey::HashAPIKey(*joincredential::DerivePeerAPIKey("colony-token", request.request_id(), "comb2")));
      return core::Result<rep::ListAPIKeysResponse>(r);
    };
    raft.listCertificateReservationsLocal = [this] {
      rep::ListCertificateReservationsResponse r;
      for (const auto& x : reservations) *r.add_reservations() = x;
      return core::Result<rep::ListCertificateReservationsResponse>(r);
    };
    // Accepts whatever command arrives and answers with an empty reservation, keeping the command
    // in applied.
    raft.apply = [this](const std::string& payload, std::chrono::nanoseconds) {
      rep::Command c;
      EXPECT_TRUE(c.ParseFromString(payload));
      applied.push_back(c);
      rep::ApplyResponse r;
      r.set_result(rep::CertificateReservation().SerializeAsString());
      return core::Result<rep::ApplyResponse>(r);
    };
    // acme_directory points into the temporary directory. Tests place the inventory and
    // certificate files there, which keeps the lookup away from the machine's real ones.
    std::ofstream(dir + "/keeperd.json") << R"({"node_id":"comb1","acme_directory":")" << dir << R"(/acme"})";
    ::mkdir((dir + "/acme").c_str(), 0700);
  }
  // Polls with the joiner's own certificate. Without an argument the reservation ID is empty, as
  // in a poll that asks only for the credentials.
  api::GetJoinRequestStatusRequest Poll(const std::string& reservation = "") const {
    api::GetJoinRequestStatusRequest poll;
    poll.set_request_id(request.request_id());
    poll.set_recipient_tls_certificate_pem(joiner.cert);
    poll.set_prepared_certificate_reservation_id(reservation);
    return poll;
  }
};

// The flag starts false and has to become true over TLS, then false again over plaintext. A body
// that didn't run would leave the old value and fail the test in either step.
TEST(JoinDeliveryOverTLS, StatusPeerUsesTLS) {
  Served served;
  bool seen = false;
  served.Run(true, [&](const managerrpc::CallContext& call) { seen = Server::statusPeerUsesTLS(call); });
  EXPECT_TRUE(seen);
  served.Run(false, [&](const managerrpc::CallContext& call) { seen = Server::statusPeerUsesTLS(call); });
  EXPECT_FALSE(seen);
}

// Seals inside a real TLS call and opens the result with the joiner's private key, once for an
// elliptic-curve key and once for RSA, as the recipient's key type is the joiner's choice.
TEST(JoinDeliveryOverTLS, SealedBundleOpensForTheJoinerWithVersionOne) {
  for (tc::Key key : {tc::ECKey("P-256"), tc::RSAKey(2048)}) {
    Served served;
    Colony c;
    c.joiner = MakeJoiner(key);
    // The constructor recorded the fingerprint of the default joiner. Swapping the joiner without
    // this line would end in the fingerprint refusal.
    c.request.set_tls_cert_fingerprint(c.joiner.fingerprint);
    core::Result<SealedJoinCredentials> sealed = core::Error::New("not run");
    served.Run(true, [&](const managerrpc::CallContext& call) {
      sealed = c.server->sealApprovedJoinCredentials(call, c.Poll(), c.request);
    });
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    // Empty means this node sealed the bundle itself and doesn't send the joiner to another one.
    EXPECT_EQ(sealed->leaderAddress, "");
    // The additional data is rebuilt here from the request ID, the node and the joiner's
    // fingerprint, and has to equal what was used for sealing. It ties the envelope to this one
    // join.
    auto plain = joincredential::Open(sealed->envelope, c.joiner.cert, c.joiner.key,
                                      colonyleaf::AdditionalData(c.request.request_id(), "comb2", c.joiner.fingerprint));
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    auto bundle = nlohmann::json::parse(*plain);
    // No reservation is bound in this test, so the bundle has no integration section and stays at
    // version 1.
    EXPECT_EQ(bundle["version"], 1);
    EXPECT_EQ(bundle["peer_api_key"], *joincredential::DerivePeerAPIKey("colony-token", c.request.request_id(), "comb2"));
    EXPECT_EQ(bundle["restart_guardrail_token"], "colony-token");
    EXPECT_FALSE(bundle.contains("integration"));
    EXPECT_FALSE(bundle.contains("colony_ca"));
  }
}

// Each refusal starts from a setup that would be delivered and changes one thing, so the message
// can be put down to that change alone.
TEST(JoinDeliveryOverTLS, PreparedCertificateSteps) {
  const int64_t now = 1800000000;
  // The stored chain's first certificate is the one reserved.
  const Joiner prepared = MakeJoiner(tc::ECKey("P-256"));
  // Two certificates in one file. The reservation's fingerprint is that of the first, yet the
  // whole chain has to reach the joiner.
  const std::string chain = prepared.cert + MakeJoiner(tc::ECKey("P-256")).cert;
  rep::CertificateReservation bound;
  bound.set_reservation_id("res-1");
  bound.set_fqdn("comb2.colony.example");
  bound.set_fingerprint(prepared.fingerprint);
  bound.set_node_id("comb2");
  bound.set_request_id("jreq-0123456789abcdef");
  // One second after the clock, the shortest life that still counts. The row "at its expiry" sets
  // it to 1800000000, equal to the clock, and is refused.
  bound.set_expires_at_unix(now + 1);
  // Works on a copy, so changes made for one row don't pile up in the next.
  auto with = [&](std::function<void(rep::CertificateReservation&)> change) {
    rep::CertificateReservation r = bound;
    change(r);
    return std::vector<rep::CertificateReservation>{r};
  };
  const std::string other = MakeJoiner(tc::ECKey("P-256")).cert;
  struct Case {
    std::string name;
    std::vector<rep::CertificateReservation> reservations;
    std::string recipient;  // empty: the joiner's own
    bool inventory = true;
    std::string want;       // empty: delivered
  } cases[] = {
      {"delivered", {bound}, "", true, ""},
      {"another certificate", {bound}, other, true,
       "recipient certificate fingerprint does not match the certificate recorded for this join request"},
      {"no PEM", {bound}, "nothing", true, "the recipient's certificate is missing or malformed"},
      {"unknown", {}, "", true, "no prepared certificate reservation \"res-1\" exists on this Colony"},
      {"unbound", with([](auto& r) { r.clear_node_id(); }), "", true,
       "the prepared certificate reservation \"res-1\" is not bound to a joining Comb yet"},
      {"another node", with([](auto& r) { r.set_node_id("comb3"); }), "", true,
       "the prepared certificate reservation \"res-1\" is bound to node \"comb3\", not to \"comb2\""},
      {"another request", with([](auto& r) { r.set_request_id("jreq-x"); }), "", true,
       "the prepared certificate reservation \"res-1\" is bound to join request \"jreq-x\", not to \"jreq-0123456789abcdef\""},
      {"already delivered", with([](auto& r) { r.set_delivered_at_unix(5); }), "", true,
       "the prepared certificate reservation \"res-1\" has already been delivered; the prepared pair is single-use"},
      {"at its expiry", with([&](auto& r) { r.set_expires_at_unix(now); }), "", true,
       "the prepared certificate reservation \"res-1\" expired at 1800000000"},
      {"replaced in the store", with([](auto& r) { r.set_fingerprint("SHA256:AA"); }), "", true,
       "the prepared certificate \"comb2.colony.example\" on this Comb is no longer the reserved one (it is " +
           prepared.fingerprint + ", the reservation names SHA256:AA)"},
      {"not in the store", {bound}, "", false,
       "the prepared certificate \"comb2.colony.example\" is recorded in the reservations but is not in this Comb's "
       "local certificate inventory"},
  };
  // The server is shared by all rows because it holds no join state. The Colony is rebuilt for
  // each row, and its store with it.
  Served served;
  for (const Case& k : cases) {
    Colony c;
    c.reservations = k.reservations;
    // Without these files the reservation is still valid, but the node has no certificate to go
    // with it. That is the last row.
    if (k.inventory) {
      std::ofstream(c.dir + "/acme/comb2.colony.example.crt") << chain;
      // Not a real key: the file's text goes into the bundle as it is, and this shows that
      // delivery doesn't parse it.
      std::ofstream(c.dir + "/acme/comb2.colony.example.key") << "KEY";
      std::ofstream(c.dir + "/acme/inventory.json")
          << nlohmann::json::array({{{"name", "comb2.colony.example"},
                                     {"cert_path", c.dir + "/acme/comb2.colony.example.crt"},
                                     {"key_path", c.dir + "/acme/comb2.colony.example.key"}}})
                 .dump();
    }
    // The blanks around the ID have to be trimmed, since the messages, the result and the
    // additional data all use "res-1".
    auto poll = c.Poll(" res-1 ");
    if (!k.recipient.empty()) poll.set_recipient_tls_certificate_pem(k.recipient);
    // Starts as an error so that a body that didn't run can't pass for a delivery.
    core::Result<SealedPreparedCertificate> got = core::Error::New("not run");
    served.Run(true, [&](const managerrpc::CallContext& call) {
      got = c.server->sealPreparedCertificateForJoiner(call, poll, c.request);
    });
    if (!k.want.empty()) {
      ASSERT_FALSE(got.ok()) << k.name;
      EXPECT_EQ(got.error().message(), k.want) << k.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << k.name << ": " << got.error().message();
    EXPECT_EQ(got->reservationID, "res-1");
    EXPECT_EQ(got->fingerprint, prepared.fingerprint);
    EXPECT_EQ(got->fqdn, "comb2.colony.example");
    // The joiner's own certificate and key open the envelope, not the prepared pair inside it. The
    // additional data names the prepared certificate's fingerprint and name, so an envelope can't
    // be taken for that of another reservation.
    auto plain = joincredential::Open(got->envelope, c.joiner.cert, c.joiner.key,
                                      certreservation::AdditionalData("res-1", "jreq-0123456789abcdef", "comb2",
                                                                      prepared.fingerprint, "comb2.colony.example"));
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    auto bundle = nlohmann::json::parse(*plain);
    EXPECT_EQ(bundle["certificate_pem"], chain);
    EXPECT_EQ(bundle["private_key_pem"], "KEY");
    // The time of issue comes from the injected clock, which makes an exact comparison possible.
    EXPECT_EQ(bundle["issued_at_unix"], now);
  }
}

}  // namespace join_delivery_tls_test
}  // namespace varnel::manager
