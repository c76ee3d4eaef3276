// The node settings of tallyd's Raft node.
#pragma once

#include <string>

#include "internal/core/error.h"

namespace varnel::raft {

inline constexpr const char* kDefaultBindAddr = "127.0.0.1:17600";

struct Config {
  std::string NodeID;             // this node's Raft server id; default: the host name
  std::string DataDir;            // directory of all durable Raft state; required
  std::string BindAddr;           // "host:port" the peer transport listens on; default 127.0.0.1:17600
  std::string TLSCert;            // PEM certificate for the peer transport
  std::string TLSKey;             // its PEM private key
  std::string TLSCA;              // PEM CA certificates trusted for peers
  std::string PreferredLeaderID;  // node id toward which leadership is biased
  bool FastElectionTiming = false;

  // The completed settings. Errors: a failed host-name lookup (unchanged),
  // "raft: Config.DataDir must be set",
  // "raft: TLSCert, TLSKey, and TLSCA must all be set together, or all left empty".
  core::Result<Config> withDefaults() const;
  bool TLSEnabled() const { return !TLSCert.empty(); }
};

}  // namespace varnel::raft
