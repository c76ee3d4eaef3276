// The catalogue of official FreeBSD VM images and their fetcher: download an entry's compressed
// file, check its size and SHA-256 before anything else reads it, decompress it with
// "xz -dc FILE" into a raw image under the entry's name, reporting progress on the way.
//
// Ensure's steps and texts (DIR is the destination, NAME the entry):
//   "freebsdimg: unknown image %q"
//   "freebsdimg: invalid image name %q: must be a plain filename, no path separators"
//   "freebsdimg: no expected SHA-256 is configured for NAME"  (nothing would prove the bytes)
//   "freebsdimg: creating destination dir: %w"
//   download into DIR/.fetch-*.xz:
//     "freebsdimg: building request for NAME: %w", "freebsdimg: downloading NAME: %w",
//     "freebsdimg: downloading NAME: HTTP %d from URL", "freebsdimg: writing NAME: %w",
//     "freebsdimg: short read of NAME: got %d bytes, manifest says %d" (also for a longer body,
//     which is cut off as soon as it passes the size),
//     "freebsdimg: sha256 mismatch for NAME: got %s, want %s"
//   decompress into DIR/.fetch-*.raw: "freebsdimg: decompressing NAME: %w" with the causes
//     "xz(1) not found in PATH (install the xz package): %w", "starting xz: %w[: stderr]",
//     "reading xz output: %w", "xz failed: %w[: stderr]" (xz's stderr kept to 4096 bytes), or the
//     context's own error when it ended
//   "freebsdimg: finalizing NAME: %w"
// Both temporary files are removed on every return; the final rename replaces DIR/NAME.
//
// The fetcher takes no lock (the image store serialises fetches of one name) and the progress
// callback is called on the fetching thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::freebsdimg {

struct OfficialImage {
  std::string Name;  // the file name in the store
  std::string URL;   // where the xz-compressed file is fetched
  std::string SHA256;  // of the compressed file, 64 hex digits; empty refuses the fetch
  std::string Filesystem;  // "zfs" or "ufs"
  bool CloudInit = false;
  std::string Release;
  std::string Architecture;
  int64_t SizeBytes = 0;  // of the compressed file; 0 when unknown
};

// The built-in catalogue, from the settings in catalog.cpp (host and digests in one place).
std::vector<OfficialImage> BuiltinCatalog();

// The decompressed image Ensure made.
struct Result {
  std::string Path;
  int64_t SizeBytes = 0;
  std::string SHA256;
};

// (bytes done, total); a total of 0 or less means it is not known. Reported values never fall
// and never pass a positive total.
using ProgressFunc = std::function<void(int64_t, int64_t)>;

// An HTTP GET that streams the body. Get sends one request for url; for a 200 answer it hands the
// body to `body` in pieces (a failing `body` ends the transfer with that error) and answers 200;
// for any other status it answers the status without a body. Transport failures and the
// context's end are errors.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual core::Result<int> Get(const core::Context& ctx, const std::string& url,
                                const std::function<core::Error(std::string_view)>& body) = 0;
};

// libcurl (through httpc), without redirects (a download goes only where the catalogue says) and
// without an overall time limit, but with limits on connecting (30 s) and on the server's first
// answer (60 s); the context's end aborts the transfer.
std::unique_ptr<HTTPClient> NewCurlClient();

class Manager {
 public:
  // client: nullptr means libcurl. catalog: empty means the built-in catalogue. runner: runs
  // xz; nullptr means a PosixRunner.
  explicit Manager(std::shared_ptr<HTTPClient> client = nullptr, std::vector<OfficialImage> catalog = {},
                   core::Runner* runner = nullptr);

  std::vector<OfficialImage> Known() const;
  std::optional<OfficialImage> Lookup(std::string_view name) const;
  core::Result<Result> Ensure(const core::Context& ctx, const std::string& dir, const std::string& name,
                              const ProgressFunc& progress = nullptr);

 private:
  std::shared_ptr<HTTPClient> client_;
  std::vector<OfficialImage> catalog_;
  core::Runner* runner_;
};

// The progress accounting of one fetch: the download counts once, the decompression three times
// its size on top (an allowance), so the total is 4 x SizeBytes when that is known.
class ProgressTracker {
 public:
  ProgressTracker(ProgressFunc fn, int64_t size_bytes);
  // counted = max(counted, base) + n; reports when the capped value grows.
  void Add(int64_t base, int64_t n);
  // The final report: the whole total when known, else what was counted.
  void Finish();
  int64_t total() const { return total_; }

 private:
  ProgressFunc fn_;
  int64_t total_;
  int64_t counted_ = 0;
  int64_t reported_ = 0;
};

}  // namespace varnel::freebsdimg
