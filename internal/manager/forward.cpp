/*
 * Sends commands to tallyd and turns its replies into typed results, and supplies the parts from
 * which a call is passed on to the leader's keeperd. The apply methods of Server differ only in
 * the record type they expect; ApplyAs does the work for them, from encoding the command to
 * decoding the record. When tallyd refuses with a leader hint, peerKeeperdAddrOf turns such a hint
 * into a keeperd address, ForwardedCall builds the marked call and ForwardLimit bounds the wait.
 * IsForwardedCall is the check on the receiving side that stops a second hop.
 */
#include "internal/manager/forward.h"

#include <chrono>

#include "api/internalpb/state.pb.h"
#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/text.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"

namespace varnel::manager {

std::string peerKeeperdAddrOf(std::string_view raft_address, std::string_view peer_port) {
  std::string_view port = peer_port.empty() ? kDefaultPeerKeeperdPort : peer_port;
  auto split = addrpolicy::SplitHostPort(raft_address);
  std::string host = split.ok() ? split->host : std::string(raft_address);
  return addrpolicy::JoinHostPort(host, port);
}

// A metadata key may carry several values, so one match among them is enough; a value other than
// "1" does not count as the mark.
bool IsForwardedCall(const managerrpc::CallContext& call) {
  for (const auto& v : managerrpc::MetadataValues(call, kForwardedMetadataKey)) {
    if (v == kForwardedMetadataValue) return true;
  }
  return false;
}

// Of the incoming metadata only the authorization values are copied, so the leader's keeperd sees
// the original caller's credentials. The mark is set afresh, whether or not the incoming call had
// it.
PeerCall ForwardedCall(const managerrpc::CallContext& call) {
  PeerCall pc(call.ctx);
  pc.authorization = managerrpc::MetadataValues(call, "authorization");
  pc.forwarded = true;
  return pc;
}

std::string ForwardFailure(std::string_view local_error, std::string_view hint, std::string_view cause) {
  return std::string(local_error) + " (forwarding to leader hint " + core::Quote(hint) + " also failed: " +
         std::string(cause) + ")";
}

namespace {
// How long tallyd waits for a commit when the request names no limit.
constexpr std::chrono::seconds kDefaultApplyTimeout(6);
}  // namespace

// With 0 the result is 6 s + 20 s = 26 s; with 1500 ms it is 21.5 s. The margin lets the leader's
// own commit timeout run out first, so that its answer can still travel back.
std::chrono::nanoseconds ForwardLimit(uint32_t timeout_ms) {
  const std::chrono::nanoseconds commit =
      timeout_ms == 0 ? std::chrono::nanoseconds(kDefaultApplyTimeout) : std::chrono::milliseconds(timeout_ms);
  return commit + kForwardMargin;
}

// The definition lives in this source file, so other files can link only against the record types
// instantiated below; a new type used elsewhere needs a line there. The flag unanswered separates
// a command with no reply from one that tallyd refused.
template <class Record>
ApplyResult<Record> ApplyAs(RaftClient* raft, const core::Context& ctx, const v1::Command& command,
                            uint32_t timeout_ms) {
  ApplyResult<Record> out;
  std::string payload;
  if (!command.SerializeToString(&payload)) {
    out.error = "encoding command: the command could not be encoded";
    out.unanswered = true;
    return out;
  }
  // This is the commit limit alone, without the margin that ForwardLimit adds for hops between
  // keeperds.
  std::chrono::nanoseconds timeout =
      timeout_ms == 0 ? std::chrono::nanoseconds(kDefaultApplyTimeout) : std::chrono::milliseconds(timeout_ms);
  auto answer = raft->Apply(ctx, payload, timeout);
  if (!answer.ok()) {
    out.error = answer.error().message();
    out.unanswered = true;
    return out;
  }
  // A refusal is still an answer, so unanswered is not set; the hint is copied for a caller that
  // wants to forward the command.
  if (!answer->error().empty()) {
    out.error = answer->error();
    out.leaderHint = answer->leader_hint();
    return out;
  }
  Record record;
  // tallyd reported no error at this point, so a record that does not decode is not marked
  // unanswered either. The record reaches out only after a complete parse.
  if (!record.ParseFromString(answer->result())) {
    out.error = "decoding " + Record::descriptor()->name() + " result: the record does not decode";
    return out;
  }
  out.record = std::move(record);
  return out;
}

// The records of the join sections (join_support.h declares the template).
template ApplyResult<v1::PendingJoinRequest> ApplyAs(RaftClient*, const core::Context&, const v1::Command&, uint32_t);
template ApplyResult<v1::ColonyJoinWindow> ApplyAs(RaftClient*, const core::Context&, const v1::Command&, uint32_t);
template ApplyResult<v1::ColonyEpoch> ApplyAs(RaftClient*, const core::Context&, const v1::Command&, uint32_t);
template ApplyResult<v1::ColonyDiskSize> ApplyAs(RaftClient*, const core::Context&, const v1::Command&, uint32_t);
template ApplyResult<v1::TrustedPeer> ApplyAs(RaftClient*, const core::Context&, const v1::Command&, uint32_t);

ApplyResult<v1::VMDefinition> Server::applyCommand(const core::Context& ctx, const v1::Command& command,
                                                   uint32_t timeout_ms) {
  return ApplyAs<v1::VMDefinition>(raft_, ctx, command, timeout_ms);
}

ApplyResult<v1::NetworkDefinition> Server::applyNetworkCommand(const core::Context& ctx, const v1::Command& command,
                                                               uint32_t timeout_ms) {
  return ApplyAs<v1::NetworkDefinition>(raft_, ctx, command, timeout_ms);
}

ApplyResult<v1::JailDefinition> Server::applyJailCommand(const core::Context& ctx, const v1::Command& command,
                                                         uint32_t timeout_ms) {
  return ApplyAs<v1::JailDefinition>(raft_, ctx, command, timeout_ms);
}

ApplyResult<v1::RenameVMIdentityResult> Server::applyRenameCommand(const core::Context& ctx,
                                                                  const v1::Command& command, uint32_t timeout_ms) {
  return ApplyAs<v1::RenameVMIdentityResult>(raft_, ctx, command, timeout_ms);
}

// No limit can be passed here: the 0 selects the 6 s default in ApplyAs.
ApplyResult<v1::CertificateReservation> Server::applyReservationCommand(const core::Context& ctx,
                                                                      const v1::Command& command) {
  return ApplyAs<v1::CertificateReservation>(raft_, ctx, command, 0);
}

ApplyResult<v1::ApiKey> Server::applyAPIKeyCommand(const core::Context& ctx, const v1::Command& command,
                                                   uint32_t timeout_ms) {
  return ApplyAs<v1::ApiKey>(raft_, ctx, command, timeout_ms);
}

ApplyResult<v1::RestartLease> Server::applyRestartLeaseCommand(const core::Context& ctx, const v1::Command& command,
                                                             uint32_t timeout_ms) {
  return ApplyAs<v1::RestartLease>(raft_, ctx, command, timeout_ms);
}

ApplyResult<v1::RestartRecord> Server::applyRestartRecordCommand(const core::Context& ctx, const v1::Command& command,
                                                               uint32_t timeout_ms) {
  return ApplyAs<v1::RestartRecord>(raft_, ctx, command, timeout_ms);
}

std::string StatusLeaderAddress(const internal::v1::StatusResponse& st) {
  for (const auto& s : st.servers()) {
    // The test for an empty leader_id keeps a server entry without an id from matching an unknown
    // leader. A leader that is missing from the server list also yields the empty string, which
    // ToLeaderOnce treats as no leader to reach.
    if (!st.leader_id().empty() && s.id() == st.leader_id()) return s.address();
  }
  return "";
}

}  // namespace varnel::manager
