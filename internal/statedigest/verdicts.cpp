/*
 * Turns the digests reported by the Combs into one verdict for the Colony and one for each Comb.
 * Verdicts sets aside the observations without a digest, lets colonyVerdict judge the rest as a
 * group, and only then words each Comb's verdict from the group's result. The working list holds
 * pointers into the caller's vector and is dropped on return, while the results hold their own
 * strings.
 */
#include "internal/statedigest/verdicts.h"

#include <string>

namespace varnel::statedigest {
namespace {

// Empty when nobody was left out, so callers append it unconditionally. With 2 digests from 3
// observations the difference gives "1 of 3".
std::string exclusionSuffix(int observed, int total) {
  if (observed >= total) return "";
  return ", but " + std::to_string(total - observed) + " of " + std::to_string(total) +
         " Combs reported no digest and were excluded from the comparison";
}

// One Comb's verdict when two or more Combs reported a digest; it follows the Colony's verdict,
// because one Comb's counts alone cannot say which side of a split is the odd one.
NodeVerdict nodeVerdictFor(const Observation& x, const std::vector<const Observation*>& compared,
                           const Verdict& colony, int observed, int total) {
  NodeVerdict v;
  v.NodeID = x.NodeID;
  v.Digest = x.Digest;
  v.AppliedIndex = x.AppliedIndex;
  v.Observed = observed;
  v.Total = total;
  for (const Observation* o : compared) {
    // The skip goes by node id, so an observation carrying this Comb's own id enters neither
    // count.
    if (o->NodeID == x.NodeID) continue;
    if (o->Digest == x.Digest) {
      ++v.Agreeing;
    } else {
      ++v.Others;
    }
  }
  const std::string index = std::to_string(x.AppliedIndex);
  // This Comb is itself among the observed, hence the subtraction. With the two or more digests
  // that Verdicts requires before calling, the result is at least 1.
  const std::string others = std::to_string(observed - 1);
  if (colony == kMatch) {
    v.Verdict = kMatch;
    // Equal digests say nothing about the others' indexes: name only this Comb's own.
    v.Detail = "this Comb's FSM state digest matches the " + std::to_string(v.Agreeing) +
               " other Combs that reported one, this Comb at applied index " + index;
  } else if (colony == kUnsettled) {
    v.Verdict = kUnsettled;
    v.Detail = "this Comb's FSM state digest differs from " + std::to_string(v.Others) + " of the " + others +
               " other Combs that reported one, but those Combs are at different applied "
               "indexes, so this may be a sample of a moving colony rather than a divergence";
  } else {
    // Only a mismatch is left here: with two or more digests colonyVerdict never answers
    // "unobserved".
    v.Verdict = kMismatch;
    // A mismatch is chosen only when the applied indexes are all equal, so this Comb's index can
    // speak for the whole group.
    v.Detail = "this Comb's FSM state digest matches " + std::to_string(v.Agreeing) + " of the " + others +
               " other Combs that reported one and differs from " + std::to_string(v.Others) +
               ", all at applied index " + index +
               " - the state machines have diverged, and the digest does not say which side is wrong";
  }
  return v;
}

ColonyDigestVerdict colonyVerdict(const std::vector<const Observation*>& compared, int total) {
  ColonyDigestVerdict c;
  c.Observed = static_cast<int>(compared.size());
  c.Total = total;
  // This return must come before the call of front() below, which is undefined on an empty list.
  if (compared.empty()) {
    c.Verdict = kUnobserved;
    c.Detail = "no Comb reported an FSM state digest, so colony-wide state agreement is unobserved";
    return c;
  }
  // Without this case a lone digest would be compared with itself and come out as a match.
  if (compared.size() == 1) {
    c.Verdict = kUnobserved;
    c.Detail =
        "only one Comb reported an FSM state digest, so agreement cannot be established - a single voter always "
        "agrees with itself";
    return c;
  }
  const Observation& first = *compared.front();
  bool sameDigest = true, sameIndex = true;
  // Comparing with the first entry is enough: if all equal the first, they also equal one another.
  for (const Observation* o : compared) {
    sameDigest = sameDigest && o->Digest == first.Digest;
    sameIndex = sameIndex && o->AppliedIndex == first.AppliedIndex;
  }
  const std::string suffix = exclusionSuffix(c.Observed, total);
  // Digests are judged before indexes. Equal digests at indexes 10 and 12 are a match, and the
  // index only decides how to read a difference.
  if (sameDigest) {
    c.Verdict = kMatch;
    c.Agreed = true;
    c.Detail = "all " + std::to_string(c.Observed) + " Combs that reported a digest report the same FSM state" + suffix;
  } else if (sameIndex) {
    c.Verdict = kMismatch;
    c.Detail = "all " + std::to_string(c.Observed) + " Combs report applied index " +
               std::to_string(first.AppliedIndex) +
               " and still hold different FSM state - the state machines have diverged" + suffix;
  } else {
    c.Verdict = kUnsettled;
    c.Detail =
        "the Combs that reported a digest are at different applied indexes, so the difference may be only this "
        "sample being taken while the colony moved" +
        suffix;
  }
  return c;
}

}  // namespace

NodeVerdict UnobservedNode(const std::string& nodeID, const std::string& digest, uint64_t appliedIndex, int total) {
  NodeVerdict v;
  v.NodeID = nodeID;
  v.Verdict = kUnobserved;
  v.Digest = digest;
  v.AppliedIndex = appliedIndex;
  v.Total = total;
  // A present digest means this was the sole reading. Observed stays 0 in both cases, even though
  // the Colony's verdict then counts 1.
  if (!digest.empty()) {
    v.Detail = "this Comb reported an FSM state digest, but no other Comb did, so this reading cannot be compared "
               "with anything";
  } else {
    v.Detail = "this Comb's FSM state digest could not be read, so it is excluded from the colony-wide comparison of " +
               std::to_string(total) + " Combs";
  }
  return v;
}

std::pair<std::map<std::string, NodeVerdict>, ColonyDigestVerdict> Verdicts(const std::vector<Observation>& observations) {
  const int total = static_cast<int>(observations.size());
  std::vector<const Observation*> compared;
  std::map<std::string, NodeVerdict> out;
  for (const auto& o : observations) {
    if (o.Digest.empty()) {
      // Overwriting matters for a repeated node id, where a plain insert would keep the first
      // entry.
      out.insert_or_assign(o.NodeID, UnobservedNode(o.NodeID, "", o.AppliedIndex, total));
    } else {
      compared.push_back(&o);
    }
  }
  // The Colony's verdict needs the complete list and feeds each Comb's verdict, so it stands
  // between the two loops.
  ColonyDigestVerdict colony = colonyVerdict(compared, total);
  const int observed = static_cast<int>(compared.size());
  for (const Observation* o : compared) {
    // Running after the first loop, this replaces an entry without a digest for the same id,
    // wherever the two stood in the input.
    out.insert_or_assign(o->NodeID, observed >= 2 ? nodeVerdictFor(*o, compared, colony.Verdict, observed, total)
                                                  : UnobservedNode(o->NodeID, o->Digest, o->AppliedIndex, total));
  }
  return {std::move(out), std::move(colony)};
}

}  // namespace varnel::statedigest
