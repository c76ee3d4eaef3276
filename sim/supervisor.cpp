/*
 * Boots a list of Combs, announces them, and then waits until it is told to stop. Signals are
 * blocked first and read through a signalfd, so one poll loop handles stop requests, ended
 * children and, if asked, the end of stdin. The list of running Combs and the network holder's PID
 * are the shared state, and a PID of 0 means there is nothing left to stop. A failed start and a
 * normal stop both go through StopAll.
 */
#include "sim/supervisor.h"

#include <cerrno>
#include <csignal>
#include <iostream>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "sim/labnet.h"

namespace varnel::sim {
namespace {

struct Running {
  CombSpec comb;
  // Set to 0 once reaped, since the kernel may give the number to another process.
  pid_t init = 0;
};

// SIGTERM goes to every init before any wait, so the grace periods overlap. The deadline is shared
// too: with a grace of 10 s, three Combs get 15 s together, not 45 s.
void StopAll(std::vector<Running>& combs, pid_t holder, std::chrono::milliseconds grace) {
  for (auto& c : combs) {
    if (c.init > 0) ::kill(c.init, SIGTERM);
  }
  // Each init gives its processes the grace period; a little more here before the hard way.
  auto deadline = std::chrono::steady_clock::now() + grace + std::chrono::seconds(5);
  for (auto& c : combs) {
    while (c.init > 0) {
      pid_t w = ::waitpid(c.init, nullptr, WNOHANG);
      // ECHILD means the init was already reaped, which counts as ended.
      if (w == c.init || (w < 0 && errno == ECHILD)) {
        c.init = 0;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(c.init, SIGKILL);
        ::waitpid(c.init, nullptr, 0);
        c.init = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::unlink(CombLayout{c.comb.state_dir}.InitPid().c_str());
  }
  // Killed last, after the Combs linked through it are gone.
  if (holder > 0) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
}

// The number at the end of a line is the one LinkComb gets for that Comb: the second in the list
// has 2.
std::string CombsFile(const std::vector<CombSpec>& combs) {
  std::string out;
  for (size_t i = 0; i < combs.size(); ++i) {
    out += combs[i].name + " " + combs[i].address + " " + std::to_string(i + 1) + "\n";
  }
  return out;
}

}  // namespace

int Supervise(const SupervisorOptions& opts) {
  ::signal(SIGPIPE, SIG_IGN);  // whoever read "ready" may be gone
  // Blocked before the first child exists, so a Comb that dies or a SIGTERM that arrives during
  // startup stays pending until the loop reads it.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  int sfd = ::signalfd(-1, &set, SFD_CLOEXEC);

  const bool lab = !opts.lab_dir.empty();
  const std::string self_pid = lab ? opts.lab_dir + "/lab.pid" : CombLayout{opts.combs[0].state_dir}.SupervisorPid();
  const std::string ready = lab ? opts.lab_dir + "/ready" : "";
  std::vector<Running> running;
  pid_t holder = 0;
  auto fail = [&](const core::Error& err) {
    std::cerr << "varnel-sim: " << err.message() << std::endl;
    StopAll(running, holder, opts.grace);
    return 1;
  };

  if (lab) {
    if (auto err = core::WriteFileAtomic(opts.lab_dir + "/combs", CombsFile(opts.combs), 0644); err) return fail(err);
  }
  if (opts.net == CombNet::kLab) {
    auto h = CreateLabNetwork();
    if (!h.ok()) return fail(h.error());
    holder = *h;
    if (auto err = WritePidRecord(opts.lab_dir + "/netns.pid", holder); err) return fail(err);
  }
  for (size_t i = 0; i < opts.combs.size(); ++i) {
    const CombSpec& c = opts.combs[i];
    if (auto err = PrepareState(c, opts.combs, opts.tool_binary); err) return fail(core::Wrap("preparing " + c.name, err));
    BootOptions boot{c, opts.net, opts.tool_binary, opts.grace, {}, {}};
    auto booted = BootComb(boot);
    if (!booted.ok()) return fail(core::Wrap("booting " + c.name, booted.error()));
    // Listed before it is linked and its PID written, so that a failure in either step stops this
    // Comb too.
    running.push_back({c, booted->init_pid});
    if (opts.net == CombNet::kLab) {
      if (auto err = LinkComb(holder, static_cast<int>(i + 1), booted->init_pid, c.address); err) return fail(err);
    }
    if (auto err = WritePidRecord(CombLayout{c.state_dir}.InitPid(), booted->init_pid); err) return fail(err);
  }
  if (auto err = WritePidRecord(self_pid, ::getpid()); err) return fail(err);
  if (lab) {
    if (auto err = core::WriteFileAtomic(ready, "", 0644); err) return fail(err);
  }
  for (const auto& r : running) {
    std::cout << "comb " << r.comb.name << " " << r.comb.address << " " << r.comb.state_dir << " " << r.init << "\n";
  }
  std::cout << "ready" << std::endl;

  bool stop = false;
  while (!stop) {
    struct pollfd fds[2] = {{sfd, POLLIN, 0}, {0, POLLIN, 0}};
    // With a count of 1 stdin isn't polled.
    int n = ::poll(fds, opts.watch_stdin ? 2 : 1, -1);
    if (n < 0 && errno != EINTR) break;
    if (opts.watch_stdin && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[256];
      ssize_t r = ::read(0, buf, sizeof buf);
      // Input itself is discarded; only end of file or a read error stops the loop.
      if (r <= 0) stop = true;
    }
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo si;
      if (::read(sfd, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) continue;
      if (si.ssi_signo != SIGCHLD) {
        stop = true;
        continue;
      }
      int status;
      pid_t w;
      // Pending SIGCHLDs merge into one, so a single read may stand for several ended children.
      while ((w = ::waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto& r : running) {
          if (r.init == w) {
            std::cerr << "varnel-sim: Comb " << r.comb.name << " ended on its own" << std::endl;
            ::unlink(CombLayout{r.comb.state_dir}.InitPid().c_str());
            r.init = 0;
          }
        }
        if (w == holder) {
          std::cerr << "varnel-sim: the lab network ended on its own" << std::endl;
          holder = 0;
        }
      }
    }
  }
  // Withdrawn before the Combs go down, so that "ready" doesn't outlast them.
  if (lab) ::unlink(ready.c_str());
  StopAll(running, holder, opts.grace);
  if (lab) ::unlink((opts.lab_dir + "/netns.pid").c_str());
  ::unlink(self_pid.c_str());
  return 0;
}

}  // namespace varnel::sim
