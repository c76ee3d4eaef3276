// service(8) with rc.subr's behaviour for the commands the system uses: start, stop, restart,
// status, enable, disable, delete, enabled and rcvar (and pf's reload), each also with the one,
// force, fast and quiet prefixes, and service -e, -l and -r.
//
// A Comb's services are defined by files in the simulator directory's "rc.d", one per service,
// with key=value lines:
//   command=/usr/local/libexec/varnel/tallyd -config /usr/local/etc/varnel/tallyd.json
//   output=/var/log/varnel/tallyd.log   (appended; default /dev/null)
//   rcvar=varnel_tallyd_enable          (default <name>_enable)
//   dir=/usr/local/etc/rc.d             (where FreeBSD keeps the script; for messages)
//   stop_timeout=60                     (seconds before the daemon is killed)
//   env=NAME=value                      (repeatable)
//   tmp=own                             (the daemon's /tmp is the Comb's own, tools/owntmp.h;
//                                        tmp=host, the default: the host's, as every process of
//                                        a Comb has it)
// A service with a command is a real process of the Comb, started in a session of its own with the
// minimal environment service(8) gives rc scripts; one without is a switch whose state is kept in
// a file (pf, hastd and the like, whose effects other simulated tools show).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <ostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/hooks.h"
#include "sim/tools/host.h"
#include "sim/tools/owntmp.h"
#include "sim/tools/rcconf.h"
#include "sim/tools/statefile.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

struct ServiceDef {
  std::string name;
  std::string command;
  std::string output = "/dev/null";
  std::string rcvar;
  std::string dir = "/usr/local/etc/rc.d";
  int stop_timeout = 60;
  std::vector<std::string> env;
  bool own_tmp = false;

  std::string Script() const { return dir + "/" + name; }
  std::string PidfileText() const { return "/var/run/" + name + ".pid"; }
};

class Services {
 public:
  explicit Services(const Invocation& inv) : inv_(inv), dir_(inv.env.state_dir + "/rc.d") {}

  core::Result<std::optional<ServiceDef>> Load(const std::string& name) const {
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return std::optional<ServiceDef>();
    auto text = core::ReadFile(dir_ + "/" + name);
    if (!text.ok()) {
      if (core::IsNotExist(text.error())) return std::optional<ServiceDef>();
      return text.error();
    }
    ServiceDef def;
    def.name = name;
    def.rcvar = name + "_enable";
    int n = 0;
    for (const auto& raw : core::Split(*text, "\n")) {
      ++n;
      std::string line(core::TrimSpace(raw));
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find('=');
      std::string key = eq == std::string::npos ? line : line.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
      if (key == "command") {
        def.command = value;
      } else if (key == "output") {
        def.output = value;
      } else if (key == "rcvar") {
        def.rcvar = value;
      } else if (key == "dir") {
        def.dir = value;
      } else if (key == "env") {
        def.env.push_back(value);
      } else if (key == "stop_timeout") {
        def.stop_timeout = std::atoi(value.c_str());
      } else if (key == "tmp") {
        if (value != "own" && value != "host") {
          return core::Error::New(dir_ + "/" + name + " line " + std::to_string(n) + ": tmp is \"own\" or \"host\"");
        }
        def.own_tmp = value == "own";
      } else {
        return core::Error::New(dir_ + "/" + name + " line " + std::to_string(n) + ": unknown key \"" + key + "\"");
      }
    }
    return std::optional<ServiceDef>(def);
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (auto* e = ::readdir(d)) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  bool Enabled(const ServiceDef& def) const {
    auto v = RcConf::Defaults(inv_.env.etc_dir).Get(def.rcvar);
    return v.ok() && v->has_value() && RcYes(**v);
  }

  std::string RunDir() const { return inv_.env.state_dir + "/service"; }

 private:
  const Invocation& inv_;
  std::string dir_;
};

class Control {
 public:
  Control(Invocation& inv, const Services& services, ServiceDef def)
      : inv_(inv), services_(services), def_(std::move(def)) {}

  // The pid of the running daemon, 0 when it is not running.
  int RunningPid() const {
    auto text = ReadFileOrEmpty(PidPath());
    if (!text.ok()) return 0;
    auto f = core::Fields(*text);
    if (f.size() != 2) return 0;
    int pid = std::atoi(f[0].c_str());
    if (pid <= 0) return 0;
    unsigned long long want = std::strtoull(f[1].c_str(), nullptr, 10);
    return ProcessStartTime(inv_.env.proc_dir, pid) == want ? pid : 0;
  }

  bool Running() const {
    if (!def_.command.empty()) return RunningPid() != 0;
    auto s = ReadFileOrEmpty(StatePath());
    return s.ok() && core::TrimSpace(*s) == "running";
  }

  int Start(bool fast, bool quiet) {
    if (!fast && Running()) {
      if (!quiet) {
        inv_.err << def_.name << " already running?  (pid=" << (def_.command.empty() ? 0 : RunningPid()) << ").\n";
      }
      return 1;
    }
    if (def_.command.empty()) {
      if (int code = StartHook(); code >= 0) return code;
      inv_.out << "Starting " << def_.name << ".\n";
      return SetState("running");
    }
    auto words = core::Fields(def_.command);
    if (words.empty() || (words[0].find('/') != std::string::npos && ::access(words[0].c_str(), X_OK) != 0)) {
      inv_.err << def_.Script() << ": WARNING: run_rc_command: cannot run " << (words.empty() ? "" : words[0]) << "\n";
      return 1;
    }
    inv_.out << "Starting " << def_.name << ".\n";
    inv_.out.flush();
    inv_.err.flush();
    if (auto err = Spawn(); err) {
      inv_.err << def_.Script() << ": WARNING: failed to start " << def_.name << ": " << err.message() << "\n";
      return 1;
    }
    return 0;
  }

  int Stop(bool fast) {
    if (def_.command.empty()) {
      if (!Running()) {
        if (fast) return 0;
        inv_.err << def_.name << " not running? (check " << def_.PidfileText() << ").\n";
        return 1;
      }
      if (def_.name == "pf") {
        WithHost(inv_, [](HostState& host) {
          PfServiceStop(host);
          return 0;
        });
        inv_.out << "Disabling pf.\n";
        return SetState("stopped");
      }
      if (def_.name == "hastd") {
        WithHost(inv_, [&](HostState& host) {
          HastdServiceStop(inv_, host);
          return 0;
        });
      }
      inv_.out << "Stopping " << def_.name << ".\n";
      return SetState("stopped");
    }
    int pid = RunningPid();
    if (pid == 0) {
      if (fast) return 0;
      inv_.err << def_.name << " not running? (check " << def_.PidfileText() << ").\n";
      return 1;
    }
    inv_.out << "Stopping " << def_.name << ".\n";
    ::kill(pid, SIGTERM);
    WaitGone(pid);
    ::unlink(PidPath().c_str());
    return 0;
  }

  int Status() const {
    if (!Running()) {
      inv_.out << def_.name << " is not running.\n";
      return 1;
    }
    if (def_.command.empty()) {
      inv_.out << def_.name << " is running.\n";
    } else {
      inv_.out << def_.name << " is running as pid " << RunningPid() << ".\n";
    }
    return 0;
  }

 private:
  // The base services whose rc.d scripts do more than switch: pf loads /etc/pf.conf, hastd drops
  // every role to init, dnsmasq checks its configuration. -1 when the service has no hook and
  // the plain switch goes on.
  int StartHook() {
    if (def_.name == "pf") {
      std::optional<std::string> failed;
      int code = WithHost(inv_, [&](HostState& host) {
        failed = PfServiceStart(inv_, host);
        if (failed && !core::StartsWith(*failed, "/etc/rc.d/pf:")) {
          host.pf.main_rules.clear();  // rc.d/pf flushed first and enables pf all the same
          host.pf.enabled = true;
        }
        return 0;
      });
      if (code != 0) return code;
      if (failed && core::StartsWith(*failed, "/etc/rc.d/pf:")) {
        inv_.err << *failed << "\n";
        return 1;
      }
      inv_.out << "Enabling pf";
      inv_.out.flush();
      if (failed) inv_.err << *failed << "\n";
      inv_.out << ".\n";
      return SetState("running");
    }
    if (def_.name == "hastd") {
      std::optional<std::string> failed;
      int code = WithHost(inv_, [&](HostState& host) {
        failed = HastdServiceStart(inv_, host);
        return 0;
      });
      if (code != 0) return code;
      if (failed) {
        inv_.err << *failed << "\n";
        return 1;
      }
      return -1;
    }
    if (def_.name == "dnsmasq") {
      if (auto failed = DnsmasqServiceStart(inv_)) {
        inv_.err << *failed << "\n";
        return 1;
      }
      return -1;
    }
    return -1;
  }

  std::string PidPath() const { return services_.RunDir() + "/" + def_.name + ".pid"; }
  std::string StatePath() const { return services_.RunDir() + "/" + def_.name + ".state"; }

  int SetState(const std::string& state) {
    if (auto err = core::WriteFileAtomic(StatePath(), state + "\n", 0644, {.temp_pattern = "", .sync = false}); err) {
      inv_.err << "service: " << err.message() << "\n";
      return 1;
    }
    return 0;
  }

  // Waits for the daemon as rc.subr's wait_for_pids does, but kills it after the stop timeout
  // rather than hanging a test forever.
  void WaitGone(int pid) {
    unsigned long long started = ProcessStartTime(inv_.env.proc_dir, pid);
    auto alive = [&] { return started != 0 && ProcessStartTime(inv_.env.proc_dir, pid) == started; };
    if (!alive()) return;
    inv_.out << "Waiting for PIDS: " << pid;
    inv_.out.flush();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(def_.stop_timeout);
    while (alive()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        inv_.err << def_.name << ": pid " << pid << " did not stop within " << def_.stop_timeout << "s; killed\n";
        deadline = std::chrono::steady_clock::time_point::max();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    inv_.out << ".\n";
  }

  // Starts the daemon detached from the caller: a session of its own, standard input from
  // /dev/null, output appended to its log, no descriptor of the caller's (a caller that captures
  // our output must see it end when we exit), and reparented to the Comb's init.
  core::Error Spawn() {
    std::vector<std::string> env{"HOME=/", "PATH=" + inv_.env.Path(), "VARNEL_SIM_STATE=" + inv_.env.state_dir};
    env.insert(env.end(), def_.env.begin(), def_.env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string script = "exec " + def_.command;
    const std::string pid_path = PidPath();
    const std::string proc_dir = inv_.env.proc_dir;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return core::Error::WithErrno(errno, "pipe: " + core::ErrnoText(errno));
    pid_t child = ::fork();
    if (child < 0) return core::Error::WithErrno(errno, "fork: " + core::ErrnoText(errno));
    if (child == 0) {
      ::close(report[0]);
      ::setsid();
      pid_t daemon = ::fork();
      if (daemon == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(def_.output.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (in < 0 || out < 0) {
          std::string msg = "opening " + def_.output + ": " + core::ErrnoText(errno);
          (void)!::write(report[1], msg.data(), msg.size());
          ::_exit(127);
        }
        if (def_.own_tmp) {
          if (auto err = UseOwnTmp(inv_.env.state_dir); err) {
            (void)!::write(report[1], err.message().data(), err.message().size());
            ::_exit(127);
          }
        }
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // Keep only the report pipe, which closes itself at exec.
        if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
        ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (::chdir("/") != 0) ::_exit(127);
        const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
        ::execve("/bin/sh", const_cast<char**>(argv), envp.data());
        ::_exit(127);
      }
      if (daemon < 0) ::_exit(1);
      // The start time is read before we exit, while the daemon cannot yet have been reaped.
      std::string rec = std::to_string(daemon) + " " + std::to_string(ProcessStartTime(proc_dir, daemon)) + "\n";
      if (core::WriteFileAtomic(pid_path, rec, 0644, {.temp_pattern = "", .sync = false})) ::_exit(1);
      ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::string msg;
    char buf[512];
    ssize_t n;
    // The daemon's end of the pipe closes at exec, or carries why it could not get that far.
    while ((n = ::read(report[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    if (!msg.empty()) return core::Error::New(msg);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return core::Error::New("could not record " + pid_path);
    return {};
  }

  Invocation& inv_;
  const Services& services_;
  ServiceDef def_;
};

constexpr std::string_view kUsage =
    "usage: service [-j <jail name or id>] -e\n"
    "       service [-j <jail name or id>] -R\n"
    "       service [-j <jail name or id>] [-v] -l | -r\n"
    "       service [-j <jail name or id>] [-v] [-E var=value] <rc.d script> start|stop|etc.\n"
    "       service -h\n";

int RunDirective(Invocation& inv, const Services& services, const ServiceDef& def, const std::string& directive) {
  std::string arg = directive;
  bool one = false, force = false, fast = false, quiet = false;
  for (auto [prefix, flag] : {std::pair<const char*, bool*>{"one", &one}, {"force", &force}, {"fast", &fast}, {"quiet", &quiet}}) {
    if (core::StartsWith(arg, prefix) && arg.size() > std::strlen(prefix)) {
      arg = arg.substr(std::strlen(prefix));
      *flag = true;
      break;
    }
  }
  if (fast) quiet = true;
  const bool enabled = one || force || services.Enabled(def);
  Control ctl(inv, services, def);

  static const std::vector<std::string> kKnown = {"start", "stop", "restart", "rcvar", "enable", "disable", "delete",
                                                  "enabled", "describe", "extracommands", "status", "poll"};
  // rc.d/pf's own extra command.
  const bool pfReload = def.name == "pf" && arg == "reload";
  if (!pfReload && std::find(kKnown.begin(), kKnown.end(), arg) == kKnown.end()) {
    inv.err << def.Script() << ": unknown directive '" << arg << "'.\n";
    inv.err << "Usage: " << def.Script() << " [fast|force|one|quiet](";
    for (size_t i = 0; i < kKnown.size(); ++i) inv.err << (i ? "|" : "") << kKnown[i];
    inv.err << ")\n";
    return 1;
  }
  if (arg == "enabled") return services.Enabled(def) ? 0 : 1;

  const bool checks_rcvar = arg != "rcvar" && arg != "delete" && arg != "enable" && arg != "describe" &&
                            (arg != "stop" || !ctl.Running());
  if (checks_rcvar && !enabled) {
    if (quiet) return 0;
    inv.out << "Cannot '" << arg << "' " << def.name << ". Set " << def.rcvar << " to YES in /etc/rc.conf or use 'one"
            << arg << "' instead of '" << arg << "'.\n";
    return 0;
  }

  const std::string rc_conf = inv.env.etc_dir + "/rc.conf";
  const std::string lock = inv.env.state_dir + "/rc.conf.lock";
  if (arg == "start") return ctl.Start(fast, quiet);
  if (arg == "stop") return ctl.Stop(fast);
  if (arg == "restart") {
    ctl.Stop(false);
    int rc = ctl.Start(false, quiet);
    return rc != 0 && !force ? 1 : 0;
  }
  if (arg == "status") return ctl.Status();
  if (pfReload) {
    inv.out << "Reloading pf rules.\n";
    std::optional<std::string> failed;
    int code = WithHost(inv, [&](HostState& host) {
      failed = PfServiceReload(inv, host);
      return 0;
    });
    if (code != 0) return code;
    if (failed) {
      inv.err << *failed << "\n";
      return 1;
    }
    return 0;
  }
  if (arg == "poll") {
    while (ctl.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
  }
  if (arg == "enable" || arg == "disable") {
    if (auto err = UpdateRcFile(rc_conf, def.rcvar, arg == "enable" ? "YES" : "NO", lock); err) {
      inv.err << "service: " << err.message() << "\n";
      return 1;
    }
    inv.out << def.name << " " << arg << "d in /etc/rc.conf\n";
    return 0;
  }
  if (arg == "delete") {
    if (auto err = UpdateRcFile(rc_conf, def.rcvar, std::nullopt, lock); err) {
      inv.err << "service: " << err.message() << "\n";
      return 1;
    }
    inv.out << def.rcvar << " deleted in /etc/rc.conf\n";
    return 0;
  }
  if (arg == "rcvar") {
    auto v = RcConf::Defaults(inv.env.etc_dir).Get(def.rcvar);
    inv.out << "# " << def.name << "\n#\n"
            << def.rcvar << "=\"" << (v.ok() && v->has_value() ? **v : "") << "\"\n#   (default: \"\")\n\n";
    return 0;
  }
  if (arg == "extracommands") inv.out << "\n";
  return 0;  // describe: no description
}

}  // namespace

int RunService(Invocation& inv) {
  Services services(inv);
  const auto& a = inv.args;
  if (a.empty() || a[0] == "-h") {
    inv.err << kUsage;
    return a.empty() ? 1 : 0;
  }
  if (a[0] == "-e" || a[0] == "-l" || a[0] == "-r") {
    for (const auto& name : services.Names()) {
      auto def = services.Load(name);
      if (!def.ok() || !def->has_value()) continue;
      if (a[0] == "-l") {
        inv.out << name << "\n";
      } else if (a[0] == "-r" || services.Enabled(**def)) {
        inv.out << (*def)->Script() << "\n";
      }
    }
    return 0;
  }
  if (a[0][0] == '-' || a.size() < 2) {
    inv.err << kUsage;
    return 1;
  }
  auto def = services.Load(a[0]);
  if (!def.ok()) {
    inv.err << "service: " << def.error().message() << "\n";
    return 1;
  }
  if (!def->has_value()) {
    inv.err << a[0]
            << " does not exist in /etc/rc.d or the local startup directories (/usr/local/etc/rc.d), or is not executable\n";
    return 1;
  }
  if (auto err = core::MakeDirs(services.RunDir(), 0755); err) {
    inv.err << "service: " << err.message() << "\n";
    return 1;
  }
  // One operation on a service at a time, as a host's administrator would see it.
  auto lock = FileLock::Acquire(services.RunDir() + "/" + a[0] + ".lock");
  if (!lock.ok()) {
    inv.err << "service: " << lock.error().message() << "\n";
    return 1;
  }
  return RunDirective(inv, services, **def, a[1]);
}

}  // namespace varnel::sim
