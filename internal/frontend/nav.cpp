// The rail's fixed table of sections and tabs, and what one request sees of it.
#include <algorithm>
#include <set>

#include "internal/frontend/shell.h"

namespace varnel::frontend {
namespace {

// Turns a constant table into the rail for one request, given the active page and the viewer's
// rights. buildNav drops the tabs the viewer may not see, repairs section links that would lead to
// a dropped tab, and puts a tab for each known Comb ahead of the fixed ones in "combs".
// navAlertsFrom produces the alert map that buildNav reads, keyed by the section ids of the table.
// navDestinations lists the same table unfiltered, and the role helpers compare role names by
// rank.
struct tabDef {
  const char* label;
  const char* href;
  bool adminOnly;
  bool operatorOnly;
  // Names matched against activePage, not paths. One tab can answer for several pages, as Health
  // does for "stats" and "host".
  std::vector<std::string> pages;
};

// The id is what the alert map and the special cases in buildNav compare with, so a change to it
// must be made in those places too. Tab order matters as well: the first visible tab is the
// fallback for the section's link.
struct sectionDef {
  const char* id;
  const char* label;
  const char* href;
  bool pinned;
  std::vector<tabDef> tabs;
};

// Built on the first call and then shared by all callers, so the pointer that buildNav takes into
// it stays valid.
const std::vector<sectionDef>& sections() {
  static const std::vector<sectionDef> table = {
      {"overview", "Overview", "/", false, {{"Health", "/", false, false, {"stats", "host"}}}},
      {"cells",
       "Cells",
       "/vms",
       false,
       {{"Virtual machines", "/vms", false, false, {"vms"}},
        {"Jails", "/jails", false, false, {"jails"}},
        {"Create", "/create", false, true, {"create"}}}},
      {"combs", "Combs", "/maintenance", false, {{"Maintenance", "/maintenance", false, false, {"maintenance"}}}},
      {"network",
       "Network",
       "/networks",
       false,
       {{"Networks", "/networks", false, false, {"networks"}},
        {"Map", "/topology", false, false, {"topology"}},
        {"Path trace", "/trace", false, false, {"trace"}}}},
      {"storage",
       "Storage",
       "/replication",
       false,
       {{"Replication", "/replication", false, false, {"replication"}},
        {"Coverage map", "/resilience-coverage", false, false, {"resilience-coverage"}}}},
      {"images", "Images", "/images", false, {{"ISO and disk images", "/images", false, false, {"images"}}}},
      {"colony",
       "Colony",
       "/colony-update",
       false,
       {{"Updates", "/colony-update", false, false, {"colony-update"}},
        {"Join", "/machine#join-colony", false, false, {"join-colony"}},
        {"Simulations", "/simulate", false, false, {"simulate"}},
        {"Recovery handbook", "/recovery-handbook", false, false, {"recovery-handbook"}},
        {"Assumptions", "/assumptions", false, false, {"assumptions"}},
        {"Assumption register", "/assumption-register", false, false, {"assumption-register"}},
        {"Invariants", "/invariants", false, false, {"invariants"}},
        {"Why not", "/why-not", false, false, {"why-not"}},
        {"Certificates", "/certificates", false, false, {"certificates"}}}},
      {"settings",
       "Settings",
       "/machine",
       true,
       {{"Machine", "/machine", false, true, {"machine"}},
        {"Users", "/users", false, false, {"users"}},
        {"API keys", "/apikeys", true, false, {"apikeys"}}}},
  };
  return table;
}

// The two flags are tested separately and canAdmin does not imply canOperate, so a caller must
// pass both as true for an admin who is to see operator tabs.
bool hidden(const tabDef& t, bool canOperate, bool canAdmin) {
  return (t.adminOnly && !canAdmin) || (t.operatorOnly && !canOperate);
}

bool isAlertState(std::string_view s) {
  return s == "warn" || s == "stale" || s == "critical" || s == "contradictory";
}

}  // namespace

// Ranks make roles cumulative: an admin, 3, meets a need for operator, 2, while a viewer, 1, does
// not. A string that is none of the three gets 0, below viewer.
int roleRank(std::string_view role) {
  if (role == "viewer") return 1;
  if (role == "operator") return 2;
  if (role == "admin") return 3;
  return 0;
}

bool roleSatisfies(std::string_view holder, std::string_view required) {
  int need = roleRank(required);
  return need == 0 || roleRank(holder) >= need;
}

// Works in two passes: the first builds the sections in table order, the second rebuilds the tabs
// of "combs". Href and Active are settled in the first pass, so the Comb tabs added later change
// neither.
std::vector<railSectionView> buildNav(std::string_view activePage, std::string_view activeNodeID, bool canOperate,
                                      bool canAdmin, const navAlerts* alerts,
                                      const std::vector<std::string>& knownCombs) {
  std::vector<railSectionView> out;
  for (const auto& def : sections()) {
    railSectionView s{def.id, def.label, def.id, def.href, {}, def.pinned, false, false};
    if (alerts) {
      // A section missing from the map has no alert, and without a map no section has one.
      auto it = alerts->find(def.id);
      s.Alert = it != alerts->end() && it->second;
    }
    for (const auto& t : def.tabs) {
      if (hidden(t, canOperate, canAdmin)) continue;
      bool active = std::find(t.pages.begin(), t.pages.end(), activePage) != t.pages.end();
      s.Tabs.push_back({t.label, t.href, active, false});
    }
    // The section's own link leads to a tab; when that tab is hidden, lead to one the user sees.
    const tabDef* decider = nullptr;
    for (const auto& other : sections()) {
      if (std::string_view(other.href) != def.href) continue;
      for (const auto& t : other.tabs)
        if (std::string_view(t.href) == def.href) {
          decider = &t;
          break;
        }
      if (decider) break;
    }
    // For example, "settings" links to /machine, whose tab needs operator rights, so a viewer's
    // link becomes /users. With no visible tab at all the link stays as it is.
    if (decider && hidden(*decider, canOperate, canAdmin) && !s.Tabs.empty()) s.Href = s.Tabs.front().Href;
    s.Active = std::any_of(s.Tabs.begin(), s.Tabs.end(), [](const railTabView& t) { return t.Active; });
    // Set by hand because the tab for the open Comb does not exist until the second pass. On a
    // host page both "combs" and "overview" are therefore active.
    if (s.ID == "combs" && activePage == "host") s.Active = true;
    if (s.ID == "overview" && (activePage == "stats" || activePage == "host")) s.Active = true;
    out.push_back(std::move(s));
  }
  for (auto& s : out) {
    if (s.ID != "combs") continue;
    std::vector<railTabView> combTabs;
    for (const auto& id : knownCombs) {
      // An empty id would give a tab that leads to the bare /host/.
      if (id.empty()) continue;
      combTabs.push_back({id, "/host/" + id, activePage == "host" && id == activeNodeID, true});
    }
    combTabs.insert(combTabs.end(), s.Tabs.begin(), s.Tabs.end());
    s.Tabs = std::move(combTabs);
  }
  return out;
}

// The Comb ids are collected first because an attention item is attributed by its subject: if that
// is a known Comb the item marks "combs", even when it links to /certificates. Only other subjects
// with that link mark "colony". Sections without an alert are left out of the map.
navAlerts navAlertsFrom(const std::vector<navAttentionItem>& attention, const std::vector<navCombCard>& combs) {
  navAlerts out;
  std::set<std::string> nodeIDs;
  for (const auto& c : combs) {
    if (isAlertState(c.State) || c.CPU.Warn || c.Memory.Warn || c.ZFS.Warn) out["combs"] = true;
    nodeIDs.insert(c.NodeID);
  }
  for (const auto& a : attention) {
    if (!isAlertState(a.State)) continue;
    if (nodeIDs.count(a.Subject)) {
      out["combs"] = true;
    } else if (a.Href == "/certificates") {
      out["colony"] = true;
    }
  }
  return out;
}

// Nothing is filtered here; both role flags are copied so that the caller can do it.
std::vector<navDestination> navDestinations() {
  std::vector<navDestination> out;
  for (const auto& s : sections())
    for (const auto& t : s.tabs) out.push_back({s.label, t.label, t.href, t.adminOnly, t.operatorOnly});
  return out;
}

}  // namespace varnel::frontend
