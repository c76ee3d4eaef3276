// What an image upload costs beside writing the same bytes to a file.
//
// For each size (256 MiB and 1 GiB unless sizes in MiB are given), streams the same pseudo-random
// bytes once into a plain file and then through isostore's Save (hashing while it writes, the reserve checks, the sidecars,
// the measurement of a raw image) (the plain file: write and close; Save does not sync the image either), both in one
// scratch directory on the same disk, and prints both times, their ratio (plain / Save: 1.0 means
// Save is as fast as a plain write; the goal is 0.8 or more) and the process's peak resident set,
// which must stay flat as the size grows: Save never holds an upload whole.
//
// Usage: isostore_save_bench [MiB ...]

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal/core/runner.h"
#include "internal/core/testutil.h"
#include "internal/core/sha256.h"
#include "internal/isostore/isostore.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr size_t kChunk = 1 << 20;

// size bytes made of one pseudo-random MiB repeated with a running counter, so no two MiB match.
class PatternReader final : public varnel::core::Reader {
 public:
  PatternReader(const std::string& block, int64_t size) : block_(block), left_(size) {}
  varnel::core::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return size_t{0};
    size_t k = std::min<size_t>({n, static_cast<size_t>(left_), block_.size() - off_});
    std::copy_n(block_.data() + off_, k, buf);
    if (off_ == 0 && k >= 8) std::memcpy(buf, &count_, sizeof count_);
    off_ += k;
    if (off_ == block_.size()) {
      off_ = 0;
      ++count_;
    }
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  const std::string& block_;
  int64_t left_;
  size_t off_ = 0;
  uint64_t count_ = 0;
};

long PeakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes_mib;
  for (int i = 1; i < argc; ++i) sizes_mib.push_back(std::atoll(argv[i]));
  if (sizes_mib.empty()) sizes_mib = {256, 1024};

  std::string block(kChunk, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  const std::string dir = varnel::core::testutil::TempDir("isostore-bench");
  std::printf("%10s %10s %10s %8s %12s\n", "MiB", "Save s", "plain s", "ratio", "peak RSS MiB");
  for (int64_t mib : sizes_mib) {
    const int64_t size = mib << 20;
    // The digest the upload must match, computed outside the timing.
    varnel::core::Sha256 sha;
    {
      PatternReader r(block, size);
      std::vector<char> buf(kChunk);
      for (;;) {
        auto n = r.Read(buf.data(), buf.size());
        if (!n.ok() || *n == 0) break;
        sha.Update(std::string_view(buf.data(), *n));
      }
    }
    const std::string digest = sha.HexDigest();

    const std::string plain = dir + "/plain-" + std::to_string(mib);
    PatternReader again(block, size);
    std::vector<char> buf(kChunk);
    auto t0 = Steady::now();
    int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (;;) {
      auto n = again.Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) return 1;
    }
    ::close(fd);
    auto plain_time = Steady::now() - t0;
    varnel::isostore::Manager store(dir);
    PatternReader upload(block, size);
    t0 = Steady::now();
    auto saved = store.Save("bench-" + std::to_string(mib) + ".raw", upload, digest);
    auto save_time = Steady::now() - t0;
    if (!saved.ok()) {
      std::fprintf(stderr, "isostore_save_bench: Save: %s\n", saved.error().message().c_str());
      return 1;
    }


    std::printf("%10lld %10.2f %10.2f %8.2f %12.1f\n", static_cast<long long>(mib), Seconds(save_time),
                Seconds(plain_time), Seconds(plain_time) / Seconds(save_time), PeakRSSKiB() / 1024.0);
    ::unlink(plain.c_str());
    (void)store.Delete("bench-" + std::to_string(mib) + ".raw");
  }
  return 0;
}
