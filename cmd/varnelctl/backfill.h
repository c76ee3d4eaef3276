// varnelctl peer-credential-backfill: gives a Comb that joined before join credentials were
// delivered the Colony's shared peer API key, derived from the restart-guardrail token.
//
// A Comb without the token file fetches it from the leader's keeperd, sealed to this Comb's pinned
// serving certificate and bound to a fresh challenge, and only ever over verified TLS. Only the
// key's hash goes into the replicated state, under one reserved record; the key itself goes into
// keeperd.json and frontend.json and keeperd is restarted. Neither the key nor the token is ever
// printed. Texts returned here are shown after "varnelctl peer-credential-backfill: ".
#pragma once

#include <string>
#include <string_view>

#include "api/internalpb/tallyd.pb.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"
#include "internal/nodeconfig/nodeconfig.h"

namespace varnel::varnelctl {

inline constexpr char kSharedPeerKeyID[] = "peer-colony-shared-v1";
inline constexpr char kSharedPeerKeyName[] = "Colony peer forwarding";

struct backfillPaths {
  std::string keeperd = "/usr/local/etc/varnel/keeperd.json";
  std::string frontend = "/usr/local/etc/varnel/frontend.json";
  std::string tallyd = "/usr/local/etc/varnel/tallyd.json";
  std::string token = "/usr/local/etc/varnel/restart-guardrail-token";
  // The leader's certificate is verified against this when keeperd.json names no peer_tls_ca.
  std::string peer_ca = "/usr/local/etc/varnel/peer-ca.pem";
};

// The whole backfill, in its fixed order; keeperd is restarted through runner.
core::Error backfillPeerCredential(const backfillPaths& paths, core::Runner& runner);

// Where the leader's keeperd is: its Raft host with peer_keeperd_port, else rpc_addr's port, else
// 17700, an IPv6 host in brackets.
struct leaderTarget {
  std::string host;
  std::string address;
};
core::Result<leaderTarget> backfillLeaderTarget(const internal::v1::StatusResponse& status,
                                                const nodeconfig::Config& cfg);
// The server name peer_tls_hostname_map ("host=name,...") gives host; empty when none does.
std::string peerServerName(std::string_view host, std::string_view hostname_map);

// What the leader's keeperd seals the member credential with: the member-restart label, the node
// id, the recipient's "SHA256:" fingerprint and the challenge.
std::string memberRestartAAD(std::string_view node_id, std::string_view fingerprint, std::string_view challenge);
// The token of an opened member credential, read leniently, when it is version 1 and bound to
// node_id and challenge; else "decrypted credential is malformed or bound to a different Comb".
core::Result<std::string> memberRestartToken(std::string_view plaintext, std::string_view node_id,
                                             std::string_view challenge);

}  // namespace varnel::varnelctl
