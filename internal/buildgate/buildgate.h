// Whether the daemon programs installed on this Comb are the ones running.
//
// For each daemon the gate compares two pieces of evidence: the build id the installed program
// reports when run with -version, and the build id of the daemon's most recent start-up line in
// its log file. It changes nothing on the host and never fails: a piece of evidence that cannot be
// had becomes a status with a reason and a detail.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::buildgate {

// The daemons examined, in report order. A name is at once the program's file name in the program
// directory, the stem of its log file name and the word that opens its log lines.
inline constexpr std::array<std::string_view, 4> Services = {"tallyd", "keeperd", "frontend", "ferryd"};

// The directories used when a caller has none of its own.
inline constexpr char kDefaultLibexecDir[] = "/usr/local/libexec/varnel/";
inline constexpr char kDefaultLogDir[] = "/var/log/varnel/";

struct Paths {
  std::string LibexecDir;  // the daemon programs
  std::string LogDir;      // "<name>.log" of each daemon
};

// The statuses.
inline constexpr char kTookEffect[] = "took-effect";
inline constexpr char kDirtyIDMatch[] = "dirty-id-match";
inline constexpr char kRunningStale[] = "running-stale";
inline constexpr char kNotRunning[] = "not-running";
inline constexpr char kUnobserved[] = "unobserved";

// Only "took-effect" says that the installed build is the running one.
bool Confirms(std::string_view status);

struct Service {
  std::string Name;
  std::string Status;
  std::string OnDisk;   // the installed program's id; "unknown" when it said so; empty when none read
  std::string Running;  // the id of the newest start-up line that carries one; empty when none
  std::string Reason;
  std::string Detail;
  core::Error EvidenceErr;  // what made a piece of evidence unavailable
  bool Confirms() const { return buildgate::Confirms(Status); }
};

struct Report {
  std::string NodeID;
  Paths paths;
  std::vector<Service> services;  // one per name of Services, in that order
};

// How long one -version run may take; a run cut off by it reads as an unreadable binary.
inline constexpr std::chrono::seconds kVersionRunLimit{10};

// The verdicts for every daemon. Each -version run is bounded by kVersionRunLimit and by ctx.
Report Confirm(const core::Context& ctx, core::Runner& runner, const std::string& node_id, const Paths& paths);

// The id after the first "build=" of text (a run of non-blank characters); empty when none.
std::string BuildID(std::string_view text);

// A build id as read, with what went wrong reading it (both may be set: "unknown" comes with an
// error).
struct Evidence {
  std::string id;
  core::Error err;
};

// The build id an installed program reports through `-version`. The errors kNoVersionFlag and
// kNoBuildID are the ones the verdict tells apart; a missing program keeps its file error's kind
// through the "running <program> -version: " wrapping.
Evidence OnDiskBuild(const core::Context& ctx, core::Runner& runner, const std::string& program);
inline constexpr char kNoVersionFlag[] = "binary has no -version flag";
inline constexpr char kNoBuildID[] = "no build id in -version output";

// The id of the newest start-up line of `name` that carries one, read from the log at path.
core::Result<std::string> RunningBuild(const std::string& path, std::string_view name);

}  // namespace varnel::buildgate
