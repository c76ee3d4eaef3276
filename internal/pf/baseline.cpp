/*
 * Reads pf's status report and main ruleset as text and reduces them to a few facts, then to one
 * state with a sentence that explains it. ClassifyHost fills each fact through parsePFStatus and
 * the has... functions, which look at normalised statements rather than raw lines. Drift::Decisive
 * and Drift::Qualify then combine such a Baseline with the comparison result of one anchor, to
 * tell whether that anchor's rules make a difference on this host. Nothing here runs pfctl or
 * keeps state between calls.
 */
#include "internal/pf/baseline.h"

#include "internal/core/text.h"
#include "internal/pf/knowngood.h"

namespace varnel::pf {
namespace {

// Hands each statement to pred both whole and split into words, and stops at the first match. An
// empty ruleset gives false.
template <class Pred>
bool AnyStatement(std::string_view rules, Pred pred) {
  for (const auto& s : statements(rules)) {
    if (pred(s, core::Fields(s))) return true;
  }
  return false;
}

Observation Fact(bool present) { return present ? kPresent : kAbsent; }

}  // namespace

std::vector<std::string> statements(std::string_view rules) {
  std::vector<std::string> out;
  for (const auto& line : core::Split(rules, "\n")) {
    // Splitting into words and joining with one space gives a single spelling, so "  pass   in"
    // becomes "pass in" and prefix tests can rely on one blank.
    std::string s = core::Join(core::Fields(line), " ");
    if (s.empty() || s[0] == '#') continue;
    out.push_back(std::move(s));
  }
  return out;
}

Observation parsePFStatus(std::string_view info, const core::Error& info_err) {
  if (info_err) return kUnknown;
  for (const auto& line : core::Split(info, "\n")) {
    auto f = core::Fields(line);
    // A "Status:" line with no word after it is skipped and the search goes on.
    if (f.size() < 2 || f[0] != "Status:") continue;
    std::string v = core::ToLower(f[1]);
    if (v == "enabled") return kPresent;
    if (v == "disabled") return kAbsent;
    // The first status line with a value decides. An unfamiliar word there ends the search as
    // unknown, even if a later line says "Enabled".
    return kUnknown;
  }
  return kUnknown;
}

bool hasBlockRule(std::string_view rules) {
  // The blank in the prefix keeps words such as "blocked" from counting, and the equality covers a
  // bare "block".
  return AnyStatement(rules, [](const std::string& s, const auto&) { return s == "block" || core::StartsWith(s, "block "); });
}

bool hasDefaultBlockPolicy(std::string_view rules) {
  return AnyStatement(rules, [](const std::string&, const std::vector<std::string>& f) {
    // The third word must exist, but its value is not looked at.
    return f.size() >= 3 && f[0] == "set" && f[1] == "block-policy";
  });
}

bool hasSkipLoopback(std::string_view rules) {
  return AnyStatement(rules, [](const std::string&, const std::vector<std::string>& f) {
    // Only a single interface name in the fourth position matches, so "{ lo0 }" gives false.
    return f.size() >= 4 && f[0] == "set" && f[1] == "skip" && f[2] == "on" && (f[3] == "lo" || f[3] == "lo0");
  });
}

bool hasVarnelAnchorRule(std::string_view rules) {
  return AnyStatement(rules, [](const std::string&, const std::vector<std::string>& f) {
    if (f.size() < 2 || f[0] != "anchor") return false;
    std::string_view name = f[1];
    // Each quote is removed by itself. A name that is just one quote is empty after this step, so
    // the next line tests for that before it calls back().
    if (!name.empty() && name.front() == '"') name.remove_prefix(1);
    if (!name.empty() && name.back() == '"') name.remove_suffix(1);
    return name == "varnel/*";
  });
}

Baseline ClassifyHost(std::string_view info, const core::Error& info_err, std::string_view rules,
                      const core::Error& rules_err) {
  Baseline b;
  b.PFEnabled = parsePFStatus(info, info_err);
  if (rules_err) {
    // A failed report must not read as "no such rule", so these facts become unknown rather than
    // absent, and MainRuleset stays empty.
    b.DefaultPolicy = b.BlockRule = b.SkipLoopback = b.VarnelAnchorReached = kUnknown;
  } else {
    b.MainRuleset = std::string(rules);
    b.DefaultPolicy = Fact(hasDefaultBlockPolicy(rules));
    b.BlockRule = Fact(hasBlockRule(rules));
    b.SkipLoopback = Fact(hasSkipLoopback(rules));
    b.VarnelAnchorReached = Fact(hasVarnelAnchorRule(rules));
  }
  // The order of these branches is the precedence: a disabled pf settles the state even when the
  // ruleset could not be read.
  if (b.PFEnabled == kAbsent) {
    b.State = {"disabled"};
    b.Detail = "pf is not enabled on this host, so no ruleset - Varnel's anchors included - is being evaluated";
  } else if (b.PFEnabled == kUnknown) {
    b.State = {"unknown"};
    b.Detail = "pf's own status could not be read, so nothing can be said about what this host is filtering";
  } else if (b.DefaultPolicy == kUnknown || b.BlockRule == kUnknown) {
    b.State = {"unknown"};
    b.Detail = "the host's main ruleset could not be read, so whether anything can be dropped is not established";
  } else if (b.DefaultPolicy == kPresent || b.BlockRule == kPresent) {
    b.State = {"filtering"};
    b.Detail = "the host's own ruleset carries a default block policy or a block rule, so it can drop traffic";
  } else {
    b.State = {"unfiltered"};
    b.Detail =
        "pf is enabled but the host's main ruleset has no default block policy and no block rule: every packet its "
        "rules do not match is passed, so the only thing on this host that can drop a packet is what Varnel has "
        "loaded into varnel/*";
    // The ruleset was read if this branch is reached, so the fact is either present or absent
    // here.
    if (b.VarnelAnchorReached == kAbsent) {
      b.Detail +=
          " - and the main ruleset does not reference that namespace at all, so nothing Varnel has loaded is being "
          "evaluated either";
    }
  }
  return b;
}

std::string Baseline::String() const {
  if (State.value == "filtering") return "host ruleset: filtering - " + Detail;
  if (State.value == "unfiltered") return "host ruleset: UNFILTERED - " + Detail;
  if (State.value == "disabled") return "host ruleset: pf DISABLED - " + Detail;
  return "host ruleset: UNKNOWN - " + Detail;
}

bool Drift::Decisive(const Baseline& b) const {
  // All of the first four conditions must hold before a block rule in the anchor or the host's
  // block policy counts. A kUnknown fact fails its test just as kAbsent does.
  return State == kDriftMatch && !Observed.empty() && b.PFEnabled == kPresent && b.VarnelAnchorReached == kPresent &&
         (hasBlockRule(Observed) || b.DefaultPolicy == kPresent);
}

std::string Drift::Qualify(const Baseline& b) const {
  // An empty string means there is nothing to add, either because the anchor is decisive or
  // because it is not in sync, where Drift::String already describes the state.
  if (Decisive(b) || State != kDriftMatch) return "";
  if (Observed.empty()) return "this anchor is empty, so it drops nothing; an in-sync empty anchor is not a firewall";
  if (b.PFEnabled != kPresent) return "pf is not confirmed enabled on this host, so nothing in this anchor is being evaluated";
  if (b.VarnelAnchorReached != kPresent) {
    return "the host's main ruleset does not reference the varnel/* namespace, so these rules are loaded and never "
           "evaluated";
  }
  // Reached only when pf is on and the anchor is referenced, but neither the anchor has a block
  // rule nor the host a block policy.
  return "these rules only pass, and the host's own ruleset would have permitted the traffic anyway, so they change "
         "nothing";
}

}  // namespace varnel::pf
