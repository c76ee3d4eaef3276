/*
 * Builds a trace by appending steps to one Result and then reading the verdict off their statuses.
 * Compute refuses a malformed request before any step exists, then judges the stages in a fixed
 * order. A blocked stage does not end the walk; it ends early only when there is no usable managed
 * network to judge the later stages by. Each such exit, like the normal one, goes through
 * finalize, which sets the overall status and summary.
 */
#include "internal/pathtrace/pathtrace.h"

#include <arpa/inet.h>

#include "internal/cellrules/cellrules.h"
#include "internal/core/text.h"

namespace varnel::pathtrace {
namespace {

// The arguments follow the field order of Step, which is filled by position. All five fields are
// strings, so reordering them in the struct would still compile and put texts in the wrong places.
void Add(Result& r, std::string stage, std::string status, std::string summary, std::string evidence,
         std::string explanation) {
  r.Steps.push_back(Step{std::move(stage), std::move(status), std::move(summary), std::move(evidence),
                         std::move(explanation)});
}

// These two stand in the evidence field of steps that have no record or observation behind them.
constexpr char kGap[] = "Cell Path Trace v1 evidence gap";
constexpr char kBoundary[] = "Cell Path Trace v1 boundary";

// Adds exactly one step, and the first matching branch decides. The error and deleting phases must
// be tested before the plain "running" branch, or a running Cell whose reconciliation failed would
// read "unknown" instead of "blocked".
void AddCellStep(Result& r, const Cell& c) {
  if (c.DesiredState == "stopped") {
    Add(r, "Cell", "blocked", "Cell is configured to be stopped", "raft VM desired state",
        "A stopped Cell cannot originate live network traffic.");
  } else if (c.DesiredState == "deleting" || c.Phase == "deleting") {
    Add(r, "Cell", "blocked", "Cell is being deleted", "raft VM desired state and phase",
        "A deleting Cell is not a stable source for a path trace.");
  } else if (c.Phase == "error") {
    Add(r, "Cell", "blocked", "Cell reconciliation is in error", "raft VM phase",
        c.PhaseError.empty() ? "the reconciler reported an unspecified error" : c.PhaseError);
  } else if (c.DesiredState == "running" && c.Phase == "ready") {
    Add(r, "Cell", "clear", "Cell is intended to run and reported ready", "raft VM desired state and phase",
        "The owner Comb last reported the running Cell ready.");
  } else if (c.DesiredState == "running") {
    Add(r, "Cell", "unknown", "Cell is not yet reported ready", "raft VM phase",
        "The current phase is " + core::Quote(c.Phase.empty() ? "pending" : c.Phase) + ".");
  } else {
    // Reached when the desired state is empty or not one of the known words, even if the phase
    // says ready.
    Add(r, "Cell", "unknown", "Cell desired state is unspecified", "raft VM desired state",
        "Varnel cannot confirm that the Cell is intended to be running.");
  }
}

// Closes a trace that ends before the firewall and route stages, under the same stage name and
// status as the full walk uses.
void AddEarlyStop(Result& r) {
  Add(r, "Destination response", "not_applicable", "No active probe was sent", kBoundary,
      "The destination was not contacted.");
}

// The comparison is exact. Compute lower-cases the requested protocol but the rule's text is taken
// as stored, so a rule for "TCP" matches nothing.
bool ProtocolMatches(const Rule& rule, const std::string& protocol) {
  return rule.Protocol.empty() || rule.Protocol == protocol;
}

// A decimal port from 0 to 65535 with nothing else around it.
std::optional<uint32_t> ParsePort(std::string_view s) {
  // Five digits give at most 99999, so v cannot overflow below. Leading zeros are accepted within
  // that length: "00080" reads as 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

// Adds one step and returns at the first condition that settles it. A paused firewall or a Cell
// without outbound rules is clear whatever the packet filter's state, so both are tested before
// that state. Protocol and port are demanded only once there are enforced rules that could depend
// on them.
void addFirewallStep(Result& r, const std::string& protocol, uint32_t port, const Input& in) {
  auto step = [&](std::string status, std::string summary, std::string explanation) {
    Add(r, "Firewall policy", std::move(status), std::move(summary), "raft VM firewall intent", std::move(explanation));
  };
  const OwnerEvidence& ev = in.Evidence;
  if (in.Cell.FirewallPaused) {
    return step("clear", "Cell firewall enforcement is paused", "Varnel applies an empty allow-all anchor while paused.");
  }
  // The pointers refer to the rules inside in, which outlives this call. Stored order is kept
  // because the last matching rule decides.
  std::vector<const Rule*> out;
  for (const auto& rule : in.Cell.Rules) {
    if (rule.Direction == "out") out.push_back(&rule);
  }
  if (out.empty()) {
    return step("clear", "No outbound Cell firewall rule restricts this path",
                "Varnel's empty or inbound-only Cell anchor preserves allow-all outbound behavior.");
  }
  if (!ev.PFKnown) {
    return step("unknown", "Owner Comb packet-filter state is unknown",
                ev.PFDetail.empty() ? "Varnel cannot confirm that the declared Cell rules are currently enforced."
                                    : ev.PFDetail);
  }
  if (!ev.PFEnabled) {
    return step("unknown", "Declared Cell firewall rules are not enforced",
                ev.PFDetail.empty() ? "The owner Comb reports PF disabled." : ev.PFDetail);
  }
  if (protocol.empty()) {
    return step("unknown", "Protocol is required to evaluate outbound rules",
                "The Cell has outbound rules, but this trace did not specify tcp, udp, or icmp.");
  }
  // For icmp the port stays 0, which portMatches never accepts, so a rule with a port range cannot
  // decide an icmp trace.
  if ((protocol == "tcp" || protocol == "udp") && port == 0) {
    // Without a port, a rule for part of the port range decides only when it agrees with what the
    // rules for the whole range say at that point.
    std::string running = "pass";
    // A lone block of port 25 differs from the starting "pass" and makes the answer depend on the
    // port. A lone pass of port 25 does not, since every port passes anyway.
    bool ambiguous = false;
    for (const Rule* rule : out) {
      if (!ProtocolMatches(*rule, protocol)) continue;
      if (rule->PortRange.empty()) {
        // A rule for the whole range overrides everything before it, so any doubt raised by
        // earlier partial rules is dropped.
        running = rule->Action;
        ambiguous = false;
      } else if (rule->Action != running) {
        ambiguous = true;
      }
    }
    if (ambiguous) {
      return step("unknown", "Destination port is required to evaluate outbound rules",
                  "At least one matching protocol rule can change the result for only part of the port range.");
    }
  }
  std::optional<std::string> action;
  // There is no break, so a later match replaces an earlier one. When tcp or udp comes here
  // without a port, only whole-range rules can match; the partial rules passed over either agreed
  // with the result or were overridden.
  for (const Rule* rule : out) {
    if (ProtocolMatches(*rule, protocol) && (rule->PortRange.empty() || portMatches(rule->PortRange, port))) {
      action = rule->Action;
    }
  }
  if (!action) {
    return step("clear", "No outbound rule matches this path",
                "Varnel's established default for unmatched Cell traffic is allow.");
  }
  if (*action == "block") {
    return step("blocked", "Declared outbound firewall policy blocks this path", "The last matching Varnel Cell rule is block.");
  }
  step("clear", "Declared outbound firewall policy passes this path", "The last matching Varnel Cell rule is pass.");
}

// Judges the outbound NAT, which is needed only when the destination is off the subnet and no
// external gateway is declared. Disabled PF is a blocker here, while the firewall step calls it
// "unknown": without PF the rules merely go unenforced, but NAT cannot work.
void addNATStep(Result& r, const OwnerEvidence& ev) {
  auto step = [&](std::string status, std::string summary, std::string explanation) {
    Add(r, "Route and NAT", std::move(status), std::move(summary), "owner Comb PF status and NAT-uplink assumption",
        std::move(explanation));
  };
  if (!ev.PFKnown) {
    return step("unknown", "Owner Comb packet-filter state is unknown",
                ev.PFDetail.empty() ? "Varnel could not read HostStats from the owner Comb." : ev.PFDetail);
  }
  if (!ev.PFEnabled) {
    return step("blocked", "Owner Comb packet filter is disabled",
                ev.PFDetail.empty() ? "Self-hosted outbound NAT requires PF." : ev.PFDetail);
  }
  if (ev.NATStatus == "clear") return step("clear", "NAT uplink owns the observed default route", ev.NATDetail);
  // "not_applicable" also blocks, because this step is reached only by a path that depends on NAT.
  if (ev.NATStatus == "blocked" || ev.NATStatus == "not_applicable") {
    return step("blocked", "No usable self-hosted NAT route is proven", ev.NATDetail);
  }
  // Any other NAT status, an empty one included, counts as unverified.
  step("unknown", "Self-hosted NAT route is unverified", ev.NATDetail);
}

// Goes through the steps twice, first for "blocked" and then for "unknown". A blocker in a late
// stage therefore outranks a gap in an early one, and within one status the earliest step supplies
// the summary.
Result finalize(Result r) {
  r.NonAtomic = true;
  r.ActiveProbe = false;
  for (const char* decisive : {"blocked", "unknown"}) {
    for (const auto& s : r.Steps) {
      if (s.Status != decisive) continue;
      r.Status = decisive;
      // The std::string makes this a comparison of text; two plain char pointers would be compared
      // by address.
      r.Summary = std::string(decisive == std::string("blocked") ? "First blocker: " : "First evidence gap: ") +
                  s.Stage + ": " + s.Summary;
      return r;
    }
  }
  // Steps marked "not_applicable" do not stand in the way of a clear result.
  r.Status = "clear";
  r.Summary = "No blocker was found within Cell Path Trace v1's observed scope.";
  return r;
}

}  // namespace

// Splits at the first dash and includes both ends. A missing half does not leave the range open:
// "1000-" has an empty upper half, which ParsePort refuses. In "1-2-3" the upper half is "2-3",
// which fails as well.
bool portMatches(const std::string& range, uint32_t port) {
  // Port 0 means that the request named no port, so even "0-65535" must not match it.
  if (port == 0) return false;
  const size_t dash = range.find('-');
  if (dash == std::string::npos) {
    auto v = ParsePort(range);
    return v && *v == port;
  }
  auto low = ParsePort(std::string_view(range).substr(0, dash));
  auto high = ParsePort(std::string_view(range).substr(dash + 1));
  return low && high && *low <= port && port <= *high;
}

core::Result<Result> Compute(const Input& in) {
  const std::string destination(core::TrimSpace(in.Destination));
  const std::string protocol = core::ToLower(core::TrimSpace(in.Protocol));
  if (destination.empty()) return core::Error::New("destination is required");
  if (!protocol.empty() && protocol != "tcp" && protocol != "udp" && protocol != "icmp") {
    return core::Error::New("protocol " + core::Quote(in.Protocol) + " is invalid: use tcp, udp, icmp, or leave it empty");
  }
  if (in.Port > 65535) return core::Error::New("port " + std::to_string(in.Port) + " is invalid");
  // An empty protocol fails here too, since a port alone does not say whose port it is.
  if (in.Port != 0 && protocol != "tcp" && protocol != "udp") {
    return core::Error::New("a destination port requires tcp or udp");
  }
  const std::optional<uint32_t> dest4 = cellrules::ParseIPv4(destination);
  const bool is_address = cellrules::ValidIPAddress(destination);
  if (is_address && !dest4) return core::Error::New("IPv6 destinations are not supported in Cell Path Trace v1");

  const Cell& cell = in.Cell;
  Result r;
  AddCellStep(r, cell);
  // The walk continues without an owner, so a second "Virtual interface" step can follow this one.
  if (cell.NodeID.empty()) {
    Add(r, "Virtual interface", "blocked", "Cell has no owner Comb", "raft VM definition",
        "Varnel cannot identify the Comb whose network state must be inspected.");
  }
  Add(r, "Tap attachment", "unknown", "Current tap attachment is not observed", kGap,
      "A ready phase records successful reconciliation, but v1 has no current owner-Comb tap observation or freshness "
      "timestamp.");
  // Without a network reference there is no subnet or gateway to judge the remaining stages by, so
  // the trace ends here.
  if (cell.NetworkID.empty()) {
    Add(r, "Virtual interface", "unknown", "Cell uses the flat-bridge path", "raft VM definition",
        "The flat bridge is node-local configuration and is not represented in the Cell's replicated network intent.");
    AddEarlyStop(r);
    return finalize(std::move(r));
  }
  if (!cell.IPAddress.empty() && !cell.MACAddress.empty()) {
    Add(r, "Virtual interface", "clear", "Cell has an assigned IPv4 and MAC address", "raft VM definition",
        cell.IPAddress + " via " + cell.MACAddress);
  } else {
    Add(r, "Virtual interface", "blocked", "Managed-network address assignment is incomplete", "raft VM definition",
        "A managed-network Cell must have both an assigned IPv4 address and MAC address.");
  }
  // The flat bridge has already returned, so an absent network at this point means that the Cell
  // refers to one that was not found.
  if (!in.Net) {
    Add(r, "Managed network", "blocked", "Referenced managed network was not found", "raft network list",
        "The Cell references network " + core::Quote(cell.NetworkID) + ".");
    AddEarlyStop(r);
    return finalize(std::move(r));
  }
  const Network& net = *in.Net;
  auto subnet = cellrules::ParsePrefix(net.Subnet);
  // The route stage needs this subnet, so an unusable one ends the trace. ok() is tested first
  // because the prefix may be read only after a successful parse.
  if (!subnet.ok() || !subnet->is4) {
    Add(r, "Managed network", "blocked", "Managed network has an invalid IPv4 subnet", "raft network definition",
        "Configured subnet: " + core::Quote(net.Subnet) + ".");
    AddEarlyStop(r);
    return finalize(std::move(r));
  }
  const std::optional<uint32_t> cell4 = cellrules::ParseIPv4(cell.IPAddress);
  // A wrong Cell address only adds a blocker. The subnet itself is usable, so the later stages can
  // still be judged.
  if (!cell4 || !subnet->Contains4(*cell4)) {
    Add(r, "Managed network", "blocked", "Cell address is outside the managed subnet", "raft VM and network definitions",
        "Cell address " + core::Quote(cell.IPAddress) + " is not within " + net.Subnet + ".");
  } else {
    const std::string label = core::NameWithID(net.Name, net.ID);
    const std::string vlan = net.VLANID != 0 ? "VLAN " + std::to_string(net.VLANID) : "untagged";
    Add(r, "Managed network", "clear", "Cell address matches the managed subnet", "raft VM and network definitions",
        "Network " + label + " (" + net.Subnet + ", " + vlan + ").");
  }
  Add(r, "DHCP lease and options", "unknown", "Guest DHCP state is not observed", kGap,
      "Raft records the assigned address, but v1 cannot confirm the guest accepted its lease, route, or DNS options.");
  if (is_address) {
    Add(r, "DNS", "not_applicable", "Destination is already an IPv4 address", "trace request",
        "No name resolution is required for this destination.");
  } else {
    Add(r, "DNS", "unknown", "Guest name resolution is not observed", kBoundary,
        "Varnel does not yet expose the DHCP DNS option or a guest resolver result through RPC.");
  }
  const std::string bridge_status = in.Evidence.BridgeStatus;
  if (bridge_status == "up") {
    Add(r, "Owner-Comb bridge", "clear", "Managed-network bridge is up", "owner Comb local bridge status",
        in.Evidence.BridgeDetail);
  } else if (bridge_status == "down") {
    Add(r, "Owner-Comb bridge", "blocked", "Managed-network bridge is down", "owner Comb local bridge status",
        in.Evidence.BridgeDetail);
  } else {
    Add(r, "Owner-Comb bridge", "unknown", "Managed-network bridge state is unknown", "owner Comb local bridge status",
        in.Evidence.BridgeDetail);
  }
  // Port 0 is passed on as "no port given", and the firewall step decides whether that matters.
  addFirewallStep(r, protocol, in.Port, in);
  if (!is_address) {
    Add(r, "Route", "unknown", "Route cannot be classified before DNS resolution", "destination and network subnet",
        "The destination hostname has no observed address in v1.");
  } else if (subnet->Contains4(*dest4)) {
    // dest4 holds a value here: host names took the branch above, and addresses without an IPv4
    // form were refused at the start. The subnet is tested before the gateway because on-link
    // traffic uses neither gateway nor NAT.
    Add(r, "Route", "clear", "Destination is on the managed subnet", "destination and raft network definition",
        "The path is on-link and does not require an external gateway or NAT.");
  } else if (!net.ExternalGateway.empty()) {
    // A declared gateway settles the route, so the owner Comb's NAT evidence is not consulted.
    Add(r, "Route", "clear", "Managed network declares an external gateway", "raft network definition",
        "Configured gateway: " + net.ExternalGateway + ". Gateway reachability is not actively probed.");
  } else {
    addNATStep(r, in.Evidence);
  }
  Add(r, "Destination response", "not_applicable", "No active probe was sent", kBoundary,
      "A clear trace means no blocker was found in the observed scope, not that the endpoint answered.");
  return finalize(std::move(r));
}

}  // namespace varnel::pathtrace
