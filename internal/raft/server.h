// Server: tallyd's implementation of the 26 RaftInternal methods over its Raft node.
//
// Every method answers with call status OK and carries its failures in the response's `error`.
// Three kinds of method:
//   - writes (Apply, AddVoter, RemoveServer) and leader reads (GetVM, ListVMs, GetNetwork,
//     ListNetworks, GetJail, ListJails, ListAPIKeys, ExportState, GetAuthorizationUse) need the
//     leader: elsewhere they answer "raft: this node is not the leader" with `leader_hint` set to
//     the leader's Raft address (empty while no leader is known). No other failure sets the hint;
//   - local reads (the "...Local" methods, Status, ValidateAPIKeyHash) answer on any node from its
//     own applied state, whatever its role, and never fail (an unknown join request id excepted);
//   - StepAsideForRestartLocal acts on this node alone, one at a time: a second request while one
//     runs is refused at once with "step-aside already in progress on this node".
//
// Calls run concurrently. The server locks nothing but its step-aside lock, and that only by
// trying; each read of the state machine takes the machine's own lock for that read alone.
//
// The handlers reach the node through the narrow groups of its operations (node_interfaces.h),
// which a Node implements, and through the step-aside (stepaside.h), which NodeStepAside does on
// a Node; tests give fakes of each.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/core/error.h"
#include "internal/internalrpc/raft_internal.h"
#include "internal/raft/node_interfaces.h"
#include "internal/raft/stepaside.h"

namespace varnel::raft {

// What the handlers use; each must outlive the server.
struct ServerDeps {
  Writer* writer = nullptr;         // the writes, and the trust-store commands that follow them
  LeaderReader* leader = nullptr;   // the leader reads
  LocalReader* local = nullptr;     // Status, the local reads, the leader hint, this node's id
  StepAside* step_aside = nullptr;  // StepAsideForRestartLocal
};

class Server final : public internalrpc::UnimplementedRaftInternalServer {
 public:
  explicit Server(const ServerDeps& deps);
  // Over a running node, which must outlive the server.
  explicit Server(Node& node);
  ~Server() override;

  using CallContext = internalrpc::CallContext;

  // Writes.
  grpc::Status Apply(const CallContext& call, const v1::ApplyRequest& request, v1::ApplyResponse* response) override;
  grpc::Status AddVoter(const CallContext& call, const v1::AddVoterRequest& request,
                        v1::AddVoterResponse* response) override;
  grpc::Status RemoveServer(const CallContext& call, const v1::RemoveServerRequest& request,
                            v1::RemoveServerResponse* response) override;

  // Leader reads.
  grpc::Status GetVM(const CallContext& call, const v1::GetVMRequest& request, v1::GetVMResponse* response) override;
  grpc::Status ListVMs(const CallContext& call, const v1::ListVMsRequest& request,
                       v1::ListVMsResponse* response) override;
  grpc::Status GetNetwork(const CallContext& call, const v1::GetNetworkRequest& request,
                          v1::GetNetworkResponse* response) override;
  grpc::Status ListNetworks(const CallContext& call, const v1::ListNetworksRequest& request,
                            v1::ListNetworksResponse* response) override;
  grpc::Status GetJail(const CallContext& call, const v1::GetJailRequest& request,
                       v1::GetJailResponse* response) override;
  grpc::Status ListJails(const CallContext& call, const v1::ListJailsRequest& request,
                         v1::ListJailsResponse* response) override;
  grpc::Status ListAPIKeys(const CallContext& call, const v1::ListAPIKeysRequest& request,
                           v1::ListAPIKeysResponse* response) override;
  grpc::Status ExportState(const CallContext& call, const v1::ExportStateRequest& request,
                           v1::ExportStateResponse* response) override;
  grpc::Status GetAuthorizationUse(const CallContext& call, const v1::GetAuthorizationUseRequest& request,
                                   v1::GetAuthorizationUseResponse* response) override;

  // Local reads.
  grpc::Status Status(const CallContext& call, const v1::StatusRequest& request,
                      v1::StatusResponse* response) override;
  grpc::Status ListVMsLocal(const CallContext& call, const v1::ListVMsRequest& request,
                            v1::ListVMsResponse* response) override;
  grpc::Status ListNetworksLocal(const CallContext& call, const v1::ListNetworksRequest& request,
                                 v1::ListNetworksResponse* response) override;
  grpc::Status ListJailsLocal(const CallContext& call, const v1::ListJailsRequest& request,
                              v1::ListJailsResponse* response) override;
  grpc::Status ValidateAPIKeyHash(const CallContext& call, const v1::ValidateAPIKeyHashRequest& request,
                                  v1::ValidateAPIKeyHashResponse* response) override;
  grpc::Status GetPendingJoinRequestLocal(const CallContext& call, const v1::GetPendingJoinRequestRequest& request,
                                          v1::GetPendingJoinRequestResponse* response) override;
  grpc::Status ListPendingJoinRequestsLocal(const CallContext& call,
                                            const v1::ListPendingJoinRequestsRequest& request,
                                            v1::ListPendingJoinRequestsResponse* response) override;
  grpc::Status GetRestartLeaseStateLocal(const CallContext& call, const v1::GetRestartLeaseStateRequest& request,
                                         v1::GetRestartLeaseStateResponse* response) override;
  grpc::Status GetColonyJoinWindowLocal(const CallContext& call, const v1::GetColonyJoinWindowRequest& request,
                                        v1::GetColonyJoinWindowResponse* response) override;
  grpc::Status GetColonyDiskSizeLocal(const CallContext& call, const v1::GetColonyDiskSizeRequest& request,
                                      v1::GetColonyDiskSizeResponse* response) override;
  grpc::Status ListTrustedPeersLocal(const CallContext& call, const v1::ListTrustedPeersRequest& request,
                                     v1::ListTrustedPeersResponse* response) override;
  grpc::Status ListCertificateReservationsLocal(const CallContext& call,
                                                const v1::ListCertificateReservationsRequest& request,
                                                v1::ListCertificateReservationsResponse* response) override;
  grpc::Status GetColonyUpdateStateLocal(const CallContext& call, const v1::GetColonyUpdateStateRequest& request,
                                         v1::GetColonyUpdateStateResponse* response) override;

  // Step-aside.
  grpc::Status StepAsideForRestartLocal(const CallContext& call, const v1::StepAsideForRestartRequest& request,
                                        v1::StepAsideForRestartResponse* response) override;

 private:
  // Pin promotion after AddVoter and unpinning after RemoveServer.
  core::Error promotePin(const std::string& id);

  Writer* writer_;
  LeaderReader* leader_;
  LocalReader* local_;
  std::unique_ptr<StepAside> nodeStepAside_;  // owned when built over a Node
  StepAside* stepAside_;
  std::mutex stepAsideMu_;
};

}  // namespace varnel::raft
