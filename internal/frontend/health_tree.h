// The Colony's health as one tree for outside monitors ("GET /cluster-health.json"): a root for the
// Colony, a node per Comb, a leaf per VM and jail the Colony's definitions place on it. Every node
// carries a state word, the time of the evidence behind it and its age.
//
// Pure: the moment and the tree domain come from the caller, nothing reads a clock or the network,
// so any number of request threads may call these at once. The handler is declared in server.h
// under the heading "the overview, the health tree and the topology".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/frontend/evidence.h"

namespace varnel::frontend {

// One node of the tree; written with the keys key, label, kind, level, state, leaf,
// observedAtUnix, ageSeconds, defaultExpanded (only when true), inventoryComplete and children
// (only when not empty), in that order.
struct healthTreeNode {
  std::string Key;    // "cluster:<domain>", "host:<node id>", "vm:<id>" or "jail:<id>"
  std::string Label;  // the domain ("Colony" when it is empty), the relative host name, the Cell's name
  std::string Kind;   // "cluster", "host", "vm" or "jail"
  int Level = 0;      // 0 root, 1 Comb, 2 Cell
  std::string State;  // "HEALTHY", "STALE", "DEGRADED", "UNKNOWN"; a leaf also "RUNNING", "STOPPED", "DOWN"
  bool Leaf = false;
  int64_t ObservedAtUnix = 0;  // 0: unknown
  int64_t AgeSeconds = 0;      // 0 when unknown or in the future
  bool DefaultExpanded = false;
  bool InventoryComplete = false;  // on the root: the Cell lists were read whole; false elsewhere
  std::vector<healthTreeNode> Children;
};

// The tree of the Comb views (sorted here), the inventory (null: none could be read) at now,
// under the domain. A Cell on a node id no view covers adds an unreachable view for it. A tree
// without any Comb reads "UNKNOWN": nothing was observed, which is not a healthy Colony.
healthTreeNode buildHealthTree(std::vector<clusterNodeView> views, const combCauseIndex* inventory, int64_t nowUnix,
                               std::string_view domain);

// A Comb's own state by the first row that holds: unreachable, stale, healthy without or with a
// future or an old (30 s or more) reconcile success, healthy, degraded or contradictory, other.
std::string hostTreeState(int64_t nowUnix, const clusterNodeView& view);
healthTreeNode resourceTreeNode(std::string_view kind, const std::string& id, const std::string& name,
                                const std::string& desiredState, const std::string& phase, int64_t observedAtUnix,
                                const clusterNodeView& comb, int64_t nowUnix);
// The worst of the own state and the children's, through the node-health words.
std::string aggregateHealthState(const std::string& own, const std::vector<healthTreeNode>& children);
// The distinct non-empty owners of the VMs, then of the jails, in list order.
std::vector<std::string> resourceHostIDs(const combCauseIndex& inventory);
// The name without a trailing "." + domain (compared without regard to case); else unchanged.
std::string relativeHostName(std::string_view name, std::string_view domain);
bool sameTreeHost(std::string_view a, std::string_view b, std::string_view domain);

// The domain part of a host name: what follows its first dot ("" when there is none).
std::string healthTreeDomainOf(std::string_view hostname);

// Compact JSON of the tree and one "\n"; text that is not valid UTF-8 is replaced, never thrown.
std::string healthTreeJSON(const healthTreeNode& root);

}  // namespace varnel::frontend
