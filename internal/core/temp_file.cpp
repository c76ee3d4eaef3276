/*
 * Ties a file descriptor and its path to one object: Write repeats until all bytes are out, and
 * the destructor closes what is still open and unlinks the path unless it was kept.
 */
#include "internal/core/temp_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace varnel::core {

Result<std::unique_ptr<TempFile>> TempFile::Create(std::string pattern, size_t suffix_len) {
  // mkstemps fills in the X's within pattern itself, which is the real path afterwards.
  int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix_len));
  if (fd < 0) return PathError("open", pattern, errno);
  return std::unique_ptr<TempFile>(new TempFile(std::move(pattern), fd));
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_) ::unlink(path_.c_str());
}

Error TempFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return PathError("write", path_, errno);
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Error();
}

Error TempFile::Close() {
  int fd = fd_;
  // Cleared even when the close fails, so the destructor cannot close the same number again.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return PathError("close", path_, errno);
  return Error();
}

}  // namespace varnel::core
