// Last-known-good records of pf anchors and the comparison of a loaded ruleset with the running
// one.
//
// After every successful load the pf manager keeps a copy of exactly what it loaded, one file per
// anchor at <dir>/<anchor>.rules (the anchor's slashes make subdirectories, mode 0700; files mode
// 0600), so that a torn or edited file is recognised:
//
//   varnel-pf-known-good v1\n
//   anchor <anchor>\n
//   recorded <UTC time, RFC 3339, whole seconds>\n
//   sha256 <64 lower-case hex digits of the body>\n
//   \n
//   <the body: the ruleset exactly as handed to pfctl>
//
// A record is written through a temporary ".known-good-*.tmp" in its directory (write, fsync,
// close, chmod 0600, rename, fsync of the directory) and is not rewritten when the body in place is
// byte for byte the new one, so periodic reloads of unchanged rules write nothing.
// Records are not locked: the reconcile task is the only writer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/clock.h"
#include "internal/core/error.h"

namespace varnel::pf {

struct Baseline;

// The state of an anchor's record: "absent" (no file, or unreadable), "corrupt" (fails a check),
// "loaded" (valid, non-empty body), "empty" (valid, empty body).
using KnownGoodState = std::string;
inline constexpr char kKnownGoodAbsent[] = "absent";
inline constexpr char kKnownGoodCorrupt[] = "corrupt";
inline constexpr char kKnownGoodLoaded[] = "loaded";
inline constexpr char kKnownGoodEmpty[] = "empty";

inline constexpr char kDefaultKnownGoodDir[] = "/var/db/varnel/pf";
inline constexpr char kKnownGoodHeader[] = "varnel-pf-known-good v1";

struct knownGoodRecord {
  std::string Anchor;
  KnownGoodState State;
  std::string Body;
  std::chrono::system_clock::time_point Recorded{};
  std::string Detail;  // why the state is what it is; empty for "loaded"
};

// The comparison of one anchor's running ruleset with the ruleset it should hold.
using DriftState = std::string;
inline constexpr char kDriftMatch[] = "match";
inline constexpr char kDriftDrift[] = "drift";
inline constexpr char kDriftNotLoaded[] = "not_loaded";
inline constexpr char kDriftUnknown[] = "unknown";

struct Drift {
  std::string Anchor;
  DriftState State;
  std::string Expected;  // canonical form of what was loaded
  std::string Observed;  // canonical form of what pf reports; empty when it could not be read
  KnownGoodState KnownGood;
  std::string Detail;  // a sentence for people

  bool InSync() const { return State == kDriftMatch; }
  // "<anchor>: DRIFT - ... (<detail>)", "<anchor>: in sync with the last ruleset this node loaded",
  // "<anchor>: not loaded - <detail>", "<anchor>: UNKNOWN - <detail>".
  std::string String() const;
  // Whether this in-sync anchor decides anything on the host (baseline.h).
  bool Decisive(const Baseline& b) const;
  // Why an in-sync anchor decides nothing here, or empty (baseline.h).
  std::string Qualify(const Baseline& b) const;
};

// Refuses names that would put a record outside its directory, in this order:
//   "pf: empty anchor name"
//   "pf: anchor %q must be relative"
//   "pf: anchor %q contains a control character"                       (LF, CR or NUL)
//   "pf: anchor %q has an empty path element"                          (doubled or trailing slash)
//   "pf: anchor %q has a %q path element, which could escape the last-known-good directory"
core::Error validateAnchor(std::string_view anchor);

// The record of a file's content; never fails: a bad file gives "corrupt" with Detail
// "last-known-good record is corrupt: <reason>", the reasons tested in this order:
//   "missing %q header", "header is truncated", "header line %d (%q) is not a key/value pair",
//   "anchor line is out of order", "record is for anchor %q, not %q", "recorded line is out of order",
//   "recorded timestamp %q is not RFC3339: %v", "sha256 line is out of order", "unknown header key %q",
//   "no sha256 line", "header is not followed by a blank line",
//   "checksum mismatch: the file's body does not hash to its own recorded digest, so it was truncated or edited"
// (header line checks are per line, in file order; the first faulty line decides).
std::pair<KnownGoodState, knownGoodRecord> parseKnownGood(std::string_view anchor, std::string_view content);

// Every line with its white space runs collapsed and trimmed, empty and "#" lines dropped, in
// pfctl's printed spelling (pfctlform.h); joined by "\n" with none after the last.
std::string canonicalRules(std::string_view text);

// The first difference of two canonical texts as a sentence (see the Drift sentences).
std::string firstDifference(std::string_view expected, std::string_view observed);

// The record files of one directory.
class knownGoodStore {
 public:
  knownGoodStore(std::string dir, core::Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

  // The record file of an anchor, or validateAnchor's refusal.
  core::Result<std::string> path(std::string_view anchor) const;
  // Writes the record unless a valid one with this exact body is in place. Errors name the step:
  // "creating %s: %w" (directory), "creating a temp file in %s: %w", "writing %s: %w",
  // "fsyncing %s: %w", "closing %s: %w", "chmod %s: %w", "renaming %s to %s: %w",
  // "opening %s to fsync it: %w" / "fsyncing %s: %w" (directory; the new record is in place then).
  core::Error record(std::string_view anchor, std::string_view text) const;
  // Removes the record; a missing one is no error.
  core::Error forget(std::string_view anchor) const;
  // The record: ("absent", Detail "no last-known-good record for this anchor on this node", no
  // error) when there is no file; ("absent", the failure's text as Detail, the failure) when it
  // cannot be read or the name is refused; else what parseKnownGood gives, no error.
  struct Loaded {
    KnownGoodState State;
    knownGoodRecord Record;
    core::Error Err;
  };
  Loaded load(std::string_view anchor) const;

 private:
  std::string dir_;
  core::Clock& clock_;
};

}  // namespace varnel::pf
