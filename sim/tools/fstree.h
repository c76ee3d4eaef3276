// Directory trees as the simulated pool keeps them: a dataset's content is a real directory, and a
// snapshot a frozen copy of it. Copies keep holes (a sparse disk image stays sparse) and modes and
// modification times (so two copies of an unchanged file compare equal by their metadata).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "internal/core/error.h"

namespace varnel::sim {

// One entry of a tree, by its path relative to the tree's top ("a/b.txt").
struct TreeEntry {
  std::string path;
  char type = 'f';  // 'd' directory, 'f' regular file, 'l' symbolic link
  mode_t mode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::string link;  // a link's target
};

// Every entry below top in sorted path order (parents before their children), skipping the
// relative paths in `skip` and everything below them. A missing top is an empty tree.
core::Result<std::vector<TreeEntry>> ListTree(const std::string& top, const std::vector<std::string>& skip = {});

// The data extents of a file: (offset, length) pairs that hold anything but zeros.
core::Result<std::vector<std::pair<uint64_t, uint64_t>>> DataExtents(int fd, uint64_t size);

// Copies the tree at from into to (created), keeping holes, modes and times; `skip` as above.
core::Error CopyTree(const std::string& from, const std::string& to, const std::vector<std::string>& skip = {});

// Removes a path and everything below it; a missing path is no error.
core::Error RemoveTree(const std::string& path);

// Empties dir except for the relative paths in `keep` (and the directories that lead to them).
core::Error ClearTree(const std::string& dir, const std::vector<std::string>& keep);

// Moves every entry of from into to (merging into directories that already exist there) and
// removes from.
core::Error MoveInto(const std::string& from, const std::string& to);

// The space the tree's files take on disk (allocated blocks), `skip` as above.
uint64_t TreeUsage(const std::string& top, const std::vector<std::string>& skip = {});

// Applies a file's recorded mode and time.
core::Error SetMeta(const std::string& path, const TreeEntry& e);

}  // namespace varnel::sim
