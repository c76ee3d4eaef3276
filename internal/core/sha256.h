// A running SHA-256, so that bytes are hashed while they are written or read, in one pass.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace varnel::core {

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

}  // namespace varnel::core
