// What a dataset transfer costs beside copying the same bytes: in a simulated Comb, a dataset
// holding one file of pseudo-random bytes (256 MiB and 1 GiB unless sizes in MiB are given) is sent
// with the zfs driver's Send into its Receive (storage-probe send | storage-probe receive), and the
// same file is copied with cat. Prints both times, their ratio (copy / transfer; goal 0.8 or more)
// and the largest resident set of any process of each run, which must stay flat as the size grows:
// neither side holds the stream whole. Needs root (the Comb is made of namespaces).
//
// Usage: zfs_stream_bench [MiB ...]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/core/testutil.h"

namespace {

using Steady = std::chrono::steady_clock;

struct Run {
  double seconds = -1;
  long peak_kib = 0;
};

// Runs argv in a fresh process and waits; the peak is that of the largest descendant it waited for.
Run Spawn(const std::vector<std::string>& argv) {
  auto t0 = Steady::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  Run r;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    r.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    r.peak_kib = u.ru_maxrss;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "zfs_stream_bench: needs root for the simulated Comb\n");
    return 1;
  }
  std::vector<long long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {256, 1024};
  const std::string bin = VARNEL_BINARY_DIR;
  const std::string sim = bin + "/sim/varnel-sim", probe = bin + "/tests/e2e/storage-probe";
  std::printf("%10s %12s %10s %8s %16s %12s\n", "MiB", "transfer s", "copy s", "ratio", "transfer peak MiB",
              "copy peak MiB");
  for (long long mib : sizes) {
    const std::string state = varnel::core::testutil::TempDir("zfs-bench") + "/comb";
    const std::string setup = "zfs create -p zroot/varnel/a && openssl rand -out /zroot/varnel/a/disk " +
                              std::to_string(mib << 20) + " && zfs snapshot zroot/varnel/a@s";
    // Each run is a Comb of its own, so the two measure the same steps after the same setup.
    Run transfer = Spawn({sim, "run", "-state", state + "-t", "--", "sh", "-c",
                          setup + " && " + probe + " send a@s | " + probe + " receive b"});
    Run copy = Spawn({sim, "run", "-state", state + "-c", "--", "sh", "-c",
                      setup + " && cat /zroot/varnel/a/disk > /zroot/varnel/copy"});
    // Without the setup's own share: the same setup alone.
    Run base = Spawn({sim, "run", "-state", state + "-s", "--", "sh", "-c", setup});
    if (transfer.seconds < 0 || copy.seconds < 0 || base.seconds < 0) {
      std::fprintf(stderr, "zfs_stream_bench: a run failed at %lld MiB\n", mib);
      return 1;
    }
    double t = transfer.seconds - base.seconds, c = copy.seconds - base.seconds;
    std::printf("%10lld %12.2f %10.2f %8.2f %16.1f %12.1f\n", mib, t, c, c / t, transfer.peak_kib / 1024.0,
                copy.peak_kib / 1024.0);
    std::system(("rm -rf " + state.substr(0, state.rfind('/'))).c_str());
  }
  return 0;
}
