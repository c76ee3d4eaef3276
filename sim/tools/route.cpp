// route(8) for the default route of a stack (the host's, or a VNET jail's inside jexec):
//   route [-n] get default        the report the drivers read ("interface: em0")
//   route [-n] add default GW     "add net default: gateway GW"
//   route [-n] delete default     "delete net default: gateway GW"
// with FreeBSD's refusals: "route has not been found" for get without a route, "not in table" for
// delete, "route already in table" for a second add, "Network is unreachable" for a gateway no
// interface of the stack reaches.
#include <ostream>

#include "sim/tools/host.h"
#include "sim/tools/netmodel.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage =
    "usage: route [-46dnqtv] command [[modifiers] args]\n";

bool IsDefault(const std::string& dest) { return dest == "default" || dest == "0.0.0.0/0" || dest == "0.0.0.0"; }

int Run(Invocation& inv, HostState& host) {
  std::vector<std::string> a;
  for (const auto& x : inv.args) {
    if (x == "-n" || x == "-q" || x == "-4" || x == "-v" || x == "-inet" || x == "-net") continue;
    if (x.size() > 1 && x[0] == '-' && x != "-host") {
      inv.err << "route: illegal option -- " << x.substr(1, 1) << "\n" << kUsage;
      return 1;
    }
    a.push_back(x);
  }
  if (a.empty()) {
    inv.err << kUsage;
    return 1;
  }
  auto stack = ToolStack(host, inv.env);
  if (!stack) {
    inv.err << "route: writing to routing socket: Operation not permitted\n";
    return 1;
  }
  const std::string& cmd = a[0];
  if (cmd != "get" && cmd != "add" && cmd != "delete" && cmd != "change") {
    inv.err << "route: " << cmd << ": invalid command\n" << kUsage;
    return 1;
  }
  if (a.size() < 2) {
    inv.err << kUsage;
    return 1;
  }
  if (!IsDefault(a[1])) {
    inv.err << "route: writing to routing socket: No such process\n";
    return 1;
  }
  std::string gw = DefaultGateway(host, *stack);
  if (cmd == "get") {
    if (gw.empty()) {
      inv.err << "route: route has not been found\n";
      return 1;
    }
    std::string iface = IfaceForAddress(host, *stack, gw);
    inv.out << "   route to: default\n"
               "destination: default\n"
               "       mask: default\n"
               "    gateway: " << gw << "\n"
               "        fib: 0\n"
               "  interface: " << iface << "\n"
               "      flags: <UP,GATEWAY,DONE,STATIC>\n"
               " recvpipe  sendpipe  ssthresh  rtt,msec    mtu        weight    expire\n"
               "       0         0         0         0      1500         1         0 \n";
    return 0;
  }
  if (cmd == "delete") {
    if (gw.empty()) {
      inv.err << "route: route has not been found\n";
      inv.out << "delete net default: not in table\n";
      return 1;
    }
    std::erase_if(host.routes, [&](const DefaultRoute& r) { return r.stack == *stack; });
    inv.out << "delete net default: gateway " << gw << "\n";
    return 0;
  }
  if (a.size() < 3 || !ParseIPv4(a[2])) {
    inv.err << "route: bad address: " << (a.size() < 3 ? "" : a[2]) << "\n";
    return 1;
  }
  const std::string& want = a[2];
  if (cmd == "add" && !gw.empty()) {
    inv.err << "route: writing to routing socket: File exists\n";
    inv.out << "add net default: gateway " << want << " fib 0: route already in table\n";
    return 1;
  }
  if (cmd == "change" && gw.empty()) {
    inv.err << "route: writing to routing socket: No such process\n";
    inv.out << "change net default: gateway " << want << " fib 0: not in table\n";
    return 1;
  }
  if (IfaceForAddress(host, *stack, want).empty()) {
    inv.err << "route: writing to routing socket: Network is unreachable\n";
    inv.out << cmd << " net default: gateway " << want << " fib 0: Network is unreachable\n";
    return 1;
  }
  std::erase_if(host.routes, [&](const DefaultRoute& r) { return r.stack == *stack; });
  host.routes.push_back({*stack, want});

  inv.out << cmd << " net default: gateway " << want << "\n";
  return 0;
}

}  // namespace

int RunRoute(Invocation& inv) {
  return WithHost(inv, [&](HostState& host) { return Run(inv, host); });
}

}  // namespace varnel::sim
