// The command palette: actions filtered by role, destinations from the rail and keeperd's lists,
// computed on the server for each pause in typing and swapped into the dialog.
#include <cstring>  // ctemplate's str_ref.h uses strlen without including it
#include <ctemplate/template_dictionary.h>

#include <algorithm>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/images.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {
namespace {

namespace pb = rpc::v1;

constexpr size_t kPaletteCap = 12;
// Takes effect when more than kPaletteCap results match: twelve VMs pass whole, while thirteen are
// cut to six.
constexpr size_t kPalettePerKind = 6;

enum class destinationKind { comb, vm, jail, network, image, page };

// Recovers the kind from the display text, because a result carries no kind of its own. The
// strings must stay in step with the details built in paletteDestinations: "VM on c1" counts as a
// vm, and text that fits no case, such as a rail section's label, counts as a page. Rewording a
// detail there without changing this would make its entries share the six page places.
destinationKind kindOf(std::string_view detail) {
  if (detail == "Comb") return destinationKind::comb;
  if (detail.starts_with("VM")) return destinationKind::vm;
  if (detail.starts_with("Jail")) return destinationKind::jail;
  if (detail == "Network") return destinationKind::network;
  if (detail == "Image") return destinationKind::image;
  return destinationKind::page;
}

// ctemplate leaves a section out until a dictionary is added to it, so an empty group brings no
// heading of its own into the fragment.
void fillPalette(ctemplate::TemplateDictionary* d, const paletteView& v) {
  if (!v.Actions.empty()) {
    auto* group = d->AddSectionDictionary("ACTIONS");
    for (const auto& a : v.Actions) {
      auto* item = group->AddSectionDictionary("ACTION");
      item->SetValue("HREF", a.Href);
      item->SetValue("LABEL", a.Label);
      item->SetValue("DETAIL", a.Detail);
    }
  }
  if (!v.Results.empty()) {
    auto* group = d->AddSectionDictionary("RESULTS");
    for (const auto& res : v.Results) {
      auto* item = group->AddSectionDictionary("RESULT");
      item->SetValue("HREF", res.Href);
      item->SetValue("LABEL", res.Label);
      item->SetValue("DETAIL", res.Detail);
    }
  }
  // A blank query cannot get here with Empty set, since "Maintenance waves" is open to every role
  // and a blank query matches it.
  if (v.Empty) d->SetValueAndShowSection("QUERY", v.Query, "EMPTY");
}

}  // namespace

// The two flags are Operator, then Admin; with both false the action is open to everyone. The list
// is built anew on each call, so paletteViewFrom may move entries out of it.
std::vector<paletteAction> paletteActions() {
  return {
      {"Create virtual machine", "/create?kind=vm", "guided create", true, false},
      {"Create jail", "/create?kind=jail", "guided create", true, false},
      {"Open console", "/vms", "pick a cell", true, false},
      {"Snapshot cell", "/vms", "pick a cell", true, false},
      {"Upload ISO image", "/images", "image library", true, false},
      {"Add comb", "/machine#join-colony", "join a Colony", true, false},
      {"Network configuration", "/networks", "VLAN, bridge, DHCP", true, false},
      {"Maintenance waves", "/maintenance", "rehearse a failure", false, false},
      {"Pending join requests", "/#pending-join-requests", "approve a join", false, true},
      {"API keys", "/apikeys", "issue or revoke", false, true},
  };
}

// A blank query matches everything. Label and detail are searched apart, so "guided" finds "Create
// jail" by its detail, but "jail guided" does not, as neither text holds the whole phrase.
bool paletteMatches(std::string_view query, std::string_view label, std::string_view detail) {
  std::string q = core::ToLower(core::TrimSpace(query));
  if (q.empty()) return true;
  return core::ToLower(label).find(q) != std::string::npos || core::ToLower(detail).find(q) != std::string::npos;
}

// Makes one pass in input order, so the caller's sorting decides which entries survive. Fifteen
// VMs followed by three images give six VMs and three images, nine in all; places left over are
// not refilled with the skipped VMs.
std::vector<paletteResult> capPaletteResults(std::vector<paletteResult> results) {
  if (results.size() <= kPaletteCap) return results;
  std::vector<paletteResult> out;
  std::map<destinationKind, size_t> taken;
  for (auto& r : results) {
    if (out.size() == kPaletteCap) break;
    auto& n = taken[kindOf(r.Detail)];
    // Skips rather than stops, so that kinds further down the list still get their places.
    if (n >= kPalettePerKind) continue;
    ++n;
    out.push_back(std::move(r));
  }
  return out;
}

paletteView paletteViewFrom(const std::string& query, bool canOperate, bool canAdmin,
                            const std::vector<paletteResult>& destinations) {
  paletteView v;
  v.Query = query;
  const bool filter = !core::TrimSpace(query).empty();
  for (auto& a : paletteActions()) {
    // Admin is tested first and looks at canAdmin alone; being an admin does not by itself open
    // the operator actions.
    bool allowed = a.Admin ? canAdmin : (a.Operator ? canOperate : true);
    if (!allowed) continue;
    if (filter && !paletteMatches(query, a.Label, a.Detail)) continue;
    v.Actions.push_back(std::move(a));
  }
  std::vector<paletteResult> matching;
  for (const auto& d : destinations)
    if (paletteMatches(query, d.Label, d.Detail)) matching.push_back(d);
  // Capping comes after matching. The other way round, a destination beyond the first twelve could
  // not be found by typing its name.
  v.Results = capPaletteResults(std::move(matching));
  v.Empty = v.Actions.empty() && v.Results.empty();
  return v;
}

// The section label becomes the detail, so typing a section's name finds the pages under it.
std::vector<paletteResult> palettePageDestinations() {
  std::vector<paletteResult> out;
  // A tab kept for one role is never a destination, whoever asks: the list is the same for all.
  for (const auto& d : navDestinations())
    if (!d.adminOnly && !d.operatorOnly) out.push_back({d.Label, d.SectionLabel, d.Href});
  return out;
}

// Compares bytes, so "Jails" sorts before "dns". Equal labels keep the order in which their
// sources were appended.
void sortPaletteResults(std::vector<paletteResult>& results) {
  std::stable_sort(results.begin(), results.end(),
                   [](const paletteResult& a, const paletteResult& b) { return a.Label < b.Label; });
}

// Each source is optional: a call that fails adds nothing and the others still count, so the
// rail's pages remain when keeperd is unreachable.
std::vector<paletteResult> Server::paletteDestinations(httpserver::Request& r) {
  std::vector<paletteResult> out = palettePageDestinations();
  const core::Context& ctx = r.Context();
  if (deps_.client) {
    auto& c = *deps_.client;
    if (auto status = c.Status(ctx, pb::StatusRequest()); status.ok()) {
      for (const auto& id : status->known_node_ids())
        if (!id.empty()) out.push_back({id, "Comb", "/host/" + id});
    }
    // A list call can succeed as a call and still carry an error in its answer, so both are
    // checked before the rows are used.
    if (auto vms = c.ListVMs(ctx, pb::ListVMsRequest()); vms.ok() && vms->error().empty()) {
      for (const auto& vm : vms->vms())
        out.push_back({vm.id(), "VM on " + vm.node_id(), "/vms/" + httpserver::PathEscape(vm.id())});
    }
    if (auto jails = c.ListJails(ctx, pb::ListJailsRequest()); jails.ok() && jails->error().empty()) {
      for (const auto& jail : jails->jails())
        out.push_back({jail.id(), "Jail on " + jail.node_id(), "/jails/" + httpserver::PathEscape(jail.id())});
    }
    if (auto nets = c.ListNetworks(ctx, pb::ListNetworksRequest()); nets.ok() && nets->error().empty()) {
      for (const auto& n : nets->networks()) out.push_back({n.id(), "Network", "/networks"});
    }
  }
  auto [images, imageErr] = currentClusterISOs(r);
  if (imageErr.empty()) {
    for (const auto& row : images) out.push_back({row.Name, "Image", "/images"});
  }
  // Sorted here because capPaletteResults keeps the earliest entries.
  sortPaletteResults(out);
  return out;
}

paletteView Server::paletteResults(httpserver::Request& r, const std::string& query, bool canOperate,
                                   bool canAdmin) {
  return paletteViewFrom(query, canOperate, canAdmin, paletteDestinations(r));
}

void Server::handlePalette(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Trimmed before it goes into the view, since the empty-result message echoes the query as the
  // view holds it.
  std::string query(core::TrimSpace(r.Query().Get("q")));
  pageData data;
  // Must run before paletteResults, which takes the role flags from data.
  withAuthFieldsForFragment(r, data);
  paletteView view = paletteResults(r, query, data.CanOperate, data.CanAdmin);
  // The answer depends on the role and on keeperd's current lists, so a stored copy could show the
  // wrong actions or cells that are gone.
  w.Header().Set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  writeFragment(w, "palette/palette_results.tpl", [&view](ctemplate::TemplateDictionary* d) { fillPalette(d, view); });
}

}  // namespace varnel::frontend
