#include "internal/manager/serial_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace varnel::manager {

namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at the start of s, 0 when there is none.
size_t ValidSequence(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (!Continuation(b(i))) return 0;
  }
  return len;
}

}  // namespace

std::string ReplaceInvalidUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  bool inInvalidRun = false;
  while (!bytes.empty()) {
    const size_t n = ValidSequence(bytes);
    if (n == 0) {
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
  const off_t from = tail.truncated ? static_cast<off_t>(size - limit) : 0;
  if (::lseek(fd, from, SEEK_SET) < 0) return core::PathError("seek", path, errno);
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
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
