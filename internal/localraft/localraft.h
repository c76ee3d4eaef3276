// varnelctl's client of the tallyd on its own Comb: tallyd.json says where the RaftInternal socket
// is and which internal token to present; on top of the connection, two read-only questions that
// this Comb's own replica answers, leader or not.
//
// Dial connects lazily: nothing touches the socket until the first call, under that call's
// deadline, so a stopped tallyd shows as the failure of the first call. Query and
// ListTrustedPeers open a connection of their own and close it before they return.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "api/internalpb/tallyd.pb.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/raftclient/raftclient.h"

namespace varnel::localraft {

inline constexpr char kDefaultConfigPath[] = "/usr/local/etc/varnel/tallyd.json";

// tallyd's own view of itself; the fields of an absent answer read as zero.
struct LocalStatus {
  bool IsLeader = false;
  std::string NodeID;
  std::string RaftState;
  std::string LeaderID;
  uint64_t LastLogIndex = 0;
  uint64_t ColonyEpoch = 0;

  bool operator==(const LocalStatus&) const = default;
};

// A client of the tallyd that the tallyd.json at config_path (empty: the default) names. The
// caller owns the connection and closes it.
core::Result<std::unique_ptr<raftclient::Client>> Dial(const std::string& config_path);

// tallyd's status, under ctx.
core::Result<LocalStatus> Query(const core::Context& ctx, const std::string& config_path);

// The local copy of the replicated trust store, keyed by node id; each value is a copy of its own.
// A peer without a node id fails the whole read; a repeated node id keeps the later peer.
core::Result<std::map<std::string, internal::v1::TrustedPeer>> ListTrustedPeers(const core::Context& ctx,
                                                                                const std::string& config_path);

}  // namespace varnel::localraft
