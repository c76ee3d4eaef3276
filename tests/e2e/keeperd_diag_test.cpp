// Three Combs with tallyd and keeperd each and a short assumption check interval: the assumption
// rows a Comb stores about its peers and its uplink, the health verdicts built from them, the
// claim register through Python gRPC, and what the stores leave on disk.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kStore[] = "/var/db/varnel/assumptions.json";
constexpr char kRegister[] = "/var/db/varnel/assumption-register.json";
constexpr std::chrono::nanoseconds kInterval = 6s;

class KeeperdDiagTest : public KeeperdLabTest {
 protected:
  // comb1 leads; comb2 and comb3 join as voters. Every keeperd checks every 6 s over peer TLS,
  // each pass given 5 s: its tool runs and peer calls take well over a second on a busy machine;
  // comb1's NAT uplink is the interface its default route leaves through, comb2's is not.
  void StartColony() {
    const std::vector<std::string> combs = {"comb1", "comb2", "comb3"};
    auto prepare = [&] { MakeCertificates(combs); };
    StartThreeCombColony(prepare, [&](const std::string& comb) {
      json extra = TLSSettings(combs);
      extra.update({{"assumption_check_interval", kInterval.count()},
                    {"assumption_run_deadline", 5000000000},
                    {"uplink", comb == "comb2" ? "igb0" : "em0"}});
      return extra;
    });
  }

  // The latest rows of a Comb's ListAssumptionResults by kind and dependency.
  std::map<std::string, json> Rows(const json& answer) {
    std::map<std::string, json> out;
    for (const auto& r : answer["response"]["latest"]) {
      out[r["key"].value("kind", "") + "/" + r["key"].value("dependency_id", "")] = r;
    }
    return out;
  }
  // Polls comb's results until the row of kind/dependency satisfies pred.
  template <class Pred>
  json AwaitRow(const std::string& comb, const std::string& row, Pred pred) {
    json found;
    AwaitCall(comb, "-", "ListAssumptionResults", json::object(), [&](const json& r) {
      auto rows = Rows(r);
      auto it = rows.find(row);
      if (it == rows.end() || !pred(it->second)) return false;
      found = it->second;
      return true;
    });
    return found;
  }
  static auto Is(const std::string& status, const std::string& reason = "") {
    return [=](const json& r) {
      return r.value("observed_status", "") == status && r.value("reason_code", "") == reason;
    };
  }
  static std::map<std::string, json> Nodes(const json& answer) {
    std::map<std::string, json> out;
    for (const auto& n : answer["response"]["nodes"]) out[n.value("node_id", "")] = n;
    return out;
  }

};

TEST_F(KeeperdDiagTest, PeersUplinkHealthClaimsAndTheStoreOnDisk) {
  StartColony();

  // Every peer answers over TLS; the uplinks are read from the simulated route and ifconfig.
  for (const char* peer : {"comb2", "comb3"}) {
    AwaitRow("comb1", std::string("ASSUMPTION_KIND_PEER_MANAGER_RPC_SUCCEEDED/") + peer, Is("ASSUMPTION_STATUS_TRUE"));
    json path = AwaitRow("comb1", std::string("ASSUMPTION_KIND_PEER_SECURITY_PATH_ACCEPTED/") + peer,
                         Is("ASSUMPTION_STATUS_TRUE"));
    EXPECT_EQ(path["detail"],
              "call accepted over the configured TLS security path; this does not confirm the peer enforces it");
  }
  AwaitRow("comb1", "ASSUMPTION_KIND_NAT_UPLINK_DEFAULT_ROUTE/em0", Is("ASSUMPTION_STATUS_TRUE"));
  json mismatch =
      AwaitRow("comb2", "ASSUMPTION_KIND_NAT_UPLINK_DEFAULT_ROUTE/igb0", Is("ASSUMPTION_STATUS_FALSE", "uplink_mismatch"));
  EXPECT_EQ(mismatch["detail"], "default route is via \"em0\", not the configured uplink \"igb0\"");
  EXPECT_EQ(mismatch["key"]["observed_by_node_id"], "comb2");

  // keeperd probes each peer's host statistics under its own fixed deadline, which a loaded
  // machine can outlast (the peer then reads unreachable and the node "contradictory"): the whole
  // call is asked again until every node reads healthy, within the fixture's patience.
  auto allHealthy = [](const json& r) {
    if (r.value("code", "") != "OK") return false;
    const json& nodes = r.at("response").at("nodes");
    if (nodes.size() != 3) return false;
    for (const auto& n : nodes)
      if (n.value("status", "") != "healthy") return false;
    return true;
  };
  json health = AwaitCall("comb1", "-", "ClusterHealth", json::object(), allHealthy);
  ASSERT_EQ(health.value("code", ""), "OK") << health.dump();
  EXPECT_EQ(health["response"]["error"], "");
  auto nodes = Nodes(health);
  ASSERT_EQ(nodes.size(), 3u) << health.dump();
  for (const auto& [id, n] : nodes) {
    EXPECT_EQ(n["status"], "healthy") << n.dump();
    EXPECT_TRUE(n["dialed"].get<bool>());
  }
  json monitoring = AwaitCall("comb2", "-", "GetMonitoringCluster", json::object(), [](const json& r) {
    return r.value("code", "") == "OK" && r.at("response").at("health").value("status", "") == "healthy";
  });
  EXPECT_EQ(monitoring["response"]["health"]["status"], "healthy") << monitoring.dump();
  EXPECT_EQ(monitoring["response"]["nodes"].size(), 3u);

  // The store on disk: 0600 in a 0755 directory.
  EXPECT_EQ(Mode("comb1", kStore) & 07777, 0600u);
  EXPECT_EQ(Mode("comb1", "/var/db/varnel") & 07777, 0755u);

  // Claims through the register: refusals leave nothing behind, a saved claim is 0600 on disk and
  // reaches the health of its Comb.
  const int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count() + 86400;
  json claim = {{"id", "uplink-vlans"}, {"statement", "the switch keeps VLAN 40"}, {"owner", "ops"},
                {"scope", "hive:comb1"}, {"evidence", "config reviewed"}, {"expires_at_unix", expires}};
  json blank = claim;
  blank["owner"] = "  ";
  EXPECT_EQ(C("comb1", "-", "SaveAssumptionClaim", {{"claim", blank}})["response"]["error"],
            "assumption register: owner is required");
  EXPECT_EQ(C("comb1", "-", "SaveAssumptionClaim", json::object())["response"]["error"], "claim is required");
  EXPECT_EQ(Mode("comb1", kRegister), 0u);
  ASSERT_EQ(C("comb1", "-", "SaveAssumptionClaim", {{"claim", claim}})["response"]["error"], "");
  EXPECT_EQ(Mode("comb1", kRegister) & 07777, 0600u);
  json listed = C("comb1", "-", "ListAssumptionClaims");
  ASSERT_EQ(listed["response"]["claims"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["response"]["claims"][0]["state"], "unknown");
  json local = C("comb1", "-", "GetLocalNodeHealth");
  ASSERT_EQ(local["response"]["relevant_claims"].size(), 1u) << local.dump();
  EXPECT_EQ(local["response"]["relevant_claims"][0]["id"], "uplink-vlans");
  EXPECT_EQ(C("comb2", "-", "GetLocalNodeHealth")["response"]["relevant_claims"].size(), 0u);
  EXPECT_EQ(C("comb1", "-", "DeleteAssumptionClaim", {{"id", "nope"}})["response"]["error"],
            "assumption register: claim \"nope\" does not exist");
  EXPECT_EQ(C("comb1", "-", "DeleteAssumptionClaim", {{"id", "uplink-vlans"}})["response"]["error"], "");
  EXPECT_EQ(lab_->ReadFile("comb1", kRegister), "[]");

  // A store opened wider than 0600 reads as degraded until the next pass narrows it. A pass may
  // come between the chmod and the read, so the widening is tried until a read sees it.
  const std::string wide = "assumptions file /var/db/varnel/assumptions.json has permissions 0644, wider than the "
                           "expected 0600";
  bool seen = false;
  for (Patience p; p.More() && !seen;) {
    ASSERT_EQ(::chmod(lab_->HostPath("comb1", kStore).c_str(), 0644), 0);
    json r = C("comb1", "-", "ListAssumptionResults");
    seen = r["response"].value("storage_degraded", false) && r["response"]["storage_degraded_detail"] == wide;
  }
  EXPECT_TRUE(seen);
  for (Patience p; p.More() && (Mode("comb1", kStore) & 07777) != 0600;) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Mode("comb1", kStore) & 07777, 0600u);

  // A store that is garbage is moved aside, never overwritten, and named in the warning.
  ASSERT_TRUE(lab_->WriteFile("comb2", kStore, "garbage{", "0600"));
  json quarantined = AwaitCall("comb2", "-", "ListAssumptionResults", json::object(), [](const json& r) {
    return r["response"].value("storage_degraded_detail", "").find("quarantined corrupt assumptions file") !=
           std::string::npos;
  });
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(lab_->HostPath("comb2", "/var/db/varnel"))) {
    const std::string name = e.path().filename();
    if (std::regex_match(name, std::regex(R"(assumptions\.json\.corrupt-[0-9]{19})"))) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u) << quarantined.dump();
  EXPECT_EQ(lab_->ReadFile("comb2", "/var/db/varnel/" + aside[0]), "garbage{");
  EXPECT_EQ(Mode("comb2", "/var/db/varnel/" + aside[0]) & 07777, 0600u);
  EXPECT_NE(quarantined["response"]["storage_degraded_detail"].get<std::string>().find(aside[0]), std::string::npos);

  // A stopped keeperd: refused, its security path unknown, and a voter that cannot be reached.
  k3_->Stop();
  AwaitRow("comb1", "ASSUMPTION_KIND_PEER_MANAGER_RPC_SUCCEEDED/comb3",
           Is("ASSUMPTION_STATUS_FALSE", "connection_refused"));
  json path = AwaitRow("comb1", "ASSUMPTION_KIND_PEER_SECURITY_PATH_ACCEPTED/comb3",
                       Is("ASSUMPTION_STATUS_UNKNOWN", "observation_failed"));
  EXPECT_EQ(path["detail"].get<std::string>().rfind("call failed before the security path could be evaluated: ", 0),
            0u)
      << path.dump();
  nodes = Nodes(C("comb1", "-", "ClusterHealth"));
  EXPECT_EQ(nodes["comb3"]["status"], "contradictory") << nodes["comb3"].dump();
  EXPECT_EQ(nodes["comb2"]["status"], "healthy");

  // The settings check refuses a run deadline as long as the interval.
  ConfigureKeeperd("comb3", {{"assumption_run_deadline", 60000000000}});
  auto refused = lab_->Spawn("comb3", {kKeeperd});
  for (Patience p; p.More() && refused->Running();) std::this_thread::sleep_for(100ms);
  EXPECT_NE(refused->Stop(), 0);
  EXPECT_NE(refused->Log().find("keeperd: assumption_run_deadline (1m0s) must be less than assumption_check_interval "
                                "(1m0s)"),
            std::string::npos)
      << refused->Log();

  // comb1's own tallyd stopped: every call but the public ones is refused by the key check now,
  // so the store is read on disk. The NAT row is still stored on every pass, while the peer rows
  // keep their last values.
  auto stored = [&] {
    std::map<std::string, std::string> at;  // kind/dependency -> last_observed_at
    json file = json::parse(lab_->ReadFile("comb1", kStore), nullptr, false);
    if (file.is_discarded()) return at;
    for (const auto& r : file["snapshot"]) {
      at[r["key"].value("kind", "") + "/" + r["key"].value("dependency_id", "")] = r.value("last_observed_at", "");
    }
    return at;
  };
  const std::string nat = "nat_uplink_default_route/em0";
  const std::string peer = "peer_manager_rpc_succeeded/comb2";
  t1_->Stop();
  const auto before = stored();
  ASSERT_EQ(before.count(nat), 1u);
  bool advanced = false;
  for (Patience p; p.More() && !advanced;) {
    std::this_thread::sleep_for(100ms);
    auto now = stored();
    // Two passes later, the first of which may have begun before tallyd stopped.
    advanced = now.count(nat) && now[nat] != before.at(nat) && k1_->Log().find(
        "keeperd: assumption check: assumecheck: raft status: ") != std::string::npos;
  }
  ASSERT_TRUE(advanced) << k1_->Log();
  const auto settled = stored();
  auto later = settled;
  for (Patience p; p.More() && later.at(nat) == settled.at(nat);) {
    std::this_thread::sleep_for(100ms);
    later = stored();
    if (!later.count(nat)) later = settled;
  }
  EXPECT_NE(later.at(nat), settled.at(nat));
  EXPECT_EQ(later.at(peer), settled.at(peer));
}

}  // namespace
}  // namespace varnel::e2e
