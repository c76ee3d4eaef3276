// sysctl(8): kernel state as the drivers read it. `sysctl -n name` prints the value, `sysctl name`
// prints "name: value", `sysctl name=value` prints "name: old -> new"; a name that is a node lists
// every oid under it. An unknown oid reads "sysctl: unknown oid 'name'" and a read-only one
// "sysctl: oid 'name' is read only"; either makes the exit status 1.
//
// Values come from the Comb's "sysctl" file (one name=value per line, written by this tool and by
// tests that want other values) over the defaults below; kern.hostname is the Comb's host name.
#include <algorithm>
#include <climits>
#include <map>
#include <ostream>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/getopt.h"
#include "sim/tools/host.h"
#include "sim/tools/statefile.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage =
    "usage: sysctl [-bdehiNnoqTtWx] [ -B <bufsize> ] [-f filename] name[=value] ...\n"
    "       sysctl [-bdehNnoqTtWx] [ -B <bufsize> ] -a\n";

struct Default {
  std::string_view name;
  std::string_view value;
  bool writable;
};

// A small amd64 host with one disk.
constexpr Default kDefaults[] = {
    {"hw.machine", "amd64", false},
    {"hw.model", "Simulated x86-64 CPU", false},
    {"hw.ncpu", "4", false},
    {"hw.pagesize", "4096", false},
    {"hw.physmem", "8589934592", false},
    {"kern.disks", "ada0", false},
    {"kern.osreldate", "1401000", false},
    {"kern.osrelease", "14.1-RELEASE", false},
    {"kern.ostype", "FreeBSD", false},
    {"kern.securelevel", "-1", true},
    {"net.inet.ip.forwarding", "0", true},
    {"net.inet6.ip6.forwarding", "0", true},
    {"net.link.bridge.pfil_bridge", "0", true},
    {"net.link.bridge.pfil_member", "0", true},
    {"security.jail.jailed", "0", false},
    {"vm.loadavg", "{ 0.10 0.15 0.20 }", false},
    {"vm.stats.vm.v_free_count", "1048576", false},
    {"vm.stats.vm.v_page_count", "2097152", false},
    {"vm.stats.vm.v_page_size", "4096", false},
};

constexpr std::string_view kHostnameOid = "kern.hostname";

std::map<std::string, std::string> ParseValues(std::string_view text) {
  std::map<std::string, std::string> values;
  for (const auto& line : core::Split(text, "\n")) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    values[std::string(core::TrimSpace(line.substr(0, eq)))] = line.substr(eq + 1);
  }
  return values;
}

std::string FormatValues(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) out += k + "=" + v + "\n";
  return out;
}

class Oids {
 public:
  explicit Oids(std::map<std::string, std::string> overrides) : overrides_(std::move(overrides)) {
    for (const auto& d : kDefaults) all_[std::string(d.name)] = std::string(d.value);
    for (const auto& [k, v] : overrides_) all_[k] = v;
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    all_[std::string(kHostnameOid)] = host;
  }
  const std::map<std::string, std::string>& All() const { return all_; }
  const std::map<std::string, std::string>& Overrides() const { return overrides_; }
  void SetBase(const std::string& name, const std::string& value) { all_[name] = value; }
  void Set(const std::string& name, const std::string& value) {
    overrides_[name] = value;
    all_[name] = value;
  }

  // The oids a name selects: itself, or every oid below it when it names a node.
  std::vector<std::string> Select(const std::string& name) const {
    if (all_.count(name) != 0) return {name};
    std::vector<std::string> out;
    for (auto it = all_.lower_bound(name + "."); it != all_.end() && core::StartsWith(it->first, name + "."); ++it) {
      out.push_back(it->first);
    }
    return out;
  }

  static bool Writable(const std::string& name) {
    if (name == kHostnameOid) return true;
    for (const auto& d : kDefaults) {
      if (d.name == name) return d.writable;
    }
    return true;  // oids a test added are its own to change
  }

 private:
  std::map<std::string, std::string> overrides_;
  std::map<std::string, std::string> all_;
};

void Print(Invocation& inv, const Options& o, const std::string& name, const std::string& value) {
  if (o.Has('N')) {
    inv.out << name << "\n";
  } else if (o.Has('n')) {
    inv.out << value << "\n";
  } else {
    inv.out << name << (o.Has('e') ? "=" : ": ") << value << "\n";
  }
}

}  // namespace

int RunSysctl(Invocation& inv) {
  Options o;
  if (!ParseOptions(inv.args, "abB:dehiNnoqTtWx", &o) || o.Has('h') ||
      (o.operands.empty() && !o.Has('a'))) {
    inv.err << kUsage;
    return 1;
  }
  const std::string path = inv.env.state_dir + "/sysctl";
  const bool writes = std::any_of(o.operands.begin(), o.operands.end(),
                                  [](const std::string& op) { return op.find('=') != std::string::npos; });
  auto lock = FileLock::Acquire(inv.env.state_dir + "/sysctl.lock", /*shared=*/!writes);
  if (!lock.ok()) {
    inv.err << "sysctl: " << lock.error().message() << "\n";
    return 1;
  }
  auto text = ReadFileOrEmpty(path);
  if (!text.ok()) {
    inv.err << "sysctl: " << text.error().message() << "\n";
    return 1;
  }
  Oids oids(ParseValues(*text));
  // The release is the host model's one, the same that uname shows, unless a test set its own;
  // the host model is read only when the release is asked for.
  const bool release_asked =
      o.Has('a') || std::any_of(o.operands.begin(), o.operands.end(), [&](const std::string& op) {
        auto selected = oids.Select(op.substr(0, op.find('=')));
        return std::find(selected.begin(), selected.end(), "kern.osrelease") != selected.end();
      });
  if (release_asked && oids.Overrides().count("kern.osrelease") == 0) {
    if (auto host = LoadHost(inv.env); host.ok()) oids.SetBase("kern.osrelease", host->release);
  }

  if (o.Has('a')) {
    for (const auto& [k, v] : oids.All()) Print(inv, o, k, v);
    return 0;
  }

  int status = 0;
  bool changed = false;
  for (const auto& operand : o.operands) {
    auto eq = operand.find('=');
    std::string name = operand.substr(0, eq);
    std::vector<std::string> selected = oids.Select(name);
    if (selected.empty()) {
      if (!o.Has('i')) {
        if (!o.Has('q')) inv.err << "sysctl: unknown oid '" << name << "'\n";
        status = 1;
      }
      continue;
    }
    if (eq == std::string::npos) {
      for (const auto& s : selected) Print(inv, o, s, oids.All().at(s));
      continue;
    }
    std::string value = operand.substr(eq + 1);
    if (selected.size() != 1 || selected[0] != name || !Oids::Writable(name)) {
      inv.err << "sysctl: oid '" << name << "' is read only\n";
      status = 1;
      continue;
    }
    std::string old = oids.All().at(name);
    if (name == kHostnameOid) {
      if (::sethostname(value.data(), value.size()) != 0) {
        inv.err << "sysctl: " << name << "=" << value << ": " << core::ErrnoText(errno) << "\n";
        status = 1;
        continue;
      }
    } else {
      oids.Set(name, value);
      changed = true;
    }
    if (o.Has('n')) {
      inv.out << old << " -> " << value << "\n";
    } else {
      inv.out << name << ": " << old << " -> " << value << "\n";
    }
  }
  if (changed) {
    if (auto err = core::WriteFileAtomic(path, FormatValues(oids.Overrides()), 0644); err) {
      inv.err << "sysctl: " << err.message() << "\n";
      return 1;
    }
  }
  return status;
}

}  // namespace varnel::sim
