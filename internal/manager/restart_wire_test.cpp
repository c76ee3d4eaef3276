// The guarded calls over a real connection: the token check, and the forwarded mark that stops a
// reservation or a plan from travelling on when the membership points back at this keeperd.

#include <atomic>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/manager/peer_reporter.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"
#include "internal/manager/wire_testing.h"
#include "internal/managerrpc/server.h"

namespace varnel::manager {
namespace restart_wire_test {

namespace api = ::varnel::rpc::v1;
namespace rep = ::varnel::internal::v1;


// The peer client of these tests: TLS against the test CA, the loopback address named peer.test.
void TrustTestCA(PeerReporter& p, const std::string& dir, const std::string& token) {
  // value() needs a CA file that loaded, so the certificates must have been made before this is
  // called.
  p.CAPool = LoadPeerCAPool(dir + "/ca.pem").value();
  p.PeerHostnames = {{"127.0.0.1", "peer.test"}};
  p.RestartGuardrailToken = token;
}

// A keeperd on loopback, serving TLS as peer.test, whose tallyd follows a leader said to live on
// this very host, and whose membership lists "comb9" there too.
struct Loopback {
  // Members are initialised in this order, and later ones use earlier ones: certs needs dir, addr
  // needs port. They are destroyed in reverse, so the gRPC server goes before the service, the
  // Server and the fake raft client it relies on.
  std::string dir = core::testutil::TempDir("restart-wire");
  core::Error certs = testing::MakeCertificates(dir);
  testing::FakeRaftClient raft;
  // Counts membership reads. It is atomic because the callback can run on gRPC's threads as well
  // as on the test's own.
  std::atomic<int> statuses{0};
  PeerReporter peers;
  int port = testing::FreePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  std::unique_ptr<Server> server;
  std::shared_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> grpc_server;

  Loopback() {
    raft.status = [this] {
      ++statuses;
      rep::StatusResponse st;
      st.set_node_id("comb2");
      st.set_leader_id("comb1");
      for (const char* id : {"comb1", "comb2", "comb9"}) {
        auto* s = st.add_servers();
        s->set_id(id);
        s->set_address("127.0.0.1:17600");
        s->set_suffrage("Voter");
      }
      return core::Result<rep::StatusResponse>(st);
    };
    // A set error means the certificates failed. The server pointers then stay null, which is why
    // each test asserts on certs and grpc_server before using them.
    if (certs) return;
    TrustTestCA(peers, dir, "s3cret-token");
    ServerDeps deps;
    deps.raft = &raft;
    deps.nodeID = "comb2";
    deps.peers = &peers;
    deps.peerKeeperdPort = std::to_string(port);
    server = NewServer(std::move(deps));
    server->SetRestartGuardrailToken("s3cret-token");
    grpc::ServerBuilder builder;
    grpc::SslServerCredentialsOptions tls;
    // gRPC's pair takes the private key first and the certificate chain second.
    tls.pem_key_cert_pairs.push_back({core::ReadFile(dir + "/srv.key").value(), core::ReadFile(dir + "/srv.pem").value()});
    builder.AddListeningPort(addr, grpc::SslServerCredentials(tls));
    service = managerrpc::RegisterManagerServiceServer(builder, server.get());
    // BuildAndStart returns null when it cannot start, for instance if the chosen port has been
    // taken in the meantime.
    grpc_server = builder.BuildAndStart();
  }
  ~Loopback() {
    // Stops the calls while the members their handlers use still exist.
    if (grpc_server) grpc_server->Shutdown();
  }
};

TEST(GuardedCallsOverTheWire, OnlyTheExactTokenIsLetIn) {
  Loopback k;
  ASSERT_FALSE(k.certs) << k.certs.message();
  ASSERT_NE(k.grpc_server, nullptr);
  auto ctx = core::Context::Background();
  api::StepAsideForRestartRequest req;
  req.set_target_node_id("comb7");
  // The right token has 12 characters. The cases are an empty one, a prefix of 11, an extension to
  // 13, and one of equal length that differs only in its last byte, so neither a length check nor
  // a prefix check alone would pass this test.
  for (const char* wrong : {"", "s3cret-toke", "s3cret-token!", "s3cret-tokem"}) {
    PeerReporter client;
    TrustTestCA(client, k.dir, wrong);
    auto r = client.StepAsideForRestart(ctx, k.addr, req);
    ASSERT_FALSE(r.ok()) << wrong;
    // Status 7 is gRPC's PERMISSION_DENIED.
    EXPECT_EQ(r.error().StatusCode(), 7) << wrong;
    EXPECT_NE(r.error().message().find("invalid or missing restart-guardrail token"), std::string::npos)
        << r.error().message();
  }
  // With the right token the call reaches the handler. The request names comb7 and this node is
  // comb2, so the refusal arrives in the answer's detail while the call itself succeeds.
  auto ok = k.peers.StepAsideForRestart(ctx, k.addr, req);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->node_id(), "comb2");
  EXPECT_EQ(ok->detail(), "the step-aside was refused because it was addressed to the wrong Comb");
  // A keeperd without a token lets nobody in.
  k.server->SetRestartGuardrailToken("");
  // The client still presents the token that worked a moment ago; only the server's side has
  // changed.
  EXPECT_EQ(k.peers.StepAsideForRestart(ctx, k.addr, req).error().StatusCode(), 7);
}

TEST(GuardedCallsOverTheWire, AForwardedReservationOrPlanIsAnsweredWhereItLands) {
  Loopback k;
  ASSERT_FALSE(k.certs) << k.certs.message();
  ASSERT_NE(k.grpc_server, nullptr);
  auto ctx = core::Context::Background();
  api::ReserveRestartLeaseRequest lease;
  lease.set_service("varnel_tallyd");
  lease.set_node_id("comb2");
  // Called directly on the server and not marked as forwarded, so it may travel once. It lands on
  // this same keeperd, which must answer instead of sending it round again.
  auto answer = k.server->reserveRestartLeaseFenced(ctx, false, lease, nullptr);
  EXPECT_EQ(answer.error(), "not leader and no reachable leader hint for the restart-guardrail lease");
  EXPECT_EQ(k.statuses.load(), 2);  // here, then once where the forward landed

  auto confirmed = k.server->ConfirmRestartCompletedLocal(ctx, "varnel_tallyd", "comb2", 3);
  ASSERT_TRUE(confirmed.ok());
  EXPECT_EQ(confirmed->error(), "not leader and no reachable leader hint for the restart-guardrail confirmation");
  // Two more reads on top of the earlier two: the confirmation also makes exactly one hop.
  EXPECT_EQ(k.statuses.load(), 4);

  api::ExecuteNodeRestartPlanRequest plan;
  // comb9 is listed as a member at this very address, so sending the plan on would bring it back
  // here. The peer client's call already counts as the one forward.
  plan.set_node_id("comb9");
  auto forwarded = k.peers.ExecuteNodeRestartPlan(ctx, k.addr, plan);
  ASSERT_TRUE(forwarded.ok()) << forwarded.error().message();
  EXPECT_EQ(forwarded->error(),
            "cannot run a restart plan for comb9: this keeperd is \"comb2\" and the plan was already forwarded here "
            "once, so it is not sent on again - nothing was attempted and no lease was reserved");
  EXPECT_FALSE(forwarded->has_result());
}

TEST(GuardedCallsOverTheWire, ThePlanCoversTallydAlone) {
  Loopback k;
  ASSERT_FALSE(k.certs) << k.certs.message();
  ASSERT_NE(k.grpc_server, nullptr);
  // The last name differs from the covered service only in case, which shows that the comparison
  // is exact.
  for (const char* service : {"varnel_frontend", "sshd", "VARNEL_TALLYD"}) {
    api::ExecuteNodeRestartPlanRequest plan;
    plan.set_service(service);
    auto r = k.peers.ExecuteNodeRestartPlan(core::Context::Background(), k.addr, plan);
    // Refusals travel in the answer's error field, so the call itself still has to succeed.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->error(), "refusing to run a restart plan for \"" + std::string(service) +
                              "\": the only service this plan covers is \"varnel_tallyd\", whose restart can cost the "
                              "Colony its quorum");
  }
  api::ExecuteNodeRestartPlanRequest keeperd;
  keeperd.set_service("varnel_keeperd");
  auto r = k.peers.ExecuteNodeRestartPlan(core::Context::Background(), k.addr, keeperd);
  ASSERT_TRUE(r.ok());
  // rfind with position 0 matches only at the start, which makes this a prefix test that leaves
  // the rest of the text free.
  EXPECT_EQ(r->error().rfind("varnel_keeperd cannot be restarted through the API: ", 0), 0u);
  // Tallyd here, but no service controller: nothing attempted.
  auto here = k.peers.ExecuteNodeRestartPlan(core::Context::Background(), k.addr, {});
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(here->error(),
            "refusing to run a restart plan: this node has no rc.d service controller configured, so no restart "
            "command could be issued - nothing was attempted and no lease was reserved");
  // None of these refusals read the membership; each was decided before tallyd was asked for its
  // status.
  EXPECT_EQ(k.statuses.load(), 0);
}

}  // namespace restart_wire_test
}  // namespace varnel::manager
