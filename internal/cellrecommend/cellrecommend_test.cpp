/*
 * Checks the recommendation through a table of workloads and two focused tests. The table compares
 * the choice, confidence, alternative and ordered list of factors, and covers the exact limits of
 * the resource profile, ties and split votes. The other tests pin what the table leaves open: that
 * disk size has no effect beside real votes, and the exact wording of three reasons.
 */
#include "internal/cellrecommend/cellrecommend.h"

#include <gtest/gtest.h>

namespace varnel::cellrecommend {
namespace {

using CT = CellType;
using F = Factor;

// One table row; the order of reasons matters because the vectors are compared element by element.
struct Case {
  const char* name;
  std::optional<WorkloadDescription> workload;
  CT recommended;
  Confidence confidence;
  CT alternative;
  std::vector<std::pair<F, CT>> reasons;
};

// Builds a description inline from a setter. A plain function pointer is enough because the
// lambdas capture nothing, and its type fixes what their auto& parameter deduces to.
WorkloadDescription W(void (*set)(WorkloadDescription&)) {
  WorkloadDescription w;
  set(w);
  return w;
}

TEST(Recommend, Table) {
  const Case cases[] = {
      {"absent", std::nullopt, CT::Jail, Confidence::Low, CT::VM, {}},
      {"empty", WorkloadDescription{}, CT::Jail, Confidence::Low, CT::VM, {}},
      {"free text alone decides nothing", W([](auto& w) { w.description = "a big database needing a VM"; }),
       CT::Jail, Confidence::Low, CT::VM, {}},
      {"custom kernel and isolation: one reason",
       W([](auto& w) {
         // Density is set too, to show that a hard requirement returns before any vote is
         // gathered: the only reason expected is the custom kernel.
         w.needsCustomKernelOrOS = true;
         w.needsFullIsolation = true;
         w.densityPriority = true;
       }),
       CT::VM, Confidence::High, CT::Unspecified, {{F::CustomKernelRequired, CT::VM}}},
      {"isolation", W([](auto& w) { w.needsFullIsolation = true; w.estimatedVCPUs = 1; }), CT::VM,
       Confidence::High, CT::Unspecified, {{F::IsolationRequired, CT::VM}}},
      {"4 vCPUs and 8192 MB is small",
       W([](auto& w) { w.estimatedVCPUs = 4; w.estimatedMemoryMB = 8192; }), CT::Jail, Confidence::Medium,
       CT::Unspecified, {{F::ResourceProfile, CT::Jail}}},
      {"5 vCPUs is large", W([](auto& w) { w.estimatedVCPUs = 5; }), CT::VM, Confidence::Medium,
       CT::Unspecified, {{F::ResourceProfile, CT::VM}}},
      {"8193 MB is large", W([](auto& w) { w.estimatedMemoryMB = 8193; }), CT::VM, Confidence::Medium,
       CT::Unspecified, {{F::ResourceProfile, CT::VM}}},
      {"migration with a small profile ties",
       W([](auto& w) { w.expectsLiveMigrationOrSnapshot = true; w.estimatedVCPUs = 2; }), CT::Jail,
       Confidence::Low, CT::VM, {{F::MigrationSupport, CT::VM}, {F::ResourceProfile, CT::Jail}}},
      {"density alone", W([](auto& w) { w.densityPriority = true; }), CT::Jail, Confidence::Medium,
       CT::Unspecified, {{F::DensityPriority, CT::Jail}}},
      {"migration with a large profile",
       W([](auto& w) { w.expectsLiveMigrationOrSnapshot = true; w.estimatedMemoryMB = 16384; }), CT::VM,
       Confidence::Medium, CT::Unspecified, {{F::MigrationSupport, CT::VM}, {F::ResourceProfile, CT::VM}}},
      {"two VM votes over one jail vote",
       W([](auto& w) {
         // Migration and 8 vCPUs favor the VM and density the jail: 2 to 1, so confidence falls
         // from medium to low.
         w.expectsLiveMigrationOrSnapshot = true;
         w.densityPriority = true;
         w.estimatedVCPUs = 8;
       }),
       CT::VM, Confidence::Low, CT::Jail,
       {{F::MigrationSupport, CT::VM}, {F::DensityPriority, CT::Jail}, {F::ResourceProfile, CT::VM}}},
      {"two jail votes over one VM vote",
       W([](auto& w) {
         // Here 512 MB is a small profile, so the count turns to 1 against 2 and the VM becomes
         // the alternative.
         w.expectsLiveMigrationOrSnapshot = true;
         w.densityPriority = true;
         w.estimatedMemoryMB = 512;
       }),
       CT::Jail, Confidence::Low, CT::VM,
       {{F::MigrationSupport, CT::VM}, {F::DensityPriority, CT::Jail}, {F::ResourceProfile, CT::Jail}}},
      {"disk size alone is no estimate", W([](auto& w) { w.estimatedDiskMB = 1u << 30; }), CT::Jail,
       Confidence::Low, CT::VM, {}},
  };
  for (const Case& c : cases) {
    Advice a = Recommend(c.workload);
    EXPECT_EQ(a.recommended, c.recommended) << c.name;
    EXPECT_EQ(a.confidence, c.confidence) << c.name;
    EXPECT_EQ(a.alternative, c.alternative) << c.name;
    // Only factor and favored type are compared; the wording just has to be non-empty, so a text
    // can change without touching the table.
    std::vector<std::pair<F, CT>> got;
    for (const Reason& r : a.reasons) {
      got.emplace_back(r.factor, r.favors);
      EXPECT_FALSE(r.detail.empty()) << c.name;
    }
    EXPECT_EQ(got, c.reasons) << c.name;
  }
}

// Migration and 3 vCPUs give a 1 to 1 tie, where an extra vote from the disk size would tip the
// result.
TEST(Recommend, DiskSizeNeverChangesTheAdvice) {
  WorkloadDescription w;
  w.expectsLiveMigrationOrSnapshot = true;
  w.estimatedVCPUs = 3;
  Advice small = Recommend(w);
  w.estimatedDiskMB = 10'000'000;
  Advice big = Recommend(w);
  EXPECT_EQ(small.recommended, big.recommended);
  EXPECT_EQ(small.confidence, big.confidence);
  EXPECT_EQ(small.alternative, big.alternative);
  ASSERT_EQ(small.reasons.size(), big.reasons.size());
}

TEST(Recommend, ReasonTexts) {
  WorkloadDescription w;
  w.needsCustomKernelOrOS = true;
  EXPECT_EQ(Recommend(w).reasons.at(0).detail,
            "workload needs a custom kernel or non-FreeBSD OS, which a jail (sharing the host kernel) cannot provide");
  // The reset clears the custom kernel flag, which would otherwise yield a single reason and make
  // at(1) below throw.
  w = {};
  w.expectsLiveMigrationOrSnapshot = true;
  w.estimatedVCPUs = 1;
  Advice a = Recommend(w);
  EXPECT_EQ(a.reasons.at(0).detail, "VM snapshot/restore and migration are more mature than the jail equivalents");
  EXPECT_EQ(a.reasons.at(1).detail,
            "estimated resource profile is small enough that a jail's lower overhead is worth taking");
}

}  // namespace
}  // namespace varnel::cellrecommend
