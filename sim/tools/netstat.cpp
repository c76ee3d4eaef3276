// netstat(1) over the host model's stack that the caller sees:
//   netstat -r [-n] [-f inet]   the routing table: default, connected networks, own addresses
//   netstat -i [-b] [-n]        one <Link#N> row per interface and one row per IPv4 address, in
//                               FreeBSD's twelve columns (bytes with -b)
#include <cstdio>
#include <ostream>

#include "sim/tools/getopt.h"
#include "sim/tools/host.h"
#include "sim/tools/netmodel.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage =
    "usage: netstat [-46AaLnRSTWx] [-f protocol_family | -p protocol]\n"
    "               [-M core] [-N system]\n"
    "       netstat -i | -I interface [-46abdhnW] [-f address_family]\n"
    "               [-M core] [-N system]\n"
    "       netstat -r [-46AnW] [-F fibnum] [-f address_family]\n"
    "               [-M core] [-N system]\n";

// Text that fills or overflows its column still gets one space, so neighbouring columns never run
// together. RPad adds no such separator.
std::string Pad(const std::string& s, size_t w) { return s.size() >= w ? s + " " : s + std::string(w - s.size(), ' '); }
std::string RPad(const std::string& s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }

std::string Network(const InetAddr& a) {
  uint32_t ip = ParseIPv4(a.ip).value_or(0);
  return FormatIPv4(ip & PrefixMask(a.prefix)) + "/" + std::to_string(a.prefix);
}

void Routes(Invocation& inv, const HostState& host, const std::string& stack) {
  auto ifaces = StackIfaces(host, stack);
  // Link numbers are 1-based positions within the stack's list, the same numbering Interfaces
  // prints as <Link#N>, so the two views agree. A name not in the stack gives "0".
  auto index = [&](const std::string& name) {
    for (size_t k = 0; k < ifaces.size(); ++k) {
      if (ifaces[k]->name == name) return std::to_string(k + 1);
    }
    return std::string("0");
  };
  std::string lo = "lo0";
  auto row = [&](const std::string& dest, const std::string& gw, const std::string& flags, const std::string& netif) {
    // These widths match the spacing of the literal header printed below; change both together.
    inv.out << Pad(dest, 19) << Pad(gw, 19) << Pad(flags, 14) << RPad(netif, 5) << "\n";
  };
  inv.out << "Routing tables\n\nInternet:\n";
  inv.out << "Destination        Gateway            Flags         Netif Expire\n";
  std::string gw = DefaultGateway(host, stack);
  // The Netif column is blank when no connected network of this stack holds the gateway.
  if (!gw.empty()) row("default", gw, "UGS", IfaceForAddress(host, stack, gw));
  for (const auto* i : ifaces) {
    for (const auto& a : i->inet) {
      // Loopback addresses get a single host row, and this branch comes before the up check, so
      // they are listed even while the interface is down.
      if (i->kind == "loop") {
        row(a.ip, "link#" + index(i->name), "UH", i->name);
        continue;
      }
      if (!i->up) continue;
      // A /32 has no network beyond the address itself, so it gets only the host row below.
      if (a.prefix < 32) row(Network(a), "link#" + index(i->name), "U", i->name);
      row(a.ip, "link#" + index(lo), "UHS", lo);
    }
  }
}

// Prints the header, then for each interface its link row followed by its address rows. Header and
// row formats share their column widths, so a change to one must be made in all of them.
void Interfaces(Invocation& inv, const HostState& host, const std::string& stack, bool bytes) {
  char line[256];
  // The byte headings are padded to ten characters by hand to sit over the %10llu columns of the
  // link rows.
  std::snprintf(line, sizeof line, "%-7s %5s %-13s %-17s %8s %5s %5s %s %8s %5s %s %5s\n", "Name", "Mtu", "Network",
                "Address", "Ipkts", "Ierrs", "Idrop", bytes ? "    Ibytes" : "", "Opkts", "Oerrs",
                bytes ? "    Obytes" : "", "Coll");
  inv.out << line;
  auto ifaces = StackIfaces(host, stack);
  for (size_t k = 0; k < ifaces.size(); ++k) {
    const Iface& i = *ifaces[k];
    std::string link = "<Link#" + std::to_string(k + 1) + ">";
    std::string addr = i.kind == "loop" ? i.name : i.mac;
    if (bytes) {
      std::snprintf(line, sizeof line, "%-7s %5d %-13s %-17s %8llu %5d %5d %10llu %8llu %5d %10llu %5d\n",
                    i.name.c_str(), i.mtu, link.c_str(), addr.c_str(), static_cast<unsigned long long>(i.ipackets), 0,
                    0, static_cast<unsigned long long>(i.ibytes), static_cast<unsigned long long>(i.opackets), 0,
                    static_cast<unsigned long long>(i.obytes), 0);
    } else {
      std::snprintf(line, sizeof line, "%-7s %5d %-13s %-17s %8llu %5d %5d %8llu %5d %5d\n", i.name.c_str(), i.mtu,
                    link.c_str(), addr.c_str(), static_cast<unsigned long long>(i.ipackets), 0, 0,
                    static_cast<unsigned long long>(i.opackets), 0, 0);
    }
    inv.out << line;
    for (const auto& a : i.inet) {
      // Loopback rows show this fixed network whatever prefix the address carries.
      std::string net = i.kind == "loop" ? "127.0.0.0/8" : Network(a);
      if (bytes) {
        // The traffic counters belong to the interface and appear on its link row; address rows
        // carry constant zeros and dashes.
        std::snprintf(line, sizeof line, "%-7s %5s %-13s %-17s %8d %5s %5s %10d %8d %5s %10d %5s\n", i.name.c_str(),
                      "-", net.c_str(), a.ip.c_str(), 0, "-", "-", 0, 0, "-", 0, "-");
      } else {
        std::snprintf(line, sizeof line, "%-7s %5s %-13s %-17s %8d %5s %5s %8d %5s %5s\n", i.name.c_str(), "-",
                      net.c_str(), a.ip.c_str(), 0, "-", "-", 0, "-", "-");
      }
      inv.out << line;
    }
  }
}

}  // namespace

int RunNetstat(Invocation& inv) {
  Options o;
  if (!ParseOptions(inv.args, "46AabdhiI:nLRrSsTWxf:p:M:N:F:w:", &o) || !o.operands.empty()) {
    // The extra line appears only when the parser recorded a bad option letter; a stray operand
    // gets the usage text alone.
    if (o.bad != 0) inv.err << "netstat: illegal option -- " << o.bad << "\n";
    inv.err << kUsage;
    return 1;
  }
  if (o.Has('f') && o.Value('f') != "inet" && o.Value('f') != "link") {
    inv.err << "netstat: " << o.Value('f') << ": unknown address family\n";
    return 1;
  }
  return WithHost(
      inv,
      [&](HostState& host) {
        auto stack = ToolStack(host, inv.env);
        // Tests the optional, not the string: an empty name means the host's stack and must go on.
        if (!stack) {
          inv.err << "netstat: jail \"" << inv.env.jail << "\" not found\n";
          return 1;
        }
        // With both -r and -i given, -r wins. With neither, only the headings of the connections
        // table are printed.
        if (o.Has('r')) {
          Routes(inv, host, *stack);
        } else if (o.Has('i')) {
          Interfaces(inv, host, *stack, o.Has('b'));
        } else {
          inv.out << "Active Internet connections\nProto Recv-Q Send-Q Local Address          Foreign Address        (state)\n";
        }
        return 0;
      },
      /*write=*/false);
}

}  // namespace varnel::sim
