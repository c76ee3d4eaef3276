// Runs the storage drivers inside a simulated Comb for the process tests: one operation per call,
// its error on standard error and exit 1.
//   storage_probe send SNAP            the zfs send stream on standard output
//   storage_probe receive NAME         receives standard input
//   storage_probe receive-into NAME    receives standard input resumably
//   storage_probe token NAME           the destination's resume state and token
//   storage_probe format DEVICE | mount DEVICE DIR | umount DIR | extract ARCHIVE DIR
#include <cstdio>
#include <iostream>
#include <unistd.h>

#include "internal/jailarchive/jailarchive.h"
#include "internal/ufsmount/ufsmount.h"
#include "internal/zfs/replication.h"
#include "internal/zfs/zfs.h"

namespace {

using varnel::core::Error;

class StdinReader final : public varnel::core::Reader {
 public:
  varnel::core::Result<size_t> Read(char* buf, size_t n) override {
    ssize_t r = ::read(0, buf, n);
    if (r < 0) return Error::New("reading standard input");
    return static_cast<size_t>(r);
  }
};

int Report(const Error& e) {
  if (!e) return 0;
  std::cerr << e.message() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() < 2) return 2;
  varnel::core::PosixRunner runner;
  varnel::core::Context ctx;
  varnel::zfs::Manager z("zroot/varnel", runner);
  StdinReader in;
  if (a[0] == "send") {
    auto s = z.Send(ctx, a[1]);
    if (!s) return Report(s.error());
    char buf[65536];
    for (;;) {
      auto n = (*s)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (::write(1, buf, *n) != static_cast<ssize_t>(*n)) break;
    }
    return Report((*s)->Close());
  }
  if (a[0] == "receive") return Report(z.Receive(ctx, a[1], in));
  if (a[0] == "receive-into") return Report(z.ReceiveInto(ctx, a[1], in, {}));
  if (a[0] == "token") {
    auto [obs, err] = z.ResumeToken(ctx, a[1]);
    std::cout << obs.State << " " << obs.Token << "\n";
    return Report(err);
  }
  varnel::ufsmount::Manager u(runner);
  if (a[0] == "format") return Report(u.FormatIfNeeded(ctx, a[1]));
  if (a[0] == "mount" && a.size() == 3) return Report(u.Mount(ctx, a[1], a[2]));
  if (a[0] == "umount") return Report(u.Unmount(ctx, a[1]));
  if (a[0] == "extract" && a.size() == 3) return Report(varnel::jailarchive::Extractor(runner).Extract(ctx, a[1], a[2]));
  return 2;
}
