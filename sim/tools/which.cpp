// which(1): where a program is, as a FreeBSD host would answer: a tool of the table at its
// FreeBSD path ("/sbin/zfs"), an allowed real program at its place on the Comb's PATH; nothing
// and status 1 for one the Comb cannot run. -a is accepted, -s prints nothing.
#include <ostream>
#include <unistd.h>

#include "internal/core/text.h"
#include "sim/tools/getopt.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

int RunWhich(Invocation& inv) {
  Options o;
  if (!ParseOptions(inv.args, "as", &o) || o.operands.empty()) {
    inv.err << "usage: which [-as] program ...\n";
    return 1;
  }
  int status = 0;
  for (const auto& name : o.operands) {
    std::string found;
    if (const ToolEntry* t = FindTool(name); t != nullptr && t->run != nullptr) {
      found = std::string(t->freebsd_path);
    } else if (t == nullptr && name.find('/') == std::string::npos) {
      for (const auto& dir : core::Split(inv.env.Path(), ":")) {
        if (dir.empty() || dir == inv.env.state_dir + "/bin") continue;
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) {
          found = dir + "/" + name;
          break;
        }
      }
    }
    if (found.empty()) {
      status = 1;
      continue;
    }
    if (!o.Has('s')) inv.out << found << "\n";
  }
  return status;
}

}  // namespace varnel::sim
