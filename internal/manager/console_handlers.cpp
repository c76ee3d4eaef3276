// The VM console and serial-log handlers: the VNC endpoint of a VM this Comb runs, the tunnel that
// carries its byte stream to a remote client, and the tail of its serial log. Each serves only VMs
// owned here; nothing is forwarded to the owner.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <memory>

#include "api/rpc/manager.pb.h"
#include "internal/core/text.h"
#include "internal/manager/convert.h"
#include "internal/manager/forward.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/serial_log.h"
#include "internal/manager/server.h"
#include "internal/manager/stream_pipe.h"
#include "internal/restartplan/quorum.h"

namespace varnel::manager {

namespace api = rpc::v1;

namespace {

using namespace std::chrono_literals;

constexpr char kConsoleHost[] = "127.0.0.1";
constexpr size_t kTunnelReadSize = 32768;

// The connection to the VNC server, shared by the tunnel's two directions; closed when both are done.
class ConsoleConn {
 public:
  explicit ConsoleConn(int fd) : fd_(fd) {}
  ~ConsoleConn() { ::close(fd_); }
  int fd() const { return fd_; }
  // Ends both directions; a read waiting on it returns.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

core::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::WithErrno(errno, "write: " + core::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Error();
}

grpc::Status Fail(const std::string& message) { return grpc::Status(grpc::StatusCode::UNKNOWN, message); }

}  // namespace

core::Result<api::VMDefinition> Server::vmOwnedHere(const managerrpc::CallContext& call, const std::string& id,
                                                    const std::string& what) {
  auto read = raft_->GetVM(call.ctx, id);
  if (!read.ok()) return read.error();
  std::optional<api::VMDefinition> vm;
  if (!read->error().empty()) {
    std::string error = read->error();
    // Only an owner's own record passes on a follower: the leader's keeperd, asked for the VM,
    // must find it assigned here.
    if (peers_ == nullptr || read->leader_hint().empty()) return core::Error::New(error);
    auto peer = peers_->GetVM(ForwardedCall(call), peerKeeperdAddrOf(read->leader_hint(), peerKeeperdPort_), id);
    if (!peer.ok()) return core::Error::New(ForwardFailure(error, read->leader_hint(), peer.error().message()));
    if (!peer->error().empty() || !peer->found() || !namesThisComb(peer->vm().node_id())) {
      return core::Error::New(error);
    }
    vm = peer->vm();
  } else if (read->found()) {
    vm = fromInternalVM(read->vm());
  }
  if (!vm) return core::Error::New("VM " + core::Quote(id) + " not found");
  // Records name their Comb by tallyd's node id, which keeperd's own may differ from.
  if (!namesThisComb(vm->node_id())) {
    return core::Error::New("VM " + core::Quote(id) + " is assigned to node " + core::Quote(vm->node_id()) +
                            "; query that node's keeperd directly for its " + what);
  }
  return std::move(*vm);
}

grpc::Status Server::GetVMConsole(const managerrpc::CallContext& call, const api::GetVMConsoleRequest& request,
                                  api::GetVMConsoleResponse* response) {
  auto vm = vmOwnedHere(call, request.id(), "console");
  if (!vm.ok()) {
    response->set_error(vm.error().message());
    return grpc::Status::OK;
  }
  if (stores_.vmRunFiles == nullptr) {
    response->set_error("this node has no VNC-capable bhyve support configured");
    return grpc::Status::OK;
  }
  auto port = stores_.vmRunFiles->VNCPort(vmPhysicalIdentity(*vm));
  if (!port.ok()) {
    response->set_error(port.error().message());
  } else if (port->has_value()) {
    response->set_host(kConsoleHost);
    response->set_port(static_cast<uint32_t>(**port));
    response->set_available(true);
  }
  return grpc::Status::OK;
}

grpc::Status Server::ProxyVMConsole(managerrpc::ProxyVMConsoleServer& stream) {
  api::VMConsoleTunnelFrame first;
  if (core::Error err = stream.Recv(&first)) return managerrpc::StatusFromError(err);
  if (!first.has_open() || first.open().id().empty()) return Fail("first console tunnel frame must open a VM");

  api::GetVMConsoleRequest ask;
  ask.set_id(first.open().id());
  api::GetVMConsoleResponse console;
  (void)GetVMConsole(stream.call(), ask, &console);  // answers in-band only
  if (!console.error().empty()) return Fail("opening VM console: " + console.error());
  if (!console.available()) return Fail("VM console is not available");

  auto [dial_ctx, cancel_dial] = core::WithTimeout(stream.call().ctx, 5s);
  auto fd = restartplan::TCPConnect(dial_ctx, console.host() + ":" + std::to_string(console.port()));
  cancel_dial();
  if (!fd.ok()) return managerrpc::StatusFromError(core::Wrap("dialing VM console", fd.error()));
  auto conn = std::make_shared<ConsoleConn>(*fd);
  // Whatever ends the tunnel, the other direction stops with it.
  struct ShutdownOnReturn {
    ConsoleConn& c;
    ~ShutdownOnReturn() { c.Shutdown(); }
  } shutdown_on_return{*conn};

  // Client to console, on a task that keeps its own hold on the stream: it may still be waiting
  // for a frame when the call ends, and that wait then fails by itself.
  auto inbound = std::make_shared<ResultSlot<core::Error>>();
  if (core::Error err = tunnelTasks_->Go("inbound", [stream, conn, inbound](std::stop_token) mutable {
        core::Error report;
        for (;;) {
          api::VMConsoleTunnelFrame frame;
          if ((report = stream.Recv(&frame))) break;
          if (!frame.has_data() || frame.data().empty()) {
            report = core::Error::New("console tunnel accepts only data after open");
            break;
          }
          if ((report = WriteAll(conn->fd(), frame.data()))) break;
        }
        inbound->Put(report);
        conn->Shutdown();
      })) {
    return managerrpc::StatusFromError(err);
  }
  // How the client's side ended, once it has: success for its end of stream.
  auto inboundEnd = [&]() -> grpc::Status {
    core::Error report = inbound->Take();
    if (core::Is(report, managerrpc::ErrEndOfStream())) return grpc::Status::OK;
    return managerrpc::StatusFromError(report);
  };

  std::string buf(kTunnelReadSize, '\0');
  for (;;) {
    const ssize_t n = ::recv(conn->fd(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      api::VMConsoleTunnelFrame out;
      out.set_data(buf.data(), static_cast<size_t>(n));
      if (core::Error err = stream.Send(out)) return managerrpc::StatusFromError(err);
      continue;
    }
    // The inbound side shut the connection down when it stopped; its report says why the
    // tunnel ends, also when the read failed: data the VNC server sent after that shutdown
    // makes the kernel reset the connection, and the read then fails with that reset instead
    // of ending. Otherwise the VNC server ended its stream, or the read failed.
    const int e = errno;
    if (inbound->Ready()) return inboundEnd();
    if (n < 0) return managerrpc::StatusFromError(core::Error::WithErrno(e, "read: " + core::ErrnoText(e)));
    return grpc::Status::OK;
  }
}

grpc::Status Server::GetVMSerialLog(const managerrpc::CallContext& call, const api::GetVMSerialLogRequest& request,
                                    api::GetVMSerialLogResponse* response) {
  auto vm = vmOwnedHere(call, request.id(), "serial log");
  if (!vm.ok()) {
    response->set_error(vm.error().message());
    return grpc::Status::OK;
  }
  if (stores_.vmRunFiles == nullptr) {
    response->set_error("this node has no bhyve support configured");
    return grpc::Status::OK;
  }
  auto path = stores_.vmRunFiles->SerialLogPath(vmPhysicalIdentity(*vm));
  if (!path.ok()) {
    response->set_error(path.error().message());
    return grpc::Status::OK;
  }
  if (!path->has_value()) return grpc::Status::OK;
  auto tail = ReadLogTail(**path, request.max_bytes());
  if (!tail.ok()) {
    response->set_error(tail.error().message());
    return grpc::Status::OK;
  }
  response->set_content(std::move(tail->content));
  response->set_truncated(tail->truncated);
  response->set_available(true);
  return grpc::Status::OK;
}

}  // namespace varnel::manager
