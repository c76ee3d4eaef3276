// Sealed join credentials: the approved joiner's peer key (recorded only as its hash), the bundle
// sealed to the joiner's certificate, and the certificate integration a joiner with a prepared
// certificate receives in it.
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/auth_context.h>

#include <nlohmann/json.hpp>

#include "api/internalpb/state.pb.h"
#include "api/rpc/manager.pb.h"
#include "internal/core/clock.h"
#include "internal/apikey/apikey.h"
#include "internal/colonyleaf/colonyleaf.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/joincredential/labels.h"
#include "internal/manager/convert.h"
#include "internal/manager/raft_client.h"
#include "internal/manager/server.h"

namespace varnel::manager {

namespace {

// Where the joiner keeps its ACME store, whatever this Comb's own settings are.
constexpr char kJoinerACMEDirectory[] = "/usr/local/etc/varnel/acme";
constexpr char kJoinerACMEAccountKey[] = "/usr/local/etc/varnel/acme/account.key";
// Written when the record is created and compared in Matches, so changing it would make records
// stored earlier fail the match.
constexpr char kPeerKeyRole[] = "operator";

// What the stored record must look like for one join request. It holds the hash only; the key is
// derived again whenever it is needed.
struct PeerKeyRecord {
  std::string id;
  std::string name;
  std::string hash;
};

// The id depends on the request id alone, so every attempt for one request arrives at the same
// record. For example, "jreq-42" becomes "join-42", and "42" without the prefix also becomes
// "join-42".
std::string PeerKeyRecordID(const std::string& request_id) {
  std::string_view id = request_id;
  if (id.size() >= 5 && core::StartsWith(id, "jreq-")) id.remove_prefix(5);
  return "join-" + std::string(id);
}

// Approval and credential delivery both build their expectation here. A change to the id, name or
// hash would make records written before it look missing or mismatched at delivery.
PeerKeyRecord RecordFor(const rep::PendingJoinRequest& request, const std::string& key) {
  return {PeerKeyRecordID(request.request_id()), "peer " + request.node_id(), apikey::HashAPIKey(key)};
}

// The id is left out because the listing was already searched by it, and the creation time because
// it plays no part in whether the key is the right one.
bool Matches(const rep::ApiKey& stored, const PeerKeyRecord& want) {
  return stored.hashed_key() == want.hash && stored.role() == kPeerKeyRole && stored.name() == want.name;
}

// The listing of API key records through the local tallyd, read as the peer-key steps need it.
struct KeyListing {
  std::optional<rep::ApiKey> record;  // the record with the wanted id
  // When set, this is a keeperd address and the keys were not searched. When it is empty and
  // record is too, the listing simply had no such id.
  std::string leaderAddress;
};

// The one list step of the peer-key checks; its three outcomes and texts are shared.
core::Result<KeyListing> ListPeerKey(RaftClient* raft, const core::Context& ctx, const std::string& id,
                                            const std::string& peer_port) {
  auto list = raft->ListAPIKeys(ctx);
  if (!list.ok()) return core::Error::New("checking the joiner's peer key record: " + list.error().message());
  KeyListing out;
  // The hint is looked at before the error, so an answer carrying both counts as a redirect to the
  // leader and not as a failure.
  if (!list->leader_hint().empty()) {
    out.leaderAddress = peerKeeperdAddrOf(list->leader_hint(), peer_port);
    return out;
  }
  if (!list->error().empty()) return core::Error::New("checking the joiner's peer key record: " + list->error());
  for (const auto& key : list->keys()) {
    if (key.id() == id) {
      out.record = key;
      break;
    }
  }
  return out;
}

}  // namespace

// The fingerprint recorded for the request's TLS certificate wins over the advertised ones, of
// which only the first is used. An empty result means nothing was recorded, and sealing refuses
// that case.
std::string recordedJoinFingerprint(const rep::PendingJoinRequest& request) {
  if (!request.tls_cert_fingerprint().empty()) return request.tls_cert_fingerprint();
  if (request.advertised_fingerprints_size() > 0) return request.advertised_fingerprints(0);
  return "";
}

// Makes sure the joiner's key record exists and returns either the key or the leader's address,
// leaving the other empty. The key is derived from the token, request id and node id, so a
// repeated call finds its own earlier record and succeeds without writing.
core::Result<Server::ProvisionedPeerKey> Server::provisionApprovedJoinAPIKey(const core::Context& ctx,
                                                                             const rep::PendingJoinRequest& request) {
  // The token is an input to the key derivation, so without it there is no key to record.
  if (restartGuardrailToken_.empty()) {
    return core::Error::New(
        "the Colony leader has no restart-guardrail token loaded; provision the Colony token on its current members "
        "and restart keeperd before approving this join");
  }
  auto key = joincredential::DerivePeerAPIKey(restartGuardrailToken_, request.request_id(), request.node_id());
  if (!key.ok()) return key.error();
  PeerKeyRecord want = RecordFor(request, *key);
  auto listed = ListPeerKey(raft_, ctx, want.id, peerKeeperdPort_);
  if (!listed.ok()) return listed.error();
  if (!listed->leaderAddress.empty()) return ProvisionedPeerKey{"", listed->leaderAddress};
  // An existing record is either exactly the expected one or an error. It is not overwritten,
  // since another hash under this id means it belongs to a different key.
  if (listed->record) {
    if (Matches(*listed->record, want)) return ProvisionedPeerKey{*key, ""};
    return core::Error::New("the reserved peer key record for this join request does not match its derived credential");
  }
  rep::Command command;
  rep::ApiKey* record = command.mutable_create_api_key()->mutable_key();
  record->set_id(want.id);
  record->set_name(want.name);
  record->set_hashed_key(want.hash);
  record->set_created_unix(core::UnixSeconds(clock_->Now()));
  record->set_role(kPeerKeyRole);
  // As with the listing, a leader hint takes precedence over the error text, and the caller is
  // sent to that leader.
  auto applied = applyAPIKeyCommand(ctx, command, 0);
  if (!applied.leaderHint.empty()) {
    return ProvisionedPeerKey{"", peerKeeperdAddrOf(applied.leaderHint, peerKeeperdPort_)};
  }
  if (applied.error.empty()) return ProvisionedPeerKey{*key, ""};
  // A concurrent approval may have recorded the same record first.
  auto again = ListPeerKey(raft_, ctx, want.id, peerKeeperdPort_);
  // Say two approvals both find no record: the first one's create lands and the second one's
  // fails. Both derived the same key, so the second finds a matching record here and succeeds. If
  // this listing does not settle it, the original apply error is returned, not the listing's.
  if (again.ok() && again->leaderAddress.empty() && again->record && Matches(*again->record, want)) {
    return ProvisionedPeerKey{*key, ""};
  }
  return core::Error::New("recording the joiner's peer key: " + applied.error);
}

// Only reads. An empty string means the record is present and matches, a non-empty one is the
// leader's address to ask instead, and an error means no credentials may be sent.
core::Result<std::string> Server::verifyJoinPeerAPIKeyRecorded(const core::Context& ctx,
                                                               const rep::PendingJoinRequest& request,
                                                               const std::string& key) {
  PeerKeyRecord want = RecordFor(request, key);
  auto listed = ListPeerKey(raft_, ctx, want.id, peerKeeperdPort_);
  if (!listed.ok()) return listed.error();
  if (!listed->leaderAddress.empty()) return listed->leaderAddress;
  // The record is deliberately not created here, because that would bring a revoked key back to
  // life the next time the joiner polls.
  if (!listed->record) {
    return core::Error::New("the joiner's peer API key record is missing or was revoked; credentials were not recreated");
  }
  if (!Matches(*listed->record, want)) {
    return core::Error::New(
        "the reserved peer key record for this join request does not match its derived credential; refusing to send "
        "credentials");
  }
  return std::string();
}

// Answers true only on positive evidence: a missing server context, a missing auth context or an
// unknown transport name all count as no TLS.
bool Server::statusPeerUsesTLS(const managerrpc::CallContext& call) {
  if (call.server == nullptr) return false;
  std::shared_ptr<const grpc::AuthContext> auth = call.server->auth_context();
  if (!auth) return false;
  for (const grpc::string_ref& type : auth->FindPropertyValues(GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME)) {
    // keeperd serves through the reloading TLS credentials, which name their transport "tls"; the
    // plain SSL credentials name it "ssl".
    const std::string_view name(type.data(), type.size());
    if (name == GRPC_SSL_TRANSPORT_SECURITY_TYPE || name == GRPC_TLS_TRANSPORT_SECURITY_TYPE) return true;
  }
  return false;
}

// Builds the sealed bundle for a joiner polling its status. The certificate is matched to the join
// request and the connection checked before the key is derived or the Cloudflare token read. The
// result holds either the sealed text or the address of the leader to ask, with the other left
// empty.
core::Result<SealedJoinCredentials> Server::sealApprovedJoinCredentials(const managerrpc::CallContext& call,
                                                                        const api::GetJoinRequestStatusRequest& poll,
                                                                        const rep::PendingJoinRequest& request) {
  if (restartGuardrailToken_.empty()) {
    return core::Error::New(
        "cannot provision this joining Comb because the current Colony leader has no restart-guardrail token loaded; "
        "provision the Colony token on its current members and restart keeperd before approving joins");
  }
  const std::string& pem = poll.recipient_tls_certificate_pem();
  // The size is bounded before the text is parsed: 65536 bytes still pass, 65537 do not.
  if (pem.empty() || pem.size() > 65536) {
    return core::Error::New("recipient_tls_certificate_pem must be between 1 and 65536 bytes");
  }
  auto fingerprint = colonyleaf::RecipientFingerprint(pem);
  if (!fingerprint.ok()) {
    // The leaf package's texts carry its own prefix; this answer speaks of the request's field.
    const std::string& text = fingerprint.error().message();
    const std::string parsing = "colonyleaf: parsing the recipient's certificate: ";
    // Only the known prefix is swapped, so "colonyleaf: parsing the recipient's certificate: X"
    // becomes "parsing recipient certificate: X". Other texts give way to a general message.
    if (core::StartsWith(text, parsing)) return core::Error::New("parsing recipient certificate: " + text.substr(parsing.size()));
    return core::Error::New("recipient_tls_certificate_pem is missing or malformed");
  }
  std::string expected = recordedJoinFingerprint(request);
  // The empty case is tested explicitly so that a request with no recorded fingerprint is refused
  // by its own rule. The match ensures the bundle is sealed to the certificate known from the join
  // request, not to one first seen in this poll.
  if (expected.empty() || expected != *fingerprint) {
    return core::Error::New("recipient certificate fingerprint does not match the certificate recorded for this join request");
  }
  if (!statusPeerUsesTLS(call)) {
    return core::Error::New("credential delivery requires a TLS connection; rerun varnelctl join-introduce without --plaintext");
  }
  // Uses the same three inputs as the approval and so gives the same key. If this Comb's token has
  // changed since then, the hash differs and the record check below refuses.
  auto key = joincredential::DerivePeerAPIKey(restartGuardrailToken_, request.request_id(), request.node_id());
  if (!key.ok()) return key.error();
  auto leader = verifyJoinPeerAPIKeyRecorded(call.ctx, request, *key);
  if (!leader.ok()) return leader.error();
  if (!leader->empty()) return SealedJoinCredentials{"", *leader};
  // An empty integration is not an error; the bundle then goes out without that section. A failed
  // read does stop the delivery.
  auto integration = integrationForPreparedJoin(call.ctx, request);
  if (!integration.ok()) return integration.error();
  auto colony_ca = colonyCAForJoin(call.ctx, request, pem);
  if (!colony_ca.ok()) return colony_ca.error();
  joincredential::Bundle bundle{.request_id = request.request_id(),
                                .node_id = request.node_id(),
                                .peer_api_key = *key,
                                .restart_guardrail_token = restartGuardrailToken_,
                                .integration = *integration,
                                .colony_ca = *colony_ca};
  auto plain = joincredential::MarshalBundle(bundle);
  if (!plain.ok()) return core::Error::New("encoding join credential bundle: " + plain.error().message());
  // The additional data is made from the request id, node id and the fingerprint just matched,
  // which ties the sealed text to this request and certificate.
  auto sealed = joincredential::Seal(
      pem, *plain, colonyleaf::AdditionalData(request.request_id(), request.node_id(), *fingerprint));
  if (!sealed.ok()) return core::Error::New("sealing join credential bundle: " + sealed.error().message());
  return SealedJoinCredentials{std::move(*sealed), ""};
}

// The directory is that of the configured Cloudflare token file. A configuration that is absent,
// fails to load or names no token file gives an empty string, which callers take as nothing saved.
std::string Server::savedCertificateDirectory() const {
  if (nodeConfig_ == nullptr) return "";
  auto config = nodeConfig_->Load();
  if (!config.ok() || config->CloudflareTokenFile.empty()) return "";
  return core::DirOf(config->CloudflareTokenFile);
}

std::string Server::savedIntegrationPath() const {
  std::string dir = savedCertificateDirectory();
  return dir.empty() ? "" : dir + "/integration.json";
}

// Keeps absent and broken apart: no path or no file gives an empty optional, while an unreadable
// or malformed file is an error, so a damaged file is not mistaken for a Comb without an
// integration.
core::Result<std::optional<Server::SavedIntegration>> Server::loadSavedIntegration() const {
  using Saved = std::optional<SavedIntegration>;
  std::string path = savedIntegrationPath();
  if (path.empty()) return Saved();
  auto text = core::ReadFile(path);
  if (!text.ok()) {
    if (core::IsNotExist(text.error())) return Saved();
    return core::Error::New("reading the saved certificate integration: " + text.error().message());
  }
  // With false as the last argument the parser does not throw on bad input but returns a discarded
  // value, which has to be checked before the value is used.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return core::Error::New("the saved certificate integration at " + path + " is malformed: " +
                            (j.is_discarded() ? "not a JSON document" : "not a JSON object"));
  }
  SavedIntegration saved;
  // Each pointer leads into the local saved, which must therefore stay in place until the loop is
  // done; it is moved out only on return.
  std::pair<const char*, std::string*> fields[] = {{"zone_id", &saved.zoneID},
                                                   {"zone_name", &saved.zoneName},
                                                   {"allowed_suffix", &saved.allowedSuffix},
                                                   {"acme_directory_url", &saved.acmeDirectoryURL},
                                                   {"acme_email", &saved.acmeEmail}};
  for (const auto& [name, field] : fields) {
    auto it = j.find(name);
    // A missing or null field stays an empty string, so {"zone_id": null} loads. A value of
    // another type, as in {"zone_id": 5}, fails the whole load.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return core::Error::New("the saved certificate integration at " + path + " is malformed: " + name +
                              " is not a string");
    }
    *field = it->get<std::string>();
  }
  return Saved(std::move(saved));
}

// An empty string means there is no token: none configured, no file, or a file holding only white
// space. Unlike savedCertificateDirectory, this reports a configuration that fails to load.
core::Result<std::string> Server::readSavedCloudflareToken() const {
  if (nodeConfig_ == nullptr) return std::string();
  auto config = nodeConfig_->Load();
  if (!config.ok()) return core::Error::New("reading this Comb's keeperd configuration: " + config.error().message());
  if (config->CloudflareTokenFile.empty()) return std::string();
  auto token = core::ReadFile(config->CloudflareTokenFile);
  if (!token.ok()) {
    if (core::IsNotExist(token.error())) return std::string();
    return core::Error::New("reading the saved Cloudflare token: " + token.error().message());
  }
  // Trimming removes the newline that text files commonly end with, which would otherwise become
  // part of the token.
  return std::string(core::TrimSpace(*token));
}

// Returns the section only when a reservation, a saved integration and a token are all there.
// Lacking one of them gives an empty optional, while a failed read gives an error.
core::Result<std::optional<joincredential::Integration>> Server::integrationForPreparedJoin(
    const core::Context& ctx, const rep::PendingJoinRequest& request) {
  using Section = std::optional<joincredential::Integration>;
  if (raft_ == nullptr) return Section();
  auto reservations = raft_->ListCertificateReservationsLocal(ctx);
  if (!reservations.ok()) {
    return core::Error::New("reading the prepared certificate reservations: " + reservations.error().message());
  }
  bool bound = false;
  for (const auto& r : reservations->reservations()) {
    // Both ids must agree, so a reservation made for another node or another request does not
    // count.
    if (r.request_id() == request.request_id() && r.node_id() == request.node_id()) {
      bound = true;
      break;
    }
  }
  // This check comes before the token is read, so the Cloudflare token is handed only to joiners
  // that have a prepared certificate reservation.
  if (!bound) return Section();
  auto saved = loadSavedIntegration();
  if (!saved.ok()) return saved.error();
  if (!*saved) return Section();
  auto token = readSavedCloudflareToken();
  if (!token.ok()) return token.error();
  if (token->empty()) return Section();
  const SavedIntegration& s = **saved;
  // The zone, suffix and ACME server details come from this Comb's saved settings, while the two
  // file paths are the joiner's own.
  return Section(joincredential::Integration{.cloudflare_token = *token,
                                             .cloudflare_zone_id = s.zoneID,
                                             .cloudflare_zone_name = s.zoneName,
                                             .allowed_suffix = s.allowedSuffix,
                                             .acme_directory = kJoinerACMEDirectory,
                                             .acme_account_key_file = kJoinerACMEAccountKey,
                                             .acme_directory_url = s.acmeDirectoryURL,
                                             .acme_email = s.acmeEmail});
}

}  // namespace varnel::manager
