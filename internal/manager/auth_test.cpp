/*
 * Checks the authorization decision and the parsing of bearer values without a running tallyd.
 * ScriptedValidator plays tallyd's part: it matches hashes against a list of keys and records each
 * hash it was asked about. The first test runs a table of calls through checkAuthWithToken and
 * compares status, message, recorded hash and key id. The second feeds lists of header values
 * straight to BearerTokenOf.
 */
#include "internal/manager/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/apikey/apikey.h"

namespace varnel::manager {
namespace auth_test {

const std::string kKey = std::string(apikey::kPrefix) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Answers as tallyd would for a Colony holding keys of the three roles (or none).
class ScriptedValidator final : public APIKeyValidator {
 public:
  core::Result<KeyValidation> ValidateAPIKeyHash(const core::Context&, const std::string& hash) override {
    // Recorded before the failure branch, so the count of questions also holds for the case where
    // tallyd is down.
    hashes.push_back(hash);
    if (fail) return core::Error::New("rpc error: code = Unavailable desc = connection refused");
    KeyValidation v;
    v.auth_enabled = auth_enabled;
    // An empty or unknown hash matches no entry, so valid stays false and key_id empty. For the
    // viewer key the answer is valid, "key-viewer" and "viewer".
    for (const auto& [key, role] : keys) {
      if (apikey::HashAPIKey(key) == hash) {
        v.valid = true;
        v.key_id = "key-" + role;
        v.role = role;
      }
    }
    return v;
  }
  bool fail = false;
  bool auth_enabled = true;
  std::vector<std::pair<std::string, std::string>> keys;
  std::vector<std::string> hashes;
};

TEST(CheckAuth, DecisionsInOrder) {
  // One suffix per role makes three different keys, and so three different hashes.
  const std::string viewer = kKey + "v", op = kKey + "o", admin = kKey + "a";
  struct Case {
    const char* name;
    bool fail, enabled;
    std::optional<std::string> token;
    const char* method;
    int code;
    std::string message;
  };
  const std::string create = "/varnel.rpc.v1.ManagerService/CreateVM";
  const std::string apikey = "/varnel.rpc.v1.ManagerService/CreateAPIKey";
  // The codes are gRPC's numbers: 0 OK, 7 PERMISSION_DENIED, 13 INTERNAL, 16 UNAUTHENTICATED. The
  // first row uses the admin key to show that a failed lookup refuses even a key that would pass.
  const Case cases[] = {
      {"tallyd down", true, true, admin, "ListVMs", 13,
       "checking API key: rpc error: code = Unavailable desc = connection refused"},
      {"off lets everything pass", false, false, std::nullopt, "CreateAPIKey", 0, ""},
      {"off ignores a bad key", false, false, std::string("junk"), "CreateAPIKey", 0, ""},
      {"no key", false, true, std::nullopt, "ListVMs", 16, "missing API key"},
      {"unknown key", false, true, std::string("junk"), "ListVMs", 16,
       "invalid API key (peer_api_key in keeperd.json does not match any configured key)"},
      {"viewer reads", false, true, viewer, "ListVMs", 0, ""},
      {"viewer writes", false, true, viewer, "CreateVM", 7, "this API key's role (viewer) may not call " + create},
      {"operator writes", false, true, op, "CreateVM", 0, ""},
      {"operator makes keys", false, true, op, "CreateAPIKey", 7,
       "this API key's role (operator) may not call " + apikey},
      {"admin makes keys", false, true, admin, "CreateAPIKey", 0, ""},
      {"unknown method needs admin", false, true, op, "Later", 7,
       "this API key's role (operator) may not call /varnel.rpc.v1.ManagerService/Later"},
  };
  for (const auto& c : cases) {
    // A fresh validator for each row keeps hashes down to that row's questions.
    ScriptedValidator v;
    v.fail = c.fail;
    v.auth_enabled = c.enabled;
    v.keys = {{viewer, "viewer"}, {op, "operator"}, {admin, "admin"}};
    std::string method = std::string("/varnel.rpc.v1.ManagerService/") + c.method;
    managerrpc::CallContext call;
    std::string key_id;
    grpc::Status st = checkAuthWithToken(call, c.token, method, v, &key_id);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.message) << c.name;
    // An ASSERT, because the next line reads hashes[0], which must exist.
    ASSERT_EQ(v.hashes.size(), 1u) << c.name << ": tallyd is asked once per call, with or without a key";
    EXPECT_EQ(v.hashes[0], c.token && !c.token->empty() ? apikey::HashAPIKey(*c.token) : "") << c.name;
    if (c.code == 0 && c.enabled) {
      EXPECT_FALSE(key_id.empty()) << c.name;
    }
    if (!c.enabled) {
      EXPECT_TRUE(key_id.empty()) << c.name;
    }
  }
}

TEST(BearerToken, Forms) {
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> token;
  };
  // The prefix match is case-sensitive and takes exactly one blank, so "bearer abc" stays whole
  // and the second blank of "Bearer  x" belongs to the token.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"Bearer abc"}, "abc"},
      {{"abc"}, "abc"},
      {{"bearer abc"}, "bearer abc"},
      {{"Bearer "}, "Bearer "},
      {{"Bearer  x"}, " x"},
      {{"Bearer a", "Bearer b"}, "a"},
      {{""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BearerTokenOf(c.values), c.token) << (c.values.empty() ? "-" : c.values[0]);
}

}  // namespace auth_test
}  // namespace varnel::manager
