/*
 * Checks checkVMConfigCapacity through one table of requests against three made-up sets of VMs. In
 * each set the first entry is the VM being resized and the rest are what its host, or another
 * host, already holds. Messages are compared whole, so the numbers inside them check the
 * arithmetic too.
 */
#include "internal/manager/vm_capacity.h"

#include <gtest/gtest.h>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"

namespace varnel::manager {
namespace vm_capacity_test {

namespace rep = ::varnel::internal::v1;

// Memory is in MB here but in bytes in Stats, as in the messages the code under test reads.
rep::VMDefinition VM(const std::string& id, const std::string& node, uint32_t vcpus, uint64_t memory_mb,
                     rep::VMState state = rep::VM_STATE_RUNNING) {
  rep::VMDefinition vm;
  vm.set_id(id);
  vm.set_node_id(node);
  vm.set_vcpus(vcpus);
  vm.set_memory_mb(memory_mb);
  vm.set_desired_state(state);
  return vm;
}

// Passing false leaves that part of the response unset, and its figure then reads as 0, just as
// for a host that sent nothing.
rpc::v1::HostStatsResponse Stats(int32_t cores, uint64_t total_bytes, bool cpu = true, bool mem = true) {
  rpc::v1::HostStatsResponse s;
  if (cpu) s.mutable_cpu()->set_cores(cores);
  if (mem) s.mutable_mem()->set_total_bytes(total_bytes);
  return s;
}

TEST(CheckVMConfigCapacity, Table) {
  // 16384 MB once converted.
  constexpr uint64_t k16GiB = 17179869184;
  // For "this", the committed memory is 4096 + 2048 = 6144 MB: the stopped VM counts, while the
  // one being deleted and the one on comb-b do not. That leaves 10240 MB.
  google::protobuf::RepeatedPtrField<rep::VMDefinition> host;
  *host.Add() = VM("this", "comb-a", 2, 2048);
  *host.Add() = VM("running", "comb-a", 2, 4096);
  *host.Add() = VM("stopped", "comb-a", 1, 2048, rep::VM_STATE_STOPPED);
  *host.Add() = VM("leaving", "comb-a", 4, 8192, rep::VM_STATE_DELETING);
  *host.Add() = VM("elsewhere", "comb-b", 4, 65536);

  // Client-set sizes whose sum wraps past zero in 64 bits, leaving a tiny "committed".
  google::protobuf::RepeatedPtrField<rep::VMDefinition> wrapping;
  *wrapping.Add() = VM("this", "comb-a", 2, 2048);
  *wrapping.Add() = VM("huge-1", "comb-a", 1, 9223372036854775808u);
  *wrapping.Add() = VM("huge-2", "comb-a", 1, 9223372036854775808u);
  *wrapping.Add() = VM("small", "comb-a", 1, 1024);

  // The other VM alone holds 20000 MB of a 16384 MB host, so nothing is left and growth must fail,
  // while shrinking must still pass.
  google::protobuf::RepeatedPtrField<rep::VMDefinition> crowded;
  *crowded.Add() = VM("this", "comb-a", 2, 2048);
  *crowded.Add() = VM("big", "comb-a", 2, 20000);

  // all points at one of the sets above, which must outlive the table.
  struct Case {
    const char* name;
    const google::protobuf::RepeatedPtrField<rep::VMDefinition>* all;
    uint32_t vcpus;
    uint64_t memory_mb;
    rpc::v1::HostStatsResponse stats;
    std::string error;
  };
  // Limits are tried in pairs, the last value that fits and the first that does not. In the
  // wrapping set 2^63 + 2^63 is 0 in 64 bits, so a plain sum would end at 1024 MB and let 4096
  // through. The cases with one figure missing show that only the resource that grows needs its
  // figure.
  const Case cases[] = {
      {"10240 MB fits 16 GiB", &host, 2, 10240, Stats(8, k16GiB), ""},
      {"10241 MB does not", &host, 2, 10241, Stats(8, k16GiB),
       "memory_mb 10241 does not fit on node comb-a: it has 16384 MB of physical memory and 6144 MB is already "
       "committed to its other VMs, so at most 10240 MB is available to this VM"},
      {"8 vCPUs on 8", &host, 8, 2048, Stats(8, k16GiB), ""},
      {"9 vCPUs on 8", &host, 9, 2048, Stats(8, k16GiB),
       "vcpus 9 exceeds the 8 logical CPUs on node comb-a; choose at most 8"},
      {"no CPU count", &host, 3, 2048, Stats(0, k16GiB, false),
       "node comb-a did not report its CPU count, so vcpus 3 cannot be verified"},
      {"negative CPU count", &host, 3, 2048, Stats(-1, k16GiB),
       "node comb-a did not report its CPU count, so vcpus 3 cannot be verified"},
      {"vCPUs alone grow without memory figures", &host, 4, 2048, Stats(8, 0, true, false), ""},
      {"memory alone grows without a CPU count", &host, 2, 4096, Stats(0, k16GiB, false), ""},
      {"under 1 MiB of memory", &host, 2, 4096, Stats(8, 1048575),
       "node comb-a did not report its physical memory, so memory_mb 4096 cannot be verified"},
      {"already overcommitted", &crowded, 2, 4096, Stats(8, k16GiB),
       "memory_mb 4096 does not fit on node comb-a: it has 16384 MB of physical memory and 20000 MB is already "
       "committed to its other VMs, so at most 0 MB is available to this VM"},
      {"a wrapping sum saturates and refuses", &wrapping, 2, 4096, Stats(8, k16GiB),
       "memory_mb 4096 does not fit on node comb-a: it has 16384 MB of physical memory and 18446744073709551615 MB "
       "is already committed to its other VMs, so at most 0 MB is available to this VM"},
      {"shrinking passes whatever the host holds", &crowded, 1, 1024, Stats(0, 0, false, false), ""},
  };
  for (const Case& c : cases) {
    // An Error that holds no failure has an empty message, so one comparison covers both passes
    // and refusals.
    EXPECT_EQ(checkVMConfigCapacity(c.all->Get(0), *c.all, c.vcpus, c.memory_mb, c.stats).message(), c.error)
        << c.name;
  }
}

}  // namespace vm_capacity_test
}  // namespace varnel::manager
