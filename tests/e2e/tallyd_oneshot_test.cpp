// tallyd's one-shot commands and leadership duties as processes in simulated Combs: export on the
// leader and its refusal on a follower, the restore dry run, a corrupted archive, reset and
// restore into the reset directory that then resumes, the offline status of a stopped and of a
// running node, the preferred leader, the step-aside, and the restart self-confirmation against a
// keeperd in the test.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/internalpb/python_peer.h"
#include "cmd/tallyd/confirm_restart_testing.h"
#include "tests/e2e/tallyd_fixture.h"

namespace varnel::e2e {
namespace {

using nlohmann::json;

constexpr char kArchive[] = "/var/db/varnel/state.archive";
constexpr char kReset[] = "xcb-fcsj-qhli-oxxxb";
constexpr char kRestore[] = "frk-sjmbvvj-ezsb-ykvjr";

class TallydOneShot : public TallydLabTest {
 protected:
  RunResult OneShot(const std::string& comb, std::vector<std::string> args) {
    args.insert(args.begin(), kTallyd);
    return lab_->Exec(comb, args);
  }
  json Call(const std::string& comb, const std::string& method, const json& request = json::object()) {
    json out = RaftCall(comb, "tok", method, request);
    EXPECT_EQ(out.value("code", ""), "OK") << out.dump();
    return out.value("response", json::object());
  }
  // Waits (boundedly) until the Comb's Status satisfies `want`; returns the last answer.
  json AwaitStatus(const std::string& comb, const std::function<bool(const json&)>& want,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
    json last;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      last = Call(comb, "Status");
      if (want(last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << comb << " never reached the wanted status; last: " << last.dump();
    return last;
  }
  static std::uint64_t Applied(const json& s) { return std::stoull(s.value("applied_index", "0")); }
  static json CreateNetwork(const std::string& id, const std::string& subnet) {
    return {{"command", {{"create_network", {{"network", {{"id", id}, {"subnet", subnet}}}}}}}};
  }
  // A leader with `followers` added as voters, all seeing the same three-voter configuration.
  std::vector<std::unique_ptr<Daemon>> Colony(const std::string& leader, const std::vector<std::string>& followers,
                                              const json& extra = json::object()) {
    std::vector<std::unique_ptr<Daemon>> daemons;
    Configure(leader, extra);
    daemons.push_back(Start(leader));
    AwaitStatus(leader, Leading);
    for (const auto& f : followers) {
      json cfg = extra;
      cfg["await_join"] = true;
      Configure(f, cfg);
      daemons.push_back(Start(f));
      json added = Call(leader, "AddVoter", {{"id", f}, {"address", Bind(f)}});
      EXPECT_EQ(added.value("error", ""), "") << added.dump();
    }
    const size_t n = followers.size() + 1;
    for (const auto& c : followers) {
      AwaitStatus(c, [&](const json& s) { return s["servers"].size() == n && !s.value("leader_id", "").empty(); });
    }
    return daemons;
  }

};

TEST_F(TallydOneShot, ExportDryRunResetRestoreAndOfflineStatus) {
  StartLab({"comb1", "comb2", "comb3"});
  auto colony = Colony("comb1", {"comb2"});
  ASSERT_EQ(Call("comb1", "Apply", CreateNetwork("n1", "10.9.0.0/24")).value("error", "x"), "");
  const json before = Call("comb1", "Status");

  // Export on the leader: a new file of mode 0600.
  ASSERT_TRUE(lab_->WriteFile("comb1", kArchive, "stale", "0644"));
  RunResult r = OneShot("comb1", {"-export", kArchive});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("tallyd: exported live state (node-id=comb1, applied-index="), std::string::npos) << r.err;
  EXPECT_EQ(Mode("comb1", kArchive) & 07777, 0600u);
  // On the follower: refused with the leader's Raft address.
  r = OneShot("comb2", {"-export", kArchive});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("tallyd: raft: this node is not the leader (leader hint: " + Bind("comb1") + ")\n"),
            std::string::npos)
      << r.err;

  // Dry run: valid, counts, what a restore carries over; a damaged copy fails its checksum.
  const std::string archive = lab_->ReadFile("comb1", kArchive);
  ASSERT_FALSE(archive.empty());
  r = OneShot("comb1", {"-restore-dry-run", kArchive});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find(" is a valid archive (format_version=1, exported-node-id=comb1, exported-unix="),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tallyd: would restore 0 VMs, 1 networks, 0 jails, 0 API keys - nothing was changed (dry run)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the Colony identity " + before.value("colony_id", "?") + " is replaced by a new one"),
            std::string::npos)
      << r.err;
  std::string damaged = archive;
  damaged[damaged.size() / 2] ^= 0x01;
  ASSERT_TRUE(lab_->WriteFile("comb3", kArchive, damaged, "0600"));
  r = OneShot("comb3", {"-restore-dry-run", kArchive});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("failed checksum verification - the file may be corrupt or truncated"), std::string::npos)
      << r.err;

  // comb3 ran a Colony of its own; reset it (moved aside), then restore the archive into it.
  Configure("comb3");
  auto own = Start("comb3");
  AwaitStatus("comb3", Leading);
  r = OneShot("comb3", {"-reset", kReset});
  EXPECT_EQ(r.exit, 1) << "a running tallyd holds the store";
  EXPECT_NE(r.err.find("raft.db is locked by another process - tallyd is most likely running; stop it first"),
            std::string::npos)
      << r.err;
  r = OneShot("comb3", {"-status"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("tallyd: raft: raft.db is locked by another process - tallyd is most likely running; stop it "
                       "first, or read this node's status over its live gRPC socket\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(own->Stop(), 0);

  r = OneShot("comb3", {"-reset", kReset});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("tallyd: moved existing raft state from /var/db/varnel/tallyd to /var/db/varnel/"
                       "tallyd.reset-backup-"),
            std::string::npos)
      << r.err;
  ASSERT_TRUE(lab_->WriteFile("comb3", kArchive, archive, "0600"));
  r = OneShot("comb3", {"-restore", kRestore, "-restore-file", kArchive});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("into /var/db/varnel/tallyd - the next normal start will pick it up automatically\n"),
            std::string::npos)
      << r.err;

  // Offline status of the stopped, restored node: the seeded snapshot's configuration.
  r = OneShot("comb3", {"-status-json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  json st = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(st.is_object()) << r.out;
  // The parsed object sorts its keys; their order is checked on the text itself.
  size_t at = 0;
  for (const char* k : {"\"node_id\"", "\"data_dir\"", "\"term\"", "\"term_observed\"", "\"indexes_observed\"",
                        "\"members\"", "\"membership_source\"", "\"membership_index\""}) {
    size_t next = r.out.find(k, at);
    ASSERT_NE(next, std::string::npos) << k << " out of order in " << r.out;
    at = next;
  }
  EXPECT_EQ(st["node_id"], "comb3");
  EXPECT_EQ(st["membership_source"], "snapshot");
  EXPECT_GE(st.value("membership_index", std::uint64_t{0}), Applied(before)) << "seeded at the archived index";
  ASSERT_EQ(st["members"].size(), 1u);
  EXPECT_EQ(st["members"][0], json({{"id", "comb3"}, {"address", Bind("comb3")}, {"suffrage", "Voter"}, {"is_local", true}}));
  r = OneShot("comb3", {"-status"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("node:            comb3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("membership:      1 member(s), read from the latest snapshot's configuration at index "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  * comb3"), std::string::npos) << r.out;

  // The restored node resumes as a one-node Colony under a new identity, holding the archived
  // state, and its new entries continue above the archived applied index.
  auto restored = Start("comb3");
  json s = AwaitStatus("comb3", [](const json& s) { return Leading(s) && s.value("colony_epoch", "") == "1"; });
  EXPECT_NE(s.value("colony_id", ""), "");
  EXPECT_NE(s.value("colony_id", ""), before.value("colony_id", ""));
  EXPECT_GE(Applied(s), Applied(before));
  json nets = Call("comb3", "ListNetworksLocal");
  ASSERT_EQ(nets["networks"].size(), 1u) << nets.dump();
  EXPECT_EQ(nets["networks"][0]["id"], "n1");
  ASSERT_EQ(Call("comb3", "Apply", CreateNetwork("n2", "10.10.0.0/24")).value("error", "x"), "");
  EXPECT_GT(Applied(Call("comb3", "Status")), Applied(before));

  // A lone leader cannot step aside.
  json alone = Call("comb3", "StepAsideForRestartLocal");
  EXPECT_TRUE(alone.value("was_leader", false)) << alone.dump();
  EXPECT_FALSE(alone.value("safe_to_restart", true)) << alone.dump();
  EXPECT_NE(alone.value("error", ""), "") << alone.dump();
  EXPECT_EQ(restored->Stop(), 0);
}

TEST_F(TallydOneShot, PreferredLeaderIsReachedAndTheLeaderStepsAside) {
  StartLab({"comb1", "comb2", "comb3"});
  auto colony = Colony("comb1", {"comb2", "comb3"}, {{"preferred_leader_id", "comb3"}});
  // The first check comes 10 s after start; the wait is bounded, not timed.
  AwaitStatus("comb3", Leading, std::chrono::seconds(20));
  const std::string log = colony[0]->Log();
  EXPECT_NE(log.find("tallyd: preferred-leader biasing enabled toward \"comb3\" (check every 10s, cooldown 1m0s)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("tallyd: preferred-leader transfer: comb1 transferred leadership to preferred leader comb3\n"),
            std::string::npos)
      << log;

  json r = Call("comb3", "StepAsideForRestartLocal");
  EXPECT_EQ(r.value("error", "x"), "") << r.dump();
  EXPECT_EQ(r["node_id"], "comb3");
  EXPECT_TRUE(r.value("was_leader", false));
  EXPECT_TRUE(r.value("transferred", false));
  EXPECT_TRUE(r.value("safe_to_restart", false));
  EXPECT_TRUE(r["new_leader_id"] == "comb1" || r["new_leader_id"] == "comb2") << r.dump();
  EXPECT_EQ(r["detail"], "comb3 was the raft leader; leadership has moved to " + r.value("new_leader_id", "") +
                             " and this node is a follower, so it is now safe to restart");
}

TEST_F(TallydOneShot, RestartIsConfirmedToKeeperdAndTheResultRecorded) {
  // Combs on the host's network, so that they reach the test's keeperd on 127.0.0.1.
  StartLab({"comb1"}, false);
  tallyd::testing::FakeKeeperd keeperd("guard");
  keeperd.RefuseFirst({"not leader"});
  ASSERT_TRUE(lab_->WriteFile("comb1", "/usr/local/etc/varnel/keeperd.json",
                              json({{"rpc_addr", keeperd.addr()}}).dump(), "0600"));
  ASSERT_TRUE(lab_->WriteFile("comb1", "/usr/local/etc/varnel/restart-guardrail-token", "guard\n", "0600"));
  const std::string pending = "/var/db/varnel/guardrail/pending-restart-varnel_tallyd.json";
  const std::string result = "/var/db/varnel/restart-plan/restart-result-comb1-varnel_tallyd.json";
  ASSERT_TRUE(lab_->WriteFile("comb1", pending, R"({"service":"varnel_tallyd","node_id":"comb1","lease_id":7})", "0600"));
  Configure("comb1");
  auto t = Start("comb1");
  // The first attempt is refused in-band; the second, 3 s later, confirms.
  ASSERT_TRUE(lab_->WaitFile("comb1", result, std::chrono::seconds(30))) << t->Log();
  json rec = json::parse(lab_->ReadFile("comb1", result), nullptr, false);
  EXPECT_EQ(rec["outcome"], "confirmed") << rec.dump();
  EXPECT_EQ(rec["lease_id"], 7);
  EXPECT_EQ(rec["attempt"], 0);
  EXPECT_EQ(rec["evidence"].size(), 2u) << rec.dump();
  EXPECT_EQ(Mode("comb1", result) & 07777, 0600u);
  EXPECT_EQ(Mode("comb1", pending), 0u) << "the confirmed record is removed";
  ASSERT_EQ(keeperd.calls().size(), 2u);
  EXPECT_EQ(keeperd.calls()[1].lease_id(), 7u);
  EXPECT_NE(t->Log().find("tallyd: confirmed restart-guardrail lease 7 for varnel_tallyd complete (node comb1, "
                          "attempt 2)\n"),
            std::string::npos)
      << t->Log();
  EXPECT_EQ(t->Stop(), 0);

  // With a token keeperd does not accept: one attempt, PermissionDenied, the record stays.
  ASSERT_TRUE(lab_->WriteFile("comb1", "/usr/local/etc/varnel/restart-guardrail-token", "wrong", "0600"));
  ASSERT_TRUE(lab_->WriteFile("comb1", pending, R"({"service":"varnel_tallyd","node_id":"comb1","lease_id":8})", "0600"));
  ::unlink(lab_->HostPath("comb1", result).c_str());
  t = Start("comb1");
  ASSERT_TRUE(lab_->WaitFile("comb1", result, std::chrono::seconds(30))) << t->Log();
  rec = json::parse(lab_->ReadFile("comb1", result), nullptr, false);
  EXPECT_EQ(rec["outcome"], "unobserved") << rec.dump();
  EXPECT_EQ(rec["lease_id"], 8);
  EXPECT_NE(rec.value("detail", "").find("after 1 attempts"), std::string::npos) << rec.dump();
  EXPECT_NE(Mode("comb1", pending), 0u) << "an unconfirmed record stays for the next start";
  EXPECT_EQ(keeperd.calls().size(), 3u);
  EXPECT_EQ(t->Stop(), 0);
}

}  // namespace
}  // namespace varnel::e2e
