// The joining Comb's side of a Colony join, below the command line: its own identity and
// certificates as the join presents them, the installation of the sealed join credentials the
// Colony hands it once approved, and of a prepared certificate that came with them.
//
// Every installation checks everything it can before its first write, so that a refusal leaves
// the Comb as it was and a retry meets the same question again: the bundle opened, complete and
// bound to this request and Comb; the Colony CA pinned and absent or identical; no Cloudflare
// token file when an integration comes; no raft.pem or raft.key when a leaf comes; each API key
// empty or equal; the restart-guardrail token absent, or a regular 0600 file holding the same
// token. Then it writes in a fixed order (CA, integration, leaf and tallyd.json, the two keys, the
// token) and restarts keeperd, then the front end, through the runner; never tallyd.
//
// Fixed paths are defaults of Paths, so tests install into a temporary directory. Runs once, on
// the operator's thread; nothing here keeps state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::core {
class Runner;
}  // namespace varnel::core

namespace varnel::joininstall {

// Where an installation reads and writes. The defaults are the installed Comb's.
struct Paths {
  std::string keeperd_config = "/usr/local/etc/varnel/keeperd.json";
  std::string tallyd_config = "/usr/local/etc/varnel/tallyd.json";
  std::string frontend_config = "/usr/local/etc/varnel/frontend.json";
  std::string token = "/usr/local/etc/varnel/restart-guardrail-token";
  std::string ca_dir = "/usr/local/etc/varnel/ca";
  std::string raft_cert = "/usr/local/etc/varnel/raft.pem";
  std::string raft_key = "/usr/local/etc/varnel/raft.key";
  std::string acme_dir = "/usr/local/etc/varnel/acme";
};

// What an installation runs with besides its paths.
struct Env {
  Paths paths;
  // The effective user id (null: the process's).
  std::function<uid_t()> euid;
  // Runs `service <name> restart`; required by installApprovedJoinCredentials.
  core::Runner* runner = nullptr;
  // The time certificates are checked at (zero: now).
  std::chrono::system_clock::time_point now{};

  uid_t EffectiveUID() const;
  std::chrono::system_clock::time_point Now() const;
};

// ---- This Comb's identity and certificates, as the join presents them. --------------------------

struct Identity {
  std::string node_id;
  std::string raft_bind;
};

// The node id and Raft bind address: the flags when given, else tallyd.json's node_id and
// raft_bind, trimmed. "reading this Comb's own tallyd configuration: %w - pass --node-id and
// --raft-bind explicitly if this Comb has no tallyd.json" (whatever the flags); "this Comb's own
// configuration names no node_id, and it is the identity AddVoter will be given. Pass
// --node-id."; "this Comb's own configuration names no raft_bind, and it is the address the
// Colony's leader will dial. Pass --raft-bind.".
core::Result<Identity> localJoinIdentity(std::string_view node_id_flag, std::string_view raft_bind_flag,
                                         const std::string& tallyd_config);

// One certificate this Comb holds, read from the file itself.
struct localCertificate {
  std::string label;  // "tls_cert" or "raft_tls_cert"
  std::string path;
  std::string fingerprint;  // "SHA256:" form
  std::string pem;          // the first PEM block, encoded again
};

// The file at path exactly as written; its first PEM block, whatever its type, parsed as X.509.
// "%s is not set, so this Comb holds no certificate to advertise" (blank path); "%s is set to %q,
// which cannot be read: %w"; "%s is set to %q, which does not contain a PEM certificate"; "%s is
// set to %q, whose certificate does not parse: %w".
core::Result<localCertificate> readLocalCertificate(const std::string& label, const std::string& path);

// keeperd's serving certificate (tls_cert of keeperd_config, empty: the default), then tallyd's
// Raft certificate when tallyd.json loads and names one. "reading this Comb's own configuration:
// %w - run `/usr/local/sbin/varnelctl install --apply` first"; readLocalCertificate's errors.
core::Result<std::vector<localCertificate>> localCertificates(const std::string& keeperd_config,
                                                              const std::string& tallyd_config);

// ---- The join credentials. ------------------------------------------------------------------------

// The approved request's sealed bundle installed for this Comb (see the file comment), then
// keeperd and the front end restarted. Refusals, in order: "installing join credentials writes
// root-owned files; rerun this command from a root shell" (before anything is read); "the Colony
// approved this join but returned no sealed credential bundle; retry the poll or inspect the
// Colony leader's restart-guardrail token"; "reading this Comb's keeperd configuration: %w"; "this
// Comb's keeperd tls_key is not configured"; "reading this Comb's TLS private key: %w";
// localJoinIdentity's; "decrypting credentials for this Comb: %w"; "decrypted credential bundle is
// malformed"; "decrypted credential bundle is bound to a different request or Comb"; "decrypted
// credential bundle uses an unsupported version %d"; "credential bundle is incomplete"; "the
// Colony's CA came with no pinned fingerprint, so it cannot be trusted; this Comb will not join a
// Colony whose CA nobody compared by hand"; "installing the Colony CA: %w"; "installing the
// provisioned certificate integration: %w"; "opening the sealed raft transport leaf: %w";
// "installing the raft transport leaf: %w"; "pointing tallyd at the Colony CA: %w";
// installJoinCredentialBundle's; "credentials were written, but restarting %s failed; restart it
// manually before relying on Colony forwarding or restart-guardrail confirmations".
core::Error installApprovedJoinCredentials(std::string_view sealed, const localCertificate& cert,
                                           const std::string& request_id, const Env& env);

// The bundle's fields installed: the peer API key as keeperd.json's peer_api_key and
// frontend.json's manager_api_key (a missing frontend.json starts from the front end's defaults),
// and the restart-guardrail token. Checks first, writing nothing on any refusal: "credential
// bundle is incomplete"; "reading keeperd configuration: %w"; "reading frontend configuration: %w";
// "keeperd.json already has a different peer_api_key; refusing to replace it"; "frontend.json
// already has a different manager_api_key; refusing to replace it"; "checking restart-guardrail
// token path: %w"; "refusing to use %s because it is not a regular file" (a symbolic link among
// them, wherever it points); "refusing to use %s with mode %04o; set it to 0600 by hand"; "reading
// existing restart-guardrail token: %w"; "this Comb already has a different restart-guardrail
// token; it was left unchanged and no credentials were installed". Then "saving keeperd peer
// credential: %w", "saving frontend manager credential: %w", "installing Colony restart-guardrail
// token: %w".
struct BundleFields {
  std::string request_id;
  std::string node_id;
  std::string peer_api_key;
  std::string restart_guardrail_token;
};
core::Error installJoinCredentialBundle(const BundleFields& bundle, const Paths& paths);

// The checks of installJoinCredentialBundle alone.
core::Error checkJoinCredentialBundle(const BundleFields& bundle, const Paths& paths);

// ---- The prepared certificate. --------------------------------------------------------------------

struct preparedInstallResult {
  std::string FQDN;
  std::string Fingerprint;
  bool BootstrapRetired = false;  // installation never retires the bootstrap key
};

// What the Colony said about the prepared certificate it delivered.
struct PreparedDelivery {
  std::string sealed;
  std::string reservation_id;
  std::string request_id;
  std::string fingerprint;
  std::string fqdn;
};

// "installing a prepared certificate writes root-owned files; rerun this command from a root
// shell" unless the effective user id is 0.
core::Error checkRootForPreparedInstall(const Env& env);

// The delivered name must contain this Comb's node id, letter case ignored: "the prepared
// certificate names no FQDN"; "the prepared certificate covers %q, which is not this Comb's name
// (%s). It was prepared for a different Comb."
core::Error checkPreparedNameMatchesThisComb(std::string_view fqdn, std::string_view node_id);

// Replaces the serving pair at cert_path and key_path: both staged first (".varnel-prepared-*",
// written, synced, 0644 and 0600), then the certificate renamed into place, then the key; when
// the key's rename fails the previous certificate is put back (or the new one removed when there
// was none), so the pair on disk always belongs together. "installing the prepared certificate:
// %w", "installing the prepared private key: %w".
core::Error installPreparedPairAt(const std::string& cert_path, const std::string& key_path,
                                  std::string_view cert_pem, std::string_view key_pem);

// The delivery opened and installed as this Comb's serving pair: root check; "reading this Comb's
// keeperd configuration: %w"; "this Comb's keeperd tls_cert and tls_key are not configured";
// "reading this Comb's TLS private key: %w"; "this Comb's node_id is not configured, so the
// prepared certificate cannot be matched against this Comb"; "opening the prepared certificate:
// %w"; checkPreparedNameMatchesThisComb; "installing the prepared pair: %w" (the copy named after
// the FQDN beside tls_cert); installPreparedPairAt's; "reading the prepared certificate's
// fingerprint: %w". Restarts nothing: the serving-certificate cache loads the new pair at its
// next handshake.
core::Result<preparedInstallResult> installPreparedCertificateWith(const PreparedDelivery& delivery,
                                                                    const localCertificate& cert,
                                                                    const std::function<core::Error()>& root_check,
                                                                    const std::string& keeperd_config);

}  // namespace varnel::joininstall
