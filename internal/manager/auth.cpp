/*
 * Decides whether a call may reach its handler, judging by the API key in its metadata. An
 * interceptor hands the call to checkAuth, which extracts the token for checkAuthWithToken; that
 * one hashes it, asks the validator and turns the answer into a status. When a unary call is
 * accepted with a key id, the handler gets a copy of the call holding that id, and CallerAPIKeyID
 * reads it back. The interceptors hold nothing but a reference to the validator.
 */
#include "internal/manager/auth.h"

#include "internal/apikey/apikey.h"
#include "internal/manager/raft_client.h"

namespace varnel::manager {

std::string CallerAPIKeyID(const managerrpc::CallContext& call) {
  auto it = call.values.find(kCallerAPIKeyIDKey);
  return it == call.values.end() ? std::string() : it->second;
}

std::optional<std::string> extractBearerToken(const managerrpc::CallContext& call) {
  return BearerTokenOf(managerrpc::MetadataValues(call, "authorization"));
}

std::optional<std::string> BearerTokenOf(const std::vector<std::string>& values) {
  if (values.empty()) return std::nullopt;
  const std::string& v = values.front();
  constexpr std::string_view kBearer = "Bearer ";
  // The size must exceed the 7-byte prefix: "Bearer abc" (10 bytes) gives "abc", while "Bearer "
  // alone falls through and is returned whole.
  if (v.size() > kBearer.size() && v.compare(0, kBearer.size(), kBearer) == 0) return v.substr(kBearer.size());
  return v;
}

core::Result<KeyValidation> RaftAPIKeyValidator::ValidateAPIKeyHash(const core::Context& ctx,
                                                                    const std::string& hashed_key) {
  auto resp = raft_->ValidateAPIKeyHash(ctx, hashed_key);
  if (!resp.ok()) return resp.error();
  // Must come before the fields are read: in a reply with only its error set, auth_enabled would
  // read as false, and checkAuthWithToken would let the call through.
  if (!resp->error().empty()) return core::Error::New(resp->error());
  return KeyValidation{resp->valid(), resp->auth_enabled(), resp->key_id(), resp->role()};
}

grpc::Status checkAuth(const managerrpc::CallContext& call, std::string_view full_method, APIKeyValidator& validator,
                       std::string* key_id) {
  return checkAuthWithToken(call, extractBearerToken(call), full_method, validator, key_id);
}

grpc::Status checkAuthWithToken(const managerrpc::CallContext& call, const std::optional<std::string>& bearer,
                                std::string_view full_method, APIKeyValidator& validator, std::string* key_id) {
  std::string token = bearer.value_or("");
  // An absent and an empty token both send an empty hash, not the hash of an empty string.
  std::string hash = token.empty() ? std::string() : apikey::HashAPIKey(token);
  // tallyd is asked even without a key: only it knows whether authentication is on.
  auto v = validator.ValidateAPIKeyHash(call.ctx, hash);
  if (!v.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, "checking API key: " + v.error().message());
  // Tested before the token, so keyless calls and unknown keys pass while authentication is off.
  // *key_id is not written on this path.
  if (!v->auth_enabled) return grpc::Status::OK;
  if (token.empty()) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing API key");
  if (!v->valid) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                        "invalid API key (peer_api_key in keeperd.json does not match any configured key)");
  }
  if (!Satisfies(v->role, RequiredRole(full_method))) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "this API key's role (" + v->role + ") may not call " + std::string(full_method));
  }
  if (key_id != nullptr) *key_id = v->key_id;
  return grpc::Status::OK;
}

managerrpc::UnaryServerInterceptor AuthUnaryInterceptor(APIKeyValidator& validator) {
  return [&validator](const managerrpc::CallContext& call, const google::protobuf::Message& request,
                      google::protobuf::Message* response, const managerrpc::UnaryServerInfo& info,
                      const managerrpc::UnaryHandler& handler) -> grpc::Status {
    if (IsPublicMethod(info.full_method)) return handler(call, request, response);
    std::string key_id;
    grpc::Status st = checkAuth(call, info.full_method, validator, &key_id);
    if (!st.ok()) return st;
    if (key_id.empty()) return handler(call, request, response);
    // The incoming call is const, so the id goes into a copy, which lives until the handler
    // returns.
    managerrpc::CallContext identified = call;
    identified.values[std::string(kCallerAPIKeyIDKey)] = key_id;
    return handler(identified, request, response);
  };
}

managerrpc::StreamServerInterceptor AuthStreamInterceptor(APIKeyValidator& validator) {
  return [&validator](managerrpc::ManagerServiceServer* server, managerrpc::ServerStream& stream,
                      const managerrpc::StreamServerInfo& info, const managerrpc::StreamHandler& handler) {
    // Streams have no IsPublicMethod exemption, so each one is checked.
    grpc::Status st = checkAuth(stream.call(), info.full_method, validator);
    if (!st.ok()) return st;
    return handler(server, stream);
  };
}

}  // namespace varnel::manager
