// The check table. Its order is the order the program probes and fixes in: the pool before the
// dataset under it, and later rows rely on what earlier ones put in place.
#include "internal/install/install.h"
#include "internal/install/rows.h"

namespace varnel::install {
namespace {

// Builds a row that applies on every run. The braces take the description before the risk, the
// reverse of this function's parameters. Without an apply the row can only report: in the table
// below that is so for each RiskManualOnly row, while the RiskSafe and RiskNetwork rows each bring
// one.
Check row(const char* id, std::string_view risk, const char* description, ProbeFunc probe, ApplyFunc apply = nullptr) {
  return Check{id, description, std::string(risk), always, std::move(probe), std::move(apply)};
}

// A row that runs only when the operator named what it checks; none: it always runs.
Check when(std::function<bool(const Options&)> applicable, Check c) {
  // Overwrites the `always` that row() put in. A nullptr becomes an empty std::function, which
  // throws std::bad_function_call when called, so code that walks the table has to test Applicable
  // before calling it. The restart-guardrail-token row is built that way.
  c.Applicable = std::move(applicable);
  return c;
}

// Every row is in the table on every run; options decide only through Applicable whether it
// counts. Keep a row behind those it builds on when adding or moving one: pf-anchor stands before
// pf-enabled, dnsmasq-pkg before dnsmasq-rc-enable, and vlan-uplink before bhyve-bridge before
// uplink-bridging. The braces make an initializer_list, whose elements are copied into the vector,
// so Check has to stay copyable.
std::vector<Check> buildChecks() {
  // Joined at run time because the path comes from a constant, where the other rows pass literals.
  // The string is a local that ends with this function, so a description kept as a bare pointer to
  // it would dangle.
  const std::string tokenDescription = std::string(kRestartGuardrailTokenPath) + " exists and is non-empty (ADR-0103)";
  return {
      row("keeperd-node-id", RiskManualOnly,
          "keeperd.json's node_id is a real node id, not the sample's literal placeholder", probeKeeperdNodeID),
      row("transport-encryption", RiskManualOnly, "tallyd and keeperd inter-host transports are encrypted (issue #97)",
          probeTransportEncryption),
      row("tls-dir-old-location", RiskManualOnly,
          "this Comb's serving certificate has moved into /usr/local/etc/varnel/tls, not the older sibling directory",
          probeTLSDirOldLocation),
      row("zfs-pool", RiskManualOnly, "a ZFS pool exists for Varnel's datasets", probeZFSPool),
      row("zfs-base-dataset", RiskSafe,
          "the -zfs-base dataset keeperd provisions VM/jail datasets under already exists", probeZFSBaseDataset,
          applyZFSBaseDataset),
      row("vmm-loaded", RiskSafe, "vmm.ko (bhyve's kernel module) is loaded", probeVMMLoaded, applyVMMLoaded),
      row("nmdm-loaded", RiskSafe,
          "nmdm.ko (bhyve serial console) is loaded - not loaded by default on FreeBSD, unlike tap(4) (ADR-0032)",
          probeNMDMLoaded, applyNMDMLoaded),
      row("bhyve-firmware-pkg", RiskSafe, "the bhyve UEFI firmware package is installed", probeBhyveFirmwarePkg,
          applyBhyveFirmwarePkg),
      row("bhyve-binaries", RiskManualOnly, "bhyve(8)/bhyvectl(8) are present (base system sanity check)",
          probeBhyveBinaries),
      row("dnsmasq-pkg", RiskSafe, "dnsmasq is installed (Varnel's DHCP backend, ADR-0022)", probeDnsmasqPkg,
          applyDnsmasqPkg),
      row("dnsmasq-rc-enable", RiskSafe,
          "dnsmasq_enable is not YES in rc.conf - Varnel's own reconciler starts/restarts dnsmasq itself on every "
          "network change (ADR-0022), so a boot-time rc.d start only races it before the first reconcile tick "
          "creates the interface",
          probeDnsmasqRCEnable, applyDnsmasqRCEnable),
      row("pf-anchor", RiskSafe,
          "pf.conf reserves an Varnel anchor point (anchor \"varnel/*\"), required by internal/pf", probePfAnchor,
          applyPfAnchor),
      row("pf-enabled", RiskSafe, "pf is enabled and running", probePfEnabled, applyPfEnabled),
      row("etc-services", RiskSafe,
          "Varnel's own daemons (tallyd/keeperd/frontend/ferryd) are registered in /etc/services", probeEtcServices,
          applyEtcServices),
      when(enableNAT, row("gateway-enable", RiskSafe,
                          "gateway_enable=YES (IP forwarding) for self-hosted outbound NAT (ADR-0048)",
                          probeGatewayEnable, applyGatewayEnable)),
      when(uplinkGiven, row("vlan-uplink", RiskManualOnly, "the operator-named uplink NIC (-vlan-uplink) exists",
                            probeVLANUplink)),
      when(bridgeGiven, row("bhyve-bridge", RiskNetwork,
                            "the bhyve bridge (-bhyve-bridge) exists and has the uplink NIC (-vlan-uplink) attached to "
                            "it",
                            probeBhyveBridge, applyBhyveBridge)),
      when(uplinkBridgingGiven,
           row("uplink-bridging", RiskManualOnly,
               "uplink_bridged networks (-allow-uplink-bridging) are configured on top of a working "
               "-bhyve-bridge/-vlan-uplink pair",
               probeUplinkBridging)),
      when(hastGiven, row("hastd-enable", RiskManualOnly,
                          "hastd_enable=YES, for HAST-replicated VM disks/jails (ADR-0026) - opt in via -enable-hast",
                          probeHastdEnable)),
      when(hastTunnelGiven,
           row("hast-tunnel-interface", RiskManualOnly,
               "the host interface carrying the encrypted HAST replication transport exists (ADR-0158)",
               probeHASTTunnelInterface)),
      when(nullptr, row("restart-guardrail-token", RiskManualOnly, tokenDescription.c_str(),
                        probeRestartGuardrailToken)),
      when(pamGiven, row("pam-service", RiskManualOnly,
                         "the /etc/pam.d/<service> file for -pam-service exists (ADR-0030)", probePAMService)),
  };
}

}  // namespace

// Filled during static initialization, before main. The order between source files is not fixed
// there, so another file's static initializer cannot count on finding the rows. A const at
// namespace scope is also private to its file unless an extern declaration comes first.
const std::vector<Check> Checks = buildChecks();

}  // namespace varnel::install
