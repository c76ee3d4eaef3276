/*
 * Moves a Comb's TLS files to their new directory through a plan that is always worked out first.
 * tlsmigrate::New builds the plan, which is either a no-op or is printed; without --apply the
 * command stops there. With it, Apply moves the files and rewrites the configuration, and only
 * after that succeeds are the services restarted, since they have to start with the new paths.
 */
#include "cmd/varnelctl/varnelctl.h"
#include "internal/core/flags.h"
#include "internal/core/runner.h"
#include "internal/core/text.h"
#include "internal/tlsmigrate/tlsmigrate.h"

namespace varnel::varnelctl {

namespace {

constexpr char kPrefix[] = "varnelctl migrate-tls-dir: ";

constexpr char kUsage[] =
    "usage: varnelctl migrate-tls-dir [--apply] [--skip-restart] [--config-dir dir]\n"
    "\n"
    "Moves this Comb's serving certificate and key from the old /usr/local/etc/varnel-tls to the new\n"
    "default /usr/local/etc/varnel/tls, and rewrites the tls_cert, tls_key and manager_tls_ca fields of\n"
    "keeperd.json, frontend.json and ferryd.json to match. It prints and logs only paths, never the\n"
    "private key's contents.\n"
    "\n"
    "It is report-only by default and writes nothing without --apply. A Comb whose configuration already\n"
    "names the new directory, or names no TLS path at all, reports a no-op and exits 0 either way.\n"
    "\n"
    "After a successful --apply that moved anything, keeperd, the front end and ferryd are restarted in\n"
    "that order unless --skip-restart is given. A renewal hook of an ACME client is neither found nor\n"
    "rewritten: update it by hand, as the printed note says.\n"
    "\n"
    "Flags:\n";

// For messages only: two items give "[a b]", none give "[]".
std::string List(const std::vector<std::string>& items) { return "[" + core::Join(items, " ") + "]"; }

}  // namespace

// Returns 2 for an unusable command line, 1 for a failure, and 0 for a report, a no-op or a
// finished move.
int runMigrateTLSDir(const Args& args, IO& io) {
  bool apply = false, skip_restart = false;
  std::string config_dir;
  core::FlagSet fs("varnelctl migrate-tls-dir");
  fs.SetUsageHeader(kUsage);
  fs.Bool("apply", &apply, "perform the move and rewrite the config files; without it, this is a report and changes nothing");
  fs.Bool("skip-restart", &skip_restart,
          "rewrite the files but do not restart keeperd/frontend/ferryd - use this if you would rather restart them "
          "yourself");
  fs.String("config-dir", &config_dir, "defaults to /usr/local/etc/varnel");
  if (fs.Parse(args, io.err) != core::FlagSet::Outcome::kOk) return 2;
  if (!fs.Args().empty()) {
    io.err << kPrefix << "unexpected argument " << core::Quote(fs.Args().front()) << "\n";
    return 2;
  }
  // Ends a check-only run before the uid check and before any plan is made.
  if (io.check_only) return 0;
  // Only --apply needs root; a report goes on under any uid.
  if (apply && io.EffectiveUID() != 0) {
    io.err << kPrefix
           << "--apply moves files under /usr/local/etc/varnel and restarts root-owned services, so it needs an "
              "effective uid of 0.\n"
           << "Re-run without --apply to see the plan first; it needs no privileges at all.\n";
    return 1;
  }
  auto plan = tlsmigrate::New(config_dir);
  if (!plan.ok()) {
    io.err << kPrefix << plan.error().message() << "\n";
    return 1;
  }
  // Checked before apply is looked at, so a second --apply on a migrated Comb ends with 0 and
  // restarts nothing.
  if (plan->NoOp) {
    io.out << kPrefix << "nothing to do - " << plan->NoOpWhy << "\n";
    return 0;
  }
  // Printed in both modes, so an applied run shows what it intends before it changes anything.
  io.out << "varnelctl migrate-tls-dir: plan\n\n"
         << "  move " << List(plan->Moves()) << " from " << plan->OldTLSDir << " to " << plan->NewTLSDir << "\n";
  for (const std::string& f : plan->Files()) io.out << "  rewrite " << f << "\n";
  io.out << "\n";
  if (!apply) {
    io.out << "nothing was changed: this was a report. Re-run with --apply to carry it out.\n";
    return 0;
  }
  // An Error is true when it holds a failure. Returning here keeps the services from being
  // restarted after an incomplete move.
  if (core::Error e = plan->Apply()) {
    io.err << "\n" << kPrefix << e.message() << "\n";
    return 1;
  }
  io.out << "\nmoved " << List(plan->Moves()) << " to " << plan->NewTLSDir << " and rewrote " << List(plan->Files())
         << ".\n";
  if (skip_restart) {
    io.out << "\n--skip-restart given: keeperd/frontend/ferryd were NOT restarted. Restart them yourself for the "
              "move to take effect.\n";
  } else {
    // Declared before the restarter that is built on it, so it is destroyed after it.
    core::PosixRunner runner;
    tlsmigrate::ServiceRestarter restarter(runner);
    // Gives back the services already restarted along with the error. If the second of three
    // fails, done names the first, and the operator knows which ones are left. The rewritten files
    // are not rolled back.
    auto [done, err] = plan->Restart(restarter);
    if (err) {
      io.err << "\n" << kPrefix << "restarted " << List(done) << ", then failed: " << err.message() << "\n"
             << "  The config files are already rewritten to the new path. Finish restarting the rest by hand: "
                "service <name> restart.\n";
      return 1;
    }
    io.out << "restarted " << List(done) << ".\n";
  }
  // Printed after --skip-restart as well, but not after a failed restart, which has already
  // returned.
  io.out << "\n"
         << "If this Comb renews its certificate with an ACME client (acme.sh, or any other)\n"
         << "through a renewal hook that installs the new certificate and key into the old\n"
         << "directory, change that hook's install path by hand to the new directory above.\n"
         << "varnelctl has no fixed place where it could find that hook and rewrite it: the\n"
         << "hook belongs to whatever renewal tooling was set up on this Comb, not to\n"
         << "Varnel.\n";
  return 0;
}

}  // namespace varnel::varnelctl
