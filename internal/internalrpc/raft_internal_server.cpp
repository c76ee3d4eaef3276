#include <chrono>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>

#include "api/internalpb/records.h"
#include "api/internalpb/tallyd.grpc.pb.h"
#include "internal/internalrpc/raft_internal.h"

namespace varnel::internalrpc {

namespace gp = google::protobuf;
namespace pb = varnel::internal::v1;

std::vector<std::string> MetadataValues(const CallContext& call, std::string_view key) {
  std::vector<std::string> out;
  if (call.server == nullptr) return out;
  const auto& md = call.server->client_metadata();
  auto [begin, end] = md.equal_range(grpc::string_ref(key.data(), key.size()));
  for (auto it = begin; it != end; ++it) out.emplace_back(it->second.data(), it->second.size());
  return out;
}

#define VARNEL_RAFT_INTERNAL_DEFAULT(N, Q, R)                                                      \
  grpc::Status UnimplementedRaftInternalServer::N(const CallContext&, const pb::Q&, pb::R*) {      \
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " #N " not implemented");         \
  }
VARNEL_RAFT_INTERNAL_METHODS(VARNEL_RAFT_INTERNAL_DEFAULT)
#undef VARNEL_RAFT_INTERNAL_DEFAULT

namespace {

// Ends the call's context when gRPC reports the call cancelled; deletes itself when gRPC is done.
class CallReactor final : public grpc::ServerUnaryReactor {
 public:
  explicit CallReactor(core::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void OnCancel() override { cancel_(); }
  void OnDone() override { delete this; }

 private:
  core::CancelFunc cancel_;
};

// The call's context: the server's deadline, when it has one, on this process's steady clock.
std::pair<core::Context, core::CancelFunc> CallContextFor(const grpc::CallbackServerContext* sc) {
  const auto deadline = sc->deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) {
    return core::WithCancel(core::Context::Background());
  }
  const auto left = deadline - std::chrono::system_clock::now();
  return core::WithTimeout(core::Context::Background(),
                           std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

std::string Contents(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

template <class Req, class Resp>
using Operation = grpc::Status (RaftInternalServer::*)(const CallContext&, const Req&, Resp*);

// The inner handler of one method: the implementation's operation, for the method's own types.
template <class Req, class Resp>
UnaryHandler HandlerFor(RaftInternalServer* impl, Operation<Req, Resp> op, std::string_view name) {
  return [impl, op, name](const CallContext& call, const gp::Message& request,
                          gp::Message* response) -> grpc::Status {
    const auto* req = dynamic_cast<const Req*>(&request);
    if (req == nullptr) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "RaftInternal/" + std::string(name) +
                                                          ": handler got request type " +
                                                          request.GetTypeName());
    }
    auto* resp = dynamic_cast<Resp*>(response);
    if (resp == nullptr) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          "RaftInternal/" + std::string(name) + ": handler got response type " +
                              (response ? response->GetTypeName() : std::string("none")));
    }
    return (impl->*op)(call, *req, resp);
  };
}

constexpr int MethodIndex(std::string_view name) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// The generated service description (name, paths, declaration order) with every method served
// from raw bytes: decoding and encoding happen here, so that a request that does not decode is
// answered with the decoder's own error rather than with gRPC's bare Unimplemented, and a response
// that cannot be encoded is never sent.
class Service final : public pb::RaftInternal::Service {
 public:
  Service(RaftInternalServer* impl, UnaryServerInterceptor interceptor)
      : impl_(impl), interceptor_(std::move(interceptor)) {
#define VARNEL_RAFT_INTERNAL_SERVE(N, Q, R)                                                        \
  static_assert(MethodIndex(#N) >= 0);                                                             \
  Serve<pb::Q, pb::R>(MethodIndex(#N), &RaftInternalServer::N);
    VARNEL_RAFT_INTERNAL_METHODS(VARNEL_RAFT_INTERNAL_SERVE)
#undef VARNEL_RAFT_INTERNAL_SERVE
  }

 private:
  template <class Req, class Resp>
  void Serve(int index, Operation<Req, Resp> op) {
    const Method* method = &kMethods[static_cast<size_t>(index)];
    MarkMethodRawCallback(
        index, new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                   [this, method, op](grpc::CallbackServerContext* sc, const grpc::ByteBuffer* in,
                                      grpc::ByteBuffer* out) {
                     return Start<Req, Resp>(sc, in, out, op, *method);
                   }));
  }

  // Runs the call on a thread of its own, so that an operation that waits (a Raft apply, a
  // step-aside) never holds one of gRPC's few callback threads.
  template <class Req, class Resp>
  grpc::ServerUnaryReactor* Start(grpc::CallbackServerContext* sc, const grpc::ByteBuffer* in,
                                  grpc::ByteBuffer* out, Operation<Req, Resp> op,
                                  const Method& method) {
    auto [ctx, cancel] = CallContextFor(sc);
    auto* reactor = new CallReactor(cancel);
    std::thread([this, sc, in, out, op, &method, ctx = ctx, cancel = cancel, reactor] {
      grpc::Status status = Run<Req, Resp>(CallContext{ctx, sc}, *in, out, op, method);
      cancel();  // the operation is over; this also releases the deadline's timer
      reactor->Finish(status);
    }).detach();
    return reactor;
  }

  template <class Req, class Resp>
  grpc::Status Run(const CallContext& call, const grpc::ByteBuffer& in, grpc::ByteBuffer* out,
                   Operation<Req, Resp> op, const Method& method) {
    Req request;
    if (core::Error err = internalpb::Unmarshal(Contents(in), &request)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "decoding request: " + err.message());
    }
    Resp response;
    UnaryHandler handler = HandlerFor<Req, Resp>(impl_, op, method.name);
    grpc::Status status =
        interceptor_
            ? interceptor_(call, request, &response, UnaryServerInfo{impl_, method.path}, handler)
            : handler(call, request, &response);
    if (!status.ok()) return status;
    auto bytes = internalpb::Marshal(response);
    if (!bytes.ok()) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "encoding response: " + bytes.error().message());
    }
    grpc::Slice slice(*bytes);
    *out = grpc::ByteBuffer(&slice, 1);
    return grpc::Status::OK;
  }

  RaftInternalServer* impl_;
  UnaryServerInterceptor interceptor_;
};

}  // namespace

std::unique_ptr<grpc::Service> RegisterRaftInternalServer(grpc::ServerBuilder& builder,
                                                          RaftInternalServer* impl,
                                                          UnaryServerInterceptor interceptor) {
  auto service = std::make_unique<Service>(impl, std::move(interceptor));
  builder.RegisterService(service.get());
  return service;
}

}  // namespace varnel::internalrpc
