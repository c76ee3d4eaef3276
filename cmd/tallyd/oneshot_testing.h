// Test support for the one-shot commands: the log lines a test produced.
#pragma once

#include "internal/core/log_testing.h"

namespace varnel::tallyd::testing {

using core::testing::LogCapture;

}  // namespace varnel::tallyd::testing
