// jexec(8): `jexec [-l] [-u user] [-U user] JAIL command ...` runs the command as a process of the
// jail: with VARNEL_SIM_JAIL set, so the simulated ifconfig, route, netstat and dhclient see the
// jail's own network stack and ps its own processes, in the jail's root directory. "jexec: jail
// "N" not found" when there is no such jail. Waits for the command and exits with its status.
#include <cerrno>
#include <csignal>
#include <ostream>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/core/text.h"
#include "sim/tools/host.h"
#include "sim/tools/tool.h"

extern char** environ;

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage = "usage: jexec [-l] [-u username | -U username] jail [command ...]\n";

volatile sig_atomic_t g_child = 0;
void Forward(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

}  // namespace

int RunJexec(Invocation& inv) {
  const auto& a = inv.args;
  size_t k = 0;
  for (; k < a.size() && a[k].size() > 1 && a[k][0] == '-'; ++k) {
    if (a[k] == "-u" || a[k] == "-U") {
      ++k;
      continue;
    }
    if (a[k] == "-l") continue;
    if (a[k] == "--") {
      ++k;
      break;
    }
    inv.err << "jexec: illegal option -- " << a[k].substr(1, 1) << "\n" << kUsage;
    return 1;
  }
  if (k >= a.size()) {
    inv.err << kUsage;
    return 1;
  }
  const std::string which = a[k++];
  std::vector<std::string> cmd(a.begin() + static_cast<long>(k), a.end());
  if (cmd.empty()) cmd = {"/bin/sh"};
  Jail jail;
  bool found = false;
  if (int code = WithHost(inv, [&](HostState& host) {
        if (const Jail* j = host.FindJail(which)) {
          jail = *j;
          found = true;
        }
        return 0;
      }, false);
      code != 0) {
    return code;
  }
  if (!found) {
    inv.err << "jexec: jail \"" << which << "\" not found\n";
    return 1;
  }
  inv.out.flush();
  inv.err.flush();
  pid_t child = ::fork();
  if (child < 0) {
    inv.err << "jexec: fork: " << core::ErrnoText(errno) << "\n";
    return 1;
  }
  if (child == 0) {
    std::vector<std::string> envs;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string kv = *e;
      if (core::StartsWith(kv, "VARNEL_SIM_JAIL=") || core::StartsWith(kv, "PATH=") ||
          core::StartsWith(kv, "VARNEL_SIM_STATE=")) {
        continue;
      }
      envs.push_back(kv);
    }
    envs.push_back("VARNEL_SIM_JAIL=" + jail.name);
    envs.push_back("VARNEL_SIM_STATE=" + inv.env.state_dir);
    envs.push_back("PATH=" + inv.env.Path());
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    environ = envp.data();
    if (::chdir(inv.env.At(jail.path).c_str()) != 0 && ::chdir("/") != 0) ::_exit(1);
    std::vector<char*> argv;
    for (const auto& c : cmd) argv.push_back(const_cast<char*>(c.c_str()));
    argv.push_back(nullptr);
    // A jail's ps is the simulated one, which shows the jail's processes only.
    std::string base = cmd[0].substr(cmd[0].rfind('/') + 1);
    if (FindJailTool(base) != nullptr) {
      std::string self = "/proc/self/exe";
      argv[0] = base.data();
      ::execv(self.c_str(), argv.data());
    }
    ::execvp(argv[0], argv.data());
    std::string msg = "jexec: execvp: " + cmd[0] + ": " + core::ErrnoText(errno) + "\n";
    (void)!::write(2, msg.data(), msg.size());
    ::_exit(1);
  }
  g_child = child;
  struct sigaction sa {};
  sa.sa_handler = Forward;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace varnel::sim
