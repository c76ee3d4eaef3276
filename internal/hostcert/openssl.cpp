#include "internal/hostcert/openssl.h"

#include <openssl/err.h>

namespace varnel::hostcert {

ErrorQueueGuard::~ErrorQueueGuard() { ERR_clear_error(); }

std::string OpenSSLReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

}  // namespace varnel::hostcert
