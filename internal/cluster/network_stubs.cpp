// Placeholders for the network artefact and DHCP steps until they are built; each does nothing
// and succeeds, so the rest of the pass can be exercised.
#include "internal/cluster/reconciler.h"

namespace varnel::cluster {

core::Error Reconciler::reconcileNetworkArtifacts(const core::Context&, const std::vector<VMPlacement>&,
                                                  const std::vector<JailPlacement>&, const NetworkMap*) {
  return {};
}

core::Result<NetworkArtifact> Reconciler::ensureNetwork(const core::Context&, const v1::NetworkDefinition& network) {
  NetworkArtifact a;
  a.Bridge = network.bridge_name();
  return a;
}

core::Error Reconciler::reconcileDHCP(const core::Context&, const std::vector<VMPlacement>&, const NetworkMap*) {
  return {};
}

core::Result<NetworkArtifactReport> Reconciler::NetworkArtifactStatus(const std::string&) const {
  return NetworkArtifactReport{};
}

std::vector<pf::Rule> toPFRules(const std::vector<FirewallRule>& rules) {
  std::vector<pf::Rule> out;
  for (const FirewallRule& r : rules) {
    pf::Rule p;
    p.Direction = r.Direction;
    p.Action = r.Action;
    p.Protocol = r.Protocol;
    p.PortRange = r.PortRange;
    p.Any = true;
    out.push_back(p);
  }
  return out;
}

}  // namespace varnel::cluster
