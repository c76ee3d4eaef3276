/*
 * Installs a provisioned certificate integration on a node: the token goes into a file of its own,
 * and the settings that point to it go into the keeperd configuration. The token is staged under a
 * temporary name in the target's directory and renamed into place, with Staged owning the
 * temporary file until then. InstallWith runs the refusals first, then writes the token, and saves
 * the configuration last, so a saved configuration names a token file already in place.
 */
#include "internal/certintegration/certintegration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"
#include "internal/joincredential/joincredential.h"
#include "internal/nodeconfig/nodeconfig.h"

namespace varnel::certintegration {

namespace {

constexpr char kSecretPrefix[] = ".varnel-secret-";

// lstat does not follow links, so a symbolic link counts as present even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

core::Error Refuse(const std::string& path) {
  return core::Error::New("this Comb already has a Cloudflare token at " + path +
                          "; refusing to replace it. Remove it deliberately if you mean to change it.");
}

}  // namespace

Staged::Staged(Staged&& other) noexcept : target_(std::move(other.target_)), temp_(std::move(other.temp_)) {
  // A moved-from string has unspecified content, so it is cleared; otherwise both objects could
  // unlink the same file.
  other.temp_.clear();
}

Staged& Staged::operator=(Staged&& other) noexcept {
  if (this != &other) {
    if (!temp_.empty()) ::unlink(temp_.c_str());
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    other.temp_.clear();
  }
  return *this;
}

Staged::~Staged() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

core::Error Staged::Commit() {
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int e = errno;
    return core::Error::WithErrno(e, "rename " + temp_ + " " + target_ + ": " + core::ErrnoText(e));
  }
  // Gives up ownership, since the temporary name no longer exists; after a failed rename temp_
  // stays set and the destructor removes the file.
  temp_.clear();
  return core::Error();
}

core::Result<Staged> Stage(const std::string& path, std::string_view bytes, mode_t mode, std::string_view prefix) {
  const std::string dir = core::DirOf(path);
  if (core::Error e = core::MakeDirs(dir, 0700)) return core::Wrap("creating " + dir, e);
  Staged staged;
  staged.target_ = path;
  std::string name = dir + "/" + std::string(prefix) + "XXXXXX";
  int fd = ::mkstemp(name.data());
  if (fd < 0) return core::Wrap("staging " + path, core::PathError("open", name, errno));
  // Recorded only once mkstemp has filled in the real name; from here on an early return removes
  // the file through the destructor.
  staged.temp_ = name;
  // Takes the error number as an argument so that closing the descriptor cannot overwrite it.
  auto fail = [&](const char* step, const char* op, int errnum) {
    ::close(fd);
    return core::Wrap(std::string(step) + " " + path, core::PathError(op, name, errnum));
  };
  if (::fchmod(fd, mode) != 0) return fail("staging", "chmod", errno);
  size_t off = 0;
  // write may accept fewer bytes than asked, so the loop resumes at off; a call interrupted before
  // writing anything is simply repeated.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("staging", "write", errno);
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("syncing", "sync", errno);
  // fail is not used here because it would close the descriptor a second time.
  if (::close(fd) != 0) return core::Wrap("staging " + path, core::PathError("close", name, errno));
  return staged;
}

core::Error WriteSecretFile(const std::string& path, std::string_view bytes) {
  auto staged = Stage(path, bytes, 0600, kSecretPrefix);
  if (!staged.ok()) return staged.error();
  if (core::Error e = staged->Commit()) return core::Wrap("installing " + path, e);
  return core::Error();
}

core::Error CheckRoot() {
  if (::geteuid() == 0) return core::Error();
  return core::Error::New(
      "installing the certificate integration writes root-owned files; rerun this command from a root shell");
}

// A configured token file contributes only its directory; the file name is kTokenFileName in both
// cases.
std::string TokenPath(const nodeconfig::Config& keeperd, const std::string& acme_dir) {
  if (!keeperd.CloudflareTokenFile.empty()) {
    return core::DirOf(keeperd.CloudflareTokenFile) + "/" + kTokenFileName;
  }
  return (acme_dir.empty() ? std::string(kDefaultACMEDirectory) : acme_dir) + "/" + kTokenFileName;
}

core::Error CheckInstallable(const joincredential::Integration& integration, const nodeconfig::Config& keeperd,
                             const std::string& acme_dir) {
  if (core::TrimSpace(integration.cloudflare_token).empty()) {
    return core::Error::New("the provisioned integration carries no Cloudflare token");
  }
  if (!keeperd.CloudflareTokenFile.empty() && Exists(keeperd.CloudflareTokenFile)) {
    return Refuse(keeperd.CloudflareTokenFile);
  }
  // A token already at the path this one would take is somebody's live secret as well.
  if (const std::string path = TokenPath(keeperd, acme_dir); Exists(path)) return Refuse(path);
  return core::Error();
}

core::Error InstallWith(const joincredential::Integration* integration, const std::string& keeperd_path,
                        const RootCheck& root_check, const std::string& acme_dir) {
  // No integration is a success that touches nothing and skips even the root check.
  if (integration == nullptr) return core::Error();
  if (root_check) {
    if (core::Error e = root_check()) return e;
  }
  // CheckInstallable tests this too; here it comes before the configuration is read, so a missing
  // token is reported even when that file cannot be loaded.
  if (core::TrimSpace(integration->cloudflare_token).empty()) {
    return core::Error::New("the provisioned integration carries no Cloudflare token");
  }
  nodeconfig::Manager keeperd(keeperd_path);
  auto cfg = keeperd.Load();
  if (!cfg.ok()) return core::Wrap("reading this Comb's keeperd configuration", cfg.error());
  if (core::Error e = CheckInstallable(*integration, *cfg, acme_dir)) return e;
  const std::string token_path = TokenPath(*cfg, acme_dir);
  if (core::Error e = WriteSecretFile(token_path, integration->cloudflare_token + "\n")) {
    return core::Wrap("installing the provisioned Cloudflare token", e);
  }
  cfg->CloudflareTokenFile = token_path;
  cfg->CloudflareZoneID = integration->cloudflare_zone_id;
  cfg->PreparedCertificateSuffix = integration->allowed_suffix;
  // The integration's directory wins, then acme_dir, then the default; the account key falls back
  // to account.key inside whichever was chosen.
  cfg->ACMEDirectory = !integration->acme_directory.empty()
                           ? integration->acme_directory
                           : (acme_dir.empty() ? std::string(kDefaultACMEDirectory) : acme_dir);
  cfg->ACMEAccountKeyFile = !integration->acme_account_key_file.empty() ? integration->acme_account_key_file
                                                                         : cfg->ACMEDirectory + "/account.key";
  // An empty URL or email leaves the configured value alone, unlike the zone and suffix above,
  // which are overwritten even by empty text.
  if (!integration->acme_directory_url.empty()) cfg->ACMEDirectoryURL = integration->acme_directory_url;
  if (!integration->acme_email.empty()) cfg->ACMEEmail = integration->acme_email;
  if (core::Error e = keeperd.Save(*cfg)) return core::Wrap("saving this Comb's keeperd configuration", e);
  return core::Error();
}

}  // namespace varnel::certintegration
