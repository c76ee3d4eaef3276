// How many image uploads a keeperd admits at once: 4 in all and 2 per caller host, so that one
// host (or one relaying front end) cannot hold every slot. Counts live in memory from process
// start; the mutex is held only while counting.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "internal/core/error.h"

namespace varnel::managerrpc {
struct CallContext;
}  // namespace varnel::managerrpc

namespace varnel::manager {

class ISOUploadLimiter {
 public:
  static constexpr int kTotal = 4;
  static constexpr int kPerCaller = 2;

  // Admits one upload of the caller host, or refuses with
  // "manager: too many concurrent ISO uploads in progress (N); try again once one finishes" or
  // "manager: too many concurrent ISO uploads from HOST (N); try again once one finishes".
  core::Error acquire(const std::string& caller);
  // Undoes one admission of the caller host.
  void release(const std::string& caller);

 private:
  std::mutex mu_;
  int total_ = 0;                        // guarded by mu_
  std::map<std::string, int> byPeer_;    // guarded by mu_; only hosts with a count of 1 or more
};

// The caller host of an upload: the host part of the call's transport peer, the whole peer text
// when it has no port, "unknown" without a peer.
std::string isoUploadCaller(const managerrpc::CallContext& call);

// The host of a gRPC peer text ("ipv4:10.0.0.1:5000", "ipv6:[::1]:5000", "unix:/path").
std::string peerHost(std::string peer);

}  // namespace varnel::manager
