#include "internal/manager/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/text.h"
#include "internal/manager/forward.h"
#include "internal/manager/raft_client.h"
#include "internal/pam/lockout.h"

namespace varnel::manager {

std::string NewIncarnationID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

core::Error ProbeTCP(const core::Context& ctx, const std::string& address) {
  auto hp = addrpolicy::SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res); rc != 0) {
    return core::Error::New("dial tcp " + address + ": " + ::gai_strerror(rc));
  }
  auto left = ctx.Remaining().value_or(std::chrono::seconds(5));
  int timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  core::Error last = core::Error::New("dial tcp " + address + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, timeout_ms);
      if (n == 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    ::close(fd);
    if (err == 0) {
      ::freeaddrinfo(res);
      return core::Error();
    }
    last = core::Error::WithErrno(err, "dial tcp " + address + ": connect: " + core::ErrnoText(err));
  }
  ::freeaddrinfo(res);
  return last;
}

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
      vmConsole_(deps.vmConsole),
      validator_(std::make_unique<RaftAPIKeyValidator>(raft_)),
      pamLockouts_(std::make_unique<pam::LockoutTracker>(*clock_)),
      reachabilityCheck_(ProbeTCP),
      colonyUpdateIncarnation_(NewIncarnationID()) {}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(ServerDeps deps) { return std::unique_ptr<Server>(new Server(std::move(deps))); }

void Server::SetPAMAuthenticator(pam::Authenticator* authenticator) { authPAM_ = authenticator; }
void Server::SetHASTStatusReader(HASTStatusReader* reader) { hastStatus_ = reader; }

void Server::SetColonyJoinWindowSeconds(int64_t seconds) {
  if (seconds > 0) colonyJoinWindowSecondsSet_ = seconds;
}

void Server::SetFrontendConfig(frontendconfig::Manager store) { frontendConfig_ = std::move(store); }
void Server::SetFerrydConfig(ferrydconfig::Manager store) { ferrydConfig_ = std::move(store); }
void Server::SetTallydConfig(tallydconfig::Manager store) { tallydConfig_ = std::move(store); }
void Server::SetTallydConversionConfig(tallydconfig::Manager store) { tallydConversionConfig_ = std::move(store); }
void Server::SetRestartGuardrailToken(std::string token) { restartGuardrailToken_ = std::move(token); }
void Server::SetRestartConfirmStore(restartplan::PendingStore store) { restartConfirm_ = std::move(store); }

void Server::SetKnownPeerAddresses(const std::vector<std::string>& addresses) {
  std::set<std::string> set;
  for (const auto& a : addresses) {
    std::string trimmed(core::TrimSpace(a));
    if (!trimmed.empty()) set.insert(std::move(trimmed));
  }
  if (set.empty()) return;
  std::unique_lock lock(knownPeerAddressesMu_);
  knownPeerAddresses_ = std::move(set);
}

void Server::RefreshDerivedPeerAddresses(const std::vector<KnownRaftServer>& servers) {
  std::set<std::string> set;
  for (const auto& s : servers) {
    if (!s.Address.empty()) set.insert(peerKeeperdAddrOf(s.Address, peerKeeperdPort_));
  }
  if (set.empty()) return;
  std::unique_lock lock(knownPeerAddressesMu_);
  derivedPeerAddresses_ = std::move(set);
}

std::optional<std::set<std::string>> Server::KnownPeerAddresses() const {
  std::shared_lock lock(knownPeerAddressesMu_);
  return knownPeerAddresses_;
}

std::optional<std::set<std::string>> Server::DerivedPeerAddresses() const {
  std::shared_lock lock(knownPeerAddressesMu_);
  return derivedPeerAddresses_;
}

}  // namespace varnel::manager
