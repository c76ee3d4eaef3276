// varnelctl cert-setup: the guided Cloudflare setup and the certificates issued through this
// Comb's keeperd. runCertSetup (varnelctl.h) is the command; this header holds what its tests
// reach: the run with its outside world made explicit, and the pieces with rules of their own.
//
// The Cloudflare token is never an argument, never echoed and never printed, and no error text
// here carries it.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>

#include "cmd/varnelctl/varnelctl.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace varnel::cloudflare {
class Client;
struct TokenCheck;
}  // namespace varnel::cloudflare

namespace varnel::varnelctl {

inline constexpr char kCertSetupDir[] = "/usr/local/etc/varnel/certs";
inline constexpr char kPeerCAFile[] = "/usr/local/etc/varnel/peer-ca.pem";
inline constexpr char kManagerAPIKeyVariable[] = "VARNEL_MANAGER_API_KEY";

// What a run reads and writes besides its arguments and IO; the defaults are this Comb's.
struct CertSetupEnv {
  std::istream* in = nullptr;  // answers to the questions; null: standard input
  int terminal = 0;            // the hidden question's terminal
  std::string keeperd_config = "/usr/local/etc/varnel/keeperd.json";
  std::string frontend_config = "/usr/local/etc/varnel/frontend.json";
  std::string peer_ca = kPeerCAFile;
  const cloudflare::Client* cloudflare = nullptr;  // null: the process's shared client
  // The Admin key for keeperd; null reads VARNEL_MANAGER_API_KEY. Empty: no key is sent.
  std::function<std::string()> api_key;
};

// runCertSetup with its outside world given.
int runCertSetupWith(const Args& args, IO& io, const CertSetupEnv& env);

// The usage text of the command, ending in a line feed.
const std::string& CertSetupUsage();

// Reads one line from a terminal without echoing it: raw mode, then byte by byte. Ctrl-C ends
// with "cancelled"; backspace and delete remove the last byte; CR or LF ends the input. The
// terminal's settings are put back on every way out. Errors: "the terminal is not interactive,
// so the value cannot be read without echoing it. Use --token-file instead", "putting the
// terminal into no-echo mode: %w. Use --token-file instead", "reading from the terminal: %w" (a
// failed read with nothing collected; with something collected, that is returned).
core::Result<std::string> readSecret(int fd);

// The name must lie inside the suffix, with a label of its own; both are compared lower-cased
// and trimmed, the suffix with a leading dot. Errors: "the name is empty", "no allowed naming
// suffix is set. ...", "the allowed naming suffix must name a domain, not the whole zone",
// "%q is not inside the allowed suffix %q".
core::Error nameAllowedAgainstSuffix(std::string_view name, std::string_view suffix);

// 32 random bytes in URL-safe base64 without padding: 43 characters.
core::Result<std::string> newReservationID();

// The zone given by 32 hex digits is checked as an ID directly; any other text is looked up by
// name first. The check of cert-setup setup.
core::Result<cloudflare::TokenCheck> verifyCloudflareToken(const core::Context& ctx, const cloudflare::Client& client,
                                                           const std::string& token, const std::string& zone);

// "integration.json" of the certificate-setup directory.
struct CertSetupIntegration {
  std::string ZoneID;              // zone_id
  std::string ZoneName;            // zone_name
  std::string AllowedSuffix;       // allowed_suffix, as entered
  std::string ACMEDirectoryURL;    // acme_directory_url, left out when empty
  std::string ACMEEmail;           // acme_email, left out when empty
  std::string ACMEAccountKeyFile;  // acme_account_key_file, left out when empty
};

// Errors: "no Cloudflare integration is saved at %s; run `varnelctl cert-setup setup` first",
// "reading %s: %w", "the saved integration at %s is malformed: %w".
core::Result<CertSetupIntegration> loadCertSetupIntegration(const std::string& path);
// Two-space indented JSON with one final line feed.
core::Result<std::string> encodeJSON(const CertSetupIntegration& record);
// Replaces the file whole (mode 0644, or the mode of the file it replaces), in a directory made
// 0700 when missing. Errors: "creating %s: %w", "encoding the record: %w", "writing %s: %w".
core::Error saveCertSetupIntegration(const std::string& path, const CertSetupIntegration& record);
// The token and one line feed, replacing the file whole at mode 0600. Errors: "creating %s: %w",
// "writing %s: %w".
core::Error saveCloudflareToken(const std::string& path, const std::string& token);

}  // namespace varnel::varnelctl
