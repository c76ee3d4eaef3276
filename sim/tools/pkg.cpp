// pkg(8) over the host model's installed packages:
//   pkg version                 "name-version   =" per package ("<" when the catalogue has newer)
//   pkg query FORMAT            %n %v %o %c per package; with -e EXPR only where "%x OP value"
//                               (OP ==, !=, ~) holds, and pkg's complaint for an expression it
//                               cannot read
//   pkg info [-e] [NAME...]     "name-version  comment" per package; NAME: its block, or "No
//                               package(s) matching NAME"; -e: whether it is installed
//   pkg install [-y] NAME...    installs from a small catalogue
//   pkg outdated                "name-version < name-candidate" per package with a candidate
// Any other command is pkg's "unknown command". A Comb's fixture answers first, except to a
// `query -e` whose condition pkg could not read.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>

#include "internal/core/text.h"
#include "sim/tools/fixtures.h"
#include "sim/tools/host.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

struct Offer {
  std::string_view name, version, origin;
};
constexpr Offer kCatalogue[] = {
    {"dnsmasq", "2.90_1,1", "dns/dnsmasq"},   {"smart", "1.0.1", "sysutils/smart"},
    {"bhyve-firmware", "1.0_2", "sysutils/bhyve-firmware"}, {"edk2-bhyve", "g202308_5", "sysutils/edk2"},
    {"cloudflared", "2024.8.2", "net/cloudflared"},          {"qemu-nox11", "8.2.2_1", "emulators/qemu"},
};

std::string Format(const std::string& fmt, const Package& p) {
  std::string out;
  for (size_t k = 0; k < fmt.size(); ++k) {
    if (fmt[k] != '%' || k + 1 >= fmt.size()) {
      out += fmt[k];
      continue;
    }
    char c = fmt[++k];
    if (c == 'n') out += p.name;
    else if (c == 'v') out += p.version;
    else if (c == 'o') out += p.origin;
    else if (c == 'c') out += "the " + p.name + " package";
    else if (c == '%') out += '%';
    else out += std::string("%") + c;
  }
  return out;
}

// "%n == dnsmasq" and the like; nullopt with pkg's complaint for what it cannot read.
std::optional<std::function<bool(const Package&)>> Evaluation(const std::string& expr, std::string* why) {
  auto w = core::Fields(expr);
  if (w.size() != 3 || w[0].size() != 2 || w[0][0] != '%' || (w[1] != "==" && w[1] != "!=" && w[1] != "~" && w[1] != "=")) {
    // pkg reads the expression a character at a time and stops at the first it cannot place.
    size_t at = expr.find_first_not_of("%nvo ", 0);
    *why = "pkg: unexpected character: " + std::string(1, at == std::string::npos ? ' ' : expr[at]);
    return std::nullopt;
  }
  char field = w[0][1];
  std::string op = w[1], value = w[2];
  return [=](const Package& p) {
    std::string v = field == 'n' ? p.name : field == 'v' ? p.version : p.origin;
    if (op == "~") return v.find(value) != std::string::npos;
    return (v == value) == (op != "!=");
  };
}

}  // namespace

int RunPkg(Invocation& inv) {
  // pkg reads an evaluation before it opens anything, so no fixture can answer a call whose
  // condition pkg would refuse.
  if (inv.args.size() > 2 && inv.args[0] == "query" && inv.args[1] == "-e") {
    std::string why;
    if (!Evaluation(inv.args[2], &why)) {
      inv.err << why << "\n";
      return 1;
    }
  }
  if (int code; AnswerFromFixture(inv, &code)) return code;
  if (inv.args.empty()) {
    inv.err << "Usage: pkg [-v] [-d] [-l] [-N] [-j <jail name or id>|-c <chroot path>|-r <rootdir>] [-C <configuration "
               "file>] [-R <repo config dir>] [-o var=value] [-4|-6] <command> [<args>]\n\nFor more information on "
               "available commands and options see 'pkg help'.\n";
    return 1;
  }
  const std::string cmd = inv.args[0];
  std::vector<std::string> rest(inv.args.begin() + 1, inv.args.end());
  return WithHost(inv, [&](HostState& host) {
    std::sort(host.packages.begin(), host.packages.end(), [](const Package& a, const Package& b) { return a.name < b.name; });
    if (cmd == "version") {
      for (const auto& p : host.packages) {
        char line[256];
        std::snprintf(line, sizeof line, "%-34s %c\n", (p.name + "-" + p.version).c_str(), p.candidate.empty() ? '=' : '<');
        inv.out << line;
      }
      return 0;
    }
    if (cmd == "outdated") {
      for (const auto& p : host.packages) {
        if (!p.candidate.empty()) inv.out << p.name << "-" << p.version << " < " << p.name << "-" << p.candidate << "\n";
      }
      return 0;
    }
    if (cmd == "query") {
      std::optional<std::function<bool(const Package&)>> keep;
      size_t k = 0;
      if (k < rest.size() && rest[k] == "-e") {
        if (k + 1 >= rest.size()) {
          inv.err << "Usage: pkg query <query-format> <pkg-name>\n       pkg query [-a] <query-format>\n"
                     "       pkg query -F <pkg-name> <query-format>\n       pkg query -e <evaluation> <query-format>\n"
                     "       pkg query [-Cgix] <query-format> <pattern> <...>\n\nFor more information see 'pkg help query.'\n";
          return 1;
        }
        std::string why;
        keep = Evaluation(rest[k + 1], &why);
        if (!keep) {
          inv.err << why << "\n";
          return 1;
        }
        k += 2;
      } else if (k < rest.size() && rest[k] == "-a") {
        ++k;
      }
      if (k >= rest.size()) {
        inv.err << "Usage: pkg query <query-format> <pkg-name>\n";
        return 1;
      }
      const std::string fmt = rest[k];
      std::vector<std::string> names(rest.begin() + static_cast<long>(k) + 1, rest.end());
      for (const auto& p : host.packages) {
        if (keep && !(*keep)(p)) continue;
        if (!names.empty() && std::find(names.begin(), names.end(), p.name) == names.end()) continue;
        inv.out << Format(fmt, p) << "\n";
      }
      return 0;
    }
    if (cmd == "info") {
      if (!rest.empty() && rest[0] == "-e") {
        for (const auto& p : host.packages) {
          if (rest.size() > 1 && p.name == rest[1]) return 0;
        }
        return 1;
      }
      if (!rest.empty()) {
        // Named packages: each one's block, or pkg's complaint for one not installed.
        int status = 0;
        for (const auto& name : rest) {
          auto p = std::find_if(host.packages.begin(), host.packages.end(), [&](const Package& q) { return q.name == name; });
          if (p == host.packages.end()) {
            inv.err << "pkg: No package(s) matching " << name << "\n";
            status = 1;
            continue;
          }
          inv.out << p->name << "-" << p->version << "\nName           : " << p->name << "\nVersion        : "
                  << p->version << "\nOrigin         : " << p->origin << "\nComment        : the " << p->name
                  << " package\n\n";
        }
        return status;
      }
      for (const auto& p : host.packages) {
        char line[256];
        std::snprintf(line, sizeof line, "%-31s %s\n", (p.name + "-" + p.version).c_str(), ("the " + p.name + " package").c_str());
        inv.out << line;
      }
      return 0;
    }
    if (cmd == "install") {
      for (const auto& name : rest) {
        if (!name.empty() && name[0] == '-') continue;
        bool found = false;
        for (const auto& o : kCatalogue) {
          if (o.name != name) continue;
          found = true;
          bool have = std::any_of(host.packages.begin(), host.packages.end(), [&](const Package& p) { return p.name == name; });
          if (!have) host.packages.push_back({name, std::string(o.version), std::string(o.origin), ""});
          inv.out << (have ? "The most recent versions of packages are already installed\n"
                           : "[1/1] Installing " + name + "-" + std::string(o.version) + "...\n");
        }
        if (!found) {
          inv.err << "pkg: No packages available to install matching '" << name << "' have been found in the repositories\n";
          return 1;
        }
      }
      return 0;
    }
    inv.err << "pkg: unknown command: " << cmd << "\nFor more information on available commands and options see 'pkg help'.\n";
    return 1;
  });
}

}  // namespace varnel::sim
