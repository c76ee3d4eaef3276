/*
 * Installs a certificate and key that were prepared elsewhere and delivered sealed, replacing the
 * pair that keeperd's configuration names. installPreparedCertificateWith drives the work: it
 * loads the configuration, opens the delivery with the present private key, checks the name
 * against node_id, stores the pair through origincert, and then hands it to installPreparedPairAt.
 * That last step swaps the two configured files, with a hard link to the old certificate as its
 * way back. Each step returns on the first error, so the configured files are reached only after
 * the delivery has opened and its name has matched.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/certintegration/certintegration.h"
#include "internal/certreservation/certreservation.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/joininstall/joininstall.h"
#include "internal/nodeconfig/nodeconfig.h"
#include "internal/origincert/store.h"

namespace varnel::joininstall {

namespace {

constexpr char kPreparedPrefix[] = ".varnel-prepared-";

// A hard link to the current file under a temporary name, so that it can be put back; empty when
// there is no file (or it cannot be linked, and then there is nothing to put back either).
std::string KeepAside(const std::string& path) {
  // The name lies in the directory of path because a hard link, and the rename that later puts it
  // back, cannot cross file systems.
  std::string aside = core::DirOf(path) + "/" + kPreparedPrefix + "old-XXXXXX";
  // mkstemp settles an unused name by creating a file there. link refuses a name that exists, so
  // that file has to be removed before the link can take its place.
  int fd = ::mkstemp(aside.data());
  if (fd < 0) return "";
  ::close(fd);
  ::unlink(aside.c_str());
  if (::link(path.c_str(), aside.c_str()) != 0) return "";
  return aside;
}

}  // namespace

core::Error checkRootForPreparedInstall(const Env& env) {
  if (env.EffectiveUID() == 0) return core::Error();
  return core::Error::New(
      "installing a prepared certificate writes root-owned files; rerun this command from a root shell");
}

core::Error checkPreparedNameMatchesThisComb(std::string_view fqdn, std::string_view node_id) {
  // Text of nothing but white space counts as no name here.
  if (core::TrimSpace(fqdn).empty()) return core::Error::New("the prepared certificate names no FQDN");
  if (core::ToLower(fqdn).find(core::ToLower(node_id)) == std::string::npos) {
    return core::Error::New("the prepared certificate covers " + core::Quote(fqdn) + ", which is not this Comb's name (" +
                            std::string(node_id) + "). It was prepared for a different Comb.");
  }
  return core::Error();
}

core::Error installPreparedPairAt(const std::string& cert_path, const std::string& key_path,
                                  std::string_view cert_pem, std::string_view key_pem) {
  // Both staged before either is renamed: a failure in between must never leave the new
  // certificate beside the old key, which the daemons would refuse at their next start.
  auto cert = certintegration::Stage(cert_path, cert_pem, 0644, kPreparedPrefix);
  if (!cert.ok()) return core::Wrap("installing the prepared certificate", cert.error());
  // The private key is staged with mode 0600, readable by its owner alone, while the certificate
  // gets 0644.
  auto key = certintegration::Stage(key_path, key_pem, 0600, kPreparedPrefix);
  if (!key.ok()) return core::Wrap("installing the prepared private key", key.error());
  // The link has to be made before the certificate is committed: afterwards cert_path names the
  // new file and the old one could no longer be reached through it.
  const std::string aside = KeepAside(cert_path);
  // Removes the spare link on every way out, success included. After a rollback the rename has
  // already used up the name, so the unlink finds nothing and its result is ignored. It holds a
  // reference, so aside must be declared before it and outlive it.
  struct Drop {
    const std::string& p;
    ~Drop() {
      if (!p.empty()) ::unlink(p.c_str());
    }
  } drop{aside};
  if (core::Error e = cert->Commit()) return core::Wrap("installing the prepared certificate", e);
  if (core::Error e = key->Commit()) {
    if (!aside.empty()) {
      (void)::rename(aside.c_str(), cert_path.c_str());
    } else {
      ::unlink(cert_path.c_str());
    }
    return core::Wrap("installing the prepared private key", e);
  }
  return core::Error();
}

core::Result<preparedInstallResult> installPreparedCertificateWith(const PreparedDelivery& delivery,
                                                                    const localCertificate& cert,
                                                                    const std::function<core::Error()>& root_check,
                                                                    const std::string& keeperd_config) {
  // An empty std::function means no check; calling one would throw, hence the test.
  if (root_check) {
    if (core::Error e = root_check()) return e;
  }
  auto cfg = nodeconfig::Manager(keeperd_config).Load();
  if (!cfg.ok()) return core::Wrap("reading this Comb's keeperd configuration", cfg.error());
  if (cfg->TLSCert.empty() || cfg->TLSKey.empty()) {
    return core::Error::New("this Comb's keeperd tls_cert and tls_key are not configured");
  }
  // This must be read before installPreparedPairAt runs, since that call replaces the file at this
  // same path and OpenDelivery is given the present key.
  auto key_pem = core::ReadFile(cfg->TLSKey);
  if (!key_pem.ok()) return core::Wrap("reading this Comb's TLS private key", key_pem.error());
  const std::string node_id(core::TrimSpace(cfg->NodeID));
  // An empty node_id would be found inside any FQDN by checkPreparedNameMatchesThisComb, so it has
  // to be refused before that check.
  if (node_id.empty()) {
    return core::Error::New(
        "this Comb's node_id is not configured, so the prepared certificate cannot be matched against this Comb");
  }
  certreservation::Reservation want{.reservation_id = delivery.reservation_id,
                                    .fqdn = delivery.fqdn,
                                    .fingerprint = delivery.fingerprint,
                                    .node_id = node_id,
                                    .request_id = delivery.request_id};
  auto opened = certreservation::OpenDelivery(delivery.sealed, cert.pem, *key_pem, want);
  if (!opened.ok()) return core::Wrap("opening the prepared certificate", opened.error());
  if (core::Error e = checkPreparedNameMatchesThisComb(opened->fqdn, node_id)) return e;
  auto pair = origincert::WritePair(core::DirOf(cfg->TLSCert), opened->fqdn, opened->certificate_pem,
                                    opened->private_key_pem);
  if (!pair.ok()) return core::Wrap("installing the prepared pair", pair.error());
  if (core::Error e =
          installPreparedPairAt(cfg->TLSCert, cfg->TLSKey, opened->certificate_pem, opened->private_key_pem)) {
    return e;
  }
  // The reported fingerprint is computed from the certificate just installed, not copied from
  // delivery.fingerprint.
  auto fingerprint = certreservation::CertificateFingerprint(opened->certificate_pem);
  if (!fingerprint.ok()) return core::Wrap("reading the prepared certificate's fingerprint", fingerprint.error());
  return preparedInstallResult{.FQDN = opened->fqdn, .Fingerprint = *fingerprint, .BootstrapRetired = false};
}

}  // namespace varnel::joininstall
