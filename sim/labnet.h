// The lab's network: a namespace of its own holding a bridge, and one veth pair per Comb from
// the bridge to the Comb's "em0". Every address stays in 127.0.0.0/8: a Comb keeps 127.0.0.1 for
// itself on its loopback and carries its 127.0.0.N on em0 (with route_localnet, so the kernel
// routes loopback addresses over the link), and nothing in the lab has a route to anywhere else.
// Cutting a Comb off takes its bridge port down, as a pulled cable would; the Comb itself then
// finds no route (its link-down route is ignored), the others wait for an answer that never comes.
// The links are configured with the host's ip(8), one-way cuts with its tc(8).
#pragma once

#include <string>
#include <sys/types.h>

#include "internal/core/error.h"

namespace varnel::sim {

// Starts the holder of the lab's network namespace (a child that sleeps there and dies with the
// caller) and puts the bridge up; returns the holder's pid.
core::Result<pid_t> CreateLabNetwork();

// Links a Comb (by the host pid of its init, which is in a network namespace of its own) to the
// bridge as port number index, with its address on em0.
core::Error LinkComb(pid_t holder, int index, pid_t init_pid, const std::string& address);

// Takes the Comb's bridge port down (cut) or up again (mend).
core::Error SetCombLink(pid_t holder, int index, bool up);

// Cuts one direction only, the link staying up: what goes to the Comb (to_comb) or what comes
// from it is dropped, as by a one-way fault of a switch. ClearOneWay lets both through again.
core::Error DropOneWay(pid_t holder, int index, pid_t init_pid, bool to_comb);
core::Error ClearOneWay(pid_t holder, int index, pid_t init_pid);

}  // namespace varnel::sim
