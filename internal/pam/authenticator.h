// Checking an account's password with the host's PAM stack.
//
// Authenticator is the seam password login asks; PAMAuthenticator is the real one, on the system's
// PAM library. Each Authenticate call runs one PAM transaction of its own (start, authentication,
// account management, end) and nothing more: no credentials are established and no session is
// opened for the account.
//
// Thread safety: Authenticate may run on any number of threads at once; PAMAuthenticator keeps no
// state between calls. Set ServiceName before the first call and leave it alone afterwards.
#pragma once

#include <string>
#include <utility>

#include "internal/core/error.h"

namespace varnel::pam {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // True when the password is right for the user and the account may log in now, false when not.
  // An error means the check could not be made at all; it says nothing about the password.
  virtual core::Result<bool> Authenticate(const std::string& user, const std::string& password) = 0;
};

class PAMAuthenticator final : public Authenticator {
 public:
  PAMAuthenticator() = default;
  explicit PAMAuthenticator(std::string service_name) : ServiceName(std::move(service_name)) {}

  // The PAM service the transactions run under (a file of the host's PAM configuration).
  std::string ServiceName;

  // Starts a transaction for ServiceName and user whose conversation answers every prompt, echoed
  // or not, with the password and every other message (error, information) with an empty answer.
  // Then authentication and account management run with no flags; a refusal by either (wrong
  // password, unknown user, expired or locked account, access rules) is false. The transaction is
  // always ended once it has started. A user name containing a NUL byte is false without asking
  // PAM, which would see only the part before it. The password is never logged.
  //
  // Errors: "pam: ServiceName must be set"; "pam: starting transaction for service <quoted
  // service>: <PAM's text for the failure>".
  core::Result<bool> Authenticate(const std::string& user, const std::string& password) override;
};

}  // namespace varnel::pam
