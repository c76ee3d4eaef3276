#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>

#include "api/internalpb/records.h"
#include "api/internalpb/tallyd.grpc.pb.h"
#include "internal/internalrpc/raft_internal.h"

namespace varnel::internalrpc {

namespace gp = google::protobuf;
namespace pb = varnel::internal::v1;

std::vector<std::string> MetadataValues(const CallContext& call, std::string_view key) {
  return rpccall::MetadataValues(call.server, key);
}

#define VARNEL_RAFT_INTERNAL_DEFAULT(N, Q, R)                                                      \
  grpc::Status UnimplementedRaftInternalServer::N(const CallContext&, const pb::Q&, pb::R*) {      \
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " #N " not implemented");         \
  }
VARNEL_RAFT_INTERNAL_METHODS(VARNEL_RAFT_INTERNAL_DEFAULT)
#undef VARNEL_RAFT_INTERNAL_DEFAULT

namespace {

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

// The operations that answer from this node's replica at once, waiting for nothing (no Raft
// round, no leadership change): they run on gRPC's own thread, the others on a worker.
constexpr bool AnswersAtOnce(std::string_view name) {
  constexpr std::string_view kAtOnce[] = {
      "ValidateAPIKeyHash",          "ListVMsLocal",              "ListNetworksLocal",
      "ListJailsLocal",              "GetPendingJoinRequestLocal", "ListPendingJoinRequestsLocal",
      "GetRestartLeaseStateLocal",   "GetColonyJoinWindowLocal",  "GetColonyDiskSizeLocal",
      "ListTrustedPeersLocal",       "ListCertificateReservationsLocal", "GetColonyUpdateStateLocal",
  };
  for (std::string_view n : kAtOnce) {
    if (n == name) return true;
  }
  return false;
}

// One call of a method: the request and response in the system's own wire form, which refuses
// strings that are not valid UTF-8 both ways.
template <class Req, class Resp>
class Call final : public rpccall::UnaryCall {
 public:
  Call(RaftInternalServer* impl, const UnaryServerInterceptor& interceptor, const Method& method,
       Operation<Req, Resp> op, const grpc::CallbackServerContext* sc)
      : impl_(impl), interceptor_(interceptor), method_(method), op_(op), sc_(sc) {}

  core::Error Decode(const grpc::ByteBuffer& body) override {
    return internalpb::Unmarshal(Contents(body), &request_);
  }

  grpc::Status Run(const core::Context& ctx) override {
    const CallContext call{ctx, sc_};
    UnaryHandler handler = HandlerFor<Req, Resp>(impl_, op_, method_.name);
    return interceptor_ ? interceptor_(call, request_, &response_, UnaryServerInfo{impl_, method_.path}, handler)
                        : handler(call, request_, &response_);
  }

  core::Error Encode(grpc::ByteBuffer* answer) override {
    auto bytes = internalpb::Marshal(response_);
    if (!bytes.ok()) return bytes.error();
    grpc::Slice slice(*bytes);
    *answer = grpc::ByteBuffer(&slice, 1);
    return {};
  }

 private:
  RaftInternalServer* impl_;
  const UnaryServerInterceptor& interceptor_;  // the service's, which outlives its calls
  const Method& method_;
  Operation<Req, Resp> op_;
  const grpc::CallbackServerContext* sc_;
  Req request_;
  Resp response_;
};

// The generated service description (name, paths, declaration order) with every method served
// from raw bytes: decoding and encoding happen in the call, so that a request that does not decode
// is answered with the decoder's own error rather than with gRPC's bare Unimplemented, and a
// response that cannot be encoded is never sent.
class Service final : public pb::RaftInternal::Service {
 public:
  Service(RaftInternalServer* impl, UnaryServerInterceptor interceptor, rpccall::RunnerOptions options)
      : impl_(impl), interceptor_(std::move(interceptor)), runner_("RaftInternal", std::move(options)) {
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
    const auto placement =
        AnswersAtOnce(method->name) ? rpccall::CallRunner::Placement::kInline : rpccall::CallRunner::Placement::kWorker;
    MarkMethodRawCallback(
        index, new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                   [this, method, op, placement](grpc::CallbackServerContext* sc, const grpc::ByteBuffer* in,
                                                 grpc::ByteBuffer* out) {
                     return runner_.Unary(sc, in, out, method->path,
                                          std::make_unique<Call<Req, Resp>>(impl_, interceptor_, *method, op, sc),
                                          placement);
                   }));
  }

  RaftInternalServer* impl_;
  UnaryServerInterceptor interceptor_;
  rpccall::CallRunner runner_;  // last: its workers use the members above until it is gone
};

}  // namespace

std::unique_ptr<grpc::Service> RegisterRaftInternalServer(grpc::ServerBuilder& builder,
                                                          RaftInternalServer* impl,
                                                          UnaryServerInterceptor interceptor,
                                                          rpccall::RunnerOptions options) {
  auto service = std::make_unique<Service>(impl, std::move(interceptor), std::move(options));
  builder.RegisterService(service.get());
  return service;
}

}  // namespace varnel::internalrpc
