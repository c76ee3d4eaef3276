// The reconciler's driver interfaces over the host drivers keeperd builds. Each adapter borrows
// its driver, which must outlive it, and passes every call through unchanged.
#pragma once

#include "internal/bhyve/bhyve.h"
#include "internal/cluster/reconciler.h"
#include "internal/dhcpd/dhcpd.h"
#include "internal/hast/hast.h"
#include "internal/isostore/isostore.h"
#include "internal/jail/jail.h"
#include "internal/jailarchive/jailarchive.h"
#include "internal/pf/pf.h"
#include "internal/ufsmount/ufsmount.h"
#include "internal/vlan/vlan.h"
#include "internal/zfs/zfs.h"

namespace varnel::cluster {

// Dataset and snapshot access for the reconciler. The HAST provider step depends on it in a fixed
// order: check that the dataset exists, create it if not, then read its mountpoint.
class ZFSDatasets final : public DatasetManager {
 public:
  explicit ZFSDatasets(zfs::Manager& m) : m_(m) {}
  core::Error Clone(const core::Context& ctx, const std::string& snapshot, const std::string& target) override;
  core::Error CreateDataset(const core::Context& ctx, const std::string& name) override;
  core::Result<bool> DatasetExists(const core::Context& ctx, const std::string& name) override;
  core::Error DestroyDataset(const core::Context& ctx, const std::string& name) override;
  core::Result<std::string> GetProperty(const core::Context& ctx, const std::string& name,
                                        const std::string& property) override;
  core::Result<bool> SnapshotExists(const core::Context& ctx, const std::string& snapshot) override;
  core::Result<std::vector<std::string>> ListSnapshots(const core::Context& ctx, const std::string& name) override;
  core::Error DestroySnapshot(const core::Context& ctx, const std::string& snapshot) override;
  core::Result<std::vector<std::string>> ListDatasets(const core::Context& ctx) override;

 private:
  // A reference member cannot be reseated, so an adapter stays with one driver for life and cannot
  // be assigned to; copies of an adapter share the same driver. The same holds for the other
  // adapters here.
  zfs::Manager& m_;
};

// VM lifecycle for the reconciler. Creation takes the complete bhyve::Config with the name; the
// later calls identify the VM by name alone.
class BhyveVMs final : public VMManager {
 public:
  explicit BhyveVMs(bhyve::Manager& m) : m_(m) {}
  core::Error CreateVM(const core::Context& ctx, const std::string& name, const bhyve::Config& cfg) override;
  core::Error DestroyVM(const core::Context& ctx, const std::string& name) override;
  // Takes no context, so the pass cannot cancel it or put a time limit on it through this
  // interface.
  core::Result<Tap> TapName(const std::string& name) override;
  core::Result<bool> VMExists(const core::Context& ctx, const std::string& name) override;

 private:
  bhyve::Manager& m_;
};

// Answers questions about stored images by name. None of its calls takes a context, and none
// fetches an image from another node.
class ImageStore final : public ISOResolver {
 public:
  explicit ImageStore(isostore::Manager& m) : m_(m) {}
  core::Result<std::pair<uint64_t, bool>> DefaultSizeMB(const std::string& name) override;
  core::Result<bool> IsISO9660(const std::string& name) override;
  core::Result<Located> Path(const std::string& name) override;
  core::Result<Sized> VirtualSize(const std::string& name) override;

 private:
  isostore::Manager& m_;
};

// Unpacks an archive into a directory under the pass's context; the result is a bare Error, so
// nothing about the extracted content is reported back.
class Archives final : public JailArchiveExtractor {
 public:
  explicit Archives(jailarchive::Extractor& m) : m_(m) {}
  core::Error Extract(const core::Context& ctx, const std::string& archive, const std::string& directory) override;

 private:
  jailarchive::Extractor& m_;
};

// Bridges, epairs and VLAN interfaces. VLANs are addressed by number, the others by name, and the
// names the driver picks for an epair come back in EpairEnds instead of being passed in.
class VLANDriver final : public VLANManager {
 public:
  explicit VLANDriver(vlan::Manager& m) : m_(m) {}
  core::Error DestroyBridge(const core::Context& ctx, const std::string& name) override;
  core::Error DestroyEpair(const core::Context& ctx, const std::string& name) override;
  core::Error DestroyVLAN(const core::Context& ctx, uint32_t id) override;
  // The bool is extra information on success; failure is carried by the Result, so a false value
  // must not be taken for an error.
  core::Result<bool> EnsureBridge(const core::Context& ctx, const std::string& name) override;
  core::Error EnsureBridgeAddress(const core::Context& ctx, const std::string& bridge,
                                  const std::string& subnet) override;
  core::Result<vlan::EpairEnds> EnsureEpair(const core::Context& ctx, const std::string& bridge) override;
  vlan::MemberResult EnsureMember(const core::Context& ctx, const std::string& bridge,
                                  const std::string& iface) override;
  core::Result<vlan::VLANInterface> EnsureVLAN(const core::Context& ctx, uint32_t id) override;
  core::Result<vlan::InterfaceState> InterfaceStatus(const core::Context& ctx, const std::string& name) override;
  // Narrower than the driver's call of the same name, which returns a full BridgeView; only the
  // names pass through.
  core::Result<std::vector<std::string>> BridgeMembers(const core::Context& ctx, const std::string& bridge) override;

 private:
  vlan::Manager& m_;
};

// Takes the scopes of all networks in one call, since writing and reloading are a single operation
// here with no call to add or remove one scope.
class DHCPDriver final : public DHCPManager {
 public:
  explicit DHCPDriver(dhcpd::Manager& m) : m_(m) {}
  core::Error WriteAndReload(const core::Context& ctx, const std::vector<dhcpd::NetworkScope>& scopes) override;

 private:
  dhcpd::Manager& m_;
};

// Packet filter rules grouped by anchor. Filter rules and NAT have separate calls, and each call
// names the anchor it works on.
class PFDriver final : public PFManager {
 public:
  explicit PFDriver(pf::Manager& m) : m_(m) {}
  core::Error Apply(const core::Context& ctx, const std::string& anchor, const std::vector<pf::Rule>& rules) override;
  core::Error ApplyNAT(const core::Context& ctx, const std::string& anchor, const std::string& subnet,
                       const std::string& uplink) override;
  core::Error Flush(const core::Context& ctx, const std::string& anchor) override;
  core::Result<std::vector<std::string>> Anchors(const core::Context& ctx, const std::string& parent) override;

 private:
  pf::Manager& m_;
};

// Jail lifecycle by name, with the same split as for VMs: the config is needed for creation only.
class JailDriver final : public JailManager {
 public:
  explicit JailDriver(jail::Manager& m) : m_(m) {}
  core::Error CreateJail(const core::Context& ctx, const std::string& name, const jail::Config& cfg) override;
  core::Result<bool> JailExists(const core::Context& ctx, const std::string& name) override;
  core::Error RemoveJail(const core::Context& ctx, const std::string& name) override;

 private:
  jail::Manager& m_;
};

// Formatting and mounting take the device, while unmounting takes the mount point, so a caller has
// to keep both.
class UFSMounts final : public MountManager {
 public:
  explicit UFSMounts(ufsmount::Manager& m) : m_(m) {}
  core::Error FormatIfNeeded(const core::Context& ctx, const std::string& device) override;
  core::Error Mount(const core::Context& ctx, const std::string& device, const std::string& mountPoint) override;
  core::Error Unmount(const core::Context& ctx, const std::string& mountPoint) override;

 private:
  ufsmount::Manager& m_;
};

// The parts of HAST the role step drives in order: write the configuration, restart the service,
// create a new resource, set its role, and read the status back to confirm it.
class HASTDriver final : public HASTManager {
 public:
  explicit HASTDriver(hast::Manager& m) : m_(m) {}
  core::Error CreateResource(const core::Context& ctx, const std::string& name) override;
  core::Error RestartService(const core::Context& ctx) override;
  core::Error SetRole(const core::Context& ctx, const std::string& name, const hast::Role& role) override;
  core::Result<hast::Status> Status(const core::Context& ctx, const std::string& name) override;
  // Replaces the configuration from the full list of resources, so a resource left out of the list
  // is dropped from the file. It takes no context, and hastd is not restarted by it.
  core::Error WriteConfig(const std::vector<hast::Resource>& resources) override;
  core::Result<std::string> ReadConfig() override;
  core::Result<bool> ServiceRunning(const core::Context& ctx) override;

 private:
  hast::Manager& m_;
};

// The tunnel connector's stop over a run directory, for a Comb without Cloudflare configured.
class TunnelStopper final : public CloudflareManager {
 public:
  // The run directory is taken by value and moved into place, so the stopper owns its copy; the
  // runner is only referenced and has to outlive the stopper.
  TunnelStopper(core::Runner& runner, std::string runDir) : runner_(runner), runDir_(std::move(runDir)) {}
  core::Error ReconcileExposures(const core::Context& ctx, const std::string& token, const std::string& zoneID,
                                 const std::string& cnameTarget, const std::string& tunnelID,
                                 const std::string& credentialsFile,
                                 const std::vector<DesiredExposure>& exposures) override;
  core::Error StopIfRunning(const core::Context& ctx) override;

 private:
  core::Runner& runner_;
  std::string runDir_;
};

}  // namespace varnel::cluster
