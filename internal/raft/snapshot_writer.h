// Where the state machine writes a snapshot's body: the one thing it needs of the snapshot store,
// kept at the state machine's level so that it includes nothing of the node. The store's sink
// (snapshot_store.h) is one; a test gives a fake.
#pragma once

#include <string_view>

#include "internal/core/error.h"

namespace varnel::raft {

class SnapshotWriter {
 public:
  virtual ~SnapshotWriter() = default;
  virtual core::Error Write(std::string_view data) = 0;
  // Completes the snapshot; what it returns is the snapshot's outcome.
  virtual core::Error Close() = 0;
  // Abandons it; nothing of it is kept.
  virtual void Cancel() = 0;
};

}  // namespace varnel::raft
