/*
 * Takes certificate reservations through creation, binding, delivery and dropping, and checks the
 * exact text of most refusals. One test follows a single reservation through its whole life, one
 * sends malformed or misdirected commands and compares state digests, and one creates records with
 * binding or delivery fields already filled in. The last also goes through the approval of a join
 * request, which binds under stricter rules than the bind command. The small builders supply valid
 * defaults, so a test spells out only what it varies.
 */
#include <gtest/gtest.h>

#include "internal/raft/fsm_join_test_support.h"

namespace varnel::raft {
namespace {

using namespace testing;  // NOLINT

// Starts from the valid reservation "res-1" and lets the callback alter it, so a refusal can be
// traced to the altered field.
v1::Command CreateReservation(const std::function<void(v1::CertificateReservation*)>& change) {
  v1::Command c = Reserve("res-1");
  change(c.mutable_create_certificate_reservation()->mutable_reservation());
  return c;
}
// The default times put binding at kT0 + 10 and delivery at kT0 + 20. The handlers do not compare
// the two; the different values let a test tell which one was stored.
v1::Command Bind(const std::string& id, const std::string& node, const std::string& request,
                 int64_t at = kT0 + 10) {
  return Cmd([&](v1::Command* c) {
    v1::BindCertificateReservation* b = c->mutable_bind_certificate_reservation();
    b->set_reservation_id(id);
    b->set_node_id(node);
    b->set_request_id(request);
    b->set_bound_at_unix(at);
  });
}
v1::Command Deliver(const std::string& id, int64_t at = kT0 + 20) {
  return Cmd([&](v1::Command* c) {
    c->mutable_deliver_certificate_reservation()->set_reservation_id(id);
    c->mutable_deliver_certificate_reservation()->set_delivered_at_unix(at);
  });
}
v1::Command Drop(const std::string& id) {
  return Cmd([&](v1::Command* c) {
    c->mutable_drop_certificate_reservation()->set_reservation_id(id);
    c->mutable_drop_certificate_reservation()->set_reason("operator asked");
  });
}

TEST(CertificateReservation, ReserveBindDeliverOnce) {
  Harness h;
  FSMApplyResult r = h.Must(Reserve("res-1"));
  EXPECT_EQ(r.CertificateReservation->fqdn(), "comb-2.example.org");
  // Sent before any binding, and refused without using up the delivery: the same command succeeds
  // further down.
  EXPECT_EQ(h.Refusal(Deliver("res-1")),
            "DeliverCertificateReservation: reservation \"res-1\" is not bound to a joining Comb; "
            "an unbound reservation is deliverable to nobody");
  r = h.Must(Bind("res-1", "comb-2", "req-1"));
  EXPECT_EQ(r.CertificateReservation->node_id(), "comb-2");
  EXPECT_EQ(r.CertificateReservation->request_id(), "req-1");
  EXPECT_EQ(r.CertificateReservation->bound_at_unix(), kT0 + 10);
  EXPECT_EQ(h.Refusal(Bind("res-1", "comb-3", "req-2")),
            "BindCertificateReservation: reservation \"res-1\" is already bound to node \"comb-2\" "
            "for request \"req-1\"; a prepared private key is made for one joining Comb");
  r = h.Must(Deliver("res-1"));
  EXPECT_EQ(r.CertificateReservation->delivered_at_unix(), kT0 + 20);
  // A later time makes no difference, as the stored delivery time alone decides.
  EXPECT_EQ(h.Refusal(Deliver("res-1", kT0 + 30)),
            "DeliverCertificateReservation: reservation \"res-1\" has already been delivered; the "
            "prepared pair is single-use");
  // Having been bound and delivered does not free the id; only the drop below does.
  EXPECT_EQ(h.Refusal(Reserve("res-1")),
            "CreateCertificateReservation: reservation \"res-1\" already exists; a preparation is "
            "made once and bound once");
  r = h.Must(Drop("res-1"));
  EXPECT_EQ(r.CertificateReservation->delivered_at_unix(), kT0 + 20);  // the removed record
  EXPECT_TRUE(h.fsm.ListCertificateReservations().empty());
  h.Must(Reserve("res-1"));  // the id is free again
}

TEST(CertificateReservation, Refusals) {
  struct Case {
    v1::Command cmd;
    std::string want;
  };
  // "res-1" exists when these run and "res-9" does not. The creation rows without a valid field
  // reuse the taken id "res-1" and still get the field's own message, because the duplicate check
  // comes last. The first two rows separate an absent reservation from a present but empty one.
  const Case cases[] = {
      {Cmd([](v1::Command* c) { c->mutable_create_certificate_reservation(); }),
       "CreateCertificateReservation: the reservation must be set"},
      {Cmd([](v1::Command* c) {
         c->mutable_create_certificate_reservation()->mutable_reservation();
       }),
       "CreateCertificateReservation: reservation_id must be set"},
      {CreateReservation([](auto* r) { r->clear_reservation_id(); }),
       "CreateCertificateReservation: reservation_id must be set"},
      {CreateReservation([](auto* r) { r->clear_fqdn(); }),
       "CreateCertificateReservation: fqdn must be set"},
      {CreateReservation([](auto* r) { r->clear_fingerprint(); }),
       "CreateCertificateReservation: fingerprint must be set"},
      {CreateReservation([](auto* r) { r->set_created_at_unix(-1); }),
       "CreateCertificateReservation: created_at_unix must be set"},
      {CreateReservation([](auto* r) { r->set_expires_at_unix(0); }),
       "CreateCertificateReservation: expires_at_unix must be set; an unbounded reservation holds "
       "a prepared key indefinitely"},
      {Bind("", "n", "r"), "BindCertificateReservation: reservation_id must be set"},
      {Bind("res-1", "", "r"), "BindCertificateReservation: node_id must be set"},
      {Bind("res-1", "n", ""), "BindCertificateReservation: request_id must be set"},
      {Bind("res-1", "n", "r", 0), "BindCertificateReservation: bound_at_unix must be set"},
      {Bind("res-9", "n", "r"), "BindCertificateReservation: reservation \"res-9\" does not exist"},
      {Deliver(""), "DeliverCertificateReservation: reservation_id must be set"},
      {Deliver("res-1", 0), "DeliverCertificateReservation: delivered_at_unix must be set"},
      {Deliver("res-9"), "DeliverCertificateReservation: reservation \"res-9\" does not exist"},
      {Drop(""), "DropCertificateReservation: reservation_id must be set"},
      {Drop("res-9"), "DropCertificateReservation: reservation \"res-9\" does not exist"},
  };
  Harness h;
  h.Must(Reserve("res-1"));
  // Taken after the one valid reservation, so an equal digest at the end shows that none of the
  // refused commands left a trace.
  const std::string digest = h.fsm.StateDigest();
  for (const Case& c : cases) EXPECT_EQ(h.Refusal(c.cmd), c.want);
  EXPECT_EQ(h.fsm.StateDigest(), digest);
}

TEST(CertificateReservation, StoredAsTheRecordArrives) {
  Harness h;
  // Expiry is the preparing side's to judge: one before its creation is accepted.
  h.Must(CreateReservation([](auto* r) { r->set_expires_at_unix(1); }));
  // Created bound: binding refuses it, delivering accepts it.
  v1::Command bound = CreateReservation([](auto* r) {
    r->set_reservation_id("res-bound");
    r->set_node_id("comb-2");
    r->set_request_id("req-1");
  });
  // The record arrives with a node and no delivery time, which is all that delivery asks for, so
  // no bind command is needed before it.
  h.Must(bound);
  EXPECT_NE(h.Refusal(Bind("res-bound", "comb-3", "req-2")), "");
  h.Must(Deliver("res-bound"));
  // Created delivered but unbound: the command binds it, the approval's binding refuses it.
  h.Must(CreateReservation([](auto* r) {
    r->set_reservation_id("res-delivered");
    r->set_delivered_at_unix(kT0);
  }));
  h.Must(CreateReservation([](auto* r) {
    // A second record of this kind is needed because the first is bound below. An approval using
    // that one would be refused as already bound and never reach the delivered check.
    r->set_reservation_id("res-delivered-2");
    r->set_delivered_at_unix(kT0);
  }));
  // Succeeds despite the delivery time, which the bind command does not look at.
  h.Must(Bind("res-delivered", "comb-2", "req-1"));
  h.Must(Create(Request("req-1")));
  EXPECT_EQ(h.Refusal(Approve("req-1", "res-delivered-2")),
            "ApprovePendingJoinRequest: prepared certificate reservation \"res-delivered-2\" has "
            "already been delivered");

  // "res-1" is neither bound nor delivered, so the zero timestamp is the only thing left for the
  // binding to refuse.
  v1::Command untimed = Approve("req-1", "res-1");
  untimed.mutable_approve_pending_join_request()->set_prepared_certificate_bound_at_unix(0);
  EXPECT_EQ(h.Refusal(untimed), "ApprovePendingJoinRequest: the binding timestamp must be set");

  std::vector<v1::CertificateReservation> listed = h.fsm.ListCertificateReservations();
  // The four are "res-1", "res-bound", "res-delivered" and "res-delivered-2". The refused commands
  // added none, and the list comes back in id order.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].reservation_id(), "res-1");
  EXPECT_EQ(listed[1].reservation_id(), "res-bound");
  EXPECT_EQ(listed[2].reservation_id(), "res-delivered");
  // Changes the returned copy only; a fresh listing must still show "res-1" as unbound.
  listed[0].set_node_id("changed");
  EXPECT_EQ(h.fsm.ListCertificateReservations()[0].node_id(), "");
}

}  // namespace
}  // namespace varnel::raft
