// Whether a VM's new vCPU and memory figures fit the host that owns it. Pure: it reads only its
// arguments, so any thread may call it.
#pragma once

#include <cstdint>

#include <google/protobuf/repeated_ptr_field.h>

#include "internal/core/error.h"

namespace varnel::internal::v1 {
class VMDefinition;
}  // namespace varnel::internal::v1

namespace varnel::rpc::v1 {
class HostStatsResponse;
}  // namespace varnel::rpc::v1

namespace varnel::manager {

// vm is the record as stored, all every VM of the Colony, stats the owner's host statistics.
// Only a value that grows is checked. vCPUs are bounded per VM by the owner's logical CPUs; memory
// by the owner's physical memory less what its other VMs hold (those marked for deletion left
// out, stopped ones counted), summed with saturation so that no set of client-set sizes can wrap
// the sum into a pass. The refusals:
//   "node %s did not report its CPU count, so vcpus %d cannot be verified"
//   "vcpus %d exceeds the %d logical CPUs on node %s; choose at most %d"
//   "node %s did not report its physical memory, so memory_mb %d cannot be verified"
//   "memory_mb %d does not fit on node %s: it has %d MB of physical memory and %d MB is already
//    committed to its other VMs, so at most %d MB is available to this VM" (one line)
core::Error checkVMConfigCapacity(const internal::v1::VMDefinition& vm,
                                  const google::protobuf::RepeatedPtrField<internal::v1::VMDefinition>& all,
                                  uint32_t vcpus, uint64_t memory_mb, const rpc::v1::HostStatsResponse& stats);

}  // namespace varnel::manager
