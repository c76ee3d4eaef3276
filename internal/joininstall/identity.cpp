/*
 * Gathers what a joining Comb presents about itself: its node id and Raft address, and the
 * certificates it holds. The identity comes from the flag values, with tallyd.json filling
 * whichever is empty. The certificates come from the files that keeperd.json and tallyd.json name,
 * through one reader that turns a path into a fingerprint and PEM text. Nothing is written or kept
 * between calls. Failures come back as errors, except that localCertificates takes a tallyd.json
 * it cannot load as having no Raft certificate.
 */
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/hostcert/hostcert.h"
#include "internal/hostcert/pem.h"
#include "internal/joininstall/joininstall.h"
#include "internal/nodeconfig/nodeconfig.h"
#include "internal/tallydconfig/tallydconfig.h"

namespace varnel::joininstall {

core::Result<Identity> localJoinIdentity(std::string_view node_id_flag, std::string_view raft_bind_flag,
                                         const std::string& tallyd_config) {
  auto cfg = tallydconfig::Manager{tallyd_config}.Load();
  if (!cfg.ok()) {
    return core::WrapMessage("reading this Comb's own tallyd configuration: " + cfg.error().message() +
                                 " - pass --node-id and --raft-bind explicitly if this Comb has no tallyd.json",
                             cfg.error());
  }
  // Each field is chosen on its own, so one flag can be combined with the other value from the
  // file. A flag is kept byte for byte, while a file value is trimmed: " comb2 " becomes "comb2",
  // and a blank one becomes empty and is refused below.
  Identity id{.node_id = node_id_flag.empty() ? std::string(core::TrimSpace(cfg->NodeID)) : std::string(node_id_flag),
              .raft_bind =
                  raft_bind_flag.empty() ? std::string(core::TrimSpace(cfg->RaftBind)) : std::string(raft_bind_flag)};
  if (id.node_id.empty()) {
    return core::Error::New(
        "this Comb's own configuration names no node_id, and it is the identity AddVoter will be given. Pass "
        "--node-id.");
  }
  if (id.raft_bind.empty()) {
    return core::Error::New(
        "this Comb's own configuration names no raft_bind, and it is the address the Colony's leader will dial. "
        "Pass --raft-bind.");
  }
  return id;
}

core::Result<localCertificate> readLocalCertificate(const std::string& label, const std::string& path) {
  if (core::TrimSpace(path).empty()) {
    return core::Error::New(label + " is not set, so this Comb holds no certificate to advertise");
  }
  const std::string named = label + " is set to " + core::Quote(path);
  // Trimming serves only the blank test above. The read uses the path as written, so a trailing
  // space names a different file.
  auto bytes = core::ReadFile(path);
  if (!bytes.ok()) return core::WrapMessage(named + ", which cannot be read: " + bytes.error().message(), bytes.error());
  auto block = hostcert::DecodePEM(*bytes);
  if (!block) return core::Error::New(named + ", which does not contain a PEM certificate");
  // The common name itself is dropped. The call proves that the bytes parse as a certificate,
  // since DecodePEM also returns blocks of other types, such as a private key.
  if (auto parsed = hostcert::SubjectCommonName(block->Bytes); !parsed.ok()) {
    return core::WrapMessage(named + ", whose certificate does not parse: " + parsed.error().message(),
                             parsed.error());
  }
  // The fingerprint covers the decoded bytes, so text around the block in the file does not change
  // it.
  return localCertificate{.label = label,
                          .path = path,
                          .fingerprint = hostcert::Fingerprint(block->Bytes),
                          .pem = hostcert::EncodePEM(block->Type, block->Bytes)};
}

core::Result<std::vector<localCertificate>> localCertificates(const std::string& keeperd_config,
                                                              const std::string& tallyd_config) {
  auto keeperd = nodeconfig::Manager(keeperd_config).Load();
  if (!keeperd.ok()) {
    return core::WrapMessage("reading this Comb's own configuration: " + keeperd.error().message() +
                                 " - run `/usr/local/sbin/varnelctl install --apply` first",
                             keeperd.error());
  }
  std::vector<localCertificate> out;
  auto serving = readLocalCertificate("tls_cert", keeperd->TLSCert);
  if (!serving.ok()) return serving.error();
  out.push_back(std::move(*serving));
  auto tallyd = tallydconfig::Manager{tallyd_config}.Load();
  // The Raft certificate is optional until it is named. From then on a file that cannot be read or
  // parsed fails the whole call, and the serving certificate already collected is not returned.
  if (!tallyd.ok() || core::TrimSpace(tallyd->RaftTLSCert).empty()) return out;
  auto raft = readLocalCertificate("raft_tls_cert", tallyd->RaftTLSCert);
  if (!raft.ok()) return raft.error();
  out.push_back(std::move(*raft));
  return out;
}

}  // namespace varnel::joininstall
