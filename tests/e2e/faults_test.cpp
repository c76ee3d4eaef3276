// Faults across three simulated Combs with the real tallyd and keeperd, driven from the Python
// ManagerService client: a leader cut off (both ways and one way), a flapping follower link and a
// killed tallyd, each under a steady load of writes through every keeperd; afterwards nothing
// acknowledged is missing from any replica and the replicas agree.
#include <thread>

#include "tests/e2e/faults_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

class FaultsTest : public FaultsLabTest {};

std::string Show(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < 20; ++i) out += v[i] + "\n";
  return out;
}

// The leader's link cut both ways, then only what reaches it, then only what it sends: on its
// side nothing begun after the cut is acknowledged, the other two go on accepting writes under a
// leader of their own, and once the link is back every acknowledged write is in all three
// replicas and their digests agree.
TEST_F(FaultsTest, APartitionedLeaderAcknowledgesNothingAndLosesNothing) {
  StartNetworkColony();
  struct Variant {
    const char* name;
    int direction;  // 0 both ways, 1 only what goes to the leader, 2 only what it sends
  };
  for (const Variant v : {Variant{"both", 0}, Variant{"in", 1}, Variant{"out", 2}}) {
    SCOPED_TRACE(v.name);
    const std::string leader = AwaitLeader();
    ASSERT_FALSE(leader.empty());
    std::set<std::string> majority;
    for (const char* c : kCombs) {
      if (c != leader) majority.insert(c);
    }
    Load load(*this, std::string("part-") + v.name + "-", {"comb1", "comb2", "comb3"});
    load.Start();
    const auto begun = FaultClock::now();
    ASSERT_TRUE(load.Await([&] {
      for (const char* c : kCombs) {
        if (load.AckedSince(begun, {c}) < 3) return false;
      }
      return true;
    })) << "the writes did not flow through every keeperd";

    std::string err;
    const bool cut = v.direction == 0 ? lab_->Cut(leader, &err) : lab_->CutOneWay(leader, v.direction == 1, &err);
    ASSERT_TRUE(cut) << err;
    const auto cut_at = FaultClock::now();
    const std::string next = AwaitLeader(majority);
    ASSERT_FALSE(next.empty()) << "the majority elected no leader";
    const auto elected = FaultClock::now();
    EXPECT_TRUE(load.Await([&] { return load.AckedSince(elected, majority) >= 5; }))
        << "the majority accepted no writes under " << next;
    // The cut-off side has answered some of the writes begun after the cut.
    EXPECT_TRUE(load.Await([&] { return load.AnsweredSince(cut_at, {leader}) >= 2; }))
        << "the cut-off keeperd answered nothing";

    ASSERT_TRUE(lab_->Mend(leader, &err)) << err;
    const auto mended = FaultClock::now();
    // Back in the Colony, its keeperd takes writes again (it was never restarted).
    EXPECT_TRUE(load.Await([&] { return load.AckedSince(mended, {leader}) >= 2; }))
        << "writes through " << leader << " never succeeded again";
    load.Stop();
    const std::string digest = AwaitAgreement();
    EXPECT_FALSE(digest.empty());

    const auto outcomes = load.Outcomes();
    std::vector<std::string> minority_acked, minority_answers;
    size_t acked = 0;
    for (const auto& w : outcomes) {
      acked += w.acked;
      if (w.comb != leader || w.start < cut_at || w.start >= mended) continue;
      minority_answers.push_back(w.id + " " + w.answer);
      if (w.acked) minority_acked.push_back(w.id);
    }
    EXPECT_EQ(minority_acked.size(), 0u) << "acknowledged on the cut-off side:\n" << Show(minority_acked);
    const auto lost = Lost(outcomes);
    EXPECT_EQ(lost.size(), 0u) << Show(lost);
    std::cout << "[ faults   ] " << v.name << ": leader " << leader << " -> " << next << ", " << acked
              << " acknowledged of " << outcomes.size() << ", cut-off side answered " << minority_answers.size()
              << " (first: " << (minority_answers.empty() ? "" : minority_answers.front()) << "), digest " << digest
              << "\n";
  }
}

// One follower's link cut and mended every two seconds for a minute under writes: nothing
// acknowledged is lost and the follower catches up after the last mend.
TEST_F(FaultsTest, AFlappingFollowerLinkLosesNothingAndLeavesNoCombBehind) {
  StartNetworkColony();
  const std::string leader = AwaitLeader();
  ASSERT_FALSE(leader.empty());
  const std::string follower = leader == "comb3" ? "comb2" : "comb3";
  Load load(*this, "flap-", {"comb1", "comb2", "comb3"});
  load.Start();
  std::string err;
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(lab_->Cut(follower, &err)) << err;
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(lab_->Mend(follower, &err)) << err;
    std::this_thread::sleep_for(2s);
  }
  const auto mended = FaultClock::now();
  EXPECT_TRUE(load.Await([&] { return load.AckedSince(mended, {follower}) >= 2; }))
      << "writes through " << follower << " never succeeded after the last mend";
  load.Stop();
  EXPECT_FALSE(AwaitAgreement().empty());
  const auto outcomes = load.Outcomes();
  size_t acked = 0;
  for (const auto& w : outcomes) acked += w.acked;
  EXPECT_GT(acked, 0u);
  const auto lost = Lost(outcomes);
  EXPECT_EQ(lost.size(), 0u) << Show(lost);
  EXPECT_EQ(LocalNetworks(follower), LocalNetworks(leader));
}

// tallyd killed under a serving keeperd: keeperd's calls answer with an error while it is away
// (none hangs, none is acknowledged), and work again once it is back, keeperd never restarted.
TEST_F(FaultsTest, KeeperdAnswersWhileItsTallydIsDownAndRecoversWithoutARestart) {
  StartNetworkColony();
  const std::string comb = "comb2";
  std::unique_ptr<Daemon>& tallyd = t2_;
  std::unique_ptr<Daemon>& keeperd = k2_;
  KillDaemon(comb, "tallyd", tallyd);
  const json net = {{"network", {{"id", "while-down"}, {"name", "while-down"}, {"subnet", "10.250.1.0/24"}}}};
  for (const char* method : {"CreateNetwork", "ListNetworks", "GetNodeConfig", "Status"}) {
    json r = Call(comb, "-", method, std::string(method) == "CreateNetwork" ? net : json::object());
    const std::string code = r.value("code", "");
    ASSERT_NE(code, "") << method << ": the client got no answer: " << r.dump();
    if (std::string(method) == "CreateNetwork" || std::string(method) == "ListNetworks") {
      // Neither can be answered without the replicated state.
      EXPECT_TRUE(code != "OK" || !r["response"].value("error", "").empty()) << method << ": " << r.dump();
      EXPECT_NE(code, "DEADLINE_EXCEEDED") << method << ": " << r.dump();
    }
    std::cout << "[ faults   ] with tallyd down, " << method << ": " << r.dump().substr(0, 300) << "\n";
  }
  EXPECT_TRUE(keeperd->Running());
  tallyd = Start(comb);
  AwaitCall(comb, "-", "CreateNetwork", net, [](const json& r) {
    return r.value("code", "") == "OK" && (r["response"].value("error", "").empty() ||
                                           r["response"].value("error", "").find("already exists") != std::string::npos);
  });
  AwaitCall(comb, "-", "ListNetworks", json::object(), [](const json& r) {
    for (const auto& n : r["response"]["networks"]) {
      if (n.value("id", "") == "while-down") return true;
    }
    return false;
  });
  EXPECT_TRUE(keeperd->Running()) << keeperd->Log();
  EXPECT_FALSE(AwaitAgreement().empty());
  for (const char* c : kCombs) EXPECT_EQ(LocalNetworks(c).count("while-down"), 1u) << c;
}

}  // namespace
}  // namespace varnel::e2e
