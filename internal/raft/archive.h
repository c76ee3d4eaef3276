// Seeding an empty data directory from an exported state, so that the next start of the node
// resumes a one-node Colony holding that state.
#pragma once

#include <cstdint>

#include "api/internalpb/state.pb.h"
#include "internal/core/error.h"
#include "internal/raft/config.h"

namespace varnel::raft {

namespace v1 = ::varnel::internal::v1;

// The index of the seeded snapshot: the state's own applied index (at least 1). The restored node
// then reports that applied index, and its new log entries continue above it, so that log
// indexes, and the lease ids and update fence tokens taken from them, never repeat ones that the
// archived state already holds.
std::uint64_t SeedIndex(const v1::FSMSnapshotState& state);

// Writes "raft.db" (no log entries) and one snapshot into the settings' data directory: version 1, index
// SeedIndex(state), term 1, one voter (NodeID at BindAddr) with that index as configuration
// index, and as body the state with a new Colony identity (set by this node, now) and a new epoch
// record (epoch 1, previous 0); every other field is the state's. Then, last, the current term 1
// (the snapshot's), so that a seed failing before that leaves no raft state behind to refuse a
// repeated attempt; a failure there is "raft: finalizing seeded snapshot: %w". Nothing goes into the log and no
// sidecar is written. The first failure wins: the settings' own error; "raft: checking existing
// state before seeding: %w"; "raft: refusing to seed a snapshot into a data dir that already has
// raft state"; "raft: reading the Colony sidecar before seeding: %w"; the competing-instance
// refusal for a sidecar that names a Colony; "raft: creating data dir: %w"; "raft: creating log
// store: %w", "raft: closing log store: %w"; "raft: creating snapshot store: %w"; "raft:
// generating a new Colony identity for the restored state: %w"; "raft: creating snapshot sink:
// %w"; "raft: marshaling seeded state: %w"; "raft: writing seeded snapshot: %w"; "raft:
// finalizing seeded snapshot: %w".
core::Error SeedSnapshot(const v1::FSMSnapshotState& state, const Config& config);

}  // namespace varnel::raft
