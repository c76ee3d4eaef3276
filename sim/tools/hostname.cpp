// hostname(1): prints the Comb's host name (its UTS namespace's), with -s up to the first dot and
// with -d after it; a name operand sets it.
#include <climits>
#include <ostream>
#include <unistd.h>

#include "internal/core/error.h"
#include "sim/tools/getopt.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

int RunHostname(Invocation& inv) {
  Options o;
  if (!ParseOptions(inv.args, "fsd", &o) || o.operands.size() > 1 || (o.Has('s') && o.Has('d'))) {
    inv.err << "usage: hostname [-f] [-s | -d] [name-of-host]\n";
    return 1;
  }
  if (o.operands.size() == 1) {
    const std::string& name = o.operands[0];
    if (::sethostname(name.data(), name.size()) != 0) {
      inv.err << "hostname: sethostname: " << core::ErrnoText(errno) << "\n";
      return 1;
    }
    return 0;
  }
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    inv.err << "hostname: gethostname: " << core::ErrnoText(errno) << "\n";
    return 1;
  }
  std::string name = buf;
  auto dot = name.find('.');
  if (o.Has('s')) name = name.substr(0, dot);
  if (o.Has('d')) name = dot == std::string::npos ? "" : name.substr(dot + 1);
  inv.out << name << "\n";
  return 0;
}

}  // namespace varnel::sim
