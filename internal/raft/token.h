// The internal token: the shared secret that every call on tallyd's RaftInternal socket carries.
//
// The token is an opaque text compared byte for byte; an empty token means none is configured.
// It travels in the call metadata under "authorization" as "Bearer " followed by the token.
//
// Server side. TokenUnaryInterceptor and TokenStreamInterceptor run the same check before a call
// reaches its implementation; tallyd installs both with the token it read at start-up (a changed
// file takes effect only at the next start). The check:
//   - an empty configured token passes every call, whatever it carries;
//   - a call without metadata or without an "authorization" value fails with Unauthenticated
//     "missing internal token";
//   - only the first "authorization" value counts; when it is longer than 7 bytes and starts with
//     exactly "Bearer ", those 7 bytes are dropped, otherwise the whole value is compared;
//   - a value of another length than the token, or of the same length with any byte different,
//     fails with Unauthenticated "invalid internal token". Values of the token's length are
//     compared in the same time whichever byte differs.
// Nothing is logged and the implementation is not entered on a refusal. The check keeps no state:
// any number of calls run it at once.
//
// Client side. TokenCredentials puts the token into a call's metadata. These credentials need no
// transport security: gRPC refuses its own call credentials on a connection without it, so the
// token travels as plain request metadata, which is what the unix socket needs.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/internalrpc/raft_internal.h"

namespace varnel::raft {

// A unary interceptor that checks the token and then passes the call on unchanged.
internalrpc::UnaryServerInterceptor TokenUnaryInterceptor(std::string token);

// A streaming handler: runs the whole stream and gives its final status.
using StreamHandler = std::function<grpc::Status(const internalrpc::CallContext& call)>;
// A stream interceptor: checks before the stream's handler runs, or refuses the stream.
using StreamServerInterceptor =
    std::function<grpc::Status(const internalrpc::CallContext& call, const StreamHandler& handler)>;

// The same check for streams. RaftInternal has no streaming method; this covers any stream a
// server built alongside it would accept.
StreamServerInterceptor TokenStreamInterceptor(std::string token);

// Per-call credentials: the token itself.
struct TokenCredentials {
  std::string token;

  // Nothing at all for an empty token; otherwise the one entry "authorization" = "Bearer <token>".
  std::vector<std::pair<std::string, std::string>> RequestMetadata() const;
  // False: the credentials are sent over a connection without transport security.
  bool RequireTransportSecurity() const { return false; }
  // `base` with RequestMetadata() added after its own metadata.
  internalrpc::CallOptions CallOptions(internalrpc::CallOptions base = {}) const;
};

}  // namespace varnel::raft
