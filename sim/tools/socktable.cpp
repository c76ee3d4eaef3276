/*
 * Turns the kernel's socket tables and the descriptor links of each process into two lists that
 * share the socket inode as their key. ReadInetSockets feeds the tcp and udp tables of both
 * families through ParseProcNetTable, which decodes each row's two addresses with ParseEndpoint.
 * ReadSocketOwners walks the numeric process directories on its own, at another moment, so an
 * inode in one list may have no partner in the other. Malformed rows and unreadable processes are
 * skipped, while an unreadable table is an error unless it is a missing IPv6 one.
 */
#include "sim/tools/socktable.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

namespace varnel::sim {
namespace {

// /proc prints each 32-bit word of an address in the byte order of the host it runs on, so a word
// parsed as a host number has the address bytes back in memory order.
bool ParseHexAddress(std::string_view hex, bool v6, in6_addr* out6, in_addr* out4) {
  size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  uint32_t w[4] = {};
  for (size_t i = 0; i < words; ++i) {
    std::string part(hex.substr(i * 8, 8));
    char* end = nullptr;
    w[i] = static_cast<uint32_t>(std::strtoul(part.c_str(), &end, 16));
    if (end == nullptr || *end != '\0') return false;
  }
  if (v6) {
    std::memcpy(out6->s6_addr, w, 16);
  } else {
    out4->s_addr = w[0];
  }
  return true;
}

struct Endpoint {
  std::string addr;
  int port = 0;
  bool wildcard = false;
  bool loopback = false;
  bool mapped_v4 = false;
};

bool ParseEndpoint(std::string_view field, bool v6, Endpoint* ep) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string port(field.substr(colon + 1));
  // Unlike the address, the port is printed as a plain hex number, so 44C0 is 17600 and needs no
  // byte swapping.
  ep->port = static_cast<int>(std::strtol(port.c_str(), nullptr, 16));
  in6_addr a6{};
  in_addr a4{};
  if (!ParseHexAddress(field.substr(0, colon), v6, &a6, &a4)) return false;
  char buf[INET6_ADDRSTRLEN] = {};
  // An IPv4 peer on an IPv6 socket shows as ::ffff:a.b.c.d. Its last four bytes are the IPv4
  // address, and clearing v6 sends it through the IPv4 tests and formatting below.
  if (v6 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a4.s_addr, a6.s6_addr + 12, 4);
    v6 = false;
    ep->mapped_v4 = true;
  }
  if (v6) {
    ep->wildcard = IN6_IS_ADDR_UNSPECIFIED(&a6);
    ep->loopback = IN6_IS_ADDR_LOOPBACK(&a6);
    ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  } else {
    ep->wildcard = a4.s_addr == 0;
    ep->loopback = (ntohl(a4.s_addr) >> 24) == 127;
    ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
  }
  ep->addr = ep->wildcard ? "*" : buf;
  return true;
}

constexpr int kTcpListen = 0x0A;

}  // namespace

std::vector<InetSocket> ParseProcNetTable(std::string_view text, const std::string& proto, bool v6,
                                          bool dual_stack) {
  std::vector<InetSocket> out;
  bool header = true;
  for (const auto& line : core::Split(text, "\n")) {
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> f = core::Fields(line);
    // The inode is field 9, so shorter rows are dropped, as is the empty piece after the last
    // newline.
    if (f.size() < 10) continue;
    Endpoint local, foreign;
    if (!ParseEndpoint(f[1], v6, &local) || !ParseEndpoint(f[2], v6, &foreign)) continue;
    InetSocket s;
    s.proto = proto;
    s.family = (v6 && !local.mapped_v4) ? 6 : 4;
    // Family 46 marks an IPv6 wildcard socket that takes IPv4 traffic too; it overrides the 6 or 4
    // chosen above.
    if (v6 && local.wildcard && dual_stack) s.family = 46;
    s.local_addr = local.addr;
    s.local_port = local.port;
    s.foreign_addr = foreign.addr;
    s.foreign_port = foreign.port;
    int state = static_cast<int>(std::strtol(f[3].c_str(), nullptr, 16));
    // UDP has no listening state, so a socket without a peer, foreign address * and port 0, counts
    // as listening.
    s.listening = proto == "tcp" ? state == kTcpListen : (foreign.wildcard && foreign.port == 0);
    s.loopback = local.loopback || foreign.loopback;
    s.inode = std::strtoul(f[9].c_str(), nullptr, 10);
    out.push_back(std::move(s));
  }
  return out;
}

core::Result<std::vector<InetSocket>> ReadInetSockets(const std::string& proc_dir) {
  // Dual stack is assumed when the setting cannot be read; otherwise only a value of 0 keeps it.
  bool dual_stack = true;
  if (auto v6only = core::ReadFile(proc_dir + "/sys/net/ipv6/bindv6only"); v6only.ok()) {
    dual_stack = core::TrimSpace(*v6only) == "0";
  }
  std::vector<InetSocket> all;
  struct Table {
    const char* file;
    const char* proto;
    bool v6;
  };
  for (const Table& t : {Table{"tcp", "tcp", false}, Table{"tcp6", "tcp", true}, Table{"udp", "udp", false},
                         Table{"udp6", "udp", true}}) {
    auto text = core::ReadFile(proc_dir + "/net/" + t.file);
    if (!text.ok()) {
      if (t.v6 && core::IsNotExist(text.error())) continue;  // a kernel without IPv6
      return text.error();
    }
    auto rows = ParseProcNetTable(*text, t.proto, t.v6, dual_stack);
    all.insert(all.end(), rows.begin(), rows.end());
  }
  return all;
}

std::vector<SocketOwner> ReadSocketOwners(const std::string& proc_dir) {
  std::vector<SocketOwner> owners;
  DIR* procs = ::opendir(proc_dir.c_str());
  if (procs == nullptr) return owners;
  while (auto* pe = ::readdir(procs)) {
    char* end = nullptr;
    long pid = std::strtol(pe->d_name, &end, 10);
    // Entries such as "self" or "net" parse to 0 and are passed over; only process directories
    // remain.
    if (pid <= 0 || *end != '\0') continue;
    const std::string base = proc_dir + "/" + pe->d_name;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;  // gone, or not ours to read
    std::string comm;
    if (auto c = core::ReadFile(base + "/comm"); c.ok()) comm = std::string(core::TrimSpace(*c));
    uid_t uid = 0;
    if (auto st = core::ReadFile(base + "/status"); st.ok()) {
      for (const auto& line : core::Split(*st, "\n")) {
        if (core::StartsWith(line, "Uid:")) {
          auto f = core::Fields(line);
          // The first number after "Uid:" is the real user id. It stays 0 if the status file
          // cannot be read.
          if (f.size() > 1) uid = static_cast<uid_t>(std::strtoul(f[1].c_str(), nullptr, 10));
        }
      }
    }
    while (auto* fe = ::readdir(fds)) {
      long fd = std::strtol(fe->d_name, &end, 10);
      if (fe->d_name[0] == '.' || *end != '\0') continue;
      char target[128] = {};
      ssize_t n = ::readlink((base + "/fd/" + fe->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // readlink adds no terminator, so the view takes its length from n.
      std::string_view t(target, static_cast<size_t>(n));
      if (!core::StartsWith(t, "socket:[")) continue;
      SocketOwner o;
      // For "socket:[4711]" the parse starts at 4711 and stops at the closing bracket.
      o.inode = std::strtoul(std::string(t.substr(8)).c_str(), nullptr, 10);
      o.pid = static_cast<int>(pid);
      o.fd = static_cast<int>(fd);
      o.command = comm;
      o.uid = uid;
      owners.push_back(std::move(o));
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  // Directory order is unspecified, so sorting by pid and then descriptor gives callers a stable
  // order.
  std::sort(owners.begin(), owners.end(),
            [](const SocketOwner& a, const SocketOwner& b) { return a.pid != b.pid ? a.pid < b.pid : a.fd < b.fd; });
  return owners;
}

}  // namespace varnel::sim
