// The jail template handlers: this Comb's templates ("templates/<name>@varnel-template" below the
// ZFS base), the push of one to another Comb as a zfs send stream, and its zfs receive here.
#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/manager/peer_transfer.h"
#include "internal/manager/server.h"
#include "internal/manager/stream_pipe.h"

namespace varnel::manager {

namespace api = rpc::v1;

namespace {

constexpr char kNoZFS[] = "this node has no ZFS support configured";

// The dataset alone, as Receive takes it; a push adds "@" and the snapshot name.
std::string TemplateDataset(const std::string& name) { return "templates/" + name; }

}  // namespace

grpc::Status Server::ListJailTemplateNames(const managerrpc::CallContext& call, const api::ListJailTemplateNamesRequest&,
                                           api::ListJailTemplateNamesResponse* response) {
  // A node without ZFS has an empty list and no error, unlike push and receive, which refuse.
  if (stores_.zfs == nullptr) return grpc::Status::OK;
  auto names = stores_.zfs->ListTemplateNames(call.ctx);
  if (!names.ok()) {
    response->set_error(names.error().message());
    return grpc::Status::OK;
  }
  for (const std::string& n : *names) response->add_names(n);
  return grpc::Status::OK;
}

// Every failure travels in the response's error field with an OK status, so callers must read that
// field. The local send is opened before the target's address is looked up: a missing template is
// reported ahead of an unknown node, and each return after that point has an open stream to close.
grpc::Status Server::PushJailTemplateTo(const managerrpc::CallContext& call,
                                        const api::PushJailTemplateToRequest& request,
                                        api::PushJailTemplateToResponse* response) {
  auto answer = [&](const std::string& error) {
    response->set_error(error);
    return grpc::Status::OK;
  };
  if (request.name().empty() || request.target_node_id().empty()) {
    return answer("name and target_node_id are required");
  }
  if (stores_.zfs == nullptr) return answer(kNoZFS);
  // Yields null both when no forwarder is set and when the one set cannot carry transfers, so one
  // test covers the two.
  auto* transfers = dynamic_cast<PeerTransfers*>(peers_);
  if (transfers == nullptr) return answer("peer forwarding is not configured on this node");
  auto sent = stores_.zfs->Send(call.ctx, TemplateDataset(request.name()) + "@" + std::string(zfs::kTemplateSnapshot));
  if (!sent.ok()) return answer("reading local template " + core::Quote(request.name()) + ": " + sent.error().message());
  // Closed on every path; how zfs send ended shows at the receiver, not here.
  struct CloseSend {
    // A reference is enough: `sent` is declared earlier and so destroyed later than this guard.
    zfs::Stream& s;
    ~CloseSend() { (void)s.Close(); }
  } close_send{**sent};
  auto address = nodeKeeperdAddr(call.ctx, request.target_node_id());
  if (!address.ok()) return answer(address.error().message());
  if (core::Error err = transfers->PushJailTemplate(call.ctx, *address, request.name(), **sent)) {
    return answer("pushing to " + core::Quote(request.target_node_id()) + ": " + err.message());
  }
  return grpc::Status::OK;
}

// Two kinds of failure leave by different ways. A broken stream or a wrong first message fails the
// call with a status; a ZFS failure is a normal answer with its error set.
grpc::Status Server::ReceiveJailTemplate(managerrpc::ReceiveJailTemplateServer& stream) {
  api::ReceiveJailTemplateRequest first;
  if (core::Error err = stream.Recv(&first)) {
    return managerrpc::StatusFromError(core::Wrap("manager: ReceiveJailTemplate: receiving metadata", err));
  }
  // The name arrives only in the metadata, so a chunk in first place has no dataset to go to.
  if (!first.has_metadata()) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "manager: ReceiveJailTemplate: first message must be metadata");
  }
  const std::string name = first.metadata().name();
  api::ReceiveJailTemplateResponse answer;
  // Answered without reading the chunks that may follow.
  if (stores_.zfs == nullptr) {
    answer.set_error(kNoZFS);
    return managerrpc::StatusFromError(stream.SendAndClose(answer));
  }
  // Bound to the stream's context, so a cancelled call stops zfs receive.
  const core::Context ctx = stream.call().ctx;
  // The chunks reach zfs receive as one reader, so the template is never gathered here as a whole.
  PipeOutcome out = ReceiveThroughPipe<api::ReceiveJailTemplateRequest>(
      stream, [&](core::Reader& in) { return stores_.zfs->Receive(ctx, TemplateDataset(name), in); });
  // Tested before `stored` because a cut stream also makes zfs receive fail, through its input. In
  // the other order a lost connection would be answered as a storage error.
  if (out.broken) {
    return managerrpc::StatusFromError(core::Wrap("manager: ReceiveJailTemplate: receiving chunk", out.broken));
  }
  if (out.stored) {
    // The name stays unset on failure, so an answer carries either a name or an error.
    answer.set_error(out.stored.message());
  } else {
    answer.set_name(name);
  }
  return managerrpc::StatusFromError(stream.SendAndClose(answer));
}

}  // namespace varnel::manager
