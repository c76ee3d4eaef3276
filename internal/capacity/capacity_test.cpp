/*
 * Exercises the coordinator through its public calls, mostly on a domain of 100 bytes so that each
 * limit can be worked out by hand. The usual course is to seed active commitments with Rescan, ask
 * Admit for a growth, and read the ledger back through Snapshot. Policy cases use a reserve of 1
 * and a free reading far above what they ask for, so only the overcommit rule can refuse them; the
 * reserve has its own table. The last test runs admissions from several threads against one
 * coordinator.
 */
#include "internal/capacity/capacity.h"

#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace varnel::capacity {
namespace {

const Domain kPool{"zroot", 100};

// The image name stays empty, which is why the refusals expected further down contain image "".
// Admit picks the ledger by its domain argument, not by the claim's Domain, so a test for another
// domain must pass that one to Admit too.
Claim Growth(int64_t bytes, std::string vm = "vm1") {
  Claim c;
  c.Domain = kPool;
  c.GrowthBytes = bytes;
  c.VMID = std::move(vm);
  return c;
}

// The observation time stays at its default; Admit does not look at it.
Observation Free(int64_t bytes) { return Observation{bytes, {}}; }

// A coordinator whose reserve never gets in the way of the policy cases.
Coordinator Roomy() { return Coordinator(1.0, 1); }

// With 40 already active, ratio 1.0 leaves 60 of 100 and ratio 1.5 leaves 110 of 150. Each pair of
// cases sits on the limit and one byte above it.
TEST(CapacityTest, PolicyAdmitsUpToCapacityTimesRatioInclusive) {
  struct Case {
    double ratio;
    int64_t growth;
    bool admitted;
  };
  for (const Case& c : {Case{1.0, 60, true}, Case{1.0, 61, false}, Case{1.5, 110, true}, Case{1.5, 111, false}}) {
    // A reserve of 1 is the smallest that is kept: 0 would turn into 1 GiB, and a reading of 1000
    // bytes would then fail every case.
    Coordinator co(c.ratio, 1);
    co.Rescan(kPool, {{"zroot/varnel/a", 40}});
    auto got = co.Admit(kPool, "zroot/varnel/b", Free(1000), Growth(c.growth));
    EXPECT_EQ(got.ok(), c.admitted) << c.ratio << " " << c.growth;
  }
}

TEST(CapacityTest, PolicyRefusalNamesEveryFigure) {
  // A Coordinator holds a mutex and can be neither copied nor moved; the returned value is
  // constructed directly in co.
  Coordinator co = Roomy();
  co.Rescan(kPool, {{"a", 30}});
  ASSERT_TRUE(co.Admit(kPool, "b", Free(1000), Growth(10, "vmb")).ok());
  Claim c = Growth(61, "vmc");
  c.ImageName = "debian.qcow2";
  // 30 active, 10 in flight and 61 requested make 101, one above the capacity. All four figures
  // differ, so swapped arguments in the message would show.
  auto got = co.Admit(kPool, "c", Free(1000), c);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "capacity: provisioning VM \"vmc\" from image \"debian.qcow2\" on storage domain \"zroot\" would commit 61 "
            "bytes of logical growth, taking the aggregate logical commitment to 101 bytes, which exceeds this "
            "domain's capacity policy of 100 bytes at an overcommit ratio of 1 (active commitments 30 bytes, "
            "in-flight claims 10 bytes). Check the target node's available storage, raise the domain's capacity "
            "policy, or lower the requested disk size");

  // A ratio with a fraction must be printed without padding or rounding. 126 is the first whole
  // number above 100 x 1.25.
  Coordinator fractional(1.25, 1);
  auto refused = fractional.Admit(kPool, "x", Free(1000), Growth(126));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("overcommit ratio of 1.25 ("), std::string::npos);
}

TEST(CapacityTest, SameKeyInFlightIsRefusedUntilCommittedThenCountsAsActive) {
  Coordinator co = Roomy();
  auto first = co.Admit(kPool, "zroot/varnel/vm1", Free(1000), Growth(50));
  ASSERT_TRUE(first.ok());
  auto again = co.Admit(kPool, "zroot/varnel/vm1", Free(1000), Growth(1));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "capacity: a claim for \"zroot/varnel/vm1\" on storage domain \"zroot\" is already in flight");

  // Commit frees the key for a new claim and turns its 50 bytes into an active commitment.
  first->Commit("zroot/varnel/vm1");
  Snapshot s = co.Snapshot(kPool);
  EXPECT_EQ(s.ActiveBytes, 50);
  EXPECT_EQ(s.InFlightBytes, 0);
  EXPECT_EQ(s.ActiveKeys, std::vector<std::string>{"zroot/varnel/vm1"});

  // The committed 50 now count: 51 more would exceed 100.
  EXPECT_FALSE(co.Admit(kPool, "zroot/varnel/vm1", Free(1000), Growth(51)).ok());
  // 50 active plus 50 new is exactly 100, and equality passes. It also shows that the refused 51
  // left no claim behind under this key.
  EXPECT_TRUE(co.Admit(kPool, "zroot/varnel/vm1", Free(1000), Growth(50)).ok());
}

// Contrasts the two releases: the admission's own gives back just the 30 in flight and keeps the
// 20 active under the same key, while the coordinator's clears the key from both maps.
TEST(CapacityTest, AdmissionReleaseDropsOnlyTheClaim) {
  Coordinator co = Roomy();
  co.Rescan(kPool, {{"k", 20}});
  auto a = co.Admit(kPool, "k", Free(1000), Growth(30));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(co.Snapshot(kPool).InFlightBytes, 30);
  a->Release();
  Snapshot s = co.Snapshot(kPool);
  EXPECT_EQ(s.InFlightBytes, 0);
  EXPECT_EQ(s.ActiveBytes, 20);

  // The coordinator's own Release drops both.
  ASSERT_TRUE(co.Admit(kPool, "k", Free(1000), Growth(30)).ok());
  co.Release(kPool, "k");
  s = co.Snapshot(kPool);
  EXPECT_EQ(s.InFlightBytes, 0);
  EXPECT_EQ(s.ActiveBytes, 0);
}

// Growth is measured against what lies beyond the reserve of 10, so 10 free admits a growth of 0
// but not 1. With 9 free even 0 is refused, and by the other message, because the reserve itself
// is checked first.
TEST(CapacityTest, ReserveChecks) {
  struct Case {
    int64_t free, growth;
    std::string want;  // empty: admitted
  };
  const Case cases[] = {
      {10, 0, ""},
      {10, 1,
       "capacity: provisioning VM \"vm1\" from image \"\" on storage domain \"zroot\" needs 1 bytes of additional "
       "space, but only 0 bytes are free beyond the 10 byte minimum free-space reserve (observed free capacity 10 "
       "bytes). Check the target node's available storage"},
      {9, 0,
       "capacity: storage domain \"zroot\" has only 9 bytes free, which is below the 10 byte minimum free-space "
       "reserve, so VM \"vm1\" from image \"\" cannot be provisioned. Check the target node's available storage"},
      {40, 30, ""},
      {40, 31, "capacity: provisioning VM \"vm1\" from image \"\" on storage domain \"zroot\" needs 31 bytes"},
  };
  for (const Case& c : cases) {
    // A new coordinator for each case, since an admitted claim would keep the key "k" in flight
    // for the next one.
    Coordinator co(1.0, 10);
    auto got = co.Admit(kPool, "k", Free(c.free), Growth(c.growth));
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an admitted result.
      EXPECT_TRUE(got.ok()) << c.free << " " << c.growth << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.free << " " << c.growth;
      // Compares only as many characters as want has, which lets the last case give just the start
      // of its message.
      EXPECT_EQ(got.error().message().substr(0, c.want.size()), c.want);
    }
  }
}

// The same key then gets the full 100 bytes, which would fail if the refusal had kept either the
// key or any of its 101 bytes.
TEST(CapacityTest, RefusalRecordsNothing) {
  Coordinator co = Roomy();
  ASSERT_FALSE(co.Admit(kPool, "k", Free(1000), Growth(101)).ok());
  EXPECT_EQ(co.Snapshot(kPool).InFlightBytes, 0);
  EXPECT_TRUE(co.Admit(kPool, "k", Free(1000), Growth(100)).ok());
}

// The total is 2 x (2^63-1) + 1 = 2^64-1, which in 64 bits would wrap to -1 and pass the policy.
// The snapshot holds the same sums to the 64-bit maximum.
TEST(CapacityTest, HugeLedgersDoNotWrapAroundThePolicy) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  Domain big{"tank", max};
  Coordinator co(1.0, 1);
  co.Rescan(big, {{"a", max}, {"b", max}});
  Claim c = Growth(1);
  c.Domain = big;
  EXPECT_FALSE(co.Admit(big, "c", Free(max), c).ok());
  Snapshot s = co.Snapshot(big);
  EXPECT_EQ(s.ActiveBytes, max);
  EXPECT_EQ(s.LimitBytes, max);
}

TEST(CapacityTest, SetReserveBytesMapsBelowOneToOneGiB) {
  Coordinator co;
  for (int64_t v : {int64_t{0}, int64_t{-5}}) {
    co.SetReserveBytes(v);
    EXPECT_EQ(co.ReserveBytes(), int64_t{1} << 30);
  }
  co.SetReserveBytes(7);
  EXPECT_EQ(co.ReserveBytes(), 7);
}

// The second map drops a, lowers b from 20 to 7 and adds d, giving 8. The claim of 5 outlasts both
// this and the empty map.
TEST(CapacityTest, RescanReplacesActiveAndKeepsClaims) {
  Coordinator co = Roomy();
  co.Rescan(kPool, {{"a", 10}, {"b", 20}});
  ASSERT_TRUE(co.Admit(kPool, "c", Free(1000), Growth(5)).ok());
  co.Rescan(kPool, {{"b", 7}, {"d", 1}});
  Snapshot s = co.Snapshot(kPool);
  EXPECT_EQ(s.ActiveKeys, (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(s.ActiveBytes, 8);
  co.Rescan(kPool, {});
  s = co.Snapshot(kPool);
  EXPECT_TRUE(s.ActiveKeys.empty());
  EXPECT_EQ(s.InFlightBytes, 5);
}

// 41 x 2.5 is 102.5. A domain never used before gets an empty ledger, while the limit comes from
// the capacity passed in.
TEST(CapacityTest, SnapshotOfUnseenDomainReportsZerosWithSettings) {
  Coordinator co(2.5, 123);
  Snapshot s = co.Snapshot(Domain{"new", 41});
  EXPECT_EQ(s.Domain.Name, "new");
  EXPECT_EQ(s.ActiveBytes, 0);
  EXPECT_EQ(s.InFlightBytes, 0);
  EXPECT_EQ(s.LimitBytes, 102);  // 102.5 truncated
  EXPECT_EQ(s.Ratio, 2.5);
  EXPECT_EQ(s.ReserveBytes, 123);
}

// Each domain is filled to its 100 bytes under the same key, so sharing either the totals or the
// keys would refuse the second claim.
TEST(CapacityTest, DomainsKeepSeparateLedgers) {
  Coordinator co = Roomy();
  Domain other{"tank", 100};
  ASSERT_TRUE(co.Admit(kPool, "k", Free(1000), Growth(100)).ok());
  Claim c = Growth(100);
  c.Domain = other;
  EXPECT_TRUE(co.Admit(other, "k", Free(1000), c).ok());
}

// 400 attempts of one byte under distinct keys compete for 100 bytes. Exactly 100 must succeed in
// any interleaving; a gap between check and record would let more through.
TEST(CapacityTest, ConcurrentAdmissionsNeverOvercommit) {
  Coordinator co = Roomy();
  std::vector<std::jthread> threads;
  std::atomic<int> admitted{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j) {
        // The admission is dropped without Release or Commit, and that does not end the claim: all
        // admitted bytes are still in flight at the end.
        auto a = co.Admit(kPool, std::to_string(i) + "/" + std::to_string(j), Free(1000), Growth(1));
        if (a.ok()) admitted++;
      }
    });
  }
  // Destroying a jthread joins it, so all workers have finished before the totals are read.
  threads.clear();
  EXPECT_EQ(admitted.load(), 100);
  EXPECT_EQ(co.Snapshot(kPool).InFlightBytes, 100);
}

}  // namespace
}  // namespace varnel::capacity
