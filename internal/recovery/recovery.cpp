/*
 * Turns facts already gathered about a node's loss into a numbered list of recovery steps for an
 * operator to read; it performs none of them. BuildHandbook first settles the quorum verdict, then
 * passes it to the quorum and migration steps, so both speak from the same judgment. The step
 * builders keep no state and work from their arguments, with numbers handed out by a single
 * counter. The order of steps matters, because their texts refer to each other: the quorum step is
 * always Step 1, and it names the first migration by number.
 */
#include "internal/recovery/recovery.h"

#include <fmt/format.h>

#include "internal/core/text.h"

namespace varnel::recovery {

namespace {

// Ends in a space because quorumStep puts it directly in front of the step's own detail.
constexpr char kLeaderPreamble[] =
    "This node currently holds raft leadership. The reachability data behind this quorum check was gathered by "
    "calls answered by the leader itself - it confirms the leader can reach each remaining voter, but NOT that the "
    "remaining voters can reach EACH OTHER, which is what a new election actually requires. ";

// The irreversible step the quorum step guards, by its real number: the handbook puts replica-backed
// steps first, so the first migration is rarely step 3, and may not exist at all.
std::string migrationReference(int firstMigrationOrder) {
  // Zero means the handbook has no migration step. Both results are worded to fit in the middle of
  // the stop conditions' sentences.
  if (firstMigrationOrder <= 0) return "any migration step below";
  return fmt::format("Step {}'s migration", firstMigrationOrder);
}

}  // namespace

// Judges quorum by the best and worst case of the unknown voters. With a quorum of 3, 3 reachable
// survives whatever the unknowns are; 2 reachable and 1 unknown could still make 3, so it is
// unknown; 2 reachable and none unknown is lost. RemainingVoters plays no part here and only
// appears in the step's text.
QuorumVerdict QuorumVerdictFromCounts(const QuorumFact& q) {
  if (q.RemainingReachable >= q.QuorumSize) return kQuorumSurvives;
  // Widened so that counts near the top of the range cannot wrap into a false majority.
  if (uint64_t{q.RemainingReachable} + uint64_t{q.RemainingUnknown} < uint64_t{q.QuorumSize}) return kQuorumLost;
  return kQuorumUnknown;
}

// On the leader the counts show only that it can reach the others, not that they can reach each
// other, so a surviving count is lowered to unknown. A lost verdict stands, since too few voters
// even by the leader's view stays too few. A handbook built on the leader therefore never reads
// SURVIVES.
QuorumVerdict HandbookQuorumVerdict(const QuorumFact& q, bool isCurrentLeader) {
  QuorumVerdict v = QuorumVerdictFromCounts(q);
  if (isCurrentLeader && v != kQuorumLost) return kQuorumUnknown;
  return v;
}

// Takes the verdict as given instead of deriving it from q, because the leader rule may have
// changed it; q supplies the numbers for the text. Only the surviving case leaves the stop
// condition unset.
Step quorumStep(int order, const QuorumVerdict& verdict, bool isCurrentLeader, const QuorumFact& q,
                int firstMigrationOrder) {
  Step s;
  s.Order = order;
  const std::string migration = migrationReference(firstMigrationOrder);
  if (verdict == kQuorumSurvives) {
    s.Title = "Quorum will survive";
    s.Detail = fmt::format("{} of {} remaining voter(s) are confirmed reachable, meeting the required quorum size of {}.",
                           q.RemainingReachable, q.RemainingVoters, q.QuorumSize);
    return s;
  }
  if (verdict == kQuorumUnknown) {
    s.Title = "Quorum status is UNKNOWN";
    if (q.RemainingReachable >= q.QuorumSize) {
      // Unknown only by the leader rule: the count does not fall short, it is the leader's view.
      s.Detail = fmt::format(
          "The confirmed-reachable count ({} of {} remaining voters) meets the required quorum size of {} only as "
          "the leader itself sees it.",
          q.RemainingReachable, q.RemainingVoters, q.QuorumSize);
    } else {
      // Here the unknown voters decide: with a quorum of 3, 2 confirmed and 1 unknown fall short
      // by one, which that one voter could supply.
      s.Detail = fmt::format(
          "The confirmed-reachable count ({} of {} remaining voters, quorum requires {}) falls short, but {} voter(s) "
          "have unverified reachability - the deficit could close if they turn out reachable.",
          q.RemainingReachable, q.RemainingVoters, q.QuorumSize, q.RemainingUnknown);
    }
    // Applies to both unknown texts, since a count that falls short on the leader is also just the
    // leader's view.
    if (isCurrentLeader) s.Detail = kLeaderPreamble + s.Detail;
    s.StopCondition = "Independently confirm remaining-voter connectivity before assuming quorum will be restored "
                      "automatically - do not perform " +
                      migration + " or any other raft-mutating action below until quorum reads SURVIVES.";
    return s;
  }
  // Reached for kQuorumLost. With 1 confirmed and 1 unknown against a quorum of 3, even the best
  // case gives 2.
  s.Title = "Quorum is LOST";
  s.Detail = fmt::format(
      "Even crediting every voter with unknown reachability as reachable ({} confirmed + {} unknown = {} of {} "
      "remaining voters), a majority cannot be reached - quorum requires {}.",
      q.RemainingReachable, q.RemainingUnknown, uint64_t{q.RemainingReachable} + uint64_t{q.RemainingUnknown},
      q.RemainingVoters, q.QuorumSize);
  s.StopCondition =
      "Do not proceed with any other recovery action below, including " + migration + ", until quorum is restored.";
  return s;
}

// Informational only: the resource runs on another node and loses just its redundancy, so the step
// carries no stop condition.
Step replicaBackedStep(int order, const std::string& /*id*/, const std::string& name, const std::string& kind,
                       const std::string& ownerNodeID) {
  Step s;
  s.Order = order;
  s.Title = fmt::format("{} {} is replica-backed here, owned elsewhere", kind, core::Quote(name));
  s.Detail = fmt::format(
      "This {} keeps running unaffected on {}, its real owner. It loses its HAST redundancy until a new replica is "
      "configured elsewhere - no immediate action is required unless {} also fails.",
      kind, ownerNodeID, ownerNodeID);
  return s;
}

// Describes moving a resource to the node holding its replica. The step is produced for every
// verdict; a verdict other than survives adds a warning rather than dropping the step, so the
// operator still sees what comes after quorum is restored.
Step migrationStep(int order, const QuorumVerdict& verdict, const ResourceFact& r) {
  // Only the exact kind "jail" selects the jail operation; any other kind is treated as a VM. A
  // jail with ID 7 is shown as jail-7, otherwise vm-7.
  const bool jail = r.Kind == "jail";
  const std::string resource = (jail ? "jail-" : "vm-") + r.ID;
  const std::string op = jail ? "MigrateJail" : "MigrateVM";
  Step s;
  s.Order = order;
  if (verdict != kQuorumSurvives) {
    s.Detail = fmt::format(
        "Quorum is {} (see Step 1) - do not perform the migration below until quorum is confirmed SURVIVES; a raft "
        "write attempted without real quorum can silently fail, be rejected, or apply against a leader that does "
        "not actually have legitimate quorum support. ",
        verdict == kQuorumLost ? "LOST" : "UNKNOWN");
  }
  // Appended, not assigned, so that the quorum warning above stays in front of the instructions.
  s.Detail += fmt::format(
      "Recover {} via Varnel's {} operation - do not manually run `hastctl role`. (a) Fence the old owner - "
      "specific, enumerated evidence only, narrowed to what Varnel's own host-local-disk HAST architecture makes "
      "meaningful (there is no shared storage array to revoke access to, and a pulled network cable proves nothing "
      "about whether the old owner can still write to its own local disk). Acceptable: confirmed power-off via "
      "independent out-of-band management (IPMI/BMC or equivalent), or physical removal of the old owner's storage "
      "device confirmed on-site. NOT acceptable: a failed ping, a failed SSH attempt, keeperd/tallyd being "
      "unreachable from this report, or a disconnected network cable alone - none of these prove the host cannot "
      "still write locally, and an unreachable-but-still-writing primary plus a promoted replica is a split-brain. "
      "Record the fencing method, evidence, operator, and timestamp before proceeding. (b) Verify secondary sync: "
      "run `hastctl list {}` on {} and confirm it shows `status: complete` with zero dirty extents (Varnel's own "
      "tooling does not surface this over RPC - internal/hast.Manager.Status only ever runs hastctl locally, "
      "invoked only by the reconciler itself). If the resource is disconnected, uninitialized, or unable to "
      "identify its peer, that is NOT sufficient proof - report the last known-successful reconciliation timestamp "
      "instead and stop. (c) Only once (a), (b), and a SURVIVES quorum verdict are all independently confirmed, "
      "call {} with target_node_id={} - never a direct `hastctl role primary` call, since {} (ADR-0028) is the "
      "reviewed path that lets the existing reconciler handle old-owner teardown/demotion and new-owner "
      "promotion/startup safely, rather than a manual role change racing whatever the reconciler is doing. (d) "
      "After migration, verify ownership swapped as expected, the cell actually started, its network is up, and "
      "any declared health check passes.",
      core::Quote(r.Name), op, resource, r.ReplicaNodeID, op, r.ReplicaNodeID, op);
  s.Title = fmt::format("Recover {} {} via {}", r.Kind, core::Quote(r.Name), op);
  // Set whatever the verdict, as is the stop condition: a surviving quorum meets only one of the
  // three conditions, and fencing and sync remain for the operator to confirm.
  s.Irreversible = true;
  s.StopCondition = fmt::format(
      "Do not invoke {} unless ALL THREE hold: quorum reads SURVIVES (Step 1), fencing evidence above is "
      "independently confirmed, and secondary sync is independently confirmed per (b) above. Varnel verifies none "
      "of these three automatically. Never run `hastctl role primary` directly - it bypasses the reconciler and "
      "risks a state Varnel's own tracking no longer matches reality.",
      op);
  return s;
}

// For a resource without a replica there is nothing to migrate to, so the step states the risk.
// Its text points to image findings below, which relies on BuildHandbook adding the image steps
// last.
Step unprotectedStep(int order, const ResourceFact& r) {
  Step s;
  s.Order = order;
  s.Title = fmt::format("No redundancy for {} {}", r.Kind, core::Quote(r.Name));
  s.Detail = fmt::format(
      "No HAST replica is configured for this {}. It cannot be automatically recovered by Varnel if the target comb "
      "is gone for good - rebuilding requires its base image/ISO (see the image availability findings below) or an "
      "out-of-band backup outside Varnel's own tracking. This is a real data-loss risk.",
      r.Kind);
  return s;
}

// Expects a verdict other than available, which BuildHandbook filters out; anything but
// kImageUnknown gets the unavailable text. The two are kept apart because an unread inventory may
// still hold the image, whereas the second text says no remaining comb reports it.
Step imageStep(int order, const std::string& /*resourceID*/, const std::string& resourceName,
               const std::string& imageName, const ImageVerdict& verdict) {
  Step s;
  s.Order = order;
  const std::string image = core::Quote(imageName), resource = core::Quote(resourceName);
  if (verdict == kImageUnknown) {
    s.Title = fmt::format("Verify image {} before relying on it for {}", image, resource);
    s.Detail = fmt::format(
        "No remaining source for image {} (needed to rebuild {}) was confirmed, but at least one remaining comb's "
        "inventory could not be read. Verify a source is actually reachable before relying on this image for a "
        "rebuild - absence of proof is not proof of absence.",
        image, resource);
    return s;
  }
  s.Title = fmt::format("Image {} is unavailable for {}", image, resource);
  s.Detail = fmt::format(
      "No remaining comb reports image {}. A rebuild of {} needing this image is blocked until a source is restored.",
      image, resource);
  return s;
}

// Puts the steps in a fixed order: quorum, replica-backed resources, migrations, unprotected
// resources, images. Within each group they follow the input's order.
Handbook BuildHandbook(const HandbookInput& in) {
  Handbook h;
  h.TargetNodeID = in.TargetNodeID;
  h.Verdict = HandbookQuorumVerdict(in.Quorum, in.IsCurrentLeader);

  // The numbers are known before any step is made, so the quorum step can name the migration it
  // guards.
  int firstMigration = 0;
  int migrations = 0;
  for (const auto& r : in.OwnedResources) migrations += r.ReplicaConfigured ? 1 : 0;
  // Step 1 is quorum and each replica-backed resource takes one number, so with 3 of those the
  // first migration is Step 5. The formula must change along with the order of the loops below, or
  // the quorum step would name the wrong step.
  if (migrations > 0) firstMigration = 2 + static_cast<int>(in.ReplicaBacked.size());

  int order = 1;
  h.Steps.push_back(quorumStep(order++, h.Verdict, in.IsCurrentLeader, in.Quorum, firstMigration));
  for (const auto& b : in.ReplicaBacked) h.Steps.push_back(replicaBackedStep(order++, b.ID, b.Name, b.Kind, b.OwnerNodeID));
  for (const auto& r : in.OwnedResources) {
    if (r.ReplicaConfigured) h.Steps.push_back(migrationStep(order++, h.Verdict, r));
  }
  // A second pass over the same list, so that a resource without a replica never takes a number
  // ahead of a migration.
  for (const auto& r : in.OwnedResources) {
    if (!r.ReplicaConfigured) h.Steps.push_back(unprotectedStep(order++, r));
  }
  for (const auto& i : in.Images) {
    if (i.Verdict != kImageAvailable) {
      h.Steps.push_back(imageStep(order++, i.ResourceID, i.ResourceName, i.ImageName, i.Verdict));
    }
  }
  return h;
}

}  // namespace varnel::recovery
