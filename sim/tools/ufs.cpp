/*
 * Marks a device as holding a file system by writing a tag with the identifier and then the UFS2
 * magic, and recognises it later only when both are there.
 */
#include "sim/tools/ufs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace varnel::sim {

core::Result<std::string> WriteSuperblock(const std::string& device, const std::string& id) {
  int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return core::PathError("open", device, errno);
  unsigned char magic[4] = {kUfs2Magic & 0xff, (kUfs2Magic >> 8) & 0xff, (kUfs2Magic >> 16) & 0xff, kUfs2Magic >> 24};
  std::string tag = "VARNELFS" + id;
  // The magic goes last, so a failed tag write puts no new magic on the device.
  bool ok = ::pwrite(fd, tag.data(), tag.size(), kSuperblockOffset + 8) == static_cast<ssize_t>(tag.size()) &&
            ::pwrite(fd, magic, 4, kMagicOffset) == 4;
  // Kept before close, which may change errno.
  int e = errno;
  ::close(fd);
  if (!ok) return core::PathError("write", device, e);
  return id;
}

std::optional<std::string> ReadSuperblock(const std::string& device) {
  int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char magic[4] = {};
  char tag[24] = {};
  bool ok = ::pread(fd, magic, 4, kMagicOffset) == 4 && ::pread(fd, tag, sizeof tag, kSuperblockOffset + 8) == sizeof tag;
  ::close(fd);
  unsigned m = magic[0] | (magic[1] << 8) | (magic[2] << 16) | (static_cast<unsigned>(magic[3]) << 24);
  if (!ok || m != kUfs2Magic || std::memcmp(tag, "VARNELFS", 8) != 0) return std::nullopt;
  // Exactly 16 bytes follow the tag, so an id given to WriteSuperblock has to be that long.
  return std::string(tag + 8, 16);
}

}  // namespace varnel::sim
