// The API-key check in front of every ManagerService call.
//
// Callers send an API key as "authorization: Bearer <key>" (or the bare key). Unless the method is
// public, the key's SHA-256 is looked up in the local tallyd, which answers from its own replica,
// on every call: there is no cache, so a revoked key is refused on the next call. Until the first
// key is ever created in the Colony tallyd reports authentication as off and every call passes;
// from then on it stays on, also after every key is revoked.
//
// Refusals (call statuses; nothing is recorded or logged):
//   Internal          "checking API key: <cause>"       tallyd unreachable or its in-band error
//   Unauthenticated   "missing API key"
//   Unauthenticated   "invalid API key (peer_api_key in keeperd.json does not match any configured key)"
//   PermissionDenied  "this API key's role (<role>) may not call <full method>"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/manager/roles.h"
#include "internal/managerrpc/server.h"

namespace varnel::manager {

class RaftClient;

// Where an accepted unary call carries its key's id for the handlers (CallContext::values).
inline constexpr std::string_view kCallerAPIKeyIDKey = "callerAPIKeyID";

// The key id an accepted unary call carries, empty when none (authentication off, or a stream).
std::string CallerAPIKeyID(const managerrpc::CallContext& call);

// The bearer value of a call: the first "authorization" value, less a leading "Bearer " (this case,
// one blank) when more follows; otherwise the value unchanged. Nothing is trimmed. Nullopt when the
// call carries no "authorization" value.
std::optional<std::string> extractBearerToken(const managerrpc::CallContext& call);
// The same over the "authorization" values in the order they came.
std::optional<std::string> BearerTokenOf(const std::vector<std::string>& authorization_values);

// What tallyd says of a key hash.
struct KeyValidation {
  bool valid = false;
  bool auth_enabled = false;
  std::string key_id;
  Role role;
};

class APIKeyValidator {
 public:
  virtual ~APIKeyValidator() = default;
  virtual core::Result<KeyValidation> ValidateAPIKeyHash(const core::Context& ctx, const std::string& hashed_key) = 0;
};

// The validator over tallyd: a call error unchanged, an in-band error as an error with its text.
class RaftAPIKeyValidator final : public APIKeyValidator {
 public:
  explicit RaftAPIKeyValidator(RaftClient* raft) : raft_(raft) {}
  core::Result<KeyValidation> ValidateAPIKeyHash(const core::Context& ctx, const std::string& hashed_key) override;

 private:
  RaftClient* raft_;
};

// The decision for a call that is not public, in the order above. OK lets the call through; then
// *key_id (when given) holds the accepted key's id, empty while authentication is off.
grpc::Status checkAuth(const managerrpc::CallContext& call, std::string_view full_method, APIKeyValidator& validator,
                       std::string* key_id = nullptr);
// The same decision for a bearer value already taken from the call.
grpc::Status checkAuthWithToken(const managerrpc::CallContext& call, const std::optional<std::string>& token,
                                std::string_view full_method, APIKeyValidator& validator, std::string* key_id = nullptr);

// The interceptors that put checkAuth in front of every call: public unary methods pass untouched
// (tallyd is not asked); other unary calls get the key id under kCallerAPIKeyIDKey; streams are
// checked before any frame is read and carry no identity. validator must outlive the server.
managerrpc::UnaryServerInterceptor AuthUnaryInterceptor(APIKeyValidator& validator);
managerrpc::StreamServerInterceptor AuthStreamInterceptor(APIKeyValidator& validator);

}  // namespace varnel::manager
