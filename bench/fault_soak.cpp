// The long fault loop, run by hand: a 3-Comb Colony of simulated Combs (real tallyd and keeperd)
// under a steady mix of writes (CreateNetwork through every keeperd) and reads (ListNetworks
// through a random one), while each cycle kills a random daemon (SIGKILL: the leader's tallyd, a
// follower's, a keeperd) or cuts a random Comb's link (both ways or one way), holds it 1-3 s, and
// puts it right. A cycle's recovery is the time from the repair until a write begun after it has
// been acknowledged through every keeperd. At the end, once the replicas agree, every
// acknowledged write is looked for in every replica. Prints the cycles, then acknowledged,
// lost, the slowest recovery and the digests. Needs root.
//
//   fault_soak   with VARNEL_SOAK_CYCLES (100), VARNEL_SOAK_MINUTES (45), VARNEL_SOAK_SEED (the time)
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>

#include "bench/bench_main.h"
#include "tests/e2e/faults_fixture.h"

namespace varnel::e2e {
namespace {

using namespace std::chrono_literals;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

class FaultSoak : public FaultsLabTest {
 protected:
  std::unique_ptr<Daemon>& TallydOf(const std::string& c) { return c == "comb1" ? t1_ : c == "comb2" ? t2_ : t3_; }
  std::unique_ptr<Daemon>& KeeperdOf(const std::string& c) { return c == "comb1" ? k1_ : c == "comb2" ? k2_ : k3_; }
  // keeperd gives up at its start when its tallyd does not answer within its deadline (as a
  // tallyd just restarted on a loaded machine may not); its supervisor would start it again, and
  // so does the soak, counting each such start.
  void RestartExited(const std::string& c, int* restarts) {
    if (KeeperdOf(c)->Running()) return;
    ++*restarts;
    const std::string log = KeeperdOf(c)->Log();
    std::printf("  keeperd on %s had ended (exit %d): %s\n", c.c_str(), KeeperdOf(c)->Stop(),
                log.substr(log.size() > 300 ? log.size() - 300 : 0).c_str());
    std::fflush(stdout);
    KeeperdOf(c) = lab_->Spawn(c, {kKeeperd});
    std::string err;
    (void)lab_->WaitPort(c, 17700, std::chrono::seconds(60), &err);
  }
};

TEST_F(FaultSoak, KillsAndCutsUnderLoad) {
  const int cycles = EnvInt("VARNEL_SOAK_CYCLES", 100);
  const auto limit = std::chrono::minutes(EnvInt("VARNEL_SOAK_MINUTES", 45));
  const unsigned seed = static_cast<unsigned>(EnvInt("VARNEL_SOAK_SEED", static_cast<int>(::time(nullptr))));
  std::mt19937 rng(seed);
  std::printf("seed %u, at most %d cycles in %lld minutes\n", seed, cycles,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(limit).count()));
  StartThreeCombColony();
  const std::vector<std::string> combs = {"comb1", "comb2", "comb3"};

  Load load(*this, "soak-", combs);
  load.Start();
  std::atomic<bool> stop{false};
  std::atomic<long> reads_ok{0}, reads_failed{0};
  std::map<std::string, std::unique_ptr<LineClient>> readers;
  for (const auto& c : combs) readers[c] = lab_->Serve(c, {Python(), Script("manager_client.py"), "serve", gen_.path()});
  std::mutex read_mu;
  std::vector<std::string> read_failures;
  std::thread reader([&] {
    std::mt19937 pick(seed + 1);
    while (!stop) {
      const std::string& c = combs[pick() % combs.size()];
      auto r = readers[c]->Run({"call", RPCAddr(c), "-", "ListNetworks", "{}"});
      json a = r.ok() ? json::parse(r.out, nullptr, false) : json();
      const bool ok = a.is_object() && a.value("code", "") == "OK" && a["response"].value("error", "").empty();
      (ok ? reads_ok : reads_failed)++;
      if (!ok) {
        std::string why = !r.ok() ? "client: " + r.error
                          : !a.is_object() ? "unreadable answer"
                          : a.value("code", "") + ": " + a.value("details", "") +
                                (a["response"].is_object() ? a["response"].value("error", "") : "");
        std::lock_guard lock(read_mu);
        read_failures.push_back(why);
      }
    }
  });

  const auto began = FaultClock::now();
  double slowest = 0;
  int slowest_cycle = -1, unrecovered = 0, done = 0, keeperd_restarts = 0;
  for (int i = 0; i < cycles && FaultClock::now() - began < limit; ++i, ++done) {
    const std::string leader = AwaitLeader();
    const int action = static_cast<int>(rng() % 5);
    std::string target = combs[rng() % combs.size()];
    if (action == 0 && !leader.empty()) target = leader;
    if (action == 1) {
      while (target == leader) target = combs[rng() % combs.size()];
    }
    const bool to_comb = rng() % 2 == 0;
    const char* what[] = {"kill the leader's tallyd", "kill a follower's tallyd", "kill keeperd", "cut the link",
                          to_comb ? "cut the link inbound" : "cut the link outbound"};
    std::string err;
    bool fault_ok = true;
    if (action <= 1) {
      fault_ok = !KillInComb(target, "tallyd").empty();
    } else if (action == 2) {
      fault_ok = !KillInComb(target, "keeperd").empty();
    } else if (action == 3) {
      fault_ok = lab_->Cut(target, &err);
    } else {
      fault_ok = lab_->CutOneWay(target, to_comb, &err);
    }
    ASSERT_TRUE(fault_ok) << what[action] << " on " << target << ": " << err;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng() % 2000));
    if (action <= 1) {
      for (Patience p; p.More() && TallydOf(target)->Running();) std::this_thread::sleep_for(20ms);
      TallydOf(target) = Start(target);
    } else if (action == 2) {
      for (Patience p; p.More() && KeeperdOf(target)->Running();) std::this_thread::sleep_for(20ms);
      KeeperdOf(target) = lab_->Spawn(target, {kKeeperd});
      (void)lab_->WaitPort(target, 17700, std::chrono::seconds(60), &err);
    } else {
      ASSERT_TRUE(lab_->Mend(target, &err)) << err;
    }
    const auto repaired = FaultClock::now();
    bool recovered = load.Await([&] {
      for (const auto& c : combs) RestartExited(c, &keeperd_restarts);
      for (const auto& c : combs) {
        if (load.AckedSince(repaired, {c}) == 0) return false;
      }
      return true;
    });
    const double secs = std::chrono::duration<double>(FaultClock::now() - repaired).count();
    if (!recovered) {
      ++unrecovered;
      // What each Comb's writer last got, to tell a stuck writer from a refusing keeperd.
      const auto outcomes = load.Outcomes();
      for (const auto& c : combs) {
        std::vector<const WriteOutcome*> mine;
        for (const auto& w : outcomes) {
          if (w.comb == c) mine.push_back(&w);
        }
        std::printf("  %s: %zu acknowledged since the repair, keeperd %s; last writes:\n", c.c_str(),
                    load.AckedSince(repaired, {c}), KeeperdOf(c)->Running() ? "running" : "ended");
        for (size_t k = mine.size() > 3 ? mine.size() - 3 : 0; k < mine.size(); ++k) {
          const auto ms = [&](FaultClock::time_point t) {
            return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - repaired).count());
          };
          std::printf("    %s [%lld..%lld ms] %s\n", mine[k]->id.c_str(), ms(mine[k]->start), ms(mine[k]->end),
                      mine[k]->answer.substr(0, 300).c_str());
        }
      }
    }
    if (recovered && secs > slowest) slowest = secs, slowest_cycle = i;
    std::printf("cycle %3d: %-26s %s, %s in %.2f s\n", i, what[action], target.c_str(),
                recovered ? "recovered" : "NOT recovered", secs);
    std::fflush(stdout);
  }
  load.Stop();
  stop = true;
  reader.join();

  const std::string digest = AwaitAgreement();
  const auto outcomes = load.Outcomes();
  size_t acked = 0;
  for (const auto& w : outcomes) acked += w.acked;
  const auto lost = Lost(outcomes);
  std::printf("cycles %d in %.0f s\n", done, std::chrono::duration<double>(FaultClock::now() - began).count());
  std::printf("writes attempted %zu, acknowledged %zu, lost %zu\n", outcomes.size(), acked, lost.size());
  std::printf("reads answered %ld, failed %ld\n", reads_ok.load(), reads_failed.load());
  // The answers that were not acknowledgements, most frequent first, by their first words.
  // A failed forward is told by its cause.
  auto cause = [](const std::string& answer) {
    const auto at = answer.find("also failed: ");
    return (at == std::string::npos ? answer : "forward failed: " + answer.substr(at + 13)).substr(0, 110);
  };
  auto top = [](const std::map<std::string, long>& counts) {
    std::vector<std::pair<long, std::string>> v;
    for (const auto& [k, n] : counts) v.emplace_back(n, k);
    std::sort(v.rbegin(), v.rend());
    for (size_t i = 0; i < v.size() && i < 6; ++i) std::printf("  %7ld  %s\n", v[i].first, v[i].second.c_str());
  };
  std::map<std::string, long> write_failures;
  for (const auto& w : outcomes) {
    if (!w.acked) ++write_failures[cause(w.answer)];
  }
  std::printf("writes not acknowledged, by answer:\n");
  top(write_failures);
  std::map<std::string, long> read_counts;
  for (const auto& r : read_failures) ++read_counts[cause(r)];
  std::printf("reads failed, by answer:\n");
  top(read_counts);
  std::printf("slowest recovery %.2f s (cycle %d), cycles not recovered within 60 s: %d\n", slowest, slowest_cycle,
              unrecovered);
  std::printf("keeperd starts that ended before serving and were repeated: %d\n", keeperd_restarts);
  for (const auto& c : combs) {
    json s = Tallyd(c, "Status", json::object());
    std::printf("digest %s %s applied %s\n", c.c_str(), s["response"].value("state_digest", "").c_str(),
                s["response"]["applied_index"].dump().c_str());
  }
  for (size_t i = 0; i < lost.size() && i < 20; ++i) std::printf("lost: %s\n", lost[i].c_str());
  EXPECT_FALSE(digest.empty());
  EXPECT_EQ(lost.size(), 0u);
}

}  // namespace
}  // namespace varnel::e2e

int main(int argc, char** argv) { return varnel::bench::RunBenchCases(argc, argv, VARNEL_BENCH_ENV); }
