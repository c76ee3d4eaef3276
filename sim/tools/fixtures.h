// A Comb's standing answers of one tool, for the host facts a test chooses per Comb (the release
// uname reports, what pkg lists): "<simulator directory>/fixtures/<tool>.json", one JSON object
// from a call's arguments, joined by single blanks, to its answer:
//
//   {"-r": {"stdout": "14.2-RELEASE-p1\n"},
//    "query %n|%v|%o": {"stdout": "dnsmasq|2.90_1,1|dns/dnsmasq\n"},
//    "outdated": {"stderr": "pkg: repository catalogue is missing\n", "exit": 1}}
//
// A call the file names is answered by it ("exit" 0 unless given); any other call, and every call
// on a Comb without the file, is the tool's own. Unlike fault rules, fixtures are never used up
// and are what the host is, not a failure injected into it.
#pragma once

#include <optional>
#include <string>

#include "internal/core/error.h"
#include "sim/tools/tool.h"

namespace varnel::sim {

struct FixtureAnswer {
  std::string out, err;
  int exit_code = 0;
};

// The fixture of this call, if any. A file that does not parse, or an answer of the wrong shape,
// is an error naming the file, so a test never runs on a fixture it did not mean.
core::Result<std::optional<FixtureAnswer>> FindFixture(const Invocation& inv);

// Answers the call from its fixture: true with *code set when there was one (an unreadable
// fixture file is reported on standard error with exit status 70).
bool AnswerFromFixture(Invocation& inv, int* code);

}  // namespace varnel::sim
