// The forced restart of this Comb's keeperd and then its tallyd: `service <name> restart` handed
// over directly, with no restart lease, no quorum preflight and no other Comb asked. What keeps it
// safe instead: it refuses on the Colony's leader and whenever leadership cannot be settled; it
// confirms each restart by the daemon's own listener port and stops at the first daemon that does
// not come back; and it leaves the pending-restart record a leased restart would (lease id 0), so
// the restart guardrail's cooldown still learns of it. Every line goes to the output stream
// (standard error in the command).
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::forcerestart {

// One step of the plan: a daemon's short name ("keeperd") and its listener port.
struct Service {
  std::string name;
  int port = 0;

  // The FreeBSD service: "varnel_" and the short name.
  std::string ServiceName() const { return "varnel_" + name; }
};

// keeperd on 17700, then tallyd on 17600.
const std::vector<Service>& BuiltInPlan();

struct Leadership {
  bool IsLeader = false;
  std::string NodeID;
  std::string RaftState;
};

// The engine's view of the machine.
class Host {
 public:
  virtual ~Host() = default;
  virtual core::Result<std::string> Hostname() = 0;
  virtual core::Result<Leadership> AskLeadership() = 0;
  // Whether some IPv4 socket listens on the port.
  virtual core::Result<bool> Listening(int port) = 0;
  virtual core::Error RestartService(const std::string& service_name) = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
};

// The real machine: sockstat and service through the runner, leadership from the local tallyd
// under 6 s, pauses on the clock.
class HostCommand final : public Host {
 public:
  HostCommand(core::Runner& runner, core::Clock& clock, std::string tallyd_config = "");
  core::Result<std::string> Hostname() override;
  core::Result<Leadership> AskLeadership() override;
  core::Result<bool> Listening(int port) override;
  core::Error RestartService(const std::string& service_name) override;
  void Sleep(std::chrono::nanoseconds d) override;

 private:
  core::Runner& runner_;
  core::Clock& clock_;
  std::string tallyd_config_;
};

// Leadership as the local tallyd answers it, under the deadline (6 s when zero or less).
core::Result<Leadership> LocalLeadership(const std::string& tallyd_config, std::chrono::nanoseconds deadline);

struct Options {
  std::vector<Service> plan;       // empty: BuiltInPlan()
  Host* host = nullptr;            // null: HostCommand on the real machine
  std::string guardrail_dir;       // empty: "/var/db/varnel/guardrail"
  std::string tallyd_config;       // empty: "/usr/local/etc/varnel/tallyd.json"
  std::string keeperd_config;      // empty: "/usr/local/etc/varnel/keeperd.json"
  std::string common_config;       // empty: "/usr/local/etc/varnel/common.json"
  std::ostream* out = nullptr;     // null: standard error
};

struct Outcome {
  std::vector<std::string> restarted;  // restart issued (a failed command included), in order
  std::vector<std::string> confirmed;  // listener seen
  std::string stopped_at;              // empty when the run did not stop
  core::Error err;                     // what stopped it
};

// The records that a failure carries (core::As).
struct ErrIsLeader {
  std::string NodeID;
  std::string RaftState;
};
struct ErrLeaderUnknown {
  core::Error Err;
};
struct UnconfirmedError {
  std::string Service;
  int Port = 0;
  int BrokenProbes = 0;
};
struct ErrNoKnownPort {
  std::string Service;
};

inline constexpr int kProbes = 15;

Outcome Run(const Options& options);

// Whether sockstat's output lists a local endpoint on the port: a field "host:port" (a host with
// colons in brackets) with a non-empty host. "*:*" and the column titles never match.
bool ListeningFrom(std::string_view sockstat_output, int port);

}  // namespace varnel::forcerestart
