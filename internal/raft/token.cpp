/*
 * Checks the internal token on incoming calls and adds it to outgoing ones. Both interceptors keep
 * their own copy of the configured token and run the same check, calling the handler after an OK
 * and returning the refusal otherwise. The client side builds the metadata entry from the same key
 * and prefix constants that the check uses, so the two ends agree.
 */
#include "internal/raft/token.h"

#include <string_view>

namespace varnel::raft {

namespace {

constexpr std::string_view kAuthorizationKey = "authorization";
constexpr std::string_view kBearerPrefix = "Bearer ";

grpc::Status Unauthenticated(const char* text) {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, text);
}

// Equal lengths are compared over every byte, so the time taken does not tell where a guess
// went wrong; a length mismatch is refused at once (the length is not the secret part).
bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Differences are gathered with OR, so a later equal byte cannot clear them: 't' against 'T'
    // leaves 0x20 set to the end.
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

grpc::Status checkToken(const internalrpc::CallContext& call, const std::string& token) {
  // Tested before the call is looked at, so with no token configured even a call without a server
  // context passes.
  if (token.empty()) return grpc::Status::OK;
  if (call.server == nullptr) return Unauthenticated("missing internal token");
  const std::vector<std::string> values = internalrpc::MetadataValues(call, kAuthorizationKey);
  if (values.empty()) return Unauthenticated("missing internal token");
  // A view into `values`, which must stay alive until the comparison is done.
  std::string_view presented = values.front();
  // "Bearer s3cret" has 13 bytes and leaves the 6 of "s3cret"; "Bearer " alone has 7, is not
  // longer than the prefix, and stays whole.
  if (presented.size() > kBearerPrefix.size() && presented.substr(0, kBearerPrefix.size()) == kBearerPrefix) {
    presented.remove_prefix(kBearerPrefix.size());
  }
  if (!SameBytes(presented, token)) return Unauthenticated("invalid internal token");
  return grpc::Status::OK;
}

}  // namespace

internalrpc::UnaryServerInterceptor TokenUnaryInterceptor(std::string token) {
  return [token = std::move(token)](const internalrpc::CallContext& call,
                                    const google::protobuf::Message& request,
                                    google::protobuf::Message* response,
                                    const internalrpc::UnaryServerInfo&,
                                    const internalrpc::UnaryHandler& handler) -> grpc::Status {
    if (grpc::Status refused = checkToken(call, token); !refused.ok()) return refused;
    return handler(call, request, response);
  };
}

StreamServerInterceptor TokenStreamInterceptor(std::string token) {
  return [token = std::move(token)](const internalrpc::CallContext& call,
                                    const StreamHandler& handler) -> grpc::Status {
    if (grpc::Status refused = checkToken(call, token); !refused.ok()) return refused;
    return handler(call);
  };
}

std::vector<std::pair<std::string, std::string>> TokenCredentials::RequestMetadata() const {
  if (token.empty()) return {};
  return {{std::string(kAuthorizationKey), std::string(kBearerPrefix) + token}};
}

internalrpc::CallOptions TokenCredentials::CallOptions(internalrpc::CallOptions base) const {
  // Appends to the by-value copy, so the caller's own options are left unchanged.
  for (auto& entry : RequestMetadata()) base.metadata.push_back(std::move(entry));
  return base;
}

}  // namespace varnel::raft
