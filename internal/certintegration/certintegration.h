// The certificate integration a joining Comb receives inside its sealed join credentials: the
// Cloudflare token, written as a secret file, and the Cloudflare and ACME settings, written into
// keeperd.json so that this Comb can issue and renew its own public certificate.
//
// Also the secret-file writer that the certificate setup shares: WriteSecretFile replaces a file
// whole, through a temporary file beside it, so that a reader sees the old or the new file.
//
// Nothing here keeps state. One process at a time is expected to install (the operator's).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/core/error.h"

namespace varnel::joincredential {
struct Integration;
}  // namespace varnel::joincredential

namespace varnel::nodeconfig {
struct Config;
}  // namespace varnel::nodeconfig

namespace varnel::certintegration {

inline constexpr char kDefaultACMEDirectory[] = "/usr/local/etc/varnel/acme";
inline constexpr char kTokenFileName[] = "cloudflare-token";

// A staged file: written, synced, closed and given its mode under a temporary name beside its
// target, not yet in place. The temporary name is removed when the value goes, unless Commit
// renamed it over the target.
class Staged {
 public:
  Staged() = default;
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&& other) noexcept;
  ~Staged();

  // Renames the temporary file over the target (an existing file is replaced). The error is the
  // rename's own ("rename <temp> <target>: <reason>").
  core::Error Commit();
  const std::string& target() const { return target_; }

 private:
  friend core::Result<Staged> Stage(const std::string&, std::string_view, mode_t, std::string_view);
  std::string target_;
  std::string temp_;
};

// Stages bytes for path with mode under a temporary "<prefix><random>" in path's directory, which
// is created with its parents (0700) when missing. Errors: "creating %s: %w" (the directory),
// "staging %s: %w" (creating, setting the mode, writing or closing the temporary file), "syncing
// %s: %w" (both naming the target).
core::Result<Staged> Stage(const std::string& path, std::string_view bytes, mode_t mode, std::string_view prefix);

// Replaces path with bytes at mode 0600 through a temporary ".varnel-secret-<random>": Stage's
// errors, then "installing %s: %w" when the rename fails. The temporary name is gone on every way
// out.
core::Error WriteSecretFile(const std::string& path, std::string_view bytes);

// The root check of InstallWith: "installing the certificate integration writes root-owned
// files; rerun this command from a root shell" unless the effective user id is 0.
core::Error CheckRoot();

using RootCheck = std::function<core::Error()>;

// Where the token goes: "cloudflare-token" in the directory of keeperd.json's
// cloudflare_token_file when that is set, else in acme_dir (empty: kDefaultACMEDirectory).
std::string TokenPath(const nodeconfig::Config& keeperd, const std::string& acme_dir = "");

// What InstallWith refuses, checked against keeperd.json as loaded, without writing anything:
// "the provisioned integration carries no Cloudflare token" (empty after trimming blanks); "this
// Comb already has a Cloudflare token at %s; refusing to replace it. Remove it deliberately if
// you mean to change it." when cloudflare_token_file names something that exists; and the same
// text for a file already at the token path that would otherwise be replaced silently.
core::Error CheckInstallable(const joincredential::Integration& integration, const nodeconfig::Config& keeperd,
                             const std::string& acme_dir = "");

// Installs the integration (none: nothing to do) for the keeperd.json at keeperd_path: root check
// (its error unchanged), CheckInstallable (after "reading this Comb's keeperd configuration: %w"),
// the token untrimmed with one line break through WriteSecretFile ("installing the provisioned
// Cloudflare token: %w"), then keeperd.json's cloudflare_token_file (the token path),
// cloudflare_zone_id and prepared_certificate_suffix (as delivered, empty removes them),
// acme_directory (delivered, else acme_dir's default), acme_account_key_file (delivered, else
// "account.key" in that directory), acme_directory_url and acme_email (only when delivered
// non-empty); every other key as loaded ("saving this Comb's keeperd configuration: %w").
core::Error InstallWith(const joincredential::Integration* integration, const std::string& keeperd_path,
                        const RootCheck& root_check, const std::string& acme_dir = "");

}  // namespace varnel::certintegration
