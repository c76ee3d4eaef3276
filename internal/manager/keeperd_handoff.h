// keeperd's restart of itself inside a controlled update is split across two processes: the one
// that is asked leaves "keeperd-restart-handoff.json" in the guardrail directory and starts a
// detached shell that restarts the service a moment later; the replacement reads the record at
// its start and confirms the step itself. This header holds the record, its store and the
// detached restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace varnel::manager {

inline constexpr char kKeeperdHandoffFile[] = "keeperd-restart-handoff.json";
inline constexpr char kKeeperdServiceName[] = "varnel_keeperd";

struct KeeperdHandoffRecord {
  std::string operation_id;
  std::string node_id;  // the Comb whose keeperd restarts
  std::string step;
  std::string service = kKeeperdServiceName;
  uint64_t lease_id = 0;
  std::string expected_build;  // keeperd's on-disk build id when the restart was scheduled
  int64_t scheduled_at_unix = 0;
};

// What the replacement keeperd established about its own restart.
struct HandoffConfirmation {
  bool Found = false;  // a record existed
  std::string OperationID;
  std::string NodeID;
  std::string Step;
  std::string Outcome;  // "confirmed", "failed" or "unobserved"
  std::string Detail;
  std::vector<std::string> Evidence;
  bool LeaseReleased = false;  // this process confirmed the restart lease
};

// One record per Comb in Dir; a new Save replaces the old one. Failures begin "keeperd handoff: ".
struct KeeperdHandoffStore {
  std::string Dir;

  std::string Path() const { return Dir + "/" + kKeeperdHandoffFile; }
  core::Error Save(const KeeperdHandoffRecord& record) const;
  // Nullopt without an error when there is no record; unknown keys are ignored.
  core::Result<std::optional<KeeperdHandoffRecord>> Load() const;
  // A missing record is no error.
  core::Error Clear() const;
};

// The record's compact JSON, keys in their fixed order.
std::string EncodeKeeperdHandoff(const KeeperdHandoffRecord& record);

// Schedules a restart of a service that outlives the calling process.
class DetachedRestarter {
 public:
  virtual ~DetachedRestarter() = default;
  virtual core::Error ArrangeRestart(const std::string& service, std::chrono::nanoseconds delay) = 0;
};

// Starts `shell -c <script>` as the leader of a new session with no descriptor of the caller's
// but the null device on its standard input and output, and does not wait for it.
core::Error execStartSetsid(const std::string& shell, const std::vector<std::string>& args);

// "sleep <s>; exec <service command> <service> restart" from a detached shell, the wait being the
// delay rounded up to whole seconds, at least 1.
class setsidServiceRestarter final : public DetachedRestarter {
 public:
  using Start = std::function<core::Error(const std::string& shell, const std::vector<std::string>& args)>;
  setsidServiceRestarter(std::string shell, std::string service, Start start = nullptr)
      : shell_(std::move(shell)), service_(std::move(service)), start_(std::move(start)) {}
  core::Error ArrangeRestart(const std::string& service, std::chrono::nanoseconds delay) override;

 private:
  std::string shell_;
  std::string service_;
  Start start_;
};

// The shell's wait for a delay: whole seconds rounded up, at least 1.
int64_t restartWaitSeconds(std::chrono::nanoseconds delay);

// The delay a request asks for: 0 means 2 s; otherwise delay_ms, within 500 ms and 30 s.
std::chrono::milliseconds keeperdRestartDelay(uint64_t delay_ms);

}  // namespace varnel::manager
