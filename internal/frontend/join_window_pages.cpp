// The Colony's join window on the Machine page (read, open, close) and the page that reads another
// member's advert. The window's state is keeperd's; nothing here is kept between requests.
#include <cstring>  // ctemplate's headers use strlen without including it

#include <ctemplate/template_dictionary.h>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

core::Error noClient() { return core::Error::New("keeperd client is not configured"); }

}  // namespace

// Sends no target address, whereas currentColonyAdvert makes the same call with one. A null client
// becomes an error handed to colonyJoinWindowFrom, so the caller gets a view either way.
colonyJoinWindowView Server::currentColonyJoinWindow(httpserver::Request& r, joinClock::time_point now) {
  if (!deps_.client) return colonyJoinWindowFrom(noClient(), now);
  return colonyJoinWindowFrom(deps_.client->GetColonyJoinWindow(r.Context(), api::GetColonyJoinWindowRequest()), now);
}

// The notice travels in the URL, so QueryEscape has to encode its spaces and punctuation. After
// the redirect a browser reload repeats the page read, not the open or close request.
void Server::redirectWithJoinWindowNotice(httpserver::ResponseWriter& w, httpserver::Request&, const std::string& text) {
  httpserver::Redirect(w, "/machine?join_window_notice=" + httpserver::QueryEscape(text), 302);
}

// Each std::tie unpacks a pair into a view field and its error field, so one failed read does not
// stop the reads after it. The join window fields are left for the caller to fill.
machinePageView Server::machinePageSubset(httpserver::Request& r) {
  machinePageView v;
  std::tie(v.NodeConfig, v.NodeConfigFormError) = currentNodeConfig(r);
  std::tie(v.MachineVMs, v.MachineFirewallError) = currentMachineVMs(r, currentLocalNodeID(r.Context()));
  v.CloudflareConfigured = currentCloudflareStatus(r).first;
  std::tie(v.NodeServices, v.ServiceFormError) = currentNodeServices(r);
  std::tie(v.OriginCertificates, v.OriginCAError) = currentOriginCertificates(r);
  return v;
}

// Reads the window again after the failed attempt, so the page shows the state keeperd reports now
// beside the error text, in this response and without a redirect.
void Server::renderMachinePageWithJoinWindowError(httpserver::ResponseWriter& w, httpserver::Request& r,
                                                  const std::string& text) {
  machinePageView v = machinePageSubset(r);
  v.JoinWindowFormError = text;
  v.JoinColonyWindow = currentColonyJoinWindow(r, joinClock::now());
  renderMachinePage(w, r, v, "");
}

// Checks run in the order form, duration, call, answer, and the first failure renders the page and
// ends the request. keeperd is asked to open a window only once the duration is valid.
void Server::handleOpenColonyJoinWindow(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto err = r.ParseForm(); err) return renderMachinePageWithJoinWindowError(w, r, err.message());
  auto duration = joinWindowDurationFromForm(r.FormValue("duration_seconds"));
  if (!duration.ok()) return renderMachinePageWithJoinWindowError(w, r, duration.error().message());
  api::OpenColonyJoinWindowRequest req;
  req.set_duration_seconds(*duration);
  auto answer = deps_.client ? deps_.client->OpenColonyJoinWindow(r.Context(), req)
                             : core::Result<api::OpenColonyJoinWindowResponse>(noClient());
  if (!answer.ok()) return renderMachinePageWithJoinWindowError(w, r, answer.error().message());
  // A call that went through can still carry a refusal in its error field, so both checks must
  // pass before success is announced. ok() comes first because answer-> needs a value.
  if (!answer->error().empty()) return renderMachinePageWithJoinWindowError(w, r, answer->error());
  // The notice is worded from the duration in keeperd's answer, not the one requested, so if they
  // differ the user reads the applied one.
  redirectWithJoinWindowNotice(w, r, joinWindowOpenedNotice(answer->applied_duration_seconds()));
}

void Server::handleCloseColonyJoinWindow(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto answer = deps_.client ? deps_.client->CloseColonyJoinWindow(r.Context(), api::CloseColonyJoinWindowRequest())
                             : core::Result<api::CloseColonyJoinWindowResponse>(noClient());
  if (!answer.ok()) return renderMachinePageWithJoinWindowError(w, r, answer.error().message());
  if (!answer->error().empty()) return renderMachinePageWithJoinWindowError(w, r, answer->error());
  redirectWithJoinWindowNotice(w, r, "Join window closed. This Colony is not accepting new members.");
}

colonyAdvertView Server::currentColonyAdvert(httpserver::Request& r, joinClock::time_point now) {
  const std::string target = withFixedPort(r.Query().Get("colony_target_address"), "17700");
  // Returns before the client is looked at, so a page without an address needs no keeperd. Going
  // on would send an empty address, while currentColonyJoinWindow is the reader for a request
  // without a target. Both Now fields are set by hand because this path bypasses colonyAdvertFrom.
  if (target.empty()) {
    colonyAdvertView v;
    v.Now = now;
    v.Window.Now = now;
    return v;
  }
  api::GetColonyJoinWindowRequest req;
  req.set_target_address(target);
  if (!deps_.client) return colonyAdvertFrom(target, noClient(), now);
  return colonyAdvertFrom(target, deps_.client->GetColonyJoinWindow(r.Context(), req), now);
}

namespace {

void fillWindowDeadline(ctemplate::TemplateDictionary* d, const colonyJoinWindowView& w) {
  d->SetValue("DEADLINE", deadlineLocal(w.ExpiresAtUnix));
  d->SetValue("REMAINING", remainingText(w));
}

}  // namespace

void Server::handleColonyAdvertPanel(httpserver::ResponseWriter& w, httpserver::Request& r) {
  colonyAdvertView advert = currentColonyAdvert(r, joinClock::now());
  pageData data;
  data.ActivePage = "machine";
  data.Header = pageHeader("Colony join advertisement", "What a Colony member publishes about itself before a Comb asks to join it",
                           {trustedHTML{"<a href=\"/machine\">Back to Machine</a>"}});
  withAuthFields(r, data);
  // The closure owns the advert, so Fill holds no reference to this function's locals; the local
  // advert is moved-from after this. Inside, r names a template dictionary and not the request.
  data.Fill = [advert = std::move(advert)](ctemplate::TemplateDictionary* d) {
    const bool asked = !advert.ColonyTargetAddress.empty();
    d->SetValue("TARGET", advert.ColonyTargetAddress);
    d->SetValue("TARGET_HOST", hostOnly(advert.ColonyTargetAddress));
    d->SetValue("FORM_TITLE", asked ? "Check another member" : "Read an advertisement");
    if (!asked) {
      d->ShowSection("NO_TARGET");
      return;
    }
    auto* a = d->AddSectionDictionary("ASKED");
    a->SetValue("TARGET", advert.ColonyTargetAddress);
    // Closed takes precedence over ReadFailed. ctemplate's SetValueAndShowSection does nothing for
    // an empty value, so FAILED appears only when Error has text.
    if (!advert.Closed.empty()) {
      a->SetValueAndShowSection("CLOSED_TEXT", advert.Closed, "CLOSED");
    } else if (advert.ReadFailed) {
      a->SetValueAndShowSection("FAILED_TEXT", advert.Error, "FAILED");
    }
    // Placed after the message sections, so a member that was not reached still gets its CLOSED or
    // FAILED text.
    if (!advert.Reachable) return;
    auto* r = a->AddSectionDictionary("REACHABLE");
    auto orNone = [](const std::string& s) { return s.empty() ? std::string("not published") : s; };
    r->SetValue("COLONY_NODE_ID", orNone(advert.ColonyNodeID));
    r->SetValue("LEADER_NODE_ID", orNone(advert.LeaderNodeID));
    r->SetValue("COLONY_NAME", orNone(advert.ColonyName));
    if (advert.Window.Live) {
      fillWindowDeadline(r->AddSectionDictionary("WINDOW_LIVE"), advert.Window);
    } else {
      r->ShowSection("WINDOW_NOT_OPEN");
    }
    if (advert.KeeperdFingerprints.empty()) r->ShowSection("NO_FINGERPRINTS");
    else r->ShowSection("HAS_FINGERPRINTS");
    // Each added dictionary makes ctemplate repeat the FINGERPRINT section once; with no entries
    // the loop adds nothing and NO_FINGERPRINTS stands alone.
    for (const auto& [node, fingerprint] : advert.KeeperdFingerprints) {
      auto* f = r->AddSectionDictionary("FINGERPRINT");
      f->SetValue("NODE_ID", node);
      f->SetValue("FINGERPRINT", fingerprint);
    }
  };
  render(w, "join/colony_advert_page.tpl", data);
}

}  // namespace varnel::frontend
