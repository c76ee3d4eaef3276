// keeperd's way to the replicated state: a client of the RaftInternal service that the local
// tallyd serves on its unix socket, with the internal token on every call.
//
// Each method sends one request and returns tallyd's response and the call error unchanged; on a
// follower, leader-only reads and writes come back with an in-band `error` and `leader_hint`, and
// what to do with that is the caller's business. No method sets a deadline of its own: the
// caller's context bounds each call. The connection comes back by itself when tallyd does (a
// guarded restart restarts tallyd while keeperd runs); a call made while tallyd is down fails with
// the connection's error.
//
// RaftClient is an interface so that components can be tested against fakes; Dial gives the real
// one. Safe for concurrent use by any number of tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/internalpb/tallyd.pb.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace varnel::manager {

namespace v1 = ::varnel::internal::v1;

// What GetAuthorizationUse unpacks from its answer.
struct AuthorizationUse {
  std::string request_id;
  int64_t consumed_at_unix = 0;
  bool found = false;
};

class RaftClient {
 public:
  virtual ~RaftClient() = default;

  virtual core::Result<v1::StatusResponse> Status(const core::Context& ctx) = 0;
  // timeout goes out as whole milliseconds, rounded down (0: tallyd's default of 6 s).
  virtual core::Result<v1::ApplyResponse> Apply(const core::Context& ctx, const std::string& payload,
                                                std::chrono::nanoseconds timeout) = 0;
  virtual core::Result<v1::GetVMResponse> GetVM(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<v1::ListVMsResponse> ListVMs(const core::Context& ctx) = 0;
  virtual core::Result<v1::GetNetworkResponse> GetNetwork(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<v1::ListNetworksResponse> ListNetworks(const core::Context& ctx) = 0;
  virtual core::Result<v1::ListVMsResponse> ListVMsLocal(const core::Context& ctx) = 0;
  virtual core::Result<v1::ListNetworksResponse> ListNetworksLocal(const core::Context& ctx) = 0;
  virtual core::Result<v1::GetJailResponse> GetJail(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<v1::ListJailsResponse> ListJails(const core::Context& ctx) = 0;
  virtual core::Result<v1::ListJailsResponse> ListJailsLocal(const core::Context& ctx) = 0;
  virtual core::Result<v1::ValidateAPIKeyHashResponse> ValidateAPIKeyHash(const core::Context& ctx,
                                                                          const std::string& hashed_key) = 0;
  virtual core::Result<v1::ListAPIKeysResponse> ListAPIKeys(const core::Context& ctx) = 0;
  virtual core::Result<v1::AddVoterResponse> AddVoter(const core::Context& ctx, const std::string& id,
                                                      const std::string& address, uint64_t prev_index,
                                                      std::chrono::nanoseconds timeout) = 0;
  virtual core::Result<v1::GetPendingJoinRequestResponse> GetPendingJoinRequestLocal(
      const core::Context& ctx, const std::string& request_id) = 0;
  // A call error unchanged; a non-empty in-band error as an error with exactly its text (the
  // leader hint is dropped); otherwise the three fields of the answer.
  virtual core::Result<AuthorizationUse> GetAuthorizationUse(const core::Context& ctx,
                                                             const std::string& authorization_id) = 0;
  virtual core::Result<v1::GetRestartLeaseStateResponse> GetRestartLeaseStateLocal(const core::Context& ctx,
                                                                                   const std::string& service) = 0;
  virtual core::Result<v1::GetColonyDiskSizeResponse> GetColonyDiskSizeLocal(const core::Context& ctx) = 0;
  virtual core::Result<v1::GetColonyJoinWindowResponse> GetColonyJoinWindowLocal(const core::Context& ctx) = 0;
  virtual core::Result<v1::ListTrustedPeersResponse> ListTrustedPeersLocal(const core::Context& ctx) = 0;
  virtual core::Result<v1::ListCertificateReservationsResponse> ListCertificateReservationsLocal(
      const core::Context& ctx) = 0;
  virtual core::Result<v1::GetColonyUpdateStateResponse> GetColonyUpdateStateLocal(
      const core::Context& ctx, const std::string& operation_id) = 0;
  virtual core::Result<v1::ListPendingJoinRequestsResponse> ListPendingJoinRequestsLocal(
      const core::Context& ctx) = 0;
  // timeout_ms is passed unchanged.
  virtual core::Result<v1::StepAsideForRestartResponse> StepAsideForRestartLocal(const core::Context& ctx,
                                                                                 uint64_t timeout_ms) = 0;
  // Closes the connection; calls made afterwards fail. Call it once, after the service has stopped.
  virtual core::Error Close() = 0;
};

// The client of the tallyd serving socket_path ("unix:" and the path, plaintext), sending token as
// "authorization: Bearer <token>" on every call (nothing when it is empty). It does not contact
// tallyd. Fails only on a target that cannot name a socket: "manager: dialing tallyd at %s: %w".
core::Result<std::unique_ptr<RaftClient>> Dial(const std::string& socket_path, const std::string& token);

// Whole milliseconds of d, rounded down, clamped to what timeout_ms can carry (0 for d <= 0).
uint32_t TimeoutMillis(std::chrono::nanoseconds d);

}  // namespace varnel::manager
