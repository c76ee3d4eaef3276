// The VM detail page and its plain form posts: lifecycle, firewall rules, public exposure, the
// vCPU and memory form, and the snapshots of the VM's disk, asked of the Comb that owns the disk.
#include <ctemplate/template_dictionary.h>

#include <charconv>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/server.h"
#include "internal/frontend/templates.h"
#include "internal/frontend/workloads.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// Shared by the snapshot calls and the handlers below, so a front end started without a client
// gives the same words wherever the operator meets it.
constexpr char kNoClient[] = "keeperd client is not configured";

// A decimal number of the given width, the whole text and nothing else (no sign, no blank).
template <class T>
std::optional<T> decimal(std::string_view text) {
  // Signs are refused before parsing so that the answer does not depend on T: from_chars takes a
  // leading minus for a signed type and not for an unsigned one.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed. For a uint32_t, "4294967296" fails with an error code, while "12a"
  // reads as 12 without one and is caught because the parser stopped before the end of the text. A
  // leading blank fails too, since from_chars skips none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The number parser's own words for a port that does not read, as the operator typed it.
std::string portParseError(std::string_view text) {
  // Text made of digits alone can only have failed by being too large, so "4294967296" is reported
  // as out of range, while "80a" and the empty text are invalid syntax. This holds only for text
  // that decimal has already refused.
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  return "parsing " + core::Quote(text) +
         (digits ? ": value out of range" : ": invalid syntax");
}

// The match is exact and case-sensitive, and an empty or other word gives nullopt, which the
// handler reports instead of sending a request.
std::optional<int> vmStateForAction(std::string_view action) {
  if (action == "stop") return api::VM_STATE_STOPPED;
  if (action == "start") return api::VM_STATE_RUNNING;
  if (action == "restart") return api::VM_STATE_RESTARTING;
  return std::nullopt;
}

// A ctemplate section stays hidden until it is added, so an empty text leaves no empty banner box
// on the page. Handlers rely on this: they pass the result of an action on as it is, and an empty
// one shows nothing.
void fillBanner(ctemplate::TemplateDictionary* d, const char* section, const std::string& text) {
  if (!text.empty()) d->AddSectionDictionary(section)->SetValue("TEXT", text);
}

// The page's one VM section, returned for the includes the caller adds.
ctemplate::TemplateDictionary* fillVMDetail(ctemplate::TemplateDictionary* page, const VMView& vm, bool canOperate,
                                            bool cloudflareConfigured, const std::vector<std::string>& snapshots,
                                            const Server::vmPageBanners& b, const std::string& snapshotError) {
  auto* d = page->AddSectionDictionary("VM");
  const std::string idPath = pathSegment(vm.ID);
  d->SetValue("ID", vm.ID);
  d->SetValue("ID_PATH", idPath);
  d->SetValue("PHASE", vm.Phase.empty() ? "unknown" : vm.Phase);
  if (!vm.PhaseError.empty()) {
    // The same error goes out twice, once as the title of the phase and once as a text block of
    // its own.
    d->SetValueAndShowSection("TITLE", vm.PhaseError, "PHASE_TITLE");
    d->AddSectionDictionary("PHASE_ERROR")->SetValue("TEXT", vm.PhaseError);
  }
  d->SetValue("DESIRED", vm.DesiredState.empty() ? "unspecified" : vm.DesiredState);
  d->SetValue("NODE", vm.NodeID);
  d->SetValue("REPLICA_NODE", vm.ReplicaNodeID.empty() ? "none" : vm.ReplicaNodeID);
  d->SetValue("VCPUS", std::to_string(vm.VCPUs));
  d->SetValue("MEMORY_MB", std::to_string(vm.MemoryMB));
  d->SetValue("ISO", vm.ISOName.empty() ? "none" : vm.ISOName);
  d->SetValue("BASE_IMAGE", vm.BaseImageName.empty() ? "none" : vm.BaseImageName);
  // NODE above stays blank for a VM without a recorded node, while this value falls back to words
  // that can stand in a sentence.
  d->SetValue("RECORDED_NODE", vm.NodeID.empty() ? "its owner" : vm.NodeID);

  // Resources.
  const std::string vcpusNow = vm.VCPUs == 0 ? "1" : std::to_string(vm.VCPUs);
  // Zero means that no value is stored, and the page then shows 1 vCPU and 512 MB. The bare
  // numbers go into the form, where "512 (default)" would not parse when posted back; the marked
  // ones are for reading.
  const std::string memoryNow = vm.MemoryMB == 0 ? "512" : std::to_string(vm.MemoryMB);
  d->SetValue("CONFIG_VCPUS_NOW", vm.VCPUs == 0 ? "1 (default)" : std::to_string(vm.VCPUs));
  d->SetValue("CONFIG_MEMORY_NOW", vm.MemoryMB == 0 ? "512 (default)" : std::to_string(vm.MemoryMB));
  fillBanner(d, "CONFIG_NOTICE", b.configNotice);
  fillBanner(d, "CONFIG_ERROR", b.configError);
  // The test is on the desired state, not on the phase, so the form goes away as soon as deletion
  // is asked for, however far it has got.
  if (canOperate && vm.DesiredState != "deleting") {
    auto* form = d->AddSectionDictionary("CONFIG_FORM");
    if (!b.configError.empty()) form->ShowSection("CONFIG_OPEN");
    // A draft wins over the stored value, so after a refused save of "2x" the field still holds
    // "2x", while CURRENT_VCPUS keeps the stored number. A plain page load and a successful save
    // carry no drafts and show the stored values.
    form->SetValue("DRAFT_VCPUS", !b.draftVCPUs.empty() ? b.draftVCPUs : vcpusNow);
    form->SetValue("DRAFT_MEMORY", !b.draftMemoryMB.empty() ? b.draftMemoryMB : memoryNow);
    form->SetValue("CURRENT_VCPUS", vcpusNow);
    form->SetValue("CURRENT_MEMORY", memoryNow);
  }

  // Lifecycle.
  if (canOperate && vm.DesiredState != "deleting") {
    auto* life = d->AddSectionDictionary("LIFECYCLE");
    // The three tests are separate on purpose: "stopped" offers START, "running" offers STOP and
    // RESTART, and anything else, such as an empty state, offers both STOP and START.
    if (vm.DesiredState != "stopped") life->ShowSection("STOP");
    if (vm.DesiredState != "running") life->ShowSection("START");
    if (vm.DesiredState == "running") life->ShowSection("RESTART");
  }

  // Network.
  if (vm.NetworkID.empty()) {
    d->ShowSection("DEFAULT_BRIDGE");
  } else {
    d->SetValueAndShowSection("NETWORK_ID", vm.NetworkID, "NETWORK");
  }
  if (vm.IPAddress.empty()) {
    d->ShowSection("EXTERNAL_DHCP");
  } else {
    d->SetValueAndShowSection("IP_ADDRESS", vm.IPAddress, "ADDRESS");
  }
  if (vm.MACAddress.empty()) {
    d->ShowSection("NO_MAC");
  } else {
    auto* mac = d->AddSectionDictionary("MAC");
    mac->SetValue("ADDRESS", vm.MACAddress);
    // The button is a template of its own, so it needs an include dictionary with its file name
    // set; the marker in the page expands to nothing without one.
    auto* copy = mac->AddIncludeDictionary("COPY_MAC");
    copy->SetFilename("layout/copy_button.tpl");
    tpl::FillCopyButton(copy, copyButton(vm.MACAddress, "Copy MAC address for " + vm.ID));
  }

  // Firewall.
  fillBanner(d, "FIREWALL_ERROR", b.firewallError);
  if (canOperate) {
    auto* form = d->AddSectionDictionary("RULES_FORM");
    // The save handler builds its whole request from the posted rows. A stored rule left out here
    // would therefore be missing from the next save.
    for (const auto& rule : vm.FirewallRules) fillFirewallRuleRow(form, rule);
    // One spare "(unused)" row, so a rule can be added without the page's script too.
    fillFirewallRuleRow(form, FirewallRuleView{"", "pass", "", "", 0});
  } else {
    auto* ro = d->AddSectionDictionary("RULES_READONLY");
    for (const auto& rule : vm.FirewallRules) {
      auto* row = ro->AddSectionDictionary("RULE");
      row->SetValue("DIRECTION", rule.Direction);
      row->SetValue("ACTION", rule.Action);
      row->SetValue("PROTOCOL", rule.Protocol.empty() ? "any" : rule.Protocol);
      row->SetValue("PORT", rule.PortRange.empty() ? "any" : rule.PortRange);
      row->SetValue("PRIORITY", std::to_string(rule.Priority));
    }
    // Exactly one of the two sections is shown, so a reader without operator rights sees either
    // the table or a line saying that there are no rules.
    ro->ShowSection(vm.FirewallRules.empty() ? "NO_RULES" : "HAS_RULES");
  }

  // Snapshots.
  fillBanner(d, "SNAPSHOT_ERROR", snapshotError);
  if (vm.DesiredState == "running") d->ShowSection("RUNNING_NOTE");
  if (snapshots.empty()) {
    d->ShowSection("NO_SNAPSHOTS");
  } else {
    auto* table = d->AddSectionDictionary("SNAPSHOTS");
    if (canOperate) table->ShowSection("SNAPSHOT_ACTIONS_HEAD");
    for (const auto& name : snapshots) {
      auto* row = table->AddSectionDictionary("SNAPSHOT");
      row->SetValue("NAME", name);
      // A viewer who may not operate gets the names alone. The matching column heading is held
      // back by the same flag above, so both must change together.
      if (!canOperate) continue;
      auto* actions = row->AddSectionDictionary("SNAPSHOT_ACTIONS");
      actions->SetValue("ID", vm.ID);
      actions->SetValue("NAME", name);
      actions->SetValue("ID_PATH", idPath);
      // The restore and delete handlers read the snapshot name from the URL path, so it needs the
      // path form here, beside the plain NAME meant for display.
      actions->SetValue("NAME_PATH", pathSegment(name));
    }
  }
  if (canOperate) d->ShowSection("SNAPSHOT_FORM");

  // Public exposure.
  if (!cloudflareConfigured) d->ShowSection("CLOUDFLARE_UNCONFIGURED");
  if (vm.CloudflareHostname.empty()) {
    d->ShowSection("NOT_EXPOSED");
  } else {
    auto* ex = d->AddSectionDictionary("EXPOSED");
    ex->SetValue("HOSTNAME", vm.CloudflareHostname);
    ex->SetValue("PORT", std::to_string(vm.CloudflarePort));
  }
  fillBanner(d, "EXPOSURE_ERROR", b.exposureError);
  if (canOperate) {
    auto* form = d->AddSectionDictionary("EXPOSURE_FORM");
    form->SetValue("HOSTNAME", vm.CloudflareHostname);
    // A port of 0 means none is stored; leaving the value out keeps the field blank instead of
    // offering "0".
    if (vm.CloudflarePort != 0) form->SetValue("PORT", std::to_string(vm.CloudflarePort));
    // A VM on the default bridge cannot be newly exposed from this form. One that already has a
    // hostname keeps the form usable, so that the hostname can still be cleared.
    if (vm.NetworkID.empty() && vm.CloudflareHostname.empty()) form->ShowSection("EXPOSURE_DISABLED");
    d->ShowSection("DANGER_ZONE");
  }
  // The caller needs this section, and not the page dictionary, because the replica freshness
  // panel is placed inside it.
  return d;
}

}  // namespace

// There are three outcomes. An empty result means that this Comb is to be asked, an address with a
// node id means that peer, and a set error means that the owner is named but cannot be compared
// with this Comb. For a VM on node "b", a manager id of "a" gives the address of "b", and a
// manager id of "b" gives the empty result.
Server::vmOwner Server::lookupVMOwner(const core::Context& ctx, const std::string& id) {
  if (!deps_.vmPeers || !deps_.client) return {};
  api::GetVMRequest get;
  get.set_id(id);
  auto vm = deps_.client->GetVM(ctx, get);
  // With no owner named there is nothing to compare, so the second call is skipped and the request
  // stays with this Comb's keeperd, which can answer for the id itself.
  if (!vm.ok() || !vm->found() || vm->vm().node_id().empty()) return {};
  const std::string& node = vm->vm().node_id();
  auto status = deps_.client->Status(ctx, api::StatusRequest());
  // This must not return the empty result, since callers would read that as "the disk is here".
  // The error travels along so that toDiskOwner can refuse and say why.
  if (!status.ok()) return {"", "", status.error()};
  if (status->manager_node_id().empty()) return {"", "", core::Error::New("keeperd reported no node id for this Comb")};
  if (status->manager_node_id() == node) return {};
  return {peerAddr(node), node, {}};
}

// The empty string covers both a local VM and an owner that could not be told apart, because the
// error is dropped here. Code that changes a disk needs lookupVMOwner and its error instead.
std::string Server::ownerKeeperdAddrForVM(const core::Context& ctx, const std::string& id) {
  return lookupVMOwner(ctx, id).address;
}

namespace {

// A write to a VM's disk goes to its owner; when the owner is named but this Comb's own id cannot
// be read, nothing is sent: this Comb's keeperd would act on a dataset of its own that bears the
// same VM id (a replica's backing store), and a restore there destroys data.
template <class Answer, class Local, class Peer>
core::Result<Answer> toDiskOwner(const Server::vmOwner& owner, const std::string& id, Local local, Peer peer) {
  // This test has to come first: an unknown owner also has an empty address and would otherwise
  // fall through to the local call.
  if (owner.unknown) {
    return core::Error::New("cannot tell whether this Comb owns VM " + core::Quote(id) +
                            "'s disk: " + owner.unknown.message());
  }
  // An address is only ever set when deps_.vmPeers is present, which is why the peer callbacks
  // below use it without a check.
  if (!owner.address.empty()) return peer(owner.address);
  return local();
}

}  // namespace

core::Result<api::CreateVMSnapshotResponse> Server::createVMSnapshot(const core::Context& ctx, const std::string& id,
                                                                     const std::string& name) {
  // The answer type is spelled out because it cannot be deduced from the callbacks. They capture
  // by reference, which holds as toDiskOwner runs one of them before it returns and keeps neither.
  return toDiskOwner<api::CreateVMSnapshotResponse>(
      lookupVMOwner(ctx, id), id,
      [&]() -> core::Result<api::CreateVMSnapshotResponse> {
        // A missing client makes lookupVMOwner return the empty result, so this branch is reached
        // without one and must check before the call.
        if (!deps_.client) return core::Error::New(kNoClient);
        api::CreateVMSnapshotRequest req;
        req.set_id(id);
        req.set_snapshot_name(name);
        return deps_.client->CreateVMSnapshot(ctx, req);
      },
      [&](const std::string& address) { return deps_.vmPeers->CreateVMSnapshot(ctx, address, id, name); });
}

core::Result<api::RestoreVMSnapshotResponse> Server::restoreVMSnapshot(const core::Context& ctx, const std::string& id,
                                                                       const std::string& name) {
  // The owner is looked up anew for each restore and not remembered from the page that offered it,
  // so a VM that has changed nodes in between is restored where it is now recorded.
  return toDiskOwner<api::RestoreVMSnapshotResponse>(
      lookupVMOwner(ctx, id), id,
      [&]() -> core::Result<api::RestoreVMSnapshotResponse> {
        if (!deps_.client) return core::Error::New(kNoClient);
        api::RestoreVMSnapshotRequest req;
        req.set_id(id);
        req.set_snapshot_name(name);
        return deps_.client->RestoreVMSnapshot(ctx, req);
      },
      [&](const std::string& address) { return deps_.vmPeers->RestoreVMSnapshot(ctx, address, id, name); });
}

core::Result<api::DeleteVMSnapshotResponse> Server::deleteVMSnapshot(const core::Context& ctx, const std::string& id,
                                                                     const std::string& name) {
  // Deletion follows the same owner rule as create and restore: a snapshot of the same name under
  // this Comb's own dataset must not be removed in place of the owner's.
  return toDiskOwner<api::DeleteVMSnapshotResponse>(
      lookupVMOwner(ctx, id), id,
      [&]() -> core::Result<api::DeleteVMSnapshotResponse> {
        if (!deps_.client) return core::Error::New(kNoClient);
        api::DeleteVMSnapshotRequest req;
        req.set_id(id);
        req.set_snapshot_name(name);
        return deps_.client->DeleteVMSnapshot(ctx, req);
      },
      [&](const std::string& address) { return deps_.vmPeers->DeleteVMSnapshot(ctx, address, id, name); });
}

core::Result<api::ListVMSnapshotsResponse> Server::listVMSnapshots(const core::Context& ctx, const std::string& id) {
  // Listing changes nothing, so an owner that cannot be told apart falls back to this Comb.
  vmOwner owner = lookupVMOwner(ctx, id);
  if (!owner.address.empty()) return deps_.vmPeers->ListVMSnapshots(ctx, owner.address, id);
  if (!deps_.client) return core::Error::New(kNoClient);
  api::ListVMSnapshotsRequest req;
  req.set_id(id);
  return deps_.client->ListVMSnapshots(ctx, req);
}

std::pair<std::vector<std::string>, std::string> Server::currentVMSnapshots(const core::Context& ctx,
                                                                            const std::string& id) {
  auto answer = listVMSnapshots(ctx, id);
  // A call that failed has no names to give; its message stands in for them, so the page can still
  // be drawn with an empty list and a banner.
  if (!answer.ok()) return {{}, answer.error().message()};
  // The answer may hold names and an error at once, and both are handed on, so a partial list is
  // not lost.
  return {{answer->snapshot_names().begin(), answer->snapshot_names().end()}, answer->error()};
}

// Each form post of this page ends here after its action. The VM is read again on every call, so
// the page shows the state after the write and not what the form was posted from.
void Server::renderVMPageWith(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& id,
                              const vmPageBanners& banners) {
  pageData data;
  data.ActivePage = "vms";
  std::string loadError;
  int status = 200;
  std::optional<VMView> vm;
  // The checks run from the outside in: no client, a failed call, an error inside the answer, then
  // not found. Reading found() before the answer's error would report a failed lookup as a missing
  // VM. Only the missing VM changes the status to 404; the other load failures are shown with 200.
  if (!deps_.client) {
    loadError = kNoClient;
  } else {
    api::GetVMRequest req;
    req.set_id(id);
    auto answer = deps_.client->GetVM(r.Context(), req);
    if (!answer.ok()) {
      loadError = answer.error().message();
    } else if (!answer->error().empty()) {
      loadError = answer->error();
    } else if (!answer->found()) {
      loadError = "virtual machine not found";
      status = 404;
    } else {
      vm = fromRPCVM(&answer->vm());
    }
  }
  if (!vm) {
    withAuthFields(r, data);
    data.Header = pageHeader("Virtual Machine", "The requested VM could not be loaded.");
    data.Fill = [&](ctemplate::TemplateDictionary* d) { d->SetValueAndShowSection("ERROR", loadError, "LOAD_ERROR"); };
    return render(w, "vmdetail/vm_page.tpl", data, status);
  }
  // The flag fails closed: anything short of the owner saying so shows the not-configured banner.
  bool cloudflareConfigured = false;
  // After the Status call exactly one of these two is set, and neither is when the VM names no
  // node. The result is kept because the auth fields further down need the same answer, which
  // saves a second call.
  std::optional<api::StatusResponse> local;
  core::Error localErr;
  if (!vm->NodeID.empty()) {
    auto st = deps_.client->Status(r.Context(), api::StatusRequest());
    if (st.ok()) {
      local = *st;
      // The owner may be another Comb that is down or slow. The limit of three seconds covers this
      // one question, so the page still comes up, with the flag left false.
      auto [ctx, cancel] = core::WithTimeout(r.Context(), std::chrono::seconds(3));
      auto stats = fetchHostStats(ctx, vm->NodeID, st->manager_node_id());
      cancel();
      cloudflareConfigured = stats.ok() && stats->cloudflare_configured();
    } else {
      localErr = st.error();
    }
  }
  auto [snapshots, listError] = currentVMSnapshots(r.Context(), vm->ID);
  // There is one banner for both errors. What the operator just tried matters more than a failed
  // listing, so the action's error comes first.
  const std::string snapshotError = !banners.snapshotError.empty() ? banners.snapshotError : listError;
  if (local || localErr) {
    withAuthFieldsFrom(r, local ? &*local : nullptr, local ? nullptr : &localErr, data);
  } else {
    withAuthFields(r, data);
  }
  data.Header = pageHeader(vm->ID, vm->Name, {{"<a class=\"btn btn-secondary\" href=\"/vms\">Back to VMs</a>"}});
  const replicaFreshnessView freshness = replicaFreshness(r.Context(), "vm", vm->ID, vm->NodeID, vm->ReplicaNodeID);
  // canOperate is copied when the lambda is made, so the auth fields must be filled before this
  // line. The other names are captured by reference to locals, so Fill has to run before this
  // method returns.
  data.Fill = [&, canOperate = data.CanOperate](ctemplate::TemplateDictionary* d) {
    auto* section = fillVMDetail(d, *vm, canOperate, cloudflareConfigured, snapshots, banners, snapshotError);
    fillReplicaFreshnessPanel(section, "REPLICA_FRESHNESS", freshness);
  };
  render(w, "vmdetail/vm_page.tpl", data, status);
}

void Server::handleVMPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  renderVMPageWith(w, r, r.PathValue("id"), {});
}

// The buttons sit both in the VM list and on the detail page. The work is the same for both, and
// only the answer differs: rows for the list, the whole page otherwise.
void Server::handleSetVMDesiredState(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  std::string failure;
  if (auto err = r.ParseForm()) {
    failure = "invalid form: " + err.message();
  } else if (auto state = vmStateForAction(r.FormValue("action")); !state) {
    failure = "invalid lifecycle action";
  } else if (!deps_.client) {
    failure = kNoClient;
  } else {
    api::SetVMDesiredStateRequest req;
    req.set_id(id);
    // state, declared in the condition above, is still in scope in this branch. It holds one of
    // the three values vmStateForAction returns, so the cast back to the enum is exact.
    req.set_desired_state(static_cast<api::VMState>(*state));
    failure = actionError(deps_.client->SetVMDesiredState(r.Context(), req));
  }
  // htmx sends the id of the element it will replace. A full page put into the table body would
  // break the list, so this target gets the rows fragment, in the sort order named in the query.
  if (r.Header().Get("HX-Target") == "vm-rows") {
    if (!failure.empty()) return renderRowsWithError(w, r, failure);
    auto [sortBy, sortDir] = parseSort(r.Query().Get("sort"), r.Query().Get("dir"));
    auto [vms, listErr] = currentVMs(r.Context(), sortBy, sortDir);
    pageData shell;
    withAuthFieldsForFragment(r, shell);
    return renderVMRows(w, listErr, vms, shell.CanOperate, currentLocalNodeID(r.Context()));
  }
  renderVMPageWith(w, r, id, {.exposureError = failure});
}

void Server::handleSetVMCloudflareExposure(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (auto err = r.ParseForm()) return renderVMPageWith(w, r, id, {.exposureError = "invalid form: " + err.message()});
  const std::string hostname(core::TrimSpace(r.FormValue("cloudflare_hostname")));
  uint32_t port = 0;
  // An empty or all-blank hostname goes out with port 0, and whatever was typed as the port is not
  // parsed, so clearing an exposure cannot fail on a leftover port.
  if (!hostname.empty()) {
    const std::string text = r.FormValue("cloudflare_port");
    auto parsed = decimal<uint32_t>(text);
    if (!parsed) return renderVMPageWith(w, r, id, {.exposureError = "invalid port: " + portParseError(text)});
    port = *parsed;
  }
  // The text starts as the failure and is replaced once there is a client to ask. After a
  // successful call it is empty, and no banner shows.
  std::string failure = kNoClient;
  if (deps_.client) {
    api::SetVMCloudflareExposureRequest req;
    req.set_id(id);
    req.set_hostname(hostname);
    req.set_port(port);
    failure = actionError(deps_.client->SetVMCloudflareExposure(r.Context(), req));
  }
  renderVMPageWith(w, r, id, {.exposureError = failure});
}

void Server::handleSetVMFirewallRules(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (auto err = r.ParseForm()) return renderVMPageWith(w, r, id, {.firewallError = "invalid form: " + err.message()});
  std::string failure = kNoClient;
  if (deps_.client) {
    api::SetVMFirewallRulesRequest req;
    req.set_id(id);
    // Rows left at the unused choice are already gone from this list, so a form with nothing but
    // such rows sends a request without rules.
    for (auto& rule : parseFirewallRuleRows(r)) *req.add_firewall_rules() = std::move(rule);
    failure = actionError(deps_.client->SetVMFirewallRules(r.Context(), req));
  }
  renderVMPageWith(w, r, id, {.firewallError = failure});
}

void Server::handleSetVMConfig(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (auto err = r.ParseForm()) return renderVMPageWith(w, r, id, {.configError = "invalid form: " + err.message()});
  vmPageBanners b;
  // The drafts are kept before anything is parsed, so each refusal below gives the operator back
  // the typed text. They are trimmed first, so " 2 " is accepted as 2.
  b.draftVCPUs = std::string(core::TrimSpace(r.FormValue("vcpus")));
  b.draftMemoryMB = std::string(core::TrimSpace(r.FormValue("memory_mb")));
  // The fields are checked in turn, so when both are wrong only the vCPU message is shown until
  // that one is put right.
  auto vcpus = decimal<uint32_t>(b.draftVCPUs);
  if (!vcpus) {
    b.configError = "vCPUs must be a whole number, for example 2.";
    return renderVMPageWith(w, r, id, b);
  }
  auto memory = decimal<uint64_t>(b.draftMemoryMB);
  if (!memory) {
    b.configError = "Memory must be a whole number of megabytes, for example 2048.";
    return renderVMPageWith(w, r, id, b);
  }
  if (!deps_.client) {
    b.configError = kNoClient;
    return renderVMPageWith(w, r, id, b);
  }
  api::SetVMConfigRequest req;
  req.set_id(id);
  req.set_vcpus(*vcpus);
  req.set_memory_mb(*memory);
  b.configError = actionError(deps_.client->SetVMConfig(r.Context(), req));
  if (!b.configError.empty()) return renderVMPageWith(w, r, id, b);
  // Fresh banners are built instead of reusing b, whose drafts would hide the stored values read
  // back from keeperd. The notice prints the parsed numbers, so a typed "007" is confirmed as 7.
  renderVMPageWith(w, r, id,
                   {.configNotice = "Saved: " + std::to_string(*vcpus) + " vCPU and " + std::to_string(*memory) +
                                    " MB. Restart required: these settings apply the next time this VM starts. A "
                                    "running VM keeps its current vCPUs and memory until it is stopped and started, "
                                    "or restarted."});
}

void Server::handleCreateVMSnapshot(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  if (auto err = r.ParseForm()) return renderVMPageWith(w, r, id, {.snapshotError = "invalid form: " + err.message()});
  const std::string name(core::TrimSpace(r.FormValue("snapshot_name")));
  // The snapshot is taken while the banners are being built, which is before the page lists
  // snapshots, so a new one is already in the table.
  renderVMPageWith(w, r, id, {.snapshotError = actionError(createVMSnapshot(r.Context(), id, name))});
}

void Server::handleRestoreVMSnapshot(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  // Both the VM id and the snapshot name come from the URL path, so there is no form to parse.
  renderVMPageWith(w, r, id, {.snapshotError = actionError(restoreVMSnapshot(r.Context(), id, r.PathValue("name")))});
}

void Server::handleDeleteVMSnapshot(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  // The deletion finishes before the page is drawn, so the list that follows no longer counts on
  // the removed name; if it failed, the error takes the snapshot banner.
  renderVMPageWith(w, r, id, {.snapshotError = actionError(deleteVMSnapshot(r.Context(), id, r.PathValue("name")))});
}

}  // namespace varnel::frontend
