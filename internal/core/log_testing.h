// Test support: the log records a test produced.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/log.h"

namespace varnel::core::testing {

// Collects the log records written while it lives, without their date and time prefix and line
// feed.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      std::string l(line.size() > kPrefix ? line.substr(kPrefix) : std::string_view());
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines_.push_back(std::move(l));
    });
  }
  ~LogCapture() { SetLogSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  static constexpr size_t kPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace varnel::core::testing
