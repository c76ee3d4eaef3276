/*
 * Builds a complete file under a temporary name, then links it to its final one, which fails if
 * that name is taken. Publish runs the steps in order and returns at the first failure; its local
 * TempFile then closes and removes what exists by that point. writeNewTokenAtomic is Publish with
 * a fixed mode and temporary name.
 */
#include "internal/newfile/newfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace varnel::newfile {

namespace {

// mkstemps wants the random part as six X's followed by the suffix.
struct TempFile {
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

core::Error WriteAll(int fd, std::string_view data, const std::string& tmp) {
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than asked: if 4 of 10 go out, the next turn sends 6 from offset
    // 4.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::PathError("write", tmp, errno);
    }
    off += static_cast<size_t>(n);
  }
  return core::Error();
}

}  // namespace

core::Error Publish(const std::string& path, std::string_view data, mode_t mode, const Temp& temp) {
  const size_t slash = path.rfind('/');
  // "/x" gives "", so that name starts with a single slash; "x" gives "." and "a/b/x" gives "a/b".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "" : path.substr(0, slash));
  TempFile tmp;
  std::string name = dir + "/" + temp.prefix + "XXXXXX" + temp.suffix;
  // mkstemps replaces the X's inside name itself, so tmp.path is copied from it only after
  // success.
  tmp.fd = ::mkstemps(name.data(), static_cast<int>(temp.suffix.size()));
  if (tmp.fd < 0) return core::PathError("open", dir + "/" + temp.prefix + "*" + temp.suffix, errno);
  tmp.path = name;
  // The mode is set before the content exists, so a secret is never readable under the umask's
  // bits, even for a moment.
  if (::fchmod(tmp.fd, mode) != 0) return core::PathError("chmod", tmp.path, errno);
  if (core::Error e = WriteAll(tmp.fd, data, tmp.path)) return e;
  if (::fsync(tmp.fd) != 0) return core::PathError("sync", tmp.path, errno);
  const int fd = tmp.fd;
  // Given up before close, so the destructor cannot close the same number again, even when this
  // close fails.
  tmp.fd = -1;
  if (::close(fd) != 0) return core::PathError("close", tmp.path, errno);
  int rc;
  do {
    rc = ::link(tmp.path.c_str(), path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since building the strings may change errno.
    const int e = errno;
    return core::Error::WithErrno(e, "link " + tmp.path + " " + path + ": " + core::ErrnoText(e));
  }
  return core::Error();
}

core::Error writeNewTokenAtomic(const std::string& path, std::string_view token) {
  std::string data(token);
  data += '\n';
  return Publish(path, data, 0600, {.prefix = ".restart-guardrail-token-", .suffix = ".tmp"});
}

}  // namespace varnel::newfile
