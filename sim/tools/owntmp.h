// A Comb's own /tmp, for the processes that must not share theirs with other Combs.
//
// Every process of a Comb sees the host's /tmp, which is how tests hand files to a Comb. A
// program that keeps scratch directories there under its process id cannot live with that:
// pam_wrapper makes /tmp/pam.X holding its owner's pid and removes every such directory whose
// process it cannot see, and each Comb, with its PID namespace of its own, sees none of the other
// Combs' (nor the host's) processes, so the Combs of two labs remove each other's PAM stacks. Such
// a process gets the Comb's own /tmp instead: the Comb's scratch tmpfs at "<state>/tmp" (made by
// the Comb's init, gone with the Comb, seen by no other Comb and not by the host) mounted over
// /tmp in a mount namespace of the process's own, which its children inherit. Every process of
// one Comb that asks for it shares the same one, as the daemons of one host share its /tmp.
//
// One host directory stays in it: the tree the simulator runs from, when it lies under /tmp (a
// clone built there, as CI's may be). The Comb's services are that tree's programs, reached
// through links into it, so without it they would not start.
#pragma once

#include <string>

#include "internal/core/error.h"

namespace varnel::sim {

// Gives the calling (single-threaded) process the Comb's own /tmp from the simulator directory
// state_dir; a directory that is not yet there is made (mode 1777). Errors: "giving the process
// the Comb's own /tmp: <cause>".
core::Error UseOwnTmp(const std::string& state_dir);

// The top-level directory under /tmp that holds real_path ("/tmp/ci/main/build/sim/varnel-simtool"
// -> "/tmp/ci"); "" for a path outside /tmp or directly in it. The Comb's init binds that directory
// at the same place in the Comb's own /tmp.
std::string TreeKeptInOwnTmp(const std::string& real_path);

}  // namespace varnel::sim
