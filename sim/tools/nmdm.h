// nmdm(4) null-modem pairs of a Comb. FreeBSD makes "/dev/nmdmNA" and "/dev/nmdmNB" on first
// open; here a pair is two pseudo-terminals whose master sides a relay process joins, so what is
// written to one side is read from the other and both sides are real terminals (`stty raw` works
// on them). The device paths are links to the terminals' slave sides. Tools that would open a
// pair first (bhyve for its com ports, daemon for the devices its command names) make it.
#pragma once

#include <string>
#include <vector>

#include "internal/core/error.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

// Makes the pair of a unit unless it exists with its relay alive.
core::Error EnsureNmdm(const ToolEnv& env, int unit);

// The units of the "/dev/nmdmN[AB]" paths inside a text, in order of appearance.
std::vector<int> NmdmUnitsIn(const std::string& text);

}  // namespace varnel::sim
