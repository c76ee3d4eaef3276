// sockstat(1) for Internet sockets: one row per process and descriptor that holds a socket, in
// FreeBSD's columns
//   USER     COMMAND    PID   FD  PROTO  LOCAL ADDRESS         FOREIGN ADDRESS
//   root     tallyd     812   7   tcp4   127.0.0.1:17600       *:*
// with the wildcard address and port printed as "*". Flags: -4, -6, -l (listening), -c
// (connected), -L (no loopback), -P protocols, -p ports, -q (no header), -w (wide), -n (numeric
// user ids). Unix-domain sockets are not listed.
#include <map>
#include <ostream>
#include <pwd.h>
#include <set>

#include "internal/core/text.h"
#include "sim/tools/getopt.h"
#include "sim/tools/socktable.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage =
    "usage: sockstat [-46CciLlnqSsUuvw] [-j jid] [-p ports] [-P protocols]\n";

// Ports as -p gives them: a comma-separated list of numbers and ranges.
bool ParsePorts(const std::string& spec, std::set<int>* ports) {
  for (const auto& part : core::Split(spec, ",")) {
    auto dash = part.find('-');
    std::string lo = part.substr(0, dash), hi = dash == std::string::npos ? lo : part.substr(dash + 1);
    char* e1 = nullptr;
    char* e2 = nullptr;
    long a = std::strtol(lo.c_str(), &e1, 10), b = std::strtol(hi.c_str(), &e2, 10);
    if (lo.empty() || hi.empty() || *e1 != '\0' || *e2 != '\0' || a < 0 || b > 65535 || a > b) return false;
    for (long p = a; p <= b; ++p) ports->insert(static_cast<int>(p));
  }
  return true;
}

std::string UserName(uid_t uid, bool numeric) {
  if (!numeric) {
    struct passwd pw, *res = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res != nullptr) return pw.pw_name;
  }
  return std::to_string(uid);
}

std::string Endpoint(const std::string& addr, int port) {
  return addr + ":" + (port == 0 ? std::string("*") : std::to_string(port));
}

std::string ProtoName(const InetSocket& s) { return s.proto + std::to_string(s.family); }

// FreeBSD pads to fixed columns but always leaves at least one blank between fields.
void Column(std::string& line, size_t at) {
  if (line.size() >= at) line += ' ';
  while (line.size() < at) line += ' ';
}

}  // namespace

int RunSockstat(Invocation& inv) {
  Options o;
  if (!ParseOptions(inv.args, "46CcfhiIj:lLnp:P:qsSuUvw", &o) || o.Has('h') || !o.operands.empty()) {
    inv.err << kUsage;
    return 1;
  }
  std::set<int> ports;
  if (o.Has('p') && !ParsePorts(o.Value('p'), &ports)) {
    inv.err << "sockstat: invalid port number\n";
    return 1;
  }
  std::set<std::string> protos;
  if (o.Has('P')) {
    for (const auto& p : core::Split(o.Value('P'), ",")) {
      if (p != "tcp" && p != "udp") {
        inv.err << "sockstat: protocol `" << p << "' not supported\n";
        return 1;
      }
      protos.insert(p);
    }
  }
  const bool want4 = o.Has('4') || !o.Has('6');
  const bool want6 = o.Has('6') || !o.Has('4');
  const bool listening = o.Has('l') || !o.Has('c');
  const bool connected = o.Has('c') || !o.Has('l');

  auto sockets = ReadInetSockets(inv.env.proc_dir);
  if (!sockets.ok()) {
    inv.err << "sockstat: " << sockets.error().message() << "\n";
    return 1;
  }
  std::map<unsigned long, const InetSocket*> by_inode;
  for (const auto& s : *sockets) {
    bool family = (s.family == 4 && want4) || (s.family == 6 && want6) || (s.family == 46 && (want4 || want6));
    bool state = s.listening ? listening : connected;
    bool proto = protos.empty() || protos.count(s.proto) != 0;
    bool port = ports.empty() || ports.count(s.local_port) != 0 || ports.count(s.foreign_port) != 0;
    bool loop = !o.Has('L') || !s.loopback;
    if (family && state && proto && port && loop && s.inode != 0) by_inode[s.inode] = &s;
  }

  const size_t width = o.Has('w') ? 45 : 21;
  if (!o.Has('q')) {
    std::string h = "USER     COMMAND    PID   FD  PROTO  LOCAL ADDRESS";
    Column(h, 37 + width + 1);
    h += "FOREIGN ADDRESS";
    inv.out << h << "\n";
  }
  for (const auto& owner : ReadSocketOwners(inv.env.proc_dir)) {
    auto it = by_inode.find(owner.inode);
    if (it == by_inode.end()) continue;
    const InetSocket& s = *it->second;
    std::string line = UserName(owner.uid, o.Has('n'));
    Column(line, 9);
    line += owner.command.substr(0, 10);
    Column(line, 20);
    line += std::to_string(owner.pid);
    Column(line, 26);
    line += std::to_string(owner.fd);
    Column(line, 30);
    line += ProtoName(s);
    Column(line, 37);
    line += Endpoint(s.local_addr, s.local_port);
    Column(line, 37 + width + 1);
    line += Endpoint(s.foreign_addr, s.foreign_port);
    inv.out << line << "\n";
  }
  return 0;
}

}  // namespace varnel::sim
