#include "internal/rpccall/server_call.h"

#include <chrono>
#include <exception>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

namespace varnel::rpccall {

namespace {

// gRPC's deadline timer and the context's own may fire in either order; a cancellation this close
// to the deadline is taken for the deadline's.
constexpr auto kTimerSkew = std::chrono::milliseconds(100);

bool NearDeadline(const grpc::CallbackServerContext* sc) {
  return std::chrono::system_clock::now() + kTimerSkew >= sc->deadline();
}

// Ends the call's context when gRPC reports the call cancelled; deletes itself when gRPC is done.
class UnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  UnaryReactor(const grpc::CallbackServerContext* sc, core::CancelFunc cancel)
      : sc_(sc), cancel_(std::move(cancel)) {}
  void OnCancel() override { OnCallCancelled(sc_, cancel_); }
  void OnDone() override { delete this; }

 private:
  const grpc::CallbackServerContext* sc_;
  core::CancelFunc cancel_;
};

// A failure of the wire form: the cause's code when it carries one, else Internal.
grpc::Status WireFailure(std::string_view what, const core::Error& err) {
  const int code = err.StatusCode();
  return grpc::Status(code != 0 ? static_cast<grpc::StatusCode>(code) : grpc::StatusCode::INTERNAL,
                      std::string(what) + ": " + err.message());
}

}  // namespace

std::vector<std::string> MetadataValues(const grpc::ServerContextBase* server, std::string_view key) {
  std::vector<std::string> out;
  if (server == nullptr) return out;
  const auto& md = server->client_metadata();
  auto [begin, end] = md.equal_range(grpc::string_ref(key.data(), key.size()));
  for (auto it = begin; it != end; ++it) out.emplace_back(it->second.data(), it->second.size());
  return out;
}

void OnCallCancelled(const grpc::CallbackServerContext* sc, const core::CancelFunc& cancel) {
  if (NearDeadline(sc)) return;
  cancel();
}

core::Error CallEndedError(const grpc::CallbackServerContext* sc) {
  if (NearDeadline(sc)) {
    return core::Error::WithStatus(grpc::StatusCode::DEADLINE_EXCEEDED, core::ErrDeadlineExceeded().message());
  }
  return core::Error::WithStatus(grpc::StatusCode::CANCELLED, core::ErrCanceled().message());
}

grpc::Status Guarded(const std::function<grpc::Status()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
  } catch (...) {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "unknown exception");
  }
}

grpc::Status WorkerFailure(const core::Error& err) {
  if (core::Is(err, core::ErrTaskGroupStopping())) return grpc::Status(grpc::StatusCode::UNAVAILABLE, err.message());
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "no thread for the call");
}

CallRunner::CallRunner(std::string name, RunnerOptions options)
    : options_(std::move(options)), workers_(std::move(name)) {}

CallRunner::~CallRunner() { Stop(); }

std::pair<core::Context, core::CancelFunc> CallRunner::ContextFor(const grpc::CallbackServerContext* sc) const {
  const auto deadline = sc->deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return core::WithCancel(workers_.context());
  // gRPC gives the deadline in wall time; the context counts on the steady clock.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::system_clock::now());
  return core::WithTimeout(workers_.context(), left);
}

void CallRunner::Start(std::string_view method, std::function<grpc::Status()> work,
                       std::function<void(const grpc::Status&)> finish) {
  core::Error err;
  if (options_.before_start) err = options_.before_start(method);
  if (!err) {
    err = workers_.Go(std::string(method), [work = std::move(work), finish](std::stop_token) {
      finish(Guarded(work));
    });
  }
  if (err) finish(WorkerFailure(err));
}

grpc::ServerUnaryReactor* CallRunner::Unary(grpc::CallbackServerContext* sc, const grpc::ByteBuffer* body,
                                            grpc::ByteBuffer* answer, std::string_view method,
                                            std::unique_ptr<UnaryCall> call) {
  auto [ctx, cancel] = ContextFor(sc);
  auto* reactor = new UnaryReactor(sc, cancel);
  auto finish = [reactor, cancel = cancel](const grpc::Status& status) {
    cancel();  // the operation is over; this also releases the deadline's timer
    reactor->Finish(status);
  };
  std::shared_ptr<UnaryCall> shared(std::move(call));
  const grpc::Status decoded = Guarded([&] {
    core::Error err = shared->Decode(*body);
    return err ? WireFailure("decoding request", err) : grpc::Status::OK;
  });
  if (!decoded.ok()) {
    finish(decoded);
    return reactor;
  }
  Start(
      method,
      [shared, answer, ctx = ctx]() -> grpc::Status {
        grpc::Status status = shared->Run(ctx);
        if (!status.ok()) return status;
        if (core::Error err = shared->Encode(answer)) {
          return grpc::Status(grpc::StatusCode::INTERNAL, "encoding response: " + err.message());
        }
        return grpc::Status::OK;
      },
      finish);
  return reactor;
}

size_t CallRunner::Stop() { return workers_.Stop(); }

}  // namespace varnel::rpccall
