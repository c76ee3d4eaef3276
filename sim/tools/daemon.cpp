// daemon(8): runs a command detached from the caller, under a supervisor process that stays
// (its command name "daemon", which is how the bhyve driver tells it from other processes):
//   daemon [-cfrS] [-p child_pidfile] [-P supervisor_pidfile] [-o output_file] [-t title]
//          [-R restart_delay] command arguments ...
// -f gives both standard input and output /dev/null, so a caller that captures our output sees it
// end when we return; -o appends the command's standard output and error to a file (the
// supervisor copies them there); -p and -P record the command's and the supervisor's pids and
// are removed when the supervisor ends; the supervisor holds the -p file locked while it runs.
// The call returns once the pid files exist. SIGTERM to the supervisor is passed to the command; the supervisor ends after it (with -r it restarts a
// command that ended by itself). Devices "/dev/nmdmN[AB]" the command names are made first, as
// FreeBSD's devfs makes them when they are opened.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/getopt.h"
#include "sim/tools/nmdm.h"
#include "sim/tools/tool.h"

extern char** environ;

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage =
    "usage: daemon [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
    "              [-u user] [-o output_file] [-t title]\n"
    "              [-l syslog_facility] [-s syslog_priority]\n"
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
    "command arguments ...\n";

struct Plan {
  std::vector<std::string> command;
  std::string child_pidfile, supervisor_pidfile, output;
  bool close_stdio = false, chdir_root = false, restart = false;
  int restart_delay = 1;
};

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

pid_t StartCommand(const Plan& plan, const ToolEnv& env, int out_fd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
  if (out_fd >= 0) {
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::close(out_fd);
  }
  if (plan.chdir_root && ::chdir("/") != 0) ::_exit(127);
  std::vector<std::string> envs;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv = *e;
    if (core::StartsWith(kv, "PATH=") || core::StartsWith(kv, "VARNEL_SIM_STATE=")) continue;
    envs.push_back(kv);
  }
  envs.push_back("PATH=" + env.Path());
  envs.push_back("VARNEL_SIM_STATE=" + env.state_dir);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  environ = envp.data();
  std::vector<char*> argv;
  for (const auto& a : plan.command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  std::string msg = "daemon: execvp: " + plan.command[0] + ": " + core::ErrnoText(errno) + "\n";
  WriteAll(2, msg.data(), msg.size());
  ::_exit(127);
}

// The pid file as pidfile(3) keeps it: locked by the supervisor for as long as it runs, so a reader
// can tell a live connector's file from one left behind by a reboot. The descriptor stays open.
int LockedPidFile(const std::string& path, pid_t pid) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string text = std::to_string(pid);
  WriteAll(fd, text.data(), text.size());
  return fd;
}

// The supervisor: copies the command's output to the file, passes SIGTERM on, and ends after it.
[[noreturn]] void Supervise(const Plan& plan, const ToolEnv& env, int ready_fd) {
  ::setsid();
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  int log = -1;
  if (!plan.output.empty()) log = ::open(plan.output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  bool terminating = false;
  int exit_code = 0;
  int pid_lock = -1;
  for (;;) {
    int pipefd[2] = {-1, -1};
    if (log >= 0 && ::pipe2(pipefd, O_CLOEXEC) != 0) pipefd[0] = pipefd[1] = -1;
    pid_t child = StartCommand(plan, env, pipefd[1]);
    if (pipefd[1] >= 0) ::close(pipefd[1]);
    if (!plan.child_pidfile.empty()) {
      if (pid_lock >= 0) ::close(pid_lock);
      pid_lock = LockedPidFile(plan.child_pidfile, child);
    }
    if (ready_fd >= 0) {
      if (!plan.supervisor_pidfile.empty()) {
        (void)core::WriteFileAtomic(plan.supervisor_pidfile, std::to_string(::getpid()), 0600,
                              {.temp_pattern = "", .sync = false});
      }
      WriteAll(ready_fd, "ok", 2);
      ::close(ready_fd);
      ready_fd = -1;
    }
    bool child_done = false;
    int out = pipefd[0];
    while (!child_done || out >= 0) {
      pollfd fds[2] = {{sfd, POLLIN, 0}, {out, POLLIN, 0}};
      if (::poll(fds, out >= 0 ? 2 : 1, child_done ? 200 : -1) == 0 && child_done) break;
      if (out >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        ssize_t n = ::read(out, buf, sizeof buf);
        if (n > 0) {
          WriteAll(log, buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(out);
          out = -1;
        }
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo si;
        if (::read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          if (si.ssi_signo == SIGCHLD) {
            int status;
            if (::waitpid(child, &status, WNOHANG) == child) {
              child_done = true;
              exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
          } else if (!terminating) {
            terminating = true;
            ::kill(child, SIGTERM);
          }
        }
      }
      if (!child_done) {
        int status;
        if (::waitpid(child, &status, WNOHANG) == child) {
          child_done = true;
          exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
      }
    }
    if (!plan.restart || terminating) break;
    std::this_thread::sleep_for(std::chrono::seconds(plan.restart_delay));
  }
  if (!plan.child_pidfile.empty()) ::unlink(plan.child_pidfile.c_str());
  if (!plan.supervisor_pidfile.empty()) ::unlink(plan.supervisor_pidfile.c_str());
  ::_exit(exit_code == 0 ? 0 : 1);
}

}  // namespace

int RunDaemon(Invocation& inv) {
  Options o;
  if (!ParseOptions(inv.args, "cfHrSp:P:o:t:u:l:s:T:m:R:", &o) || o.operands.empty()) {
    if (o.bad != 0) inv.err << "daemon: illegal option -- " << o.bad << "\n";
    inv.err << kUsage;
    return 1;
  }
  Plan plan;
  plan.command = o.operands;
  plan.child_pidfile = o.Value('p');
  plan.supervisor_pidfile = o.Value('P');
  plan.output = o.Value('o');
  plan.close_stdio = o.Has('f');
  plan.chdir_root = o.Has('c');
  plan.restart = o.Has('r') || o.Has('R');
  if (o.Has('R')) plan.restart_delay = std::max(1, std::atoi(o.Value('R').c_str()));
  for (const auto& a : plan.command) {
    for (int unit : NmdmUnitsIn(a)) {
      if (auto err = EnsureNmdm(inv.env, unit); err) {
        inv.err << "daemon: " << err.message() << "\n";
        return 1;
      }
    }
  }
  inv.out.flush();
  inv.err.flush();
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    inv.err << "daemon: pipe: " << core::ErrnoText(errno) << "\n";
    return 1;
  }
  pid_t sup = ::fork();
  if (sup < 0) {
    inv.err << "daemon: fork: " << core::ErrnoText(errno) << "\n";
    return 1;
  }
  if (sup == 0) {
    ::close(ready[0]);
    // Nothing of the caller's stays open here but what it handed over as standard descriptors,
    // and with -f not even those.
    if (plan.close_stdio) {
      int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      if (null > 2) ::close(null);
    }
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != ready[1]) ::close(fd);
    }
    // A second fork leaves the supervisor an orphan of the Comb's init rather than our child.
    pid_t grand = ::fork();
    if (grand != 0) ::_exit(grand < 0 ? 1 : 0);
    Supervise(plan, inv.env, ready[1]);
  }
  ::close(ready[1]);
  int status;
  while (::waitpid(sup, &status, 0) < 0 && errno == EINTR) {
  }
  char buf[8];
  ssize_t n;
  std::string got;
  while ((n = ::read(ready[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(ready[0]);
  if (got != "ok") {
    inv.err << "daemon: the supervisor did not start\n";
    return 1;
  }
  return 0;
}

}  // namespace varnel::sim
