/*
 * Keeps a ledger per domain name and decides whether a new disk growth may start. A growth enters
 * as an in-flight claim through Admit, then either disappears through the admission's Release or
 * becomes an active commitment through its Commit. Totals are not stored but summed from the
 * ledger whenever they are needed, so they cannot drift from the entries. All ledgers and the
 * reserve are guarded by mu_, and the helpers that read a ledger rely on the caller holding it.
 */
#include "internal/capacity/capacity.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "internal/core/text.h"

namespace varnel::capacity {
namespace {

// Byte counts are summed wide: a ledger of large claims must not wrap around and pass the policy.
using Wide = __int128;

// For reporting only: two commitments of 2^63-1 sum to 2^64-2 and are shown as 2^63-1. Admit
// decides on the unclamped sum.
int64_t Clamp64(Wide v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

Wide SumActive(const std::map<std::string, int64_t>& active) {
  Wide sum = 0;
  for (const auto& [key, bytes] : active) sum += bytes;
  return sum;
}

Wide SumInFlight(const std::map<std::string, Claim>& claims) {
  Wide sum = 0;
  for (const auto& [key, claim] : claims) sum += claim.GrowthBytes;
  return sum;
}

// The product truncated toward zero, held to the range of the type (NaN gives 0).
int64_t Truncate(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // The literal rounds to 2^63 as a double, so >= catches the first value that the cast could not
  // hold.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

// Keeping the reserve at 1 or more is what Admit's overflow-free subtraction rests on;
// SetReserveBytes keeps the same rule.
Coordinator::Coordinator(double ratio, int64_t reserve_bytes)
    : ratio_(ratio), reserveBytes_(reserve_bytes < 1 ? kDefaultReserveBytes : reserve_bytes) {}

Coordinator::Ledger& Coordinator::ledger(const std::string& name) { return ledgers_[name]; }

// Checking and recording happen under one lock, so two threads cannot both be admitted into the
// same remaining room.
core::Result<ClaimAdmission> Coordinator::Admit(const Domain& domain, const std::string& key,
                                                const Observation& observed, const Claim& claim) {
  std::lock_guard lock(mu_);
  Ledger& l = ledger(domain.Name);
  // Only in-flight claims block a key. A key with an active commitment may be claimed again, and
  // then both amounts count towards the policy.
  if (l.claims.count(key) != 0) {
    return core::Error::New(fmt::format("capacity: a claim for {} on storage domain {} is already in flight",
                                        core::Quote(key), core::Quote(domain.Name)));
  }
  const Wide active = SumActive(l.active);
  const Wide inFlight = SumInFlight(l.claims);
  // Widening the first operand makes the whole addition 128 bits wide.
  const Wide aggregate = Wide{claim.GrowthBytes} + active + inFlight;
  if (static_cast<double>(aggregate) > static_cast<double>(domain.CapacityBytes) * ratio_) {
    return core::Error::New(fmt::format(
        "capacity: provisioning VM {} from image {} on storage domain {} would commit {} bytes of logical growth, "
        "taking the aggregate logical commitment to {} bytes, which exceeds this domain's capacity policy of {} "
        "bytes at an overcommit ratio of {} (active commitments {} bytes, in-flight claims {} bytes). Check the "
        "target node's available storage, raise the domain's capacity policy, or lower the requested disk size",
        core::Quote(claim.VMID), core::Quote(claim.ImageName), core::Quote(domain.Name), claim.GrowthBytes,
        aggregate, domain.CapacityBytes, ratio_, active, inFlight));
  }
  // Applies even to a growth of 0: with a reserve of 10, a reading of 9 is refused.
  if (observed.FreeBytes < reserveBytes_) {
    return core::Error::New(fmt::format(
        "capacity: storage domain {} has only {} bytes free, which is below the {} byte minimum free-space "
        "reserve, so VM {} from image {} cannot be provisioned. Check the target node's available storage",
        core::Quote(domain.Name), observed.FreeBytes, reserveBytes_, core::Quote(claim.VMID),
        core::Quote(claim.ImageName)));
  }
  // Both are positive here (the reserve is at least 1), so the difference cannot overflow.
  const int64_t beyondReserve = observed.FreeBytes - reserveBytes_;
  // With 40 free and a reserve of 10, 30 remain: a growth of 30 passes and 31 is refused.
  if (beyondReserve < claim.GrowthBytes) {
    return core::Error::New(fmt::format(
        "capacity: provisioning VM {} from image {} on storage domain {} needs {} bytes of additional space, but "
        "only {} bytes are free beyond the {} byte minimum free-space reserve (observed free capacity {} bytes). "
        "Check the target node's available storage",
        core::Quote(claim.VMID), core::Quote(claim.ImageName), core::Quote(domain.Name), claim.GrowthBytes,
        beyondReserve, reserveBytes_, observed.FreeBytes));
  }
  // Stored only after every check has passed, so a refusal leaves the claims as they were.
  l.claims[key] = claim;

  ClaimAdmission admission;
  admission.Claim = claim;
  // The closures may run after the caller's domain and key are gone, so they hold copies and look
  // the ledger up again under the lock.
  const std::string name = domain.Name;
  admission.Release = [this, name, key] {
    std::lock_guard lock(mu_);
    ledger(name).claims.erase(key);
  };
  // Moves the growth under a single lock, so no Snapshot sees it twice or not at all. An existing
  // commitment under active_key is replaced, not added to: 50 committed over 50 stays 50.
  admission.Commit = [this, name, key, growth = claim.GrowthBytes](const std::string& active_key) {
    std::lock_guard lock(mu_);
    Ledger& l = ledger(name);
    l.claims.erase(key);
    l.active[active_key] = growth;
  };
  return admission;
}

void Coordinator::Release(const Domain& domain, const std::string& key) {
  std::lock_guard lock(mu_);
  Ledger& l = ledger(domain.Name);
  l.active.erase(key);
  l.claims.erase(key);
}

void Coordinator::Rescan(const Domain& domain, const std::map<std::string, int64_t>& active) {
  std::lock_guard lock(mu_);
  ledger(domain.Name).active = active;
}

// The return type is qualified because inside the class the plain name means this method. One lock
// covers all figures, so they belong to the same moment.
capacity::Snapshot Coordinator::Snapshot(const Domain& domain) {
  std::lock_guard lock(mu_);
  const Ledger& l = ledger(domain.Name);
  capacity::Snapshot s;
  s.Domain = domain;
  for (const auto& [key, bytes] : l.active) s.ActiveKeys.push_back(key);  // a std::map is sorted
  s.ActiveBytes = Clamp64(SumActive(l.active));
  s.InFlightBytes = Clamp64(SumInFlight(l.claims));
  // Admit compares with the untruncated product, yet both agree for whole bytes: at a limit of
  // 102.5, 102 passes and 103 does not.
  s.LimitBytes = Truncate(static_cast<double>(domain.CapacityBytes) * ratio_);
  s.Ratio = ratio_;
  s.ReserveBytes = reserveBytes_;
  return s;
}

// Affects later admissions only; claims already admitted are not checked again.
void Coordinator::SetReserveBytes(int64_t bytes) {
  std::lock_guard lock(mu_);
  reserveBytes_ = bytes < 1 ? kDefaultReserveBytes : bytes;
}

double Coordinator::Ratio() const {
  std::lock_guard lock(mu_);
  return ratio_;
}

// The lock is needed because SetReserveBytes may write the value from another thread.
int64_t Coordinator::ReserveBytes() const {
  std::lock_guard lock(mu_);
  return reserveBytes_;
}

}  // namespace varnel::capacity
