// A certificate store: one directory holding name + ".crt" (the PEM chain, leaf first, 0644),
// name + ".key" (the PEM private key, 0600) and "inventory.json" (0600). Replacements are staged in
// ".varnel-origin-ca-*" files beside their targets and renamed into place, so a reader always sees a
// whole old or a whole new file. Nothing here logs or takes a lock; the functions are safe from any
// thread, and serialising writers of one store is the caller's business (see issue.h).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/origincert/inventory.h"

namespace varnel::origincert {

// What a certificate authority client returns.
struct IssuedCertificate {
  std::string ID;
  std::chrono::system_clock::time_point ExpiresAt = kZeroTime;
  std::string PEM;  // the certificate, leaf first, then any chain
};

// A certificate authority client: the Cloudflare Origin CA or an ACME authority. Issue returns a
// certificate for the key of csr_pem. Implementations are safe for concurrent calls.
class Issuer {
 public:
  virtual ~Issuer() = default;
  virtual core::Result<IssuedCertificate> Issue(const core::Context& ctx, const std::string& token,
                                                const std::vector<std::string>& hostnames, int validity_days,
                                                const std::string& csr_pem) const = 0;
};

struct CSR {
  std::string csr_pem;  // "CERTIFICATE REQUEST", empty subject, the names as DNS SANs
  std::string key_pem;  // P-256 in PKCS #8, "PRIVATE KEY"
};

// A fresh P-256 key and its signing request for the names exactly as given. Errors:
// "at least one hostname is required", "invalid hostname %q" (the trimmed name: empty, or holding a
// blank, "/" or "@"), "generating private key: %w", "creating certificate request: %w",
// "encoding private key: %w".
core::Result<CSR> NewCSR(const std::vector<std::string>& hostnames);

struct PairPaths {
  std::string cert_path;
  std::string key_path;
};

// Installs a certificate and key as dir/name.crt and dir/name.key (dir created 0700 when missing).
// Errors: "invalid certificate name %q" (empty, or holding "/" or "\"), "validating certificate and
// key: %w", "creating certificate directory: %w", "staging certificate: %w", "staging private key:
// %w", "installing certificate: %w", "installing private key: %w". Nothing is written before the
// staging steps; when the key cannot be put in place after the certificate was, the previous
// certificate is put back (or the new one removed when there was none), so the pair on disk always
// belongs together. No staged file outlives the call.
core::Result<PairPaths> WritePair(const std::string& dir, const std::string& name, const std::string& cert_pem,
                                  const std::string& key_pem);

// Replaces dir/"inventory.json" (0600) with the entries. The directory must exist. Errors:
// "encoding certificate inventory: %w", "staging certificate inventory: %w",
// "installing certificate inventory: %w"; the previous file is untouched on failure.
core::Error SaveInventory(const std::string& dir, const std::vector<InventoryEntry>& entries);

// A new ".varnel-origin-ca-*" file in dir holding data with the mode, synced and closed; its path.
// On failure the file is removed and the step's own error returned.
core::Result<std::string> writeTemp(const std::string& dir, const std::string& data, mode_t mode);

}  // namespace varnel::origincert
