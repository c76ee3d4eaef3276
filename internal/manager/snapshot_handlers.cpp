// The VM snapshot handlers: ZFS snapshots of a VM's disk dataset on this Comb, the quota of a
// dataset, and the transfer of a snapshot to another Comb as a full zfs send stream into a forced
// zfs receive there.
#include <algorithm>

#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/manager/convert.h"
#include "internal/manager/peer_transfer.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"
#include "internal/manager/stream_pipe.h"

namespace varnel::manager {

namespace api = rpc::v1;

namespace {

// Sent in the error field by handlers that need the ZFS store; ListVMSnapshots returns an empty
// list instead.
constexpr char kNoZFS[] = "this node has no ZFS support configured";
constexpr char kInvalidNames[] = "id or snapshot_name is not a valid VM resource or snapshot name";

// A VM id, or a snapshot name: 1 to 64 ASCII letters, digits, "-" or "_".
bool ValidSnapshotPart(const std::string& s) { return validHASTResourceName("vm-" + s); }

// Joins the two parts the way ZFS names a snapshot: "web-r1" and "s1" give "web-r1@s1".
std::string SnapshotAddress(const std::string& dataset, const std::string& snapshot) {
  return dataset + "@" + snapshot;
}

// Puts a failure in the response's error field and still returns an OK status. Callers must
// therefore read that field, as the status alone says nothing about the outcome.
template <class Response>
grpc::Status Answer(Response* response, const core::Error& err) {
  if (err) response->set_error(err.message());
  return grpc::Status::OK;
}

}  // namespace

// Finds the dataset name that holds a VM's disk, trying in order the caller's physical_id,
// raft_->GetVM and the local replica. It reports no failure: when none of them knows the VM, the
// id itself is returned. A VM with id "web2" and resource_id "web" resolves to "web".
std::string Server::resolveVMPhysicalID(const managerrpc::CallContext& call, const std::string& id,
                                        const std::string& physical_id) {
  if (!physical_id.empty()) return physical_id;
  if (raft_ == nullptr || id.empty()) return id;
  auto read = raft_->GetVM(call.ctx, id);
  if (!read.ok()) return id;
  // An empty error means the lookup was answered, so "not found" is final here and the id is used;
  // only an in-band error leads on to the local replica.
  if (read->error().empty()) {
    return read->found() ? vmPhysicalIdentity(read->vm()) : id;
  }
  // A follower, where most owners are: this Comb's replica knows the record too, and a renamed
  // VM's disk is in its resource_id dataset, not the id's.
  auto local = raft_->ListVMsLocal(call.ctx);
  // Two layers can fail: the call itself, or the answer through its error field. Either one falls
  // back to the id.
  if (!local.ok() || !local->error().empty()) return id;
  for (const auto& vm : local->vms()) {
    if (vm.id() == id) return vmPhysicalIdentity(vm);
  }
  return id;
}

// Hands the dataset name and quota to ZFS unchanged. The request names a dataset directly, so no
// VM record is looked up.
grpc::Status Server::SetDatasetQuota(const managerrpc::CallContext& call, const api::SetDatasetQuotaRequest& request,
                                     api::SetDatasetQuotaResponse* response) {
  if (stores_.zfs == nullptr) return Answer(response, core::Error::New(kNoZFS));
  return Answer(response, stores_.zfs->SetProperty(call.ctx, request.dataset_name(), "quota", request.quota()));
}

grpc::Status Server::CreateVMSnapshot(const managerrpc::CallContext& call, const api::CreateVMSnapshotRequest& request,
                                      api::CreateVMSnapshotResponse* response) {
  if (stores_.zfs == nullptr) return Answer(response, core::Error::New(kNoZFS));
  // Checked before the lookup, since an empty name would leave an address that ends in a bare "@".
  if (request.snapshot_name().empty()) return Answer(response, core::Error::New("snapshot_name must be set"));
  const std::string dataset = resolveVMPhysicalID(call, request.id(), request.physical_id());
  return Answer(response, stores_.zfs->CreateSnapshot(call.ctx, SnapshotAddress(dataset, request.snapshot_name())));
}

grpc::Status Server::ListVMSnapshots(const managerrpc::CallContext& call, const api::ListVMSnapshotsRequest& request,
                                     api::ListVMSnapshotsResponse* response) {
  // A node without ZFS has no snapshots to show, so this is an empty success and not an error.
  if (stores_.zfs == nullptr) return grpc::Status::OK;
  const std::string dataset = resolveVMPhysicalID(call, request.id(), request.physical_id());
  auto names = stores_.zfs->ListSnapshots(call.ctx, dataset);
  if (!names.ok()) return Answer(response, names.error());
  for (const std::string& n : *names) response->add_snapshot_names(n);
  return grpc::Status::OK;
}

// Rolls the VM's dataset back to a snapshot after two independent guards: the recorded desired
// state, then the list of VMs running on this node. Both must pass before ZFS is called, because a
// rollback discards everything written since the snapshot.
grpc::Status Server::RestoreVMSnapshot(const managerrpc::CallContext& call,
                                       const api::RestoreVMSnapshotRequest& request,
                                       api::RestoreVMSnapshotResponse* response) {
  if (stores_.zfs == nullptr) return Answer(response, core::Error::New(kNoZFS));
  // Built up front because both guards below answer with the same text.
  const core::Error mustStop =
      core::Error::New("VM " + core::Quote(request.id()) + " must be stopped before restoring a snapshot");
  if (raft_ != nullptr) {
    api::GetVMRequest ask;
    ask.set_id(request.id());
    api::GetVMResponse vm;
    (void)GetVM(call, ask, &vm);  // answers in-band only; a failed lookup does not stop the rollback
    if (vm.found() && vm.vm().desired_state() == api::VM_STATE_RUNNING) return Answer(response, mustStop);
  }
  const std::string dataset = resolveVMPhysicalID(call, request.id(), request.physical_id());
  // The desired state can lag what runs: a VM bhyve still runs here must not lose its disk
  // under it, whatever the record says or when it cannot be read.
  if (stores_.vmRunFiles != nullptr) {
    // The entries are compared with the resolved dataset name, not with the request's id, so a
    // renamed VM is still recognised: for id "web" with resource_id "web-r1" the entry to match is
    // "web-r1".
    auto running = stores_.vmRunFiles->ListVMs(call.ctx);
    // Not knowing what runs here blocks the rollback, whereas an unreadable record above does not:
    // this list is the last guard before the disk changes.
    if (!running.ok()) {
      return Answer(response, core::Wrap("checking whether VM " + core::Quote(request.id()) + " runs on this node",
                                         running.error()));
    }
    if (std::find(running->begin(), running->end(), dataset) != running->end()) return Answer(response, mustStop);
  }
  return Answer(response, stores_.zfs->RollbackSnapshot(call.ctx, SnapshotAddress(dataset, request.snapshot_name())));
}

// Needs no check of the VM's state, unlike a restore: destroying a snapshot leaves the live
// dataset's contents as they are.
grpc::Status Server::DeleteVMSnapshot(const managerrpc::CallContext& call, const api::DeleteVMSnapshotRequest& request,
                                      api::DeleteVMSnapshotResponse* response) {
  if (stores_.zfs == nullptr) return Answer(response, core::Error::New(kNoZFS));
  const std::string dataset = resolveVMPhysicalID(call, request.id(), request.physical_id());
  return Answer(response, stores_.zfs->DestroySnapshot(call.ctx, SnapshotAddress(dataset, request.snapshot_name())));
}

// Sends one local snapshot to another node. Checks that need neither ZFS nor the network come
// first, then the send stream is opened, then the target's address is resolved, and last the
// stream is handed to the peer transfer. Each failure is answered in the error field with an OK
// status.
grpc::Status Server::PushVMSnapshotTo(const managerrpc::CallContext& call, const api::PushVMSnapshotToRequest& request,
                                      api::PushVMSnapshotToResponse* response) {
  auto answer = [&](const std::string& error) {
    response->set_error(error);
    return grpc::Status::OK;
  };
  // Tested apart from the name rule below so that a missing field gets its own message.
  if (request.id().empty() || request.snapshot_name().empty() || request.target_node_id().empty()) {
    return answer("id, snapshot_name and target_node_id are required");
  }
  if (!ValidSnapshotPart(request.id()) || !ValidSnapshotPart(request.snapshot_name())) return answer(kInvalidNames);
  if (stores_.zfs == nullptr) return answer(kNoZFS);
  if (peers_ == nullptr) return answer("peer forwarding is not configured on this node");
  // Pushing snapshots is an optional ability of the forwarder, found at run time. A forwarder
  // without it yields null and a refusal before any ZFS work starts.
  auto* transfer = dynamic_cast<VMSnapshotTransfer*>(peers_);
  if (transfer == nullptr) {
    return answer(
        "this node's peer forwarder cannot push a VM snapshot (PeerForwarder.PushVMSnapshot is not implemented)");
  }
  const std::string dataset = resolveVMPhysicalID(call, request.id(), request.physical_id());
  // Opened before the target is looked up, so an unreadable local snapshot is reported without
  // contacting the peer.
  auto sent = stores_.zfs->Send(call.ctx, SnapshotAddress(dataset, request.snapshot_name()));
  if (!sent.ok()) {
    return answer("reading local snapshot " + core::Quote(request.snapshot_name()) + " of VM " +
                  core::Quote(request.id()) + ": " + sent.error().message());
  }
  // Closes the send stream on every return below, including the one for an unknown target address.
  // It refers to the stream held by sent, and being declared after sent it is destroyed first,
  // while that stream still exists.
  struct CloseSend {
    zfs::Stream& s;
    ~CloseSend() { (void)s.Close(); }  // how zfs send ended shows at the receiver
  } close_send{**sent};
  auto address = nodeKeeperdAddr(call.ctx, request.target_node_id());
  if (!address.ok()) return answer(address.error().message());
  if (core::Error err =
          transfer->PushVMSnapshot(call.ctx, *address, request.id(), dataset, request.snapshot_name(), **sent)) {
    return answer("pushing to " + core::Quote(request.target_node_id()) + ": " + err.message());
  }
  return grpc::Status::OK;
}

// Decides whether a snapshot may be received into dataset, returning the first reason against it
// or an empty error. The caller must have checked the names and that stores_.zfs is set, as it is
// dereferenced here.
core::Error Server::vmsnapshotReceivePreconditions(const managerrpc::CallContext& call,
                                                   const api::VMSnapshotMetadata& metadata,
                                                   const std::string& dataset) {
  const std::string& id = metadata.id();
  // Stays empty when there is no raft client; the running check is then skipped and a non-empty
  // physical_id is refused.
  std::optional<api::VMDefinition> vm;
  if (raft_ != nullptr) {
    api::GetVMRequest ask;
    ask.set_id(id);
    api::GetVMResponse found;
    (void)GetVM(call, ask, &found);  // answers in-band only
    if (!found.found()) {
      return core::Error::New("VM " + core::Quote(id) +
                              " has no replicated definition on this node, so a snapshot for it would create a "
                              "dataset nothing could ever attach to");
    }
    vm = found.vm();
  }
  // A forced receive overwrites what it lands on: a sender may name only the VM's own dataset,
  // never another VM's disk, a HAST backing dataset or a template.
  if (!metadata.physical_id().empty()) {
    // Without a record own is empty, which no physical_id that reaches this comparison can equal.
    const std::string own = vm ? vmPhysicalIdentity(*vm) : std::string();
    if (metadata.physical_id() != own) {
      return core::Error::New("physical_id " + core::Quote(metadata.physical_id()) +
                              " is not the physical identity of VM " + core::Quote(id) +
                              "; refusing to receive a snapshot into another dataset");
    }
  }
  // A VM that should run blocks the receive only if its dataset is on this node, where a forced
  // receive would replace the disk under it.
  if (vm && vm->desired_state() == api::VM_STATE_RUNNING) {
    auto exists = stores_.zfs->DatasetExists(call.ctx, dataset);
    if (exists.ok() && *exists) {
      return core::Error::New("VM " + core::Quote(id) +
                              " must be stopped before receiving a snapshot for it: this node still holds its dataset");
    }
  }
  auto* store = dynamic_cast<VMSnapshotStore*>(stores_.zfs);
  if (store == nullptr) return core::Error::New("this node's ZFS store cannot receive a VM snapshot");
  // Besides refusing a duplicate name, this lets the handler treat a target found after a failed
  // receive as the leftover of that transfer and destroy it.
  auto present = store->SnapshotExists(call.ctx, SnapshotAddress(dataset, metadata.snapshot_name()));
  if (!present.ok()) {
    return core::Wrap("checking for an existing local snapshot of VM " + core::Quote(id), present.error());
  }
  if (*present) {
    return core::Error::New("VM " + core::Quote(id) + " already has a snapshot named " +
                            core::Quote(metadata.snapshot_name()) + " on this node");
  }
  return core::Error();
}

// Builds the error text for a failed receive and tidies up on the way. The original failure always
// comes first; a note follows only if a leftover snapshot was found, saying whether it was
// removed.
std::string Server::discardPartialVMSnapshot(const core::Context& ctx, VMSnapshotStore& store,
                                             const std::string& target, const std::string& failure) {
  auto present = store.SnapshotExists(ctx, target);
  // With nothing found, or no way to tell, nothing is destroyed and the failure is returned
  // unchanged.
  if (!present.ok() || !*present) return failure;
  if (core::Error err = stores_.zfs->DestroySnapshot(ctx, target)) {
    return failure + "; the partially received snapshot " + core::Quote(target) + " could not be removed (" +
           err.message() + "), so this dataset needs operator attention";
  }
  return failure + "; the partially received snapshot " + core::Quote(target) + " was removed";
}

// Receives a snapshot as one metadata message followed by data chunks. Refusals are sent as a
// normal answer with its error field set; only a broken stream or a wrong first message fails the
// call itself. Everything that can be checked from the metadata is checked before the first chunk
// is read.
grpc::Status Server::ReceiveVMSnapshot(managerrpc::ReceiveVMSnapshotServer& stream) {
  api::ReceiveVMSnapshotRequest first;
  if (core::Error err = stream.Recv(&first)) {
    return managerrpc::StatusFromError(core::Wrap("manager: ReceiveVMSnapshot: receiving metadata", err));
  }
  if (!first.has_metadata()) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "manager: ReceiveVMSnapshot: first message must be metadata");
  }
  const api::VMSnapshotMetadata meta = first.metadata();
  api::ReceiveVMSnapshotResponse answer;
  // The status returned here reflects only whether the answer could be sent, not the refusal.
  auto refuse = [&](const std::string& error) {
    answer.set_error(error);
    return managerrpc::StatusFromError(stream.SendAndClose(answer));
  };
  // Must come before the names are joined into an address: the rule excludes "/" and "@", so a
  // name cannot reach into a child dataset or alter the snapshot part.
  if (!ValidSnapshotPart(meta.id()) || !ValidSnapshotPart(meta.snapshot_name())) return refuse(kInvalidNames);
  if (!meta.physical_id().empty() && !ValidSnapshotPart(meta.physical_id())) {
    return refuse("physical_id " + core::Quote(meta.physical_id()) + " is not a valid VM resource name");
  }
  if (stores_.zfs == nullptr) return refuse(kNoZFS);
  auto* store = dynamic_cast<VMSnapshotStore*>(stores_.zfs);
  if (store == nullptr) {
    return refuse("this node's ZFS store cannot receive a VM snapshot (zfs.Manager.ReceiveForce is not available)");
  }
  // physical_id "web-r1" selects dataset "web-r1"; with an empty one, id "web" selects "web".
  const std::string dataset = meta.physical_id().empty() ? meta.id() : meta.physical_id();
  if (core::Error err = vmsnapshotReceivePreconditions(stream.call(), meta, dataset)) return refuse(err.message());
  const std::string target = SnapshotAddress(dataset, meta.snapshot_name());

  const core::Context ctx = stream.call().ctx;
  // The lambda borrows ctx, dataset and store by reference from another task. That works because
  // ReceiveThroughPipe returns only after the lambda has finished.
  PipeOutcome out = ReceiveThroughPipe<api::ReceiveVMSnapshotRequest>(
      stream, [&](core::Reader& in) { return store->ReceiveForce(ctx, dataset, in); });
  // Tested before out.stored because a broken stream is also passed to the store as its input
  // error, so a store failure may be a mere consequence of it.
  if (out.broken) {
    return managerrpc::StatusFromError(core::Wrap("manager: ReceiveVMSnapshot: receiving chunk", out.broken));
  }
  if (out.stored) return refuse(discardPartialVMSnapshot(ctx, *store, target, out.stored.message()));
  // ReceiveForce is told the dataset but not the snapshot name, so this lookup is what confirms
  // that the stream brought the announced snapshot.
  auto present = store->SnapshotExists(ctx, target);
  if (!present.ok()) {
    return refuse("confirming received snapshot " + core::Quote(target) + ": " + present.error().message());
  }
  if (!*present) return refuse("receive reported success but snapshot " + core::Quote(target) + " is not present");
  answer.set_id(meta.id());
  answer.set_snapshot_name(meta.snapshot_name());
  return managerrpc::StatusFromError(stream.SendAndClose(answer));
}

}  // namespace varnel::manager
