// sysrc(8): reads and changes rc.conf variables. Forms: `sysrc -n name` prints the value,
// `sysrc name` prints "name: value", `sysrc name=value` (also += and -= on blank-separated words)
// prints "name: old -> new", `sysrc -x name` deletes; an unknown variable reads
// "sysrc: unknown variable 'name'" and makes the exit status 1.
#include <algorithm>
#include <ostream>

#include "internal/core/text.h"
#include "sim/tools/getopt.h"
#include "sim/tools/rcconf.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage =
    "usage: sysrc [-cdDeEhinNqvx] [-s name] [-f file] [-j jail|-R dir] name[[+|-]=value] ...\n"
    "       sysrc [-cdDeEhinNqvx] [-s name] [-f file] [-j jail|-R dir] -a|-A\n";

struct Change {
  std::string name;
  char op = 0;  // 0 for a read, '=', '+' or '-'
  std::string value;
};

// Splits at the first '=', so the value may hold more of them: "x+=a=b" is first cut into "x+" and
// "a=b", then the trailing '+' moves from the name to op. Without '=' the operand is a read and
// value stays empty.
Change ParseOperand(const std::string& operand) {
  Change c;
  auto eq = operand.find('=');
  if (eq == std::string::npos) {
    c.name = operand;
    return c;
  }
  c.op = '=';
  c.name = operand.substr(0, eq);
  c.value = operand.substr(eq + 1);
  if (!c.name.empty() && (c.name.back() == '+' || c.name.back() == '-')) {
    c.op = c.name.back();
    c.name.pop_back();
  }
  return c;
}

// '=' takes the value as it is, spacing included. '+' appends just the words not yet there, so "a
// b" with "b c" gives "a b c"; '-' drops every copy of a word, so "a b a" with "a" gives "b". Both
// rejoin the words with single blanks.
std::string ApplyWords(const std::string& old, char op, const std::string& value) {
  if (op == '=') return value;
  std::vector<std::string> words = core::Fields(old);
  for (const auto& w : core::Fields(value)) {
    auto it = std::find(words.begin(), words.end(), w);
    if (op == '+' && it == words.end()) words.push_back(w);
    if (op == '-') words.erase(std::remove(words.begin(), words.end(), w), words.end());
  }
  return core::Join(words, " ");
}

// When several format options are given, N wins over n, and n over e.
void Show(Invocation& inv, const Options& o, const std::string& name, const std::string& value) {
  if (o.Has('q') || o.Has('c')) return;
  if (o.Has('N')) {
    inv.out << name << "\n";
  } else if (o.Has('n')) {
    inv.out << value << "\n";
  } else if (o.Has('e')) {
    inv.out << name << "=\"" << value << "\"\n";
  } else {
    inv.out << name << ": " << value << "\n";
  }
}

}  // namespace

int RunSysrc(Invocation& inv) {
  Options o;
  if (!ParseOptions(inv.args, "cdDeEf:hij:inNqR:s:vxaA", &o) || o.Has('h') ||
      (o.operands.empty() && !o.Has('a') && !o.Has('A'))) {
    inv.err << kUsage;
    return 1;
  }
  RcConf conf = RcConf::Defaults(inv.env.etc_dir);
  // Files named with -f replace the default list instead of adding to it. Repeated options add up
  // in order: "-f a,b -f c" reads a, b, c.
  if (o.Has('f')) {
    conf.files.clear();
    for (const auto& g : o.given) {
      if (g.first != 'f') continue;
      for (auto& part : core::Split(g.second, ",")) {
        for (auto& f : core::Fields(part)) conf.files.push_back(f);
      }
    }
  }
  auto vars = conf.Load();
  if (!vars.ok()) {
    inv.err << "sysrc: " << vars.error().message() << "\n";
    return 1;
  }

  if (o.Has('a') || o.Has('A')) {
    RcConf scope = conf;
    // Relies on the default list being non-empty with the defaults file first; a list given with
    // -f is kept whole.
    if (o.Has('a') && !o.Has('f')) scope.files.erase(scope.files.begin());  // not the defaults
    auto shown = scope.Load();
    if (!shown.ok()) {
      inv.err << "sysrc: " << shown.error().message() << "\n";
      return 1;
    }
    for (const auto& [k, v] : *shown) Show(inv, o, k, v);
    return 0;
  }

  int status = 0;
  // Chosen after -f has replaced the list, and shared by all operands.
  const std::string target = conf.WriteTarget();
  const std::string lock = inv.env.state_dir + "/rc.conf.lock";
  // Operands run in order against the values held in vars, which each change updates, so "x=a
  // x+=b" ends with "a b". A bad or unknown name only sets the status and the rest still run; a
  // failed write returns at once, leaving earlier changes in the file.
  for (const auto& operand : o.operands) {
    Change c = ParseOperand(operand);
    if (!ValidRcName(c.name)) {
      inv.err << "sysrc: " << c.name << ": name contains characters not allowed in shell\n";
      status = 1;
      continue;
    }
    auto it = vars->find(c.name);
    // Kept apart from old, since a variable set to an empty value is known while old is empty in
    // both cases.
    const bool known = it != vars->end();
    const std::string old = known ? it->second : "";

    if (c.op == 0 && o.Has('x')) {
      if (!known) {
        // -i silences the message only; the status is still 1.
        if (!o.Has('i')) inv.err << "sysrc: unknown variable '" << c.name << "'\n";
        status = 1;
        continue;
      }
      // nullopt asks for removal, where an empty string would set an empty value.
      if (auto err = UpdateRcFile(target, c.name, std::nullopt, lock); err) {
        inv.err << "sysrc: " << err.message() << "\n";
        return 1;
      }
      vars->erase(c.name);
      continue;
    }
    if (c.op == 0) {
      if (!known) {
        if (!o.Has('i') && !o.Has('c')) inv.err << "sysrc: unknown variable '" << c.name << "'\n";
        status = 1;
        continue;
      }
      Show(inv, o, c.name, old);
      continue;
    }

    std::string next = ApplyWords(old, c.op, c.value);
    // A check writes nothing: the status stays 0 only if the variable exists and already has the
    // resulting value. An unknown one gives 1 even when next is empty.
    if (o.Has('c')) {
      if (!known || next != old) status = 1;
      continue;
    }
    if (auto err = UpdateRcFile(target, c.name, next, lock); err) {
      inv.err << "sysrc: " << err.message() << "\n";
      return 1;
    }
    (*vars)[c.name] = next;
    if (o.Has('q')) continue;
    if (o.Has('n')) {
      inv.out << old << " -> " << next << "\n";
    } else {
      inv.out << c.name << ": " << old << " -> " << next << "\n";
    }
  }
  return status;
}

}  // namespace varnel::sim
