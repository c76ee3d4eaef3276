/*
 * Opens the credential bundle sealed to this node, checks it against the node's present state and
 * installs it. installApprovedJoinCredentials drives the whole path: it loads the local key and
 * identity, has openBundle decrypt and verify the payload, runs the checks for each section, and
 * only then writes and restarts services. planBundle holds the rules for the peer key and the
 * token, and serves both the dry check and the real install. There is no rollback, so the order of
 * checks and writes carries the weight.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "internal/certintegration/certintegration.h"
#include "internal/colonycainstall/colonycainstall.h"
#include "internal/colonyleaf/colonyleaf.h"
#include "internal/colonyleafinstall/colonyleafinstall.h"
#include "internal/core/atomic_file.h"
#include "internal/core/runner.h"
#include "internal/core/text.h"
#include "internal/frontendconfig/frontendconfig.h"
#include "internal/joincredential/joincredential.h"
#include "internal/joincredential/lenient.h"
#include "internal/joininstall/joininstall.h"
#include "internal/newfile/newfile.h"
#include "internal/nodeconfig/nodeconfig.h"

namespace varnel::joininstall {

namespace {

// Restarted in this order. The first failure ends the loop, so when keeperd does not restart the
// frontend is not attempted.
constexpr const char* kRestarts[] = {"varnel_keeperd", "varnel_frontend"};

// Drops the file type bits and keeps permissions plus setuid, setgid and sticky: 0100644 gives
// "0644". The mask limits the result to four digits, which fits the buffer.
std::string Mode04o(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// What installJoinCredentialBundle found and will write.
struct BundlePlan {
  nodeconfig::Config keeperd;
  frontendconfig::Config frontend;
  // Both save flags are set in any plan that succeeds, even when the key already stored is the
  // same one.
  bool save_keeperd = false;
  bool save_frontend = false;
  // Set only when nothing exists at the token path; an existing token that matches is left
  // untouched.
  bool write_token = false;
};

// Only reads, so it can run as a check before anything is written. The configurations are loaded
// whole and changed in one field each, which lets the later save carry the other loaded settings
// along. Values equal to the bundle's are accepted, so these rules let the same bundle be
// installed again after an interrupted run.
core::Result<BundlePlan> planBundle(const BundleFields& b, const Paths& paths) {
  if (b.request_id.empty() || b.node_id.empty() || b.peer_api_key.empty() || b.restart_guardrail_token.empty()) {
    return core::Error::New("credential bundle is incomplete");
  }
  BundlePlan plan;
  auto keeperd = nodeconfig::Manager(paths.keeperd_config).Load();
  if (!keeperd.ok()) return core::Wrap("reading keeperd configuration", keeperd.error());
  auto frontend = frontendconfig::Manager{paths.frontend_config}.Load();
  if (!frontend.ok()) return core::Wrap("reading frontend configuration", frontend.error());
  plan.keeperd = *keeperd;
  plan.frontend = *frontend;
  // A different key already there is somebody's working credential: keeping it silently would
  // report success while the Colony knows only the new one.
  if (!plan.keeperd.PeerAPIKey.empty() && plan.keeperd.PeerAPIKey != b.peer_api_key) {
    return core::Error::New("keeperd.json already has a different peer_api_key; refusing to replace it");
  }
  if (!plan.frontend.ManagerAPIKey.empty() && plan.frontend.ManagerAPIKey != b.peer_api_key) {
    return core::Error::New("frontend.json already has a different manager_api_key; refusing to replace it");
  }
  plan.keeperd.PeerAPIKey = b.peer_api_key;
  plan.frontend.ManagerAPIKey = b.peer_api_key;
  plan.save_keeperd = true;
  plan.save_frontend = true;

  struct stat st;
  // lstat looks at the path itself, so a symbolic link is refused below as not a regular file
  // instead of being followed to its target.
  if (::lstat(paths.token.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return core::Wrap("checking restart-guardrail token path", core::PathError("lstat", paths.token, errno));
    }
    plan.write_token = true;
    return plan;
  }
  if (!S_ISREG(st.st_mode)) {
    return core::Error::New("refusing to use " + paths.token + " because it is not a regular file");
  }
  // The mode must be exactly 0600. A stricter 0400 is refused as well, and so is any setuid,
  // setgid or sticky bit.
  if ((st.st_mode & 07777) != 0600) {
    return core::Error::New("refusing to use " + paths.token + " with mode " + Mode04o(st.st_mode) +
                            "; set it to 0600 by hand");
  }
  auto existing = core::ReadFile(paths.token);
  if (!existing.ok()) return core::Wrap("reading existing restart-guardrail token", existing.error());
  // Only the file's side is trimmed, so a stored "tok" with a trailing newline equals "tok" from
  // the bundle.
  if (core::TrimSpace(*existing) != b.restart_guardrail_token) {
    return core::Error::New(
        "this Comb already has a different restart-guardrail token; it was left unchanged and no credentials were "
        "installed");
  }
  return plan;
}

// A command that could not be run and one that exited with a non-zero status are reported alike.
// The files written before stay in place, which is why the message asks for a manual restart.
core::Error restartService(core::Runner& runner, const std::string& name) {
  auto res = runner.Run(core::Context::Background(), {.name = "service", .args = {name, "restart"}});
  if (res.ok() && res->exit_code == 0) return core::Error();
  return core::Error::New("credentials were written, but restarting " + name +
                          " failed; restart it manually before relying on Colony forwarding or restart-guardrail "
                          "confirmations");
}

// The opened bundle with the version its JSON states.
struct Opened {
  joincredential::Bundle bundle;
  // Read from the JSON because Bundle::Version() is computed from the sections present and cannot
  // show what the payload declared. It stays 0 when the member is missing, and the range check
  // then refuses it.
  int64_t version = 0;
};

// The additional data is rebuilt from the local request ID, node ID and certificate fingerprint,
// so an envelope made for other values fails to decrypt. The plaintext is then parsed twice, once
// into the bundle and once as a bare object for its version.
core::Result<Opened> openBundle(std::string_view sealed, const localCertificate& cert, const std::string& key_pem,
                                const std::string& request_id, const std::string& node_id) {
  auto plain = joincredential::Open(sealed, cert.pem, key_pem,
                                    colonyleaf::AdditionalData(request_id, node_id, cert.fingerprint));
  if (!plain.ok()) return core::Wrap("decrypting credentials for this Comb", plain.error());
  auto bundle = joincredential::ParseBundle(*plain);
  auto object = joincredential::ParseObject(*plain, "bundle");
  Opened out;
  // The order of the conditions matters: the object is dereferenced only after it is known to have
  // parsed. A returned error counts as true, so a version that is not an integer ends here too.
  if (!bundle.ok() || !object.ok() || joincredential::LenientInt(*object, "version", &out.version)) {
    return core::Error::New("decrypted credential bundle is malformed");
  }
  out.bundle = std::move(*bundle);
  // Decryption proves what the envelope was bound to, not what the sealer wrote inside it, so the
  // IDs in the payload are compared separately.
  if (out.bundle.request_id != request_id || out.bundle.node_id != node_id) {
    return core::Error::New("decrypted credential bundle is bound to a different request or Comb");
  }
  if (out.version < 1 || out.version > 3) {
    return core::Error::New("decrypted credential bundle uses an unsupported version " + std::to_string(out.version));
  }
  return out;
}

}  // namespace

uid_t Env::EffectiveUID() const { return euid ? euid() : ::geteuid(); }

// A default time point, the clock's epoch, means that no time was set; the epoch itself therefore
// cannot be chosen as a fixed time.
std::chrono::system_clock::time_point Env::Now() const {
  return now == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : now;
}

core::Error checkJoinCredentialBundle(const BundleFields& bundle, const Paths& paths) {
  auto plan = planBundle(bundle, paths);
  return plan.ok() ? core::Error() : plan.error();
}

// Plans afresh instead of taking an earlier plan. The integration step that runs before it is
// handed the keeperd configuration path, and saving a copy loaded before that step could undo
// changes to the file.
core::Error installJoinCredentialBundle(const BundleFields& bundle, const Paths& paths) {
  auto plan = planBundle(bundle, paths);
  if (!plan.ok()) return plan.error();
  if (plan->save_keeperd) {
    if (core::Error e = nodeconfig::Manager(paths.keeperd_config).Save(plan->keeperd)) {
      return core::Wrap("saving keeperd peer credential", e);
    }
  }
  if (plan->save_frontend) {
    if (core::Error e = frontendconfig::Manager{paths.frontend_config}.Save(plan->frontend)) {
      return core::Wrap("saving frontend manager credential", e);
    }
  }
  // The token comes last. If writing it fails, both configurations already hold the new key, and a
  // retry with the same bundle accepts them because the keys are equal.
  if (plan->write_token) {
    if (core::Error e = newfile::writeNewTokenAtomic(paths.token, bundle.restart_guardrail_token)) {
      return core::Wrap("installing Colony restart-guardrail token", e);
    }
  }
  return core::Error();
}

core::Error installApprovedJoinCredentials(std::string_view sealed, const localCertificate& cert,
                                           const std::string& request_id, const Env& env) {
  const Paths& paths = env.paths;
  if (env.EffectiveUID() != 0) {
    return core::Error::New("installing join credentials writes root-owned files; rerun this command from a root shell");
  }
  if (sealed.empty()) {
    return core::Error::New(
        "the Colony approved this join but returned no sealed credential bundle; retry the poll or inspect the "
        "Colony leader's restart-guardrail token");
  }
  auto keeperd = nodeconfig::Manager(paths.keeperd_config).Load();
  if (!keeperd.ok()) return core::Wrap("reading this Comb's keeperd configuration", keeperd.error());
  if (keeperd->TLSKey.empty()) return core::Error::New("this Comb's keeperd tls_key is not configured");
  auto key_pem = core::ReadFile(keeperd->TLSKey);
  if (!key_pem.ok()) return core::Wrap("reading this Comb's TLS private key", key_pem.error());
  // The node ID is this machine's own and not the bundle's, which gives openBundle an independent
  // value to compare with.
  auto identity = localJoinIdentity("", "", paths.tallyd_config);
  if (!identity.ok()) return identity.error();
  auto opened = openBundle(sealed, cert, *key_pem, request_id, identity->node_id);
  if (!opened.ok()) return opened.error();
  const joincredential::Bundle& b = opened->bundle;
  const BundleFields fields{b.request_id, b.node_id, b.peer_api_key, b.restart_guardrail_token};
  const auto now = env.Now();

  // Every check before the first write: a refusal half-way would leave trust material that
  // refuses every retry.
  if (fields.peer_api_key.empty() || fields.restart_guardrail_token.empty()) {
    return core::Error::New("credential bundle is incomplete");
  }
  // Points into the opened bundle, which must stay alive and unchanged until the last install
  // step. Null means that the bundle has no Colony CA section.
  const joincredential::ColonyCA* ca = b.colony_ca ? &*b.colony_ca : nullptr;
  // Filled during the checks and used again for the install, so the leaf that is written is the
  // very one that was checked. It stays empty without a CA section or a sealed leaf, and the leaf
  // and tallyd steps are then skipped.
  std::optional<colonyleaf::Leaf> leaf;
  if (ca != nullptr) {
    if (ca->pinned_fingerprint.empty()) {
      return core::Error::New(
          "the Colony's CA came with no pinned fingerprint, so it cannot be trusted; this Comb will not join a "
          "Colony whose CA nobody compared by hand");
    }
    if (core::Error e = colonycainstall::Check(*ca, ca->pinned_fingerprint, paths.ca_dir, now)) {
      return core::Wrap("installing the Colony CA", e);
    }
    if (!ca->sealed_leaf.empty()) {
      // The leaf is an envelope inside the bundle, opened with the same certificate, key and IDs
      // as the outer one.
      auto opened_leaf = colonyleaf::Open(ca->sealed_leaf, cert.pem, *key_pem, request_id, identity->node_id);
      if (!opened_leaf.ok()) return core::Wrap("opening the sealed raft transport leaf", opened_leaf.error());
      leaf = std::move(*opened_leaf);
      core::Error e = colonyleafinstall::CheckLeaf(*leaf, identity->node_id, ca->certificate_pem, now);
      // Runs only when the leaf passed, so the first failure is the one reported.
      if (!e) e = colonyleafinstall::CheckAbsent(paths.raft_cert, paths.raft_key);
      if (e) return core::Wrap("installing the raft transport leaf", e);
    }
  }
  // A callable because InstallWith takes the privilege check as an argument; the check before the
  // first write uses the same one. It holds env by reference and must not outlive this call.
  auto root = [&env]() -> core::Error {
    if (env.EffectiveUID() == 0) return core::Error();
    return core::Error::New(
        "installing the certificate integration writes root-owned files; rerun this command from a root shell");
  };
  if (b.integration) {
    core::Error e = root();
    if (!e) e = certintegration::CheckInstallable(*b.integration, *keeperd, paths.acme_dir);
    if (e) {
      return core::Wrap("installing the provisioned certificate integration", e);
    }
  }
  // The last check before writing starts. It repeats nothing on disk, and it also catches an empty
  // request or node ID, which the shorter test above does not cover.
  if (core::Error e = checkJoinCredentialBundle(fields, paths)) return e;

  // Writing begins here. The call is made without a CA section too, with a null pointer and an
  // empty fingerprint.
  if (core::Error e = colonycainstall::Install(ca, ca != nullptr ? ca->pinned_fingerprint : "", paths.ca_dir, now)) {
    return core::Wrap("installing the Colony CA", e);
  }
  if (b.integration) {
    if (core::Error e = certintegration::InstallWith(&*b.integration, paths.keeperd_config, root, paths.acme_dir)) {
      return core::Wrap("installing the provisioned certificate integration", e);
    }
  }
  if (leaf) {
    if (core::Error e = colonyleafinstall::Install(&*leaf, identity->node_id, paths.raft_cert, paths.raft_key,
                                                   paths.ca_dir, now)) {
      return core::Wrap("installing the raft transport leaf", e);
    }
    // Comes after the leaf install because it puts the certificate and key paths into play for
    // tallyd; done first, a failed install could leave tallyd pointed at files that are not there.
    if (core::Error e =
            colonyleafinstall::PointTallydAtTheCA(paths.tallyd_config, paths.ca_dir, paths.raft_cert, paths.raft_key)) {
      return core::Wrap("pointing tallyd at the Colony CA", e);
    }
  }
  if (core::Error e = installJoinCredentialBundle(fields, paths)) return e;
  // The runner is needed only from here on, so without one the call reports an error although the
  // credentials are already on disk.
  if (env.runner == nullptr) return core::Error::New("no runner to restart services with");
  for (const char* service : kRestarts) {
    if (core::Error e = restartService(*env.runner, service)) return e;
  }
  return core::Error();
}

}  // namespace varnel::joininstall
