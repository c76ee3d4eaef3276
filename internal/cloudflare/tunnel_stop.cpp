/*
 * Works out from the pid file whether the connector runs, and ends it if it does. processAlive
 * reads the file and probes its lock, then parses the number, sends signal 0 and last asks ps for
 * the name. StopIfRunning passes a nonzero result to stop and then deletes the config. Nothing is
 * remembered between calls, so a decision rests on what the run directory and the system show at
 * that moment.
 */
#include "internal/cloudflare/tunnel_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/core/text.h"
#include "internal/core/toolrun.h"

namespace varnel::cloudflare {

namespace {

// Whether another open file holds a lock on fd's file: a writer that still supervises its child.
bool LockedByWriter(int fd) {
  // A shared request clashes with an exclusive lock but not with another reader's shared one, and
  // LOCK_NB makes a clash return at once instead of waiting.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    (void)::flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

int ParsePid(std::string_view text) {
  text = core::TrimSpace(text);
  int pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Trailing text such as "12x" is refused. Numbers below 2 are too, because kill gives 0 and
  // negative values a process-group meaning, and 1 is init.
  if (ec != std::errc() || end != text.data() + text.size() || pid < 2) return 0;
  return pid;
}

}  // namespace

core::Result<int> processAlive(core::Runner& runner, const core::Context& ctx, const std::string& runDir) {
  const std::string path = runDir + "/" + kPidFileName;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    return core::PathError("open", path, errno);
  }
  std::string text(64, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  if (n < 0) {
    core::Error err = core::PathError("read", path, errno);
    ::close(fd);
    return err;
  }
  text.resize(static_cast<size_t>(n));
  const bool locked = LockedByWriter(fd);
  ::close(fd);

  const int pid = ParsePid(text);
  if (pid == 0 || !locked) return 0;
  // EPERM still proves that the process exists; it merely belongs to another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return 0;
  core::Result<std::string> comm = core::RunTool(runner, ctx, "ps", {"-o", "comm=", "-p", std::to_string(pid)});
  if (!comm) return 0;  // gone between the checks
  std::string name(core::TrimSpace(*comm));
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  return name == kConnectorName ? pid : 0;
}

void stop(core::Runner& runner, const core::Context& ctx, const std::string& runDir, int pid) {
  (void)core::RunTool(runner, ctx, "kill", {std::to_string(pid)});  // a process already gone is fine
  (void)::unlink((runDir + "/" + kPidFileName).c_str());
}

core::Error StopIfRunning(core::Runner& runner, const core::Context& ctx, const std::string& runDir) {
  core::Result<int> pid = processAlive(runner, ctx, runDir);
  if (!pid) return pid.error();
  if (*pid != 0) stop(runner, ctx, runDir, *pid);
  (void)::unlink((runDir + "/" + kConfigFileName).c_str());
  return {};
}

}  // namespace varnel::cloudflare
