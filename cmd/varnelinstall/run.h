// varnelinstall: runs the applicable checks of the table in order, optionally carries out the
// fixes the operator allowed, reports the results as a table or as JSON and answers an exit code.
//
//   0  -version; or every check that applied ended "ok" or "informational"
//   1  another status; an -apply-network value other than the phrase (then nothing runs and
//      nothing is written); the JSON report could not be written
//   2  a flag error or a help request (the parser's message and usage on standard error)
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/runner.h"
#include "internal/install/install.h"

namespace varnel::varnelinstall {

// The confirmation phrase that alone allows the fix of risk "network".
inline constexpr std::string_view kNetworkPhrase = "yes-modify-network";

// Parses args (without the program name), runs the checks and writes one report to out. With no
// runner the host's tools run for real; with no table the package's table is used. The error is
// for main to log: the parser's ("flag: help requested"), the refused phrase's
// ("-apply-network value %q does not match the required confirmation phrase %q - nothing was
// done"), or the JSON report's write failure.
std::pair<int, core::Error> runWith(const std::vector<std::string>& args, std::ostream& out,
                                    core::Runner* runner = nullptr,
                                    const std::vector<install::Check>* table = nullptr);

// The table report: ID, STATUS, DETAIL and FIX HINT aligned in columns, further lines of a fix
// hint under FIX HINT, then an empty line and "%d/%d checks ok".
void printTable(std::ostream& out, const std::vector<install::Result>& results);

// The JSON report: an array of {"ID", "Status", "Detail", "FixHint"}, indented by two blanks,
// with "<", ">" and "&" escaped, and one final line feed.
std::string jsonReport(const std::vector<install::Result>& results);

// main: logs runWith's error with the date and time in front and exits with its code.
int Main(int argc, char** argv);

}  // namespace varnel::varnelinstall
