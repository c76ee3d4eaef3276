/*
 * Exercises planning, the run, the keeperd backend, the transport choice and the command line,
 * using certificates issued afresh on each run and written to a temporary directory. Planning
 * tests feed those files to planPins and compare refusals as text, so rewording a message in the
 * command means changing it here too. Run tests drive pinTrustedPeers through a scripted
 * pinBackend that records every pin reaching it, which is how they show that a refused run sent
 * nothing. The backend test goes one layer lower and puts a fake RPC client under the real
 * keeperdBackend to see what credential leaves.
 */
#include "cmd/varnelctl/pintrust.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cmd/varnelctl/varnelctl.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/hostcert/evaluate.h"
#include "internal/hostcert/testcerts.h"

namespace varnel::varnelctl {
namespace {

namespace tc = hostcert::testcerts;
using std::chrono::hours;

// Cut to whole seconds, the resolution of pinTarget::notAfter and of the dates inside a
// certificate.
std::chrono::sys_seconds Now() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

// A member certificate: self-signed with a loopback address unless an issuer is given.
tc::Issued Member(const std::string& cn, std::vector<std::string> dns, const tc::Issued* issuer = nullptr) {
  // The validity window opens an hour in the past, so a certificate is already valid when it is
  // checked moments after being issued.
  tc::Spec s;
  s.key = tc::ECKey("P-256");
  s.subject = {{"O", "varnel"}};
  // An empty cn leaves the attribute out altogether instead of writing a blank one; ExplicitPairs
  // needs such a certificate to see the node id take the place of the common name.
  if (!cn.empty()) s.subject.push_back({"CN", cn});
  s.issuer = issuer;
  s.not_before = Now() - hours(1);
  s.not_after = Now() + hours(24 * 365);
  s.dns = std::move(dns);
  if (issuer == nullptr) s.ips = {"127.0.0.1"};
  s.ca = false;
  return tc::Make(s);
}

// A signing authority with no issuer set. It lasts ten years against a member's one, so a
// certificate it issues expires well before it does.
tc::Issued CA(const std::string& cn) {
  tc::Spec s;
  s.key = tc::ECKey("P-256");
  s.subject = {{"CN", cn}};
  s.not_before = Now() - hours(1);
  s.not_after = Now() + hours(24 * 3650);
  s.ca = true;
  s.key_usage = "keyCertSign,cRLSign";
  return tc::Make(s);
}

// Input files for one test, in a directory of its own. Put hands back the full path, which is what
// the planning functions take and what their messages quote.
class Files {
 public:
  Files() : dir_(core::testutil::TempDir("pintrust")) {}
  std::string Put(const std::string& name, const std::string& data) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the caller can open the returned path.
    std::ofstream(path) << data;
    return path;
  }

 private:
  std::string dir_;
};

// A real private key that belongs to none of the certificates here. Planning has to refuse it for
// its block type, whether it stands alone or follows a certificate.
const std::string kKey = tc::PKCS8PEM(tc::ECKey("P-256"));

// Each case is one whole bundle that must be refused, with a fragment of the expected message. In
// "signer" the numbering counts the CA block too: the member is certificate 2 of 2 although it is
// the only member.
TEST(PinPlanning, BundleRefusals) {
  Files f;
  // Two unrelated authorities. The "signer" case bundles a member signed by `other` with `ca`
  // alone, so an authority is present but its signature check fails.
  const tc::Issued ca = CA("colony"), other = CA("other");
  const tc::Issued fqdn = Member("comb1.example.net", {"comb1.example.net"});
  const tc::Issued issued = Member("comb2.example.net", {"comb2.example.net"}, &other);
  const tc::Issued stray = Member("comb3.example.net", {"comb1.example.net"});
  // A name under .lan extends the short name but does not count as qualified, so no node id can be
  // derived from it.
  const tc::Issued unqualified = Member("comb1", {"comb1", "comb1.lan"});
  // The names go in as b then a, and the refusal lists a then b, so this also fixes the sorted
  // order of the message.
  const tc::Issued two = Member("comb1", {"comb1", "comb1.b.example", "comb1.a.example"});
  // A name that merely extends the common name is not enough: comb1 itself has to be among the DNS
  // names.
  const tc::Issued no_cn_in_sans = Member("comb1", {"comb1.example.net"});
  // Its common name is short, so its node id comes from the longer DNS name and becomes
  // comb1.example.net. That is also the id of `fqdn`, which makes the "twice" case a clash between
  // two different certificates with different common names.
  const tc::Issued twin = Member("comb1", {"comb1", "comb1.example.net"});
  // The header goes in right after the BEGIN line, followed by the blank line that separates PEM
  // headers from the body, so the block is still well-formed PEM and is refused for having
  // headers.
  const tc::Issued headers = [&] {
    tc::Issued h = fqdn;
    h.pem.insert(h.pem.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
    return h;
  }();
  struct Case {
    std::string name, data, want;
  } cases[] = {
      {"empty", " \n\t", " contains no CERTIFICATE blocks. A bundle is every member's certificate in one file"},
      {"text", "hello\n", ": contains no PEM CERTIFICATE block at all"},
      {"key", fqdn.pem + kKey, ": holds a \"PRIVATE KEY\" block, and this command pins certificates, not keys."},
      {"headers", headers.pem, ": holds a CERTIFICATE block with headers, which nothing here generates"},
      {"cas", ca.pem + other.pem, " holds only certificate authorities and no member certificates."},
      {"signer", ca.pem + issued.pem,
       ": certificate 2 of 2 (certificate 2 in the bundle): hostcert: none of the 1 candidate CA certificates signed "
       "this certificate"},
      {"stray", stray.pem,
       ": certificate 1 of 1 (certificate 1 in the bundle): has common name \"comb3.example.net\", which is not among "
       "its own DNS subject alternative names (IP:127.0.0.1, DNS:comb1.example.net)."},
      {"cn-missing", no_cn_in_sans.pem, "has common name \"comb1\", which is not among its own DNS subject"},
      {"unqualified", unqualified.pem, "has the short common name \"comb1\" and no qualified subject alternative name"},
      {"two", two.pem,
       "has the short common name \"comb1\" and 2 qualified subject alternative names that extend it "
       "(comb1.a.example, comb1.b.example), so which one"},
      {"twice", twin.pem + fqdn.pem,
       "bundle names node_id \"comb1.example.net\" twice: once from bundle (comb1.example.net) at certificate 1 in "
       "the bundle and once from bundle (comb1.example.net) at certificate 2 in the bundle."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = f.Put(c.name + ".pem", c.data);
    // A non-empty first argument selects bundle mode, so the node, certificate and CA lists stay
    // empty.
    auto plan = planPins(path, {}, {}, {});
    ASSERT_FALSE(plan.ok());
    // The duplicate refusal names its label, not the file.
    if (c.name != "twice") {
      EXPECT_TRUE(core::StartsWith(plan.error().message(), "bundle " + path));
    }
    EXPECT_NE(plan.error().message().find(c.want), std::string::npos) << plan.error().message();
  }
  // Put creates "x" only to obtain a path in the directory; with the suffix added it names a file
  // that was never written.
  auto missing = planPins(f.Put("x", "") + ".absent", {}, {}, {});
  EXPECT_TRUE(core::StartsWith(missing.error().message(), "reading the bundle ")) << missing.error().message();
}

// Three certificates go in and two targets come out, in bundle order: the CA serves only as an
// anchor for the member it signed. Text before and between the blocks is ignored.
TEST(PinPlanning, BundleDerivesIdentitiesAndAnchors) {
  Files f;
  const tc::Issued ca = CA("colony");
  const tc::Issued self = Member("Comb1.Example.Net", {"comb1.example.net"});
  const tc::Issued issued = Member("comb2", {"comb2", "comb2.lan", "comb2.example.net"}, &ca);
  auto plan = planPins(f.Put("b.pem", "leading text\n" + self.pem + "between\n" + ca.pem + issued.pem), {}, {}, {});
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  ASSERT_EQ(plan->size(), 2u);
  const pinTarget& a = (*plan)[0];
  const pinTarget& b = (*plan)[1];
  // The common name keeps its capitals in the node id even though the DNS name is lower case, so
  // the two are matched without regard to case.
  EXPECT_EQ(a.nodeID, "Comb1.Example.Net");
  EXPECT_EQ(a.combName, "Comb1.Example.Net");
  // A self-signed member gets no CA even when the bundle contains one.
  EXPECT_EQ(a.caPEM, "");
  EXPECT_EQ(a.certPEM, self.pem);
  EXPECT_EQ(a.fingerprint, hostcert::Fingerprint(self.der));
  // Of comb2's three DNS names, the bare one only confirms the common name and comb2.lan is not
  // qualified, which leaves comb2.example.net as the single candidate.
  EXPECT_EQ(b.nodeID, "comb2.example.net");
  EXPECT_EQ(b.combName, "comb2");
  EXPECT_EQ(b.caPEM, ca.pem);
  // Issued for 365 days and compared with 364, which leaves a day of slack for the time the test
  // takes.
  EXPECT_GT(b.notAfter, Now() + hours(24 * 364));
}

// Explicit mode pairs --node, --cert and --ca by position. Here the operator's node id is taken as
// given, apart from surrounding spaces, and is not derived from the certificate.
TEST(PinPlanning, ExplicitPairs) {
  Files f;
  const tc::Issued ca = CA("colony");
  const tc::Issued c1 = Member("comb1", {"comb1"});
  const tc::Issued c2 = Member("comb2", {"comb2"}, &ca);
  const tc::Issued c3 = Member("", {"comb3"});
  // `both` holds one certificate followed by a key and is still refused as more than one
  // certificate, so a second block of another type counts too.
  const std::string p1 = f.Put("c1.pem", c1.pem + "trailing words\n"), p2 = f.Put("c2.pem", c2.pem),
                    p3 = f.Put("c3.pem", c3.pem), pca = f.Put("ca.pem", ca.pem), both = f.Put("two.pem", c1.pem + kKey),
                    key = f.Put("key.pem", kKey);
  // Positions in messages start at 1, so the blank second node is reported as --node 2. In
  // "no-anchor" a --ca of one space counts as not given: the refusal is about the issuer, not
  // about an unreadable file. In "twice" the ids differ only by a leading space and collide once
  // trimmed.
  struct Case {
    std::string name;
    std::vector<std::string> nodes, certs, cas;
    std::string want;
  } refusals[] = {
      {"more-ca", {"a", "b"}, {p1, p2}, {"", pca, pca}, "--ca was given 3 times and --cert 2 times."},
      {"counts", {"a"}, {p1, p2}, {}, "--node and --cert must be given the same number of times, and they were given 1 and 2."},
      {"blank", {"a", "  "}, {p1, p2}, {}, "--node 2 is empty."},
      {"two-blocks", {"a"}, {both}, {}, "--node a: " + both + ": holds more than one certificate."},
      {"key", {"a"}, {key}, {}, "--node a: " + key + ": holds a \"PRIVATE KEY\" block, and --cert names a certificate"},
      {"unread", {"a"}, {p1 + ".x"}, {}, "--node a: reading its certificate " + p1 + ".x: "},
      {"no-anchor", {"b"}, {p2}, {" "}, "--node b: " + p2 + ": hostcert: certificate is issued by"},
      {"twice", {"comb1", " comb1"}, {p1, p1}, {},
       "request names node_id \"comb1\" twice: once from request (comb1) at --node 1 and once from request (comb1) "
       "at --node 2."},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto plan = planPins("", c.nodes, c.certs, c.cas);
    ASSERT_FALSE(plan.ok());
    EXPECT_TRUE(core::StartsWith(plan.error().message(), c.want)) << plan.error().message();
  }
  EXPECT_EQ(planPins("", {}, {}, {}).error().message(), "nothing to pin: no --node/--cert pair was given");

  // Fewer --ca than pairs; a CA beside a self-signed certificate is not consulted.
  auto plan = planPins("", {" comb1 ", "comb2", "comb3"}, {p1, p2, p3}, {pca, pca});
  // The two --ca values go to comb1 and comb2 by position. comb3 has none and needs none, being
  // self-signed.
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ((*plan)[0].nodeID, "comb1");
  EXPECT_EQ((*plan)[0].caPEM, "");
  EXPECT_EQ((*plan)[1].caPEM, ca.pem);
  EXPECT_EQ((*plan)[2].combName, "comb3") << "no common name: the node id names the Comb";
  EXPECT_EQ((*plan)[0].certPEM, c1.pem) << "re-encoded alone, the trailing text dropped";
}

// A backend that records what reaches it and answers from a script.
class FakeBackend final : public pinBackend {
 public:
  // The store starts empty, meaning nothing is pinned yet; a test fills it in to stage members
  // that already have a pin.
  trustStore store;
  core::Error store_err;
  std::vector<rpc::v1::TrustedPeer> sent;
  // The default answer accepts the pin but returns a fingerprint that no certificate here has, so
  // a report that printed the locally computed one would fail the test. The date 1800000000
  // appears in the report as 2027-01-15 08:00:00Z.
  std::function<core::Result<Answer>(const rpc::v1::TrustedPeer&)> answer = [](const rpc::v1::TrustedPeer& p) {
    rpc::v1::TrustedPeer stored = p;
    stored.set_fingerprint("SHA256:FROM:KEEPERD");
    stored.set_not_after_unix(1800000000);
    return Answer{stored, ""};
  };
  core::Result<trustStore> ListTrustedPeers(const core::Context&) override {
    // A set error takes the place of the store, so the run sees a failed read and not an empty
    // store.
    if (store_err) return store_err;
    return store;
  }
  core::Result<Answer> Pin(const core::Context&, const rpc::v1::TrustedPeer& peer) override {
    // Recorded before the answer is worked out, so `sent` counts attempts, including those that
    // end in a refusal or a failure.
    sent.push_back(peer);
    return answer(peer);
  }
};

struct Ran {
  int status;
  std::string out, err;
};

// Runs explicit mode without any --ca, so the certificates passed here have to be self-signed.
// Both streams are captured because the results go to one and the reason for stopping to the
// other.
Ran RunPins(FakeBackend& b, const std::vector<std::string>& nodes, const std::vector<std::string>& certs) {
  std::ostringstream out, err;
  int status = pinTrustedPeers(core::Context::Background(), b, out, err, "", nodes, certs, {});
  return {status, out.str(), err.str()};
}

// Runs the same three members against several scripted backends. What matters in each is how many
// pins reached the backend, as well as the status and the printed report.
TEST(PinRun, PinsInOrderStopsAtTheFirstRefusalAndSkipsWhatIsPinned) {
  Files f;
  const tc::Issued c1 = Member("comb1", {"comb1"}), c2 = Member("comb2", {"comb2"}), c3 = Member("comb3", {"comb3"});
  const std::vector<std::string> nodes{"comb1", "comb2", "comb3"};
  const std::vector<std::string> certs{f.Put("1", c1.pem), f.Put("2", c2.pem), f.Put("3", c3.pem)};

  FakeBackend fresh;
  Ran all = RunPins(fresh, nodes, certs);
  EXPECT_EQ(all.status, 0) << all.err;
  ASSERT_EQ(fresh.sent.size(), 3u);
  EXPECT_EQ(fresh.sent[1].node_id(), "comb2");
  EXPECT_EQ(fresh.sent[1].cert_pem(), c2.pem);
  // A pin request never asks for voter status, which agrees with the closing line of the report.
  EXPECT_FALSE(fresh.sent[1].is_voter());
  EXPECT_EQ(fresh.sent[1].fingerprint(), "") << "keeperd derives it";
  // The pin time is taken from the clock during the run, so it is compared within a minute instead
  // of exactly.
  EXPECT_NEAR(static_cast<double>(fresh.sent[1].pinned_at_unix()), static_cast<double>(::time(nullptr)), 60);
  EXPECT_EQ(all.err, "");
  EXPECT_NE(all.out.find("comb2\n  comb name    comb2\n  fingerprint  SHA256:FROM:KEEPERD\n  not after    "
                         "2027-01-15 08:00:00Z\n  result       pinned\n"),
            std::string::npos)
      << all.out;
  EXPECT_TRUE(core::EndsWith(all.out, "\npinned 3, already pinned 0, of 3 members.\nVoter state was not touched: this "
                                      "command reads the store and pins certificates.\n"))
      << all.out;

  // Already pinned with the same fingerprint: no call at all.
  FakeBackend pinned;
  // The store holds the fingerprint of each certificate's DER bytes, the same value planning
  // computes, so each target compares equal and is skipped.
  for (const auto& [n, c] : {std::pair{"comb1", &c1}, {"comb2", &c2}, {"comb3", &c3}}) {
    pinned.store[n].set_fingerprint(hostcert::Fingerprint(c->der));
  }
  Ran again = RunPins(pinned, nodes, certs);
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(pinned.sent.empty());
  EXPECT_NE(again.out.find("pinned 0, already pinned 3, of 3 members."), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("  result       already pinned to this certificate\n"), std::string::npos);

  // The second refused: the third neither tried nor listed.
  FakeBackend refusing;
  // A refusal is a successful call whose answer carries text, unlike an error. The accepted answer
  // returns the request's peer because the run checks that the node id in the answer is the one it
  // asked about.
  refusing.answer = [](const rpc::v1::TrustedPeer& p) -> core::Result<pinBackend::Answer> {
    if (p.node_id() == "comb2") return pinBackend::Answer{{}, "refusing to pin: hostcert: certificate expired"};
    return pinBackend::Answer{p, ""};
  };
  Ran refused = RunPins(refusing, nodes, certs);
  EXPECT_EQ(refused.status, 1);
  // comb1 was accepted and comb2 refused; a third entry would mean the run went on after a
  // refusal.
  EXPECT_EQ(refusing.sent.size(), 2u);
  EXPECT_NE(refused.out.find("  result       REFUSED: refusing to pin: hostcert: certificate expired\n"),
            std::string::npos);
  EXPECT_EQ(refused.out.find("comb3"), std::string::npos);
  // The total stays at 3, the number planned, although only two were tried, so the operator can
  // see that the run fell short.
  EXPECT_TRUE(core::StartsWith(refused.err, "\nvarnelctl pin-trusted-peers: this run did NOT finish. pinned 1, "
                                            "already pinned 0, of 3 members.\n  The members above are whole"))
      << refused.err;

  // An answer about another node is a failure.
  FakeBackend wrong;
  wrong.answer = [](const rpc::v1::TrustedPeer&) -> core::Result<pinBackend::Answer> {
    rpc::v1::TrustedPeer p;
    p.set_node_id("comb9");
    return pinBackend::Answer{p, ""};
  };
  Ran other = RunPins(wrong, nodes, certs);
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.out.find("  result       FAILED: keeperd answered about \"comb9\", not \"comb1\"\n"),
            std::string::npos)
      << other.out;

  // Planning, the store read and the store check each stop the run before any call.
  FakeBackend untouched;
  // A key where a certificate belongs fails in planning, before the store is even read.
  Ran bad = RunPins(untouched, {"comb1"}, {f.Put("k", kKey)});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(core::EndsWith(bad.err, "\nNothing was pinned. Every input is checked before the first pin is sent, so "
                                      "a bundle with one bad certificate leaves the store exactly as it was.\n"));
  untouched.store_err = core::Error::New("rpc error: code = Unavailable desc = no socket");
  Ran unread = RunPins(untouched, nodes, certs);
  // Finding the text at position 0, searching from 0, is a starts-with check.
  EXPECT_EQ(unread.err.rfind("varnelctl pin-trusted-peers: reading this Colony's trust store: rpc error", 0), 0u);
  // A default-constructed error means success, so this makes the store readable again for the next
  // run.
  untouched.store_err = core::Error();
  // Only comb2 conflicts, yet comb1, which comes first and has no pin, is not sent either: the
  // whole plan is held against the store before the first call.
  untouched.store["comb2"].set_fingerprint("SHA256:00");
  untouched.store["comb2"].set_not_after_unix(0);
  Ran differs = RunPins(untouched, nodes, certs);
  EXPECT_EQ(differs.err, "varnelctl pin-trusted-peers: comb2 is already pinned to a DIFFERENT certificate (SHA256:00, "
                         "expiring an unknown date). A pin cannot be replaced: unpin it first, with `varnelctl` calling "
                         "UnpinPeerCertificate, which is a separate and visible act. This command will not unpin "
                         "anything, and pinning the new certificate anyway would leave the store publishing one "
                         "identity while verifying another\nNothing was pinned.\n");
  // One backend served all three failed runs, so this single check covers planning, the store read
  // and the store check.
  EXPECT_TRUE(untouched.sent.empty());
  EXPECT_EQ(unixTime(1772366400), "2026-03-01 12:00:00Z");
}

// Stands in for keeperd below the backend. It keeps the metadata of the last call and answers with
// status 7, gRPC's PERMISSION_DENIED. Only the pin RPC is overridden.
class FakeKeeperd final : public managerrpc::UnimplementedManagerServiceClient {
 public:
  int calls = 0;
  managerrpc::Metadata seen;
  core::Result<rpc::v1::PinPeerCertificateResponse> PinPeerCertificate(
      const core::Context&, const rpc::v1::PinPeerCertificateRequest&, const managerrpc::CallOptions& o) override {
    ++calls;
    seen = o.metadata;
    return core::Error::WithStatus(7, "rpc error: code = PermissionDenied desc = this API key's role (operator) may "
                                      "not call /varnel.rpc.v1.ManagerService/PinPeerCertificate");
  }
};

TEST(PinRun, TheKeyTravelsOnlyOverTLSAndALowRoleIsNamed) {
  auto plain = std::make_unique<FakeKeeperd>();
  // The backend takes ownership of the client, so this borrowed pointer is valid only while the
  // backend lives.
  FakeKeeperd* p = plain.get();
  keeperdBackend overPlain(std::move(plain), "vnl_secret", "", "plaintext, because", false);
  auto refused = overPlain.Pin(core::Context::Background(), {});
  // With a key set and tls false the refusal has to come before the RPC; an error returned after
  // the call would already have exposed the key.
  EXPECT_EQ(p->calls, 0);
  EXPECT_EQ(refused.error().message(),
            "refusing to send VARNEL_MANAGER_API_KEY over this connection: it is plaintext, because, not TLS. Pin this "
            "Colony's first certificates with no VARNEL_MANAGER_API_KEY set (the pin RPC is unauthenticated until a "
            "key exists), or set up TLS before pinning with an API key");

  auto tls = std::make_unique<FakeKeeperd>();
  FakeKeeperd* t = tls.get();
  keeperdBackend overTLS(std::move(tls), "vnl_secret", "", "TLS", true);
  auto denied = overTLS.Pin(core::Context::Background(), {});
  EXPECT_EQ(t->calls, 1);
  // The whole metadata is compared, so an additional entry would fail the test as well.
  EXPECT_EQ(t->seen, (managerrpc::Metadata{{"authorization", "Bearer vnl_secret"}}));
  EXPECT_TRUE(core::StartsWith(denied.error().message(),
                               "keeperd refused the credential (this RPC is Admin-tier): rpc error: code = "
                               "PermissionDenied desc = this API key's role (operator)"));
  EXPECT_TRUE(core::EndsWith(denied.error().message(), ". Export VARNEL_MANAGER_API_KEY with an Admin key if this "
                                                       "Colony has API-key auth turned on, which it does the moment "
                                                       "its first key was ever created"));
}

TEST(PinRun, TransportChoice) {
  Files f;
  // Passed as the default anchors path throughout, so the outcome does not depend on whether the
  // host running the test has a real peer-ca.pem.
  const std::string absent = f.Put("a", "") + ".absent";
  auto bare = pinDialOption("comb2", "", "", absent);
  EXPECT_TRUE(core::StartsWith(bare.error().message(),
                               "--target \"comb2\" is not HOST:PORT, so there is no name in it to verify a certificate "
                               "against: address comb2: missing port in address. Give it host:port"))
      << bare.error().message();
  // A missing default file selects plaintext, and the description says why. The same missing path
  // given as --peer-ca, just below, is an error: anchors the operator named must not be dropped
  // silently in favour of plaintext.
  auto plain = pinDialOption("comb2:17700", "", "", absent);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_FALSE(plain->tls);
  EXPECT_EQ(plain->description, "plaintext, because this Colony has no trust anchors at " + absent + " yet");
  auto named = pinDialOption("comb2:17700", absent, "", absent);
  EXPECT_EQ(named.error().message(), "reading the trust anchors " + absent + ": stat " + absent +
                                         ": no such file or directory. Name a file that exists, or pass no --peer-ca "
                                         "at all to use the derived one");
  const std::string anchors = f.Put("anchors.pem", Member("comb2", {"comb2"}).pem);
  // The target is an address, so the name to verify comes from --peer-name. The anchor is a
  // member's own self-signed certificate, which is accepted without being a CA.
  auto tls = pinDialOption("10.0.0.2:17700", anchors, "comb2", absent);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  EXPECT_TRUE(tls->tls);
  EXPECT_EQ(tls->description, "TLS, verifying \"comb2\" against " + anchors);
  // The file exists but holds no certificate, which has to end in an error and not fall back to
  // plaintext.
  auto junk = pinDialOption("comb2:17700", f.Put("junk.pem", "junk"), "", absent);
  EXPECT_TRUE(core::StartsWith(junk.error().message(), "trusting ")) << junk.error().message();
}

// Usage mistakes return 2 and a missing privilege returns 1. The user id is 1000 in every case, so
// getting a usage message shows that the arguments were judged first; only the last, well-formed
// line reaches the root check.
TEST(PinRun, CommandLineRefusalsComeBeforeTheRootCheck) {
  struct Case {
    Args args;
    int status;
    std::string err;
  } cases[] = {
      {{"--target", "a:1", "x"}, 2, "varnelctl pin-trusted-peers: unexpected argument \"x\"\n"},
      {{"--bundle", "b"}, 2, "varnelctl pin-trusted-peers: --target is required. Name ANY member"},
      {{"--target", "a:1", "--bundle", "b", "--ca", "c"}, 2, "varnelctl pin-trusted-peers: --bundle and --node/--cert/--ca"},
      {{"--target", "a:1"}, 2, "varnelctl pin-trusted-peers: nothing to pin. Pass --bundle FILE"},
      {{"--target", "a:1", "--bundle", "b"}, 1, "varnelctl pin-trusted-peers: must run as root.\n\nIt reads this"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::Join(c.args, " "));
    std::ostringstream out, err;
    IO io{out, err, [] { return uid_t{1000}; }};
    EXPECT_EQ(runPinTrustedPeers(c.args, io), c.status);
    EXPECT_TRUE(core::StartsWith(err.str(), c.err)) << err.str();
    EXPECT_EQ(out.str(), "");
  }
  std::ostringstream out, err;
  // Even as root, -h prints the usage to the error stream and returns 2.
  IO io{out, err, [] { return uid_t{0}; }};
  EXPECT_EQ(runPinTrustedPeers({"-h"}, io), 2);
  EXPECT_TRUE(core::StartsWith(err.str(), "usage: /usr/local/sbin/varnelctl pin-trusted-peers --target HOST:PORT "
                                          "--bundle FILE\n       /usr/local/sbin/varnelctl pin-trusted-peers"));
}

}  // namespace
}  // namespace varnel::varnelctl
