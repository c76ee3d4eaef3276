// An ACME (RFC 8555) client that proves control of each name with DNS-01, publishing the challenge
// value as a TXT record in the Comb's Cloudflare zone and removing it afterwards. It implements
// origincert::Issuer, so issuing and renewal treat it like the Origin CA.
//
// Every call registers the account again (answered as existing after the first time) and creates a
// new order; nothing but the account key file is kept between calls. Safe for concurrent calls.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/origincert/store.h"

namespace varnel::cloudflare {
class Client;
}

namespace varnel::acme {

// The Let's Encrypt production directory, used when DirectoryURL is empty.
inline constexpr const char* kDefaultDirectoryURL = "https://acme-v02.api.letsencrypt.org/directory";

// The longest one Issue may take, whatever the caller's context allows.
inline constexpr std::chrono::minutes kIssueLimit{10};

class Issuer final : public origincert::Issuer {
 public:
  std::string DirectoryURL;    // empty: kDefaultDirectoryURL
  std::string AccountKeyFile;  // the account key; made (P-256, "EC PRIVATE KEY", 0600) when missing
  std::string Email;           // the account contact; empty: none
  std::string ZoneID;          // the Cloudflare zone that receives the TXT records
  std::chrono::nanoseconds PropagationWait{0};  // between publishing and answering; 0: 20 s
  // Seams for tests: the authorities trusted for the ACME server (empty: the system store), the
  // Cloudflare client (null: cloudflare::DefaultClient()) and the pause between polls.
  std::string CAFile;
  const cloudflare::Client* DNS = nullptr;
  std::chrono::milliseconds PollInterval{1000};

  // The validity is ignored: the authority decides. Errors, in the order they can happen:
  // "acme: cloudflare zone ID is not configured", "acme: account key file is not configured",
  // "acme: cloudflare DNS token is empty", "acme: at least one hostname is required", the account
  // key's errors (below), "acme: registering account: %w", "acme: creating order: %w",
  // "acme: fetching authorization: %w", "acme: no dns-01 challenge offered for %s",
  // "acme: computing dns-01 challenge record for %s: %w", "acme: publishing dns-01 challenge for
  // %s: %w", the context's own error when it ends during the propagation wait, "acme: accepting
  // dns-01 challenge for %s: %w", "acme: waiting for authorization of %s: %w", "acme: decoding CSR:
  // %w", "acme: finalizing order: %w", "acme: CA returned no certificate", "acme: parsing issued
  // certificate: %w", "acme: encoding issued certificate chain: %w". Published TXT records are
  // deleted on every return, last first, on a context the caller's cancellation does not end; a
  // failed delete is logged as "acme: cleaning up dns-01 TXT record for %s: %v".
  core::Result<origincert::IssuedCertificate> Issue(const core::Context& ctx, const std::string& token,
                                                    const std::vector<std::string>& hostnames, int validity_days,
                                                    const std::string& csr_pem) const override;

 private:
  core::Result<origincert::IssuedCertificate> issue(const core::Context& ctx, const std::string& token,
                                                    const std::vector<std::string>& hostnames,
                                                    const std::string& csr_pem) const;
};

// The account key at path, made and saved when the file does not exist. Errors: "generating account
// key: %w", "encoding account key: %w", writeKeyFile's, "reading account key file %s: %w",
// "account key file %s does not hold an ECDSA key", "parsing account key file %s: %w",
// "account key file %s is not a PEM-encoded private key". The key is returned as its PEM text.
core::Result<std::string> loadOrCreateAccountKey(const std::string& path);

// Writes data to path through ".varnel-acme-account-*" (0600) in a directory made 0700 when missing.
// Errors: "creating account key directory: %w", "staging account key: %w", "installing account key: %w".
core::Error writeKeyFile(const std::string& path, const std::string& data);

// The DER of a PEM signing request, or "not a PEM-encoded certificate request".
core::Result<std::string> csrDERFromPEM(const std::string& pem);

// The DNS-01 TXT value of a challenge token for the account key (PEM): base64url without padding of
// the SHA-256 of token + "." + the key's RFC 7638 thumbprint.
core::Result<std::string> DNS01Value(const std::string& account_key_pem, const std::string& token);

}  // namespace varnel::acme
