// bhyvectl(8) for a VM's "/dev/vmm" entry: `bhyvectl --vm=NAME --destroy` ends the VM's bhyve
// (and with it its daemon supervisor) and removes the entry, or answers "vm_open: NAME could not
// be opened: No such file or directory" when there is none; `--create` makes an entry.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "sim/tools/host.h"
#include "sim/tools/statefile.h"
#include "sim/tools/tool.h"

namespace varnel::sim {
namespace {

constexpr std::string_view kUsage =
    "Usage: bhyvectl --vm=<vmname>\n"
    "       [--cpu=<vcpu_number>]\n"
    "       [--create]\n"
    "       [--destroy]\n"
    "       [--get-all]\n"
    "       [--get-stats]\n";

bool Alive(const ToolEnv& env, int pid) { return pid > 0 && ProcessStartTime(env.proc_dir, pid) != 0; }

}  // namespace

int RunBhyvectl(Invocation& inv) {
  std::string vm;
  bool destroy = false, create = false;
  for (const auto& a : inv.args) {
    if (core::StartsWith(a, "--vm=")) {
      vm = a.substr(5);
    } else if (a == "--destroy") {
      destroy = true;
    } else if (a == "--create") {
      create = true;
    } else if (a == "--get-all" || a == "--get-stats" || core::StartsWith(a, "--cpu=")) {
    } else {
      inv.err << "bhyvectl: unrecognized option `" << a << "'\n" << kUsage;
      return 1;
    }
  }
  if (vm.empty() || vm.find('/') != std::string::npos || vm == "." || vm == "..") {
    inv.err << kUsage;
    return 1;
  }
  const std::string entry = inv.env.At("/dev/vmm/" + vm);
  struct stat st;
  if (create) {
    if (::stat(entry.c_str(), &st) == 0) {
      inv.err << "vm_create: File exists\n";
      return 1;
    }
    (void)core::MakeDirs(inv.env.At("/dev/vmm"), 0755);
    if (auto err = core::WriteFileAtomic(entry, "", 0600, {.temp_pattern = "", .sync = false}); err) {
      inv.err << "vm_create: " << err.message() << "\n";
      return 1;
    }
    return 0;
  }
  if (::stat(entry.c_str(), &st) != 0) {
    inv.err << "vm_open: " << vm << " could not be opened: No such file or directory\n";
    return 1;
  }
  if (!destroy) return 0;
  int pid = 0;
  if (int code = WithHost(inv, [&](HostState& host) {
        if (Vm* v = host.FindVm(vm)) pid = v->pid;
        return 0;
      }, false);
      code != 0) {
    return code;
  }
  // The running guest ends with its vmm instance; bhyve updates the model as it leaves, so the
  // lock is not held while it does.
  if (Alive(inv.env, pid)) {
    ::kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Alive(inv.env, pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (Alive(inv.env, pid)) ::kill(pid, SIGKILL);
    while (Alive(inv.env, pid)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WithHost(inv, [&](HostState& host) {
    Vm* v = host.FindVm(vm);
    if (v != nullptr) {
      for (auto& i : host.ifaces) {
        if (std::find(v->taps.begin(), v->taps.end(), i.name) != v->taps.end()) i.opened_by = 0;
      }
      std::erase_if(host.vms, [&](const Vm& x) { return x.name == vm; });
    }
    ::unlink(entry.c_str());
    return 0;
  });
}

}  // namespace varnel::sim
