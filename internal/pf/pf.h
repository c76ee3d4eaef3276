// The pf anchor driver: keeperd's only writer of packet-filter rules. It loads a ruleset into one
// named anchor, loads a managed network's outbound NAT rule into an anchor, and empties an anchor;
// after every successful load it writes the anchor's last-known-good record (knowngood.h) and
// reads the anchor back to learn whether pf enforces what was loaded. It never edits the host's
// main ruleset, which must itself reference "varnel/*" (baseline.h tells whether it does).
//
// Tool lines, all through the Runner, the anchor one argument as given:
//   pfctl -a <anchor> -f -          the ruleset on standard input (load)
//   pfctl -a <anchor> -sr           read-back
//   pfctl -a <anchor> -F rules      flush ("No such anchor" counts as done)
//   pfctl -a <anchor> -sA           the anchors below one (Anchors)
//   pfctl -s info, pfctl -sr        the host baseline (AssessHost)
// A failed run is "pfctl <args joined by blanks>: <trimmed stderr>" (or the exit status).
//
// Anchor names are checked with validateAnchor before any pfctl run, so a name that could not be
// recorded never reaches pf.
//
// A load whose text the anchor's record already holds and that the read-back shows pf enforcing is
// skipped (one "-sr" run, no load), so a pass over a converged host changes nothing.
//
// Concurrency: Apply, ApplyNAT and Flush come from one task (the reconcile pass); the driver does
// not serialise pfctl runs or record writes. LastDrift may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"
#include "internal/pf/baseline.h"
#include "internal/pf/knowngood.h"
#include "internal/pf/rules.h"

namespace varnel::pf {

class Manager {
 public:
  // The runner carries every pfctl run (keeperd: the real one; tests: a scripted one); the clock
  // stamps records.
  explicit Manager(core::Runner& runner, core::Clock& clock = core::SystemClock())
      : runner_(runner), clock_(clock) {}

  // Records directory; empty means "/var/db/varnel/pf" (applied at every call).
  std::string KnownGoodDir;
  // Skips the read-back after a load; the remembered drift then stays as it was.
  bool DisableReadback = false;

  // Replaces the anchor's ruleset with RenderRules(rules) (an empty list loads an empty ruleset).
  // Errors: validateAnchor's refusal; RenderRules' refusal; pfctl's failure, unchanged (no
  // record written, drift untouched); "pf: ruleset for anchor %s was loaded, but its
  // last-known-good record could not be written: %w".
  core::Error Apply(const core::Context& ctx, std::string_view anchor, const std::vector<Rule>& rules);

  // Replaces the anchor's ruleset with "match out on <uplink> from <subnet> to any nat-to (<uplink>)\n".
  // Errors: "pf: uplink/subnet must not contain newlines" (CR or LF; nothing runs); validateAnchor's
  // refusal; pfctl's failure; "pf: NAT rule for anchor %s was loaded, but its last-known-good record
  // could not be written: %w".
  core::Error ApplyNAT(const core::Context& ctx, std::string_view anchor, std::string_view subnet,
                       std::string_view uplink);

  // Empties the anchor and forgets it. Errors: validateAnchor's refusal; pfctl's failure other than
  // "No such anchor" (record and drift stay); "pf: anchor %s was flushed, but its last-known-good
  // record could not be removed: %w" (the remembered drift is then kept).
  core::Error Flush(const core::Context& ctx, std::string_view anchor);

  // The anchors directly or indirectly below parent, by full name ("varnel/vm-a"), sorted: one run
  // that tells which anchors a flush would find empty anyway.
  core::Result<std::vector<std::string>> Anchors(const core::Context& ctx, std::string_view parent);

  // The trimmed output of "pfctl -a <anchor> -sr".
  core::Result<std::string> Readback(const core::Context& ctx, std::string_view anchor);
  // The running ruleset against the record on disk; not remembered.
  Drift CheckDrift(const core::Context& ctx, std::string_view anchor);
  // The read-back of the latest load of the anchor since this Manager was made.
  std::pair<Drift, bool> LastDrift(std::string_view anchor) const;
  // The host's main ruleset classified from "pfctl -s info" and "pfctl -sr" (both always run).
  Baseline AssessHost(const core::Context& ctx);

 private:
  // One pfctl run with the text on standard input; trimmed standard output.
  core::Result<std::string> exec_(const core::Context& ctx, std::string_view input, const std::string& program,
                                  const std::vector<std::string>& args);
  core::Error load(const core::Context& ctx, std::string_view anchor, const std::string& text,
                   std::string_view what);
  bool enforced(const core::Context& ctx, std::string_view anchor, const std::string& text);
  void verify(const core::Context& ctx, std::string_view anchor, const std::string& text);
  Drift observe(const core::Context& ctx, std::string_view anchor, std::string_view expected,
                const KnownGoodState& known_good);
  void remember(const Drift& d);
  void forgetDrift(std::string_view anchor);
  knownGoodStore store() const;

  core::Runner& runner_;
  core::Clock& clock_;
  mutable std::mutex mu_;                         // guards lastDrift_ only
  std::map<std::string, Drift, std::less<>> lastDrift_;
};

}  // namespace varnel::pf
