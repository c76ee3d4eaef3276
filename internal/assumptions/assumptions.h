// The assumption results store: what keeperd's assumption checker observed about its environment,
// kept in one JSON file ("/var/db/varnel/assumptions.json"): a snapshot with the latest result of
// every key and a history of changes and heartbeats, pruned by count and age a key.
//
// The store never overwrites a file it cannot understand. A file that does not parse, or is of
// another schema version, is renamed aside to "<path>.corrupt-<unix nanoseconds>" (mode 0600), the
// store reads as empty, and the storage warning says so until an operator removes the quarantined
// file. Every write leaves the file at mode 0600 and is synced with its directory.
//
// Times are written as RFC 3339 with up to nine fraction digits and the host's local offset. The
// zero time, Time{}, stands for "no time" and is written "0001-01-01T00:00:00Z".
#pragma once

#include <chrono>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/error.h"

namespace varnel::assumptions {

using Time = std::chrono::system_clock::time_point;

// The identity of one assumption. Two keys are the same when all six texts are equal.
struct Key {
  std::string Kind;
  std::string SubjectKind;  // "node", "vm" or "jail"
  std::string SubjectID;
  std::string DependencyID;  // a peer node id, a replica node id or an interface name
  std::string Qualifier;
  std::string ObservedByNodeID;

  bool operator==(const Key&) const = default;
};

// The six fields joined by the byte 0x1F; keys are indexed and ordered by this text.
std::string KeyText(const Key& key);

// "true", "false", "unknown" or "not_applicable".
using Status = std::string;
inline constexpr const char* kStatusTrue = "true";
inline constexpr const char* kStatusFalse = "false";
inline constexpr const char* kStatusUnknown = "unknown";
inline constexpr const char* kStatusNotApplicable = "not_applicable";

// The latest observation of a key.
struct Result {
  assumptions::Key Key;
  std::string ObservedStatus;  // a Status
  std::string ReasonCode;
  std::string Detail;
  Time LastObservedAt{};

  bool operator==(const Result&) const = default;
};

struct HistoryEntry {
  assumptions::Key Key;
  std::string ObservedStatus;  // a Status
  std::string ReasonCode;
  std::string Detail;
  Time RecordedAt{};

  bool operator==(const HistoryEntry&) const = default;
};

inline constexpr const char* kDefaultPath = "/var/db/varnel/assumptions.json";
inline constexpr int kSchemaVersion = 2;

struct Contents {
  std::vector<Result> snapshot;
  std::vector<HistoryEntry> history;
};

// The store handle. One Manager is shared by the checker's task and the tasks that serve result
// calls: Load, Append and PurgeStale hold an exclusive lock across the whole read, change and
// write; Degraded holds it shared. The clock gives the quarantine names and the pruning time.
class Manager {
 public:
  // An empty path means kDefaultPath.
  explicit Manager(std::string path = "", core::Clock& clock = core::SystemClock());

  const std::string& Path() const { return path_; }

  // Reads the file. A missing file reads as empty; a corrupt one is quarantined and reads as empty.
  // Other read failures come back as the operating system's error ("open <path>: ...", "read
  // <path>: is a directory"); a failed quarantine as "assumptions: quarantining corrupt file:
  // <cause>". Every successful read rebuilds the storage warning; a failed one leaves it.
  core::Result<Contents> Load();

  // Merges one pass's results: each replaces its key's snapshot row in place (a new key goes at
  // the end); a history row is added when the status or reason code changed, the key is new, or
  // the key's latest history row is at least heartbeatInterval older than the result. The history
  // is then pruned (historyLimit rows a key and historyMaxAge; zero or less means no bound) and the
  // file written, also when nothing changed. Write errors: "assumptions: creating store directory:
  // <cause>", "assumptions: marshaling: <cause>", "assumptions: creating temp file: <cause>",
  // "assumptions: writing temp file: <cause>", "assumptions: syncing temp file: <cause>",
  // "assumptions: closing temp file: <cause>", "assumptions: setting permissions: <cause>",
  // "assumptions: finalizing write: <cause>".
  core::Error Append(const std::vector<Result>& results, std::chrono::nanoseconds heartbeatInterval,
                     int historyLimit, std::chrono::nanoseconds historyMaxAge);

  // Drops the snapshot rows older than maxAge at now (a row exactly maxAge old stays) and writes
  // the file only when it dropped any; the history is left alone. maxAge <= 0 does nothing.
  // Answers the number dropped.
  core::Result<int> PurgeStale(std::chrono::nanoseconds maxAge, Time now);

  // The storage warning as the last successful read left it: whether any warning was raised, and
  // the warnings joined with "; ".
  std::pair<bool, std::string> Degraded() const;

 private:
  core::Result<Contents> readLocked();
  core::Error writeLocked(const Contents& contents);
  core::Result<std::string> quarantineLocked();
  void setWarnings(const std::vector<std::string>& warnings);

  const std::string path_;
  core::Clock& clock_;
  mutable std::shared_mutex mu_;
  bool storageWarning_ = false;
  std::string storageWarningDetail_;
};

// Per key, the row with the latest LastObservedAt (the earlier row wins a tie), sorted by KeyText.
std::vector<Result> LatestPerKey(const std::vector<Result>& rows);

// Bounds the history: per key (groups in order of first appearance) only rows recorded strictly
// after now - maxAge (when maxAge > 0), then only the last limit rows (when limit > 0); the result
// sorted by RecordedAt, keeping the order of equal times.
std::vector<HistoryEntry> pruneHistory(const std::vector<HistoryEntry>& rows, int limit,
                                       std::chrono::nanoseconds maxAge, Time now);

// Makes a detail text safe to store and show: control characters other than tab and newline
// removed, invalid UTF-8 replaced by U+FFFD, credentials after "bearer", "authorization:",
// "api-key=" or "token=" (any case, with their variants) replaced by "[REDACTED]", and anything
// beyond 500 bytes cut (even inside a character) and marked "...[truncated]".
std::string ClampDetail(std::string_view detail);

// The file's text for these contents, as the store writes it (exposed for tests and tools).
core::Result<std::string> Encode(const Contents& contents);

}  // namespace varnel::assumptions
