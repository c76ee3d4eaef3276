// API keys: the records keeperd authenticates callers against, by the SHA-256 of the key text.

#include "internal/raft/fsm_handlers.h"

namespace varnel::raft {
namespace {

FSMApplyResult WithKey(uint64_t index, Record<v1::ApiKey> key) {
  return Answer(index, &FSMApplyResult::ApiKey, std::move(key));
}

bool KnownRole(std::string_view role) {
  return role == "admin" || role == "operator" || role == "viewer";
}

}  // namespace

bool ValidKeyHash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The hash is the only thing that ties a presented key to its record and role, so it must have the
// one form keeperd computes and belong to one record only: a key stored with an empty, malformed
// or shared hash would leave which role answers for a caller to chance.
FSMApplyResult applyCreateAPIKey(FSMStore& s, uint64_t index, v1::ApiKey& key) {
  const std::string id = key.id();
  if (id.empty()) return Refuse(index, "CreateAPIKey: id must be set");
  if (s.api_keys().Get(id)) return Refusef(index, "CreateAPIKey: id {} already exists", Q(id));
  if (!ValidKeyHash(key.hashed_key())) {
    return Refuse(index,
                  "CreateAPIKey: hashed_key must be the SHA-256 digest of the key as 64 "
                  "lower-case hexadecimal characters");
  }
  for (const auto& [other_id, other] : s.api_keys().all()) {
    if (other->hashed_key() == key.hashed_key()) {
      return Refuse(index, "CreateAPIKey: hashed_key is already stored under another key");
    }
  }
  std::shared_ptr<v1::ApiKey> next = Take(key);
  if (!KnownRole(next->role())) next->set_role("viewer");
  s.api_keys().Put(id, next);
  s.set_auth_enabled(true);
  return WithKey(index, std::move(next));
}

// Revoking leaves authentication on: a Colony that once had a key never falls back to letting every
// call through.
FSMApplyResult applyRevokeAPIKey(FSMStore& s, uint64_t index, const std::string& id) {
  Record<v1::ApiKey> removed = s.api_keys().Erase(id);
  if (!removed) return Refusef(index, "RevokeAPIKey: id {} does not exist", Q(id));
  return WithKey(index, std::move(removed));
}

}  // namespace varnel::raft
