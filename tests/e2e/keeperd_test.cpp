// keeperd as a process in simulated Combs, against the real tallyd, driven from Python gRPC.
#include <signal.h>

#include <fstream>
#include <regex>

#include "internal/apikey/apikey.h"
#include "internal/core/text.h"
#include "tests/e2e/keeperd_fixture.h"
#include "tests/e2e/pam_fixture.h"

namespace varnel::e2e {

namespace {

using namespace std::chrono_literals;

// The exit status of a daemon that is expected to end by itself, or -1 when it is still running
// after the wait (it is then stopped).
int WaitExit(Daemon& d, std::chrono::milliseconds limit = 30s) {
  // The deadline is computed once on the steady clock, so a wall-clock change neither shortens nor
  // stretches the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (d.Running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The status from this Stop is dropped on purpose: a daemon that had to be stopped must not
      // pass for one that ended by itself, so callers expecting 1 see -1 and fail.
      d.Stop();
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return d.Stop();
}

// The same plain strings are registered through AddKey and presented by the client, so each key
// here stands for one role throughout the test.
const std::string kViewer = std::string(apikey::kPrefix) + "viewer-viewer-viewer-viewer-viewer-viewer-vie";
const std::string kOperator = std::string(apikey::kPrefix) + "operator-operator-operator-operator-operator-o";
const std::string kAdmin = std::string(apikey::kPrefix) + "admin-admin-admin-admin-admin-admin-admin-adm";

// The whole method table for every caller: before the first key everything reaches its handler,
// afterwards each outcome is the check's exact refusal or the handler's answer.
TEST_F(KeeperdLabTest, RolesOnEveryMethodBeforeAndAfterTheFirstKey) {
  StartLab({"comb1"});
  Configure("comb1");
  auto tallyd = Start("comb1");
  ConfigureKeeperd("comb1");
  // tallyd has to be up by now: keeperd queries its status during start-up and exits with 1 when
  // that fails, as the next test shows.
  auto keeperd = StartKeeperd("comb1");

  // The whole parenthesised list is matched, so a new or reordered field in the start-up line
  // breaks this test. The empty values after vlan-uplink= and pam-service= show that unset options
  // are still printed.
  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d keeperd: build=\S+ .*listening on )" + lab_->Address("comb1") +
      R"(:17700 \(node-id=comb1, tallyd-socket=/var/run/varnel/tallyd\.sock, vlan-uplink=, hast-enabled=false, )"
      R"(jail-enabled=false, peer-keeperd-port=17700, tls=false, cloudflare-enabled=false, pam-service=\))");
  EXPECT_TRUE(std::regex_search(keeperd->Log(), line)) << keeperd->Log();
  EXPECT_NE(keeperd->Log().find("keeperd: WARNING: known_peer_addresses is not set."), std::string::npos);

  // Puts the subcommand and address in front of the caller's arguments. One run walks the whole
  // method table, hence the long limit of 300s.
  auto table = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"table", RPCAddr("comb1")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Client("comb1").Run(argv, 300s);
  };
  // This run must come before the first AddKey, because a stored key ends the open access it
  // checks.
  auto keyless = table({"keyless"});
  ASSERT_TRUE(keyless.ok()) << keyless.error << keyless.err;
  EXPECT_NE(keyless.out.find("summary 129 0"), std::string::npos) << keyless.out;

  AddKey("comb1", "key-v", kViewer, "viewer");
  AddKey("comb1", "key-o", kOperator, "operator");
  AddKey("comb1", "key-a", kAdmin, "admin");
  auto keyed = table({"keyed", kViewer, kOperator, kAdmin});
  ASSERT_TRUE(keyed.ok()) << keyed.error << keyed.err;
  // 516 is 4 x 129, four times the count of the keyless run above, so a change to the method table
  // has to be carried into both literals.
  EXPECT_NE(keyed.out.find("summary 516 0"), std::string::npos) << keyed.out;

  // Odd authorization values.
  const std::string invalid = "invalid API key (peer_api_key in keeperd.json does not match any configured key)";
  struct Case {
    std::string auth;
    std::string code;
    std::string details;
  };
  // Only the exact scheme "Bearer " is taken off. With a lower-case "bearer " the key is refused
  // as invalid although the key itself is good. "Bearer " with nothing after it counts as an
  // invalid key, while an entirely empty value counts as a missing one.
  const Case cases[] = {
      {"raw:" + kAdmin, "OK", ""},  // a bare key is accepted: the call reaches the handler
      {"raw:bearer " + kAdmin, "UNAUTHENTICATED", invalid},
      {"raw:Bearer ", "UNAUTHENTICATED", invalid},
      {"raw:", "UNAUTHENTICATED", "missing API key"},
  };
  for (const auto& c : cases) {
    json r = Call("comb1", c.auth, "ListVMs");
    EXPECT_EQ(r.value("code", ""), c.code) << c.auth;
    EXPECT_EQ(r.value("details", ""), c.details) << c.auth;
  }

  // tallyd stopped: Status still answers, every checked call fails with the connection error.
  EXPECT_EQ(tallyd->Stop(), 0);
  // Keys are stored by now and none is given here, so an OK also shows that Status is not behind
  // the key check.
  json st = Call("comb1", "-", "Status");
  EXPECT_EQ(st.value("code", ""), "OK");
  // The fallback is the opposite of the expected value, so a field absent from the answer fails
  // the test instead of passing by default. The same pattern is used for the other boolean checks.
  EXPECT_FALSE(st["response"].value("raft_reachable", true));
  EXPECT_FALSE(st["response"].value("raft_error", "").empty());
  EXPECT_EQ(st["response"].value("manager_node_id", ""), "comb1");
  json down = Call("comb1", kAdmin, "ListVMs");
  // A check that could not be carried out is INTERNAL, not UNAUTHENTICATED, so a caller can tell
  // an outage from a rejected key.
  EXPECT_EQ(down.value("code", ""), "INTERNAL");
  // rfind with position 0 is a starts-with test; the connection error after the prefix is left
  // open.
  EXPECT_EQ(down.value("details", "").rfind("checking API key: ", 0), 0u) << down.dump();

  EXPECT_EQ(keeperd->Stop(), 0);
  // The log is read after Stop has returned, when the shutdown line must already have been
  // written.
  EXPECT_NE(keeperd->Log().find("keeperd: shutting down"), std::string::npos) << keeperd->Log();
}

TEST_F(KeeperdLabTest, StatusWithTallydUpAndStartFailures) {
  StartLab({"comb1"});
  // tallyd never started: keeperd stops before it listens.
  ConfigureKeeperd("comb1");
  auto early = lab_->Spawn("comb1", {kKeeperd});
  // 1 is keeperd's own start-up failure; a process still waiting for tallyd would give -1 here.
  EXPECT_EQ(WaitExit(*early), 1);
  EXPECT_NE(early->Log().find("keeperd: querying tallyd status: "), std::string::npos) << early->Log();

  Configure("comb1");
  // tallyd runs from here on, so the wrong token case gets tallyd's Unauthenticated answer and not
  // a connection error.
  auto tallyd = Start("comb1");
  struct Case {
    const char* name;
    // Kept as text because the malformed case repeats a key, which a json object cannot hold and
    // dump() could not produce.
    std::string config;  // raw keeperd.json
    // Searched as a substring of the log. Entries ending in "\n" pin the end of the message; those
    // ending in ": " leave the detail that follows open.
    std::string line;
  };
  const std::string addr = RPCAddr("comb1");
  // Durations are in nanoseconds: 100000000000 is 100 s, printed as 1m40s, and falls short of
  // twice the 1m0s interval, which is 2m. 60000000000 is 1m0s, equal to the interval, and is
  // refused because the deadline must be strictly less. The case "pam without tls" also sets
  // tls_cert without tls_key, so it shows the PAM check running before the one for half a pair.
  const Case cases[] = {
      {"malformed", R"({"rpc_addr": "x", "rpc_addr": "y"})",
       "keeperd: reading /usr/local/etc/varnel/keeperd.json: "},
      {"pam without tls", json{{"rpc_addr", addr}, {"tallyd_token", "tok"}, {"pam_service", "varnel"}, {"tls_cert", "/c"}}.dump(),
       "keeperd: pam_service requires tls_cert/tls_key to also be set - a login password must not travel to this RPC "
       "over a plaintext channel"},
      {"half a pair", json{{"rpc_addr", addr}, {"tallyd_token", "tok"}, {"tls_key", "/k"}}.dump(),
       "keeperd: both tls_cert and tls_key must be set together"},
      {"missing pair", json{{"rpc_addr", addr}, {"tallyd_token", "tok"}, {"tls_cert", "/no/c"}, {"tls_key", "/no/k"}}.dump(),
       "keeperd: loading TLS cert/key: "},
      {"stale after", json{{"rpc_addr", addr}, {"tallyd_token", "tok"}, {"assumption_stale_after", 100000000000}}.dump(),
       "keeperd: assumption_stale_after (1m40s) must be at least 2x assumption_check_interval (1m0s)"},
      // Several faults at once: the first in start-up's order is the one reported.
      {"tunnel plan before cloudflare and pam",
       json{{"rpc_addr", addr}, {"tallyd_token", "tok"}, {"hast_enabled", true}, {"hast_tunnel_enabled", true},
            {"hast_tunnel_addresses", "comb1"}, {"cloudflare_token_file", "/cf"}, {"pam_service", "varnel"}}.dump(),
       "keeperd: parsing the HAST tunnel address plan: HAST tunnel plan entry \"comb1\" is not in nodeid=host:port "
       "form\n"},
      {"cloudflare before assumptions",
       json{{"rpc_addr", addr}, {"tallyd_token", "tok"}, {"cloudflare_token_file", "/cf"},
            {"assumption_stale_after", 100000000000}}.dump(),
       "keeperd: cloudflare_token_file requires cloudflare_zone_id, cloudflare_tunnel_id, and "
       "cloudflare_tunnel_credentials_file to also be set\n"},
      {"assumptions before pam",
       json{{"rpc_addr", addr}, {"tallyd_token", "tok"}, {"assumption_run_deadline", 60000000000},
            {"pam_service", "varnel"}}.dump(),
       "keeperd: assumption_run_deadline (1m0s) must be less than assumption_check_interval (1m0s)\n"},
      {"wrong token", json{{"rpc_addr", addr}, {"tallyd_token", "nope"}}.dump(),
       "keeperd: querying tallyd status: rpc error: code = Unauthenticated desc = invalid internal token"},
      {"peer CA without certificates",
       json{{"rpc_addr", addr}, {"tallyd_token", "tok"}, {"peer_tls_ca", "/usr/local/etc/varnel/empty-ca.pem"}}.dump(),
       "keeperd: no valid certificates found in /usr/local/etc/varnel/empty-ca.pem\n"},
      {"peer CA missing",
       json{{"rpc_addr", addr}, {"tallyd_token", "tok"}, {"peer_tls_ca", "/usr/local/etc/varnel/no-ca.pem"}}.dump(),
       "keeperd: reading peer CA file /usr/local/etc/varnel/no-ca.pem: "},
  };
  // This file exists but holds no certificate, which separates the "no valid certificates" error
  // from the read error for no-ca.pem, a file the test does not create.
  ASSERT_TRUE(lab_->WriteFile("comb1", "/usr/local/etc/varnel/empty-ca.pem", "no certificate here\n", "0644"));
  for (const auto& c : cases) {
    // Each case overwrites the same configuration file, so the cases must run one after another,
    // each process ending before the next file is written.
    ASSERT_TRUE(lab_->WriteFile("comb1", kKeeperdConfig, c.config, "0600"));
    auto d = lab_->Spawn("comb1", {kKeeperd});
    EXPECT_EQ(WaitExit(*d), 1) << c.name;
    EXPECT_NE(d->Log().find(c.line), std::string::npos) << c.name << ": " << d->Log();
    // Exit status 1 alone would also fit a failure after the socket was opened; this shows that
    // the fault was found before listening.
    EXPECT_EQ(d->Log().find("listening on"), std::string::npos) << c.name;
  }

  // Replaces the last faulty configuration. Any value for known_peer_addresses silences the
  // warning that the first test expects; start-up succeeds though no Comb called "a" exists in
  // this lab.
  ConfigureKeeperd("comb1", {{"known_peer_addresses", "a:1"}});
  auto keeperd = StartKeeperd("comb1");
  EXPECT_EQ(keeperd->Log().find("known_peer_addresses is not set"), std::string::npos);
  json st = Call("comb1", "-", "Status");
  ASSERT_EQ(st.value("code", ""), "OK") << st.dump();
  const json& r = st["response"];
  EXPECT_TRUE(r.value("raft_reachable", false)) << r.dump();
  // With one Comb in the colony there is no other candidate, so comb1 must be leader and the sole
  // known node.
  EXPECT_TRUE(r.value("raft_is_leader", false));
  EXPECT_EQ(r.value("raft_node_id", ""), "comb1");
  EXPECT_EQ(r.value("raft_state", ""), "Leader");
  EXPECT_EQ(r["known_node_ids"], json::array({"comb1"}));
  EXPECT_FALSE(r.value("raft_colony_id", "").empty());
  EXPECT_FALSE(r.value("pam_configured", true));
  json login = Call("comb1", "-", "AuthenticatePassword", {{"username", "a"}, {"password", "b"}});
  // A missing PAM set-up is reported in the response's error field, the same place where the other
  // calls in this file report refused input.
  EXPECT_EQ(login["response"].value("error", ""), "this node has no PAM login configured");
}

TEST_F(KeeperdLabTest, ConfigurationCallsKeepHistoryAndRestartTheFrontEndLater) {
  StartLab({"comb1"});
  Configure("comb1");
  auto tallyd = Start("comb1");
  ConfigureKeeperd("comb1");
  auto keeperd = StartKeeperd("comb1");

  // An update replaces the editable set; the stored node id, address and token stay.
  json up = Call("comb1", "-", "UpdateNodeConfig",
                 {{"uplink", "vtnet0"}, {"reconcile_interval", "45s"}, {"change_rationale", "lab"}});
  // No key has been added in this test, so the "-" caller is admitted to configuration calls.
  ASSERT_EQ(up.value("code", ""), "OK") << up.dump();
  EXPECT_EQ(up["response"].value("error", ""), "");
  json got = Call("comb1", "-", "GetNodeConfig");
  const json& g = got["response"];
  EXPECT_EQ(g.value("uplink", ""), "vtnet0");
  EXPECT_EQ(g.value("reconcile_interval", ""), "45s");
  EXPECT_EQ(g.value("rpc_addr", ""), RPCAddr("comb1"));
  // The answer tells whether a token is stored through a flag; the update above did not send one,
  // so true means the old token survived.
  EXPECT_TRUE(g.value("tallyd_token_set", false));
  ASSERT_FALSE(g["config_changes"].empty()) << g.dump();
  EXPECT_EQ(g["config_changes"][0].value("rationale", ""), "lab");
  EXPECT_FALSE(g["available_interfaces"].empty());

  // The blanks around the address are deliberate. The file check below includes the quotes, so it
  // passes only if they were trimmed before storing.
  json bind = Call("comb1", "-", "UpdateKeeperdBindAddress", {{"rpc_addr", " 0.0.0.0:17700 "}});
  EXPECT_TRUE(bind["response"].value("restart_required", false)) << bind.dump();
  EXPECT_NE(lab_->ReadFile("comb1", kKeeperdConfig).find("\"0.0.0.0:17700\""), std::string::npos);
  // This call still goes to the address keeperd was started on: the bind address just stored takes
  // effect after a restart, as restart_required says.
  json port = Call("comb1", "-", "UpdateKeeperdBindAddress", {{"rpc_addr", "127.0.0.1:0"}});
  EXPECT_EQ(port["response"].value("error", ""), "rpc_addr has invalid port \"0\"");

  json fe = Call("comb1", "-", "UpdateFrontendConfig", {{"manager_addr", "127.0.0.1:17700"}});
  EXPECT_TRUE(fe["response"].value("scheduled", false)) << fe.dump();
  bool restarted = false;
  // The call answers "scheduled" before the restart is run, so the recorded service commands are
  // read again on each pass until the exact argv turns up or the patience runs out.
  for (Patience p; p.More() && !restarted;) {
    for (const auto& c : lab_->Commands("comb1", "service")) {
      restarted = restarted || c.argv == std::vector<std::string>{"service", "varnel_frontend", "restart"};
    }
    if (!restarted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(restarted);
}

TEST_F(KeeperdLabTest, HostStatsFromTheSimulatedToolsAndWithThemFailing) {
  StartLab({"comb1"});
  Configure("comb1");
  auto tallyd = Start("comb1");
  ConfigureKeeperd("comb1");
  auto keeperd = StartKeeperd("comb1");

  json ok = Call("comb1", "-", "HostStats");
  ASSERT_EQ(ok.value("code", ""), "OK") << ok.dump();
  const json& r = ok["response"];
  EXPECT_EQ(r.value("node_id", ""), "comb1");
  EXPECT_EQ(r["cpu"].value("cores", 0), 4);
  // 8 GiB (8 x 1073741824), compared as a string because protobuf's JSON mapping writes 64-bit
  // integers as strings.
  EXPECT_EQ(r["mem"].value("total_bytes", ""), "8589934592");
  // The healthy baseline: the error list must be empty here for the three entries expected after
  // the faults to mean anything.
  EXPECT_EQ(r["errors"], json::array()) << r.dump();
  ASSERT_EQ(r["disks"].size(), 1u) << r.dump();
  EXPECT_EQ(r["disks"][0].value("name", ""), "ada0");
  EXPECT_TRUE(r["disks"][0].value("healthy", false));
  EXPECT_FALSE(r["net"].empty()) << r.dump();
  EXPECT_FALSE(r.value("bhyve_configured", true));  // keeperd.json sets no bhyve_bootrom

  // The package inventory from the simulated uname and pkg; what the Comb cannot show (its catalogue
  // file, an update listing) is an unknown, never a claim.
  json pk = Call("comb1", "-", "HostPackages");
  ASSERT_EQ(pk.value("code", ""), "OK") << pk.dump();
  const json& p = pk["response"];
  EXPECT_EQ(p.value("node_id", ""), "comb1");
  // The expected release comes from running uname in the same Comb, not from a literal; TrimSpace
  // removes the newline the tool prints.
  EXPECT_EQ(p["base"].value("kernel_release", ""), core::TrimSpace(lab_->Exec("comb1", {"uname", "-r"}).out)) << p.dump();
  EXPECT_TRUE(p["base"].value("observed", false));
  // Incomplete knowledge is not a failure: the headline is "unknown" and the list of unknowns is
  // filled while error stays empty.
  EXPECT_EQ(p.value("headline", ""), "unknown");
  EXPECT_FALSE(p["unknown"].empty());
  EXPECT_EQ(p.value("error", ""), "");

  // Fault rules answer in the tools' place; the status file makes the disk's SMART answer unreadable.
  lab_->AddFault("comb1", {{"argv", {"sysctl", "-n", "hw.ncpu"}}, {"stderr", "sysctl: unknown oid\n"}, {"exit", 1}});
  // A prefix match catches zpool with whatever arguments keeperd adds, here "list -Hp -o ...".
  lab_->AddFault("comb1", {{"argv", {"zpool"}}, {"match", "prefix"}, {"exit", 127}});
  lab_->AddFault("comb1", {{"argv", {"pfctl", "-s", "info"}}, {"stderr", "pfctl: /dev/pf: Permission denied\n"}, {"exit", 1}});
  ASSERT_TRUE(lab_->WriteFile("comb1", "/var/varnel-sim/smart/ada0.status", "FAILED\n", "0644"));
  json bad = Call("comb1", "-", "HostStats");
  // Failing tools do not fail the call: it still answers OK, and each fault is reported inside the
  // response.
  ASSERT_EQ(bad.value("code", ""), "OK") << bad.dump();
  const json& b = bad["response"];
  // The fallback is -1, so 0 has to come from the response itself.
  EXPECT_EQ(b["cpu"].value("cores", -1), 0);
  EXPECT_EQ(b["mem"].value("total_bytes", ""), "8589934592");
  // The whole array is compared, so order and wording count. The tools' stderr texts are not part
  // of the entries, and the unreadable disk is missing from them because it is reported on the
  // disk's own entry below.
  EXPECT_EQ(b["errors"], json::array({"cpu: sysctl -n hw.ncpu: exit status 1",
                                      "zfs: zpool list -Hp -o name,size,alloc,free,capacity,health: exit status 127",
                                      "pf: pfctl -s info: exit status 1"}))
      << b.dump();
  EXPECT_TRUE(b.contains("pf"));
  ASSERT_EQ(b["disks"].size(), 1u) << b.dump();
  EXPECT_FALSE(b["disks"][0].value("healthy", true));
  EXPECT_EQ(b["disks"][0].value("error", ""), "unreadable SMART Status value \"FAILED\"");
}

}  // namespace
}  // namespace varnel::e2e

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

TEST_F(KeeperdLabTest, TLSWithReloadedPairAndPAMLoginWithLockout) {
  // Checked before the lab is started, as GTEST_SKIP returns from the test at once.
  if (auto missing = PamWrapperMissing(); !missing.empty()) GTEST_SKIP() << missing;
  StartLab({"comb1"});
  Configure("comb1");
  auto tallyd = Start("comb1");

  const std::string tls = "/usr/local/etc/varnel/tls";
  // The pair must be in place before keeperd starts, since a pair that cannot be loaded ends
  // start-up. The name given here is what the subject query further down looks for after the swap.
  WritePair(*lab_, "comb1", "comb1-first", tls);
  std::string err;
  // The last field of alice's record repeats the service name, which must agree with pam_service
  // in the configuration below.
  auto pam = InstallPamMatrix(*lab_, "comb1", "varnel-test", "alice:right-password:varnel-test\n", &err);
  ASSERT_FALSE(pam.empty()) << err;
  ConfigureKeeperd("comb1", {{"tls_cert", tls + "/serving.pem"}, {"tls_key", tls + "/serving.key"},
                             {"pam_service", "varnel-test"}});
  auto keeperd = StartKeeperd("comb1", pam, {.own_tmp = true});
  EXPECT_NE(keeperd->Log().find("tls=true"), std::string::npos) << keeperd->Log();
  EXPECT_NE(keeperd->Log().find("pam-service=varnel-test)"), std::string::npos);

  const std::string ca = lab_->HostPath("comb1", tls + "/serving.pem");
  // The client trusts the serving certificate itself as its CA. A copy is used because the second
  // WritePair replaces the original path.
  const std::string ca_copy = gen_.path() + "/first.pem";
  ASSERT_EQ(std::system(("cp " + ca + " " + ca_copy).c_str()), 0);
  json st = Call("comb1", "-", "Status", {}, ca_copy);
  ASSERT_EQ(st.value("code", ""), "OK") << st.dump();
  EXPECT_TRUE(st["response"].value("pam_configured", false));

  // Five wrong passwords answer without a text; then even the right one meets the lock.
  for (int i = 0; i < 5; ++i) {
    json r = Call("comb1", "-", "AuthenticatePassword", {{"username", "alice"}, {"password", "wrong"}}, ca_copy);
    EXPECT_EQ(r.value("code", ""), "OK") << r.dump();
    EXPECT_FALSE(r["response"].value("ok", true)) << i;
    // The fallback "x" makes a missing error field fail; an empty text has to be really present.
    EXPECT_EQ(r["response"].value("error", "x"), "") << i;
  }
  json locked = Call("comb1", "-", "AuthenticatePassword", {{"username", "alice"}, {"password", "right-password"}},
                     ca_copy);
  EXPECT_FALSE(locked["response"].value("ok", true));
  // Accepts 15m0s and 14m50s to 14m59s, which leaves about ten seconds between the lock being set
  // and this answer: 14m57s passes, 14m49s does not.
  const std::regex lock_text(
      R"(account temporarily locked after repeated failed attempts; try again in (15m0s|14m5\ds))");
  EXPECT_TRUE(std::regex_match(locked["response"].value("error", ""), lock_text)) << locked.dump();
  // bob gets the plain refusal from the same client right after alice was locked, so the lock
  // belongs to the user name. He is not in the PAM records, yet his answer looks just like a wrong
  // password.
  json other = Call("comb1", "-", "AuthenticatePassword", {{"username", "bob"}, {"password", "x"}}, ca_copy);
  EXPECT_FALSE(other["response"].value("ok", true));
  EXPECT_EQ(other["response"].value("error", "x"), "");

  // TLS below 1.2 is refused; 1.2 is served.
  const std::string target = RPCAddr("comb1");
  // SECLEVEL=0 lets the openssl client itself offer TLS 1.1; without it the client's own policy
  // could stop the handshake and the test would prove nothing about keeperd. Input from /dev/null
  // ends the session after the handshake.
  auto tls11 = lab_->Shell("comb1", "openssl s_client -connect " + target +
                                        " -alpn h2 -tls1_1 -cipher DEFAULT@SECLEVEL=0 </dev/null >/dev/null 2>&1");
  EXPECT_NE(tls11.exit, 0);
  // The counterpart with the same target and ALPN: its success shows that the failure above comes
  // from the protocol version and not from the connection.
  auto tls12 = lab_->Shell("comb1", "openssl s_client -connect " + target + " -alpn h2 -tls1_2 </dev/null >/dev/null 2>&1");
  EXPECT_EQ(tls12.exit, 0);

  // A pair replaced on disk is served to new handshakes without a restart.
  WritePair(*lab_, "comb1", "comb1-second", tls);
  const std::string subject = "openssl s_client -connect " + target +
                              " -alpn h2 </dev/null 2>/dev/null | openssl x509 -noout -subject";
  bool renewed = false;
  for (Patience p; p.More() && !renewed;) {
    // Every pass opens a new connection and reads the subject of the certificate served on it,
    // since the swap is picked up some time after the files change.
    renewed = lab_->Shell("comb1", subject).out.find("comb1-second") != std::string::npos;
    if (!renewed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(renewed) << lab_->Shell("comb1", subject).out;
  // Together with the new subject this shows that the process started with the first pair is the
  // one now serving the second.
  EXPECT_TRUE(keeperd->Running());
  EXPECT_EQ(keeperd->Stop(), 0);
}

}  // namespace
}  // namespace varnel::e2e
