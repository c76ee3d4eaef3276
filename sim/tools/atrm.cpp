// atrm(1): `atrm JOB ...` removes queued jobs; "atrm: N: no such job number" for one that is not
// (or no longer) queued.
#include <algorithm>
#include <ostream>

#include "sim/tools/host.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

int RunAtrm(Invocation& inv) {
  if (inv.args.empty()) {
    inv.err << "usage: atrm job ...\n";
    return 1;
  }
  return WithHost(inv, [&](HostState& host) {
    int status = 0;
    for (const auto& a : inv.args) {
      auto before = host.at_jobs.size();
      std::erase_if(host.at_jobs, [&](const AtJob& j) { return std::to_string(j.id) == a; });
      if (host.at_jobs.size() == before) {
        inv.err << "atrm: " << a << ": no such job number\n";
        status = 1;
      }
    }
    return status;
  });
}

}  // namespace varnel::sim
