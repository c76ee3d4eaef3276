// How the cost of applying one command depends on the size of the state.
//
// Builds states of 100 and of 10,000 VMs, applies the same 10,000 commands to each (phase reports,
// desired-state and firewall changes, sizing, whole updates, a VM created and deleted again, and a
// refused create) and prints the cost per applied command and the ratio between the two sizes.
// Applying should not grow with the state: the digest is computed when it is read, not per entry,
// and the address, identity and host-name checks use indexes instead of scanning every Cell. The
// digest of the whole state is O(state) by its definition; its cost on a read is printed for
// reference.
//
// Usage: fsm_apply_bench [commands]   (default 10000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "api/internalpb/records.h"
#include "internal/raft/fsm.h"

namespace {

namespace v1 = varnel::internal::v1;
using varnel::raft::FSM;
using Clock = std::chrono::steady_clock;

constexpr int kNetworks = 50;

std::string Encode(const v1::Command& c) { return *varnel::internalpb::Marshal(c); }

std::string VMName(int i) { return "vm-" + std::to_string(i); }

void MustApply(FSM& fsm, uint64_t& index, const v1::Command& c) {
  varnel::raft::FSMApplyResult r = fsm.Apply(++index, Encode(c));
  if (!r.Error.empty()) {
    std::fprintf(stderr, "setup command refused: %s\n", r.Error.c_str());
    std::exit(1);
  }
}

// A state of n VMs spread over kNetworks networks, each with its address, plus an empty network on
// which the benchmark creates its short-lived VMs.
void Populate(FSM& fsm, uint64_t& index, int n) {
  for (int i = 0; i <= kNetworks; ++i) {
    v1::Command c;
    v1::NetworkDefinition* net = c.mutable_create_network()->mutable_network();
    net->set_id(i == kNetworks ? "scratch" : "net-" + std::to_string(i));
    net->set_subnet("10." + std::to_string(i) + ".0.0/16");
    MustApply(fsm, index, c);
  }
  for (int i = 0; i < n; ++i) {
    v1::Command c;
    v1::VMDefinition* vm = c.mutable_create_vm()->mutable_vm();
    vm->set_id(VMName(i));
    vm->set_name("VM " + std::to_string(i));
    vm->set_vcpus(2);
    vm->set_memory_mb(2048);
    vm->set_node_id("comb-" + std::to_string(i % 3));
    vm->set_network_id("net-" + std::to_string(i % kNetworks));
    vm->add_firewall_rules()->set_port_range("22");
    MustApply(fsm, index, c);
  }
}

// The same command stream for every state size: it names only VMs below 100.
std::vector<std::string> Commands(int count) {
  std::mt19937 rng(42);
  std::vector<std::string> out;
  out.reserve(count);
  for (int i = 0; i < count; ++i) {
    const int vm = static_cast<int>(rng() % 100);
    const std::string id = VMName(vm);
    v1::Command c;
    switch (i % 8) {
      case 0: {
        v1::UpdateVMPhase* op = c.mutable_update_vm_phase();
        op->set_id(id);
        op->set_phase(i % 16 == 0 ? v1::VM_PHASE_READY : v1::VM_PHASE_STOPPED);
        break;
      }
      case 1: {
        v1::SetVMDesiredState* op = c.mutable_set_vm_desired_state();
        op->set_id(id);
        op->set_desired_state(i % 16 == 1 ? v1::VM_STATE_RUNNING : v1::VM_STATE_STOPPED);
        break;
      }
      case 2: {
        v1::SetVMFirewallPaused* op = c.mutable_set_vm_firewall_paused();
        op->set_id(id);
        op->set_paused(i % 16 == 2);
        break;
      }
      case 3: {
        v1::SetVMConfig* op = c.mutable_set_vm_config();
        op->set_id(id);
        op->set_vcpus(1 + i % 16);
        op->set_memory_mb(1024);
        break;
      }
      case 4: {
        v1::VMDefinition* u = c.mutable_update_vm()->mutable_vm();
        u->set_id(id);
        u->set_name("updated " + std::to_string(i));
        u->set_vcpus(4);
        u->set_memory_mb(4096);
        u->set_node_id("comb-" + std::to_string(vm % 3));
        u->set_network_id("net-" + std::to_string(vm % kNetworks));
        break;
      }
      case 5: {
        v1::VMDefinition* vmdef = c.mutable_create_vm()->mutable_vm();
        vmdef->set_id("short-" + std::to_string(i));
        vmdef->set_network_id("scratch");
        break;
      }
      case 6:
        c.mutable_delete_vm()->set_id("short-" + std::to_string(i - 1));
        break;
      default:
        c.mutable_create_vm()->mutable_vm()->set_id(id);  // refused: already exists
        break;
    }
    out.push_back(Encode(c));
  }
  return out;
}

struct Measure {
  double apply_ns = 0;   // per applied command, best of the rounds
  double digest_ms = 0;  // one digest read after the run
};

Measure Run(int vms, const std::vector<std::string>& commands, int rounds) {
  Measure best{1e300, 1e300};
  for (int round = 0; round < rounds; ++round) {
    FSM fsm;
    uint64_t index = 0;
    Populate(fsm, index, vms);
    (void)fsm.StateDigest();
    const Clock::time_point start = Clock::now();
    for (const std::string& c : commands) (void)fsm.Apply(++index, c);
    const Clock::time_point applied = Clock::now();
    const std::string digest = fsm.StateDigest();
    const Clock::time_point digested = Clock::now();
    if (digest.size() != 64) std::exit(1);
    const double ns = std::chrono::duration<double, std::nano>(applied - start).count();
    best.apply_ns = std::min(best.apply_ns, ns / static_cast<double>(commands.size()));
    best.digest_ms = std::min(
        best.digest_ms, std::chrono::duration<double, std::milli>(digested - applied).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (count <= 0) {
    std::fprintf(stderr, "usage: fsm_apply_bench [commands]\n");
    return 2;
  }
  const std::vector<std::string> commands = Commands(count);
  const Measure small = Run(100, commands, 5);
  const Measure large = Run(10000, commands, 5);
  std::printf("commands applied per run: %d\n", count);
  std::printf("state of   100 VMs: %8.0f ns per apply, digest read %7.2f ms\n", small.apply_ns,
              small.digest_ms);
  std::printf("state of 10000 VMs: %8.0f ns per apply, digest read %7.2f ms\n", large.apply_ns,
              large.digest_ms);
  const double ratio = large.apply_ns / small.apply_ns;
  std::printf("per-apply cost ratio (10000 / 100 VMs): %.2f (goal: under 2)\n", ratio);
  // For comparison: what the ratio would be if every entry paid for a whole-state digest.
  const double eager =
      (large.apply_ns + large.digest_ms * 1e6) / (small.apply_ns + small.digest_ms * 1e6);
  std::printf("ratio with a full digest after every apply, for comparison: %.1f\n", eager);
  return 0;
}
