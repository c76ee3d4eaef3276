// frontend: the web front end of one Comb. The program's steps, so that tests can run them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/frontendconfig/frontendconfig.h"
#include "internal/managerrpc/client.h"

namespace varnel::httpserver {
class Server;
}  // namespace varnel::httpserver
namespace varnel::frontend {
class Authenticator;
class Server;
}  // namespace varnel::frontend

namespace varnel::frontendmain {

// The bearer key of every call to this Comb's keeperd, as frontend.json says now: the file is read
// again at most once a second while reads succeed; a file that cannot be read or parsed keeps the
// last good key and is tried again at the next call. Safe from any thread; concurrent callers that
// find the key stale wait for the one read.
class liveKey {
 public:
  explicit liveKey(std::string path, core::Clock& clock = core::SystemClock());
  std::string key();
  // "authorization: Bearer <key>", or nothing when the key is empty; on plaintext links too.
  managerrpc::Metadata GetRequestMetadata();
  bool RequireTransportSecurity() const { return false; }

 private:
  const std::string path_;
  core::Clock& clock_;
  std::mutex mu_;
  std::string cached_;
  core::Clock::SteadyTime readAt_{};
  bool hasRead_ = false;
};

// A client whose every call carries the key's metadata, unless the call names its own
// "authorization".
std::unique_ptr<managerrpc::ManagerServiceClient> withLiveKey(std::shared_ptr<managerrpc::ManagerServiceClient> inner,
                                                              std::shared_ptr<liveKey> key);

// The transport rules of frontend.json; gives whether HTTPS is served.
core::Result<bool> validateFrontendTransportConfig(const frontendconfig::Config& cfg);

// The link check of start-up: a permanent failure comes back; any other one is logged as two
// warnings and start-up goes on.
class verifier {
 public:
  virtual ~verifier() = default;
  virtual core::Error Verify(const core::Context& ctx, std::chrono::nanoseconds budget) = 0;
};
using logFunc = std::function<void(const std::string&)>;
core::Error checkManagerLink(const core::Context& ctx, verifier& v, std::chrono::nanoseconds budget, const logFunc& log);

// Whether keeperd has password login configured, from the first Status that answers: up to
// `attempts` calls, `pause` apart, each limited to `perTry` so that a keeperd that accepts and
// never answers cannot hold start-up.
struct loginProbe {
  int attempts = 5;
  std::chrono::nanoseconds pause = std::chrono::seconds(1);
  std::chrono::nanoseconds perTry = std::chrono::seconds(5);
};
core::Result<bool> probeLoginConfigured(const core::Context& ctx, managerrpc::ManagerServiceClient& client,
                                        const loginProbe& probe, core::Clock& clock = core::SystemClock());

// The authenticator of start-up: a password check over keeperd when the probe finds PAM
// configured, none (login off) when it does not; the probe's error when keeperd never answers.
core::Result<std::shared_ptr<frontend::Authenticator>> managerAuthenticator(
    const core::Context& ctx, std::shared_ptr<managerrpc::ManagerServiceClient> client, const loginProbe& probe,
    core::Clock& clock = core::SystemClock());

// Opens the listener and starts serving with `start`, then serves until ctx ends and stops
// gracefully within `grace`: requests still running then are cut off and the result is
// "shutting down frontend HTTP server: <cause>".
using startFunc = std::function<core::Result<std::unique_ptr<httpserver::Server>>()>;
core::Error serveHTTP(const core::Context& ctx, const startFunc& start,
                      std::chrono::nanoseconds grace = std::chrono::seconds(10));

// One refresh of the Server's member hosts, limited to 10 s; a failure is logged.
void peerHostRefreshOnce(const core::Context& ctx, frontend::Server& server, const logFunc& log);
// One pass at once, then one per period until ctx ends; passes never overlap.
void runPeerHostRefreshLoop(const core::Context& ctx, frontend::Server& server, std::chrono::nanoseconds period,
                            const logFunc& log, core::Clock& clock = core::SystemClock());

// Start-up, serving and shutdown; the error that ends the process with status 1.
core::Error run();

int Main(int argc, char** argv);

}  // namespace varnel::frontendmain
