// Test-only peers of the probes: a plaintext gRPC server; a loopback TCP server whose connections
// follow a script, one step per accepted connection (the last step serves every later one); the
// TLS half such a step may run; a port where nothing listens.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "internal/hostcert/testcerts.h"

namespace varnel::managerlink::testing {

using Step = std::function<void(int fd)>;

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Step> steps) : steps_(std::move(steps)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : handlers_) t.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_; }
  // Keeps a connection open (never written to) until the server goes.
  Step Hold() {
    return [this](int fd) {
      std::lock_guard lock(mu_);
      held_.push_back(::dup(fd));
    };
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int n = accepted_++;
      const Step& step = steps_[std::min<size_t>(n, steps_.size() - 1)];
      handlers_.emplace_back([&step, c] {
        sigset_t pipe;  // a client may hang up while the server's TLS writes
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        step(c);
        ::close(c);
      });
    }
  }
  std::vector<Step> steps_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> handlers_;
  std::mutex mu_;
  std::vector<int> held_;
};

// Closes without answering a byte. What the client sent first is read before, so that the close
// is an orderly end of the stream rather than a reset over unread data.
inline Step CloseAtOnce() {
  return [](int fd) {
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
  };
}

// Reads what the client sends first, then writes bytes.
inline Step ReplyWith(std::string bytes) {
  return [bytes](int fd) {
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    while (::poll(&p, 1, 500) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  };
}

// A TLS server's side of the handshake with this certificate and key.
inline Step ServeTLS(const hostcert::testcerts::Issued& cert) {
  return [&cert](int fd) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert.x509.get());
    SSL_CTX_use_PrivateKey(ctx, cert.key.get());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) == 1) {
      char buf[64];
      (void)SSL_read(ssl, buf, sizeof buf);  // until the client goes
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  };
}

// A gRPC server with no services of its own, in plaintext: what keeperd's port speaks without
// tls_cert.
class PlaintextGRPC {
 public:
  PlaintextGRPC() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterCallbackGenericService(&unimplemented_);  // a server needs one service to start
    server_ = b.BuildAndStart();
  }
  ~PlaintextGRPC() { server_->Shutdown(std::chrono::system_clock::now()); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  grpc::CallbackGenericService unimplemented_;
  std::unique_ptr<grpc::Server> server_;
};

// A port where nothing listens.
inline std::string RefusingAddr() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

}  // namespace varnel::managerlink::testing
