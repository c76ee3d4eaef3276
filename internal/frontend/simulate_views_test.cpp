/*
 * Runs the simulation verdict functions on protobuf records built in memory, so no server or Raft
 * group takes part. The quorum cases share one table that checks both the verdict word and the
 * exact sentence, so a change of wording must be made here too. The leader test starts from an
 * accepted status and spoils one condition at a time. The converter test covers null records and
 * an enum number outside the known words.
 */
#include "internal/frontend/simulate_views.h"

#include <gtest/gtest.h>

#include "api/rpc/manager.pb.h"

namespace varnel::frontend {
namespace {

// Record(3, 2, 1, 1, 2) reads as three voters, two left after the loss, one of them confirmed
// reachable, one unverified, and a majority of two.
rpc::v1::QuorumImpact Record(uint32_t total, uint32_t remaining, uint32_t reachable, uint32_t unknown,
                             uint32_t quorum) {
  rpc::v1::QuorumImpact r;
  r.set_total_voters(total);
  r.set_remaining_voters(remaining);
  r.set_remaining_reachable_voters(reachable);
  r.set_remaining_unknown_voters(unknown);
  r.set_quorum_size(quorum);
  return r;
}

TEST(AssessSimulatedQuorum, RulesInOrder) {
  const std::string inconsistent = "Raft quorum evidence is empty or internally inconsistent.";
  // The rows pin which rule wins. Inconsistent counts come first: four voters need a majority of
  // 3, not 2; reachable 2 plus unknown 1 exceeds the 2 remaining; and one lost node cannot take 5
  // voters down to 3. The unconfirmed-leader and leader-itself rows use the same counts as the
  // "survives" row, so they prove that leader evidence can overrule a good count. In the last row
  // a 32-bit sum of 0xffffffff and 2 would wrap to 1 and pass as consistent.
  struct Case {
    const char* name;
    // nullopt reaches the function as a null pointer, the "no evidence" case.
    std::optional<rpc::v1::QuorumImpact> record;
    std::string node, leader;
    bool confirmed;
    std::string verdict, explanation;
  } cases[] = {
      {"no record", std::nullopt, "c2", "c1", true, "unknown", "Raft quorum evidence is unavailable."},
      {"empty", Record(0, 0, 0, 0, 0), "c2", "c1", true, "unknown", inconsistent},
      {"wrong quorum size", Record(4, 3, 3, 0, 2), "c2", "c1", true, "unknown", inconsistent},
      {"counts exceed the remaining", Record(3, 2, 2, 1, 2), "c2", "c1", true, "unknown", inconsistent},
      {"two voters gone", Record(5, 3, 3, 0, 3), "c2", "c1", true, "unknown", inconsistent},
      {"remaining above total", Record(3, 4, 2, 0, 2), "c2", "c1", true, "unknown", inconsistent},
      {"no majority even crediting unknowns", Record(3, 2, 1, 0, 2), "c2", "c1", true, "lost",
       "Even crediting every voter with unknown reachability, the remaining voters cannot form a majority."},
      {"leader unconfirmed", Record(3, 2, 2, 0, 2), "c2", "c1", false, "unknown",
       "The current Raft leader could not be confirmed, so the reachability evidence cannot establish a safe "
       "outage verdict."},
      {"the leader itself", Record(3, 2, 2, 0, 2), "c1", "c1", true, "unknown",
       "The simulated node is the current leader. Its reachability checks do not prove that the remaining voters "
       "can reach one another to elect a replacement."},
      {"survives", Record(3, 2, 2, 0, 2), "c2", "c1", true, "survives",
       "Confirmed-reachable remaining voters meet the Raft majority."},
      {"unverified could change it", Record(3, 2, 1, 1, 2), "c2", "c1", true, "unknown",
       "The confirmed-reachable voters do not meet the majority; unverified reachability could change the result."},
      {"huge counts do not wrap", Record(3, 2, 0xffffffffu, 2, 2), "c2", "c1", true, "unknown", inconsistent},
  };
  for (const auto& c : cases) {
    auto got = assessSimulatedQuorum(c.record ? &*c.record : nullptr, c.node, c.leader, c.confirmed);
    EXPECT_EQ(got.Verdict, c.verdict) << c.name;
    EXPECT_EQ(got.Explanation, c.explanation) << c.name;
  }
}

TEST(ConfirmLeader, EveryConditionCounts) {
  rpc::v1::StatusResponse ok;
  ok.set_raft_reachable(true);
  ok.set_raft_leader_id("c1");
  EXPECT_TRUE(confirmLeader(&ok).Confirmed);
  EXPECT_EQ(confirmLeader(&ok).LeaderID, "c1");
  EXPECT_FALSE(confirmLeader(nullptr).Confirmed);
  // Works on a copy of the accepted status, so each failure below can come only from the single
  // field that was changed.
  auto with = [&](auto change) {
    rpc::v1::StatusResponse s = ok;
    change(s);
    return confirmLeader(&s).Confirmed;
  };
  EXPECT_FALSE(with([](auto& s) { s.set_raft_reachable(false); }));
  EXPECT_FALSE(with([](auto& s) { s.set_raft_error("down"); }));
  EXPECT_FALSE(with([](auto& s) { s.set_raft_membership_error("odd"); }));
  EXPECT_FALSE(with([](auto& s) { s.clear_raft_leader_id(); }));
}

TEST(SimulationConverters, WordsAndAbsentRecords) {
  // A null record converts like zeros, so this word is "lost", while assessSimulatedQuorum answers
  // "unknown" for the same null. That is why the pages must show the latter.
  EXPECT_EQ(fromRPCQuorumImpact(nullptr).Verdict, "lost");
  auto absent = fromRPCOwnedResourceImpact(nullptr);
  EXPECT_EQ(absent.Kind, "vm");
  EXPECT_EQ(absent.Verdict, "unknown");
  EXPECT_FALSE(absent.ReplicaSync.has_value());

  rpc::v1::OwnedResourceImpact owned;
  owned.set_kind(rpc::v1::RESOURCE_KIND_JAIL);
  owned.set_verdict(rpc::v1::RECOVERY_VERDICT_REPLICA_OUT_OF_SYNC);
  // Touching the submessage makes it present, which is what fills the optional ReplicaSync; the
  // absent record above leaves it empty.
  owned.mutable_replica_sync()->set_node_id("c2");
  auto v = fromRPCOwnedResourceImpact(&owned);
  EXPECT_EQ(v.Kind, "jail");
  EXPECT_EQ(v.Verdict, "replica_out_of_sync");
  ASSERT_TRUE(v.ReplicaSync.has_value());
  EXPECT_EQ(v.ReplicaSync->NodeID, "c2");
  // A bare number cast to the enum: a value without a word of its own must fall back to "unknown"
  // and not to a reassuring verdict.
  owned.set_verdict(static_cast<rpc::v1::RecoveryVerdict>(42));
  EXPECT_EQ(fromRPCOwnedResourceImpact(&owned).Verdict, "unknown");

  rpc::v1::ImageAvailabilityImpact image;
  image.set_role(rpc::v1::IMAGE_ROLE_BASE_ARCHIVE);
  image.set_verdict(rpc::v1::IMAGE_AVAILABILITY_VERDICT_UNAVAILABLE);
  EXPECT_EQ(fromRPCImageAvailability(&image).Role, "ISO");
  EXPECT_EQ(fromRPCImageAvailability(&image).Verdict, "unavailable");
  image.set_role(rpc::v1::IMAGE_ROLE_BASE_IMAGE);
  image.set_verdict(rpc::v1::IMAGE_AVAILABILITY_VERDICT_UNKNOWN);
  EXPECT_EQ(fromRPCImageAvailability(&image).Role, "base image");
  EXPECT_EQ(fromRPCImageAvailability(&image).Verdict, "unknown");
}

}  // namespace
}  // namespace varnel::frontend
