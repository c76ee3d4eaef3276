#include "cmd/tallyd/serving.h"


#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_posix.h>

#include "cmd/tallyd/startup.h"
#include "internal/internalrpc/raft_internal.h"
#include "internal/raft/token.h"

namespace varnel::tallyd {

namespace {

// Requests are commands and small queries; this bounds what a caller can make the server buffer
// before the token check has run. Answers (an exported state) are not bounded.
constexpr int kMaxRequestBytes = 64 << 20;

}  // namespace

// Wakes the accept loop and tells Stop when it has left.
struct InternalService::Wake {
  int fds[2] = {-1, -1};
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool stopping = false;

  ~Wake() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

core::Result<std::unique_ptr<InternalService>> InternalService::New(internalrpc::RaftInternalServer* impl,
                                                                    std::string token) {
  std::unique_ptr<InternalService> s(new InternalService);
  s->wake_ = std::make_unique<Wake>();
  if (::pipe2(s->wake_->fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return core::Error::WithErrno(errno, "creating the accept loop's wake pipe: " + core::ErrnoText(errno));
  }
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxRequestBytes);
  builder.SetMaxSendMessageSize(-1);
  // Connections come from our own listener (AddInsecureChannelFromFd), so the server binds no
  // port of its own. RaftInternal has only unary methods, so the unary token check sees every
  // call the server accepts; there is no stream for raft::TokenStreamInterceptor to guard.
  s->service_ = internalrpc::RegisterRaftInternalServer(builder, impl, raft::TokenUnaryInterceptor(std::move(token)));
  s->server_ = builder.BuildAndStart();
  if (s->server_ == nullptr) return core::Error::New("starting the internal gRPC server");
  return s;
}

InternalService::~InternalService() = default;

core::Error InternalService::Serve(UnixListener& listener) {
  {
    std::lock_guard<std::mutex> lock(wake_->mu);
    if (wake_->stopping) {
      listener.Close();
      return core::Error();
    }
    wake_->serving = true;
  }
  auto leave = [this, &listener] {
    listener.Close();
    {
      std::lock_guard<std::mutex> lock(wake_->mu);
      wake_->serving = false;
    }
    wake_->cv.notify_all();
  };
  std::chrono::milliseconds backoff{0};
  for (;;) {
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {wake_->fds[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      const int errnum = errno;
      leave();
      return core::Error::WithErrno(errnum, "poll: " + core::ErrnoText(errnum));
    }
    if (fds[1].revents != 0) break;
    const int conn = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
      const int errnum = errno;
      if (errnum == EINTR || errnum == EAGAIN || errnum == ECONNABORTED) continue;
      // Out of descriptors or memory passes; wait a little, as for any temporary failure.
      if (errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM) {
        backoff = std::min(std::chrono::milliseconds(1000), std::max(std::chrono::milliseconds(5), backoff * 2));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      leave();
      return core::Error::WithErrno(errnum,
                                    fmt::format("accept unix {}: {}", listener.path(), core::ErrnoText(errnum)));
    }
    backoff = std::chrono::milliseconds(0);
    grpc::AddInsecureChannelFromFd(server_.get(), conn);
  }
  leave();
  return core::Error();
}

void InternalService::Stop(std::chrono::nanoseconds grace, const std::function<void()>& forced) {
  {
    std::unique_lock<std::mutex> lock(wake_->mu);
    wake_->stopping = true;
    const char byte = 1;
    (void)!::write(wake_->fds[1], &byte, 1);
    // No connection may be handed to the server once its shutdown has begun.
    wake_->cv.wait(lock, [&] { return !wake_->serving; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(grace);
  // gRPC refuses new calls at once, waits for the running ones until the deadline and then
  // cancels what is left; it returns when every call is over.
  bool cut = false;  // gRPC returned only once the deadline had passed: it cancelled what was left
  std::thread stopper([&] {
    server_->Shutdown(deadline);
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cut = std::chrono::system_clock::now() >= deadline;
    }
    cv.notify_all();
  });
  bool reported = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, grace, [&] { return done; })) {
      lock.unlock();
      forced();
      reported = true;
    }
  }
  stopper.join();
  // Shutdown may return a moment before the wait above gives up even though it had to cancel
  // calls at the deadline; that stop was forced all the same.
  if (!reported && cut) forced();
}

}  // namespace varnel::tallyd
