/*
 * Pins the serving certificates of a Colony's members in its replicated trust store, one request
 * per member. runPinTrustedPeers checks the flags and opens a keeperdBackend; pinTrustedPeers then
 * turns the certificate files into pinTarget values, reads the store, compares the two and sends
 * what is missing. Two planners, one for a bundle and one for named files, yield the same kind of
 * list, so the later steps are shared. Planning and comparison must finish before the first pin
 * goes out, because pins are sent singly and nothing here rolls one back. Sending stops at the
 * first failure, and report turns the outcomes into text and an exit code.
 */
#include "cmd/varnelctl/pintrust.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "cmd/varnelctl/varnelctl.h"
#include "internal/addrpolicy/addrpolicy.h"
#include "internal/core/atomic_file.h"
#include "internal/core/clock.h"
#include "internal/core/flags.h"
#include "internal/core/text.h"
#include "internal/hostcert/evaluate.h"
#include "internal/hostcert/pem.h"
#include "internal/localraft/localraft.h"

namespace varnel::varnelctl {

namespace {

constexpr char kPrefix[] = "varnelctl pin-trusted-peers: ";
// Used for the lookup and in the messages about it, so the name shown to the operator is the one
// actually read.
constexpr char kKeyVariable[] = "VARNEL_MANAGER_API_KEY";
// One budget for the whole run: the local query, the store read and all pins share a single
// context, so a larger Colony gets no extra time.
constexpr auto kRunDeadline = std::chrono::seconds(60);

constexpr char kUsage[] =
    "usage: /usr/local/sbin/varnelctl pin-trusted-peers --target HOST:PORT --bundle FILE\n"
    "       /usr/local/sbin/varnelctl pin-trusted-peers --target HOST:PORT --node ID --cert FILE [--node ID --cert "
    "FILE ...]\n"
    "\n"
    "Pins each member's own serving certificate in the Colony's replicated trust store, under the\n"
    "member's raft node_id, by asking the keeperd at --target (any member) to record the pin.\n"
    "\n"
    "--bundle: every member's certificate in one PEM file. Each one's node_id is derived from its\n"
    "  common name, cross-checked against its own DNS subject alternative names; a short common name\n"
    "  is extended by the one qualified DNS name that begins with it. A CA in the bundle is recognised\n"
    "  by the certificate itself and used as the anchor of the members it signed, never pinned as a\n"
    "  member.\n"
    "--node/--cert/--ca: the identities named, paired by position; --ca is the CA that issued the\n"
    "  --cert at the same position and is left out for a self-signed certificate. A CA is checked\n"
    "  against the certificate it anchors, not believed.\n"
    "--peer-ca: the trust anchors for the --target member's certificate. When the default file does\n"
    "  not exist yet the connection is plaintext, and the banner says so; a file named here that does\n"
    "  not exist is an error.\n"
    "\n"
    "There is no flag for a fingerprint, an expiry, a pinner or a pin time: keeperd and every member\n"
    "derive those from the certificate, and the pinner is the accepting member's own node_id.\n"
    "Nothing is pinned unless every input passes, and a member already pinned to the same\n"
    "certificate is reported and skipped, so a second run is safe. The command never changes raft\n"
    "membership or voter state. It must run as root on a member of the Colony, since it reads the\n"
    "store through this Comb's own tallyd. With API-key auth on, export VARNEL_MANAGER_API_KEY with\n"
    "an Admin key; it is only ever sent over TLS.\n"
    "\n"
    "Flags:\n";

core::Error Fail(std::string text) { return core::Error::New(std::move(text)); }

// "2026-03-01 12:00:00Z".
std::string UTCText(std::chrono::sys_seconds t) {
  std::string s = core::FormatRFC3339(std::chrono::system_clock::time_point(t));
  if (const size_t at = s.find('T'); at != std::string::npos) s[at] = ' ';
  return s;
}

// Shared by both planners, so a certificate meets the same requirements whether it came from a
// bundle or from a named file. An empty issuing_ca stands for no anchor.
hostcert::EvaluateOptions GateOptions(const std::string& issuing_ca) {
  hostcert::EvaluateOptions o;
  o.RequireLoopbackSAN = true;
  o.RequireDNSSAN = true;
  o.AllowCAIssued = true;
  o.IssuingCAPEM = issuing_ca;
  return o;
}

// Fingerprint, expiry and anchor are taken from the evaluation result, not from the input files.
// The fingerprint is the value later compared with the store. A blank common name falls back to
// the node_id, so the display name is not left blank.
pinTarget newPinTarget(const std::string& node_id, const std::string& cn, const std::string& cert_pem,
                       const hostcert::Info& info, std::string origin) {
  return {.nodeID = node_id,
          .combName = core::TrimSpace(cn).empty() ? node_id : cn,
          .certPEM = cert_pem,
          .fingerprint = info.Fingerprint,
          .notAfter = info.NotAfter,
          .caPEM = info.CAAnchor,
          .origin = std::move(origin)};
}

// Nothing for a self-signed certificate; else the first candidate that signed it.
core::Result<std::string> signingCAFor(const std::string& cert_pem, const std::vector<std::string>& candidates) {
  auto self = hostcert::IsSelfSigned(cert_pem);
  if (!self.ok()) return self.error();
  // The empty string is a success, not a failure: it flows into GateOptions as "no issuing CA".
  // Testing this first means that candidates are searched only for a certificate somebody else
  // signed.
  if (*self) return std::string();
  return hostcert::SigningCA(cert_pem, candidates);
}

// Makes two passes, first collecting the CAs and then planning the members, so a CA may stand
// after the certificates it signed. The first problem ends planning with an error and no partial
// list is returned.
core::Result<std::vector<pinTarget>> planBundlePins(const std::string& path) {
  auto data = core::ReadFile(path);
  if (!data.ok()) return core::Wrap("reading the bundle " + path, data.error());
  auto certs = splitPEMCertificates(*data);
  if (!certs.ok()) return core::Wrap("bundle " + path, certs.error());
  // Reached for a blank file only: splitPEMCertificates reports non-blank text without a
  // certificate as an error of its own.
  if (certs->empty()) {
    return Fail("bundle " + path +
                " contains no CERTIFICATE blocks. A bundle is every member's certificate in one file; an empty one "
                "pins nothing and says so by succeeding, which is the one outcome an operator would not notice");
  }
  // Runs parallel to certs, one entry per certificate in the same order, so the second pass can
  // look up by index what the first one found.
  std::vector<bool> is_ca;
  std::vector<std::string> anchors;
  for (const pemCertificate& c : *certs) {
    auto ca = hostcert::IsCA(c.pem);
    if (!ca.ok()) return core::Wrap("bundle " + path + ": " + c.source, ca.error());
    is_ca.push_back(*ca);
    if (*ca) anchors.push_back(c.pem);
  }
  const std::string n = std::to_string(certs->size());
  std::vector<pinTarget> targets;
  for (size_t i = 0; i < certs->size(); ++i) {
    if (is_ca[i]) continue;
    const pemCertificate& c = (*certs)[i];
    // Positions count every certificate in the file, CAs included. In a file of a CA and two
    // members, the first member is reported as "certificate 2 of 3", matching its place in the
    // file and the number in its source text.
    const std::string j = std::to_string(i + 1);
    const std::string where = "bundle " + path + ": certificate " + j + " of " + n;
    auto anchor = signingCAFor(c.pem, anchors);
    if (!anchor.ok()) return core::Wrap(where + " (" + c.source + ")", anchor.error());
    auto info = hostcert::Evaluate(c.pem, GateOptions(*anchor));
    if (!info.ok()) return core::Wrap(where, info.error());
    auto cn = subjectCommonName(c.pem);
    if (!cn.ok()) return core::Wrap(where + " (" + c.source + ")", cn.error());
    auto node = deriveNodeID(*cn, *info);
    if (!node.ok()) return core::Wrap(where + " (" + c.source + ")", node.error());
    targets.push_back(newPinTarget(*node, *cn, c.pem, *info, c.source));
  }
  // The bundle was not empty, so having no targets means that every certificate in it was skipped
  // as a CA.
  if (targets.empty()) {
    return Fail("bundle " + path +
                " holds only certificate authorities and no member certificates. A bundle is every member's "
                "certificate in one file; a CA is the anchor those certificates are recorded under, not a member");
  }
  // Two different certificates can yield the same node_id, for example an old and a renewed one of
  // the same Comb, so this check has to wait until all the names are derived.
  if (core::Error e = refuseDuplicateNodeIDs(targets, "bundle")) return e;
  return targets;
}

// One certificate from a named file: "--node %s: reading its certificate %s: %w" and the like.
core::Result<std::string> ReadOne(const std::string& node, const std::string& path, std::string_view what) {
  auto data = core::ReadFile(path);
  if (!data.ok()) return core::Wrap("--node " + node + ": reading its " + std::string(what) + " " + path, data.error());
  auto one = onePEMCertificate(*data);
  if (!one.ok()) return core::Wrap("--node " + node + ": " + path, one.error());
  return one;
}

core::Result<std::vector<pinTarget>> planExplicitPins(const std::vector<std::string>& nodes,
                                                      const std::vector<std::string>& certs,
                                                      const std::vector<std::string>& cas) {
  // Fewer --ca than --cert is allowed, and the members left over at the end are treated as having
  // no named CA.
  if (cas.size() > certs.size()) {
    return Fail("--ca was given " + std::to_string(cas.size()) + " times and --cert " + std::to_string(certs.size()) +
                " times. A --ca names the anchor for one member's certificate; more anchors than certificates is a "
                "--ca that matches nothing");
  }
  // The loop below indexes certs by the position in nodes; with three nodes and two certificates
  // it would read past the end of certs.
  if (nodes.size() != certs.size()) {
    return Fail("--node and --cert must be given the same number of times, and they were given " +
                std::to_string(nodes.size()) + " and " + std::to_string(certs.size()) +
                ". Every named member needs its certificate and every certificate needs its member; a pair that is "
                "missing one of the two is a member this run would silently skip");
  }
  // A lone --ca has already been refused by the count check above, so this catches a caller that
  // passes three empty lists.
  if (nodes.empty()) return Fail("nothing to pin: no --node/--cert pair was given");
  std::vector<pinTarget> targets;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Trimmed before use, so the duplicate check and the store lookup see the same key whether or
    // not the value was typed with blanks around it.
    const std::string node(core::TrimSpace(nodes[i]));
    if (node.empty()) {
      return Fail("--node " + std::to_string(i + 1) +
                  " is empty. A pin is keyed on node_id, and the store's own refusal for an empty one is the least "
                  "useful thing an operator can be handed here");
    }
    auto cert = ReadOne(node, certs[i], "certificate");
    if (!cert.ok()) return cert.error();
    std::string ca;
    // A blank --ca holds its position without naming a file. If the first member is self-signed
    // and the second is CA-issued, the list has to be a blank value followed by the CA file, or
    // the CA would be paired with the first member.
    if (i < cas.size() && !core::TrimSpace(cas[i]).empty()) {
      auto read = ReadOne(node, cas[i], "CA certificate");
      if (!read.ok()) return read.error();
      ca = *read;
    }
    // The named CA goes into the evaluation as given; the search by signature that the bundle
    // planner makes is not needed, since position already says which CA belongs to the
    // certificate.
    auto info = hostcert::Evaluate(*cert, GateOptions(ca));
    if (!info.ok()) return core::Wrap("--node " + node + ": " + certs[i], info.error());
    // Serves only as the display name here. The node_id is the one given with --node, so an empty
    // common name is no obstacle in this mode.
    auto cn = subjectCommonName(*cert);
    if (!cn.ok()) return core::Wrap("--node " + node + ": " + certs[i], cn.error());
    targets.push_back(newPinTarget(node, *cn, *cert, *info, "--node " + std::to_string(i + 1)));
  }
  if (core::Error e = refuseDuplicateNodeIDs(targets, "request")) return e;
  return targets;
}

// A flag that may be given several times, its values kept in order.
void Repeated(core::FlagSet& fs, const std::string& name, std::vector<std::string>* values, std::string usage) {
  // The callback keeps the raw pointer, so the vector has to outlive parsing. Values are stored
  // unchecked, blank ones included, because pairing depends on their positions.
  fs.Func(name, std::move(usage), [values](const std::string& v) {
    values->push_back(v);
    return std::string();
  });
}

}  // namespace

// Each decode moves rest past the block it returned, and the loop ends when no further block is
// found.
core::Result<std::vector<pemCertificate>> splitPEMCertificates(std::string_view data) {
  std::vector<pemCertificate> out;
  std::string_view rest = data;
  while (auto block = hostcert::DecodePEM(rest, &rest)) {
    // A wrong block fails the whole input instead of being skipped, so a bundle with a private key
    // pasted into it is refused even if its certificates are fine.
    if (block->Type != "CERTIFICATE") {
      return Fail("holds a " + core::Quote(block->Type) +
                  " block, and this command pins certificates, not keys. Read the certificate off the Comb with "
                  "something that writes certificates");
    }
    if (!block->Headers.empty()) {
      return Fail(
          "holds a CERTIFICATE block with headers, which nothing here generates and nothing here can interpret");
    }
    // Encoding the bytes again gives uniform text, free of whatever stood around the block in the
    // file. The label is built before the element is added, so the first certificate is number 1.
    out.push_back({hostcert::EncodePEM("CERTIFICATE", block->Bytes),
                   "certificate " + std::to_string(out.size() + 1) + " in the bundle"});
  }
  // Blank input returns an empty list without an error, which leaves the caller to decide what an
  // empty file means.
  if (out.empty() && !core::TrimSpace(data).empty()) return Fail("contains no PEM CERTIFICATE block at all");
  return out;
}

core::Result<std::string> onePEMCertificate(std::string_view data) {
  std::string_view rest;
  auto block = hostcert::DecodePEM(data, &rest);
  if (!block) return Fail("does not contain a PEM CERTIFICATE block");
  if (block->Type != "CERTIFICATE") {
    return Fail("holds a " + core::Quote(block->Type) + " block, and --cert names a certificate");
  }
  // A second block of whatever type is refused, since the pairing expects one certificate per
  // file. Trailing text that holds no block is accepted and dropped by the re-encoding below.
  if (!core::TrimSpace(rest).empty() && hostcert::DecodePEM(rest)) {
    return Fail(
        "holds more than one certificate. --cert names exactly one member; a bundle of them is what --bundle is for");
  }
  return hostcert::EncodePEM("CERTIFICATE", block->Bytes);
}

// The result is trimmed and may be empty without being an error: deriveNodeID refuses an empty
// name, while explicit pins replace it with the node_id.
core::Result<std::string> subjectCommonName(std::string_view pem) {
  auto block = hostcert::DecodePEM(pem);
  if (!block) return Fail("does not contain a PEM CERTIFICATE block");
  auto cn = hostcert::SubjectCommonName(block->Bytes);
  if (!cn.ok()) return core::Wrap("parsing its certificate", cn.error());
  return std::string(core::TrimSpace(*cn));
}

// Ignores case, as DNS names do. Blanks are trimmed from the listed names but not from the one
// searched for, so callers pass it already trimmed.
bool dnsSANContains(const std::vector<std::string>& names, std::string_view name) {
  const std::string want = core::ToLower(name);
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return core::ToLower(core::TrimSpace(n)) == want; });
}

// Yields an identity the certificate itself states, or an error that sends the operator to --node.
// A qualified common name is used directly; a short one needs exactly one longer DNS name that
// extends it.
core::Result<std::string> deriveNodeID(const std::string& cn, const hostcert::Info& info) {
  if (cn.empty()) {
    return Fail(
        "has no common name, and its node_id is derived from it. Name the member explicitly with --node instead of "
        "guessing an identity a certificate does not state");
  }
  // Comes before the test for a dot, so a qualified common name needs the support of a DNS name
  // just as a short one does.
  if (!dnsSANContains(info.DNSNames, cn)) {
    return Fail("has common name " + core::Quote(cn) + ", which is not among its own DNS subject alternative names (" +
                info.SANs() + "). A common name the certificate does not corroborate is not an identity");
  }
  // One dot is enough to count as qualified, and the name is returned with the spelling of the
  // common name, not that of the matching DNS name.
  if (cn.find('.') != std::string::npos) return cn;
  // A set, so a name listed twice counts as one candidate and is not mistaken for an ambiguity; it
  // also gives the error message a sorted list.
  std::set<std::string> candidates;
  for (const std::string& name : info.DNSNames) {
    if (!core::StartsWith(name, cn + ".")) continue;
    // Requires a second dot after the one that follows the short name. For "node1" the search
    // starts at index 6: "node1.example.com" has a dot at 13 and qualifies, while "node1.local"
    // has none and is passed over.
    if (name.find('.', cn.size() + 1) == std::string::npos) continue;
    candidates.insert(name);
  }
  if (candidates.size() == 1) return *candidates.begin();
  if (candidates.empty()) {
    return Fail("has the short common name " + core::Quote(cn) +
                " and no qualified subject alternative name, so the certificate does not say what this Colony calls "
                "the member. Name it explicitly with --node");
  }
  return Fail("has the short common name " + core::Quote(cn) + " and " + std::to_string(candidates.size()) +
              " qualified subject alternative names that extend it (" +
              core::Join(std::vector<std::string>(candidates.begin(), candidates.end()), ", ") +
              "), so which one is this Colony's node_id is a guess. Name it explicitly with --node");
}

// A bundle takes precedence and the other lists are then ignored; runPinTrustedPeers rejects a
// mixture before it gets here.
core::Result<std::vector<pinTarget>> planPins(const std::string& bundle, const std::vector<std::string>& nodes,
                                              const std::vector<std::string>& certs,
                                              const std::vector<std::string>& cas) {
  if (!bundle.empty()) return planBundlePins(bundle);
  return planExplicitPins(nodes, certs, cas);
}

core::Error refuseDuplicateNodeIDs(const std::vector<pinTarget>& targets, std::string_view label) {
  // Holds pointers into targets, which stay valid because the vector is not changed while the map
  // exists.
  std::map<std::string, const pinTarget*> seen;
  for (const pinTarget& t : targets) {
    auto [at, fresh] = seen.emplace(t.nodeID, &t);
    // When the key already exists, emplace keeps the old entry, so at leads to the earlier target
    // and the message can name both origins.
    if (fresh) continue;
    auto place = [&](const pinTarget& p) { return std::string(label) + " (" + p.nodeID + ") at " + p.origin; };
    return Fail(std::string(label) + " names node_id " + core::Quote(t.nodeID) + " twice: once from " +
                place(*at->second) + " and once from " + place(t) +
                ". The store is keyed on node_id, so the second pin would be refused after the first had already "
                "been written");
  }
  return core::Error();
}

// Looks at the whole list before anything is sent. If the first target matches the store and the
// second conflicts with it, the run ends here with neither submitted. Store entries that no target
// names are ignored.
core::Error refuseAgainstStore(const std::vector<pinTarget>& targets, const trustStore& store) {
  for (const pinTarget& t : targets) {
    auto it = store.find(t.nodeID);
    // A member missing from the store is still to be pinned, and one with the same fingerprint
    // will be skipped later; only a different fingerprint is a conflict.
    if (it == store.end() || it->second.fingerprint() == t.fingerprint) continue;
    return Fail(t.nodeID + " is already pinned to a DIFFERENT certificate (" + it->second.fingerprint() +
                ", expiring " + unixTime(it->second.not_after_unix()) +
                "). A pin cannot be replaced: unpin it first, with `varnelctl` calling UnpinPeerCertificate, which is "
                "a separate and visible act. This command will not unpin anything, and pinning the new certificate "
                "anyway would leave the store publishing one identity while verifying another");
  }
  return core::Error();
}

std::string unixTime(int64_t seconds) {
  // Zero is what an unset protobuf integer reads as, so it is reported as unknown instead of as a
  // date in 1970.
  if (seconds <= 0) return "an unknown date";
  return UTCText(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
}

// Settles how keeperd is reached and describes it in words for the banner. The tls flag it returns
// later decides whether an API key may be sent.
core::Result<pinTransport> pinDialOption(const std::string& target, const std::string& peer_ca,
                                         const std::string& peer_name, const std::string& default_peer_ca) {
  // An explicit name wins; otherwise the host part of the target is used, so
  // "node1.example.com:9000" is verified as "node1.example.com". The target is split only in that
  // second case.
  std::string name = peer_name;
  if (name.empty()) {
    auto hp = addrpolicy::SplitHostPort(target);
    if (!hp.ok()) {
      return core::WrapMessage("--target " + core::Quote(target) +
                                   " is not HOST:PORT, so there is no name in it to verify a certificate against: " +
                                   hp.error().message() +
                                   ". Give it host:port, and --peer-name if the certificate names something other "
                                   "than that host",
                               hp.error());
    }
    name = hp->host;
  }
  const std::string anchors = peer_ca.empty() ? default_peer_ca : peer_ca;
  struct stat st;
  if (::stat(anchors.c_str(), &st) != 0) {
    // Saved at once, because later library calls may overwrite errno.
    const int e = errno;
    // Plaintext is chosen only when the default file does not exist. A named file that is missing,
    // or a default file that stat cannot reach for another reason such as denied permission, is an
    // error, so a mistyped path does not quietly drop TLS.
    if (peer_ca.empty() && e == ENOENT) {
      auto plain = tlsdial::ManagerDialOption(false, "", "");
      if (!plain.ok()) return plain.error();
      return pinTransport{*plain, "plaintext, because this Colony has no trust anchors at " + anchors + " yet", false};
    }
    core::Error cause = core::PathError("stat", anchors, e);
    return core::WrapMessage("reading the trust anchors " + anchors + ": " + cause.message() +
                                 ". Name a file that exists, or pass no --peer-ca at all to use the derived one",
                             cause);
  }
  auto tls = tlsdial::ManagerDialOption(true, anchors, name);
  if (!tls.ok()) return core::Wrap("trusting " + anchors + " for " + name, tls.error());
  return pinTransport{*tls, "TLS, verifying " + core::Quote(name) + " against " + anchors, true};
}

core::Result<std::unique_ptr<keeperdBackend>> dialPinBackend(const core::Context& ctx, const std::string& target,
                                                             const std::string& tallyd_config,
                                                             const std::string& peer_ca,
                                                             const std::string& peer_name) {
  auto transport = pinDialOption(target, peer_ca, peer_name);
  if (!transport.ok()) return transport.error();
  // Creating the channel contacts nothing; the first pin does.
  auto client = managerrpc::NewManagerServiceClient({transport->option.Dial(target), {}});
  // Only success or failure matters here. Asking the local tallyd now stops a run on the wrong
  // host before any file is read or pin sent.
  auto local = localraft::Query(ctx, tallyd_config);
  if (!local.ok()) {
    return core::WrapMessage("reading this Comb's own tallyd, which is where the trust store is read from: " +
                                 local.error().message() + " - run this on a member of the Colony",
                             local.error());
  }
  // getenv returns null for an unset variable, and a std::string must not be built from null, so
  // unset and empty both become an empty key.
  const char* key = std::getenv(kKeyVariable);
  return std::make_unique<keeperdBackend>(std::move(client), key != nullptr ? key : "", tallyd_config,
                                          transport->description, transport->tls);
}

// Reads through the local tallyd configuration, whereas Pin talks to the keeperd at --target, so
// the two may be on different Combs.
core::Result<trustStore> keeperdBackend::ListTrustedPeers(const core::Context& ctx) {
  return localraft::ListTrustedPeers(ctx, raftCfg_);
}

// Failure takes two forms: an error when the call itself did not succeed, and a refusal text
// inside the Answer when keeperd replied but declined. pinOne keeps them apart for the report.
core::Result<pinBackend::Answer> keeperdBackend::Pin(const core::Context& ctx, const rpc::v1::TrustedPeer& peer) {
  // Tested before the request is built, so the key does not travel over plaintext. Without a key,
  // plaintext is allowed.
  if (!apiKey_.empty() && !tls_) {
    return Fail(std::string("refusing to send ") + kKeyVariable + " over this connection: it is " + transport_ +
                ", not TLS. Pin this Colony's first certificates with no " + kKeyVariable +
                " set (the pin RPC is unauthenticated until a key exists), or set up TLS before pinning with an API "
                "key");
  }
  rpc::v1::PinPeerCertificateRequest request;
  *request.mutable_peer() = peer;
  managerrpc::CallOptions options;
  options.metadata = managerrpc::BearerMetadata(apiKey_);
  auto answer = client_->PinPeerCertificate(ctx, request, options);
  if (!answer.ok()) {
    const int code = answer.error().StatusCode();
    // Only these two codes get the hint about the key; other failures pass through unchanged,
    // since a credential would not cure them.
    if (code == grpc::StatusCode::UNAUTHENTICATED || code == grpc::StatusCode::PERMISSION_DENIED) {
      return core::WrapMessage("keeperd refused the credential (this RPC is Admin-tier): " + answer.error().message() +
                                   ". Export " + kKeyVariable +
                                   " with an Admin key if this Colony has API-key auth turned on, which it does the "
                                   "moment its first key was ever created",
                               answer.error());
    }
    return answer.error();
  }
  return Answer{answer->peer(), answer->error()};
}

pinOutcome pinOne(const core::Context& ctx, pinBackend& backend, const pinTarget& target) {
  // Starts as a copy of the target, so a failed pin can still be reported with the fingerprint and
  // expiry worked out locally.
  pinOutcome outcome{.target = target};
  rpc::v1::TrustedPeer peer;
  peer.set_node_id(target.nodeID);
  peer.set_comb_name(target.combName);
  peer.set_cert_pem(target.certPEM);
  peer.set_ca_pem(target.caPEM);
  peer.set_pinned_at_unix(core::UnixSeconds(core::SystemClock().Now()));
  peer.set_is_voter(false);
  auto answer = backend.Pin(ctx, peer);
  if (!answer.ok()) {
    outcome.err = answer.error();
    return outcome;
  }
  // Has to be looked at before the peer, because a refusal ends the attempt and the fields of the
  // peer are then not used.
  if (!answer->refusal.empty()) {
    outcome.refusal = answer->refusal;
    return outcome;
  }
  // Without this check the fingerprint of another member would be reported under this node_id.
  if (answer->peer.node_id() != target.nodeID) {
    outcome.err = Fail("keeperd answered about " + core::Quote(answer->peer.node_id()) + ", not " +
                       core::Quote(target.nodeID));
    return outcome;
  }
  // From here on the outcome carries what keeperd answered in place of the local value, so the
  // report shows the fingerprint it returned.
  outcome.target.fingerprint = answer->peer.fingerprint();
  // An unset expiry reads as zero; the locally determined date is kept then.
  if (answer->peer.not_after_unix() > 0) {
    outcome.target.notAfter = std::chrono::sys_seconds(std::chrono::seconds(answer->peer.not_after_unix()));
  }
  return outcome;
}

int report(std::ostream& out, std::ostream& err, const std::vector<pinOutcome>& outcomes, size_t planned) {
  size_t pinned = 0, already = 0;
  bool failed = false;
  for (const pinOutcome& o : outcomes) {
    out << o.target.nodeID << "\n"
        << "  comb name    " << o.target.combName << "\n"
        << "  fingerprint  " << o.target.fingerprint << "\n"
        << "  not after    " << UTCText(o.target.notAfter) << "\n";
    // The branches are tried in order and the last one takes whatever is left as pinned, so a new
    // kind of failure needs its own branch above it.
    if (o.err) {
      out << "  result       FAILED: " << o.err.message() << "\n";
      failed = true;
    } else if (!o.refusal.empty()) {
      out << "  result       REFUSED: " << o.refusal << "\n";
      failed = true;
    } else if (o.already) {
      out << "  result       already pinned to this certificate\n";
      ++already;
    } else {
      out << "  result       pinned\n";
      ++pinned;
    }
  }
  const std::string summary = "pinned " + std::to_string(pinned) + ", already pinned " + std::to_string(already) +
                              ", of " + std::to_string(planned) + " members";
  // Both conditions are needed. If the third of five pins fails, failed is set and only three
  // outcomes exist; if the last one fails, the counts are equal and failed alone reveals it. In
  // the first case, with nothing pinned before, the summary reads "pinned 2, already pinned 0, of
  // 5 members".
  if (failed || outcomes.size() < planned) {
    // Flushed so that the member list appears ahead of the summary when both streams end up on the
    // same terminal.
    out.flush();
    err << "\nvarnelctl pin-trusted-peers: this run did NOT finish. " << summary << ".\n"
        << "  The members above are whole: a pin is written whole or not at all.\n"
        << "  The ones not listed are NOT pinned, and not partially pinned either.\n"
        << "  Fix the cause and run this again. A member already pinned to this\n"
        << "  certificate is reported and skipped, so a second run is safe.\n"
        << "  Voter state was not touched: this command reads the store and pins\n"
        << "  certificates.\n";
    return 1;
  }
  out << "\n" << summary << ".\n"
      << "Voter state was not touched: this command reads the store and pins certificates.\n";
  return 0;
}

// Works against the pinBackend interface and the given streams, so it needs no connection of its
// own. The three early returns all come before the first pin.
int pinTrustedPeers(const core::Context& ctx, pinBackend& backend, std::ostream& out, std::ostream& err,
                    const std::string& bundle, const std::vector<std::string>& nodes,
                    const std::vector<std::string>& certs, const std::vector<std::string>& cas) {
  auto targets = planPins(bundle, nodes, certs, cas);
  if (!targets.ok()) {
    err << kPrefix << targets.error().message() << "\n"
        << "Nothing was pinned. Every input is checked before the first pin is sent, so a bundle with one bad "
           "certificate leaves the store exactly as it was.\n";
    return 1;
  }
  // Read once and used as a snapshot for both the conflict check and the skipping below; changes
  // made to the store after this are not seen by either.
  auto store = backend.ListTrustedPeers(ctx);
  if (!store.ok()) {
    err << kPrefix << "reading this Colony's trust store: " << store.error().message() << "\n"
        << "Nothing was pinned. The store is read before any pin is sent, so that a member already holding a "
           "different certificate is caught here rather than halfway through.\n";
    return 1;
  }
  if (core::Error e = refuseAgainstStore(*targets, *store)) {
    err << kPrefix << e.message() << "\n"
        << "Nothing was pinned.\n";
    return 1;
  }
  std::vector<pinOutcome> outcomes;
  for (const pinTarget& t : *targets) {
    // A held entry with another fingerprint has already ended the run in refuseAgainstStore, so an
    // entry found here matches. It is recorded without contacting keeperd, which lets a repeated
    // run pass over what an earlier one completed.
    auto held = store->find(t.nodeID);
    if (held != store->end() && held->second.fingerprint() == t.fingerprint) {
      outcomes.push_back({.target = t, .already = true});
      continue;
    }
    outcomes.push_back(pinOne(ctx, backend, t));
    // The failed outcome is already in the list, so report shows it; later targets are left out,
    // and the shorter list tells report that the run broke off. Pins made before it stay in place.
    if (!outcomes.back().ok()) break;
  }
  return report(out, err, outcomes, targets->size());
}

// Exit codes: 2 for a command line that cannot be used, 1 for a run that failed or stopped, 0 when
// each member is pinned or was so already. The cheap checks come first, then the root check, then
// the connection.
int runPinTrustedPeers(const Args& args, IO& io) {
  std::string target, bundle, tallyd_config, peer_ca, peer_name;
  std::vector<std::string> nodes, certs, cas;
  core::FlagSet fs("varnelctl pin-trusted-peers");
  fs.SetUsageHeader(kUsage);
  fs.String("target", &target, "host:port of ANY member of this Colony, not only its leader (required)");
  fs.String("bundle", &bundle,
            "a PEM file holding every member's serving certificate; each one's identity is read off the certificate "
            "itself");
  Repeated(fs, "node", &nodes,
           "a member's raft node_id, for the mode where identity is named rather than derived; repeatable, paired "
           "with --cert");
  Repeated(fs, "cert", &certs,
           "the PEM file holding that member's serving certificate; repeatable, paired with --node");
  Repeated(fs, "ca", &cas,
           "the PEM file holding the CA that issued that member's serving certificate; repeatable, paired with the "
           "--node at the same position, and omitted for a self-signed certificate");
  fs.String("tallyd-config", &tallyd_config,
            "path to this Comb's own tallyd.json, to read its local copy of the trust store; defaults to the tallyd "
            "default");
  fs.String("peer-ca", &peer_ca,
            "PEM file of trust anchors for the --target member's certificate; defaults to "
            "/usr/local/etc/varnel/peer-ca.pem, the file keeperd derives from its own copy of the store");
  fs.String("peer-name", &peer_name,
            "the name to verify the --target member's certificate against; defaults to the host in --target, and is "
            "needed only when that is a bare IP or the certificate names something else");
  if (fs.Parse(args, io.err) != core::FlagSet::Outcome::kOk) return 2;
  if (!fs.Args().empty()) {
    io.err << kPrefix << "unexpected argument " << core::Quote(fs.Args().front()) << "\n";
    return 2;
  }
  if (target.empty()) {
    io.err << kPrefix
           << "--target is required. Name ANY member of THIS Colony: the pin is replicated, so it does not have to be "
              "the leader, and it does have to be a member of the Colony the certificates belong to.\n";
    return 2;
  }
  // A lone --ca counts as the explicit mode, so it clashes with --bundle, and without a bundle it
  // gets the specific message from planExplicitPins.
  const bool explicit_given = !nodes.empty() || !certs.empty() || !cas.empty();
  if (!bundle.empty() && explicit_given) {
    io.err << kPrefix
           << "--bundle and --node/--cert/--ca are two ways of saying the same list, and using both leaves the answer "
              "to whichever ran first. Use one.\n";
    return 2;
  }
  if (bundle.empty() && !explicit_given) {
    io.err << kPrefix
           << "nothing to pin. Pass --bundle FILE for a Colony's whole certificate set, or --node ID --cert FILE for "
              "the members you are naming one at a time.\n";
    return 2;
  }
  // Leaves once the flags have been checked and before the root test, so this mode needs no
  // privileges and opens no certificate file or connection.
  if (io.check_only) return 0;
  if (io.EffectiveUID() != 0) {
    io.err << kPrefix << "must run as root.\n\n"
           << "It reads this Comb's own tallyd socket, which is 0660 inside a 0700\n"
           << "directory, and it writes the Colony's trust store. Run it from a root\n"
           << "shell on a member of the Colony, or with sudo.\n";
    return 1;
  }
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kRunDeadline);
  // Calls cancel on every return path below. It is declared before backend and therefore destroyed
  // after it, so the context is still live while the backend is torn down.
  struct Cancel {
    core::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_on_return{cancel};
  auto backend = dialPinBackend(ctx, target, tallyd_config, peer_ca, peer_name);
  if (!backend.ok()) {
    io.err << kPrefix << backend.error().message() << "\n";
    return 1;
  }
  // Goes to the error stream to keep the regular output for the report, and tells the operator
  // about a plaintext connection before the first pin is sent.
  io.err << kPrefix << "submitting to " << target << " over " << (*backend)->transport()
         << ", reading this Comb's own trust store from its tallyd\n";
  return pinTrustedPeers(ctx, **backend, io.out, io.err, bundle, nodes, certs, cas);
}

}  // namespace varnel::varnelctl
