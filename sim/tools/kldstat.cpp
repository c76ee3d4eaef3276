// kldstat(8) over the host model's loaded modules: the table, `-n FILE` (one file, "vmm" or
// "vmm.ko") and `-m MODULE`, with "can't find file" / "can't find module" for one not loaded.
#include <cstdio>
#include <ostream>

#include "sim/tools/getopt.h"
#include "sim/tools/host.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

// Answers from the host model's module list, where a module's place in the list gives its Id and
// its simulated address. Bare drops a trailing ".ko" from both the wanted name and the stored one,
// so either spelling matches, while a name that is only ".ko" stays whole. RunKldstat either stops
// at the first match or prints the whole table, and its callback changes nothing in the model.
std::string Bare(std::string name) {
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ko") == 0) name.resize(name.size() - 3);
  return name;
}

}  // namespace

int RunKldstat(Invocation& inv) {
  Options o;
  if (!ParseOptions(inv.args, "dhqvi:m:n:", &o) || !o.operands.empty()) {
    inv.err << "usage: kldstat [-dhqv] [-i id] [-n filename]\n       kldstat [-dq] [-m modname]\n";
    return 1;
  }
  return WithHost(
      inv,
      [&](HostState& host) {
        auto line = [&](size_t k) {
          char buf[128];
          // Address and size follow from the index: k = 1 gives 0xffffffff81200000 and size
          // 0x23000. Entry 0 shows the module count as its Refs, the others 1.
          unsigned long long addr = 0xffffffff80200000ULL + k * 0x1000000ULL;
          std::snprintf(buf, sizeof buf, "%2zu %4d 0x%llx %8x %s\n", k + 1, k == 0 ? static_cast<int>(host.modules.size()) : 1,
                        addr, static_cast<unsigned>(0x20000 + k * 0x3000), host.modules[k].c_str());
          return std::string(buf);
        };
        if (o.Has('n') || o.Has('m')) {
          std::string want = Bare(o.Has('n') ? o.Value('n') : o.Value('m'));
          for (size_t k = 0; k < host.modules.size(); ++k) {
            if (Bare(host.modules[k]) != want) continue;
            // Tested before anything is printed, so with -q the exit status is the whole answer.
            if (o.Has('q')) return 0;
            if (o.Has('m')) {
              char buf[64];
              // Module ids count from 500, so the entry at index 2 prints as 502.
              std::snprintf(buf, sizeof buf, "Id  Refs Name\n%3zu %5d %s\n", 500 + k, 1, want.c_str());
              inv.out << buf;
            } else {
              inv.out << "Id Refs Address                Size Name\n" << line(k);
            }
            return 0;
          }
          if (!o.Has('q')) {
            inv.err << "kldstat: can't find " << (o.Has('m') ? "module " : "file ") << want
                    << ": No such file or directory\n";
          }
          return 1;
        }
        inv.out << "Id Refs Address                Size Name\n";
        for (size_t k = 0; k < host.modules.size(); ++k) inv.out << line(k);
        return 0;
      },
      false);
}

}  // namespace varnel::sim
