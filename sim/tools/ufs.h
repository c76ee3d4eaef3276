// UFS file systems of the simulated host: newfs writes a UFS2 superblock (its magic where FreeBSD
// keeps it, 1372 bytes into the superblock at 64 KiB) and an identifier of the file system into
// the device's own bytes; the file system's files live in the simulator's "ufs/<id>/" and are
// shown at the mount point while it is mounted.
#pragma once

#include <optional>
#include <string>

#include "internal/core/error.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

inline constexpr long kSuperblockOffset = 65536;
inline constexpr long kMagicOffset = kSuperblockOffset + 1372;
inline constexpr unsigned kUfs2Magic = 0x19540119;

// Writes a new superblock with a fresh identifier; returns the identifier.
core::Result<std::string> WriteSuperblock(const std::string& device, const std::string& id);
// The file system's identifier when the device holds a UFS2 superblock.
std::optional<std::string> ReadSuperblock(const std::string& device);

// Where the file system's files are kept while it is not mounted.
inline std::string UfsStore(const ToolEnv& env, const std::string& id) { return env.state_dir + "/ufs/" + id; }

}  // namespace varnel::sim
