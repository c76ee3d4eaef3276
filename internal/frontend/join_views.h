// The view of a Colony join request and the outcome of its actions, as the overview, the Machine
// page and the join ledger show them. Values in, values out: the conversion reads nothing but its
// argument and the local time zone. The Server's handlers and readers of these are declared in
// server.h under the heading "Colony join operations".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace ctemplate {
class TemplateDictionary;
}
namespace varnel::rpc::v1 {
class PendingJoinRequest;
class GetColonyJoinWindowResponse;
}
namespace varnel::httpserver {
class Request;
}

namespace varnel::frontend {

struct joinRequestView {
  std::string RequestID;
  std::string NodeID;
  std::string RaftBindAddress;
  std::string Code;
  std::string RequestedAt;  // local "YYYY-MM-DD HH:MM ZONE"
  std::string Status;       // "pending", "approved", "rejected", "cancelled", "failed"
  std::string Stage;        // "introduced", "code verified - ...", "authorized"
  std::string Error;        // set only for the joining Comb's own result
  std::vector<std::string> Fingerprints;
  uint32_t FirstCodeAttempts = 0;
  uint32_t SecondPinAttempts = 0;
  uint32_t AttemptsMax = 5;
  std::string SecondPinExpires;     // local "HH:MM:SS ZONE", only while code verified
  int64_t SecondPinExpiresUnix = 0;  // the same instant, for telling a lapsed PIN from a live one
  uint32_t SecondPinReissues = 0;
  std::string TLSFingerprint;
  std::string JoinerLogState;
  std::string TargetAddress;  // set only for the joining Comb's own result
};

// A null record converts like an all-zero one.
joinRequestView fromRPCJoinRequest(const rpc::v1::PendingJoinRequest* record);

// What a join-request action carried back to "/" in its redirect's query (first value of each key).
struct joinRequestOutcome {
  std::string Error;
  bool ErrorPointsToStage1 = false;
  std::string ErrorStage1Anchor;
  bool AwaitingSecondAuthorization = false;
  std::string AwaitingSecondAuthorizationMessage;
  std::string PreflightID;
  std::string PreflightVerdict;
  std::string PreflightDetail;
};
joinRequestOutcome readJoinRequestOutcome(httpserver::Request& r);

// The split of a pasted fingerprint field: one per line, each trimmed (a carriage return too),
// empty lines dropped, order and repeats kept.
std::vector<std::string> fingerprintListFromForm(std::string_view text);

// ---- the join window and another member's advert ----

using joinClock = std::chrono::system_clock;

// keeperd's fixed answer while the Colony's join window is closed; the one refusal that is a known
// state rather than a failed read. Compared byte for byte.
extern const char kClosedJoinWindowText[];

// One read of this Colony's join window.
struct colonyJoinWindowView {
  bool Live = false;  // enabled and the expiry after the read's whole second
  std::string Error;
  bool ReadFailed = false;  // nothing is known about the window
  std::string OpenedBy, OpenedByKey;
  int64_t OpenedAtUnix = 0, ExpiresAtUnix = 0;
  std::string ColonyNodeID, LeaderNodeID;
  joinClock::time_point Now;
  // Zero when not live; else the expiry minus Now in whole seconds, never negative.
  std::chrono::seconds remaining() const;
};

// The window view of a GetColonyJoinWindow answer for this Colony (or the call's error) at now.
colonyJoinWindowView colonyJoinWindowFrom(const core::Result<rpc::v1::GetColonyJoinWindowResponse>& answer,
                                          joinClock::time_point now);

// What a named member advertises about its Colony.
struct colonyAdvertView {
  bool Reachable = false;  // the member answered with a window record
  std::string Closed;      // its closed-window text, set only for exactly that answer
  std::string Error;
  bool ReadFailed = false;
  std::string ColonyName;
  std::map<std::string, std::string> KeeperdFingerprints;  // node id -> fingerprint
  std::string ColonyNodeID, LeaderNodeID;
  colonyJoinWindowView Window;       // Live, OpenedBy, OpenedByKey, OpenedAtUnix, ExpiresAtUnix, Now
  std::string ColonyTargetAddress;  // the member asked, with its fixed port
  joinClock::time_point Now;
};

// The advert view of the answer a member at target gave (or the call's error) at now.
colonyAdvertView colonyAdvertFrom(const std::string& target,
                                  const core::Result<rpc::v1::GetColonyJoinWindowResponse>& answer,
                                  joinClock::time_point now);

// A deadline in the local zone, "YYYY-MM-DD HH:MM:SS ZONE"; "-" for 0 or less.
std::string deadlineLocal(int64_t unixSeconds);
// The time a window has left in words, never singular ("1 minutes"); "no time left" when not live.
std::string remainingText(const colonyJoinWindowView& window);

// The notice after a successful open, from the duration keeperd applied.
std::string joinWindowOpenedNotice(int64_t appliedSeconds);
// The duration field of the open form: blank gives 0 (keeperd's default); a base-10 int64 above 0
// is itself; anything else is refused with the page's message.
core::Result<int64_t> joinWindowDurationFromForm(std::string_view field);

// ---- converting a standalone Comb into a joiner ----

// The conversion's own bound: long enough for tallyd's stop, state move and start.
inline constexpr std::chrono::seconds convertJoinerTimeout{120};

struct convertJoinerResultView {
  std::string BackupDataDir, JoinRequestID, JoinRequestCode;
};

// The text, or the notice that tallyd is restarting around it when it names tallyd's socket.
std::string tallydRestartingNotice(const std::string& text);

// ---- the join ledger ----

// "done", "blocked", "waiting" or "unknown".
using joinLedgerStepState = std::string;

struct joinLedgerStep {
  std::string Comb, Action, Detail;
  joinLedgerStepState State;
  std::string Note;
};

struct joinLedgerRequest {
  std::string RequestID, NodeID, RaftBindAddress;
  std::vector<std::string> Fingerprints;
};

struct joinLedgerView {
  std::optional<joinLedgerRequest> Request;
  std::vector<joinLedgerStep> Joining, Target;
  bool WindowLive = false;
  std::string WindowError;
  bool WindowReadFailed = false;
  std::string WindowExpiresAt, WindowRemaining;
  std::string SecondPinExpires;
  bool SecondPinLive = false;  // the PIN's expiry lies after the ledger's instant
  uint32_t SecondPinReissues = 0, FirstCodeAttempts = 0, AttemptsMax = 5;
  std::string Stage, Status;
  bool Approved = false, Rejected = false, Cancelled = false, Failed = false;
};

// Whether a request's second PIN is live at now: issued, code verified, and not yet expired.
bool secondPinLive(const joinRequestView& request, joinClock::time_point now);

// The four steps on the joining Comb and the three on this Colony for the anchoring request (null:
// none) at now; the Colony's steps read only the window fields of ledger.
std::vector<joinLedgerStep> joinLedgerJoiningSteps(const joinRequestView* request, joinClock::time_point now);
std::vector<joinLedgerStep> joinLedgerTargetSteps(const joinRequestView* request, const joinLedgerView& ledger,
                                                  joinClock::time_point now);
// The ledger from one window read and the pending list (keeperd's order) at now.
joinLedgerView joinLedgerFrom(const colonyJoinWindowView& window, const std::vector<joinRequestView>& pending,
                              joinClock::time_point now);

// ---- the Machine page's join panels ----

struct machinePageView;
// Adds the includes JOIN_COLONY_PANEL (the join window, this Comb's own request) and
// CONVERT_JOINER_PANEL to the Machine page's Colony section. full: the section stands on the full
// page at /machine; the cluster section page (full false) shows no join window and no links to the
// guided flow or the advert, and reads the request's status again at /machine/cluster.
void fillMachineJoinPanels(ctemplate::TemplateDictionary* section, const machinePageView& view, bool full);

// Adds the "pending join requests" panel (element id "pending-join-requests") as the include
// PENDING_JOIN_REQUESTS of parent. The overview adds it for admins only.
void fillPendingJoinRequests(ctemplate::TemplateDictionary* parent, const std::vector<joinRequestView>& requests,
                             const joinRequestOutcome& outcome);
// The same panel's values set into its own dictionary (template "join/pending_join_requests.tpl").
void fillPendingJoinRequestsPanel(ctemplate::TemplateDictionary* panel, const std::vector<joinRequestView>& requests,
                                  const joinRequestOutcome& outcome);

}  // namespace varnel::frontend
