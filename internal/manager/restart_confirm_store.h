// keeperd's directory of pending-restart records ("/var/db/varnel/guardrail"), one
// "pending-restart-<service>.json" per service: the same files, with the same bytes, that the
// restart plan engine and varnelctl's forced restart write, so whichever process comes up after a
// restart finds the lease to confirm. Writes go through a temporary file and a rename (mode 0600,
// directory 0700, not synced); a reader sees the old record or the new one.
//
// Failures read "restartconfirm: creating state directory: %w", "restartconfirm: encoding pending
// restart: %w", "restartconfirm: creating temp file: %w", "restartconfirm: writing temp file: %w",
// "restartconfirm: closing temp file: %w", "restartconfirm: setting permissions: %w",
// "restartconfirm: finalizing write: %w", "restartconfirm: reading pending restart: %w",
// "restartconfirm: parsing pending restart: %w", "restartconfirm: removing pending restart: %w".
#pragma once

#include <optional>
#include <string>

#include "internal/core/error.h"
#include "internal/restartplan/records.h"

namespace varnel::manager {

struct RestartConfirmStore {
  std::string Dir;

  core::Error Save(const restartplan::PendingRestart& record) const;
  // The record, or nullopt (and no error) when there is none.
  core::Result<std::optional<restartplan::PendingRestart>> Load(const std::string& service) const;
  // A missing record is no error.
  core::Error Clear(const std::string& service) const;
  // Whether Save could write now (the directory made, a scratch file written and removed).
  core::Error CheckWritable() const;
};

}  // namespace varnel::manager
