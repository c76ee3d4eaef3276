// How the cost of one assumption-store Append grows with the store.
//
// Builds stores of 10, 100 and 1000 keys with 200 history rows each (the per-key bound keeperd
// uses), then appends one pass that changes every key (so each key gains a row and is pruned back
// to 200) several times, and prints the cost per append, the file's size and the cost per megabyte.
// The whole file is read and rewritten on every append, so the cost should grow linearly with the
// file: the cost per megabyte should stay roughly flat across the three sizes. Each write is synced,
// so the smallest store mostly measures the disk's flush.
//
// Usage: assumptions_append_bench [appends]   (default 5)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/assumptions/assumptions.h"
#include "internal/core/atomic_file.h"
#include "internal/core/testutil.h"

namespace {

namespace as = varnel::assumptions;
using std::chrono::hours;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

as::Key KeyOf(int i) {
  return as::Key{"replica_network_bridge_up", "vm", "vm-" + std::to_string(i), "b", "net-1", "a"};
}

std::string Detail(int i) { return "bridge bridge" + std::to_string(i % 4096) + " up with members vtnet0 em0"; }

// keys keys with rowsPerKey history rows each, a minute apart, ending now.
as::Contents Store(int keys, int rowsPerKey, as::Time now) {
  as::Contents c;
  for (int k = 0; k < keys; ++k) c.snapshot.push_back({KeyOf(k), "true", "", Detail(k), now});
  for (int r = rowsPerKey; r > 0; --r) {
    for (int k = 0; k < keys; ++k) {
      c.history.push_back({KeyOf(k), r % 2 ? "true" : "false", "", Detail(k), now - std::chrono::minutes(r)});
    }
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const int appends = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string dir = varnel::core::testutil::TempDir("assumptions-bench");
  std::printf("%8s %12s %14s %14s\n", "keys", "file bytes", "ms/append", "ms/MB");
  for (int keys : {10, 100, 1000}) {
    const std::string path = dir + "/assumptions-" + std::to_string(keys) + ".json";
    const as::Time now = std::chrono::system_clock::now();
    auto text = as::Encode(Store(keys, 200, now));
    if (!text.ok() || varnel::core::WriteFileAtomic(path, *text, 0600)) {
      std::fprintf(stderr, "cannot write the starting store\n");
      return 1;
    }
    as::Manager store(path);
    Steady::time_point start = Steady::now();
    for (int a = 0; a < appends; ++a) {
      std::vector<as::Result> pass;
      for (int k = 0; k < keys; ++k) {
        pass.push_back({KeyOf(k), a % 2 ? "true" : "false", "", Detail(k), now + seconds(a + 1)});
      }
      if (varnel::core::Error e = store.Append(pass, hours(1), 200, hours(24 * 30))) {
        std::fprintf(stderr, "append: %s\n", e.message().c_str());
        return 1;
      }
    }
    double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count() / appends;
    auto written = varnel::core::ReadFile(path);
    double bytes = written.ok() ? static_cast<double>(written->size()) : 0;
    std::printf("%8d %12.0f %14.2f %14.2f\n", keys, bytes, ms, bytes > 0 ? ms / (bytes / 1e6) : 0);
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
