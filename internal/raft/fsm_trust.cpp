// The trust store: the pinned certificate of each Comb, its voter flag and a staged successor.
//
// keeperd renders every entry into the peer CA file that all Combs trust, so every certificate and
// CA that enters here is a trust anchor. Each one passes the certificate gate at a time the command
// carries (never this host's clock), and what the store records about it (fingerprint, end of
// validity, CA) is what the gate found, not what the command claims.

#include "internal/hostcert/evaluate.h"
#include "internal/raft/fsm_handlers.h"

namespace varnel::raft {
namespace {

FSMApplyResult WithPeer(uint64_t index, Record<v1::TrustedPeer> peer) {
  return Answer(index, &FSMApplyResult::TrustedPeer, std::move(peer));
}

int64_t UnixSeconds(std::chrono::sys_seconds t) { return t.time_since_epoch().count(); }

// The gate as the trust store asks it: no key to match, a loopback IP name on a self-signed
// certificate, a DNS name on every certificate. Only a pin may be CA-issued; a successor is
// always the Comb's own self-signed certificate.
core::Result<hostcert::Info> Gate(const std::string& cert_pem, int64_t at_unix,
                                  const std::string* issuing_ca_pem) {
  hostcert::EvaluateOptions options;
  options.Now = hostcert::TimeFromUnix(at_unix);
  options.RequireLoopbackSAN = true;
  options.RequireDNSSAN = true;
  options.AllowCAIssued = issuing_ca_pem != nullptr;
  if (issuing_ca_pem != nullptr) options.IssuingCAPEM = *issuing_ca_pem;
  return hostcert::Evaluate(cert_pem, options);
}

// What a record says about its CA is replaced by what the gate found: the CA it verified the
// certificate against, re-encoded, or nothing for a self-signed certificate. So no CA that the
// gate did not check ever becomes an anchor through this record.
void RecordGateCA(v1::TrustedPeer& peer, const hostcert::Info& info) {
  peer.set_ca_pem(info.CAAnchor);
  peer.set_ca_fingerprint(info.CAFingerprint);
}

}  // namespace

// Replacing a pinned certificate takes an unpin and a pin, two visible entries in the log; the
// voter flag is only ever set by SetTrustedPeerVoter, after the Comb really became a voter.
FSMApplyResult applyPinTrustedPeer(FSMStore& s, uint64_t index, v1::TrustedPeer& peer) {
  const std::string& node = peer.node_id();
  if (node.empty()) return Refuse(index, "PinTrustedPeer: node_id must be set");
  if (peer.comb_name().empty()) return Refuse(index, "PinTrustedPeer: comb_name must be set");
  if (peer.pinned_by().empty()) return Refuse(index, "PinTrustedPeer: pinned_by must be set");
  if (peer.pinned_at_unix() < 1) return Refuse(index, "PinTrustedPeer: pinned_at_unix must be set");
  if (peer.fingerprint().empty()) return Refuse(index, "PinTrustedPeer: fingerprint must be set");
  if (peer.is_voter()) {
    return Refuse(index,
                  "PinTrustedPeer: is_voter must be false - membership is recorded by "
                  "SetTrustedPeerVoter after AddVoter, never by the act of pinning a certificate");
  }
  if (s.trusted_peers().Get(node)) {
    return Refusef(
        index,
        "PinTrustedPeer: node_id {} is already pinned; unpin it first, so replacing a "
        "pinned certificate is two visible acts in the log rather than one invisible one",
        Q(node));
  }
  core::Result<hostcert::Info> info = Gate(peer.cert_pem(), peer.pinned_at_unix(), &peer.ca_pem());
  if (!info.ok()) return Refuse(index, "PinTrustedPeer: " + info.error().message());
  if (!peer.ca_pem().empty() && peer.ca_fingerprint() != info->CAFingerprint) {
    return Refusef(index,
                   "PinTrustedPeer: ca_fingerprint {} does not match the digest of the CA "
                   "certificate supplied ({}); a pin must record what it actually pins",
                   Q(peer.ca_fingerprint()), info->CAFingerprint);
  }
  if (peer.fingerprint() != info->Fingerprint) {
    return Refusef(index,
                   "PinTrustedPeer: fingerprint {} does not match the digest of the certificate "
                   "supplied ({}); a pin must record what it actually pins",
                   Q(peer.fingerprint()), info->Fingerprint);
  }
  if (peer.not_after_unix() != UnixSeconds(info->NotAfter)) {
    return Refusef(index,
                   "PinTrustedPeer: not_after_unix {} does not match the certificate's own "
                   "NotAfter {}",
                   peer.not_after_unix(), UnixSeconds(info->NotAfter));
  }
  std::shared_ptr<v1::TrustedPeer> next = Take(peer);
  RecordGateCA(*next, *info);
  // A successor enters only through TransitionTrustedPeer, which gates it.
  next->clear_next();
  s.trusted_peers().Put(next->node_id(), next);
  return WithPeer(index, std::move(next));
}

FSMApplyResult applySetTrustedPeerVoter(FSMStore& s, uint64_t index, v1::SetTrustedPeerVoter& op) {
  if (op.node_id().empty()) return Refuse(index, "SetTrustedPeerVoter: node_id must be set");
  Record<v1::TrustedPeer> pin = s.trusted_peers().Get(op.node_id());
  if (!pin) {
    return Refusef(index,
                   "SetTrustedPeerVoter: node_id {} is not pinned; a Comb is made a member before "
                   "its certificate is ever evaluated, and recording that here would mean trusting "
                   "a certificate nobody compared",
                   Q(op.node_id()));
  }
  std::shared_ptr<v1::TrustedPeer> next = Copy(*pin);
  next->set_is_voter(op.is_voter());
  s.trusted_peers().Put(op.node_id(), next);
  return WithPeer(index, std::move(next));
}

FSMApplyResult applyUnpinTrustedPeer(FSMStore& s, uint64_t index, v1::UnpinTrustedPeer& op) {
  if (op.node_id().empty()) return Refuse(index, "UnpinTrustedPeer: node_id must be set");
  Record<v1::TrustedPeer> removed = s.trusted_peers().Erase(op.node_id());
  if (!removed)
    return Refusef(index, "UnpinTrustedPeer: node_id {} is not pinned", Q(op.node_id()));
  return WithPeer(index, std::move(removed));
}

// The successor must still be valid when the overlap ends, so that the Comb can switch to it at
// any moment of the overlap.
FSMApplyResult applyTransitionTrustedPeer(FSMStore& s, uint64_t index,
                                          v1::TransitionTrustedPeer& op) {
  const std::string& node = op.node_id();
  if (node.empty()) return Refuse(index, "TransitionTrustedPeer: node_id must be set");
  if (!op.has_next())
    return Refuse(index, "TransitionTrustedPeer: the incoming certificate must be set");
  if (op.overlap_expires_at_unix() < 1) {
    return Refuse(index,
                  "TransitionTrustedPeer: overlap_expires_at_unix must be set; an unbounded "
                  "staged certificate is a permanent second trust anchor");
  }
  Record<v1::TrustedPeer> pin = s.trusted_peers().Get(node);
  if (!pin) {
    return Refusef(index,
                   "TransitionTrustedPeer: node_id {} is not pinned; a transition replaces a "
                   "certificate somebody compared, and creating one here would trust a "
                   "certificate nobody compared",
                   Q(node));
  }
  if (pin->has_next()) {
    return Refusef(index,
                   "TransitionTrustedPeer: node_id {} already has a staged certificate; activate "
                   "or abandon it before staging another, so the store's state for this node is "
                   "never ambiguous",
                   Q(node));
  }
  v1::TrustedPeer& incoming = *op.mutable_next();
  core::Result<hostcert::Info> info =
      Gate(incoming.cert_pem(), op.overlap_expires_at_unix(), nullptr);
  if (!info.ok()) return Refuse(index, "TransitionTrustedPeer: " + info.error().message());
  if (incoming.fingerprint() != info->Fingerprint) {
    return Refusef(index,
                   "TransitionTrustedPeer: fingerprint {} does not match the digest of the "
                   "certificate supplied ({}); a staged certificate must record what it actually "
                   "stages",
                   Q(incoming.fingerprint()), info->Fingerprint);
  }
  if (incoming.not_after_unix() != UnixSeconds(info->NotAfter)) {
    return Refusef(index,
                   "TransitionTrustedPeer: not_after_unix {} does not match the certificate's own "
                   "NotAfter {}",
                   incoming.not_after_unix(), UnixSeconds(info->NotAfter));
  }
  if (!incoming.node_id().empty() && incoming.node_id() != node) {
    return Refusef(index,
                   "TransitionTrustedPeer: the staged certificate names node_id {} but is being "
                   "staged for {}",
                   Q(incoming.node_id()), Q(node));
  }
  v1::TrustedPeer successor = std::move(incoming);
  successor.set_node_id(node);
  successor.set_is_voter(false);
  if (successor.pinned_by().empty()) successor.set_pinned_by(pin->pinned_by());
  if (successor.pinned_at_unix() == 0) successor.set_pinned_at_unix(pin->pinned_at_unix());
  // The gate accepted the successor as self-signed only, so a CA the command names beside it was
  // never checked; recording it would make it an anchor on activation.
  RecordGateCA(successor, *info);
  successor.clear_next();
  std::shared_ptr<v1::TrustedPeer> next = Copy(*pin);
  *next->mutable_next() = std::move(successor);
  s.trusted_peers().Put(node, next);
  return WithPeer(index, std::move(next));
}

FSMApplyResult applyActivateTrustedPeerTransition(FSMStore& s, uint64_t index,
                                                  v1::ActivateTrustedPeerTransition& op) {
  const std::string& node = op.node_id();
  if (node.empty()) return Refuse(index, "ActivateTrustedPeerTransition: node_id must be set");
  Record<v1::TrustedPeer> pin = s.trusted_peers().Get(node);
  if (!pin)
    return Refusef(index, "ActivateTrustedPeerTransition: node_id {} is not pinned", Q(node));
  if (!pin->has_next()) {
    return Refusef(
        index, "ActivateTrustedPeerTransition: node_id {} has no staged certificate to activate",
        Q(node));
  }
  const v1::TrustedPeer& staged = pin->next();
  core::Result<hostcert::Info> info = Gate(staged.cert_pem(), staged.not_after_unix(), nullptr);
  if (!info.ok()) return Refuse(index, "ActivateTrustedPeerTransition: " + info.error().message());
  if (staged.fingerprint() != info->Fingerprint) {
    return Refusef(index,
                   "ActivateTrustedPeerTransition: the staged certificate's fingerprint ({}) does "
                   "not match its own digest ({})",
                   staged.fingerprint(), info->Fingerprint);
  }
  std::shared_ptr<v1::TrustedPeer> next = Copy(staged);
  next->set_node_id(node);
  next->set_is_voter(pin->is_voter());
  // Whatever CA the staged record names (a state restored from elsewhere may carry one), the new
  // pin records only what the gate found.
  RecordGateCA(*next, *info);
  next->clear_next();
  s.trusted_peers().Put(node, next);
  return WithPeer(index, std::move(next));
}

FSMApplyResult applyAbandonTrustedPeerTransition(FSMStore& s, uint64_t index,
                                                 v1::AbandonTrustedPeerTransition& op) {
  const std::string& node = op.node_id();
  if (node.empty()) return Refuse(index, "AbandonTrustedPeerTransition: node_id must be set");
  Record<v1::TrustedPeer> pin = s.trusted_peers().Get(node);
  if (!pin)
    return Refusef(index, "AbandonTrustedPeerTransition: node_id {} is not pinned", Q(node));
  if (!pin->has_next()) {
    return Refusef(index,
                   "AbandonTrustedPeerTransition: node_id {} has no staged certificate to abandon",
                   Q(node));
  }
  std::shared_ptr<v1::TrustedPeer> next = Copy(*pin);
  next->clear_next();
  s.trusted_peers().Put(node, next);
  return WithPeer(index, std::move(next));
}

void promotePin(FSMStore& s, const std::string& node_id) {
  Record<v1::TrustedPeer> pin = s.trusted_peers().Get(node_id);
  if (!pin) return;
  std::shared_ptr<v1::TrustedPeer> next = Copy(*pin);
  next->set_is_voter(true);
  s.trusted_peers().Put(node_id, next);
}

void dropUnpromotedPin(FSMStore& s, const std::string& node_id) {
  Record<v1::TrustedPeer> pin = s.trusted_peers().Get(node_id);
  if (pin && !pin->is_voter()) s.trusted_peers().Erase(node_id);
}

std::vector<v1::TrustedPeer> FSM::ListTrustedPeers() const {
  std::lock_guard lock(mu_);
  return listTrustedPeersLocked(*store_);
}

std::vector<v1::TrustedPeer> listTrustedPeersLocked(const FSMStore& s) {
  std::vector<v1::TrustedPeer> out;
  out.reserve(s.trusted_peers().size());
  for (const auto& [node, pin] : s.trusted_peers().all()) out.push_back(*pin);
  return out;
}

}  // namespace varnel::raft
