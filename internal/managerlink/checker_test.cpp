/*
 * Tests the findings' texts and classes, and the Checker that produces them, against small local
 * servers. Most tests build a Config with ConfigFor, run Verify, Explain or Watch, and look at the
 * finding that comes back. Where timing matters a fake clock drives the Checker and Dials counts
 * or refuses its connections, so retries, cache hits and ticks show up as numbers of dials. Tests
 * that advance the clock under a running thread must first wait until that thread sleeps on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"
#include "internal/managerlink/fake_peer_testing.h"
#include "internal/managerlink/probe.h"

namespace varnel::managerlink {
namespace {

using namespace std::chrono_literals;
namespace tc = hostcert::testcerts;
using testing::PlaintextGRPC;
using testing::ScriptedServer;

// Only quoted in the findings' texts; the tests do not create or open it.
constexpr char kPath[] = "/usr/local/etc/varnel/frontend.json";

// Waits (60 s at most) until pred holds: a sleeper counted by the fake clock may not have woken yet
// right after an advance, so tests wait for what the woken task does.
template <class Pred>
bool Eventually(Pred pred) {
  // Measured on the real clock, since the fake one moves only when a test advances it. The limit
  // is generous because it only matters when a test is failing.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Compares whole strings, so any change of wording in checker.cpp must be repeated here. The
// mismatch and untrusted texts are checked with and without a process name, and the served names
// both present and absent.
TEST(Findings, TextsByteForByte) {
  EXPECT_EQ(MismatchError({"127.0.0.1:17700", Scheme::kPlaintext, Scheme::kTLS, kPath, "frontend"}).Error(),
            "keeperd at 127.0.0.1:17700 speaks tls on the wire, but frontend is configured to dial it as plaintext: "
            "every call fails with \"error reading server preface: EOF\" and reaches its REST caller as a bare 502. "
            "Fix: set \"manager_tls\": true in /usr/local/etc/varnel/frontend.json (plus \"manager_tls_ca\": "
            "\"<ca.pem>\" if keeperd's certificate is self-signed, and \"manager_tls_server_name\" if that "
            "certificate names a host other than the one dialed) and restart frontend");
  EXPECT_EQ(MismatchError({"127.0.0.1:17700", Scheme::kTLS, Scheme::kPlaintext, kPath, ""}).Error(),
            "keeperd at 127.0.0.1:17700 speaks plaintext on the wire, but this process is configured to dial it as "
            "tls: no TLS handshake can ever complete against it. Fix: set \"manager_tls\": false in "
            "/usr/local/etc/varnel/frontend.json (or point manager_addr at the port keeperd actually serves TLS on) "
            "and restart this process");
  EXPECT_EQ(UntrustedError({"k:17700", core::Error::New("x509: bad"), kPath, "frontend", {"a", "b"}}).Error(),
            "keeperd at k:17700 speaks TLS, as configured, but its certificate does not verify: x509: bad. Fix: check "
            "\"manager_tls_ca\" and \"manager_tls_server_name\" in /usr/local/etc/varnel/frontend.json against "
            "keeperd's own tls_cert. The certificate actually served names: a, b. frontend's own logs are at "
            "/var/log/varnel/frontend.log");
  EXPECT_EQ(UntrustedError({"k:17700", core::Error::New("x509: bad"), kPath, "", {}}).Error(),
            "keeperd at k:17700 speaks TLS, as configured, but its certificate does not verify: x509: bad. Fix: check "
            "\"manager_tls_ca\" and \"manager_tls_server_name\" in /usr/local/etc/varnel/frontend.json against "
            "keeperd's own tls_cert. this process's own logs are at /var/log/varnel/keeperd.log");
  EXPECT_EQ(UnreachableError({"k:17700", core::Error::New("connecting to k:17700: refused")}).Error(),
            "cannot reach keeperd at k:17700 (connecting to k:17700: refused), so whether it speaks TLS is unverified "
            "- that is a reachability problem (keeperd not started yet, or a PF rule), not a TLS setting");
  EXPECT_EQ(UndeterminedError({"k:17700"}).Error(),
            "keeperd at k:17700 did not answer in a way that identifies its transport within the probe timeout, so "
            "its TLS posture is unverified - refusing to assume either scheme");
}

// Wraps findings once and twice to show that classification looks through the wrapping, and that
// errors without a finding, including the null error, are not permanent.
TEST(Findings, PermanenceAndCausesThroughTheWrapChain) {
  auto cause = core::Error::WithErrno(111, "connection refused");
  auto mismatch = Errorf(MismatchError{"k:1", Scheme::kTLS, Scheme::kPlaintext, kPath, "frontend"});
  auto untrusted = Errorf(UntrustedError{"k:1", cause, kPath, "frontend", {}});
  auto unreachable = Errorf(UnreachableError{"k:1", cause});
  EXPECT_TRUE(IsPermanent(mismatch));
  EXPECT_TRUE(IsPermanent(core::Wrap("frontend: checking the keeperd link", mismatch)));
  EXPECT_TRUE(IsPermanent(core::Wrap("outer", core::Wrap("inner", untrusted))));
  EXPECT_FALSE(IsPermanent(unreachable));
  EXPECT_FALSE(IsPermanent(Errorf(UndeterminedError{"k:1"})));
  EXPECT_FALSE(IsPermanent(core::Error::New("plain")));
  EXPECT_FALSE(IsPermanent(core::Error()));
  // The first finding decides, and the causes stay reachable.
  EXPECT_FALSE(IsPermanent(Errorf(UnreachableError{"k:1", mismatch})));
  // The errno was set on the cause only, so reading it here proves that Errorf keeps the cause in
  // the chain and not just its text.
  EXPECT_EQ(unreachable.Errno(), 111);
  EXPECT_EQ(untrusted.Errno(), 111);
  ASSERT_NE(AsMismatch(core::Wrap("x", mismatch)), nullptr);
  // The initialiser gives the configured scheme before the detected one, so kPlaintext is the
  // second scheme passed above.
  EXPECT_EQ(AsMismatch(core::Wrap("x", mismatch))->Detected, Scheme::kPlaintext);
  EXPECT_EQ(AsMismatch(unreachable), nullptr);
}

// The probes' dials, counted, and refused while `refuse` holds.
struct Dials {
  // Atomic because the dials may run on a Verify or Watch thread while the test's own thread reads
  // the count and flips refuse.
  std::atomic<int> count{0};
  std::atomic<bool> refuse{false};
  // The returned function holds a pointer to this object, so the Dials must outlive every Checker
  // that uses it.
  DialFunc fn() {
    return [this](const core::Context& ctx, const std::string& net, const std::string& addr)
               -> core::Result<std::unique_ptr<Conn>> {
      ++count;
      // A plain error rather than a timeout, so evaluate reports it as unreachable and not as
      // undetermined.
      if (refuse) return core::Error::New("dial tcp " + addr + ": connect: connection refused");
      return DefaultDial(ctx, net, addr);
    };
  }
};

// Sets only what the findings' texts and the scheme comparison need; tests that care about Dial,
// Timeout, CacheTTL or the trust settings fill them in afterwards.
Config ConfigFor(const std::string& addr, bool tls) {
  Config c;
  c.Addr = addr;
  c.UseTLS = tls;
  c.ProcessName = "frontend";
  c.ConfigPath = kPath;
  return c;
}

// Nothing advances the fake clock here, so a Verify that tried to sleep between attempts would
// hang. That it returns despite a budget of 5 s shows that a mismatch ends the loop.
TEST(Checker, SchemeMismatchesArePermanentAndEndVerifyAtOnce) {
  PlaintextGRPC plain;
  core::FakeClock clock;
  Checker tlsAgainstPlain(ConfigFor(plain.Addr(), true), clock);
  auto err = tlsAgainstPlain.Verify(core::Context::Background(), 5s);  // no sleep on the fake clock
  ASSERT_NE(AsMismatch(err), nullptr) << err.message();
  EXPECT_TRUE(IsPermanent(err));
  EXPECT_TRUE(core::EndsWith(err.message(), "and restart frontend"));
  EXPECT_NE(err.message().find("no TLS handshake can ever complete"), std::string::npos);

  // The length is passed explicitly because the reply contains a zero byte, where a string built
  // from the bare literal would end.
  ScriptedServer tls({testing::ReplyWith(std::string("\x15\x03\x03\x00\x02\x02\x46", 7))});
  Checker plainAgainstTLS(ConfigFor(tls.Addr(), false), clock);
  err = plainAgainstTLS.Verify(core::Context::Background(), 5s);
  ASSERT_NE(AsMismatch(err), nullptr) << err.message();
  EXPECT_NE(err.message().find("\"error reading server preface: EOF\""), std::string::npos);

  Checker matching(ConfigFor(plain.Addr(), false), clock);
  EXPECT_FALSE(matching.Verify(core::Context::Background(), 0s));
}

// Pins the retry schedule of Verify: one attempt each 200 ms, the last one where another step
// would reach the 1 s deadline.
TEST(Checker, UnreachableIsRetriedEvery200msWithinTheBudget) {
  core::FakeClock clock;
  Dials dials;
  dials.refuse = true;
  Config cfg = ConfigFor("127.0.0.1:17700", false);
  cfg.Dial = dials.fn();
  Checker checker(cfg, clock);
  core::Error err;
  // Verify sleeps on the fake clock, so it needs its own thread while this one advances the time.
  // err is read only after the join.
  std::thread verify([&] { err = checker.Verify(core::Context::Background(), 1s); });
  // Attempts at 0, 200, 400, 600 and 800 ms: the next would not fit before the deadline.
  for (int i = 1; i <= 4; ++i) {
    // The order of the three steps matters. The dial count proves that attempt i has run, the
    // sleeper that Verify is waiting again, and only then may time move; advancing earlier could
    // shift the later attempts and change their number.
    ASSERT_TRUE(Eventually([&] { return dials.count == 2 * i; }));  // each attempt dials twice
    ASSERT_TRUE(clock.WaitForSleepers(1, core::Context::Background()));
    clock.Advance(200ms);
  }
  // The fourth advance brings the clock to 800 ms. The fifth attempt then finds 800 + 200 not
  // below 1000 and returns without sleeping, so no further advance is needed.
  verify.join();
  ASSERT_NE(AsUnreachable(err), nullptr) << err.message();
  EXPECT_FALSE(IsPermanent(err));
  // Each attempt is a preface probe and a ClientHello probe.
  EXPECT_EQ(dials.count, 10);
  dials.count = 0;
  EXPECT_TRUE(AsUnreachable(checker.Verify(core::Context::Background(), 0s)));
  EXPECT_EQ(dials.count, 2) << "a budget of 0 makes one attempt";
}

// Separates the two unknown outcomes: a refused connection keeps its errno and is unreachable,
// while a peer that accepts and stays silent runs into the probe timeout and is undetermined.
TEST(Checker, RefusedIsUnreachableAndSilentIsUndetermined) {
  Checker refused(ConfigFor(testing::RefusingAddr(), false));
  auto err = refused.Verify(core::Context::Background(), 0s);
  ASSERT_NE(AsUnreachable(err), nullptr) << err.message();
  EXPECT_EQ(err.Errno(), ECONNREFUSED);

  // The handler needs the server's own Hold, but the server does not exist yet when the handler is
  // written. The pointer is filled in before the Checker makes the first connection.
  ScriptedServer* self = nullptr;
  ScriptedServer silent({[&](int fd) { self->Hold()(fd); }});
  self = &silent;
  Config cfg = ConfigFor(silent.Addr(), true);
  // The test has to sit out the timeout against the silent peer, so it is kept short.
  cfg.Timeout = 300ms;
  Checker checker(cfg);
  err = checker.Verify(core::Context::Background(), 0s);
  ASSERT_NE(AsUndetermined(err), nullptr) << err.message();
  EXPECT_FALSE(IsPermanent(err));
}

// Counts dials to tell a cache hit from a probe: a plaintext peer is recognised with one dial,
// while an unknown result costs two.
TEST(Checker, KnownSchemesAreCachedUnknownNever) {
  PlaintextGRPC plain;
  core::FakeClock clock;
  Dials dials;
  Config cfg = ConfigFor(plain.Addr(), false);
  cfg.Dial = dials.fn();
  Checker checker(cfg, clock);
  EXPECT_FALSE(checker.Verify(core::Context::Background(), 0s));
  // At 4.9 s the entry is younger than the 5 s lifetime, so the second Verify must not dial.
  clock.Advance(4900ms);
  EXPECT_FALSE(checker.Verify(core::Context::Background(), 0s));
  EXPECT_EQ(dials.count, 1);
  // Now the age is exactly 5 s. The comparison is strict, so the entry has expired and the count
  // goes to 2.
  clock.Advance(100ms);
  EXPECT_FALSE(checker.Verify(core::Context::Background(), 0s));
  EXPECT_EQ(dials.count, 2);

  // An unknown scheme is stored without a time, so the next call probes again.
  clock.Advance(5s);
  dials.refuse = true;
  EXPECT_TRUE(AsUnreachable(checker.Verify(core::Context::Background(), 0s)));
  dials.refuse = false;
  dials.count = 0;
  // The clock has not moved since the failure, so this single dial shows that the failure was not
  // served from the cache.
  EXPECT_FALSE(checker.Verify(core::Context::Background(), 0s));
  EXPECT_EQ(dials.count, 1);

  // A negative lifetime switches the cache off: three calls at the same instant make three dials.
  cfg.CacheTTL = -1s;
  dials.count = 0;
  Checker uncached(cfg, clock);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(uncached.Verify(core::Context::Background(), 0s));
  EXPECT_EQ(dials.count, 3);
}

// A test CA, a server certificate issued by it, and the path of the CA's PEM file for
// Config::CAFile.
struct TLSCerts {
  tc::Issued ca, leaf;
  std::string caFile;
};

// Built once at first use and shared, so keys are generated and the file is written a single time.
// The leaf carries one DNS name and one IP address, which the tests expect back as the served
// names.
const TLSCerts& Certs() {
  static const TLSCerts c = [] {
    TLSCerts c;
    auto from = tc::At("2020-01-01T00:00:00Z");
    auto until = tc::At("2045-01-01T00:00:00Z");
    c.ca = tc::Make({.key = tc::ECKey("P-256"), .subject = {{"CN", "ca"}}, .not_before = from, .not_after = until,
                     .ca = true, .key_usage = "keyCertSign,cRLSign"});
    c.leaf = tc::Make({.key = tc::ECKey("P-256"), .subject = {{"CN", "comb2"}}, .issuer = &c.ca, .not_before = from,
                       .not_after = until, .dns = {"comb2.example"}, .ips = {"127.0.0.9"}});
    c.caFile = core::testutil::TempDir("managerlink-checker") + "/ca.pem";
    EXPECT_FALSE(core::WriteFileAtomic(c.caFile, c.ca.pem, 0600));
    return c;
  }();
  return c;
}

// Shows that caching the scheme does not cache trust, then covers the two ways trust fails: a name
// the certificate lacks, and a CA that is not known.
TEST(Checker, TrustIsCheckedOnEveryEvaluation) {
  const auto& certs = Certs();
  ScriptedServer tls({testing::ServeTLS(certs.leaf)});
  Config cfg = ConfigFor(tls.Addr(), true);
  cfg.CAFile = certs.caFile;
  cfg.ServerName = "comb2.example";
  Checker good(cfg);
  EXPECT_FALSE(good.Verify(core::Context::Background(), 0s));
  // The first Verify needed connections for both the probe and the trust check. The second, with
  // the scheme cached, may add only the one for trust.
  const int before = tls.Accepted();
  EXPECT_FALSE(good.Verify(core::Context::Background(), 0s));
  EXPECT_EQ(tls.Accepted(), before + 1) << "the scheme came from the cache, the trust check did not";

  cfg.ServerName = "comb1.example";
  Checker wrongName(cfg);
  // The 5 s budget is not used up, since an untrusted certificate is permanent and ends Verify on
  // its first attempt.
  auto err = wrongName.Verify(core::Context::Background(), 5s);
  ASSERT_NE(AsUntrusted(err), nullptr) << err.message();
  EXPECT_TRUE(IsPermanent(err));
  // DNS names come before IP addresses, and the message joins them in the same order.
  EXPECT_EQ(AsUntrusted(err)->ServedNames, (std::vector<std::string>{"comb2.example", "127.0.0.9"}));
  EXPECT_NE(err.message().find(". The certificate actually served names: comb2.example, 127.0.0.9. frontend's own "
                               "logs are at /var/log/varnel/frontend.log"),
            std::string::npos)
      << err.message();

  // The name is right again, so the unknown CA is the only reason left to fail.
  cfg.ServerName = "comb2.example";
  cfg.CAFile = "";  // the system roots do not know this CA
  Checker untrusted(cfg);
  err = untrusted.Verify(core::Context::Background(), 0s);
  ASSERT_NE(AsUntrusted(err), nullptr) << err.message();
  // The served names help only when the name is what failed; here they are empty and the sentence
  // must be missing.
  EXPECT_EQ(err.message().find("The certificate actually served names"), std::string::npos) << err.message();
}

// One row for each way out of Explain, including both directions of a scheme mismatch and both
// schemes when the link itself is fine.
TEST(Checker, ExplainClasses) {
  const auto& certs = Certs();
  PlaintextGRPC plain;
  ScriptedServer tls({testing::ServeTLS(certs.leaf)});
  // Its text may appear only in the manager_call_failed rows, where the link is up and the call
  // itself is to blame.
  const auto callErr = core::Error::New("rpc error: code = Unavailable desc = boom");
  struct Case {
    std::string name;
    std::string addr;
    bool useTLS;
    std::string serverName;
    std::string klass;
    bool permanent;
    std::string detailStart;
  } cases[] = {
      {"unreachable", testing::RefusingAddr(), false, "", "manager_unreachable", false,
       "keeperd's TLS posture is unverified: connecting to "},
      {"tls configured, plaintext served", plain.Addr(), true, "", "manager_tls_scheme_mismatch", true,
       "keeperd at " + plain.Addr() + " speaks plaintext on the wire"},
      {"plaintext configured, tls served", tls.Addr(), false, "", "manager_tls_scheme_mismatch", true,
       "keeperd at " + tls.Addr() + " speaks tls on the wire"},
      {"untrusted", tls.Addr(), true, "comb1.example", "manager_tls_untrusted", true,
       "keeperd at " + tls.Addr() + " speaks TLS, as configured, but its certificate does not verify"},
      {"plaintext as configured", plain.Addr(), false, "", "manager_call_failed", false,
       "the manager link is up and the scheme matches; the call itself failed: rpc error: code = Unavailable desc = "
       "boom"},
      {"tls that verifies", tls.Addr(), true, "comb2.example", "manager_call_failed", false,
       "the manager link is up and the scheme matches; the call itself failed: "},
  };
  for (const auto& c : cases) {
    Config cfg = ConfigFor(c.addr, c.useTLS);
    cfg.CAFile = certs.caFile;
    cfg.ServerName = c.serverName;
    // A new Checker for each row, so no cached scheme carries over from one server or setting to
    // the next.
    Checker checker(cfg);
    auto d = checker.Explain(callErr);
    EXPECT_EQ(d.Class, c.klass) << c.name << ": " << d.Detail;
    EXPECT_EQ(d.Permanent, c.permanent) << c.name;
    // Finding the text at position 0 makes this a prefix test; the rest of the detail varies with
    // the system's error text.
    EXPECT_EQ(d.Detail.rfind(c.detailStart, 0), 0u) << c.name << ": " << d.Detail;
  }
}

// Starts with refused dials, so the baseline is a failure that must not be logged. Of the four
// ticks after it, only the recovery and the new failure change the text.
TEST(Checker, WatchLogsChangesOnly) {
  PlaintextGRPC plain;
  core::FakeClock clock;
  Dials dials;
  dials.refuse = true;
  Config cfg = ConfigFor(plain.Addr(), false);
  cfg.Dial = dials.fn();
  // With the cache off each check has to dial, which is what tick waits for.
  cfg.CacheTTL = -1s;
  Checker checker(cfg, clock);
  std::mutex mu;
  std::vector<std::string> lines;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The thread gets its own copy of the context, while the mutex, the lines and the checker are
  // shared by reference.
  std::thread watch([&, ctx = ctx] {
    checker.Watch(ctx, 30s, [&](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    });
  });
  auto tick = [&] {
    // Waits until Watch has finished the previous check, or the baseline, and sleeps; otherwise
    // the count taken next could include dials of that check.
    ASSERT_TRUE(clock.WaitForSleepers(1, core::Context::Background()));
    const int before = dials.count;
    clock.Advance(30s);
    // Right after the advance the old sleeper may still be counted, so a new dial is awaited
    // first. Only then does a sleeper mean that this tick is over.
    ASSERT_TRUE(Eventually([&] { return dials.count > before; }));
    ASSERT_TRUE(clock.WaitForSleepers(1, core::Context::Background()));  // that tick's check is done
  };
  tick();  // the same failure: nothing
  dials.refuse = false;
  tick();  // recovered
  tick();  // unchanged
  dials.refuse = true;
  tick();  // a new failure
  // Ends the sleep Watch is in, so it returns and the join does not wait for another tick.
  cancel();
  watch.join();
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string("restshim link: ") + kVerifiedText);
  EXPECT_EQ(lines[1].rfind("restshim link: cannot reach keeperd at " + plain.Addr(), 0), 0u) << lines[1];
}

}  // namespace
}  // namespace varnel::managerlink
