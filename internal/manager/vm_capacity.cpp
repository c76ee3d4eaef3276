/*
 * Decides whether a VM may grow to new vCPU and memory figures on its host. The vCPU check runs
 * first and its refusal ends the call, so a request that breaks both limits reports only the
 * vCPUs. An empty Error means the change fits.
 */
#include "internal/manager/vm_capacity.h"

#include <limits>
#include <string>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"

namespace varnel::manager {

namespace {

// Tests against max - b before adding, because the unsigned sum itself would wrap without notice.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

core::Error CheckVCPUs(const internal::v1::VMDefinition& vm, uint32_t vcpus, const rpc::v1::HostStatsResponse& stats) {
  // This comes before the host's figures are read, so a VM that does not grow passes even when
  // they are missing.
  if (vcpus <= vm.vcpus()) return {};
  const std::string& node = vm.node_id();
  const int64_t cores = stats.cpu().cores();
  if (cores <= 0) {
    return core::Error::New("node " + node + " did not report its CPU count, so vcpus " + std::to_string(vcpus) +
                            " cannot be verified");
  }
  // Widened to int64_t so that signed and unsigned values are not mixed in the comparison.
  if (static_cast<int64_t>(vcpus) > cores) {
    return core::Error::New("vcpus " + std::to_string(vcpus) + " exceeds the " + std::to_string(cores) +
                            " logical CPUs on node " + node + "; choose at most " + std::to_string(cores));
  }
  return {};
}

core::Error CheckMemory(const internal::v1::VMDefinition& vm,
                        const google::protobuf::RepeatedPtrField<internal::v1::VMDefinition>& all, uint64_t memory_mb,
                        const rpc::v1::HostStatsResponse& stats) {
  if (memory_mb <= vm.memory_mb()) return {};
  const std::string& node = vm.node_id();
  // Bytes to whole MiB, rounded down. A host reporting less than 1 MiB gives 0 and counts as not
  // having reported.
  const uint64_t total = stats.mem().total_bytes() >> 20;
  if (total == 0) {
    return core::Error::New("node " + node + " did not report its physical memory, so memory_mb " +
                            std::to_string(memory_mb) + " cannot be verified");
  }
  uint64_t committed = 0;
  for (const internal::v1::VMDefinition& other : all) {
    // The VM's own record is left out because memory_mb replaces its present size instead of
    // adding to it.
    if (other.id() == vm.id() || other.node_id() != node) continue;
    if (other.desired_state() == internal::v1::VM_STATE_DELETING) continue;
    committed = SaturatingAdd(committed, other.memory_mb());
  }
  // The guard keeps the unsigned subtraction from wrapping on an overcommitted host. With 16384
  // total and 6144 committed, 10240 is available.
  const uint64_t available = committed < total ? total - committed : 0;
  if (committed < total && available >= memory_mb) return {};
  return core::Error::New("memory_mb " + std::to_string(memory_mb) + " does not fit on node " + node + ": it has " +
                          std::to_string(total) + " MB of physical memory and " + std::to_string(committed) +
                          " MB is already committed to its other VMs, so at most " + std::to_string(available) +
                          " MB is available to this VM");
}

}  // namespace

core::Error checkVMConfigCapacity(const internal::v1::VMDefinition& vm,
                                  const google::protobuf::RepeatedPtrField<internal::v1::VMDefinition>& all,
                                  uint32_t vcpus, uint64_t memory_mb, const rpc::v1::HostStatsResponse& stats) {
  if (core::Error e = CheckVCPUs(vm, vcpus, stats)) return e;
  return CheckMemory(vm, all, memory_mb, stats);
}

}  // namespace varnel::manager
