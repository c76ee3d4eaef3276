// dhclient(8) on an interface of the caller's stack (inside a jail, through jexec): it asks the
// bridge that the interface's epair peer sits in, and when that bridge has an address, takes the
// first free address of its network above .100 with a default route through the bridge, as a
// DHCP server on it would give. Then, found or not, it stays in the background as FreeBSD's does,
// under the title "dhclient: IF [priv]", until it is signalled or its jail goes. A second
// dhclient on the same interface refuses: "dhclient already running, pid: N."
#include <csignal>
#include <fcntl.h>
#include <ostream>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/getopt.h"
#include "sim/tools/host.h"
#include "sim/tools/jailproc.h"
#include "sim/tools/netmodel.h"
#include "sim/tools/statefile.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage =
    "usage: dhclient [-bdqu] [-c conffile] [-l leasefile] [-p pidfile] interface\n";

// The address a DHCP server on the interface's bridge would hand out, and its gateway.
std::optional<std::pair<InetAddr, std::string>> Lease(HostState& host, const Iface& i) {
  if (i.kind != "epair" || i.peer.empty()) return std::nullopt;
  for (const auto& b : host.ifaces) {
    if (b.kind != "bridge" || b.stack != "" || b.inet.empty()) continue;
    if (std::find(b.members.begin(), b.members.end(), i.peer) == b.members.end()) continue;
    uint32_t gw = *ParseIPv4(b.inet[0].ip), mask = PrefixMask(b.inet[0].prefix);
    for (uint32_t host_part = 100; host_part < (~mask); ++host_part) {
      std::string cand = FormatIPv4((gw & mask) | host_part);
      bool used = false;
      for (const auto& x : host.ifaces) {
        for (const auto& a : x.inet) used = used || a.ip == cand;
      }
      if (!used) return std::pair{InetAddr{cand, b.inet[0].prefix}, b.inet[0].ip};
    }
  }
  return std::nullopt;
}

std::string PidPath(const ToolEnv& env, const std::string& stack, const std::string& iface) {
  return env.state_dir + "/dhclient/" + (stack.empty() ? "host" : stack) + "." + iface + ".pid";
}

}  // namespace

int RunDhclient(Invocation& inv) {
  Options o;
  if (!ParseOptions(inv.args, "bdqunc:l:p:", &o) || o.operands.size() != 1) {
    if (o.bad != 0) inv.err << "dhclient: illegal option -- " << o.bad << "\n";
    inv.err << kUsage;
    return 1;
  }
  const std::string iface = o.operands[0];
  std::string stack, pidfile;
  std::optional<std::pair<InetAddr, std::string>> lease;
  int code = WithHost(inv, [&](HostState& host) {
    auto s = ToolStack(host, inv.env);
    if (!s) {
      inv.err << "dhclient: jail \"" << inv.env.jail << "\" not found\n";
      return 1;
    }
    stack = *s;
    Iface* i = ValidIfaceName(iface) ? host.FindIface(iface, stack) : nullptr;
    if (i == nullptr) {
      inv.err << "dhclient: no such interface " << iface << "\n";
      return 1;
    }
    pidfile = PidPath(inv.env, stack, iface);
    auto text = ReadFileOrEmpty(pidfile);
    auto rec = core::Fields(text.ok() ? *text : "");
    if (rec.size() == 2 && std::to_string(ProcessStartTime(inv.env.proc_dir, std::atoi(rec[0].c_str()))) == rec[1]) {
      inv.err << "dhclient already running, pid: " << rec[0] << ".\n";
      return 1;
    }
    i->up = true;
    lease = Lease(host, *i);
    if (lease) {
      i->inet = {lease->first};
      std::erase_if(host.routes, [&](const DefaultRoute& r) { return r.stack == stack; });
      host.routes.push_back({stack, lease->second});
    }
    return 0;
  });
  if (code != 0) return code;
  if (lease) {
    inv.err << "DHCPREQUEST on " << iface << " to 255.255.255.255 port 67\n"
            << "DHCPACK from " << lease->second << "\n"
            << "bound to " << lease->first.ip << " -- renewal in 43200 seconds.\n";
  } else {
    inv.err << "DHCPDISCOVER on " << iface << " to 255.255.255.255 port 67 interval 7\n"
            << "No DHCPOFFERS received.\nNo working leases in persistent database - sleeping.\n";
  }
  inv.err.flush();
  inv.out.flush();
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
  pid_t first = ::fork();
  if (first == 0) {
    ::setsid();
    pid_t holder = ::fork();
    if (holder != 0) ::_exit(holder < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != ready[1]) ::close(fd);
    }
    (void)core::MakeDirs(inv.env.state_dir + "/dhclient", 0755);
    std::string rec = std::to_string(::getpid()) + " " + std::to_string(ProcessStartTime(inv.env.proc_dir, ::getpid()));
    (void)core::WriteFileAtomic(pidfile, rec + "\n", 0644, {.temp_pattern = "", .sync = false});
    SetProcTitle(inv.env, "dhclient: " + iface + " [priv]");
    (void)!::write(ready[1], "ok", 2);
    ::close(ready[1]);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    ::sigwait(&set, &sig);
    ::unlink(pidfile.c_str());
    ::_exit(0);
  }
  ::close(ready[1]);
  int status;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  char buf[4];
  bool ok = ::read(ready[0], buf, sizeof buf) == 2;
  ::close(ready[0]);
  return ok ? 0 : 1;
}

}  // namespace varnel::sim
