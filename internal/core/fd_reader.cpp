/*
 * Makes raw read(2) calls on a descriptor and hands short reads straight back to the caller as
 * successes.
 */
#include "internal/core/fd_reader.h"

#include <unistd.h>

#include <cerrno>

namespace varnel::core {

FdReader::~FdReader() {
  if (owns_) ::close(fd_);
}

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return Error::WithErrno(errno, ErrnoText(errno));
  }
}

}  // namespace varnel::core
