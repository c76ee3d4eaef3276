/*
 * Supports a join request from its one-time codes to its approval by two API keys on two nodes.
 * JoinSupport works on the Server behind s_: it reads requests, windows and status through the
 * raft client and changes them by applying commands, so the replicated record and not this process
 * holds the progress. Approval runs in a fixed order: find the operator's authorization entry,
 * check that it is unused, record this approval, then judge the pair of approvals in the record
 * that comes back. Most refusals are complete sentences meant for the operator. Entries already
 * used are pruned from the local file afterwards.
 */
#include "internal/manager/join_support.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdio>

#include "api/internalpb/tallyd.pb.h"
#include "internal/core/clock.h"
#include "internal/apikey/apikey.h"
#include "internal/core/atomic_file.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/hostcert/certificate.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/manager/auth.h"
#include "internal/manager/raft_client.h"

namespace varnel::manager {

namespace {

constexpr char kNoRaftClient[] = "this node has no raft client configured";

// A uniform number below 10^digits, zero-padded: 32-bit draws at or above the largest multiple of
// 10^digits are drawn again, so no value is likelier than another.
core::Result<std::string> RandomDigits(int digits) {
  // digits has to stay at 9 or below. At 10 the limit would exceed 2^32, the division below would
  // give a bound of 0, and the loop would reject every draw without end.
  uint64_t limit = 1;
  for (int i = 0; i < digits; ++i) limit *= 10;
  // For six digits the limit is 1000000 and the bound 4294000000, so the top 967296 of the 2^32
  // possible draws are thrown away. For eight digits the bound is 4200000000, which rejects about
  // one draw in 45.
  const uint64_t bound = (uint64_t{1} << 32) / limit * limit;
  for (;;) {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) return core::Error::New("reading the system's random source failed");
    const uint64_t v = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
    if (v >= bound) continue;
    char out[16];
    // The width comes from digits, so leading zeros survive: a draw of 7000042 with six digits
    // leaves 42 and is returned as "000042". The codes therefore have to be handled as text, since
    // a number would lose the zeros.
    std::snprintf(out, sizeof out, "%0*llu", digits, static_cast<unsigned long long>(v % limit));
    return std::string(out);
  }
}

// Marks a failure to read the join-authorization store (as opposed to a refusal of its entries).
struct AuthorizationLoadError {};

void CopyAttestation(const rep::JoinApprovalAttestation& in, api::JoinApprovalAttestation* out) {
  out->set_key_id(in.key_id());
  out->set_node_id(in.node_id());
  out->set_at_unix(in.at_unix());
}

}  // namespace

core::Result<std::string> generateJoinFirstCode() { return RandomDigits(6); }
core::Result<std::string> generateJoinSecondPin() { return RandomDigits(8); }

// Builds the view of a record that may leave the replica's own format. Like the first code, the
// second PIN is left out; only its expiry, attempts and reissue count are copied. A secret field
// added to the record stays private only as long as it is not copied here.
std::optional<api::PendingJoinRequest> fromInternalPendingJoinRequest(const rep::PendingJoinRequest* r) {
  if (r == nullptr) return std::nullopt;
  api::PendingJoinRequest out;
  out.set_request_id(r->request_id());
  out.set_node_id(r->node_id());
  out.set_raft_bind_address(r->raft_bind_address());
  // The first code travels only in the joiner's own request and the operator's verification.
  out.set_requested_at_unix(r->requested_at_unix());
  out.set_expires_at_unix(r->expires_at_unix());
  // The cast carries the number across unchanged, so the internal and the api enum have to give
  // each status the same value. The same holds for the stage below.
  out.set_status(static_cast<api::JoinRequestStatus>(r->status()));
  out.set_tls_cert_fingerprint(r->tls_cert_fingerprint());
  out.set_joiner_log_state_observed(r->joiner_log_state_observed());
  out.set_joiner_last_log_index(r->joiner_last_log_index());
  out.set_window_opened_at_unix(r->window_opened_at_unix());
  // The presence test matters because calling mutable_approval_1() alone would create the field,
  // and a reader would then see an empty approval as one that was given.
  if (r->has_approval_1()) CopyAttestation(r->approval_1(), out.mutable_approval_1());
  if (r->has_approval_2()) CopyAttestation(r->approval_2(), out.mutable_approval_2());
  out.set_authorization_id(r->authorization_id());
  out.set_consumed_at_unix(r->consumed_at_unix());
  out.set_stage(static_cast<api::JoinRequestStage>(r->stage()));
  for (const auto& f : r->advertised_fingerprints()) out.add_advertised_fingerprints(f);
  out.set_first_code_attempts(r->first_code_attempts());
  out.set_second_pin_attempts(r->second_pin_attempts());
  out.set_second_pin_expires_at_unix(r->second_pin_expires_at_unix());
  out.set_second_pin_reissues(r->second_pin_reissues());
  out.set_colony_id(r->colony_id());
  out.set_colony_epoch(r->colony_epoch());
  return out;
}

// A missing record counts as expired, so callers need no null check of their own. The expiry
// second itself is already too late: with expires_at_unix 1000 a request is live at 999 and
// expired at 1000.
bool joinRequestExpired(const rep::PendingJoinRequest* record, core::Clock::WallTime now) {
  return record == nullptr || core::UnixSeconds(now) >= record->expires_at_unix();
}

// No PIN means nothing can have expired, so the answer is false. A PIN without a positive expiry
// time counts as expired, so a record lacking that time cannot carry a PIN that is valid forever.
bool secondPinExpired(const rep::PendingJoinRequest& record, core::Clock::WallTime now) {
  if (record.second_pin().empty()) return false;
  if (record.second_pin_expires_at_unix() <= 0) return true;
  return core::UnixSeconds(now) >= record.second_pin_expires_at_unix();
}

// An empty string means the request can be acted on. The order decides which reason the operator
// sees: FAILED has its own advice and so comes before the general status test, and expiry of the
// whole request comes before its stage.
std::string joinRequestNotActionable(const rep::PendingJoinRequest& r, std::string_view op,
                                     core::Clock::WallTime now) {
  const std::string head = std::string(op) + ": request_id " + core::Quote(r.request_id());
  if (r.status() == rep::JOIN_REQUEST_STATUS_FAILED) {
    return head + " is FAILED. It used all " + std::to_string(kJoinStageAttempts) +
           " attempts at a stage and is terminal - purge it and have the joining Comb request again";
  }
  if (r.status() != rep::JOIN_REQUEST_STATUS_PENDING) {
    return head + " is " + rep::JoinRequestStatus_Name(r.status()) + ", not pending";
  }
  if (joinRequestExpired(&r, now)) return head + " has expired";
  if (r.stage() == rep::JOIN_REQUEST_STAGE_CODE_VERIFIED) {
    // At this stage the only thing left to check is the PIN's own, separate expiry. An expired PIN
    // does not end the request, because a new one can be issued for it.
    if (!secondPinExpired(r, now)) return "";
    return head + "'s second PIN expired at " + core::FormatRFC3339Unix(r.second_pin_expires_at_unix()) +
           ". Reissue it on this Colony's page - the expired value is not usable, and the requesting Comb will be "
           "told to poll again";
  }
  return head + " is at stage " + rep::JoinRequestStage_Name(r.stage()) +
         ". The first code and fingerprints have to be verified on this Colony's page before the second PIN exists";
}

// Reads, decodes and parses in turn, and each failure names both the config setting and the path
// so the operator knows what to correct. The name is also kept in the result, which tells the two
// certificates of one node apart.
core::Result<advertisedCertificate> readCertificateFile(std::string_view name, const std::string& path) {
  const std::string where = std::string(name) + " is set to " + core::Quote(path);
  auto data = core::ReadFile(path);
  if (!data.ok()) {
    return core::WrapMessage(where + ", which cannot be read: " + data.error().message() +
                                 " - a join request has to advertise a real certificate fingerprint, not a path",
                             data.error());
  }
  auto block = hostcert::DecodePEM(*data);
  if (!block) return core::Error::New(where + ", which does not contain a PEM certificate");
  auto cert = hostcert::detail::ParseCertificate(block->Bytes);
  if (!cert.ok()) {
    return core::WrapMessage(where + ", whose certificate does not parse: " + cert.error().message(), cert.error());
  }
  // The fingerprint is taken over the parsed certificate's DER bytes. The PEM text is encoded anew
  // from the decoded block, so nothing else that stands in the file is passed on.
  return advertisedCertificate{std::string(name), hostcert::Fingerprint(cert->der),
                               hostcert::EncodePEM(block->Type, block->Bytes),
                               core::Clock::WallTime(cert->not_after.time_since_epoch())};
}

// Expects the first approval to be present in the record. The text has to say plainly that no
// voter was added, since the first of two approvals succeeds as a call without admitting the node.
std::string secondAuthorizationMessage(const rep::PendingJoinRequest& r) {
  return "authorization 1 of 2 recorded for " + core::Quote(r.request_id()) + ": API key " +
         core::Quote(r.approval_1().key_id()) + ", presented to " + r.approval_1().node_id() +
         ". Nothing has been added to the Colony - the request is still pending, and AddVoter did not add a voter. "
         "Approve it again from a DIFFERENT Comb using a DIFFERENT API key; one key twice, or two keys on one Comb, "
         "are refused by name.";
}

// Call this only when the two approvals share a key or a node. The key is tested first, so a pair
// that shares both is reported as a repeated key, and the last return takes a shared node for
// granted.
std::string distinctAuthorizationRefusal(const rep::PendingJoinRequest& r) {
  const auto& a = r.approval_1();
  const auto& b = r.approval_2();
  if (a.key_id() == b.key_id()) {
    return "refusing to approve " + core::Quote(r.request_id()) + ": both recorded authorizations used the SAME API key (" +
           core::Quote(a.key_id()) + "), presented to " + a.node_id() + " and then to " + b.node_id() +
           ". Two DISTINCT keys are required, on two DISTINCT Combs, so that one credential cannot admit a Comb on "
           "its own";
  }
  return "refusing to approve " + core::Quote(r.request_id()) +
         ": both recorded authorizations were presented to the SAME Comb (" + a.node_id() + "), as key " +
         core::Quote(a.key_id()) + " and then as key " + core::Quote(b.key_id()) +
         ". Two keys on one Comb is still one Admin on one Comb; the second authorization has to be presented to a "
         "different member of the Colony";
}

// --- JoinSupport ---------------------------------------------------------------------------

core::Clock::WallTime JoinSupport::now() const { return s_.clock_->Now(); }
int64_t JoinSupport::nowUnix() const { return core::UnixSeconds(now()); }

// Zero and negative settings both mean "not configured" and give the default window length.
int64_t JoinSupport::windowCeiling() const {
  return s_.colonyJoinWindowSecondsSet_ > 0 ? s_.colonyJoinWindowSecondsSet_ : kDefaultJoinWindowSeconds;
}

// The second value is true only when a window was read and is live, so a caller that has checked
// it may use the window. A failed read looks the same as no window, which keeps joins closed when
// the state is unknown.
std::pair<std::optional<rep::ColonyJoinWindow>, bool> JoinSupport::liveColonyJoinWindow(const core::Context& ctx) {
  if (s_.raft_ == nullptr) return {std::nullopt, false};
  auto read = s_.raft_->GetColonyJoinWindowLocal(ctx);
  if (!read.ok() || !read->has_window()) return {std::nullopt, false};
  return {read->window(), read->live()};
}

// Only the hash of the token is handed to the raft client. The empty string covers a missing
// token, a failed lookup and an invalid key alike, so it means "no key established" and not "no
// key sent".
std::string JoinSupport::callerAPIKeyID(const managerrpc::CallContext& call) {
  std::optional<std::string> token = extractBearerToken(call);
  if (!token || s_.raft_ == nullptr) return "";
  auto answer = s_.raft_->ValidateAPIKeyHash(call.ctx, apikey::HashAPIKey(*token));
  if (!answer.ok() || !answer->valid()) return "";
  return answer->key_id();
}

ApplyResult<rep::ColonyJoinWindow> JoinSupport::applyColonyJoinWindowCommand(const core::Context& ctx,
                                                                             const rep::Command& command,
                                                                             uint32_t timeout_ms) {
  if (s_.raft_ == nullptr) return {std::nullopt, kNoRaftClient, ""};
  return ApplyAs<rep::ColonyJoinWindow>(s_.raft_, ctx, command, timeout_ms);
}

// Two conditions have to hold: a window is live now, and the request was made under that same
// window. An empty Error means both do.
core::Error JoinSupport::requireLiveColonyJoinWindow(const core::Context& ctx, const std::string& request_id) {
  auto [window, live] = liveColonyJoinWindow(ctx);
  // Passing this line also proves that s_.raft_ is not null and that window holds a value, because
  // liveColonyJoinWindow reports live in no other case. The code below uses both unchecked.
  if (!live) return core::Error::New(std::string(kClosedJoinWindowText));
  auto read = s_.raft_->GetPendingJoinRequestLocal(ctx, request_id);
  if (!read.ok()) {
    return core::WrapMessage("reading join request " + core::Quote(request_id) + ": " + read.error().message(),
                             read.error());
  }
  if (!read->error().empty()) return core::Error::New(read->error());
  const int64_t made_under = read->request().window_opened_at_unix();
  // The opening time identifies the window. A request made under the window opened at 1000 is
  // refused once a window opened at 1600 has replaced it, even though that one is live. A request
  // with 0 recorded no window and is refused as well.
  if (made_under != 0 && made_under == window->opened_at_unix()) return core::Error();
  return core::Error::New("refusing to approve: join request " + core::Quote(request_id) +
                          " was created under an earlier join window, and a reopen invalidates every request made "
                          "under the previous one; " +
                          std::string(kClosedJoinWindowText));
}

// An address passes if either the configured or the derived set contains it, compared as an exact
// string, so another spelling of the same host does not match. The shared lock covers both
// lookups, so they are judged together while a writer waits.
core::Error JoinSupport::checkTargetAddressAllowed(const std::string& address) const {
  std::shared_lock lock(s_.knownPeerAddressesMu_);
  const auto& known = s_.knownPeerAddresses_;
  const auto& derived = s_.derivedPeerAddresses_;
  if ((known && known->count(address) != 0) || (derived && derived->count(address) != 0)) return core::Error();
  // Separates a node with no addresses at all from one whose lists lack this address, since the
  // operator has to do something different in each case. Both are refusals.
  if ((!known || known->empty()) && (!derived || derived->empty())) {
    return core::Error::New(
        "target_address forwarding is disabled because known_peer_addresses is not configured; set it to the Colony "
        "member keeperd addresses or use varnelctl join-introduce to connect directly");
  }
  return core::Error::New("target_address " + core::Quote(address) +
                          " is not in this node's -known-peer-addresses allowlist");
}

std::string JoinSupport::localColonyID(const core::Context& ctx) {
  if (s_.raft_ == nullptr) return "";
  auto status = s_.raft_->Status(ctx);
  return status.ok() ? status->colony_id() : "";
}

// 0 stands for "unknown" and covers a missing client, a failed status call and a status that
// carries no epoch.
uint64_t JoinSupport::localColonyEpoch(const core::Context& ctx) {
  if (s_.raft_ == nullptr) return 0;
  auto status = s_.raft_->Status(ctx);
  return status.ok() ? status->colony_epoch() : 0;
}

// Accepts a peer only at exactly this node's epoch, and tells the two mismatches apart because a
// different machine has to be rebuilt in each. With a local epoch of 5, a stated 4 means the peer
// is stale, 6 means this node is, and 5 passes. A stated 0 means the peer named no epoch, and it
// is let through.
core::Error JoinSupport::checkPeerEpoch(const core::Context& ctx, uint64_t stated) {
  if (stated == 0) return core::Error();
  const uint64_t local = localColonyEpoch(ctx);
  const std::string head = "refusing this peer call: it states Colony epoch " + std::to_string(stated);
  // Has to come before the comparisons: against a local 0 any stated epoch would look ahead, and
  // this node would wrongly be called stale. A failed status call also ends here, so an unknown
  // epoch refuses.
  if (local == 0) {
    return core::Error::New(head +
                            " but this Colony has no epoch recorded yet, so there is nothing to compare it against. "
                            "This node has applied no SetColonyEpoch - it predates ADR-0156 Stage 2, or it was "
                            "restored from a snapshot that predates it");
  }
  if (stated < local) {
    return core::Error::New(head + " but this Colony is at epoch " + std::to_string(local) +
                            ". The peer is behind this Colony's generation and must be rebuilt from the Colony's "
                            "current state rather than act on it; a stale-epoch node is not a member and cannot be "
                            "made one by restarting it");
  }
  if (stated > local) {
    return core::Error::New(head + " but this Colony is at epoch " + std::to_string(local) +
                            ". The peer is AHEAD of this Colony's generation, which means THIS node is the stale one "
                            "- rebuild this node from the Colony's current state before it acts on peer traffic again");
  }
  return core::Error();
}

// Answers where to forward a call that needs the leader. It gives nothing when this node leads, so
// a call is not relayed back to itself, and nothing when the leader is unknown or has no address
// in the server list.
std::optional<std::string> JoinSupport::statusLeaderKeeperd(const core::Context& ctx) {
  if (s_.raft_ == nullptr) return std::nullopt;
  auto status = s_.raft_->Status(ctx);
  if (!status.ok() || status->is_leader() || status->leader_id().empty()) return std::nullopt;
  for (const auto& server : status->servers()) {
    if (server.id() == status->leader_id() && !server.address().empty()) {
      // The server list holds raft addresses, so the keeperd address is derived from the leader's
      // entry and the configured peer port.
      return peerKeeperdAddrOf(server.address(), s_.peerKeeperdPort_);
    }
  }
  return std::nullopt;
}

ApplyResult<rep::PendingJoinRequest> JoinSupport::applyJoinRequestCommand(const core::Context& ctx,
                                                                          const rep::Command& command,
                                                                          uint32_t timeout_ms) {
  if (s_.raft_ == nullptr) return {std::nullopt, kNoRaftClient, ""};
  return ApplyAs<rep::PendingJoinRequest>(s_.raft_, ctx, command, timeout_ms);
}

// Turns each way of not getting a record into an error: no client, a failed call, an error stated
// in the answer, and an answer without a request. An ok result therefore holds a record that was
// really present.
core::Result<rep::PendingJoinRequest> JoinSupport::loadJoinRequestForOperator(const core::Context& ctx,
                                                                              const std::string& request_id) {
  if (s_.raft_ == nullptr) return core::Error::New(kNoRaftClient);
  auto read = s_.raft_->GetPendingJoinRequestLocal(ctx, request_id);
  if (!read.ok()) return read.error();
  if (!read->error().empty()) return core::Error::New(read->error());
  if (!read->has_request()) return core::Error::New("request_id " + core::Quote(request_id) + " does not exist");
  return read->request();
}

// Serves as a gate before verification: what matters is whether it returns an error. On success
// the optional is empty, and callers must not take that for a failure.
core::Result<std::optional<rep::TrustedPeer>> JoinSupport::buildPinForRequest(const std::string& request_id) {
  // The caller's cancellation does not cut the read short: a verification either reads the
  // request whole or is refused for a reason of the replica's own.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  auto record = loadJoinRequestForOperator(ctx, request_id);
  if (!record.ok()) return record.error();
  if (record->advertised_fingerprints().empty()) {
    return core::Error::New("request_id " + core::Quote(request_id) +
                            " advertised no certificate fingerprints, so there is nothing to pin and nothing to "
                            "compare. A request with no fingerprints cannot be approved; have the joining Comb "
                            "re-request with `/usr/local/sbin/varnelctl join-introduce`");
  }
  // No pin rides along. The joiner's own certificate is not known here (only its fingerprints
  // are), and pinning this Comb's own certificate under the joiner's node id would trust the
  // wrong machine; the joiner is pinned later through the trust store, from its own certificate.
  return std::optional<rep::TrustedPeer>();
}

// The serving certificate comes first and is required; the raft certificate follows if tallyd's
// configuration names one. localAdvertisedFingerprints keeps this order.
core::Result<std::vector<advertisedCertificate>> JoinSupport::localAdvertisedCertificates() {
  if (s_.nodeConfig_ == nullptr) {
    return core::Error::New(
        "this node has no node-config file configured, so it holds no certificate to advertise; the joining Comb's "
        "keeperd needs its own node-config with a tls_cert (see `/usr/local/sbin/varnelctl install --apply`)");
  }
  auto cfg = s_.nodeConfig_->Load();
  if (!cfg.ok()) return core::Wrap("reading this node's own configuration", cfg.error());
  if (core::TrimSpace(cfg->TLSCert).empty()) {
    return core::Error::New(
        "this node's own configuration names no tls_cert, so it has no certificate fingerprint to advertise. A join "
        "request carrying no fingerprints cannot be approved - run `/usr/local/sbin/varnelctl install --apply` on "
        "the joining Comb first");
  }
  std::vector<advertisedCertificate> out;
  auto serving = readCertificateFile("tls_cert", cfg->TLSCert);
  if (!serving.ok()) return serving.error();
  out.push_back(std::move(*serving));
  if (s_.tallydConfig_) {
    auto tcfg = s_.tallydConfig_->Load();
    // A tallyd configuration that does not load just leaves the raft certificate out. Once it
    // names a raft_tls_cert, though, that file has to be readable, or the whole call fails instead
    // of advertising an incomplete list.
    if (tcfg.ok()) {
      const std::string raft_cert(core::TrimSpace(tcfg->RaftTLSCert));
      if (!raft_cert.empty()) {
        auto raft = readCertificateFile("raft_tls_cert", raft_cert);
        if (!raft.ok()) return raft.error();
        out.push_back(std::move(*raft));
      }
    }
  }
  return out;
}

core::Result<std::vector<std::string>> JoinSupport::localAdvertisedFingerprints() {
  auto certs = localAdvertisedCertificates();
  if (!certs.ok()) return certs.error();
  std::vector<std::string> out;
  for (const auto& c : *certs) out.push_back(c.fingerprint);
  return out;
}

// The node id in the configuration file wins, and it is loaded on each call, so an edit takes
// effect without a restart. The id held by the server is used when the file is missing, unreadable
// or names none.
std::string JoinSupport::localNodeID() {
  if (s_.nodeConfig_ != nullptr) {
    auto cfg = s_.nodeConfig_->Load();
    if (cfg.ok() && !cfg->NodeID.empty()) return cfg->NodeID;
  }
  return s_.nodeID_;
}

std::string JoinSupport::currentLeaderNodeID(const core::Context& ctx) {
  if (s_.raft_ == nullptr) return "";
  auto status = s_.raft_->Status(ctx);
  return status.ok() ? status->leader_id() : "";
}

std::string JoinSupport::joinAuthorizationsPath() const {
  return s_.joinAuthorizationsPath_.empty() ? kJoinAuthorizationsPath : s_.joinAuthorizationsPath_;
}

// The file is loaded on each call, so an entry the operator has just added is found. A load
// failure is tagged with AuthorizationLoadError while a refusal from Find is passed on untagged;
// authorizationRefusal depends on that tag to choose its text.
core::Result<joinauth::Entry> JoinSupport::authorizationEntry(const rep::PendingJoinRequest& record) {
  auto store = joinauth::Load(joinAuthorizationsPath());
  if (!store.ok()) return core::Error::WithRecord(store.error().message(), AuthorizationLoadError{}, store.error());
  return store->Find(record.node_id(), record.tls_cert_fingerprint(), now());
}

// Words the refusal so that the operator can act on it: which node needs the entry, in which file,
// and the command with this request's node id and fingerprint filled in. The original error stays
// wrapped inside for callers that inspect it.
core::Error JoinSupport::authorizationRefusal(const core::Context& ctx, const core::Error& err,
                                              const rep::PendingJoinRequest& record) {
  std::string leader = currentLeaderNodeID(ctx);
  // When no leader is known the local node is named in its place. Only if that id is empty too
  // does the text fall back to describing the leader without a name.
  if (leader.empty()) leader = localNodeID();
  const std::string where =
      leader.empty() ? "the Comb that is currently the Colony's leader (neither raft's own view nor this keeperd's "
                       "own configuration names one right now)"
                     : "the Colony's current leader (" + leader + ")";
  const std::string command = "/usr/local/sbin/varnelctl join-authorize --node-id " + core::Quote(record.node_id()) +
                              " --fingerprint " + core::Quote(record.tls_cert_fingerprint());
  const std::string head = "refusing to approve " + core::Quote(record.request_id()) + ": ";
  const std::string path = joinAuthorizationsPath();
  if (core::As<AuthorizationLoadError>(err) != nullptr) {
    return core::WrapMessage(
        head + "the operator authorization store could not be read: " + err.message() +
            ". Until it can be, no join can be approved on this Comb - which is the intended direction of failure. "
            "`/usr/local/sbin/varnelctl install` creates the file empty on every Comb; run it there, and create the "
            "entry itself on " +
            where + ", in " + path + ", as root: " + command,
        err);
  }
  return core::WrapMessage(head + err.message() + ". An entry authorizing this join has to exist on " + where +
                               ", in " + path +
                               ", because only the leader reads that file - an entry created on any other Comb is an "
                               "entry nobody reads. To create it, on that Comb, as root: " +
                               command,
                           err);
}

// Records which key was presented to which node, and when. The record that comes back is the one
// to judge, because it also shows an approval made earlier on another node.
ApplyResult<rep::PendingJoinRequest> JoinSupport::recordJoinApproval(const core::Context& ctx,
                                                                     const std::string& request_id,
                                                                     const std::string& key_id,
                                                                     const std::string& node_id, uint32_t timeout_ms) {
  rep::Command command;
  auto* rec = command.mutable_record_join_approval();
  rec->set_request_id(request_id);
  rec->set_key_id(key_id);
  rec->set_node_id(node_id);
  rec->set_at_unix(nowUnix());
  return applyJoinRequestCommand(ctx, command, timeout_ms);
}

// Ends in one of three ways: an error, a result with awaitingSecond set after the first approval,
// or a result with the entry's id and the time of use once two distinct approvals exist. Callers
// have to check awaitingSecond before they admit the node. The entry is not marked as used here.
core::Result<joinAuthorization> JoinSupport::authorizePendingJoin(const managerrpc::CallContext& call,
                                                                  const rep::PendingJoinRequest& record,
                                                                  const api::ApproveJoinRequestRequest& request) {
  const std::string head = "refusing to approve " + core::Quote(record.request_id()) + ": ";
  // The entry is checked before anything is recorded, so a request without the operator's
  // authorization cannot collect approvals.
  auto entry = authorizationEntry(record);
  if (!entry.ok()) return authorizationRefusal(call.ctx, entry.error(), record);

  auto use = s_.raft_ == nullptr ? core::Result<AuthorizationUse>(core::Error::New(kNoRaftClient))
                                 : s_.raft_->GetAuthorizationUse(call.ctx, entry->ID);
  // A failed lookup refuses. Going on would risk admitting a second node with an entry that was
  // already spent.
  if (!use.ok()) {
    return core::Error::New(head + "checking whether authorization entry " + core::Quote(entry->ID) +
                            " was already used: " + use.error().message() +
                            " - an approval cannot proceed on an unanswered question about whether this entry is "
                            "still available");
  }
  if (use->found) {
    return core::Error::New(head + "authorization entry " + core::Quote(entry->ID) +
                            " was already used to admit join request " + core::Quote(use->request_id) + " at " +
                            core::FormatRFC3339Unix(use->consumed_at_unix, true) +
                            ". Entries are single-use, and the record of that use is replicated, so it does not "
                            "matter that this Comb's copy of " +
                            joinAuthorizationsPath() + " may still list the entry as available");
  }
  // Both halves of the approval, key and node, have to be known before it is recorded. Two
  // approvals with an empty field could not be told apart by the comparison at the end.
  const std::string key_id = CallerAPIKeyID(call);
  if (key_id.empty()) {
    return core::Error::New(head +
                            "this call carried no API key, so there is no first authorization to record. ADR-0147 "
                            "Part 3 requires two distinct API keys presented to two distinct Combs, and a keeperd with "
                            "no API keys at all (where authentication is a no-op) can supply neither");
  }
  if (request.approving_node_id().empty()) {
    return core::Error::New(head +
                            "this keeperd could not read its own node_id, so it cannot state which Comb this "
                            "authorization was presented to. Without that the two-person rule cannot be counted, and "
                            "a rule that cannot be counted is not one");
  }
  auto recorded =
      recordJoinApproval(call.ctx, record.request_id(), key_id, request.approving_node_id(), request.timeout_ms());
  if (!recorded.record) return core::Error::New(head + recorded.error);

  joinAuthorization out;
  out.record = std::move(*recorded.record);
  // Judged by the returned record and not by a local count, so it works although the two calls
  // arrive at different nodes.
  if (!out.record.has_approval_2()) {
    out.awaitingSecond = true;
    out.awaitingMessage = secondAuthorizationMessage(out.record);
    return out;
  }
  const auto& a = out.record.approval_1();
  const auto& b = out.record.approval_2();
  // Both key and node have to differ. K1 on node A with K2 on node B passes; K1 on A and B fails,
  // and so do K1 and K2 both on A.
  if (a.key_id() != b.key_id() && a.node_id() != b.node_id()) {
    out.id = entry->ID;
    out.consumedAt = nowUnix();
    return out;
  }
  return core::Error::New(distinctAuthorizationRefusal(out.record));
}

// Pruning is housekeeping after an approval that already stands, so a failure is logged and not
// returned.
void JoinSupport::pruneSpentJoinAuthorizationsAfterApproval(const core::Context& ctx) {
  auto removed = s_.PruneSpentJoinAuthorizations(ctx);
  if (!removed.ok()) {
    core::Log("keeperd: pruning spent join authorizations after an approval: " + removed.error().message());
    return;
  }
  if (removed->empty()) return;
  core::Log("keeperd: removed " + std::to_string(removed->size()) + " spent join authorization entries from " +
            joinAuthorizationsPath() + ": " + core::FormatList(*removed));
}

// Removes entries whose use is on record from this node's file and returns their ids. No raft
// client or no file means there is nothing to do, which is an empty list and not an error.
core::Result<std::vector<std::string>> Server::PruneSpentJoinAuthorizations(const core::Context& ctx) {
  JoinSupport join(*this);
  const std::string path = join.joinAuthorizationsPath();
  if (raft_ == nullptr) return std::vector<std::string>();
  struct stat st{};
  // Only a missing file ends the call here. Any other stat failure goes on to Load, so that it is
  // not mistaken for an empty store.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::vector<std::string>();
  // Keeps two prunes in this process from overlapping. It is held until the return, so it covers
  // the reading, the lookups and the removal.
  std::lock_guard lock(joinAuthorizationsPruneMu_);
  auto store = joinauth::Load(path);
  if (!store.ok()) return store.error();
  std::set<std::string> spent;
  const int64_t now = join.nowUnix();
  for (const auto& e : store->Authorizations) {
    // An entry that pins a Colony CA is read again after its approval: the credentials sealed at
    // the joiner's polls carry the CA and its leaf only while the entry can be found. It stays
    // until it expires; tallyd's record of its use keeps it from admitting a second join.
    if (!core::TrimSpace(e.ColonyCAFingerprint).empty() && e.ExpiresAtUnix > now) continue;
    auto use = raft_->GetAuthorizationUse(ctx, e.ID);
    // One failed lookup ends the whole prune before anything is removed, including entries already
    // found spent; a later run starts afresh.
    if (!use.ok()) {
      return core::WrapMessage(
          "checking whether authorization entry " + core::Quote(e.ID) + " was spent: " + use.error().message(),
          use.error());
    }
    if (use->found) spent.insert(e.ID);
  }
  // With nothing spent, the file is left alone and not rewritten.
  if (spent.empty()) return std::vector<std::string>();
  // Removed under the store's writers' lock from the store as it is then, so an entry that
  // join-authorize added since the read above stays.
  return joinauth::Remove(path, spent);
}

}  // namespace varnel::manager
