// A command step's own deadline: a context that ends after the given time, cancelled on the way out
// of the scope that holds it.
#pragma once

#include <chrono>

#include "internal/core/context.h"

namespace varnel::varnelctl {

struct Deadline {
  core::Context ctx;
  core::CancelFunc cancel;
  explicit Deadline(std::chrono::nanoseconds d) {
    auto [c, f] = core::WithTimeout(core::Context::Background(), d);
    ctx = c;
    cancel = f;
  }
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
};

}  // namespace varnel::varnelctl
