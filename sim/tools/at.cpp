// at(1): `at [-q queue] [-f file] TIMESPEC` queues the script (standard input, or the file) in the
// host model and confirms on standard error as FreeBSD does: "job N at Wed Jan 10 12:39:00 2024".
// "at: garbled time" for a time it cannot read.
#include <ostream>

#include "internal/core/atomic_file.h"
#include "sim/tools/atjobs.h"
#include "sim/tools/getopt.h"
#include "sim/tools/host.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

int RunAt(Invocation& inv) {
  Options o;
  if (!ParseOptions(inv.args, "q:f:mMlrvc", &o) || o.operands.empty()) {
    inv.err << "usage: at [-q x] [-f file] [-m] time\n"
               "       at -c job [job ...]\n"
               "       at [-f file] -t [[CC]YY]MMDDhhmm[.SS]\n"
               "       at -r job ...\n"
               "       at -l -q queuename\n"
               "       at -l [job ...]\n"
               "       atq [-q x] [-v]\n"
               "       atrm job ...\n"
               "       batch [-f file] [-m]\n";
    return 1;
  }
  auto when = ParseAtSpec(o.operands, AtNow());
  if (!when) {
    inv.err << "at: garbled time\n";
    return 1;
  }
  std::string script = inv.stdin_data;
  if (o.Has('f')) {
    auto r = core::ReadFile(inv.env.At(o.Value('f')));
    if (!r.ok()) {
      inv.err << "at: cannot open input file " << o.Value('f') << ": No such file or directory\n";
      return 1;
    }
    script = *r;
  }
  std::string queue = o.Has('q') ? o.Value('q') : "a";
  return WithHost(inv, [&](HostState& host) {
    AtJob job{host.next_at_job++, *when, script, queue, "root"};
    host.at_jobs.push_back(job);
    inv.err << "job " << job.id << " at " << AtTime(job.when, false) << "\n";
    return 0;
  });
}

}  // namespace varnel::sim
