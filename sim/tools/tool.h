// The simulated FreeBSD tools of a Comb: one multi-call program that answers as the tool its
// argv[0] names. Every call goes through RunTool, which checks the Comb's fault rules, runs the
// tool (or answers as a missing command when the tool is not simulated) and appends the call to the
// Comb's command log.
//
// A tool keeps its state as files under the Comb's simulator directory and reads the Comb's own
// host files ("/etc/rc.conf", "/proc"); ToolEnv names those places so that tests can point a tool
// at a scratch directory. Adding a tool is one file with its `int RunX(Invocation&)` and one line
// in the table of registry.cpp.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::sim {

// Where a tool finds the Comb it runs on.
struct ToolEnv {
  std::string state_dir;  // the Comb's simulator directory ("/var/varnel-sim" inside a Comb)
  std::string etc_dir = "/etc";
  std::string proc_dir = "/proc";
  std::string path;  // PATH of the processes a tool starts; empty means the Comb's own PATH

  // The Comb's PATH: its simulated tools, then the links to the allowed real tools.
  std::string Path() const { return path.empty() ? state_dir + "/bin:" + state_dir + "/allow" : path; }

  // The environment of a tool started inside a Comb: VARNEL_SIM_STATE when set, else the
  // simulator directory's place in every Comb.
  static ToolEnv FromEnvironment();
};

// One call of a tool.
struct Invocation {
  std::string name;               // the tool's name: the last element of argv[0]
  std::vector<std::string> args;  // argv[1..]
  std::string stdin_data;         // standard input, read whole for tools that take it
  std::ostream& out;
  std::ostream& err;
  const ToolEnv& env;
};

using ToolFunc = int (*)(Invocation&);

struct ToolEntry {
  std::string_view name;
  // Where FreeBSD keeps the tool; every Comb shadows this path (and a Linux tool of the same
  // name) with the simulated tool, so no real tool of that name runs.
  std::string_view freebsd_path;
  ToolFunc run;      // nullptr: not simulated; the call answers as a missing command
  bool reads_stdin;  // the tool takes standard input, so the call log records its digest
};

// Every FreeBSD tool the system runs, simulated or not.
std::span<const ToolEntry> Tools();
const ToolEntry* FindTool(std::string_view name);

// The real tools on every Comb's PATH besides the simulated ones; kept short on purpose, since a
// Comb must not find Linux tools that a FreeBSD host would not have.
std::span<const std::string_view> AllowedRealTools();

// The simulator directory's place inside every Comb.
inline constexpr std::string_view kCombStateDir = "/var/varnel-sim";

// The main of the multi-call program: dispatches on argv[0], applies the fault rules, logs the
// call. Returns the exit status.
int RunTool(int argc, char** argv);

// Runs one invocation the way RunTool does, for tests: fault rules, the tool, the log record.
int Dispatch(Invocation& inv);

// The tools (one file each).
int RunHostname(Invocation& inv);
int RunService(Invocation& inv);
int RunSockstat(Invocation& inv);
int RunSysctl(Invocation& inv);
int RunSysrc(Invocation& inv);

}  // namespace varnel::sim
