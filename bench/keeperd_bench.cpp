// CreateVM and GetVM through keeperd's ManagerService on a 3-Comb Colony of simulated Combs (real
// tallyd and keeperd, plaintext, API keys in force so every call is checked against tallyd), beside
// etcd's Put and Range through its own gRPC on a 3-member cluster, in the same run. The load runs
// inside the leader's Comb (keeperd_load) against the leader's keeperd; etcd's against its leader.
// Prints calls per second with p50/p90/p99 per number of callers, and per number of callers the
// ratios CreateVM/Put and GetVM/Range of the rates and CreateVM/Put of the median latencies.
// Needs root (the Combs are namespaces).
//
//   keeperd_bench [--gtest_filter=...]   with VARNEL_BENCH_SECONDS (5) and VARNEL_BENCH_CALLERS ("1,64")
#include <cstdlib>
#include <filesystem>

#include "bench/bench_common.h"
#include "bench/bench_main.h"
#include "tests/e2e/keeperd_fixture.h"

namespace varnel::e2e {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

const std::string kAdmin = std::string(apikey::kPrefix) + "bench-bench-bench-bench-bench-bench-bench-ben";

class KeeperdBench : public KeeperdLabTest {};

TEST_F(KeeperdBench, CreateAndGetBesideEtcd) {
  const int seconds = std::atoi(EnvOr("VARNEL_BENCH_SECONDS", "5").c_str());
  const std::string callers = EnvOr("VARNEL_BENCH_CALLERS", "1,64");
  StartThreeCombColony();
  AddKey("comb1", "bench", kAdmin, "admin");

  std::vector<bench::Figures> rows;
  auto r = lab_->Exec("comb1",
                      {detail::Env("VARNEL_BINARY_DIR") + "/bench/keeperd_load", "-addr", RPCAddr("comb1"), "-key",
                       kAdmin, "-seconds", std::to_string(seconds), "-callers", callers},
                      "", {}, std::chrono::seconds(600));
  ASSERT_TRUE(r.ok()) << r.error << r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("failed ", 0) == 0) std::cout << line << "\n";
    if (line.rfind("row ", 0) != 0) continue;
    json j = json::parse(line.substr(4));
    rows.push_back({j["system"], j["callers"], j["per_second"], j["p50"], j["p90"], j["p99"], j["max"], j["failures"]});
  }
  lab_.reset();

  std::string dir = std::filesystem::temp_directory_path().string() + "/keeperd-bench-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  {
    bench::EtcdCluster etcd;
    const std::string binary = "/usr/bin/etcd";
    ASSERT_FALSE(etcd.Start(binary, dir + "/etcd"));
    const std::string name = bench::EtcdCluster::Version(binary);
    for (int c : bench::ParseList(callers)) {
      etcd.Connect(c);
      rows.push_back(bench::Measure(name + " Put", c, std::chrono::seconds(seconds),
                                    [&](int t, long n) { return etcd.Put(t, n); }));
      etcd.NextRound();
      rows.push_back(bench::Measure(name + " Range", c, std::chrono::seconds(seconds),
                                    [&](int t, long n) { return etcd.Get(t, n); }));
    }
  }
  std::filesystem::remove_all(dir);

  bench::Print(rows, "calls/s");
  auto ends = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (int c : bench::ParseList(callers)) {
    const bench::Figures *create = nullptr, *get = nullptr, *put = nullptr, *range = nullptr;
    for (const auto& f : rows) {
      if (f.callers != c) continue;
      if (f.system == "keeperd CreateVM") create = &f;
      if (f.system == "keeperd GetVM") get = &f;
      if (f.system.rfind("etcd", 0) == 0 && ends(f.system, " Put")) put = &f;
      if (f.system.rfind("etcd", 0) == 0 && ends(f.system, " Range")) range = &f;
    }
    if (create != nullptr && put != nullptr && put->per_second > 0) {
      std::printf("at %d callers: keeperd CreateVM / etcd Put = %.2f (goal at 64: 0.75)\n", c,
                  create->per_second / put->per_second);
      if (put->p50 > 0) std::printf("at %d callers: CreateVM p50 / Put p50 = %.2f (goal at 1: at most 2)\n", c, create->p50 / put->p50);
    }
    if (get != nullptr && range != nullptr && range->per_second > 0) {
      std::printf("at %d callers: keeperd GetVM / etcd Range = %.2f (goal at 64: 1.0)\n", c,
                  get->per_second / range->per_second);
    }
  }
}

}  // namespace
}  // namespace varnel::e2e

int main(int argc, char** argv) { return varnel::bench::RunBenchCases(argc, argv, VARNEL_BENCH_ENV); }
