// The Colony CA: Raft leaves for approved joiners on the CA holder, and the Colony CA section of a
// joiner's credential bundle on the Comb that seals it.
#include <grpcpp/grpcpp.h>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/colonyca/colonyca.h"
#include "internal/colonyleaf/colonyleaf.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/manager/convert.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"

namespace varnel::manager {

// An empty result covers three cases alike: no tallyd configuration set, one that does not load,
// and a blank RaftTLSCA. Callers treat each as this Comb having no Colony CA.
std::string Server::colonyCAPath() const {
  if (!tallydConfig_) return "";
  auto config = tallydConfig_->Load();
  if (!config.ok()) return "";
  return std::string(core::TrimSpace(config->RaftTLSCA));
}

// A CA at /x/ca.pem gives /x. An empty path stays empty, which is the signal IssueColonyRaftLeaf
// tests for.
std::string Server::colonyCADir() const {
  std::string path = colonyCAPath();
  return path.empty() ? "" : core::DirOf(path);
}

// Runs on the Comb that holds the CA key. It checks that a CA is configured, then the request's
// shape, then the approval in the local replica, and signs after all three pass. A refusal is an
// OK status with `error` set, which lets sealedLeafForJoin tell it from a failed call.
grpc::Status Server::IssueColonyRaftLeaf(const managerrpc::CallContext& call,
                                         const api::IssueColonyRaftLeafRequest& request,
                                         api::IssueColonyRaftLeafResponse* response) {
  std::string dir = colonyCADir();
  if (dir.empty()) {
    response->set_error(
        "this Comb holds no Colony CA, so it cannot issue a raft transport leaf; the leaf must be issued by the Comb "
        "that holds the Colony CA key");
    return grpc::Status::OK;
  }
  colonyleaf::IssueRequest issue{.ca_dir = dir,
                                 .node_id = request.node_id(),
                                 .raft_bind_address = request.raft_bind_address(),
                                 .request_id = request.request_id(),
                                 .expected_ca_fingerprint = request.expected_ca_fingerprint(),
                                 .recipient_cert_pem = request.recipient_tls_certificate_pem(),
                                 .now = clock_->Now()};
  // The same `issue` value is passed to colonyleaf::Issue below, so what is checked here is what
  // gets signed.
  if (core::Error err = colonyleaf::CheckRequest(issue)) {
    response->set_error(err.message());
    return grpc::Status::OK;
  }
  // A leaf is a Raft identity: sign one only for a joiner the Colony approved, at the address and
  // for the certificate it was approved with. A replica that lags the approval refuses this poll
  // and seals at a later one.
  const std::string refusal = "refusing to issue a raft transport leaf: this Comb's replica holds no approved join request " +
                              core::Quote(request.request_id()) + " for node_id " + core::Quote(request.node_id()) +
                              " at " + core::Quote(request.raft_bind_address()) +
                              " whose recorded certificate is the recipient's";
  auto recipient = colonyleaf::RecipientFingerprint(request.recipient_tls_certificate_pem());
  if (!recipient.ok()) {
    response->set_error(recipient.error().message());
    return grpc::Status::OK;
  }
  // Reads this Comb's own replica. A missing raft client becomes an error value, so it takes the
  // same refusal path as a failed read.
  auto local = raft_ != nullptr ? raft_->GetPendingJoinRequestLocal(call.ctx, request.request_id())
                                : core::Result<rep::GetPendingJoinRequestResponse>(core::Error::New("no tallyd"));
  if (!local.ok()) {
    // A failed lookup adds its cause in parentheses. The mismatch below gives the bare refusal,
    // without saying which field differed.
    response->set_error(refusal + " (" + local.error().message() + ")");
    return grpc::Status::OK;
  }
  const rep::PendingJoinRequest& joined = local->request();
  // Fields are compared exactly, without trimming: a recorded "comb2 " does not match "comb2". The
  // certificate is tied in through its fingerprint, so knowing an approved request's ids is not
  // enough to get a leaf for another certificate.
  if (!local->error().empty() || joined.status() != rep::JOIN_REQUEST_STATUS_APPROVED ||
      joined.request_id() != request.request_id() || joined.node_id() != request.node_id() ||
      joined.raft_bind_address() != request.raft_bind_address() || recordedJoinFingerprint(joined) != *recipient) {
    response->set_error(refusal);
    return grpc::Status::OK;
  }
  auto issued = colonyleaf::Issue(issue);
  if (!issued.ok()) {
    response->set_error(issued.error().message());
    return grpc::Status::OK;
  }
  response->set_sealed_leaf(issued->sealed_leaf);
  response->set_ca_fingerprint(issued->ca_fingerprint);
  return grpc::Status::OK;
}

// No lookup configured and no entry found both give a default value, whose blank fields mean that
// nothing is pinned and no holder is named.
JoinCAAuthorization Server::joinCAAuthorization(const rep::PendingJoinRequest& request) const {
  if (!joinAuthorizationLookup_) return {};
  auto found = joinAuthorizationLookup_(request.node_id(), request.tls_cert_fingerprint(), clock_->Now());
  return found.value_or(JoinCAAuthorization{});
}

// Normalized so that " UPPER " becomes "upper". This form goes into the bundle section and, as the
// expected fingerprint, into the request to the holder.
std::string Server::pinnedColonyCAFingerprint(const rep::PendingJoinRequest& request) const {
  return core::ToLower(core::TrimSpace(joinCAAuthorization(request).colonyCAFingerprint));
}

// Trimmed but not lower-cased, because peerKeeperdAddrOfNodeID compares node ids exactly.
std::string Server::colonyCAHolderNodeID(const rep::PendingJoinRequest& request) const {
  return std::string(core::TrimSpace(joinCAAuthorization(request).colonyCAHolderNodeID));
}

// An empty optional is a normal result: the bundle gets no CA section because no path is
// configured, no file exists there or no fingerprint is pinned. An unreadable or malformed
// certificate is an error, and so is a named holder from which no leaf could be had.
core::Result<std::optional<joincredential::ColonyCA>> Server::colonyCAForJoin(const core::Context& ctx,
                                                                              const rep::PendingJoinRequest& request,
                                                                              const std::string& recipient_cert_pem) {
  using Section = std::optional<joincredential::ColonyCA>;
  std::string path = colonyCAPath();
  if (path.empty()) return Section();
  auto pem = core::ReadFile(path);
  if (!pem.ok()) {
    if (core::IsNotExist(pem.error())) return Section();
    return core::Error::New("reading the Colony CA certificate at " + path + ": " + pem.error().message());
  }
  // Done before the pin is looked up, so a malformed certificate is reported even when the
  // authorization pins nothing.
  auto fingerprint = colonyca::Fingerprint(*pem);
  if (!fingerprint.ok()) {
    return core::Error::New("the Colony CA certificate at " + path + " is not usable: " + fingerprint.error().message());
  }
  std::string pinned = pinnedColonyCAFingerprint(request);
  if (pinned.empty()) return Section();
  // `fingerprint` is computed from the local file, `pinned_fingerprint` comes from the join
  // authorization.
  joincredential::ColonyCA section{.certificate_pem = *pem, .fingerprint = *fingerprint, .pinned_fingerprint = pinned};
  auto leaf = sealedLeafForJoin(ctx, request, section, recipient_cert_pem);
  if (!leaf.ok()) return leaf.error();
  section.sealed_leaf = *leaf;
  return Section(std::move(section));
}

// An empty string without an error means that no holder was named, and the section then goes out
// without a leaf. That is why an empty leaf from a holder that was asked has to become an error
// below: the two would otherwise look the same.
core::Result<std::string> Server::sealedLeafForJoin(const core::Context& ctx, const rep::PendingJoinRequest& request,
                                                    const joincredential::ColonyCA& section,
                                                    const std::string& recipient_cert_pem) {
  std::string holder = colonyCAHolderNodeID(request);
  if (holder.empty()) return std::string();
  if (peers_ == nullptr) {
    return core::Error::New("the Colony's CA key is held by " + core::Quote(holder) +
                            ", and this Comb cannot reach it because peer forwarding is not configured");
  }
  auto address = peerKeeperdAddrOfNodeID(ctx, holder);
  if (!address.ok()) return address.error();
  api::IssueColonyRaftLeafRequest ask;
  ask.set_node_id(request.node_id());
  ask.set_raft_bind_address(request.raft_bind_address());
  ask.set_request_id(request.request_id());
  ask.set_recipient_tls_certificate_pem(recipient_cert_pem);
  // Lets the holder refuse when the CA it holds is not the one pinned for this joiner.
  ask.set_expected_ca_fingerprint(section.pinned_fingerprint);
  auto answer = peers_->IssueColonyRaftLeaf(PeerCall(ctx), *address, ask);
  const std::string asking = "asking " + core::Quote(holder) + ", which holds the Colony CA key, to issue a raft transport leaf: ";
  // A failed call and a refusal by the holder share one prefix, so both name the Comb that was
  // asked.
  if (!answer.ok()) return core::Error::New(asking + answer.error().message());
  if (!answer->error().empty()) return core::Error::New(asking + answer->error());
  if (answer->sealed_leaf().empty()) {
    return core::Error::New("the Colony CA holder " + core::Quote(holder) + " returned no leaf");
  }
  return answer->sealed_leaf();
}

core::Result<std::string> Server::peerKeeperdAddrOfNodeID(const core::Context& ctx, const std::string& node_id) {
  if (core::TrimSpace(node_id).empty()) return core::Error::New("the CA holder's node id is empty");
  auto status = raft_ != nullptr ? raft_->Status(ctx) : core::Result<rep::StatusResponse>(core::Error::New("no tallyd"));
  if (!status.ok()) {
    return core::Error::New("reading the Colony's membership to find " + core::Quote(node_id) +
                            ", which holds the CA key: " + status.error().message());
  }
  for (const auto& server : status->servers()) {
    if (server.id() == node_id) return peerKeeperdAddrOf(server.address(), peerKeeperdPort_);
  }
  return core::Error::New("no member of this Colony has the node id " + core::Quote(node_id) +
                          ", so the member holding the CA key cannot be found; the join authorization names a Comb "
                          "that is not a member");
}

}  // namespace varnel::manager
