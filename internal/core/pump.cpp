/*
 * Copies a Reader to a sink through one reused 1 MiB buffer, so a sink must copy what it keeps.
 */
#include "internal/core/runner.h"

namespace varnel::core {

Error Pump(Reader& r, const std::function<Error(std::string_view)>& sink) {
  std::string buf(1 << 20, '\0');
  for (;;) {
    Result<size_t> n = r.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return Error();
    if (Error e = sink(std::string_view(buf.data(), *n))) return e;
  }
}

}  // namespace varnel::core
