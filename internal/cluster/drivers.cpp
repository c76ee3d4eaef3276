/*
 * Carries the reconciler's calls on its abstract managers over to the host drivers for datasets,
 * VMs, images, networks, packet filtering, jails, mounts and HAST. An adapter hands its arguments
 * to the driver it was built over and returns that driver's result or error, keeping no state
 * between calls. A few answers are reshaped on the way: tap, path and size lookups become the
 * interface's own structs, and a bridge view is cut down to its member names. Reading the HAST
 * configuration goes straight to the file, and the tunnel stopper answers a request to publish
 * with a stop.
 */
#include "internal/cluster/drivers.h"

#include "internal/cloudflare/tunnel_stop.h"
#include "internal/core/atomic_file.h"

namespace varnel::cluster {

core::Error ZFSDatasets::Clone(const core::Context& ctx, const std::string& snapshot, const std::string& target) {
  return m_.Clone(ctx, snapshot, target);
}
core::Error ZFSDatasets::CreateDataset(const core::Context& ctx, const std::string& name) {
  return m_.CreateDataset(ctx, name);
}
// Failure and absence stay apart: an error means the question could not be answered, while a false
// value means the dataset is not there. Callers must test the result before the bool inside it, or
// a failed check would read as a missing dataset.
core::Result<bool> ZFSDatasets::DatasetExists(const core::Context& ctx, const std::string& name) {
  return m_.DatasetExists(ctx, name);
}
core::Error ZFSDatasets::DestroyDataset(const core::Context& ctx, const std::string& name) {
  return m_.DestroyDataset(ctx, name);
}
// The property comes back as text. The HAST provisioning asks for "mountpoint" this way and builds
// the path of its backing file from the answer.
core::Result<std::string> ZFSDatasets::GetProperty(const core::Context& ctx, const std::string& name,
                                                   const std::string& property) {
  return m_.GetProperty(ctx, name, property);
}
core::Result<bool> ZFSDatasets::SnapshotExists(const core::Context& ctx, const std::string& snapshot) {
  return m_.SnapshotExists(ctx, snapshot);
}
core::Result<std::vector<std::string>> ZFSDatasets::ListSnapshots(const core::Context& ctx, const std::string& name) {
  return m_.ListSnapshots(ctx, name);
}
core::Error ZFSDatasets::DestroySnapshot(const core::Context& ctx, const std::string& snapshot) {
  return m_.DestroySnapshot(ctx, snapshot);
}
core::Result<std::vector<std::string>> ZFSDatasets::ListDatasets(const core::Context& ctx) {
  return m_.ListDatasets(ctx);
}

core::Error BhyveVMs::CreateVM(const core::Context& ctx, const std::string& name, const bhyve::Config& cfg) {
  return m_.CreateVM(ctx, name, cfg);
}
core::Error BhyveVMs::DestroyVM(const core::Context& ctx, const std::string& name) { return m_.DestroyVM(ctx, name); }
// The interface has its own Tap type, so the driver's answer is copied field by field instead of
// returned directly. A false found flag is a successful answer, separate from the error path, and
// reaches the caller as it is.
core::Result<VMManager::Tap> BhyveVMs::TapName(const std::string& name) {
  auto t = m_.TapName(name);
  if (!t) return t.error();
  return Tap{t->tap, t->found};
}
core::Result<bool> BhyveVMs::VMExists(const core::Context& ctx, const std::string& name) {
  return m_.VMExists(ctx, name);
}

core::Result<std::pair<uint64_t, bool>> ImageStore::DefaultSizeMB(const std::string& name) {
  return m_.DefaultSizeMB(name);
}
core::Result<bool> ImageStore::IsISO9660(const std::string& name) { return m_.IsISO9660(name); }
// The driver answers with a pair; first and second are put into Located in that order, so a change
// to the field order of either side must be matched here.
core::Result<ISOResolver::Located> ImageStore::Path(const std::string& name) {
  auto p = m_.Path(name);
  if (!p) return p.error();
  return Located{p->first, p->second};
}
core::Result<ISOResolver::Sized> ImageStore::VirtualSize(const std::string& name) {
  // The pair may be read only once the result is known to hold a value, hence the early return of
  // the error before Sized is built.
  auto v = m_.VirtualSize(name);
  if (!v) return v.error();
  return Sized{v->first, v->second};
}

core::Error Archives::Extract(const core::Context& ctx, const std::string& archive, const std::string& directory) {
  return m_.Extract(ctx, archive, directory);
}

core::Error VLANDriver::DestroyBridge(const core::Context& ctx, const std::string& name) {
  return m_.DestroyBridge(ctx, name);
}
core::Error VLANDriver::DestroyEpair(const core::Context& ctx, const std::string& name) {
  return m_.DestroyEpair(ctx, name);
}
core::Error VLANDriver::DestroyVLAN(const core::Context& ctx, uint32_t id) { return m_.DestroyVLAN(ctx, id); }
core::Result<bool> VLANDriver::EnsureBridge(const core::Context& ctx, const std::string& name) {
  return m_.EnsureBridge(ctx, name);
}
core::Error VLANDriver::EnsureBridgeAddress(const core::Context& ctx, const std::string& bridge,
                                            const std::string& subnet) {
  return m_.EnsureBridgeAddress(ctx, bridge, subnet);
}
core::Result<vlan::EpairEnds> VLANDriver::EnsureEpair(const core::Context& ctx, const std::string& bridge) {
  return m_.EnsureEpair(ctx, bridge);
}
// The one VLAN call that returns neither Error nor Result: the outcome travels inside
// MemberResult, so callers have to inspect that type.
vlan::MemberResult VLANDriver::EnsureMember(const core::Context& ctx, const std::string& bridge,
                                            const std::string& iface) {
  return m_.EnsureMember(ctx, bridge, iface);
}
core::Result<vlan::VLANInterface> VLANDriver::EnsureVLAN(const core::Context& ctx, uint32_t id) {
  return m_.EnsureVLAN(ctx, id);
}
core::Result<vlan::InterfaceState> VLANDriver::InterfaceStatus(const core::Context& ctx, const std::string& name) {
  return m_.InterfaceStatus(ctx, name);
}
// The driver returns a whole BridgeView, while the interface promises only names; the rest of the
// view is dropped here. A bridge without members gives an empty list, not an error.
core::Result<std::vector<std::string>> VLANDriver::BridgeMembers(const core::Context& ctx, const std::string& bridge) {
  core::Result<vlan::BridgeView> view = m_.BridgeMembers(ctx, bridge);
  if (!view) return view.error();
  return view->Members;
}

core::Error DHCPDriver::WriteAndReload(const core::Context& ctx, const std::vector<dhcpd::NetworkScope>& scopes) {
  return m_.WriteAndReload(ctx, scopes);
}

// Rules are handed over as one list for the anchor, in the caller's order.
core::Error PFDriver::Apply(const core::Context& ctx, const std::string& anchor, const std::vector<pf::Rule>& rules) {
  return m_.Apply(ctx, anchor, rules);
}
core::Error PFDriver::ApplyNAT(const core::Context& ctx, const std::string& anchor, const std::string& subnet,
                               const std::string& uplink) {
  return m_.ApplyNAT(ctx, anchor, subnet, uplink);
}
core::Error PFDriver::Flush(const core::Context& ctx, const std::string& anchor) { return m_.Flush(ctx, anchor); }
core::Result<std::vector<std::string>> PFDriver::Anchors(const core::Context& ctx, const std::string& parent) {
  return m_.Anchors(ctx, parent);
}

core::Error JailDriver::CreateJail(const core::Context& ctx, const std::string& name, const jail::Config& cfg) {
  return m_.CreateJail(ctx, name, cfg);
}
core::Result<bool> JailDriver::JailExists(const core::Context& ctx, const std::string& name) {
  return m_.JailExists(ctx, name);
}
core::Error JailDriver::RemoveJail(const core::Context& ctx, const std::string& name) {
  return m_.RemoveJail(ctx, name);
}

core::Error UFSMounts::FormatIfNeeded(const core::Context& ctx, const std::string& device) {
  return m_.FormatIfNeeded(ctx, device);
}
core::Error UFSMounts::Mount(const core::Context& ctx, const std::string& device, const std::string& mountPoint) {
  return m_.Mount(ctx, device, mountPoint);
}
core::Error UFSMounts::Unmount(const core::Context& ctx, const std::string& mountPoint) {
  return m_.Unmount(ctx, mountPoint);
}

core::Error HASTDriver::CreateResource(const core::Context& ctx, const std::string& name) {
  return m_.CreateResource(ctx, name);
}
core::Error HASTDriver::RestartService(const core::Context& ctx) { return m_.RestartService(ctx); }
// Success here says only that the driver accepted the request. The role step reads Status
// afterwards and compares the reported role before it relies on the change.
core::Error HASTDriver::SetRole(const core::Context& ctx, const std::string& name, const hast::Role& role) {
  return m_.SetRole(ctx, name, role);
}
core::Result<hast::Status> HASTDriver::Status(const core::Context& ctx, const std::string& name) {
  return m_.Status(ctx, name);
}
core::Error HASTDriver::WriteConfig(const std::vector<hast::Resource>& resources) { return m_.WriteConfig(resources); }
// Asks the manager for the path instead of keeping a copy, so the text read is that of the
// manager's own config file. The role step compares it with freshly rendered text to decide
// whether a running hastd can be left alone.
core::Result<std::string> HASTDriver::ReadConfig() { return core::ReadFile(m_.ConfigPath()); }
core::Result<bool> HASTDriver::ServiceRunning(const core::Context& ctx) { return m_.ServiceRunning(ctx); }

// The unnamed parameters are ignored, so even a non-empty list of exposures leads to a stop, and
// the caller gets the stop's own error or success.
core::Error TunnelStopper::ReconcileExposures(const core::Context& ctx, const std::string&, const std::string&,
                                              const std::string&, const std::string&, const std::string&,
                                              const std::vector<DesiredExposure>&) {
  // Publishing needs the Cloudflare API client; a stopper only ever stops.
  return StopIfRunning(ctx);
}
// Needs only the runner and the run directory, no API token, which is why it works where
// Cloudflare is not configured.
core::Error TunnelStopper::StopIfRunning(const core::Context& ctx) {
  return cloudflare::StopIfRunning(runner_, ctx, runDir_);
}

}  // namespace varnel::cluster
