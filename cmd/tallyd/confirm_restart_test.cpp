/*
 * These tests run the start-up confirmation end to end against an in-process gRPC keeperd, with
 * files in a temporary directory and a clock that does not wait. A typical test points
 * VARNEL_KEEPERD_ADDR or keeperd.json at the fake, writes the token file, saves a pending record,
 * builds a confirmer and runs confirmPendingRestartOnStartup. It then checks what keeperd
 * received, whether the record is still there, the result file and the logged lines. Address,
 * token and keeperd.json must be in place before the confirmer is built, because it resolves them
 * once, at construction. The later tests check endpoint resolution, token loading, TLS
 * verification and the loopback test on their own.
 */
#include "cmd/tallyd/confirm_restart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "cmd/tallyd/confirm_restart_testing.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/hostcert/testcerts.h"

namespace varnel::tallyd {
namespace {

using namespace std::chrono_literals;

using testing::FakeKeeperd;

// A clock whose sleeps pass at once (or end with the context).
class FastClock final : public core::Clock {
 public:
  // Fixed, so started_at_unix and finished_at_unix both come out as 1700000000 and a result file
  // can be compared whole.
  WallTime Now() const override { return WallTime(1700000000s); }
  SteadyTime Steady() const override { return {}; }
  core::Error Sleep(const core::Context& ctx, std::chrono::nanoseconds) override {
    // The hook runs before the context is read, so a cancel made inside it already ends this same
    // sleep with the context's error.
    if (on_sleep) on_sleep();
    return ctx.Err();
  }
  std::function<void()> on_sleep;
};

// Gives each test its own directory tree and log buffer. The environment belongs to the whole
// process, so VARNEL_KEEPERD_ADDR is cleared both before and after a test; a value left behind
// would override the keeperd.json of the next one.
class ConfirmRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = core::testutil::TempDir("confirm-restart");
    files_.keeperd_json = root_ + "/etc/keeperd.json";
    files_.token_file = root_ + "/etc/restart-guardrail-token";
    files_.peer_ca = root_ + "/etc/peer-ca.pem";
    ASSERT_FALSE(core::MakeDirs(root_ + "/etc", 0700));
    ::unsetenv("VARNEL_KEEPERD_ADDR");
  }
  void TearDown() override {
    ::unsetenv("VARNEL_KEEPERD_ADDR");
    std::filesystem::remove_all(root_);
  }

  // A set Error converts to true, hence ASSERT_FALSE. A failed assertion here returns from this
  // helper only; the calling test is marked failed but runs on.
  void WriteFile(const std::string& path, const std::string& text) { ASSERT_FALSE(core::WriteFileAtomic(path, text, 0600)); }

  // Leaves attempts and backoff at zero, so withDefaults supplies 5 and 3 s; that is where the
  // "1/5" in the expected evidence comes from. Repeated calls share the same directories, clock
  // and log buffer, so a record saved through one copy is found through another. The confirmer is
  // a raw pointer and must outlive the run.
  RestartConfirmDeps Deps(restartplan::Confirmer* confirmer) {
    RestartConfirmDeps d;
    d.nodeID = "comb-a";
    d.service = "varnel_tallyd";
    d.pending.Dir = root_ + "/guardrail";
    d.results.Dir = root_ + "/restart-plan";
    d.confirmer = confirmer;
    d.clock = &clock_;
    d.log = [this](const std::string& m) {
      std::lock_guard lock(mu_);
      lines_.push_back(m);
    };
    return d;
  }
  // Reads the environment, keeperd.json and the token file anew on each call, and logs into the
  // same buffer as the run. Only the log function of the Deps is used, so the null confirmer does
  // not matter.
  std::unique_ptr<KeeperdConfirmer> Confirmer() { return newKeeperdConfirmer(Deps(nullptr).log, files_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The file name joins node ID and service, so it fits only the "comb-a" and "varnel_tallyd" of
  // Deps. When the file cannot be read, the failure is recorded and a null value returned;
  // indexing that by key yields nulls, so the caller's comparisons fail instead of throwing.
  nlohmann::json ResultFile() {
    auto text = core::ReadFile(root_ + "/restart-plan/restart-result-comb-a-varnel_tallyd.json");
    EXPECT_TRUE(text.ok());
    return text.ok() ? nlohmann::json::parse(*text) : nlohmann::json();
  }
  bool PendingExists() {
    struct stat st;
    return ::stat((root_ + "/guardrail/pending-restart-varnel_tallyd.json").c_str(), &st) == 0;
  }

  std::string root_;
  KeeperdFiles files_;
  nlohmann::json json_;
  FastClock clock_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ConfirmRestartTest, NoPendingRecordCallsNothingAndWritesNothing) {
  FakeKeeperd keeperd("tok");
  ::setenv("VARNEL_KEEPERD_ADDR", keeperd.addr().c_str(), 1);
  WriteFile(files_.token_file, "tok\n");
  auto confirmer = Confirmer();
  auto result = confirmPendingRestartOnStartup(core::Context(), Deps(confirmer.get()));
  // An empty service marks the zero Result; a run that found a record names its service.
  EXPECT_EQ(result.service, "");
  EXPECT_TRUE(keeperd.calls().empty());
  // Covers the confirmer's construction too: a loopback address with a token present gives no
  // warning.
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(core::testutil::ListDir(root_ + "/restart-plan").empty());
}

TEST_F(ConfirmRestartTest, ConfirmedOnTheSecondAttemptClearsTheRecordAndWritesTheResult) {
  FakeKeeperd keeperd("tok");
  // Scripts one in-band refusal: call 1 is answered "not leader", call 2 succeeds. The refusal
  // carries no status code, so it is retried.
  keeperd.RefuseFirst({"not leader"});
  ::setenv("VARNEL_KEEPERD_ADDR", ("  " + keeperd.addr() + "\n").c_str(), 1);
  // The address and the token are both padded on purpose. The fake compares the bearer value
  // exactly, so an untrimmed token would end in PermissionDenied on the first call and there would
  // be no second.
  WriteFile(files_.token_file, "  tok\n");
  auto deps = Deps(nullptr);
  ASSERT_FALSE(deps.pending.Save("varnel_tallyd", "comb-a", 7));
  auto confirmer = Confirmer();
  EXPECT_EQ(confirmer->ep().addr, keeperd.addr());
  EXPECT_FALSE(confirmer->ep().useTLS);
  deps.confirmer = confirmer.get();

  auto result = confirmPendingRestartOnStartup(core::Context(), deps);
  // An assertion rather than an expectation, since the lines below index the second call.
  ASSERT_EQ(keeperd.calls().size(), 2u);
  EXPECT_EQ(keeperd.calls()[1].service(), "varnel_tallyd");
  EXPECT_EQ(keeperd.calls()[1].node_id(), "comb-a");
  EXPECT_EQ(keeperd.calls()[1].lease_id(), 7u);
  EXPECT_FALSE(PendingExists());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "found a pending restart-guardrail confirmation: varnel_tallyd lease 7 on comb-a - this "
                         "process is the restarted one, so it is confirming on its predecessor's behalf",
                         "confirmed restart-guardrail lease 7 for varnel_tallyd complete (node comb-a, attempt 2)"}));

  // Compared as a whole, so an added or missing key fails too. "attempt" stays 0 although two
  // calls were made: the number of confirmation calls shows only in the evidence. The leader hint
  // is the fixed one the fake adds to its refusals.
  nlohmann::json want = {
      {"service", "varnel_tallyd"},
      {"node_id", "comb-a"},
      {"lease_id", 7},
      {"attempt", 0},
      {"outcome", "confirmed"},
      {"detail", "the restarted process reported itself back healthy and the restart lease was released"},
      {"evidence",
       {"attempt 1/5: keeperd refused the confirmation: not leader (leader hint: 10.0.0.1:17600)",
        "lease 7 for varnel_tallyd on comb-a confirmed on attempt 2"}},
      {"started_at_unix", 1700000000},
      {"finished_at_unix", 1700000000},
  };
  EXPECT_EQ(ResultFile(), want);
  EXPECT_EQ(result.outcome, "confirmed");
}

TEST_F(ConfirmRestartTest, PermissionDeniedStopsAtOnceAndKeepsTheRecord) {
  FakeKeeperd keeperd("right");
  ::setenv("VARNEL_KEEPERD_ADDR", keeperd.addr().c_str(), 1);
  WriteFile(files_.token_file, "wrong");
  auto deps = Deps(nullptr);
  ASSERT_FALSE(deps.pending.Save("varnel_tallyd", "comb-a", 9));
  auto confirmer = Confirmer();
  deps.confirmer = confirmer.get();
  confirmPendingRestartOnStartup(core::Context(), deps);
  // The fake records a call before it checks the token, so the denied call counts. One call out of
  // five allowed shows that PermissionDenied is not retried.
  EXPECT_EQ(keeperd.calls().size(), 1u);
  EXPECT_TRUE(PendingExists());
  auto r = ResultFile();
  EXPECT_EQ(r["outcome"], "unobserved");
  EXPECT_EQ(r["lease_id"], 9);
  EXPECT_EQ(r["detail"],
            "tallyd is running, but the restart lease was never confirmed as released after 1 attempts; the lease "
            "stays held, and this is neither a failed restart nor a confirmed success");
  // The 5 is the number of attempts allowed, not made; the detail above counts the one that was
  // made.
  EXPECT_EQ(r["evidence"], nlohmann::json::array({"attempt 1/5: rpc error: code = PermissionDenied desc = invalid or "
                                                  "missing restart-guardrail token"}));
  EXPECT_EQ(lines().back(),
            "could not confirm restart-guardrail completion for varnel_tallyd after 1 attempts - the cluster-wide "
            "restart lease remains blocked until this succeeds on a future startup or an operator investigates");
}

TEST_F(ConfirmRestartTest, TokenIsNeverSentInPlaintextToAnAddressThatIsNotLoopback) {
  // 192.0.2.0/24 is reserved for documentation: nothing may be dialled there, and nothing is.
  ::setenv("VARNEL_KEEPERD_ADDR", "192.0.2.10:17700", 1);
  WriteFile(files_.token_file, "tok");
  auto deps = Deps(nullptr);
  ASSERT_FALSE(deps.pending.Save("varnel_tallyd", "comb-a", 3));
  auto confirmer = Confirmer();
  // Logged while the confirmer is built, before any attempt, so the warning appears even on a
  // start that has nothing to confirm.
  EXPECT_EQ(lines().back(),
            "WARNING: keeperd at 192.0.2.10:17700 is reached in plaintext and is not a loopback address, so the "
            "restart-guardrail token will not be sent to it and this tallyd cannot confirm its own restart lease; "
            "give keeperd a tls_cert in " +
                files_.keeperd_json + " or confirm through a loopback address");
  deps.confirmer = confirmer.get();
  confirmPendingRestartOnStartup(core::Context(), deps);
  EXPECT_TRUE(PendingExists());
  auto r = ResultFile();
  EXPECT_EQ(r["outcome"], "unobserved");
  // A single entry, because the local refusal has status PermissionDenied and so ends the attempts
  // like keeperd's own would. Its text lacks the "rpc error: code =" prefix of an answer that came
  // over the wire.
  EXPECT_EQ(r["evidence"], nlohmann::json::array(
                               {"attempt 1/5: refusing to send the restart-guardrail token in plaintext to "
                                "192.0.2.10:17700, which is not a loopback address - keeperd must serve TLS (tls_cert "
                                "in keeperd.json) for a confirmation to any other address"}));
}

TEST_F(ConfirmRestartTest, UnreadablePendingRecordIsUnverifiedAndStays) {
  ASSERT_FALSE(core::MakeDirs(root_ + "/guardrail", 0700));
  WriteFile(root_ + "/guardrail/pending-restart-varnel_tallyd.json", "{not json");
  // Fails the test if it is called at all: a record that cannot be parsed yields no lease ID to
  // confirm.
  struct Never : restartplan::Confirmer {
    core::Error ConfirmRestartCompleted(const core::Context&, const std::string&, const std::string&,
                                        std::uint64_t) override {
      ADD_FAILURE() << "called";
      return core::Error();
    }
  } never;
  confirmPendingRestartOnStartup(core::Context(), Deps(&never));
  EXPECT_TRUE(PendingExists());
  auto r = ResultFile();
  EXPECT_EQ(r["outcome"], "unverified");
  // The lease is unknown here, so 0 stands in the result.
  EXPECT_EQ(r["lease_id"], 0);
  ASSERT_EQ(r["evidence"].size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // message is the JSON parser's own wording.
  EXPECT_EQ(r["evidence"][0].get<std::string>().rfind("restartplan: parsing pending restart: ", 0), 0u);
  EXPECT_EQ(lines()[0].rfind("reading pending restart-guardrail confirmation for varnel_tallyd: restartplan: parsing "
                             "pending restart: ",
                             0),
            0u);
}

TEST_F(ConfirmRestartTest, ShutdownDuringTheWaitAfterAFailedAttempt) {
  FakeKeeperd keeperd("tok");
  // Two refusals are scripted so that a second call would not succeed either; only the cancelled
  // wait can account for the "after 1 attempts" below.
  keeperd.RefuseFirst({"busy", "busy"});
  ::setenv("VARNEL_KEEPERD_ADDR", keeperd.addr().c_str(), 1);
  WriteFile(files_.token_file, "tok");
  auto deps = Deps(nullptr);
  ASSERT_FALSE(deps.pending.Save("varnel_tallyd", "comb-a", 5));
  auto confirmer = Confirmer();
  deps.confirmer = confirmer.get();
  auto [ctx, cancel] = core::WithCancel(core::Context());
  // The cancel fires inside the first wait, after attempt 1 and before attempt 2. The init capture
  // is needed because a structured binding cannot be captured by name before C++20.
  clock_.on_sleep = [cancel = cancel] { cancel(); };
  confirmPendingRestartOnStartup(ctx, deps);
  EXPECT_TRUE(PendingExists());
  auto r = ResultFile();
  EXPECT_EQ(r["outcome"], "unobserved");
  EXPECT_EQ(r["detail"],
            "tallyd is running, but the restart lease was never confirmed as released after 1 attempts; the lease "
            "stays held, and this is neither a failed restart nor a confirmed success (the wait was cancelled, not "
            "exhausted)");
}

TEST_F(ConfirmRestartTest, EndpointFromKeeperdJSON) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no keeperd.json
    Endpoint want;
    std::string line;  // the one line logged, empty for none
  };
  const std::string path = files_.keeperd_json;
  // A refused rpc_addr falls back to the default address with one line, while a syntax error or a
  // wrong type gives up the whole file. Null counts as unset, so a null rpc_addr beside a tls_cert
  // still turns TLS on. Expected lines are prefixes, as the tail comes from the parser or the
  // address check.
  std::vector<Case> cases = {
      {"no file", std::nullopt, {"127.0.0.1:17700", false, ""}, ""},
      {"plain rpc_addr", R"({"rpc_addr": " 127.0.0.1:17800 ", "other": 1})", {"127.0.0.1:17800", false, ""}, ""},
      {"tls without CA", R"({"rpc_addr": "comb-a.example:17700", "tls_cert": "/c.pem"})",
       {"comb-a.example:17700", true, ""}, ""},
      {"tls with CA", R"({"tls_cert": "/c.pem", "peer_tls_ca": " /ca.pem "})", {"127.0.0.1:17700", true, "/ca.pem"}, ""},
      {"unspecified address", R"({"rpc_addr": "0.0.0.0:17700"})", {"127.0.0.1:17700", false, ""},
       "addrpolicy: invalid " + path + " rpc_addr \"0.0.0.0:17700\": "},
      {"malformed", "{", {"127.0.0.1:17700", false, ""}, "parsing " + path + ": "},
      {"null values read as unset", R"({"rpc_addr": null, "tls_cert": "/c.pem", "peer_tls_ca": null})",
       {"127.0.0.1:17700", true, ""}, ""},
      {"null document", "null", {"127.0.0.1:17700", false, ""}, ""},
      {"a number for a text", R"({"rpc_addr": 17700})", {"127.0.0.1:17700", false, ""}, "parsing " + path + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file, so that a row without one really runs without; removing a
    // missing file is no error.
    std::filesystem::remove(path);
    if (c.file) WriteFile(path, *c.file);
    std::vector<std::string> logged;
    Endpoint ep = resolveLocalKeeperdEndpoint([&](const std::string& m) { logged.push_back(m); }, files_);
    EXPECT_EQ(ep.addr, c.want.addr);
    EXPECT_EQ(ep.useTLS, c.want.useTLS);
    EXPECT_EQ(ep.caFile, c.want.caFile);
    if (c.line.empty()) {
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].rfind(c.line, 0), 0u) << logged[0];
    }
  }
  // The environment wins over the file, in plaintext even when the file names tls_cert.
  WriteFile(path, R"({"rpc_addr": "comb-a.example:17700", "tls_cert": "/c.pem"})");
  ::setenv("VARNEL_KEEPERD_ADDR", "127.0.0.1:18000", 1);
  Endpoint ep = resolveLocalKeeperdEndpoint([](const std::string&) {}, files_);
  EXPECT_EQ(ep.addr, "127.0.0.1:18000");
  EXPECT_FALSE(ep.useTLS);
}

TEST_F(ConfirmRestartTest, TokenFileWarnings) {
  // With no keeperd.json the endpoint is the loopback default and logs nothing, which leaves the
  // missing token as the only line.
  auto missing = Confirmer();
  EXPECT_EQ(missing->token(), "");
  EXPECT_EQ(lines(), std::vector<std::string>{"no " + files_.token_file +
                                              " on this node - if a restart lease is outstanding for varnel_tallyd "
                                              "this tallyd will not be able to confirm it, and the cluster stays "
                                              "blocked until an operator intervenes"});
  WriteFile(files_.token_file, "");
  auto empty = Confirmer();
  EXPECT_EQ(empty->token(), "");
  // The buffer is not cleared between the two confirmers, so a count of 1 means that the second
  // added nothing.
  EXPECT_EQ(lines().size(), 1u);  // an empty file is no warning
}

// A keeperd serving TLS with a certificate for 127.0.0.1 from a CA of its own.
struct TLSKeeperd {
  hostcert::testcerts::Issued ca, leaf;
  std::unique_ptr<FakeKeeperd> keeperd;

  TLSKeeperd() {
    namespace tc = hostcert::testcerts;
    // The CA flag and keyCertSign are what let a verifier accept this certificate as an issuer.
    // The wide validity range keeps the test independent of the current date.
    tc::Spec ca_spec;
    ca_spec.key = tc::ECKey("P-256");
    ca_spec.subject = {{"CN", "test CA"}};
    ca_spec.ca = true;
    ca_spec.key_usage = "keyCertSign,cRLSign";
    ca_spec.not_before = tc::At("2020-01-01T00:00:00Z");
    ca_spec.not_after = tc::At("2099-01-01T00:00:00Z");
    ca = tc::Make(ca_spec);
    tc::Spec leaf_spec;
    leaf_spec.key = tc::ECKey("P-256");
    // Points at the member made just above, so the CA has to be issued before the leaf.
    leaf_spec.issuer = &ca;
    // Must match the host the fake listens on, because the client checks the certificate against
    // the host of addr.
    leaf_spec.ips = {"127.0.0.1"};
    leaf_spec.not_before = ca_spec.not_before;
    leaf_spec.not_after = ca_spec.not_after;
    leaf = tc::Make(leaf_spec);
    grpc::SslServerCredentialsOptions tls;
    // The pair takes the private key first, then the certificate chain.
    tls.pem_key_cert_pairs.push_back({tc::PKCS8PEM(leaf.key), leaf.pem});
    keeperd = std::make_unique<FakeKeeperd>("tok", "127.0.0.1", grpc::SslServerCredentials(tls));
  }
};

TEST_F(ConfirmRestartTest, TLSKeeperdIsVerifiedAgainstThePeerCA) {
  TLSKeeperd tls;
  WriteFile(files_.token_file, "tok");
  auto deps = Deps(nullptr);
  struct Case {
    std::string name;
    std::string peer_tls_ca;  // in keeperd.json
    bool write_default_ca;    // the peer CA file holds the CA
    bool confirmed;
  };
  std::vector<Case> cases = {
      {"CA named in keeperd.json", root_ + "/etc/keeperd-ca.pem", false, true},
      {"peer CA file by default", "", true, true},
      {"no usable CA: the system's roots do not know it", root_ + "/etc/missing.pem", false, false},
  };
  // The leading text is not PEM; the first case passes only if the certificate is still picked out
  // from behind it.
  WriteFile(root_ + "/etc/keeperd-ca.pem", "junk before\n" + tls.ca.pem);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(files_.peer_ca);
    if (c.write_default_ca) WriteFile(files_.peer_ca, tls.ca.pem);
    // The tls_cert path only switches TLS on for the client; the test never creates that file.
    json_ = nlohmann::json{{"rpc_addr", tls.keeperd->addr()}, {"tls_cert", "/usr/local/etc/varnel/tls/cert.pem"}};
    // Left out when empty, so that caFile stays empty and the default peer CA file is used.
    if (!c.peer_tls_ca.empty()) json_["peer_tls_ca"] = c.peer_tls_ca;
    WriteFile(files_.keeperd_json, json_.dump());
    auto confirmer = Confirmer();
    ASSERT_TRUE(confirmer->ep().useTLS);
    EXPECT_EQ(confirmer->ep().caFile, c.peer_tls_ca);
    // Calls the confirmer directly, so there is no pending record and no retry: one call per case.
    core::Error err = confirmer->ConfirmRestartCompleted(core::Context(), "varnel_tallyd", "comb-a", 4);
    EXPECT_EQ(!err, c.confirmed) << err.message();
  }
  // Two, for the two confirmed cases. The third fails in the TLS handshake, before the fake's
  // handler could record it.
  EXPECT_EQ(tls.keeperd->calls().size(), 2u);
}

TEST(LoopbackTargetTest, Table) {
  for (const char* a : {"127.0.0.1:1", "127.9.9.9:1", "[::1]:1", "localhost:1", "LOCALHOST:1", "[::ffff:127.0.0.1]:1"}) {
    EXPECT_TRUE(isLoopbackTarget(a)) << a;
  }
  for (const char* a : {"10.0.0.1:1", "128.0.0.1:1", "[::2]:1", "comb-a:1", "localhost.example:1", "garbage",
                        "[::ffff:10.0.0.1]:1"}) {
    EXPECT_FALSE(isLoopbackTarget(a)) << a;
  }
}

}  // namespace
}  // namespace varnel::tallyd
