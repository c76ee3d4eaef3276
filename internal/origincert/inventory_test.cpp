/*
 * Checks how LoadInventory treats a missing file, accepted contents and refused ones. One
 * temporary directory serves the whole test: it is read while still empty, then each case
 * overwrites the inventory there and loads it again, so the missing-file check has to come first.
 */
#include "internal/origincert/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/core/testutil.h"
#include "internal/core/text.h"

namespace varnel::origincert {
namespace {

TEST(LoadInventory, EmptyMissingNullAndEntries) {
  std::string dir = core::testutil::TempDir("inventory");
  EXPECT_TRUE(LoadInventory(dir)->empty());
  struct Case {
    std::string text;
    size_t entries;
    std::string error;
  } cases[] = {
      {"null", 0, ""},
      {"[]", 0, ""},
      {R"([{"name":"a.example","service":"varnel_keeperd","hostnames":["a.example"],"id":"17",
           "expires_at":"2027-01-02T03:04:05.5Z","cert_path":"/s/a.example.crt","key_path":"/s/a.example.key",
           "updated_at":"2026-12-01T00:00:00Z","auto_renew":true,"unknown":1},{"name":"b"}])",
       2, ""},
      {"{", 0, "decoding certificate inventory: "},
      {"{}", 0, "decoding certificate inventory: "},
      {R"([{"name":5}])", 0, "decoding certificate inventory: "},
      {R"([{"expires_at":"tomorrow"}])", 0, "decoding certificate inventory: expires_at: "},
  };
  for (const Case& c : cases) {
    // Opening truncates the previous case's text, and the temporary stream closes at the end of
    // this statement, before the load reads the file.
    std::ofstream(dir + "/inventory.json") << c.text;
    auto got = LoadInventory(dir);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.error)) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    ASSERT_EQ(got->size(), c.entries);
    if (c.entries == 2) {
      const InventoryEntry& a = (*got)[0];
      EXPECT_EQ(a.name, "a.example");
      EXPECT_EQ(a.hostnames, std::vector<std::string>{"a.example"});
      EXPECT_EQ(a.cert_path, "/s/a.example.crt");
      EXPECT_EQ(a.key_path, "/s/a.example.key");
      EXPECT_TRUE(a.auto_renew);
      EXPECT_EQ(core::FormatRFC3339Nano(a.expires_at), "2027-01-02T03:04:05.5Z");
      EXPECT_EQ((*got)[1].name, "b");
      // The second entry holds a name alone, so this is the default for a missing key.
      EXPECT_FALSE((*got)[1].auto_renew);
    }
  }
  // On Linux /proc/self/mem is a file, so a path below it fails as "not a directory" and must be
  // reported, not taken for a missing inventory.
  EXPECT_THAT(LoadInventory("/proc/self/mem/x").error().message(),
              ::testing::StartsWith("reading certificate inventory: "));
}

}  // namespace
}  // namespace varnel::origincert
