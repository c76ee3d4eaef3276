#include "internal/manager/forward.h"

#include "internal/addrpolicy/addrpolicy.h"

namespace varnel::manager {

std::string peerKeeperdAddrOf(std::string_view raft_address, std::string_view peer_port) {
  std::string_view port = peer_port.empty() ? kDefaultPeerKeeperdPort : peer_port;
  auto split = addrpolicy::SplitHostPort(raft_address);
  std::string host = split.ok() ? split->host : std::string(raft_address);
  return addrpolicy::JoinHostPort(host, port);
}

}  // namespace varnel::manager
