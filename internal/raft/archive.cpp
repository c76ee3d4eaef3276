/*
 * Builds the starting data directory of a one-node cluster in a fixed order. The settings, the
 * existing Raft state and the sidecar are checked first, and each refusal returns before this code
 * creates a directory or store. Then come the log store, the snapshot store, the snapshot itself
 * and finally the term. The completed settings supply the directory, the voter entry and the
 * recorded author, so they all describe the same node.
 */
#include "internal/raft/archive.h"

#include <algorithm>
#include <chrono>

#include "internal/core/atomic_file.h"
#include "internal/raft/colonysidecar.h"
#include "internal/raft/fsm.h"
#include "internal/raft/node.h"
#include "internal/raft/raft_store.h"
#include "internal/raft/server_id.h"
#include "internal/raft/snapshot_store.h"

namespace varnel::raft {

namespace {
// Used both for the snapshot's metadata and for the persisted current term, which have to agree.
constexpr std::uint64_t kSeedTerm = 1;
}  // namespace

// An applied index of 500 stays 500, while a state that never applied anything has 0 and becomes
// 1.
std::uint64_t SeedIndex(const v1::FSMSnapshotState& state) { return std::max<std::uint64_t>(state.last_index(), 1); }

core::Error SeedSnapshot(const v1::FSMSnapshotState& state, const Config& config) {
  // Everything below uses the completed copy, since an empty NodeID or BindAddr in the argument
  // would otherwise end up in the voter entry.
  auto c = config.withDefaults();
  if (!c.ok()) return c.error();

  auto existing = HasExistingState(*c);
  if (!existing.ok()) return core::Wrap("raft: checking existing state before seeding", existing.error());
  if (*existing) return core::Error::New("raft: refusing to seed a snapshot into a data dir that already has raft state");

  auto sidecar = ReadColonySidecar(c->DataDir);
  if (!sidecar.ok()) return core::Wrap("raft: reading the Colony sidecar before seeding", sidecar.error());
  // A sidecar with an empty ColonyID passes just like a missing one, matching GuardSelfBootstrap.
  if (*sidecar && !(*sidecar)->ColonyID.empty()) {
    return core::Error::New(
        "raft: refusing to restore into " + c->DataDir + ", which records that it belonged to Colony " +
        (*sidecar)->ColonyID + " (node " + (*sidecar)->NodeID +
        "). Restoring here would form a competing instance of a Colony that may still be running. Restore into a "
        "separate directory and join through the normal join flow, or move the whole data directory aside (tallyd "
        "-reset), which carries the sidecar with it");
  }

  if (core::Error err = core::MakeDirs(c->DataDir, 0700)) return core::Wrap("raft: creating data dir", err);
  {
    // Opening creates the file and the scope ends the handle, so the later open starts fresh. No
    // term is stored yet, so a failure in the next steps still allows a retry.
    auto store = RaftStore::Open(c->DataDir + "/raft.db", StoreOptions{});
    if (!store.ok()) return core::Wrap("raft: creating log store", store.error());
    if (core::Error err = (*store)->Close()) return core::Wrap("raft: closing log store", err);
  }
  auto snapshots = SnapshotStore::Open(c->DataDir, 2);
  if (!snapshots.ok()) return core::Wrap("raft: creating snapshot store", snapshots.error());

  // The argument is const, so the identity and epoch are replaced in a copy.
  v1::FSMSnapshotState seeded = state;
  auto colony_id = newColonyID();
  if (!colony_id.ok()) {
    return core::Wrap("raft: generating a new Colony identity for the restored state", colony_id.error());
  }
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto* identity = seeded.mutable_colony_identity();
  // Clearing first drops any field of the old identity that the setters below do not touch; the
  // epoch gets the same treatment.
  identity->Clear();
  identity->set_colony_id(*colony_id);
  identity->set_set_by(c->NodeID);
  identity->set_created_unix(now);
  auto* epoch = seeded.mutable_colony_epoch();
  epoch->Clear();
  epoch->set_epoch(1);
  epoch->set_previous_epoch(0);
  epoch->set_set_by(c->NodeID);
  epoch->set_set_at_unix(now);

  SnapshotMeta meta;
  meta.version = kSnapshotFormatVersion;
  meta.index = SeedIndex(state);
  meta.term = kSeedTerm;
  // Consensus::Start derives its own id with the same RaftIdFor call, so the restarted node finds
  // itself among the voters. Another derivation would leave it outside its own configuration.
  meta.configuration = {SnapshotServer{c->NodeID, c->BindAddr, "Voter", RaftIdFor(c->NodeID)}};
  meta.configuration_index = meta.index;
  auto sink = (*snapshots)->Create(meta);
  if (!sink.ok()) return core::Wrap("raft: creating snapshot sink", sink.error());

  std::string body;
  if (!seeded.SerializeToString(&body)) {
    (*sink)->Cancel();
    return core::Wrap("raft: marshaling seeded state", core::Error::New("the state could not be serialized"));
  }
  if (core::Error err = (*sink)->Write(body)) {
    (*sink)->Cancel();
    return core::Wrap("raft: writing seeded snapshot", err);
  }
  // Failures up to here cancel the sink; closing it is what makes the snapshot final.
  if (core::Error err = (*sink)->Close()) return core::Wrap("raft: finalizing seeded snapshot", err);

  // The log stays empty, but the current term must not lag the seeded snapshot's: a node whose
  // persisted term is below its last entry's term elects itself at that stale term and can never
  // commit an entry. Written last, since a persisted term counts as raft state: a seed that failed
  // before its snapshot was final must leave nothing that refuses the next attempt.
  auto store = RaftStore::Open(c->DataDir + "/raft.db", StoreOptions{});
  if (!store.ok()) return core::Wrap("raft: finalizing seeded snapshot", store.error());
  if (core::Error err = (*store)->SetUint64(kKeyCurrentTerm, kSeedTerm)) {
    (void)(*store)->Close();  // read-only: nothing to lose on close
    return core::Wrap("raft: finalizing seeded snapshot", err);
  }
  if (core::Error err = (*store)->Close()) return core::Wrap("raft: finalizing seeded snapshot", err);
  return core::Error();
}

}  // namespace varnel::raft
