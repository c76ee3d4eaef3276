// The member restart-guardrail credential, answered by the leader to a voter that proves itself
// with the certificate pinned for it. Every refusal is in-band and carries no envelope.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "api/internalpb/state.pb.h"
#include "api/internalpb/tallyd.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/clock.h"
#include "internal/hostcert/hostcert.h"
#include "internal/joincredential/joincredential.h"
#include "internal/joincredential/labels.h"
#include "internal/manager/convert.h"
#include "internal/manager/forward.h"
#include "internal/manager/member_credential.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"

namespace varnel::manager {

namespace {

// Both bounds are inclusive and count bytes: challenges of 16 and 256 bytes pass, 15 and 257 are
// refused.
constexpr size_t kMinChallenge = 16;
constexpr size_t kMaxChallenge = 256;
// Checked before the PEM is parsed, which also keeps the size well inside the int that
// BIO_new_mem_buf takes.
constexpr size_t kMaxCertificatePEM = 65536;

// The DER of the first PEM block when it is an X.509 certificate.
core::Result<std::string> FirstCertificateDER(const std::string& pem) {
  // The BIO reads pem in place without copying it, so pem must outlive bio.
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return core::Error::New("recipient certificate is malformed");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio skips text ahead of the first BEGIN line and allocates name, header and data on
  // success, which is why all three are copied or dropped and then freed below.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return core::Error::New("recipient certificate is malformed");
  std::string type = name;
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // A private key in PEM form decodes without error up to here; its block type is what gets it
  // refused.
  if (type != "CERTIFICATE") return core::Error::New("recipient certificate is malformed");
  // d2i_X509 moves the pointer it is given, so it gets a separate variable. The parsed certificate
  // serves as a format check and is freed at once; the caller needs the DER bytes.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return core::Error::New("recipient certificate is malformed");
  X509_free(cert);
  return der;
}

}  // namespace

std::string memberRestartCredentialAAD(std::string_view node_id, std::string_view fingerprint,
                                       std::string_view challenge) {
  // The recipient must rebuild these bytes exactly to open the envelope, so a change to the field
  // order or the label breaks opening on the other side.
  return joincredential::AdditionalData(joincredential::kMemberRestartTokenLabel, {node_id, fingerprint, challenge});
}

std::string memberRestartCredentialPayload(const std::string& node_id, const std::string& challenge,
                                           const std::string& token) {
  // ordered_json keeps insertion order, whereas plain nlohmann::json would sort the keys and put
  // challenge first. dump() throws on invalid UTF-8, and the caller handles that.
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["node_id"] = node_id;
  j["challenge"] = challenge;
  j["token"] = token;
  return j.dump();
}

// The gRPC status is OK for refusals and redirects too, so a caller has to look at the response
// fields to learn the outcome.
grpc::Status Server::GetMemberRestartGuardrailCredential(
    const managerrpc::CallContext& call, const api::GetMemberRestartGuardrailCredentialRequest& request,
    api::GetMemberRestartGuardrailCredentialResponse* response) {
  *response = memberRestartGuardrailCredential(call.ctx, request);
  return grpc::Status::OK;
}

// Local checks run first, then the Raft status, then certificate parsing, pin lookup, expiry and
// sealing. A non-leader answers with a leader hint and no error; if it knows no leader, the hint
// is empty as well.
api::GetMemberRestartGuardrailCredentialResponse Server::memberRestartGuardrailCredential(
    const core::Context& ctx, const api::GetMemberRestartGuardrailCredentialRequest& request) {
  api::GetMemberRestartGuardrailCredentialResponse out;
  auto refuse = [&](const std::string& text) {
    out.set_error(text);
    return out;
  };
  if (restartGuardrailToken_.empty()) return refuse("the Colony leader has no restart-guardrail token loaded");
  const std::string& node_id = request.node_id();
  const std::string& pem = request.recipient_tls_certificate_pem();
  const size_t challenge = request.challenge().size();
  if (node_id.empty() || challenge < kMinChallenge || challenge > kMaxChallenge || pem.empty() ||
      pem.size() > kMaxCertificatePEM) {
    return refuse("node_id, a 16-to-256-byte challenge and a valid recipient certificate are required");
  }
  if (raft_ == nullptr) return refuse("reading current Raft membership: this node has no raft client configured");
  auto st = raft_->Status(ctx);
  if (!st.ok()) return refuse("reading current Raft membership: " + st.error().message());
  // Status can succeed while carrying a membership error, so this is settled before the server
  // list is used for the hint or the voter check.
  if (!st->membership_error().empty()) {
    return refuse("current Raft membership is unavailable: " + st->membership_error());
  }
  if (!st->is_leader()) {
    // The raw leader id is the fallback when the leader is not in the server list; otherwise its
    // Raft address is turned into its keeperd address.
    std::string hint = st->leader_id();
    for (const auto& s : st->servers()) {
      if (!st->leader_id().empty() && s.id() == st->leader_id()) hint = peerKeeperdAddrOf(s.address(), peerKeeperdPort_);
    }
    out.set_leader_hint(hint);
    return out;
  }
  bool voter = false;
  for (const auto& s : st->servers()) {
    if (s.id() == node_id && s.suffrage() == "Voter") voter = true;
  }
  if (!voter) return refuse("the requested node is not a current Raft voter");
  auto der = FirstCertificateDER(pem);
  if (!der.ok()) return refuse(der.error().message());
  // Hashing the DER instead of the PEM text means different line wrapping or leading text does not
  // change the fingerprint.
  const std::string fingerprint = hostcert::Fingerprint(*der);
  auto pinned = raft_->ListTrustedPeersLocal(ctx);
  if (!pinned.ok()) return refuse("reading pinned member certificates: " + pinned.error().message());
  // Points into pinned, which therefore has to stay alive until the expiry check is done.
  const rep::TrustedPeer* match = nullptr;
  for (const auto& p : pinned->peers()) {
    // Only a peer's current certificate counts, never a staged successor.
    if (p.node_id() == node_id && p.fingerprint() == fingerprint) {
      match = &p;
      break;
    }
  }
  if (match == nullptr) return refuse("recipient certificate is not the certificate pinned for this Raft member");
  const int64_t now = core::UnixSeconds(clock_->Now());
  // The expiry second itself is refused: with not_after 100, a clock at 99 passes and one at 100
  // does not.
  if (now >= match->not_after_unix()) return refuse("the pinned recipient certificate has expired");
  std::string payload;
  try {
    payload = memberRestartCredentialPayload(node_id, request.challenge(), restartGuardrailToken_);
  } catch (const nlohmann::json::exception&) {
    return refuse("encoding credential envelope payload failed");
  }
  // Node id and challenge go into both the payload and the additional data, so an envelope made
  // for one challenge does not open under another.
  auto sealed = joincredential::Seal(pem, payload, memberRestartCredentialAAD(node_id, fingerprint, request.challenge()));
  if (!sealed.ok()) return refuse("sealing member credential: " + sealed.error().message());
  out.set_sealed_credential(*sealed);
  return out;
}

}  // namespace varnel::manager
