// ps(1) as a jail's processes run it (jexec starts it in place of the Comb's real ps): the jail's
// own processes only, with -o pid, ppid, comm, args|command (a "=" after a name drops its
// header); without -o, FreeBSD's "  PID TT  STAT    TIME COMMAND" columns.
#include <ostream>

#include "internal/core/text.h"
#include "sim/tools/jailproc.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

int RunJailPs(Invocation& inv) {
  std::vector<std::string> fields;
  bool headers = true;
  const auto& a = inv.args;
  for (size_t k = 0; k < a.size(); ++k) {
    std::string x = a[k];
    if (x == "-o") {
      if (k + 1 >= a.size()) {
        inv.err << "ps: option requires an argument -- o\n";
        return 1;
      }
      for (auto f : core::Split(a[++k], ",")) {
        if (core::EndsWith(f, "=")) {
          f.pop_back();
          headers = false;
        }
        if (f != "pid" && f != "ppid" && f != "comm" && f != "args" && f != "command" && f != "ucomm") {
          inv.err << "ps: " << f << ": keyword not found\nps: no valid keywords; valid keywords:\n";
          return 1;
        }
        fields.push_back(f);
      }
      continue;
    }
    if (!x.empty() && x[0] == '-') x = x.substr(1);
    if (x.find_first_not_of("axwwceju") != std::string::npos) {
      inv.err << "ps: illegal option -- " << x << "\n";
      return 1;
    }
  }
  auto procs = JailProcesses(inv.env, inv.env.jail);
  if (fields.empty()) {
    inv.out << "  PID TT  STAT    TIME COMMAND\n";
    for (const auto& p : procs) {
      char line[64];
      std::snprintf(line, sizeof line, "%5d  -  SJ   0:00.00 ", p.pid);
      inv.out << line << p.args << "\n";
    }
    return 0;
  }
  if (headers) {
    std::vector<std::string> h;
    for (const auto& f : fields) {
      h.push_back(f == "pid" ? "  PID" : f == "ppid" ? " PPID" : f == "comm" || f == "ucomm" ? "COMMAND" : "COMMAND");
    }
    inv.out << core::Join(h, " ") << "\n";
  }
  for (const auto& p : procs) {
    std::vector<std::string> v;
    for (const auto& f : fields) {
      char num[16];
      if (f == "pid" || f == "ppid") {
        std::snprintf(num, sizeof num, "%5d", f == "pid" ? p.pid : p.ppid);
        v.push_back(num);
      } else if (f == "comm" || f == "ucomm") {
        v.push_back(p.comm);
      } else {
        v.push_back(p.args);
      }
    }
    inv.out << core::Join(v, " ") << "\n";
  }
  return 0;
}

}  // namespace varnel::sim
