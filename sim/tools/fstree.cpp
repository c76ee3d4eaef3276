/*
 * Lists, copies, moves, clears and measures directory trees on the real file system. Walk turns a
 * tree into a flat list of TreeEntry, and CopyTree and TreeUsage work from that list. File copies
 * ask DataExtents which ranges hold data, write only those, and finish with SetMeta, because any
 * later write would change the time again. Removing, clearing and moving read the directories
 * directly. Errors stop the work where it stands, so a failed copy or move can leave a partial
 * result.
 */
#include "sim/tools/fstree.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"

namespace varnel::sim {
namespace {

// The entries of a directory, "." and ".." left out.
core::Result<std::vector<std::string>> DirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return core::PathError("opendir", dir, errno);
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}


// The '/' test keeps the match on whole path parts: skipping "a" covers "a" and "a/b" but not
// "ab".
bool Skipped(const std::string& rel, const std::vector<std::string>& skip) {
  for (const auto& s : skip) {
    if (rel == s || (rel.size() > s.size() && rel.compare(0, s.size(), s) == 0 && rel[s.size()] == '/')) return true;
  }
  return false;
}

// Appends the entries below top/rel to out, depth first. The paths it records and compares with
// skip are relative to top, not to the directory being read.
core::Error Walk(const std::string& top, const std::string& rel, const std::vector<std::string>& skip,
                 std::vector<TreeEntry>* out) {
  auto names = DirNames(rel.empty() ? top : top + "/" + rel);
  if (!names.ok()) return names.error();
  // Names are sorted within each directory, so a subtree follows its directory at once: "a",
  // "a/x", "a.b", although plain string order would put "a.b" before "a/x".
  std::sort(names->begin(), names->end());
  for (const auto& n : *names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    if (Skipped(r, skip)) continue;
    std::string p = top + "/" + r;
    struct stat st;
    // lstat describes a link itself, so a link to a directory is recorded as a link and never
    // descended into.
    if (::lstat(p.c_str(), &st) != 0) return core::PathError("lstat", p, errno);
    TreeEntry e;
    e.path = r;
    e.mode = st.st_mode & 07777;
    e.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
      out->push_back(e);
      if (auto err = Walk(top, r, skip, out); err) return err;
    } else if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      char buf[PATH_MAX];
      ssize_t len = ::readlink(p.c_str(), buf, sizeof buf);
      if (len < 0) return core::PathError("readlink", p, errno);
      // readlink adds no terminating zero, so the length has to be passed along.
      e.link.assign(buf, static_cast<size_t>(len));
      out->push_back(e);
    } else if (S_ISREG(st.st_mode)) {
      // Sockets, pipes and devices match none of the three branches and leave no entry.
      e.type = 'f';
      e.size = static_cast<uint64_t>(st.st_size);
      out->push_back(e);
    }
  }
  return {};
}

core::Error CopyEntry(const std::string& src, const std::string& dst);

bool AllZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Copies only the data extents, each at its own offset, so the ranges between them stay holes in
// the target. The first failure is kept in result, and both descriptors are closed on the way out.
core::Error CopyFile(const std::string& from, const std::string& to, const TreeEntry& e) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::PathError("open", from, errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return core::PathError("create", to, err);
  }
  core::Error result;
  auto extents = DataExtents(in, e.size);
  if (!extents.ok()) result = extents.error();
  std::vector<char> buf(1 << 20);
  for (size_t k = 0; !result && extents.ok() && k < extents->size(); ++k) {
    auto [off, len] = (*extents)[k];
    while (len > 0 && !result) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
      ssize_t got = ::pread(in, buf.data(), n, static_cast<off_t>(off));
      if (got <= 0) {
        // A read of 0 bytes means the file ended before its extent did; errno is not set then, so
        // EIO stands in.
        result = core::PathError("read", from, got < 0 ? errno : EIO);
        break;
      }
      if (::pwrite(out, buf.data(), static_cast<size_t>(got), static_cast<off_t>(off)) != got) {
        result = core::PathError("write", to, errno);
      }
      off += static_cast<uint64_t>(got);
      len -= static_cast<uint64_t>(got);
    }
  }
  // Sets the full length, since a hole at the end is never written. A 1048576-byte file with data
  // only in its first 65536 bytes gets one write and is then extended to its size.
  if (!result && ::ftruncate(out, static_cast<off_t>(e.size)) != 0) result = core::PathError("truncate", to, errno);
  ::close(in);
  ::close(out);
  // Must follow the writes and the truncate, which would both set a new modification time.
  if (!result) result = SetMeta(to, e);
  return result;
}

// Copies a single entry of whatever type to dst, for a move that rename cannot do. A directory is
// merged into dst by CopyTree; anything else replaces what was there.
core::Error CopyEntry(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return core::PathError("lstat", src, errno);
  if (S_ISDIR(st.st_mode)) return CopyTree(src, dst);
  TreeEntry e;
  e.mode = st.st_mode & 07777;
  e.size = static_cast<uint64_t>(st.st_size);
  e.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  (void)RemoveTree(dst);
  if (S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    ssize_t len = ::readlink(src.c_str(), buf, sizeof buf);
    if (len < 0) return core::PathError("readlink", src, errno);
    // symlink refuses an existing name, which is why dst is removed first.
    if (::symlink(std::string(buf, static_cast<size_t>(len)).c_str(), dst.c_str()) != 0) {
      return core::PathError("symlink", dst, errno);
    }
    e.type = 'l';
    return SetMeta(dst, e);
  }
  return CopyFile(src, dst, e);
}

}  // namespace

core::Result<std::vector<TreeEntry>> ListTree(const std::string& top, const std::vector<std::string>& skip) {
  std::vector<TreeEntry> out;
  struct stat st;
  // stat, unlike the lstat used below top, follows a link, so top itself may be a link to a
  // directory.
  if (::stat(top.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return core::PathError("stat", top, errno);
  }
  if (auto err = Walk(top, "", skip, &out); err) return err;
  return out;
}

// Asks for the next data region from pos, reads it in blocks of up to 64 KiB, and drops the blocks
// that are all zero. It moves no file offset the copy relies on, because reads and writes there
// carry their own offsets.
core::Result<std::vector<std::pair<uint64_t, uint64_t>>> DataExtents(int fd, uint64_t size) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  // Regions the file system says hold data, and within them only the blocks that are not zero.
  constexpr uint64_t kBlock = 65536;
  std::vector<char> buf(kBlock);
  uint64_t pos = 0;
  while (pos < size) {
    off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      data = static_cast<off_t>(pos);  // no hole support: read it all
    }
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    // Without an answer about holes, the region is taken to run to the end of the file.
    if (hole < 0) hole = static_cast<off_t>(size);
    for (uint64_t off = static_cast<uint64_t>(data); off < static_cast<uint64_t>(hole);) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, static_cast<uint64_t>(hole) - off));
      ssize_t got = ::pread(fd, buf.data(), n, static_cast<off_t>(off));
      if (got < 0) return core::Error::New("read: " + core::ErrnoText(errno));
      if (got == 0) break;
      if (!AllZero(buf.data(), static_cast<size_t>(got))) {
        // Neighbouring blocks grow one extent. For 196608 bytes whose middle block is zero the
        // result is (0, 65536) and (131072, 65536); with no zero block it is (0, 196608).
        if (!out.empty() && out.back().first + out.back().second == off) {
          out.back().second += static_cast<uint64_t>(got);
        } else {
          out.emplace_back(off, static_cast<uint64_t>(got));
        }
      }
      off += static_cast<uint64_t>(got);
    }
    pos = static_cast<uint64_t>(hole);
  }
  return out;
}

core::Error SetMeta(const std::string& path, const TreeEntry& e) {
  // chmod follows links and would change the target's mode, so links are left out. The time call
  // below acts on the link itself.
  if (e.type != 'l' && ::chmod(path.c_str(), e.mode) != 0) return core::PathError("chmod", path, errno);
  struct timespec times[2];
  // Splits nanoseconds into seconds and the rest: 1500000000 becomes 1 s and 500000000 ns. The
  // access time is set to the same value.
  times[0].tv_sec = e.mtime_ns / 1000000000;
  times[0].tv_nsec = e.mtime_ns % 1000000000;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return core::PathError("utimes", path, errno);
  return {};
}

core::Error CopyTree(const std::string& from, const std::string& to, const std::vector<std::string>& skip) {
  if (auto err = core::MakeDirs(to, 0755); err) return err;
  auto entries = ListTree(from, skip);
  if (!entries.ok()) return entries.error();
  for (const auto& e : *entries) {
    std::string src = from + "/" + e.path, dst = to + "/" + e.path;
    if (e.type == 'd') {
      // A provisional mode that lets the directory be filled; the recorded one might forbid
      // writing. An existing directory is accepted, so a copy can merge into one.
      if (::mkdir(dst.c_str(), 0755) != 0 && errno != EEXIST) return core::PathError("mkdir", dst, errno);
    } else if (e.type == 'l') {
      if (::symlink(e.link.c_str(), dst.c_str()) != 0) return core::PathError("symlink", dst, errno);
    } else if (auto err = CopyFile(src, dst, e); err) {
      return err;
    }
  }
  // Directory times last: filling a directory changes its time.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    // Going backwards handles children before their parents, so a parent's mode that denies access
    // is applied only when nothing below it is left to do.
    if (it->type == 'd') (void)SetMeta(to + "/" + it->path, *it);
  }
  return {};
}

core::Error RemoveTree(const std::string& path) {
  struct stat st;
  // lstat again: a link is unlinked below and its target is left alone.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? core::Error() : core::PathError("lstat", path, errno);
  if (S_ISDIR(st.st_mode)) {
    auto names = DirNames(path);
    if (!names.ok()) return names.error();
    for (const auto& n : *names) {
      if (auto err = RemoveTree(path + "/" + n); err) return err;
    }
    if (::rmdir(path.c_str()) != 0) return core::PathError("rmdir", path, errno);
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::PathError("unlink", path, errno);
  return {};
}

// Works one level at a time: an entry named in keep stays whole, one that leads to a kept path is
// cleared recursively, and the rest is removed.
core::Error ClearTree(const std::string& dir, const std::vector<std::string>& keep) {
  auto names = DirNames(dir);
  if (!names.ok()) return core::IsNotExist(names.error()) ? core::Error() : names.error();
  for (const auto& n : *names) {
    std::vector<std::string> below;
    bool kept = false;
    for (const auto& k : keep) {
      if (k == n) kept = true;
      // Strips this level from the kept path: for entry "a", keep "a/b/c" is passed down as "b/c".
      // An entry "ab" does not match it.
      if (k.size() > n.size() && k.compare(0, n.size(), n) == 0 && k[n.size()] == '/') below.push_back(k.substr(n.size() + 1));
    }
    if (kept) continue;
    if (!below.empty()) {
      if (auto err = ClearTree(dir + "/" + n, below); err) return err;
      continue;
    }
    if (auto err = RemoveTree(dir + "/" + n); err) return err;
  }
  return {};
}

core::Error MoveInto(const std::string& from, const std::string& to) {
  if (auto err = core::MakeDirs(to, 0755); err) return err;
  auto names = DirNames(from);
  if (!names.ok()) return names.error();
  for (const auto& n : *names) {
    std::string src = from + "/" + n, dst = to + "/" + n;
    struct stat a, b;
    // Only two real directories are merged; a link to a directory on either side goes to rename
    // like a file.
    if (::lstat(dst.c_str(), &b) == 0 && S_ISDIR(b.st_mode) && ::lstat(src.c_str(), &a) == 0 && S_ISDIR(a.st_mode)) {
      if (auto err = MoveInto(src, dst); err) return err;
      continue;
    }
    if (::rename(src.c_str(), dst.c_str()) != 0) {
      // Across mounts (the simulator's directory and a pool mount are binds of their own) a move
      // is a copy.
      if (errno != EXDEV) return core::PathError("rename", src, errno);
      if (auto err = CopyEntry(src, dst); err) return err;
      // The source goes only after its copy has succeeded, so a failed copy loses nothing.
      if (auto err = RemoveTree(src); err) return err;
    }
  }
  // rmdir takes only an empty directory, so an entry added to from during the move makes this fail
  // instead of being lost.
  if (::rmdir(from.c_str()) != 0) return core::PathError("rmdir", from, errno);
  return {};
}

// Gives 0 when the tree cannot be listed, and leaves out an entry that vanishes before its lstat.
uint64_t TreeUsage(const std::string& top, const std::vector<std::string>& skip) {
  auto entries = ListTree(top, skip);
  if (!entries.ok()) return 0;
  uint64_t total = 0;
  for (const auto& e : *entries) {
    struct stat st;
    // st_blocks counts units of 512 bytes whatever the file system's block size. Holes take no
    // blocks, so a sparse file counts far below its size.
    if (::lstat((top + "/" + e.path).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

}  // namespace varnel::sim
