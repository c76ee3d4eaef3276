/*
 * Exercises the snapshot store on a fresh temporary directory in each test that needs one. Meta
 * builds metadata with a two-member configuration, and Put takes it through the store's order of
 * calls: Create, Write, Close. The tests then look at the outcome through List and ReadBody, or at
 * the files themselves. The last test needs no store and takes metadata through formatting and
 * parsing alone.
 */
#include "internal/raft/snapshot_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/raft/test_support.h"

namespace varnel::raft {
namespace {

using testing::TempDir;

// The index must be at least 1: the configuration index is one less and unsigned, so 0 would wrap
// round to the largest value.
SnapshotMeta Meta(std::uint64_t term, std::uint64_t index) {
  SnapshotMeta m;
  m.term = term;
  m.index = index;
  m.configuration = {{"n1", "127.0.0.1:1", "Voter", RaftIdFor("n1")}, {"n2", "127.0.0.1:2", "Nonvoter", RaftIdFor("n2")}};
  m.configuration_index = index - 1;
  return m;
}

// An error converts to true, so ASSERT_FALSE(Put(...)) means that the snapshot was stored. Close's
// error has to be passed on, since a snapshot counts only once Close succeeds.
core::Error Put(SnapshotStore& store, std::uint64_t term, std::uint64_t index, const std::string& body) {
  auto sink = store.Create(Meta(term, index));
  if (!sink.ok()) return sink.error();
  if (auto err = (*sink)->Write(body)) return err;
  return (*sink)->Close();
}

// Three snapshots go in and the one at index 10 must be gone. The list runs newest first, so entry
// 0 is index 30 and entry 1 is index 20.
TEST(SnapshotStoreTest, KeepsTheNewestTwoAndReadsThemBack) {
  TempDir dir;
  auto store = SnapshotStore::Open(dir.path());
  ASSERT_TRUE(store.ok());
  ASSERT_FALSE(Put(**store, 1, 10, "ten"));
  ASSERT_FALSE(Put(**store, 2, 20, "twenty"));
  ASSERT_FALSE(Put(**store, 2, 30, ""));  // an empty state has an empty body
  auto list = (*store)->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].index, 30u);
  EXPECT_EQ((*list)[1].index, 20u);
  EXPECT_EQ((*list)[0].configuration.size(), 2u);
  EXPECT_EQ((*list)[0].configuration[1].suffrage, "Nonvoter");
  EXPECT_EQ(*(*store)->ReadBody((*list)[0]), "");
  EXPECT_EQ(*(*store)->ReadBody((*list)[1]), "twenty");
}

TEST(SnapshotStoreTest, UnfinishedAndCancelledSnapshotsAreNeverListed) {
  TempDir dir;
  auto store = SnapshotStore::Open(dir.path());
  ASSERT_TRUE(store.ok());
  auto sink = (*store)->Create(Meta(3, 5));
  ASSERT_TRUE(sink.ok());
  ASSERT_FALSE((*sink)->Write("partial"));
  EXPECT_TRUE((*store)->List()->empty());  // still under its temporary name
  (*sink)->Cancel();
  EXPECT_TRUE((*store)->List()->empty());
  // An empty list alone could hide a leftover temporary entry, so the directory itself must be
  // empty too.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/snapshots"));
}

TEST(SnapshotStoreTest, DamagedBodyIsRefused) {
  TempDir dir;
  auto store = SnapshotStore::Open(dir.path());
  ASSERT_TRUE(store.ok());
  ASSERT_FALSE(Put(**store, 1, 4, "body"));
  auto list = (*store)->List();
  std::string path = (*store)->dir() + "/" + (*list)[0].name + "/state.bin";
  // The new body is four bytes long like the old one, so a check of its length alone could not
  // refuse it. Closing the file flushes the change before ReadBody looks.
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("bodz", f);
  std::fclose(f);
  EXPECT_FALSE((*store)->ReadBody((*list)[0]).ok());
}

TEST(SnapshotStoreTest, MetadataIsPlainJsonWithTextIds) {
  auto meta = Meta(4, 9);
  // Meta leaves the name empty, so the test fills it in before formatting.
  meta.name = "4-9-1";
  auto parsed = ParseSnapshotMeta(FormatSnapshotMeta(meta));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->term, 4u);
  EXPECT_EQ(parsed->configuration_index, 8u);
  EXPECT_EQ(parsed->configuration[0].id, "n1");
  EXPECT_EQ(parsed->configuration[0].address, "127.0.0.1:1");
  EXPECT_EQ(parsed->configuration[0].raft_id, RaftIdFor("n1"));
}

}  // namespace
}  // namespace varnel::raft
