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
  // Prepended to the Comb's absolute paths that a tool touches itself (dataset mountpoints,
  // "/dev/vmm", "/dev/hast", "/dev/nmdm*", jail roots); empty inside a Comb, a scratch directory in
  // unit tests.
  std::string root;
  // The jail a tool runs in (jexec sets it), empty on the host: ifconfig, route, netstat and ps
  // then see the jail's own network stack and processes.
  std::string jail;

  // A Comb path as this tool reaches it.
  std::string At(std::string_view comb_path) const { return root + std::string(comb_path); }

  // The Comb's PATH: its simulated tools, then the links to the allowed real tools.
  std::string Path() const { return path.empty() ? state_dir + "/bin:" + state_dir + "/allow" : path; }

  // The environment of a tool started inside a Comb: VARNEL_SIM_STATE when set, else the
  // simulator directory's place in every Comb.
  static ToolEnv FromEnvironment();
};

class StdinDigest;

// One call of a tool.
struct Invocation {
  std::string name;               // the tool's name: the last element of argv[0]
  std::vector<std::string> args;  // argv[1..]
  std::string stdin_data;         // standard input, read whole for tools that take it
  std::ostream& out;
  std::ostream& err;
  const ToolEnv& env;
  // Standard input for tools that stream it (kStream): read from this descriptor through
  // ReadInput; -1 means stdin_data stands for it (unit tests).
  int in_fd = -1;
  size_t in_pos = 0;                     // how much of stdin_data ReadInput has given out
  StdinDigest* digest = nullptr;         // digest of what ReadInput gave out, for the call log
  bool input_used = false;               // a streaming tool read its standard input
};

// Reads the next bytes of a streaming tool's standard input: 0 at its end, -1 on a read error
// (errno set). Everything read goes into the call's digest.
long ReadInput(Invocation& inv, char* buf, size_t len);

using ToolFunc = int (*)(Invocation&);

struct ToolEntry {
  std::string_view name;
  // Where FreeBSD keeps the tool; every Comb shadows this path (and a Linux tool of the same
  // name) with the simulated tool, so no real tool of that name runs.
  std::string_view freebsd_path;
  ToolFunc run;  // nullptr: not simulated; the call answers as a missing command
  // How the tool takes standard input; the call log records the digest of what it took.
  enum Input { kNoInput, kWholeInput, kStreamInput } input;
  // kStreamInput: the first operands (space-separated) of the calls that read standard input, so
  // a fault rule answering such a call still takes the input ("receive recv" for zfs).
  std::string_view stream_verbs = "";
  // A real program that the tool passes calls on to, after logging and fault rules (tar, xz, ...):
  // its Linux name, found on the launcher's PATH; the Comb keeps a link to it in "real/".
  bool pass_through = false;
  // Runs until signalled (bhyve, dhclient): its call is logged when it starts as well as when it
  // ends, so a test sees it running.
  bool long_lived = false;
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

// The tools a jail's processes run in place of real ones (jexec starts them): ps.
const ToolEntry* FindJailTool(std::string_view name);

// The tools (one file each).
int RunAt(Invocation& inv);
int RunAtq(Invocation& inv);
int RunAtrm(Invocation& inv);
int RunAtrun(Invocation& inv);
int RunBhyve(Invocation& inv);
int RunBhyvectl(Invocation& inv);
int RunDaemon(Invocation& inv);
int RunCloudflared(Invocation& inv);
int RunDhclient(Invocation& inv);
int RunDumpfs(Invocation& inv);
int RunHastctl(Invocation& inv);
int RunIfconfig(Invocation& inv);
int RunJail(Invocation& inv);
int RunJailPs(Invocation& inv);
int RunJexec(Invocation& inv);
int RunJls(Invocation& inv);
int RunKldload(Invocation& inv);
int RunKldstat(Invocation& inv);
int RunMount(Invocation& inv);
int RunNetstat(Invocation& inv);
int RunNewfs(Invocation& inv);
int RunPassThrough(Invocation& inv);
int RunPfctl(Invocation& inv);
int RunPkg(Invocation& inv);
int RunPw(Invocation& inv);
int RunRoute(Invocation& inv);
int RunSmart(Invocation& inv);
int RunUmount(Invocation& inv);
int RunUname(Invocation& inv);
int RunZfs(Invocation& inv);
int RunZpool(Invocation& inv);
int RunHostname(Invocation& inv);
int RunWhich(Invocation& inv);
int RunService(Invocation& inv);
int RunSockstat(Invocation& inv);
int RunSysctl(Invocation& inv);
int RunSysrc(Invocation& inv);

}  // namespace varnel::sim
