// A Reader over an open file descriptor, for a file that is streamed to a parser or a peer rather
// than read whole.
#pragma once

#include "internal/core/runner.h"

namespace varnel::core {

// Reads through read(2), retrying on EINTR; 0 at the end. A failure carries the errno and says only
// its text ("Input/output error"), for the caller to name the file. With owns, the descriptor is
// closed with the reader; otherwise it stays the caller's.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd, bool owns = false) : fd_(fd), owns_(owns) {}
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  bool owns_;
};

}  // namespace varnel::core
