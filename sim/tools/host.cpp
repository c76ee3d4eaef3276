/*
 * Keeps the host model in a JSON file and gives tools a locked way to use it. A call through
 * WithHost takes the file lock, reads the text, turns it into a HostState or builds a fresh one,
 * hands that to the callback, and writes the result back only if its text differs. LoadHost and
 * SaveHost do the plain read and write and take no lock themselves. The Find methods return
 * pointers into the model's vectors, so adding or erasing elements can leave such a pointer
 * dangling.
 */
#include "sim/tools/host.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/statefile.h"

namespace varnel::sim {

// These lists decide what is stored: a field left out of its list is lost between one tool run and
// the next. A key absent from the file takes the struct's default value, while a value of the
// wrong type throws, which LoadHostText turns into an error.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(InetAddr, ip, prefix)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Iface, name, kind, up, mtu, mac, description, inet, groups, members,
                                                vlan_tag, vlan_parent, peer, stack, home, opened_by, ipackets, ibytes,
                                                opackets, obytes)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(DefaultRoute, stack, gateway)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Snapshot, name, guid, creation, store)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Dataset, name, props, snapshots, origin, creation, resume_token,
                                                partial)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Pool, name, size, datasets)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Vm, name, pid, fbuf_port, com1, taps)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Jail, name, jid, path, hostname, vnet, persist, ip4)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(PfState, enabled, main_rules, anchors, matches)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Mount, device, mountpoint, type, fsid)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(AtJob, id, when, script, queue, user)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Package, name, version, origin, candidate)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(HostState, ifaces, routes, pool, vms, jails, next_jid, pf, hast_roles,
                                                hast_created, mounts, at_jobs, next_at_job, modules, packages, release,
                                                version, next_guid)

namespace {

// A locally administered MAC from a seed text, so a Comb's interfaces keep their addresses.
std::string MacFrom(const std::string& seed) {
  std::string h = Sha256Hex(seed);
  return "58:9c:fc:" + h.substr(0, 2) + ":" + h.substr(2, 2) + ":" + h.substr(4, 2);
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Iface* HostState::FindIface(const std::string& name, const std::string& stack) {
  for (auto& i : ifaces) {
    if (i.name == name && i.stack == stack) return &i;
  }
  return nullptr;
}

Iface* HostState::FindIfaceAnywhere(const std::string& name) {
  for (auto& i : ifaces) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

Dataset* HostState::FindDataset(const std::string& name) {
  for (auto& d : pool.datasets) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

Jail* HostState::FindJail(const std::string& name_or_jid) {
  for (auto& j : jails) {
    // A numeric argument is compared with both name and jid, so "3" finds whichever comes first in
    // the list: a jail named 3 or the one with jid 3.
    if (j.name == name_or_jid || std::to_string(j.jid) == name_or_jid) return &j;
  }
  return nullptr;
}

Vm* HostState::FindVm(const std::string& name) {
  for (auto& v : vms) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

HostState FreshHost(const std::string& hostname) {
  HostState h;
  Iface em0;
  em0.name = "em0";
  em0.kind = "ether";
  em0.up = true;
  em0.mac = MacFrom(hostname + "/em0");
  em0.inet = {{"10.0.2.15", 24}};
  em0.ipackets = 1024;
  em0.ibytes = 1048576;
  em0.opackets = 512;
  em0.obytes = 262144;
  Iface lo0;
  lo0.name = "lo0";
  lo0.kind = "loop";
  lo0.up = true;
  lo0.mtu = 16384;
  lo0.inet = {{"127.0.0.1", 8}};
  h.ifaces = {em0, lo0};
  h.routes = {{"", "10.0.2.2"}};
  Dataset root;
  root.name = "zroot";
  root.props["mountpoint"] = "/zroot";
  root.creation = Now();
  h.pool.datasets = {root};
  h.modules = {"kernel", "zfs.ko", "cryptodev.ko", "acpi_wmi.ko", "intpm.ko", "smbus.ko"};
  h.packages = {{"pkg", "1.21.3", "ports-mgmt/pkg", ""}};
  return h;
}

std::string HostStatePath(const ToolEnv& env) { return env.state_dir + "/host.json"; }

namespace {

// The file as written, so that a caller that changed nothing need not write it again.
std::string HostText(const HostState& host) { return nlohmann::json(host).dump(1) + "\n"; }

// Passes the raw text out before parsing it. For an empty text the caller therefore compares ""
// with the serialised fresh host, finds a difference, and a writing call stores the new host even
// if its callback changed nothing.
core::Result<HostState> LoadHostText(const ToolEnv& env, std::string* text_out) {
  const std::string path = HostStatePath(env);
  auto text = ReadFileOrEmpty(path);
  if (!text.ok()) return text.error();
  if (text_out != nullptr) *text_out = *text;
  if (text->empty()) {
    // The zeroed buffer and the size less one keep the name terminated even if it is cut short.
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    return FreshHost(host);
  }
  // With exceptions off, broken syntax gives a discarded value instead of a throw. The conversion
  // below can still throw on a wrong type, hence the try block.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return core::Error::New("damaged state file " + path + ": not a JSON object");
  try {
    return j.get<HostState>();
  } catch (const nlohmann::json::exception& e) {
    return core::Error::New("damaged state file " + path + ": " + e.what());
  }
}

core::Error WriteHostText(const ToolEnv& env, const std::string& text) {
  return core::WriteFileAtomic(HostStatePath(env), text, 0644, {.temp_pattern = "", .sync = false});
}

}  // namespace

core::Result<HostState> LoadHost(const ToolEnv& env) { return LoadHostText(env, nullptr); }

core::Error SaveHost(const ToolEnv& env, const HostState& host) { return WriteHostText(env, HostText(host)); }

int WithHost(Invocation& inv, const std::function<int(HostState&)>& fn, bool write) {
  // Readers share the lock: a Comb's daemons read its state far more often than they change it.
  auto lock = FileLock::Acquire(inv.env.state_dir + "/host.lock", /*shared=*/!write);
  if (!lock.ok()) {
    inv.err << inv.name << ": simulator: " << lock.error().message() << "\n";
    return 70;
  }
  std::string before;
  auto host = LoadHostText(inv.env, &before);
  if (!host.ok()) {
    inv.err << inv.name << ": simulator: " << host.error().message() << "\n";
    return 70;
  }
  // The callback's exit code does not decide about saving: changes it made before failing are
  // written too.
  int code = fn(*host);
  // Without write, whatever the callback changed in its copy is dropped here.
  if (!write) return code;
  // Most calls only look (ifconfig NAME, pfctl -s ...): their state is not written again.
  if (std::string after = HostText(*host); after != before) {
    if (auto err = WriteHostText(inv.env, after); err) {
      inv.err << inv.name << ": simulator: " << err.message() << "\n";
      // A failed save replaces the callback's own code, since its changes did not last.
      return 70;
    }
  }
  return code;
}

std::string NewGuid(HostState& host) {
  // The counter is part of the model, so it only advances for later tools if the caller's model is
  // saved.
  ++host.next_guid;
  std::string seed = std::to_string(host.next_guid) + "/" + std::to_string(::getpid()) + "/" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string h = Sha256Hex(seed).substr(0, 16);
  if (h[0] == '0') h[0] = '1';  // printed as a number elsewhere; keep it sixteen digits
  return h;
}

bool ValidIfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name[0] == '-') return false;
  // Dots are allowed characters below, so these two names need a check of their own.
  if (name == "." || name == ".." || name.find('/') != std::string::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

}  // namespace varnel::sim
