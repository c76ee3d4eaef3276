// A temporary file that goes away unless it is kept: made with mkstemps from a pattern, written in
// full, closed, and removed by the destructor unless Keep() was called (after it was renamed into
// place, say). Not safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace varnel::core {

class TempFile {
 public:
  // pattern holds "XXXXXX" followed by suffix_len more characters (the suffix), as mkstemps takes
  // it: "/dir/.fetch-XXXXXX.xz" with 3. Mode 0600. Error: "open <pattern>: <errno text>".
  static Result<std::unique_ptr<TempFile>> Create(std::string pattern, size_t suffix_len = 0);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  // Writes all of data: "write <path>: <errno text>".
  Error Write(std::string_view data);
  // Closes the descriptor (once): "close <path>: <errno text>".
  Error Close();
  // The file stays when the guard goes.
  void Keep() { kept_ = true; }

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
  bool kept_ = false;
};

}  // namespace varnel::core
