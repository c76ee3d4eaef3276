/*
 * Runs trusted-peer commands through a state machine and compares either the record it returns or
 * the exact refusal text. The small builders turn arguments into commands, the fixture's harness
 * applies them, and the listing or the state digest then shows what was stored. A peer's path is
 * pin, voter flag, staged successor, activation or abandonment, and unpin, and the tests follow
 * that order because the later commands are refused for a node that is not pinned. Certificates
 * are generated once and shared by the tests, while the state machine is new for each one.
 */
#include <gtest/gtest.h>

#include "internal/core/text.h"
#include "internal/raft/fsm_cert_test_support.h"
#include "internal/raft/fsm_test_support.h"

namespace varnel::raft {
namespace {

using namespace testing;  // NOLINT

// The voter flag has a command of its own because a pin that arrives with is_voter already set is
// refused, as the voter case in PinRefusals shows.
v1::Command SetVoter(const std::string& node, bool voter) {
  return Cmd([&](v1::Command* c) {
    c->mutable_set_trusted_peer_voter()->set_node_id(node);
    c->mutable_set_trusted_peer_voter()->set_is_voter(voter);
  });
}
// A second pin for the same node is refused, so this command has to come between two pins of one
// node.
v1::Command Unpin(const std::string& node) {
  return Cmd([&](v1::Command* c) { c->mutable_unpin_trusted_peer()->set_node_id(node); });
}
// overlap_end does two jobs. It must be set, since zero is refused as an unbounded overlap, and it
// is also the time at which the successor's validity is judged, so a certificate ending on day 3
// fails against a 7-day overlap.
v1::Command Transition(const std::string& node, const v1::TrustedPeer& next, int64_t overlap_end) {
  return Cmd([&](v1::Command* c) {
    v1::TransitionTrustedPeer* t = c->mutable_transition_trusted_peer();
    t->set_node_id(node);
    *t->mutable_next() = next;
    t->set_overlap_expires_at_unix(overlap_end);
    t->set_reason("certificate renewal");
  });
}
// Carries the node id alone: the certificate that takes over is the one already staged in the
// store, so this command cannot bring in a different one.
v1::Command Activate(const std::string& node) {
  return Cmd(
      [&](v1::Command* c) { c->mutable_activate_trusted_peer_transition()->set_node_id(node); });
}
// Drops the staged successor and leaves the pin in place, after which another successor may be
// staged for the same node.
v1::Command Abandon(const std::string& node) {
  return Cmd(
      [&](v1::Command* c) { c->mutable_abandon_trusted_peer_transition()->set_node_id(node); });
}

// The successor record keeperd stages: no node id, pinned_by and pinned_at left to the old pin.
v1::TrustedPeer SuccessorOf(const TestCert& cert) {
  // Fingerprint and NotAfter are copied from the certificate, so the record agrees with itself.
  // Tests that need a mismatch overwrite one field afterwards. The comb name stays comb-2
  // whichever certificate is given.
  v1::TrustedPeer p;
  p.set_comb_name("comb-2");
  p.set_fingerprint(cert.fingerprint);
  p.set_cert_pem(cert.pem);
  p.set_not_after_unix(cert.not_after_unix);
  return p;
}

// gtest builds a new fixture object for each test, so h starts with an empty store every time. The
// certificates are static and read through a const reference, so one test cannot disturb them for
// another.
class TrustStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The values follow the field order of Certs: current, renewed, ca, issued. The last stays
    // empty here because signing it needs the address of the finished CA.
    certs_ = new Certs{
        MakeCert({}), MakeCert({.name = "comb-2", .not_after = kT0 + 90 * kDay}), ColonyCA(), {}};
    // Must run after the allocation above, since the issuer pointer refers to the CA stored in the
    // same object. The certificate has no loopback name, which is accepted under a CA although a
    // self-signed certificate without one is refused.
    certs_->issued = MakeCert({.loopback = false, .issuer = &certs_->ca});
  }
  // current ends 30 days after kT0 and renewed 90 days after it, so renewed is still valid at the
  // end of the 7-day overlaps used below.
  struct Certs {
    TestCert current;
    TestCert renewed;
    TestCert ca;
    TestCert issued;
  };
  static const Certs& C() { return *certs_; }
  static inline Certs* certs_ = nullptr;

  Harness h;
};

// Takes a pin that would be accepted, applies one change per case and compares the whole refusal
// text. An edit to the wording in the store therefore has to be made here too.
TEST_F(TrustStoreTest, PinRefusals) {
  const TestCert no_loopback = MakeCert({.loopback = false});
  const TestCert no_dns = MakeCert({.dns = false});
  // Becomes valid one hour after kT0, the time PinOf records as pinned_at. The refusal therefore
  // shows not before 23:13:20 against now 22:13:20.
  const TestCert later = MakeCert({.not_before = kT0 + 3600});

  struct Case {
    std::string name;
    // Edits the good pin in place. Some cases touch a single field, while those that assign PinOf
    // replace the whole record to use another certificate.
    std::function<void(v1::TrustedPeer&)> change;
    std::string want;  // exact, or a prefix ending in "..."
  };
  const std::string fp = C().current.fingerprint;
  // The "now" in the expected texts is the command's pinned_at. With kT0 at 2023-11-14T22:13:20Z,
  // current ends 30 days later on 12-14, so a pin dated day 31 is refused with a "now" of 12-15.
  const Case cases[] = {
      {"no node id", [](auto& p) { p.clear_node_id(); }, "PinTrustedPeer: node_id must be set"},
      {"no comb name", [](auto& p) { p.clear_comb_name(); },
       "PinTrustedPeer: comb_name must be set"},
      {"no pinned_by", [](auto& p) { p.clear_pinned_by(); },
       "PinTrustedPeer: pinned_by must be set"},
      {"no pinned_at", [](auto& p) { p.set_pinned_at_unix(0); },
       "PinTrustedPeer: pinned_at_unix must be set"},
      {"negative pinned_at", [](auto& p) { p.set_pinned_at_unix(-5); },
       "PinTrustedPeer: pinned_at_unix must be set"},
      {"no fingerprint", [](auto& p) { p.clear_fingerprint(); },
       "PinTrustedPeer: fingerprint must be set"},
      {"voter", [](auto& p) { p.set_is_voter(true); },
       "PinTrustedPeer: is_voter must be false - membership is recorded by SetTrustedPeerVoter "
       "after AddVoter, never by the act of pinning a certificate"},
      {"not a certificate", [](auto& p) { p.set_cert_pem("hello"); },
       "PinTrustedPeer: hostcert: no CERTIFICATE block found: the file is not a PEM certificate, "
       "or it is truncated"},
      {"no loopback name", [&](auto& p) { p = PinOf("comb-2", no_loopback); },
       "PinTrustedPeer: hostcert: certificate has no IP:127.0.0.1 subject alternative name (it "
       "has: DNS:comb-2)"},
      {"no DNS name", [&](auto& p) { p = PinOf("comb-2", no_dns); },
       "PinTrustedPeer: hostcert: certificate has no DNS subject alternative name, so no "
       "resolvable name to dial (it has: IP:127.0.0.1)"},
      // Valid on this host's clock long since, but not yet at the time the command carries.
      {"not yet valid when pinned", [&](auto& p) { p = PinOf("comb-2", later); },
       "PinTrustedPeer: hostcert: certificate is not yet valid (not before "
       "2023-11-14T23:13:20Z, now 2023-11-14T22:13:20Z)"},
      {"expired when pinned", [](auto& p) { p.set_pinned_at_unix(kT0 + 31 * kDay); },
       "PinTrustedPeer: hostcert: certificate expired (not after 2023-12-14T22:13:20Z, now "
       "2023-12-15T22:13:20Z)"},
      {"fingerprint of another certificate",
       [&](auto& p) { p.set_fingerprint(C().renewed.fingerprint); },
       "PinTrustedPeer: fingerprint " + core::Quote(C().renewed.fingerprint) +
           " does not match the digest of the certificate supplied (" + fp +
           "); a pin must record what it actually pins"},
      {"NotAfter off by one", [](auto& p) { p.set_not_after_unix(p.not_after_unix() - 1); },
       "PinTrustedPeer: not_after_unix " + std::to_string(C().current.not_after_unix - 1) +
           " does not match the certificate's own NotAfter " +
           std::to_string(C().current.not_after_unix)},
      {"CA-issued without its CA", [&](auto& p) { p = PinOf("comb-2", C().issued); },
       "PinTrustedPeer: hostcert: certificate is issued by \"CN=Colony CA,O=varnel\" but no "
       "issuing CA was supplied, so there is no trust anchor to record it under. A CA-issued "
       "certificate is recorded under the CA that signed it, not under itself"},
      {"CA-issued without the CA's fingerprint",
       [&](auto& p) {
         // Supplying the CA gets past the missing-anchor refusal of the case before. What remains
         // is the empty ca_fingerprint, which must equal the digest of the CA certificate.
         p = PinOf("comb-2", C().issued);
         p.set_ca_pem(C().ca.pem);
       },
       "PinTrustedPeer: ca_fingerprint \"\" does not match the digest of the CA certificate "
       "supplied (" +
           C().ca.fingerprint + "); a pin must record what it actually pins"},
  };
  for (const Case& c : cases) {
    // Built afresh each round so that one case's change does not carry over into the next.
    v1::TrustedPeer peer = PinOf("comb-2", C().current);
    c.change(peer);
    EXPECT_EQ(h.Refusal(Pin(peer)), c.want) << c.name;
  }
  // A refused pin must store nothing. This also proves that the first accepted pin below meets an
  // empty store.
  EXPECT_TRUE(h.fsm.ListTrustedPeers().empty());

  h.Must(Pin(PinOf("comb-2", C().current)));
  // Even the very same certificate: replacing a pin takes an unpin first.
  EXPECT_EQ(h.Refusal(Pin(PinOf("comb-2", C().current))),
            "PinTrustedPeer: node_id \"comb-2\" is already pinned; unpin it first, so replacing a "
            "pinned certificate is two visible acts in the log rather than one invisible one");
}

TEST_F(TrustStoreTest, PinRecordsWhatTheGateFound) {
  // A self-signed certificate anchors itself: CA fields that came with it are dropped.
  v1::TrustedPeer self = PinOf("comb-2", C().current);
  // No ca_fingerprint is set beside this CA, and the pin is still accepted: the CA fields are
  // dropped for a self-signed certificate, so their mismatch is no ground for refusal.
  self.set_ca_pem(C().ca.pem);
  *self.mutable_next() = SuccessorOf(C().renewed);
  FSMApplyResult r = h.Must(Pin(self));
  ASSERT_NE(r.TrustedPeer, nullptr);
  EXPECT_EQ(r.TrustedPeer->ca_pem(), "");
  EXPECT_EQ(r.TrustedPeer->ca_fingerprint(), "");
  EXPECT_FALSE(r.TrustedPeer->has_next());  // a successor only enters through a transition
  EXPECT_FALSE(r.TrustedPeer->is_voter());

  // A CA-issued certificate is stored under its CA, as the gate re-encoded it.
  v1::TrustedPeer issued = PinOf("comb-3", C().issued);
  // Text ahead of the PEM block is tolerated on input but must not reach the store, so the stored
  // ca_pem is compared with the plain encoding below.
  issued.set_ca_pem("junk before the block\n" + C().ca.pem);
  issued.set_ca_fingerprint(C().ca.fingerprint);
  r = h.Must(Pin(issued));
  ASSERT_NE(r.TrustedPeer, nullptr);
  EXPECT_EQ(r.TrustedPeer->ca_pem(), C().ca.pem);
  EXPECT_EQ(r.TrustedPeer->ca_fingerprint(), C().ca.fingerprint);
  // comb-2 and comb-3 are both present, so pinning the second node left the first alone.
  EXPECT_EQ(h.fsm.ListTrustedPeers().size(), 2u);
}

// Walks one node through its whole life. Each step depends on the state left by the one before, so
// the commands cannot be reordered without changing the expected answers.
TEST_F(TrustStoreTest, LifeCycle) {
  h.Must(Pin(PinOf("comb-2", C().current)));
  FSMApplyResult r = h.Must(SetVoter("comb-2", true));
  EXPECT_TRUE(r.TrustedPeer->is_voter());

  r = h.Must(Transition("comb-2", SuccessorOf(C().renewed), kT0 + 7 * kDay));
  ASSERT_TRUE(r.TrustedPeer->has_next());
  // Refers into the record held by r, so these checks have to come before r is assigned the next
  // answer.
  const v1::TrustedPeer& staged = r.TrustedPeer->next();
  EXPECT_EQ(staged.node_id(), "comb-2");
  EXPECT_FALSE(staged.is_voter());
  EXPECT_EQ(staged.pinned_by(), "comb-1");  // taken from the pin, as the command left it empty
  EXPECT_EQ(staged.pinned_at_unix(), kT0);
  EXPECT_EQ(r.TrustedPeer->fingerprint(), C().current.fingerprint);  // the pin is unchanged

  EXPECT_EQ(h.Refusal(Transition("comb-2", SuccessorOf(C().renewed), kT0 + 7 * kDay)),
            "TransitionTrustedPeer: node_id \"comb-2\" already has a staged certificate; activate "
            "or abandon it before staging another, so the store's state for this node is never "
            "ambiguous");
  // Clears the successor so that the two refusals after it, and the second transition further
  // down, start from a pin with nothing staged.
  r = h.Must(Abandon("comb-2"));
  EXPECT_FALSE(r.TrustedPeer->has_next());
  EXPECT_EQ(
      h.Refusal(Abandon("comb-2")),
      "AbandonTrustedPeerTransition: node_id \"comb-2\" has no staged certificate to abandon");
  EXPECT_EQ(h.Refusal(Activate("comb-2")),
            "ActivateTrustedPeerTransition: node_id \"comb-2\" has no staged certificate to "
            "activate");

  // This time the successor names its own pinner and time. Both must survive staging and
  // activation, unlike the first transition, where the empty fields were filled from the pin.
  v1::TrustedPeer successor = SuccessorOf(C().renewed);
  successor.set_pinned_by("comb-3");
  successor.set_pinned_at_unix(kT0 + 60);
  h.Must(Transition("comb-2", successor, kT0 + 7 * kDay));
  r = h.Must(Activate("comb-2"));
  EXPECT_EQ(r.TrustedPeer->fingerprint(), C().renewed.fingerprint);
  EXPECT_EQ(r.TrustedPeer->cert_pem(), C().renewed.pem);
  EXPECT_TRUE(r.TrustedPeer->is_voter());  // the replaced pin's flag
  EXPECT_EQ(r.TrustedPeer->pinned_by(), "comb-3");
  EXPECT_EQ(r.TrustedPeer->pinned_at_unix(), kT0 + 60);
  EXPECT_FALSE(r.TrustedPeer->has_next());

  r = h.Must(SetVoter("comb-2", false));
  EXPECT_FALSE(r.TrustedPeer->is_voter());
  // Unpinning answers with the record it removed. Its fingerprint is the renewed one, which shows
  // that activation replaced the stored pin and not just the answer.
  r = h.Must(Unpin("comb-2"));
  EXPECT_EQ(r.TrustedPeer->fingerprint(), C().renewed.fingerprint);  // the removed record
  EXPECT_TRUE(h.fsm.ListTrustedPeers().empty());
}

// The successor is gated as a self-signed certificate only, so a CA named beside it was never
// checked; were it kept, activation would make it a trust anchor.
TEST_F(TrustStoreTest, SuccessorCarriesNoUncheckedCA) {
  h.Must(Pin(PinOf("comb-2", C().current)));
  const TestCert rogue = ColonyCA("Rogue CA");
  v1::TrustedPeer successor = SuccessorOf(C().renewed);
  successor.set_ca_pem(rogue.pem);
  successor.set_ca_fingerprint(rogue.fingerprint);
  FSMApplyResult r = h.Must(Transition("comb-2", successor, kT0 + 7 * kDay));
  // The CA fields must already be gone at staging. Checking here as well as after activation tells
  // which of the two steps let them through.
  EXPECT_EQ(r.TrustedPeer->next().ca_pem(), "");
  EXPECT_EQ(r.TrustedPeer->next().ca_fingerprint(), "");
  r = h.Must(Activate("comb-2"));
  EXPECT_EQ(r.TrustedPeer->ca_pem(), "");
  EXPECT_EQ(r.TrustedPeer->ca_fingerprint(), "");
  // Reads the store itself, since the checks above look only at the records returned by the
  // commands.
  for (const v1::TrustedPeer& p : h.fsm.ListTrustedPeers()) EXPECT_EQ(p.ca_pem(), "");
}

// A pin for comb-2 is put in place first, so that the cases naming comb-2 get past the not-pinned
// refusal and reach the check they are meant for.
TEST_F(TrustStoreTest, TransitionRefusals) {
  h.Must(Pin(PinOf("comb-2", C().current)));
  // Ends on day 3, 2023-11-17, and would be valid at kT0. It is refused because the overlap runs
  // to day 7, 2023-11-21, which the text reports as "now".
  const TestCert short_lived = MakeCert({.not_after = kT0 + 3 * kDay});
  struct Case {
    std::string name;
    v1::Command cmd;
    std::string want;
  };
  // These three successors each differ from an acceptable one in a single field: another
  // certificate's fingerprint, a NotAfter one second too late, and a node id other than the one
  // being staged for.
  v1::TrustedPeer wrong_fp = SuccessorOf(C().renewed);
  wrong_fp.set_fingerprint(C().current.fingerprint);
  v1::TrustedPeer wrong_end = SuccessorOf(C().renewed);
  wrong_end.set_not_after_unix(C().renewed.not_after_unix + 1);
  v1::TrustedPeer other_node = SuccessorOf(C().renewed);
  other_node.set_node_id("comb-9");
  const int64_t overlap = kT0 + 7 * kDay;
  const Case cases[] = {
      {"no node id", Transition("", SuccessorOf(C().renewed), overlap),
       "TransitionTrustedPeer: node_id must be set"},
      {"no successor", Cmd([](v1::Command* c) {
         // Sets an overlap end but no next, so the missing certificate is what gets refused and
         // not the missing overlap.
         c->mutable_transition_trusted_peer()->set_node_id("comb-2");
         c->mutable_transition_trusted_peer()->set_overlap_expires_at_unix(kT0);
       }),
       "TransitionTrustedPeer: the incoming certificate must be set"},
      {"unbounded overlap", Transition("comb-2", SuccessorOf(C().renewed), 0),
       "TransitionTrustedPeer: overlap_expires_at_unix must be set; an unbounded staged "
       "certificate is a permanent second trust anchor"},
      {"not pinned", Transition("comb-7", SuccessorOf(C().renewed), overlap),
       "TransitionTrustedPeer: node_id \"comb-7\" is not pinned; a transition replaces a "
       "certificate somebody compared, and creating one here would trust a certificate nobody "
       "compared"},
      {"expires inside the overlap", Transition("comb-2", SuccessorOf(short_lived), overlap),
       "TransitionTrustedPeer: hostcert: certificate expired (not after 2023-11-17T22:13:20Z, now "
       "2023-11-21T22:13:20Z)"},
      {"CA-issued", Transition("comb-2", SuccessorOf(C().issued), overlap),
       "TransitionTrustedPeer: hostcert: certificate is issued by \"CN=Colony CA,O=varnel\" but "
       "its subject is \"CN=comb-2,O=varnel\", so it is not a Comb's own self-signed certificate"},
      {"wrong fingerprint", Transition("comb-2", wrong_fp, overlap),
       "TransitionTrustedPeer: fingerprint " + core::Quote(C().current.fingerprint) +
           " does not match the digest of the certificate supplied (" + C().renewed.fingerprint +
           "); a staged certificate must record what it actually stages"},
      {"wrong NotAfter", Transition("comb-2", wrong_end, overlap),
       "TransitionTrustedPeer: not_after_unix " + std::to_string(C().renewed.not_after_unix + 1) +
           " does not match the certificate's own NotAfter " +
           std::to_string(C().renewed.not_after_unix)},
      {"names another node", Transition("comb-2", other_node, overlap),
       "TransitionTrustedPeer: the staged certificate names node_id \"comb-9\" but is being "
       "staged for \"comb-2\""},
  };
  // Taken after the pin and compared after the loop. Equal digests show that the refusals left no
  // trace in the state, which a look at the listing alone could miss.
  const std::string digest = h.fsm.StateDigest();
  for (const Case& c : cases) EXPECT_EQ(h.Refusal(c.cmd), c.want) << c.name;
  EXPECT_EQ(h.fsm.StateDigest(), digest);
}

// Runs against an empty store. An empty node id must be reported as unset, not as unpinned, so
// that check comes before the lookup in each of these commands.
TEST_F(TrustStoreTest, OtherRefusals) {
  EXPECT_EQ(h.Refusal(SetVoter("", true)), "SetTrustedPeerVoter: node_id must be set");
  EXPECT_EQ(h.Refusal(SetVoter("comb-2", true)),
            "SetTrustedPeerVoter: node_id \"comb-2\" is not pinned; a Comb is made a member before "
            "its certificate is ever evaluated, and recording that here would mean trusting a "
            "certificate nobody compared");
  EXPECT_EQ(h.Refusal(Unpin("")), "UnpinTrustedPeer: node_id must be set");
  EXPECT_EQ(h.Refusal(Unpin("comb-2")), "UnpinTrustedPeer: node_id \"comb-2\" is not pinned");
  EXPECT_EQ(h.Refusal(Activate("")), "ActivateTrustedPeerTransition: node_id must be set");
  EXPECT_EQ(h.Refusal(Activate("comb-2")),
            "ActivateTrustedPeerTransition: node_id \"comb-2\" is not pinned");
  EXPECT_EQ(h.Refusal(Abandon("")), "AbandonTrustedPeerTransition: node_id must be set");
  EXPECT_EQ(h.Refusal(Abandon("comb-2")),
            "AbandonTrustedPeerTransition: node_id \"comb-2\" is not pinned");
}

// A restored state may hold a successor that no transition of this store gated; activation gates
// it again and refuses one whose fingerprint is not its own.
TEST_F(TrustStoreTest, ActivationGatesTheStagedCertificateAgain) {
  v1::FSMSnapshotState state;
  v1::TrustedPeer pin = PinOf("comb-2", C().current);
  v1::TrustedPeer staged = SuccessorOf(C().renewed);
  // The certificate itself is good, but the fingerprint beside it belongs to the current one. A
  // transition would refuse this pair, so the state is built by hand and restored.
  staged.set_fingerprint(C().current.fingerprint);
  *pin.mutable_next() = staged;
  (*state.mutable_trusted_peers())["comb-2"] = pin;
  (*state.mutable_trusted_peers())["comb-3"] = PinOf("comb-3", C().current);
  (*state.mutable_trusted_peers())["comb-3"].mutable_next()->set_cert_pem("not a certificate");
  std::string body;
  ASSERT_TRUE(state.SerializeToString(&body));
  // Restore yields a true value on failure. It takes the state as it stands, without judging the
  // staged certificates, which is why activation has to.
  ASSERT_FALSE(h.fsm.Restore(body));
  EXPECT_EQ(h.Refusal(Activate("comb-2")),
            "ActivateTrustedPeerTransition: the staged certificate's fingerprint (" +
                C().current.fingerprint + ") does not match its own digest (" +
                C().renewed.fingerprint + ")");
  // This successor has no fingerprint either, yet the refusal is about the certificate, so the
  // certificate is read before the digests are compared.
  EXPECT_EQ(h.Refusal(Activate("comb-3")),
            "ActivateTrustedPeerTransition: hostcert: no CERTIFICATE block found: the file is not "
            "a PEM certificate, or it is truncated");
}

// Pins in the order comb-b, comb-a, Comb-z, so a listing in order of insertion would fail. Two
// nodes share one certificate here, which is allowed: a pin is unique by node id.
TEST_F(TrustStoreTest, ListingHandsOutCopiesInNodeOrder) {
  EXPECT_TRUE(h.fsm.ListTrustedPeers().empty());
  h.Must(Pin(PinOf("comb-b", C().current)));
  h.Must(Pin(PinOf("comb-a", C().renewed)));
  h.Must(Pin(PinOf("Comb-z", C().current)));
  std::vector<v1::TrustedPeer> peers = h.fsm.ListTrustedPeers();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].node_id(), "Comb-z");  // byte order: upper case first
  EXPECT_EQ(peers[1].node_id(), "comb-a");
  EXPECT_EQ(peers[2].node_id(), "comb-b");
  // Edits the returned vector and lists again. The store's own record must still say false.
  peers[1].set_is_voter(true);
  EXPECT_FALSE(h.fsm.ListTrustedPeers()[1].is_voter());
}

}  // namespace
}  // namespace varnel::raft
