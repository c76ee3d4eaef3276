// jls(8) over the host model's jails:
//   jls                         "   JID  IP Address      Hostname                      Path" rows
//   jls [-j N] -n [param ...]   name=value words, one jail a line (all parameters when none given)
//   jls [-j N] [-h] param ...   the values alone (-h: a first line of the names)
// "jls: jail "N" not found" when -j names no jail.
#include <ostream>

#include "internal/core/text.h"
#include "sim/tools/host.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage = "usage: jls [-dhNnqsv] [-j jail] [param ...]\n";

constexpr std::string_view kAllParams[] = {"jid", "name", "path", "host.hostname", "vnet", "persist", "ip4", "ip4.addr"};

// Gives a parameter's value as text. Whether it returns nullopt depends on the name alone, never
// on the jail, so RunJls can test names against an empty Jail before it prints.
std::optional<std::string> Value(const Jail& j, const std::string& p) {
  if (p == "jid") return std::to_string(j.jid);
  if (p == "name") return j.name;
  if (p == "path") return j.path;
  if (p == "host.hostname" || p == "host.domainname") return p == "host.hostname" ? j.hostname : "";
  if (p == "vnet") return std::string(j.vnet ? "new" : "inherit");
  if (p == "persist") return std::string(j.persist ? "persist" : "nopersist");
  // A vnet jail reports new whatever its addresses; without vnet, an address list means new and an
  // empty one inherit.
  if (p == "ip4") return std::string(j.vnet ? "new" : (j.ip4.empty() ? "inherit" : "new"));
  if (p == "ip4.addr") return j.ip4.empty() ? std::string("-") : core::Join(j.ip4, ",");
  return std::nullopt;
}

// Keeps a value in one piece within its line: lab 1 becomes "lab 1", and an empty value becomes ""
// so that it stays visible.
std::string Quoted(const std::string& v) {
  if (!v.empty() && v.find_first_of(" \t\"") == std::string::npos) return v;
  return "\"" + v + "\"";
}

}  // namespace

// Parses the options first, then picks the jails, checks the names and prints one of three layouts
// inside the WithHost callback. Its own refusals return 1 before the first output line.
int RunJls(Invocation& inv) {
  std::string which;
  bool named = false, header = false;
  std::vector<std::string> params;
  const auto& a = inv.args;
  for (size_t k = 0; k < a.size(); ++k) {
    const std::string& x = a[k];
    if (x == "-j") {
      if (k + 1 >= a.size()) {
        inv.err << "jls: option requires an argument -- j\n" << kUsage;
        return 1;
      }
      which = a[++k];
    } else if (x.size() > 1 && x[0] == '-') {
      for (size_t c = 1; c < x.size(); ++c) {
        if (x[c] == 'n') {
          named = true;
        } else if (x[c] == 'h') {
          header = true;
        } else if (std::string_view("dNqsv").find(x[c]) == std::string_view::npos) {
          inv.err << "jls: illegal option -- " << x[c] << "\n" << kUsage;
          return 1;
        }
      }
    } else {
      params.push_back(x);
    }
  }
  return WithHost(
      inv,
      [&](HostState& host) {
        std::vector<const Jail*> jails;
        if (!which.empty()) {
          const Jail* j = host.FindJail(which);
          if (j == nullptr) {
            inv.err << "jls: jail \"" << which << "\" not found\n";
            return 1;
          }
          jails.push_back(j);
        } else {
          for (const auto& j : host.jails) jails.push_back(&j);
        }
        // Names are checked even when there are no jails. The *Value below relies on this, since
        // an unknown name would leave it nothing to dereference.
        for (const auto& p : params) {
          if (!Value(Jail{}, p)) {
            inv.err << "jls: unknown parameter: " << p << "\n";
            return 1;
          }
        }
        // -h without parameters still gives this table; only a parameter or -n selects the word
        // layouts.
        if (params.empty() && !named) {
          inv.out << "   JID  IP Address      Hostname                      Path\n";
          for (const auto* j : jails) {
            char line[512];
            std::snprintf(line, sizeof line, "%6d  %-15s %-29s %s\n", j->jid,
                          j->ip4.empty() ? "" : j->ip4[0].c_str(), j->hostname.c_str(), j->path.c_str());
            inv.out << line;
          }
          return 0;
        }
        // Only -n gets here without parameters, and it then shows the full list.
        if (params.empty()) {
          for (auto p : kAllParams) params.emplace_back(p);
        }
        // With -n the words identify themselves, so -h is ignored.
        if (header && !named) inv.out << core::Join(params, " ") << "\n";
        for (const auto* j : jails) {
          std::vector<std::string> words;
          for (const auto& p : params) {
            std::string v = *Value(*j, p);
            if (named) {
              // The value of persist is a word in itself: jid and persist for jail 3 give "jid=3
              // persist" or "jid=3 nopersist".
              words.push_back(p == "persist" ? v : p + "=" + Quoted(v));
            } else {
              // A dash holds the place of an empty value, so the words still match the names in
              // the -h row one for one.
              words.push_back(v.empty() ? "-" : v);
            }
          }
          inv.out << core::Join(words, " ") << "\n";
        }
        return 0;
      },
      false);
}

}  // namespace varnel::sim
