// Leader forwarding: where the keeperd of another Comb listens, worked out from a Raft address or
// leader hint, the mark of a forwarded call, and the text of a failed forward.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/internalpb/tallyd.pb.h"
#include "internal/manager/peer_forwarder.h"
#include "internal/managerrpc/server.h"

namespace varnel::manager {

// The default port of keeperd's ManagerService, used when no peer port is configured.
inline constexpr std::string_view kDefaultPeerKeeperdPort = "17700";

// The keeperd address on the host of a Raft address or leader hint: the host, ":" and peer_port
// ("17700" when empty), an IPv6 host in brackets; a text without a port is taken whole as the host.
std::string peerKeeperdAddrOf(std::string_view raft_address, std::string_view peer_port);

// The metadata entry of keeperd's own that marks a call sent by the leader-forwarding rule. A
// keeperd receiving a marked call answers its own outcome and never forwards it again, so a hint
// that leads back (a stale hint during an election, a Raft address naming this Comb's host) costs
// one extra hop instead of an endless chain.
inline constexpr char kForwardedMetadataKey[] = "varnel-forwarded";
inline constexpr char kForwardedMetadataValue[] = "1";

// Whether the call carries the forwarded mark.
bool IsForwardedCall(const managerrpc::CallContext& call);
// The peer call that forwards this call: its context, its "authorization" values and the mark.
PeerCall ForwardedCall(const managerrpc::CallContext& call);

// How long a forwarded write or leader read may wait for the leader's keeperd: the commit limit
// the request names (tallyd's 6 s when 0) and a margin for the hops. A leader cut off in the
// middle of a call never answers, and the caller's own deadline may be minutes away or absent.
inline constexpr std::chrono::seconds kForwardMargin(20);
std::chrono::nanoseconds ForwardLimit(uint32_t timeout_ms);

// "<local error> (forwarding to leader hint <quoted hint> also failed: <cause>)".
std::string ForwardFailure(std::string_view local_error, std::string_view hint, std::string_view cause);

// The Raft address of the member a tallyd Status names as leader; empty when unknown.
std::string StatusLeaderAddress(const internal::v1::StatusResponse& st);

// Sends a call once to the leader's keeperd at the Raft address leader, marked as forwarded; a
// failed send is "not leader (forwarding to leader hint %q also failed: %v)".
template <class Response, class Send>
core::Result<Response> SendToLeaderOnce(const core::Context& ctx, const std::string& leader, const std::string& port,
                                        Send send) {
  PeerCall pc(ctx);
  pc.forwarded = true;
  core::Result<Response> answer = send(pc, peerKeeperdAddrOf(leader, port));
  if (!answer.ok()) return core::Error::New(ForwardFailure("not leader", leader, answer.error().message()));
  return answer;
}

// A call on a follower goes once to the leader's keeperd, marked as forwarded, and its answer comes
// back unchanged. A call that already travelled once is answered here: stale leader views, or a
// node id that is not the Raft id, would otherwise bounce it between keeperds without end. Without
// a leader to reach the answer is not_leader (with the leader's address as its hint when
// hint_not_leader is set); a failed forward is "not leader" with the failure.
template <class Response, class Send>
Response ToLeaderOnce(const core::Context& ctx, bool forwarded, const internal::v1::StatusResponse& st,
                      PeerForwarder* peers, const std::string& port, const std::string& not_leader,
                      bool hint_not_leader, Send send) {
  Response out;
  const std::string leader = StatusLeaderAddress(st);
  if (leader.empty() || peers == nullptr || forwarded) {
    out.set_error(not_leader);
    if (hint_not_leader) out.set_leader_hint(leader);
    return out;
  }
  core::Result<Response> answer = SendToLeaderOnce<Response>(ctx, leader, port, send);
  if (answer.ok()) return *answer;
  out.set_error(answer.error().message());
  return out;
}

// As ToLeaderOnce, for a caller that must tell a refusal apart from a call nobody answered: only
// the leader's answer is an answer; no leader to reach (not_leader) and a failed forward are the
// error, with the same texts.
template <class Response, class Send>
core::Result<Response> ToLeaderOnceAnswered(const core::Context& ctx, bool forwarded,
                                            const internal::v1::StatusResponse& st, PeerForwarder* peers,
                                            const std::string& port, const std::string& not_leader, Send send) {
  const std::string leader = StatusLeaderAddress(st);
  if (leader.empty() || peers == nullptr || forwarded) return core::Error::New(not_leader);
  return SendToLeaderOnce<Response>(ctx, leader, port, send);
}

}  // namespace varnel::manager
