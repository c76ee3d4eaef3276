/*
 * Implements RaftClient over raftclient::Client, with Dial as the only way to obtain the
 * implementation, which is private to this source. A call packs its arguments into a fresh
 * request, passes the caller's context along and hands back what the client returned.
 * GetAuthorizationUse departs from this by turning an in-band error into a call error. Timeouts
 * given in nanoseconds pass through TimeoutMillis on their way into a request.
 */
#include "internal/manager/raft_client.h"

#include <limits>

#include "internal/raftclient/raftclient.h"

namespace varnel::manager {

namespace {

class TallydClient final : public RaftClient {
 public:
  // c must not be null, because the methods dereference it unchecked; Dial passes only the client
  // of a successful dial.
  explicit TallydClient(std::unique_ptr<raftclient::Client> c) : c_(std::move(c)) {}

  core::Result<v1::StatusResponse> Status(const core::Context& ctx) override {
    return c_->Status(ctx, v1::StatusRequest());
  }
  // An ok result means that tallyd answered, not that the payload was applied: a follower's
  // refusal arrives in the response's own error field, which the caller has to check.
  core::Result<v1::ApplyResponse> Apply(const core::Context& ctx, const std::string& payload,
                                        std::chrono::nanoseconds timeout) override {
    v1::ApplyRequest req;
    req.set_payload(payload);
    // This limit travels inside the request and is separate from ctx, which bounds the call on
    // this side. A positive timeout below one millisecond goes out as 0 and so selects tallyd's
    // default.
    req.set_timeout_ms(TimeoutMillis(timeout));
    return c_->Apply(ctx, req);
  }
  core::Result<v1::GetVMResponse> GetVM(const core::Context& ctx, const std::string& id) override {
    v1::GetVMRequest req;
    req.set_id(id);
    return c_->GetVM(ctx, req);
  }
  core::Result<v1::ListVMsResponse> ListVMs(const core::Context& ctx) override {
    return c_->ListVMs(ctx, v1::ListVMsRequest());
  }
  core::Result<v1::GetNetworkResponse> GetNetwork(const core::Context& ctx, const std::string& id) override {
    v1::GetNetworkRequest req;
    req.set_id(id);
    return c_->GetNetwork(ctx, req);
  }
  core::Result<v1::ListNetworksResponse> ListNetworks(const core::Context& ctx) override {
    return c_->ListNetworks(ctx, v1::ListNetworksRequest());
  }
  // The Local variant takes the same request type as ListVMs; the difference lies only in which
  // call is made, so a mix-up of the two would still compile.
  core::Result<v1::ListVMsResponse> ListVMsLocal(const core::Context& ctx) override {
    return c_->ListVMsLocal(ctx, v1::ListVMsRequest());
  }
  core::Result<v1::ListNetworksResponse> ListNetworksLocal(const core::Context& ctx) override {
    return c_->ListNetworksLocal(ctx, v1::ListNetworksRequest());
  }
  core::Result<v1::GetJailResponse> GetJail(const core::Context& ctx, const std::string& id) override {
    v1::GetJailRequest req;
    req.set_id(id);
    return c_->GetJail(ctx, req);
  }
  core::Result<v1::ListJailsResponse> ListJails(const core::Context& ctx) override {
    return c_->ListJails(ctx, v1::ListJailsRequest());
  }
  core::Result<v1::ListJailsResponse> ListJailsLocal(const core::Context& ctx) override {
    return c_->ListJailsLocal(ctx, v1::ListJailsRequest());
  }
  core::Result<v1::ValidateAPIKeyHashResponse> ValidateAPIKeyHash(const core::Context& ctx,
                                                                  const std::string& hashed_key) override {
    v1::ValidateAPIKeyHashRequest req;
    // The key must already be hashed by the caller; nothing is hashed here.
    req.set_hashed_key(hashed_key);
    return c_->ValidateAPIKeyHash(ctx, req);
  }
  core::Result<v1::ListAPIKeysResponse> ListAPIKeys(const core::Context& ctx) override {
    return c_->ListAPIKeys(ctx, v1::ListAPIKeysRequest());
  }
  core::Result<v1::AddVoterResponse> AddVoter(const core::Context& ctx, const std::string& id,
                                              const std::string& address, uint64_t prev_index,
                                              std::chrono::nanoseconds timeout) override {
    v1::AddVoterRequest req;
    req.set_id(id);
    req.set_address(address);
    // prev_index goes out as given, 0 included; of the arguments only the timeout is converted.
    req.set_prev_index(prev_index);
    req.set_timeout_ms(TimeoutMillis(timeout));
    return c_->AddVoter(ctx, req);
  }
  core::Result<v1::GetPendingJoinRequestResponse> GetPendingJoinRequestLocal(const core::Context& ctx,
                                                                             const std::string& request_id) override {
    v1::GetPendingJoinRequestRequest req;
    req.set_request_id(request_id);
    return c_->GetPendingJoinRequestLocal(ctx, req);
  }
  core::Result<AuthorizationUse> GetAuthorizationUse(const core::Context& ctx,
                                                     const std::string& authorization_id) override {
    v1::GetAuthorizationUseRequest req;
    req.set_authorization_id(authorization_id);
    auto resp = c_->GetAuthorizationUse(ctx, req);
    // The call error has to be checked first, since there is no response to look into when the
    // call failed.
    if (!resp.ok()) return resp.error();
    if (!resp->error().empty()) return core::Error::New(resp->error());
    // The values are matched to the struct's fields by position, so their order must follow its
    // declaration. found is handed on unchecked: a successful result may carry false, and the
    // caller must test it.
    return AuthorizationUse{resp->request_id(), resp->consumed_at_unix(), resp->found()};
  }
  core::Result<v1::GetRestartLeaseStateResponse> GetRestartLeaseStateLocal(const core::Context& ctx,
                                                                           const std::string& service) override {
    v1::GetRestartLeaseStateRequest req;
    req.set_service(service);
    return c_->GetRestartLeaseStateLocal(ctx, req);
  }
  core::Result<v1::GetColonyDiskSizeResponse> GetColonyDiskSizeLocal(const core::Context& ctx) override {
    return c_->GetColonyDiskSizeLocal(ctx, v1::GetColonyDiskSizeRequest());
  }
  core::Result<v1::GetColonyJoinWindowResponse> GetColonyJoinWindowLocal(const core::Context& ctx) override {
    return c_->GetColonyJoinWindowLocal(ctx, v1::GetColonyJoinWindowRequest());
  }
  core::Result<v1::ListTrustedPeersResponse> ListTrustedPeersLocal(const core::Context& ctx) override {
    return c_->ListTrustedPeersLocal(ctx, v1::ListTrustedPeersRequest());
  }
  core::Result<v1::ListCertificateReservationsResponse> ListCertificateReservationsLocal(
      const core::Context& ctx) override {
    return c_->ListCertificateReservationsLocal(ctx, v1::ListCertificateReservationsRequest());
  }
  core::Result<v1::GetColonyUpdateStateResponse> GetColonyUpdateStateLocal(const core::Context& ctx,
                                                                           const std::string& operation_id) override {
    v1::GetColonyUpdateStateRequest req;
    req.set_operation_id(operation_id);
    return c_->GetColonyUpdateStateLocal(ctx, req);
  }
  core::Result<v1::ListPendingJoinRequestsResponse> ListPendingJoinRequestsLocal(const core::Context& ctx) override {
    return c_->ListPendingJoinRequestsLocal(ctx, v1::ListPendingJoinRequestsRequest());
  }
  core::Result<v1::StepAsideForRestartResponse> StepAsideForRestartLocal(const core::Context& ctx,
                                                                         uint64_t timeout_ms) override {
    v1::StepAsideForRestartRequest req;
    // The value is in milliseconds already, so it skips TimeoutMillis and its 32-bit clamp.
    req.set_timeout_ms(timeout_ms);
    return c_->StepAsideForRestartLocal(ctx, req);
  }
  // c_ is kept after closing, so a later call fails inside the client instead of dereferencing a
  // null pointer.
  core::Error Close() override { return c_->Close(); }

 private:
  std::unique_ptr<raftclient::Client> c_;
};

}  // namespace

uint32_t TimeoutMillis(std::chrono::nanoseconds d) {
  // Without this check a negative duration would turn into a huge timeout in the unsigned cast: -5
  // ms would become 4294967291.
  if (d.count() <= 0) return 0;
  // duration_cast drops the fraction: 1999999 ns gives 1 and 999999 ns gives 0.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // The clamp comes before the cast because the cast wraps: 4294967296 ms, about 49.7 days, would
  // otherwise go out as 0.
  if (ms > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(ms);
}

core::Result<std::unique_ptr<RaftClient>> Dial(const std::string& socket_path, const std::string& token) {
  auto c = raftclient::Dial(socket_path, token);
  if (!c.ok()) {
    // The original error is passed beside the new text so that the cause stays attached for
    // callers that look for it.
    return core::WrapMessage("manager: dialing tallyd at " + socket_path + ": " + c.error().message(), c.error());
  }
  // Callers hold and delete the client through the base type, which the virtual destructor of
  // RaftClient makes correct.
  return std::unique_ptr<RaftClient>(std::make_unique<TallydClient>(std::move(*c)));
}

}  // namespace varnel::manager
