/*
 * Runs the server's ConvertStandaloneToJoiner call against fakes: a scripted command runner, a
 * clock moved by hand, a peer forwarder that records what it is sent and a listening probe
 * answered by a flag. A test builds a Fixture, scripts the commands it expects, calls Convert and
 * compares the error text, the reported backup directory and the commands run. The full path is
 * stop, reset, save of the new tallyd configuration, start, wait for the listener, then the
 * relayed join request. The table cases end that path at successive points and pin what is already
 * changed by then.
 */
#include <thread>

#include <gtest/gtest.h>

#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"
#include "internal/hostcert/hostcert.h"
#include "internal/manager/join_support.h"
#include "internal/manager/peer_forwarder_testing.h"
#include "internal/manager/raft_client_testing.h"
#include "internal/manager/server.h"
#include "internal/manager/tallyd_conversion.h"

namespace varnel::manager {
namespace conversion_handlers_test {

const std::string kTarget = "10.0.0.1:17700";
const std::vector<std::string> kStop = {"service", "varnel_tallyd", "stop"};
const std::vector<std::string> kStart = {"service", "varnel_tallyd", "start"};
// The backup directory reported to the client comes from what this command prints, so the cases
// script its output as well as its exit status.
const std::vector<std::string> kReset = {"/usr/local/libexec/varnel/tallyd", "-reset", "xcb-fcsj-qhli-oxxxb"};

// Records each relayed join request and echoes its introduction code, so that a test can match the
// code the client gets against the code the peer was sent.
class Peers : public testing::UnscriptedPeerForwarder {
 public:
  std::vector<api::RequestJoinColonyRequest> relayed;
  core::Result<api::RequestJoinColonyResponse> RequestJoinColonyUnauthenticated(
      const PeerCall&, const std::string&, const api::RequestJoinColonyRequest& r) override {
    relayed.push_back(r);
    api::RequestJoinColonyResponse out;
    out.set_request_id("jreq-0011223344556677");
    out.set_code(r.introduction_code());
    return out;
  }
};

// The rc.d controller over the scripted runner, with the listening probe answered by a flag.
class Controller final : public tallydConversionController {
 public:
  explicit Controller(core::Runner& runner) : rc_(runner) {}
  // Set before the conversion starts and left alone while it runs, which is why a plain bool is
  // enough even when Convert runs on a second thread.
  bool listening = true;
  core::Result<bool> IsListening(const core::Context&, const std::string&) override {
    if (listening) return true;
    // A failed probe is an error, not a false result. Its text reappears at the end of the timeout
    // message.
    return core::Error::New("connection refused");
  }
  core::Result<std::string> Reset(const core::Context& ctx) override { return rc_.Reset(ctx); }
  core::Error Start(const core::Context& ctx) override { return rc_.Start(ctx); }
  core::Error Stop(const core::Context& ctx) override { return rc_.Stop(ctx); }

 private:
  rcTallydConversionAdapter rc_;
};

// Member order matters. The managers build their paths from dir, the controller borrows runner,
// and server comes after the fakes it points to, so it is destroyed before them. The destructor
// body runs ahead of all member destruction, so the directory is removed while server still
// exists.
struct Fixture {
  std::string dir = core::testutil::TempDir("conversion");
  testing::FakeRaftClient raft;
  core::FakeClock clock;
  Peers peers;
  nodeconfig::Manager nodeConfig{dir + "/keeperd.json"};
  tallydconfig::Manager tallydConfig{dir + "/tallyd.json"};
  core::ScriptedRunner runner;
  Controller controller{runner};
  std::unique_ptr<Server> server;
  // Read at the time of the call through a lambda, so a case can change it after the server is
  // built. It holds three answers: true, false, or an error for state that cannot be read.
  core::Result<bool> hasState = true;
  // Empty means that the target can be reached. An error put here becomes the answer of the
  // reachability check.
  core::Error unreachable;

  Fixture() {
    ServerDeps deps;
    deps.raft = &raft;
    deps.clock = &clock;
    deps.nodeID = "comb3";
    deps.peers = &peers;
    deps.nodeConfig = &nodeConfig;
    server = NewServer(std::move(deps));
    server->SetTallydConversionConfig(tallydConfig);
    // Both lambdas capture this and the server holds the controller's address, so a Fixture has to
    // stay where it was constructed.
    server->SetTallydConversion(&controller, [this](const std::string&) { return hasState; });
    server->SetKnownPeerAddresses({kTarget});
    server->SetReachabilityCheck([this](const core::Context&, const std::string&) { return unreachable; });
    raft.status = [] {
      v1::StatusResponse s;
      s.set_is_leader(true);
      s.set_last_log_index(0);
      return core::Result<v1::StatusResponse>(s);
    };
    // A real certificate is generated because keeperd.json names it through tls_cert, and the
    // converted case expects exactly one advertised fingerprint in the join request.
    auto cert = hostcert::Generate("comb3", {"comb3"}, {"127.0.0.1"}, std::chrono::hours(24));
    EXPECT_TRUE(cert.ok());
    EXPECT_FALSE(core::WriteFileAtomic(dir + "/serving.pem", cert->CertPEM, 0600));
    EXPECT_FALSE(core::WriteFileAtomic(dir + "/keeperd.json", R"({"tls_cert": ")" + dir + R"(/serving.pem"})", 0600));
    // The old join value is a marker. A conversion that ends before saving must leave "/old.sock"
    // in place, and one that saved must have cleared it.
    EXPECT_FALSE(core::WriteFileAtomic(dir + "/tallyd.json", R"({"node_id": "comb3", "join": "/old.sock"})", 0600));
  }
  ~Fixture() { std::system(("rm -rf " + dir).c_str()); }
  // Scripts a reset that succeeds. The path after " to " in its output is the one the tests expect
  // as backup_data_dir. Call it between the stop and start expectations, in the order the commands
  // run.
  void ResetMoves() {
    runner.Expect(kReset, {0, "tallyd: moved existing raft state from /var/db/varnel/tallyd to "
                              "/var/db/varnel/tallyd.reset-backup-99\n", ""});
  }
  // The defaults form a request that passes the checks, so a case needs to replace just the
  // argument it is about.
  api::ConvertStandaloneToJoinerResponse Convert(std::string target = kTarget, std::string bind = "10.0.0.3:17600",
                                                 std::string phrase = "izo-mhwroqh-lt-mvhkrh") {
    api::ConvertStandaloneToJoinerRequest req;
    req.set_target_keeperd_address(std::move(target));
    req.set_raft_bind(std::move(bind));
    req.set_confirm_phrase(std::move(phrase));
    api::ConvertStandaloneToJoinerResponse resp;
    // The call itself succeeds even when the conversion is refused or fails half way; the reason
    // travels in the response's error field.
    EXPECT_TRUE(server->ConvertStandaloneToJoiner({}, req, &resp).ok());
    return resp;
  }
};

TEST(ConvertStandaloneToJoiner, RefusalsBeforeAnythingIsTouched) {
  // Shared ending of the messages for bind addresses that other machines could not dial.
  const std::string not_real = " is not a real, remotely-reachable address - a Colony peer must be able to dial it "
                               "directly";
  struct Case {
    std::string name, target, bind, phrase, error;
    bool unreachable = false;
  };
  // Each row spoils one input. The phrase is compared exactly, so a capital letter or a leading
  // blank is enough to refuse it, while the host check treats LOCALHOST like its lower-case form.
  const std::vector<Case> cases = {
      {"phrase case", kTarget, "10.0.0.3:17600", "IZO-mhwroqh-lt-mvhkrh",
       "confirm_phrase \"IZO-mhwroqh-lt-mvhkrh\" does not match the required confirmation phrase "
       "\"izo-mhwroqh-lt-mvhkrh\" - nothing was done"},
      {"phrase blank", kTarget, "10.0.0.3:17600", " izo-mhwroqh-lt-mvhkrh",
       "confirm_phrase \" izo-mhwroqh-lt-mvhkrh\" does not match the required confirmation phrase "
       "\"izo-mhwroqh-lt-mvhkrh\" - nothing was done"},
      {"no target", "", "10.0.0.3:17600", "izo-mhwroqh-lt-mvhkrh", "target_keeperd_address must be set"},
      {"no bind", kTarget, "", "izo-mhwroqh-lt-mvhkrh", "raft_bind must be set"},
      {"LOCALHOST", kTarget, "LOCALHOST:17600", "izo-mhwroqh-lt-mvhkrh", "raft_bind \"LOCALHOST:17600\"" + not_real},
      {"any", kTarget, "0.0.0.0:17600", "izo-mhwroqh-lt-mvhkrh", "raft_bind \"0.0.0.0:17600\"" + not_real},
      {"v6 loopback", kTarget, "[::1]:17600", "izo-mhwroqh-lt-mvhkrh", "raft_bind \"[::1]:17600\"" + not_real},
      {"unreachable", kTarget, "10.0.0.3:17600", "izo-mhwroqh-lt-mvhkrh",
       "target_keeperd_address \"10.0.0.1:17700\" is not reachable: raft_bind_address 10.0.0.1:17700 is not "
       "reachable: connection refused - approving an unreachable node strands the cluster and can only be "
       "recovered by wiping raft state",
       true},
      {"unlisted", "10.0.0.9:17700", "10.0.0.3:17600", "izo-mhwroqh-lt-mvhkrh",
       "target_address \"10.0.0.9:17700\" is not in this node's -known-peer-addresses allowlist"},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.unreachable) f.unreachable = core::Error::New("connection refused");
    auto resp = f.Convert(c.target, c.bind, c.phrase);
    EXPECT_EQ(resp.error(), c.error) << c.name;
    // No command at all may have run: a refused request must not even stop tallyd.
    EXPECT_TRUE(f.runner.CallLines().empty()) << c.name;
    EXPECT_EQ(resp.backup_data_dir(), "") << c.name;
  }
  Fixture f;
  // A bind without a port fails to parse. Searching backwards from position 0 can match only at
  // the start, so this pins the prefix and leaves the parser's own wording open.
  EXPECT_EQ(f.Convert(kTarget, "10.0.0.3").error().rfind("invalid raft_bind \"10.0.0.3\": ", 0), 0u);
  EXPECT_FALSE(validateJoinerRaftBind("127.0.0.2:17600"));
  EXPECT_TRUE(validateJoinerRaftBind(":17600"));
}

// Takes the conversion through its stages and checks, for each place it can end, the commands run,
// the error, the backup directory and whether tallyd.json was rewritten.
TEST(ConvertStandaloneToJoiner, StateTable) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> script;
    std::vector<std::string> lines;
    std::string error;
    std::string backup;
    // True when the run got far enough to write the new configuration, whether or not tallyd then
    // started.
    bool saved = false;
  };
  const std::string stop = "service varnel_tallyd stop";
  const std::string start = "service varnel_tallyd start";
  const std::string reset = "/usr/local/libexec/varnel/tallyd -reset xcb-fcsj-qhli-oxxxb";
  const std::string backup = "/var/db/varnel/tallyd.reset-backup-99";
  // Before the reset, a failure to find or read state starts tallyd again. Once a reset has been
  // attempted without a reported move, tallyd stays stopped and the message says so.
  const std::vector<Case> cases = {
      {"stop fails", [](Fixture& f) { f.runner.Expect(kStop, {1, "varnel_tallyd not running? \n", ""}); }, {stop},
       "stopping varnel_tallyd: service varnel_tallyd stop: varnel_tallyd not running?", ""},
      {"no state",
       [](Fixture& f) {
         // The restart fails here too, yet the expected error is still the missing state: the
         // first cause is not replaced by the failed start.
         f.runner.Expect(kStop).Expect(kStart, {1, "", ""});
         f.hasState = false;
       },
       {stop, start},
       "no existing raft state found at /var/db/varnel/tallyd - nothing to convert; configure join/await_join "
       "directly instead of this action",
       ""},
      {"state unreadable",
       [](Fixture& f) {
         f.runner.Expect(kStop).Expect(kStart);
         f.hasState = core::Error::New("raft.db: locked");
       },
       {stop, start}, "checking existing raft state at /var/db/varnel/tallyd: raft.db: locked", ""},
      {"reset without the moved line",
       [](Fixture& f) { f.runner.Expect(kStop).Expect(kReset, {0, "nothing here\n", ""}); }, {stop, reset},
       "resetting local raft state: /usr/local/libexec/varnel/tallyd -reset completed but reported no existing state "
       "moved aside: nothing here (varnel_tallyd is currently stopped)",
       ""},
      {"start fails",
       [](Fixture& f) {
         // Reset and save both come before start, so a failed start still reports the backup
         // directory and leaves the new configuration on disk.
         f.runner.Expect(kStop);
         f.ResetMoves();
         f.runner.Expect(kStart, {1, "", ""});
       },
       {stop, reset, start},
       "starting varnel_tallyd with new configuration: service varnel_tallyd start: exit status 1", backup, true},
      {"converted",
       [](Fixture& f) {
         f.runner.Expect(kStop);
         f.ResetMoves();
         f.runner.Expect(kStart);
       },
       {stop, reset, start}, "", backup, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.script(f);
    auto resp = f.Convert();
    EXPECT_EQ(resp.error(), c.error) << c.name;
    EXPECT_EQ(resp.backup_data_dir(), c.backup) << c.name;
    EXPECT_EQ(f.runner.CallLines(), c.lines) << c.name;
    auto cfg = f.tallydConfig.Load();
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->AwaitJoin, c.saved) << c.name;
    // An empty Join together with AwaitJoin shows that the old target was dropped and not kept
    // beside the new mode.
    EXPECT_EQ(cfg->Join, c.saved ? "" : "/old.sock") << c.name;
    if (c.saved) {
      EXPECT_EQ(cfg->RaftBind, "10.0.0.3:17600");
      EXPECT_EQ(cfg->DataDir, "/var/db/varnel/tallyd");
    }
    // These checks are chosen by the row's name, so renaming that row means changing this string
    // as well.
    if (c.name == "converted") {
      EXPECT_EQ(resp.join_request_id(), "jreq-0011223344556677");
      ASSERT_EQ(f.peers.relayed.size(), 1u);
      // The fixture does not fix the code, so it is compared with the one in the relayed request;
      // its length must be 6.
      EXPECT_EQ(resp.join_request_code(), f.peers.relayed[0].introduction_code());
      EXPECT_EQ(resp.join_request_code().size(), 6u);
      EXPECT_EQ(f.peers.relayed[0].node_id(), "comb3");
      EXPECT_EQ(f.peers.relayed[0].raft_bind_address(), "10.0.0.3:17600");
      EXPECT_EQ(f.peers.relayed[0].advertised_fingerprints_size(), 1);
    }
  }
}

// The wait for the listener sleeps on the fake clock, so the conversion runs on its own thread
// while the test moves time forward.
TEST(ConvertStandaloneToJoiner, ATallydThatDoesNotListenIsReportedWithTheBackup) {
  Fixture f;
  f.runner.Expect(kStop);
  f.ResetMoves();
  f.runner.Expect(kStart);
  f.controller.listening = false;
  api::ConvertStandaloneToJoinerResponse resp;
  std::thread convert([&] { resp = f.Convert(); });
  // Forty polls 250 ms apart make the 10 s.
  for (int i = 0; i < 40; ++i) {
    // Time moves only once the conversion is asleep. Advancing earlier could pass before the sleep
    // began, and the forty steps would then fall short of the deadline.
    ASSERT_TRUE(f.clock.WaitForSleepers(1, core::Context::Background()));
    f.clock.Advance(std::chrono::milliseconds(250));
  }
  // The other thread writes resp, so it may be read only after this join.
  convert.join();
  EXPECT_EQ(resp.error(), "tallyd did not come up listening at 10.0.0.3:17600 within 10s: connection refused");
  EXPECT_EQ(resp.backup_data_dir(), "/var/db/varnel/tallyd.reset-backup-99");
  // The join request is relayed after tallyd listens, so a timeout must leave no request with the
  // peer.
  EXPECT_TRUE(f.peers.relayed.empty());
}

}  // namespace conversion_handlers_test
}  // namespace varnel::manager
