// The reconciler's network driver interfaces over the real drivers: VLANDriver over vlan::Manager,
// PFDriver over pf::Manager and DHCPDriver over dhcpd::Manager. They only pass calls on; every
// host tool still runs inside the driver, through its Runner. The wrapped driver is borrowed and
// must outlive the adapter; the threads that may call are the wrapped driver's.
#pragma once

#include "internal/cluster/reconciler.h"
#include "internal/dhcpd/dhcpd.h"
#include "internal/pf/pf.h"
#include "internal/vlan/vlan.h"

namespace varnel::cluster {

class VLANDriver final : public VLANManager {
 public:
  explicit VLANDriver(vlan::Manager& m) : m_(m) {}
  core::Error DestroyBridge(const core::Context& ctx, const std::string& name) override;
  core::Error DestroyEpair(const core::Context& ctx, const std::string& name) override;
  core::Error DestroyVLAN(const core::Context& ctx, uint32_t id) override;
  core::Result<bool> EnsureBridge(const core::Context& ctx, const std::string& name) override;
  core::Error EnsureBridgeAddress(const core::Context& ctx, const std::string& bridge, const std::string& subnet) override;
  core::Result<vlan::EpairEnds> EnsureEpair(const core::Context& ctx, const std::string& bridge) override;
  // The driver's refusal wins over the membership it comes with.
  core::Result<vlan::Membership> EnsureMember(const core::Context& ctx, const std::string& bridge,
                                              const std::string& iface) override;
  core::Result<vlan::VLANInterface> EnsureVLAN(const core::Context& ctx, uint32_t id) override;
  core::Result<vlan::InterfaceState> InterfaceStatus(const core::Context& ctx, const std::string& name) override;

 private:
  vlan::Manager& m_;
};

class PFDriver final : public PFManager {
 public:
  explicit PFDriver(pf::Manager& m) : m_(m) {}
  core::Error Apply(const core::Context& ctx, const std::string& anchor, const std::vector<pf::Rule>& rules) override;
  core::Error ApplyNAT(const core::Context& ctx, const std::string& anchor, const std::string& subnet,
                       const std::string& uplink) override;
  core::Error Flush(const core::Context& ctx, const std::string& anchor) override;

 private:
  pf::Manager& m_;
};

class DHCPDriver final : public DHCPManager {
 public:
  explicit DHCPDriver(dhcpd::Manager& m) : m_(m) {}
  core::Error WriteAndReload(const core::Context& ctx, const std::vector<dhcpd::NetworkScope>& scopes) override;

 private:
  dhcpd::Manager& m_;
};

}  // namespace varnel::cluster
