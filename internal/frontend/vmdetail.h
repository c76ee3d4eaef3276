// What the VM page, its snapshots, serial log and console need beside the Server: the calls they
// make of other Combs' keeperds, the console tunnels' limiter and origin rule, and the byte pump
// between a browser's WebSocket and a VM's VNC endpoint.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpserver/httpserver.h"

namespace varnel::rpc::v1 {
class CreateVMSnapshotResponse;
class ListVMSnapshotsResponse;
class RestoreVMSnapshotResponse;
class DeleteVMSnapshotResponse;
class GetVMSerialLogResponse;
class GetVMConsoleResponse;
}  // namespace varnel::rpc::v1

namespace varnel::frontend {

// The owning Comb's keeperd, asked about one VM at the address peerAddr gives. Each call opens a
// connection of its own; safe for any number of calls at once. Requests carry the VM id (and the
// snapshot name), never a physical id, so the owner resolves the disk itself.
class peerVMClient {
 public:
  virtual ~peerVMClient() = default;
  virtual core::Result<rpc::v1::CreateVMSnapshotResponse> CreateVMSnapshot(const core::Context& ctx,
                                                                           const std::string& address,
                                                                           const std::string& id,
                                                                           const std::string& name) = 0;
  virtual core::Result<rpc::v1::ListVMSnapshotsResponse> ListVMSnapshots(const core::Context& ctx,
                                                                         const std::string& address,
                                                                         const std::string& id) = 0;
  virtual core::Result<rpc::v1::RestoreVMSnapshotResponse> RestoreVMSnapshot(const core::Context& ctx,
                                                                             const std::string& address,
                                                                             const std::string& id,
                                                                             const std::string& name) = 0;
  virtual core::Result<rpc::v1::DeleteVMSnapshotResponse> DeleteVMSnapshot(const core::Context& ctx,
                                                                           const std::string& address,
                                                                           const std::string& id,
                                                                           const std::string& name) = 0;
  virtual core::Result<rpc::v1::GetVMSerialLogResponse> GetVMSerialLog(const core::Context& ctx,
                                                                       const std::string& address,
                                                                       const std::string& id) = 0;
  virtual core::Result<rpc::v1::GetVMConsoleResponse> GetVMConsole(const core::Context& ctx,
                                                                   const std::string& address,
                                                                   const std::string& id) = 0;
  // The owner's console stream of the VM as plain bytes (its keeperd's ProxyVMConsole).
  virtual core::Result<std::unique_ptr<httpserver::Stream>> OpenVMConsole(const core::Context& ctx,
                                                                         const std::string& address,
                                                                         const std::string& id) = 0;
};

// Opens the VNC endpoint of a VM this Comb runs, at "host:port", within limit.
using consoleDialer = std::function<core::Result<std::unique_ptr<httpserver::Stream>>(
    const core::Context& ctx, const std::string& address, std::chrono::nanoseconds limit)>;

// A TCP connection to address within limit (or the context's end). Errors: "dial tcp <address>:
// <cause>", "dial tcp <address>: i/o timeout".
core::Result<std::unique_ptr<httpserver::Stream>> dialTCP(const core::Context& ctx, const std::string& address,
                                                         std::chrono::nanoseconds limit);

// The open console tunnels of one front end: at most kTotal in all and kPerCaller per caller key.
// Its lock is held inside acquire and release only.
class consoleTunnelLimiter {
 public:
  static constexpr int kTotal = 8;
  static constexpr int kPerCaller = 3;
  // Counts one tunnel, or refuses with "frontend: too many console connections open on this
  // frontend (%d); close one and try again" or "frontend: too many console connections already
  // open for %s (%d); close one and try again" and counts nothing.
  core::Error acquire(const std::string& caller);
  // Undoes one acquire of the caller.
  void release(const std::string& caller);
  int total() const;
  int of(const std::string& caller) const;

 private:
  mutable std::mutex mu_;
  int total_ = 0;                      // guarded by mu_
  std::map<std::string, int> byUser_;  // guarded by mu_; entries of 1 and more only
};

// Whether an upgrade with this "Origin" value may proceed toward the request's Host, sent over TLS
// or not: no origin, or a well-formed URL that names the same origin as the write check judges it
// (namesOrigin: scheme, host and port). An origin that does not parse as a URL is refused.
bool consoleOriginAllowed(std::string_view origin, std::string_view host, bool tls);

// The tunnel's clock: how long the browser may stay silent between pongs, how often it is pinged
// and how long a ping may take to go out.
struct consoleTunnelTimes {
  std::chrono::nanoseconds readDeadline = std::chrono::seconds(60);
  std::chrono::nanoseconds pingEvery = std::chrono::seconds(54);
  std::chrono::nanoseconds pingWrite = std::chrono::seconds(10);
};

// Browser messages up to this size are carried; a larger one ends the tunnel.
inline constexpr uint64_t kConsoleMessageLimit = 1 << 20;
// The size of each read from the VNC side and of the WebSocket's write frames.
inline constexpr size_t kConsoleBufferBytes = 32 << 10;

// Carries bytes both ways until either side ends: each read of the VNC stream (up to 32 KiB) as
// one binary message; each binary message from the browser written to the VNC stream, other
// messages dropped. Ends by closing both sides (no close frame).
void proxyConsole(httpserver::WebSocket& ws, httpserver::Stream& vnc, const consoleTunnelTimes& times = {});

}  // namespace varnel::frontend
