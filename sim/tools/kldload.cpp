// kldload(8): loads a module of the GENERIC kernel's set into the host model ("vmm", "nmdm",
// "if_bridge", "pf", ...); "module already loaded or in kernel" for one that is, "No such file or
// directory" for one there is no file for.
#include <algorithm>
#include <ostream>

#include "sim/tools/getopt.h"
#include "sim/tools/host.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr std::string_view kAvailable[] = {"vmm",      "nmdm",     "if_bridge", "if_epair", "if_tuntap", "if_vlan",
                                           "pf",       "pflog",    "geom_gate", "linux",    "linux64",   "fusefs",
                                           "ipfw",     "carp",     "if_lagg",   "zfs",      "cryptodev", "aesni"};

}  // namespace

int RunKldload(Invocation& inv) {
  Options o;
  if (!ParseOptions(inv.args, "nqv", &o) || o.operands.empty()) {
    inv.err << "usage: kldload [-nqv] file ...\n";
    return 1;
  }
  return WithHost(inv, [&](HostState& host) {
    int status = 0;
    for (auto name : o.operands) {
      std::string bare = name.size() > 3 && name.substr(name.size() - 3) == ".ko" ? name.substr(0, name.size() - 3) : name;
      bool loaded = false;
      for (const auto& m : host.modules) loaded = loaded || m == bare + ".ko";
      if (loaded) {
        if (o.Has('n')) continue;
        inv.err << "kldload: can't load " << name << ": module already loaded or in kernel\n";
        status = 1;
        continue;
      }
      if (std::find(std::begin(kAvailable), std::end(kAvailable), bare) == std::end(kAvailable)) {
        inv.err << "kldload: can't load " << name << ": No such file or directory\n";
        status = 1;
        continue;
      }
      host.modules.push_back(bare + ".ko");
      if (o.Has('v')) inv.out << "Loaded " << bare << ", id=" << host.modules.size() << "\n";
    }
    return status;
  });
}

}  // namespace varnel::sim
