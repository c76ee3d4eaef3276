/*
 * Makes certificates with the testcerts helpers and wraps them for the trust-store tests. MakeCert
 * and ColonyCA return the PEM text, fingerprint and expiry together with a type-erased handle to
 * the whole issued object. A ColonyCA result named as a shape's issuer lets MakeCert sign under
 * it; PinOf then copies a certificate's fields into a pin record, which Pin wraps in a command.
 */
#include "internal/raft/fsm_cert_test_support.h"

#include <chrono>

#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/testcerts.h"
#include "internal/raft/fsm_test_support.h"

namespace varnel::raft::testing {
namespace {

namespace tc = hostcert::testcerts;

std::chrono::sys_seconds Seconds(int64_t unix) {
  return std::chrono::sys_seconds(std::chrono::seconds(unix));
}

}  // namespace

TestCert MakeCert(const CertShape& shape) {
  tc::Spec spec;
  spec.key = tc::ECKey("P-256");
  spec.subject = {{"O", "varnel"}, {"CN", shape.name}};
  spec.not_before = Seconds(shape.not_before);
  spec.not_after = Seconds(shape.not_after);
  if (shape.dns) spec.dns = {shape.name};
  if (shape.loopback) spec.ips = {"127.0.0.1"};
  // Declared outside the branch because spec.issuer is a raw pointer, which has to stay valid
  // until tc::Make has run.
  std::shared_ptr<tc::Issued> issuer;
  if (shape.issuer != nullptr) {
    // The cast from void holds only because both makers here store a tc::Issued in the handle.
    issuer = std::static_pointer_cast<tc::Issued>(shape.issuer->issuer_handle);
    spec.issuer = issuer.get();
    spec.ca = false;
  }
  auto issued = std::make_shared<tc::Issued>(tc::Make(spec));
  return {issued->pem, hostcert::Fingerprint(issued->der), shape.not_after, issued};
}

TestCert ColonyCA(const std::string& name) {
  tc::Spec spec;
  spec.key = tc::ECKey("P-256");
  spec.subject = {{"O", "varnel"}, {"CN", name}};
  spec.not_before = Seconds(kT0 - 365 * kDay);
  spec.not_after = Seconds(kT0 + 365 * kDay);
  spec.ca = true;
  spec.key_usage = "keyCertSign,cRLSign";
  auto issued = std::make_shared<tc::Issued>(tc::Make(spec));
  return {issued->pem, hostcert::Fingerprint(issued->der), kT0 + 365 * kDay, issued};
}

v1::TrustedPeer PinOf(const std::string& node, const TestCert& cert, int64_t pinned_at) {
  v1::TrustedPeer p;
  p.set_node_id(node);
  p.set_comb_name(node);
  p.set_fingerprint(cert.fingerprint);
  p.set_cert_pem(cert.pem);
  p.set_not_after_unix(cert.not_after_unix);
  p.set_pinned_at_unix(pinned_at);
  p.set_pinned_by("comb-1");
  return p;
}

v1::Command Pin(const v1::TrustedPeer& peer) {
  return Cmd([&](v1::Command* c) { *c->mutable_pin_trusted_peer()->mutable_peer() = peer; });
}

}  // namespace varnel::raft::testing
