// hastctl(8) over the host model's HAST roles and /etc/hast.conf:
//   hastctl create RES            writes the resource's metadata to its local provider
//   hastctl role init|primary|secondary RES|all
//   hastctl list [RES ...]        the blocks the HAST driver reads ("role: primary", ...)
// role and list talk to hastd, so they are refused while the hastd service is not running. A
// primary resource has its device "/dev/hast/RES", the provider's own bytes (a link to it); any
// other role has none.
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/hooks.h"
#include "sim/tools/host.h"
#include "sim/tools/statefile.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage =
    "usage: hastctl create [-d] [-c config] [-e extentsize] [-k keepdirty]\n"
    "\t\t[-m mediasize] name ...\n"
    "       hastctl role [-d] [-c config] <init | primary | secondary> all | name ...\n"
    "       hastctl list [-d] [-c config] [all | name ...]\n"
    "       hastctl status [-d] [-c config] [all | name ...]\n"
    "       hastctl dump [-d] [-c config] [all | name ...]\n";

struct Resource {
  std::string name, local, remote;
};

std::string HostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// The resources of hast.conf with this host's "on" block; a resource without one is an error.
core::Result<std::vector<Resource>> Config(const ToolEnv& env) {
  auto text = ReadFileOrEmpty(env.etc_dir + "/hast.conf");
  if (!text.ok()) return text.error();
  // hast.conf may name a node in full or by its first label: "node1.lan" also answers to "node1".
  // A name without a dot gives the same string twice.
  const std::string me = HostName(), short_me = me.substr(0, me.find('.'));
  std::vector<Resource> out;
  Resource cur;
  std::string on;
  // Nesting of the block being read: 0 outside, 1 inside a resource, 2 inside an "on" block. Lines
  // that fit no branch are passed over.
  int depth = 0;
  bool mine = false, found = false;
  for (const auto& raw : core::Split(*text, "\n")) {
    // Cuts a comment from the line; without a '#' the whole line is kept.
    auto w = core::Fields(raw.substr(0, raw.find('#')));
    if (w.empty()) continue;
    if (w[0] == "resource" && w.size() >= 2 && depth == 0) {
      cur = Resource{w[1], "", ""};
      found = false;
      depth = 1;
    } else if (w[0] == "on" && w.size() >= 2 && depth == 1) {
      on = w[1];
      // Decides whether the "local" and "remote" lines of this block count; those of the other
      // node's block are ignored.
      mine = on == me || on == short_me;
      depth = 2;
    } else if (w[0] == "local" && w.size() >= 2 && (depth == 1 || (depth == 2 && mine))) {
      // A "local" directly in the resource is a default that this host's block can replace. It
      // does not set found, so the "on" block still needs a "local" of its own.
      cur.local = w[1];
      if (depth == 2) found = true;
    } else if (w[0] == "remote" && w.size() >= 2 && (depth == 1 || (depth == 2 && mine))) {
      cur.remote = w[1];
    } else if (w[0] == "}") {
      // The closing brace must be the first word on its line. It leaves one level, and leaving the
      // resource itself checks and stores it.
      if (depth == 2) {
        depth = 1;
      } else if (depth == 1) {
        depth = 0;
        if (!found) {
          return core::Error::New("No resource " + cur.name + " configuration for this node (acceptable node names: " +
                                  me + ", " + short_me + ").");
        }
        out.push_back(cur);
      }
    }
  }
  return out;
}

// A state file that cannot be read counts as not running.
bool HastdRunning(const ToolEnv& env) {
  auto s = ReadFileOrEmpty(env.state_dir + "/service/hastd.state");
  return s.ok() && core::TrimSpace(*s) == "running";
}

// Drops the old link in either case, as symlink would refuse an existing name, then makes a new
// one if the device should be present.
void SetDevice(const ToolEnv& env, const Resource& r, bool present) {
  const std::string dev = env.At("/dev/hast/" + r.name);
  ::unlink(dev.c_str());
  if (!present) return;
  (void)core::MakeDirs(env.At("/dev/hast"), 0755);
  (void)!::symlink(env.At(r.local).c_str(), dev.c_str());
}

std::string Block(const Resource& r, const std::string& role) {
  // The status is derived from the role alone: primary shows "degraded", secondary "complete",
  // anything else "-".
  std::string status = role == "primary" ? "degraded" : role == "secondary" ? "complete" : "-";
  return r.name + ":\n"
         "  role: " + role + "\n"
         "  provname: " + r.name + "\n"
         "  localpath: " + r.local + "\n"
         "  extentsize: 2097152 (2.0MB)\n"
         "  keepdirty: 64\n"
         "  remoteaddr: " + r.remote + "\n"
         "  replication: memsync\n"
         "  status: " + status + "\n"
         "  workers: 2\n"
         "  dirty: 0 (0B)\n"
         "  statistics:\n"
         "    reads: 0\n"
         "    writes: 0\n"
         "    deletes: 0\n"
         "    flushes: 0\n"
         "    activemap updates: 0\n"
         "    local errors: read: 0, write: 0, delete: 0, flush: 0\n"
         "    queues: local: 0, send: 0, recv: 0, done: 0, idle: 0\n";
}

}  // namespace

std::optional<std::string> HastdServiceStart(Invocation& inv, HostState& host) {
  auto conf = Config(inv.env);
  // Returns before any role or device is touched, so a bad configuration leaves the host as it
  // was.
  if (!conf.ok()) return "[ERROR] [hastd] " + conf.error().message();
  for (auto& [res, role] : host.hast_roles) {
    role = "init";
  }
  for (const auto& r : *conf) SetDevice(inv.env, r, false);
  return std::nullopt;
}

// Goes by the recorded roles, not by hast.conf, so the device of a resource since taken out of the
// file is removed too.
void HastdServiceStop(Invocation& inv, HostState& host) {
  auto conf = Config(inv.env);
  for (auto& [res, role] : host.hast_roles) {
    role = "init";
    ::unlink(inv.env.At("/dev/hast/" + res).c_str());
  }
  (void)conf;
}

// Strips the options, checks the command word, then does the work on the HostState that WithHost
// hands in. The order of the checks decides which message a call with several mistakes gets.
int RunHastctl(Invocation& inv) {
  if (inv.args.empty()) {
    inv.err << kUsage;
    return 1;
  }
  const std::string cmd = inv.args[0];
  std::vector<std::string> rest;
  for (size_t k = 1; k < inv.args.size(); ++k) {
    const auto& x = inv.args[k];
    if (x == "-d") continue;
    // These options take a value, so the next word is stepped over as well: "role -c x primary r1"
    // leaves "primary" and "r1" in rest.
    if (x == "-c" || x == "-e" || x == "-k" || x == "-m") {
      ++k;
      continue;
    }
    rest.push_back(x);
  }
  if (cmd != "create" && cmd != "role" && cmd != "list" && cmd != "status" && cmd != "dump") {
    inv.err << kUsage;
    return 1;
  }
  return WithHost(inv, [&](HostState& host) {
    // Read before the commands part, so one resource without this host's block fails every
    // command, even for another resource.
    auto conf = Config(inv.env);
    if (!conf.ok()) {
      inv.err << "[ERROR] [hastctl] " << conf.error().message() << "\n";
      return 1;
    }
    // The pointers it returns point into conf, which must stay unchanged while they are in use.
    auto find = [&](const std::string& name) -> const Resource* {
      for (const auto& r : *conf) {
        if (r.name == name) return &r;
      }
      return nullptr;
    };
    if (cmd == "create") {
      if (rest.empty()) {
        inv.err << kUsage;
        return 1;
      }
      // Names are handled in turn: when one fails, those before it are already entered in host.
      for (const auto& name : rest) {
        const Resource* r = find(name);
        if (r == nullptr) {
          inv.err << "[ERROR] [" << name << "] Unknown resource " << name << ".\n";
          return 1;
        }
        struct stat st;
        if (::stat(inv.env.At(r->local).c_str(), &st) != 0) {
          inv.err << "[ERROR] [" << name << "] Unable to open " << r->local << ": No such file or directory.\n";
          return 1;
        }
        // Keeps the list free of duplicates when a resource is created again.
        if (std::find(host.hast_created.begin(), host.hast_created.end(), name) == host.hast_created.end()) {
          host.hast_created.push_back(name);
        }
        // emplace leaves an existing role alone, so creating a primary resource again does not
        // send it back to init.
        host.hast_roles.emplace(name, "init");
      }
      return 0;
    }
    // Comes after create, which works on the provider directly and needs no daemon; the commands
    // below do.
    if (!HastdRunning(inv.env)) {
      inv.err << "[ERROR] [hastctl] Unable to connect to hastd via /var/run/hastctl: No such file or directory.\n";
      return 1;
    }
    if (cmd == "role") {
      // rest holds the role first and then at least one name, so "role primary" alone gets the
      // usage text.
      if (rest.size() < 2 || (rest[0] != "init" && rest[0] != "primary" && rest[0] != "secondary")) {
        inv.err << kUsage;
        return 1;
      }
      // Every name is resolved before any role changes, so a misspelt one late in the list changes
      // nothing.
      std::vector<const Resource*> targets;
      for (size_t k = 1; k < rest.size(); ++k) {
        if (rest[k] == "all") {
          for (const auto& r : *conf) targets.push_back(&r);
          continue;
        }
        const Resource* r = find(rest[k]);
        if (r == nullptr) {
          inv.err << "[ERROR] [" << rest[k] << "] No such resource.\n";
          return 1;
        }
        targets.push_back(r);
      }
      for (const auto* r : targets) {
        // A role needs metadata from an earlier create. This is checked per resource inside the
        // loop, so targets before the failing one have already switched.
        if (std::find(host.hast_created.begin(), host.hast_created.end(), r->name) == host.hast_created.end()) {
          inv.err << "[ERROR] [" << r->name << "] Unable to read metadata from " << r->local << ": Invalid argument.\n";
          return 1;
        }
        host.hast_roles[r->name] = rest[0];
        // The device follows the role at once: it appears for primary and disappears for init and
        // secondary.
        SetDevice(inv.env, *r, rest[0] == "primary");
      }
      return 0;
    }
    std::vector<const Resource*> targets;
    // Reached by list, status and dump alike, which print the same blocks. Here "all" counts only
    // as the first word; later it is looked up as a resource name.
    if (rest.empty() || rest[0] == "all") {
      for (const auto& r : *conf) targets.push_back(&r);
    } else {
      for (const auto& name : rest) {
        const Resource* r = find(name);
        if (r == nullptr) {
          inv.err << "[ERROR] [" << name << "] No such resource.\n";
          return 1;
        }
        targets.push_back(r);
      }
    }
    for (const auto* r : targets) {
      auto it = host.hast_roles.find(r->name);
      // A configured resource with no recorded role is shown as "init", and printing it does not
      // add one.
      inv.out << Block(*r, it == host.hast_roles.end() ? "init" : it->second);
    }
    return 0;
  });
}

}  // namespace varnel::sim
