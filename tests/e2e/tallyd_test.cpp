// tallyd as a process in simulated Combs: first start, resume, a three-Comb Colony, the token and
// the leader hint as an independent Python client sees them, shutdown, stale sockets and bad input.
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grpcpp/grpcpp.h>

#include "api/internalpb/python_peer.h"
#include "api/internalpb/tallyd.pb.h"
#include "internal/internalrpc/raft_internal.h"
#include "internal/raft/token.h"
#include "tests/e2e/tallyd_fixture.h"

namespace varnel::e2e {
namespace {

using nlohmann::json;
namespace pb = varnel::internal::v1;

// A refused call still ends with gRPC code OK and carries this text in the response's error field,
// so the tests compare that field and not only the code.
constexpr char kNotLeader[] = "raft: this node is not the leader";

// Call keeps the code and details beside the response, because the token checks look at calls that
// fail. AwaitStatus hands its predicate, and then the caller, the inner response alone.
class TallydProcess : public TallydLabTest {
 protected:
  // One call through the Python client: {"code", "details", "response"}.
  json Call(const std::string& comb, const std::string& method, const json& request = json::object(),
            const std::string& auth = "tok") {
    // RaftCall takes the token before the method, the reverse of Call's order; swapping these two
    // strings would still compile.
    return RaftCall(comb, auth, method, request);
  }
  // Waits until the Comb's Status satisfies `want`; returns the last Status answer.
  json AwaitStatus(const std::string& comb, const std::function<bool(const json&)>& want) {
    // Holds the whole answer, not just the response, so that the failure message also shows the
    // code and details of a call that was refused.
    json last;
    for (Patience p; p.More();) {
      last = Call(comb, "Status");
      // A failed call counts as not yet ready and is tried again. Since the code is checked first,
      // a predicate sees only the response of a successful call.
      if (last.value("code", "") == "OK" && want(last["response"])) return last["response"];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // This failure is not fatal: the test goes on with the last response, or with an empty object
    // if there was none.
    ADD_FAILURE() << comb << " never reached the wanted status; last: " << last.dump();
    return last.value("response", json::object());
  }
  // Relies on Mode giving 0 for a path that is not there. An existing file has type bits in its
  // mode, so even permissions of 0000 would count as present.
  bool Exists(const std::string& comb, const std::string& path) const { return Mode(comb, path) != 0; }

  // SIGKILLs the Comb's tallyd processes (those in the PID namespace of its init); returns how many.
  int KillTallyd(const std::string& comb) const {
    // The link's text identifies the namespace, so two processes share one exactly when the texts
    // are equal. A process that has ended, or whose link cannot be read, gives an empty string.
    auto ns = [](const std::string& pid) {
      char buf[64] = {};
      ssize_t n = ::readlink(("/proc/" + pid + "/ns/pid").c_str(), buf, sizeof buf - 1);
      return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    const std::string comb_ns = ns(std::to_string(lab_->InitPid(comb)));
    int killed = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      // /proc also holds entries such as "self" and "meminfo"; only all-digit names are processes,
      // and std::stoi below needs digits.
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = detail::ReadAll("/proc/" + pid + "/cmdline");
      // In cmdline a NUL ends each argument, so the equality matches only a tallyd started without
      // arguments; a one-shot command with flags is left alone. The check for an empty comb_ns
      // matters because two failed lookups would otherwise compare equal, and the namespace
      // comparison spares the other Combs' daemons.
      if (cmdline != std::string(kTallyd) + '\0' || comb_ns.empty() || ns(pid) != comb_ns) continue;
      if (::kill(std::stoi(pid), SIGKILL) == 0) ++killed;
    }
    // The count covers signals sent; the processes may still be on their way out when this
    // returns.
    return killed;
  }

  // For the C++ client, where the command travels as serialized bytes in the payload.
  // CreateNetwork builds the same command as JSON for the Python client.
  static pb::ApplyRequest ApplyCreateNetwork(const std::string& id, const std::string& subnet) {
    pb::Command cmd;
    auto* net = cmd.mutable_create_network()->mutable_network();
    net->set_id(id);
    net->set_subnet(subnet);
    pb::ApplyRequest req;
    req.set_payload(cmd.SerializeAsString());
    return req;
  }
  static json CreateNetwork(const std::string& id, const std::string& subnet) {
    return {{"command", {{"create_network", {{"network", {{"id", id}, {"subnet", subnet}}}}}}}};
  }

};

// The three runs share one data directory and build on each other: the first creates the identity
// and network n1, the second must find both and is then killed, and the third must start over what
// the kill left behind.
TEST_F(TallydProcess, FirstStartBootstrapsARestartResumesAndAStaleSocketIsReplaced) {
  StartLab({"comb1"});
  Configure("comb1");
  auto tallyd = Start("comb1");
  json status = AwaitStatus("comb1", Leading);
  EXPECT_EQ(status["node_id"], "comb1");
  ASSERT_EQ(status["servers"].size(), 1u);
  EXPECT_EQ(status["servers"][0]["address"], Bind("comb1"));
  EXPECT_EQ(status["servers"][0]["suffrage"], "Voter");

  // The first leader records the Colony identity and epoch 1, and writes the sidecar.
  status = AwaitStatus("comb1", [](const json& s) { return s.value("colony_id", "") != "" && s.value("colony_epoch", "") == "1"; });
  // Kept to compare with the sidecar and the log now, and with the identity after the restart.
  const std::string colony = status["colony_id"];
  const std::string sidecar_path = std::string(kDataDir) + "/colony-identity.json";
  ASSERT_TRUE(lab_->WaitFile("comb1", sidecar_path, std::chrono::seconds(30)));
  json sidecar = json::parse(lab_->ReadFile("comb1", sidecar_path), nullptr, false);
  EXPECT_EQ(sidecar.value("colony_id", ""), colony) << sidecar.dump();
  EXPECT_EQ(sidecar.value("node_id", ""), "comb1");
  // Mode includes the file type, so the mask keeps just the permission, set-id and sticky bits: a
  // regular file's 0100600 becomes 0600.
  EXPECT_EQ(Mode("comb1", sidecar_path) & 07777, 0600u);

  const std::string log = tallyd->Log();
  EXPECT_NE(log.find("tallyd: bootstrapped new single-node cluster\n"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\\d\\d:\\d\\d:\\d\\d Colony identity is " + colony + "\n"))) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("\\d\\d:\\d\\d:\\d\\d Colony epoch is 1\n"))) << log;
  EXPECT_NE(log.find("tallyd: WARNING: raft_bind (" + Bind("comb1") + ") is a loopback address - "), std::string::npos);
  EXPECT_NE(log.find("tallyd: WARNING: raft_tls_enabled is false, so this Comb's Raft transport is running in "
                     "PLAINTEXT"),
            std::string::npos);
  EXPECT_EQ(log.find("internal_token is not set"), std::string::npos);
  // This line carries a full date, unlike the two Colony lines above, which are matched with a
  // time only. The dots of the bind address are escaped so that they match only dots.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d tallyd: build=\\S+ .*commit=\\S+ built=\\S+ \\S+ "
                      "listening on /var/run/varnel/tallyd\\.sock \\(node-id=comb1, raft-bind=" +
                      std::regex_replace(Bind("comb1"), std::regex("\\."), "\\.") +
                      ", data-dir=/var/db/varnel/tallyd, raft-tls=plaintext\\)\n")))
      << log;

  // The snapshots directory may be 0755 because its parent is 0700, which keeps other users from
  // reaching it.
  EXPECT_EQ(Mode("comb1", kDataDir) & 07777, 0700u);
  EXPECT_EQ(Mode("comb1", std::string(kDataDir) + "/raft.db") & 07777, 0600u);
  EXPECT_EQ(Mode("comb1", std::string(kDataDir) + "/snapshots") & 07777, 0755u);
  EXPECT_TRUE(S_ISSOCK(Mode("comb1", kSocket)));
  EXPECT_EQ(Mode("comb1", kSocket) & 07777, 0660u);

  // The token as another client presents it.
  json missing = Call("comb1", "Status", json::object(), "-");
  // A bad token fails the call itself with a gRPC status, whereas a refusal for want of leadership
  // comes back inside an OK response.
  EXPECT_EQ(missing["code"], "UNAUTHENTICATED");
  EXPECT_EQ(missing["details"], "missing internal token");
  json wrong = Call("comb1", "Status", json::object(), "not-the-token");
  EXPECT_EQ(wrong["code"], "UNAUTHENTICATED");
  EXPECT_EQ(wrong["details"], "invalid internal token");
  json lower = Call("comb1", "Status", json::object(), "raw:bearer tok");
  EXPECT_EQ(lower["details"], "invalid internal token");
  // Together with the case above: a bare token is accepted, but a lower-case "bearer " is not
  // stripped as a scheme, so it spoils the match.
  EXPECT_EQ(Call("comb1", "Status", json::object(), "raw:tok")["code"], "OK");

  json applied = Call("comb1", "Apply", CreateNetwork("n1", "10.9.0.0/24"));
  ASSERT_EQ(applied["code"], "OK");
  EXPECT_EQ(applied["response"]["error"], "");
  // A non-empty result marks a write that was applied; a follower's refusal leaves this field
  // empty.
  EXPECT_NE(applied["response"]["result"], "");

  EXPECT_EQ(tallyd->Stop(), 0);
  EXPECT_NE(tallyd->Log().find("tallyd: shutting down\n"), std::string::npos);
  // Every background task ended and was joined: none was left running at the exit.
  EXPECT_EQ(tallyd->Log().find("did not stop within"), std::string::npos) << tallyd->Log();
  EXPECT_FALSE(Exists("comb1", kSocket)) << "the socket file goes with the daemon";

  auto again = Start("comb1");
  json resumed = AwaitStatus("comb1", Leading);
  EXPECT_EQ(resumed["colony_id"], colony) << "a resumed Colony keeps its identity";
  EXPECT_NE(again->Log().find("tallyd: resuming existing raft state\n"), std::string::npos) << again->Log();
  // The log must show one path or the other: bootstrapping over existing state would give the node
  // a new Colony.
  EXPECT_EQ(again->Log().find("bootstrapped"), std::string::npos);
  json nets = Call("comb1", "ListNetworksLocal");
  ASSERT_EQ(nets["response"]["networks"].size(), 1u) << nets.dump();
  EXPECT_EQ(nets["response"]["networks"][0]["id"], "n1");

  // A killed run leaves its socket file; the next start replaces it.
  ASSERT_EQ(KillTallyd("comb1"), 1);
  // The exit status is ignored because SIGKILL, not this call, ended the process. Stopping here
  // comes before the socket check and the third start, so neither meets a process that is still
  // dying.
  again->Stop();
  EXPECT_TRUE(S_ISSOCK(Mode("comb1", kSocket))) << "a killed run cannot remove its socket";
  auto third = Start("comb1");
  AwaitStatus("comb1", Leading);
  EXPECT_EQ(Call("comb1", "ListNetworksLocal")["response"]["networks"].size(), 1u);
  EXPECT_EQ(third->Stop(), 0);
}

// The steps depend on their order: comb1 must lead before it can add voters, comb4 needs an
// existing Colony to join, and the kills come last because they cost the Colony its quorum.
TEST_F(TallydProcess, ThreeCombsFormAColonyAndFollowersNameTheLeader) {
  StartLab({"comb1", "comb2", "comb3", "comb4"});
  Configure("comb1");
  Configure("comb2", {{"await_join", true}});
  Configure("comb3", {{"await_join", true}});
  auto t1 = Start("comb1");
  AwaitStatus("comb1", Leading);
  auto t2 = Start("comb2");
  auto t3 = Start("comb3");
  for (auto* d : {t2.get(), t3.get()}) {
    EXPECT_NE(d->Log().find("tallyd: -await-join set - not bootstrapping; waiting to be added as a voter by an "
                            "existing Colony's leader\n"),
              std::string::npos)
        << d->Log();
  }
  // A node waiting to be added knows no leader: its writes get an empty hint.
  json waiting = Call("comb2", "Apply", CreateNetwork("n0", "10.8.0.0/24"));
  // The empty hint is what sets this apart from a follower's refusal further down, which has the
  // same error but names the leader's address.
  EXPECT_EQ(waiting["response"]["error"], kNotLeader);
  EXPECT_EQ(waiting["response"]["leader_hint"], "");

  // Both joiners are already running at this point. Once comb2 is a voter, a majority of two is
  // two, so the leader could not commit the next change without it.
  for (const std::string c : {"comb2", "comb3"}) {
    json added = Call("comb1", "AddVoter", {{"id", c}, {"address", Bind(c)}});
    ASSERT_EQ(added["code"], "OK") << added.dump();
    EXPECT_EQ(added["response"]["error"], "") << added.dump();
  }
  // Asks for the suffrage as well as the count, since a listed server need not be a voter, and for
  // comb1 as leader, because the later hints are compared with its address.
  auto three_voters = [](const json& s) {
    if (s["servers"].size() != 3 || s.value("leader_id", "") != "comb1") return false;
    for (const auto& m : s["servers"]) {
      if (m["suffrage"] != "Voter") return false;
    }
    return true;
  };
  for (const std::string c : {"comb1", "comb2", "comb3"}) AwaitStatus(c, three_voters);

  ASSERT_EQ(Call("comb1", "Apply", CreateNetwork("n1", "10.9.0.0/24"))["response"]["error"], "");
  // Protobuf's JSON form writes 64-bit integers as strings, hence the string default and the
  // conversion.
  AwaitStatus("comb2", [](const json& s) { return std::stoull(s.value("applied_index", "0")) >= 1; });

  // Writes and leader reads on a follower: refused with the leader's Raft address.
  json apply = Call("comb2", "Apply", CreateNetwork("n2", "10.10.0.0/24"));
  ASSERT_EQ(apply["code"], "OK");
  EXPECT_EQ(apply["response"]["error"], kNotLeader);
  EXPECT_EQ(apply["response"]["leader_hint"], Bind("comb1"));
  EXPECT_EQ(apply["response"]["result"], "");
  for (const std::string method : {"GetVM", "ListNetworks", "ExportState"}) {
    // GetVM alone is given an id. No such VM was created, so the expected answer is the leadership
    // refusal and not a lookup that found nothing.
    json read = Call("comb3", method, method == "GetVM" ? json{{"id", "a"}} : json::object());
    EXPECT_EQ(read["response"]["error"], kNotLeader) << method;
    EXPECT_EQ(read["response"]["leader_hint"], Bind("comb1")) << method;
  }
  // Local reads answer from the follower's own replica, once the write has reached it (an
  // applied index of 1 can be a membership entry).
  json local;
  for (Patience p; p.More(); std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    local = Call("comb2", "ListNetworksLocal");
    if (local["response"]["networks"].size() == 1) break;
  }
  // Checked again because the loop also ends when its patience runs out.
  ASSERT_EQ(local["response"]["networks"].size(), 1u) << local.dump();
  EXPECT_EQ(local["response"]["networks"][0]["id"], "n1");

  // Joining through a follower's socket fails the start, before the joiner has a socket.
  const std::string via_follower = HostSocket("comb2");
  Configure("comb4", {{"join", via_follower}});
  // Run with Exec to its end, since this start has to fail and the exit code and stderr are what
  // is tested.
  auto refused = lab_->Exec("comb4", {kTallyd});
  EXPECT_EQ(refused.exit, 1) << refused.err;
  EXPECT_NE(refused.err.find("tallyd: joining cluster via " + via_follower + ": " + kNotLeader +
                             " (leader hint: " + Bind("comb1") + ")\n"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(Exists("comb4", kSocket));

  // Through the leader's socket it joins.
  Configure("comb4", {{"join", HostSocket("comb1")}});
  // This start can join only if the refused one left no Raft state behind; otherwise it would
  // resume, and the log line checked below would be missing.
  auto t4 = Start("comb4");
  AwaitStatus("comb4", [](const json& s) { return s["servers"].size() == 4 && s.value("leader_id", "") == "comb1"; });
  EXPECT_NE(t4->Log().find("tallyd: joined existing cluster via " + HostSocket("comb1") + "\n"), std::string::npos)
      << t4->Log();
  EXPECT_EQ(t4->Stop(), 0);
  // With state of its own it resumes and never dials the join path.
  Configure("comb4", {{"join", "/nonexistent/tallyd.sock"}});
  t4 = Start("comb4");
  // The configured socket does not exist, so an attempt to join through it could not succeed; the
  // start gets by on its own state.
  EXPECT_NE(t4->Log().find("tallyd: resuming existing raft state\n"), std::string::npos) << t4->Log();
  EXPECT_EQ(t4->Stop(), 0);

  // SIGTERM while a call waits on the leader: the call is answered, then the daemon ends cleanly.
  // With two of four voters gone the leader cannot commit, so an Apply waits until the leader
  // gives up its leadership for want of a quorum (an election timeout later).
  auto client = internalrpc::NewRaftInternalClient(
      grpc::CreateChannel("unix:" + HostSocket("comb1"), grpc::InsecureChannelCredentials()));
  const auto token = raft::TokenCredentials{"tok"}.CallOptions();
  // Carries no deadline, so the waiting Apply cannot end through a timeout on the client's side.
  const core::Context background;
  // gRPC channels connect on first use. Without this call the Apply might still be connecting when
  // SIGTERM arrives.
  ASSERT_TRUE(client->Status(background, pb::StatusRequest(), token).ok()) << "the connection is up before the call";
  // comb4 was stopped above, so after these kills comb1 is the only one of four voters still
  // running, against a majority of three.
  EXPECT_EQ(KillTallyd("comb2") + KillTallyd("comb3"), 2);
  const pb::ApplyRequest apply_n3 = ApplyCreateNetwork("n3", "10.11.0.0/24");
  // The lambda refers to the client, token, context and request by reference; all of them outlive
  // it, because get() below waits for the call to end.
  auto in_flight = std::async(std::launch::async, [&] { return client->Apply(background, apply_n3, token); });
  // Gives the Apply time to reach the leader, since the shutdown has to find it already waiting
  // there.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The limit is longer than the 10 s named in the log message checked below, so an overlong wait
  // can show up in the log before Stop gives up.
  EXPECT_EQ(t1->Stop(std::chrono::seconds(20)), 0);
  auto answer = in_flight.get();
  // Only the delivery of an answer is checked. Its error field is left open, as the write had no
  // majority to commit it.
  EXPECT_TRUE(answer.ok()) << "the call in flight was cut: " << answer.error().message();
  const std::string log = t1->Log();
  EXPECT_NE(log.find("tallyd: shutting down\n"), std::string::npos);
  EXPECT_EQ(log.find("did not complete within 10s"), std::string::npos) << log;
  EXPECT_FALSE(Exists("comb1", kSocket));
}

// Each run replaces the configuration, while the file system carries over from one case to the
// next. The case that plants a data directory therefore comes after the last nothing_created
// check.
TEST_F(TallydProcess, BadInputStopsTheStartBeforeAnythingIsCreated) {
  StartLab({"comb1"});
  // Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a lambda
  // that returns a result.
  auto run = [&](const std::string& config, std::vector<std::string> args = {}) {
    EXPECT_TRUE(lab_->WriteFile("comb1", kConfig, config, "0600"));
    args.insert(args.begin(), kTallyd);
    return lab_->Exec("comb1", args);
  };
  auto nothing_created = [&] {
    EXPECT_FALSE(Exists("comb1", kDataDir));
    EXPECT_FALSE(Exists("comb1", kSocket));
  };
  // Ends where the parser's own message begins, so the tests do not depend on its wording beyond
  // the name of the repeated key.
  const std::string prefix = std::string("tallyd: reading ") + kConfig + ": tallydconfig: parsing " + kConfig + ": ";
  const std::string malformed = R"({"node_id": "a", "node_id": "b"})";

  auto r = run(malformed);
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find(prefix), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("node_id"), std::string::npos) << "the strict reader names the duplicate: " << r.err;
  nothing_created();

  r = run(malformed, {"-version"});
  // The version is answered in spite of the broken configuration. The rfind from position 0 tests
  // that the output starts with the text.
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.rfind("tallyd build=", 0), 0u) << r.out;

  // A one-shot command falls back to the defaults: the offline status of the default data
  // directory, which does not exist.
  r = run(malformed, {"-status"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find(prefix), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" - falling back to defaults for this one-shot command\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tallyd: raft: reading offline status: stat /var/db/varnel/tallyd: no such file or directory"),
            std::string::npos)
      << r.err;
  nothing_created();

  // With raft_tls_enabled absent, TLS counts as on, so one path out of three is not enough; the
  // message shows which are set.
  r = run(R"({"raft_tls_cert": "/usr/local/etc/varnel/raft.pem"})");
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("tallyd: tallyd: the Raft transport uses mutual TLS (raft_tls_enabled is absent or true), "
                       "but raft_tls_cert, raft_tls_key and raft_tls_ca must all be set in "
                       "/usr/local/etc/varnel/tallyd.json (set: cert=true key=false ca=false)."),
            std::string::npos)
      << r.err;
  nothing_created();

  // The file says nothing about raft_tls_enabled here. The flag alone turns TLS off, and the CA
  // path then contradicts it.
  r = run(R"({"raft_tls_ca": "/ca.pem"})", {"-raft-tls-enabled=false"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("tallyd: tallyd: raft_tls_enabled is false, but raft_tls_cert, raft_tls_key or raft_tls_ca "
                       "is also set in /usr/local/etc/varnel/tallyd.json."),
            std::string::npos)
      << r.err;
  nothing_created();

  // The conflict between the two join settings is reported even though a one-shot export was asked
  // for, so that check comes before the export.
  r = run(R"({"await_join": true, "join": "/tmp/member.sock"})", {"-export", "/tmp/x"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("tallyd: -await-join and -join are mutually exclusive\n"), std::string::npos) << r.err;
  nothing_created();
  // The reset and the offline status come before that check, and the reset before the status.
  const std::string both_joins = R"({"await_join": true, "join": "/tmp/member.sock"})";
  r = run(both_joins, {"-reset", "wrong", "-status"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("tallyd: -reset value \"wrong\" does not match the required confirmation phrase"),
            std::string::npos)
      << r.err;
  // Both flags were given, so the absence of any status text shows that the wrong phrase ended the
  // run first.
  EXPECT_EQ(r.err.find("offline status"), std::string::npos) << r.err;
  r = run(both_joins, {"-status"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("tallyd: raft: reading offline status: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("mutually exclusive"), std::string::npos) << r.err;
  nothing_created();

  // A data directory that served a Colony is never bootstrapped into a new one.
  ASSERT_TRUE(lab_->WriteFile("comb1", std::string(kDataDir) + "/colony-identity.json",
                              R"({"colony_id": "0b9c6f4e-0000-4000-8000-000000000001", "node_id": "comb1"})", "0600"));
  // TLS is turned off and no certificate paths are set, so the settings pass and the identity file
  // is what stops the start.
  r = run(R"({"raft_tls_enabled": false})");
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("tallyd: refusing to bootstrap a new single-node cluster: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0b9c6f4e-0000-4000-8000-000000000001"), std::string::npos) << r.err;
  // Only the socket is checked, since the test itself has now created the data directory.
  EXPECT_FALSE(Exists("comb1", kSocket));

  r = run("{}", {"-no-such-flag"});
  // An unknown flag exits with 2, while the configuration and startup errors above exit with 1.
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -no-such-flag"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-restore-dry-run"), std::string::npos) << "the usage lists the flags";
}

}  // namespace
}  // namespace varnel::e2e
