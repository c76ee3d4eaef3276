// Certificate reservations: the replicated half of a certificate and key prepared for a Comb that
// has not joined yet. The key stays with the preparing keeperd; the reservation makes the
// preparation single-use across the Colony: made once, bound to one joining Comb once, delivered
// once.

#include "internal/raft/fsm_handlers.h"

namespace varnel::raft {
namespace {

FSMApplyResult WithReservation(uint64_t index, Record<v1::CertificateReservation> r) {
  return Answer(index, &FSMApplyResult::CertificateReservation, std::move(r));
}

// Starts in lower case because both callers put their own words in front: the bind command its
// name and a colon, the approval path "prepared certificate ".
std::string AlreadyBound(const std::string& id, const v1::CertificateReservation& r) {
  return fmt::format(
      "reservation {} is already bound to node {} for request {}; a prepared private key is made "
      "for one joining Comb",
      Q(id), Q(r.node_id()), Q(r.request_id()));
}

// Builds the bound record on a copy and stores nothing; the binding takes effect only when the
// caller puts the result. Fields other than the three set here, delivered_at_unix among them,
// carry over from the stored record.
std::shared_ptr<v1::CertificateReservation> Bound(const v1::CertificateReservation& stored,
                                                  const std::string& node_id,
                                                  const std::string& request_id,
                                                  int64_t bound_at_unix) {
  std::shared_ptr<v1::CertificateReservation> next = Copy(stored);
  next->set_node_id(node_id);
  next->set_request_id(request_id);
  next->set_bound_at_unix(bound_at_unix);
  return next;
}

}  // namespace

// Stored exactly as prepared, binding and delivery fields included; the expiry is the preparing
// side's to judge.
FSMApplyResult applyCreateCertificateReservation(FSMStore& s, uint64_t index,
                                                 v1::CreateCertificateReservation& op) {
  // Tested before mutable_reservation, which would create an empty message and make a missing
  // reservation look like one without an id.
  if (!op.has_reservation()) {
    return Refuse(index, "CreateCertificateReservation: the reservation must be set");
  }
  v1::CertificateReservation& reservation = *op.mutable_reservation();
  const std::string& id = reservation.reservation_id();
  if (id.empty()) return Refuse(index, "CreateCertificateReservation: reservation_id must be set");
  if (reservation.fqdn().empty()) {
    return Refuse(index, "CreateCertificateReservation: fqdn must be set");
  }
  if (reservation.fingerprint().empty()) {
    return Refuse(index, "CreateCertificateReservation: fingerprint must be set");
  }
  // Zero is the unset value, and negative times are refused with the same text.
  if (reservation.created_at_unix() <= 0) {
    return Refuse(index, "CreateCertificateReservation: created_at_unix must be set");
  }
  // Only the sign is checked. The expiry is compared neither with created_at_unix nor with a
  // clock, so 1 is accepted.
  if (reservation.expires_at_unix() <= 0) {
    return Refuse(index,
                  "CreateCertificateReservation: expires_at_unix must be set; an unbounded "
                  "reservation holds a prepared key indefinitely");
  }
  // The state of the existing record does not matter: bound or delivered, it keeps its id taken
  // until it is dropped.
  if (s.certificate_reservations().Get(id)) {
    return Refusef(index,
                   "CreateCertificateReservation: reservation {} already exists; a preparation is "
                   "made once and bound once",
                   Q(id));
  }
  std::shared_ptr<v1::CertificateReservation> next = Take(reservation);
  // id refers into reservation, which Take has already been given, so the key comes from next.
  s.certificate_reservations().Put(next->reservation_id(), next);
  return WithReservation(index, std::move(next));
}

// Neither delivery nor expiry is looked at here; the approval's own binding refuses a delivered
// reservation.
FSMApplyResult applyBindCertificateReservation(FSMStore& s, uint64_t index,
                                               v1::BindCertificateReservation& op) {
  const std::string& id = op.reservation_id();
  if (id.empty()) return Refuse(index, "BindCertificateReservation: reservation_id must be set");
  // A non-empty node_id is what marks a reservation as bound. Storing an empty one would leave the
  // record looking unbound and open to a second binding.
  if (op.node_id().empty()) return Refuse(index, "BindCertificateReservation: node_id must be set");
  if (op.request_id().empty()) {
    return Refuse(index, "BindCertificateReservation: request_id must be set");
  }
  if (op.bound_at_unix() <= 0) {
    return Refuse(index, "BindCertificateReservation: bound_at_unix must be set");
  }
  Record<v1::CertificateReservation> stored = s.certificate_reservations().Get(id);
  if (!stored)
    return Refusef(index, "BindCertificateReservation: reservation {} does not exist", Q(id));
  // Repeating a binding is refused too, even with the same node and request, so a retried command
  // does not get a success answer. A record created with node_id already set counts as bound.
  if (!stored->node_id().empty()) {
    return Refuse(index, "BindCertificateReservation: " + AlreadyBound(id, *stored));
  }
  std::shared_ptr<v1::CertificateReservation> next =
      Bound(*stored, op.node_id(), op.request_id(), op.bound_at_unix());
  s.certificate_reservations().Put(id, next);
  return WithReservation(index, std::move(next));
}

// Makes the same binding as the command, but answers with text: empty when the binding was stored,
// otherwise the reason, with the store untouched. The text carries no command name, so the caller
// adds its own. When it returns empty the new record is already in the store, so a caller that
// refuses afterwards would have to deal with a reservation that stays bound.
std::string bindCertificateReservationForApproval(FSMStore& s, const std::string& reservation_id,
                                                  const std::string& node_id,
                                                  const std::string& request_id,
                                                  int64_t bound_at_unix) {
  if (reservation_id.empty()) return "the prepared certificate reservation ID must be set";
  if (node_id.empty()) return "the joining node's ID must be set";
  if (request_id.empty()) return "the join request ID must be set";
  if (bound_at_unix <= 0) return "the binding timestamp must be set";
  Record<v1::CertificateReservation> stored = s.certificate_reservations().Get(reservation_id);
  if (!stored) {
    return fmt::format("prepared certificate reservation {} does not exist", Q(reservation_id));
  }
  if (!stored->node_id().empty())
    return "prepared certificate " + AlreadyBound(reservation_id, *stored);
  // Delivery by command needs a binding, so a record that gets this far with a delivery time was
  // created with one. A record both bound and delivered is reported as bound by the check above.
  if (stored->delivered_at_unix() != 0) {
    return fmt::format("prepared certificate reservation {} has already been delivered",
                       Q(reservation_id));
  }
  s.certificate_reservations().Put(reservation_id,
                                   Bound(*stored, node_id, request_id, bound_at_unix));
  return "";
}

FSMApplyResult applyDeliverCertificateReservation(FSMStore& s, uint64_t index,
                                                  v1::DeliverCertificateReservation& op) {
  const std::string& id = op.reservation_id();
  if (id.empty()) return Refuse(index, "DeliverCertificateReservation: reservation_id must be set");
  // Zero in the stored record means not delivered. Accepting it here would report a delivery and
  // still leave the reservation deliverable.
  if (op.delivered_at_unix() <= 0) {
    return Refuse(index, "DeliverCertificateReservation: delivered_at_unix must be set");
  }
  Record<v1::CertificateReservation> stored = s.certificate_reservations().Get(id);
  if (!stored) {
    return Refusef(index, "DeliverCertificateReservation: reservation {} does not exist", Q(id));
  }
  // Comes before the delivered check, so a record created with a delivery time but no node is
  // reported as unbound.
  if (stored->node_id().empty()) {
    return Refusef(index,
                   "DeliverCertificateReservation: reservation {} is not bound to a joining Comb; "
                   "an unbound reservation is deliverable to nobody",
                   Q(id));
  }
  // Any value other than zero counts as delivered, a negative one from creation included. The time
  // in the new request plays no part.
  if (stored->delivered_at_unix() != 0) {
    return Refusef(index,
                   "DeliverCertificateReservation: reservation {} has already been delivered; the "
                   "prepared pair is single-use",
                   Q(id));
  }
  // The change is made on a copy and then put under the same id, so the stored record is replaced,
  // not edited.
  std::shared_ptr<v1::CertificateReservation> next = Copy(*stored);
  next->set_delivered_at_unix(op.delivered_at_unix());
  s.certificate_reservations().Put(id, next);
  return WithReservation(index, std::move(next));
}

FSMApplyResult applyDropCertificateReservation(FSMStore& s, uint64_t index,
                                               v1::DropCertificateReservation& op) {
  const std::string& id = op.reservation_id();
  if (id.empty()) return Refuse(index, "DropCertificateReservation: reservation_id must be set");
  // Erase serves as lookup and removal in one, and a null result means there was nothing under the
  // id. Unbound, bound and delivered reservations are all removed alike, after which the id can be
  // reserved again.
  Record<v1::CertificateReservation> removed = s.certificate_reservations().Erase(id);
  if (!removed) {
    return Refusef(index, "DropCertificateReservation: reservation {} does not exist", Q(id));
  }
  return WithReservation(index, std::move(removed));
}

// Returns full copies made under the lock, so the caller can read or change them afterwards
// without touching the store. The order is that of the store's own iteration.
std::vector<v1::CertificateReservation> FSM::ListCertificateReservations() const {
  std::lock_guard lock(mu_);
  std::vector<v1::CertificateReservation> out;
  out.reserve(store_->certificate_reservations().size());
  for (const auto& [id, r] : store_->certificate_reservations().all()) out.push_back(*r);
  return out;
}

}  // namespace varnel::raft
