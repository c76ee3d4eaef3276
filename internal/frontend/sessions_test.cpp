/*
 * Checks the session store without waiting or real failures: the clock is a variable that a test
 * moves forward, and the random source can be one that reports an error. The cases cover the
 * token's form, expiry, deletion by user and a failed creation.
 */
#include "internal/frontend/sessions.h"

#include <gtest/gtest.h>

#include <regex>

namespace varnel::frontend {
namespace {

using namespace std::chrono_literals;

TEST(SessionStore, TokensAreUnpaddedBase64URLOf32Bytes) {
  sessionStore store;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = store.Create("ann", "admin");
    ASSERT_TRUE(token.ok());
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
    EXPECT_TRUE(std::regex_match(*token, std::regex("[A-Za-z0-9_-]{43}"))) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(SessionStore, FixedLifetimeAndExpiredEntriesGo) {
  auto now = std::chrono::system_clock::now();
  // The clock reads the local variable by reference, so adding to now ages the stored session.
  sessionStore store([&] { return now; });
  auto token = store.Create("ann", "operator");
  ASSERT_TRUE(token.ok());
  now += 24h;
  auto [info, ok] = store.Valid(*token);
  EXPECT_TRUE(ok);  // at the expiry itself, still valid
  EXPECT_EQ(info.username, "ann");
  EXPECT_EQ(info.role, "operator");
  now += 1s;
  EXPECT_FALSE(store.Valid(*token).second);
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_FALSE(store.Valid(*token).second);
  EXPECT_FALSE(store.Valid("").second);
}

TEST(SessionStore, DeleteUserIsExactAndLeavesOthers) {
  sessionStore store;
  auto a1 = *store.Create("ann", "admin");
  auto a2 = *store.Create("ann", "viewer");
  // Differs from ann in one capital letter, so it must outlive the deletion.
  auto b = *store.Create("Ann", "viewer");
  store.DeleteUser("ann");
  EXPECT_FALSE(store.Valid(a1).second);
  EXPECT_FALSE(store.Valid(a2).second);
  EXPECT_TRUE(store.Valid(b).second);
  store.Delete(b);
  EXPECT_FALSE(store.Valid(b).second);
}

TEST(SessionStore, RandomFailureStoresNothing) {
  sessionStore store({}, [](unsigned char*, size_t) { return core::Error::New("crypto/rand: no entropy"); });
  auto token = store.Create("ann", "admin");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "crypto/rand: no entropy");
  EXPECT_EQ(store.Size(), 0u);
}

}  // namespace
}  // namespace varnel::frontend
