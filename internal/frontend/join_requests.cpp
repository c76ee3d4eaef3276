// The Colony's pending join requests as the overview, the attention list and the join ledger read
// them, the actions on one request, and this Comb's own outgoing request on its Machine page.
// Every keeperd call runs under the request's context; no action answers with an HTTP error.
#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// keeperd's refusal when a request is acted on before its first stage is verified.
constexpr char kStage1Refusal[] = "have to be verified on this Colony's page";

// Shown by handleRequestJoinColony as the form error on the Machine page, whatever was submitted.
constexpr char kJoinStartsElsewhere[] =
    "a join is started on the joining Comb, not here: run /usr/local/sbin/varnelctl join-introduce --target "
    "HOST:PORT on that Comb, as root, and verify and approve its request on the target Colony";

// Stands in for keeperd's answer when deps_.client is null, so a handler has one result to inspect
// and reports a missing client the same way as a failed call.
core::Error noClient() { return core::Error::New("keeperd client is not configured"); }

// The in-band error of an answer, or "" when the call failed or there is none.
template <class Answer>
std::string inBand(const core::Result<Answer>& a) {
  // The answer is read only when the call succeeded; a failed call yields "" here and its text
  // comes from transport() instead.
  return a.ok() ? a->error() : "";
}
// Counterpart of inBand: at most one of the two carries text for a given result, and both are
// empty only when the call went through and keeperd raised no objection.
template <class Answer>
core::Error transport(const core::Result<Answer>& a) {
  return a.ok() ? core::Error() : a.error();
}

}  // namespace

// Takes a context rather than a request, so it can serve callers that only read the list. A
// missing client, a failed call and an in-band error all give an empty list, so a caller cannot
// tell "none pending" from "could not ask". Records keep keeperd's order.
std::vector<joinRequestView> Server::currentJoinRequests(const core::Context& ctx) {
  std::vector<joinRequestView> out;
  if (!deps_.client) return out;
  auto answer = deps_.client->ListJoinRequests(ctx, api::ListJoinRequestsRequest());
  if (!answer.ok() || !answer->error().empty()) return out;
  for (const auto& record : answer->requests()) out.push_back(fromRPCJoinRequest(&record));
  return out;
}

// Common ending of the verify, reissue, reject, purge and approve handlers. The outcome travels to
// the overview in the query string, so nothing is kept on the server between the action and the
// page that shows it.
void Server::redirectAfterJoinRequestAction(httpserver::ResponseWriter& w, httpserver::Request& r,
                                            const std::string& answerError, const core::Error& transportError) {
  // A transport error takes precedence; the in-band text is used only without one.
  const std::string text = transportError ? transportError.message() : answerError;
  if (text.empty()) return httpserver::Redirect(w, "/", 302);
  // Keys in ascending order.
  std::string target = "/?join_request_error=" + httpserver::QueryEscape(text);
  const std::string id = r.PathValue("id");
  // Recognised by wording, since the answer carries no code for this case: if keeperd's sentence
  // changes, kStage1Refusal must change with it or the parameter silently disappears. For id "r7",
  // a matching refusal gives "/?join_request_error=<text>&join_request_stage1_request_id=r7"; any
  // other error stops after the text.
  if (text.find(kStage1Refusal) != std::string::npos && !id.empty())
    target += "&join_request_stage1_request_id=" + httpserver::QueryEscape(id);
  httpserver::Redirect(w, target, 302);
}

// Separate from the error redirect because the approval was accepted but still needs a second
// authorization; the message goes under its own key so that it is not presented as a failure.
void Server::redirectAfterJoinRequestAwaitingSecond(httpserver::ResponseWriter& w, httpserver::Request&,
                                                    const std::string& message) {
  httpserver::Redirect(w, "/?join_request_awaiting_second=" + httpserver::QueryEscape(message), 302);
}

void Server::handleVerifyJoinRequest(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // The form must be parsed before its values are read. The parse error goes in as the answer
  // text, which ends in the same redirect as a transport error would.
  if (auto err = r.ParseForm(); err) return redirectAfterJoinRequestAction(w, r, err.message(), core::Error());
  api::VerifyJoinIntroductionRequest req;
  req.set_request_id(r.PathValue("id"));
  // Whitespace around a pasted code is dropped before keeperd compares it.
  req.set_introduction_code(std::string(core::TrimSpace(r.FormValue("introduction_code"))));
  // The single form field may hold several fingerprints; each parsed one becomes its own entry in
  // the repeated field.
  for (auto& fp : fingerprintListFromForm(r.FormValue("fingerprints"))) req.add_fingerprints(std::move(fp));
  auto a = deps_.client ? deps_.client->VerifyJoinIntroduction(r.Context(), req)
                        : core::Result<api::VerifyJoinIntroductionResponse>(noClient());
  redirectAfterJoinRequestAction(w, r, inBand(a), transport(a));
}

// Needs only the id from the path, so no form is parsed; reject and purge work the same way.
void Server::handleReissueJoinSecondPin(httpserver::ResponseWriter& w, httpserver::Request& r) {
  api::ReissueJoinSecondPinRequest req;
  req.set_request_id(r.PathValue("id"));
  auto a = deps_.client ? deps_.client->ReissueJoinSecondPin(r.Context(), req)
                        : core::Result<api::ReissueJoinSecondPinResponse>(noClient());
  redirectAfterJoinRequestAction(w, r, inBand(a), transport(a));
}

void Server::handleRejectJoinRequest(httpserver::ResponseWriter& w, httpserver::Request& r) {
  api::RejectJoinRequestRequest req;
  req.set_request_id(r.PathValue("id"));
  auto a = deps_.client ? deps_.client->RejectJoinRequest(r.Context(), req)
                        : core::Result<api::RejectJoinRequestResponse>(noClient());
  redirectAfterJoinRequestAction(w, r, inBand(a), transport(a));
}

void Server::handlePurgeJoinRequest(httpserver::ResponseWriter& w, httpserver::Request& r) {
  api::PurgeJoinRequestRequest req;
  req.set_request_id(r.PathValue("id"));
  auto a = deps_.client ? deps_.client->PurgeJoinRequest(r.Context(), req)
                        : core::Result<api::PurgeJoinRequestResponse>(noClient());
  redirectAfterJoinRequestAction(w, r, inBand(a), transport(a));
}

void Server::handleApproveJoinRequest(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto err = r.ParseForm(); err) return redirectAfterJoinRequestAction(w, r, "", err);
  // No approver identity: keeperd records the Comb it runs on and the key this front end calls with.
  api::ApproveJoinRequestRequest req;
  req.set_request_id(r.PathValue("id"));
  req.set_second_pin(std::string(core::TrimSpace(r.FormValue("second_pin"))));
  // Passed on exactly as typed, unlike the PIN above, so stray spaces reach keeperd as part of the
  // phrase.
  req.set_confirm_phrase(r.FormValue("confirm_phrase"));
  auto a = deps_.client ? deps_.client->ApproveJoinRequest(r.Context(), req)
                        : core::Result<api::ApproveJoinRequestResponse>(noClient());
  // Checked before the ordinary ending, which would otherwise treat an answer with no error text
  // as finished and redirect to a plain "/".
  if (a.ok() && a->awaiting_second_authorization())
    return redirectAfterJoinRequestAwaitingSecond(w, r, a->second_authorization_required());
  redirectAfterJoinRequestAction(w, r, inBand(a), transport(a));
}

// Reports a verdict instead of success or failure, so it builds its own redirect with the id,
// letting the overview tie the result to one request.
void Server::handlePreflightJoinRequest(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  api::PreflightApproveJoinRequestRequest req;
  req.set_request_id(id);
  auto a = deps_.client ? deps_.client->PreflightApproveJoinRequest(r.Context(), req)
                        : core::Result<api::PreflightApproveJoinRequestResponse>(noClient());
  // "unknown" survives when the call fails or keeperd reports an error; detail then holds the
  // reason.
  std::string verdict = "unknown", detail;
  if (!a.ok()) {
    detail = a.error().message();
  } else if (!a->error().empty()) {
    detail = a->error();
  } else {
    verdict = a->verdict();
    // Only the first finding is carried: with three findings the other two are left out of the
    // redirect, and with none the detail stays empty.
    if (a->findings_size() > 0) detail = a->findings(0).detail();
  }
  httpserver::Redirect(w,
                       "/?preflight_request_id=" + httpserver::QueryEscape(id) + "&preflight_verdict=" +
                           httpserver::QueryEscape(verdict) + "&preflight_detail=" + httpserver::QueryEscape(detail),
                       302);
}

void Server::handleCancelJoinRequest(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto err = r.ParseForm(); err) return httpserver::Redirect(w, "/machine", 302);
  api::CancelJoinRequestRequest req;
  // The id and the target address both come from the form, since this request is this Comb's own
  // and is held by another Colony.
  req.set_request_id(r.FormValue("request_id"));
  req.set_target_address(r.FormValue("target_address"));
  auto a = deps_.client ? deps_.client->CancelJoinRequest(r.Context(), req)
                        : core::Result<api::CancelJoinRequestResponse>(noClient());
  // A cancel that did not happen is said so: the request is still open on the target Colony.
  const std::string failure = a.ok() ? a->error() : a.error().message();
  if (!failure.empty()) return httpserver::Redirect(w, "/machine?join_cancel_error=" + httpserver::QueryEscape(failure), 302);
  httpserver::Redirect(w, "/machine", 302);
}

void Server::handleJoinGuidedPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (r.Method() != "GET") return httpserver::WriteText(w, 405, "Method not allowed");
  // 303 makes the browser fetch the Machine page with GET, and the fragment takes it to the join
  // section.
  httpserver::Redirect(w, "/machine#join-colony", 303);
}

// Renders the page directly instead of redirecting, so the error text never passes through the
// URL.
void Server::renderMachinePageWithJoinColonyError(httpserver::ResponseWriter& w, httpserver::Request& r,
                                                  const std::string& text) {
  machinePageView v = machinePageSubset(r);
  v.JoinColonyFormError = text;
  renderMachinePage(w, r, v, "");
}

// Neither reads the form nor calls keeperd; it only answers with the instruction to use the
// command line.
void Server::handleRequestJoinColony(httpserver::ResponseWriter& w, httpserver::Request& r) {
  renderMachinePageWithJoinColonyError(w, r, kJoinStartsElsewhere);
}

// Returns nullopt only when the query names no request. A failed lookup still returns a view, with
// Error set and the id and address filled in, so the page can say which request could not be read.
std::optional<joinRequestView> Server::currentJoinColonyResult(httpserver::Request& r) {
  const std::string id = r.Query().Get("join_request_id");
  if (id.empty()) return std::nullopt;
  api::GetJoinRequestStatusRequest req;
  req.set_request_id(id);
  req.set_target_address(r.Query().Get("join_target_address"));
  auto a = deps_.client ? deps_.client->GetJoinRequestStatus(r.Context(), req)
                        : core::Result<api::GetJoinRequestStatusResponse>(noClient());
  const std::string failure = a.ok() ? a->error() : a.error().message();
  if (!failure.empty()) {
    joinRequestView v;
    v.RequestID = id;
    v.TargetAddress = req.target_address();
    v.Error = failure;
    return v;
  }
  // Only the request record is taken: the answer's second PIN never reaches a page.
  joinRequestView v = fromRPCJoinRequest(a->has_request() ? &a->request() : nullptr);
  // Set after the conversion so that the address asked for replaces whatever the conversion left
  // there.
  v.TargetAddress = req.target_address();
  return v;
}

}  // namespace varnel::frontend
