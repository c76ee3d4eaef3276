// The jail pages: the list with its polled panel and lifecycle actions, creation behind the guided
// page, and the detail page with its plain host-name and firewall forms.
#include <ctemplate/template_dictionary.h>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/server.h"
#include "internal/frontend/workloads.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// Shared by the list row and the detail page, so both templates need these names. A phase error is
// offered twice, once for a title and once as visible text; without one, neither section is shown.
void fillPhase(ctemplate::TemplateDictionary* d, const JailView& j) {
  d->SetValue("PHASE", j.Phase);
  if (!j.PhaseError.empty()) {
    d->SetValueAndShowSection("TITLE", j.PhaseError, "PHASE_TITLE");
    d->AddSectionDictionary("PHASE_ERROR")->SetValue("TEXT", j.PhaseError);
  }
}

void fillJailRow(ctemplate::TemplateDictionary* parent, const JailView& j, bool canOperate,
                 const std::string& localNodeID) {
  auto* d = parent->AddSectionDictionary("JAIL");
  d->SetValue("ID", j.ID);
  d->SetValue("ID_PATH", pathSegment(j.ID));
  // A name appears only if it adds something: a jail whose id, name and host name are all "web"
  // shows just the id.
  if (!j.Name.empty() && j.Name != j.ID) d->SetValueAndShowSection("NAME_TEXT", j.Name, "NAME");
  if (!j.Hostname.empty() && j.Hostname != j.ID && j.Hostname != j.Name)
    d->SetValueAndShowSection("HOSTNAME_TEXT", j.Hostname, "HOSTNAME");
  d->SetValue("NODE", j.NodeID);
  // An unknown local id is never treated as a match. The node is then drawn without the remote
  // marking, but `local` is false, so an operator gets the REMOTE note further down and no action
  // buttons.
  const bool local = !localNodeID.empty() && localNodeID == j.NodeID;
  d->ShowSection(!localNodeID.empty() && !local ? "REMOTE_NODE" : "OWN_NODE");
  if (!j.ReplicaNodeID.empty()) d->SetValueAndShowSection("REPLICA_NODE", j.ReplicaNodeID, "REPLICA");
  // No network id means the jail inherits its networking, and an address is then not shown in the
  // row even if one is recorded.
  if (j.NetworkID.empty()) {
    d->ShowSection("INHERIT");
  } else {
    auto* net = d->AddSectionDictionary("NETWORK");
    net->SetValue("NETWORK_ID", j.NetworkID);
    if (j.IPAddress.empty()) {
      net->ShowSection("NO_ADDRESS");
    } else {
      net->SetValueAndShowSection("IP_ADDRESS", j.IPAddress, "ADDRESS");
    }
  }
  d->SetValue("DESIRED", j.DesiredState);
  fillPhase(d, j);
  // Viewers without operating rights leave here, so they see neither buttons nor the remote note.
  if (!canOperate) return;
  if (!local) {
    d->ShowSection("REMOTE");
    return;
  }
  // The desired state decides the buttons, not the phase. "running" offers stop and restart,
  // "stopped" offers start, and an empty or other state offers both stop and start. "deleting"
  // offers none of these, but the delete button below still appears.
  if (j.DesiredState != "deleting") {
    auto* actions = d->AddSectionDictionary("ACTIONS");
    if (j.DesiredState != "stopped") actions->ShowSection("STOP");
    if (j.DesiredState != "running") actions->ShowSection("START");
    if (j.DesiredState == "running") actions->ShowSection("RESTART");
  }
  d->ShowSection("DELETE");
}

// Fills the panel for the full page and for the polled fragment alike, so the two cannot drift
// apart. An error is shown beside the rows, not in their place.
void fillJailPanel(ctemplate::TemplateDictionary* d, const std::string& error, const std::vector<JailView>& jails,
                   bool canOperate, const std::string& localNodeID) {
  if (error.empty()) {
    d->ShowSection("NO_ERROR");
  } else {
    d->SetValue("ERROR", error);
  }
  auto* rows = d->AddIncludeDictionary("JAIL_ROWS");
  // An include dictionary expands to nothing until it has a file name, so this must be set for the
  // rows to appear.
  rows->SetFilename("workloads/jail_rows.tpl");
  for (const auto& j : jails) fillJailRow(rows, j, canOperate, localNodeID);
  if (jails.empty()) rows->ShowSection("EMPTY");
}

// Fills the page's one JAIL section and returns it.
ctemplate::TemplateDictionary* fillJailDetail(ctemplate::TemplateDictionary* page, const JailView& j, bool canOperate,
                                              const std::string& hostnameError, const std::string& firewallError) {
  // Each return hands back this same section, because the caller still has to add the replica
  // freshness panel inside it.
  auto* d = page->AddSectionDictionary("JAIL");
  d->SetValue("ID_PATH", pathSegment(j.ID));
  fillPhase(d, j);
  d->SetValue("DESIRED", j.DesiredState.empty() ? "unspecified" : j.DesiredState);
  d->SetValue("NODE", j.NodeID);
  d->SetValue("REPLICA_NODE", j.ReplicaNodeID.empty() ? "none" : j.ReplicaNodeID);
  if (j.NetworkID.empty()) {
    d->ShowSection("INHERIT");
  } else {
    d->SetValueAndShowSection("NETWORK_ID", j.NetworkID, "NETWORK");
  }
  // Unlike the list row, the address is handled apart from the network, so a jail without a
  // network id can still show one.
  if (j.IPAddress.empty()) {
    d->ShowSection("NO_ADDRESS");
  } else {
    d->SetValueAndShowSection("IP_ADDRESS", j.IPAddress, "ADDRESS");
  }
  // Set on the jail's section, so that the form and the read-only text nested in it both find the
  // value: ctemplate looks a variable up in the enclosing dictionaries.
  d->SetValue("HOSTNAME", j.Hostname);
  if (!hostnameError.empty()) d->AddSectionDictionary("HOSTNAME_ERROR")->SetValue("TEXT", hostnameError);
  if (canOperate) {
    d->ShowSection("HOSTNAME_FORM");
  } else {
    auto* text = d->AddSectionDictionary("HOSTNAME_TEXT");
    text->ShowSection(j.Hostname.empty() ? "NO_HOSTNAME" : "HAS_HOSTNAME");
  }
  // Firewall rules are shown for VNET jails alone, so the section is complete here for the others.
  if (!j.VNET) {
    d->ShowSection("NO_VNET");
    return d;
  }
  auto* fw = d->AddSectionDictionary("VNET");
  if (!firewallError.empty()) fw->AddSectionDictionary("FIREWALL_ERROR")->SetValue("TEXT", firewallError);
  if (canOperate) {
    auto* form = fw->AddSectionDictionary("RULES_FORM");
    for (const auto& rule : j.FirewallRules) fillFirewallRuleRow(form, rule);
    // One spare "(unused)" row, so a rule can be added without the page's script too.
    fillFirewallRuleRow(form, FirewallRuleView{"", "pass", "", "", 0});
    return d;
  }
  auto* ro = fw->AddSectionDictionary("RULES_READONLY");
  for (const auto& rule : j.FirewallRules) {
    auto* row = ro->AddSectionDictionary("RULE");
    row->SetValue("DIRECTION", rule.Direction);
    row->SetValue("ACTION", rule.Action);
    // An empty protocol or port range means no restriction, and is written out as "any" for
    // readers.
    row->SetValue("PROTOCOL", rule.Protocol.empty() ? "any" : rule.Protocol);
    row->SetValue("PORT", rule.PortRange.empty() ? "any" : rule.PortRange);
    row->SetValue("PRIORITY", std::to_string(rule.Priority));
  }
  ro->ShowSection(j.FirewallRules.empty() ? "NO_RULES" : "HAS_RULES");
  return d;
}

}  // namespace

// One editable rule row; a value the choices do not offer stays selected as itself, so saving the
// form never changes a rule the operator did not touch.
void fillFirewallRuleRow(ctemplate::TemplateDictionary* parent, const FirewallRuleView& rule) {
  // Called above before it is defined and placed outside the unnamed namespace, so its signature
  // must stay in step with its declaration in the header.
  auto* d = parent->AddSectionDictionary("RULE_ROW");
  // Shows exactly one choice per field, comparing text exactly. "in" shows DIR_IN, while a
  // protocol "sctp" matches no choice and shows PROTO_OTHER with PROTOCOL set to "sctp". Mind the
  // order of the last two arguments: first the section, then the variable.
  auto choose = [&](const std::string& value, std::initializer_list<std::pair<const char*, const char*>> choices,
                    const char* other, const char* otherName) {
    for (const auto& [v, section] : choices) {
      if (value == v) return d->ShowSection(section);
    }
    d->SetValueAndShowSection(otherName, value, other);
  };
  // An empty direction marks a row as unused, which is how the spare row is drawn; an empty
  // protocol means any.
  choose(rule.Direction, {{"", "DIR_UNUSED"}, {"in", "DIR_IN"}, {"out", "DIR_OUT"}}, "DIR_OTHER", "DIRECTION");
  choose(rule.Action, {{"pass", "ACT_PASS"}, {"block", "ACT_BLOCK"}}, "ACT_OTHER", "ACTION");
  choose(rule.Protocol, {{"", "PROTO_ANY"}, {"tcp", "PROTO_TCP"}, {"udp", "PROTO_UDP"}, {"icmp", "PROTO_ICMP"}},
         "PROTO_OTHER", "PROTOCOL");
  d->SetValue("PORT", rule.PortRange);
  d->SetValue("PRIORITY", std::to_string(rule.Priority));
}

// The common answer of the poll and of the lifecycle actions. It reads the jail list anew, so
// after an action the panel shows the state that followed it, with any action error and list error
// joined.
void Server::renderJailPanelResult(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error) {
  auto [jails, listErr] = currentJails(r.Context());
  std::string localNodeID = currentLocalNodeID(r.Context());
  pageData shell;
  withAuthFieldsForFragment(r, shell);
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, "workloads/jail_panel.tpl", [&](ctemplate::TemplateDictionary* d) {
    fillJailPanel(d, withRefreshError(error, listErr), jails, shell.CanOperate, localNodeID);
  });
}

void Server::handleJailsPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto [jails, listErr] = currentJails(r.Context());
  std::string localNodeID = currentLocalNodeID(r.Context());
  pageData data;
  data.ActivePage = "jails";
  withAuthFields(r, data);
  std::vector<trustedHTML> extras;
  if (data.CanOperate) extras.push_back({"<a class=\"btn btn-primary\" href=\"/jails/new\">Create Jail</a>"});
  data.Header = pageHeader("Jails", "FreeBSD workloads, placement, and replication state.", extras);
  // The lambda refers to locals of this handler, which is sound because render runs before the
  // handler returns. The flag is copied since `data` itself carries the lambda.
  data.Fill = [&, canOperate = data.CanOperate](ctemplate::TemplateDictionary* d) {
    auto* panel = d->AddIncludeDictionary("JAIL_PANEL");
    panel->SetFilename("workloads/jail_panel.tpl");
    fillJailPanel(panel, listErr, jails, canOperate, localNodeID);
  };
  render(w, "workloads/jails_page.tpl", data);
}

void Server::handleJailPanel(httpserver::ResponseWriter& w, httpserver::Request& r) { renderJailPanelResult(w, r, ""); }

// Each check answers with the whole panel plus a message, so a refused action leaves the list on
// screen. The state is read from its optional only after an unknown action has been turned away.
void Server::handleSetJailDesiredState(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto err = r.ParseForm()) return renderJailPanelResult(w, r, "invalid form: " + err.message());
  auto state = jailStateForAction(r.FormValue("action"));
  if (!state) return renderJailPanelResult(w, r, "invalid lifecycle action");
  if (!deps_.client) return renderJailPanelResult(w, r, "keeperd client is not configured");
  api::SetJailDesiredStateRequest req;
  req.set_id(r.PathValue("id"));
  req.set_desired_state(static_cast<api::JailState>(*state));
  // The call is made while the argument is evaluated, before the list is read inside
  // renderJailPanelResult. actionError gives empty text on success, and the panel then shows no
  // action error.
  renderJailPanelResult(w, r, actionError(deps_.client->SetJailDesiredState(r.Context(), req)));
}

void Server::handleDeleteJail(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!deps_.client) return renderJailPanelResult(w, r, "keeperd client is not configured");
  api::DeleteJailRequest req;
  // The id in the path is all a deletion needs, so no form is parsed.
  req.set_id(r.PathValue("id"));
  renderJailPanelResult(w, r, actionError(deps_.client->DeleteJail(r.Context(), req)));
}

void Server::handleCreateJail(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (auto err = r.ParseForm()) return renderCreateError(w, "invalid form: " + err.message());
  // Runs before the request is built, so a refused form never reaches keeperd.
  if (auto err = guidedCreateJailRefusal(r)) return renderCreateError(w, err.message());
  if (!deps_.client) return renderCreateError(w, "keeperd client is not configured");
  api::CreateJailRequest req;
  *req.mutable_jail() = jailFromCreateForm(r.Form());
  std::string failure = actionError(deps_.client->CreateJail(r.Context(), req));
  if (!failure.empty()) return renderCreateError(w, failure);
  w.Header().Set("Cache-Control", kNoStoreFragment);
  // htmx follows this header by loading the list as a full page. The status stays 200 because htmx
  // does not read its headers from a redirect response, which the browser would follow by itself.
  w.Header().Set("HX-Redirect", "/jails");
  w.WriteHeader(200);
}

// Draws the detail page for a plain visit and after either form, with the form's error placed next
// to its own field. Only a jail that was not found changes the status, to 404; other load errors
// are shown with status 200.
void Server::renderJailPageWithErrors(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& id,
                                      const std::string& hostnameError, const std::string& firewallError) {
  pageData data;
  data.ActivePage = "jails";
  std::string loadError;
  int status = 200;
  std::optional<JailView> jail;
  if (!deps_.client) {
    loadError = "keeperd client is not configured";
  } else {
    api::GetJailRequest req;
    req.set_id(id);
    auto answer = deps_.client->GetJail(r.Context(), req);
    // The order matters: the answer may be read only once the call itself succeeded, and an
    // in-band error is reported before the found flag, so a failed lookup is not shown as a
    // missing jail.
    if (!answer.ok()) {
      loadError = answer.error().message();
    } else if (!answer->error().empty()) {
      loadError = answer->error();
    } else if (!answer->found()) {
      loadError = "jail not found";
      status = 404;
    } else {
      jail = fromRPCJail(&answer->jail());
    }
  }
  withAuthFields(r, data);
  if (!jail) {
    data.Header = pageHeader("Jail", "The requested jail could not be loaded.");
    data.Fill = [&](ctemplate::TemplateDictionary* d) { d->SetValueAndShowSection("ERROR", loadError, "LOAD_ERROR"); };
    return render(w, "workloads/jail_page.tpl", data, status);
  }
  data.Header = pageHeader(jail->ID, jail->Name, {{"<a class=\"btn btn-secondary\" href=\"/jails\">Back to Jails</a>"}});
  // Fetched only after the jail is loaded, since it needs the owner and replica ids from the
  // record.
  const replicaFreshnessView freshness =
      replicaFreshness(r.Context(), "jail", jail->ID, jail->NodeID, jail->ReplicaNodeID);
  data.Fill = [&, canOperate = data.CanOperate](ctemplate::TemplateDictionary* d) {
    auto* section = fillJailDetail(d, *jail, canOperate, hostnameError, firewallError);
    fillReplicaFreshnessPanel(section, "REPLICA_FRESHNESS", freshness);
  };
  render(w, "workloads/jail_page.tpl", data, status);
}

void Server::handleJailPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  renderJailPageWithErrors(w, r, r.PathValue("id"), "", "");
}

void Server::handleSetJailHostname(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (auto err = r.ParseForm()) return renderJailPageWithErrors(w, r, id, "invalid form: " + err.message(), "");
  // Stands as the result when there is no client; otherwise the call's outcome replaces it, and
  // empty text means success.
  std::string failure = "keeperd client is not configured";
  if (deps_.client) {
    api::SetJailHostnameRequest req;
    req.set_id(id);
    // Outer blanks are dropped, so " web " is sent as "web", and a field of blanks is sent as an
    // empty host name.
    req.set_hostname(std::string(core::TrimSpace(r.FormValue("hostname"))));
    failure = actionError(deps_.client->SetJailHostname(r.Context(), req));
  }
  // The page reads the jail again, so the field shows the stored host name, not the text just
  // typed, when the change failed.
  renderJailPageWithErrors(w, r, id, failure, "");
}

void Server::handleSetJailFirewallRules(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (auto err = r.ParseForm()) return renderJailPageWithErrors(w, r, id, "", "invalid form: " + err.message());
  if (!deps_.client) return renderJailPageWithErrors(w, r, id, "", "keeperd client is not configured");
  api::GetJailRequest get;
  get.set_id(id);
  auto current = deps_.client->GetJail(r.Context(), get);
  std::string failure;
  // Any failure of the read ends in a message without a write, because the update needs the full
  // record to send back.
  if (!current.ok()) {
    failure = current.error().message();
  } else if (!current->error().empty()) {
    failure = current->error();
  } else if (!current->found()) {
    failure = "jail not found";
  } else {
    // The whole record goes back as read, only its rules replaced; a change made between the read
    // and this write is overwritten (the later write wins).
    api::UpdateJailRequest update;
    *update.mutable_jail() = current->jail();
    // Clearing first makes the posted rows the complete new set. Without it, two stored rules and
    // two posted ones would become four. A form that yields no rows removes all rules.
    update.mutable_jail()->clear_firewall_rules();
    for (auto& rule : parseFirewallRuleRows(r)) *update.mutable_jail()->add_firewall_rules() = std::move(rule);
    failure = actionError(deps_.client->UpdateJail(r.Context(), update));
  }
  renderJailPageWithErrors(w, r, id, "", failure);
}

}  // namespace varnel::frontend
