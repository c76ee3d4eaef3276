// pfctl(8) over the host model's pf:
//   pfctl -a ANCHOR -f -       loads the anchor's rules from standard input
//   pfctl -a ANCHOR -sr        the anchor's rules as pfctl prints loaded rules (lists expanded,
//                              "block drop", "port = 22", the default state spelled out)
//   pfctl -a ANCHOR -F rules   empties it; "No such anchor" for one pf does not know
//   pfctl [-n] -f FILE         loads (or with -n checks) the main ruleset
//   pfctl -sr                  the main ruleset's rules: without its "set" options and tables
//   pfctl -s info              "Status: Enabled ..." with the state and match counters
//   pfctl -e | -d              enable or disable pf ("pf enabled", "pf already enabled", ...)
// A line that is neither a comment nor a pf statement is "stdin:N: syntax error" (or FILE:N) and
// nothing is loaded.
#include <fstream>
#include <ostream>
#include <sstream>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/pf/pfctlform.h"
#include "sim/tools/hooks.h"
#include "sim/tools/host.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage =
    "usage: pfctl [-AdeghMmNnOPqRrvz] [-a anchor] [-D macro=value] [-F modifier]\n"
    "\t[-f file] [-i interface] [-K host | network]\n"
    "\t[-k host | network | gateway | label | id] [-o level] [-p device]\n"
    "\t[-s modifier] [-t table -T command [address ...]] [-x level]\n";

// A line's first word is compared with these as a whole, which is why "nat-anchor" has its own
// entry beside "nat". SyntaxError looks no further than that word, so a new kind of statement must
// be added here before a ruleset using it can be loaded.
constexpr std::string_view kKeywords[] = {"pass", "block", "match", "anchor", "table", "set",  "scrub",
                                          "nat",  "rdr",   "binat", "antispoof", "load", "nat-anchor",
                                          "rdr-anchor", "binat-anchor", "altq", "queue", "ether"};

// A ruleset's statements: comments dropped, blanks collapsed, continuation lines joined.
std::vector<std::string> Statements(const std::string& text) {
  // pending gathers one statement across its lines: "pass in \" followed by "on em0 # lan" is
  // pushed as the single entry "pass in on em0".
  std::vector<std::string> out;
  std::string pending;
  for (auto line : core::Split(text, "\n")) {
    auto hash = line.find('#');
    // The comment is cut before the backslash test, so a backslash at the end of a comment does
    // not join the next line.
    if (hash != std::string::npos) line = line.substr(0, hash);
    bool more = !line.empty() && line.back() == '\\';
    if (more) line.pop_back();
    // The added space keeps the last word of one line apart from the first word of the next;
    // Fields and Join then reduce the blanks.
    pending += " " + line;
    if (more) continue;
    auto words = core::Fields(pending);
    pending.clear();
    if (!words.empty()) out.push_back(core::Join(words, " "));
  }
  return out;
}

// The number of the first line that is no pf statement, or 0.
int SyntaxError(const std::string& text) {
  // Lines count from 1, which leaves 0 free to mean "no error"; the callers depend on that in
  // their "if (int line = ...)" tests. Blank and comment lines are counted too, so the number
  // matches the text as the user sees it.
  int n = 0;
  for (const auto& raw : core::Split(text, "\n")) {
    ++n;
    auto words = core::Fields(raw.substr(0, raw.find('#')));
    if (words.empty()) continue;
    // Macro definitions ("ext_if = em0") are statements too.
    if (words.size() >= 2 && words[1] == "=") continue;
    // A macro written without blanks, such as "ext_if=em0", arrives as one word, so the equals
    // sign is looked for inside it.
    if (words[0].find('=') != std::string::npos) continue;
    bool known = false;
    for (auto k : kKeywords) known = known || words[0] == k;
    if (!known) return n;
  }
  return 0;
}

// Renders stored text at the time it is shown; the host model keeps rulesets as they were loaded.
// Main rules come out one statement per line with blanks collapsed, while an anchor's statements
// go through pfctlForm, which can turn one statement into several lines.
std::string Shown(const std::string& text, bool main) {
  std::string out;
  for (const auto& s : Statements(text)) {
    if (main && (core::StartsWith(s, "set ") || core::StartsWith(s, "table ") || s.find(" = ") != std::string::npos)) {
      continue;
    }
    if (main) {
      out += s + "\n";
      continue;
    }
    for (const auto& line : pf::pfctlForm(s)) out += line + "\n";
  }
  return out;
}

// The match counter is padded to a field of 14: a count of 250 gets 11 spaces before it. The min
// keeps the unsigned subtraction from wrapping when the number has more than 14 digits. The other
// counters are fixed text.
std::string Info(const HostState& host) {
  std::ostringstream o;
  o << "Status: " << (host.pf.enabled ? "Enabled" : "Disabled") << " for 0 days 00:00:00           Debug: Urgent\n\n"
    << "State Table                          Total             Rate\n"
    << "  current entries                        0               \n"
    << "  searches                               0            0.0/s\n"
    << "  inserts                                0            0.0/s\n"
    << "  removals                               0            0.0/s\n"
    << "Counters\n"
    << "  match                      " << std::string(14 - std::min<size_t>(14, std::to_string(host.pf.matches).size()), ' ')
    << host.pf.matches << "            0.0/s\n"
    << "  bad-offset                             0            0.0/s\n"
    << "  fragment                               0            0.0/s\n";
  return o.str();
}

// Returns nullopt on success and the complaint on failure, so a caller's "if (auto bad = ...)" is
// the error branch. The name "-" takes the input already collected in the invocation; other names
// are mapped through At, but the message shows the name as the user gave it.
std::optional<std::string> ReadRules(Invocation& inv, const std::string& file, std::string* text) {
  if (file == "-") {
    *text = inv.stdin_data;
    return std::nullopt;
  }
  auto r = core::ReadFile(inv.env.At(file));
  if (!r.ok()) return "pfctl: " + file + ": No such file or directory";
  *text = *r;
  return std::nullopt;
}

}  // namespace

// Returns nullopt when pf was started, otherwise the text to report. The rules are checked before
// the host is touched, so a bad pf.conf leaves both the loaded rules and the enabled flag as they
// were.
std::optional<std::string> PfServiceStart(Invocation& inv, HostState& host) {
  auto conf = core::ReadFile(inv.env.etc_dir + "/pf.conf");
  if (!conf.ok()) return std::string("/etc/rc.d/pf: WARNING: /etc/pf.conf is not readable.");
  if (int line = SyntaxError(*conf)) {
    return "/etc/pf.conf:" + std::to_string(line) + ": syntax error\npfctl: Syntax error in config file: pf rules not loaded";
  }
  host.pf.main_rules = *conf;
  host.pf.enabled = true;
  return std::nullopt;
}

// The loaded rules and anchors stay in the host model; just the enabled flag changes.
void PfServiceStop(HostState& host) { host.pf.enabled = false; }

// Unlike a start, a reload leaves the enabled flag alone, so a disabled pf gets the new rules and
// stays disabled. A file that fails the check leaves the old rules loaded.
std::optional<std::string> PfServiceReload(Invocation& inv, HostState& host) {
  auto conf = core::ReadFile(inv.env.etc_dir + "/pf.conf");
  if (!conf.ok()) return std::string("pfctl: /etc/pf.conf: No such file or directory");
  if (int line = SyntaxError(*conf)) {
    return "/etc/pf.conf:" + std::to_string(line) + ": syntax error\npfctl: Syntax error in config file: pf rules not loaded";
  }
  host.pf.main_rules = *conf;
  return std::nullopt;
}

// Parses all options first, then acts on the host in one WithHost call. The actions follow a fixed
// order whatever the order of the arguments: enable, disable, flush, load, show. The first one
// that fails ends the call with status 1.
int RunPfctl(Invocation& inv) {
  std::string anchor, file, show, flush;
  bool enable = false, disable = false, check_only = false;
  const auto& a = inv.args;
  for (size_t k = 0; k < a.size(); ++k) {
    std::string x = a[k];
    // A lone "-" is refused here, but the one in "-f -" does not get this far, because value() has
    // already consumed it as the operand of -f.
    if (x.size() < 2 || x[0] != '-') {
      inv.err << kUsage;
      return 1;
    }
    for (size_t c = 1; c < x.size(); ++c) {
      char f = x[c];
      // Fetches an option's operand from the rest of the same word or, failing that, from the next
      // argument: "-sr" gives "r", and "-nf FILE" sets check_only and then gives "FILE". False
      // means there was neither.
      auto value = [&](std::string* into) {
        if (c + 1 < x.size()) {
          *into = x.substr(c + 1);
        } else if (k + 1 < a.size()) {
          *into = a[++k];
        } else {
          return false;
        }
        // Ends the loop over this word, so the letters of an operand are not read as further
        // options.
        c = x.size();
        return true;
      };
      bool ok = true;
      if (f == 'a') ok = value(&anchor);
      else if (f == 'f') ok = value(&file);
      else if (f == 's') ok = value(&show);
      else if (f == 'F') ok = value(&flush);
      else if (f == 'e') enable = true;
      else if (f == 'd') disable = true;
      else if (f == 'n') check_only = true;
      else if (f == 'q' || f == 'v' || f == 'g') {
      } else {
        inv.err << "pfctl: illegal option -- " << f << "\n" << kUsage;
        return 1;
      }
      if (!ok) {
        inv.err << "pfctl: option requires an argument -- " << f << "\n" << kUsage;
        return 1;
      }
    }
  }
  // Checked before WithHost, so an invalid anchor name is refused without any action on the host.
  if (!anchor.empty() && (anchor[0] == '/' || anchor.find("..") != std::string::npos)) {
    inv.err << "pfctl: anchor name '" << anchor << "' is invalid\n";
    return 1;
  }
  return WithHost(inv, [&](HostState& host) {
    if (enable) {
      if (host.pf.enabled) {
        inv.err << "pfctl: pf already enabled\n";
        return 1;
      }
      host.pf.enabled = true;
      inv.err << "pf enabled\n";
    }
    if (disable) {
      if (!host.pf.enabled) {
        inv.err << "pfctl: pf not enabled\n";
        return 1;
      }
      host.pf.enabled = false;
      inv.err << "pf disabled\n";
    }
    if (!flush.empty()) {
      if (flush != "rules" && flush != "all" && flush != "nat" && flush != "states" && flush != "Tables") {
        inv.err << "pfctl: Unknown flush modifier '" << flush << "'\n" << kUsage;
        return 1;
      }
      if (anchor.empty()) {
        // Without -a the main ruleset is the target, here as well as for loading and showing.
        host.pf.main_rules.clear();
      } else if (host.pf.anchors.count(anchor) == 0) {
        inv.err << "pfctl: Anchor '" << anchor << "': No such anchor\n";
        return 1;
      } else {
        // The anchor is emptied but stays in the map, so a later -sr prints nothing instead of "No
        // such anchor". The count test above has to come first, because operator[] would create an
        // unknown anchor.
        host.pf.anchors[anchor].clear();
      }
      inv.err << "rules cleared\n";
    }
    if (!file.empty()) {
      std::string text;
      if (auto bad = ReadRules(inv, file, &text)) {
        inv.err << *bad << "\n";
        return 1;
      }
      // The whole text is checked before anything is stored, so one bad line leaves the previous
      // ruleset in place.
      if (int line = SyntaxError(text)) {
        inv.err << (file == "-" ? "stdin" : file) << ":" << line << ": syntax error\n"
                << "pfctl: Syntax error in config file: pf rules not loaded\n";
        return 1;
      }
      // With -n the text has been read and checked by now, and errors were reported as usual; just
      // the storing is left out.
      if (!check_only) {
        if (anchor.empty()) {
          host.pf.main_rules = text;
        } else {
          // Loading creates an anchor that does not exist yet, replaces the text of one that does,
          // and so makes it known to -sr and -F.
          host.pf.anchors[anchor] = text;
        }
      }
    }
    // Showing comes last, so a call with both -f and -s prints the rules it has just loaded.
    if (!show.empty()) {
      if (show == "info" || show == "i") {
        inv.out << Info(host);
      } else if (show == "r" || show == "rules") {
        if (anchor.empty()) {
          inv.out << Shown(host.pf.main_rules, true);
        } else if (host.pf.anchors.count(anchor) == 0) {
          inv.err << "pfctl: Anchor '" << anchor << "': No such anchor\n";
          return 1;
        } else {
          inv.out << Shown(host.pf.anchors[anchor], false);
        }
      } else if (show == "Anchors" || show == "A") {
        // Lists every anchor in the map, including those that were emptied.
        for (const auto& [name, rules] : host.pf.anchors) inv.out << "  " << name << "\n";
      } else if (show == "states" || show == "s") {
      } else {
        inv.err << "pfctl: Unknown show modifier '" << show << "'\n" << kUsage;
        return 1;
      }
    }
    return 0;
  });
}

}  // namespace varnel::sim
