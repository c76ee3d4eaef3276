/*
 * Signs a certificate for a joining node and seals it, with its private key, so that it opens
 * again for the same request id, node id and recipient certificate. Issue first validates the
 * request, reads the CA, matches its fingerprint and derives the names; only then does it sign,
 * serialize and seal, and the first failure ends the run. Issue and Open share no state, but both
 * derive the additional data through RecipientFingerprint and AdditionalData, so a change to
 * either helper changes both sides at once.
 */
#include "internal/colonyleaf/colonyleaf.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "internal/colonyca/colonyca.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/joincredential/joincredential.h"
#include "internal/joincredential/labels.h"
#include "internal/joincredential/lenient.h"

namespace varnel::colonyleaf {
namespace {

core::Error Fail(std::string text) { return core::Error::New("colonyleaf: " + std::move(text)); }

// inet_pton returns 1 only for a complete numeric address, so "comb2.lan" is no IP and "fd00::2"
// passes on the second try. The buffer has the size of an IPv6 address, which also holds the
// shorter IPv4 one.
bool IsIP(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// host and port of "host:port" or "[host]:port"; nothing when the text does not split so.
std::optional<std::string> SplitHost(std::string_view address) {
  // The closing bracket must be followed directly by a colon. In "[fd00::2]:17600" the bracket is
  // at index 8, so the host is the 7 characters from index 1 and the port starts at index 10.
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return std::nullopt;
    }
    // The colon at close + 1 exists by now, so close + 2 is at most the length and substr cannot
    // throw. An empty port is accepted.
    std::string_view port = address.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return std::nullopt;
    return std::string(address.substr(1, close - 1));
  }
  // Without brackets exactly one colon is allowed. A bare "fd00::2" has two, so it does not split
  // and LeafNames takes it whole.
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  // ":17600" does split, into an empty host. LeafNames depends on that to refuse it instead of
  // taking the text as a name.
  std::string_view host = address.substr(0, colon);
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

}  // namespace

// Trimming serves only to detect blank values. The fields go on unchanged, so a node id of "
// comb2" passes and is signed and bound with its space.
core::Error CheckRequest(const IssueRequest& r) {
  if (r.ca_dir.empty()) return Fail("the CA directory is required");
  if (core::TrimSpace(r.node_id).empty()) return Fail("the joining Comb's node_id is required; it is the leaf's DNS name");
  if (core::TrimSpace(r.request_id).empty()) return Fail("the join request id is required; the leaf is bound to one request");
  if (core::TrimSpace(r.recipient_cert_pem).empty()) {
    return Fail("the joining Comb's certificate is required; the leaf is sealed to it");
  }
  return core::Error();
}

// The certificate is read before the key, so a directory with neither reports the certificate.
// Neither file is parsed here.
core::Result<CAFiles> ReadCA(const std::string& ca_dir) {
  core::Result<std::string> cert = core::ReadFile(ca_dir + "/" + std::string(colonyca::kCertFile));
  if (!cert.ok()) {
    return Fail("reading the Colony CA certificate: " + cert.error().message() +
                " - this Comb does not hold the Colony CA certificate and key, so it cannot issue a leaf");
  }
  core::Result<std::string> key = core::ReadFile(ca_dir + "/" + std::string(colonyca::kKeyFile));
  if (!key.ok()) {
    return Fail("reading the Colony CA key: " + key.error().message() +
                " - this Comb does not hold the Colony's CA KEY, and only the Comb that holds it can issue a leaf");
  }
  return CAFiles{std::move(*cert), std::move(*key)};
}

core::Result<Names> LeafNames(std::string_view node_id, std::string_view raft_bind_address) {
  Names names;
  names.dns.emplace_back(node_id);
  std::string_view bind = core::TrimSpace(raft_bind_address);
  std::string host = SplitHost(bind).value_or(std::string(bind));
  if (!host.empty()) {
    if (IsIP(host)) {
      names.ips.push_back(host);
    } else {
      names.dns.push_back(host);
    }
  }
  // This counts entries and does not compare them. Node "comb2" with bind address "comb2:17600"
  // yields the name twice and passes, while a blank address leaves the node id alone and is
  // refused.
  if (names.ips.empty() && names.dns.size() == 1) {
    return Fail("the joining Comb's raft_bind_address names no address the leaf could cover");
  }
  return names;
}

core::Result<std::string> RecipientFingerprint(std::string_view cert_pem) {
  std::optional<hostcert::PEMBlock> block = hostcert::DecodePEM(cert_pem);
  if (!block || block->Type != "CERTIFICATE") return Fail("the recipient's certificate is missing or malformed");
  // The common name itself is not used; the call shows that the block parses as a certificate. The
  // fingerprint is then taken over the decoded bytes, not over the PEM text.
  if (core::Result<std::string> parsed = hostcert::SubjectCommonName(block->Bytes); !parsed.ok()) {
    return Fail("parsing the recipient's certificate: " + parsed.error().message());
  }
  return hostcert::Fingerprint(block->Bytes);
}

std::string AdditionalData(std::string_view request_id, std::string_view node_id, std::string_view fingerprint) {
  return joincredential::AdditionalData(joincredential::kJoinCredentialsLabel, {request_id, node_id, fingerprint});
}

core::Result<std::string> MarshalLeaf(const Leaf& leaf) {
  // The ordered variant keeps the keys in insertion order, where the plain json type would sort
  // them by name.
  nlohmann::ordered_json j;
  j["certificate_pem"] = leaf.certificate_pem;
  j["private_key_pem"] = leaf.private_key_pem;
  j["ca_fingerprint"] = leaf.ca_fingerprint;
  // dump throws when a string is not valid UTF-8. The exception becomes an error here, and Issue
  // puts its own prefix in front.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return core::Error::New(e.what());
  }
}

core::Result<Issued> Issue(const IssueRequest& r) {
  if (core::Error err = CheckRequest(r)) return err;
  core::Result<CAFiles> ca = ReadCA(r.ca_dir);
  if (!ca.ok()) return ca.error();
  core::Result<std::string> fingerprint = colonyca::Fingerprint(ca->cert_pem);
  if (!fingerprint.ok()) return fingerprint.error();
  // A missing expectation is a refusal, not a skipped comparison. It comes after the CA is read,
  // so an unusable directory is reported first.
  if (r.expected_ca_fingerprint.empty()) {
    return Fail("no expected CA fingerprint was supplied, so this Comb cannot be sure which CA it is being asked to "
                "issue from");
  }
  // The match comes before IssueLeaf, so the key of an unexpected CA signs nothing.
  if (core::ToLower(*fingerprint) != core::ToLower(r.expected_ca_fingerprint)) {
    return Fail("this Comb's Colony CA fingerprints as " + *fingerprint + " but " + r.expected_ca_fingerprint +
                " was expected; this Comb is not the holder of the CA the Colony pinned");
  }
  core::Result<Names> names = LeafNames(r.node_id, r.raft_bind_address);
  if (!names.ok()) return names.error();
  const auto now = r.now == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : r.now;
  core::Result<colonyca::Leaf> leaf =
      colonyca::IssueLeaf(ca->cert_pem, ca->key_pem, now, names->dns, names->ips, std::chrono::seconds(0));
  if (!leaf.ok()) return Fail("issuing the leaf: " + leaf.error().message());
  core::Result<std::string> plain = MarshalLeaf({leaf->cert_pem, leaf->key_pem, *fingerprint});
  if (!plain.ok()) return Fail("encoding the leaf: " + plain.error().message());
  // The recipient is examined after signing. If it is refused, the new leaf exists only in local
  // variables and is dropped on return.
  core::Result<std::string> recipient = RecipientFingerprint(r.recipient_cert_pem);
  if (!recipient.ok()) return recipient.error();
  core::Result<std::string> sealed =
      joincredential::Seal(r.recipient_cert_pem, *plain, AdditionalData(r.request_id, r.node_id, *recipient));
  if (!sealed.ok()) return Fail("sealing the leaf: " + sealed.error().message());
  // The fingerprint can be moved because MarshalLeaf was given a copy of its own.
  return Issued{std::move(*sealed), std::move(*fingerprint)};
}

core::Result<Leaf> Open(std::string_view envelope, std::string_view recipient_cert_pem,
                        std::string_view recipient_key_pem, std::string_view request_id, std::string_view node_id) {
  // The fingerprint is computed from the caller's own certificate and not read from the envelope.
  // A different certificate, request id or node id therefore gives other additional data than
  // Issue sealed with.
  core::Result<std::string> recipient = RecipientFingerprint(recipient_cert_pem);
  if (!recipient.ok()) return recipient.error();
  core::Result<std::string> plain = joincredential::Open(envelope, recipient_cert_pem, recipient_key_pem,
                                                         AdditionalData(request_id, node_id, *recipient));
  if (!plain.ok()) return Fail("decrypting the leaf: " + plain.error().message());
  core::Result<nlohmann::json> j = joincredential::ParseObject(*plain, "leaf");
  Leaf leaf;
  // The failed parse is tested first, so *j is not touched without a value. LenientString yields
  // true on failure, and any failure ends in the same message.
  if (!j.ok() || joincredential::LenientString(*j, "certificate_pem", &leaf.certificate_pem) ||
      joincredential::LenientString(*j, "private_key_pem", &leaf.private_key_pem) ||
      joincredential::LenientString(*j, "ca_fingerprint", &leaf.ca_fingerprint)) {
    return Fail("the decrypted leaf is malformed");
  }
  // An empty ca_fingerprint is let through here, unlike an empty certificate or key.
  if (leaf.certificate_pem.empty() || leaf.private_key_pem.empty()) {
    return Fail("the decrypted leaf carries no certificate or no key");
  }
  return leaf;
}

}  // namespace varnel::colonyleaf
