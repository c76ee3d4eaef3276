/*
 * Serves tool processes that share state files: a lock guards a read-modify-write, while a
 * log-style append relies on O_APPEND and one write instead. Failures come back as core errors
 * that name the path, except in the process and hash helpers, which return plain values.
 */
#include "sim/tools/statefile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

namespace varnel::sim {

core::Result<FileLock> FileLock::Acquire(const std::string& path, bool shared) {
  // O_CLOEXEC keeps a program started under the lock from inheriting the descriptor and holding
  // the lock after this process closes it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return core::PathError("open", path, errno);
  while (::flock(fd, shared ? LOCK_SH : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return core::PathError("flock", path, e);
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::string> ReadFileOrEmpty(const std::string& path) {
  auto r = core::ReadFile(path);
  // Only a missing file counts as empty; another read error is passed on, so a caller does not
  // mistake unreadable state for none.
  if (!r.ok() && core::IsNotExist(r.error())) return std::string();
  return r;
}

core::Error AppendRecord(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return core::PathError("open", path, errno);
  ssize_t n;
  do {
    // The line is written as given, so the caller supplies its newline.
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (n < 0) return core::PathError("write", path, e);
  if (static_cast<size_t>(n) != line.size()) return core::Error::New("write " + path + ": short write");
  return {};
}

unsigned long long ProcessStartTime(const std::string& proc_dir, int pid) {
  auto stat = core::ReadFile(proc_dir + "/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return 0;
  // The command may itself hold blanks and parentheses, as in "7 (a) b) S 1", so the last ')' ends
  // it.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  auto f = core::Fields(std::string_view(*stat).substr(close + 1));
  // Fields after the command: the state first, the start time twentieth.
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return 0;
  return std::strtoull(f[19].c_str(), nullptr, 10);
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(md, len);
}

std::string HexEncode(const unsigned char* data, size_t len) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    // High half first: 0xAF gives "af".
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

}  // namespace varnel::sim
