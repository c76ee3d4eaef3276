// Small file helpers of the simulated tools: their state lives in plain files that several tool
// processes of one Comb may touch at once, so every read-modify-write runs under a lock file.
#pragma once

#include <string>

#include "internal/core/error.h"

namespace varnel::sim {

// A flock(2) on a lock file, held until destruction: exclusive, or shared among readers that
// change nothing.
class FileLock {
 public:
  static core::Result<FileLock> Acquire(const std::string& path, bool shared = false);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// The file's content, or an empty text when it does not exist.
core::Result<std::string> ReadFileOrEmpty(const std::string& path);

// Appends one record with a single write, so concurrent appenders never interleave within it.
core::Error AppendRecord(const std::string& path, const std::string& line);

// The start time of a process in clock ticks since boot, which tells a live process from a later
// one that got its pid; 0 when the process is gone or a zombie.
unsigned long long ProcessStartTime(const std::string& proc_dir, int pid);

// Lower-case hex SHA-256 of the data.
std::string Sha256Hex(const std::string& data);
// Bytes as lower-case hex.
std::string HexEncode(const unsigned char* data, size_t len);

}  // namespace varnel::sim
