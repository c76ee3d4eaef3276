// The cost of the landing overview ("GET /") and of the cluster health tree
// ("GET /cluster-health.json"), gathered and rendered whole through the front end's handler, for
// Colonies of 3, 10 and 30 Combs whose keeperds are in-process fakes over gRPC and that hold 1,000
// Cells between them. Prints the time per request and per Comb of each, and the 30/3 ratio of the
// per-Comb cost (near 1 or below when the Combs are asked at once and the cost grows with the
// Colony, not with the product of Combs and Cells).
//
//   overview_bench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <google/protobuf/text_format.h>

#include "api/rpc/manager.pb.h"
#include "bench/fake_colony_setup.h"
#include "internal/frontend/server.h"
#include "internal/httpserver/httptest.h"
#include "tests/e2e/fake_colony.h"

namespace {

using namespace varnel;
using clock_ = std::chrono::steady_clock;

struct result {
  double pageMs = 0;
  double treeMs = 0;
};

double timeGet(frontend::Server& server, const std::string& target, int rounds, size_t& bytes) {
  double total = 0;
  // One warm-up request: the first dial of each address resolves it.
  for (int r = 0; r <= rounds; ++r) {
    httpserver::TestRequest req("GET", target);
    auto t0 = clock_::now();
    auto rec = httpserver::Serve(server.AsHandler(), req);
    auto t1 = clock_::now();
    if (rec.code() != 200) {
      std::fprintf(stderr, "%s: %d %s\n", target.c_str(), rec.code(), rec.body().c_str());
      std::exit(1);
    }
    bytes = rec.body().size();
    if (r > 0) total += std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
  return total / rounds;
}

result measure(int combs, int rounds) {
  auto setting = bench::startFakeColony(combs);
  auto& server = setting.server;
  size_t pageBytes = 0, treeBytes = 0;
  result out;
  out.pageMs = timeGet(*server, "/", rounds, pageBytes);
  out.treeMs = timeGet(*server, "/cluster-health.json", rounds, treeBytes);
  if (pageBytes == 0 || treeBytes == 0) std::exit(1);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::printf("%-6s %-12s %-16s %-12s %-16s\n", "combs", "/ (ms)", "/ per Comb (ms)", "tree (ms)", "tree per Comb");
  double page3 = 0, page30 = 0, tree3 = 0, tree30 = 0;
  for (int combs : {3, 10, 30}) {
    result r = measure(combs, rounds);
    std::printf("%-6d %-12.3f %-16.3f %-12.3f %-16.3f\n", combs, r.pageMs, r.pageMs / combs, r.treeMs,
                r.treeMs / combs);
    if (combs == 3) page3 = r.pageMs / combs, tree3 = r.treeMs / combs;
    if (combs == 30) page30 = r.pageMs / combs, tree30 = r.treeMs / combs;
  }
  std::printf("per-Comb cost ratio 30/3: overview %.2f, health tree %.2f\n", page3 > 0 ? page30 / page3 : 0,
              tree3 > 0 ? tree30 / tree3 : 0);
  return 0;
}
