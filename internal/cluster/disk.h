// VM disk seeding: a VM's "disk.img" in its dataset's mountpoint, made blank at its size or
// seeded from a base image (xz, gzip, bzip2 and zstd images decompressed by the host's own tools
// through the Runner), then grown to its size. The file is built under a temporary name beside it
// (".disk.img.partial", a leftover of an interrupted pass removed first), synced, grown, verified
// and only then renamed to "disk.img" with mode 0600, so a cut-short copy never passes as a disk.
//
// Errors (besides the causes, which are returned unwrapped where no text is given):
//   "seeding disk from base image: %w"
//   "%s-compressed disk image requires %s(1), which was not found in PATH; %s: %w"
//   "decompressing %s image with %s(1): %w%s"  (": " and at most 4096 bytes of trimmed stderr)
//   "syncing decompressed disk image: %w"
//   "rewinding source image: %w"
//   "checking image format: %w"
//   "VM installer image %q is compressed with %s; compressed images can be used as Base image, but
//    installer media must be uploaded uncompressed"
// A cancelled pass gives the context's own error and leaves no partial file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::cluster {

// One row of the compression table.
struct DiskCompression {
  std::string format;  // "xz", "gzip", "bzip2", "zstd"
  std::string program;
  std::vector<std::string> args;  // before the file's path
  std::string hint;
};

// Captures a child's standard error up to limit bytes; the rest is accepted and dropped, so the
// child never blocks on it.
class DiskImageErrorBuffer {
 public:
  explicit DiskImageErrorBuffer(size_t limit) : limit_(limit) {}
  void Write(std::string_view data);
  // ": " and the held bytes trimmed, or "" when none are held.
  std::string suffix() const;
  size_t size() const { return data_.size(); }

 private:
  size_t limit_;
  std::string data_;
};

inline constexpr size_t kDecompressorStderrLimit = 4096;
inline constexpr char kDiskImageName[] = "disk.img";
inline constexpr char kDiskImagePartialName[] = ".disk.img.partial";

// The first matching row for the file's first bytes (at most 6 are read).
core::Result<std::optional<DiskCompression>> detectDiskCompressionFile(const std::string& path);
core::Error validateInstallerImage(const std::string& imageName, const std::string& path);
// Copies or decompresses source into destination, which must not exist; created with mode 0600.
core::Error copyDiskImage(core::Runner& runner, const core::Context& ctx, const std::string& destination,
                          const std::string& source);
core::Error copyFile(const std::string& destination, const std::string& source);

}  // namespace varnel::cluster
