// tallyd: the consensus daemon of every Comb.
#include "cmd/tallyd/run.h"

#include <absl/synchronization/mutex.h>

#include "internal/grpclog/grpclog.h"

int main(int argc, char** argv) {
  // The system's abseil checks every mutex for lock-order cycles, through one process-wide graph
  // behind one spin lock that each of gRPC's calls takes several times; that is a debugging aid,
  // not something a daemon under load should pay for.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  varnel::grpclog::Install("tallyd");
  return varnel::tallyd::Main(argc, argv);
}
