/*
 * Runs create and revoke commands for API keys against a state machine and checks both the apply
 * results, refusal texts included, and what later reads return. Each test builds its own state, so
 * nothing carries over between tests. Within a test the commands build on one another, so their
 * order matters. The last test bypasses commands and loads a snapshot body, because applying would
 * refuse the records it needs.
 */
#include <gtest/gtest.h>

#include "internal/core/text.h"
#include "internal/raft/fsm.h"
#include "internal/raft/fsm_test_support.h"

namespace varnel::raft {
namespace {

using namespace testing;  // NOLINT

v1::Command Revoke(const std::string& id) {
  return Cmd([&](v1::Command* c) { c->mutable_revoke_api_key()->set_id(id); });
}

TEST(CreateAPIKey, RolesNormaliseToViewer) {
  Harness h;
  // Role names match exactly, with no case folding or trimming: "Admin" and "operator " both fall
  // to the least role instead of being refused.
  const std::pair<std::string, std::string> cases[] = {
      {"admin", "admin"},  {"operator", "operator"}, {"viewer", "viewer"},    {"", "viewer"},
      {"Admin", "viewer"}, {"root", "viewer"},       {"operator ", "viewer"},
  };
  int n = 0;
  for (const auto& [given, stored] : cases) {
    // Each case needs a fresh id and a fresh hash, since a repeat of either would be refused
    // before the role is looked at.
    const std::string id = "k" + std::to_string(++n);
    FSMApplyResult r = h.Must(CreateAPIKey(id, HashOf(id), given));
    EXPECT_EQ(r.ApiKey->role(), stored) << given;
    EXPECT_EQ(h.fsm.ValidateHash(HashOf(id)).role, stored);
  }
}

// A hash must have the one form keeperd computes and belong to one key only, or which record (and
// role) answers for a caller would be left to chance.
TEST(CreateAPIKey, HashMustBeWellFormedAndUnique) {
  Harness h;
  h.Must(CreateAPIKey("a", HashOf("secret"), "viewer"));
  const std::string malformed =
      "CreateAPIKey: hashed_key must be the SHA-256 digest of the key as 64 lower-case hexadecimal "
      "characters";
  std::string upper = HashOf("other");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The cases share one store and run in order. The last one succeeds only because the refused
  // ones before it stored nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"", malformed},
      {"abc", malformed},
      {upper, malformed},
      {HashOf("other").substr(0, 63) + "g", malformed},
      {HashOf("other") + "0", malformed},
      {HashOf("secret"), "CreateAPIKey: hashed_key is already stored under another key"},
      {HashOf("other"), ""},
  };
  int n = 0;
  for (const auto& [hash, text] : cases) {
    // The ids b1 to b7 are all new, so a refusal can come only from the hash.
    EXPECT_EQ(h.Refusal(CreateAPIKey("b" + std::to_string(++n), hash, "admin")), text) << hash;
  }
  // The refused duplicate asked for admin; the first key must still answer, with its own role.
  APIKeyMatch m = h.fsm.ValidateHash(HashOf("secret"));
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.key_id, "a");
  EXPECT_EQ(m.role, "viewer");
}

TEST(APIKeys, CreateRevokeAndAuthFlag) {
  Harness h;
  EXPECT_EQ(h.Refusal(CreateAPIKey("", HashOf("x"))), "CreateAPIKey: id must be set");
  // The operation is set but its message is empty, so the command reaches the handler and fails on
  // the id, not as a command without an operation.
  EXPECT_EQ(h.Refusal(Cmd([](v1::Command* c) { c->mutable_create_api_key(); })),
            "CreateAPIKey: id must be set");
  EXPECT_FALSE(h.fsm.AuthEnabled());
  Record<v1::ApiKey> first = h.Must(CreateAPIKey("k", HashOf("one"), "admin")).ApiKey;
  EXPECT_TRUE(h.fsm.AuthEnabled());
  EXPECT_EQ(h.Refusal(CreateAPIKey("k", HashOf("two"), "viewer")),
            "CreateAPIKey: id \"k\" already exists");
  // Compares pointers: the refused create left the very same record in place.
  EXPECT_EQ(h.fsm.ListAPIKeys().at(0), first);

  EXPECT_EQ(h.Must(Revoke("k")).ApiKey, first);
  EXPECT_TRUE(h.fsm.AuthEnabled());  // the last key gone, authentication stays on
  EXPECT_FALSE(h.fsm.ValidateHash(HashOf("one")).found);
  EXPECT_EQ(h.Refusal(Revoke("k")), "RevokeAPIKey: id \"k\" does not exist");
  // The id of a revoked key may be used again.
  EXPECT_EQ(h.Refusal(CreateAPIKey("k", HashOf("one"), "operator")), "");
}

TEST(APIKeys, LookupIsExactAndListIsInByteOrder) {
  Harness h;
  EXPECT_TRUE(h.fsm.ListAPIKeys().empty());
  for (const char* id : {"b", "a10", "a2"}) h.Must(CreateAPIKey(id, HashOf(id)));
  std::vector<std::string> ids;
  for (const auto& k : h.fsm.ListAPIKeys()) ids.push_back(k->id());
  // Byte order, not numeric: "a10" precedes "a2" because '1' sorts before '2'.
  EXPECT_EQ(ids, (std::vector<std::string>{"a10", "a2", "b"}));

  std::string upper = HashOf("b");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(h.fsm.ValidateHash(upper).found);
  EXPECT_FALSE(h.fsm.ValidateHash("").found);
  APIKeyMatch m = h.fsm.ValidateHash(HashOf("a2"));
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.key_id, "a2");
  EXPECT_EQ(m.role, "admin");
}

// A state restored from before hashes were checked may hold empty or shared hashes; an empty
// hash then answers for nothing, and a shared one always for the same key on every node.
TEST(APIKeys, RestoredOddHashesAnswerDeterministically) {
  v1::FSMSnapshotState body;
  body.set_auth_enabled(true);
  (*body.mutable_api_keys())["empty"].set_id("empty");
  v1::ApiKey& z = (*body.mutable_api_keys())["z"];
  z.set_id("z");
  z.set_hashed_key(HashOf("dup"));
  z.set_role("admin");
  v1::ApiKey& m = (*body.mutable_api_keys())["m"];
  m.set_id("m");
  m.set_hashed_key(HashOf("dup"));
  m.set_role("viewer");
  FSM fsm;
  ASSERT_TRUE(fsm.Restore(body.SerializeAsString()).ok());
  EXPECT_FALSE(fsm.ValidateHash("").found);
  APIKeyMatch match = fsm.ValidateHash(HashOf("dup"));
  // Both keys carry the same hash; "m" answers because it sorts before "z", although "z" was added
  // first.
  EXPECT_EQ(match.key_id, "m");
  EXPECT_EQ(match.role, "viewer");
}

}  // namespace
}  // namespace varnel::raft
