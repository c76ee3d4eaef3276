// The Machine page's two Colony panels: "Join a Colony" (the join window and this Comb's own
// outgoing request) and "Convert this Comb to a joiner". Admins only; the caller decides.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include "internal/frontend/join_views.h"
#include "internal/frontend/settings.h"
#include "internal/httpserver/httpserver.h"

namespace varnel::frontend {

namespace {

using Dict = ctemplate::TemplateDictionary;

void banner(Dict* d, const std::string& section, const std::string& text) {
  if (!text.empty()) d->SetValueAndShowSection(section + "_TEXT", text, section);
}

void fillWindow(Dict* d, const colonyJoinWindowView& w) {
  if (w.Live) {
    auto* live = d->AddSectionDictionary("WINDOW_LIVE");
    banner(live, "WINDOW_NOTE", w.Error);
    live->SetValue("DEADLINE", deadlineLocal(w.ExpiresAtUnix));
    live->SetValue("REMAINING", remainingText(w));
    live->SetValue("OPENED_BY", w.OpenedBy.empty() ? "an Admin" : w.OpenedBy);
    if (!w.OpenedByKey.empty()) live->SetValueAndShowSection("KEY", w.OpenedByKey, "OPENED_BY_KEY");
  } else if (w.ReadFailed) {
    d->SetValueAndShowSection("WINDOW_ERROR_TEXT", w.Error, "WINDOW_UNREADABLE");
  } else {
    banner(d->AddSectionDictionary("WINDOW_CLOSED"), "WINDOW_NOTE", w.Error);
  }
}

// page: the address the request's status is read again at, the page the panel stands on.
void fillOwnRequest(Dict* d, const std::optional<joinRequestView>& result, const std::string& page, bool full) {
  if (!result) {
    auto* none = d->AddSectionDictionary("NO_RESULT");
    if (full) none->ShowSection("ADVERT_LINK");
    return;
  }
  auto* r = d->AddSectionDictionary("RESULT");
  if (!result->Error.empty()) {
    auto* e = r->AddSectionDictionary("RESULT_ERROR");
    e->SetValue("REQUEST_ID", result->RequestID);
    if (!result->TargetAddress.empty()) e->SetValueAndShowSection("TARGET", result->TargetAddress, "HAS_TARGET");
    e->SetValue("ERROR_TEXT", result->Error);
    return;
  }
  auto* s = r->AddSectionDictionary("RESULT_STATUS");
  s->SetValue("STATUS", result->Status);
  s->SetValue("REQUEST_ID", result->RequestID);
  if (result->Status == "pending") {
    auto* p = s->AddSectionDictionary("PENDING");
    p->SetValue("REQUEST_ID", result->RequestID);
    p->SetValue("TARGET", result->TargetAddress);
    p->SetValue("REFRESH_HREF", page + "?join_request_id=" + httpserver::QueryEscape(result->RequestID) +
                                    "&join_target_address=" + httpserver::QueryEscape(result->TargetAddress));
  } else if (result->Status == "approved") {
    s->ShowSection("APPROVED");
  } else if (result->Status == "rejected") {
    s->ShowSection("REJECTED");
  } else if (result->Status == "cancelled") {
    s->ShowSection("CANCELLED");
  }
}

}  // namespace

void fillMachineJoinPanels(Dict* section, const machinePageView& v, bool full) {
  auto* join = section->AddIncludeDictionary("JOIN_COLONY_PANEL");
  join->SetFilename("machine/join_colony_panel.tpl");
  // The window and the links away belong to the full page; the section page is the request's own
  // view and keeps the reader on it when the status is read again.
  if (full) {
    auto* box = join->AddSectionDictionary("WINDOW_BOX");
    banner(box, "JOIN_WINDOW_NOTICE", v.JoinWindowNotice);
    banner(box, "JOIN_WINDOW_ERROR", v.JoinWindowFormError);
    fillWindow(box, v.JoinColonyWindow);
    join->ShowSection("GUIDED_LINK");
  }
  banner(join, "JOIN_COLONY_ERROR", v.JoinColonyFormError);
  banner(join, "JOIN_CANCEL_ERROR", v.JoinCancelError);
  fillOwnRequest(join, v.JoinColonyResult, full ? "/machine" : "/machine/cluster", full);

  auto* convert = section->AddIncludeDictionary("CONVERT_JOINER_PANEL");
  convert->SetFilename("machine/convert_joiner_panel.tpl");
  convert->SetValue("DATA_DIR", v.TallydConfig.DataDir.empty() ? "(not read)" : v.TallydConfig.DataDir);
  convert->SetValue("RAFT_BIND", v.TallydConfig.RaftBind.empty() ? "(not read)" : v.TallydConfig.RaftBind);
  banner(convert, "CONVERT_ERROR", v.ConvertJoinerFormError);
  if (v.ConvertJoinerResult) {
    auto* res = convert->AddSectionDictionary("CONVERT_RESULT");
    res->SetValue("BACKUP_DIR", v.ConvertJoinerResult->BackupDataDir);
    res->SetValue("REQUEST_ID", v.ConvertJoinerResult->JoinRequestID);
    res->SetValue("REQUEST_CODE", v.ConvertJoinerResult->JoinRequestCode);
  } else {
    convert->ShowSection("CONVERT_FORM");
  }
}

}  // namespace varnel::frontend
