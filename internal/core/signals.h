// The end of a daemon: a context that ends at the first SIGINT or SIGTERM.
#pragma once

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/task_group.h"

namespace varnel::core {

// From the call on, SIGINT and SIGTERM no longer end the process by themselves: the first one ends
// the returned context (canceled) and later ones do nothing. A task of `tasks` watches for them and
// ends when the group stops. Call it once per process. Fails when the signal pipe or the task
// cannot be made: "creating the signal pipe: <errno text>".
Result<Context> StopSignalContext(TaskGroup& tasks);

}  // namespace varnel::core
