// varnelctl join-authorize and force-restart on a running two-Comb Colony: real tallyd and keeperd
// defined as the rc.d services varnel_tallyd and varnel_keeperd, comb1 leading, comb2 following.
// One lab serves every case, in order.
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "internal/apikey/apikey.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

// Runs the installed varnelctl against live daemons on two Combs and judges it by exit status,
// output, files written and services restarted. StartColony brings comb1's tallyd up as leader,
// adds comb2 as a voter and then starts keeperd on both. The single case works through join
// authorization first and forced restarts second, and its steps lean on what earlier ones left:
// the pending request jr-1, the store entry on comb1, the pending-restart records and the growing
// log of service commands on comb2. Moving or dropping a step therefore changes what later
// expectations should be.
constexpr char kVarnelctl[] = "/usr/local/sbin/varnelctl";
constexpr char kStore[] = "/usr/local/etc/varnel/join-authorizations.json";
constexpr char kGuardrail[] = "/var/db/varnel/guardrail";
// Upper-case spelling, as the join request carries it. The case also passes sha256:aa:bb:cc to
// show that matching ignores letter case.
constexpr char kFP[] = "SHA256:AA:BB:CC";
const std::string kAdmin = std::string(apikey::kPrefix) + "admin-admin-admin-admin-admin-admin-admin-adm";

class VarnelctlCombTest : public KeeperdLabTest {
 protected:
  // A failed ASSERT returns from this helper only, so the caller must check HasFatalFailure before
  // going on.
  void StartColony() {
    StartLab({"comb1", "comb2"});
    std::string err;
    const std::string built = detail::Env("VARNEL_BINARY_DIR") + "/cmd/varnelctl/varnelctl";
    // comb1 has to come first: the pass ends by waiting until it leads, and comb2 can only be
    // added through a leader.
    for (const char* c : {"comb1", "comb2"}) {
      ASSERT_TRUE(lab_->InstallProgram(c, kVarnelctl, built, &err)) << err;
      Configure(c, std::string(c) == "comb1" ? json::object() : json{{"await_join", true}});
      ConfigureKeeperd(c, {{"peer_tls", false}});
      lab_->DefineService(c, {.name = "varnel_tallyd", .command = kTallyd, .output = "/var/log/tallyd.log"});
      lab_->DefineService(c, {.name = "varnel_keeperd", .command = kKeeperd, .output = "/var/log/keeperd.log"});
      // Both services are enabled, because rc.d's start acts only on enabled ones, but only tallyd
      // is started. keeperd waits for the second loop, once the membership has settled.
      auto on = lab_->Shell(c, "sysrc varnel_tallyd_enable=YES varnel_keeperd_enable=YES >/dev/null && "
                               "service varnel_tallyd start");
      ASSERT_TRUE(on.ok()) << on.error << on.out << on.err;
      ASSERT_TRUE(lab_->WaitSocket(c, kSocket, 30s, &err)) << err << Logs(c);
      if (std::string(c) == "comb1") Await("comb1", [](const json& s) { return s.value("is_leader", false); });
    }
    // The change goes to the leader; comb2, set to await_join, is then polled until its own status
    // names comb1 as leader and lists two servers.
    json added = Tallyd("comb1", "AddVoter", {{"id", "comb2"}, {"address", Bind("comb2")}});
    ASSERT_EQ(added.value("code", ""), "OK") << added.dump();
    Await("comb2", [](const json& s) { return s.value("leader_id", "") == "comb1" && s["servers"].size() == 2; });
    // keeperd gives up when tallyd does not answer its first status call in time, which a loaded
    // machine can cause right after a membership change; rc.d then shows it stopped and it is
    // started again, for at most three tries.
    for (const char* c : {"comb1", "comb2"}) {
      bool up = false;
      for (int attempt = 0; attempt < 3 && !up; ++attempt) {
        // The status check in front keeps a retry from starting a keeperd that is already running
        // but slow to listen. Either branch ends with success, so the ASSERT below fires only when
        // the start itself fails.
        auto started = lab_->Shell(c, "service varnel_keeperd status >/dev/null || service varnel_keeperd start");
        ASSERT_TRUE(started.ok()) << started.error << started.out << started.err;
        // Each try waits up to 30 seconds for the port, so three tries allow about 90 seconds per
        // Comb.
        up = lab_->WaitPort(c, 17700, 30s, &err);
      }
      ASSERT_TRUE(up) << err << Logs(c);
    }
  }
  // args is taken by value because the program path is inserted at its front.
  RunResult Ctl(const std::string& comb, std::vector<std::string> args) {
    args.insert(args.begin(), kVarnelctl);
    return lab_->Exec(comb, args);
  }
  // A join request that has reached its second PIN, applied through comb1's tallyd socket.
  void CreateRequest(const std::string& id, const json& window_opened_at) {
    // Both the request and its second PIN expire 900 seconds after this moment, so the approvals
    // in the case must happen within 15 minutes.
    const int64_t now = ::time(nullptr);
    json r = Tallyd("comb1", "Apply",
                    {{"command",
                      {{"create_pending_join_request",
                        {{"request",
                          {{"request_id", id},
                           {"node_id", "comb3"},
                           {"raft_bind_address", "10.99.0.3:17600"},
                           {"code", "123456"},
                           {"requested_at_unix", now},
                           {"expires_at_unix", now + 900},
                           {"status", "JOIN_REQUEST_STATUS_PENDING"},
                           {"stage", "JOIN_REQUEST_STAGE_CODE_VERIFIED"},
                           {"second_pin", "12345678"},
                           {"second_pin_expires_at_unix", now + 900},
                           {"window_opened_at_unix", window_opened_at},
                           {"tls_cert_fingerprint", kFP},
                           {"advertised_fingerprints", {kFP}}}}}}}}});
    // Two layers are checked: code tells whether the call went through, and the error inside
    // response tells whether the applied command was accepted.
    ASSERT_EQ(r.value("code", ""), "OK") << r.dump();
    ASSERT_EQ(r["response"].value("error", ""), "") << r.dump();
  }
  // Reads the lab's record of service commands, in order, and keeps those of the form "service
  // NAME restart"; status and start calls drop out. The record is never reset here, so on comb2
  // the list grows from two to three to four entries over the case.
  std::vector<std::string> Restarts(const std::string& comb) {
    std::vector<std::string> out;
    for (const auto& r : lab_->Commands(comb, "service")) {
      if (r.argv.size() == 3 && r.argv[2] == "restart") out.push_back(r.argv[1]);
    }
    return out;
  }
  int Mode(const std::string& comb, const std::string& path) const {
    // lstat does not follow a symbolic link, so a link at the path is reported as itself. Any
    // failure gives -1, which the case uses to assert that a path does not exist.
    struct stat st{};
    return ::lstat(lab_->HostPath(comb, path).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  // The pid rc.d reports for a running service, empty when it is not running.
  std::string Pid(const std::string& comb, const std::string& service) {
    std::smatch m;
    const std::string out = lab_->Shell(comb, "service " + service + " status").out;
    // The command's exit status is ignored and only its text is searched, so a stopped service
    // yields an empty string and not an error.
    return std::regex_search(out, m, std::regex("is running as pid ([0-9]+)")) ? m[1].str() : "";
  }
  std::string Logs(const std::string& comb) {
    return "--- tallyd\n" + lab_->ReadFile(comb, "/var/log/tallyd.log") + "--- keeperd\n" +
           lab_->ReadFile(comb, "/var/log/keeperd.log");
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

TEST_F(VarnelctlCombTest, JoinAuthorizeAndForceRestart) {
  StartColony();
  ASSERT_FALSE(HasFatalFailure());
  AddKey("comb1", "key-admin", kAdmin, "admin");
  json opened = Call("comb1", kAdmin, "OpenColonyJoinWindow", {{"duration_seconds", 0}});
  ASSERT_EQ(opened["response"].value("error", ""), "") << opened.dump();
  // The request carries the opening time of the window just opened, tying it to that window
  // instead of to a time made up here.
  CreateRequest("jr-1", opened["response"]["window"]["opened_at_unix"]);
  ASSERT_FALSE(HasFatalFailure());
  // The same body is sent again after join-authorize has run, so the different answer then comes
  // from the store entry and not from the request.
  json approve = {{"request_id", "jr-1"}, {"confirm_phrase", "hqj-bnqby-ssi-pwta"}, {"second_pin", "12345678"}};
  json refused = Call("comb1", kAdmin, "ApproveJoinRequest", approve);
  // The refusal is expected to spell out the command to run, with the node id in quotes.
  EXPECT_TRUE(Has(refused["response"].value("error", ""), "varnelctl join-authorize --node-id \"comb3\""))
      << refused.dump();

  // Bad command lines and a wrong internal token write nothing.
  ASSERT_TRUE(lab_->WriteFile("comb1", "/usr/local/etc/varnel/wrong-tallyd.json", R"({"internal_token": "not-tok"})", "0600"));
  // The fingerprint is the right one, so the token is what makes this run fail. It exits 1, as a
  // failure while running; the rejected command lines below exit 2.
  RunResult wrong = Ctl("comb1", {"join-authorize", "--tallyd-config", "/usr/local/etc/varnel/wrong-tallyd.json", "--node-id", "comb3",
                                  "--fingerprint", "sha256:aa:bb:cc"});
  EXPECT_EQ(wrong.exit, 1) << wrong.err;
  EXPECT_TRUE(Has(wrong.err, "varnelctl join-authorize: could not read this Comb's pending join requests: ")) << wrong.err;
  EXPECT_EQ(Ctl("comb1", {"join-authorize", "--node-id", "comb3", "--fingerprint", "x", "extra"}).exit, 2);
  EXPECT_EQ(Ctl("comb1", {"join-authorize", "--node-id", "comb3", "--expires-in", "1d"}).exit, 2);
  // -1 means the store does not exist yet, so none of the three runs above created it.
  EXPECT_EQ(Mode("comb1", kStore), -1);

  // On the leader: the request, then one entry for a day, mode 0600.
  const int64_t before = ::time(nullptr);
  // The lower-case fingerprint must still find jr-1, whose details are printed with the request's
  // own upper-case spelling.
  RunResult leader = Ctl("comb1", {"join-authorize", "--node-id", "comb3", "--fingerprint", "sha256:aa:bb:cc"});
  EXPECT_EQ(leader.exit, 0) << leader.out << leader.err;
  EXPECT_TRUE(Has(leader.out, "Pending join request this entry will authorize:\n\n  request_id:       jr-1\n"
                              "  node_id:          comb3\n  raft address:     10.99.0.3:17600\n"
                              "  fingerprint:      SHA256:AA:BB:CC\n  status:           JOIN_REQUEST_STATUS_PENDING\n"))
      << leader.out;
  EXPECT_EQ(leader.err, "");
  json store = json::parse(lab_->ReadFile("comb1", kStore));
  ASSERT_EQ(store["authorizations"].size(), 1u) << store.dump();
  const json& entry = store["authorizations"][0];
  EXPECT_TRUE(std::regex_match(entry.value("id", ""), std::regex("auth-[0-9a-f]{16}"))) << entry.dump();
  // The entry keeps the fingerprint as typed; it is not rewritten to the request's spelling.
  EXPECT_EQ(entry["fingerprint"], "sha256:aa:bb:cc");
  const int64_t expires = entry.value("expires_at_unix", int64_t{0});
  // The expiry is bracketed by clock readings from before and after the run, so a slow run still
  // passes. With readings of 1000 and 1002, anything from 87400 to 87402 is accepted.
  EXPECT_GE(expires, before + 86400);
  EXPECT_LE(expires, ::time(nullptr) + 86400);
  EXPECT_EQ(Mode("comb1", kStore), 0600);

  // The upper-case spelling counts as a duplicate of the lower-case entry. The run exits 1 and the
  // parsed store must equal the earlier one, so neither the id nor the expiry is renewed.
  RunResult again = Ctl("comb1", {"join-authorize", "--node-id", "comb3", "--fingerprint", kFP});
  EXPECT_EQ(again.exit, 1);
  EXPECT_TRUE(Has(again.err, "already holds entry")) << again.err;
  EXPECT_EQ(json::parse(lab_->ReadFile("comb1", kStore)), store);

  // On the follower: written, and the note says it counts for nothing there.
  RunResult follower = Ctl("comb2", {"join-authorize", "--node-id", "comb3", "--fingerprint", kFP});
  // Exit 1 does not mean nothing was written here: the entry lands in comb2's own store, which is
  // a separate file from comb1's.
  EXPECT_EQ(follower.exit, 1) << follower.err;
  EXPECT_TRUE(Has(follower.err, "varnelctl join-authorize: this Comb is NOT the Colony's leader.\n")) << follower.err;
  EXPECT_EQ(json::parse(lab_->ReadFile("comb2", kStore))["authorizations"].size(), 1u);

  // keeperd on the leader now finds the entry: the approval gets past the authorization check.
  json approved = Call("comb1", kAdmin, "ApproveJoinRequest", approve);
  EXPECT_FALSE(Has(approved.dump(), "join-authorize")) << approved.dump();
  // Getting past the check does not complete the approval; the answer now says it awaits a second
  // authorization.
  EXPECT_EQ(approved["response"].value("awaiting_second_authorization", false), true) << approved.dump();

  // force-restart on the leader refuses before anything runs.
  RunResult refusal = Ctl("comb1", {"force-restart"});
  EXPECT_EQ(refusal.exit, 1);
  EXPECT_TRUE(Has(refusal.err, "force-restart: refusing. This Comb is the Colony's current leader.")) << refusal.err;
  EXPECT_TRUE(Has(refusal.err, "stopped before restarting anything.")) << refusal.err;
  // An empty restart list and a missing guardrail directory show that the refusal came before any
  // restart or record.
  EXPECT_TRUE(Restarts("comb1").empty());
  EXPECT_EQ(Mode("comb1", kGuardrail), -1);
  // Status 2 on the leader, where a well-formed command gets 1, shows that the arguments are
  // judged before leadership is.
  EXPECT_EQ(Ctl("comb1", {"force-restart", "now"}).exit, 2);

  // On the follower: keeperd, then tallyd, each back on its port under a new pid.
  const std::string keeperd_pid = Pid("comb2", "varnel_keeperd"), tallyd_pid = Pid("comb2", "varnel_tallyd");
  // Both pids must be known beforehand, or the comparisons after the restart would prove nothing.
  ASSERT_NE(keeperd_pid, "");
  ASSERT_NE(tallyd_pid, "");
  RunResult forced = Ctl("comb2", {"force-restart"});
  EXPECT_EQ(forced.exit, 0) << forced.err << Logs("comb2");
  // A successful run reports on stderr too, and stdout stays empty.
  EXPECT_EQ(forced.out, "");
  EXPECT_TRUE(Has(forced.err, "\nforce-restart: done.\n")) << forced.err;
  EXPECT_EQ(Restarts("comb2"), (std::vector<std::string>{"varnel_keeperd", "varnel_tallyd"}));
  EXPECT_NE(Pid("comb2", "varnel_keeperd"), keeperd_pid);
  EXPECT_NE(Pid("comb2", "varnel_tallyd"), tallyd_pid);
  std::string err;
  // A pid that differs could also be an empty one, so the port wait and the status poll below
  // establish that keeperd listens and tallyd follows comb1 again.
  EXPECT_TRUE(lab_->WaitPort("comb2", 17700, 30s, &err)) << err;
  Await("comb2", [](const json& s) { return s.value("leader_id", "") == "comb1"; });
  for (const char* service : {"varnel_keeperd", "varnel_tallyd"}) {
    const std::string path = std::string(kGuardrail) + "/pending-restart-" + service + ".json";
    // The records are compared byte for byte, key order included. They are still there after a
    // successful run, which the next force-restart reports.
    EXPECT_EQ(lab_->ReadFile("comb2", path),
              std::string(R"({"service":")") + service + R"(","node_id":"comb2","lease_id":0})");
    EXPECT_EQ(Mode("comb2", path), 0600);
  }

  // sockstat failing on every probe: keeperd is restarted, never confirmed, and tallyd is left alone.
  lab_->AddFault("comb2", {{"argv", {"sockstat", "-4", "-l"}}, {"exit", 1}, {"stderr", "sockstat: broken\n"}});
  RunResult blind = Ctl("comb2", {"force-restart"});
  // Faults are cleared straight after the run, before any expectation, so that later steps see the
  // real command again.
  lab_->ClearFaults("comb2");
  EXPECT_EQ(blind.exit, 1);
  EXPECT_TRUE(Has(blind.err, "  15 of the 15 probes could not be answered at all: sockstat\n")) << blind.err;
  EXPECT_TRUE(Has(blind.err, "\nvarnelctl force-restart: stopped at varnel_keeperd.\n")) << blind.err;
  // The restart command succeeded here; only its confirmation was missing. The next scenario
  // expects this very phrase, which keeps the two kinds of stop apart.
  EXPECT_FALSE(Has(blind.err, "The restart command itself failed")) << blind.err;
  // This is the record left by the successful run above. It is reported but does not prevent the
  // restart.
  EXPECT_TRUE(Has(blind.err, "  a pending-restart record already exists for varnel_keeperd:\n")) << blind.err;
  EXPECT_EQ(Restarts("comb2"), (std::vector<std::string>{"varnel_keeperd", "varnel_tallyd", "varnel_keeperd"}));
  // keeperd did come back; only the probes were blind. Waiting for it also gives the next run a
  // working daemon to start from.
  EXPECT_TRUE(lab_->WaitPort("comb2", 17700, 30s, &err)) << err;

  // The restart command itself failing stops at keeperd as well.
  lab_->AddFault("comb2", {{"argv", {"service", "varnel_keeperd", "restart"}}, {"exit", 1}, {"stderr", "boom\n"}});
  RunResult failed = Ctl("comb2", {"force-restart"});
  lab_->ClearFaults("comb2");
  EXPECT_EQ(failed.exit, 1);
  EXPECT_TRUE(Has(failed.err, "\nvarnelctl force-restart: stopped at varnel_keeperd.\n")) << failed.err;
  // The message joins the command, its exit status and its stderr, here the injected "boom".
  EXPECT_TRUE(Has(failed.err, "  The restart command itself failed: service varnel_keeperd restart: exit status 1: "
                              "boom\n"))
      << failed.err;
  // A faulted command is still recorded, so the list goes from three to four, and its last entry
  // shows that tallyd was not reached.
  EXPECT_EQ(Restarts("comb2").size(), 4u);
  EXPECT_EQ(Restarts("comb2").back(), "varnel_keeperd");
}

}  // namespace
}  // namespace varnel::e2e
