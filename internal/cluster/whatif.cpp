/*
 * Predicts what the loss of one node or one managed network would do, working only on lists passed
 * in by the caller: nothing here queries a host or changes state. For a node, placements are split
 * into those it owns and those it only backs as replica, and the owned ones are matched with HAST
 * observations and given a verdict. Image availability is a separate calculation over inventories.
 * Missing evidence gets its own verdict throughout and is never counted as good or bad. Results
 * are sorted, so equal input gives equal reports.
 */
#include "internal/cluster/whatif.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "internal/core/text.h"

namespace varnel::cluster {
namespace {

// Sub("{} on {}", {"a", "b"}) gives "a on b". Text goes into a separate string and the search
// resumes after each placeholder, so a value that itself contains "{}" is not expanded.
// Placeholders without a value vanish, and surplus values are ignored.
std::string Sub(std::string text, std::initializer_list<std::string> args) {
  // Explanations carry their values in order at each "{}".
  std::string out;
  auto it = args.begin();
  size_t at = 0;
  for (size_t p; (p = text.find("{}", at)) != std::string::npos; at = p + 2) {
    out.append(text, at, p - at);
    if (it != args.end()) out += *it++;
  }
  out.append(text, at, std::string::npos);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return core::ToLower(a) == core::ToLower(b); }

// Ids compare as text, so "vm-10" comes before "vm-2". The stable sort keeps input order for equal
// ids, which can occur when resources of different kinds share one.
template <typename T>
void SortByID(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.ID < b.ID; });
}

}  // namespace

// Expects a trimmed role; replicaInSync trims before calling. "init" is left out on purpose and
// handled there as a case of its own.
bool isRealHASTRole(const std::string& role) { return EqualFold(role, "primary") || EqualFold(role, "secondary"); }

// Returns in-sync and unobserved, never both true. Role "secondary" with status " Complete " gives
// {true, false}, since case and outer spaces do not count; "secondary" with "degraded" gives
// {false, false}, a confirmed problem; an empty or "unknown" status gives {false, true}.
std::pair<bool, bool> replicaInSync(const ReplicaSyncObservation& o) {
  if (!o.Observed) return {false, true};
  std::string role(core::TrimSpace(o.Role));
  std::string status(core::TrimSpace(o.ResourceStatus));
  // Tested before the status because "init" is a definite answer: the resource is not in service,
  // whatever status comes with it. Further down it would fail the role test and be reported as
  // unobserved.
  if (EqualFold(role, "init")) return {false, false};
  if (!status.empty() && !EqualFold(status, "unknown") && isRealHASTRole(role)) {
    return {EqualFold(status, "complete"), false};
  }
  return {false, true};
}

namespace {

// Tests run from least to most evidence: no replica configured, no observation passed in, then the
// observation itself. The first two return early and leave ReplicaSync unset, so a reader can tell
// a missing query from one that gave no usable answer.
OwnedResourceImpact JudgeReplica(const OwnedResourcePlacement& p, const ReplicaSyncObservation* o,
                                 const std::string& failing) {
  OwnedResourceImpact r{p.ID, p.Name, p.Kind, p.ReplicaNodeID, "", "", std::nullopt};
  if (p.ReplicaNodeID.empty()) {
    r.Verdict = "unprotected";
    r.Explanation = Sub(
        "no HAST replica configured - Varnel has no redundancy path for this resource; recovery would depend on "
        "means outside its own tracking if {} is gone for good.",
        {failing});
    return r;
  }
  // A null pointer means no observation exists for this resource, which differs from one whose
  // Observed flag is false; that one ends as "replica_unobserved" below.
  if (o == nullptr) {
    r.Verdict = "unverified_replica";
    r.Explanation = Sub(
        "a HAST replica is configured on {}, but this simulation could not query its live HAST status at all - "
        "confirm `hastctl status` on {} shows `status: complete` before attempting recovery.",
        {p.ReplicaNodeID, p.ReplicaNodeID});
    return r;
  }
  // The raw role and status are kept as reported, without trimming, so the verdict can be checked
  // against its evidence.
  r.ReplicaSync = ReplicaSyncEvidence{o->ReplicaNodeID, o->Observed, o->Role, o->ResourceStatus, o->Replication,
                                      o->Detail};
  // From here the texts name the node that was observed, not the one in the placement.
  const std::string& node = o->ReplicaNodeID;
  auto [inSync, unobserved] = replicaInSync(*o);
  if (inSync) {
    r.Verdict = "replica_in_sync";
    r.Explanation = Sub(
        "a HAST replica is configured on {} and its own hastd reported role {} with status {} just now. This is "
        "the strongest evidence available, not a guarantee: it says nothing about whether that node stays "
        "reachable, or whether the Cell can be recreated from the replica.",
        {node, core::Quote(o->Role), core::Quote(o->ResourceStatus)});
  } else if (unobserved) {
    r.Verdict = "replica_unobserved";
    r.Explanation = Sub(
        "a HAST replica is configured on {}, but its live HAST status could not be determined ({}) - this is "
        "'could not check', not 'checked and fine'. Confirm `hastctl status` on {} by hand before attempting "
        "recovery.",
        {node, o->Detail.empty() ? "no reason reported" : o->Detail, node});
  } else {
    r.Verdict = "replica_out_of_sync";
    r.Explanation = Sub(
        "a HAST replica is configured on {} but is confirmed NOT usable as-is: hastd reported role {} with status "
        "{}. Treat this Cell as having no working redundancy until an operator resolves it on {}.",
        {node, core::Quote(o->Role), core::Quote(o->ResourceStatus), node});
  }
  return r;
}

}  // namespace

std::vector<OwnedResourceImpact> ComputeOwnedResourceImpacts(const std::vector<OwnedResourcePlacement>& placements,
                                                             const std::vector<ReplicaSyncObservation>& observations,
                                                             const std::string& failing) {
  // Keyed by kind and id, so a VM and another resource with the same id stay apart. The pointers
  // refer into observations, which must not change while the map is in use. If a key occurs twice,
  // the later observation wins.
  std::map<std::string, const ReplicaSyncObservation*> byKey;
  for (const auto& o : observations) byKey[o.Kind + "/" + o.ResourceID] = &o;
  std::vector<OwnedResourceImpact> out;
  for (const auto& p : placements) {
    if (p.NodeID != failing) continue;
    auto it = byKey.find(p.Kind + "/" + p.ID);
    out.push_back(JudgeReplica(p, it == byKey.end() ? nullptr : it->second, failing));
  }
  SortByID(out);
  return out;
}

// Covers the opposite side of ComputeOwnedResourceImpacts: resources that run elsewhere and lose
// only their standby. The failing id must not be empty, or every resource without a replica would
// match.
std::vector<ReplicaBackedImpact> ComputeReplicaBackedImpacts(const std::vector<OwnedResourcePlacement>& placements,
                                                             const std::string& failing) {
  std::vector<ReplicaBackedImpact> out;
  for (const auto& p : placements) {
    if (p.ReplicaNodeID != failing) continue;
    out.push_back({p.ID, p.Name, p.Kind, p.NodeID,
                   Sub("this resource keeps running unaffected on {}, but loses its HAST redundancy until a new "
                       "replica is configured elsewhere.",
                       {p.NodeID})});
  }
  SortByID(out);
  return out;
}

NodeFailureReport SimulateNodeFailure(const std::vector<ServerSuffrage>& members,
                                      const std::vector<OwnedResourcePlacement>& placements,
                                      const std::vector<ReplicaSyncObservation>& observations,
                                      const std::string& failing) {
  // The two lists are drawn from the same placements by different fields. The last member starts
  // empty, and image availability is not worked out here because its inputs are not among the
  // parameters.
  return {ComputeQuorumImpact(members, failing), ComputeOwnedResourceImpacts(placements, observations, failing),
          ComputeReplicaBackedImpacts(placements, failing), {}};
}

// Gives one result per requirement that names an image, so two resources needing the same image
// each get their own entry.
std::vector<ImageAvailabilityImpact> ComputeImageAvailability(const std::vector<ImageRequirement>& requirements,
                                                              const std::vector<ImageInventoryObservation>& inventories,
                                                              const std::string& failing) {
  std::vector<ImageAvailabilityImpact> out;
  for (const auto& req : requirements) {
    if (req.ImageName.empty()) continue;
    ImageAvailabilityImpact r{req.ResourceID, req.ResourceName, req.ImageName, req.Role, "", {}, {}, ""};
    for (const auto& inv : inventories) {
      // The failing node's copy is lost with it, so neither its images nor an unreadable inventory
      // there may affect the verdict.
      if (inv.NodeID == failing) continue;
      if (!inv.Observed) {
        r.UnknownNodes.push_back(inv.NodeID);
      } else if (std::find(inv.Names.begin(), inv.Names.end(), req.ImageName) != inv.Names.end()) {
        r.SourceNodes.push_back(inv.NodeID);
      }
    }
    std::sort(r.SourceNodes.begin(), r.SourceNodes.end());
    std::sort(r.UnknownNodes.begin(), r.UnknownNodes.end());
    // One confirmed source is enough, even when other inventories could not be read. With no
    // source, a single unreadable node is enough for "unknown", because it might hold the image;
    // "unavailable" requires that every remaining inventory was read. The unknown nodes stay
    // listed in each case.
    if (!r.SourceNodes.empty()) {
      r.Verdict = "available";
      r.Explanation = "image remains available from " + core::Join(r.SourceNodes, ", ");
    } else if (!r.UnknownNodes.empty()) {
      r.Verdict = "unknown";
      r.Explanation =
          "no remaining source was confirmed, but inventories could not be read from " + core::Join(r.UnknownNodes, ", ");
    } else {
      r.Verdict = "unavailable";
      r.Explanation =
          "no remaining Comb reports this image; future provisioning or recovery that needs it would be blocked";
    }
    out.push_back(std::move(r));
  }
  // The resource id alone is not enough as a key, since one resource can need several images; role
  // and then image name settle the order.
  std::stable_sort(out.begin(), out.end(), [](const ImageAvailabilityImpact& a, const ImageAvailabilityImpact& b) {
    return std::tie(a.ResourceID, a.Role, a.ImageName) < std::tie(b.ResourceID, b.Role, b.ImageName);
  });
  return out;
}

NetworkFailureReport SimulateNetworkFailure(const std::vector<NetworkAttachedResourcePlacement>& placements,
                                            const std::string& network_id, const std::string& name, uint32_t vlan_id,
                                            const std::string& subnet, const std::string& bridge_name,
                                            const std::string& external_gateway) {
  // The network's details are copied into the report unchanged. Only network_id takes part in the
  // matching, so an id that no placement uses gives an empty list and not an error.
  NetworkFailureReport r{network_id, name, vlan_id, subnet, bridge_name, external_gateway, {}, ""};
  for (const auto& p : placements) {
    if (p.NetworkID != network_id) continue;
    r.AffectedResources.push_back(
        {p.ID, p.Name, p.NodeID,
         Sub("managed-network connectivity through {} would be unavailable; this simulation does not claim that the "
             "Cell process or storage stops",
             {network_id})});
  }
  SortByID(r.AffectedResources);
  r.Note =
      "This report follows declared network_id attachments only. It does not observe guest routing, additional "
      "interfaces, service dependencies, or current packet flow.";
  return r;
}

}  // namespace varnel::cluster
