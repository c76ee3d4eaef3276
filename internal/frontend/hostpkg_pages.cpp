// The host packages page: one Comb's base system, catalogue and installed packages as that Comb's
// keeperd reads them, with the unknown kept apart from the up to date. Read-only.
#include <cstring>  // ctemplate's str_ref.h uses strlen without including it
#include <ctemplate/template_dictionary.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/frontend/images.h"
#include "internal/frontend/server.h"

namespace varnel::frontend {
namespace {

namespace pb = rpc::v1;

// Tail for failure texts, so a failed read is never taken for a host with nothing to update. It
// brings its own separator and is appended straight after the error message.
constexpr const char* kUnobserved = " - this Comb's packages are unobserved, which is not the same as up to date";

// Only the two named states map to a definite word. Unspecified (0) and a number this build does
// not know, such as 7, both come out as "unknown", never as "current". statusBadge matches on
// these exact words.
std::string updateStatusWord(pb::HostPackageUpdateStatus s) {
  if (s == pb::HOST_PACKAGE_UPDATE_STATUS_CURRENT) return "current";
  if (s == pb::HOST_PACKAGE_UPDATE_STATUS_OUTDATED) return "outdated";
  return "unknown";
}

// Same rule for the catalogue: anything but fresh or stale is "unknown". catalogueBadge compares
// against these literals, so a changed word here must change there too.
std::string catalogueStateWord(pb::HostPackageCatalogueState s) {
  if (s == pb::HOST_PACKAGE_CATALOGUE_STATE_FRESH) return "fresh";
  if (s == pb::HOST_PACKAGE_CATALOGUE_STATE_STALE) return "stale";
  return "unknown";
}

// Zero is what an unset protobuf field reads as, so it yields the default Time, which
// hostPkgTimeText prints as a placeholder and not as a date in 1970.
hostpkg::Time unixTime(int64_t seconds) {
  if (seconds == 0) return hostpkg::Time{};
  return hostpkg::Time{} + std::chrono::seconds(seconds);
}

// The fallback takes every unexpected word, so a status added later shows as unknown until it is
// mapped here and cannot pick up the "ready" badge by accident.
std::string statusBadge(std::string_view status) {
  if (status == "current") return "ready";
  if (status == "outdated") return "degraded";
  return "unknown";
}

// A stale catalogue is "degraded" and not "unknown": its age was read, and it is the age that is
// the problem.
std::string catalogueBadge(std::string_view state) {
  if (state == "fresh") return "ready";
  if (state == "stale") return "degraded";
  return "unknown";
}

// The pointers refer to string literals, so a headlineText can be copied and returned freely. An
// empty warning means that fillHostPkg leaves the warning section hidden.
struct headlineText {
  const char* badge;
  const char* label;
  const char* explanation;
  const char* warning;
};

// Turns the headline word chosen by the inventory into display text. It decides nothing about the
// packages itself; the two definite headlines are matched by name and everything else falls
// through to the cautious text.
headlineText headlineFor(std::string_view headline) {
  if (headline == "up_to_date")
    return {"ready", "Up to date",
            "Every package on this Comb was positively read as current, and the local package catalogue is recent "
            "enough to support that claim.",
            ""};
  if (headline == "updates_available")
    return {"degraded", "Updates available",
            "Every question this page asks was answered, and at least one package has a newer version available. "
            "See the table below.",
            ""};
  // Reached for "unknown" and for any unmatched word, so a new headline value can only make the
  // page claim less. This is the one case that carries a warning.
  return {"unknown", "Package state could not be fully determined",
          "Part of this Comb's package state could not be established, so this page will not claim it is up to date. "
          "Anything not listed as an available update is unobserved, not confirmed current.",
          "This page is deliberately not reporting a clean host. The specific gaps are listed below."};
}

// What the source needs to know of the Colony before it dials anyone.
struct nodeMembership {
  // This Comb's own id as its keeperd's Status reports it. A request for this id goes to the local
  // client and not through a peer.
  std::string localNodeID;
  // The ids that may be dialled as peers. An id missing here, and different from the local one, is
  // refused.
  std::vector<std::string> knownNodeIDs;
};

// Asks this Comb's keeperd for this Comb and the peer client for another known Comb. An id that
// is neither is refused before any dial: the peer call carries the front end's own key, which must
// reach only the Colony's own keeperds.
class keeperdHostPkgSource final : public hostPkgSource {
 public:
  // The client and the peer client may be null, since fetch checks each just before use. The two
  // callbacks are called without a check, so both must be set.
  keeperdHostPkgSource(std::shared_ptr<managerrpc::ManagerServiceClient> client,
                       std::shared_ptr<peerHostPkgClient> peers, std::function<std::string(const std::string&)> peerAddr,
                       std::function<core::Result<nodeMembership>(const core::Context&)> localNodeIDGetter)
      : client_(std::move(client)),
        peers_(std::move(peers)),
        peerAddr_(std::move(peerAddr)),
        localNodeIDGetter_(std::move(localNodeIDGetter)) {}

  // Picks who answers for nodeID. With local id c1 and known ids c1 and c2, "c1" goes to client_,
  // "c2" to peers_ at the address of c2, and "stranger" is refused. The answer is returned
  // unchecked: HostPackageInventory has to compare its node id before using it.
  core::Result<pb::HostPackagesResponse> fetch(const core::Context& ctx, const std::string& nodeID) {
    auto membership = localNodeIDGetter_(ctx);
    if (membership.ok() && nodeID != membership->localNodeID) {
      const auto& known = membership->knownNodeIDs;
      // The empty id is tested on its own, so it is refused even if the known list should hold an
      // empty entry.
      if (nodeID.empty() || std::find(known.begin(), known.end(), nodeID) == known.end())
        return core::WrapMessage("not a current member of this Colony: " + nodeID, ErrNotColonyMember());
      if (!peers_) return core::Error::New("no peer client is configured");
      return peers_->HostPackages(ctx, peerAddr_(nodeID));
    }
    // This Comb, or its id could not be learnt: the local keeperd answers, and the id check below
    // refuses an answer about another Comb.
    if (!client_) return core::Error::New("keeperd client is not configured");
    return client_->HostPackages(ctx, pb::HostPackagesRequest());
  }

  // The checks run in a fixed order: the call's failure, then whose answer it is, then the error
  // inside the answer, and only then the conversion. Checking the id before the error keeps
  // another Comb's error text from being reported under this Comb's name.
  core::Result<hostpkg::Inventory> HostPackageInventory(const core::Context& ctx, const std::string& nodeID) override {
    auto answer = fetch(ctx, nodeID);
    if (!answer.ok()) {
      // Passed on unchanged, because the page handler recognises it with core::Is and answers 404.
      // The new error built below carries only text and would not match.
      if (core::Is(answer.error(), ErrNotColonyMember())) return answer.error();
      return core::Error::New(fmt::format("could not reach {}'s keeperd for its package inventory: {}{}", nodeID,
                                          answer.error().message(), kUnobserved));
    }
    // An answer that names no Comb fails here as well, since "" differs from the id asked for.
    // This comparison is what makes the fallback to the local keeperd in fetch acceptable.
    if (answer->node_id() != nodeID)
      return core::Error::New(fmt::format(
          "asked {} for its package inventory but the response is about {} - refusing to present another Comb's "
          "packages as this one's",
          nodeID, core::Quote(answer->node_id())));
    // The call can succeed while keeperd's own read failed. Without this check the empty lists of
    // such an answer would be converted like a real inventory.
    if (!answer->error().empty())
      return core::Error::New(fmt::format("{}'s keeperd could not read its package inventory: {}{}", nodeID,
                                          answer->error(), kUnobserved));
    return hostPkgInventoryFromProto(*answer);
  }

 private:
  std::shared_ptr<managerrpc::ManagerServiceClient> client_;
  std::shared_ptr<peerHostPkgClient> peers_;
  std::function<std::string(const std::string&)> peerAddr_;
  // Called on every fetch, so a change in the Colony's membership counts from the next request on.
  std::function<core::Result<nodeMembership>(const core::Context&)> localNodeIDGetter_;
};

// Fills exactly one of the UNREADABLE and READABLE sections. A ctemplate section stays hidden
// until it is shown, so each optional value below is set together with its section, and either-or
// pairs name a second section for the absent case.
void fillHostPkg(ctemplate::TemplateDictionary* d, const hostPkgView& v) {
  d->SetValue("NODE_ID", v.NodeID);
  // Returns before any package field is touched: the rest of the view holds only defaults after a
  // failed read and would otherwise render as a host with no packages.
  if (!v.SourceError.empty()) {
    d->SetValueAndShowSection("SOURCE_ERROR", v.SourceError, "UNREADABLE");
    return;
  }
  auto* p = d->AddSectionDictionary("READABLE");
  p->SetValue("HEADLINE", v.Headline);
  p->SetValue("HEADLINE_BADGE", v.HeadlineBadge);
  p->SetValue("HEADLINE_LABEL", v.HeadlineLabel);
  p->SetValue("HEADLINE_EXPLANATION", v.HeadlineExplanation);
  if (!v.HeadlineWarning.empty()) p->SetValueAndShowSection("HEADLINE_WARNING", v.HeadlineWarning, "WARNING");
  p->SetValue("OBSERVED_AT", v.ObservedAt);
  // Decided by the Observed flag and not by whether the text is empty, while the version below has
  // no flag of its own and goes by its text.
  if (v.Base.Observed) p->SetValueAndShowSection("OS_RELEASE", v.Base.OSRelease, "BASE_OBSERVED");
  else p->ShowSection("BASE_NOT_OBSERVED");
  if (!v.Base.OSVersion.empty()) p->SetValueAndShowSection("OS_VERSION", v.Base.OSVersion, "VERSION_READ");
  else p->ShowSection("VERSION_NOT_READ");
  p->SetValue("PKGBASE", v.Base.PkgBasePackage ? "yes" : "no");
  p->SetValue("BASE_STATUS", v.Base.Status);
  p->SetValue("BASE_BADGE", v.Base.Badge);
  if (!v.Base.Detail.empty()) p->SetValueAndShowSection("BASE_DETAIL", v.Base.Detail, "BASE_HAS_DETAIL");
  // hostPkgInventoryFromProto sets no raw output, so for a keeperd's answer this section and
  // OUTDATED_VERBATIM stay hidden.
  if (!v.Base.StatusRaw.empty()) p->SetValueAndShowSection("BASE_RAW", v.Base.StatusRaw, "BASE_VERBATIM");
  p->SetValue("CATALOGUE_STATE", v.Catalogue.State);
  p->SetValue("CATALOGUE_BADGE", v.Catalogue.Badge);
  if (!v.Catalogue.Detail.empty())
    p->SetValueAndShowSection("CATALOGUE_DETAIL", v.Catalogue.Detail, "CATALOGUE_HAS_DETAIL");
  // The outer section is added only when there is a row for it, so an empty list leaves no bare
  // heading.
  if (!v.Unknowns.empty()) {
    auto* u = p->AddSectionDictionary("UNKNOWNS");
    for (const auto& one : v.Unknowns) {
      auto* row = u->AddSectionDictionary("UNKNOWN");
      row->SetValue("SUBJECT", one.Subject);
      row->SetValue("REASON", one.Reason);
    }
  }
  p->SetIntValue("PACKAGE_COUNT", static_cast<long>(v.Ports.size()));
  p->SetIntValue("OUTDATED_COUNT", v.OutdatedCount);
  p->SetIntValue("UNKNOWN_COUNT", v.UnknownCount);
  if (v.Ports.empty()) {
    p->ShowSection("NO_PACKAGES");
  } else {
    auto* t = p->AddSectionDictionary("PACKAGES");
    for (const auto& port : v.Ports) {
      auto* row = t->AddSectionDictionary("PACKAGE");
      row->SetValue("NAME", port.Name);
      if (!port.Origin.empty()) row->SetValueAndShowSection("ORIGIN", port.Origin, "HAS_ORIGIN");
      else row->ShowSection("NO_ORIGIN");
      row->SetValue("VERSION", port.Version);
      row->SetValue("CANDIDATE", port.Candidate.empty() ? "-" : port.Candidate);
      row->SetValue("STATUS", port.Status);
      row->SetValue("BADGE", port.Badge);
      if (!port.Detail.empty()) row->SetValueAndShowSection("DETAIL", port.Detail, "HAS_DETAIL");
    }
  }
  if (!v.RawOutdated.empty()) p->SetValueAndShowSection("RAW_OUTDATED", v.RawOutdated, "OUTDATED_VERBATIM");
}

}  // namespace

// One shared instance, built on first use, which C++ makes safe across threads. Callers compare
// with core::Is, so a wrapped copy with the node id in its message still matches.
const core::Error& ErrNotColonyMember() {
  static const core::Error err = core::Error::Sentinel("not a current member of this Colony");
  return err;
}

hostpkg::BaseSystem hostPkgBaseFromProto(const pb::HostBaseSystem& base) {
  hostpkg::BaseSystem out;
  out.OSRelease = base.kernel_release();
  out.OSVersion = base.version();
  out.PkgBasePackage = base.pkgbase();
  out.Status = updateStatusWord(base.update_status());
  out.Detail = base.detail();
  out.Observed = base.observed();
  return out;
}

// Age is taken from the message and not worked out from ModifiedAt and this machine's clock. The
// page itself shows only the state and the detail.
hostpkg::Catalogue hostPkgCatalogueFromProto(const pb::HostPackageCatalogue& catalogue) {
  hostpkg::Catalogue out;
  out.Path = catalogue.path();
  out.State = catalogueStateWord(catalogue.state());
  out.ModifiedAt = unixTime(catalogue.modified_at_unix());
  out.Age = std::chrono::seconds(catalogue.age_seconds());
  out.Detail = catalogue.detail();
  return out;
}

// Converts without judging: neither node_id nor error is looked at, so callers must have checked
// both.
hostpkg::Inventory hostPkgInventoryFromProto(const pb::HostPackagesResponse& answer) {
  hostpkg::Inventory inv;
  inv.ObservedAt = unixTime(answer.observed_at_unix());
  // A missing record reads as an empty one, whose status words are "unknown".
  inv.Base = hostPkgBaseFromProto(answer.base());
  inv.Cat = hostPkgCatalogueFromProto(answer.catalogue());
  // The braces fill the fields by position, version before origin. The row built in
  // hostPkgViewFrom has origin before version; both are strings, so a swap would compile.
  for (const auto& p : answer.ports())
    inv.Ports.push_back({p.name(), p.version(), p.origin(), updateStatusWord(p.update_status()),
                         p.candidate_version(), p.detail()});
  for (const auto& u : answer.unknown()) inv.Unknowns.push_back({u.subject(), u.reason()});
  return inv;
}

// The default time stands for "no time given" and gets a fixed text. Any other time is shown in
// the server's local zone, whose name %Z adds.
std::string hostPkgTimeText(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01 00:00:00 UTC";
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

// Copies the inventory into display form and adds the badges. The counts and the headline come
// from the inventory's own methods, so the rule behind the headline lives there and not in the
// page.
hostPkgView hostPkgViewFrom(const std::string& nodeID, const hostpkg::Inventory& inv) {
  hostPkgView v;
  v.NodeID = nodeID;
  v.ObservedAt = hostPkgTimeText(inv.ObservedAt);
  v.Base = {inv.Base.OSRelease, inv.Base.OSVersion, inv.Base.PkgBasePackage, inv.Base.Observed,
            inv.Base.Status,    statusBadge(inv.Base.Status), inv.Base.Detail, inv.RawBaseVersionOutput};
  v.Catalogue = {inv.Cat.State, catalogueBadge(inv.Cat.State), inv.Cat.Detail};
  for (const auto& p : inv.Ports)
    v.Ports.push_back({p.Name, p.Origin, p.Version, p.Candidate, p.Status, statusBadge(p.Status), p.Detail});
  v.OutdatedCount = inv.OutdatedCount();
  v.UnknownCount = inv.UnknownCount();
  for (const auto& u : inv.Unknowns) v.Unknowns.push_back({u.Subject, u.Reason});
  v.RawOutdated = inv.RawOutdatedOutput;
  v.Headline = inv.Headline();
  auto text = headlineFor(v.Headline);
  v.HeadlineBadge = text.badge;
  v.HeadlineLabel = text.label;
  v.HeadlineExplanation = text.explanation;
  v.HeadlineWarning = text.warning;
  return v;
}

void Server::SetHostPkgSource(std::shared_ptr<hostPkgSource> source) {
  std::unique_lock lock(hostPkgMu_);
  hostPkgSource_ = std::move(source);
}

// Returns its own reference, so the lock is released before the slow fetch starts, and a source
// replaced meanwhile stays alive until the request using it is done.
std::shared_ptr<hostPkgSource> Server::currentHostPkgSource() const {
  std::shared_lock lock(hostPkgMu_);
  return hostPkgSource_;
}

// The source keeps a callback that holds this Server's plain pointer, so it must not be used after
// the Server is gone. The client is captured as a shared pointer and has no such limit.
void Server::EnableHostPkgSource() {
  auto client = deps_.client;
  auto getter = [client](const core::Context& ctx) -> core::Result<nodeMembership> {
    if (!client) return core::Error::New("keeperd client is not configured");
    auto status = client->Status(ctx, pb::StatusRequest());
    if (!status.ok()) return status.error();
    return nodeMembership{status->manager_node_id(),
                          {status->known_node_ids().begin(), status->known_node_ids().end()}};
  };
  SetHostPkgSource(std::make_shared<keeperdHostPkgSource>(
      client, deps_.hostPkgPeers, [this](const std::string& id) { return peerAddr(id); }, std::move(getter)));
}

void Server::handleHostPkgPage(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string id = r.PathValue("id");
  hostPkgView view;
  view.NodeID = id;
  auto source = currentHostPkgSource();
  core::Result<hostpkg::Inventory> inv =
      source ? source->HostPackageInventory(r.Context(), id)
             : core::Result<hostpkg::Inventory>(core::Error::New("no package inventory source is installed"));
  // Only a refused id becomes a 404. Every other failure still renders the page, with the reason
  // in place of the inventory.
  if (!inv.ok() && core::Is(inv.error(), ErrNotColonyMember()))
    return httpserver::WriteText(w, 404, "404 page not found");
  if (!inv.ok()) {
    view.SourceError = "could not read the package inventory for " + id + ": " + inv.error().message() + kUnobserved;
  } else {
    view = hostPkgViewFrom(id, *inv);
  }
  pageData data;
  renderHostPkgPage(w, r, data, view);
}

void Server::renderHostPkgPage(httpserver::ResponseWriter& w, httpserver::Request& r, pageData& data,
                               const hostPkgView& view) {
  data.ActivePage = "host_packages";
  data.Path = r.Path();
  data.Header = pageHeader("Host packages", "FreeBSD base system and installed Ports packages for this Comb.",
                           {trustedHTML{"<a class=\"btn btn-secondary\" href=\"/\">Back to command center</a>"}});
  withAuthFields(r, data);
  // The view is captured by reference, so Fill may run only while the caller's view is alive, that
  // is, during the render call below.
  data.Fill = [&view](ctemplate::TemplateDictionary* d) { fillHostPkg(d, view); };
  render(w, "hostpkg/packages_page.tpl", data);
}

}  // namespace varnel::frontend
