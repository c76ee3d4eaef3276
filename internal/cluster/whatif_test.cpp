/*
 * Pins how the failure simulations judge what a lost Comb or network does: verdicts, sort order,
 * and the exact sentences operators read. Each test builds small in-memory lists, passes them to a
 * function under test and compares the returned structs, so no Comb, file or clock is involved.
 * The replicaInSync table comes first, since the owned-resource verdicts rest on the same
 * distinction between in sync, out of sync and not known. Because whole explanations are compared,
 * rewording one in the implementation means changing it here as well.
 */
#include "internal/cluster/whatif.h"

#include <gtest/gtest.h>

namespace varnel::cluster {
namespace {

// Every member gets the suffrage "Voter", so a case only has to spell out ids and their probed
// reachability.
std::vector<ServerSuffrage> Voters(std::vector<std::pair<std::string, std::string>> idReach) {
  std::vector<ServerSuffrage> out;
  for (auto& [id, reach] : idReach) out.push_back({id, "Voter", reach});
  return out;
}

// The " INIT " row with an empty status fixes the order of the checks: the role has to be judged
// before the status, or the empty status would turn the result from out of sync into unobserved.
// The "  COMPLETE " row needs both trimming and case folding to pass, and the last row shows that
// Observed false outweighs an otherwise perfect role and status.
TEST(ReplicaInSync, Table) {
  struct Case {
    bool observed;
    std::string role, status;
    bool inSync, unobserved;
  } cases[] = {
      {true, "Primary", "  COMPLETE ", true, false},
      {true, "secondary", "complete", true, false},
      {true, "init", "complete", false, false},
      {true, " INIT ", "", false, false},
      {true, "primary", "degraded", false, false},
      {true, "primary", "", false, true},
      {true, "primary", "Unknown", false, true},
      {true, "watcher", "complete", false, true},
      {false, "primary", "complete", false, true},
  };
  for (const auto& c : cases) {
    // The initializer is positional, so reordering the fields of ReplicaSyncObservation would
    // silently shift role, status and the trailing Replication and Detail.
    ReplicaSyncObservation o{"v", "vm", "r", c.observed, c.role, c.status, "", ""};
    auto [inSync, unobserved] = replicaInSync(o);
    // The failing row is identified by its own values, as the loop carries no index.
    EXPECT_EQ(inSync, c.inSync) << c.role << "/" << c.status << "/" << c.observed;
    EXPECT_EQ(unobserved, c.unobserved) << c.role << "/" << c.status << "/" << c.observed;
  }
}

// Covers the five verdicts in one run, with the placements deliberately out of ID order.
TEST(ComputeOwnedResourceImpacts, VerdictsAndTexts) {
  std::vector<OwnedResourcePlacement> placements = {
      {"v5", "five", "vm", "dead", "r2"},    // observed with another replica node
      {"v1", "one", "vm", "dead", ""},       // no replica
      {"v2", "two", "vm", "dead", "r1"},     // no observation
      {"v3", "three", "vm", "dead", "r1"},   // in sync
      {"j4", "four", "jail", "dead", "r1"},  // unobserved, no reason
      {"v4", "vfour", "vm", "dead", "r1"},   // out of sync (later observation wins)
      {"x", "other", "vm", "alive", "r1"},   // not owned by the target
  };
  // v4 appears twice: the first entry alone would give replica_in_sync, the second, with role
  // "init", makes it replica_out_of_sync. The v2 entry is a healthy one filed under "jail", so
  // matching on the id alone would wrongly mark the VM as in sync.
  std::vector<ReplicaSyncObservation> obs = {
      {"v3", "vm", "r1", true, " Primary", "complete ", "fullsync", ""},
      {"j4", "jail", "r1", false, "", "", "", ""},
      {"v2", "jail", "r1", true, "primary", "complete", "", ""},  // wrong kind: does not match v2
      {"v4", "vm", "r1", true, "primary", "complete", "", ""},
      {"v4", "vm", "r1", true, "init", "complete", "", ""},
      {"v5", "vm", "other-node", false, "", "", "", "the replica node did not answer: timeout"},
  };
  auto got = ComputeOwnedResourceImpacts(placements, obs, "dead");
  // Seven placements go in and x, owned by "alive", drops out. ASSERT stops the test here because
  // the checks below index up to got[5].
  ASSERT_EQ(got.size(), 6u);
  std::vector<std::string> ids;
  for (const auto& g : got) ids.push_back(g.ID + ":" + g.Verdict);
  EXPECT_EQ(ids, (std::vector<std::string>{"j4:replica_unobserved", "v1:unprotected", "v2:unverified_replica",
                                           "v3:replica_in_sync", "v4:replica_out_of_sync", "v5:replica_unobserved"}));
  // j4 was observed without success and with an empty Detail, so the text falls back to "no reason
  // reported"; v5 below shows the same sentence with a reason filled in.
  EXPECT_EQ(got[0].Explanation,
            "a HAST replica is configured on r1, but its live HAST status could not be determined (no reason "
            "reported) - this is 'could not check', not 'checked and fine'. Confirm `hastctl status` on r1 by hand "
            "before attempting recovery.");
  EXPECT_EQ(got[0].Kind, "jail");
  EXPECT_EQ(got[1].Explanation,
            "no HAST replica configured - Varnel has no redundancy path for this resource; recovery would depend on "
            "means outside its own tracking if dead is gone for good.");
  EXPECT_FALSE(got[1].ReplicaSync.has_value());
  EXPECT_EQ(got[2].Explanation,
            "a HAST replica is configured on r1, but this simulation could not query its live HAST status at all - "
            "confirm `hastctl status` on r1 shows `status: complete` before attempting recovery.");
  // No matching observation leaves ReplicaSync unset, which is how a caller tells "never queried"
  // (v2) from "queried but unread" (j4, v5).
  EXPECT_FALSE(got[2].ReplicaSync.has_value());
  // Role and status are quoted as hastd sent them, blanks included, although the verdict was
  // reached on their trimmed form.
  EXPECT_EQ(got[3].Explanation,
            "a HAST replica is configured on r1 and its own hastd reported role \" Primary\" with status \"complete "
            "\" just now. This is the strongest evidence available, not a guarantee: it says nothing about whether "
            "that node stays reachable, or whether the Cell can be recreated from the replica.");
  ASSERT_TRUE(got[3].ReplicaSync.has_value());
  EXPECT_EQ(got[3].ReplicaSync->Role, " Primary");
  EXPECT_EQ(got[3].ReplicaSync->Replication, "fullsync");
  EXPECT_EQ(got[4].Explanation,
            "a HAST replica is configured on r1 but is confirmed NOT usable as-is: hastd reported role \"init\" with "
            "status \"complete\". Treat this Cell as having no working redundancy until an operator resolves it on "
            "r1.");
  // The observation's replica node is reported, not the placement's.
  EXPECT_EQ(got[5].ReplicaSync->NodeID, "other-node");
  // ReplicaNodeID keeps the configured r2 while the evidence and the explanation name other-node,
  // so the disagreement stays visible in the result.
  EXPECT_EQ(got[5].ReplicaNodeID, "r2");
  EXPECT_EQ(got[5].Explanation,
            "a HAST replica is configured on other-node, but its live HAST status could not be determined (the "
            "replica node did not answer: timeout) - this is 'could not check', not 'checked and fine'. Confirm "
            "`hastctl status` on other-node by hand before attempting recovery.");
}

TEST(SimulateNodeFailure, OwnedAndReplicatedOnTheTargetIsInBothLists) {
  std::vector<OwnedResourcePlacement> placements = {
      {"v2", "two", "vm", "a", "dead"},
      {"self", "loop", "jail", "dead", "dead"},
      {"v1", "one", "vm", "b", "dead"},
  };
  // "dead" is missing from the members, which changes only the quorum note; the placement lists
  // are still worked out for it.
  auto r = SimulateNodeFailure(Voters({{"a", "reachable"}}), placements, {}, "dead");
  EXPECT_EQ(r.Quorum.Note, "node_id is not part of the current raft configuration - quorum arithmetic unaffected.");
  ASSERT_EQ(r.OwnedResources.size(), 1u);
  EXPECT_EQ(r.OwnedResources[0].ID, "self");
  // All three placements replicate to "dead", and "self" counts here as well as under
  // OwnedResources because it names "dead" as both owner and replica.
  ASSERT_EQ(r.ReplicaBackedResources.size(), 3u);
  EXPECT_EQ(r.ReplicaBackedResources[0].ID, "self");
  EXPECT_EQ(r.ReplicaBackedResources[1].ID, "v1");
  EXPECT_EQ(r.ReplicaBackedResources[1].OwnerNodeID, "b");
  EXPECT_EQ(r.ReplicaBackedResources[1].Kind, "vm");
  EXPECT_EQ(r.ReplicaBackedResources[1].Explanation,
            "this resource keeps running unaffected on b, but loses its HAST redundancy until a new replica is "
            "configured elsewhere.");
  EXPECT_TRUE(r.ImageAvailability.empty());
}

TEST(ComputeImageAvailability, VerdictsOrderAndSkips) {
  std::vector<ImageRequirement> reqs = {
      {"v2", "two", "base.img", "base_image"},
      {"v2", "two", "boot.iso", "iso"},
      {"v1", "one", "", "iso"},  // no image: no impact
      {"v1", "one", "gone.img", "base_image"},
      {"j1", "jail", "arch.txz", "base_archive"},
  };
  std::vector<ImageInventoryObservation> inv = {
      {"dead", true, {"base.img", "gone.img", "arch.txz"}},  // the target never counts
      {"c", true, {"base.img"}},
      {"b", true, {"base.img", "boot.iso"}},
      {"b", true, {"base.img"}},  // duplicated inventory: duplicated node
      {"u", false, {"boot.iso", "arch.txz"}},
  };
  auto got = ComputeImageAvailability(reqs, inv, "dead");
  // Five requirements give four impacts, as v1's empty image name is skipped.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].ResourceID, "j1");
  EXPECT_EQ(got[0].Verdict, "unknown");
  // Node u lists arch.txz, but with Observed false its names are ignored and it counts only as
  // unread. The copy on "dead" does not count either, which leaves "unknown" rather than
  // "unavailable".
  EXPECT_EQ(got[0].Explanation, "no remaining source was confirmed, but inventories could not be read from u");
  EXPECT_EQ(got[1].ResourceID, "v1");
  EXPECT_EQ(got[1].Verdict, "unknown");
  EXPECT_EQ(got[2].ImageName, "base.img");
  EXPECT_EQ(got[2].Verdict, "available");
  // Inventories arrive as c, b, b and come back sorted but not deduplicated.
  EXPECT_EQ(got[2].SourceNodes, (std::vector<std::string>{"b", "b", "c"}));
  // Unread nodes are reported even when the image is available elsewhere; only the explanation
  // leaves them out.
  EXPECT_EQ(got[2].UnknownNodes, (std::vector<std::string>{"u"}));
  EXPECT_EQ(got[2].Explanation, "image remains available from b, b, c");
  EXPECT_EQ(got[3].ImageName, "boot.iso");
  EXPECT_EQ(got[3].Role, "iso");
  EXPECT_EQ(got[3].Explanation, "image remains available from b");

  // With the failing Comb's inventory set aside nothing is left unread, so the answer is a
  // definite "unavailable". The next case swaps in one unread Comb and drops to "unknown".
  auto none = ComputeImageAvailability({{"v", "n", "x.iso", "iso"}}, {{"dead", true, {"x.iso"}}}, "dead");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Verdict, "unavailable");
  EXPECT_EQ(none[0].Explanation,
            "no remaining Comb reports this image; future provisioning or recovery that needs it would be blocked");
  auto onlyUnobserved = ComputeImageAvailability({{"v", "n", "x.iso", "iso"}}, {{"other", false, {}}}, "dead");
  EXPECT_EQ(onlyUnobserved[0].Verdict, "unknown");
  EXPECT_EQ(onlyUnobserved[0].UnknownNodes, (std::vector<std::string>{"other"}));
}

TEST(SimulateNetworkFailure, AttachedOnlySortedWithTheNote) {
  const std::string note =
      "This report follows declared network_id attachments only. It does not observe guest routing, additional "
      "interfaces, service dependencies, or current packet flow.";
  // v4 has an empty network id and stays unaffected, as does v3 on n2; v2 is listed before v1 to
  // exercise the sort.
  std::vector<NetworkAttachedResourcePlacement> placements = {
      {"v2", "two", "a", "n1"}, {"v3", "three", "b", "n2"}, {"v1", "one", "b", "n1"}, {"v4", "four", "b", ""}};
  auto r = SimulateNetworkFailure(placements, "n1", "lan", 7, "10.0.0.0/24", "br7", "10.0.0.1");
  EXPECT_EQ(r.NetworkID, "n1");
  EXPECT_EQ(r.Name, "lan");
  EXPECT_EQ(r.VLANID, 7u);
  EXPECT_EQ(r.BridgeName, "br7");
  EXPECT_EQ(r.ExternalGateway, "10.0.0.1");
  EXPECT_EQ(r.Note, note);
  ASSERT_EQ(r.AffectedResources.size(), 2u);
  EXPECT_EQ(r.AffectedResources[0].ID, "v1");
  EXPECT_EQ(r.AffectedResources[0].NodeID, "b");
  EXPECT_EQ(r.AffectedResources[0].Explanation,
            "managed-network connectivity through n1 would be unavailable; this simulation does not claim that the "
            "Cell process or storage stops");
  // A network without attachments still yields a report, and its note still states the limits of
  // the simulation.
  auto empty = SimulateNetworkFailure(placements, "unused", "", 0, "", "", "");
  EXPECT_TRUE(empty.AffectedResources.empty());
  EXPECT_EQ(empty.Note, note);
}

}  // namespace
}  // namespace varnel::cluster
