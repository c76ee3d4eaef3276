// The VM list: its page, the polled rows fragment, create (behind the guided page) and delete
// (from the list and from the VM page).
#include <ctemplate/template_dictionary.h>

#include "api/rpc/manager.pb.h"
#include "internal/frontend/server.h"
#include "internal/frontend/templates.h"
#include "internal/frontend/workloads.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// The VM page's delete button targets its error line; the list's buttons target the rows.
constexpr char kDetailErrorTarget[] = "vm-detail-error";

// One VM's row. A VM is this Comb's only when this Comb's id is known and is the VM's owner; only
// then are its actions offered.
void fillVMRow(ctemplate::TemplateDictionary* parent, const VMView& vm, bool canOperate, const std::string& localNodeID) {
  auto* d = parent->AddSectionDictionary("VM");
  d->SetValue("ID", vm.ID);
  d->SetValue("ID_PATH", pathSegment(vm.ID));
  // A name equal to the id would only repeat the line above it, so it is left out.
  if (!vm.Name.empty() && vm.Name != vm.ID) d->SetValueAndShowSection("NAME_TEXT", vm.Name, "NAME");
  d->SetValue("VCPUS", std::to_string(vm.VCPUs));
  d->SetValue("MEMORY_MB", std::to_string(vm.MemoryMB));
  d->SetValue("NODE", vm.NodeID);
  const bool local = !localNodeID.empty() && localNodeID == vm.NodeID;
  // The remote mark needs proof. With an unknown local id the row shows OWN_NODE, yet local is
  // false, so its actions are withheld further down.
  d->ShowSection(!localNodeID.empty() && !local ? "REMOTE_NODE" : "OWN_NODE");
  if (!vm.ReplicaNodeID.empty()) d->SetValueAndShowSection("REPLICA_NODE", vm.ReplicaNodeID, "REPLICA");
  d->SetValue("PHASE", vm.Phase);
  // The title is tied to the "error" phase, while the text block below appears for any phase that
  // carries an error text.
  if (vm.Phase == "error" && !vm.PhaseError.empty()) d->SetValueAndShowSection("TITLE", vm.PhaseError, "PHASE_TITLE");
  if (!vm.PhaseError.empty()) d->AddSectionDictionary("PHASE_ERROR")->SetValue("TEXT", vm.PhaseError);
  if (!vm.IPAddress.empty()) {
    d->AddSectionDictionary("IP")->SetValue("ADDRESS", vm.IPAddress);
  } else {
    d->ShowSection("NO_IP");
  }
  if (!vm.MACAddress.empty()) {
    auto* mac = d->AddSectionDictionary("MAC");
    mac->SetValue("ADDRESS", vm.MACAddress);
    auto* copy = mac->AddIncludeDictionary("COPY_MAC");
    copy->SetFilename("layout/copy_button.tpl");
    tpl::FillCopyButton(copy, copyButton(vm.MACAddress, "Copy MAC address for " + vm.ID));
  }
  // A viewer without operator rights gets neither the actions nor the REMOTE note that explains
  // their absence.
  if (!canOperate) return;
  if (!local) {
    d->ShowSection("REMOTE");
    return;
  }
  // No Migrate: the list offers only what a route of this front end serves.
  auto* actions = d->AddSectionDictionary("ACTIONS");
  // Exactly one of the two buttons is offered, and any desired state other than "running", an
  // empty one included, gives START.
  actions->ShowSection(vm.DesiredState == "running" ? "STOP" : "START");
}

void fillVMRows(ctemplate::TemplateDictionary* d, const std::string& error, const std::vector<VMView>& vms,
                bool canOperate, const std::string& localNodeID) {
  for (const auto& vm : vms) fillVMRow(d, vm, canOperate, localNodeID);
  // An empty list after a failed read does not mean that there are no VMs, so the EMPTY note is
  // held back when there is an error.
  if (vms.empty() && error.empty()) d->ShowSection("EMPTY");
}

// A column heading's link and mark: the link turns the order around when the column is the
// current sort in ascending order; the mark shows the current sort's direction.
void fillSortColumn(ctemplate::TemplateDictionary* d, const std::string& prefix, const std::string& key,
                    const std::string& sortBy, const std::string& sortDir) {
  const bool current = sortBy == key;
  // With the list sorted by id ascending, ID_DIR is "desc" and ID_ASC is shown, while NODE_DIR is
  // "asc" and has no mark. Sorted by id descending, ID_DIR turns back to "asc".
  d->SetValue(prefix + "_DIR", current && sortDir == "asc" ? "desc" : "asc");
  if (current) d->ShowSection(prefix + (sortDir == "desc" ? "_DESC" : "_ASC"));
}

}  // namespace

// Deleting from the VM page uses this fragment as well as creating does, so its template must suit
// both places.
void Server::renderCreateError(httpserver::ResponseWriter& w, const std::string& message) {
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, "workloads/create_error.tpl",
                [&](ctemplate::TemplateDictionary* d) { d->SetValue("MESSAGE", message); });
}

std::vector<api::FirewallRule> Server::parseFirewallRuleRows(httpserver::Request& r) {
  (void)r.ParseForm();
  // Both callers have already refused a form that does not parse, which is why the result of the
  // parse above is dropped.
  const auto& body = r.PostForm();
  // The helper below returns a reference, so an absent field needs an empty list that outlives the
  // call.
  static const std::vector<std::string> none;
  auto list = [&](std::string_view key) -> const std::vector<std::string>& {
    const auto* values = body.All(key);
    return values ? *values : none;
  };
  // The five lists are parallel: entry i of each belongs to row i. That works only while every row
  // posts all five fields, the unused rows too. A field missing from one row would shift the later
  // values onto the wrong rules.
  const auto &directions = list("fw_direction"), &actions = list("fw_action"), &protocols = list("fw_protocol"),
             &ports = list("fw_port"), &priorities = list("fw_priority");
  auto at = [](const std::vector<std::string>& values, size_t i) { return i < values.size() ? values[i] : std::string(); };
  std::vector<api::FirewallRule> rules;
  // The directions set the number of rows. With directions "in", empty, "out" and ports "22",
  // empty, "443", row 1 is skipped by its index and "443" still goes with "out". A shorter list
  // reads as empty text for the missing rows.
  for (size_t i = 0; i < directions.size(); ++i) {
    if (directions[i].empty()) continue;  // the "(unused)" choice
    api::FirewallRule rule;
    rule.set_direction(directions[i]);
    rule.set_action(at(actions, i));
    rule.set_protocol(at(protocols, i));
    rule.set_port_range(at(ports, i));
    rule.set_priority(rulePriority(at(priorities, i)));
    rules.push_back(std::move(rule));
  }
  return rules;
}

void Server::renderVMRows(httpserver::ResponseWriter& w, const std::string& error, const std::vector<VMView>& vms,
                          bool canOperate, const std::string& localNodeID) {
  // The headers have to be set before the fragment is written. The error travels as an htmx event
  // beside the rows, so the table is still refreshed when an action fails.
  if (!error.empty()) w.Header().Set("HX-Trigger", vmErrorTrigger(error));
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, "workloads/vm_rows.tpl",
                [&](ctemplate::TemplateDictionary* d) { fillVMRows(d, error, vms, canOperate, localNodeID); });
}

// Also called with an empty error after a successful delete; then only a failure to read the list
// again can be reported.
void Server::renderRowsWithError(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& error) {
  auto [sortBy, sortDir] = parseSort(r.Query().Get("sort"), r.Query().Get("dir"));
  auto [vms, listErr] = currentVMs(r.Context(), sortBy, sortDir);
  pageData shell;
  withAuthFieldsForFragment(r, shell);
  renderVMRows(w, withRefreshError(error, listErr), vms, shell.CanOperate, currentLocalNodeID(r.Context()));
}

void Server::handleVMsPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto [sortBy, sortDir] = parseSort(r.Query().Get("sort"), r.Query().Get("dir"));
  auto [vms, listErr] = currentVMs(r.Context(), sortBy, sortDir);
  std::string localNodeID = currentLocalNodeID(r.Context());
  pageData data;
  data.ActivePage = "vms";
  withAuthFields(r, data);
  std::vector<trustedHTML> extras;
  // This reads CanOperate, so it must stay below the withAuthFields call that fills it.
  if (data.CanOperate) extras.push_back({"<a class=\"btn btn-primary\" href=\"/vms/new\">Create VM</a>"});
  data.Header = pageHeader("Virtual Machines", "Cluster workloads and their current reconciliation state.", extras);
  data.Fill = [&, canOperate = data.CanOperate](ctemplate::TemplateDictionary* d) {
    if (listErr.empty()) {
      d->ShowSection("NO_ERROR");
    } else {
      d->SetValue("ERROR", listErr);
    }
    d->SetValue("SORT", sortBy);
    d->SetValue("DIR", sortDir);
    fillSortColumn(d, "ID", "id", sortBy, sortDir);
    fillSortColumn(d, "NODE", "node", sortBy, sortDir);
    fillSortColumn(d, "STATE", "state", sortBy, sortDir);
    // The first page load uses the same template and filler as the polled fragment, so a refresh
    // does not change how a row looks.
    auto* rows = d->AddIncludeDictionary("VM_ROWS");
    rows->SetFilename("workloads/vm_rows.tpl");
    fillVMRows(rows, listErr, vms, canOperate, localNodeID);
  };
  render(w, "workloads/vms_page.tpl", data);
}

// A failed read is not turned into an error page: it reaches the browser through the trigger
// header, with whatever rows there are.
void Server::handleListVMs(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto [sortBy, sortDir] = parseSort(r.Query().Get("sort"), r.Query().Get("dir"));
  auto [vms, listErr] = currentVMs(r.Context(), sortBy, sortDir);
  pageData shell;
  withAuthFieldsForFragment(r, shell);
  renderVMRows(w, listErr, vms, shell.CanOperate, currentLocalNodeID(r.Context()));
}

void Server::handleCreateVM(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Each refusal in this handler answers with the error fragment, and nothing is sent to keeperd
  // until the form has passed all its checks.
  if (auto err = r.ParseForm()) return renderCreateError(w, "invalid form: " + err.message());
  if (auto err = guidedCreateVMRefusal(r)) return renderCreateError(w, err.message());
  auto vm = vmFromCreateForm(r.Form());
  if (!vm.ok()) return renderCreateError(w, vm.error().message());
  // Firewall rules are repeated fields and are read by the same parser as the VM page's rule form,
  // then added to the VM built from the single fields.
  for (auto& rule : parseFirewallRuleRows(r)) *vm->add_firewall_rules() = std::move(rule);
  if (!deps_.client) return renderCreateError(w, "keeperd client is not configured");
  api::CreateVMRequest req;
  *req.mutable_vm() = std::move(*vm);
  auto answer = deps_.client->CreateVM(r.Context(), req);
  if (!answer.ok()) return renderCreateError(w, answer.error().message());
  // The call can succeed and still carry a refusal from keeperd in its answer, so both levels are
  // checked before success is reported.
  if (!answer->error().empty()) return renderCreateError(w, answer->error());
  // htmx acts on this header in a 200 answer and moves the whole page. A 3xx status would be
  // followed by the browser inside the request, and the list page would end up in the form's
  // target.
  w.Header().Set("HX-Redirect", "/vms");
  w.WriteHeader(200);
}

void Server::handleDeleteVM(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // HX-Target carries the bare element id, without a leading hash, so it is compared with the
  // plain constant.
  const bool fromDetail = r.Header().Get("HX-Target") == kDetailErrorTarget;
  std::string failure;
  if (!deps_.client) {
    failure = "keeperd client is not configured";
  } else {
    api::DeleteVMRequest req;
    req.set_id(r.PathValue("id"));
    auto answer = deps_.client->DeleteVM(r.Context(), req);
    failure = answer.ok() ? answer->error() : answer.error().message();
  }
  if (!failure.empty()) {
    // The detail page has room for one error line only, so it gets the small fragment; the list
    // gets its rows again with the error attached.
    if (fromDetail) return renderCreateError(w, failure);
    return renderRowsWithError(w, r, failure);
  }
  if (fromDetail) {
    // After a delete from the VM's own page there may be nothing left to show there, so the
    // browser is sent to the list.
    w.Header().Set("HX-Redirect", "/vms");
    w.WriteHeader(200);
    return;
  }
  // The list stays where it is and gets fresh rows, in the order given by the query of this
  // request.
  renderRowsWithError(w, r, "");
}

}  // namespace varnel::frontend
