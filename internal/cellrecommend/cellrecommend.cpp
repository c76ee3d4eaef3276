/*
 * Turns a workload description into a VM or jail recommendation with a confidence and the reasons
 * behind it. Two requirements are tested first and either one ends the decision at once; otherwise
 * up to three reasons are collected and counted as equal votes. The count alone then sets the
 * recommendation, the confidence and the alternative.
 */
#include "internal/cellrecommend/cellrecommend.h"

namespace varnel::cellrecommend {
namespace {

// The alternative stays Unspecified, and high confidence is given nowhere else.
Advice HardRequirement(Factor factor, const char* detail) {
  Advice a;
  a.recommended = CellType::VM;
  a.confidence = Confidence::High;
  a.reasons.push_back({factor, CellType::VM, detail});
  return a;
}

// The profile votes only when the caller gave some estimate; both zero means "unknown".
std::optional<Reason> ResourceReason(const WorkloadDescription& w) {
  // Either figure alone is enough, and both limits are exclusive: 4 vCPUs with 8192 MB is still
  // small, 5 vCPUs or 8193 MB is not.
  if (w.estimatedVCPUs > 4 || w.estimatedMemoryMB > 8192) {
    return Reason{Factor::ResourceProfile, CellType::VM,
                  "estimated resource profile is large enough that a dedicated VM's overhead is not the dominant "
                  "cost"};
  }
  if (w.estimatedVCPUs > 0 || w.estimatedMemoryMB > 0) {
    return Reason{Factor::ResourceProfile, CellType::Jail,
                  "estimated resource profile is small enough that a jail's lower overhead is worth taking"};
  }
  return std::nullopt;
}

}  // namespace

Advice Recommend(const std::optional<WorkloadDescription>& workload) {
  const WorkloadDescription w = workload.value_or(WorkloadDescription{});
  // Tested before isolation, so a workload with both needs reports only the kernel reason.
  if (w.needsCustomKernelOrOS) {
    return HardRequirement(
        Factor::CustomKernelRequired,
        "workload needs a custom kernel or non-FreeBSD OS, which a jail (sharing the host kernel) cannot provide");
  }
  if (w.needsFullIsolation) {
    return HardRequirement(Factor::IsolationRequired,
                           "workload needs kernel-level isolation from the host, which a jail cannot provide");
  }

  Advice a;
  if (w.expectsLiveMigrationOrSnapshot) {
    a.reasons.push_back({Factor::MigrationSupport, CellType::VM,
                         "VM snapshot/restore and migration are more mature than the jail equivalents"});
  }
  if (w.densityPriority) {
    a.reasons.push_back({Factor::DensityPriority, CellType::Jail,
                         "caller prioritizes many lightweight instances per node over per-instance isolation"});
  }
  if (auto r = ResourceReason(w)) a.reasons.push_back(std::move(*r));

  int vmVotes = 0;
  int jailVotes = 0;
  // The conditional picks the counter to increment; a reason favoring anything but a VM counts for
  // the jail.
  for (const Reason& r : a.reasons) (r.favors == CellType::VM ? vmVotes : jailVotes)++;

  // An unopposed side gets medium confidence; 2 votes to 1 gives low and names the loser as the
  // alternative.
  if (vmVotes > jailVotes) {
    a.recommended = CellType::VM;
    a.confidence = jailVotes == 0 ? Confidence::Medium : Confidence::Low;
    a.alternative = jailVotes == 0 ? CellType::Unspecified : CellType::Jail;
  } else if (jailVotes > vmVotes) {
    a.recommended = CellType::Jail;
    a.confidence = vmVotes == 0 ? Confidence::Medium : Confidence::Low;
    a.alternative = vmVotes == 0 ? CellType::Unspecified : CellType::VM;
  } else {
    a.recommended = CellType::Jail;
    a.confidence = Confidence::Low;
    a.alternative = CellType::VM;
  }
  return a;
}

}  // namespace varnel::cellrecommend
