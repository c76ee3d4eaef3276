// The landing overview's records and the pure rules that build them: the Comb cards with their
// meters and checks, the HAST summary's count, the status line, the health chip and the "Needs
// attention" list. Values in, values out: "now" comes from the caller, once per request, and
// nothing here reads a clock or the network, so any number of request threads may call these at
// once. The Server's gatherers and handlers are declared in server.h under the heading "the
// overview, the health tree and the topology".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/frontend/evidence.h"
#include "internal/frontend/join_views.h"
#include "internal/frontend/machine.h"
#include "internal/frontend/shell.h"

namespace varnel::invariant {
struct HASTObservation;
}
namespace varnel::httpserver {
class Request;
class ResponseWriter;
}  // namespace varnel::httpserver

namespace varnel::frontend {

struct colonyLeaderView;

// ---- Comb cards

// One reading of a card. Over and Warn are always equal: strictly above 85 %.
struct overviewMeter {
  std::string Label;
  int Percent = 0;
  bool Known = false;
  std::string Detail;
  bool Over = false;
  bool Warn = false;
};

// One Cell chip of a card.
struct overviewCell {
  std::string ID;
  std::string Kind;  // "vm" or "jail"
  bool Stopped = false;  // desired state anything but "running"
  std::string Href;      // "/vms/<id>" or "/jails/<id>", the id as one path segment
};

// One cell of the matrix view.
struct overviewCheck {
  std::string Name;
  std::string State;
  std::string Detail;
};

// One Comb card.
struct overviewView {
  std::string NodeID;
  std::string Href;  // "/host/<id>", the id as one path segment
  std::string State;  // "ok", "critical", "stale", "contradictory" or "unknown"
  std::string StateDetail;
  bool IsLeader = false;
  std::string Role;  // "Leader" or "Follower"
  overviewMeter CPU, Memory, ZFS;
  bool Observed = false;  // the meters are this Comb's own readings
  std::vector<overviewCell> Cells;
  int CellCount = 0;
  std::string Uptime;
  bool UptimeKnown = false;
  std::string UptimeDetail;
  std::string OS;
  bool OSKnown = false;
  std::string OSDetail;
  std::vector<overviewCheck> Checks;  // always four: Reachable, Raft, Memory, ZFS
  std::string DigestLabel, DigestDetail, DigestClass;
  std::string CauseHeadline, CauseBadge, CauseLabel, CauseState;
  std::string Suffrage;
};

// The Combs section.
struct overviewCombView {
  std::vector<overviewView> Combs;  // node-id order
  std::string View;                 // "table", "cards" or "matrix"; set by the page
  stateDigestColony DigestColony;
  std::string DigestLabel;
};

// The HAST sync summary: resources asked (at most 10), in sync, not observed, observed but not in
// sync, the detail text, and whether any resource was observed at all.
struct overviewHASTSummaryResult {
  int Asked = 0;
  int InSync = 0;
  int NotObserved = 0;
  int OutOfSync = 0;
  std::string Detail;
  bool Known = false;
};

// ---- Status line, chip and attention list

struct overviewMetric {
  std::string Label;
  std::string Value;
  bool Known = false;
  std::string Detail;
  bool Warn = false;
  bool Muted = false;
};

struct overviewStatusLine {
  std::vector<overviewMetric> Metrics;
  bool Stale = false;  // never set by the server
  std::string StaleDetail;
};

struct overviewHealthChip {
  std::string State;
  std::string Label;
  std::string Detail;
};

struct overviewAttentionItem {
  std::string State;
  std::string Subject;
  std::string Sentence;  // printed right after the subject, so it begins with a blank
  std::string Detail;
  std::string Action;
  std::string Href;  // no link when empty
};

// The whole overview of one request.
struct overviewBundle {
  overviewStatusLine Status;
  overviewHealthChip Chip;
  std::vector<overviewAttentionItem> Attention;
  overviewCombView Combs;
  std::string ColonyName;      // the short title
  std::string ColonyNameFull;  // the title's tooltip
  int Warnings = 0;
  std::string Error;  // this Comb's Status error
};

// (short, full) titles: "Colony " and the Colony id up to its first "-" (the whole id when it has
// none or begins with one), at most 8 bytes of it; the full title is the id. An empty id gives the
// manager node id for both.
std::pair<std::string, std::string> colonyTitle(std::string_view colonyID, std::string_view managerNodeID);

// Each owner's Cells, jails before VMs, then by id (byte order); Cells with no owner are left out.
std::map<std::string, std::vector<overviewCell>> overviewCellsByComb(const combCauseIndex& index);

// The card state rule, shared with the warning count and the chip: (state, detail).
std::pair<std::string, std::string> overviewCardState(const clusterNodeView& record);

overviewView overviewViewFor(const std::string& leaderID, const std::vector<overviewCell>& cells,
                             const clusterNodeView& record);
overviewMeter overviewZFSMeter(const clusterNodeView& record);
std::vector<overviewCheck> overviewChecksFor(const clusterNodeView& record);
overviewCombView overviewCombViewFromNodes(const std::vector<clusterNodeView>& records, const std::string& leaderID,
                                           const std::map<std::string, std::vector<overviewCell>>& cells,
                                           const stateDigestColony& digest);

// Whether one end of a HAST resource is in sync: attempted and observed, the trimmed status
// "complete" and the trimmed role "primary" or "secondary", all without regard to case.
bool hastEndInSync(const invariant::HASTObservation& end);
// The summary of the asked resources' (observed, inSync) outcomes; an empty list is the
// no-replica summary.
overviewHASTSummaryResult overviewHASTCount(const std::vector<std::pair<bool, bool>>& outcomes);
// The summary when the Cell lists could not be had at all.
overviewHASTSummaryResult overviewHASTUnreadable();

overviewStatusLine overviewStatusLineFrom(const std::vector<clusterNodeView>& records, int warnings,
                                          const colonyLeaderView& leader, const overviewCombView& combs,
                                          const overviewHASTSummaryResult& hast);
int overviewWarningCount(const std::vector<clusterNodeView>& records);
overviewHealthChip overviewChipFrom(const std::vector<clusterNodeView>& records, int warnings, bool statusPresent,
                                    const std::string& statusError);

// The attention list from the cards, the certificate rows (null: the inventory could not be read)
// and, for admins, the join requests (null: not an admin), worst rank first, then creation order.
std::vector<overviewAttentionItem> overviewAttentionItems(const overviewCombView& combs,
                                                          const std::vector<certificateRow>* certificates,
                                                          const std::vector<joinRequestView>* joinRequests);

// The rail's alert flags of the bundle.
navAlerts overviewNavAlerts(const overviewBundle& bundle);

// The Comb view a request asks for: combview (or, for the fragment, view) when it names one of
// the three, else the cookie's when it does, else "table". isCombViewName tells the three apart.
bool isCombViewName(std::string_view view);
// The full page's view: a non-empty "combview" (first value) decides alone, and reads "table"
// unless it names one of the three; without one, the first varnel_combview cookie when it names
// one of the three; else "table".
std::string readCombView(httpserver::Request& r);
// Writes varnel_combview with the view (any other text is written as "table"): Path "/", a year's
// Max-Age, HttpOnly, SameSite Lax, and Secure exactly when the request came over TLS.
void setCombViewCookie(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view view);

}  // namespace varnel::frontend
