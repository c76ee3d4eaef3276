// The cluster health tree: its building rules and its JSON form.
#include "internal/frontend/health_tree.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/core/text.h"
#include "internal/health/health.h"

namespace varnel::frontend {

namespace {

// Both users compare with >=, so the limit itself is already stale: evidence 29 seconds old is
// fresh, 30 is not.
constexpr int64_t kTreeStaleAfterSeconds = 30;

// An age of 0 does not prove fresh evidence, since a missing or future time also gives 0. The
// state rules therefore test the time itself and do not rely on this result.
int64_t ageOf(int64_t observedAtUnix, int64_t nowUnix) {
  if (observedAtUnix <= 0 || observedAtUnix > nowUnix) return 0;
  return nowUnix - observedAtUnix;
}

bool equalFold(std::string_view a, std::string_view b) { return core::ToLower(a) == core::ToLower(b); }

// Translates tree words into the vocabulary that health::AggregateStatus ranks. DOWN joins
// DEGRADED here, so the difference between the two is lost above the leaves.
std::string nodeHealthWord(const std::string& treeState) {
  if (treeState == "HEALTHY") return "healthy";
  if (treeState == "STALE") return "stale";
  if (treeState == "DEGRADED" || treeState == "DOWN") return "degraded";
  return "unknown";  // UNKNOWN, and RUNNING or STOPPED leaves: a Cell's phase is not a Comb's health
}

// The way back from nodeHealthWord, with four possible results. A Comb or the root can therefore
// never read RUNNING, STOPPED or DOWN.
std::string treeWord(const std::string& nodeHealth) {
  if (nodeHealth == "stale") return "STALE";
  if (nodeHealth == "degraded") return "DEGRADED";
  if (nodeHealth == "healthy") return "HEALTHY";
  return "UNKNOWN";
}

// Recurses through the children. ordered_json keeps keys in insertion order, so the order of these
// assignments is the order monitors see; the plain json type would sort them by name.
nlohmann::ordered_json toJSON(const healthTreeNode& n) {
  nlohmann::ordered_json j;
  j["key"] = n.Key;
  j["label"] = n.Label;
  j["kind"] = n.Kind;
  j["level"] = n.Level;
  j["state"] = n.State;
  j["leaf"] = n.Leaf;
  j["observedAtUnix"] = n.ObservedAtUnix;
  j["ageSeconds"] = n.AgeSeconds;
  if (n.DefaultExpanded) j["defaultExpanded"] = true;
  j["inventoryComplete"] = n.InventoryComplete;
  if (!n.Children.empty()) {
    nlohmann::ordered_json children = nlohmann::ordered_json::array();
    for (const auto& c : n.Children) children.push_back(toJSON(c));
    j["children"] = std::move(children);
  }
  return j;
}

}  // namespace

std::string hostTreeState(int64_t nowUnix, const clusterNodeView& v) {
  if (!v.Reachable) return "UNKNOWN";
  if (v.HealthStatus == "stale") return "STALE";
  if (v.HealthStatus == "healthy") {
    const int64_t success = v.ReconcileSuccessUnix;
    // A success in the future proves nothing. Without this check the difference below would be
    // negative, stay under the limit and read HEALTHY.
    if (success <= 0 || success > nowUnix) return "UNKNOWN";
    if (nowUnix - success >= kTreeStaleAfterSeconds) return "STALE";
    return "HEALTHY";
  }
  if (v.HealthStatus == "degraded" || v.HealthStatus == "contradictory") return "DEGRADED";
  return "UNKNOWN";
}

healthTreeNode resourceTreeNode(std::string_view kind, const std::string& id, const std::string& name,
                                const std::string& desiredState, const std::string& phase, int64_t observedAtUnix,
                                const clusterNodeView& comb, int64_t nowUnix) {
  healthTreeNode n;
  n.Key = std::string(kind) + ":" + id;
  n.Label = core::NameOrID(name, id);
  n.Kind = std::string(kind);
  n.Level = 2;
  n.Leaf = true;
  n.ObservedAtUnix = observedAtUnix;
  n.AgeSeconds = ageOf(observedAtUnix, nowUnix);
  // Runs first, so no phase is believed without a usable time and a reachable Comb. Only the state
  // is affected: the leaf keeps the time and age set above, for example UNKNOWN with an age of 7.
  if (observedAtUnix <= 0 || !comb.Reachable || observedAtUnix > nowUnix) {
    n.State = "UNKNOWN";
  } else if (phase == "error") {
    // An error counts whatever the desired state is, so this comes before the comparisons of
    // desired state and phase.
    n.State = "DEGRADED";
  } else if (desiredState == "stopped" && phase == "stopped") {
    n.State = "STOPPED";
  } else if (desiredState == "running" && phase == "ready") {
    n.State = "RUNNING";
  } else if (desiredState == "running" && phase == "stopped") {
    n.State = "DOWN";
  } else {
    // Catches the remaining pairs, such as a Cell wanted stopped that is still being created or is
    // still ready.
    n.State = "UNKNOWN";
  }
  // Only the two settled states grow stale. DEGRADED and DOWN stay as they are, so an error seen
  // 300 seconds ago is not softened to STALE. The difference cannot be negative, because future
  // times became UNKNOWN above.
  if ((n.State == "RUNNING" || n.State == "STOPPED") && nowUnix - observedAtUnix >= kTreeStaleAfterSeconds) {
    n.State = "STALE";
  }
  return n;
}

std::string aggregateHealthState(const std::string& own, const std::vector<healthTreeNode>& children) {
  // The own state goes in first, so the list is never empty, even for a Comb without Cells.
  std::vector<health::Status> words{nodeHealthWord(own)};
  for (const auto& c : children) words.push_back(nodeHealthWord(c.State));
  return treeWord(health::AggregateStatus(words));
}

std::vector<std::string> resourceHostIDs(const combCauseIndex& inventory) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& id) {
    // The comparison is exact, so "C1" and "c1" both come out. buildHealthTree folds such
    // spellings when it checks them against the views.
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  for (const auto& vm : inventory.VMs) add(vm.NodeID);
  for (const auto& j : inventory.Jails) add(j.NodeID);
  return out;
}

std::string relativeHostName(std::string_view name, std::string_view domain) {
  if (domain.empty()) return std::string(name);
  const std::string suffix = "." + std::string(domain);
  // The suffix includes the dot, so "xlab.example" does not match the domain "lab.example". The
  // strict > keeps a name that is nothing but the suffix from becoming empty. "c2.Lab.Example" has
  // 14 characters and the suffix 12, which leaves "c2".
  if (name.size() > suffix.size() && equalFold(name.substr(name.size() - suffix.size()), suffix)) {
    return std::string(name.substr(0, name.size() - suffix.size()));
  }
  return std::string(name);
}

// Lets a short and a full name meet: under "lab.example", "C1" and "c1.LAB.example" both reduce to
// c1 apart from case.
bool sameTreeHost(std::string_view a, std::string_view b, std::string_view domain) {
  return equalFold(a, b) || equalFold(relativeHostName(a, domain), relativeHostName(b, domain));
}

std::string healthTreeDomainOf(std::string_view hostname) {
  const size_t dot = hostname.find('.');
  if (dot == std::string_view::npos) return "";
  std::string_view rest = hostname.substr(dot + 1);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);  // a fully qualified name's root
  return std::string(rest);
}

healthTreeNode buildHealthTree(std::vector<clusterNodeView> views, const combCauseIndex* inventory, int64_t nowUnix,
                               std::string_view domain) {
  // 1. A Comb for every owner that no view covers, so that no Cell is left out of the tree.
  if (inventory != nullptr) {
    for (const auto& id : resourceHostIDs(*inventory)) {
      // Searches the views added by earlier rounds too, so owners "Ghost" and "ghost" share one
      // added Comb.
      const bool covered = std::any_of(views.begin(), views.end(),
                                       [&](const clusterNodeView& v) { return sameTreeHost(v.NodeID, id, domain); });
      if (covered) continue;
      clusterNodeView added;
      added.NodeID = id;
      // With this word hostTreeState arrives at UNKNOWN whether or not the view counts as
      // reachable.
      added.HealthStatus = "unknown";
      views.push_back(std::move(added));
    }
  }
  // Must follow the additions above, so that added Combs take their place by id and do not trail
  // at the end.
  std::stable_sort(views.begin(), views.end(),
                   [](const clusterNodeView& a, const clusterNodeView& b) { return a.NodeID < b.NodeID; });
  // 2.
  const bool complete = inventory != nullptr && inventory->VMError.empty() && inventory->JailError.empty();

  healthTreeNode root;
  // 3.
  for (const auto& v : views) {
    healthTreeNode comb;
    std::string own = hostTreeState(nowUnix, v);
    // A Cell that could not be listed might be down, so a Comb may not claim health on partial
    // lists. STALE and DEGRADED stand, because missing Cells cannot improve them.
    if (!complete && own == "HEALTHY") own = "UNKNOWN";
    comb.Key = "host:" + v.NodeID;
    comb.Label = relativeHostName(v.NodeID, domain);
    comb.Kind = "host";
    comb.Level = 1;
    comb.ObservedAtUnix = v.ReconcileSuccessUnix;
    comb.AgeSeconds = ageOf(v.ReconcileSuccessUnix, nowUnix);
    if (inventory != nullptr) {
      for (const auto& vm : inventory->VMs) {
        if (!sameTreeHost(vm.NodeID, v.NodeID, domain)) continue;
        comb.Children.push_back(
            resourceTreeNode("vm", vm.ID, vm.Name, vm.DesiredState, vm.Phase, vm.ObservedAtUnix, v, nowUnix));
      }
      for (const auto& j : inventory->Jails) {
        if (!sameTreeHost(j.NodeID, v.NodeID, domain)) continue;
        comb.Children.push_back(
            resourceTreeNode("jail", j.ID, j.Name, j.DesiredState, j.Phase, j.ObservedAtUnix, v, nowUnix));
      }
    }
    // Cells may share a name, so the key breaks the tie and the output order does not depend on
    // the order of the lists.
    std::stable_sort(comb.Children.begin(), comb.Children.end(), [](const healthTreeNode& a, const healthTreeNode& b) {
      return a.Label != b.Label ? a.Label < b.Label : a.Key < b.Key;
    });
    comb.Leaf = comb.Children.empty();
    comb.State = aggregateHealthState(own, comb.Children);
    root.Children.push_back(std::move(comb));
  }
  // 4.
  root.Key = "cluster:" + std::string(domain);
  root.Label = domain.empty() ? "Colony" : std::string(domain);
  root.Kind = "cluster";
  root.Level = 0;
  root.DefaultExpanded = true;
  // The root has no evidence of its own. It enters as HEALTHY so that the Combs decide the result,
  // which is why a tree without Combs has to be handled apart.
  root.State = root.Children.empty() ? "UNKNOWN" : aggregateHealthState("HEALTHY", root.Children);
  root.Leaf = root.Children.empty();
  root.InventoryComplete = complete;
  for (const auto& comb : root.Children) {
    // The root carries the newest time found on any Comb or leaf. With a Comb seen 5 seconds ago
    // and a leaf 2 seconds ago, its age is 2.
    root.ObservedAtUnix = std::max(root.ObservedAtUnix, comb.ObservedAtUnix);
    for (const auto& leaf : comb.Children) root.ObservedAtUnix = std::max(root.ObservedAtUnix, leaf.ObservedAtUnix);
  }
  if (root.ObservedAtUnix < 0) root.ObservedAtUnix = 0;
  root.AgeSeconds = ageOf(root.ObservedAtUnix, nowUnix);
  return root;
}

std::string healthTreeJSON(const healthTreeNode& root) {
  return toJSON(root).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace varnel::frontend
