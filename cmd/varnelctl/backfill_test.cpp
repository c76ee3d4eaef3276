/*
 * Covers the backfill in three layers: the pure helpers that pick the leader's address and name,
 * the sealed credential with its bindings, and the whole backfill run against files in a temporary
 * directory. No tallyd runs here, so the file tests go as far as the local Raft query and prove
 * that each refusal up to that point restarts nothing. The command-line test stops earlier still,
 * before the default system paths could be read.
 */
#include "cmd/varnelctl/backfill.h"

#include "cmd/varnelctl/varnelctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/testcerts.h"
#include "internal/joincredential/joincredential.h"

namespace varnel::varnelctl {
namespace {

namespace pb = varnel::internal::v1;
namespace tc = hostcert::testcerts;

// comb1 has a fixed address and comb2 the given one, so a case can choose the leader and also give
// it an empty address or one without a port.
pb::StatusResponse Status(const std::string& leader, const std::string& address) {
  pb::StatusResponse s;
  s.set_leader_id(leader);
  auto* a = s.add_servers();
  a->set_id("comb1");
  a->set_address("10.0.0.1:17600");
  auto* b = s.add_servers();
  b->set_id("comb2");
  b->set_address(address);
  return s;
}

TEST(Backfill, LeaderTargetAndName) {
  // The rows go down the order of port sources: peer_keeperd_port beats rpc_addr, and 17700 is
  // left when rpc_addr is empty or has no port. In the IPv6 row the host comes out bare, as the
  // hostname map needs it, and the address in brackets, as dialing needs it.
  struct Case {
    std::string name, leader, address, peer_port, rpc_addr, want, want_host;
  } cases[] = {
      {"peer port", "comb2", "10.0.0.2:17600", "18800", "0.0.0.0:17701", "10.0.0.2:18800", "10.0.0.2"},
      {"rpc port", "comb2", "10.0.0.2:17600", "", "0.0.0.0:17701", "10.0.0.2:17701", "10.0.0.2"},
      {"no rpc", "comb2", "10.0.0.2:17600", "", "", "10.0.0.2:17700", "10.0.0.2"},
      {"rpc without port", "comb2", "10.0.0.2:17600", "", "10.0.0.9", "10.0.0.2:17700", "10.0.0.2"},
      {"ipv6", "comb2", "[fd00::2]:17600", "", "[::]:17702", "[fd00::2]:17702", "fd00::2"},
      {"a name", "comb1", "", "", "", "10.0.0.1:17700", "10.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nodeconfig::Config cfg;
    cfg.PeerKeeperdPort = c.peer_port;
    cfg.RPCAddr = c.rpc_addr;
    auto t = backfillLeaderTarget(Status(c.leader, c.address), cfg);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->address, c.want);
    EXPECT_EQ(t->host, c.want_host);
  }
  nodeconfig::Config cfg;
  // Three ways to have no usable leader give the same message: no leader id, a leader whose
  // address is empty, and a leader that is not among the servers.
  EXPECT_EQ(backfillLeaderTarget(Status("", "10.0.0.2:17600"), cfg).error().message(),
            "local Raft status does not identify the current leader address");
  EXPECT_EQ(backfillLeaderTarget(Status("comb2", ""), cfg).error().message(),
            "local Raft status does not identify the current leader address");
  EXPECT_EQ(backfillLeaderTarget(Status("comb3", "10.0.0.2:17600"), cfg).error().message(),
            "local Raft status does not identify the current leader address");
  EXPECT_EQ(backfillLeaderTarget(Status("comb2", "10.0.0.2"), cfg).error().message(),
            "invalid Raft leader address \"10.0.0.2\": address 10.0.0.2: missing port in address");

  const std::string map = "10.0.0.5=comb5.example.net, 10.0.0.6=comb6.example.net ,10.0.0.7=,10.0.0.7=seven";
  EXPECT_EQ(peerServerName("10.0.0.6", map), "comb6.example.net");
  EXPECT_EQ(peerServerName("10.0.0.5", map), "comb5.example.net");
  EXPECT_EQ(peerServerName("10.0.0.7", map), "seven") << "an empty name is passed over";
  EXPECT_EQ(peerServerName("10.0.0.8", map), "");
  EXPECT_EQ(peerServerName("10.0.0.6", ""), "");
}

TEST(Backfill, TheSealedCredentialIsBoundToNodeFingerprintAndChallenge) {
  const std::string challenge(64, 'a');
  const std::string aad = memberRestartAAD("comb2", "SHA256:AB:CD", challenge);
  // The length must be given because the literal contains zero bytes and would otherwise end at
  // the first. The count is 31 for the label, 6 for "comb2" and 13 for the fingerprint, each with
  // its closing zero byte, which makes 50; the challenge follows without one.
  EXPECT_EQ(aad, std::string("varnel-member-restart-token-v1\0comb2\0SHA256:AB:CD\0", 50) + challenge);
  EXPECT_EQ(aad.find('\0'), 30u) << "a 31-byte label";

  tc::Spec spec;
  // The certificate and the PKCS #8 key below come from the same key pair, which opening the
  // sealed text depends on.
  spec.key = tc::ECKey("P-256");
  spec.not_before = tc::At("2020-01-01T00:00:00Z");
  spec.not_after = tc::At("2040-01-01T00:00:00Z");
  const tc::Issued cert = tc::Make(spec);
  const std::string key = tc::PKCS8PEM(spec.key);
  const std::string payload =
      R"({"version":1,"node_id":"comb2","challenge":")" + challenge + R"(","token":"guardrail-token"})";
  auto sealed = joincredential::Seal(cert.pem, payload, aad);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  auto opened = joincredential::Open(*sealed, cert.pem, key, aad);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(memberRestartToken(*opened, "comb2", challenge).value(), "guardrail-token");
  // Only the node id in the additional data differs here, so the failure comes from the seal
  // itself and not from the later look at the plaintext.
  EXPECT_FALSE(joincredential::Open(*sealed, cert.pem, key, memberRestartAAD("comb3", "SHA256:AB:CD", challenge)).ok());

  const std::string bad = "decrypted credential is malformed or bound to a different Comb";
  // Field names in another letter case and an unknown field are both accepted.
  for (const std::string& p : {
           std::string(R"({"VERSION":1,"Node_ID":"comb2","challenge":")") + challenge + R"(","token":"t","x":[]})",
       }) {
    EXPECT_EQ(memberRestartToken(p, "comb2", challenge).value(), "t") << "read leniently";
  }
  // One fault in each: another node, another challenge, another version, an empty token, a version
  // given as text, and input that is not JSON. All must end in the same message.
  for (const std::string& p : {
           std::string(R"({"version":1,"node_id":"comb3","challenge":")") + challenge + R"(","token":"t"})",
           std::string(R"({"version":1,"node_id":"comb2","challenge":"bb","token":"t"})"),
           std::string(R"({"version":2,"node_id":"comb2","challenge":")") + challenge + R"(","token":"t"})",
           std::string(R"({"version":1,"node_id":"comb2","challenge":")") + challenge + R"(","token":""})",
           std::string(R"({"version":"1","node_id":"comb2","challenge":")") + challenge + R"(","token":"t"})",
           std::string("not json"),
       }) {
    SCOPED_TRACE(p);
    EXPECT_EQ(memberRestartToken(p, "comb2", challenge).error().message(), bad);
  }
}

// Points each path into a temporary directory, so the defaults under /usr/local/etc are not used.
// The socket named in tallyd.json is not created, which makes the local Raft query the furthest
// step a run can reach.
class BackfillFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = core::testutil::TempDir("backfill");
    paths_.keeperd = dir_ + "/keeperd.json";
    paths_.frontend = dir_ + "/frontend.json";
    paths_.tallyd = dir_ + "/tallyd.json";
    paths_.token = dir_ + "/restart-guardrail-token";
    paths_.peer_ca = dir_ + "/peer-ca.pem";
    Put(paths_.tallyd, R"({"node_id": "comb2", "socket": ")" + dir_ + R"(/none.sock"})", 0600);
    Put(paths_.keeperd, R"({"node_id": "comb2"})", 0600);
  }
  // WriteFileAtomic returns an error that tests as false on success. An ASSERT in a helper like
  // this ends only the helper, not the test that called it.
  void Put(const std::string& path, const std::string& data, mode_t mode) {
    ASSERT_FALSE(core::WriteFileAtomic(path, data, mode));
  }
  // Runs the whole backfill with a runner that only records, checks that no command was asked for,
  // and returns the error text. Each call therefore also proves that keeperd was not restarted.
  std::string Backfill() {
    core::ScriptedRunner runner;
    core::Error e = backfillPeerCredential(paths_, runner);
    EXPECT_TRUE(runner.Calls().empty()) << "nothing restarted";
    return e.message();
  }
  std::string dir_;
  backfillPaths paths_;
};

// The steps build on each other: each repairs the fault before it and plants the next, so the
// messages appear in the order in which the backfill makes its checks.
TEST_F(BackfillFiles, RefusalsBeforeAnythingIsWritten) {
  const std::string kConfig = R"({"node_id": "comb2"})";
  const std::string mode_text = paths_.token + " must be a regular file with mode 0600";
  Put(paths_.token, "tok\n", 0644);
  EXPECT_EQ(Backfill(), mode_text);
  ASSERT_EQ(::unlink(paths_.token.c_str()), 0);
  // The target has the right type and mode, so only the link itself can be the reason for the
  // refusal.
  Put(dir_ + "/real-token", "tok\n", 0600);
  ASSERT_EQ(::symlink((dir_ + "/real-token").c_str(), paths_.token.c_str()), 0);
  EXPECT_EQ(Backfill(), mode_text);
  ASSERT_EQ(::unlink(paths_.token.c_str()), 0);
  // A directory with mode 0600 passes the mode test, which leaves the file type as the only fault.
  ASSERT_EQ(::mkdir(paths_.token.c_str(), 0600), 0);
  EXPECT_EQ(Backfill(), mode_text);
  ASSERT_EQ(::rmdir(paths_.token.c_str()), 0);

  Put(paths_.token, " \n\t\n", 0600);
  EXPECT_EQ(Backfill(), "joincredential: Colony restart token is required");

  Put(paths_.token, "tok\n", 0600);
  const std::string key = joincredential::DeriveColonyPeerAPIKey("tok").value();
  // frontend.json does not exist yet and is loaded before the keys are compared, so this
  // expectation also shows that a missing one is no error.
  Put(paths_.keeperd, R"({"node_id": "comb2", "peer_api_key": "vnl_other"})", 0600);
  EXPECT_EQ(Backfill(), "keeperd.json already has a different peer_api_key; refusing to replace it");
  // The right key in keeperd.json lets the run get as far as the comparison with frontend.json.
  Put(paths_.keeperd, R"({"node_id": "comb2", "peer_api_key": ")" + key + R"("})", 0600);
  Put(paths_.frontend, R"({"manager_api_key": "vnl_other"})", 0600);
  EXPECT_EQ(Backfill(), "frontend.json already has a different manager_api_key; refusing to replace it");
  // Equal keys pass, up to the local tallyd, which does not run here.
  Put(paths_.frontend, R"({"manager_api_key": ")" + key + R"("})", 0600);
  EXPECT_TRUE(core::StartsWith(Backfill(), "reading local Raft status: ")) << Backfill();
  // The text is unchanged to the byte, so nothing was saved before the Raft step succeeded.
  EXPECT_EQ(core::ReadFile(paths_.frontend).value(), R"({"manager_api_key": ")" + key + R"("})");

  // No token: the fetch needs verified peer TLS, and refuses before any network call.
  ASSERT_EQ(::unlink(paths_.token.c_str()), 0);
  const std::string no_tls =
      "restart-guardrail token is absent and this Comb is not configured for verified peer TLS; provision the token "
      "locally before backfill";
  // A certificate path without a key path is not enough.
  Put(paths_.keeperd, R"({"node_id": "comb2", "tls_cert": "/x.pem"})", 0600);
  EXPECT_EQ(Backfill(), no_tls);
  // Both paths are given, so the explicit false alone causes the refusal.
  Put(paths_.keeperd, R"({"node_id": "comb2", "tls_cert": "/x.pem", "tls_key": "/x.key", "peer_tls": false})", 0600);
  EXPECT_EQ(Backfill(), no_tls);
  // With peer_tls left out, the run goes on to read the certificate, since an absent value counts
  // as on.
  Put(paths_.keeperd, R"({"node_id": "comb2", "tls_cert": ")" + dir_ + R"(/x.pem", "tls_key": "/x.key"})", 0600);
  EXPECT_TRUE(core::StartsWith(Backfill(), "reading this Comb's pinned TLS certificate: ")) << Backfill();
  // Well-formed PEM of the wrong type: the file holds a private key where a certificate is
  // expected.
  Put(dir_ + "/x.pem", tc::PKCS8PEM(tc::ECKey("P-256")), 0644);
  EXPECT_EQ(Backfill(), "this Comb's tls_cert is malformed");
  // None of the failed fetches may leave a token file behind, or the next run would take it for
  // the real one.
  struct stat st;
  EXPECT_NE(::lstat(paths_.token.c_str(), &st), 0);

  Put(paths_.keeperd, "{", 0600);
  EXPECT_TRUE(core::StartsWith(Backfill(), "reading keeperd config: nodeconfig: parsing ")) << Backfill();
}

// Each case ends before the backfill starts, and the user id comes from the IO function, so the
// result does not depend on who runs the tests.
TEST(Backfill, CommandLine) {
  struct Case {
    Args args;
    uid_t uid;
    int status;
    std::string err;
  } cases[] = {
      {{"extra"}, 0, 2, "varnelctl peer-credential-backfill: unexpected argument \"extra\"\n"},
      {{"--nope"}, 0, 2, "flag provided but not defined: -nope"},
      {{}, 1000, 1,
       "varnelctl peer-credential-backfill: run as root; it writes daemon configuration and restarts services\n"},
      {{"-h"}, 0, 2, "usage: varnelctl peer-credential-backfill"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::Join(c.args, " "));
    std::ostringstream out, err;
    IO io{out, err, [&] { return c.uid; }};
    EXPECT_EQ(runPeerCredentialBackfill(c.args, io), c.status);
    // Compared by prefix, because a flag error or -h may be followed by the rest of the usage
    // text.
    EXPECT_TRUE(core::StartsWith(err.str(), c.err)) << err.str();
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace varnel::varnelctl
