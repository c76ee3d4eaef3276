/*
 * Turns keeperd's join-request records and join-window answers into plain view structs, derives
 * the two-sided join ledger from those views, and fills the ctemplate dictionary for the
 * pending-requests panel. Data moves one way: protobuf message or query string to view, then view
 * to ledger steps or template values. The stage and status words chosen during conversion are what
 * the later functions branch on, so their spelling is shared state in all but name. Time-dependent
 * functions take the instant as an argument or read the one saved in the view, which lets one page
 * judge the window and the PIN at the same moment.
 */
#include "internal/frontend/join_views.h"

#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template.h>

#include <charconv>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/settings.h"
#include "internal/frontend/workloads.h"
#include "internal/httpserver/httpserver.h"

namespace varnel::frontend {

namespace {

// keeperd's refusal when a request is acted on before its first stage is verified.
constexpr char kStage1Refusal[] = "have to be verified on this Colony's page";

// The ledger functions compare these exact words, so rewording one here changes which branch they
// take. A pending status and a value this build doesn't know both come out as "pending".
std::string statusWord(int status) {
  switch (status) {
    case rpc::v1::JOIN_REQUEST_STATUS_APPROVED:
      return "approved";
    case rpc::v1::JOIN_REQUEST_STATUS_REJECTED:
      return "rejected";
    case rpc::v1::JOIN_REQUEST_STATUS_CANCELLED:
      return "cancelled";
    case rpc::v1::JOIN_REQUEST_STATUS_FAILED:
      return "failed";
    default:
      return "pending";
  }
}

// The text is shown to people and also tested by code: codeVerified matches the prefix "code
// verified", and other callers compare "introduced" and "authorized" whole. The part after the
// dash may be reworded freely; the prefix may not. An unrecognised stage reads as "introduced",
// the least advanced one.
std::string stageWord(int stage) {
  switch (stage) {
    case rpc::v1::JOIN_REQUEST_STAGE_CODE_VERIFIED:
      return "code verified - the second PIN is waiting to be read off the requesting Comb";
    case rpc::v1::JOIN_REQUEST_STAGE_AUTHORIZED:
      return "authorized";
    default:
      return "introduced";
  }
}

// The observed flag is tested first because an index of 0 has two meanings: an unreported index is
// 0 as well, and only a reported 0 shows that the log is empty. For example, observed with index 0
// reads as safe to approve, while unobserved with index 0 reads as refused.
std::string joinerLogText(bool observed, uint64_t index) {
  if (!observed) return "not reported - approval will be refused until this Comb re-requests with evidence";
  if (index == 0) return "empty (index 0) - safe to approve";
  return "NOT empty (index " + std::to_string(index) +
         ") - this Comb carries a previous log and cannot be approved until it is wiped";
}

}  // namespace

// AttemptsMax, Error and TargetAddress are not taken from the record and keep their defaults, so
// AttemptsMax is 5 in the result.
joinRequestView fromRPCJoinRequest(const rpc::v1::PendingJoinRequest* record) {
  // Both arms are lvalues, so the reference binds without copying the message, and protobuf's
  // default instance outlives this call.
  const rpc::v1::PendingJoinRequest& r = record ? *record : rpc::v1::PendingJoinRequest::default_instance();
  joinRequestView v;
  v.RequestID = r.request_id();
  v.NodeID = r.node_id();
  v.RaftBindAddress = r.raft_bind_address();
  v.Code = r.code();
  v.RequestedAt = localMinute(r.requested_at_unix());
  v.Status = statusWord(r.status());
  v.Stage = stageWord(r.stage());
  v.Fingerprints.assign(r.advertised_fingerprints().begin(), r.advertised_fingerprints().end());
  v.FirstCodeAttempts = r.first_code_attempts();
  v.SecondPinAttempts = r.second_pin_attempts();
  // The record can still carry an expiry at another stage, so the stage is checked too. The text
  // and the Unix value are set together or not at all; otherwise they stay empty and 0, which
  // secondPinLive treats as no live PIN.
  if (r.second_pin_expires_at_unix() > 0 && r.stage() == rpc::v1::JOIN_REQUEST_STAGE_CODE_VERIFIED) {
    v.SecondPinExpires = localUnixText(r.second_pin_expires_at_unix(), "%H:%M:%S %Z");
    v.SecondPinExpiresUnix = r.second_pin_expires_at_unix();
  }
  v.SecondPinReissues = r.second_pin_reissues();
  v.TLSFingerprint = r.tls_cert_fingerprint();
  v.JoinerLogState = joinerLogText(r.joiner_log_state_observed(), r.joiner_last_log_index());
  return v;
}

// Absent keys are expected on an ordinary page load. The two booleans are derived from the texts
// rather than sent as keys of their own, so a flag cannot disagree with its message.
joinRequestOutcome readJoinRequestOutcome(httpserver::Request& r) {
  const auto& q = r.Query();
  joinRequestOutcome o;
  o.Error = q.Get("join_request_error");
  // Matches a fragment of keeperd's wording, so the text around it may vary. If that fragment
  // changes on keeperd's side, the error still shows but loses its pointer to stage one.
  o.ErrorPointsToStage1 = o.Error.find(kStage1Refusal) != std::string::npos;
  const std::string stage1 = q.Get("join_request_stage1_request_id");
  // Must be spelled like the STAGE1_ID that fillPendingJoinRequestsPanel gives the form: request
  // "7" yields "join-request-7-stage1" in both places. Without an id the anchor stays empty, and
  // the panel shows its general stage-one hint instead of a link.
  if (o.ErrorPointsToStage1 && !stage1.empty()) o.ErrorStage1Anchor = "join-request-" + stage1 + "-stage1";
  o.AwaitingSecondAuthorizationMessage = q.Get("join_request_awaiting_second");
  o.AwaitingSecondAuthorization = !o.AwaitingSecondAuthorizationMessage.empty();
  o.PreflightID = q.Get("preflight_request_id");
  o.PreflightVerdict = q.Get("preflight_verdict");
  o.PreflightDetail = q.Get("preflight_detail");
  return o;
}

std::vector<std::string> fingerprintListFromForm(std::string_view text) {
  std::vector<std::string> out;
  // Each kept line is copied into its own string, so the result doesn't depend on the form text
  // staying alive. The input "aa\r\n\n bb" gives "aa" and "bb".
  for (const auto& piece : core::Split(text, "\n")) {
    std::string_view t = core::TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// ---- the join window and another member's advert ----

const char kClosedJoinWindowText[] =
    "this Colony is not currently accepting new members: open the join window on a member (an Admin, on any "
    "member, 15 minutes by default) and have the joining Comb start again";

namespace {

// Drops the fraction so that an instant can be compared with the whole-second Unix times keeperd
// sends.
int64_t wholeSeconds(joinClock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Leaves v.Now alone; the caller sets it, because remaining() measures from it.
void copyWindow(const rpc::v1::ColonyJoinWindow& w, joinClock::time_point now, colonyJoinWindowView& v) {
  v.OpenedBy = w.opened_by();
  v.OpenedByKey = w.opened_by_key();
  v.OpenedAtUnix = w.opened_at_unix();
  v.ExpiresAtUnix = w.expires_at_unix();
  // The comparison is strict, so the window is already over in its expiry second. With an expiry
  // of 1000, an instant of 999.9 floors to 999 and is live, while 1000.0 is not.
  v.Live = w.enabled() && wholeSeconds(now) < w.expires_at_unix();
}

}  // namespace

// Measures from the saved Now, not the current clock, so the result stays the same however late
// the page is rendered.
std::chrono::seconds colonyJoinWindowView::remaining() const {
  if (!Live) return std::chrono::seconds(0);
  // The cast drops the fraction: an expiry of 1000 read at 998.4 leaves 1 second. In the final
  // second the window can therefore be live with 0 seconds remaining.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(joinClock::from_time_t(ExpiresAtUnix) - Now);
  return left.count() < 0 ? std::chrono::seconds(0) : left;
}

// Tests for a failed call first, then for keeperd's own error text, then for a missing window; the
// answer may only be dereferenced once the call is known to have succeeded. Error and ReadFailed
// are separate on purpose: a closed or expired window has an explanation but was read
// successfully.
colonyJoinWindowView colonyJoinWindowFrom(const core::Result<rpc::v1::GetColonyJoinWindowResponse>& answer,
                                          joinClock::time_point now) {
  colonyJoinWindowView v;
  v.Now = now;
  if (!answer.ok()) {
    v.Error = answer.error().message();
    v.ReadFailed = true;
    return v;
  }
  if (!answer->error().empty()) {
    v.Error = answer->error();
    // The closed-window text is a definite answer, so Live stays false without the read counting
    // as failed. Any other text leaves the window's state unknown, and the ledger then says
    // "unknown" instead of "blocked".
    v.ReadFailed = answer->error() != kClosedJoinWindowText;
    return v;
  }
  if (!answer->has_window()) {
    v.Error = "the Colony's join window could not be read: keeperd returned neither a window nor a reason";
    v.ReadFailed = true;
    return v;
  }
  v.ColonyNodeID = answer->colony_node_id();
  v.LeaderNodeID = answer->leader_node_id();
  copyWindow(answer->window(), now, v);
  // Tells an expired window from a disabled one: both are not live, but only the expired one gets
  // an explanation with its two times. ReadFailed stays false, so the ledger reports the window as
  // closed.
  if (answer->window().enabled() && !v.Live)
    v.Error = "the join window opened at " + core::FormatRFC3339Unix(v.OpenedAtUnix, true) + " expired at " +
              core::FormatRFC3339Unix(v.ExpiresAtUnix, true);
  return v;
}

// Follows the same order of cases as colonyJoinWindowFrom, but adds the target to errors that lack
// a source and sorts the results into Reachable, Closed and ReadFailed. An expired window still
// counts as reachable here, with Window.Live false and no error text.
colonyAdvertView colonyAdvertFrom(const std::string& target,
                                  const core::Result<rpc::v1::GetColonyJoinWindowResponse>& answer,
                                  joinClock::time_point now) {
  colonyAdvertView v;
  v.Now = now;
  // The nested window needs its own instant, since its remaining() reads that one and not the
  // advert's.
  v.Window.Now = now;
  v.ColonyTargetAddress = target;
  if (!answer.ok()) {
    v.Error = "reaching " + target + ": " + answer.error().message();
    v.ReadFailed = true;
  } else if (!answer->error().empty()) {
    v.Error = answer->error();
    if (answer->error() == kClosedJoinWindowText) {
      // Error holds the same text already, so a reader that looks only at Error still has the
      // reason.
      v.Closed = answer->error();
    } else {
      v.ReadFailed = true;
    }
  } else if (answer->has_window()) {
    v.Reachable = true;
    v.ColonyName = answer->colony_name();
    v.KeeperdFingerprints.insert(answer->keeperd_fingerprints().begin(), answer->keeperd_fingerprints().end());
    v.ColonyNodeID = answer->colony_node_id();
    v.LeaderNodeID = answer->leader_node_id();
    copyWindow(answer->window(), now, v.Window);
  } else {
    v.Error = target + " returned neither a window nor a reason";
    v.ReadFailed = true;
  }
  return v;
}

std::string deadlineLocal(int64_t unixSeconds) {
  // Protobuf sends an unset time as 0, which would otherwise be shown as a date in 1970.
  if (unixSeconds <= 0) return "-";
  return localUnixText(unixSeconds, "%Y-%m-%d %H:%M:%S %Z");
}

// Uses two units at most. 45 gives "45 seconds", 125 gives "2 minutes 5 seconds", and 3725 gives
// "1 hours 2 minutes" with the odd 5 seconds dropped.
std::string remainingText(const colonyJoinWindowView& window) {
  if (!window.Live) return "no time left";
  const int64_t d = window.remaining().count();
  if (d < 60) return std::to_string(d) + " seconds";
  if (d >= 3600) {
    // m counts all the minutes, including those inside the hours, hence the 60 * h taken off
    // below. For 3630 seconds h is 1 and m is 60, so the text is "1 hours".
    const int64_t h = d / 3600, m = d / 60;
    if (m == 60 * h) return std::to_string(h) + " hours";
    return std::to_string(h) + " hours " + std::to_string(m - 60 * h) + " minutes";
  }
  const int64_t m = d / 60;
  if (d == 60 * m) return std::to_string(m) + " minutes";
  return std::to_string(m) + " minutes " + std::to_string(d - 60 * m) + " seconds";
}

std::string joinWindowOpenedNotice(int64_t appliedSeconds) {
  if (appliedSeconds <= 0) return "Join window open. It closes on its own.";
  // Rounds up to whole minutes: 900 seconds gives 15 and 61 seconds gives 2. Zero or less has no
  // duration to name and took the shorter notice above.
  return "Join window open for " + std::to_string((appliedSeconds + 59) / 60) +
         " minutes. It closes on its own; close it early if the new Comb joins sooner.";
}

// A blank field and a typed "0" are different: blank returns 0 to ask for the default, while "0"
// is refused. The error quotes the trimmed text with its sign, as the user entered it.
core::Result<int64_t> joinWindowDurationFromForm(std::string_view field) {
  const std::string_view text = core::TrimSpace(field);
  if (text.empty()) return int64_t{0};
  std::string_view digits = text;
  // std::from_chars accepts a minus but not a plus, so one plus is removed by hand. "+90" gives
  // 90, while "++90" still fails to parse.
  if (digits.front() == '+') digits.remove_prefix(1);  // a sign is part of a signed number
  int64_t value = 0;
  // Parsing stops at the first character that isn't a digit, so end must reach the end of the
  // field or "90s" would pass as 90. A number too large for int64 sets ec, and a lone "+" leaves
  // nothing to parse.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value <= 0)
    return core::Error::New("the window duration must be a whole number of seconds greater than zero, not " +
                            core::Quote(text));
  return value;
}

// ---- converting a standalone Comb into a joiner ----

std::string tallydRestartingNotice(const std::string& text) {
  // The socket's name in an error is the only sign used here that the failure concerns tallyd;
  // other texts are returned unchanged. The original error is kept at the end of the notice.
  if (text.find("tallyd.sock") == std::string::npos) return text;
  return "tallyd is restarting as part of converting this Comb to a joiner - this can take a few seconds. Reload "
         "this page once it finishes; the original error was: " +
         text;
}

// ---- the join ledger ----

namespace {

constexpr char kJoining[] = "the JOINING Comb";
constexpr char kColony[] = "this Colony";

// Compares only the prefix because the stage text goes on to tell the reader what is awaited.
bool codeVerified(const joinRequestView& r) { return r.Stage.starts_with("code verified"); }

}  // namespace

// Also requires the expiry text, which fromRPCJoinRequest sets only for a code-verified request. A
// PIN expiring at 1000 is live at 999.9 and lapsed at 1000.0, the same edge as the join window.
bool secondPinLive(const joinRequestView& request, joinClock::time_point now) {
  // keeperd keeps a spent or lapsed PIN's expiry, so only the instant tells a live PIN apart.
  return codeVerified(request) && !request.SecondPinExpires.empty() && request.SecondPinExpiresUnix > wholeSeconds(now);
}

// The steps begin with an empty State and Note, and each path below fills in all four. The first
// two follow the request's stage and the last two its status, so both fields are needed to
// describe one request.
std::vector<joinLedgerStep> joinLedgerJoiningSteps(const joinRequestView* r, joinClock::time_point now) {
  std::vector<joinLedgerStep> steps = {
      {kJoining,
       "Run the introduction command to generate this Comb's first code and read its own certificate fingerprints.",
       "/usr/local/sbin/varnelctl join-introduce --target HOST:PORT", "", ""},
      {kJoining, "Read the second PIN that this Colony generated, off the JOINING Comb's own screen.",
       "/usr/local/sbin/varnelctl join-introduce --request-id ID --first-code CODE --field second-pin", "", ""},
      {kJoining,
       "Install this Comb's own API key and the Colony's restart-guardrail token, once this Colony has approved the "
       "request.",
       "/usr/local/sbin/varnelctl join-introduce --request-id ID --first-code CODE --install-credentials", "", ""},
      {kJoining, "Join the Colony. A Comb already waiting with -await-join joins on its own as soon as it is a voter.",
       "A Comb that already runs its own standalone raft state is converted first, with the Machine page's \"Convert "
       "this Comb to a joiner\" action.",
       "", ""},
  };
  auto set = [](joinLedgerStep& s, const char* state, const char* note) {
    s.State = state;
    s.Note = note;
  };
  if (!r) {
    set(steps[0], "waiting", "Not started yet. This Comb's operator runs the command above on the JOINING Comb.");
    set(steps[1], "waiting", "Nothing to read yet.");
    set(steps[2], "waiting", "Nothing to install yet.");
    set(steps[3], "waiting", "Not started yet.");
    return steps;
  }
  if (r->Stage == "introduced") {
    set(steps[0], "done", "Done. This Colony has the request, with the first code and fingerprints it carried.");
  } else {
    set(steps[0], "done", "Done. This Colony has the request, and stage one has been verified.");
  }
  // The live case has to come before the general code-verified one, which then stands for a lapsed
  // PIN and asks for a reissue.
  if (codeVerified(*r) && secondPinLive(*r, now)) {
    set(steps[1], "waiting",
        "Waiting for the JOINING Comb's operator to read it. It is never shown on this page, because an Admin who can "
        "read it could complete the join alone.");
  } else if (codeVerified(*r)) {
    set(steps[1], "blocked",
        "The second PIN has lapsed. Reissue it from this Colony's request row below, then read the new one.");
  } else if (r->Stage == "authorized") {
    set(steps[1], "done", "Done. This Colony verified the second PIN.");
  } else {
    set(steps[1], "waiting", "Not yet. This Colony issues the second PIN once stage one is verified.");
  }
  // Approval leaves both steps "waiting", not "done": the request's status says what this Colony
  // decided, not whether the joining Comb has installed its credentials or joined.
  if (r->Status == "approved") {
    set(steps[2], "waiting", "This Colony has approved the request. The JOINING Comb's operator runs the command above.");
    set(steps[3], "waiting",
        "This Colony has approved the request. The JOINING Comb joins automatically once it is up with -await-join.");
  } else if (r->Status == "rejected") {
    set(steps[2], "blocked", "This Colony rejected the request, so there is nothing to install.");
    set(steps[3], "blocked", "This Colony rejected the request.");
  } else if (r->Status == "cancelled") {
    set(steps[2], "blocked", "The request was cancelled, so there is nothing to install.");
    set(steps[3], "blocked", "The request was cancelled.");
  } else {
    set(steps[2], "waiting", "Waiting for this Colony to approve the request.");
    set(steps[3], "waiting", "Waiting for this Colony to approve the request.");
  }
  return steps;
}

// The window fields of ledger must be filled before this call, since the first step is built from
// them even when there is no request.
std::vector<joinLedgerStep> joinLedgerTargetSteps(const joinRequestView* r, const joinLedgerView& ledger,
                                                  joinClock::time_point now) {
  std::vector<joinLedgerStep> steps = {
      {kColony,
       "Open the join window. A Colony refuses join requests while its window is closed, and closed is the normal "
       "state.",
       "Use the join window control on the Machine page. It applies to the whole Colony and may be opened on any "
       "member.",
       "", ""},
      {kColony,
       "Paste the first code and the fingerprints into the request's Stage 1 form, read off the JOINING Comb's own "
       "screen.",
       "This is the comparison stage one exists for: it proves a person read those values off the JOINING Comb.", "",
       ""},
      {kColony, "Paste the second PIN into the Approve form and approve the request.",
       "The second PIN is the value that authorizes the membership change. It is read off the JOINING Comb's screen "
       "and is never displayed here.",
       "", ""},
  };
  // Checked before the closed case because a failed read also has WindowLive false; without this
  // branch the page would claim the window is closed when it doesn't know.
  if (ledger.WindowReadFailed) {
    steps[0].State = "unknown";
    steps[0].Note =
        "This page could not read the join window's state, so it cannot say whether the window is open. " +
        ledger.WindowError;
  } else if (ledger.WindowLive) {
    steps[0].State = "done";
    steps[0].Note = "Open. Expires " + ledger.WindowExpiresAt + " (" + ledger.WindowRemaining + " left).";
  } else {
    // An expired window and keeperd's closed answer both end here, since each is a successful read
    // of a window that isn't live.
    steps[0].State = "blocked";
    steps[0].Note = "The window is closed. Every later step is refused until it is open.";
  }
  // Takes the note as a std::string, unlike its counterpart for the joining steps, because one
  // note below is assembled from the request's PIN fields.
  auto set = [](joinLedgerStep& s, const char* state, std::string note) {
    s.State = state;
    s.Note = std::move(note);
  };
  if (!r) {
    set(steps[1], "waiting", "No request yet.");
    set(steps[2], "waiting", "No request yet.");
    return steps;
  }
  if (r->Stage == "introduced") {
    set(steps[1], "waiting", "Waiting for the first code and fingerprints to be pasted into the Stage 1 form below.");
  } else if (codeVerified(*r) || r->Stage == "authorized") {
    set(steps[1], "done", "Done. This Colony verified the introduction.");
  } else {
    set(steps[1], "unknown", "This Colony cannot say which stage the request is at.");
  }
  // A decision outranks the stage: an approved request whose PIN has since expired must read
  // "done", not ask for a reissue. The PIN is considered only after the three decided statuses are
  // ruled out.
  if (r->Status == "approved") {
    set(steps[2], "done", "Done. This Colony approved the request.");
  } else if (r->Status == "rejected") {
    set(steps[2], "blocked", "This Colony rejected the request.");
  } else if (r->Status == "cancelled") {
    set(steps[2], "blocked", "The request was cancelled.");
  } else if (codeVerified(*r) && !secondPinLive(*r, now)) {
    set(steps[2], "blocked", "The second PIN was issued and then spent. Reissue it before approving.");
  } else if (codeVerified(*r)) {
    set(steps[2], "waiting",
        "Waiting for the second PIN. It expires " + r->SecondPinExpires + ", and may be reissued up to 2 times (" +
            std::to_string(r->SecondPinReissues) + " used).");
  } else {
    set(steps[2], "waiting", "Waiting for stage one to be verified.");
  }
  return steps;
}

// Everything is copied out of the window and the pending list, so the ledger may outlive both.
// Pass the instant the window was read at, or the window and the PIN are judged at different
// moments.
joinLedgerView joinLedgerFrom(const colonyJoinWindowView& window, const std::vector<joinRequestView>& pending,
                              joinClock::time_point now) {
  joinLedgerView v;
  v.WindowLive = window.Live;
  v.WindowError = window.Error;
  v.WindowReadFailed = window.ReadFailed;
  // When the window isn't live both texts stay empty; the target steps use them only in their live
  // branch.
  if (window.Live) {
    v.WindowExpiresAt = deadlineLocal(window.ExpiresAtUnix);
    v.WindowRemaining = remainingText(window);
  }
  // keeperd lists pending, unexpired requests in ascending id: the ledger follows the first.
  const joinRequestView* anchor = pending.empty() ? nullptr : &pending.front();
  // With no pending request, Request stays unset and the counters keep their defaults; the steps
  // below are still built, with their notes for a join that hasn't started.
  if (anchor) {
    v.Request = joinLedgerRequest{anchor->RequestID, anchor->NodeID, anchor->RaftBindAddress, anchor->Fingerprints};
    v.Stage = anchor->Stage;
    v.Status = anchor->Status;
    v.Approved = v.Status == "approved";
    v.Rejected = v.Status == "rejected";
    v.Cancelled = v.Status == "cancelled";
    v.Failed = v.Status == "failed";
    v.SecondPinExpires = anchor->SecondPinExpires;
    v.SecondPinLive = secondPinLive(*anchor, now);
    v.SecondPinReissues = anchor->SecondPinReissues;
    v.FirstCodeAttempts = anchor->FirstCodeAttempts;
    v.AttemptsMax = anchor->AttemptsMax;
  }
  v.Joining = joinLedgerJoiningSteps(anchor, now);
  // Passes the half-built ledger to its own step builder, so this must stay after the window
  // fields are set. The builder returns a new vector and changes nothing in v.
  v.Target = joinLedgerTargetSteps(anchor, v, now);
  return v;
}

// ---- the overview's pending requests ----

void fillPendingJoinRequests(ctemplate::TemplateDictionary* parent, const std::vector<joinRequestView>& requests,
                             const joinRequestOutcome& outcome) {
  // The include's name must match the marker in the parent template. The values go into the child
  // dictionary, so the panel can also be filled on its own through fillPendingJoinRequestsPanel.
  auto* d = parent->AddIncludeDictionary("PENDING_JOIN_REQUESTS");
  d->SetFilename("join/pending_join_requests.tpl");
  fillPendingJoinRequestsPanel(d, requests, outcome);
}

// Adds one REQUEST section per request, in the order given. The action's outcome is shown once at
// the top, except for a preflight result, which goes to the row it belongs to.
void fillPendingJoinRequestsPanel(ctemplate::TemplateDictionary* d, const std::vector<joinRequestView>& requests,
                                  const joinRequestOutcome& outcome) {
  if (!outcome.Error.empty()) {
    auto* e = d->AddSectionDictionary("ERROR");
    e->SetValue("ERROR_TEXT", outcome.Error);
    if (outcome.ErrorPointsToStage1) {
      // Links straight to the request's stage-one form when the redirect named the request;
      // otherwise a general pointer to the panel takes its place.
      if (!outcome.ErrorStage1Anchor.empty()) {
        e->SetValueAndShowSection("STAGE1_HREF", "#" + outcome.ErrorStage1Anchor, "STAGE1_ANCHOR");
      } else {
        e->ShowSection("STAGE1_PANEL");
      }
    }
  }
  if (outcome.AwaitingSecondAuthorization)
    d->SetValueAndShowSection("AWAITING_TEXT", outcome.AwaitingSecondAuthorizationMessage, "AWAITING");
  if (requests.empty()) d->ShowSection("NO_REQUESTS");
  for (const auto& r : requests) {
    auto* row = d->AddSectionDictionary("REQUEST");
    // The id is encoded here because it becomes part of a URL path; REQUEST_ID below takes it as
    // it is, for display.
    const std::string base = "/join-requests/" + pathSegment(r.RequestID);
    row->SetValue("REQUEST_ID", r.RequestID);
    row->SetValue("NODE_ID", r.NodeID);
    row->SetValue("RAFT_BIND", r.RaftBindAddress);
    row->SetValue("STATUS", r.Status);
    row->SetValue("STAGE", r.Stage);
    row->SetValue("JOINER_LOG", r.JoinerLogState);
    row->SetValue("REQUESTED_AT", r.RequestedAt);
    row->SetIntValue("ATTEMPTS_MAX", r.AttemptsMax);
    // No attempts shows neither section, so an untouched request carries no attempt note; 3
    // attempts show the count.
    if (r.FirstCodeAttempts > r.AttemptsMax) {
      row->ShowSection("ATTEMPTS_USED_UP");
    } else if (r.FirstCodeAttempts > 0) {
      row->SetIntValue("ATTEMPTS", r.FirstCodeAttempts);
      row->ShowSection("ATTEMPTS_SOME");
    }
    for (const char* action : {"verify", "reissue-pin", "preflight", "approve", "reject", "purge"}) {
      std::string name = std::string(action) + "_ACTION";
      // Derives the marker name from the URL word: "reissue-pin" becomes REISSUE_PIN_ACTION, while
      // the link keeps its hyphen. The cast to unsigned char is needed because std::toupper is
      // undefined for negative values.
      for (auto& c : name) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      row->SetValue(name, base + "/" + action);
    }
    // Stage one compares fingerprints, so a request that advertised none gets a notice instead of
    // the form.
    if (r.Fingerprints.empty()) {
      row->ShowSection("NO_FINGERPRINTS");
    } else {
      auto* s1 = row->AddSectionDictionary("STAGE1");
      // The target of the link built in readJoinRequestOutcome; change both spellings together.
      s1->SetValue("STAGE1_ID", "join-request-" + r.RequestID + "-stage1");
      s1->SetValue("VERIFY_ACTION", base + "/verify");
      s1->SetIntValue("FINGERPRINT_COUNT", static_cast<long>(r.Fingerprints.size()));
      if (r.Stage == "introduced") {
        // Only the count before stage one is verified: a list beside the form could be pasted back,
        // and the comparison would prove nothing.
        s1->ShowSection("OPEN");
        s1->ShowSection("COUNT_ONLY");
      } else {
        // Past the introduced stage the comparison has been made, so listing the values can no
        // longer spoil it.
        for (const auto& fp : r.Fingerprints) s1->AddSectionDictionary("ADVERTISED")->SetValue("FINGERPRINT", fp);
      }
    }
    if (codeVerified(r)) {
      auto* pin = row->AddSectionDictionary("PIN");
      // Only the expiry is shown, never the PIN, which has to be read off the joining Comb. The
      // dash covers a verified request that came without an expiry.
      pin->SetValue("PIN_EXPIRES", r.SecondPinExpires.empty() ? "-" : r.SecondPinExpires);
      if (r.SecondPinReissues > 0) pin->AddSectionDictionary("REISSUED")->SetIntValue("REISSUES", r.SecondPinReissues);
      pin->SetValue("REISSUE_ACTION", base + "/reissue-pin");
    } else {
      row->ShowSection("NO_PIN");
    }
    // The check for an empty id keeps a page load without a preflight from matching a row whose
    // own id is empty.
    if (!outcome.PreflightID.empty() && r.RequestID == outcome.PreflightID) {
      auto* p = row->AddSectionDictionary("PREFLIGHT");
      p->SetValue("VERDICT", outcome.PreflightVerdict);
      if (!outcome.PreflightDetail.empty()) p->SetValueAndShowSection("DETAIL", outcome.PreflightDetail, "HAS_DETAIL");
    }
  }
}

}  // namespace varnel::frontend
