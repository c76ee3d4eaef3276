#include "sim/labnet.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "internal/core/text.h"
#include "sim/layout.h"

namespace varnel::sim {
namespace {

std::string PortName(int index) { return "vc" + std::to_string(index); }

// The Comb's end of its link has the name the simulated ifconfig gives the Comb's NIC, so that a
// program listing interfaces itself (getifaddrs) sees the em0 the tools report.
const std::string kCombLink = "em0";

// The host's program of iproute2 ("ip", "tc"), empty when it is not installed.
std::string IprouteTool(const std::string& name) {
  std::string p = FindOnPath(name);
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (p.empty() && ::access((dir + name).c_str(), X_OK) == 0) p = dir + name;
  }
  return p;
}

// Runs `TOOL -batch -` (ip or tc) with the commands inside the network namespace of ns_pid, after
// writing the sysctls there (/proc/sys/net is the namespace of whoever opens it).
core::Error RunBatch(const std::string& tool, pid_t ns_pid, const std::string& batch,
                     const std::vector<std::pair<std::string, std::string>>& sysctls = {}) {
  const std::string ip = IprouteTool(tool);
  if (ip.empty()) return core::Error::New("the lab network needs " + tool + "(8) from iproute2, which is not installed");
  int in[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return core::Error::New("pipe: " + core::ErrnoText(errno));
  pid_t child = ::fork();
  if (child < 0) return core::Error::New("fork: " + core::ErrnoText(errno));
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string ns = "/proc/" + std::to_string(ns_pid) + "/ns/net";
    int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::string msg = "entering " + ns + ": " + core::ErrnoText(errno);
      (void)!::write(err[1], msg.data(), msg.size());
      ::_exit(1);
    }
    for (const auto& [key, value] : sysctls) {
      std::string path = "/proc/sys/net/" + key;
      int s = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (s < 0 || ::write(s, value.data(), value.size()) < 0) {
        std::string msg = "writing " + path + ": " + core::ErrnoText(errno);
        (void)!::write(err[1], msg.data(), msg.size());
        ::_exit(1);
      }
      ::close(s);
    }
    ::dup2(in[0], 0);
    ::dup2(err[1], 1);
    ::dup2(err[1], 2);
    const char* argv[] = {ip.c_str(), "-batch", "-", nullptr};
    ::execv(ip.c_str(), const_cast<char**>(argv));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(err[1]);
  (void)!::write(in[1], batch.data(), batch.size());
  ::close(in[1]);
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return core::Error::New(tool + ": " + std::string(core::TrimSpace(out)));
  }
  return {};
}

core::Error RunIp(pid_t ns_pid, const std::string& batch,
                  const std::vector<std::pair<std::string, std::string>>& sysctls = {}) {
  return RunBatch("ip", ns_pid, batch, sysctls);
}

}  // namespace

core::Result<pid_t> CreateLabNetwork() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return core::Error::New("pipe: " + core::ErrnoText(errno));
  long pid = ::syscall(SYS_clone, CLONE_NEWNET | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid < 0) return core::Error::WithErrno(errno, "creating the lab's network namespace: " + core::ErrnoText(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != ready[1]) ::close(fd);
    }
    (void)!::write(ready[1], "k", 1);
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
  auto holder = static_cast<pid_t>(pid);
  if (auto err = RunIp(holder, "link set lo up\nlink add br0 type bridge\nlink set br0 up\n"); err) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    return core::Wrap("setting up the lab bridge", err);
  }
  return holder;
}

core::Error LinkComb(pid_t holder, int index, pid_t init_pid, const std::string& address) {
  const std::string port = PortName(index);
  std::string lab = "link add " + port + " type veth peer name " + kCombLink + " netns " + std::to_string(init_pid) + "\n" +
                    "link set " + port + " master br0\n" + "link set " + port + " up\n";
  if (auto err = RunIp(holder, lab); err) return core::Wrap("linking " + address + " to the lab bridge", err);
  std::string comb =
      "link set lo up\n"
      "addr del 127.0.0.1/8 dev lo\n"
      "addr add 127.0.0.1/32 dev lo\n"
      "addr add " + address + "/24 dev " + kCombLink + "\n"
      "link set " + kCombLink + " up\n";
  const std::string conf = "ipv4/conf/" + kCombLink + "/";
  std::vector<std::pair<std::string, std::string>> sysctls = {
      {"ipv4/conf/all/route_localnet", "1"},       {conf + "route_localnet", "1"},
      {"ipv4/conf/all/rp_filter", "0"},            {conf + "rp_filter", "0"},
      {conf + "ignore_routes_with_linkdown", "1"}, {"ipv6/conf/" + kCombLink + "/disable_ipv6", "1"},
  };
  if (auto err = RunIp(init_pid, comb, sysctls); err) {
    return core::Wrap("configuring " + kCombLink + " of " + address, err);
  }
  return {};
}

core::Error SetCombLink(pid_t holder, int index, bool up) {
  return RunIp(holder, "link set " + PortName(index) + (up ? " up\n" : " down\n"));
}

// A root queue that holds no packet drops everything the device sends, and nothing it receives:
// the bridge port's queue carries what goes to the Comb, the Comb's em0 queue what comes from it.
core::Error DropOneWay(pid_t holder, int index, pid_t init_pid, bool to_comb) {
  if (to_comb) return RunBatch("tc", holder, "qdisc replace dev " + PortName(index) + " root pfifo limit 0\n");
  return RunBatch("tc", init_pid, "qdisc replace dev " + kCombLink + " root pfifo limit 0\n");
}

core::Error ClearOneWay(pid_t holder, int index, pid_t init_pid) {
  // A link that was never cut one way has no root queue to delete, which tc refuses; an ordinary
  // queue put in first makes the deletion (back to the veth's own none) the same either way.
  auto clear = [](pid_t ns, const std::string& dev) -> core::Error {
    if (auto err = RunBatch("tc", ns, "qdisc replace dev " + dev + " root pfifo limit 1000\n"); err) return err;
    return RunBatch("tc", ns, "qdisc del dev " + dev + " root\n");
  };
  if (auto err = clear(holder, PortName(index)); err) return err;
  return init_pid > 0 ? clear(init_pid, kCombLink) : core::Error();  // a Comb that is down has no link
}

}  // namespace varnel::sim
