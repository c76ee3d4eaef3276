/*
 * Feeds manifest text to ParseManifest from memory and checks the resulting table, the line limit
 * and the error texts.
 */
#include "internal/isostore/manifest.h"

#include <gtest/gtest.h>

namespace varnel::isostore {
namespace {

TEST(ParseManifest, ReadsNameAndDigestOfEachLine) {
  core::StringReader r(
      "# FreeBSD 14.1 images\n"
      "base.txz\tabc123\t1234\tbase\t\"Base system\"\ton\n"
      "\n"
      "   kernel.txz   def456  \r\n"
      "lonely\n"
      "base.txz\toverride\n"
      "   # indented comment\n"
      "last.raw 999");
  auto m = ParseManifest(r);
  ASSERT_TRUE(m.ok()) << m.error().message();
  std::map<std::string, std::string> want = {{"base.txz", "override"}, {"kernel.txz", "def456"}, {"last.raw", "999"}};
  EXPECT_EQ(*m, want);
}

TEST(ParseManifest, CommentsOnlyGiveAnEmptyTable) {
  core::StringReader r("# a\n\n  \n#b c d\n");
  auto m = ParseManifest(r);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->empty());
}

TEST(ParseManifest, LinesAreBoundedAndReadErrorsWrapped) {
  std::string exact(1 << 20, 'a');
  // Swaps one byte for one, so the line keeps its length of exactly 1 MiB, the longest allowed.
  // The newline added later does not count towards the limit.
  exact.replace(10, 1, " ");
  core::StringReader fits(exact + "\nx y\n");
  auto ok = ParseManifest(fits);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->at("x"), "y");

  core::StringReader tooLong(std::string((1 << 20) + 1, 'a') + "\n");
  auto bad = ParseManifest(tooLong);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "isostore: reading manifest: line exceeds 1048576 bytes");

  // One good line is read before the failure, yet the caller gets the error and no partial table.
  core::StringReader broken("a b\n", core::Error::New("connection reset"));
  auto failed = ParseManifest(broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "isostore: reading manifest: connection reset");
}

}  // namespace
}  // namespace varnel::isostore
