// Test support: a RaftInternal server on a unix socket in a fresh directory.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include "api/internalpb/python_peer.h"
#include "internal/internalrpc/raft_internal.h"

namespace varnel::internalrpc::testing {

// Runs a real gRPC server for a RaftInternalServer over a unix socket, so tests exercise the
// actual transport. The constructor registers the service and starts listening, Client() opens a
// new insecure channel to the same path, and the destructor gives running calls five seconds to
// finish. Member order matters: the socket path is built from dir_, and reverse destruction drops
// the server before the service it uses and the directory last.
class SocketServer {
 public:
  SocketServer(RaftInternalServer* impl, UnaryServerInterceptor interceptor = {},
               rpccall::RunnerOptions options = {})
      : socket_(dir_.path() + "/tallyd.sock") {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket_, grpc::InsecureServerCredentials());
    service_ = RegisterRaftInternalServer(builder, impl, std::move(interceptor), std::move(options));
    server_ = builder.BuildAndStart();
  }
  ~SocketServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5)); }

  bool started() const { return server_ != nullptr; }
  const std::string& socket() const { return socket_; }
  std::string target() const { return "unix:" + socket_; }
  std::unique_ptr<RaftInternalClient> Client() const {
    return NewRaftInternalClient(grpc::CreateChannel(target(), grpc::InsecureChannelCredentials()));
  }

 private:
  internalpb::testing::TempDir dir_;
  std::string socket_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace varnel::internalrpc::testing
