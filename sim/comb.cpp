/*
 * Boots a Comb, a process tree in its own mount, host name, PID and IPC namespaces and usually its
 * own network, and runs commands inside a booted one. BootComb clones a child that becomes PID 1,
 * sets the Comb up, reports over a status pipe and then stays in InitLoop until it is told to
 * stop. A second pipe, which carries no data, tells that init when the launcher is gone. RunInComb
 * and ExecInComb join the namespaces through the init's /proc entries and then fork, because a
 * joined PID namespace holds only for later children.
 */
#include "sim/comb.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/core/text.h"
#include "sim/mounts.h"
#include "sim/tools/owntmp.h"
#include "sim/tools/tool.h"

extern char** environ;

namespace varnel::sim {
namespace {

// One list serves the blocking in BootComb, the signalfd in InitLoop, the reset in ExecCommand and
// the forwarding in ExecInComb. A signalfd gets only blocked signals, so the first two must agree.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void NoOp(int) {}

// Follows the shell: an exit with 3 gives 3, an end by SIGTERM (15) gives 143.
int StatusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Returns only at end of file, so it waits until every process holding the write end has closed
// it.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The loopback of a new network namespace starts out down. The socket is only a handle for the
// ioctls; the current flags are read first so that setting the two bits keeps the others.
core::Error BringUpLoopback() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return core::Error::New("socket: " + core::ErrnoText(errno));
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ::ioctl(s, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    rc = ::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  // Saved at once, since close may overwrite errno.
  int e = errno;
  ::close(s);
  if (rc != 0) return core::Error::New("bringing up lo: " + core::ErrnoText(e));
  return {};
}

// The child that runs a command inside the Comb: the Comb's environment, default signals.
[[noreturn]] void ExecCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // A signal mask survives exec. PID 1 blocks the stop signals, so a command started from it would
  // never receive them without this reset.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : kStopSignals) ::signal(sig, SIG_DFL);
  ::signal(SIGCHLD, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);  // a launcher may ignore it; a Comb's processes must not inherit that
  // envp points into the strings of env_store, so the store is filled completely before any
  // pointer is taken, and both must stay unchanged until the exec.
  static std::vector<std::string> env_store;
  env_store = env;
  static std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  environ = envp.data();  // execvp searches the PATH of the environment it runs with
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  int e = errno;
  // As under a shell, 127 means that the command was not found and 126 that it could not be run,
  // for example for lack of permission.
  std::string msg = argv[0] + (e == ENOENT ? std::string(": not found\n") : ": " + core::ErrnoText(e) + "\n");
  WriteAll(2, msg);
  ::_exit(e == ENOENT ? 127 : 126);
}

// PID 1 of the Comb: reaps orphans, and when told to stop (or its parent is gone, or the command
// it runs ended) asks every process to end and leaves after they did or the grace ran out; the
// kernel kills whatever is left when PID 1 exits.
[[noreturn]] void InitLoop(pid_t main_pid, std::chrono::milliseconds grace, int parent_fd) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  int exit_code = 0;
  bool main_running = main_pid > 0;
  bool stopping = false;
  auto deadline = std::chrono::steady_clock::time_point::max();

  // Only the first call counts, so a second stop signal does not extend the grace. From PID 1,
  // kill with -1 reaches the processes of this PID namespace but not the caller.
  auto begin_stop = [&] {
    if (stopping) return;
    stopping = true;
    ::kill(-1, SIGTERM);
    deadline = std::chrono::steady_clock::now() + grace;
  };
  auto reap = [&] {
    int status;
    pid_t w;
    // Several children ending close together may raise a single SIGCHLD, so this collects until
    // none is ready. The command's end is what sets the exit code; without a command it stays 0.
    while ((w = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (w == main_pid && main_running) {
        main_running = false;
        exit_code = StatusCode(status);
        begin_stop();
      }
    }
    return w < 0 && errno == ECHILD;  // nobody left
  };

  for (;;) {
    bool empty = reap();
    if (stopping && empty) ::_exit(exit_code);
    int timeout = -1;
    if (stopping) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) ::_exit(exit_code);
      // One wait lasts at most 100 ms, so a grace of 250 ms is spent as about 100, 100 and the
      // rest, with the children and the deadline checked in between. Before a stop the timeout is
      // -1 and only an event wakes the loop.
      timeout = static_cast<int>(std::min<long long>(left.count(), 100));
    }
    struct pollfd fds[2] = {{sfd, POLLIN, 0}, {parent_fd, POLLIN, 0}};
    int n = ::poll(fds, parent_fd >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) ::_exit(exit_code);
    // The launcher's death closes the write end and shows up here as POLLHUP. That state would
    // persist and make each later poll return at once, so the descriptor is closed and left out
    // from then on.
    if (parent_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ::close(parent_fd);
      parent_fd = -1;
      begin_stop();
    }
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo si;
      // One signal is taken per round: the descriptor is blocking, so a second read could hang.
      // Signals still pending make the next poll return immediately.
      while (::read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        int sig = static_cast<int>(si.ssi_signo);
        if (sig == SIGCHLD) break;  // reaped at the top of the loop
        if (main_running) {
          ::kill(main_pid, sig);  // the command decides, as under a shell
        } else {
          begin_stop();
        }
        break;
      }
    }
  }
}

}  // namespace

std::vector<std::string> CombEnvironment(char** base, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  // Inherited entries give way to the Comb's own two settings and to anything in extra. With
  // HOME=/root and PATH=/bin inherited and HOME=/h in extra, the result holds the Comb's PATH, its
  // state directory and HOME=/h.
  auto overridden = [&](const std::string& kv) {
    std::string key = kv.substr(0, kv.find('='));
    if (key == "PATH" || key == "VARNEL_SIM_STATE") return true;
    for (const auto& e : extra) {
      if (e.substr(0, e.find('=')) == key) return true;
    }
    return false;
  };
  for (char** e = base; e != nullptr && *e != nullptr; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  env.push_back("PATH=" + CombPath());
  env.push_back("VARNEL_SIM_STATE=" + std::string(kCombStateDir));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

core::Result<BootedComb> BootComb(const BootOptions& opts) {
  int status_pipe[2], parent_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0 || ::pipe2(parent_pipe, O_CLOEXEC) != 0) {
    return core::Error::New("pipe: " + core::ErrnoText(errno));
  }
  unsigned long flags = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWPID | CLONE_NEWIPC;
  // On the host's network the child stays in the launcher's network namespace, so loopback is left
  // alone there.
  if (opts.net != CombNet::kHost) flags |= CLONE_NEWNET;
  // A fork that lands in new namespaces: the child is PID 1 of its own PID namespace.
  long pid = ::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid < 0) {
    int e = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    ::close(parent_pipe[0]);
    ::close(parent_pipe[1]);
    std::string hint = e == EPERM ? " (the launcher needs root with CAP_SYS_ADMIN)" : "";
    return core::Error::WithErrno(e, "creating the Comb's namespaces: " + core::ErrnoText(e) + hint);
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::prctl(PR_SET_NAME, "init");  // what ps in the Comb calls its PID 1
    const int status_fd = status_pipe[1], parent_fd = parent_pipe[0];
    // Nothing of the launcher's (other Combs' pipes above all) may live on in this Comb.
    for (int fd = 3; fd < 1024; ++fd) {
      // This also closes the child's copy of the parent pipe's write end. If the init kept it, the
      // pipe would never report the launcher's death.
      if (fd != status_fd && fd != parent_fd) ::close(fd);
    }
    struct sigaction sa {};
    sa.sa_handler = NoOp;
    for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);  // PID 1 drops signals it has no handler for
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    for (int sig : kStopSignals) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);

    // The first failure skips the remaining steps, and its text goes to the launcher in place of
    // "ok".
    core::Error err;
    if (::sethostname(opts.comb.name.data(), opts.comb.name.size()) != 0) {
      err = core::Error::New("setting the host name: " + core::ErrnoText(errno));
    }
    if (!err) err = SetupCombMounts(opts.comb, opts.tool_binary);
    if (!err && opts.net == CombNet::kIsolated) err = BringUpLoopback();
    if (err) {
      WriteAll(status_fd, err.message());
      ::_exit(1);
    }
    pid_t main_pid = 0;
    if (!opts.command.empty()) {
      main_pid = ::fork();
      // The command inherits the status pipe too, but its copy closes on exec. The launcher reads
      // to end of file, so BootComb returns only after the command was executed or failed to be.
      if (main_pid == 0) ExecCommand(opts.command, CombEnvironment(environ, opts.env));
    }
    WriteAll(status_fd, "ok");
    ::close(status_fd);
    InitLoop(main_pid, opts.grace, parent_fd);
  }
  ::close(status_pipe[1]);
  ::close(parent_pipe[0]);
  // The launcher has closed its own write end by now; otherwise this read would wait for itself.
  // An empty status means that the init died before it could report.
  std::string status = ReadAll(status_pipe[0]);
  ::close(status_pipe[0]);
  if (status != "ok") {
    ::close(parent_pipe[1]);
    // The failed init is waited for here so that it does not remain as a zombie.
    int st;
    ::waitpid(static_cast<pid_t>(pid), &st, 0);
    return core::Error::New(status.empty() ? "the Comb's init ended during setup" : status);
  }
  // parent_pipe[1] stays open for as long as this process lives: its closing tells the init that
  // its parent is gone.
  return BootedComb{static_cast<pid_t>(pid)};
}

// All namespace files are opened before the first one is joined, while /proc still shows init_pid
// under the caller's numbering. After a failed setns the remaining descriptors are still closed,
// but the process stays in the namespaces it has already joined.
core::Error EnterComb(pid_t init_pid, bool pid_too) {
  std::vector<std::pair<int, std::string>> fds;
  std::vector<const char*> kinds = {"ipc", "uts", "net"};
  if (pid_too) kinds.push_back("pid");
  kinds.push_back("mnt");  // last: after it, /proc is the Comb's
  for (const char* kind : kinds) {
    std::string path = "/proc/" + std::to_string(init_pid) + "/ns/" + kind;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      for (auto& f : fds) ::close(f.first);
      return core::PathError("open", path, e);
    }
    fds.emplace_back(fd, kind);
  }
  core::Error err;
  for (auto& [fd, kind] : fds) {
    if (!err && ::setns(fd, 0) != 0) err = core::Error::WithErrno(errno, "entering the Comb's " + kind + " namespace: " + core::ErrnoText(errno));
    ::close(fd);
  }
  return err;
}

namespace {
// Read inside a signal handler, hence the type. Zero means that there is no child yet, and the
// test for a positive value matters because kill with 0 would signal the caller's whole process
// group.
volatile sig_atomic_t g_exec_child = 0;
void Forward(int sig) {
  if (g_exec_child > 0) ::kill(g_exec_child, sig);
}
}  // namespace

// The caller itself remains in the Comb's other namespaces afterwards. The child leaves through
// _exit, so fn has to flush any stdio output of its own, and only the low 8 bits of its result
// come back: 256 would read as 0.
core::Result<int> RunInComb(pid_t init_pid, const std::function<int()>& fn) {
  if (auto err = EnterComb(init_pid, true); err) return err;
  pid_t child = ::fork();
  if (child < 0) return core::Error::New("fork: " + core::ErrnoText(errno));
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::_exit(fn());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return core::Error::New("waitpid: " + core::ErrnoText(errno));
  }
  return StatusCode(status);
}

core::Result<int> ExecInComb(const ExecOptions& opts) {
  if (opts.argv.empty()) return core::Error::New("no command to run");
  char cwd[PATH_MAX];
  // Taken before entering, because joining a mount namespace moves the working directory to its
  // root. The same path is then tried inside the Comb, with "/" when it does not exist there.
  std::string dir = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
  std::vector<std::string> env = CombEnvironment(environ, opts.env);
  if (auto err = EnterComb(opts.init_pid, true); err) return err;
  if (::chdir(dir.c_str()) != 0 && ::chdir("/") != 0) return core::Error::New("chdir: " + core::ErrnoText(errno));

  struct sigaction sa {};
  sa.sa_handler = Forward;
  // Installed without SA_RESTART, so a forwarded signal can interrupt the waitpid below, which
  // then simply waits again. The child drops these handlers in ExecCommand.
  for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
  pid_t child = ::fork();
  if (child < 0) return core::Error::New("fork: " + core::ErrnoText(errno));
  if (child == 0) {
    // A detached command gets its own session, away from the caller's terminal, and must outlive
    // this process; an attached one is killed if this process dies.
    if (opts.detach) {
      ::setsid();
    } else {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    }
    if (opts.own_tmp) {
      if (auto err = UseOwnTmp(std::string(kCombStateDir)); err) {
        WriteAll(2, "varnel-sim: " + err.message() + "\n");
        ::_exit(126);
      }
    }
    ExecCommand(opts.argv, env);
  }
  // A detached command is the Comb's own from here on: its init inherits it when we leave.
  if (opts.detach) return 0;
  g_exec_child = child;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return core::Error::New("waitpid: " + core::ErrnoText(errno));
  }
  return StatusCode(status);
}

}  // namespace varnel::sim
