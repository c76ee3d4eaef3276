/*
 * Joins two pseudo-terminals into a null-modem pair and keeps them joined after the calling tool
 * has gone. EnsureNmdm does its work under a lock: it reuses a live pair if the pid record proves
 * one, otherwise it opens two terminals, links the device paths to them and forks a detached
 * process that runs Relay. That record, one file per unit, is what later calls use to find the
 * relay.
 */
#include "sim/tools/nmdm.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/statefile.h"

namespace varnel::sim {
namespace {

// Plain data without a destructor: whoever holds the master descriptor must close it.
struct Pty {
  int master = -1;
  std::string slave;
};

core::Result<Pty> OpenPty() {
  // O_NOCTTY keeps the terminal from becoming the caller's controlling terminal, and O_CLOEXEC
  // keeps the master out of programs it executes.
  int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return core::Error::New("posix_openpt: " + core::ErrnoText(errno));
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(m);
    return core::Error::New("unlockpt: " + core::ErrnoText(e));
  }
  char name[PATH_MAX];
  if (::ptsname_r(m, name, sizeof name) != 0) {
    int e = errno;
    ::close(m);
    return core::Error::New("ptsname: " + core::ErrnoText(e));
  }
  return Pty{m, name};
}

// Copies both ways until poll fails, or a read hits end of file or an error other than EINTR,
// EAGAIN or EIO.
void Relay(int a, int b) {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int k = 0; k < 2; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && errno == EIO) {
        ::usleep(20000);  // no slave open on that side at the moment
        continue;
      }
      if (n <= 0) return;
      int to = k == 0 ? b : a;
      // A write may take only part of the chunk, so the rest is retried from off. If a write
      // fails, the remainder is dropped and relaying goes on.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += w;
      }
    }
  }
}

std::string Device(const ToolEnv& env, int unit, char side) {
  return env.At("/dev/nmdm" + std::to_string(unit) + side);
}

}  // namespace

std::vector<int> NmdmUnitsIn(const std::string& text) {
  std::vector<int> out;
  for (size_t at = text.find("/dev/nmdm"); at != std::string::npos; at = text.find("/dev/nmdm", at + 1)) {
    size_t k = at + 9, start = k;
    while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
    // Needs at least one digit and then A or B: "/dev/nmdm12B" gives 12, "/dev/nmdmA" is skipped.
    // Repeats are kept, so a text naming both sides of unit 0 gives 0 twice.
    if (k == start || k >= text.size() || (text[k] != 'A' && text[k] != 'B')) continue;
    out.push_back(std::atoi(text.substr(start, k - start).c_str()));
  }
  return out;
}

core::Error EnsureNmdm(const ToolEnv& env, int unit) {
  const std::string dir = env.state_dir + "/nmdm";
  if (auto err = core::MakeDirs(dir, 0755); err) return err;
  auto lock = FileLock::Acquire(dir + "/lock");
  if (!lock.ok()) return lock.error();
  const std::string pidfile = dir + "/" + std::to_string(unit) + ".pid";
  auto rec = ReadFileOrEmpty(pidfile);
  if (rec.ok()) {
    auto f = core::Fields(*rec);
    struct stat st;
    // A pid alone could have been reused by another process, so the start time must match as well.
    // The stat follows the link, so a dangling A side also leads to a new pair.
    if (f.size() == 2 && ProcessStartTime(env.proc_dir, std::atoi(f[0].c_str())) == std::strtoull(f[1].c_str(), nullptr, 10) &&
        ::stat(Device(env, unit, 'A').c_str(), &st) == 0) {
      return {};
    }
  }
  auto a = OpenPty();
  if (!a.ok()) return a.error();
  auto b = OpenPty();
  if (!b.ok()) {
    ::close(a->master);
    return b.error();
  }
  if (auto err = core::MakeDirs(env.At("/dev"), 0755); err) return err;
  for (auto [side, pty] : {std::pair{'A', &*a}, {'B', &*b}}) {
    std::string dev = Device(env, unit, side);
    ::unlink(dev.c_str());
    if (::symlink(pty->slave.c_str(), dev.c_str()) != 0) return core::PathError("symlink", dev, errno);
  }
  // Forks twice: the middle process starts a new session, records the relay's pid and start time,
  // and exits. The relay is thus no child the caller must reap, nor a session leader that could
  // gain a controlling terminal.
  pid_t child = ::fork();
  if (child < 0) return core::Error::New("fork: " + core::ErrnoText(errno));
  if (child == 0) {
    ::setsid();
    pid_t relay = ::fork();
    if (relay < 0) ::_exit(1);
    if (relay > 0) {
      std::string rec = std::to_string(relay) + " " + std::to_string(ProcessStartTime(env.proc_dir, relay)) + "\n";
      ::_exit(core::WriteFileAtomic(pidfile, rec, 0644, {.temp_pattern = "", .sync = false}) ? 1 : 0);
    }
    // Named for what it is, not for the tool that started it (a "daemon" here would pass for a
    // VM's supervisor).
    ::prctl(PR_SET_NAME, "nmdm-relay");
    // The relay keeps a slave of each side open, so a side nobody has open still takes data,
    // and starts both sides raw, as nmdm(4) is.
    int sa = ::open(a->slave.c_str(), O_RDWR | O_NOCTTY);
    int sb = ::open(b->slave.c_str(), O_RDWR | O_NOCTTY);
    for (int s : {sa, sb}) {
      struct termios t;
      if (s >= 0 && ::tcgetattr(s, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(s, TCSANOW, &t);
      }
    }
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    // Inherited descriptors would otherwise stay open as long as the relay lives; a reader of an
    // inherited pipe, for example, would never see end of file.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != a->master && fd != b->master && fd != sa && fd != sb) ::close(fd);
    }
    ::signal(SIGPIPE, SIG_IGN);
    Relay(a->master, b->master);
    ::_exit(0);
  }
  // Waits for the middle process only, so the pid record is written before this returns and its
  // exit status reports a failed fork or write. The relay has its own copies of the masters, so
  // closing them here does not disturb it.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(a->master);
  ::close(b->master);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return core::Error::New("starting the nmdm relay failed");
  return {};
}

}  // namespace varnel::sim
