// uname(1) from the host model's one release (the same that sysctl kern.osrelease shows):
// -s -n -r -v -m -p -i -a, -K and -U the release date numbers; a Comb's fixture answers first.
#include <climits>
#include <ostream>
#include <unistd.h>

#include "internal/core/text.h"
#include "sim/tools/fixtures.h"
#include "sim/tools/host.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

int RunUname(Invocation& inv) {
  if (int code; AnswerFromFixture(inv, &code)) return code;
  std::string flags;
  for (const auto& a : inv.args) {
    if (a.size() < 2 || a[0] != '-' || a.find_first_not_of("-abiKmnoprsUv") != std::string::npos) {
      inv.err << "usage: uname [-abiKmnoprsUv]\n";
      return 1;
    }
    flags += a.substr(1);
  }
  if (flags.empty()) flags = "s";
  if (flags.find('a') != std::string::npos) flags = "snrvm";
  return WithHost(
      inv,
      [&](HostState& host) {
        char name[HOST_NAME_MAX + 1] = {};
        ::gethostname(name, sizeof name - 1);
        std::vector<std::string> out;
        for (char f : std::string("snrvmpiKUbo")) {
          if (flags.find(f) == std::string::npos) continue;
          switch (f) {
            case 's': case 'o': out.push_back("FreeBSD"); break;
            case 'n': out.push_back(name); break;
            case 'r': out.push_back(host.release); break;
            case 'v': out.push_back(host.version); break;
            case 'm': case 'p': out.push_back("amd64"); break;
            case 'i': out.push_back("GENERIC"); break;
            case 'K': case 'U': out.push_back("1401000"); break;
            case 'b': out.push_back("10e31f0946d8"); break;
          }
        }
        inv.out << core::Join(out, " ") << "\n";
        return 0;
      },
      false);
}

}  // namespace varnel::sim
