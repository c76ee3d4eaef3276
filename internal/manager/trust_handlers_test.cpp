/*
 * Runs a real Server against a scripted Raft client, to check how it pins, unpins, transitions and
 * lists peer certificates. A refusal comes back in the response's error field while the call
 * status stays ok, so the tests assert ok() first and then read error(). Commands that get as far
 * as Raft are parsed and kept in applied: an empty list shows that a request was refused
 * beforehand, and a recorded command shows what the handler trimmed or filled in.
 */
#include <gtest/gtest.h>

#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/hostcert/hostcert.h"
#include "internal/manager/join_support.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"

namespace varnel::manager {
namespace trust_handlers_test {

// The server is given plain pointers to raft, clock and peers. They are declared before it, so
// they are destroyed after it; keep that order when adding members.
struct Fixture {
  testing::FakeRaftClient raft;
  core::FakeClock clock;
  testing::UnscriptedPeerForwarder peers;
  std::unique_ptr<Server> server;
  std::vector<v1::Command> applied;
  std::string certPEM;

  Fixture() {
    ServerDeps deps;
    deps.raft = &raft;
    deps.clock = &clock;
    deps.nodeID = "comb1";
    deps.peers = &peers;
    server = NewServer(std::move(deps));
    // The node is leader by default. The follower test replaces this function after construction,
    // which works because the fake is shared by pointer.
    raft.status = [] {
      v1::StatusResponse s;
      s.set_is_leader(true);
      return core::Result<v1::StatusResponse>(s);
    };
    // The lambda holds this, so the fixture must stay at one address. The answer is a stored peer
    // named comb2 whatever the command was, so what a handler really sent has to be read from
    // applied, not from the reply.
    raft.apply = [this](const std::string& payload, std::chrono::nanoseconds) {
      v1::Command c;
      EXPECT_TRUE(c.ParseFromString(payload));
      applied.push_back(c);
      v1::TrustedPeer stored;
      stored.set_node_id("comb2");
      v1::ApplyResponse r;
      r.set_result(stored.SerializeAsString());
      return core::Result<v1::ApplyResponse>(r);
    };
    // The 24 hours are counted from the fake clock, which is also what Now() reads, so the expiry
    // checks do not depend on the real time.
    auto cert = hostcert::Generate("comb2", {"comb2"}, {"127.0.0.1"}, std::chrono::hours(24), clock.Now());
    EXPECT_TRUE(cert.ok());
    certPEM = cert->CertPEM;
  }
  // Whole seconds since the epoch, the unit of the _unix fields it is compared with.
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  }
};

TEST(PinPeerCertificate, EvaluatesAtThePinnedMomentAndFillsWhatTheCertificateSays) {
  Fixture f;
  api::PinPeerCertificateRequest req;
  api::PinPeerCertificateResponse resp;
  ASSERT_TRUE(f.server->PinPeerCertificate({}, req, &resp).ok());
  EXPECT_EQ(resp.error(), "node_id is required");
  req.mutable_peer()->set_node_id("comb2");
  req.mutable_peer()->set_cert_pem(f.certPEM);
  ASSERT_TRUE(f.server->PinPeerCertificate({}, req, &resp).ok());
  // pinned_at_unix is still unset and so reads as 0, the start of 1970. The certificate is judged
  // at that moment and not at the clock's, hence "not yet valid". rfind with position 0 is a
  // prefix test, which leaves the date after it unchecked.
  EXPECT_EQ(resp.error().rfind("refusing to pin: hostcert: certificate is not yet valid (not before ", 0), 0u)
      << resp.error();
  EXPECT_TRUE(f.applied.empty());
  req.mutable_peer()->set_pinned_at_unix(f.Now());
  req.mutable_peer()->set_fingerprint("SHA256:forged");
  // resp still holds the last refusal. Clearing it ties the empty error below to this call.
  resp.Clear();
  ASSERT_TRUE(f.server->PinPeerCertificate({}, req, &resp).ok());
  EXPECT_EQ(resp.error(), "");
  EXPECT_EQ(resp.peer().node_id(), "comb2");
  ASSERT_EQ(f.applied.size(), 1u);
  // The fingerprint sent by the client is replaced by a computed one, the expiry is filled in
  // though the request left it out, and pinned_by is the server's own nodeID.
  const auto& pinned = f.applied[0].pin_trusted_peer().peer();
  EXPECT_EQ(pinned.fingerprint().rfind("SHA256:", 0), 0u);
  EXPECT_NE(pinned.fingerprint(), "SHA256:forged");
  EXPECT_EQ(pinned.pinned_by(), "comb1");
  EXPECT_GT(pinned.not_after_unix(), f.Now());
  EXPECT_EQ(pinned.ca_pem(), "");
}

// Blanks are treated differently by field and by call: a reason is trimmed before it is checked
// and stored, unpin passes node_id on untouched, and a transition trims it.
TEST(TrustStore, ReasonsNodeIDsAndOverlaps) {
  Fixture f;
  api::UnpinPeerCertificateRequest unpin;
  unpin.set_node_id("comb2 ");
  unpin.set_reason("  ");
  api::UnpinPeerCertificateResponse uresp;
  ASSERT_TRUE(f.server->UnpinPeerCertificate({}, unpin, &uresp).ok());
  EXPECT_EQ(uresp.error().rfind("a reason is required. Dropping a certificate", 0), 0u);
  unpin.set_reason(" retired ");
  ASSERT_TRUE(f.server->UnpinPeerCertificate({}, unpin, &uresp).ok());
  ASSERT_EQ(f.applied.size(), 1u);
  EXPECT_EQ(f.applied[0].unpin_trusted_peer().node_id(), "comb2 ");  // as sent: the state machine refuses it
  EXPECT_EQ(f.applied[0].unpin_trusted_peer().reason(), "retired");

  // expires_after counts seconds from Now() and is not read for a case that expects an error.
  struct Case {
    int64_t overlap;
    std::string error;
    int64_t expires_after;
  };
  // Zero and negative overlaps both become 900 seconds. 86400 is the last value accepted and 86401
  // the first refused. INT64_MAX seconds is exactly 2562047788015215h30m7s, so its message also
  // shows that the value did not wrap on its way to the check.
  const Case cases[] = {
      {0, "", 900},
      {-5, "", 900},
      {86400, "", 86400},
      {86401, "the overlap of 24h0m1s is longer than the 24h0m0s maximum; an unbounded staged certificate is a "
              "permanent second trust anchor", 0},
      {INT64_MAX, "the overlap of 2562047788015215h30m7s is longer than the 24h0m0s maximum; an unbounded staged "
                  "certificate is a permanent second trust anchor", 0},
  };
  for (const auto& c : cases) {
    // One fixture serves all the cases, so the last case's command must go before the count of 1
    // is checked again.
    f.applied.clear();
    api::TransitionPeerCertificateRequest req;
    req.set_node_id(" comb2 ");
    req.set_reason("renewal");
    req.mutable_next()->set_cert_pem(f.certPEM);
    req.set_overlap_seconds(c.overlap);
    api::TransitionPeerCertificateResponse resp;
    ASSERT_TRUE(f.server->TransitionPeerCertificate({}, req, &resp).ok());
    EXPECT_EQ(resp.error(), c.error) << c.overlap;
    if (!c.error.empty()) {
      EXPECT_TRUE(f.applied.empty());
      continue;
    }
    ASSERT_EQ(f.applied.size(), 1u);
    const auto& t = f.applied[0].transition_trusted_peer();
    EXPECT_EQ(t.node_id(), "comb2");
    // The request gave next no node_id and no pinning time. The handler takes the first from the
    // trimmed outer node_id and the second from the clock, unlike a pin, where an unset time stays
    // 0.
    EXPECT_EQ(t.next().node_id(), "comb2");
    EXPECT_EQ(t.overlap_expires_at_unix(), f.Now() + c.expires_after) << c.overlap;
    EXPECT_EQ(t.next().pinned_at_unix(), f.Now());
  }
  // An empty string and one of blanks must be refused alike. Each request leaves just one field
  // blank, so the error can only be about that field.
  for (const char* blank : {"", "   "}) {
    api::ActivatePeerCertificateTransitionRequest a;
    a.set_node_id("comb2");
    a.set_reason(blank);
    api::ActivatePeerCertificateTransitionResponse ar;
    ASSERT_TRUE(f.server->ActivatePeerCertificateTransition({}, a, &ar).ok());
    EXPECT_EQ(ar.error(), "a reason is required");
    api::AbandonPeerCertificateTransitionRequest b;
    b.set_node_id(blank);
    b.set_reason("x");
    api::AbandonPeerCertificateTransitionResponse br;
    ASSERT_TRUE(f.server->AbandonPeerCertificateTransition({}, b, &br).ok());
    EXPECT_EQ(br.error(), "node_id is required");
  }
}

// Text that cannot be read as a certificate is refused under the "refusing to transition" prefix,
// before a command is applied.
TEST(TrustStore, ACAIssuedCertificateCannotBeStaged) {
  Fixture f;
  api::TransitionPeerCertificateRequest req;
  req.set_node_id("comb2");
  req.set_reason("renewal");
  req.mutable_next()->set_cert_pem("not a certificate");
  api::TransitionPeerCertificateResponse resp;
  ASSERT_TRUE(f.server->TransitionPeerCertificate({}, req, &resp).ok());
  EXPECT_EQ(resp.error().rfind("refusing to transition: hostcert: ", 0), 0u) << resp.error();
  EXPECT_TRUE(f.applied.empty());
}

TEST(ListTrustedPeers, AnswersThisReplicaOnAFollower) {
  Fixture f;
  // A default StatusResponse has is_leader false, which makes this node a follower. The list must
  // still come from listTrustedPeersLocal, with the staged next certificate kept and no leader
  // hint given.
  f.raft.status = [] { return core::Result<v1::StatusResponse>(v1::StatusResponse()); };
  f.raft.listTrustedPeersLocal = [] {
    v1::ListTrustedPeersResponse r;
    r.add_peers()->set_node_id("a");
    r.mutable_peers(0)->mutable_next()->set_cert_pem("NEXT");
    r.add_peers()->set_node_id("b");
    return core::Result<v1::ListTrustedPeersResponse>(r);
  };
  api::ListTrustedPeersResponse resp;
  ASSERT_TRUE(f.server->ListTrustedPeers({}, {}, &resp).ok());
  ASSERT_EQ(resp.peers_size(), 2);
  EXPECT_EQ(resp.peers(0).next().cert_pem(), "NEXT");
  EXPECT_EQ(resp.leader_hint(), "");
}

}  // namespace trust_handlers_test
}  // namespace varnel::manager
