/*
 * Turns collected facts about resources and networks into evaluations with a result, an
 * explanation and evidence rows. Both public functions read the clock once and then judge the
 * facts one by one in input order, so the observations of one call share a timestamp. A resource
 * reaches kTrue only if its destination is confirmed capable and readHAST finds the replica in
 * sync. A network gets kFalse for a bridge that is down and kUnknown otherwise, since its DNS path
 * cannot be observed.
 */
#include "internal/core/text.h"
#include "internal/invariant/hast_internal.h"

namespace varnel::invariant {

namespace {

// The init role is tested before the general not-in-sync text, which would otherwise hide that the
// resource was never set up on that node. Any other reading falls through to the last sentence,
// which quotes status and role as they came.
std::string hastVerdictReason(hastReading reading, const HASTObservation& o) {
  if (reading == hastReading::hastNotInSync && hastRoleIs(o, "init")) {
    return "hastd reports role \"init\", so the resource was never initialized there";
  }
  if (reading == hastReading::hastNotInSync) {
    return "hastd reports " + rolePhrase(o) + " with status " + quotedHASTText(o.Status);
  }
  return "status " + quotedHASTText(o.Status) + " or " + rolePhrase(o) + " is not a statement this build can act on";
}

// Runs only from the last branch of evaluateCell, where capability is not kTrue or the reading is
// neither in sync nor not in sync. At least one part is therefore added, and the sentence built
// around it has a reason to show.
std::string unverifiedHalves(hastReading reading, const ResourceFact& f) {
  std::string out;
  auto add = [&out](const std::string& part) {
    if (!out.empty()) out += "; ";
    out += part;
  };
  if (f.DestinationCapable != kTrue) {
    add("destination capability on " + f.ReplicaNodeID + " is unconfirmed (" + f.DestinationCapableDetail + ")");
  }
  if (reading != hastReading::hastInSync) {
    const HASTObservation& o = f.ReplicaSync;
    // Attempted is tested before Observed, so that a query nobody sent is not described as a
    // replica that failed to answer.
    if (!o.Attempted) {
      add("no live HAST status was queried for the replica on " + f.ReplicaNodeID);
    } else if (!o.Observed) {
      add("the replica on " + f.ReplicaNodeID + " did not answer: " + (o.Detail.empty() ? "no reason reported" : o.Detail));
    } else {
      add("the replica on " + f.ReplicaNodeID + " gave no usable synchronization statement (" +
          hastVerdictReason(reading, o) + ")");
    }
  }
  return out;
}

Evaluation evaluateCell(const ResourceFact& f, core::Clock::WallTime now) {
  Evaluation e;
  e.Name = "cell-recoverability";
  e.Scope = f.ID;
  e.Evidence.push_back({"HostStats for " + f.ReplicaNodeID, f.DestinationCapableDetail, now});
  e.Evidence.push_back(hastEvidence("replica", f.ReplicaNodeID, now, f.ReplicaSync));
  const hastReading reading = readHAST(f.ReplicaSync);
  // The parenthesis stays open on purpose: the explanations below close it with their own ")".
  const std::string subject = f.Name + " (" + f.Kind;
  // Confirmed incapability is tested first, so even a synchronized replica cannot lift the result
  // above kFalse.
  if (f.DestinationCapable == kFalse) {
    e.Result = kFalse;
    e.Explanation = subject + ") is not recoverable: its replica target " + f.ReplicaNodeID +
                    " is confirmed incapable of running it.";
  } else if (f.DestinationCapable == kTrue && reading == hastReading::hastInSync) {
    e.Result = kTrue;
    e.Explanation = subject + ") has a synchronized HAST replica on " + f.ReplicaNodeID + " (its own hastd reported " +
                    rolePhrase(f.ReplicaSync) + " with status " + quotedHASTText(f.ReplicaSync.Status) +
                    ", and that node is separately confirmed capable) - both halves of the conjunction were actually "
                    "confirmed. This is a point-in-time observation of one node's hastd, not a guarantee: it does not "
                    "prove the replica stays reachable, that the owning disk survives, or that the Cell can be "
                    "recreated from the replica.";
  } else if (f.DestinationCapable == kTrue && reading == hastReading::hastNotInSync) {
    e.Result = kUnknown;
    e.Explanation = subject + ") has a capable replica target, but its replica on " + f.ReplicaNodeID +
                    " is confirmed NOT usable as-is - treat it as having no working redundancy until an operator "
                    "resolves it.";
  } else {
    e.Result = kUnknown;
    e.Explanation = subject + ") cannot be confirmed recoverable: at least one half of the conjunction is unconfirmed - " +
                    unverifiedHalves(reading, f) + ".";
  }
  return e;
}

Evaluation evaluateNetwork(const NetworkFact& f, core::Clock::WallTime now) {
  Evaluation e;
  e.Name = "network-route-dns";
  e.Scope = f.ID;
  // No observations at all means nothing was confirmed, so the flag starts true for an empty list.
  bool blocked = false, unconfirmed = f.Observations.empty();
  for (const auto& o : f.Observations) {
    Evidence row{"GetLocalNetworkBridgeStatus on " + o.NodeID, "", now};
    // An error is tested before the status, so a status that comes with an error is ignored. The
    // comparisons below are exact: "Up" ends in the last branch and counts as unconfirmed.
    if (!o.Err.empty()) {
      row.Detail = "fetch failed: " + o.Err;
      unconfirmed = true;
    } else if (o.Status == "down") {
      row.Detail = "bridge reported down";
      blocked = true;
    } else if (o.Status == "up") {
      row.Detail = "bridge reported up";
    } else {
      row.Detail = "bridge status unreported/unknown";
      unconfirmed = true;
    }
    e.Evidence.push_back(std::move(row));
  }
  // This row comes last and carries an empty time, because no DNS observation was made.
  e.Evidence.push_back({"DNS (no observability)",
                        "Varnel does not expose a guest DHCP DNS option or resolver result through RPC - DNS path is "
                        "always unknown in v1.",
                        {}});
  const std::string network = "Network " + core::NameOrID(f.Name, f.ID);
  // One bridge that is down decides the result, whatever the others say: up, down and a failed
  // fetch together give kFalse.
  if (blocked) {
    e.Result = kFalse;
    e.Explanation = network + " has a confirmed blocked route on at least one node hosting a resource on it.";
  } else if (unconfirmed) {
    e.Result = kUnknown;
    e.Explanation = network + "'s route could not be fully confirmed, and its DNS path is never verifiable in v1.";
  } else {
    e.Result = kUnknown;
    e.Explanation = network +
                    "'s observed route is clear, but its DNS path is never verifiable in v1 - never better than "
                    "unknown overall.";
  }
  return e;
}

}  // namespace

std::vector<Evaluation> EvaluateCellRecoverability(const core::Clock& clock, const std::vector<ResourceFact>& facts) {
  const auto now = clock.Now();
  std::vector<Evaluation> out;
  out.reserve(facts.size());
  for (const auto& f : facts) out.push_back(evaluateCell(f, now));
  return out;
}

std::vector<Evaluation> EvaluateNetworkRoute(const core::Clock& clock, const std::vector<NetworkFact>& facts) {
  const auto now = clock.Now();
  std::vector<Evaluation> out;
  out.reserve(facts.size());
  for (const auto& f : facts) out.push_back(evaluateNetwork(f, now));
  return out;
}

}  // namespace varnel::invariant
