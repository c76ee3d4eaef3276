// Fault injection for the simulated tools. A Comb's simulator directory may hold a file "faults"
// with one rule per line, each a JSON object:
//
//   {"argv": ["service", "varnel_tallyd", "*"], "exit": 1, "stderr": "boom\n"}
//   {"argv": ["sysctl", "-n"], "match": "prefix", "stdout": "7\n", "exit": 0, "times": 2}
//
// "argv" is matched element by element against the call (the tool's name first), each element a
// shell glob ("*", "?", "[...]"); "match" "exact" (the default) needs as many elements as the call
// has, "prefix" lets the call have more. A matching rule answers in the tool's place: "stdout" and
// "stderr" are written, "exit" (default 1) is the exit status, after "delay_ms" milliseconds.
// "times" (default 0: always) limits how many calls the rule answers; uses are counted in
// "faults.hits". The first matching rule that is not used up wins. Blank lines and lines starting
// with "#" are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::sim {

struct FaultRule {
  std::vector<std::string> argv;
  bool prefix = false;
  int exit_code = 1;
  std::string out;
  std::string err;
  int times = 0;
  int delay_ms = 0;
  std::string key;  // identifies the rule's use count: a digest of its line
};

// Parses the rules file; errors read "faults line N: <reason>".
core::Result<std::vector<FaultRule>> ParseFaultRules(std::string_view text);

bool FaultMatches(const FaultRule& rule, const std::vector<std::string>& argv);

// The rule that answers this call, if any, with its use counted. A missing rules file means no
// faults; an unreadable or malformed one is an error, so a test never runs on rules it did not mean.
core::Result<std::optional<FaultRule>> TakeFault(const std::string& state_dir,
                                                  const std::vector<std::string>& argv);

}  // namespace varnel::sim
