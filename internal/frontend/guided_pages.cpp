// The guided creation page for VMs and jails: the three routes that serve it, the placement probe
// of every known Comb, the clone sources, the replica picker's fragment and the server's re-check
// of a submitted create form.
#include <ctemplate/template_dictionary.h>

#include <algorithm>
#include <fmt/format.h>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/gather_limits.h"
#include "internal/frontend/guided.h"
#include "internal/frontend/server.h"
#include "internal/frontend/workloads.h"

namespace varnel::frontend {

namespace api = ::varnel::rpc::v1;

namespace {

// Stands in for an answer when no client is set, so callers handle it like a failed call.
core::Error noKeeperd() { return core::Error::New("keeperd client is not configured"); }

// The select of allowed replicas, or the same select disabled with only "None".
void fillReplicaOptions(ctemplate::TemplateDictionary* d, const std::vector<std::string>& nodes) {
  // Empty when the Combs are not known or when the owner is the only one.
  if (nodes.empty()) {
    d->ShowSection("NO_REPLICA");
    return;
  }
  auto* select = d->AddSectionDictionary("HAS_REPLICA");
  for (const auto& id : nodes) select->AddSectionDictionary("REPLICA")->SetValue("NODE", id);
}

// A refused option is written twice: as a disabled entry of the select, and as a line of its own
// under the refused section with the full reason, for which the label has only the short cue.
void fillImageOptions(ctemplate::TemplateDictionary* d, const char* section, const char* refused,
                      const std::vector<guidedImageOption>& options) {
  for (const auto& o : options) {
    auto* s = d->AddSectionDictionary(section);
    s->SetValue("VALUE", o.Value);
    s->SetValue("LABEL", o.Label);
    s->SetValue("DEFAULT_SIZE_MB", std::to_string(o.DefaultSizeMB));
    if (!o.Available) {
      s->ShowSection("DISABLED");
      auto* line = d->AddSectionDictionary(refused);
      line->SetValue("VALUE", o.Value);
      line->SetValue("REASON", o.Reason);
    }
  }
}

// One placement line for the page's kind.
std::string placementText(const placementHiveView& h, const guidedKind& kind) {
  // The failed probe has to be handled first, since the flags of such a Comb were never filled in.
  if (!h.ProbeError.empty()) return "unreachable - not evidence either way, so this Comb stays selectable";
  if (placementUnavailable(h, kind))
    return std::string(kind == "jail" ? "jail provisioning disabled" : "no bhyve provisioning") +
           " - not available for this workload type";
  if (kind == "jail") return h.JailKnown ? "jail provisioning enabled" : "uses startup jail setting";
  return "VM-capable";
}

// Tests in the same order as placementText, so colour and words agree. A Comb that does not state
// its jail setting gets "not-applicable" beside "uses startup jail setting".
std::string placementBadge(const placementHiveView& h, const guidedKind& kind) {
  if (!h.ProbeError.empty()) return "unknown";
  if (placementUnavailable(h, kind)) return "critical";
  if (kind == "jail" && !h.JailKnown) return "not-applicable";
  return "ok";
}

// All that the page shows, gathered before rendering starts, so that filling the template makes no
// calls. hives holds one entry per id in nodes, in the same order.
struct guidedPageInputs {
  guidedKind kind;
  std::vector<std::string> nodes;
  std::string localNodeID;
  std::vector<placementHiveView> hives;
  std::vector<NetworkView> networks;
  std::vector<cloneSourceView> clones;
  guidedPageView view;
};

void fillGuidedPage(ctemplate::TemplateDictionary* d, const guidedPageInputs& in) {
  const bool jail = in.kind == "jail";
  d->ShowSection(jail ? "KIND_JAIL" : "KIND_VM");
  d->SetValue("ACTION", in.view.Action);
  d->SetValue("SUBMIT_LABEL", jail ? "Create Jail" : "Create Virtual Machine");
  d->SetValue("PROGRESS", jail ? "Creating jail" : "Creating virtual machine");
  d->SetValue("KIND", in.kind);
  // This happens when the status call failed or listed no Combs. The owner and replica choices are
  // then left out, while images, clones and networks are still filled in.
  if (in.hives.empty()) {
    d->ShowSection("NO_NODES");
  } else {
    auto* nodes = d->AddSectionDictionary("HAS_NODES");
    for (const auto& h : in.hives) {
      auto* line = nodes->AddSectionDictionary("PLACEMENT");
      line->SetValue("NODE", h.NodeID);
      line->SetValue("TEXT", placementText(h, in.kind));
      line->SetValue("BADGE", placementBadge(h, in.kind));
      if (!h.ProbeError.empty()) line->SetValueAndShowSection("ERROR", h.ProbeError, "PROBE_ERROR");
      auto* o = nodes->AddSectionDictionary("OWNER");
      o->SetValue("NODE", h.NodeID);
      // Both verdicts are written whatever the page's kind is, while DISABLED below speaks for the
      // current kind only.
      o->SetValue("UNAVAILABLE_VM", placementUnavailableFor(h, "vm") ? "1" : "");
      o->SetValue("UNAVAILABLE_JAIL", placementUnavailableFor(h, "jail") ? "1" : "");
      if (h.NodeID == in.localNodeID) o->ShowSection("SELECTED");
      if (placementUnavailable(h, in.kind)) o->ShowSection("DISABLED");
    }
    // Uses the template that handleReplicaNodeOptions serves, so the first picker and a fetched
    // one have the same markup. The local Comb is left out because it is the owner marked SELECTED
    // above.
    auto* slot = nodes->AddIncludeDictionary("REPLICA_OPTIONS");
    slot->SetFilename("guided/replica_node_options.tpl");
    fillReplicaOptions(slot, replicaNodeOptions(in.nodes, in.localNodeID));
  }
  fillImageOptions(d, "INSTALLER", "INSTALLER_REFUSED", in.view.Installers);
  fillImageOptions(d, "BASE_IMAGE", "BASE_IMAGE_REFUSED", in.view.BaseImages);
  fillImageOptions(d, "ARCHIVE", "ARCHIVE_REFUSED", in.view.BaseArchives);
  auto anyRefused = [](const std::vector<guidedImageOption>& options) {
    return std::any_of(options.begin(), options.end(), [](const guidedImageOption& o) { return !o.Available; });
  };
  // Installer and base image refusals share one section, so either list can open it. An empty list
  // has no refusals.
  if (anyRefused(in.view.Installers) || anyRefused(in.view.BaseImages)) d->ShowSection("HAS_DISK_REFUSED");
  if (anyRefused(in.view.BaseArchives)) d->ShowSection("HAS_ARCHIVE_REFUSED");
  for (const auto& c : in.clones) {
    auto* s = d->AddSectionDictionary("CLONE");
    s->SetValue("VMID", c.VMID);
    s->SetValue("NODE", c.NodeID);
    // For example "vm-1 (web) - on n1", or "vm-1 - on n1" for a VM without a name.
    s->SetValue("TEXT", c.VMName.empty() ? c.VMID + " - on " + c.NodeID
                                         : c.VMID + " (" + c.VMName + ") - on " + c.NodeID);
  }
  for (const auto& n : in.networks) {
    auto* s = d->AddSectionDictionary("NETWORK");
    s->SetValue("ID", n.ID);
    s->SetValue("TEXT", core::NameOrID(n.Name, n.ID) + " (" + n.Subnet + ")");
  }
}

}  // namespace

void Server::handleCreateGuidedPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // A missing or unknown kind parses to "", which renderGuidedCreatePage turns into "vm".
  renderGuidedCreatePage(w, r, parseGuidedKind(r.Query().Get("kind")));
}

void Server::handleNewVMPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  renderGuidedCreatePage(w, r, "vm");
}

void Server::handleNewJailPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  renderGuidedCreatePage(w, r, "jail");
}

// Gathers everything into one record, prepares the script data, then renders. The status answer
// comes first because the placement probes need its node ids. A failed status does not stop the
// page: the node list stays empty and the error goes on to withAuthFieldsFrom.
void Server::renderGuidedCreatePage(httpserver::ResponseWriter& w, httpserver::Request& r, guidedKind kind) {
  if (kind != "vm" && kind != "jail") kind = "vm";
  guidedPageInputs in;
  in.kind = kind;

  core::Result<api::StatusResponse> status = deps_.client ? deps_.client->Status(r.Context(), api::StatusRequest())
                                                          : core::Result<api::StatusResponse>(noKeeperd());
  if (status.ok()) {
    in.nodes.assign(status->known_node_ids().begin(), status->known_node_ids().end());
    in.localNodeID = status->manager_node_id();
  }

  auto [images, imagesErr] = currentClusterISOs(r);
  auto [networks, networksErr] = currentNetworks(r.Context());
  in.networks = std::move(networks);
  // Only a VM can be cloned, so the jail page saves the VM listing and the snapshot calls. Its
  // clones then encode as an empty object.
  if (kind == "vm") {
    auto [vms, vmsErr] = currentVMs(r.Context(), "id", "asc");
    in.clones = currentCloneSources(r, vms);
  }
  in.hives = currentPlacementHives(r, in.nodes, in.localNodeID);
  // The same rows are judged three times, once per role, so a file refused as an installer can
  // still be offered as a base image. The values go in by position and must follow the field order
  // of guidedPageView.
  in.view = {kind, guidedKindAction(kind), guidedImageOptions(images, installerImageRole()),
             guidedImageOptions(images, baseImageRole()), guidedImageOptions(images, baseArchiveRole())};

  pageData data;
  data.ActivePage = kind == "jail" ? "jails" : "vms";
  data.Path = r.Path();
  data.Header = pageHeader(
      "Create workload",
      "One guided flow for virtual machines and FreeBSD jails. Each answer narrows what the next step can offer.",
      {{"<a class=\"btn btn-secondary\" href=\"/vms\">Cancel</a>"}});
  // Exactly one of the two pointers is set: the answer, or the error that replaced it.
  if (status.ok()) {
    withAuthFieldsFrom(r, &*status, nullptr, data);
  } else {
    const core::Error err = status.error();
    withAuthFieldsFrom(r, nullptr, &err, data);
  }
  // Both texts are made before any output, so a failure can still be answered with a plain 500
  // instead of a half-written page.
  auto missing = isoMissingByNode(images);
  auto clones = cloneSourceSnapshotsJSON(in.clones);
  if (!missing.ok()) return httpserver::WriteText(w, 500, "template error: " + missing.error().message());
  if (!clones.ok()) return httpserver::WriteText(w, 500, "template error: " + clones.error().message());
  // Both parts are already JSON, so they are joined as text; encoding them again would turn them
  // into quoted strings.
  data.ScriptJSON = "{\"missing\":" + *missing + ",\"clones\":" + *clones + "}";
  // Holds in by reference, so Fill must run before this function returns. Keeping data for later
  // use would leave the reference dangling.
  data.Fill = [&in](ctemplate::TemplateDictionary* d) { fillGuidedPage(d, in); };
  render(w, "guided/create_guided_page.tpl", data);
}

// Returns one entry for every id, in order, failed probes included, so no Comb disappears from the
// page. The Combs are asked one after another, and the time taken adds up.
std::vector<placementHiveView> Server::currentPlacementHives(httpserver::Request& r,
                                                             const std::vector<std::string>& nodeIDs,
                                                             const std::string& localNodeID) {
  std::vector<placementHiveView> out;
  out.reserve(nodeIDs.size());
  for (const auto& id : nodeIDs) {
    placementHiveView h;
    h.NodeID = id;
    // When this call fails the second one is skipped, and its message alone becomes the
    // ProbeError.
    auto stats = fetchHostStats(r.Context(), id, localNodeID);
    if (!stats.ok()) {
      h.ProbeError = stats.error().message();
      out.push_back(std::move(h));
      continue;
    }
    auto config = fetchNodeConfig(r.Context(), id, localNodeID);
    if (!config.ok()) {
      h.ProbeError = config.error().message();
      out.push_back(std::move(h));
      continue;
    }
    // The flags are set only after both answers have arrived, so an entry with a ProbeError never
    // carries half a result.
    h.VMCapable = stats->bhyve_configured();
    // A field left unset means that the Comb does not state its setting, which is not the same as
    // off. Unset keeps the Comb selectable for jails; an explicit false makes it unavailable.
    if (config->has_jail_enabled()) {
      h.JailKnown = true;
      h.JailCapable = config->jail_enabled();
    }
    out.push_back(std::move(h));
  }
  return out;
}

core::Result<api::GetNodeConfigResponse> Server::fetchNodeConfig(const core::Context& ctx, const std::string& nodeID,
                                                                 const std::string& localNodeID) {
  // The peer call does not use deps_.client, which is why the client is tested only after this
  // branch.
  if (deps_.peerNodeConfig && nodeID != localNodeID) return deps_.peerNodeConfig(ctx, peerAddr(nodeID));
  if (!deps_.client) return noKeeperd();
  return deps_.client->GetNodeConfig(ctx, api::GetNodeConfigRequest());
}

// The lambda runs on several threads at once, so cloneSourceSnapshots and all it reaches must
// allow parallel calls. Capturing this is sound because gatherCloneSources joins its threads
// before it returns.
std::vector<cloneSourceView> Server::currentCloneSources(httpserver::Request& r, const std::vector<VMView>& vms) {
  return gatherCloneSources(
      r.Context(), vms,
      [this](const core::Context& ctx, const std::string& id) { return cloneSourceSnapshots(ctx, id); },
      evidenceCallTimeout, evidenceGatherTimeout);
}

// At the Comb that owns the VM's disk, so VMs of other Combs are offered too.
core::Result<api::ListVMSnapshotsResponse> Server::cloneSourceSnapshots(const core::Context& ctx,
                                                                        const std::string& vmID) {
  return listVMSnapshots(ctx, vmID);
}

void Server::handleReplicaNodeOptions(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string owner(core::TrimSpace(r.Query().Get("owner")));
  std::vector<std::string> nodes;
  // A failed lookup leaves the list empty, and the reply is then the disabled select rather than
  // an error.
  if (auto known = knownNodes(r.Context()); known.ok()) nodes = std::move(*known);
  // Must be set before writeFragment, as headers go out ahead of the body.
  w.Header().Set("Cache-Control", kNoStoreFragment);
  writeFragment(w, "guided/replica_node_options.tpl", [&](ctemplate::TemplateDictionary* d) {
    fillReplicaOptions(d, replicaNodeOptions(nodes, owner));
  });
}

// Writes no response itself: the caller has to send the returned message and must not create the
// VM when there is one.
core::Error Server::validateGuidedCreateVM(httpserver::Request& r) {
  (void)r.ParseForm();
  return validateVMCreateForm(vmCreateFormFrom(r.Form()));
}

core::Error Server::validateGuidedCreateJail(httpserver::Request& r) {
  (void)r.ParseForm();
  // The body is passed separately because firewall rows are counted from it alone; an fw_direction
  // in the query string does not count.
  return validateJailCreateForm(jailCreateFormFrom(r.Form(), r.PostForm()));
}

}  // namespace varnel::frontend
