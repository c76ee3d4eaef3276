// The spelling in which pfctl prints a loaded rule ("pfctl -sr"), so that what this node loads
// and what pf reports can be compared line for line. pfctl does not echo its input: it expands
// lists in braces into one rule each, writes "block drop" for a plain "block", "all" for "from any
// to any" without ports, "port = 22" for "port 22", quotes labels, names the address family of
// rules with addresses, drops a host's "/32" and adds the state a pass rule keeps by default
// ("flags S/SA keep state" for TCP or any protocol, "keep state" for others). Text already in that
// spelling is left as it is, so one function serves both sides; a line that is no rule this
// system writes keeps its words and so compares as a difference, never as a match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::pf {

// One statement (blanks already collapsed or not) in pfctl's spelling; a statement with a list
// in braces gives one line per item, in pfctl's order.
std::vector<std::string> pfctlForm(std::string_view statement);

}  // namespace varnel::pf
