// ferryd: the REST shim daemon. Start-up in order: -version (before any configuration), the
// configuration "/usr/local/etc/varnel/ferryd.json" (defaults when absent), a 5 s check that the
// link to keeperd is configured as keeperd really speaks, the 30 s link watch, one lazily
// connecting ManagerService connection, the start-up line, then HTTP or HTTPS until the listener
// fails. No signal handling: a termination signal ends the process at once.
//
// Fatal texts (logged as "ferryd: %v", exit 1):
//   "reading /usr/local/etc/varnel/ferryd.json: <Load's error>"
//   the link checker's mismatch or untrusted-certificate text
//   the dial option's error (an unreadable or certificate-less manager_tls_ca)
//   "dialing keeperd at %s: <cause>"
//   "loading TLS cert/key: <cause>"
//   the listener's error
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace varnel::ferryd {

// What the start-up check needs of the link checker.
class verifier {
 public:
  virtual ~verifier() = default;
  virtual core::Error Verify(const core::Context& ctx, std::chrono::nanoseconds timeout) = 0;
};

using LogFunc = std::function<void(const std::string&)>;

// Nothing when the link verifies; a permanent failure (wrong scheme, untrusted certificate)
// unchanged; any other failure logs the two "ferryd: WARNING:" lines and gives nothing, so that
// ferryd starts degraded.
core::Error checkManagerLink(const core::Context& ctx, verifier& v, std::chrono::nanoseconds timeout,
                             const LogFunc& log);

// The configuration file; a test points it elsewhere.
struct Paths {
  std::string config;
};

// The whole program after flag parsing; returns only when it must end.
core::Error run(const Paths& paths);

// main: flags, then run; the exit status.
int Main(int argc, char** argv, const Paths& paths);

}  // namespace varnel::ferryd
