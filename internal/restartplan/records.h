// Pending-restart and restart-result records: the two small JSON files a guarded restart leaves
// on a Comb. A pending record says which restart lease a restart holds, so the process that comes
// up afterwards can confirm the restart on its predecessor's behalf; a result is the durable
// verdict of one restart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::restartplan {

struct PendingRestart {
  std::string service;
  std::string node_id;
  uint64_t lease_id = 0;  // 0: no lease was taken (a forced restart)
};

struct StepAsideRecord {
  bool attempted = false;
  bool was_leader = false;
  bool transferred = false;
  std::string new_leader_id;
  bool safe_to_restart = false;
  std::string detail;
};

// One of "confirmed", "failed", "blocked", "unobserved", "unverified".
using Outcome = std::string;

struct Result {
  std::string service;
  std::string node_id;
  uint64_t lease_id = 0;
  int64_t attempt = 0;
  Outcome outcome;
  std::string detail;
  std::vector<std::string> evidence;
  std::optional<StepAsideRecord> step_aside;
  int64_t started_at_unix = 0;
  int64_t finished_at_unix = 0;
};

// Checks that a result is a record worth keeping (the first failure wins).
core::Error Validate(const Result& r);
// One human-readable line.
std::string Render(const Result& r);

// Compact JSON (no indentation, no final line feed) with the keys in record order.
std::string Encode(const PendingRestart& p);
std::string Encode(const Result& r);

// The file-name form of a node id or service: every character but ASCII letters, digits, '.', '_'
// and '-' becomes '_' (so does each byte that is not part of a well-formed UTF-8 character), an
// empty text becomes "_", a leading '.' becomes '_'.
std::string SafeComponent(const std::string& s);

// Both stores write compact JSON through a temporary file and a rename (not synced), creating the
// directory with mode 0700 (an empty Dir is refused) and the file with mode 0600. They read with the
// ordinary JSON rules: unknown keys are ignored, absent keys and nulls leave fields empty, and a
// value of the wrong kind (a negative or fractional lease id, a number for a text) is a parsing
// error rather than a conversion.

// The file work under both stores, shared with keeperd's own hand-off record. A write creates dir
// with mode 0700 (an empty one is refused: the record would otherwise land at the root of the file
// system) and puts the file in it with mode 0600 through a temporary file and a rename.
struct RecordFile {
  std::string dir;
  std::string name;
  std::string temp_pattern;  // the temporary file's name in dir, '*' a random part
  std::string dir_error;     // what a failure to create dir is wrapped in
  std::string write_error;   // what a failure of the write itself is wrapped in
  // Sync the file and the directory too. The stores do not: a lost record only means one more
  // confirmation attempt at the next start.
  bool sync = false;
};
core::Error WriteRecordFile(const RecordFile& file, std::string_view data);
// The file's bytes, or nullopt (and no error) when there is no file; another failure is wrapped in
// read_error.
core::Result<std::optional<std::string>> ReadRecordFile(const std::string& path, std::string_view read_error);
// A missing file is no error; another failure is wrapped in remove_error.
core::Error RemoveRecordFile(const std::string& path, std::string_view remove_error);

// Directory store of pending-restart records, one "pending-restart-<service>.json" per service.
struct PendingStore {
  std::string Dir;

  core::Error Save(const std::string& service, const std::string& node_id, uint64_t lease_id) const;
  // The record, or nullopt (and no error) when there is none.
  core::Result<std::optional<PendingRestart>> Load(const std::string& service) const;
  core::Error Clear(const std::string& service) const;
  // Whether a record could be written now: the directory is made and a scratch file written and
  // removed, with Save's failure texts. Asked before a lease is taken, so that a lease is never
  // granted for a restart whose record has nowhere to go.
  core::Error CheckWritable() const;
};

// Directory of durable restart results, "restart-result-<node>-<service>.json".
struct ResultStore {
  std::string Dir;

  core::Error Save(const Result& r) const;
  // The record, or nullopt (and no error) when there is none.
  core::Result<std::optional<Result>> Load(const std::string& node_id, const std::string& service) const;
  std::string PathFor(const std::string& node_id, const std::string& service) const;
};

}  // namespace varnel::restartplan
