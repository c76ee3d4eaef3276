#include "internal/managerrpc/server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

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
  std::vector<std::string> out;
  if (call.server == nullptr) return out;
  const auto& md = call.server->client_metadata();
  auto [begin, end] = md.equal_range(grpc::string_ref(key.data(), key.size()));
  for (auto it = begin; it != end; ++it) out.emplace_back(it->second.data(), it->second.size());
  return out;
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

// The call's context: the client's deadline, when it sent one, on this process's steady clock.
std::pair<core::Context, core::CancelFunc> ContextFor(const grpc::CallbackServerContext* sc) {
  const auto deadline = sc->deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) {
    return core::WithCancel(core::Context::Background());
  }
  const auto left = deadline - std::chrono::system_clock::now();
  return core::WithTimeout(core::Context::Background(),
                           std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

// What gRPC's cancellation of a call does to the call's context. gRPC also cancels a call at its
// deadline, and its timer may fire a moment before the context's own; such a cancellation is left
// to the context's timer, so that the operation learns that the deadline passed.
constexpr auto kTimerSkew = std::chrono::milliseconds(100);

void CallCancelled(const grpc::CallbackServerContext* sc, const core::CancelFunc& cancel) {
  if (std::chrono::system_clock::now() + kTimerSkew >= sc->deadline()) return;
  cancel();
}

// Why a call that gRPC reports as cancelled ended, in the texts of an ended context.
core::Error EndedError(const grpc::CallbackServerContext* sc) {
  if (std::chrono::system_clock::now() + kTimerSkew >= sc->deadline()) {
    return core::Error::WithStatus(grpc::StatusCode::DEADLINE_EXCEEDED,
                                   core::ErrDeadlineExceeded().message());
  }
  return core::Error::WithStatus(grpc::StatusCode::CANCELLED, core::ErrCanceled().message());
}

// Decodes a frame with gRPC's own decoder. Its failure (Internal, mostly without a text) is given
// a text that says what did not decode.
grpc::Status Decode(ByteBuffer* body, gp::Message* message) {
  grpc::Status status = grpc::SerializationTraits<gp::Message>::Deserialize(body, message);
  if (status.ok()) return status;
  std::string text = "decoding request: cannot parse " + message->GetTypeName();
  if (!status.error_message().empty()) text += ": " + status.error_message();
  return grpc::Status(status.error_code(), text);
}

grpc::Status Encode(const gp::Message& message, ByteBuffer* out) {
  bool own = false;
  grpc::Status status = grpc::SerializationTraits<gp::Message>::Serialize(message, out, &own);
  if (status.ok()) return status;
  return grpc::Status(grpc::StatusCode::INTERNAL, "encoding response: " + status.error_message());
}

// Runs an operation or interceptor, turning an escaping exception into the call's status.
template <class Fn>
grpc::Status Guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
  } catch (...) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "unknown exception");
  }
}

// Starts fn on a thread of its own, so that an operation that waits (a Raft apply, a console
// tunnel) never holds one of gRPC's few callback threads. False when no thread can be made.
template <class Fn>
bool Detach(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

const grpc::Status& NoThread() {
  static const grpc::Status status(grpc::StatusCode::RESOURCE_EXHAUSTED, "no thread for the call");
  return status;
}

// Ends the call's context when gRPC reports the call cancelled; deletes itself when gRPC is done.
class UnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  UnaryReactor(const grpc::CallbackServerContext* sc, core::CancelFunc cancel)
      : sc_(sc), cancel_(std::move(cancel)) {}
  void OnCancel() override { CallCancelled(sc_, cancel_); }
  void OnDone() override { delete this; }

 private:
  const grpc::CallbackServerContext* sc_;
  core::CancelFunc cancel_;
};

struct Dispatch {
  ManagerServiceServer* impl;
  ServerInterceptors interceptors;
};

grpc::ServerUnaryReactor* ServeUnary(const Dispatch& d, size_t index, grpc::CallbackServerContext* sc,
                                     const ByteBuffer* body, ByteBuffer* answer) {
  const Entry& entry = kEntries[index];
  const rpcmeta::Method& method = rpcmeta::kMethods[index];
  auto [ctx, cancel] = ContextFor(sc);
  auto* reactor = new UnaryReactor(sc, cancel);

  std::shared_ptr<gp::Message> request = entry.new_request();
  ByteBuffer copy(*body);
  if (grpc::Status decoded = Decode(&copy, request.get()); !decoded.ok()) {
    reactor->Finish(decoded);
    return reactor;
  }
  const bool started = Detach([&d, &entry, &method, sc, answer, request, reactor, ctx = ctx,
                               cancel = cancel] {
    CallContext call{ctx, sc, method.path, {}};
    std::unique_ptr<gp::Message> response = entry.new_response();
    UnaryHandler handler = [impl = d.impl, &entry](const CallContext& c, const gp::Message& q,
                                                   gp::Message* r) { return entry.unary(impl, c, q, r); };
    grpc::Status status = Guarded([&] {
      return d.interceptors.unary
                 ? d.interceptors.unary(call, *request, response.get(),
                                        UnaryServerInfo{d.impl, method.path}, handler)
                 : handler(call, *request, response.get());
    });
    if (status.ok()) status = Encode(*response, answer);
    cancel();  // releases the deadline timer; the call is over for the operation
    reactor->Finish(status);
  });
  if (!started) reactor->Finish(NoThread());
  return reactor;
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

  StreamReactor(grpc::CallbackServerContext* sc, std::string_view full_method, ByteBuffer* answer)
      : sc_(sc), answer_(answer) {
    auto [ctx, cancel] = ContextFor(sc);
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
      if (sc_->IsCancelled()) return EndedError(sc_);
      read_eof_ = true;
      return ErrEndOfStream();
    }
    grpc::Status decoded = Decode(&read_buf_, message);
    if (!decoded.ok()) return core::Error::WithStatus(decoded.error_code(), decoded.error_message());
    return {};
  }

  core::Error SendMsg(const gp::Message& message) override {
    if constexpr (kBidi) {
      ByteBuffer frame;
      if (grpc::Status s = Encode(message, &frame); !s.ok()) {
        return core::Error::WithStatus(s.error_code(), s.error_message());
      }
      if (!Begin([this] { write_done_ = false; }, [this, &frame] { this->StartWrite(&frame); })) {
        return Over();
      }
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return write_done_; });
      if (!write_ok_) {
        if (ending_) return Over();
        if (sc_->IsCancelled()) return EndedError(sc_);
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
      if (grpc::Status s = Encode(message, answer_); !s.ok()) {
        return core::Error::WithStatus(s.error_code(), s.error_message());
      }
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

  void OnCancel() override { CallCancelled(sc_, cancel_); }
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
  auto* reactor = new StreamReactor<Base>(sc, method.path, answer);
  const bool started = Detach([&d, &entry, &method, reactor] {
    const StreamServerInfo info{method.path, true, method.kind == rpcmeta::MethodKind::kBidiStreaming};
    StreamHandler handler = [&entry](ManagerServiceServer* impl, ServerStream& stream) {
      return entry.stream(impl, stream);
    };
    grpc::Status status = Guarded([&] {
      return d.interceptors.stream ? d.interceptors.stream(d.impl, *reactor, info, handler)
                                   : handler(d.impl, *reactor);
    });
    reactor->End(status);
  });
  if (!started) reactor->End(NoThread());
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
  Service(ManagerServiceServer* impl, ServerInterceptors interceptors)
      : dispatch_{impl, std::move(interceptors)} {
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
};

}  // namespace

std::shared_ptr<grpc::Service> RegisterManagerServiceServer(grpc::ServerBuilder& builder,
                                                            ManagerServiceServer* impl,
                                                            ServerInterceptors interceptors) {
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  auto service = std::make_shared<Service>(impl, std::move(interceptors));
  builder.RegisterService(service.get());
  return service;
}

}  // namespace varnel::managerrpc
