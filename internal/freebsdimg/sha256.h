// A running SHA-256, so that bytes are hashed while they are written, in one pass. The image
// store uses it for uploads as the fetcher does for downloads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace varnel::freebsdimg {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // 64 lower-case hex digits of everything given so far (call once).
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::freebsdimg
