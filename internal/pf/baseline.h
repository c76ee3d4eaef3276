// The host's main pf ruleset classified from two pfctl reports: whether pf is on, whether the
// main ruleset can drop traffic by itself and whether it reaches the "varnel/*" anchors. Pure and
// never failing: a missing report makes the facts it would give "unknown".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::pf {

// One observed fact: "present", "absent" or "unknown".
struct Observation {
  std::string value;
  bool Bool() const { return value == "present"; }
  bool operator==(const Observation&) const = default;
};
inline const Observation kPresent{"present"}, kAbsent{"absent"}, kUnknown{"unknown"};

// "filtering", "unfiltered", "disabled" or "unknown".
struct BaselineState {
  std::string value;
  bool Filters() const { return value == "filtering"; }
  bool operator==(const BaselineState&) const = default;
};

struct Baseline {
  BaselineState State;
  Observation PFEnabled;            // from the info report's "Status:" line
  Observation DefaultPolicy;        // a "set block-policy" statement
  Observation BlockRule;            // a "block" statement
  Observation SkipLoopback;         // "set skip on lo|lo0"; reported only
  Observation VarnelAnchorReached;  // an anchor statement for "varnel/*"
  std::string MainRuleset;          // the ruleset report as handed in; empty when it failed
  std::string Detail;               // the sentence that explains State

  // "host ruleset: filtering - %s", "host ruleset: UNFILTERED - %s", "host ruleset: pf DISABLED - %s",
  // "host ruleset: UNKNOWN - %s".
  std::string String() const;
};

// The info report ("pfctl -s info") and the ruleset report ("pfctl -sr") with their failures.
Baseline ClassifyHost(std::string_view info, const core::Error& info_err, std::string_view rules,
                      const core::Error& rules_err);

Observation parsePFStatus(std::string_view info, const core::Error& info_err);
// The lines with white space runs collapsed and trimmed; empty and "#" lines dropped.
std::vector<std::string> statements(std::string_view rules);
bool hasBlockRule(std::string_view rules);
bool hasDefaultBlockPolicy(std::string_view rules);
bool hasSkipLoopback(std::string_view rules);
bool hasVarnelAnchorRule(std::string_view rules);

}  // namespace varnel::pf
