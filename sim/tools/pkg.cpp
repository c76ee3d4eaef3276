// pkg(8) over the host model's installed packages:
//   pkg version                 "name-version   =" per package ("<" when the catalogue has newer)
//   pkg query FORMAT            %n %v %o %c per package; with -e EXPR only where "%x OP value"
//                               (OP ==, !=, ~) holds, and pkg's complaint for an expression it
//                               cannot read
//   pkg info [-e] [NAME...]     "name-version  comment" per package; NAME: its block, or "No
//                               package(s) matching NAME"; -e: whether it is installed
//   pkg install [-y] NAME...    installs from a small catalogue, with the dependencies and the
//                               files of a package that others read (bhyve's UEFI firmware), in
//                               pkg's words
//   pkg outdated                "name-version < name-candidate" per package with a candidate
// Any other command is pkg's "unknown command". A Comb's fixture answers first, except to a
// `query -e` whose condition pkg could not read.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <ostream>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/fixtures.h"
#include "sim/tools/host.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

struct Offer {
  std::string_view name, version, origin, comment;
  std::vector<std::string_view> depends;  // installed first, as pkg orders them
  std::vector<std::string_view> files;    // the Comb paths of installed files a test or tool reads
};
const Offer kCatalogue[] = {
    {"dnsmasq", "2.90_1,1", "dns/dnsmasq", "Lightweight DNS forwarder, DHCP, and TFTP server", {}, {}},
    {"smart", "1.0.1", "sysutils/smart", "Display drive SMART attributes", {}, {}},
    {"bhyve-firmware", "1.0_2", "sysutils/bhyve-firmware", "Collection of Firmware for bhyve", {"edk2-bhyve"}, {}},
    {"edk2-bhyve",
     "g202308_5",
     "sysutils/edk2",
     "EDK2 Firmware for bhyve",
     {},
     {"/usr/local/share/uefi-firmware/BHYVE_UEFI.fd", "/usr/local/share/uefi-firmware/BHYVE_UEFI_CODE.fd",
      "/usr/local/share/uefi-firmware/BHYVE_UEFI_VARS.fd"}},
    {"cloudflared", "2024.8.2", "net/cloudflared", "Cloudflare Tunnel client", {}, {}},
    {"qemu-nox11", "8.2.2_1", "emulators/qemu", "QEMU CPU Emulator - without X11", {}, {}},
};

const Offer* FindOffer(std::string_view name) {
  for (const auto& o : kCatalogue) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The catalogue's comment, or a made-up one for a package the catalogue does not offer.
std::string Comment(const Package& p) {
  if (p.name == "pkg") return "Package manager";
  const Offer* o = FindOffer(p.name);
  return o != nullptr ? std::string(o->comment) : "the " + p.name + " package";
}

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
    else if (c == 'c') out += Comment(p);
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

// pkg install: the named packages and what they depend on that is not installed yet, in pkg's
// words; the files of an installed package are written into the Comb.
int Install(Invocation& inv, HostState& host, const std::vector<std::string>& args) {
  auto installed = [&](std::string_view name) {
    return std::any_of(host.packages.begin(), host.packages.end(), [&](const Package& p) { return p.name == name; });
  };
  std::vector<const Offer*> plan;  // dependencies before what needs them
  std::function<void(const Offer&)> add = [&](const Offer& o) {
    if (installed(o.name) || std::find(plan.begin(), plan.end(), &o) != plan.end()) return;
    for (auto dep : o.depends) add(*FindOffer(dep));
    plan.push_back(&o);
  };
  inv.out << "Updating FreeBSD repository catalogue...\nFreeBSD repository is up to date.\nAll repositories are up to date.\n";
  for (const auto& name : args) {
    if (!name.empty() && name[0] == '-') continue;
    const Offer* o = FindOffer(name);
    if (o == nullptr) {
      inv.err << "pkg: No packages available to install matching '" << name << "' have been found in the repositories\n";
      return 1;
    }
    add(*o);
  }
  if (plan.empty()) {
    inv.out << "Checking integrity... done (0 conflicting)\nThe most recent versions of packages are already installed\n";
    return 0;
  }
  std::vector<const Offer*> listed = plan;
  std::sort(listed.begin(), listed.end(), [](const Offer* a, const Offer* b) { return a->name < b->name; });
  const std::string n = std::to_string(plan.size());
  inv.out << "The following " << n << " package(s) will be affected (of 0 checked):\n\nNew packages to be INSTALLED:\n";
  for (const Offer* o : listed) inv.out << "\t" << o->name << ": " << o->version << "\n";
  inv.out << "\nNumber of packages to be installed: " << n << "\n";
  for (size_t k = 0; k < plan.size(); ++k) {
    const Offer& o = *plan[k];
    for (auto file : o.files) {
      const std::string path = inv.env.At(file);
      core::Error err = core::MakeDirs(path.substr(0, path.rfind('/')), 0755);
      if (!err) err = core::WriteFileAtomic(path, std::string(o.name) + " " + std::string(o.version) + "\n", 0644);
      if (err) {
        inv.err << "pkg: " << err.message() << "\n";
        return 1;
      }
    }
    host.packages.push_back({std::string(o.name), std::string(o.version), std::string(o.origin), ""});
    const std::string step = "[" + std::to_string(k + 1) + "/" + n + "] ";
    const std::string full = std::string(o.name) + "-" + std::string(o.version);
    inv.out << step << "Installing " << full << "...\n" << step << "Extracting " << full << ": 100%\n";
  }
  return 0;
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
                  << p->version << "\nOrigin         : " << p->origin << "\nComment        : " << Comment(*p)
                  << "\n\n";
        }
        return status;
      }
      for (const auto& p : host.packages) {
        char line[256];
        std::snprintf(line, sizeof line, "%-31s %s\n", (p.name + "-" + p.version).c_str(), Comment(p).c_str());
        inv.out << line;
      }
      return 0;
    }
    if (cmd == "install") return Install(inv, host, rest);
    inv.err << "pkg: unknown command: " << cmd << "\nFor more information on available commands and options see 'pkg help'.\n";
    return 1;
  });
}

}  // namespace varnel::sim
