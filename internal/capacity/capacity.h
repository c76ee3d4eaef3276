// The capacity coordinator: per storage domain (a pool or file system that VM disks grow into) a
// ledger of the logical disk growth that VMs have committed and of growth being provisioned now.
// A new growth is admitted only when it fits under the domain's capacity times the overcommit ratio
// and leaves the minimum free-space reserve; the caller then commits the growth under a key or
// releases the claim. Nothing is persisted: the ledgers live as long as the Coordinator.
//
// Concurrency: one lock serialises every operation, the admission's Release and Commit included,
// so any thread may call any of them. An admission refers to its Coordinator, which must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace varnel::capacity {

inline constexpr int64_t kDefaultReserveBytes = int64_t{1} << 30;  // 1 GiB

struct Domain {
  std::string Name;
  int64_t CapacityBytes = 0;
};

// A free-space reading of a domain.
struct Observation {
  int64_t FreeBytes = 0;
  std::chrono::system_clock::time_point ObservedAt;
};

struct Claim {
  capacity::Domain Domain;
  int64_t GrowthBytes = 0;  // bytes the disk will grow by
  std::string VMID;
  std::string ImageName;
  int64_t TargetBytes = 0;  // final size
  int64_t SourceBytes = 0;  // seeded size
};

// An admitted claim. Release drops the in-flight claim (active commitments untouched); Commit drops
// it and makes its growth the active commitment of the given key. Both take the coordinator's lock.
struct ClaimAdmission {
  capacity::Claim Claim;
  std::function<void()> Release;
  std::function<void(const std::string& active_key)> Commit;
};

struct Snapshot {
  capacity::Domain Domain;
  int64_t ActiveBytes = 0;
  int64_t InFlightBytes = 0;
  int64_t LimitBytes = 0;  // CapacityBytes x ratio, truncated toward zero
  double Ratio = 0;
  int64_t ReserveBytes = 0;
  std::vector<std::string> ActiveKeys;  // sorted
};

// Every operation looks up the domain's ledger by Name and creates an empty one for a new name.
class Coordinator {
 public:
  explicit Coordinator(double ratio = 1.0, int64_t reserve_bytes = kDefaultReserveBytes);

  // Checks, in order, the first failure being the result and nothing being recorded then:
  //   "capacity: a claim for %q on storage domain %q is already in flight" (key, domain)
  //   growth + active + in flight above CapacityBytes x ratio (equality passes):
  //     "capacity: provisioning VM %q from image %q on storage domain %q would commit %d bytes of
  //     logical growth, taking the aggregate logical commitment to %d bytes, which exceeds this
  //     domain's capacity policy of %d bytes at an overcommit ratio of %v (active commitments %d
  //     bytes, in-flight claims %d bytes). Check the target node's available storage, raise the
  //     domain's capacity policy, or lower the requested disk size"
  //   free below the reserve: "capacity: storage domain %q has only %d bytes free, which is below
  //     the %d byte minimum free-space reserve, so VM %q from image %q cannot be provisioned.
  //     Check the target node's available storage"
  //   free minus reserve below the growth: "capacity: provisioning VM %q from image %q on storage
  //     domain %q needs %d bytes of additional space, but only %d bytes are free beyond the %d
  //     byte minimum free-space reserve (observed free capacity %d bytes). Check the target
  //     node's available storage"
  // %v prints the ratio in the shortest decimal form that reads back exactly.
  core::Result<ClaimAdmission> Admit(const Domain& domain, const std::string& key, const Observation& observed,
                                     const Claim& claim);

  // Removes the key from the active commitments and the in-flight claims.
  void Release(const Domain& domain, const std::string& key);
  // Makes the active commitments equal to the map; in-flight claims stay.
  void Rescan(const Domain& domain, const std::map<std::string, int64_t>& active);
  capacity::Snapshot Snapshot(const Domain& domain);

  // Below 1 sets kDefaultReserveBytes.
  void SetReserveBytes(int64_t bytes);
  double Ratio() const;
  int64_t ReserveBytes() const;

 private:
  struct Ledger {
    std::map<std::string, int64_t> active;
    std::map<std::string, Claim> claims;
  };
  // The caller holds mu_.
  Ledger& ledger(const std::string& name);

  mutable std::mutex mu_;
  std::map<std::string, Ledger> ledgers_;
  double ratio_;
  int64_t reserveBytes_;
};

}  // namespace varnel::capacity
