/*
 * Runs SeedSnapshot against temporary directories and inspects what it leaves on disk by reopening
 * the stores. One archived state with recognisable values feeds the tests, so that kept fields can
 * be told from replaced ones. The cases cover a full seed, a retry after a failure halfway, the
 * lower bound of the index, and the refusals that must come before anything is created.
 */
#include "internal/raft/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "internal/raft/colonysidecar.h"
#include "internal/raft/raft_store.h"
#include "internal/raft/snapshot_store.h"
#include "internal/raft/test_support.h"

namespace varnel::raft {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// An archived state of a Colony that ran for a while.
v1::FSMSnapshotState ArchivedState() {
  // Identity and epoch hold values that a new seed never produces, such as epoch 4 after 3 and the
  // author "old", so a leftover would show up in the assertions.
  v1::FSMSnapshotState s;
  s.set_last_index(500);
  s.set_auth_enabled(true);
  (*s.mutable_vms())["vm1"].set_id("vm1");
  (*s.mutable_networks())["net1"].set_id("net1");
  (*s.mutable_jails())["jail1"].set_id("jail1");
  (*s.mutable_api_keys())["key1"].set_id("key1");
  s.mutable_colony_identity()->set_colony_id("11111111-2222-4333-8444-555555555555");
  s.mutable_colony_identity()->set_set_by("old");
  s.mutable_colony_epoch()->set_epoch(4);
  s.mutable_colony_epoch()->set_previous_epoch(3);
  return s;
}

// Checks the directory, log, snapshot metadata and body in turn, then seeds a second time.
TEST(SeedSnapshotTest, SeedsOneSnapshotAtTheArchivedIndexUnderANewIdentity) {
  TempDir dir;
  // The parent "a" does not exist either, so the seed has to create nested directories.
  Config c{"n1", dir.path() + "/a/data", "127.0.0.1:17600", "", "", "", "", false};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(SeedSnapshot(ArchivedState(), c));

  struct stat st;
  ASSERT_EQ(::stat(c.DataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((c.DataDir + "/raft.db").c_str(), &st), 0);
  auto store = RaftStore::Open(c.DataDir + "/raft.db", StoreOptions{true});
  ASSERT_TRUE(store.ok());
  // An index of 0 shows that the log has no entries; the state lives in the snapshot alone.
  EXPECT_EQ(*(*store)->LastIndex(), 0u);
  (void)(*store)->Close();

  auto snapshots = SnapshotStore::Open(c.DataDir, 2);
  ASSERT_TRUE(snapshots.ok());
  auto list = (*snapshots)->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  const SnapshotMeta& meta = list->front();
  // max(500, 1) gives 500, and the configuration index must equal it.
  EXPECT_EQ(meta.index, 500u);
  EXPECT_EQ(meta.term, 1u);
  EXPECT_EQ(meta.configuration_index, 500u);
  ASSERT_EQ(meta.configuration.size(), 1u);
  EXPECT_EQ(meta.configuration[0].id, "n1");
  EXPECT_EQ(meta.configuration[0].address, "127.0.0.1:17600");
  EXPECT_EQ(meta.configuration[0].suffrage, "Voter");

  auto body = (*snapshots)->ReadBody(meta);
  ASSERT_TRUE(body.ok());
  v1::FSMSnapshotState seeded;
  ASSERT_TRUE(seeded.ParseFromString(*body));
  // The applied index, the auth flag and the four maps must come through unchanged; only identity
  // and epoch may differ.
  EXPECT_EQ(seeded.last_index(), 500u);
  EXPECT_TRUE(seeded.auth_enabled());
  EXPECT_EQ(seeded.vms().count("vm1"), 1u);
  EXPECT_EQ(seeded.networks().count("net1"), 1u);
  EXPECT_EQ(seeded.jails().count("jail1"), 1u);
  EXPECT_EQ(seeded.api_keys().count("key1"), 1u);
  EXPECT_NE(seeded.colony_identity().colony_id(), "11111111-2222-4333-8444-555555555555");
  // The length of a textual UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(seeded.colony_identity().colony_id().size(), 36u);
  EXPECT_EQ(seeded.colony_identity().set_by(), "n1");
  EXPECT_GT(seeded.colony_identity().created_unix(), 0);
  EXPECT_EQ(seeded.colony_epoch().epoch(), 1u);
  EXPECT_EQ(seeded.colony_epoch().previous_epoch(), 0u);
  EXPECT_EQ(seeded.colony_epoch().set_by(), "n1");

  // No sidecar: the node writes one when it first leads.
  EXPECT_NE(::stat((c.DataDir + "/" + kColonySidecarFile).c_str(), &st), 0);

  // The directory now holds a snapshot and a term, so the same call must be refused.
  auto again = SeedSnapshot(ArchivedState(), c);
  EXPECT_EQ(again.message(), "raft: refusing to seed a snapshot into a data dir that already has raft state");
}

TEST(SeedSnapshotTest, ASeedThatFailedBeforeItsSnapshotDoesNotRefuseTheNextOne) {
  TempDir dir;
  Config c{"n1", dir.path() + "/data", "127.0.0.1:17600", "", "", "", "", false};
  // A plain file where the snapshot store belongs: the seed fails after it made "raft.db".
  ASSERT_EQ(::mkdir(c.DataDir.c_str(), 0700), 0);
  // Creating a directory of this name fails while a file occupies it, which places the failure
  // between the log store and the snapshot.
  std::string snapshots_dir = c.DataDir + "/snapshots";
  FILE* f = std::fopen(snapshots_dir.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto failed = SeedSnapshot(ArchivedState(), c);
  ASSERT_TRUE(failed);
  // rfind with position 0 tests for a prefix; the cause after it comes from the snapshot store and
  // is left open.
  EXPECT_EQ(failed.message().rfind("raft: creating snapshot store: ", 0), 0u) << failed.message();
  struct stat st;
  // The leftover "raft.db" proves that the retry below meets a half-finished seed and not an empty
  // directory.
  ASSERT_EQ(::stat((c.DataDir + "/raft.db").c_str(), &st), 0);

  ASSERT_EQ(::unlink(snapshots_dir.c_str()), 0);
  ASSERT_FALSE(SeedSnapshot(ArchivedState(), c));
  auto store = RaftStore::Open(c.DataDir + "/raft.db", StoreOptions{true});
  ASSERT_TRUE(store.ok());
  auto term = (*store)->GetUint64(kKeyCurrentTerm);
  ASSERT_TRUE(term.ok());
  // The term is the last thing written, so finding 1 shows that the retry ran to its end.
  EXPECT_EQ(*term, 1u);
  (void)(*store)->Close();
}

TEST(SeedSnapshotTest, EmptyStateSeedsAtIndexOne) {
  // An unset protobuf integer reads as 0, which is the case the lower bound exists for.
  v1::FSMSnapshotState empty;
  EXPECT_EQ(SeedIndex(empty), 1u);
  EXPECT_EQ(SeedIndex(ArchivedState()), 500u);
}

TEST(SeedSnapshotTest, DirectoryThatServedAColonyIsRefused) {
  TempDir dir;
  Config c{"n1", dir.path() + "/data", "", "", "", "", "", false};
  // This creates the directory with nothing but the sidecar in it, so the refusal can only come
  // from the recorded Colony.
  ASSERT_FALSE(WriteColonySidecar(c.DataDir, "abc", "n7"));
  auto err = SeedSnapshot(ArchivedState(), c);
  EXPECT_EQ(err.message(),
            "raft: refusing to restore into " + c.DataDir +
                ", which records that it belonged to Colony abc (node n7). Restoring here would form a competing "
                "instance of a Colony that may still be running. Restore into a separate directory and join through "
                "the normal join flow, or move the whole data directory aside (tallyd -reset), which carries the "
                "sidecar with it");
  struct stat st;
  // The refusal must precede the creation of the log store.
  EXPECT_NE(::stat((c.DataDir + "/raft.db").c_str(), &st), 0);

  // The settings' own error comes back without a prefix, before any directory is looked at.
  auto none = SeedSnapshot(ArchivedState(), Config{"n1", "", "", "", "", "", "", false});
  EXPECT_EQ(none.message(), "raft: Config.DataDir must be set");
}

}  // namespace
}  // namespace varnel::raft
