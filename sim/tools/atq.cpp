// atq(1): the queued jobs in FreeBSD's columns ("Date", "Owner", "Queue", "Job#"), the job number
// last on each line; nothing at all for an empty queue.
#include <ostream>

#include "sim/tools/atjobs.h"
#include "sim/tools/getopt.h"
#include "sim/tools/host.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

int RunAtq(Invocation& inv) {
  Options o;
  if (!ParseOptions(inv.args, "q:v", &o) || !o.operands.empty()) {
    inv.err << "usage: atq [-q x] [-v]\n";
    return 1;
  }
  return WithHost(
      inv,
      [&](HostState& host) {
        bool header = false;
        for (const auto& j : host.at_jobs) {
          if (o.Has('q') && j.queue != o.Value('q')) continue;
          if (!header) inv.out << "Date\t\t\t\tOwner\t\tQueue\tJob#\n";
          header = true;
          inv.out << AtTime(j.when, true) << "\t" << j.user << "\t\t" << j.queue << "\t" << j.id << "\n";
        }
        return 0;
      },
      false);
}

}  // namespace varnel::sim
