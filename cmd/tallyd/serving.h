// tallyd's internal service on its socket, and the signals that end a serving tallyd.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace grpc {
class Server;
class Service;
}

namespace varnel::internalrpc {
class RaftInternalServer;
}

namespace varnel::tallyd {

class UnixListener;

// One gRPC server that serves RaftInternal behind the token interceptors, over connections that
// it accepts itself on a unix listener, without transport security.
class InternalService {
 public:
  // Builds the server around impl (which must outlive it), checking `token` on every call.
  static core::Result<std::unique_ptr<InternalService>> New(internalrpc::RaftInternalServer* impl,
                                                            std::string token);
  ~InternalService();

  // Accepts connections on listener and serves them until Stop: returns the empty error when
  // stopped, or the listener's failure ("accept unix <path>: <cause>"). The listener is closed
  // when it returns (the socket file stays). Runs on the caller's thread; call it once.
  core::Error Serve(UnixListener& listener);

  // Stops accepting, lets calls in flight finish for at most `grace`, then cuts the rest. When
  // the grace passes with calls still running, `forced` runs once, just before they are cut.
  // Returns when every call is over. Call it once, from another thread than Serve.
  void Stop(std::chrono::nanoseconds grace, const std::function<void()>& forced);

 private:
  InternalService() = default;
  struct Wake;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Wake> wake_;
};


// The first of several outcomes that tasks report; later ones are dropped, so no reporter waits.
template <class T>
class FirstOutcome {
 public:
  void Report(T value) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_) return;
      value_ = std::move(value);
    }
    cv_.notify_all();
  }
  T Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace varnel::tallyd
