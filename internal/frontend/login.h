// Password login over keeperd: the authenticator that carries a check to this Comb's keeperd, and
// the texts of the login page that tests read.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/frontend/server.h"
#include "internal/managerrpc/client.h"

namespace varnel::frontend {

// Checks a password with keeperd's AuthenticatePassword, each call limited to 5 s: a failed call
// is the error, a non-empty "error" in the answer an error of exactly that text, else "ok".
std::shared_ptr<Authenticator> NewRemoteAuthenticator(std::shared_ptr<managerrpc::ManagerServiceClient> client);

// "too many failed attempts for this account - try again in <remaining>", the remaining lock
// rounded to the nearest second ("15m0s" for 14m59.6s).
std::string lockedLoginText(std::chrono::nanoseconds remaining);

}  // namespace varnel::frontend
