/*
 * Turns what the two ends of a HAST pair reported into "hast-dual-primary" evaluations. An
 * observation first goes through readHAST, which decides whether it says anything usable, then
 * through classifyHASTRole, which reduces it to primary, not primary or unknown. evaluateSpec
 * combines both ends into one result, and EvaluateHASTDualPrimary runs it over the specs, then
 * covers the names left over. Decisions use lowercased text, while the evidence quotes the
 * reported text with only its outer space trimmed.
 */
#include <algorithm>
#include <set>

#include "internal/core/text.h"
#include "internal/invariant/hast_internal.h"

namespace varnel::invariant {

namespace {

std::string norm(const std::string& s) { return core::ToLower(core::TrimSpace(s)); }

std::string trimmed(const std::string& s) { return std::string(core::TrimSpace(s)); }

std::string orNone(const std::string& id) { return id.empty() ? "none" : id; }

// The checks run in order: a missing node id, the same id at both ends, an unusable role, then the
// number of primaries. Only a pair with two usable roles can end in "true" or "false".
Evaluation evaluateSpec(const HASTPrimarySpec& spec, core::Clock::WallTime now) {
  Evaluation e;
  e.Name = "hast-dual-primary";
  e.Scope = spec.ID;
  // Both rows are added before any early return, so an unknown result still shows what each end
  // said.
  e.Evidence.push_back(hastEvidence("owner", spec.OwnerNodeID, now, spec.Owner));
  e.Evidence.push_back(hastEvidence("replica", spec.ReplicaNodeID, now, spec.Replica));
  std::string subject = "Resource " + spec.ID;
  if (!spec.Name.empty()) subject += " (" + spec.Name + ", " + spec.Kind + ")";

  e.Result = kUnknown;
  // Tested before equality, since two empty ids would otherwise match and be reported as one node
  // holding both places.
  if (spec.OwnerNodeID.empty() || spec.ReplicaNodeID.empty()) {
    e.Explanation = subject + " names no distinct HAST counterpart (owner " + orNone(spec.OwnerNodeID) + ", replica " +
                    orNone(spec.ReplicaNodeID) + "), so there is no pair of ends to check for a dual primary.";
    return e;
  }
  if (spec.OwnerNodeID == spec.ReplicaNodeID) {
    e.Explanation = subject + " is configured with " + spec.OwnerNodeID +
                    " as BOTH its HAST owner and replica, so the pair cannot be checked for a dual primary - this is "
                    "a placement error to correct, not a passing check.";
    return e;
  }
  const hastRoleClass owner = classifyHASTRole(spec.Owner), replica = classifyHASTRole(spec.Replica);
  // One unusable end is enough for "unknown", even when the other is clearly primary, because the
  // silent end might be primary as well.
  if (owner == hastRoleClass::hastRoleUnknown || replica == hastRoleClass::hastRoleUnknown) {
    e.Explanation = subject +
                    ": could not rule out two writable HAST primaries, because at least one configured end did not "
                    "report a usable role (owner " +
                    spec.OwnerNodeID + ", replica " + spec.ReplicaNodeID + ").";
    return e;
  }
  const bool ownerPrimary = owner == hastRoleClass::hastRolePrimary;
  const bool replicaPrimary = replica == hastRoleClass::hastRolePrimary;
  if (ownerPrimary && replicaPrimary) {
    e.Result = kFalse;
    e.Explanation = subject + " has TWO writable HAST primaries: " + spec.OwnerNodeID + " and " + spec.ReplicaNodeID +
                    " each report the primary role for it. Writes are not fenced to one end.";
    return e;
  }
  // From here both roles are known and at most one is primary, so the rule holds. With no primary
  // at all the result is still "true", and only the explanation says that the pair is not healthy.
  e.Result = kTrue;
  if (!ownerPrimary && !replicaPrimary) {
    e.Explanation = subject + " has no dual primary, but neither end reports a writable primary at all (" +
                    rolePhrase(spec.Owner) + " on " + spec.OwnerNodeID + ", " + rolePhrase(spec.Replica) + " on " +
                    spec.ReplicaNodeID + "). That is not a healthy HAST pair either - see the evidence.";
    return e;
  }
  e.Explanation = subject + " has exactly one writable HAST primary, reported by " +
                  (ownerPrimary ? spec.OwnerNodeID : spec.ReplicaNodeID) +
                  ". This is a point-in-time observation of both ends' own hastd, not a failover guarantee.";
  return e;
}

}  // namespace

bool hastRoleIs(const HASTObservation& o, const char* word) { return norm(o.Role) == word; }

bool isRealHASTRole(const std::string& role) {
  const std::string r = norm(role);
  return r == "primary" || r == "secondary";
}

hastReading readHAST(const HASTObservation& o) {
  // Both flags must be set; role and status text in a record that was not observed is ignored.
  if (!o.Attempted || !o.Observed) return hastReading::hastNoStatement;
  const std::string role = norm(o.Role), status = norm(o.Status);
  // Must come before the status check: "init" with an empty status is still a statement, read as
  // not in sync and so classified as not primary.
  if (role == "init") return hastReading::hastNotInSync;
  if (status.empty() || status == "unknown") return hastReading::hastNoStatement;
  // Any other status that gets this far, such as "degraded", means not in sync.
  if (isRealHASTRole(role)) return status == "complete" ? hastReading::hastInSync : hastReading::hastNotInSync;
  return hastReading::hastNoStatement;
}

hastRoleClass classifyHASTRole(const HASTObservation& o) {
  // A primary without a status is therefore unknown, while a degraded primary stays primary, as
  // the sync state does not change the role.
  if (readHAST(o) == hastReading::hastNoStatement) return hastRoleClass::hastRoleUnknown;
  return hastRoleIs(o, "primary") ? hastRoleClass::hastRolePrimary : hastRoleClass::hastRoleNotPrimary;
}

std::string describeReplication(const std::string& replication) {
  const std::string t = trimmed(replication);
  if (t.empty()) return "";
  return ", replication \"" + t + "\"";
}

std::string quotedHASTText(const std::string& text) {
  const std::string t = trimmed(text);
  if (t.empty()) return "\"\" (absent)";
  return "\"" + t + "\"";
}

std::string rolePhrase(const HASTObservation& o) {
  const std::string t = trimmed(o.Role);
  return "role " + (t.empty() ? std::string("no role reported") : t);
}

Evidence hastEvidence(const std::string& end, const std::string& nodeID, core::Clock::WallTime now,
                      const HASTObservation& o) {
  Evidence row;
  row.Source = "GetLocalHASTResourceStatus for " + end + " " + orNone(nodeID);
  if (!o.Attempted) {
    row.Detail = "no query was made: " +
                 (o.Detail.empty()
                      ? std::string("this node could not be asked at all (no peer forwarding, no address, or unknown "
                                    "node identity)")
                      : o.Detail);
    return row;  // never asked: never observed
  }
  // Stamped for an unusable answer too, since a query was sent; only a row never asked keeps the
  // default time.
  row.ObservedAt = now;
  if (!o.Observed) {
    row.Detail = "queried, no usable answer: " + (o.Detail.empty() ? std::string("no reason reported") : o.Detail);
    return row;
  }
  row.Detail = "hastd reported role " + quotedHASTText(o.Role) + ", status " + quotedHASTText(o.Status) +
               describeReplication(o.Replication) + " - verbatim, not interpreted";
  return row;
}

std::vector<Evaluation> EvaluateHASTDualPrimary(const core::Clock& clock, const std::vector<std::string>& names,
                                                const std::vector<HASTPrimarySpec>& specs) {
  const auto now = clock.Now();
  std::vector<Evaluation> out;
  std::set<std::string> seen;
  for (const auto& spec : specs) {
    out.push_back(evaluateSpec(spec, now));
    // Specs are not deduplicated among themselves; the set only keeps a name they cover from
    // getting a second evaluation.
    seen.insert(spec.ID);
  }
  for (const auto& name : names) {
    if (seen.contains(name)) continue;
    seen.insert(name);  // a name listed twice gets one evaluation
    Evaluation e;
    e.Name = "hast-dual-primary";
    e.Scope = name;
    e.Result = kUnknown;
    e.Explanation =
        "Cannot confirm this resource has at most one writable HAST primary: no live role observation was gathered "
        "for either configured end.";
    e.Evidence.push_back({"GetLocalHASTResourceStatus (not queried)",
                          "no HAST role observation was supplied for this resource's owner or replica, so neither "
                          "end's role is known - silence is never treated as a non-primary role",
                          {}});
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace varnel::invariant
