// Moving leadership off this node before it restarts, so that the restart costs the Colony no
// leader.
//
// A node that does not lead changes nothing and is safe to restart at once. A leader hands
// leadership to a voter of the library's choosing and waits, under one deadline shared by both
// stages, until it sees another node leading. Nothing is retried and nothing here changes the
// replicated state; the caller (the internal service) lets one step-aside run at a time.
#pragma once

#include <chrono>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/raft/leadership.h"

namespace varnel::raft {

inline constexpr std::chrono::seconds kStepAsideDefaultDeadline{15};
inline constexpr std::chrono::milliseconds kStepAsidePollInterval{25};

struct StepAsideResult {
  bool WasLeader = false;    // this node led when the step-aside began
  bool Transferred = false;  // the library's transfer completed
  std::string NewLeaderID;   // the other node seen leading
  bool SafeToRestart = false;
  std::string Detail;  // one sentence for the log and the operator
};

// "raft: leadership did not reach another voter before the step-aside deadline".
const core::Error& ErrNoOtherLeader();

// Fills *result in every case and returns an error exactly when this node led and no safe state
// was reached: the transfer's failure (or the context's end during it), or ErrNoOtherLeader
// wrapped as "<it>: state=<this node's role name>". A timeout of 0 or less means 15 s.
core::Error StepAsideForRestart(const core::Context& ctx, LeadershipControl& control, std::chrono::nanoseconds timeout,
                                StepAsideResult* result);
// The same on a running node.
core::Error StepAsideForRestart(const core::Context& ctx, Node& node, std::chrono::nanoseconds timeout,
                                StepAsideResult* result);

// The step-aside as the internal service asks for it; NodeStepAside does it on a running node.
class StepAside {
 public:
  virtual ~StepAside() = default;
  // As StepAsideForRestart above.
  virtual core::Error StepAsideForRestart(const core::Context& ctx, std::chrono::milliseconds timeout,
                                          StepAsideResult* result) = 0;
};

// The step-aside of a Node, which must outlive it.
class NodeStepAside final : public StepAside {
 public:
  explicit NodeStepAside(Node& node) : node_(node) {}
  core::Error StepAsideForRestart(const core::Context& ctx, std::chrono::milliseconds timeout,
                                  StepAsideResult* result) override;

 private:
  Node& node_;
};

// Polls (at once, then every 25 ms) until the library names a leader other than own_id while this
// node does not lead, and returns that leader's id; when ctx ends first, the wrapped
// ErrNoOtherLeader.
core::Result<std::string> awaitAnotherLeader(const core::Context& ctx, LeadershipControl& control,
                                             const std::string& own_id);

}  // namespace varnel::raft
