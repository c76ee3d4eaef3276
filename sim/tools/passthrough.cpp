// The programs that are the same on FreeBSD and Debian (dnsmasq, tar, qemu-img, truncate, xz,
// gzip, bzip2, zstd) run for real, but through the tool program, so their calls are logged and
// fault rules answer for them like for any simulated tool. The real program is the Comb's link
// in the simulator directory's "real/" (made from the launcher's PATH), or, outside a Comb, the
// first one on PATH that is not a tool link.
#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/core/text.h"
#include "sim/tools/hooks.h"
#include "sim/tools/tool.h"

extern char** environ;

namespace varnel::sim {
namespace {

std::string RealProgram(const ToolEnv& env, const std::string& name) {
  std::string link = env.state_dir + "/real/" + name;
  if (::access(link.c_str(), X_OK) == 0) return link;
  for (const auto& dir : core::Split(env.Path(), ":")) {
    if (dir.empty() || dir == env.state_dir + "/bin") continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs the real program and returns its status, or -1 with the reason when it cannot be started.
// A tool program passes its own standard descriptors on; a caller that collects the output in
// streams (the unit tests) gets it through pipes.
int Run(Invocation& inv, const std::string& program, const std::vector<std::string>& argv, std::string* why) {
  const bool own = inv.out.rdbuf() == std::cout.rdbuf() && inv.err.rdbuf() == std::cerr.rdbuf();
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (!own && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)) {
    *why = core::ErrnoText(errno);
    return -1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    *why = core::ErrnoText(errno);
    return -1;
  }
  if (pid == 0) {
    if (!own) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execve(program.c_str(), args.data(), environ);
    ::_exit(127);
  }
  if (!own) {
    ::close(out[1]);
    ::close(err[1]);
    for (auto [fd, to] : {std::pair<int, std::ostream*>{out[0], &inv.out}, {err[0], &inv.err}}) {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) to->write(buf, n);
      ::close(fd);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int RunPassThrough(Invocation& inv) {
  std::string program = RealProgram(inv.env, inv.name);
  if (program.empty()) {
    inv.err << inv.name << ": command not found\n";
    return 127;
  }
  inv.out.flush();
  inv.err.flush();
  std::vector<std::string> argv{inv.name};
  argv.insert(argv.end(), inv.args.begin(), inv.args.end());
  std::string why;
  int code = Run(inv, program, argv, &why);
  if (code < 0) {
    inv.err << inv.name << ": " << why << "\n";
    return 126;
  }
  return code;
}

std::optional<std::string> DnsmasqServiceStart(Invocation& inv) {
  std::string program = RealProgram(inv.env, "dnsmasq");
  if (program.empty()) return std::string("/usr/local/etc/rc.d/dnsmasq: WARNING: cannot run /usr/local/sbin/dnsmasq");
  const std::string conf = inv.env.At("/usr/local/etc/dnsmasq.conf");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::string("dnsmasq: pipe: ") + core::ErrnoText(errno);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    const char* argv[] = {"dnsmasq", "--test", "-C", conf.c_str(), nullptr};
    ::execve(program.c_str(), const_cast<char**>(argv), environ);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return std::string(core::TrimSpace(text));
}

}  // namespace varnel::sim
