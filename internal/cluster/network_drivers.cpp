/*
 * Forwards reconciler calls to the wrapped vlan, pf and dhcpd managers, with the context and
 * arguments unchanged, and hands the manager's answer straight back. Nothing is remembered between
 * calls, so what a repeated or failed call means is decided by the manager alone. The one answer
 * that changes shape is a bridge join: the manager gives a membership and an error side by side,
 * while the reconciler's interface takes one or the other.
 */
#include "internal/cluster/network_drivers.h"

namespace varnel::cluster {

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
core::Result<vlan::Membership> VLANDriver::EnsureMember(const core::Context& ctx, const std::string& bridge,
                                                        const std::string& iface) {
  vlan::MemberResult r = m_.EnsureMember(ctx, bridge, iface);
  // Must come before the membership is returned. A MemberResult can carry a filled-in membership
  // together with an error, so returning the membership first would turn a refused join into a
  // success for the caller.
  if (r.error) return r.error;
  return r.membership;
}
core::Result<vlan::VLANInterface> VLANDriver::EnsureVLAN(const core::Context& ctx, uint32_t id) {
  return m_.EnsureVLAN(ctx, id);
}
core::Result<vlan::InterfaceState> VLANDriver::InterfaceStatus(const core::Context& ctx, const std::string& name) {
  return m_.InterfaceStatus(ctx, name);
}

core::Error PFDriver::Apply(const core::Context& ctx, const std::string& anchor, const std::vector<pf::Rule>& rules) {
  return m_.Apply(ctx, anchor, rules);
}
core::Error PFDriver::ApplyNAT(const core::Context& ctx, const std::string& anchor, const std::string& subnet,
                               const std::string& uplink) {
  return m_.ApplyNAT(ctx, anchor, subnet, uplink);
}
core::Error PFDriver::Flush(const core::Context& ctx, const std::string& anchor) { return m_.Flush(ctx, anchor); }

core::Error DHCPDriver::WriteAndReload(const core::Context& ctx, const std::vector<dhcpd::NetworkScope>& scopes) {
  return m_.WriteAndReload(ctx, scopes);
}

}  // namespace varnel::cluster
