/*
 * Exercises Compute by taking the clear Input from Ready(), changing a few fields and checking the
 * resulting steps, so a different outcome can be traced to the changed fields. Stages turns a
 * whole trace into a comparable list, which reveals missing, extra or reordered steps, while Find
 * picks out one stage to check its status or texts. The port range matching is tested directly,
 * without a trace around it.
 */
#include "internal/pathtrace/pathtrace.h"

#include <gtest/gtest.h>

namespace varnel::pathtrace {
namespace {

// A running, ready Cell on n1 (10.20.0.0/24, VLAN 5) with every observation clear.
Input Ready() {
  Input in;
  // Filled by position in the order of Cell's fields, most of them strings, so a field inserted in
  // the middle of the struct would shift the values after it.
  in.Cell = {"vm-1", "web", "comb1", "running", "ready", "", "n1", "10.20.0.5", "02:00:00:00:00:01", {}, false};
  in.Net = Network{"n1", "lan", 5, "10.20.0.0/24", ""};
  in.Destination = "1.1.1.1";
  in.Evidence = {"up", "bridge0 is up", true, true, "pf is enabled", "clear", "vlan-uplink owns the default route"};
  return in;
}

std::vector<std::string> Stages(const Result& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Steps) out.push_back(s.Stage + "=" + s.Status);
  return out;
}

// Returns the first step of that stage, or null if there is none. The pointer leads into r and is
// valid only while r's steps stay in place. A stage can occur twice, as "Virtual interface" does
// for a Cell without an owner.
const Step* Find(const Result& r, const std::string& stage) {
  for (const auto& s : r.Steps) {
    if (s.Stage == stage) return &s;
  }
  return nullptr;
}

// Each row is meant to trip one particular check. Port 65536 is paired with udp so that the
// protocol checks pass and only the range is at fault, and the blank destination shows that spaces
// are trimmed before the test for empty.
TEST(Compute, Refusals) {
  struct Case {
    std::string destination, protocol;
    uint32_t port;
    std::string want;
  } cases[] = {
      {"   ", "", 0, "destination is required"},
      {"1.1.1.1", " SCTP ", 0, "protocol \" SCTP \" is invalid: use tcp, udp, icmp, or leave it empty"},
      {"1.1.1.1", "udp", 65536, "port 65536 is invalid"},
      {"1.1.1.1", "", 53, "a destination port requires tcp or udp"},
      {"1.1.1.1", "icmp", 53, "a destination port requires tcp or udp"},
      {"::1", "", 0, "IPv6 destinations are not supported in Cell Path Trace v1"},
  };
  for (const auto& c : cases) {
    Input in = Ready();
    in.Destination = c.destination;
    in.Protocol = c.protocol;
    in.Port = c.port;
    auto r = Compute(in);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The accepted counterpart: the protocol passes once trimmed and lower-cased, and 65535 is the
  // highest valid port.
  Input ok = Ready();
  ok.Protocol = " UDP ";
  ok.Port = 65535;
  EXPECT_TRUE(Compute(ok).ok());
}

TEST(Compute, AllClearStillEndsAtTheTapGap) {
  auto r = Compute(Ready());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Stages(*r), (std::vector<std::string>{"Cell=clear", "Tap attachment=unknown", "Virtual interface=clear",
                                                   "Managed network=clear", "DHCP lease and options=unknown",
                                                   "DNS=not_applicable", "Owner-Comb bridge=clear",
                                                   "Firewall policy=clear", "Route and NAT=clear",
                                                   "Destination response=not_applicable"}));
  EXPECT_EQ(r->Status, "unknown");
  // The DHCP step is "unknown" as well, but the tap comes first and so gives the summary.
  EXPECT_EQ(r->Summary, "First evidence gap: Tap attachment: Current tap attachment is not observed");
  EXPECT_EQ(Find(*r, "Managed network")->Explanation, "Network lan (n1) (10.20.0.0/24, VLAN 5).");
  EXPECT_TRUE(r->NonAtomic);
  EXPECT_FALSE(r->ActiveProbe);
}

// A name of only spaces counts as no name, so the label falls back to the ID without brackets.
TEST(Compute, AnUnnamedNetworkIsLabelledByItsID) {
  struct Case {
    std::string name, explanation;
  } cases[] = {
      {"", "Network n1 (10.20.0.0/24, VLAN 5)."},
      {"  ", "Network n1 (10.20.0.0/24, VLAN 5)."},
      {"lan", "Network lan (n1) (10.20.0.0/24, VLAN 5)."},
  };
  for (const auto& c : cases) {
    Input in = Ready();
    in.Net->Name = c.name;
    auto r = Compute(in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Find(*r, "Managed network")->Explanation, c.explanation) << "name \"" << c.name << "\"";
  }
}

TEST(Compute, FlatBridgeCellHasFourSteps) {
  Input in = Ready();
  // The empty NetworkID alone selects the flat-bridge path; it is examined before Net.
  in.Cell.NetworkID = "";
  in.Net.reset();
  auto r = Compute(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Stages(*r), (std::vector<std::string>{"Cell=clear", "Tap attachment=unknown", "Virtual interface=unknown",
                                                   "Destination response=not_applicable"}));
  // Stage and status match the last step of a full trace, so only this text shows that the walk
  // ended early.
  EXPECT_EQ(r->Steps.back().Explanation, "The destination was not contacted.");
}

// The trace holds two blockers, the stopped Cell and the missing network, with the tap gap between
// them. The earlier blocker gives the summary.
TEST(Compute, FirstBlockerWinsOverEarlierGaps) {
  Input in = Ready();
  in.Cell.DesiredState = "stopped";
  // NetworkID still says n1, so this is a reference to a network that was not found and not a
  // flat-bridge Cell.
  in.Net.reset();
  auto r = Compute(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, "blocked");
  EXPECT_EQ(r->Summary, "First blocker: Cell: Cell is configured to be stopped");
  EXPECT_EQ(Find(*r, "Managed network")->Explanation, "The Cell references network \"n1\".");
}

// The same Input is changed step by step, so earlier changes stay in force for the later traces.
TEST(Compute, HostNameAndMappedDestinations) {
  Input in = Ready();
  in.Destination = "example.org";
  auto r = Compute(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Find(*r, "DNS")->Status, "unknown");
  EXPECT_EQ(Find(*r, "Route")->Summary, "Route cannot be classified before DNS resolution");
  in.Destination = "::ffff:10.20.0.9";
  r = Compute(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Find(*r, "Route")->Summary, "Destination is on the managed subnet");
  in.Destination = "8.8.8.8";
  in.Net->ExternalGateway = "10.20.0.1";
  // With the packet filter's state unknown, the NAT step would report a gap. The route must still
  // be settled by the gateway alone.
  in.Evidence.PFKnown = false;
  r = Compute(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Find(*r, "Route")->Explanation, "Configured gateway: 10.20.0.1. Gateway reachability is not actively probed.");
}

// The last row has a desired state of "running" with a deleting phase, and the phase must win. In
// the row with the empty desired state, a ready phase is not enough for a clear result.
TEST(Compute, CellStepRows) {
  struct Case {
    std::string desired, phase, error, status, explanation;
  } cases[] = {
      {"running", "error", "", "blocked", "the reconciler reported an unspecified error"},
      {"running", "", "", "unknown", "The current phase is \"pending\"."},
      {"running", "creating", "", "unknown", "The current phase is \"creating\"."},
      {"", "ready", "", "unknown", "Varnel cannot confirm that the Cell is intended to be running."},
      {"running", "deleting", "", "blocked", "A deleting Cell is not a stable source for a path trace."},
  };
  for (const auto& c : cases) {
    Input in = Ready();
    in.Cell.DesiredState = c.desired;
    in.Cell.Phase = c.phase;
    in.Cell.PhaseError = c.error;
    auto r = Compute(in);
    ASSERT_TRUE(r.ok());
    // The Cell's own state is judged before anything else, so its step is at index 0.
    EXPECT_EQ(r->Steps[0].Status, c.status) << c.desired << "/" << c.phase;
    EXPECT_EQ(r->Steps[0].Explanation, c.explanation);
  }
}

// In the second row, the pass for port 80 agrees with the default and the block then covers all
// ports, so the result is known without a port. In the third, everything is blocked except 443, so
// the answer depends on the missing port and must be "unknown".
TEST(Compute, FirewallRules) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::string protocol;
    uint32_t port;
    std::string status, summary;
  } cases[] = {
      {"last match blocks", {{"out", "pass", "tcp", "80"}, {"out", "block", "tcp", ""}}, "tcp", 80, "blocked",
       "Declared outbound firewall policy blocks this path"},
      {"no port, whole-range block", {{"out", "pass", "tcp", "80"}, {"out", "block", "tcp", ""}}, "tcp", 0, "blocked",
       "Declared outbound firewall policy blocks this path"},
      {"no port, partial pass", {{"out", "block", "tcp", ""}, {"out", "pass", "tcp", "443"}}, "tcp", 0, "unknown",
       "Destination port is required to evaluate outbound rules"},
      {"capital direction never matches", {{"OUT", "block", "tcp", ""}}, "tcp", 80, "clear",
       "No outbound Cell firewall rule restricts this path"},
      {"capital protocol never matches", {{"out", "block", "TCP", ""}}, "tcp", 80, "clear",
       "No outbound rule matches this path"},
      {"no protocol given", {{"out", "block", "tcp", ""}}, "", 0, "unknown",
       "Protocol is required to evaluate outbound rules"},
      {"any protocol pass", {{"out", "pass", "", ""}}, "icmp", 0, "clear",
       "Declared outbound firewall policy passes this path"},
  };
  for (const auto& c : cases) {
    Input in = Ready();
    in.Cell.Rules = c.rules;
    in.Protocol = c.protocol;
    in.Port = c.port;
    auto r = Compute(in);
    ASSERT_TRUE(r.ok()) << c.name;
    // Ready() has a valid network, so the walk reaches the firewall stage and Find does not return
    // null.
    const Step* fw = Find(*r, "Firewall policy");
    EXPECT_EQ(fw->Status, c.status) << c.name;
    EXPECT_EQ(fw->Summary, c.summary) << c.name;
  }
}

// One fact gives two verdicts: rules that are not enforced are a gap, while NAT without PF is a
// blocker. The summary must name the NAT step although the tap and firewall gaps come before it.
TEST(Compute, DisabledPFLeavesRulesUnenforcedAndBlocksNAT) {
  Input in = Ready();
  in.Cell.Rules = {{"out", "block", "tcp", ""}};
  in.Protocol = "tcp";
  in.Evidence.PFEnabled = false;
  // An empty detail brings out the built-in explanations, which are checked below.
  in.Evidence.PFDetail = "";
  auto r = Compute(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Find(*r, "Firewall policy")->Summary, "Declared Cell firewall rules are not enforced");
  EXPECT_EQ(Find(*r, "Firewall policy")->Explanation, "The owner Comb reports PF disabled.");
  EXPECT_EQ(Find(*r, "Route and NAT")->Status, "blocked");
  EXPECT_EQ(Find(*r, "Route and NAT")->Explanation, "Self-hosted outbound NAT requires PF.");
  EXPECT_EQ(r->Summary, "First blocker: Route and NAT: Owner Comb packet filter is disabled");

  for (auto [nat, status] : {std::pair<const char*, const char*>{"blocked", "blocked"}, {"not_applicable", "blocked"},
                             {"unknown", "unknown"}}) {
    // Starting again from Ready() turns PF back on, so only the NAT status decides these rows.
    Input n = Ready();
    n.Evidence.NATStatus = nat;
    auto rr = Compute(n);
    ASSERT_TRUE(rr.ok());
    EXPECT_EQ(Find(*rr, "Route and NAT")->Status, status) << nat;
  }
}

// Covers both inclusive ends, a reversed range and a missing upper half. A space or plus sign
// makes the text unparsable because only digits are accepted, and "65536" is refused as a bound
// rather than cut down to 65535. Zero is allowed as a lower bound even though port 0 itself never
// matches.
TEST(PortMatches, Ranges) {
  struct Case {
    const char* range;
    uint32_t port;
    bool want;
  } cases[] = {{"1000-2000", 1000, true}, {"1000-2000", 2000, true}, {"1000-2000", 999, false},
               {"2000-1000", 1500, false}, {"1000-", 1500, false},   {"80", 80, true},
               {"80", 0, false},           {" 80", 80, false},       {"+80", 80, false},
               {"65536", 65535, false},    {"0-65535", 1, true}};
  for (const auto& c : cases) EXPECT_EQ(portMatches(c.range, c.port), c.want) << c.range << " " << c.port;
}

}  // namespace
}  // namespace varnel::pathtrace
