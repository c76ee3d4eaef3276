// What one reconcile pass costs as the Colony grows while this Comb's share stays the same.
//
// For Colonies of 10, 100 and 1,000 VMs (or the sizes given), 10 of them owned by this Comb and
// running, the rest owned by other Combs, runs the reconciler with the real zfs and pf drivers
// over a Runner that models the host's zfs and pfctl (and a bhyve and tallyd held in memory):
// first the pass that brings the Comb up, then a pass over the converged Comb. Prints, per size,
// the tool runs and the mutating runs (zfs create/destroy/clone, pfctl loads and flushes) of each
// pass and the converged pass's time. The goal: no mutating runs once converged, and runs that do
// not grow with the Colony.
//
// Usage: reconcile_pass_bench [VMS ...]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/cluster/drivers.h"
#include "internal/cluster/reconciler.h"
#include "internal/core/runner.h"
#include "internal/core/testutil.h"
#include "internal/core/text.h"

namespace {

using namespace varnel;
namespace v1 = ::varnel::internal::v1;
using Steady = std::chrono::steady_clock;

constexpr int kHere = 10;

// zfs and pfctl as a host would answer them, counting runs.
class HostModel final : public core::Runner {
 public:
  explicit HostModel(std::string mountRoot) : mountRoot_(std::move(mountRoot)) {}
  int runs = 0, mutating = 0;

  core::Result<core::ExitResult> Run(const core::Context&, const core::Command& cmd) override {
    ++runs;
    const std::vector<std::string>& a = cmd.args;
    if (cmd.name == "zfs") return Zfs(a);
    if (cmd.name == "pfctl") return Pfctl(a, cmd.stdin_data);
    return core::ExitResult{127, "", cmd.name + ": command not found\n"};
  }

 private:
  core::Result<core::ExitResult> Zfs(const std::vector<std::string>& a) {
    const std::string& last = a.back();
    if (a[0] == "list" && a.size() == 6 && a[4] == "-r") {  // every dataset below the base
      std::string out = last + "\n";
      for (const auto& d : datasets_) out += d + "\n";
      return core::ExitResult{0, out, ""};
    }
    if (a[0] == "list") {
      if (datasets_.count(last)) return core::ExitResult{0, last + "\n", ""};
      return core::ExitResult{1, "", "cannot open '" + last + "': dataset does not exist\n"};
    }
    if (a[0] == "get") return core::ExitResult{0, mountRoot_ + "/" + last.substr(last.rfind('/') + 1) + "\n", ""};
    if (a[0] == "create") {
      ++mutating;
      datasets_.insert(last);
      std::string dir = mountRoot_ + "/" + last.substr(last.rfind('/') + 1);
      (void)core::RunOutput(posix_, core::Context(), core::Command{"mkdir", {"-p", dir}});
      return core::ExitResult{};
    }
    ++mutating;
    return core::ExitResult{};
  }
  core::Result<core::ExitResult> Pfctl(const std::vector<std::string>& a, const std::string& in) {
    const std::string& anchor = a[1];
    const std::string& op = a[2];
    if (op == "-f") {
      ++mutating;
      anchors_[anchor] = in;
      return core::ExitResult{};
    }
    if (op == "-F") {
      ++mutating;
      anchors_.erase(anchor);
      return core::ExitResult{};
    }
    if (op == "-sr") {
      auto it = anchors_.find(anchor);
      if (it == anchors_.end()) return core::ExitResult{1, "", "pfctl: Anchor '" + anchor + "': No such anchor\n"};
      return core::ExitResult{0, it->second, ""};
    }
    std::string out;  // -sA
    for (const auto& [name, rules] : anchors_) out += "  " + name + "\n";
    return core::ExitResult{0, out, ""};
  }

  std::string mountRoot_;
  std::set<std::string> datasets_;
  std::map<std::string, std::string> anchors_;
  core::PosixRunner posix_;
};

class MemoryBhyve final : public cluster::VMManager {
 public:
  core::Error CreateVM(const core::Context&, const std::string& name, const bhyve::Config&) override {
    running.insert(name);
    return {};
  }
  core::Error DestroyVM(const core::Context&, const std::string& name) override {
    running.erase(name);
    return {};
  }
  core::Result<Tap> TapName(const std::string& name) override { return Tap{"tap-" + name, true}; }
  core::Result<bool> VMExists(const core::Context&, const std::string& name) override {
    return running.count(name) != 0;
  }
  std::set<std::string> running;
};

// A local replica whose phase commands apply at once.
class MemoryTallyd final : public cluster::RaftClient {
 public:
  v1::ListVMsResponse vms;
  core::Result<v1::ApplyResponse> Apply(const core::Context&, const std::string& payload,
                                        std::chrono::nanoseconds) override {
    v1::Command c;
    (void)c.ParseFromString(payload);
    for (auto& vm : *vms.mutable_vms()) {
      if (c.has_update_vm_phase() && vm.id() == c.update_vm_phase().id()) vm.set_phase(c.update_vm_phase().phase());
    }
    return v1::ApplyResponse{};
  }
  core::Result<v1::GetColonyDiskSizeResponse> GetColonyDiskSizeLocal(const core::Context&) override {
    return v1::GetColonyDiskSizeResponse{};
  }
  core::Result<v1::ListJailsResponse> ListJailsLocal(const core::Context&) override { return v1::ListJailsResponse{}; }
  core::Result<v1::ListNetworksResponse> ListNetworksLocal(const core::Context&) override {
    return v1::ListNetworksResponse{};
  }
  core::Result<v1::ListVMsResponse> ListVMsLocal(const core::Context&) override { return vms; }
  core::Result<v1::StatusResponse> Status(const core::Context&) override { return v1::StatusResponse{}; }
};

struct PassCost {
  int runs = 0, mutating = 0;
  double ms = 0;
};

PassCost Measure(cluster::Reconciler& r, HostModel& host) {
  host.runs = host.mutating = 0;
  const auto start = Steady::now();
  core::Error err = r.RunOnce(core::Context());
  const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  if (err) std::fprintf(stderr, "pass failed: %s\n", err.message().c_str());
  return PassCost{host.runs, host.mutating, ms};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10, 100, 1000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  }
  std::printf("%8s %6s | %10s %10s | %10s %10s %12s\n", "VMs", "here", "first runs", "mutating", "conv. runs",
              "mutating", "conv. ms");
  for (int total : sizes) {
    const std::string dir = core::testutil::TempDir("reconcile-bench");
    HostModel host(dir);
    zfs::Manager zfsDriver("zroot/varnel", host);
    cluster::ZFSDatasets zfs(zfsDriver);
    pf::Manager pfDriver(host);
    pfDriver.KnownGoodDir = dir + "/pf";
    cluster::PFDriver pf(pfDriver);
    MemoryBhyve bhyve;
    MemoryTallyd tallyd;
    for (int i = 0; i < total; ++i) {
      v1::VMDefinition* vm = tallyd.vms.add_vms();
      vm->set_id("vm" + std::to_string(i));
      vm->set_node_id(i < kHere ? "comb1" : "comb" + std::to_string(2 + i % 5));
      vm->set_desired_state(v1::VM_STATE_RUNNING);
      vm->set_disk_size_mb(1);
      auto* rule = vm->add_firewall_rules();
      rule->set_direction("in");
      rule->set_action("pass");
      rule->set_protocol("tcp");
      rule->set_port_range("22");
    }
    cluster::Reconciler r;
    r.Raft = &tallyd;
    r.ZFS = &zfs;
    r.LocalNodeID = "comb1";
    r.Bhyve = &bhyve;
    r.PF = &pf;
    r.BootROM = "/rom";
    r.Tools = &host;
    const int here = std::min(total, kHere);
    PassCost first = Measure(r, host);
    PassCost converged = Measure(r, host);
    std::printf("%8d %6d | %10d %10d | %10d %10d %12.2f\n", total, here, first.runs, first.mutating, converged.runs,
                converged.mutating, converged.ms);
    std::error_code ignored;  // scratch only
    std::filesystem::remove_all(dir, ignored);
  }
  return 0;
}
