// "colony-identity.json" in a node's data directory: which Colony the directory served, kept
// outside the Raft state so that it survives anything done to "raft.db" and "snapshots".
//
// The leader writes it on every gain of leadership. A directory whose sidecar names a Colony is
// never self-bootstrapped into a new one-node Colony (GuardSelfBootstrap) nor seeded from an
// archive: either would form a second, unrelated Colony out of a member of the first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/core/error.h"

namespace varnel::raft {

inline constexpr const char* kColonySidecarFile = "colony-identity.json";

struct ColonySidecar {
  std::string ColonyID;         // "colony_id"
  std::string NodeID;           // "node_id"
  std::int64_t WrittenAtUnix = 0;  // "written_at_unix"
};

// "raft: this data directory already belonged to a Colony"; recognised with core::Is.
const core::Error& ErrDataDirInColony();

// The file's text: one JSON object with the three keys in order, indented by two spaces, and a
// line feed.
std::string FormatColonySidecar(const ColonySidecar& sidecar);

// The sidecar of `data_dir`, or none when the file does not exist. Keys other than the three are
// ignored. Errors: "reading the Colony sidecar in <dir>: <cause>", "the Colony sidecar in <dir>
// exists but could not be parsed: <cause>".
core::Result<std::optional<ColonySidecar>> ReadColonySidecar(const std::string& data_dir);

// Records `colony_id` for `node_id` with this host's clock, creating `data_dir` (0700) when
// missing. The file is replaced atomically, so a crash leaves the old or the new content and
// never a torn file; a new file gets mode 0600 and an existing one keeps its mode. Errors:
// "refusing to write a Colony sidecar with an empty colony_id", "marshaling the Colony sidecar:
// <cause>", "creating <dir> for the Colony sidecar: <cause>", "writing the Colony sidecar to
// <path>: <cause>".
core::Error WriteColonySidecar(const std::string& data_dir, const std::string& colony_id, const std::string& node_id);

// No error when a bootstrap of a new one-node Colony on `data_dir` may go ahead: no sidecar, or
// one with an empty colony_id. Otherwise "refusing to self-bootstrap: <read error>", or
// ErrDataDirInColony wrapped with the directory, the recorded Colony and node.
core::Error GuardSelfBootstrap(const std::string& data_dir);

}  // namespace varnel::raft
