// Guarded tallyd restarts across three Combs: real tallyd run as the rc.d service varnel_tallyd,
// real keeperd with peer TLS and the Colony's restart-guardrail token, driven from Python gRPC.
// A confirmed restart starts the Colony's 600 s cooldown, so each case has a lab of its own.
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "guardrail-token-0123456789abcdef";
constexpr char kTokenFile[] = "/usr/local/etc/varnel/restart-guardrail-token";
constexpr char kTLSDir[] = "/usr/local/etc/varnel/tls";
constexpr char kColonyCA[] = "/usr/local/etc/varnel/test-ca.pem";
constexpr char kGuardrailDir[] = "/var/db/varnel/guardrail";
constexpr char kPending[] = "/var/db/varnel/guardrail/pending-restart-varnel_tallyd.json";
constexpr char kTokenRefusal[] = "invalid or missing restart-guardrail token";

class KeeperdRestartTest : public KeeperdLabTest {
 protected:
  // comb1 leads a three-voter Colony; each Comb runs tallyd as varnel_tallyd and a keeperd that
  // serves TLS under the test CA.
  void StartColony() {
    StartLab(combs_);
    MakeCertificates();
    for (const auto& c : combs_) {
      ASSERT_TRUE(lab_->WriteFile(c, kTokenFile, std::string(kToken) + "\n", "0600"));
      if (c == "comb1") {
        Configure(c);
      } else {
        Configure(c, {{"await_join", true}});
      }
      lab_->DefineService(c, {.name = "varnel_tallyd", .command = kTallyd, .output = "/var/log/tallyd.log"});
      auto started = lab_->Shell(c, "sysrc varnel_tallyd_enable=YES >/dev/null && service varnel_tallyd start");
      ASSERT_TRUE(started.ok()) << started.error << started.out << started.err;
      std::string err;
      ASSERT_TRUE(lab_->WaitSocket(c, kSocket, 30s, &err)) << err << lab_->ReadFile(c, "/var/log/tallyd.log");
      if (c == "comb1") Await("comb1", [](const json& s) { return s.value("is_leader", false); });
    }
    for (const char* c : {"comb2", "comb3"}) {
      json added = Tallyd("comb1", "AddVoter", {{"id", c}, {"address", Bind(c)}});
      ASSERT_EQ(added.value("code", ""), "OK") << added.dump();
    }
    for (const auto& c : combs_) {
      Await(c, [](const json& s) { return s.value("leader_id", "") == "comb1" && s["servers"].size() == 3; });
      ConfigureKeeperd(c, {{"tls_cert", std::string(kTLSDir) + "/serving.pem"},
                           {"tls_key", std::string(kTLSDir) + "/serving.key"},
                           {"peer_tls_ca", kColonyCA}});
      keeperds_.push_back(StartKeeperd(c));
    }
  }

  // A CA and a serving pair per Comb naming both its host name and its address: peers and the
  // restarted tallyd dial the address, clients verify the name.
  void MakeCertificates() {
    pki_ = gen_.path() + "/pki";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
    std::string cmd = "set -e; mkdir -p " + pki_ + "; cd " + pki_ + "; openssl req -x509" + ec +
                      "-subj /CN=colony -keyout ca.key -out ca.pem 2>/dev/null; ";
    for (const auto& n : combs_) {
      const std::string dir = lab_->HostPath(n, kTLSDir);
      cmd += "echo subjectAltName=DNS:" + n + ",IP:" + lab_->Address(n) + " > " + n + ".ext; openssl req" + ec +
             "-subj /CN=" + n + " -keyout " + n + ".key -out " + n + ".csr 2>/dev/null; openssl x509 -req -in " + n +
             ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + n + ".ext -out " + n +
             ".pem 2>/dev/null; mkdir -p " + dir + "; cp " + n + ".pem " + dir + "/serving.pem; cp " + n + ".key " +
             dir + "/serving.key; cp ca.pem " + lab_->HostPath(n, kColonyCA) + "; ";
    }
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  json Guarded(const std::string& comb, const std::string& method, const json& req) {
    return C(comb, kToken, method, req);
  }

  // The restart lease the Comb's replica holds for tallyd (null when none).
  json Lease(const std::string& comb) {
    json r = Tallyd(comb, "GetRestartLeaseStateLocal", {{"service", "varnel_tallyd"}});
    return r["response"].contains("lease") ? r["response"]["lease"] : json();
  }
  bool AwaitNoLease(const std::vector<std::string>& combs) {
    for (Patience p; p.More();) {
      bool free = true;
      for (const auto& c : combs) free = free && Lease(c).is_null();
      if (free) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Bind-mounts the directory read-only over itself inside the Comb (or takes that mount away).
  bool ReadOnly(const std::string& comb, const std::string& dir, bool on) {
    const std::string py =
        "import ctypes,os,sys\n"
        "libc=ctypes.CDLL(None,use_errno=True)\n"
        "d=sys.argv[1].encode()\n"
        "if sys.argv[2]=='on':\n"
        "  os.makedirs(d,0o700,exist_ok=True)\n"
        "  ok=libc.mount(d,d,None,4096,None)==0 and libc.mount(None,d,None,4096|32|1,None)==0\n"  // BIND, REMOUNT, RDONLY
        "else:\n"
        "  ok=libc.umount2(d,0)==0\n"
        "if not ok: sys.exit(os.strerror(ctypes.get_errno()))\n";
    auto r = lab_->Exec(comb, {Python(), "-c", py, dir, on ? "on" : "off"});
    EXPECT_TRUE(r.ok()) << r.error << r.out << r.err;
    return r.ok();
  }
  // A directory where tallyd's pending record goes: the record's rename onto it fails.
  bool BlockRecord(const std::string& comb, bool on) {
    const std::string blocker = std::string(kPending) + "/in-the-way";
    auto r = on ? lab_->Exec(comb, {"mkdir", "-p", blocker}) : lab_->Exec(comb, {"rm", "-r", kPending});
    EXPECT_TRUE(r.ok()) << r.error << r.out << r.err;
    return r.ok();
  }
  std::vector<std::string> ServiceCalls(const std::string& comb, const std::string& verb) {
    std::vector<std::string> out;
    for (const auto& r : lab_->Commands(comb, "service")) {
      if (r.argv.size() == 3 && r.argv[2] == verb) out.push_back(r.argv[1]);
    }
    return out;
  }
  std::string Logs() {
    std::string out;
    for (size_t i = 0; i < keeperds_.size(); ++i) out += "--- keeperd " + combs_[i] + "\n" + keeperds_[i]->Log();
    for (const auto& c : combs_) out += "--- tallyd " + c + "\n" + lab_->ReadFile(c, "/var/log/tallyd.log");
    return out;
  }

  std::vector<std::string> combs_ = {"comb1", "comb2", "comb3"};
  std::vector<std::unique_ptr<Daemon>> keeperds_;
};

TEST_F(KeeperdRestartTest, OperatorRestartTakesTheLeaseAndTheNewTallydConfirmsIt) {
  StartColony();
  ASSERT_FALSE(HasFatalFailure());

  // The token: only the exact bytes, with or without "Bearer ", are let in.
  const std::string token(kToken);
  std::string off_by_one = token;
  off_by_one.back() = 'g';
  for (const std::string& wrong : {std::string("-"), token.substr(0, token.size() - 1), token + "0", off_by_one}) {
    json denied = C("comb2", wrong, "ExecuteNodeRestartPlan", {{"node_id", "comb1"}});
    EXPECT_EQ(denied.value("code", ""), "PERMISSION_DENIED") << wrong << denied.dump();
    EXPECT_EQ(denied.value("details", ""), kTokenRefusal);
  }
  json raw = C("comb2", "raw:" + token, "StepAsideForRestart", {{"target_node_id", "comb3"}});
  ASSERT_EQ(raw.value("code", ""), "OK") << raw.dump();
  EXPECT_EQ(raw["response"]["detail"], "the step-aside was refused because it was addressed to the wrong Comb");
  EXPECT_TRUE(ServiceCalls("comb1", "restart").empty());

  // The services as rc.d sees them.
  json listed = C("comb3", "-", "ListNodeServices");
  ASSERT_EQ(listed["response"]["services"].size(), 4u) << listed.dump();
  EXPECT_EQ(listed["response"]["services"][0]["name"], "varnel_tallyd");
  EXPECT_EQ(listed["response"]["services"][0]["status"], "running");
  EXPECT_EQ(listed["response"]["services"][0]["enabled"], true);
  EXPECT_EQ(listed["response"]["services"][1]["restartable"], false);

  // With the record directory read-only the restart is refused: no lease is taken, rc.d is not
  // asked, and nothing starts the cooldown, so the same request succeeds once it is writable.
  ASSERT_TRUE(ReadOnly("comb3", kGuardrailDir, true));
  json refused = C("comb3", "-", "RestartNodeService", {{"name", "varnel_tallyd"}});
  EXPECT_TRUE(std::regex_match(refused["response"].value("error", ""),
                               std::regex("refusing to restart varnel_tallyd: the pending-restart record could not be "
                                          "written, so the restart could never be confirmed \\(no restart lease was "
                                          "taken\\): .*: read-only file system")))
      << refused.dump();
  EXPECT_EQ(refused["response"].value("scheduled", false), false);
  EXPECT_TRUE(Lease("comb1").is_null());
  EXPECT_TRUE(Lease("comb3").is_null());
  EXPECT_TRUE(ServiceCalls("comb3", "restart").empty());
  EXPECT_EQ(lab_->ReadFile("comb3", kPending), "");
  ASSERT_TRUE(ReadOnly("comb3", kGuardrailDir, false));

  // The record's own name taken: the directory passes the write check and the record fails after
  // the lease is granted. Nothing restarts and the lease goes back through the leader with no
  // completion recorded, so no cooldown keeps the next request (below) from being granted at once.
  ASSERT_TRUE(BlockRecord("comb3", true));
  json lost = C("comb3", "-", "RestartNodeService", {{"name", "varnel_tallyd"}});
  EXPECT_TRUE(std::regex_match(lost["response"].value("error", ""),
                               std::regex("refusing to restart varnel_tallyd: saving the pending-restart record: "
                                          "restartconfirm: finalizing write: .*; lease [1-9][0-9]* for varnel_tallyd "
                                          "on comb3 was given back unused, so no restart lease is held and no cooldown "
                                          "starts")))
      << lost.dump() << Logs();
  EXPECT_EQ(lost["response"].value("scheduled", false), false);
  EXPECT_TRUE(AwaitNoLease(combs_)) << Logs();
  EXPECT_FALSE(Tallyd("comb1", "GetRestartLeaseStateLocal", {{"service", "varnel_tallyd"}})["response"].contains("record"));
  EXPECT_TRUE(ServiceCalls("comb3", "restart").empty());
  ASSERT_TRUE(BlockRecord("comb3", false));

  // A follower's tallyd: the lease from the leader, the record, then rc.d.
  json restarted = C("comb3", "-", "RestartNodeService", {{"name", "varnel_tallyd"}});
  ASSERT_EQ(restarted["response"].value("error", ""), "") << restarted.dump() << Logs();
  EXPECT_EQ(restarted["response"]["scheduled"], true);
  const std::string record = lab_->ReadFile("comb3", kPending);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(record, m, std::regex(R"(\{"service":"varnel_tallyd","node_id":"comb3","lease_id":([1-9][0-9]*)\})")))
      << record;
  EXPECT_EQ(Mode("comb3", kPending) & 0777, 0600u);
  EXPECT_EQ(Mode("comb3", "/var/db/varnel/guardrail") & 0777, 0700u);
  json held = Lease("comb1");
  ASSERT_FALSE(held.is_null());
  EXPECT_EQ(held.value("lease_id", ""), m[1].str());
  EXPECT_EQ(held.value("holder_node_id", ""), "comb3");

  // The new tallyd confirms on its predecessor's behalf: the record goes, the lease is free.
  for (Patience p; p.More() && !lab_->ReadFile("comb3", kPending).empty();) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lab_->ReadFile("comb3", kPending), "") << Logs();
  EXPECT_TRUE(AwaitNoLease(combs_)) << Logs();
  EXPECT_EQ(ServiceCalls("comb3", "restart"), std::vector<std::string>{"varnel_tallyd"});

  // A second restart inside the cooldown: the state machine's refusal, nothing run.
  json again = C("comb2", "-", "RestartNodeService", {{"name", "varnel_tallyd"}});
  EXPECT_TRUE(std::regex_match(again["response"].value("error", ""),
                               std::regex("AcquireRestartLease: \"varnel_tallyd\" was restarted by voter \"comb3\" "
                                          "[0-9]+s ago, inside the 600s cooldown - refusing to grant a concurrent "
                                          "restart lease")))
      << again.dump();
  EXPECT_EQ(again["response"]["scheduled"], false);
  EXPECT_EQ(lab_->ReadFile("comb2", kPending), "");
  EXPECT_TRUE(ServiceCalls("comb2", "restart").empty());

  // keeperd's own pending record (a forced restart's, lease 0): a keeperd without the token lets no
  // guarded call in and leaves the record; with it, the record is confirmed when it starts again.
  const std::string own = "/var/db/varnel/guardrail/pending-restart-varnel_keeperd.json";
  EXPECT_EQ(keeperds_[1]->Stop(), 0);
  ASSERT_TRUE(lab_->WriteFile("comb2", own, R"({"service":"varnel_keeperd","node_id":"comb2","lease_id":0})", "0600"));
  ASSERT_TRUE(lab_->Exec("comb2", {"rm", kTokenFile}).ok());
  keeperds_[1] = StartKeeperd("comb2");
  json tokenless = Guarded("comb2", "StepAsideForRestart", json::object());
  EXPECT_EQ(tokenless.value("code", ""), "PERMISSION_DENIED") << tokenless.dump();
  EXPECT_EQ(tokenless.value("details", ""), kTokenRefusal);
  const std::string not_retrying = "keeperd: cannot confirm restart-guardrail completion for varnel_keeperd";
  for (Patience p; p.More() && keeperds_[1]->Log().find(not_retrying) == std::string::npos;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(keeperds_[1]->Log().find(not_retrying), std::string::npos) << keeperds_[1]->Log();
  EXPECT_NE(lab_->ReadFile("comb2", own), "");
  EXPECT_EQ(keeperds_[1]->Stop(), 0);
  ASSERT_TRUE(lab_->WriteFile("comb2", kTokenFile, std::string(kToken) + "\n", "0600"));
  keeperds_[1] = StartKeeperd("comb2");
  for (Patience p; p.More() && !lab_->ReadFile("comb2", own).empty();) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lab_->ReadFile("comb2", own), "") << keeperds_[1]->Log();
  json completed = Tallyd("comb1", "GetRestartLeaseStateLocal", {{"service", "varnel_keeperd"}});
  EXPECT_EQ(completed["response"]["record"].value("node_id", ""), "comb2") << completed.dump();
}

TEST_F(KeeperdRestartTest, LeaderPlanSentToAFollowerStepsAsideRestartsAndConfirms) {
  StartColony();
  ASSERT_FALSE(HasFatalFailure());

  // A plan on comb3 whose pending record fails after the grant restarts nothing and gives the
  // lease back: no lease and no completion stand in the way of the plan after it.
  ASSERT_TRUE(BlockRecord("comb3", true));
  json lost = Guarded("comb2", "ExecuteNodeRestartPlan", {{"node_id", "comb3"}});
  const json& l = lost["response"]["result"];
  EXPECT_EQ(l.value("outcome", ""), "blocked") << lost.dump() << Logs();
  EXPECT_EQ(l.value("detail", "").rfind("the pending-restart record could not be written, so a restart could not be "
                                        "safely confirmed afterwards: restartplan: finalizing write: ",
                                        0),
            0u)
      << lost.dump();
  ASSERT_FALSE(l["evidence"].empty()) << lost.dump();
  EXPECT_EQ(l["evidence"].back(), "lease " + l.value("lease_id", "") +
                                      " for varnel_tallyd on comb3 was given back unused: nothing was restarted, so no "
                                      "cooldown starts")
      << lost.dump();
  EXPECT_TRUE(ServiceCalls("comb3", "restart").empty());
  EXPECT_TRUE(AwaitNoLease(combs_)) << Logs();
  EXPECT_FALSE(Tallyd("comb1", "GetRestartLeaseStateLocal", {{"service", "varnel_tallyd"}})["response"].contains("record"));
  ASSERT_TRUE(BlockRecord("comb3", false));

  json plan = Guarded("comb2", "ExecuteNodeRestartPlan", {{"node_id", "comb1"}});
  ASSERT_EQ(plan.value("code", ""), "OK") << plan.dump();
  const json& r = plan["response"]["result"];
  EXPECT_EQ(plan["response"].value("error", ""), "") << plan.dump();
  EXPECT_EQ(r.value("outcome", ""), "confirmed") << plan.dump() << Logs();
  EXPECT_EQ(r.value("detail", ""), "the restarted process reported itself back healthy and the restart lease was released");
  EXPECT_EQ(r["step_aside"]["transferred"], true) << plan.dump();
  EXPECT_EQ(r["step_aside"]["was_leader"], true);
  ASSERT_FALSE(r["evidence"].empty());
  EXPECT_EQ(r["evidence"][0], "step-aside: " + r["step_aside"].value("detail", "")) << plan.dump();
  EXPECT_NE(r.value("lease_id", "0"), "0");
  // The plan ran where the restart happened: only comb1's tallyd was restarted, and the lease is free.
  EXPECT_EQ(ServiceCalls("comb1", "restart"), std::vector<std::string>{"varnel_tallyd"});
  EXPECT_TRUE(ServiceCalls("comb2", "restart").empty());
  EXPECT_TRUE(AwaitNoLease(combs_)) << Logs();
  EXPECT_NE(lab_->ReadFile("comb1", "/var/db/varnel/restart-plan/coordinator/restart-result-comb1-varnel_tallyd.json")
                .find("\"outcome\":\"confirmed\""),
            std::string::npos);
}

TEST_F(KeeperdRestartTest, QuorumLosingPlanIsBlockedUntilForced) {
  StartColony();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(lab_->Exec("comb3", {"service", "varnel_tallyd", "stop"}).ok());

  json blocked = Guarded("comb1", "ExecuteNodeRestartPlan", {{"node_id", "comb2"}});
  ASSERT_EQ(blocked.value("code", ""), "OK") << blocked.dump();
  const json& b = blocked["response"]["result"];
  EXPECT_EQ(b.value("outcome", ""), "blocked") << blocked.dump() << Logs();
  EXPECT_EQ(b.value("detail", ""), "the quorum-safety guardrail did not allow this restart (block)");
  ASSERT_FALSE(b["evidence"].empty());
  const std::string last = b["evidence"].back();
  const std::string tail =
      "[3 voter(s) configured, quorum is 2, 1 of the remaining 2 voter(s) confirmed reachable right now]";
  EXPECT_EQ(last.substr(last.size() - std::min(last.size(), tail.size())), tail) << blocked.dump();
  EXPECT_TRUE(ServiceCalls("comb2", "restart").empty());
  EXPECT_TRUE(Lease("comb1").is_null());

  json forced = Guarded("comb1", "ExecuteNodeRestartPlan", {{"node_id", "comb2"}, {"force", true}});
  const json& f = forced["response"]["result"];
  EXPECT_EQ(f.value("outcome", ""), "confirmed") << forced.dump() << Logs();
  bool acknowledged = false;
  for (const auto& line : f["evidence"]) {
    acknowledged = acknowledged ||
                   line.get<std::string>().rfind(
                       "caveat: tallyd-quorum-safety: operator acknowledged this and restarted anyway: ", 0) == 0;
  }
  EXPECT_TRUE(acknowledged) << forced.dump();
  EXPECT_EQ(ServiceCalls("comb2", "restart"), std::vector<std::string>{"varnel_tallyd"});
  EXPECT_TRUE(AwaitNoLease({"comb1", "comb2"})) << Logs();
}

}  // namespace
}  // namespace varnel::e2e
