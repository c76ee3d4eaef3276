// Disk image measurement and growth: the format of an image file ("raw" or "qcow2", told by the
// qcow2 magic 51 46 49 FB), the size of the disk it holds (raw: the file size; qcow2: what
// "qemu-img info --output=json" reports), whether an upload is compressed, size conversions,
// and growing a copied disk. No state. Host tools run through the given Runner, found on PATH at
// each call, with no time limit and no cancellation; a failed run is reported by its exit status
// (standard error is not shown).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::isostore {

using core::Error;
using core::Result;

inline constexpr std::string_view kRaw = "raw";
inline constexpr std::string_view kQcow2 = "qcow2";

// "qcow2" when the first 4 bytes are the magic, else "raw" (also for a shorter file).
Result<std::string> DetectDiskFormat(const std::string& path);
// The file size; 0 or less: "isostore: image %q has a virtual size of %d bytes; a disk image must
// be larger than zero bytes".
Result<int64_t> MeasureRawVirtualSize(const std::string& path);

// What "qemu-img info --output=json" says of an image.
struct Qcow2Info {
  int64_t virtual_size = 0;
  std::string backing_filename;  // empty when the image reads through to no other file
};
// Parses qemu-img's report ("virtual-size" must be a base-10 integer above 0: 1.5e9 is refused).
Result<Qcow2Info> ParseQemuImgInfo(const std::string& path, std::string_view json);
Result<Qcow2Info> InspectQcow2(core::Runner& runner, const std::string& path);
Result<int64_t> MeasureQcow2VirtualSize(core::Runner& runner, const std::string& path);

struct Measured {
  int64_t virtual_size = 0;
  std::string format;
};
Result<Measured> MeasureVirtualSize(core::Runner& runner, const std::string& path);
// "isostore: %q has a virtual size of %d bytes, but %d bytes were requested".
Error VerifyVirtualSize(core::Runner& runner, const std::string& path, int64_t wanted);
// Grows a raw file with "truncate -s TARGET PATH" after checking that the copy is whole (expected
// > 0) and refusing to shrink; an equal size runs nothing.
Error ExpandRawDisk(core::Runner& runner, const std::string& path, int64_t expected, int64_t target);
// Grows a qcow2 image with "qemu-img resize PATH TARGET" after checking its declared size.
Error ExpandQcow2Disk(core::Runner& runner, const std::string& path, int64_t expected, int64_t target);

Result<int64_t> MibToBytes(uint64_t mib);
Result<uint64_t> BytesToMibRoundedUp(int64_t bytes);

// The decompressor an upload needs, told by its first bytes.
struct Compression {
  std::string tool;               // "xz", "gzip", "bzip2", "zstd"; empty when not compressed
  std::vector<std::string> args;  // before the file's path
};
Result<Compression> DetectUploadCompression(const std::string& path);

}  // namespace varnel::isostore
