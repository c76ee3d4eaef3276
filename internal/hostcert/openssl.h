// Owning OpenSSL objects and reading OpenSSL's error queue, for every package that works on
// OpenSSL directly.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace varnel::hostcert {

// An OpenSSL object owned by a unique_ptr that frees it with its own free function.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// Empties this thread's OpenSSL error queue when it goes out of scope, so that failures inside
// one package never show up in someone else's error report.
class ErrorQueueGuard {
 public:
  ErrorQueueGuard() = default;
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
  ~ErrorQueueGuard();
};

// The reason text of the most recent OpenSSL error ("wrong tag"), or fallback when there is none.
// Empties the error queue, so that a later failure that leaves no error of its own reads as its
// fallback rather than as this one.
std::string OpenSSLReason(std::string_view fallback);

}  // namespace varnel::hostcert
