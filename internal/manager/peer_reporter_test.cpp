// The peer client against python3-grpcio peers that record what arrives, over plaintext and over
// TLS with certificates the openssl command line made.
#include "internal/manager/peer_reporter.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/rpc/manager.pb.h"
#include "internal/core/runner.h"
#include "internal/core/testutil.h"
#include "internal/manager/wire_testing.h"
#include "internal/managerlink/fake_peer_testing.h"
#include "internal/managerrpc/peer_testing.h"

namespace varnel::manager {
namespace peer_reporter_test {

using json = nlohmann::json;
namespace api = ::varnel::rpc::v1;
namespace mt = managerrpc::testing;

// Both recording peers start once and serve the whole suite, so their call numbers run on from
// test to test. A test must take each call that reached a peer with Next, or the following test
// reads a stale record.
class PeerReporterWire : public ::testing::Test {
 protected:
  // Certificates are made only after the Python code was generated without error, and the peers
  // start only if both steps worked. On failure both peer pointers stay null and setup_ keeps the
  // error for SetUp to show.
  static void SetUpTestSuite() {
    dir_ = new std::string(core::testutil::TempDir("peer-reporter"));
    setup_ = new core::Error(mt::GenerateManagerPython(*dir_));
    if (!*setup_) *setup_ = testing::MakeCertificates(*dir_);
    if (*setup_) return;
    const std::string script = mt::SourcePath("internal/manager/testdata/recording_peer.py");
    // Given only the directory the script serves plaintext; the certificate and key paths in the
    // next call make it serve TLS.
    plain_ = new Peer(new mt::PythonProcess({script, *dir_}));
    tls_ = new Peer(new mt::PythonProcess({script, *dir_, *dir_ + "/srv.pem", *dir_ + "/srv.key"}));
  }
  // After a failed setup the peers are null, which delete accepts. The processes go before the
  // directory they were started with.
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
    delete setup_;
  }
  // The order matters: setup_ is checked first because the peer pointers are null when it holds an
  // error. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_FALSE(*setup_) << setup_->message();
    ASSERT_FALSE(plain_->port.empty()) << plain_->process->Stderr();
    ASSERT_FALSE(tls_->port.empty()) << tls_->process->Stderr();
  }

  // One recording peer and how many calls it has reported.
  struct Peer {
    // Waits until the peer says it is listening. "ready " is six characters, so "ready 50051"
    // leaves "50051". Without such a line the port stays empty, which SetUp reports along with the
    // process's stderr.
    explicit Peer(mt::PythonProcess* p) : process(p) {
      if (auto line = process->WaitForLine("ready ")) port = line->substr(6);
    }
    // The Peer owns the process it was given.
    ~Peer() { delete process; }
    std::string Address() const { return "127.0.0.1:" + port; }
    // The next recorded call.
    json Next() {
      // Calls are numbered from 1, hence the increment before use: the first Next waits for "call
      // 1 ". The trailing space keeps call 1 apart from call 10. The counter moves on even when no
      // line comes.
      auto line = process->WaitForLine("call " + std::to_string(++seen) + " ");
      if (!line) return json();
      // The JSON object starts at the first brace, after the "call N " prefix.
      return json::parse(line->substr(line->find('{')));
    }
    mt::PythonProcess* process;
    std::string port;
    // Number of the last call asked for; it must stay in step with the lines the process printed.
    int seen = 0;
  };

  static void TLS(PeerReporter& p) {
    p.CAPool = LoadPeerCAPool(*dir_ + "/ca.pem").value();
    p.PeerHostnames = {{"127.0.0.1", "peer.test"}};
  }
  static void Plain(PeerReporter& p) { p.UseTLS = false; }

  static inline std::string* dir_ = nullptr;
  static inline core::Error* setup_ = nullptr;
  static inline Peer* plain_ = nullptr;
  static inline Peer* tls_ = nullptr;
};

api::CreateNetworkRequest NetRequest() {
  api::CreateNetworkRequest r;
  r.mutable_network()->set_id("net-1");
  return r;
}

// Which credentials each mode sends, as the peer sees them.
TEST_F(PeerReporterWire, CredentialModesOverTLS) {
  using Op = std::function<core::Error(PeerReporter&, const PeerCall&, const std::string&)>;
  // The operations return different Result types; taking error() gives them one signature, and a
  // success shows as an empty error.
  Op create_network = [](PeerReporter& p, const PeerCall& c, const std::string& a) {
    return p.CreateNetwork(c, a, NetRequest()).error();
  };
  Op create_key = [](PeerReporter& p, const PeerCall& c, const std::string& a) {
    return p.CreateAPIKey(c, a, api::CreateAPIKeyRequest()).error();
  };
  Op disk_size = [](PeerReporter& p, const PeerCall& c, const std::string& a) {
    return p.SetColonyDiskSize(c, a, api::SetColonyDiskSizeRequest()).error();
  };
  Op open_window = [](PeerReporter& p, const PeerCall& c, const std::string& a) {
    return p.OpenColonyJoinWindow(c, a, api::OpenColonyJoinWindowRequest()).error();
  };
  // The peer records this under the plain name RequestJoinColony, since the variant exists only on
  // the client side.
  Op join_unauth = [](PeerReporter& p, const PeerCall& c, const std::string& a) {
    return p.RequestJoinColonyUnauthenticated(c, a, api::RequestJoinColonyRequest()).error();
  };
  Op lease = [](PeerReporter& p, const PeerCall& c, const std::string& a) {
    return p.ReserveRestartLease(c, a, api::ReserveRestartLeaseRequest()).error();
  };
  // own_key becomes APIKey, token becomes RestartGuardrailToken, and caller holds the
  // authorization values of the call being served. want_auth is the full list the peer should see,
  // so an empty list means that no authorization was sent at all.
  struct Case {
    const char* name;
    std::string own_key, token;
    std::vector<std::string> caller;
    bool forwarded;
    Op op;
    std::string method;
    std::vector<std::string> want_auth;
  };
  // For CreateAPIKey the caller's key wins only if there is exactly one value, it starts with
  // "Bearer " in that case, and something is left after trimming: "Bearer  caller-key " goes out
  // as "Bearer caller-key". Otherwise the own key is sent. CreateNetwork sticks to the own key,
  // and the lease sends the guardrail token or nothing.
  const Case cases[] = {
      {"own key", "own", "", {}, false, create_network, "CreateNetwork", {"Bearer own"}},
      {"own key, forwarded", "own", "", {}, true, create_network, "CreateNetwork", {"Bearer own"}},
      {"no own key", "", "", {}, false, create_network, "CreateNetwork", {}},
      {"unauthenticated op", "own", "", {}, false, join_unauth, "RequestJoinColony", {}},
      {"caller's key trimmed", "own", "", {"Bearer  caller-key "}, false, create_key, "CreateAPIKey",
       {"Bearer caller-key"}},
      {"caller's lower-case bearer", "own", "", {"bearer caller"}, false, create_key, "CreateAPIKey", {"Bearer own"}},
      {"two caller values", "own", "", {"Bearer a", "Bearer b"}, false, create_key, "CreateAPIKey", {"Bearer own"}},
      {"caller's blank key", "own", "", {"Bearer    "}, false, create_key, "CreateAPIKey", {"Bearer own"}},
      {"no caller", "own", "", {}, false, create_key, "CreateAPIKey", {"Bearer own"}},
      // Admin writes go as the admin, not as this Comb's operator-role key.
      {"admin write, forwarded", "own", "", {"Bearer admin-key"}, true, disk_size, "SetColonyDiskSize",
       {"Bearer admin-key"}},
      {"admin write, caller's key", "own", "", {"Bearer admin-key"}, false, open_window, "OpenColonyJoinWindow",
       {"Bearer admin-key"}},
      {"operator write keeps the own key", "own", "", {"Bearer admin-key"}, true, create_network, "CreateNetwork",
       {"Bearer own"}},
      {"guardrail token", "own", "tok", {}, false, lease, "ReserveRestartLease", {"Bearer tok"}},
      {"no guardrail token", "own", "", {}, false, lease, "ReserveRestartLease", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reporter for each case keeps one case's keys out of the next.
    PeerReporter p;
    TLS(p);
    p.APIKey = c.own_key;
    p.RestartGuardrailToken = c.token;
    PeerCall call(core::Context::Background());
    call.authorization = c.caller;
    call.forwarded = c.forwarded;
    // Fatal, because after a failed call Next would wait for a record that may not come.
    ASSERT_FALSE(c.op(p, call, tls_->Address())) << c.name;
    json got = tls_->Next();
    EXPECT_EQ(got.value("method", ""), c.method);
    EXPECT_EQ(got["authorization"], json(c.want_auth));
    // The peer records metadata as a list of values: "1" once when forwarded, an empty list
    // otherwise.
    EXPECT_EQ(got["forwarded"], c.forwarded ? json({"1"}) : json::array());
  }
}

TEST_F(PeerReporterWire, PlaintextRefusesKeysAndSendsNothing) {
  PeerReporter p;
    Plain(p);
  p.APIKey = "own";
  auto refused = p.CreateNetwork(core::Context::Background(), plain_->Address(), NetRequest());
  ASSERT_FALSE(refused.ok());
  // Comparing with the helper alone would pass whatever its wording, so the next check pins the
  // literal text.
  EXPECT_EQ(refused.error().message(), errInsecureCredentialForward("the peer API key").message());
  EXPECT_NE(refused.error().message().find("refusing to forward the peer API key to a peer: peer_tls is false"),
            std::string::npos);
  PeerCall caller(core::Context::Background());
  // Now both a caller's key and an own key are at hand, and neither may go out in plaintext.
  caller.authorization = {"Bearer caller-key"};
  EXPECT_FALSE(p.CreateAPIKey(caller, plain_->Address(), {}).ok());
  // The token has its own refusal text, so the message tells which credential was held back.
  p.RestartGuardrailToken = "tok";
  auto lease = p.ReserveRestartLease(core::Context::Background(), plain_->Address(), {});
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error().message(), errInsecureCredentialForward("the restart-guardrail token").message());
  // The keyless join operation still goes, without any authorization: and it is the first call
  // the peer sees, so none of the refused ones reached it.
  ASSERT_TRUE(p.RequestJoinColonyUnauthenticated(core::Context::Background(), plain_->Address(), {}).ok());
  json got = plain_->Next();
  EXPECT_EQ(got.value("method", ""), "RequestJoinColony");
  EXPECT_EQ(got["authorization"], json::array());
  // Without an own key the own-key operations go out in plaintext, keyless.
  PeerReporter keyless;
    Plain(keyless);
  auto st = keyless.Status(core::Context::Background(), plain_->Address());
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The recording peer's own answer, which shows that the response is decoded and not just that
  // the call succeeded.
  EXPECT_EQ(st->manager_node_id(), "python");
  EXPECT_EQ(plain_->Next()["authorization"], json::array());
}

// Neither call gets as far as a handler, so nothing is recorded and there is no Next to take here.
TEST_F(PeerReporterWire, PlaintextAgainstATLSOnlyPeerSaysSo) {
  PeerReporter p;
  Plain(p);
  auto tls = p.HostStats(core::Context::Background(), tls_->Address());
  ASSERT_FALSE(tls.ok());
  EXPECT_NE(tls.error().message().find("error reading server preface: EOF"), std::string::npos)
      << tls.error().message();
  // The status code has to survive the rewording, so that callers can still tell an unavailable
  // peer from other errors.
  EXPECT_EQ(tls.error().StatusCode(), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  // A port where nothing listens is a plain refusal, without the TLS text.
  auto refused = p.HostStats(core::Context::Background(), managerlink::testing::RefusingAddr());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().find("server preface"), std::string::npos) << refused.error().message();
}

// The peer refuses ListNetworks in both halves. Without an own key the client puts its explanation
// in place of the peer's text; with one, the peer's "peer refuses" comes through unchanged.
TEST_F(PeerReporterWire, UnauthenticatedIsExplainedOnlyWithoutAnOwnKey) {
  PeerReporter keyless;
    Plain(keyless);
  auto a = keyless.ListNetworks(core::Context::Background(), plain_->Address());
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "rpc error: code = Unauthenticated desc = " + std::string(kNoOwnPeerKeyMessage));
  // The peer records a call before refusing it, so the record must be taken although the call
  // failed.
  plain_->Next();
  PeerReporter keyed;
    TLS(keyed);
  keyed.APIKey = "own";
  auto b = keyed.ListNetworks(core::Context::Background(), tls_->Address());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "rpc error: code = Unauthenticated desc = peer refuses");
  tls_->Next();
}

TEST_F(PeerReporterWire, ReportsAndTheJoinStatusCopy) {
  PeerReporter p;
    Plain(p);
  core::Context bg = core::Context::Background();
  ASSERT_FALSE(p.ReportVMPhase(bg, plain_->Address(), "vm-1", "stopped", "e"));
  json stopped = plain_->Next();
  EXPECT_EQ(stopped["request"].value("phase", ""), "VM_PHASE_STOPPED") << stopped.dump();
  EXPECT_EQ(stopped["request"].value("phase_error", ""), "e");
  // Phase names match by exact case: "stopped" was sent as VM_PHASE_STOPPED, while "Stopped" is
  // not recognised. The report still goes out and succeeds, only without a phase field.
  ASSERT_FALSE(p.ReportVMPhase(bg, plain_->Address(), "vm-1", "Stopped", ""));
  EXPECT_FALSE(plain_->Next()["request"].contains("phase"));
  // The call itself succeeds and the refusal is inside the answer; it comes back as an error with
  // exactly that text. The call was still recorded, hence the Next below.
  core::Error refused = p.ReportJailPhase(bg, plain_->Address(), "j", "ready", "");
  EXPECT_EQ(refused.message(), "not leader");
  plain_->Next();

  api::GetJoinRequestStatusRequest given;
  given.set_request_id("r");
  // Set here but absent from the expected request below: the target address must not be passed on
  // to the peer.
  given.set_target_address("10.0.0.9:17700");
  given.set_introduction_code("code");
  given.set_recipient_tls_certificate_pem("pem");
  given.set_prepared_certificate_reservation_id("res");
  given.set_colony_epoch(3);
  PeerReporter keyed;
    Plain(keyed);
  ASSERT_TRUE(keyed.GetJoinRequestStatusUnauthenticatedWithRequest(bg, plain_->Address(), given).ok());
  json got = plain_->Next();
  // The whole object is compared, so an extra field fails the test as well as a missing one. The
  // epoch is the string "3" because protobuf's JSON form writes 64-bit integers as strings.
  EXPECT_EQ(got["request"], json({{"request_id", "r"},
                                  {"introduction_code", "code"},
                                  {"recipient_tls_certificate_pem", "pem"},
                                  {"prepared_certificate_reservation_id", "res"},
                                  {"colony_epoch", "3"}}));
}

TEST_F(PeerReporterWire, TLSVerifiesTheNameAndTheAnchor) {
  core::Context bg = core::Context::Background();
  // The derived name, when no configured one exists.
  PeerReporter derived;
    TLS(derived);
  // With the configured names gone, only a derived name can make verification pass.
  derived.PeerHostnames.clear();
  derived.ResolveFunc = [](const std::string& host) -> core::Result<std::vector<std::string>> {
    if (host == "peer.test") return std::vector<std::string>{"127.0.0.1"};
    return core::Error::New("no such host");
  };
  auto unnamed = derived.Status(bg, tls_->Address());
  EXPECT_FALSE(unnamed.ok()) << "the certificate does not name 127.0.0.1";
  derived.RefreshDerivedHostnames({{"peer.test:17600"}});
  auto named = derived.Status(bg, tls_->Address());
  ASSERT_TRUE(named.ok()) << named.error().message();
  tls_->Next();
  // Another CA's pool refuses the same peer, and nothing reaches it.
  PeerReporter other;
    TLS(other);
  // Replaces the pool that TLS just loaded but keeps the right hostname, so only the trust anchor
  // can cause the failure.
  other.CAPool = LoadPeerCAPool(*dir_ + "/other.pem").value();
  EXPECT_FALSE(other.Status(bg, tls_->Address()).ok());
  // The right pool still works against the same peer, and its call being the next record shows
  // that the refused one left none.
  PeerReporter same;
  TLS(same);
  ASSERT_TRUE(same.Status(bg, tls_->Address()).ok());
  EXPECT_EQ(tls_->Next().value("method", ""), "Status");
  // With three calls recorded the process has printed four lines. Equality means that no call went
  // unread, here or in the tests before.
  EXPECT_EQ(tls_->seen, static_cast<int>(tls_->process->Lines().size()) - 1);  // "ready" and the calls
}

TEST_F(PeerReporterWire, CAPoolFiles) {
  const std::string d = *dir_;
  std::ofstream(d + "/empty.pem") << "no certificate here\n";
  // The markers are well formed but the body is not a certificate, so finding a PEM block must not
  // be enough to count it.
  std::ofstream(d + "/mixed.pem") << "junk\n-----BEGIN CERTIFICATE-----\nbm90IGRlcg==\n-----END CERTIFICATE-----\n";
  // Joins two CA files into one, to show that loading does not stop at the first certificate.
  std::filesystem::copy_file(d + "/ca.pem", d + "/two.pem");
  {
    std::ifstream in(d + "/other.pem");
    std::ofstream(d + "/two.pem", std::ios::app) << in.rdbuf();
  }
  EXPECT_EQ(LoadPeerCAPool(d + "/two.pem").value().certificates, 2);
  auto none = LoadPeerCAPool(d + "/empty.pem");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no valid certificates found in " + d + "/empty.pem");
  EXPECT_EQ(LoadPeerCAPool(d + "/mixed.pem").error().message(), "no valid certificates found in " + d + "/mixed.pem");
  auto missing = ResolvePeerCAPool(d + "/missing.pem");
  ASSERT_FALSE(missing.ok());
  // Only the start is compared, since the reason after it comes from the system. A configured file
  // that cannot be read is an error and not an absent pool.
  EXPECT_EQ(missing.error().message().rfind("reading peer CA file " + d + "/missing.pem: ", 0), 0u)
      << missing.error().message();
  auto configured = ResolvePeerCAPool(d + "/ca.pem");
  ASSERT_TRUE(configured.ok());
  ASSERT_TRUE(configured->has_value());
  EXPECT_EQ((*configured)->certificates, 1);
  // The machine running the test may have a file at the default path, so this part runs only where
  // there is none. No configured path and no default file is a success without a pool.
  if (!std::filesystem::exists(kDefaultPeerCAPath)) {
    auto defaulted = ResolvePeerCAPool("");
    ASSERT_TRUE(defaulted.ok()) << defaulted.error().message();
    EXPECT_FALSE(defaulted->has_value());
  }
}

TEST(PeerReporterNames, RefreshResolvesOutsideTheLockAndReplacesTheMapWhole) {
  PeerReporter p;
  std::vector<std::string> asked;
  p.ResolveFunc = [&](const std::string& host) -> core::Result<std::vector<std::string>> {
    // Records each lookup in order, which shows below which members were resolved at all.
    asked.push_back(host);
    if (host == "comb-a") return std::vector<std::string>{"10.0.0.1", "fd00::1"};
    if (host == "comb-c") return std::vector<std::string>{"fd00::1"};
    return core::Error::New("lookup " + host + ": no such host");
  };
  p.PeerHostnames = {{"10.0.0.7", "configured.example"}};
  // Only names are looked up: the two IP literals, the entry without a port and the one with an
  // empty host are skipped. The failed lookup of comb-b does not stop comb-c from being resolved.
  p.RefreshDerivedHostnames({{"10.0.0.5:17600"}, {"[fd00::9]:17600"}, {"comb-a:17600"}, {"no-port"},
                             {"comb-b:17600"}, {"comb-c:17600"}, {":17600"}});
  EXPECT_EQ(asked, (std::vector<std::string>{"comb-a", "comb-b", "comb-c"}));
  // comb-a gave two addresses, and each gets its own entry; this one is untouched by comb-c taking
  // over fd00::1.
  EXPECT_EQ(p.serverNameFor("10.0.0.1").value_or(""), "comb-a");
  EXPECT_EQ(p.serverNameFor("fd00::1").value_or(""), "comb-c");  // the later member wins
  EXPECT_FALSE(p.serverNameFor("10.0.0.5").has_value());
  EXPECT_EQ(p.serverNameFor("10.0.0.7").value_or(""), "configured.example");
  p.PeerHostnames = {{"10.0.0.1", "configured.example"}};
  EXPECT_EQ(p.serverNameFor("10.0.0.1").value_or(""), "configured.example");  // configured wins
  // An empty member list leaves an empty map: names from an earlier refresh must not outlive their
  // members.
  p.RefreshDerivedHostnames({});
  EXPECT_FALSE(p.serverNameFor("fd00::1").has_value());
}

}  // namespace peer_reporter_test
}  // namespace varnel::manager
