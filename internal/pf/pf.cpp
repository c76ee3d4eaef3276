/*
 * Puts rulesets into pf anchors by running pfctl and keeps the record on disk in step with what
 * was loaded. Apply and ApplyNAT build the text and pass it to load, which skips work already
 * done, otherwise runs pfctl, writes the record and reads the anchor back. Flush undoes all of
 * this for one anchor. The latest comparison per anchor is kept in lastDrift_, guarded by mu_,
 * which is held only for the map access and not while pfctl runs.
 */
#include "internal/pf/pf.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/core/text.h"

namespace varnel::pf {

// The input goes to the program's standard input, and the output comes back with outer white space
// removed, so a blank reply is an empty string.
core::Result<std::string> Manager::exec_(const core::Context& ctx, std::string_view input, const std::string& program,
                                         const std::vector<std::string>& args) {
  core::Command cmd{program, args};
  cmd.stdin_data = std::string(input);
  auto out = core::RunOutput(runner_, ctx, cmd);
  if (!out) return out.error();
  return std::string(core::TrimSpace(*out));
}

// Built anew on each call, so a changed KnownGoodDir applies from the next operation.
knownGoodStore Manager::store() const {
  return knownGoodStore(KnownGoodDir.empty() ? kDefaultKnownGoodDir : KnownGoodDir, clock_);
}

// Loads the text into the anchor, records it and reads it back; `what` names the ruleset in the
// record failure ("ruleset", "NAT rule").
core::Error Manager::load(const core::Context& ctx, std::string_view anchor, const std::string& text,
                          std::string_view what) {
  if (enforced(ctx, anchor, text)) return {};
  auto loaded = exec_(ctx, text, "pfctl", {"-a", std::string(anchor), "-f", "-"});
  if (!loaded) return loaded.error();
  // Recorded only after pfctl succeeded, so a ruleset pf refused never becomes the known-good one.
  // If the write fails, the new rules stay active although an error is returned.
  if (core::Error e = store().record(anchor, text)) {
    return core::WrapMessage(
        fmt::format("pf: {} for anchor {} was loaded, but its last-known-good record could not be written: {}", what,
                    anchor, e.message()),
        e);
  }
  // A mismatch or failed read-back does not fail the load; it only shows up in LastDrift.
  verify(ctx, anchor, text);
  return {};
}

core::Error Manager::Apply(const core::Context& ctx, std::string_view anchor, const std::vector<Rule>& rules) {
  if (core::Error e = validateAnchor(anchor)) return e;
  auto text = RenderRules(rules);
  if (!text) return text.error();
  return load(ctx, anchor, *text, "ruleset");
}

core::Error Manager::ApplyNAT(const core::Context& ctx, std::string_view anchor, std::string_view subnet,
                              std::string_view uplink) {
  // Both values are placed in a one-line rule, where a line break would end it and begin another.
  if (uplink.find_first_of("\r\n") != std::string_view::npos || subnet.find_first_of("\r\n") != std::string_view::npos) {
    return core::Error::New("pf: uplink/subnet must not contain newlines");
  }
  if (core::Error e = validateAnchor(anchor)) return e;
  std::string rule = fmt::format("match out on {} from {} to any nat-to ({})\n", uplink, subnet, uplink);
  return load(ctx, anchor, rule, "NAT rule");
}

core::Error Manager::Flush(const core::Context& ctx, std::string_view anchor) {
  if (core::Error e = validateAnchor(anchor)) return e;
  auto flushed = exec_(ctx, "", "pfctl", {"-a", std::string(anchor), "-F", "rules"});
  // An anchor pf does not know counts as flushed, so its record is still removed. Any other
  // failure leaves the record and the remembered drift as they were.
  if (!flushed && flushed.error().message().find("No such anchor") == std::string::npos) return flushed.error();
  if (core::Error e = store().forget(anchor)) {
    return core::WrapMessage(
        fmt::format("pf: anchor {} was flushed, but its last-known-good record could not be removed: {}", anchor,
                    e.message()),
        e);
  }
  forgetDrift(anchor);
  return {};
}

// Whether pf already holds exactly this text in the anchor and the record on disk is of it, so
// that a reload would change nothing. Decided by reading pf, never by memory: a reboot empties pf
// but keeps the records. The match is remembered as the anchor's drift.
bool Manager::enforced(const core::Context& ctx, std::string_view anchor, const std::string& text) {
  if (DisableReadback) return false;
  auto known = store().load(anchor);
  // Compares the raw text, so a change in comments or spacing alone still causes a reload and a
  // new record.
  if (known.Err || (known.State != kKnownGoodLoaded && known.State != kKnownGoodEmpty) || known.Record.Body != text) {
    return false;
  }
  Drift d = observe(ctx, anchor, text, known.State);
  // A mismatch is not remembered here, because the load that follows ends in verify, which stores
  // a fresh result.
  if (!d.InSync()) return false;
  remember(d);
  return true;
}

void Manager::verify(const core::Context& ctx, std::string_view anchor, const std::string& text) {
  if (DisableReadback) return;
  remember(observe(ctx, anchor, text, kKnownGoodLoaded));
}

// Compares canonical forms, since pf prints rules in its own spelling. A failed read gives
// "unknown", not "drift", and leaves Observed empty.
Drift Manager::observe(const core::Context& ctx, std::string_view anchor, std::string_view expected,
                       const KnownGoodState& known_good) {
  Drift d;
  d.Anchor = std::string(anchor);
  d.Expected = canonicalRules(expected);
  d.KnownGood = known_good;
  auto running = Readback(ctx, anchor);
  if (!running) {
    d.State = kDriftUnknown;
    d.Detail = "reading the running ruleset back from pf: " + running.error().message();
    return d;
  }
  d.Observed = canonicalRules(*running);
  if (d.Observed == d.Expected) {
    d.State = kDriftMatch;
    d.Detail = "the running ruleset matches the ruleset this node last loaded";
  } else {
    d.State = kDriftDrift;
    d.Detail = firstDifference(d.Expected, d.Observed);
  }
  return d;
}

core::Result<std::string> Manager::Readback(const core::Context& ctx, std::string_view anchor) {
  return exec_(ctx, "", "pfctl", {"-a", std::string(anchor), "-sr"});
}

core::Result<std::vector<std::string>> Manager::Anchors(const core::Context& ctx, std::string_view parent) {
  if (core::Error err = validateAnchor(parent)) return err;
  auto out = exec_(ctx, "", "pfctl", {"-a", std::string(parent), "-sA"});
  if (!out) return out.error();
  // The slash keeps only anchors below the parent: for "varnel", "varnel/vm-1" passes while
  // "varnel" and "varnel2/x" do not.
  const std::string prefix = std::string(parent) + "/";
  std::vector<std::string> names;
  for (const std::string& line : core::Split(*out, "\n")) {
    std::string name(core::TrimSpace(line));
    if (core::StartsWith(name, prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads pf only when a valid record exists. The result is returned but not remembered, so
// LastDrift is unaffected.
Drift Manager::CheckDrift(const core::Context& ctx, std::string_view anchor) {
  auto loaded = store().load(anchor);
  Drift d;
  d.Anchor = std::string(anchor);
  // Must come before the state test: a failed load also carries "absent", and would otherwise be
  // reported as not loaded.
  if (loaded.Err) {
    d.State = kDriftUnknown;
    d.KnownGood = kKnownGoodAbsent;
    d.Detail = "reading the last-known-good record: " + loaded.Err.message();
    return d;
  }
  if (loaded.State == kKnownGoodAbsent) {
    d.State = kDriftNotLoaded;
    d.KnownGood = kKnownGoodAbsent;
    d.Detail = "no last-known-good record for this anchor on this node, so there is nothing to compare the running "
               "ruleset against";
    return d;
  }
  if (loaded.State == kKnownGoodCorrupt) {
    d.State = kDriftUnknown;
    d.KnownGood = kKnownGoodCorrupt;
    d.Detail = loaded.Record.Detail;
    return d;
  }
  return observe(ctx, anchor, loaded.Record.Body, loaded.State);
}

void Manager::remember(const Drift& d) {
  std::lock_guard<std::mutex> lock(mu_);
  lastDrift_[d.Anchor] = d;
}

void Manager::forgetDrift(std::string_view anchor) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lastDrift_.find(anchor);
  if (it != lastDrift_.end()) lastDrift_.erase(it);
}

// Returns a copy, so the result stays valid after the lock is released. False means nothing is
// remembered for the anchor.
std::pair<Drift, bool> Manager::LastDrift(std::string_view anchor) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lastDrift_.find(anchor);
  if (it == lastDrift_.end()) return {Drift{}, false};
  return {it->second, true};
}

// Runs both commands even if the first fails, and passes the outputs and errors on for
// ClassifyHost to weigh.
Baseline Manager::AssessHost(const core::Context& ctx) {
  auto info = exec_(ctx, "", "pfctl", {"-s", "info"});
  auto rules = exec_(ctx, "", "pfctl", {"-sr"});
  return ClassifyHost(info ? *info : "", info.error(), rules ? *rules : "", rules.error());
}

}  // namespace varnel::pf
