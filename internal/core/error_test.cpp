/*
 * Checks that identity, status codes, errno values and typed records stay reachable through layers
 * of wrapping, and that an empty error never turns into a failure.
 */
#include "internal/core/error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace varnel::core {
namespace {

TEST(Error, WrapKeepsSentinelIdentityAndCodes) {
  static const Error kNotLeader = Error::Sentinel("raft: this node is not the leader");
  Error wrapped = Wrap("applying command", Wrap("node", kNotLeader));
  EXPECT_EQ(wrapped.message(), "applying command: node: raft: this node is not the leader");
  EXPECT_TRUE(Is(wrapped, kNotLeader));
  // Same text but a separate node, so this proves that matching goes by identity and not by
  // message.
  EXPECT_FALSE(Is(Error::New("raft: this node is not the leader"), kNotLeader));

  Error status = WrapMessage("x: denied", Error::WithStatus(7, "denied"));
  EXPECT_EQ(status.StatusCode(), 7);
  EXPECT_EQ(status.message(), "x: denied");
  // The errno sits one layer down; the outer wrap carries none and must not hide it.
  EXPECT_TRUE(IsNotExist(Wrap("loading", PathError("open", "/nope", ENOENT))));
  EXPECT_EQ(PathError("open", "/nope", ENOENT).message(), "open /nope: no such file or directory");
}

struct TestRecord {
  std::string dataset;
  int generation = 0;
};
struct OtherRecord {
  int x = 0;
};

TEST(Error, RecordsAreFoundAlongTheChain) {
  const Error sentinel = Error::Sentinel("fence refused");
  // The record's node has no identity of its own, so the Is check below succeeds only through the
  // cause passed here.
  Error rec = Error::WithRecord("fence refused tank/a at 7", TestRecord{"tank/a", 7}, sentinel);
  Error outer = Wrap("replicating", rec);
  EXPECT_EQ(outer.message(), "replicating: fence refused tank/a at 7");
  EXPECT_TRUE(Is(outer, sentinel));
  const TestRecord* got = As<TestRecord>(outer);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->dataset, "tank/a");
  EXPECT_EQ(got->generation, 7);
  // The chain does hold a record, but under another type's key.
  EXPECT_EQ(As<OtherRecord>(outer), nullptr);
  EXPECT_EQ(As<TestRecord>(Error::New("plain")), nullptr);
  // An empty error has no chain to search, and the lookup must cope with that.
  EXPECT_EQ(As<TestRecord>(Error()), nullptr);
}

TEST(Error, EmptyErrorStaysEmptyThroughWrapping) {
  EXPECT_FALSE(Wrap("context", Error()));
  EXPECT_FALSE(WrapMessage("context", Error()));
  Result<int> r = 5;
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.error());
  Result<int> bad = Error::New("bad");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad");
}

}  // namespace
}  // namespace varnel::core
