/*
 * Reads the end of a log file and makes it valid UTF-8. ReadLogTail picks a start offset from the
 * file's size, reads from there to end of file, and passes the raw bytes through
 * ReplaceInvalidUTF8.
 */
#include "internal/manager/serial_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/core/text.h"

namespace varnel::manager {

std::string ReplaceInvalidUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool inInvalidRun = false;
  while (!bytes.empty()) {
    const size_t n = core::UTF8CharLength(bytes, 0);
    if (n == 0) {
      // Only the first bad byte of a run adds the mark: FF FE 41 FF gives U+FFFD, "A", U+FFFD.
      if (!inInvalidRun) out += "\xEF\xBF\xBD";
      inInvalidRun = true;
      bytes.remove_prefix(1);
      continue;
    }
    inInvalidRun = false;
    out.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return out;
}

core::Result<LogTail> ReadLogTail(const std::string& path, uint32_t max_bytes) {
  const uint64_t limit = max_bytes == 0 ? kSerialLogDefaultTail : std::min(max_bytes, kSerialLogMaxTail);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::PathError("open", path, errno);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::PathError("stat", path, errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  LogTail tail;
  tail.truncated = size > limit;
  // A 100000-byte file with limit 65536 starts at 34464. That may fall inside a multi-byte
  // character, whose leftover bytes then become one U+FFFD.
  const off_t from = tail.truncated ? static_cast<off_t>(size - limit) : 0;
  if (::lseek(fd, from, SEEK_SET) < 0) return core::PathError("seek", path, errno);
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is retried.
      if (errno == EINTR) continue;
      return core::PathError("read", path, errno);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  tail.content = ReplaceInvalidUTF8(bytes);
  return tail;
}

}  // namespace varnel::manager
