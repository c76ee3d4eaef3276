// The DHCP step of the reconcile pass: one dnsmasq scope per managed network that a local VM with a
// fixed address uses, one static lease per such VM, and a rewrite and restart of dnsmasq only when
// the rendered configuration differs from the one this process last handed over.
#include <algorithm>
#include <map>

#include "internal/cluster/network_artifacts.h"
#include "internal/cluster/reconciler.h"

namespace varnel::cluster {
namespace {

// The scopes in ascending byte order of their bridges; leases follow the VMs' order, which is
// ascending VM id. Deleted VMs, VMs without a network or an address, and VMs whose network is not
// defined are left out; stopped VMs keep their leases. A network whose bridge name the network step
// refuses has no bridge to serve, so it gets no scope either.
std::vector<dhcpd::NetworkScope> Scopes(const std::vector<VMPlacement>& vms, const NetworkMap* networks,
                                        const std::string& dnsServer) {
  std::map<std::string, dhcpd::NetworkScope> byNetwork;
  for (const auto& vm : vms) {
    if (vm.Deleting || vm.NetworkID.empty() || vm.IPAddress.empty() || networks == nullptr) continue;
    auto def = networks->find(vm.NetworkID);
    if (def == networks->end() || checkBridgeName(networkBridgeName(def->second))) continue;
    auto [it, first] = byNetwork.try_emplace(vm.NetworkID);
    dhcpd::NetworkScope& scope = it->second;
    if (first) {
      scope.Bridge = networkBridgeName(def->second);
      scope.Subnet = def->second.subnet();
      scope.DNSServer = dnsServer;
      scope.Gateway = def->second.external_gateway();
    }
    scope.Leases.push_back(dhcpd::Lease{vm.MACAddress, vm.IPAddress, vm.ID});
  }
  std::vector<dhcpd::NetworkScope> scopes;
  for (auto& [id, scope] : byNetwork) scopes.push_back(std::move(scope));
  std::stable_sort(scopes.begin(), scopes.end(),
                   [](const dhcpd::NetworkScope& a, const dhcpd::NetworkScope& b) { return a.Bridge < b.Bridge; });
  return scopes;
}

}  // namespace

core::Error Reconciler::reconcileDHCP(const core::Context& ctx, const std::vector<VMPlacement>& ownedVMs,
                                      const NetworkMap* networks) {
  const auto scopes = Scopes(ownedVMs, networks, DNSServer);
  auto text = dhcpd::RenderConfig(scopes);
  if (!text) return core::Wrap("rendering dnsmasq config", text.error());
  // The rendered text always holds the header, so the first pass of a process always writes.
  if (*text == lastDHCPConfig_) return core::Error();
  if (core::Error e = DHCP->WriteAndReload(ctx, scopes)) return e;
  lastDHCPConfig_ = *text;
  return core::Error();
}

}  // namespace varnel::cluster
