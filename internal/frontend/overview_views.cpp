// The overview's pure rules: cards, checks, the HAST count, the status line, the chip and the
// attention list.
#include "internal/frontend/overview_views.h"

#include <algorithm>
#include <cstdio>

#include "internal/core/text.h"
#include "internal/frontend/server.h"
#include "internal/frontend/workloads.h"
#include "internal/invariant/invariant.h"

namespace varnel::frontend {

namespace {

// Compared with a strict greater-than, so 85 leaves a meter's flags off and 86 turns them on. The
// Memory check in overviewChecksFor does not use this limit but follows the gauge's own State, so
// a bar and its check can disagree.
constexpr int kMeterOverPercent = 85;

// The format must take exactly two ints, since snprintf cannot check a format passed in at run
// time. Text past 95 bytes would be cut off without an error, so keep new formats short.
std::string printf2(const char* format, int a, int b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

std::string percentText(int percent) { return std::to_string(percent) + "%"; }

overviewMeter knownMeter(std::string label, int percent, std::string detail) {
  overviewMeter m{std::move(label), percent, true, std::move(detail), false, false};
  m.Over = m.Warn = percent > kMeterOverPercent;
  return m;
}

// Percent is 0 here only as a filler, so a reader has to look at Known before showing it. The
// flags stay false, which keeps an unread meter out of the attention list and the rail alerts.
overviewMeter unknownMeter(std::string label, std::string detail) {
  return {std::move(label), 0, false, std::move(detail), false, false};
}

overviewMeter meterFromGauge(std::string label, const gaugeView& g) {
  // An empty State counts as unread too, so a gauge nobody filled in does not show as a 0 % bar.
  // The gauge's own Detail is kept when it has one, and the fixed sentence stands in otherwise.
  if (g.State == "unknown" || g.State.empty()) {
    return unknownMeter(std::move(label), g.Detail.empty() ? "this reading could not be observed" : g.Detail);
  }
  return knownMeter(std::move(label), g.Percent, g.Detail);
}

}  // namespace

std::pair<std::string, std::string> colonyTitle(std::string_view colonyID, std::string_view managerNodeID) {
  if (colonyID.empty()) return {std::string(managerNodeID), std::string(managerNodeID)};
  std::string_view prefix = colonyID;
  // The dash must lie past the first byte, or "-leading" would give an empty prefix and a bare
  // "Colony " title. For "abc-def" the dash is at 3 and the prefix is "abc".
  if (size_t dash = colonyID.find('-'); dash != std::string_view::npos && dash > 0) prefix = colonyID.substr(0, dash);
  // Cut after the dash step, so "abcdefghij-rest" first becomes "abcdefghij" and then "abcdefgh".
  if (prefix.size() > 8) prefix = prefix.substr(0, 8);
  return {"Colony " + std::string(prefix), std::string(colonyID)};
}

// Only owners with at least one Cell get a key, so a lookup for an idle Comb finds nothing.
// overviewCombViewFromNodes handles that case with an empty list.
std::map<std::string, std::vector<overviewCell>> overviewCellsByComb(const combCauseIndex& index) {
  std::map<std::string, std::vector<overviewCell>> out;
  for (const auto& vm : index.VMs) {
    if (vm.NodeID.empty()) continue;
    // The stopped flag is set for everything but the exact text "running", an empty state
    // included. The id goes through pathSegment because it may hold a slash: "a/b" must become
    // "a%2Fb" to stay one path segment.
    out[vm.NodeID].push_back({vm.ID, "vm", vm.DesiredState != "running", "/vms/" + pathSegment(vm.ID)});
  }
  for (const auto& j : index.Jails) {
    if (j.NodeID.empty()) continue;
    out[j.NodeID].push_back({j.ID, "jail", j.DesiredState != "running", "/jails/" + pathSegment(j.ID)});
  }
  for (auto& [_, cells] : out) {
    // Jails come first only because "jail" sorts before "vm" as text, so a new kind would land
    // wherever its name falls.
    std::stable_sort(cells.begin(), cells.end(), [](const overviewCell& a, const overviewCell& b) {
      return a.Kind != b.Kind ? a.Kind < b.Kind : a.ID < b.ID;
    });
  }
  return out;
}

// Reachability is tested first because a record can still say "healthy" when the call failed. The
// cause is consulted only for a healthy Comb, so a degraded one with a failed cause shows its
// health explanation and not the cause headline. Matching is exact: "Healthy" with a capital falls
// through to unknown.
std::pair<std::string, std::string> overviewCardState(const clusterNodeView& r) {
  if (!r.Reachable) return {"unknown", "this Comb could not be reached: " + r.Error};
  if (r.HealthStatus == "healthy") {
    if (r.CauseState == "observed_failed") return {"critical", r.CauseHeadline};
    if (r.CauseState == "never_observed") return {"unknown", r.CauseHeadline};
    return {"ok", r.HealthExplanation};
  }
  if (r.HealthStatus == "degraded") return {"critical", r.HealthExplanation};
  if (r.HealthStatus == "stale") return {"stale", r.HealthExplanation};
  if (r.HealthStatus == "contradictory") return {"contradictory", r.HealthExplanation};
  return {"unknown", r.HealthExplanation};
}

overviewMeter overviewZFSMeter(const clusterNodeView& r) {
  if (!r.Reachable) return unknownMeter("ZFS", "this Comb could not be reached");
  if (!r.ZFSKnown) return unknownMeter("ZFS", "this Comb reports no ZFS pool, so there is no pool usage to report");
  return knownMeter("ZFS", r.ZFSPct, "pool " + r.ZFSPool + " is " + percentText(r.ZFSPct) + " used");
}

// Each of the four blocks below adds exactly one entry whichever branch runs, and the order is
// fixed. The tests read the entries by position, so a new check belongs at the end.
std::vector<overviewCheck> overviewChecksFor(const clusterNodeView& r) {
  std::vector<overviewCheck> out;
  if (r.Reachable) {
    out.push_back({"Reachable", "ok", "this Comb answered a direct call just now"});
  } else {
    out.push_back({"Reachable", "critical", "this Comb could not be reached: " + r.Error});
  }

  // This block looks at DigestState alone, not at Reachable. A state other than the three named
  // ones, the empty one included, ends as unknown.
  if (r.DigestState == "match") {
    out.push_back({"Raft", "ok", "this Comb's FSM state digest agrees with the other voters'"});
  } else if (r.DigestState == "mismatch") {
    out.push_back({"Raft", "contradictory", r.DigestDetail});
  } else if (r.DigestState == "unsettled") {
    out.push_back({"Raft", "warn", r.DigestDetail});
  } else {
    out.push_back({"Raft", "unknown", "this Comb's FSM state digest could not be compared: " + r.DigestDetail});
  }

  if (!r.Reachable) {
    out.push_back({"Memory", "unknown", "this Comb could not be reached, so its memory could not be read"});
  } else if (r.MemGauge.State == "unknown" || r.MemGauge.State == "critical" || r.MemGauge.State == "warn") {
    // The gauge's State is passed on as the check's State, so the gauge's thresholds decide here
    // and can warn before the meter's limit is passed.
    out.push_back({"Memory", r.MemGauge.State, r.MemGauge.Detail});
  } else {
    out.push_back({"Memory", "ok", "memory is within its threshold"});
  }

  if (!r.Reachable) {
    out.push_back({"ZFS", "unknown", "this Comb could not be reached, so its pools could not be read"});
  } else {
    // Going through the card's meter rule gives the check the same limit and the same wording. At
    // 91 % it warns with "pool tank is 91% used" when the pool is named tank.
    overviewMeter zfs = overviewZFSMeter(r);
    if (!zfs.Known) {
      out.push_back({"ZFS", "unknown", zfs.Detail});
    } else if (zfs.Warn) {
      out.push_back({"ZFS", "warn", zfs.Detail});
    } else {
      out.push_back({"ZFS", "ok", "pool usage is within its threshold"});
    }
  }
  return out;
}

overviewView overviewViewFor(const std::string& leaderID, const std::vector<overviewCell>& cells,
                             const clusterNodeView& r) {
  overviewView v;
  v.NodeID = r.NodeID;
  v.Href = "/host/" + pathSegment(r.NodeID);
  // An empty leader id means no leader is known. Without the first test, a record with an empty
  // node id would match it and be shown as the leader.
  v.IsLeader = !leaderID.empty() && leaderID == r.NodeID;
  v.Role = v.IsLeader ? "Leader" : "Follower";
  std::tie(v.State, v.StateDetail) = overviewCardState(r);
  v.Cells = cells;
  v.CellCount = static_cast<int>(cells.size());
  v.UptimeDetail = "Varnel does not read a host's uptime yet, so this is unknown rather than a guess";
  v.OSDetail = "Varnel does not read another Comb's base system, so this is unknown rather than a guess";
  // Being reachable is not enough: the answer may come from this Comb's own keeperd, and its
  // figures would then appear on another Comb's card. Both flags must hold before a gauge is used.
  v.Observed = r.Reachable && r.ObservationsAreItsOwn;
  if (v.Observed) {
    v.CPU = meterFromGauge("CPU", r.CPUGauge);
    v.Memory = meterFromGauge("Memory", r.MemGauge);
    v.ZFS = overviewZFSMeter(r);
  } else {
    // Never a 0 % bar for a Comb whose own readings were not read.
    const std::string why =
        "this Comb's readings could not be read from here: peer forwarding is not configured, so a request for "
        "another Comb's host data is answered by this Comb's own keeperd";
    // All three meters get the same text, for an unreachable Comb as well, so the more specific
    // wording of overviewZFSMeter does not reach the card in this branch.
    v.CPU = unknownMeter("CPU", why);
    v.Memory = unknownMeter("Memory", why);
    v.ZFS = unknownMeter("ZFS", why);
  }
  v.Suffrage = r.Suffrage;
  v.CauseHeadline = r.CauseHeadline;
  v.CauseState = r.CauseState;
  v.CauseBadge = r.CauseBadgeClass;
  v.CauseLabel = r.CauseBadgeLabel;
  v.DigestLabel = r.DigestBadgeLabel;
  v.DigestClass = r.DigestBadgeClass;
  v.DigestDetail = r.DigestDetail;
  v.Checks = overviewChecksFor(r);
  return v;
}

overviewCombView overviewCombViewFromNodes(const std::vector<clusterNodeView>& records, const std::string& leaderID,
                                           const std::map<std::string, std::vector<overviewCell>>& cells,
                                           const stateDigestColony& digest) {
  // A lasting empty list lets both arms of the conditional below be the same kind of lvalue, so a
  // Comb without Cells needs no temporary and one with Cells is not copied just to pass it on.
  static const std::vector<overviewCell> kNone;
  overviewCombView out;
  // The cards keep the order of the records and nothing is sorted here, so the caller must pass
  // them in node-id order.
  for (const auto& r : records) {
    auto it = cells.find(r.NodeID);
    out.Combs.push_back(overviewViewFor(leaderID, it == cells.end() ? kNone : it->second, r));
  }
  out.DigestColony = digest;
  out.DigestLabel = digest.BadgeLabel;
  return out;
}

bool hastEndInSync(const invariant::HASTObservation& end) {
  if (!end.Attempted || !end.Observed) return false;
  const std::string role = core::ToLower(core::TrimSpace(end.Role));
  const std::string status = core::ToLower(core::TrimSpace(end.Status));
  // Only "complete" gets past this line. The role is then checked separately, so a "complete" end
  // with the role "init" is still not in sync.
  if (status.empty() || status == "unknown" || status != "complete") return false;
  return role == "primary" || role == "secondary";
}

overviewHASTSummaryResult overviewHASTCount(const std::vector<std::pair<bool, bool>>& outcomes) {
  overviewHASTSummaryResult s;
  if (outcomes.empty()) {
    s.Detail = "no resource in this Colony has a HAST replica configured";
    return s;
  }
  s.Asked = static_cast<int>(outcomes.size());
  // Each outcome lands in exactly one counter, so InSync, OutOfSync and NotObserved add up to
  // Asked. The inSync half of an unobserved pair is ignored.
  for (const auto& [observed, inSync] : outcomes) {
    if (!observed) {
      ++s.NotObserved;
    } else if (inSync) {
      ++s.InSync;
    } else {
      ++s.OutOfSync;
    }
  }
  // The empty list has already returned, so equality here means that every read failed and not
  // that nothing was asked.
  if (s.NotObserved == s.Asked) {
    s.Detail = "no resource's HAST sync state could be read, so none of them is known to be in sync";
  } else if (s.NotObserved == 0) {
    s.Detail = "each resource's HAST state was read from both of the nodes that hold it";
  } else {
    s.Detail = "some resources' HAST sync state could not be read, and those are not counted as in sync";
  }
  // One observed resource is enough, even one out of sync. Four in sync, two out and one unread
  // give a known summary that prints as 4/7.
  s.Known = s.InSync + s.OutOfSync > 0;
  return s;
}

overviewHASTSummaryResult overviewHASTUnreadable() {
  // Asked stays 0 and Known false, just as for a Colony without replicas. Only Detail tells the
  // two apart.
  overviewHASTSummaryResult s;
  s.Detail = "the resource list could not be read, so no HAST state is known";
  return s;
}

namespace {

overviewMetric raftMetric(const colonyLeaderView& leader) {
  if (!leader.Observed) {
    return {"Raft", "unknown", false, "raft was not read, so no leader could be established: " + leader.Detail};
  }
  if (leader.State == "known") {
    return {"Raft", leader.NodeID, true,
            "leader " + leader.NodeID + " (raft term is not exposed by any RPC in this build, so it is not shown)"};
  }
  // Having no leader is a successful reading, so Known is true here, unlike in the branches where
  // raft gave no usable answer.
  if (leader.State == "none") return {"Raft", "no leader", true, "raft was read and reports no current leader"};
  return {"Raft", "unknown", false, "raft state is " + leader.State + ": " + leader.Detail};
}

overviewMetric zfsMetric(const std::vector<clusterNodeView>& records) {
  // Points into the caller's records, so it is valid only while they are. It stays null when no
  // Comb has a readable pool, which keeps "unknown" apart from a real 0 %.
  const clusterNodeView* most = nullptr;
  for (const auto& r : records) {
    if (!r.Reachable || !r.ZFSKnown) continue;
    // Strictly higher only: on a tie the smaller node id (records are in node-id order) is named.
    if (most == nullptr || r.ZFSPct > most->ZFSPct) most = &r;
  }
  if (most == nullptr) return {"ZFS", "unknown", false, "no Comb's ZFS pool usage could be read"};
  return {"ZFS", percentText(most->ZFSPct), true,
          "the most-used pool across the Colony is " + most->ZFSPool + " at " + percentText(most->ZFSPct)};
}

}  // namespace

overviewStatusLine overviewStatusLineFrom(const std::vector<clusterNodeView>& records, int warnings,
                                          const colonyLeaderView& leader, const overviewCombView& combs,
                                          const overviewHASTSummaryResult& hast) {
  // The first five metrics come in a fixed order, Combs, Cells, Raft, HAST and ZFS, whether known
  // or not. Warnings is added last and only when above zero, so it does not shift the others.
  overviewStatusLine line;
  const int all = static_cast<int>(records.size());
  const int reachable = static_cast<int>(
      std::count_if(records.begin(), records.end(), [](const clusterNodeView& r) { return r.Reachable; }));
  line.Metrics.push_back({"Combs", printf2("%d/%d", reachable, all), all > 0,
                          printf2("%d of %d known Combs answered a direct call just now", reachable, all)});

  // Counted from the cards and not from the Cell index, so a Cell whose owner has no card is left
  // out of both figures.
  int cells = 0, running = 0;
  for (const auto& card : combs.Combs) {
    for (const auto& c : card.Cells) {
      ++cells;
      if (!c.Stopped) ++running;
    }
  }
  line.Metrics.push_back(
      {"Cells", printf2("%d/%d", running, cells), true, printf2("%d of %d cells are running", running, cells)});

  line.Metrics.push_back(raftMetric(leader));

  // Known is needed besides Asked: one resource asked and none read would otherwise print 0/1,
  // which looks like a resource out of sync.
  if (hast.Asked > 0 && hast.Known) {
    line.Metrics.push_back({"HAST", printf2("%d/%d", hast.InSync, hast.Asked), true, hast.Detail});
  } else {
    line.Metrics.push_back({"HAST", "unknown", false, hast.Detail});
  }

  line.Metrics.push_back(zfsMetric(records));

  if (warnings > 0) {
    overviewMetric m{"Warnings", std::to_string(warnings), true,
                     std::to_string(warnings) + " Comb(s) are observed and need attention"};
    m.Warn = true;
    line.Metrics.push_back(std::move(m));
  }
  return line;
}

int overviewWarningCount(const std::vector<clusterNodeView>& records) {
  return static_cast<int>(std::count_if(records.begin(), records.end(),
                                        [](const clusterNodeView& r) { return overviewCardState(r).first == "warn"; }));
}

overviewHealthChip overviewChipFrom(const std::vector<clusterNodeView>& records, int warnings, bool statusPresent,
                                    const std::string& statusError) {
  // The first match wins, from here to the end. A missing Status outranks whatever the records
  // say, and an empty record list must be caught before the counts, which would all be 0 and read
  // as healthy.
  if (!statusPresent) {
    std::string detail = "the Colony itself has no valid observation, so nothing can be said about its health";
    if (!statusError.empty()) detail += ": " + statusError;
    return {"unknown", "Unknown", detail};
  }
  if (records.empty()) {
    return {"unknown", "Unknown", "no Comb was observed, so nothing was checked - this is not the same as a healthy Colony"};
  }
  int critical = 0, unknown = 0, contradictory = 0;
  for (const auto& r : records) {
    const std::string state = overviewCardState(r).first;
    if (state == "critical") ++critical;
    if (state == "unknown") ++unknown;
    if (state == "contradictory") ++contradictory;
  }
  // Tested before critical, so with one Comb of each kind the detail speaks of the contradiction.
  // Both give the "critical" chip. Stale Combs are not counted and leave the chip at "Healthy".
  if (contradictory > 0) {
    return {"critical", "Attention",
            std::to_string(contradictory) +
                " Comb(s) report contradictory evidence - two sources disagree about the same Comb"};
  }
  if (critical > 0) return {"critical", "Attention", std::to_string(critical) + " Comb(s) are observed and bad"};
  if (unknown > 0) {
    return {"unknown", "Unknown",
            std::to_string(unknown) + " Comb(s) could not be observed, so the Colony's health is not fully known"};
  }
  std::string detail = "nothing is critical, contradictory, or unknown";
  if (warnings > 0) detail += "; " + std::to_string(warnings) + " warning(s) are counted in the status line";
  return {"ok", "Healthy", detail};
}

std::vector<overviewAttentionItem> overviewAttentionItems(const overviewCombView& combs,
                                                          const std::vector<certificateRow>* certificates,
                                                          const std::vector<joinRequestView>* joinRequests) {
  // A lower rank sorts earlier: 0 for critical and contradictory, 2 for stale, 3 for unknown
  // Combs, hot meters and expiring certificates, 4 for join requests.
  struct ranked {
    overviewAttentionItem item;
    int rank = 0;
    int order = 0;
  };
  std::vector<ranked> items;
  auto add = [&items](overviewAttentionItem item, int rank) {
    // The order number is taken before the item is added, so it starts at 1 and is unique. It
    // settles ties within a rank.
    items.push_back({std::move(item), rank, static_cast<int>(items.size()) + 1});
  };

  for (const auto& card : combs.Combs) {
    auto comb = [&card](std::string state, std::string sentence) {
      return overviewAttentionItem{std::move(state), card.NodeID, std::move(sentence), card.StateDetail, "Open",
                                   card.Href};
    };
    if (card.State == "critical") add(comb("critical", " is observed and bad"), 0);
    if (card.State == "contradictory") add(comb("contradictory", " has contradictory evidence"), 0);
    if (card.State == "stale") add(comb("stale", " is stale"), 2);
    if (card.State == "unknown") add(comb("unknown", " could not be observed"), 3);
    // A card can add one row for each hot meter besides the row for its state, so one Comb may
    // appear several times.
    for (const overviewMeter* m : {&card.CPU, &card.Memory, &card.ZFS}) {
      if (!m->Warn) continue;
      add({"warn", card.NodeID, " " + m->Label + " is at " + percentText(m->Percent), m->Detail, "Open", card.Href},
          3);
    }
  }
  if (certificates != nullptr) {
    for (const auto& row : *certificates) {
      if (row.Status == "soon") add({"warn", row.Name, " expires soon", row.Remaining, "Review", "/certificates"}, 3);
    }
  }
  if (joinRequests != nullptr) {
    for (const auto& jr : *joinRequests) {
      add({"not-applicable", jr.NodeID, " requested to join the Colony", jr.RaftBindAddress, "Review",
           "/#pending-join-requests"},
          4);
    }
  }
  // A hot meter on the first card has order 1 but rank 3, so a critical Comb added third with rank
  // 0 still comes out ahead of it.
  std::stable_sort(items.begin(), items.end(), [](const ranked& a, const ranked& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.order < b.order;
  });
  std::vector<overviewAttentionItem> out;
  out.reserve(items.size());
  for (auto& r : items) out.push_back(std::move(r.item));
  return out;
}

navAlerts overviewNavAlerts(const overviewBundle& bundle) {
  // Both the attention list and the cards must already be in the bundle, since the flags are
  // worked out from the two together.
  std::vector<navAttentionItem> attention;
  for (const auto& a : bundle.Attention) attention.push_back({a.State, a.Subject, a.Href});
  std::vector<navCombCard> cards;
  for (const auto& c : bundle.Combs.Combs) {
    cards.push_back({c.NodeID, c.State, {c.CPU.Warn}, {c.Memory.Warn}, {c.ZFS.Warn}});
  }
  return navAlertsFrom(attention, cards);
}

// An exact, case-sensitive match. Empty text gives false, so a missing value can be treated like
// an unknown name.
bool isCombViewName(std::string_view view) { return view == "table" || view == "cards" || view == "matrix"; }

}  // namespace varnel::frontend
