#include "internal/managerrpc/server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>

#include "api/rpc/manager.pb.h"
#include "internal/managerrpc/errors.h"

namespace varnel::managerrpc {

namespace gp = google::protobuf;
namespace v1 = rpc::v1;
using grpc::ByteBuffer;

std::vector<std::string> MetadataValues(const CallContext& call, std::string_view key) {
  return rpccall::MetadataValues(call.server, key);
}

#define VARNEL_MANAGERRPC_DEFAULT_kUnary(Name, Request, Response)                           \
  grpc::Status UnimplementedManagerServiceServer::Name(const CallContext&, const v1::Request&, \
                                                       v1::Response*) {                       \
    return UnimplementedStatus(#Name);                                                             \
  }
#define VARNEL_MANAGERRPC_DEFAULT_kClientStreaming(Name, Request, Response)    \
  grpc::Status UnimplementedManagerServiceServer::Name(Name##Server&) {        \
    return UnimplementedStatus(#Name);                                              \
  }
#define VARNEL_MANAGERRPC_DEFAULT_kBidiStreaming VARNEL_MANAGERRPC_DEFAULT_kClientStreaming
#define VARNEL_MANAGERRPC_DEFAULT(Name, Kind, Request, Response) \
  VARNEL_MANAGERRPC_DEFAULT_##Kind(Name, Request, Response)
VARNEL_MANAGER_METHODS(VARNEL_MANAGERRPC_DEFAULT)
#undef VARNEL_MANAGERRPC_DEFAULT
#undef VARNEL_MANAGERRPC_DEFAULT_kUnary
#undef VARNEL_MANAGERRPC_DEFAULT_kClientStreaming
#undef VARNEL_MANAGERRPC_DEFAULT_kBidiStreaming

namespace {

// ------------------------------------------------------------------------------------------------
// The per-method dispatch table, in declaration order (the order of rpcmeta::kMethods).

using UnaryCall = grpc::Status (*)(ManagerServiceServer*, const CallContext&, const gp::Message&,
                                   gp::Message*);
using StreamCall = grpc::Status (*)(ManagerServiceServer*, ServerStream&);
using NewMessage = std::unique_ptr<gp::Message> (*)();

struct Entry {
  NewMessage new_request = nullptr;   // unary methods
  NewMessage new_response = nullptr;  // unary methods
  UnaryCall unary = nullptr;          // unary methods
  StreamCall stream = nullptr;        // stream methods
};

// The handler function's guard: an interceptor may hand on messages of any type.
grpc::Status CheckTypes(std::string_view name, const gp::Message& request,
                        const gp::Descriptor* want_request, const gp::Message* response,
                        const gp::Descriptor* want_response) {
  if (request.GetDescriptor() != want_request) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "ManagerService/" + std::string(name) +
                                                        ": handler got request type " +
                                                        request.GetTypeName());
  }
  if (response == nullptr || response->GetDescriptor() != want_response) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "ManagerService/" + std::string(name) + ": handler got response type " +
                            (response ? response->GetTypeName() : std::string("none")));
  }
  return grpc::Status::OK;
}

#define VARNEL_MANAGERRPC_ENTRY_kUnary(Name, Request, Response)                                 \
  Entry{                                                                                        \
      +[]() -> std::unique_ptr<gp::Message> { return std::make_unique<v1::Request>(); },        \
      +[]() -> std::unique_ptr<gp::Message> { return std::make_unique<v1::Response>(); },       \
      +[](ManagerServiceServer* impl, const CallContext& call, const gp::Message& request,      \
          gp::Message* response) -> grpc::Status {                                              \
        grpc::Status ok = CheckTypes(#Name, request, v1::Request::descriptor(), response,        \
                                     v1::Response::descriptor());                               \
        if (!ok.ok()) return ok;                                                                \
        return impl->Name(call, static_cast<const v1::Request&>(request),                       \
                          static_cast<v1::Response*>(response));                                \
      },                                                                                        \
      nullptr},
#define VARNEL_MANAGERRPC_ENTRY_kClientStreaming(Name, Request, Response)            \
  Entry{nullptr, nullptr, nullptr,                                                   \
        +[](ManagerServiceServer* impl, ServerStream& stream) -> grpc::Status {      \
          Name##Server typed(stream);                                                \
          return impl->Name(typed);                                                  \
        }},
#define VARNEL_MANAGERRPC_ENTRY_kBidiStreaming VARNEL_MANAGERRPC_ENTRY_kClientStreaming
#define VARNEL_MANAGERRPC_ENTRY(Name, Kind, Request, Response) \
  VARNEL_MANAGERRPC_ENTRY_##Kind(Name, Request, Response)

const std::array<Entry, rpcmeta::kMethods.size()> kEntries = {{
    VARNEL_MANAGER_METHODS(VARNEL_MANAGERRPC_ENTRY)
}};

#undef VARNEL_MANAGERRPC_ENTRY
#undef VARNEL_MANAGERRPC_ENTRY_kUnary
#undef VARNEL_MANAGERRPC_ENTRY_kClientStreaming
#undef VARNEL_MANAGERRPC_ENTRY_kBidiStreaming

// ------------------------------------------------------------------------------------------------
// Calls.

// Decodes a frame with gRPC's own decoder. Its failure (Internal, mostly without a text) is given
// a text that says what did not decode: "cannot parse <type>[: <gRPC's text>]", with gRPC's code.
core::Error Parse(const ByteBuffer& body, gp::Message* message) {
  ByteBuffer copy(body);  // the decoder consumes what it reads
  grpc::Status status = grpc::SerializationTraits<gp::Message>::Deserialize(&copy, message);
  if (status.ok()) return {};
  std::string text = "cannot parse " + message->GetTypeName();
  if (!status.error_message().empty()) text += ": " + status.error_message();
  return core::Error::WithStatus(status.error_code(), text);
}

// Encodes a frame; the failure's text is gRPC's.
core::Error Serialize(const gp::Message& message, ByteBuffer* out) {
  bool own = false;
  grpc::Status status = grpc::SerializationTraits<gp::Message>::Serialize(message, out, &own);
  if (status.ok()) return {};
  return core::Error::New(status.error_message());
}

// What a stream's receive and send give for a frame that does not decode or encode: the texts the
// runner gives a unary call's.
core::Error DecodeFailure(const core::Error& err) {
  return core::Error::WithStatus(err.StatusCode(), "decoding request: " + err.message());
}
core::Error EncodeFailure(const core::Error& err) {
  return core::Error::WithStatus(grpc::StatusCode::INTERNAL, "encoding response: " + err.message());
}

struct Dispatch {
  ManagerServiceServer* impl;
  ServerInterceptors interceptors;
  rpccall::CallRunner* runner;
};

// One unary call: a new request of the method's type, decoded before the interceptor runs.
class UnaryMethodCall final : public rpccall::UnaryCall {
 public:
  UnaryMethodCall(const Dispatch& d, const Entry& entry, const rpcmeta::Method& method, grpc::CallbackServerContext* sc)
      : d_(d), entry_(entry), method_(method), sc_(sc), request_(entry.new_request()),
        response_(entry.new_response()) {}

  core::Error Decode(const ByteBuffer& body) override { return Parse(body, request_.get()); }

  grpc::Status Run(const core::Context& ctx) override {
    CallContext call{ctx, sc_, method_.path, {}};
    UnaryHandler handler = [impl = d_.impl, &entry = entry_](const CallContext& c, const gp::Message& q,
                                                             gp::Message* r) { return entry.unary(impl, c, q, r); };
    return d_.interceptors.unary ? d_.interceptors.unary(call, *request_, response_.get(),
                                                         UnaryServerInfo{d_.impl, method_.path}, handler)
                                 : handler(call, *request_, response_.get());
  }

  core::Error Encode(ByteBuffer* answer) override { return Serialize(*response_, answer); }

 private:
  const Dispatch& d_;
  const Entry& entry_;
  const rpcmeta::Method& method_;
  grpc::CallbackServerContext* sc_;
  std::unique_ptr<gp::Message> request_;
  std::unique_ptr<gp::Message> response_;
};

grpc::ServerUnaryReactor* ServeUnary(const Dispatch& d, size_t index, grpc::CallbackServerContext* sc,
                                     const ByteBuffer* body, ByteBuffer* answer) {
  const rpcmeta::Method& method = rpcmeta::kMethods[index];
  return d.runner->Unary(sc, body, answer, method.path, std::make_unique<UnaryMethodCall>(d, kEntries[index], method, sc));
}

// Gives both reactor kinds one shape: the bidirectional reactor hands its write completions on.
class ReadBase : public grpc::ServerReadReactor<ByteBuffer> {
 protected:
  virtual void WriteDone(bool) {}
};

class BidiBase : public grpc::ServerBidiReactor<ByteBuffer, ByteBuffer> {
 protected:
  virtual void WriteDone(bool ok) = 0;

 private:
  void OnWriteDone(bool ok) final { WriteDone(ok); }
};

// The blocking stream that an operation sees, over gRPC's callback reactor of the call. It is freed
// when gRPC (OnDone), the call's thread (End) and every typed stream over it have let go of it; a
// receive or send that would start after the end fails at once without touching gRPC.
template <class Base>
class StreamReactor final : public Base, public ServerStream {
 public:
  static constexpr bool kBidi = std::is_same_v<Base, BidiBase>;

  StreamReactor(const rpccall::CallRunner& runner, grpc::CallbackServerContext* sc, std::string_view full_method,
                ByteBuffer* answer)
      : sc_(sc), answer_(answer) {
    auto [ctx, cancel] = runner.ContextFor(sc);
    call_ = CallContext{ctx, sc, full_method, {}};
    cancel_ = cancel;
  }

  const CallContext& call() const override { return call_; }
  void set_call(CallContext call) override { call_ = std::move(call); }
  void Retain() override { refs_.fetch_add(1); }
  void Release() override { Unref(); }

  core::Error RecvMsg(gp::Message* message) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (read_eof_) return ErrEndOfStream();
    }
    if (!Begin([this] { read_done_ = false; }, [this] { this->StartRead(&read_buf_); })) return Over();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return read_done_; });
    if (!read_ok_) {
      if (ending_) return Over();  // the operation has returned; its call is over
      // gRPC marks the call cancelled before it reports a read that failed for that reason, so a
      // read that fails on a live call is the client's end of sending. Telling the two apart
      // matters: a transfer cut short must not look complete.
      if (sc_->IsCancelled()) return rpccall::CallEndedError(sc_);
      read_eof_ = true;
      return ErrEndOfStream();
    }
    if (core::Error err = Parse(read_buf_, message)) return DecodeFailure(err);
    return {};
  }

  core::Error SendMsg(const gp::Message& message) override {
    if constexpr (kBidi) {
      ByteBuffer frame;
      if (core::Error err = Serialize(message, &frame)) return EncodeFailure(err);
      if (!Begin([this] { write_done_ = false; }, [this, &frame] { this->StartWrite(&frame); })) {
        return Over();
      }
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return write_done_; });
      if (!write_ok_) {
        if (ending_) return Over();
        if (sc_->IsCancelled()) return rpccall::CallEndedError(sc_);
        return core::Error::WithStatus(grpc::StatusCode::UNAVAILABLE, "the stream is closed");
      }
      return {};
    } else {
      std::lock_guard<std::mutex> start(start_mu_);
      std::lock_guard<std::mutex> lock(mu_);
      if (ending_) return Over();
      if (answered_) {
        return core::Error::WithStatus(grpc::StatusCode::INTERNAL,
                                       std::string(call_.full_method) + ": the answer was already sent");
      }
      if (core::Error err = Serialize(message, answer_)) return EncodeFailure(err);
      answered_ = true;
      return {};
    }
  }

  void OnReadDone(bool ok) override {
    std::lock_guard<std::mutex> lock(mu_);
    read_ok_ = ok;
    read_done_ = true;
    cv_.notify_all();
  }

  void WriteDone(bool ok) override {
    std::lock_guard<std::mutex> lock(mu_);
    write_ok_ = ok;
    write_done_ = true;
    cv_.notify_all();
  }

  void OnCancel() override { rpccall::OnCallCancelled(sc_, cancel_); }
  void OnDone() override { Unref(); }

  // The call's end, from its thread once the operation has returned.
  void End(grpc::Status status) {
    {
      std::lock_guard<std::mutex> start(start_mu_);
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!kBidi && status.ok() && !answered_) {
          status = grpc::Status(grpc::StatusCode::INTERNAL,
                                std::string(call_.full_method) + ": the operation returned no answer");
        }
        ending_ = true;
      }
      cancel_();
      this->Finish(status);
    }
    Unref();
  }

 private:
  // Starts a gRPC operation unless the call is ending: prepare runs under the state lock, start
  // outside it (gRPC may report the completion on this very thread).
  template <class Prepare, class Start>
  bool Begin(Prepare prepare, Start start) {
    std::lock_guard<std::mutex> starting(start_mu_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (ending_) return false;
      prepare();
    }
    start();
    return true;
  }

  static core::Error Over() {
    return core::Error::WithStatus(grpc::StatusCode::CANCELLED, core::ErrCanceled().message());
  }

  void Unref() {
    if (refs_.fetch_sub(1) == 1) delete this;
  }

  grpc::CallbackServerContext* sc_;  // only until OnDone; not touched once ending_ is set
  ByteBuffer* answer_;               // client-streaming calls: where the one answer goes
  CallContext call_;
  core::CancelFunc cancel_;
  std::atomic<int> refs_{2};  // gRPC's and the call thread's, plus one per typed stream

  // Held around starting a gRPC operation and around Finish, so that nothing starts after it.
  std::mutex start_mu_;

  std::mutex mu_;  // the state below; gRPC's completions take it
  std::condition_variable cv_;
  bool ending_ = false;
  ByteBuffer read_buf_;
  bool read_done_ = false;
  bool read_ok_ = false;
  bool read_eof_ = false;
  bool write_done_ = false;
  bool write_ok_ = false;
  bool answered_ = false;
};

template <class Base>
StreamReactor<Base>* ServeStream(const Dispatch& d, size_t index, grpc::CallbackServerContext* sc,
                                 ByteBuffer* answer) {
  const Entry& entry = kEntries[index];
  const rpcmeta::Method& method = rpcmeta::kMethods[index];
  auto* reactor = new StreamReactor<Base>(*d.runner, sc, method.path, answer);
  d.runner->Start(
      method.path,
      [&d, &entry, &method, reactor] {
        const StreamServerInfo info{method.path, true, method.kind == rpcmeta::MethodKind::kBidiStreaming};
        StreamHandler handler = [&entry](ManagerServiceServer* impl, ServerStream& stream) {
          return entry.stream(impl, stream);
        };
        return d.interceptors.stream ? d.interceptors.stream(d.impl, *reactor, info, handler)
                                     : handler(d.impl, *reactor);
      },
      [reactor](const grpc::Status& status) { reactor->End(status); });
  return reactor;
}

grpc::internal::RpcMethod::RpcType TypeOf(rpcmeta::MethodKind kind) {
  switch (kind) {
    case rpcmeta::MethodKind::kUnary:
      return grpc::internal::RpcMethod::NORMAL_RPC;
    case rpcmeta::MethodKind::kClientStreaming:
      return grpc::internal::RpcMethod::CLIENT_STREAMING;
    case rpcmeta::MethodKind::kBidiStreaming:
      return grpc::internal::RpcMethod::BIDI_STREAMING;
  }
  return grpc::internal::RpcMethod::NORMAL_RPC;
}

// The service under its generated name: every method takes raw frames, so that the binding decides
// when a frame is decoded and what runs before that.
class Service final : public grpc::Service {
 public:
  Service(ManagerServiceServer* impl, ServerInterceptors interceptors, rpccall::RunnerOptions options)
      : dispatch_{impl, std::move(interceptors), &runner_}, runner_("ManagerService", std::move(options)) {
    for (size_t i = 0; i < rpcmeta::kMethods.size(); ++i) {
      const rpcmeta::Method& method = rpcmeta::kMethods[i];
      // The path is a string literal, so its data() is a terminated string that lives forever.
      AddMethod(new grpc::internal::RpcServiceMethod(method.path.data(), TypeOf(method.kind), nullptr));
      MarkMethodRawCallback(static_cast<int>(i), HandlerFor(i, method.kind));
    }
  }

 private:
  grpc::internal::MethodHandler* HandlerFor(size_t i, rpcmeta::MethodKind kind) {
    const Dispatch* d = &dispatch_;
    switch (kind) {
      case rpcmeta::MethodKind::kUnary:
        return new grpc::internal::CallbackUnaryHandler<ByteBuffer, ByteBuffer>(
            [d, i](grpc::CallbackServerContext* sc, const ByteBuffer* body, ByteBuffer* answer) {
              return ServeUnary(*d, i, sc, body, answer);
            });
      case rpcmeta::MethodKind::kClientStreaming:
        return new grpc::internal::CallbackClientStreamingHandler<ByteBuffer, ByteBuffer>(
            [d, i](grpc::CallbackServerContext* sc, ByteBuffer* answer) {
              return ServeStream<ReadBase>(*d, i, sc, answer);
            });
      case rpcmeta::MethodKind::kBidiStreaming:
        return new grpc::internal::CallbackBidiHandler<ByteBuffer, ByteBuffer>(
            [d, i](grpc::CallbackServerContext* sc) { return ServeStream<BidiBase>(*d, i, sc, nullptr); });
    }
    return nullptr;
  }

  Dispatch dispatch_;
  rpccall::CallRunner runner_;  // last: its workers use the dispatch until it is gone
};

}  // namespace

std::shared_ptr<grpc::Service> RegisterManagerServiceServer(grpc::ServerBuilder& builder,
                                                            ManagerServiceServer* impl,
                                                            ServerInterceptors interceptors,
                                                            rpccall::RunnerOptions options) {
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  auto service = std::make_shared<Service>(impl, std::move(interceptors), std::move(options));
  builder.RegisterService(service.get());
  return service;
}

}  // namespace varnel::managerrpc
