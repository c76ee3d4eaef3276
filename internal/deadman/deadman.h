// The dead-man switch of uplink bridging: a VM's tap added to a bridge shared with the host's
// uplink takes itself out again unless a later reconcile pass confirms that the bridge is healthy.
// Arming queues an at(1) job that removes the tap from the bridge after the delay; confirming
// cancels it. The pending job of each bridge and tap pair is kept in a record file
// ("deadman-<bridge>-<tap>.json" in StateDir, {"job_id":N}) so that a later keeperd finds it.
// The jobs belong to the host's queue, so a revert runs whether or not keeperd still does.
//
// Host commands, through the Runner with the caller's context:
//   at now + N minutes     the script "ifconfig <bridge> deletem <tap> || true\n" on standard
//                          input; N is the delay in whole minutes (halves away from zero, at
//                          least 1); at confirms "job N ..." on standard error
//   atq                    the queue; a job is queued when the last field of a line is its number
//   atrm N
//
// Not safe for concurrent use on one pair: its one caller is the reconcile loop, whose passes
// never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::deadman {

// The host's at(1) queue.
class AtRunner {
 public:
  virtual ~AtRunner() = default;
  // Queues the script to run after the delay; the job number. Errors: "at: <stderr or run
  // error>", "at: could not parse job id from output: %q", "at: invalid job id %q: <cause>".
  virtual core::Result<int64_t> At(const core::Context& ctx, const std::string& script,
                                   std::chrono::nanoseconds delay) = 0;
  // The queue listing, trimmed.
  virtual core::Result<std::string> Atq(const core::Context& ctx) = 0;
  virtual core::Error Atrm(const core::Context& ctx, int64_t job) = 0;
};

// The at(1) queue through host commands.
std::unique_ptr<AtRunner> NewExecAtRunner(core::Runner& runner);

// The whole minutes `at` is given for a delay: rounded, halves away from zero, at least 1.
int64_t DelayMinutes(std::chrono::nanoseconds delay);

class Manager {
 public:
  // state_dir must exist (it is not created here). at: the queue; not owned.
  Manager(std::string state_dir, AtRunner* at, std::chrono::nanoseconds delay = std::chrono::nanoseconds::zero());

  // Arms the revert for the pair, or leaves a pending one (still queued) in place. Afterwards a
  // revert job for the pair is queued and its record is on disk. Errors: "deadman: StateDir must
  // be set", the invalid-name refusal, "reading deadman state for %s/%s: %w", "parsing deadman
  // state for %s/%s: %w", "checking pending revert job %d: %w", "scheduling revert of %s from
  // %s: %w" (tap, bridge), "writing deadman state for %s/%s: %w" (the job is then queued and
  // will run).
  core::Error ArmTapRevert(const core::Context& ctx, const std::string& bridge, const std::string& tap);

  // Cancels the pair's pending revert, if any, and forgets it. An `atrm` that reports "no such
  // job" counts as done. Errors: the invalid-name refusal, the reading errors, "cancelling revert
  // job %d for %s/%s: %w" (the record is kept), the record's removal.
  core::Error ConfirmBridgeHealthy(const core::Context& ctx, const std::string& bridge, const std::string& tap);

 private:
  std::string RecordPath(const std::string& bridge, const std::string& tap) const;
  core::Result<int64_t> ReadJob(const std::string& bridge, const std::string& tap) const;

  std::string state_dir_;
  AtRunner* at_;
  std::chrono::nanoseconds delay_;
};

}  // namespace varnel::deadman
