// Certificate reservations: a certificate prepared for a Comb that has not joined yet, recorded
// under an unguessable id, bound at approval and delivered once, sealed, to the joiner's poll.
#include <grpcpp/grpcpp.h>

#include <filesystem>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/clock.h"
#include "internal/certreservation/certreservation.h"
#include "internal/colonyleaf/colonyleaf.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/hostcert/evaluate.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/manager/convert.h"
#include "internal/manager/join_support.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"
#include "internal/origincert/inventory.h"
#include "internal/origincert/issue.h"

namespace varnel::manager {

namespace {

// Used when the request gives no validity of its own.
constexpr std::chrono::seconds kDefaultReservationValidity{3600};
// The limit itself is allowed: 86400 seconds is accepted and 86401 is refused.
constexpr std::chrono::seconds kMaxReservationValidity{24 * 3600};

constexpr char kReservationIDRequired[] =
    "reservation_id is required; it is what the joining Comb presents to collect the prepared material, and it must "
    "be unguessable";

// Passes on identifiers, times and the fingerprint, and no certificate or key. A bound or
// delivered time of 0 means that the step has not happened yet.
void ToRPC(const rep::CertificateReservation& in, api::CertificateReservation* out) {
  out->set_reservation_id(in.reservation_id());
  out->set_fqdn(in.fqdn());
  out->set_fingerprint(in.fingerprint());
  out->set_node_id(in.node_id());
  out->set_request_id(in.request_id());
  out->set_created_at_unix(in.created_at_unix());
  out->set_expires_at_unix(in.expires_at_unix());
  out->set_bound_at_unix(in.bound_at_unix());
  out->set_delivered_at_unix(in.delivered_at_unix());
  out->set_prepared_by(in.prepared_by());
}

// The validity of a new reservation, or the refusal of one that would hold a key too long.
core::Result<std::chrono::seconds> ReservationValidity(int64_t validity_seconds) {
  // An unset protobuf number reads as 0, so leaving the field out selects the default. Negative
  // values do the same and are not refused.
  if (validity_seconds <= 0) return kDefaultReservationValidity;
  std::chrono::seconds asked(validity_seconds);
  if (asked > kMaxReservationValidity) {
    return core::Error::New("the validity of " + core::FormatSeconds(validity_seconds) + " is longer than the " +
                            core::FormatDuration(kMaxReservationValidity) +
                            " maximum; an unbounded preparation holds a prepared key indefinitely");
  }
  return asked;
}

}  // namespace

// Allows names strictly below the suffix and returns an empty error for them. With the suffix
// "Example.com", turned into ".example.com", the name "a.example.com" passes, while "example.com"
// and "badexample.com" are refused.
core::Error preparedNameAllowed(std::string_view name, std::string_view suffix) {
  // A blank suffix refuses every name instead of allowing every name.
  if (core::TrimSpace(suffix).empty()) {
    return core::Error::New(
        "no allowed naming suffix is set for the Cloudflare integration, so it cannot issue for any name. Set one with "
        "`varnelctl cert-setup setup`");
  }
  // Both sides are lowercased because DNS names do not depend on case.
  std::string n = core::ToLower(core::TrimSpace(name));
  if (n.empty()) return core::Error::New("the name is empty");
  std::string dotted = core::ToLower(core::TrimSpace(suffix));
  // The leading dot makes the match begin at a label boundary; without it "badexample.com" would
  // count as inside "example.com".
  if (!core::StartsWith(dotted, ".")) dotted = "." + dotted;
  // A suffix of just "." is not blank, so it gets past the first check and has to be caught here.
  if (dotted == ".") return core::Error::New("the allowed naming suffix must name a domain, not the whole zone");
  if (!core::EndsWith(n, dotted)) {
    return core::Error::New(core::Quote(name) + " is not inside the allowed naming suffix " + core::Quote(dotted));
  }
  return core::Error();
}

// Without a config store, or when the config cannot be loaded, the suffix stays empty and
// preparedNameAllowed refuses, so a config problem cannot widen what may be issued.
core::Error Server::checkPreparedNameAllowed(const std::string& name) const {
  std::string suffix;
  if (nodeConfig_ != nullptr) {
    if (auto config = nodeConfig_->Load(); config.ok()) suffix = config->PreparedCertificateSuffix;
  }
  return preparedNameAllowed(name, suffix);
}

// Only builds the command; applyReservationCommand is what submits it. Both times come from the
// same clock reading, so a creation time of 1000 with a validity of 3600 gives an expiry of 4600.
rep::Command Server::newReservation(const std::string& id, const std::string& fqdn, const std::string& fingerprint,
                                    core::Clock::WallTime now, std::chrono::seconds validity) const {
  rep::Command command;
  rep::CertificateReservation* r = command.mutable_create_certificate_reservation()->mutable_reservation();
  r->set_reservation_id(id);
  r->set_fqdn(fqdn);
  r->set_fingerprint(fingerprint);
  r->set_created_at_unix(core::UnixSeconds(now));
  r->set_expires_at_unix(core::UnixSeconds(now) + validity.count());
  // The server's own id is the fallback and is overwritten when the node config can be loaded and
  // names one.
  r->set_prepared_by(nodeID_);
  if (nodeConfig_ != nullptr) {
    if (auto config = nodeConfig_->Load(); config.ok() && !config->NodeID.empty()) r->set_prepared_by(config->NodeID);
  }
  return command;
}

// Reserves a certificate that the caller already has. Nothing is issued or stored here: the PEM
// serves to derive the fingerprint, which goes into the record with the name and the id. For a
// later delivery, readPreparedPair must find a pair under this fqdn in the local ACME store.
grpc::Status Server::PrepareCertificateReservation(const managerrpc::CallContext& call,
                                                   const api::PrepareCertificateReservationRequest& request,
                                                   api::PrepareCertificateReservationResponse* response) {
  // Passes the request on as it arrived, not the trimmed values, so the Comb that receives it does
  // its own trimming and checks.
  auto send = [&](const PeerCall& pc, const std::string& a) {
    return peers_->PrepareCertificateReservation(pc, a, request);
  };
  std::string fqdn(core::TrimSpace(request.fqdn()));
  if (fqdn.empty()) {
    response->set_error("fqdn is required; it is the name the certificate was issued for");
    return grpc::Status::OK;
  }
  if (core::TrimSpace(request.cert_pem()).empty()) {
    response->set_error(
        "cert_pem is required; the prepared certificate is needed so the fingerprint can be re-derived from its bytes");
    return grpc::Status::OK;
  }
  std::string id(core::TrimSpace(request.reservation_id()));
  if (id.empty()) {
    response->set_error(kReservationIDRequired);
    return grpc::Status::OK;
  }
  JoinSupport join(*this);
  // A true result ends the call with whatever the response then holds. The checks above need
  // nothing but the request, so an incomplete one is refused before it is forwarded.
  if (join.forwardToStatusLeader(call, response, send)) return grpc::Status::OK;
  auto validity = ReservationValidity(request.validity_seconds());
  if (!validity.ok()) {
    response->set_error(validity.error().message());
    return grpc::Status::OK;
  }
  // One reading serves both the certificate check and the reservation's times, so the two cannot
  // disagree.
  const core::Clock::WallTime now = clock_->Now();
  // Stricter than PreparedChainGate, which accepts a certificate issued by a CA and asks for no
  // loopback name.
  auto gate = hostcert::Evaluate(request.cert_pem(),
                                 {.Now = now, .RequireLoopbackSAN = true, .RequireDNSSAN = true, .AllowCAIssued = false});
  if (!gate.ok()) {
    response->set_error("refusing to prepare: " + gate.error().message());
    return grpc::Status::OK;
  }
  // The stated fingerprint is optional and only cross-checked. The reservation always takes the
  // digest derived from the certificate's bytes.
  std::string stated(core::TrimSpace(request.fingerprint()));
  if (!stated.empty() && stated != gate->Fingerprint) {
    response->set_error("refusing to prepare: the stated fingerprint " + core::Quote(stated) +
                        " does not match the certificate's own digest (" + gate->Fingerprint + ")");
    return grpc::Status::OK;
  }
  auto applied = applyReservationCommand(call.ctx, newReservation(id, fqdn, gate->Fingerprint, now, *validity));
  // Only a false result means that the command was applied and that there is a record to read; in
  // the other case the response has been dealt with already.
  if (!join.answerUnlessApplied(call, applied, response, send, false)) ToRPC(*applied.record, response->mutable_reservation());
  return grpc::Status::OK;
}

namespace {

constexpr char kBootstrapKeyWarning[] =
    "this Comb holds the prepared private key as well as the joining Comb: ACME never delivers a private key, so the "
    "key had to be generated here. The joining Comb replaces it with one of its own once it has taken ownership.";

// The inventory service of a prepared pair: it serves nothing on this Comb and is never renewed
// here, since a renewal would change the certificate away from the reserved fingerprint.
constexpr char kPreparedService[] = "varnel_prepared";

// Wraps the ACME issuer for origincert::Issue, which installs the pair and its inventory entry under
// the store's lock (so a concurrent issue into the same store loses no entry), and keeps the
// authority's own outcome so that the answer names the prepared certificate.
class PreparedIssuer final : public origincert::Issuer {
 public:
  // The authority is borrowed and must outlive this wrapper, which exists for a single issuance.
  explicit PreparedIssuer(const origincert::Issuer* authority) : authority_(authority) {}

  // Hands the request to the authority unchanged and turns an incomplete answer into an error, so
  // origincert::Issue never receives a certificate without PEM, ID or expiry from here.
  core::Result<origincert::IssuedCertificate> Issue(const core::Context& ctx, const std::string& token,
                                                    const std::vector<std::string>& hostnames, int validity_days,
                                                    const std::string& csr_pem) const override {
    // Set before the call, so a refusal by the authority also counts as asked.
    // IssuePreparedCertificate uses this to recognise failures that happened before the authority
    // was reached.
    asked = true;
    auto issued = authority_->Issue(ctx, token, hostnames, validity_days, csr_pem);
    if (!issued.ok()) {
      // The prefix goes only into the text kept for the answer; the authority's own error is
      // returned as it is.
      failure = "issuing the prepared certificate: " + issued.error().message();
      return issued.error();
    }
    if (issued->PEM.empty()) {
      failure = "the issuer returned no certificate";
      return core::Error::New(failure);
    }
    if (issued->ID.empty() || issued->ExpiresAt == origincert::kZeroTime) {
      failure = "issuing the prepared certificate: the issuer returned incomplete certificate metadata";
      return core::Error::New(failure);
    }
    return issued;
  }

  // Both fields are mutable because Issue is const in the Issuer interface. They describe one
  // call, so each issuance needs a new wrapper.
  mutable bool asked = false;    // the authority was called
  mutable std::string failure;   // its refusal, as answered

 private:
  const origincert::Issuer* authority_;
};

// The gate of an issued chain. The leaf, the first certificate, is what the reservation's
// fingerprint names and what the joiner compares, so it must be valid now, carry a DNS name, belong
// to the key generated here (a self-signed leaf cannot, since only this Comb holds that key) and be
// signed by the certificate after it, which must be a CA; and one of its DNS names must be the
// reserved name. Whether that CA chains to a public root is the joiner's own trust decision.
core::Result<hostcert::Info> PreparedChainGate(std::string_view chain_pem, const std::string& key_pem,
                                               const std::string& fqdn, core::Clock::WallTime now) {
  // Other PEM blocks are dropped first, so that certs[0] is the leaf and certs[1] its issuer
  // whatever else the text contains.
  std::vector<hostcert::PEMBlock> certs;
  for (auto& block : hostcert::DecodeAllPEM(chain_pem)) {
    if (block.Type == "CERTIFICATE") certs.push_back(std::move(block));
  }
  hostcert::EvaluateOptions options{.Now = now, .RequireDNSSAN = true, .KeyPEM = key_pem, .AllowCAIssued = true};
  // A chain of one certificate leaves IssuingCAPEM unset, and Evaluate then judges the leaf
  // without an issuer.
  if (certs.size() > 1) options.IssuingCAPEM = hostcert::EncodePEM("CERTIFICATE", certs[1].Bytes);
  // Only the leaf is evaluated. If there is no certificate block, the raw text is passed on, so
  // the outcome comes from Evaluate and certs[0] is never read from an empty vector.
  auto info = hostcert::Evaluate(certs.empty() ? std::string(chain_pem) : hostcert::EncodePEM("CERTIFICATE", certs[0].Bytes),
                                 options);
  if (!info.ok()) return info.error();
  const std::string want = core::ToLower(fqdn);
  for (const auto& name : info->DNSNames) {
    // The whole name must match, apart from case. A certificate for "*.example.com" does not
    // satisfy the reserved name "a.example.com".
    if (core::ToLower(name) == want) return info;
  }
  return core::Error::New("the certificate does not name " + core::Quote(fqdn) + " (it has: " + info->SANs() + ")");
}

}  // namespace

// Has the ACME issuer sign a certificate for a key made on this Comb, stores the pair in the ACME
// directory and then reserves it. The reservation comes last, so a new one can only name a pair
// that was read back from disk and passed PreparedChainGate.
grpc::Status Server::IssuePreparedCertificate(const managerrpc::CallContext& call,
                                              const api::IssuePreparedCertificateRequest& request,
                                              api::IssuePreparedCertificateResponse* response) {
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->IssuePreparedCertificate(pc, a, request); };
  std::string fqdn(core::TrimSpace(request.fqdn()));
  if (fqdn.empty()) {
    response->set_error("fqdn is required; it is the name the certificate is for");
    return grpc::Status::OK;
  }
  std::string id(core::TrimSpace(request.reservation_id()));
  if (id.empty()) {
    response->set_error(kReservationIDRequired);
    return grpc::Status::OK;
  }
  if (nodeConfig_ == nullptr || acmeIssuer_ == nullptr) {
    response->set_error("Let's Encrypt issuance is not configured on this Comb");
    return grpc::Status::OK;
  }
  auto config = nodeConfig_->Load();
  if (!config.ok()) {
    response->set_error(config.error().message());
    return grpc::Status::OK;
  }
  if (config->CloudflareTokenFile.empty() || config->ACMEDirectory.empty()) {
    response->set_error("configure the Cloudflare DNS token file and the ACME certificate directory first");
    return grpc::Status::OK;
  }
  JoinSupport join(*this);
  // Forwarding comes before the token is read or the authority is asked, so the pair is created on
  // the Comb that goes on from here. That matters because readPreparedPair later looks for it in a
  // local directory.
  if (join.forwardToStatusLeader(call, response, send)) return grpc::Status::OK;
  // Checked after forwarding, so the suffix that counts is the one configured on the Comb that
  // issues.
  if (core::Error e = checkPreparedNameAllowed(fqdn)) {
    response->set_error(e.message());
    return grpc::Status::OK;
  }
  // The pair is stored under the name, so a name whose files are keeperd's own serving pair would
  // replace this Comb's certificate and hand its key to the joiner.
  const auto stored = [&](const char* ending) {
    // Both sides of the comparison are normalised, so "/a/acme//n.crt" and "/a/acme/n.crt" count
    // as the same file.
    return std::filesystem::path(config->ACMEDirectory + "/" + fqdn + ending).lexically_normal().string();
  };
  // One matching file is enough to refuse, since replacing either the certificate or the key alone
  // would already break the serving pair. An unset path is skipped.
  if ((!config->TLSCert.empty() && stored(".crt") == std::filesystem::path(config->TLSCert).lexically_normal().string()) ||
      (!config->TLSKey.empty() && stored(".key") == std::filesystem::path(config->TLSKey).lexically_normal().string())) {
    response->set_error("refusing to issue a prepared certificate for " + core::Quote(fqdn) +
                        ": its pair would replace this Comb's own serving certificate and key");
    return grpc::Status::OK;
  }
  // Nor may it replace a pair the store keeps for a service under that name.
  if (auto inventory = origincert::LoadInventory(config->ACMEDirectory); inventory.ok()) {
    for (const auto& entry : *inventory) {
      // An earlier prepared pair under the same name does not stop the issue, so a preparation can
      // be repeated. A reservation for the replaced certificate is then refused at delivery,
      // because its fingerprint no longer matches the stored one.
      if (entry.name == fqdn && entry.service != kPreparedService) {
        response->set_error("refusing to issue a prepared certificate for " + core::Quote(fqdn) +
                            ": the certificate store already keeps a pair of service " + core::Quote(entry.service) +
                            " under that name");
        return grpc::Status::OK;
      }
    }
  }
  auto token = core::ReadFile(config->CloudflareTokenFile);
  if (!token.ok()) {
    response->set_error("reading Cloudflare DNS token file: " + token.error().message());
    return grpc::Status::OK;
  }
  // The fqdn doubles as the name in the store, and that name is what readPreparedPair searches
  // for.
  origincert::IssueRequest issue{.dir = config->ACMEDirectory,
                                 .name = fqdn,
                                 .service = kPreparedService,
                                 .hostnames = {fqdn},
                                 .validity_days = 0,
                                 .token = std::string(core::TrimSpace(*token)),
                                 .auto_renew = false};
  // A file holding only white space can be read without error but trims to nothing, so it is
  // refused here before the authority is asked.
  if (issue.token.empty()) {
    response->set_error("issuing the prepared certificate: the Cloudflare DNS token file is empty");
    return grpc::Status::OK;
  }
  PreparedIssuer authority(acmeIssuer_);
  auto entry = origincert::Issue(call.ctx, &authority, issue);
  if (!entry.ok()) {
    // The order tells three failures apart. A recorded failure came from the authority or its
    // incomplete answer; if it was never asked, the problem lies before it; otherwise the
    // certificate was complete and storing it failed.
    if (!authority.failure.empty()) {
      response->set_error(authority.failure);
    } else if (!authority.asked) {
      response->set_error(entry.error().message());  // the key or the signing request
    } else {
      response->set_error("storing the prepared pair: " + entry.error().message());
    }
    return grpc::Status::OK;
  }
  // Read after issuing, which can take a while. An earlier reading could fall before the start of
  // the new certificate's validity and make the gate refuse it.
  const core::Clock::WallTime now = clock_->Now();
  // The pair is read back from disk, so the gate judges the files that a later delivery will read,
  // not the issuer's answer in memory.
  auto cert = core::ReadFile(entry->cert_path);
  auto key = core::ReadFile(entry->key_path);
  // A read error takes the place of the gate's result, so one branch below reports all three
  // failures. The explicit conversions give the branches of the conditional a common type.
  core::Result<hostcert::Info> gate = !cert.ok()  ? core::Result<hostcert::Info>(cert.error())
                                      : !key.ok() ? core::Result<hostcert::Info>(key.error())
                                                  : PreparedChainGate(*cert, *key, fqdn, now);
  if (!gate.ok()) {
    response->set_error("the issued certificate does not pass the gate: " + gate.error().message());
    return grpc::Status::OK;
  }
  auto validity = ReservationValidity(request.validity_seconds());
  if (!validity.ok()) {
    response->set_error(validity.error().message());
    return grpc::Status::OK;
  }
  // The fingerprint is that of the leaf alone, which is also what sealPreparedCertificateForJoiner
  // computes from the stored file.
  auto applied = applyReservationCommand(call.ctx, newReservation(id, fqdn, gate->Fingerprint, now, *validity));
  if (!join.answerUnlessApplied(call, applied, response, send, false)) {
    ToRPC(*applied.record, response->mutable_reservation());
    // Given only together with a reservation; a refused or forwarded call does not set it here.
    response->set_bootstrap_key_warning(kBootstrapKeyWarning);
  }
  return grpc::Status::OK;
}

// Has no forwarding step: whichever Comb is asked answers from its own raft client.
grpc::Status Server::ListCertificateReservations(const managerrpc::CallContext& call,
                                                 const api::ListCertificateReservationsRequest& /*request*/,
                                                 api::ListCertificateReservationsResponse* response) {
  auto list = raft_->ListCertificateReservationsLocal(call.ctx);
  if (!list.ok()) {
    response->set_error(list.error().message());
    return grpc::Status::OK;
  }
  for (const auto& r : list->reservations()) ToRPC(r, response->add_reservations());
  return grpc::Status::OK;
}

// Removes the reservation through a replicated command. The prepared pair in the ACME store is not
// touched here.
grpc::Status Server::DropCertificateReservation(const managerrpc::CallContext& call,
                                                const api::DropCertificateReservationRequest& request,
                                                api::DropCertificateReservationResponse* response) {
  auto send = [&](const PeerCall& pc, const std::string& a) { return peers_->DropCertificateReservation(pc, a, request); };
  std::string id(core::TrimSpace(request.reservation_id()));
  if (id.empty()) {
    response->set_error("reservation_id is required");
    return grpc::Status::OK;
  }
  // Trimmed before the check, so a reason made up of spaces is refused like a missing one.
  std::string reason(core::TrimSpace(request.reason()));
  if (reason.empty()) {
    response->set_error(
        "a reason is required. Dropping a preparation discards a certificate that was issued for a specific Comb, and "
        "an empty reason is an answer of \"someone, for no recorded reason\"");
    return grpc::Status::OK;
  }
  JoinSupport join(*this);
  if (join.forwardToStatusLeader(call, response, send)) return grpc::Status::OK;
  rep::Command command;
  command.mutable_drop_certificate_reservation()->set_reservation_id(id);
  command.mutable_drop_certificate_reservation()->set_reason(reason);
  auto applied = applyReservationCommand(call.ctx, command);
  if (!join.answerUnlessApplied(call, applied, response, send, false)) {
    response->clear_error();  // dropped: a drop answers no record, only the absence of a refusal
    response->clear_leader_hint();
  }
  return grpc::Status::OK;
}

// Finds the pair by name alone, in this Comb's own ACME store. It does not compare fingerprints,
// so the caller must do that before it uses the key.
core::Result<Server::PreparedPair> Server::readPreparedPair(const rep::CertificateReservation& reservation) const {
  if (nodeConfig_ == nullptr) {
    return core::Error::New("this node has no node-config store configured, so a prepared certificate cannot be read from it");
  }
  auto config = nodeConfig_->Load();
  if (!config.ok()) return core::Error::New("reading this Comb's node configuration: " + config.error().message());
  if (config->ACMEDirectory.empty()) {
    return core::Error::New(
        "this Comb has no local certificate directory configured, so a prepared certificate cannot be read from it");
  }
  auto inventory = origincert::LoadInventory(config->ACMEDirectory);
  if (!inventory.ok()) return core::Error::New("reading the local certificate inventory: " + inventory.error().message());
  for (const auto& entry : *inventory) {
    // The match is exact, including case. The first entry with the name decides: if one of its
    // files cannot be read, the search ends with that error.
    if (entry.name != reservation.fqdn()) continue;
    auto cert = core::ReadFile(entry.cert_path);
    if (!cert.ok()) {
      return core::Error::New("reading the prepared certificate " + core::Quote(entry.name) + ": " + cert.error().message());
    }
    auto key = core::ReadFile(entry.key_path);
    if (!key.ok()) {
      return core::Error::New("reading the prepared private key " + core::Quote(entry.name) + ": " + key.error().message());
    }
    return PreparedPair{std::move(*cert), std::move(*key)};
  }
  // Reservations come through raft while the pair is a local file, so a Comb can know a
  // reservation without holding its pair.
  return core::Error::New("the prepared certificate " + core::Quote(reservation.fqdn()) +
                          " is recorded in the reservations but is not in this Comb's local certificate inventory");
}

// Checks who is asking before it looks at the reservation, and reads the private key only after
// the join, the connection, the recipient, the binding, the single use and the expiry have all
// passed. It does not mark the reservation as delivered; that is a separate step,
// markPreparedCertificateDelivered.
core::Result<SealedPreparedCertificate> Server::sealPreparedCertificateForJoiner(
    const managerrpc::CallContext& call, const api::GetJoinRequestStatusRequest& poll,
    const rep::PendingJoinRequest& request) {
  std::string id(core::TrimSpace(poll.prepared_certificate_reservation_id()));
  // A poll that names no reservation is an ordinary one: the empty result means there is nothing
  // to deliver and is not an error.
  if (id.empty()) return SealedPreparedCertificate{};
  if (request.status() != rep::JOIN_REQUEST_STATUS_APPROVED) {
    return core::Error::New("a prepared certificate is delivered only to an APPROVED join; this request is " +
                            rep::JoinRequestStatus_Name(request.status()));
  }
  // Required in addition to the sealing of the key, so a plaintext poll is refused even for an
  // approved join.
  if (!statusPeerUsesTLS(call)) {
    return core::Error::New(
        "prepared certificate delivery requires a TLS connection; rerun varnelctl join-introduce without --plaintext");
  }
  auto block = hostcert::DecodePEM(poll.recipient_tls_certificate_pem());
  if (!block) return core::Error::New("the recipient's certificate is missing or malformed");
  std::string expected = recordedJoinFingerprint(request);
  // Ties the certificate that the key will be sealed to with the one recorded for this join
  // request. An empty record refuses as well, so a request without a fingerprint cannot receive a
  // key.
  if (expected.empty() || hostcert::Fingerprint(block->Bytes) != expected) {
    return core::Error::New("recipient certificate fingerprint does not match the certificate recorded for this join request");
  }
  auto list = raft_->ListCertificateReservationsLocal(call.ctx);
  if (!list.ok()) return core::Error::New("reading the prepared certificate reservations: " + list.error().message());
  // Points into the list, which must therefore stay alive until the last use of found at the end
  // of the method.
  const rep::CertificateReservation* found = nullptr;
  for (const auto& r : list->reservations()) {
    if (r.reservation_id() == id) {
      found = &r;
      break;
    }
  }
  const std::string quoted = core::Quote(id);
  if (found == nullptr) return core::Error::New("no prepared certificate reservation " + quoted + " exists on this Colony");
  // An empty node id means that no approval has bound the reservation yet. Handled apart from a
  // mismatch, it gets an answer of its own.
  if (found->node_id().empty()) {
    return core::Error::New("the prepared certificate reservation " + quoted + " is not bound to a joining Comb yet");
  }
  if (found->node_id() != request.node_id()) {
    return core::Error::New("the prepared certificate reservation " + quoted + " is bound to node " +
                            core::Quote(found->node_id()) + ", not to " + core::Quote(request.node_id()));
  }
  // The node id alone is not enough: a second join request from the same node carries another
  // request id and is refused.
  if (found->request_id() != request.request_id()) {
    return core::Error::New("the prepared certificate reservation " + quoted + " is bound to join request " +
                            core::Quote(found->request_id()) + ", not to " + core::Quote(request.request_id()));
  }
  // Zero means not delivered. markPreparedCertificateDelivered supplies the time that closes the
  // reservation to further polls.
  if (found->delivered_at_unix() != 0) {
    return core::Error::New("the prepared certificate reservation " + quoted +
                            " has already been delivered; the prepared pair is single-use");
  }
  const core::Clock::WallTime now = clock_->Now();
  // The expiry second itself is already too late: with an expiry of 5000, a poll at 4999 is served
  // and one at 5000 is refused.
  if (core::UnixSeconds(now) >= found->expires_at_unix()) {
    return core::Error::New("the prepared certificate reservation " + quoted + " expired at " +
                            std::to_string(found->expires_at_unix()));
  }
  auto pair = readPreparedPair(*found);
  if (!pair.ok()) return pair.error();
  // The pair is read by name, and a later issue for the same name replaces it: deliver only the
  // certificate the reservation names, so that a replaced pair does not use the reservation up.
  std::string stored;
  // Stops at the first certificate block, the leaf, because the reservation records no digest of
  // the rest of the chain. If there is none, stored stays empty and the refusal below calls the
  // certificate unreadable.
  for (const auto& block : hostcert::DecodeAllPEM(pair->certPEM)) {
    if (block.Type == "CERTIFICATE") {
      stored = hostcert::Fingerprint(block.Bytes);
      break;
    }
  }
  if (stored != found->fingerprint()) {
    return core::Error::New("the prepared certificate " + core::Quote(found->fqdn()) +
                            " on this Comb is no longer the reserved one (it is " + (stored.empty() ? "unreadable" : stored) +
                            ", the reservation names " + found->fingerprint() + ")");
  }
  // The private key is not part of this structure; it goes to SealDelivery as an argument of its
  // own.
  certreservation::Reservation reservation{.reservation_id = found->reservation_id(),
                                           .fqdn = found->fqdn(),
                                           .fingerprint = found->fingerprint(),
                                           .certificate_pem = pair->certPEM};
  // Uses the same clock reading as the expiry check, so time passing between the two cannot make
  // them disagree.
  auto sealed = certreservation::SealDelivery(&reservation, request.request_id(), request.node_id(),
                                              poll.recipient_tls_certificate_pem(), pair->keyPEM, now);
  if (!sealed.ok()) return core::Error::New("sealing the prepared certificate: " + sealed.error().message());
  // The trimmed id is returned with the sealed pair, in the form that
  // markPreparedCertificateDelivered needs to find the same reservation.
  return SealedPreparedCertificate{std::move(*sealed), id, found->fingerprint(), found->fqdn()};
}

// Stores the delivery time, after which sealing refuses the reservation. Unlike the handlers
// above, it does not forward to the leader, so a success means that the command was applied from
// this Comb.
core::Error Server::markPreparedCertificateDelivered(const core::Context& ctx, const std::string& reservation_id) {
  rep::Command command;
  command.mutable_deliver_certificate_reservation()->set_reservation_id(reservation_id);
  command.mutable_deliver_certificate_reservation()->set_delivered_at_unix(core::UnixSeconds(clock_->Now()));
  auto applied = applyReservationCommand(ctx, command);
  if (!applied.error.empty()) return core::Error::New("recording the prepared certificate delivery: " + applied.error);
  // A leader hint can come without an error text, so it needs a check of its own; otherwise a
  // command that a follower did not apply would pass as a recorded delivery.
  if (!applied.leaderHint.empty()) {
    return core::Error::New("recording the prepared certificate delivery reached a follower (leader " +
                            applied.leaderHint + ")");
  }
  return core::Error();
}

}  // namespace varnel::manager
