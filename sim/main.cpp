// varnel-sim: starts simulated Combs and runs commands in them. Needs root.
//
//   varnel-sim lab -dir L [-netns] [-subnet 127.0.0] [-grace 10s] [-stdin] NAME[=ADDR]...
//   varnel-sim boot -state S [-hostname H] [-addr A] [-net host|isolated] [-grace 10s] [-stdin]
//   varnel-sim run -state S [-hostname H] [-addr A] [-net host|isolated] [-env K=V]... -- CMD...
//   varnel-sim exec (-state S | -lab L -comb NAME) [-env K=V]... [-detach] [-own-tmp] -- CMD...
//   varnel-sim wait (-state S | -lab L -comb NAME) (-port P [-addr A] | -socket PATH | -file PATH)
//                   [-timeout 30s]
//   varnel-sim cut [-only in|out] -lab L NAME
//   varnel-sim mend -lab L NAME
//   varnel-sim halt (-state S | -lab L) [-timeout 60s]
//   varnel-sim prepare -state S [-hostname H] [-addr A]
// Every command takes -tools PATH, the simulated-tool program (default: varnel-simtool beside
// this program).
#include "sim/sanitizer_options.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <iostream>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/flags.h"
#include "internal/core/text.h"
#include "sim/comb.h"
#include "sim/labnet.h"
#include "sim/layout.h"
#include "sim/supervisor.h"
#include "sim/tools/socktable.h"

namespace varnel::sim {
namespace {

constexpr const char* kUsage =
    "usage: varnel-sim lab -dir L [-netns] [-subnet 127.0.0] [-grace 10s] [-stdin] NAME[=ADDR]...\n"
    "       varnel-sim boot -state S [-hostname H] [-addr A] [-net host|isolated] [-grace 10s] [-stdin]\n"
    "       varnel-sim run -state S [-hostname H] [-addr A] [-net host|isolated] [-env K=V]... -- CMD...\n"
    "       varnel-sim exec (-state S | -lab L -comb NAME) [-env K=V]... [-detach] [-own-tmp] -- CMD...\n"
    "       varnel-sim wait (-state S | -lab L -comb NAME) (-port P [-addr A] | -socket PATH | -file PATH) "
    "[-timeout 30s]\n"
    "       varnel-sim cut [-only in|out] -lab L NAME\n"
    "       varnel-sim mend -lab L NAME\n"
    "       varnel-sim halt (-state S | -lab L) [-timeout 60s]\n"
    "       varnel-sim prepare -state S [-hostname H] [-addr A]\n";

// Prints the message and yields exit status 1, so that a command can end with return Fail(...).
// Status 2 is kept for a missing or unknown command.
int Fail(const std::string& msg) {
  std::cerr << "varnel-sim: " << msg << std::endl;
  return 1;
}

// Works on the text alone, so the path need not exist and ".." or symlinks stay in it. In /tmp,
// "lab" becomes "/tmp/lab"; an empty path stays empty, so it still reads as not given.
std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  return std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + path;
}

// Takes the program's own location from /proc/self/exe, which does not depend on how it was
// called. readlink adds no terminator, hence the explicit length. If it fails, "." has no slash,
// rfind gives npos, and the result is "./varnel-simtool".
std::string DefaultTools() {
  char self[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(".");
  return dir.substr(0, dir.rfind('/')) + "/varnel-simtool";
}

// The flags most commands share.
struct Common {
  std::string state, lab, comb, hostname, addr = "127.0.0.1", net = "host", tools = DefaultTools();
  std::vector<std::string> env;
  std::chrono::nanoseconds grace = std::chrono::seconds(10);
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  bool watch_stdin = false, detach = false, netns = false, own_tmp = false;
  std::string subnet = "127.0.0", socket, file, only;
  int port = 0;

  // The flag set is handed pointers to these members and a lambda that captures this, so the
  // object must stay in place until parsing is done.
  void Register(core::FlagSet& f) {
    f.String("state", &state, "the Comb's state directory");
    f.String("lab", &lab, "the lab directory");
    f.String("comb", &comb, "the Comb's name in the lab");
    f.String("hostname", &hostname, "the Comb's host name (default: the state directory's name)");
    f.String("addr", &addr, "the Comb's address");
    f.String("net", &net, "network: host or isolated");
    f.String("tools", &tools, "the simulated-tool program");
    // The returned string is the error message; an empty one accepts the value.
    f.Func("env", "KEY=value for the command (repeatable)", [this](const std::string& v) {
      if (v.find('=') == std::string::npos) return std::string("want KEY=value");
      env.push_back(v);
      return std::string();
    });
    f.Duration("grace", &grace, "time the Comb's processes get to end after SIGTERM");
    f.Duration("timeout", &timeout, "how long to wait");
    f.Bool("stdin", &watch_stdin, "stop when standard input ends");
    f.Bool("detach", &detach, "start the command and return at once");
    f.Bool("own-tmp", &own_tmp, "give the command the Comb's own /tmp instead of the host's");
    f.Bool("netns", &netns, "give every Comb a network namespace linked through a lab bridge");
    f.String("subnet", &subnet, "the first three octets of the Combs' addresses");
    f.String("socket", &socket, "a unix socket path in the Comb");
    f.String("file", &file, "a file path in the Comb");
    f.Int("port", &port, "a TCP port");
    f.String("only", &only, "cut one direction only: in (to the Comb) or out (from it)");
  }

  // The state directory of the Comb the flags name.
  core::Result<std::string> StateDir() const {
    // -state wins when both ways of naming the Comb are given.
    if (!state.empty()) return Absolute(state);
    if (lab.empty() || comb.empty()) return core::Error::New("name the Comb with -state or with -lab and -comb");
    return Absolute(lab) + "/" + comb;
  }
  // Goes through ReadLivePid, so a record left behind by a Comb that has ended reads as not
  // running rather than as some other process that now has its pid.
  core::Result<pid_t> InitPid() const {
    auto s = StateDir();
    if (!s.ok()) return s.error();
    int pid = ReadLivePid(CombLayout{*s}.InitPid());
    if (pid == 0) return core::Error::New("no running Comb at " + *s);
    return static_cast<pid_t>(pid);
  }
  core::Result<CombSpec> Single() const {
    auto s = StateDir();
    if (!s.ok()) return s.error();
    std::string name = hostname;
    // The last path component serves as host name: /tmp/w/a gives "a".
    if (name.empty()) name = s->substr(s->rfind('/') + 1);
    return CombSpec{name, *s, addr};
  }
  // The single Comb the flags name, with its state directory made and its place checked.
  core::Result<CombSpec> UsableSingle() const {
    // The directory is made before it is checked because CheckStateLocation resolves it with
    // realpath, which fails on a missing path. A refused location therefore still ends up with the
    // directory created.
    auto spec = Single();
    if (!spec.ok()) return spec.error();
    if (auto err = core::MakeDirs(spec->state_dir, 0755); err) return err;
    if (auto err = CheckStateLocation(spec->state_dir); err) return err;
    return spec;
  }
  // kLab cannot be chosen here, since it needs the bridge of a lab; only the lab command selects
  // it, through -netns.
  core::Result<CombNet> Net() const {
    if (net == "host") return CombNet::kHost;
    if (net == "isolated") return CombNet::kIsolated;
    return core::Error::New("-net must be host or isolated, not " + core::Quote(net));
  }
};

// The lab's Comb names, addresses and bridge ports.
struct LabComb {
  std::string name, address;
  int port = 0;
};
core::Result<std::vector<LabComb>> ReadLab(const std::string& lab) {
  auto text = core::ReadFile(lab + "/combs");
  if (!text.ok()) return core::Wrap("reading the lab", text.error());
  std::vector<LabComb> out;
  for (const auto& line : core::Split(*text, "\n")) {
    auto f = core::Fields(line);
    if (f.size() == 3) out.push_back({f[0], f[1], std::atoi(f[2].c_str())});
  }
  return out;
}

int Lab(Common& c, const std::vector<std::string>& names) {
  if (c.lab.empty()) return Fail("lab needs -dir");
  if (names.empty()) return Fail("lab needs at least one Comb name");
  std::string dir = Absolute(c.lab);
  if (auto err = core::MakeDirs(dir, 0755); err) return Fail(err.message());
  if (auto err = CheckStateLocation(dir); err) return Fail(err.message());
  SupervisorOptions opts;
  opts.lab_dir = dir;
  opts.net = c.netns ? CombNet::kLab : CombNet::kHost;
  opts.tool_binary = c.tools;
  opts.grace = std::chrono::duration_cast<std::chrono::milliseconds>(c.grace);
  opts.watch_stdin = c.watch_stdin;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string name = names[i], addr = c.subnet + "." + std::to_string(i + 2);
    if (auto eq = name.find('='); eq != std::string::npos) {
      addr = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // The name becomes a directory directly under the lab. A slash would put it somewhere else,
    // and refusing a leading dot rules out "." and "..".
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
      return Fail("invalid Comb name " + core::Quote(name));
    }
    // This also covers addresses built from -subnet, so -subnet 10.0.0 fails here at the first
    // name without an address of its own.
    if (!core::StartsWith(addr, "127.")) return Fail("Comb addresses stay in 127.0.0.0/8, not " + addr);
    opts.combs.push_back({name, dir + "/" + name, addr});
  }
  return Supervise(opts);
}

int Boot(Common& c) {
  auto spec = c.UsableSingle();
  if (!spec.ok()) return Fail(spec.error().message());
  auto net = c.Net();
  if (!net.ok()) return Fail(net.error().message());
  SupervisorOptions opts;
  // lab_dir stays empty, which sets this single Comb apart from a lab for the supervisor.
  opts.combs = {*spec};
  opts.net = *net;
  opts.tool_binary = c.tools;
  opts.grace = std::chrono::duration_cast<std::chrono::milliseconds>(c.grace);
  opts.watch_stdin = c.watch_stdin;
  return Supervise(opts);
}

// Boots the Comb directly, without Supervise, and lives as long as the command does. Its exit
// status is the command's, passed on by the init.
int Run(Common& c, const std::vector<std::string>& cmd) {
  if (cmd.empty()) return Fail("run needs a command after --");
  auto spec = c.UsableSingle();
  if (!spec.ok()) return Fail(spec.error().message());
  auto net = c.Net();
  if (!net.ok()) return Fail(net.error().message());
  // The Comb is its own only peer, so its hosts file names no other Comb.
  if (auto err = PrepareState(*spec, {*spec}, c.tools); err) return Fail(err.message());
  // The init passes these signals to the command; the launcher only waits for the init.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_IGN);
  // The values are matched to the BootOptions members by position, so a member added or moved
  // there must be followed here.
  BootOptions opts{*spec, *net, c.tools, std::chrono::duration_cast<std::chrono::milliseconds>(c.grace), cmd, c.env};
  auto booted = BootComb(opts);
  if (!booted.ok()) return Fail(booted.error().message());
  int status = 0;
  while (::waitpid(booted->init_pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal death is mapped as shells do it: an init killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Exec(Common& c, const std::vector<std::string>& cmd) {
  if (cmd.empty()) return Fail("exec needs a command after --");
  auto pid = c.InitPid();
  if (!pid.ok()) return Fail(pid.error().message());
  // Filled by position as well. detach and own_tmp are both bool, so swapping them would compile
  // and silently change what the command gets.
  auto code = ExecInComb({*pid, cmd, c.env, c.detach, c.own_tmp});
  if (!code.ok()) return Fail(code.error().message());
  return *code;
}

// Meant to run inside the Comb, where /proc lists only the Comb's processes. A failure to read the
// tables counts as not listening, so Wait simply tries again.
bool Listening(int port, const std::string& addr) {
  auto sockets = ReadInetSockets("/proc");
  if (!sockets.ok()) return false;
  std::set<unsigned long> owned;
  // With the host's network shared, the socket table also holds listeners of the host and of other
  // Combs. Only a socket whose inode is held open by a process visible in this /proc belongs to
  // the Comb, so another Comb's listener on the same port does not count.
  for (const auto& o : ReadSocketOwners("/proc")) owned.insert(o.inode);
  for (const auto& s : *sockets) {
    if (s.proto != "tcp" || !s.listening || s.local_port != port || owned.count(s.inode) == 0) continue;
    // A wildcard listener ("*") satisfies any address asked for; an empty addr accepts every
    // listener on the port.
    if (addr.empty() || s.local_addr == addr || s.local_addr == "*") return true;
  }
  return false;
}

// Connects instead of looking for the file, because a socket file outlives the daemon that made it
// and then refuses connections. The daemon sees a connection that closes without sending anything.
bool SocketAnswers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  // The structure is zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

int Wait(Common& c, bool addr_given) {
  // Each comparison adds 0 or 1: -port 80 together with -file makes 2 and is refused, as is giving
  // none.
  int kinds = (c.port > 0) + !c.socket.empty() + !c.file.empty();
  if (kinds != 1) return Fail("wait needs exactly one of -port, -socket and -file");
  // The Comb must be up already: a missing init fails at once and is not waited for.
  auto pid = c.InitPid();
  if (!pid.ok()) return Fail(pid.error().message());
  // The steady clock keeps the timeout unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + c.timeout;
  std::string what = c.port > 0      ? "nothing listens on port " + std::to_string(c.port)
                     : !c.socket.empty() ? "nothing answers at " + c.socket
                                         : "there is no " + c.file;
  // The Comb's /proc shows its own processes and /proc/self/net its own network.
  auto code = RunInComb(*pid, [&] {
    // Runs in a child process, so only the returned number gets back: 0 for found, 1 for timed
    // out. The probe comes before the deadline check, so even a zero timeout looks once.
    for (;;) {
      struct stat st;
      // -addr narrows the search only when it was given; otherwise its default would hide a
      // listener on the Comb's own 127.0.0.N.
      bool there = c.port > 0      ? Listening(c.port, addr_given ? c.addr : "")
                   : !c.socket.empty() ? SocketAnswers(c.socket)
                                       : ::stat(c.file.c_str(), &st) == 0;
      if (there) return 0;
      if (std::chrono::steady_clock::now() > deadline) return 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  if (!code.ok()) return Fail(code.error().message());
  if (*code != 0) {
    return Fail("after " + core::FormatDuration(c.timeout) + " " + what);
  }
  return 0;
}

int CutOrMend(Common& c, bool up, const std::vector<std::string>& names) {
  if (c.lab.empty() || names.size() != 1) return Fail(std::string(up ? "mend" : "cut") + " needs -lab and one Comb name");
  std::string lab = Absolute(c.lab);
  // A lab without a live network holder has no bridge ports to act on, so both commands end here.
  int holder = ReadLivePid(lab + "/netns.pid");
  if (holder == 0) return Fail("the lab at " + lab + " has no network of its own (start it with -netns)");
  auto combs = ReadLab(lab);
  if (!combs.ok()) return Fail(combs.error().message());
  if (!c.only.empty() && (up || (c.only != "in" && c.only != "out"))) {
    return Fail(up ? "mend takes no -only: it lets both directions through" : "-only must be in or out");
  }
  for (const auto& comb : *combs) {
    if (comb.name != names[0]) continue;
    // 0 means the Comb is down. Cutting one direction then fails, since dropping what comes from
    // the Comb needs its init's network namespace; the whole-link commands carry on with the
    // bridge port alone.
    int init = ReadLivePid(CombLayout{lab + "/" + comb.name}.InitPid());
    if (init == 0 && !c.only.empty()) return Fail("the Comb " + core::Quote(comb.name) + " does not run");
    if (!c.only.empty()) {
      if (auto err = DropOneWay(holder, comb.port, init, c.only == "in"); err) return Fail(err.message());
      return 0;
    }
    if (auto err = SetCombLink(holder, comb.port, up); err) return Fail(err.message());
    // Mending undoes both kinds of cut: the port comes up first, then the queues that drop one
    // direction are removed. With init 0, ClearOneWay clears only the bridge side.
    if (up) {
      if (auto err = ClearOneWay(holder, comb.port, init); err) return Fail(err.message());
    }
    return 0;
  }
  return Fail("no Comb " + core::Quote(names[0]) + " in the lab at " + lab);
}

// Signals the supervisor, not the Comb's init, and returns only once that process is gone. -lab
// wins over -state, and nothing running counts as success, so halting twice is harmless.
int Halt(Common& c) {
  std::string record;
  if (!c.lab.empty()) {
    record = Absolute(c.lab) + "/lab.pid";
  } else if (!c.state.empty()) {
    record = CombLayout{Absolute(c.state)}.SupervisorPid();
  } else {
    return Fail("halt needs -lab or -state");
  }
  int pid = ReadLivePid(record);
  if (pid == 0) return 0;  // nothing runs there
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + c.timeout;
  // Either sign ends the wait: the record no longer names this live process, or the pid is gone.
  // Signal 0 sends nothing and only tests that the process exists. Comparing with pid also stops
  // the wait if a new supervisor has written its own record meanwhile.
  while (ReadLivePid(record) == pid && ::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return Fail("the supervisor did not stop within " + core::FormatDuration(c.timeout));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// Makes the state without starting anything, so files can be changed before the first boot. Seeded
// ones such as rc.conf survive the later PrepareState; hosts and resolv.conf are written again.
int Prepare(Common& c) {
  auto spec = c.UsableSingle();
  if (!spec.ok()) return Fail(spec.error().message());
  if (auto err = PrepareState(*spec, {*spec}, c.tools); err) return Fail(err.message());
  return 0;
}

}  // namespace

// Parses and checks arguments before asking for root, so help and flag errors also reach an
// ordinary user.
int LauncherMain(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "help") {
    std::cerr << kUsage;
    return argc < 2 ? 2 : 0;
  }
  std::string cmd = argv[1];
  Common c;
  core::FlagSet flags("varnel-sim " + cmd);
  c.Register(flags);
  // Another name for -lab that only this command knows; both write the same field.
  if (cmd == "lab") flags.String("dir", &c.lab, "the lab directory");
  // Shifted by one so that the command word stands where the program name would. A negative result
  // means parsing went well and the command should run; anything else is the exit status.
  int code = core::ParseFlagsOrExitCode(flags, argc - 1, argv + 1);
  if (code >= 0) return code;
  const auto& rest = flags.Args();
  // Only these five commands take words after the flags: Comb names for lab, cut and mend, a
  // command line for run and exec.
  if (cmd != "lab" && cmd != "run" && cmd != "exec" && cmd != "cut" && cmd != "mend" && !rest.empty()) {
    return Fail(cmd + " takes no arguments, got " + core::Quote(rest[0]));
  }
  if (::geteuid() != 0) return Fail(kNeedRoot);
  if (cmd == "cut" || cmd == "mend") return CutOrMend(c, cmd == "mend", rest);
  if (cmd == "halt") return Halt(c);
  if (cmd == "lab") return Lab(c, rest);
  if (cmd == "boot") return Boot(c);
  if (cmd == "run") return Run(c, rest);
  if (cmd == "exec") return Exec(c, rest);
  if (cmd == "wait") return Wait(c, flags.Given("addr"));
  if (cmd == "prepare") return Prepare(c);
  std::cerr << "varnel-sim: unknown command " << core::Quote(cmd) << "\n" << kUsage;
  return 2;
}

}  // namespace varnel::sim

int main(int argc, char** argv) { return varnel::sim::LauncherMain(argc, argv); }
