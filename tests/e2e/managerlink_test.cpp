// The keeperd link checker and the peer client against the real keeperd of a simulated Comb, in
// plaintext and over TLS with certificates the openssl command line made: the Comb's serving
// certificate names only "comb1", so dialling its address is a name mismatch, the Colony CA
// verifies it and another CA does not. The Combs share the host's network, so this process dials
// them itself.
#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/views.h"
#include "internal/manager/peer_reporter.h"
#include "internal/managerlink/managerlink.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kFrontendConfig[] = "/usr/local/etc/varnel/frontend.json";

class ManagerLinkTest : public KeeperdLabTest {
 protected:
  managerlink::Config Link(bool tls, const std::string& ca = "", const std::string& name = "") const {
    managerlink::Config c;
    c.Addr = RPCAddr("comb1");
    c.UseTLS = tls;
    c.CAFile = ca;
    c.ServerName = name;
    c.ProcessName = "frontend";
    c.ConfigPath = kFrontendConfig;
    return c;
  }
  core::Error Verify(const managerlink::Config& cfg, std::chrono::nanoseconds budget = 5s) {
    managerlink::Checker checker(cfg);
    return checker.Verify(core::Context::Background(), budget);
  }
};

TEST_F(ManagerLinkTest, PlaintextAndTLSKeeperd) {
  StartLab({"comb1"}, false);
  Configure("comb1");
  auto tallyd = Start("comb1");

  // keeperd absent: unreachable, retried within the budget, never permanent.
  auto absent = Verify(Link(false), 1s);
  ASSERT_NE(managerlink::AsUnreachable(absent), nullptr) << absent.message();
  EXPECT_FALSE(managerlink::IsPermanent(absent));

  ConfigureKeeperd("comb1");
  auto keeperd = StartKeeperd("comb1");
  EXPECT_FALSE(Verify(Link(false))) << keeperd->Log();
  auto tlsOnPlain = Verify(Link(true));
  ASSERT_NE(managerlink::AsMismatch(tlsOnPlain), nullptr) << tlsOnPlain.message();
  EXPECT_TRUE(managerlink::IsPermanent(core::Wrap("frontend: checking the keeperd link", tlsOnPlain)));
  EXPECT_EQ(tlsOnPlain.message(),
            "keeperd at " + RPCAddr("comb1") +
                " speaks plaintext on the wire, but frontend is configured to dial it as tls: no TLS handshake can "
                "ever complete against it. Fix: set \"manager_tls\": false in /usr/local/etc/varnel/frontend.json (or "
                "point manager_addr at the port keeperd actually serves TLS on) and restart frontend");
  managerlink::Checker plain(Link(false));
  auto d = plain.Explain(core::Error::New("rpc error: code = Internal desc = x"));
  EXPECT_EQ(d.Class, "manager_call_failed");

  // The same Comb serving TLS.
  EXPECT_EQ(keeperd->Stop(), 0);
  MakeCertificates({"comb1"});
  ConfigureKeeperd("comb1", TLSSettings({"comb1"}));
  keeperd = StartKeeperd("comb1");
  const std::string ca = pki_ + "/ca.pem";
  const std::string other = pki_ + "/other.pem";

  EXPECT_FALSE(Verify(Link(true, ca, "comb1"))) << keeperd->Log();

  auto plainOnTLS = Verify(Link(false));
  ASSERT_NE(managerlink::AsMismatch(plainOnTLS), nullptr) << plainOnTLS.message();
  EXPECT_NE(plainOnTLS.message().find("every call fails with \"error reading server preface: EOF\""),
            std::string::npos)
      << plainOnTLS.message();
  EXPECT_TRUE(core::EndsWith(plainOnTLS.message(), "and restart frontend"));

  auto untrusted = Verify(Link(true, other, "comb1"));
  ASSERT_NE(managerlink::AsUntrusted(untrusted), nullptr) << untrusted.message();
  EXPECT_TRUE(managerlink::AsUntrusted(untrusted)->ServedNames.empty());
  EXPECT_EQ(untrusted.message().find("The certificate actually served names"), std::string::npos);

  // No server name: the dialled address is checked, and the certificate names only the Comb.
  auto otherHost = Verify(Link(true, ca, ""));
  ASSERT_NE(managerlink::AsUntrusted(otherHost), nullptr) << otherHost.message();
  EXPECT_EQ(managerlink::AsUntrusted(otherHost)->ServedNames, std::vector<std::string>{"comb1"});
  EXPECT_NE(otherHost.message().find(". The certificate actually served names: comb1. frontend's own logs are at "
                                     "/var/log/varnel/frontend.log"),
            std::string::npos)
      << otherHost.message();
  auto wrongName = Verify(Link(true, ca, "comb9"));
  ASSERT_NE(managerlink::AsUntrusted(wrongName), nullptr) << wrongName.message();

  managerlink::Checker mismatched(Link(false));
  auto diag = mismatched.Explain(core::Error::New("rpc error: code = Unavailable desc = Socket closed"));
  EXPECT_EQ(diag.Class, "manager_tls_scheme_mismatch");
  EXPECT_TRUE(diag.Permanent);

  // The peer client in plaintext against this TLS-only keeperd says what the hint looks for.
  manager::PeerReporter peers;
  peers.UseTLS = false;
  auto stats = peers.HostStats(core::Context::Background(), RPCAddr("comb1"));
  ASSERT_FALSE(stats.ok());
  EXPECT_NE(stats.error().message().find("error reading server preface: EOF"), std::string::npos)
      << stats.error().message();
  EXPECT_NE(frontend::explainPeerLinkError(stats.error()).find("this means a plaintext client dialed a TLS-only keeperd"),
            std::string::npos);
  // Over TLS it answers.
  manager::PeerReporter tlsPeers;
  tlsPeers.CAPool = manager::LoadPeerCAPool(ca).value();
  tlsPeers.PeerHostnames = {{lab_->Address("comb1"), "comb1"}};
  auto good = tlsPeers.HostStats(core::Context::Background(), RPCAddr("comb1"));
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_EQ(frontend::fromRPCStats(&*good).NodeID, good->node_id());

  // keeperd gone again: unreachable.
  EXPECT_EQ(keeperd->Stop(), 0);
  auto gone = Verify(Link(true, ca, "comb1"), 0s);
  ASSERT_NE(managerlink::AsUnreachable(gone), nullptr) << gone.message();
}

}  // namespace
}  // namespace varnel::e2e
