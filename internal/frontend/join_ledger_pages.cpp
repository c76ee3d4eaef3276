// The guided join ledger ("/machine/join"): both sides of the handshake on one screen, recomputed
// from keeperd's answers on every request. Read-only: the forms that act stay on the overview.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

using Dict = ctemplate::TemplateDictionary;

// The badge style of a step's state; any word but the three named reads as waiting.
std::pair<const char*, const char*> stepBadge(const std::string& state) {
  if (state == "done") return {"done", "ready"};
  if (state == "blocked") return {"blocked", "blocked"};
  if (state == "unknown") return {"unknown", "unknown"};
  return {"waiting", "pending"};
}

// Adds one row per step in the vector's order and counts from 1 on each call, so the joining side
// and the target side are numbered separately. An empty vector adds no row.
void fillSteps(Dict* d, const char* section, const std::vector<joinLedgerStep>& steps) {
  int n = 0;
  for (const auto& s : steps) {
    auto* row = d->AddSectionDictionary(section);
    row->SetIntValue("N", ++n);
    row->SetValue("ACTION", s.Action);
    row->SetValue("COMB", s.Comb);
    row->SetValue("DETAIL", s.Detail);
    row->SetValue("NOTE", s.Note);
    // The page gets stepBadge's fixed words, not s.State itself: "blocked" shows as blocked, while
    // a state such as "" shows as waiting with the pending style.
    auto [word, style] = stepBadge(s.State);
    row->SetValue("STATE", word);
    row->SetValue("STATE_CLASS", style);
  }
}

void fillLedger(Dict* d, const joinLedgerView& v) {
  // The same text goes to two different sections: a failed read leaves the window's state unknown
  // and must not look like a window that was read and merely carries a note.
  if (v.WindowReadFailed) {
    d->SetValueAndShowSection("WINDOW_ERROR", v.WindowError, "WINDOW_UNREADABLE");
  } else if (!v.WindowError.empty()) {
    d->SetValueAndShowSection("WINDOW_ERROR", v.WindowError, "WINDOW_NOTE");
  }
  if (!v.Request) {
    d->ShowSection("NO_REQUEST");
  } else {
    auto* r = d->AddSectionDictionary("REQUEST");
    r->SetValue("REQUEST_ID", v.Request->RequestID);
    r->SetValue("NODE_ID", v.Request->NodeID);
    r->SetValue("RAFT_BIND", v.Request->RaftBindAddress);
    r->SetValue("STAGE", v.Stage);
    r->SetValue("STATUS", v.Status);
    // A limit of zero would read as "0 of 0", so the section is left out.
    if (v.AttemptsMax != 0) {
      auto* a = r->AddSectionDictionary("ATTEMPTS");
      a->SetIntValue("USED", v.FirstCodeAttempts);
      a->SetIntValue("MAX", v.AttemptsMax);
    }
    // An empty expiry text means there is no PIN instant to show. With one, SecondPinLive alone
    // decides whether the PIN is marked as lapsed.
    if (!v.SecondPinExpires.empty()) {
      auto* p = r->AddSectionDictionary("PIN");
      p->SetValue("EXPIRES", v.SecondPinExpires);
      p->SetIntValue("REISSUES", v.SecondPinReissues);
      if (!v.SecondPinLive) p->ShowSection("LAPSED");
    }
    const auto& fps = v.Request->Fingerprints;
    if (fps.empty()) {
      r->ShowSection("NO_FINGERPRINTS");
    } else if (v.Stage == "introduced") {
      // Only the count until stage one is verified, so the values cannot be copied from here.
      r->SetIntValue("FINGERPRINT_COUNT", static_cast<long>(fps.size()));
      r->ShowSection("FINGERPRINT_COUNT_ONLY");
    } else {
      for (const auto& fp : fps) r->AddSectionDictionary("FINGERPRINT")->SetValue("VALUE", fp);
      r->ShowSection("FINGERPRINT_LIST");
    }
  }
  // Outside the branch on v.Request, so both step lists are filled before a request exists too.
  fillSteps(d, "JOINING_STEP", v.Joining);
  fillSteps(d, "TARGET_STEP", v.Target);
}

}  // namespace

// The same now goes to the window's reading and to the ledger, so a window cannot count as live in
// one and expired in the other when the second turns over between them.
joinLedgerView Server::buildJoinLedger(httpserver::Request& r, joinClock::time_point now) {
  const colonyJoinWindowView window = currentColonyJoinWindow(r, now);
  return joinLedgerFrom(window, currentJoinRequests(r.Context()), now);
}

void Server::renderJoinLedger(httpserver::ResponseWriter& w, httpserver::Request& r, const joinLedgerView& ledger) {
  core::Result<api::StatusResponse> status = deps_.client ? deps_.client->Status(r.Context(), api::StatusRequest())
                                                          : core::Error::New("keeperd client is not configured");
  const std::string localNodeID = currentLocalNodeID(r.Context());
  pageData data;
  data.ActivePage = "machine";
  data.Header = pageHeader("Guided Colony join", localNodeID.empty() ? "Both sides of the join handshake"
                                                                     : "Both sides of the join handshake, as " +
                                                                           localNodeID + " reads them",
                           {trustedHTML{"<a href=\"/machine\">Back to Machine</a>"}});
  if (status.ok()) {
    withAuthFieldsFrom(r, &*status, nullptr, data);
  } else {
    // Named because withAuthFieldsFrom takes a pointer to it. The page is still rendered when
    // keeperd gave no status.
    const core::Error err = status.error();
    withAuthFieldsFrom(r, nullptr, &err, data);
  }
  // Held by reference, so Fill has to run before this method returns: the ledger handleJoinLedger
  // passes is a temporary that ends with the call.
  data.Fill = [&ledger](Dict* d) { fillLedger(d, ledger); };
  render(w, "join/join_ledger_page.tpl", data);
}

void Server::handleJoinLedger(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (r.Method() != "GET") return httpserver::WriteText(w, 405, "Method not allowed");
  renderJoinLedger(w, r, buildJoinLedger(r, joinClock::now()));
}

}  // namespace varnel::frontend
