// The tail of a VM's serial-log file as text for an API answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace varnel::manager {

inline constexpr uint32_t kSerialLogDefaultTail = 65536;
inline constexpr uint32_t kSerialLogMaxTail = 1048576;

// bytes with each run of bytes that is not valid UTF-8 replaced by one U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view bytes);

struct LogTail {
  std::string content;     // valid UTF-8
  bool truncated = false;  // the file held more than the limit when its size was read
};

// The last max_bytes of the file (0: kSerialLogDefaultTail; at most kSerialLogMaxTail), read to
// its end, so bytes appended meanwhile are included.
core::Result<LogTail> ReadLogTail(const std::string& path, uint32_t max_bytes);

}  // namespace varnel::manager
