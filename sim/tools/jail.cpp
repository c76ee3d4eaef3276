// jail(8) for the host model's jails:
//   jail -c name=N path=P host.hostname=H (vnet vnet.interface=IF | ip4=inherit) [persist] ...
//       "N: created"; a VNET jail gets a network stack of its own (its lo0) and IF moves into it
//   jail -r N       "N: removed": its processes end and its interfaces go back to the host
// and FreeBSD's refusals: "jail "N" not found", a path that is not a directory, an interface
// that does not exist.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <ostream>
#include <sys/stat.h>
#include <thread>

#include "internal/core/text.h"
#include "sim/tools/host.h"
#include "sim/tools/jailproc.h"
#include "sim/tools/statefile.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage =
    "usage: jail [-dhilqv] [-J jid_file] [-u username] [-U username]\n"
    "            -[cmr] param=value ... [command=command ...]\n"
    " or:   jail [-dhilqv] [-J jid_file] [-u username] [-U username]\n"
    "            [-f conf_file] -[cmr] [jail]\n"
    " or:   jail [-qv] [-f conf_file] -[rR] ['*' | jail ...]\n"
    " or:   jail [-dhilqv] [-J jid_file] [-u username] [-U username]\n"
    "            [-n jailname] [-s securelevel]\n"
    "            path hostname ip[,ip...] command ...\n";

bool ValidJailName(const std::string& n) {
  if (n.empty() || n.size() > 255 || n[0] == '-' || n.find('.') != std::string::npos) return false;
  if (n.find_first_not_of("0123456789") == std::string::npos) return false;  // a number is a jid
  return n.find_first_of(" \t\n/") == std::string::npos;
}

int Create(Invocation& inv, HostState& host, const std::vector<std::string>& params) {
  Jail j;
  std::string vnet_if;
  for (const auto& p : params) {
    auto eq = p.find('=');
    std::string key = p.substr(0, eq), value = eq == std::string::npos ? "" : p.substr(eq + 1);
    if (key == "name") {
      j.name = value;
    } else if (key == "path") {
      j.path = value;
    } else if (key == "host.hostname") {
      j.hostname = value;
    } else if (key == "vnet" && eq == std::string::npos) {
      j.vnet = true;
    } else if (key == "vnet") {
      j.vnet = value == "new";
    } else if (key == "vnet.interface") {
      vnet_if = value;
    } else if (key == "persist") {
      j.persist = true;
    } else if (key == "nopersist") {
      j.persist = false;
    } else if (key == "ip4") {
      if (value != "inherit" && value != "new" && value != "disable") {
        inv.err << "jail: ip4: bad value \"" << value << "\"\n";
        return 1;
      }
    } else if (key == "ip4.addr") {
      j.ip4 = core::Split(value, ",");
    } else if (key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._") != std::string::npos || key.empty()) {
      inv.err << "jail: unknown parameter: " << key << "\n";
      return 1;
    }
  }
  if (j.name.empty()) {
    inv.err << "jail: missing name\n";  // FreeBSD names a jail by its jid then; the drivers never do
    return 1;
  }
  if (!ValidJailName(j.name)) {
    inv.err << "jail: name: invalid value \"" << j.name << "\"\n";
    return 1;
  }
  if (host.FindJail(j.name) != nullptr) {
    inv.err << "jail: " << j.name << ": jail \"" << j.name << "\" already exists\n";
    return 1;
  }
  struct stat st;
  if (j.path.empty() || ::stat(inv.env.At(j.path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    inv.err << "jail: " << j.name << ": path " << j.path << ": " << (j.path.empty() ? "missing" : "No such file or directory")
            << "\n";
    return 1;
  }
  if (!vnet_if.empty()) {
    if (!j.vnet) {
      inv.err << "jail: " << j.name << ": vnet.interface requires vnet\n";
      return 1;
    }
    if (host.FindIface(vnet_if, "") == nullptr) {
      inv.err << "ifconfig: interface " << vnet_if << " does not exist\n";
      inv.err << "jail: " << j.name << ": /sbin/ifconfig " << vnet_if << " vnet " << j.name << ": failed\n";
      return 1;
    }
  }
  j.jid = host.next_jid++;
  host.jails.push_back(j);
  if (j.vnet) {
    Iface lo;
    lo.name = "lo0";
    lo.kind = "loop";
    lo.mtu = 16384;
    lo.stack = j.name;
    host.ifaces.push_back(lo);
    if (!vnet_if.empty()) {
      Iface* i = host.FindIface(vnet_if, "");
      for (auto& b : host.ifaces) std::erase(b.members, vnet_if);
      i->home = "";
      i->stack = j.name;
      i->up = false;
      i->inet.clear();
    }
  }
  inv.out << j.name << ": created\n";
  return 0;
}

// Ends the jail's processes as jail -r does: SIGTERM, a moment's grace, then SIGKILL.
void EndProcesses(const ToolEnv& env, const std::string& name) {
  auto procs = JailProcesses(env, name);
  for (const auto& p : procs) ::kill(p.pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!JailProcesses(env, name).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const auto& p : JailProcesses(env, name)) ::kill(p.pid, SIGKILL);
}

int Remove(Invocation& inv, HostState& host, const std::string& which) {
  Jail* j = host.FindJail(which);
  if (j == nullptr) {
    inv.err << "jail: \"" << which << "\" not found\n";
    return 1;
  }
  std::string name = j->name;
  EndProcesses(inv.env, name);
  std::erase_if(host.ifaces, [&](const Iface& i) { return i.stack == name && i.kind == "loop"; });
  for (auto& i : host.ifaces) {
    if (i.stack != name) continue;
    // An epair end goes back to the stack it came from; what the jail made itself goes with it.
    i.stack = i.home;
    i.home.clear();
    i.up = false;
    i.inet.clear();
  }
  std::erase_if(host.routes, [&](const DefaultRoute& r) { return r.stack == name; });
  std::erase_if(host.jails, [&](const Jail& x) { return x.name == name; });
  inv.out << name << ": removed\n";
  return 0;
}

}  // namespace

int RunJail(Invocation& inv) {
  const auto& a = inv.args;
  size_t k = 0;
  char mode = 0;
  for (; k < a.size() && a[k].size() > 1 && a[k][0] == '-'; ++k) {
    for (size_t c = 1; c < a[k].size(); ++c) {
      char f = a[k][c];
      if (f == 'c' || f == 'r' || f == 'm') {
        mode = mode == 'c' && f == 'r' ? 'R' : f;
      } else if (f != 'q' && f != 'v' && f != 'd' && f != 'h' && f != 'i' && f != 'l') {
        inv.err << "jail: illegal option -- " << f << "\n" << kUsage;
        return 1;
      }
    }
  }
  std::vector<std::string> rest(a.begin() + static_cast<long>(k), a.end());
  if (mode == 0 || rest.empty()) {
    inv.err << kUsage;
    return 1;
  }
  return WithHost(inv, [&](HostState& host) {
    if (mode == 'c') return Create(inv, host, rest);
    if (mode == 'r') {
      int status = 0;
      for (const auto& j : rest) status |= Remove(inv, host, j);
      return status;
    }
    inv.err << "jail: -" << mode << " is not simulated\n";
    return 1;
  });
}

}  // namespace varnel::sim
