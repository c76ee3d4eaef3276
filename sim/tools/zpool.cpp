// zpool(8) for the host model's one pool: `zpool list [-Hp] [-o fields] [pool]` (its size, what
// the datasets' files take, and the rest free) and `zpool status [pool]`.
#include <ostream>

#include "internal/core/text.h"
#include "sim/tools/fstree.h"
#include "sim/tools/getopt.h"
#include "sim/tools/host.h"
#include "sim/tools/tool.h"
#include "sim/tools/zfsnum.h"

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage =
    "usage: zpool command args ...\n"
    "where 'command' is one of the following:\n\n"
    "\tlist [-gHLpPv] [-o property[,...]] [-T d|u] [pool] ... [interval [count]]\n"
    "\tstatus [-c [script1,script2,...]] [-igLpPstvxD]  [-T d|u] [pool] ... [interval [count]]\n";

// What the pool's files take: every dataset's directory and every snapshot copy.
uint64_t Allocated(const Invocation& inv, const HostState& host) {
  uint64_t total = 0;
  for (const auto& d : host.pool.datasets) {
    // Each dataset adds a flat 98304 bytes (96 KiB) on top of its files, so even an empty one
    // takes space.
    total += 98304;
    for (const auto& s : d.snapshots) total += TreeUsage(inv.env.state_dir + "/zfs/snap/" + s.store);
  }
  // Live files are counted by one walk from the pool's root directory, outside the loop, so they
  // enter the total once however many datasets there are.
  const std::string root = inv.env.At("/" + host.pool.name);
  return total + TreeUsage(root);
}

}  // namespace

// Checks run from the outside in: the command word, its options, then, with the host state at
// hand, pool names and properties. Bad usage gives 2 and an unknown pool 1, in both cases before
// anything goes to inv.out.
int RunZpool(Invocation& inv) {
  if (inv.args.empty()) {
    inv.err << "missing command\n" << kUsage;
    return 2;
  }
  const std::string cmd = inv.args[0];
  std::vector<std::string> rest(inv.args.begin() + 1, inv.args.end());
  Options o;
  if (cmd != "list" && cmd != "status") {
    inv.err << "unrecognized command '" << cmd << "'\n" << kUsage;
    return 2;
  }
  // A colon marks a letter that takes a value. Of the letters let through, list acts on H, p and
  // o, and status on none.
  if (!ParseOptions(rest, cmd == "list" ? "gHLpPvo:T:" : "igLpPstvxDT:c:", &o)) {
    inv.err << "invalid option '" << o.bad << "'\n" << kUsage;
    return 2;
  }
  return WithHost(
      inv,
      [&](HostState& host) {
        for (const auto& p : o.operands) {
          if (p != host.pool.name) {
            inv.err << "cannot open '" << p << "': no such pool\n";
            return 1;
          }
        }
        // Only the pool's name varies in this report. The spacing lines up for a five-letter name
        // such as zroot.
        if (cmd == "status") {
          inv.out << "  pool: " << host.pool.name << "\n state: ONLINE\nconfig:\n\n"
                  << "\tNAME        STATE     READ WRITE CKSUM\n"
                  << "\t" << host.pool.name << "       ONLINE       0     0     0\n"
                  << "\t  ada0p4    ONLINE       0     0     0\n\nerrors: No known data errors\n";
          return 0;
        }
        // Allocated() can exceed the configured size; capping it keeps the unsigned subtraction
        // for free from wrapping.
        uint64_t size = host.pool.size, alloc = std::min(Allocated(inv, host), size), free = size - alloc;
        // Integer division drops the fraction: 199 of 1000 gives 19.
        unsigned cap = static_cast<unsigned>(alloc * 100 / size);
        const bool p = o.Has('p');
        // With -p sizes are exact bytes; otherwise 1610612736 prints as 1.50G.
        auto num = [&](uint64_t v) { return p ? std::to_string(v) : NiceNumber(v); };
        std::vector<std::string> fields = {"name", "size", "alloc", "free", "ckpoint", "expandsz",
                                           "frag", "cap",  "dedup", "health", "altroot"};
        // -o replaces the default columns, keeping the order given.
        if (o.Has('o')) fields = core::Split(o.Value('o'), ",");
        std::vector<std::string> values;
        for (const auto& f : fields) {
          if (f == "name") values.push_back(host.pool.name);
          else if (f == "size") values.push_back(num(size));
          else if (f == "alloc" || f == "allocated") values.push_back(num(alloc));
          else if (f == "free") values.push_back(num(free));
          else if (f == "cap" || f == "capacity") values.push_back(std::to_string(cap) + (p ? "" : "%"));
          else if (f == "health") values.push_back("ONLINE");
          else if (f == "frag" || f == "fragmentation") values.push_back(p ? "0" : "0%");
          else if (f == "dedup" || f == "dedupratio") values.push_back(p ? "1.00" : "1.00x");
          else if (f == "ckpoint" || f == "expandsz" || f == "altroot") values.push_back("-");
          else {
            // Values are gathered before any output, so a bad name late in the list leaves no
            // partial row.
            inv.err << "bad property list: invalid property '" << f << "'\n" << kUsage;
            return 2;
          }
        }
        if (o.Has('H')) {
          inv.out << core::Join(values, "\t") << "\n";
          return 0;
        }
        std::string head, line;
        for (size_t k = 0; k < fields.size(); ++k) {
          std::string h = fields[k];
          for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          // A column is as wide as the longer of heading and value, plus two blanks. For SIZE over
          // 1.50G the width is 5, so the heading gets three blanks and the value two.
          size_t w = std::max(h.size(), values[k].size());
          head += h + std::string(w - h.size() + 2, ' ');
          line += values[k] + std::string(w - values[k].size() + 2, ' ');
        }
        while (!head.empty() && head.back() == ' ') head.pop_back();
        while (!line.empty() && line.back() == ' ') line.pop_back();
        inv.out << head << "\n" << line << "\n";
        return 0;
      },
      false);
}

}  // namespace varnel::sim
