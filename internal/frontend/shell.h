// The page machinery every page shares: roles, the navigation rail, ring gauges, safe return paths
// and the VM list's sort parameters. Plain functions over values; no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::frontend {

// Front-end roles by rank: viewer 1, operator 2, admin 3, any other text 0. A holder satisfies a
// required role when its rank is at least the required one's; a required role that ranks 0 is
// satisfied by every holder.
int roleRank(std::string_view role);
bool roleSatisfies(std::string_view holder, std::string_view required);

// ---- Navigation rail
struct railTabView {
  std::string Label;
  std::string Href;
  bool Active = false;
  bool Dynamic = false;  // a per-Comb tab
};

struct railSectionView {
  std::string ID;
  std::string Label;
  std::string Icon;
  std::string Href;
  std::vector<railTabView> Tabs;
  bool Pinned = false;
  bool Active = false;
  bool Alert = false;
};

// Section id -> flag; absent means no alert.
using navAlerts = std::map<std::string, bool>;

// The eight rail sections for one request, in display order: tabs the role may not use are
// hidden, a section's link points at a tab the user may open, the active section and tab follow
// the page id, one tab per non-empty known Comb id goes into "combs" before "Maintenance".
std::vector<railSectionView> buildNav(std::string_view activePage, std::string_view activeNodeID, bool canOperate,
                                      bool canAdmin, const navAlerts* alerts,
                                      const std::vector<std::string>& knownCombs);

// What navAlertsFrom reads of the overview's attention items and Comb cards.
struct navAttentionItem {
  std::string State;
  std::string Subject;
  std::string Href;
};
struct navMeter {
  bool Warn = false;
};
struct navCombCard {
  std::string NodeID;
  std::string State;
  navMeter CPU, Memory, ZFS;
};
navAlerts navAlertsFrom(const std::vector<navAttentionItem>& attention, const std::vector<navCombCard>& combs);

// The page ids the rail knows, each once (the command palette's destinations).
struct navDestination {
  std::string SectionLabel;
  std::string Label;
  std::string Href;
  bool adminOnly = false;
  bool operatorOnly = false;
};
std::vector<navDestination> navDestinations();

// ---- Ring gauges
struct gaugeView {
  std::string Label;
  int Percent = 0;
  std::string Dash;
  std::string DashOffset;
  std::string State;  // ok, warn, critical, unknown
  std::string Detail;
};
gaugeView gaugeFromPercent(std::string label, std::string detail, double percent);
gaugeView gaugeFromUsedTotal(std::string label, uint64_t used, uint64_t total, std::string detail);
gaugeView gaugeFromLoadAverage(std::string label, double load, int cores, std::string detail);

// ---- Paths
// A value the login page may redirect to: non-empty, begins "/" but neither "//" nor "/\", parses
// as a URL (no bad %-escape, no control byte), and has neither scheme nor host.
bool isSafeRedirectPath(std::string_view path);
// isSafeRedirectPath, and not a socket, serial-log content or polled fragment path.
bool isSafeLoginReturnPath(std::string_view pathWithQuery);

// The VM list's sort key ("id", "node", "state" or "") and direction ("asc" or "desc") from the
// query values "sort" and "dir".
std::pair<std::string, std::string> parseSort(std::string_view sortValue, std::string_view dirValue);

}  // namespace varnel::frontend
