// Test support for the join-request tests: the request keeperd records and the commands of its
// life cycle.
#pragma once

#include <string>
#include <vector>

#include "internal/raft/fsm_cert_test_support.h"
#include "internal/raft/fsm_test_support.h"

namespace varnel::raft::testing {

// Kept as text, so the leading zero is part of the code.
inline constexpr char kFirstCode[] = "042917";
// Differs from the first code, so a search of encoded state for one cannot be satisfied by the
// other.
inline constexpr char kSecondPin[] = "73010455";

// A request as keeperd records it at kT0: pending, introduced, expiring 900 s later, advertising
// one fingerprint.
inline v1::PendingJoinRequest Request(const std::string& id, const std::string& node = "comb-2") {
  // colony_epoch is left unset, which makes the request one without an epoch claim.
  v1::PendingJoinRequest r;
  r.set_request_id(id);
  r.set_node_id(node);
  r.set_raft_bind_address("10.0.0.2:17600");
  // The plain code goes in; the state keeps its hash, and Verify presents the plain code again.
  r.set_code(kFirstCode);
  r.set_requested_at_unix(kT0);
  r.set_expires_at_unix(kT0 + 900);
  r.set_status(v1::JOIN_REQUEST_STATUS_PENDING);
  r.set_stage(v1::JOIN_REQUEST_STAGE_INTRODUCED);
  r.add_advertised_fingerprints("SHA256:AA");
  return r;
}

// The command gets its own copy of the request, so a test may go on changing r and send it again.
inline v1::Command Create(const v1::PendingJoinRequest& r) {
  return Cmd(
      [&](v1::Command* c) { *c->mutable_create_pending_join_request()->mutable_request() = r; });
}

inline v1::Command Authorize(const std::string& id, const std::string& key, const std::string& node,
                             int64_t at = kT0 + 60) {
  return Cmd([&](v1::Command* c) {
    v1::RecordJoinApproval* a = c->mutable_record_join_approval();
    a->set_request_id(id);
    a->set_key_id(key);
    a->set_node_id(node);
    a->set_at_unix(at);
  });
}

// The authorization id is derived from the request id: \"req-1\" is approved under \"auth-req-1\".
// Without a reservation argument the approval binds no certificate.
inline v1::Command Approve(const std::string& id, const std::string& reservation = "") {
  return Cmd([&](v1::Command* c) {
    v1::ApprovePendingJoinRequest* a = c->mutable_approve_pending_join_request();
    a->set_request_id(id);
    a->set_authorization_id("auth-" + id);
    a->set_consumed_at_unix(kT0 + 120);
    a->set_prepared_certificate_reservation_id(reservation);
    a->set_prepared_certificate_bound_at_unix(kT0 + 120);
  });
}

inline v1::Command Reject(const std::string& id) {
  return Cmd([&](v1::Command* c) { c->mutable_reject_pending_join_request()->set_request_id(id); });
}
inline v1::Command Cancel(const std::string& id) {
  return Cmd([&](v1::Command* c) { c->mutable_cancel_pending_join_request()->set_request_id(id); });
}
inline v1::Command Purge(const std::string& id) {
  return Cmd([&](v1::Command* c) { c->mutable_purge_join_request()->set_request_id(id); });
}

// The PIN expires at kT0 + 300, which leaves room for Consume at kT0 + 100. The optional peer is
// not set here; a test that wants a pin adds it to the returned command.
inline v1::Command Verify(const std::string& id, const std::string& code,
                          const std::vector<std::string>& fingerprints,
                          const std::string& pin = kSecondPin) {
  return Cmd([&](v1::Command* c) {
    v1::VerifyJoinIntroduction* v = c->mutable_verify_join_introduction();
    v->set_request_id(id);
    v->set_introduction_code(code);
    for (const std::string& f : fingerprints) v->add_fingerprints(f);
    v->set_second_pin(pin);
    v->set_second_pin_expires_at_unix(kT0 + 300);
    v->set_at_unix(kT0);
  });
}
// Matches the code and the one fingerprint that Request fills in. A request advertising other
// fingerprints needs the longer form.
inline v1::Command Verify(const std::string& id) { return Verify(id, kFirstCode, {"SHA256:AA"}); }

// Stamped kT0 + 600, after the first PIN's expiry at kT0 + 300. The new PIN runs until kT0 + 900,
// when a default request expires too.
inline v1::Command Reissue(const std::string& id, const std::string& pin) {
  return Cmd([&](v1::Command* c) {
    v1::ReissueJoinSecondPin* r = c->mutable_reissue_join_second_pin();
    r->set_request_id(id);
    r->set_second_pin(pin);
    r->set_second_pin_expires_at_unix(kT0 + 900);
    r->set_at_unix(kT0 + 600);
  });
}

// The time is fixed at kT0 + 100, inside the lifetime of a PIN set by Verify.
inline v1::Command Consume(const std::string& id, const std::string& pin) {
  return Cmd([&](v1::Command* c) {
    c->mutable_consume_join_second_pin()->set_request_id(id);
    c->mutable_consume_join_second_pin()->set_second_pin(pin);
    c->mutable_consume_join_second_pin()->set_at_unix(kT0 + 100);
  });
}

// The node and request ids stay unset because a reservation is made before it belongs to a join;
// approval fills them in. It lasts until kT0 + 3600, well past the approval time of kT0 + 120.
inline v1::Command Reserve(const std::string& id) {
  return Cmd([&](v1::Command* c) {
    v1::CertificateReservation* r =
        c->mutable_create_certificate_reservation()->mutable_reservation();
    r->set_reservation_id(id);
    r->set_fqdn("comb-2.example.org");
    r->set_fingerprint("SHA256:BB");
    r->set_created_at_unix(kT0);
    r->set_expires_at_unix(kT0 + 3600);
    r->set_prepared_by("comb-1");
  });
}

}  // namespace varnel::raft::testing
