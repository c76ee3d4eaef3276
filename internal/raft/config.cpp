/*
 * Completes a copy of the settings, leaving the caller's untouched, and returns the first problem
 * found.
 */
#include "internal/raft/config.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace varnel::raft {

core::Result<Config> Config::withDefaults() const {
  Config c = *this;
  if (c.NodeID.empty()) {
    // One zeroed byte stays out of gethostname's reach, so the name is always terminated.
    char host[HOST_NAME_MAX + 1] = {0};
    if (gethostname(host, sizeof host - 1) != 0) {
      return core::Error::WithErrno(errno, std::string("hostname: ") + core::ErrnoText(errno));
    }
    c.NodeID = host;
  }
  if (c.DataDir.empty()) return core::Error::New("raft: Config.DataDir must be set");
  // Each test adds 0 or 1; a certificate and key without a CA give 2 and are refused.
  int set = !c.TLSCert.empty() + !c.TLSKey.empty() + !c.TLSCA.empty();
  if (set != 0 && set != 3) {
    return core::Error::New("raft: TLSCert, TLSKey, and TLSCA must all be set together, or all left empty");
  }
  if (c.BindAddr.empty()) c.BindAddr = kDefaultBindAddr;
  return c;
}

}  // namespace varnel::raft
