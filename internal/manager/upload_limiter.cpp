/*
 * Counts running ISO uploads, in total and per caller host, and works out which host a call came
 * from. A handler would take the key from isoUploadCaller, pass it to acquire, and hand the same
 * key to release when the upload ends. Both counts change under one mutex, so a check and its
 * increment cannot be split by another thread.
 */
#include "internal/manager/upload_limiter.h"

#include <utility>

#include <grpcpp/server_context.h>

#include "internal/addrpolicy/addrpolicy.h"
#include "internal/managerrpc/server.h"

namespace varnel::manager {

core::Error ISOUploadLimiter::acquire(const std::string& caller) {
  std::lock_guard<std::mutex> lock(mu_);
  if (total_ >= kTotal) {
    return core::Error::New("manager: too many concurrent ISO uploads in progress (" + std::to_string(total_) +
                            "); try again once one finishes");
  }
  // The lookup inserts a zero for a new host, but a refusal below needs a count of at least 2, so
  // it leaves no empty entry behind.
  int& mine = byPeer_[caller];
  if (mine >= kPerCaller) {
    return core::Error::New("manager: too many concurrent ISO uploads from " + caller + " (" + std::to_string(mine) +
                            "); try again once one finishes");
  }
  ++total_;
  ++mine;
  return core::Error();
}

// Call it once for each acquire that succeeded, and not after a refusal, which counted nothing.
void ISOUploadLimiter::release(const std::string& caller) {
  std::lock_guard<std::mutex> lock(mu_);
  --total_;
  auto it = byPeer_.find(caller);
  if (it == byPeer_.end()) return;
  if (--it->second < 1) byPeer_.erase(it);
}

std::string peerHost(std::string peer) {
  // gRPC names the transport before the address; only the IP transports have a host and port.
  bool ip = false;
  for (const char* scheme : {"ipv4:", "ipv6:"}) {
    if (peer.rfind(scheme, 0) == 0) {
      peer = peer.substr(std::string(scheme).size());
      ip = true;
      break;
    }
  }
  if (!ip) return peer;
  // IPv6 brackets come percent-encoded.
  for (auto [enc, dec] : {std::pair{"%5B", "["}, std::pair{"%5D", "]"}}) {
    // "%5B::1%5D:5000" becomes "[::1]:5000", the form the split below needs to tell the address's
    // colons from the port's.
    for (size_t at = peer.find(enc); at != std::string::npos; at = peer.find(enc)) peer.replace(at, 3, dec);
  }
  auto hp = addrpolicy::SplitHostPort(peer);
  if (hp.ok()) return hp->host;
  return peer;
}

std::string isoUploadCaller(const managerrpc::CallContext& call) {
  // Calls without a known peer share one key, and so share one per-caller allowance.
  if (call.server == nullptr) return "unknown";
  std::string peer = call.server->peer();
  if (peer.empty()) return "unknown";
  return peerHost(std::move(peer));
}

}  // namespace varnel::manager
