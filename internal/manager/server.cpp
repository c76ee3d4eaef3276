/*
 * Builds the Server, stores what the start-up code hands it and keeps the two peer-address
 * allowlists. NewServer moves the dependencies into the private constructor, which also creates
 * the key validator, the lockout tracker and the incarnation id. The plain setters write their
 * fields without a lock, so they must finish before requests are served. The allowlists may change
 * later: their writers build a new set first and swap it in under the exclusive lock, while
 * readers copy it under the shared one.
 */
#include "internal/manager/server.h"

#include <openssl/rand.h>

#include <mutex>

#include "internal/core/text.h"
#include "internal/manager/forward.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/restart_plan.h"
#include "internal/pam/lockout.h"
#include "internal/restartplan/quorum.h"

namespace varnel::manager {

std::string NewIncarnationID() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 only on success; after anything else the buffer must not be used as an
  // id.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first, so byte 0xA7 becomes "a7" and 16 bytes give 32 characters.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

core::Error ProbeTCP(const core::Context& ctx, const std::string& address) {
  return restartplan::TCPDial(ctx, address);
}

// Members are initialised in the order the class declares them. validator_ reads raft_ and
// pamLockouts_ dereferences clock_, so those two must stay declared earlier; clock_ is never null
// here because the system clock stands in.
Server::Server(ServerDeps deps)
    : raft_(deps.raft),
      nodeID_(std::move(deps.nodeID)),
      peerKeeperdPort_(std::move(deps.peerKeeperdPort)),
      nodeConfig_(deps.nodeConfig),
      clock_(deps.clock != nullptr ? deps.clock : &core::SystemClock()),
      vlan_(deps.vlan),
      peers_(deps.peers),
      reconciler_(deps.reconciler),
      hostStats_(std::move(deps.hostStats)),
      hostPackages_(std::move(deps.hostPackages)),
      interfaces_(std::move(deps.interfaces)),
      vmConsole_(deps.vmConsole),
      tallydNodeID_(std::move(deps.tallydNodeID)),
      stores_(deps.stores),
      assumptions_(deps.assumptions),
      register_(deps.assumptionRegister),
      assumptionStaleAfter_(deps.assumptionStaleAfter),
      imageNames_(std::move(deps.imageNames)),
      validator_(std::make_unique<RaftAPIKeyValidator>(raft_)),
      pamLockouts_(std::make_unique<pam::LockoutTracker>(*clock_)),
      reachabilityCheck_(ProbeTCP),
      colonyUpdateIncarnation_(NewIncarnationID()) {}

// Defined here because the header only forward-declares pam::LockoutTracker, and destroying its
// unique_ptr needs the complete type.
Server::~Server() = default;

// The constructor is private, so std::make_unique could not call it; this function is a friend.
std::unique_ptr<Server> NewServer(ServerDeps deps) { return std::unique_ptr<Server>(new Server(std::move(deps))); }

void Server::SetPAMAuthenticator(pam::Authenticator* authenticator) { authPAM_ = authenticator; }
void Server::SetHASTStatusReader(HASTStatusReader* reader) { hastStatus_ = reader; }

void Server::SetColonyJoinWindowSeconds(int64_t seconds) {
  // Zero or a negative value leaves the earlier setting in place.
  if (seconds > 0) colonyJoinWindowSecondsSet_ = seconds;
}

void Server::SetFrontendConfig(frontendconfig::Manager store) { frontendConfig_ = std::move(store); }
void Server::SetFerrydConfig(ferrydconfig::Manager store) { ferrydConfig_ = std::move(store); }
void Server::SetTallydConfig(tallydconfig::Manager store) { tallydConfig_ = std::move(store); }
void Server::SetTallydConversionConfig(tallydconfig::Manager store) { tallydConversionConfig_ = std::move(store); }
void Server::SetRestartGuardrailToken(std::string token) { restartGuardrailToken_ = std::move(token); }
void Server::SetRestartConfirmStore(restartplan::PendingStore store) { restartConfirm_.Dir = std::move(store.Dir); }
void Server::SetJoinAuthorizationsPath(std::string path) { joinAuthorizationsPath_ = std::move(path); }
void Server::SetServiceController(nodeServiceController* services) { services_ = services; }
void Server::SetStepAsideRaft(RaftClient* raft) { stepAsideRaft_ = raft; }
void Server::SetReachabilityCheck(ReachabilityCheck check) { reachabilityCheck_ = std::move(check); }
void Server::SetNodeRestartPlanDirs(std::string coordinator_dir, std::string self_report_dir, int confirm_attempts,
                                    std::chrono::nanoseconds confirm_backoff) {
  planCoordinatorDir_ = std::move(coordinator_dir);
  planSelfReportDir_ = std::move(self_report_dir);
  planConfirmAttempts_ = confirm_attempts;
  planConfirmBackoff_ = confirm_backoff;
}
void Server::SetJoinAuthorizationLookup(JoinAuthorizationLookup lookup) { joinAuthorizationLookup_ = std::move(lookup); }

void Server::SetKnownPeerAddresses(const std::vector<std::string>& addresses) {
  std::set<std::string> set;
  for (const auto& a : addresses) {
    std::string trimmed(core::TrimSpace(a));
    // The set merges duplicates after trimming, so " a:1" and "a:1" make one entry.
    if (!trimmed.empty()) set.insert(std::move(trimmed));
  }
  // A configuration saved without addresses takes the old ones away at once.
  std::unique_lock lock(knownPeerAddressesMu_);
  if (set.empty()) {
    knownPeerAddresses_.reset();
  } else {
    knownPeerAddresses_ = std::move(set);
  }
}

void Server::RefreshDerivedPeerAddresses(const std::vector<KnownRaftServer>& servers) {
  std::set<std::string> set;
  for (const auto& s : servers) {
    if (!s.Address.empty()) set.insert(peerKeeperdAddrOf(s.Address, peerKeeperdPort_));
  }
  // Unlike the configured list, an empty result does not clear anything, so a membership read
  // without addresses cannot wipe the derived allowlist.
  if (set.empty()) return;
  std::unique_lock lock(knownPeerAddressesMu_);
  derivedPeerAddresses_ = std::move(set);
}

std::optional<std::set<std::string>> Server::KnownPeerAddresses() const {
  std::shared_lock lock(knownPeerAddressesMu_);
  // The copy is made before the lock is released, so the caller's set is unaffected by a later
  // replacement.
  return knownPeerAddresses_;
}

std::optional<std::set<std::string>> Server::DerivedPeerAddresses() const {
  std::shared_lock lock(knownPeerAddressesMu_);
  return derivedPeerAddresses_;
}

}  // namespace varnel::manager
