// Could traffic from this VM Cell reach this destination, and if not, where does it stop? Compute
// walks the stages an outbound packet passes on the Cell's owner Comb (the Cell's own state, its
// virtual interface and tap, its managed network, DHCP, name resolution, the bridge, the Cell's
// firewall policy, the route and the outbound NAT), one Step each, and folds them into one verdict.
//
// Pure: no I/O, no probe, no clock, no state. Everything judged comes in the Input; stages nothing
// observes are reported as evidence gaps ("unknown") rather than guessed, so an accepted trace
// ends "blocked" or "unknown" (the tap attachment is never observed). Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace varnel::pathtrace {

// "clear", "blocked", "unknown", "not_applicable".
using Status = std::string;

struct Step {
  std::string Stage;
  std::string Status;
  std::string Summary;
  std::string Evidence;     // the record or observation the step rests on
  std::string Explanation;
};

struct Rule {
  std::string Direction;  // "in" or "out"
  std::string Action;     // "pass" or "block"
  std::string Protocol;   // "tcp", "udp", "icmp", or empty for any
  std::string PortRange;  // empty, "80", or "1000-2000"
};

struct Network {
  std::string ID, Name;
  uint32_t VLANID = 0;  // 0: untagged
  std::string Subnet;   // IPv4 CIDR
  std::string ExternalGateway;
};

struct Cell {
  std::string ID, Name;
  std::string NodeID;        // the owner Comb; empty when none
  std::string DesiredState;  // "stopped", "running", "deleting" or empty
  std::string Phase;         // "creating", "ready", "deleting", "error" or empty
  std::string PhaseError;
  std::string NetworkID;     // empty: the flat bridge
  std::string IPAddress, MACAddress;
  std::vector<Rule> Rules;   // in stored order
  bool FirewallPaused = false;
};

// What the owner Comb reported.
struct OwnerEvidence {
  std::string BridgeStatus;  // "up", "down", anything else is unknown
  std::string BridgeDetail;
  bool PFKnown = false;
  bool PFEnabled = false;
  std::string PFDetail;
  std::string NATStatus;  // the NAT-uplink assumption as a step status
  std::string NATDetail;
};

struct Input {
  pathtrace::Cell Cell;
  std::optional<Network> Net;  // absent: no managed network, or not found
  std::string Destination;
  std::string Protocol;
  uint32_t Port = 0;  // 0: none
  OwnerEvidence Evidence;
};

struct Result {
  std::string Status;
  std::string Summary;
  std::vector<Step> Steps;
  bool NonAtomic = true;     // the steps are not one snapshot
  bool ActiveProbe = false;  // nothing is ever sent to the destination
};

// The trace, or the request's refusal, checked in this order: "destination is required",
// "protocol %q is invalid: use tcp, udp, icmp, or leave it empty" (quoted as sent), "port %d is
// invalid", "a destination port requires tcp or udp", "IPv6 destinations are not supported in Cell
// Path Trace v1".
core::Result<Result> Compute(const Input& in);

// Whether port lies in the range text ("80", "1000-2000"); port 0, unparsable halves and a
// reversed range match nothing.
bool portMatches(const std::string& range, uint32_t port);

}  // namespace varnel::pathtrace
