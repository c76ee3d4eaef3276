/*
 * Exercises RaftStore against real files in temporary directories: the order of operations within
 * a batch, values surviving a reopen, lock conflicts and read-only access. Errors convert to true
 * when set, so ASSERT_FALSE on a call means it succeeded.
 */
#include "internal/raft/raft_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/raft/test_support.h"

namespace varnel::raft {
namespace {

using testing::TempDir;

// Scans the widest possible range, so the result shows exactly which entries are stored, in key
// order.
std::vector<std::uint64_t> Indexes(RaftStore& store) {
  std::vector<std::uint64_t> out;
  EXPECT_FALSE(store.ScanEntries(0, UINT64_MAX, [&](const EntryView& e) {
    out.push_back(e.index);
    return true;
  }));
  return out;
}

TEST(RaftStoreTest, BatchAppliesPutsAndDeletesInOrder) {
  TempDir dir;
  auto store = RaftStore::Open(dir.path() + "/raft.db", {});
  ASSERT_TRUE(store.ok()) << store.error().message();
  Batch batch;  // holds views: the data lives here until the commit
  std::vector<std::string> data;
  for (int i = 1; i <= 5; i++) data.push_back("entry" + std::to_string(i));
  for (std::uint64_t i = 1; i <= 5; i++) batch.Put(EntryView{i, 1, 1, data[i - 1]});
  batch.DeleteFrom(4);  // a truncation queued behind the appends it undoes
  batch.Put(EntryView{4, 2, 1, "again"});
  ASSERT_FALSE((*store)->Commit(batch));
  // Puts give 1 to 5, the delete takes 4 and 5, and the second put brings back 4 alone. Any other
  // order would leave a different list or the old term.
  EXPECT_EQ(Indexes(**store), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  auto e = (*store)->GetEntry(4);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->term, 2u);
  EXPECT_EQ(e->data, "again");

  Batch compact;
  compact.DeleteThrough(2);
  ASSERT_FALSE((*store)->Commit(compact));
  EXPECT_EQ(*(*store)->FirstIndex(), 3u);
  EXPECT_EQ(*(*store)->LastIndex(), 4u);
  // Only 3 and 4 remain, so the seek for 1 lands on 3, beyond the range, and nothing is found.
  EXPECT_TRUE(core::Is((*store)->GetEntry(1).error(), ErrNotFound()));
}

TEST(RaftStoreTest, StableValuesSurviveReopenAndMissingKeyIsNotFound) {
  TempDir dir;
  std::string path = dir.path() + "/raft.db";
  {
    auto store = RaftStore::Open(path, {});
    ASSERT_TRUE(store.ok());
    EXPECT_TRUE(core::Is((*store)->GetUint64(kKeyCurrentTerm).error(), ErrNotFound()));
    ASSERT_FALSE((*store)->SetUint64(kKeyCurrentTerm, 7));
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto store = RaftStore::Open(path, {});
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(*(*store)->GetUint64(kKeyCurrentTerm), 7u);
}

TEST(RaftStoreTest, SecondOpenWaitsForTheLockAndNamesIt) {
  TempDir dir;
  std::string path = dir.path() + "/raft.db";
  auto first = RaftStore::Open(path, {});
  ASSERT_TRUE(first.ok());
  // A writer's exclusive lock shuts out shared and exclusive requests alike. Separate opens
  // conflict under flock even within one process, so no second process is needed.
  for (bool read_only : {false, true}) {
    StoreOptions options;
    options.read_only = read_only;
    options.lock_wait = std::chrono::milliseconds(200);
    auto second = RaftStore::Open(path, options);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(core::Is(second.error(), ErrLocked())) << second.error().message();
  }
  (void)(*first)->Close();
  StoreOptions ro;
  ro.read_only = true;
  auto reader = RaftStore::Open(path, ro);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  EXPECT_EQ(*(*reader)->LastIndex(), 0u);
  // A read-only store still serves reads but refuses the commit.
  EXPECT_TRUE((*reader)->SetUint64(kKeyCurrentTerm, 1));
}

TEST(RaftStoreTest, ReadOnlyOpenOfAFreshFileReadsEmpty) {
  TempDir dir;
  std::string path = dir.path() + "/raft.db";
  { ASSERT_TRUE(RaftStore::Open(path, {}).ok()); }
  StoreOptions ro;
  ro.read_only = true;
  auto reader = RaftStore::Open(path, ro);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  EXPECT_EQ(*(*reader)->FirstIndex(), 0u);
  EXPECT_TRUE(core::Is((*reader)->GetUint64(kKeyCurrentTerm).error(), ErrNotFound()));
}

}  // namespace
}  // namespace varnel::raft
