// The image store: this Comb's installer ISOs and VM disk images (raw or qcow2, stored exactly as
// uploaded, compressed or not) in one directory, each with sidecars:
//   DIR/NAME              the bytes as uploaded                                   0600
//   DIR/NAME.sha256       their SHA-256, 64 lower-case hex digits, no newline     0644
//   DIR/.comments/NAME    the comment as given                                    0600
//   DIR/.metadata/NAME    {"virtual_size_bytes":N,"disk_format":"raw|qcow2","default_size_mb":M}
//                         (zero members left out)                                 0600
//   DIR/.upload-*, DIR/.measure-*   an upload, and a compressed upload's decompressed copy while it
//                         is measured; DIR/.fetch-*.xz, .fetch-*.raw: an official image's fetch
// Directories are made 0755. The store keeps no index: every call works on the files.
//
// Names: every operation refuses "isostore: name must not be empty" and "isostore: invalid name
// %q: must be a plain filename, no path separators" ("/", ".", ".."). Save refuses a new name
// beyond that when it has characters other than letters, digits, ".", "_" and "-", starts with "."
// or "-", or ends in ".sha256": names reach bhyve's comma-separated options, and such a name
// could address a sidecar. Stored names of any form stay readable and deletable.
//
// Save (name, stream, expected digest, comment), its failures in order:
//   "isostore: expectedSHA256 must not be empty", "isostore: creating store dir: %w",
//   the reserve check (below), "isostore: creating temp file: %w",
//   "isostore: writing upload: %w" (the stream's failure, "isostore: upload exceeds maximum size of
//   %d bytes" for a chunk that would pass the cap, which is refused whole, or the reserve check
//   every 256 MiB), "isostore: closing upload: %w",
//   "isostore: sha256 mismatch: got %s, want %s" (an upper-case A-F expected digit matches),
//   the measurement's refusal (a qcow2 that names a backing file is refused: it would read
//   through to another file), then under the name's lock "isostore: finalizing upload: %w",
//   "isostore: recording hash: %w", "isostore: recording comment: %w",
//   "isostore: recording disk metadata: %w", "isostore: stat after save: %w".
// A failure up to the measurement leaves nothing behind, an earlier image untouched. The bytes are
// hashed while written, never held whole. The per-name lock keeps two uploads of one name from
// leaving one's image with the other's sidecars.
//
// Reserve check: more than 1 GiB must stay free in DIR, "isostore: refusing upload: only %d bytes
// free in %s, must keep at least %d free"; a probe failure is "isostore: checking free space in
// %s: %w", except ErrFreeSpaceUnavailable, which passes. A compressed upload is decompressed into
// DIR/.measure-* and measured; that copy is also checked every 256 MiB written, so a small upload
// that expands without bound is rejected, and it is removed on every return.
//
// Any number of threads may call a Manager (and its copies, which share its locks).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"
#include "internal/freebsdimg/freebsdimg.h"
#include "internal/isostore/disk.h"

namespace varnel::isostore {

// "isostore: free space unavailable on this platform": a probe's answer that passes the checks.
const Error& ErrFreeSpaceUnavailable();

inline constexpr int64_t kDefaultMaxUploadSize = 17179869184;     // 16 GiB
inline constexpr int64_t kDefaultFreeSpaceCheckInterval = 268435456;  // 256 MiB
inline constexpr int64_t kFreeSpaceReserve = 1073741824;          // 1 GiB

struct Info {
  std::string Name;
  int64_t SizeBytes = 0;
  std::string SHA256;
  std::string Comment;
  std::chrono::system_clock::time_point ModTime;
  int64_t VirtualSizeBytes = 0;
  uint64_t DefaultSizeMB = 0;
  std::string DiskFormat;
};

struct FreeBSDImage {
  std::string Name, Release, Architecture, Filesystem;
  bool CloudInit = false;
  int64_t SizeBytes = 0;
  int64_t RequiredBytes = 0;  // 4 x SizeBytes when known
  bool Present = false;
  std::string LocalPath;
};

struct Options {
  // Free bytes of a directory; empty: statvfs.
  std::function<Result<int64_t>(const std::string&)> free_space;
  int64_t max_upload_size = 0;           // <= 0: kDefaultMaxUploadSize
  int64_t free_space_check_interval = 0;  // <= 0: kDefaultFreeSpaceCheckInterval
  core::Runner* runner = nullptr;        // measurement tools; nullptr: a PosixRunner
  std::shared_ptr<freebsdimg::Manager> freebsd_images;  // nullptr: the built-in catalogue over libcurl
};

class Manager {
 public:
  explicit Manager(std::string dir, Options options = {});

  const std::string& Dir() const { return dir_; }

  Result<Info> Save(std::string_view name, core::Reader& stream, std::string_view expected_sha256,
                    std::string_view comment = "");
  // Every image sorted by name; a missing directory is an empty list ("isostore: listing %s: %w").
  Result<std::vector<Info>> List();
  // Removes what saves cut short by the end of their process left (DIR/.upload-*, .measure-*,
  // .sha256-*), before the store takes its first upload; returns the names removed ("isostore:
  // clearing %s: %w" for one that stays). No save of this store may be running.
  Result<std::vector<std::string>> RemoveAbandonedUploads();
  // (path, true), or ("", false) for a missing image.
  Result<std::pair<std::string, bool>> Path(std::string_view name);
  // A missing image counts as deleted ("isostore: deleting %s: %w"); .metadata/NAME stays.
  Error Delete(std::string_view name);
  // "isostore: image %q: %w" for an image that cannot be read (a missing one included).
  Error UpdateComment(std::string_view name, std::string_view comment);
  // 0 is refused; below the virtual size's MiB (rounded up) is refused.
  Error SetDefaultSizeMB(std::string_view name, uint64_t mib);
  Result<std::pair<uint64_t, bool>> DefaultSizeMB(std::string_view name);
  // The recorded virtual size and format; 0 and "" when not recorded.
  Result<std::pair<int64_t, std::string>> VirtualSize(std::string_view name);
  // Whether bytes 32769..32773 are "CD001".
  Result<bool> IsISO9660(std::string_view name);

  // Official images.
  std::vector<FreeBSDImage> FreeBSDImages();
  bool IsFreeBSDImage(std::string_view name);
  // Makes the catalogue's image present (fetched once per name at a time), then its Info.
  Result<Info> EnsureFreeBSDImage(const core::Context& ctx, std::string_view name,
                                  const freebsdimg::ProgressFunc& progress = nullptr);

 private:
  struct Shared;
  struct Metadata {
    int64_t virtual_size_bytes = 0;
    std::string disk_format;
    uint64_t default_size_mb = 0;
  };

  Result<int64_t> DiskFreeSpace();
  Error CheckFreeSpaceReserve();
  Result<Metadata> MeasureStagedUpload(const std::string& staged, std::string_view name);
  Error WriteComment(std::string_view name, std::string_view text);
  Error WriteMetadata(std::string_view name, const Metadata& md);
  Result<Metadata> ReadMetadata(std::string_view name);
  core::Runner& Runner();
  freebsdimg::Manager& Fetcher();
  Result<bool> IsComplete(const std::string& name);
  Result<Info> ImageInfo(const std::string& name, const std::string& path);

  std::string dir_;
  Options opts_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace varnel::isostore
