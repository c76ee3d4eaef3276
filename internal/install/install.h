// What varnelinstall knows about a host: the record of one check (name, risk class, applicability,
// probe, optional fix), the ordered table of checks the program runs, the result every probe
// returns, and the small rc.conf, kernel-module and forwarding helpers several checks share.
//
// Every host tool runs through core's Runner: argv only, no shell, standard output and standard
// error captured apart, no time limit. A probe reads files and runs only commands that change
// nothing, and reports everything that goes wrong inside its Result. A fix looks at the host again
// before it acts, leaves alone what is already in place, and on failure returns an error naming
// the command as an operator would type it, a colon and the tool's own words ("kldload vmm: ...").
//
// One thread; the checks run one after another and each command to its end.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::install {

// The risk class of a check's fix: what allows the program to carry it out.
using Risk = std::string;
inline constexpr std::string_view RiskSafe = "safe";             // -apply
inline constexpr std::string_view RiskNetwork = "network";       // -apply-network with the phrase
inline constexpr std::string_view RiskManualOnly = "manual-only";  // never: the operator acts

// What a check found. "ok" and "informational" pass; the others fail the run.
using Status = std::string;
inline constexpr std::string_view StatusOK = "ok";
inline constexpr std::string_view StatusInformational = "informational";
inline constexpr std::string_view StatusMissing = "missing";
inline constexpr std::string_view StatusMisconfigured = "misconfigured";
inline constexpr std::string_view StatusUnknown = "unknown";
inline constexpr std::string_view StatusManual = "manual";

// Whether a status counts as passing.
bool Passing(std::string_view status);

// The operator's flags as the checks see them; an empty text means the flag was not given, and a
// probe with a default for a field applies it itself.
struct Options {
  std::string ZFSPool;
  std::string ZFSBase;
  std::string BhyveFirmwarePkg;
  std::string VLANUplink;
  std::string BhyveBridge;
  bool EnableNAT = false;
  bool EnableHAST = false;
  std::string HASTTunnelInterface;
  std::string PAMService;
  std::string AllowUplinkBridging;
};

// What one check reports. FixHint may hold several lines; it is empty when nothing is to be done.
struct Result {
  std::string ID;
  install::Status Status;
  std::string Detail;
  std::string FixHint;
};

using ProbeFunc = std::function<Result(const core::Context&, core::Runner&, const Options&)>;
using ApplyFunc = std::function<core::Error(const core::Context&, core::Runner&, const Options&)>;

// One row of the table. An empty Applicable means the check always applies; an empty Apply means
// it has no fix.
struct Check {
  std::string ID;
  std::string Description;  // kept with the record; the reports do not print it
  install::Risk Risk;
  std::function<bool(const Options&)> Applicable;
  ProbeFunc Probe;
  ApplyFunc Apply;
};

// The table in the order the program probes and fixes: the pool before the dataset under it, the
// modules before the packages, and so on.
extern const std::vector<Check> Checks;

// Fixed paths the checks read.
inline constexpr std::string_view kKeeperdConfigPath = "/usr/local/etc/varnel/keeperd.json";
inline constexpr std::string_view kTallydConfigPath = "/usr/local/etc/varnel/tallyd.json";
inline constexpr std::string_view kOldTLSDir = "/usr/local/etc/varnel-tls/";
inline constexpr std::string_view kRestartGuardrailTokenPath = "/usr/local/etc/varnel/restart-guardrail-token";

// What one tool run gave: its output and, when it failed to start or exited non-zero, an error
// whose text is the start failure or the exit ("exit status 1").
struct ToolRun {
  std::string out;
  std::string err;
  core::Error error;
  bool ok() const { return !error; }
};
ToolRun runTool(const core::Context& ctx, core::Runner& runner, const std::string& name,
                std::vector<std::string> args);

// --- shared helpers ---

// An Applicable that always answers true.
bool always(const Options&);

// The text without surrounding white space when that is not empty, else the error's message: the
// tool's own words, else the process error.
std::string firstNonEmpty(std::string_view text, const core::Error& err);
std::string firstNonEmpty(const ToolRun& run);

// `sysrc -n name`: the value without surrounding white space and true, or "" and false when sysrc
// fails (an unset variable reads the same as a failed sysrc).
std::pair<std::string, bool> sysrcValue(const core::Context& ctx, core::Runner& runner, const std::string& name);

// Appends word to the blank-separated list variable unless one of its words already equals it:
// `sysrc name+=word`. Error: "sysrc %s+=%s: %s".
core::Error ensureRcListContains(const core::Context& ctx, core::Runner& runner, const std::string& name,
                                 const std::string& word);

// `sysrc name=value` (made again even when it already holds). Error: "sysrc %s: %s".
core::Error setRcVar(const core::Context& ctx, core::Runner& runner, const std::string& assignment);

// `kldstat -n module`, else `kldstat -m module` (a module compiled into the kernel has no file).
bool kldLoaded(const core::Context& ctx, core::Runner& runner, const std::string& module);

// `sysctl -n net.inet.ip.forwarding` printed exactly "1".
bool ipForwardingLive(const core::Context& ctx, core::Runner& runner);

}  // namespace varnel::install
