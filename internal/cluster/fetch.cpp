// Fetching what a Cell needs and this Comb lacks: ask every other member's keeperd for its list of
// names and ask the first exact holder to push the object here.
#include <algorithm>
#include <functional>

#include "internal/cluster/reconciler.h"
#include "internal/core/text.h"

namespace varnel::cluster {

namespace {

// What differs between the kinds of objects a Comb fetches.
struct FetchKind {
  std::function<core::Result<std::vector<std::string>>(const core::Context&, const std::string& addr)> list;
  std::function<core::Error(const core::Context&, const std::string& addr)> push;
  std::string wanted;
  std::string pushFailure;  // followed by the member id
  std::string notFound;
  std::string noPeers;
};

core::Error FetchFromPeer(Reconciler& r, const core::Context& ctx, const FetchKind& kind) {
  if (r.Peers == nullptr) return core::Error::New(kind.noPeers);
  core::Result<std::map<std::string, std::string>> members = r.resolvePeerAddresses(ctx);
  if (!members) return core::Wrap("resolving peer addresses", members.error());
  for (const auto& [id, host] : *members) {
    if (id == r.LocalNodeID) continue;
    const std::string addr = r.peerAddr(host);
    // An unreachable or refusing member is one that lacks the object; a hung one must not hold
    // the pass, so each listing has its own limit. The names are only compared.
    core::Result<std::vector<std::string>> names =
        r.withPeerLimit(ctx, [&](const core::Context& c) { return kind.list(c, addr); });
    if (!names) continue;
    if (std::find(names->begin(), names->end(), kind.wanted) == names->end()) continue;
    // The push is the whole transfer and keeps the pass's own context.
    return core::Wrap(kind.pushFailure + id, kind.push(ctx, addr));
  }
  return core::Error::New(kind.notFound);
}

}  // namespace

core::Error Reconciler::fetchImageFromPeer(const core::Context& ctx, const std::string& image) {
  const std::string q = core::Quote(image);
  FetchKind kind{
      [&](const core::Context& c, const std::string& addr) { return Peers->ListISONames(c, addr); },
      [&](const core::Context& c, const std::string& addr) { return Peers->RequestISOPush(c, addr, image, LocalNodeID); },
      image,
      "fetching " + q + " from ",
      "image " + q + " not found on any known cluster node",
      "image " + q +
          " not found locally, and no peer forwarding is configured on this node to look elsewhere (expected on a "
          "single-node deployment - add the image locally, or join a peer that already has it)"};
  return FetchFromPeer(*this, ctx, kind);
}

core::Error Reconciler::fetchTemplateFromPeer(const core::Context& ctx, const std::string& templateName) {
  const std::string q = core::Quote(templateName);
  FetchKind kind{
      [&](const core::Context& c, const std::string& addr) { return Peers->ListJailTemplateNames(c, addr); },
      [&](const core::Context& c, const std::string& addr) {
        return Peers->RequestJailTemplatePush(c, addr, templateName, LocalNodeID);
      },
      templateName,
      "fetching base template " + q + " from ",
      "jail base template " + q + " not found on any known cluster node",
      "jail base template " + q +
          " not found locally, and no peer forwarding is configured on this node to look elsewhere (expected on a "
          "single-node deployment - create the template locally, or join a peer that already has it)"};
  return FetchFromPeer(*this, ctx, kind);
}

core::Error Reconciler::fetchVMSnapshotFromPeerFor(const core::Context& ctx, const std::string& vmID,
                                                   const std::string& physicalID, const std::string& snapshot) {
  const std::string sq = core::Quote(snapshot), vq = core::Quote(vmID);
  FetchKind kind{
      [&](const core::Context& c, const std::string& addr) {
        return Peers->ListVMSnapshotNamesFor(c, addr, vmID, physicalID);
      },
      [&](const core::Context& c, const std::string& addr) {
        return Peers->RequestVMSnapshotPushFor(c, addr, vmID, physicalID, snapshot, LocalNodeID);
      },
      snapshot,
      "fetching VM snapshot " + sq + " from ",
      "VM snapshot " + sq + " of VM " + vq + " does not exist locally and was not found on any other known cluster node",
      "VM snapshot " + sq + " of VM " + vq +
          " does not exist locally, and no peer forwarding is configured on this node to look elsewhere (expected on "
          "a single-node deployment - take the snapshot on the node that will host the clone, or configure peer "
          "forwarding so it can be fetched)"};
  return FetchFromPeer(*this, ctx, kind);
}

}  // namespace varnel::cluster
