/*
 * Checks the shape of generated keys and ids over many rounds, then the hash against fixed digests
 * and the form of the prefix.
 */
#include "internal/apikey/apikey.h"

#include <gtest/gtest.h>

#include <set>

namespace varnel::apikey {
namespace {

TEST(APIKey, ShapeOfKeysHashesAndIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto key = GenerateAPIKey();
    ASSERT_TRUE(key.ok());
    // ASSERT stops the test here, before the substr calls below rely on the length: 4 prefix
    // characters and 43 of base64url.
    ASSERT_EQ(key->raw.size(), 47u) << key->raw;
    EXPECT_EQ(key->raw.substr(0, 4), kPrefix);
    for (char c : key->raw.substr(4)) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << key->raw;
    }
    EXPECT_EQ(key->hash, HashAPIKey(key->raw));
    // insert reports false for a key already in the set, so a repeat fails.
    EXPECT_TRUE(seen.insert(key->raw).second);
    auto id = GenerateAPIKeyID();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 20u);
    EXPECT_EQ(id->substr(0, 4), "key-");
    // The search starts after "key-", whose k and y are not hexadecimal digits.
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 4), std::string::npos) << *id;
  }
  // The prefix is part of what is hashed.
  EXPECT_EQ(HashAPIKey("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_EQ(HashAPIKey(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
  // The prefix is three lower-case letters and an underscore.
  ASSERT_EQ(kPrefix.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(kPrefix[i] >= 'a' && kPrefix[i] <= 'z');
  EXPECT_EQ(kPrefix[3], '_');
}

}  // namespace
}  // namespace varnel::apikey
