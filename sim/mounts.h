// The file system a Comb sees, made by its init inside fresh mount and PID namespaces:
//   - every mount private, so nothing propagates to or from the host;
//   - a root of its own (binds of the host's top-level directories on the Comb's scratch tmpfs),
//     so new top-level paths stay the Comb's;
//   - a /proc of the Comb's own PID namespace;
//   - overlays over /etc, /usr/local, /var, /run and the tool directories, so the Comb can create
//     its FreeBSD paths and mount points without one byte of the host's files changing;
//   - the state root's directories bound over "/usr/local/etc/varnel", "/var/db/varnel", ...;
//   - a /dev of its own (the harmless host devices, its own pty instance, "/dev/vmm", "/dev/hast");
//   - the simulator directory at "/var/varnel-sim", with a tmpfs of the Comb's at its "tmp": the
//     Comb's own /tmp for the processes that ask for it (tools/owntmp.h);
//   - every FreeBSD tool path, and every Linux tool of the same name, shadowed by the tool program.
// Everything goes away with the namespace when the Comb's last process ends.
#pragma once

#include <string>

#include "internal/core/error.h"
#include "sim/layout.h"

namespace varnel::sim {

// Must run in the Comb's init: a process that is PID 1 of a new PID namespace and alone in a new
// mount namespace.
core::Error SetupCombMounts(const CombSpec& comb, const std::string& tool_binary);

}  // namespace varnel::sim
