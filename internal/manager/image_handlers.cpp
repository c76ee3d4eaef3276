// The image handlers: this Comb's image store, the upload stream with its limiter, and the push of
// a stored image to another Comb's upload.
#include <fcntl.h>
#include <unistd.h>

#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/manager/peer_transfer.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"
#include "internal/manager/stream_pipe.h"

namespace varnel::manager {

namespace api = rpc::v1;

namespace {

constexpr char kNoPeers[] = "peer forwarding is not configured on this node";
constexpr char kNoImageStore[] = "this node has no image store configured";

// Ends the RPC itself with UNKNOWN. UploadISO uses it for refusals made before it has valid
// metadata; store errors travel in the response's error field under an OK status instead.
grpc::Status Fail(const std::string& message) { return grpc::Status(grpc::StatusCode::UNKNOWN, message); }

// A file read through read(2); closed with the object.
class FileReader final : public core::Reader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { ::close(fd_); }
  // Returns 0 at end of file and may return fewer than n bytes. A read interrupted by a signal is
  // retried; other errors end it.
  core::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return core::Error::WithErrno(errno, "read: " + core::ErrnoText(errno));
    }
  }

 private:
  int fd_;
};

}  // namespace

core::Result<std::string> Server::nodeKeeperdAddr(const core::Context& ctx, const std::string& node_id) {
  auto status = raft_->Status(ctx);
  if (!status.ok()) return core::Wrap("querying raft status", status.error());
  for (const auto& member : status->servers()) {
    if (member.id() == node_id) return peerKeeperdAddrOf(member.address(), peerKeeperdPort_);
  }
  return core::Error::New("unknown node " + core::Quote(node_id));
}

// Runs in a fixed order: admission, metadata frame, chunks piped into the store's Save, one
// answer. Protocol and transport failures fail the call, while a missing store or a failed Save is
// reported in the answer.
grpc::Status Server::UploadISO(managerrpc::UploadISOServer& stream) {
  const std::string caller = isoUploadCaller(stream.call());
  if (core::Error err = isoUploads_.acquire(caller)) return Fail(err.message());
  // Gives the admission back on each return below. It is built only after acquire succeeded, so a
  // refused caller does not release a slot it never got; caller is declared earlier and outlives
  // the reference kept here.
  struct Release {
    ISOUploadLimiter& l;
    const std::string& caller;
    ~Release() { l.release(caller); }
  } release{isoUploads_, caller};

  api::UploadISORequest first;
  if (core::Error err = stream.Recv(&first)) {
    return managerrpc::StatusFromError(core::Wrap("manager: UploadISO: receiving metadata", err));
  }
  // Metadata that is present but encodes to zero bytes counts as missing.
  if (!first.has_metadata() || first.metadata().ByteSizeLong() == 0) {
    return Fail("manager: UploadISO: first message must be metadata");
  }
  const api::ISOUploadMetadata meta = first.metadata();
  api::UploadISOResponse answer;
  if (stores_.isos == nullptr) {
    answer.set_error(kNoImageStore);
    return managerrpc::StatusFromError(stream.SendAndClose(answer));
  }

  // Filled only when Save succeeds, which is what lets the success branch below dereference it
  // without a check.
  std::optional<isostore::Info> saved;
  PipeOutcome out = ReceiveThroughPipe<api::UploadISORequest>(stream, [&](core::Reader& in) {
    auto info = stores_.isos->Save(meta.name(), in, meta.expected_sha256(), meta.comment());
    if (!info.ok()) return info.error();
    saved = std::move(*info);
    return core::Error();
  });
  // Checked before out.stored: a broken stream fails the call with the transport error and sends
  // no answer, whatever Save made of the truncated input.
  if (out.broken) return managerrpc::StatusFromError(core::Wrap("manager: UploadISO: receiving chunk", out.broken));
  if (out.stored) {
    answer.set_error(out.stored.message());
  } else {
    answer.set_name(saved->Name);
    answer.set_size_bytes(static_cast<uint64_t>(saved->SizeBytes));
    answer.set_sha256(saved->SHA256);
    answer.set_comment(saved->Comment);
    answer.set_virtual_size_bytes(static_cast<uint64_t>(saved->VirtualSizeBytes));
    answer.set_default_size_mb(saved->DefaultSizeMB);
    answer.set_disk_format(saved->DiskFormat);
  }
  return managerrpc::StatusFromError(stream.SendAndClose(answer));
}

grpc::Status Server::ListISOs(const managerrpc::CallContext&, const api::ListISOsRequest&,
                              api::ListISOsResponse* response) {
  // A node without a store lists nothing and reports no error, unlike the handlers that change an
  // image.
  if (stores_.isos == nullptr) return grpc::Status::OK;
  auto list = stores_.isos->List();
  if (!list.ok()) {
    response->set_error(list.error().message());
    return grpc::Status::OK;
  }
  for (const isostore::Info& info : *list) {
    api::ISOInfo* iso = response->add_isos();
    iso->set_name(info.Name);
    iso->set_size_bytes(static_cast<uint64_t>(info.SizeBytes));
    iso->set_sha256(info.SHA256);
    iso->set_comment(info.Comment);
    iso->set_virtual_size_bytes(static_cast<uint64_t>(info.VirtualSizeBytes));
    iso->set_default_size_mb(info.DefaultSizeMB);
    iso->set_disk_format(info.DiskFormat);
  }
  return grpc::Status::OK;
}

// The first failed check is the one reported, so an empty request gets the name error even without
// a store. On success the requested size is echoed, not read back.
grpc::Status Server::SetISODefaultSizeMB(const managerrpc::CallContext&, const api::SetISODefaultSizeMBRequest& request,
                                         api::SetISODefaultSizeMBResponse* response) {
  if (request.name().empty()) {
    response->set_error("name must be set");
  } else if (request.default_size_mb() == 0) {
    response->set_error("default_size_mb must be greater than zero; a value of zero is not a usable disk size");
  } else if (stores_.isos == nullptr) {
    response->set_error(kNoImageStore);
  } else if (core::Error err = stores_.isos->SetDefaultSizeMB(request.name(), request.default_size_mb())) {
    response->set_error(err.message());
  } else {
    response->set_default_size_mb(request.default_size_mb());
  }
  return grpc::Status::OK;
}

// Success leaves the response empty; a missing store or a failed update sets its error under an OK
// status.
grpc::Status Server::UpdateISOComment(const managerrpc::CallContext&, const api::UpdateISOCommentRequest& request,
                                      api::UpdateISOCommentResponse* response) {
  if (stores_.isos == nullptr) {
    response->set_error(kNoImageStore);
  } else if (core::Error err = stores_.isos->UpdateComment(request.name(), request.comment())) {
    response->set_error(err.message());
  }
  return grpc::Status::OK;
}

grpc::Status Server::DeleteISO(const managerrpc::CallContext&, const api::DeleteISORequest& request,
                               api::DeleteISOResponse* response) {
  if (stores_.isos == nullptr) {
    response->set_error(kNoImageStore);
  } else if (core::Error err = stores_.isos->Delete(request.name())) {
    response->set_error(err.message());
  }
  return grpc::Status::OK;
}

// Checks the request, the peer client, the store, the image and last the target, then streams the
// file to the target's upload. Each failure is an OK status with an error text.
grpc::Status Server::PushISOTo(const managerrpc::CallContext& call, const api::PushISOToRequest& request,
                               api::PushISOToResponse* response) {
  auto answer = [&](const std::string& error) {
    response->set_error(error);
    return grpc::Status::OK;
  };
  if (request.name().empty() || request.target_node_id().empty()) {
    return answer("name and target_node_id are required");
  }
  auto* transfers = dynamic_cast<PeerTransfers*>(peers_);
  if (transfers == nullptr) return answer(kNoPeers);
  if (stores_.isos == nullptr) return answer(kNoImageStore);
  auto list = stores_.isos->List();
  if (!list.ok()) return answer("listing local ISOs: " + list.error().message());
  // Points into list, so list must stay alive and unchanged until the upload below has read the
  // digest and comment.
  const isostore::Info* entry = nullptr;
  for (const isostore::Info& info : *list) {
    if (info.Name == request.name()) entry = &info;
  }
  const std::string absent = core::Quote(request.name()) + " is not present on this node";
  if (entry == nullptr) return answer(absent);
  auto path = stores_.isos->Path(request.name());
  if (!path.ok()) return answer("resolving local path: " + path.error().message());
  // Listing and path are two separate looks at the store, so a listed image may have no file by
  // now; the answer is the same as for an unlisted one.
  if (!path->second) return answer(absent);
  const int fd = ::open(path->first.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return answer("opening local file: " + core::PathError("open", path->first, errno).message());
  }
  // Owns the descriptor from here on, so each return below closes it.
  FileReader file(fd);
  auto address = nodeKeeperdAddr(call.ctx, request.target_node_id());
  if (!address.ok()) return answer(address.error().message());
  // The digest is the recorded one, not computed anew from the file, so the receiving upload
  // checks the bytes against what was stored here.
  if (core::Error err = transfers->UploadISO(call.ctx, *address, request.name(), entry->SHA256, file, {entry->Comment})) {
    return answer("pushing to " + core::Quote(request.target_node_id()) + ": " + err.message());
  }
  return grpc::Status::OK;
}

}  // namespace varnel::manager
