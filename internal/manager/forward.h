// Where the keeperd of another Comb listens, worked out from a Raft address or leader hint.
#pragma once

#include <string>
#include <string_view>

namespace varnel::manager {

// The default port of keeperd's ManagerService, used when no peer port is configured.
inline constexpr std::string_view kDefaultPeerKeeperdPort = "17700";

// The keeperd address on the host of a Raft address or leader hint: the host, ":" and peer_port
// ("17700" when empty), an IPv6 host in brackets; a text without a port is taken whole as the host.
std::string peerKeeperdAddrOf(std::string_view raft_address, std::string_view peer_port);

}  // namespace varnel::manager
