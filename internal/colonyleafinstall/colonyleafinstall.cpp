/*
 * Checks a received leaf against the CA certificate on this host, stores its certificate and key
 * as two new files, and names them in tallyd's configuration. Install runs every check before its
 * first write, so a refused leaf leaves nothing behind. PointTallydAtTheCA is a separate step that
 * does not look at the files it names, so it belongs after a successful Install with the same
 * paths and CA directory.
 */
#include "internal/colonyleafinstall/colonyleafinstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/colonyca/colonyca.h"
#include "internal/colonyleaf/colonyleaf.h"
#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/newfile/newfile.h"
#include "internal/tallydconfig/tallydconfig.h"

namespace varnel::colonyleafinstall {

namespace {

constexpr char kPrefix[] = "colonyleafinstall: ";

std::string Or(const std::string& path, const char* fallback) { return path.empty() ? fallback : path; }

// The error carries EEXIST as well as the text, so a caller can recognise the case by number.
// CheckAbsent and writeNewFile both use it and so report a taken path alike.
core::Error Exists(const std::string& path) {
  return core::Error::WithErrno(EEXIST, std::string(kPrefix) + path +
                                            " already exists, and an existing raft transport certificate is never "
                                            "replaced; remove it by hand only if this Comb is being rebuilt");
}

core::Error writeNewFile(const std::string& path, std::string_view bytes, mode_t mode) {
  newfile::Step step = newfile::Step::kNone;
  core::Error e = newfile::Publish(path, bytes, mode, {.prefix = ".colonyleafinstall-", .suffix = ".tmp"}, &step);
  if (!e) return e;
  // Something took the path after CheckAbsent looked. Only the link step is read this way, because
  // EEXIST from another step would not be about the final path.
  if (step == newfile::Step::kLink && e.Errno() == EEXIST) return Exists(path);
  if (step == newfile::Step::kCreate) return core::Wrap(std::string(kPrefix) + "creating " + path, e);
  return core::Wrap(std::string(kPrefix) + "writing " + path, e);
}

}  // namespace

core::Error CheckAbsent(const std::string& cert_path, const std::string& key_path) {
  for (const std::string& p : {Or(cert_path, kDefaultCertPath), Or(key_path, kDefaultKeyPath)}) {
    struct stat st;
    // lstat does not follow links, so a link to nothing still counts as present. Any lstat failure
    // counts as absent, a missing parent directory included; the later write then reports the
    // problem.
    if (::lstat(p.c_str(), &st) == 0) return Exists(p);
  }
  return core::Error();
}

core::Error CheckLeaf(const colonyleaf::Leaf& leaf, std::string_view node_id, std::string_view ca_pem,
                      std::chrono::system_clock::time_point now) {
  // The trimmed copy only detects a blank id. Verification gets node_id as it came, matching
  // LeafNames in colonyleaf, which puts the id into the certificate untrimmed.
  const std::string node(core::TrimSpace(node_id));
  if (node.empty()) {
    return core::Error::New(std::string(kPrefix) +
                            "the joining Comb's node id is required; the leaf's names are checked against it");
  }
  if (now == std::chrono::system_clock::time_point{}) now = std::chrono::system_clock::now();
  if (core::Error e = colonyca::VerifyLeafAgainstCA(leaf.certificate_pem, ca_pem, {std::string(node_id)}, now)) {
    return e;
  }
  auto fp = colonyca::Fingerprint(ca_pem);
  if (!fp.ok()) return core::Wrap(std::string(kPrefix) + "fingerprinting the Colony CA", fp.error());
  // The chain to the CA is already verified at this point, so the claimed fingerprint is an
  // additional check and an empty claim passes.
  if (!leaf.ca_fingerprint.empty() && core::ToLower(leaf.ca_fingerprint) != core::ToLower(*fp)) {
    return core::Error::New(std::string(kPrefix) + "the leaf claims it was issued by CA " + leaf.ca_fingerprint +
                            " but the CA this Comb holds fingerprints as " + *fp);
  }
  return core::Error();
}

core::Error Install(const colonyleaf::Leaf* leaf, std::string_view node_id, const std::string& cert_path,
                    const std::string& key_path, const std::string& ca_dir, std::chrono::system_clock::time_point now) {
  if (leaf == nullptr) return core::Error::New(std::string(kPrefix) + "there is no leaf to install");
  // CheckLeaf repeats this test. Doing it here reports a blank id even when the CA certificate
  // cannot be read.
  if (core::TrimSpace(node_id).empty()) {
    return core::Error::New(std::string(kPrefix) +
                            "the joining Comb's node id is required; the leaf's names are checked against it");
  }
  auto ca = core::ReadFile(ca_dir + "/ca.pem");
  if (!ca.ok()) return core::Wrap(std::string(kPrefix) + "reading the Colony CA certificate", ca.error());
  if (core::Error e = CheckLeaf(*leaf, node_id, *ca, now)) return e;
  // The defaults are filled in once, so that the check, the writes and the removal below act on
  // the same paths.
  const std::string cert = Or(cert_path, kDefaultCertPath);
  const std::string key = Or(key_path, kDefaultKeyPath);
  // This finds an existing key before the certificate is written. Without it, that key would show
  // up only at the second write and the certificate would have to be removed again.
  if (core::Error e = CheckAbsent(cert, key)) return e;
  if (core::Error e = writeNewFile(cert, leaf->certificate_pem, 0644)) return e;
  if (core::Error e = writeNewFile(key, leaf->private_key_pem, 0600)) {
    // A certificate without its key would stop tallyd and refuse every retry; this run made it,
    // so this run takes it back.
    ::unlink(cert.c_str());
    return e;
  }
  return core::Error();
}

core::Error PointTallydAtTheCA(const std::string& tallyd_path, const std::string& ca_dir, const std::string& cert_path,
                               const std::string& key_path) {
  tallydconfig::Manager m{tallyd_path};
  auto cfg = m.Load();
  if (!cfg.ok()) return core::Wrap(std::string(kPrefix) + "reading tallyd's configuration", cfg.error());
  // A configured certificate counts as success and ends the call before anything is saved. A value
  // of spaces counts as blank.
  if (!core::TrimSpace(cfg->RaftTLSCert).empty()) return core::Error();
  // The file's own keys, not the loader's defaults, are what is written back: a default spelled
  // out in the file would no longer follow the program's.
  tallydconfig::Config own;
  // The path comes from the manager because tallyd_path may be empty. A file that does not exist
  // is no error here: own stays at its initial value and Save receives just the four settings
  // below.
  if (auto bytes = core::ReadFile(m.path()); bytes.ok()) {
    auto decoded = tallydconfig::DecodeOwn(*bytes);
    if (!decoded.ok()) return core::Wrap(std::string(kPrefix) + "reading tallyd's configuration", decoded.error());
    own = *decoded;
  } else if (!core::IsNotExist(bytes.error())) {
    return core::Wrap(std::string(kPrefix) + "reading tallyd's configuration", bytes.error());
  }
  // The settings are changed together and saved in one call. The paths are stored as text, without
  // a check that anything exists there.
  own.RaftTLSEnabled = true;
  own.RaftTLSCert = Or(cert_path, kDefaultCertPath);
  own.RaftTLSKey = Or(key_path, kDefaultKeyPath);
  own.RaftTLSCA = ca_dir + "/ca.pem";
  if (core::Error e = m.Save(own)) return core::Wrap(std::string(kPrefix) + "saving tallyd's configuration", e);
  return core::Error();
}

}  // namespace varnel::colonyleafinstall
