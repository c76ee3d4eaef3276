// Password login: the whole decision behind keeperd's AuthenticatePassword, apart from gRPC.
//
// The answers never say whether the user exists. In order:
//   no authenticator            -> ok false, "this node has no PAM login configured"
//   empty user name, one longer than 256 bytes, or one with a NUL byte
//                               -> ok false, no text; PAM not asked, nothing recorded
//   user locked                 -> ok false, "account temporarily locked after repeated failed
//                                  attempts; try again in <remaining>" (the remaining lock rounded
//                                  to the nearest second, as "14m59s", "59s", "0s"); PAM not asked,
//                                  nothing recorded
//   every attempt of the window taken by failures and attempts in flight
//                               -> ok false, no text; PAM not asked, nothing recorded
//   the authenticator fails     -> ok false, the error's text; nothing recorded
//   refused (wrong password, account refused)
//                               -> ok false, no text; one failure recorded
//   accepted                    -> ok true, no text; the user's failures forgotten
//
// Thread safety: any number of calls may run at once with the same tracker and authenticator; the
// authenticator is asked without the tracker's lock held, each call on its own.
#pragma once

#include <string>

#include "internal/pam/authenticator.h"
#include "internal/pam/lockout.h"

namespace varnel::pam {

// The AuthenticatePassword response: `ok` and `error`.
struct Answer {
  bool ok = false;
  std::string error;
};

// Decides one login. authenticator may be null (this node has no PAM login configured).
Answer AuthenticatePassword(LockoutTracker& tracker, Authenticator* authenticator, const std::string& user,
                            const std::string& password);

}  // namespace varnel::pam
