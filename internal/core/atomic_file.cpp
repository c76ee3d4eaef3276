/*
 * Replaces files through a temporary neighbour, reads whole files and creates chains of
 * directories, directly on POSIX calls. In the write, a descriptor and a temporary name are the
 * state to clean up: once the temporary file exists, each failure up to the rename has to remove
 * it. Reads and writes loop over partial transfers and retry after a signal.
 */
#include "internal/core/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace varnel::core {

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // Cutting at index 0 would give an empty string instead of the root.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// sizeof counts the terminating NUL, hence the - 1, which leaves 36 characters to draw from. Each
// thread has its own generator, so no lock is needed.
std::string RandomSuffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::string s;
  for (int i = 0; i < 10; ++i) s += kChars[rng() % (sizeof kChars - 1)];
  return s;
}

Error StepError(const char* step, const std::string& op, const std::string& path, int errnum) {
  return WrapMessage(std::string(step) + ": " + PathError(op, path, errnum).message(), PathError(op, path, errnum));
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const AtomicWriteOptions& options) {
  const std::string dir = DirOf(path);
  std::string pattern = options.temp_pattern.empty() ? "." + BaseOf(path) + ".tmp-*" : options.temp_pattern;
  std::string tmp;
  int fd = -1;
  // Only a name that is already taken leads to another try; any other error returns at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string name = pattern;
    if (auto star = name.find('*'); star != std::string::npos) {
      name.replace(star, 1, RandomSuffix());
    } else {
      name += RandomSuffix();
    }
    tmp = dir + "/" + name;
    // O_EXCL makes the call fail rather than reuse an existing file or follow a link. Mode 0600
    // keeps the content private until the final mode is set.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return StepError("creating temp file", "open", tmp, errno);
  }
  if (fd < 0) return StepError("creating temp file", "open", tmp, EEXIST);

  // errnum is copied from errno at the call, before close and unlink can overwrite it.
  auto fail = [&](const char* step, const char* op, int errnum) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return StepError(step, op, tmp, errnum);
  };
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than asked; off then moves on and the loop sends the rest.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("writing temp file", "write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (options.sync && ::fsync(fd) != 0) return fail("syncing temp file", "sync", errno);
  int rc = ::close(fd);
  // Keeps fail from closing the number a second time, when another thread may already have been
  // given it.
  fd = -1;
  if (rc != 0) return fail("closing temp file", "close", errno);
  // The mode given to open is cut by the umask; chmod sets it exactly.
  if (::chmod(tmp.c_str(), mode) != 0) return fail("setting permissions", "chmod", errno);
  // chown leaves an id of -1 unchanged, so the user or the group can be set alone.
  if ((options.owner_uid != -1 || options.owner_gid != -1) &&
      ::chown(tmp.c_str(), static_cast<uid_t>(options.owner_uid), static_cast<gid_t>(options.owner_gid)) != 0) {
    return fail("setting owner", "chown", errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return WrapMessage("finalizing write: rename " + tmp + " " + path + ": " + ErrnoText(e),
                       Error::WithErrno(e, ErrnoText(e)));
  }
  if (options.sync) {
    // The new content is in place once the rename succeeded; syncing the directory only makes the
    // rename durable sooner, so its failure must not report the write as failed.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Works from the outermost missing directory inwards: for "/a/b/c" it first calls itself for
// "/a/b" and then "/a", where the parent "/" ends the recursion.
Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Error();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MakeDirs(parent, mode)) return e;
  }
  // EEXIST is accepted because another process may have created the directory since the stat
  // above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", path, errno);
  return Error();
}

}  // namespace varnel::core
