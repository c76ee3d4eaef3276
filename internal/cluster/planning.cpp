// Placements from replicated definitions, and the pure planning of which Cells this Comb runs,
// replicates or must clean up. Node ids compare as exact bytes; an empty id matches no Comb.
#include <algorithm>

#include "internal/cluster/reconciler.h"

namespace varnel::cluster {

namespace {

// These numbers are compared with desired_state of both VM and jail definitions, so the two enums
// must agree on them. Any other value leaves all three placement flags false.
constexpr int kStateStopped = 1;
constexpr int kStateDeleting = 3;
constexpr int kStateRestarting = 4;

// Without the empty check, an empty node argument would match every Cell that has not been placed.
bool Matches(const std::string& id, const std::string& node) { return !id.empty() && id == node; }

// Works for VM and jail definitions alike. Rules keep the order of the definition; the priority is
// copied, not sorted by.
template <class P>
std::vector<FirewallRule> RulesOf(const P& def) {
  std::vector<FirewallRule> out;
  out.reserve(def.firewall_rules_size());
  for (const auto& r : def.firewall_rules()) {
    out.push_back(FirewallRule{r.direction(), r.action(), r.protocol(), r.port_range(), r.priority()});
  }
  return out;
}

// Makes the plan independent of the listing's order. The comparison is bytewise, so "a10" comes
// before "a9".
template <class P>
void SortByID(std::vector<P>& list) {
  std::sort(list.begin(), list.end(), [](const P& a, const P& b) { return a.ID < b.ID; });
}

// Owned: NodeID is the node. Replicated: ReplicaNodeID is the node and the Cell is not going.
template <class P>
std::vector<P> Owned(const std::vector<P>& in, const std::string& node) {
  std::vector<P> out;
  for (const P& p : in) {
    // Deleting is not looked at: a Cell being deleted stays in its owner's plan, so the owner's
    // own step still receives it.
    if (Matches(p.NodeID, node)) out.push_back(p);
  }
  SortByID(out);
  return out;
}

template <class P>
std::vector<P> Replicated(const std::vector<P>& in, const std::string& node) {
  std::vector<P> out;
  for (const P& p : in) {
    // A deleting Cell drops out here and, unless this node also owns it, turns up in the
    // replicaOnly form of Leftovers instead.
    if (Matches(p.ReplicaNodeID, node) && !p.Deleting) out.push_back(p);
  }
  SortByID(out);
  return out;
}

// Names the Cells this node does not own. With replicaOnly false that includes Cells replicated
// here; with true, live replicas are left out. For node n1, a Cell owned by n2 with its replica on
// n1 is listed only in the first form, but in both once it is deleting. The result is sorted by
// the returned name, which for VMs may differ from the ID.
template <class P, class Name>
std::vector<std::string> Leftovers(const std::vector<P>& in, const std::string& node, bool replicaOnly, Name name) {
  std::vector<std::string> out;
  for (const P& p : in) {
    if (Matches(p.NodeID, node)) continue;
    if (replicaOnly && Matches(p.ReplicaNodeID, node) && !p.Deleting) continue;
    out.push_back(name(p));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Leftovers are matched against host objects, so VMs go by physical id: a VM "b" with resource id
// "r1" is listed as "r1", while one without a resource id keeps its ID.
std::string VMName(const VMPlacement& p) { return p.PhysicalID(); }
std::string JailName(const JailPlacement& p) { return p.ID; }

}  // namespace

std::string PhaseName(int phase) {
  switch (phase) {
    case 1: return kPhaseCreating;
    case 2: return kPhaseReady;
    case 3: return kPhaseDeleting;
    case 4: return kPhaseError;
    case 5: return kPhaseStopped;
    // An unknown number gives an empty name instead of an error, so a definition with an
    // unfamiliar phase still becomes a placement.
    default: return "";
  }
}

// Inverse of PhaseName by trying each number; 0 means no such phase. The upper bound has to grow
// with the switch above, or a new phase would have a name but no number.
int PhaseNumber(const std::string& name) {
  for (int n = 1; n <= 5; ++n) {
    if (name == PhaseName(n)) return n;
  }
  return 0;
}

VMPlacement VMPlacementFrom(const v1::VMDefinition& def) {
  VMPlacement p;
  p.ID = def.id();
  p.ResourceID = def.resource_id();
  p.NodeID = def.node_id();
  p.Vcpus = def.vcpus();
  p.MemoryMB = def.memory_mb();
  // The three flags come from one value, so at most one of them is true.
  p.Deleting = def.desired_state() == kStateDeleting;
  p.Stopped = def.desired_state() == kStateStopped;
  p.Restarting = def.desired_state() == kStateRestarting;
  p.Phase = PhaseName(def.phase());
  p.ISOName = def.iso_name();
  p.NetworkID = def.network_id();
  p.IPAddress = def.ip_address();
  p.MACAddress = def.mac_address();
  p.FirewallRules = RulesOf(def);
  p.FirewallPaused = def.firewall_paused();
  p.ReplicaNodeID = def.replica_node_id();
  p.BaseImageName = def.base_image_name();
  p.CloneFromSnapshot = def.clone_from_snapshot();
  p.CloudflareHostname = def.cloudflare_hostname();
  p.CloudflarePort = def.cloudflare_port();
  p.DiskSizeMB = def.disk_size_mb();
  return p;
}

JailPlacement JailPlacementFrom(const v1::JailDefinition& def) {
  JailPlacement p;
  p.ID = def.id();
  p.Name = def.name();
  p.Hostname = def.hostname();
  p.NodeID = def.node_id();
  p.Deleting = def.desired_state() == kStateDeleting;
  p.Stopped = def.desired_state() == kStateStopped;
  p.Restarting = def.desired_state() == kStateRestarting;
  p.Phase = PhaseName(def.phase());
  p.ReplicaNodeID = def.replica_node_id();
  p.BaseTemplate = def.base_template();
  p.BaseArchiveName = def.base_archive_name();
  p.NetworkID = def.network_id();
  p.IPAddress = def.ip_address();
  p.VNET = def.vnet();
  p.FirewallRules = RulesOf(def);
  return p;
}

std::vector<VMPlacement> Plan(const std::vector<VMPlacement>& vms, const std::string& node) { return Owned(vms, node); }
std::vector<VMPlacement> PlanReplica(const std::vector<VMPlacement>& vms, const std::string& node) {
  return Replicated(vms, node);
}
// The result includes VMs replicated here. A caller about to remove storage must check PlanReplica
// as well, as the pass does with replicatedHere.
std::vector<std::string> PlanReclaim(const std::vector<VMPlacement>& vms, const std::string& node) {
  return Leftovers(vms, node, false, VMName);
}
std::vector<std::string> PlanReplicaReclaim(const std::vector<VMPlacement>& vms, const std::string& node) {
  return Leftovers(vms, node, true, VMName);
}
std::vector<JailPlacement> PlanJail(const std::vector<JailPlacement>& jails, const std::string& node) {
  return Owned(jails, node);
}
std::vector<JailPlacement> PlanJailReplica(const std::vector<JailPlacement>& jails, const std::string& node) {
  return Replicated(jails, node);
}
std::vector<std::string> PlanJailReclaim(const std::vector<JailPlacement>& jails, const std::string& node) {
  return Leftovers(jails, node, false, JailName);
}
std::vector<std::string> PlanJailReplicaReclaim(const std::vector<JailPlacement>& jails, const std::string& node) {
  return Leftovers(jails, node, true, JailName);
}

// Accepts 1 to 64 ASCII letters, digits, '_' and '-'. This keeps out '/' and '@', which separate
// the parts of ZFS dataset and snapshot names, so an accepted id stays a single name component.
// Bytes above 127 fail all the ranges.
bool IsPlainID(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace varnel::cluster
