/*
 * Restarts this Comb's services as root and turns the outcome into messages and an exit status.
 * Arguments are checked first, then the uid, and only then does the restart run. Its result
 * separates success, a stop before anything was restarted and a stop part way; the messages,
 * including the run's own, go to the error stream.
 */
#include "cmd/varnelctl/varnelctl.h"
#include "internal/core/flags.h"
#include "internal/core/text.h"
#include "internal/forcerestart/forcerestart.h"

namespace varnel::varnelctl {

namespace {

constexpr char kPrefix[] = "varnelctl force-restart: ";

constexpr char kUsage[] =
    "usage: varnelctl force-restart\n"
    "\n"
    "Restarts this Comb's keeperd and then its tallyd through 'service', each confirmed\n"
    "by its own listener port, and leaves the pending-restart records the restart\n"
    "guardrail reads. It takes no restart lease and refuses on the Colony's leader.\n";

}  // namespace

int runForceRestart(const Args& args, IO& io) {
  core::FlagSet fs("varnelctl force-restart");
  fs.SetUsageHeader(kUsage);
  // Check-only mode also ends here, before the root test and before anything is restarted.
  if (int status = ParseNoArguments(fs, args, io, kPrefix); status >= 0) return status;
  if (io.EffectiveUID() != 0) {
    io.err << kPrefix << "must run as root.\n"
           << "\n"
           << "It restarts keeperd and tallyd and writes the pending-restart records that the\n"
           << "restart guardrail reads, and both need root. Run it from a root shell, or with\n"
           << "sudo. Restarting keeperd alone is `service varnel_keeperd restart`, which needs\n"
           << "nothing but a root shell.\n";
    return 1;
  }
  forcerestart::Options options;
  options.out = &io.err;
  forcerestart::Outcome result = forcerestart::Run(options);
  if (!result.err) return 0;
  // With nothing restarted, the warning about mixed builds below would be false, so this case ends
  // early.
  if (result.restarted.empty()) {
    io.err << "\nvarnelctl force-restart: stopped before restarting anything.\n";
    return 1;
  }
  io.err << "\nvarnelctl force-restart: stopped at " << result.stopped_at << ".\n"
         << "  This Comb is now running a mix of the old and the new build.\n"
         << "  Finish or roll back before moving to the next Comb.\n";
  // An UnconfirmedError is kept apart because there the restart command isn't what failed; with
  // any other error its message is printed.
  if (core::As<forcerestart::UnconfirmedError>(result.err) == nullptr) {
    io.err << "  The restart command itself failed: " << result.err.message() << "\n";
  }
  return 1;
}

}  // namespace varnel::varnelctl
