/*
 * Checks the shared page machinery by calling its functions with literal values and comparing
 * complete results: tab labels, links, alert maps, gauge strings. No fixture or state carries over
 * between tests, so they can run in any order. The rail tests build a rail for one role and page,
 * then pick sections out of it by id with two small helpers. The gauge and path tests loop over
 * case tables and stream the input into the failure message, which tells which row broke.
 */
#include "internal/frontend/shell.h"

#include <gtest/gtest.h>

namespace varnel::frontend {
namespace {

// Returns a reference into the caller's vector, so that vector must outlive the use. An unknown id
// throws, which gtest reports as a failure of the running test.
const railSectionView& section(const std::vector<railSectionView>& nav, const std::string& id) {
  for (const auto& s : nav)
    if (s.ID == id) return s;
  throw std::runtime_error("no section " + id);
}

std::vector<std::string> labels(const railSectionView& s) {
  std::vector<std::string> out;
  for (const auto& t : s.Tabs) out.push_back(t.Label);
  return out;
}

TEST(BuildNav, RolesHideTabsAndMoveSectionLinks) {
  auto viewer = buildNav("vms", "", false, false, nullptr, {});
  EXPECT_EQ(labels(section(viewer, "cells")), (std::vector<std::string>{"Virtual machines", "Jails"}));
  EXPECT_EQ(labels(section(viewer, "settings")), (std::vector<std::string>{"Users"}));
  // With Machine hidden from a viewer, Users is the first tab left and the section link follows
  // it. The operator below sees Machine again, so the link moves back to "/machine".
  EXPECT_EQ(section(viewer, "settings").Href, "/users");
  EXPECT_EQ(section(viewer, "cells").Href, "/vms");

  auto op = buildNav("vms", "", true, false, nullptr, {});
  EXPECT_EQ(labels(section(op, "settings")), (std::vector<std::string>{"Machine", "Users"}));
  EXPECT_EQ(section(op, "settings").Href, "/machine");
  EXPECT_EQ(labels(section(op, "cells")).size(), 3u);

  auto all = buildNav("vms", "", true, true, nullptr, {});
  EXPECT_EQ(labels(section(all, "settings")).size(), 3u);
  ASSERT_EQ(all.size(), 8u);
  EXPECT_TRUE(section(all, "settings").Pinned);
}

TEST(BuildNav, ActiveSectionsAndCombTabs) {
  auto vms = buildNav("vms", "", true, true, nullptr, {});
  // Compares every section, so a second one lighting up by mistake fails too.
  for (const auto& s : vms) EXPECT_EQ(s.Active, s.ID == "cells") << s.ID;
  EXPECT_TRUE(section(vms, "cells").Tabs[0].Active);
  EXPECT_FALSE(section(vms, "cells").Tabs[1].Active);

  // The empty id yields no tab, so the indexes used below are A 0, B 1, C 2 and Maintenance 3.
  auto host = buildNav("host", "B", true, true, nullptr, {"A", "B", "", "C"});
  EXPECT_TRUE(section(host, "overview").Active);
  EXPECT_TRUE(section(host, "overview").Tabs[0].Active);
  EXPECT_TRUE(section(host, "combs").Active);
  const auto& combs = section(host, "combs");
  EXPECT_EQ(labels(combs), (std::vector<std::string>{"A", "B", "C", "Maintenance"}));
  EXPECT_TRUE(combs.Tabs[1].Active && combs.Tabs[1].Dynamic);
  EXPECT_FALSE(combs.Tabs[0].Active);
  EXPECT_EQ(combs.Tabs[2].Href, "/host/C");

  // A host page lights both "overview" and "combs", but the stats page lights "overview" alone:
  // B's tab stays inactive although its id is the one passed in.
  auto stats = buildNav("stats", "B", true, true, nullptr, {"B"});
  EXPECT_TRUE(section(stats, "overview").Active);
  EXPECT_FALSE(section(stats, "combs").Active);
  EXPECT_FALSE(section(stats, "combs").Tabs[0].Active);

  auto join = buildNav("join-colony", "", true, true, nullptr, {});
  EXPECT_TRUE(section(join, "colony").Active);
  EXPECT_EQ(section(join, "colony").Tabs[1].Href, "/machine#join-colony");
  EXPECT_TRUE(section(join, "colony").Tabs[1].Active);
}

TEST(NavAlerts, FromCardsAndAttention) {
  navCombCard stale{"A", "stale", {}, {}, {}};
  // The braces after the state are CPU, Memory and ZFS in that order, so this card warns on memory
  // alone.
  navCombCard hot{"B", "ok", {}, {true}, {}};
  navCombCard fine{"C", "ok", {}, {}, {}};
  EXPECT_EQ(navAlertsFrom({}, {stale}), (navAlerts{{"combs", true}}));
  EXPECT_EQ(navAlertsFrom({}, {hot}), (navAlerts{{"combs", true}}));
  EXPECT_EQ(navAlertsFrom({{"critical", "cert-x", "/certificates"}}, {fine}), (navAlerts{{"colony", true}}));
  // An item in state "ok" raises nothing. Maps are compared whole, so even an entry set to false
  // would fail here.
  EXPECT_EQ(navAlertsFrom({{"ok", "cert-x", "/certificates"}}, {fine}), navAlerts{});
  // The subject matches Comb C, so the alert lands on "combs" and not on "colony", although the
  // link is the same as in the two cases above.
  EXPECT_EQ(navAlertsFrom({{"warn", "C", "/certificates"}}, {fine}), (navAlerts{{"combs", true}}));
  navAlerts alerts{{"combs", true}};
  auto nav = buildNav("vms", "", true, true, &alerts, {});
  for (const auto& s : nav) EXPECT_EQ(s.Alert, s.ID == "combs");
}

TEST(Gauges, Table) {
  // The offset is the unfilled part of a 100.531 ring: 75 percent leaves 0.25 * 100.531 = 25.133.
  // The state is chosen before rounding, so 74.5 shows as 75 yet stays "ok", and 89.6 shows as 90
  // yet stays "warn". Inputs outside 0 to 100 are clamped, as -5 and 250 show.
  struct Case {
    double percent;
    const char* offset;
    int rounded;
    const char* state;
  } cases[] = {
      {0, "100.531", 0, "ok"},         {50, "50.265", 50, "ok"},       {75, "25.133", 75, "warn"},
      {90, "10.053", 90, "critical"},  {100, "0.000", 100, "critical"}, {74.5, "25.635", 75, "ok"},
      {89.6, "10.455", 90, "warn"},    {-5, "100.531", 0, "ok"},       {250, "0.000", 100, "critical"},
  };
  for (const auto& c : cases) {
    auto g = gaugeFromPercent("CPU %", "d", c.percent);
    EXPECT_EQ(g.DashOffset, c.offset) << c.percent;
    EXPECT_EQ(g.Percent, c.rounded) << c.percent;
    EXPECT_EQ(g.State, c.state) << c.percent;
    EXPECT_EQ(g.Dash, "100.531 100.531");
  }
  EXPECT_EQ(gaugeFromUsedTotal("Memory %", 3, 4, "").State, "warn");
  // A zero total has no percentage: the state is "unknown", the ring is drawn empty and the
  // caller's detail is kept.
  auto none = gaugeFromUsedTotal("Memory %", 3, 0, "x");
  EXPECT_EQ(none.State, "unknown");
  EXPECT_EQ(none.DashOffset, "100.531");
  EXPECT_EQ(none.Detail, "x");
  // Load is measured against the core count: 2.0 on 4 cores is 50 percent, and 6.0 on 4 is 150,
  // clamped to 100.
  EXPECT_EQ(gaugeFromLoadAverage("CPU %", 2.0, 4, "").Percent, 50);
  EXPECT_EQ(gaugeFromLoadAverage("CPU %", 6.0, 4, "").State, "critical");
  EXPECT_EQ(gaugeFromLoadAverage("CPU %", 1.0, 0, "").State, "unknown");
}

TEST(SafePaths, Table) {
  // Rows refused as redirects are refused as login returns too, since the second check narrows the
  // first. The query is cut off before the fragment match, so "/jails/panel?x" is refused, while
  // "/vms/rows/x" passes because the whole path must match and not just its start.
  struct Case {
    std::string path;
    bool redirect;
    bool loginReturn;
  } cases[] = {
      {"/vms", true, true},
      {"/vms?sort=node", true, true},
      {"//evil.example", false, false},
      {"/\\evil.example", false, false},
      {"vms", false, false},
      {"", false, false},
      {"/%zz", false, false},
      {"/vms?q=%zz", false, false},
      {std::string("/a\x01", 3), false, false},
      {"/a\tb", false, false},
      {"/vms/web1/console/ws", true, false},
      {"/vms/web1/serial/content?x=1", true, false},
      {"/isos", true, false},
      {"/vms/rows", true, false},
      {"/jails/panel?x", true, false},
      {"/vms/rows/x", true, true},
      {"/x?next=//evil", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSafeRedirectPath(c.path), c.redirect) << c.path;
    EXPECT_EQ(isSafeLoginReturnPath(c.path), c.loginReturn) << c.path;
  }
}

TEST(ParseSort, Table) {
  EXPECT_EQ(parseSort("node", "desc"), (std::pair<std::string, std::string>{"node", "desc"}));
  // An unknown key falls back to "" and the direction match is case-sensitive, so "DESC" gives
  // "asc".
  EXPECT_EQ(parseSort("name", "DESC"), (std::pair<std::string, std::string>{"", "asc"}));
  EXPECT_EQ(parseSort("", ""), (std::pair<std::string, std::string>{"", "asc"}));
  EXPECT_EQ(parseSort("state", "asc"), (std::pair<std::string, std::string>{"state", "asc"}));
}

TEST(Roles, RanksAndSatisfaction) {
  EXPECT_TRUE(roleSatisfies("admin", "operator"));
  EXPECT_TRUE(roleSatisfies("operator", "operator"));
  EXPECT_FALSE(roleSatisfies("viewer", "operator"));
  // Role names are case-sensitive: "Admin" ranks 0, below the viewer's 1.
  EXPECT_FALSE(roleSatisfies("Admin", "viewer"));
  EXPECT_FALSE(roleSatisfies("", "viewer"));
  EXPECT_TRUE(roleSatisfies("", "nobody"));
}

}  // namespace
}  // namespace varnel::frontend
