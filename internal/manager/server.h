// keeperd's implementation of ManagerService.
//
// One Server exists per keeperd process. NewServer builds it from its collaborators (any may be
// absent; each handler says what it answers then), the start-up code completes it through the
// setters before the listener serves, and from then on it is shared by every request task for the
// life of the process. Handlers read the fields without a lock, which is sound because they are
// fixed before serving; only the two peer-address allowlists change while serving, replaced whole
// under their read-write lock. No Server lock is held across a tallyd, peer or PAM call.
//
// Every override is declared here by name, grouped by the sections of the schema; each group's
// handlers live in <section>_handlers.cpp. Methods not declared here answer Unimplemented
// "method <Name> not implemented".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/ferrydconfig/ferrydconfig.h"
#include "internal/frontendconfig/frontendconfig.h"
#include "internal/manager/auth.h"
#include "internal/managerrpc/server.h"
#include "internal/nodeconfig/nodeconfig.h"
#include "internal/restartplan/records.h"
#include "internal/tallydconfig/tallydconfig.h"

namespace varnel::pam {
class Authenticator;
class LockoutTracker;
}  // namespace varnel::pam

namespace varnel::manager {

class RaftClient;

// One Raft member as the peer-allowlist loop hands it over.
struct KnownRaftServer {
  std::string Address;
};

// What NewServer is built from. Pointers are borrowed and must outlive the Server; null means
// absent.
struct ServerDeps {
  RaftClient* raft = nullptr;          // the local tallyd; every replicated read and write
  std::string nodeID;                  // this Comb's node id (node_id, else the host name)
  std::string peerKeeperdPort;         // port appended to a peer's host; empty means "17700"
  nodeconfig::Manager* nodeConfig = nullptr;  // "keeperd.json"
  core::Clock* clock = nullptr;        // lockouts and probes; null: the system clock
};

// TCP reachability of "host:port" within the context: the empty error when a connection opens.
using ReachabilityCheck = std::function<core::Error(const core::Context& ctx, const std::string& address)>;

class Server final : public managerrpc::UnimplementedManagerServiceServer {
 public:
  ~Server() override;

  // --- Status, password login and health ---------------------------------------------------
  grpc::Status Status(const managerrpc::CallContext& call, const rpc::v1::StatusRequest& request,
                      rpc::v1::StatusResponse* response) override;
  grpc::Status AuthenticatePassword(const managerrpc::CallContext& call,
                                    const rpc::v1::AuthenticatePasswordRequest& request,
                                    rpc::v1::AuthenticatePasswordResponse* response) override;

  // --- Setters, called before serving ------------------------------------------------------
  void SetPAMAuthenticator(pam::Authenticator* authenticator);
  void SetColonyJoinWindowSeconds(int64_t seconds);  // ignores values that are not positive
  void SetFrontendConfig(frontendconfig::Manager store);
  void SetFerrydConfig(ferrydconfig::Manager store);
  void SetTallydConfig(tallydconfig::Manager store);
  void SetTallydConversionConfig(tallydconfig::Manager store);
  void SetRestartGuardrailToken(std::string token);
  void SetRestartConfirmStore(restartplan::PendingStore store);

  // --- Peer-address allowlists -------------------------------------------------------------
  // The configured join-target allowlist: entries trimmed, empty ones dropped; a list that comes
  // out empty leaves no set (the derived set then serves).
  void SetKnownPeerAddresses(const std::vector<std::string>& addresses);
  // The allowlist derived from the Raft membership: peerKeeperdAddrOf of every non-empty address;
  // an empty result leaves the previous set.
  void RefreshDerivedPeerAddresses(const std::vector<KnownRaftServer>& servers);
  std::optional<std::set<std::string>> KnownPeerAddresses() const;
  std::optional<std::set<std::string>> DerivedPeerAddresses() const;

  // --- What the handlers and the start-up read ---------------------------------------------
  const std::string& nodeID() const { return nodeID_; }
  int64_t colonyJoinWindowSeconds() const { return colonyJoinWindowSecondsSet_; }
  const std::string& colonyUpdateIncarnation() const { return colonyUpdateIncarnation_; }
  APIKeyValidator& keyValidator() { return *validator_; }

 private:
  friend std::unique_ptr<Server> NewServer(ServerDeps deps);
  explicit Server(ServerDeps deps);

  RaftClient* raft_;
  std::string nodeID_;
  std::string peerKeeperdPort_;
  nodeconfig::Manager* nodeConfig_;
  core::Clock* clock_;
  std::unique_ptr<APIKeyValidator> validator_;

  int64_t colonyJoinWindowSecondsSet_ = 0;
  std::optional<frontendconfig::Manager> frontendConfig_;
  std::optional<ferrydconfig::Manager> ferrydConfig_;
  std::optional<tallydconfig::Manager> tallydConfig_;
  std::optional<tallydconfig::Manager> tallydConversionConfig_;
  pam::Authenticator* authPAM_ = nullptr;
  std::unique_ptr<pam::LockoutTracker> pamLockouts_;

  mutable std::shared_mutex knownPeerAddressesMu_;
  std::optional<std::set<std::string>> knownPeerAddresses_;    // guarded by knownPeerAddressesMu_
  std::optional<std::set<std::string>> derivedPeerAddresses_;  // guarded by knownPeerAddressesMu_

  ReachabilityCheck reachabilityCheck_;
  std::string restartGuardrailToken_;
  restartplan::PendingStore restartConfirm_;
  std::string colonyUpdateIncarnation_;
};

// Builds the Server; never fails (a failing random source leaves the incarnation id empty).
std::unique_ptr<Server> NewServer(ServerDeps deps);

// 16 random bytes as 32 lower-case hexadecimal characters; empty when the random source fails.
std::string NewIncarnationID();

// The TCP reachability probe: a connection to address within the context's deadline (or 5 s).
core::Error ProbeTCP(const core::Context& ctx, const std::string& address);

}  // namespace varnel::manager
