// The failure what-if calls: facts from the leader's replicated state, the local tallyd's
// membership and short probes of the other Combs, one after another, judged by the pure analysis.
#include <chrono>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/manager/convert.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"

namespace varnel::manager {

namespace {

// The limit is set anew for each remote or HAST probe, and the probes run in sequence, so the
// waits add up: two silent members can cost about 6 seconds in the membership pass alone. Each
// limit is derived from the caller's context, so a shorter deadline there still applies.
constexpr std::chrono::seconds kProbeLimit(3);

// Any text other than "jail" maps to VM. That fits the placements built in this file, whose kind
// is either "vm" or "jail".
api::ResourceKind KindNumber(const std::string& kind) {
  return kind == "jail" ? api::RESOURCE_KIND_JAIL : api::RESOURCE_KIND_VM;
}

// Text with no match becomes UNSPECIFIED, so a verdict added to the analysis needs a line here
// before clients can tell it apart.
api::RecoveryVerdict VerdictNumber(const std::string& v) {
  if (v == "unprotected") return api::RECOVERY_VERDICT_UNPROTECTED;
  if (v == "unverified_replica") return api::RECOVERY_VERDICT_UNVERIFIED_REPLICA;
  if (v == "replica_in_sync") return api::RECOVERY_VERDICT_REPLICA_IN_SYNC;
  if (v == "replica_out_of_sync") return api::RECOVERY_VERDICT_REPLICA_OUT_OF_SYNC;
  if (v == "replica_unobserved") return api::RECOVERY_VERDICT_REPLICA_UNOBSERVED;
  return api::RECOVERY_VERDICT_UNSPECIFIED;
}

// ISO is the fallback, which covers the "iso" role that SimulateNodeFailure puts into its
// requirements. A new role without its own line would be reported as an ISO.
api::ImageRole RoleNumber(const std::string& r) {
  if (r == "base_image") return api::IMAGE_ROLE_BASE_IMAGE;
  if (r == "base_archive") return api::IMAGE_ROLE_BASE_ARCHIVE;
  return api::IMAGE_ROLE_ISO;
}

// Unmatched text becomes UNKNOWN, so it claims neither that the image is there nor that it is
// gone.
api::ImageAvailabilityVerdict AvailabilityNumber(const std::string& v) {
  if (v == "available") return api::IMAGE_AVAILABILITY_VERDICT_AVAILABLE;
  if (v == "unavailable") return api::IMAGE_AVAILABILITY_VERDICT_UNAVAILABLE;
  return api::IMAGE_AVAILABILITY_VERDICT_UNKNOWN;
}

// Voters are appended, not replaced, so the message passed in must not hold any yet.
void FillQuorum(const cluster::QuorumImpact& q, api::QuorumImpact* out) {
  out->set_target_is_voter(q.TargetIsVoter);
  out->set_total_voters(q.TotalVoters);
  out->set_remaining_voters(q.RemainingVoters);
  out->set_remaining_reachable_voters(q.RemainingReachableVoters);
  out->set_remaining_unknown_voters(q.RemainingUnknownVoters);
  out->set_quorum_size(q.QuorumSize);
  out->set_survives(q.Survives);
  out->set_note(q.Note);
  for (const auto& v : q.Voters) {
    api::VoterReachability* r = out->add_voters();
    r->set_node_id(v.ID);
    r->set_reachability(v.Reachability);
  }
}

// The pointer refers into the status message and is valid only while that message lives unchanged.
// Null means the id is not in the raft configuration, which can happen for a replica node named by
// a placement.
const v1::ServerInfo* MemberByID(const v1::StatusResponse& status, const std::string& id) {
  for (const v1::ServerInfo& s : status.servers()) {
    if (s.id() == id) return &s;
  }
  return nullptr;
}

}  // namespace

// Appends one entry per impact in the order given. The replica_sync submessage is created only
// when the analysis attached evidence, so a client can tell "no evidence" from "evidence that says
// not observed", which carries its reason in detail.
void toRPCOwnedResourceImpacts(const std::vector<cluster::OwnedResourceImpact>& impacts,
                               api::SimulateNodeFailureResponse* response) {
  for (const auto& i : impacts) {
    api::OwnedResourceImpact* out = response->add_owned_resources();
    out->set_id(i.ID);
    out->set_name(i.Name);
    out->set_kind(KindNumber(i.Kind));
    out->set_replica_node_id(i.ReplicaNodeID);
    out->set_verdict(VerdictNumber(i.Verdict));
    out->set_explanation(i.Explanation);
    if (i.ReplicaSync) {
      api::ReplicaSyncEvidence* e = out->mutable_replica_sync();
      e->set_node_id(i.ReplicaSync->NodeID);
      e->set_observed(i.ReplicaSync->Observed);
      e->set_role(i.ReplicaSync->Role);
      e->set_resource_status(i.ReplicaSync->ResourceStatus);
      e->set_replication(i.ReplicaSync->Replication);
      e->set_detail(i.ReplicaSync->Detail);
    }
  }
}

// Returns one entry per member in the order of the status message, the target included, because
// the caller also uses the list to decide whether the target is known.
std::vector<cluster::ServerSuffrage> Server::membershipReachability(const managerrpc::CallContext& call,
                                                                    const v1::StatusResponse& status,
                                                                    const std::string& target) {
  std::vector<cluster::ServerSuffrage> out;
  for (const v1::ServerInfo& s : status.servers()) {
    // Unknown remains for a remote target, which is not worth probing when its loss is assumed,
    // and for remote members when there is no peer client.
    std::string reach = cluster::kReachabilityUnknown;
    // The local node needs no call: it is running this code. This test comes before the one for
    // the target, so a target that is the local node is listed as reachable.
    if (s.id() == status.node_id()) {
      reach = cluster::kReachable;
    } else if (s.id() != target && peers_ != nullptr) {
      auto [ctx, cancel] = core::WithTimeout(call.ctx, kProbeLimit);
      // Only the success of the call matters, and the statistics it returns are dropped. Any
      // failure counts as unreachable, including a passed time limit.
      reach = peers_->HostStats(PeerCall(ctx), peerKeeperdAddrOf(s.address(), peerKeeperdPort_)).ok()
                  ? cluster::kReachable
                  : cluster::kUnreachable;
    }
    out.push_back({s.id(), s.suffrage(), reach});
  }
  return out;
}

// Asks about the resources that would be lost with the target and have a replica elsewhere. With
// target b, a VM on b with its replica on c is asked about; a VM on a with its replica on b is
// not.
std::vector<cluster::ReplicaSyncObservation> Server::replicaSyncObservations(
    const managerrpc::CallContext& call, const v1::StatusResponse& status,
    const std::vector<cluster::OwnedResourcePlacement>& placements, const std::string& target) {
  std::vector<cluster::ReplicaSyncObservation> out;
  for (const auto& p : placements) {
    if (p.NodeID != target || p.ReplicaNodeID.empty()) continue;
    // The entry starts as not observed with empty fields. The branches below either set Observed
    // and the three state fields, or leave it false and put the reason in Detail.
    cluster::ReplicaSyncObservation o{p.ID, p.Kind, p.ReplicaNodeID, false, "", "", "", ""};
    // The prefix keeps a VM and a jail with the same id apart. Id "vm-1" of a VM gives "vm-vm-1",
    // and id "j-1" of a jail gives "jail-j-1".
    const std::string resource = (p.Kind == "jail" ? "jail-" : "vm-") + p.ID;
    // The question goes to the node that holds the replica. If that is this node, the local reader
    // answers and no peer call is made.
    if (p.ReplicaNodeID == status.node_id()) {
      if (hastStatus_ == nullptr) {
        o.Detail = "HAST status is not configured on this node";
      } else {
        auto [ctx, cancel] = core::WithTimeout(call.ctx, kProbeLimit);
        auto st = hastStatus_->Status(ctx, resource);
        if (!st.ok()) {
          o.Detail = st.error().message();
        } else if (!st->has_value()) {
          o.Detail = "HAST status returned no observation";
        } else {
          o.Observed = true;
          o.Role = (*st)->role;
          o.ResourceStatus = (*st)->status;
          o.Replication = (*st)->replication;
        }
      }
    } else {
      const v1::ServerInfo* member = MemberByID(status, p.ReplicaNodeID);
      // With no member address or no peer client nobody can be asked, so no entry is added at all.
      // The analysis treats that differently from a question that failed: the first ends as an
      // unverified replica, the second as an unobserved one.
      if (member == nullptr || peers_ == nullptr) continue;
      auto [ctx, cancel] = core::WithTimeout(call.ctx, kProbeLimit);
      auto st = peers_->GetLocalHASTResourceStatus(PeerCall(ctx), peerKeeperdAddrOf(member->address(), peerKeeperdPort_),
                                                   resource);
      // A call can fail in two ways: the node gave no reply, or it replied with its own error
      // text. The prefix marks the first; the second is passed on as it came.
      if (!st.ok()) {
        o.Detail = "the replica node did not answer: " + st.error().message();
      } else if (!st->error().empty()) {
        o.Detail = st->error();
      } else {
        o.Observed = true;
        o.Role = st->role();
        o.ResourceStatus = st->resource_status();
        o.Replication = st->replication();
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Returns an entry for each member but the target, even when its list could not be read. Observed
// true with no names means the node has no images; Observed false means nothing is known about it,
// and the analysis must not take that for absence.
std::vector<cluster::ImageInventoryObservation> Server::imageInventoryObservations(const managerrpc::CallContext& call,
                                                                                   const v1::StatusResponse& status,
                                                                                   const std::string& target) {
  std::vector<cluster::ImageInventoryObservation> out;
  for (const v1::ServerInfo& s : status.servers()) {
    if (s.id() == target) continue;
    cluster::ImageInventoryObservation inv{s.id(), false, {}};
    if (s.id() == status.node_id()) {
      // The image source is optional. If it is unset or fails, the local node stays unobserved.
      if (imageNames_) {
        auto names = imageNames_();
        if (names.ok()) {
          inv.Observed = true;
          inv.Names = std::move(*names);
        }
      }
    } else if (peers_ != nullptr) {
      auto [ctx, cancel] = core::WithTimeout(call.ctx, kProbeLimit);
      auto list = peers_->ListISOs(PeerCall(ctx), peerKeeperdAddrOf(s.address(), peerKeeperdPort_));
      // An error inside the reply counts like a failed call. Taking its list as complete would
      // turn unread images into missing ones.
      if (list.ok() && list->error().empty()) {
        inv.Observed = true;
        for (const api::ISOInfo& i : list->isos()) inv.Names.push_back(i.name());
      }
    }
    out.push_back(std::move(inv));
  }
  return out;
}

// Gathers placements, membership and probe results, hands them to the analysis and copies the
// report into the response. The failures handled here are reported in the response's error field
// with an OK gRPC status, so callers must read that field.
grpc::Status Server::SimulateNodeFailure(const managerrpc::CallContext& call,
                                         const api::SimulateNodeFailureRequest& request,
                                         api::SimulateNodeFailureResponse* response) {
  // Replays the whole request on another node when leaderRead has to forward it. The peer client
  // is dereferenced only when this is called, so building it is harmless without one.
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->SimulateNodeFailure(pc, a, request); };
  // The id is taken as sent: a padded id names no one and is not recognised.
  const std::string& target = request.node_id();
  auto vms = leaderRead(call, raft_->ListVMs(call.ctx), response, send);
  // An empty result means leaderRead has already put the final answer in the response, either the
  // forwarded reply or an error. The handler must return without touching it, and it has not
  // probed anything yet.
  if (!vms) return grpc::Status::OK;
  auto jails = leaderRead(call, raft_->ListJails(call.ctx), response, send);
  if (!jails) return grpc::Status::OK;
  auto status = raft_->Status(call.ctx);
  if (!status.ok()) {
    response->set_error(status.error().message());
    return grpc::Status::OK;
  }

  // VMs and jails share one list, and the kind text is what separates them later on.
  std::vector<cluster::OwnedResourcePlacement> placements;
  for (const rep::VMDefinition& vm : vms->vms()) {
    placements.push_back({vm.id(), vm.name(), "vm", vm.node_id(), vm.replica_node_id()});
  }
  for (const rep::JailDefinition& j : jails->jails()) {
    placements.push_back({j.id(), j.name(), "jail", j.node_id(), j.replica_node_id()});
  }
  // This runs before the target is checked because the check needs the member list. An unknown id
  // therefore still costs one probe per remote member.
  std::vector<cluster::ServerSuffrage> members = membershipReachability(call, *status, target);

  bool recognised = false;
  // An empty target must be excluded first: a resource without a replica has an empty
  // ReplicaNodeID, which would otherwise match it.
  if (!target.empty()) {
    for (const auto& m : members) recognised = recognised || m.ID == target;
    // A node outside the raft configuration is still accepted when some resource names it as owner
    // or replica.
    for (const auto& p : placements) recognised = recognised || p.NodeID == target || p.ReplicaNodeID == target;
  }
  if (!recognised) {
    response->set_error("node_id " + core::Quote(target) +
                        " is not recognized: it does not appear in the raft configuration or as an owner/replica "
                        "placement for any VM or jail");
    return grpc::Status::OK;
  }

  // The probes per resource wait until the target is known to be valid, so a mistyped id does not
  // set them off.
  auto observations = replicaSyncObservations(call, *status, placements, target);
  cluster::NodeFailureReport report = cluster::SimulateNodeFailure(members, placements, observations, target);

  // One requirement per named image, so a VM with both an ISO and a base image adds two. All VMs
  // and jails are included, not just those on the target, since the loss of a node can take away
  // an image that a resource elsewhere needs.
  std::vector<cluster::ImageRequirement> requirements;
  for (const rep::VMDefinition& vm : vms->vms()) {
    if (!vm.iso_name().empty()) requirements.push_back({vm.id(), vm.name(), vm.iso_name(), "iso"});
    if (!vm.base_image_name().empty()) {
      requirements.push_back({vm.id(), vm.name(), vm.base_image_name(), "base_image"});
    }
  }
  for (const rep::JailDefinition& j : jails->jails()) {
    if (!j.base_archive_name().empty()) {
      requirements.push_back({j.id(), j.name(), j.base_archive_name(), "base_archive"});
    }
  }
  // The availability part is computed separately because it needs the inventories, and it must be
  // stored before the loop below copies it out.
  report.ImageAvailability =
      cluster::ComputeImageAvailability(requirements, imageInventoryObservations(call, *status, target), target);

  // The report is written only after all the early returns, so a refusal made here carries an
  // error and no quorum.
  FillQuorum(report.Quorum, response->mutable_quorum());
  toRPCOwnedResourceImpacts(report.OwnedResources, response);
  for (const auto& r : report.ReplicaBackedResources) {
    api::ReplicaBackedImpact* out = response->add_replica_backed_resources();
    out->set_id(r.ID);
    out->set_name(r.Name);
    out->set_kind(KindNumber(r.Kind));
    out->set_owner_node_id(r.OwnerNodeID);
    out->set_explanation(r.Explanation);
  }
  for (const auto& i : report.ImageAvailability) {
    api::ImageAvailabilityImpact* out = response->add_image_availability();
    out->set_resource_id(i.ResourceID);
    out->set_resource_name(i.ResourceName);
    out->set_image_name(i.ImageName);
    out->set_role(RoleNumber(i.Role));
    out->set_verdict(AvailabilityNumber(i.Verdict));
    for (const auto& n : i.SourceNodes) out->add_source_nodes(n);
    // Listing the unread nodes lets a client see where an image might still be found.
    for (const auto& n : i.UnknownNodes) out->add_unknown_nodes(n);
    out->set_explanation(i.Explanation);
  }
  // The clock is read once, so all claims in one answer are selected against the same moment.
  for (auto& claim : relevantRegisterClaims(target, clock_->Now())) *response->add_relevant_claims() = std::move(claim);
  return grpc::Status::OK;
}

// Works from the replicated definitions alone and probes no member. The network is looked up
// before the VMs are read, so an unknown id ends the call after one list.
grpc::Status Server::SimulateNetworkFailure(const managerrpc::CallContext& call,
                                            const api::SimulateNetworkFailureRequest& request,
                                            api::SimulateNetworkFailureResponse* response) {
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->SimulateNetworkFailure(pc, a, request); };
  auto nets = leaderRead(call, raft_->ListNetworks(call.ctx), response, send);
  if (!nets) return grpc::Status::OK;
  // Points into the list held by nets, which has to stay alive until the network is copied into
  // the response.
  const rep::NetworkDefinition* network = nullptr;
  for (const rep::NetworkDefinition& n : nets->networks()) {
    // The comparison is exact, so an id with a leading space is refused.
    if (n.id() == request.network_id()) {
      network = &n;
      break;
    }
  }
  if (network == nullptr) {
    response->set_error("network_id " + core::Quote(request.network_id()) + " is not recognized");
    return grpc::Status::OK;
  }
  auto vms = leaderRead(call, raft_->ListVMs(call.ctx), response, send);
  if (!vms) return grpc::Status::OK;
  // Every VM is passed along with its network id, and the analysis picks the attached ones. Jails
  // are not read here, so they cannot appear in the report.
  std::vector<cluster::NetworkAttachedResourcePlacement> placements;
  for (const rep::VMDefinition& vm : vms->vms()) {
    placements.push_back({vm.id(), vm.name(), vm.node_id(), vm.network_id()});
  }
  cluster::NetworkFailureReport report =
      cluster::SimulateNetworkFailure(placements, network->id(), network->name(), network->vlan_id(),
                                      network->subnet(), network->bridge_name(), network->external_gateway());
  *response->mutable_network() = fromInternalNetwork(*network);
  for (const auto& i : report.AffectedResources) {
    api::NetworkFailureImpact* out = response->add_affected_resources();
    out->set_id(i.ID);
    out->set_name(i.Name);
    out->set_node_id(i.NodeID);
    out->set_explanation(i.Explanation);
  }
  response->set_note(report.Note);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
