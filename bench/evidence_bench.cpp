// The cost of one Comb's evidence record (clusterNodeEvidence: HostStats, then that Comb's own
// Status, each over gRPC to an in-process fake keeperd), for Colonies of 3, 10 and 30 Combs that
// hold 1,000 Cells between them; with the request's one cause index read first. Prints the cost per
// Comb at each size and the 30/3 ratio of that cost (near 1 when the cost grows only with the
// Combs asked, not with the size of the Colony).
//
//   evidence_bench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <google/protobuf/text_format.h>

#include "api/rpc/manager.pb.h"
#include "bench/fake_colony_setup.h"
#include "internal/frontend/server.h"
#include "tests/e2e/fake_colony.h"

namespace {

using namespace varnel;
using clock_ = std::chrono::steady_clock;

struct result {
  double perCombMs = 0;
  double indexMs = 0;
};

result measure(int combs, int rounds) {
  auto setting = bench::startFakeColony(combs);
  auto& c = *setting.colony;
  auto& server = setting.server;
  auto* status = &setting.status;
  auto ctx = core::Context::Background();
  // One warm-up round: the first dial of each address resolves it.
  double evidenceMs = 0, indexMs = 0;
  size_t causes = 0;
  for (int r = 0; r <= rounds; ++r) {
    auto t0 = clock_::now();
    auto index = server->gatherCombCauseIndex(ctx);
    auto t1 = clock_::now();
    const auto at = std::chrono::system_clock::now();
    for (const auto& id : c.Ids()) causes += server->clusterNodeEvidence(ctx, id, "c1", &*status, &index, at).Causes.size();
    auto t2 = clock_::now();
    if (r == 0) continue;
    indexMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    evidenceMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  if (causes == 0) std::exit(1);
  return {evidenceMs / rounds / combs, indexMs / rounds};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::printf("%-6s %-16s %-16s %-12s\n", "combs", "per Comb (ms)", "request (ms)", "index (ms)");
  double three = 0, thirty = 0;
  for (int combs : {3, 10, 30}) {
    result r = measure(combs, rounds);
    std::printf("%-6d %-16.3f %-16.3f %-12.3f\n", combs, r.perCombMs, r.perCombMs * combs + r.indexMs, r.indexMs);
    if (combs == 3) three = r.perCombMs;
    if (combs == 30) thirty = r.perCombMs;
  }
  std::printf("per-Comb cost ratio 30/3: %.2f\n", three > 0 ? thirty / three : 0);
  return 0;
}
