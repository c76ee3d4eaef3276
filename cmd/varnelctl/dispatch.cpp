/*
 * Turns the command line into a call to one subcommand and returns that subcommand's exit status.
 * Main parses the global flags, answers version and help requests itself, then looks up the next
 * word in the table and hands over the words after it.
 */
#include <unistd.h>

#include "cmd/varnelctl/varnelctl.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/core/flags.h"
#include "internal/core/text.h"

namespace varnel::varnelctl {

// A caller can set euid to stand in for the process's own uid; when it is empty, the system is
// asked.
uid_t IO::EffectiveUID() const { return euid ? euid() : ::geteuid(); }

const std::vector<Subcommand>& Subcommands() {
  // Later commands join this table as they are built; an unknown word is a usage error.
  static const std::vector<Subcommand> table{
      {"install", &runInstall},
      {"join-authorize", &runJoinAuthorize},
      {"join-introduce", &runJoinIntroduce},
      {"force-restart", &runForceRestart},
      {"pin-trusted-peers", &runPinTrustedPeers},
      {"peer-credential-backfill", &runPeerCredentialBackfill},
      {"restart-guardrail-provision", &runRestartGuardrailProvision},
      {"migrate-tls-dir", &runMigrateTLSDir},
      {"colony-ca", &runColonyCA},
      {"cert-setup", &runCertSetup},
  };
  return table;
}

// Returns 2 for help, a bad flag or a stray word, 0 when check-only mode is satisfied, and -1 to
// carry on. Callers return any status of 0 or more, so real work belongs after this call.
int ParseNoArguments(core::FlagSet& flags, const Args& args, IO& io, std::string_view prefix) {
  if (flags.Parse(args, io.err) != core::FlagSet::Outcome::kOk) return 2;
  if (!flags.Args().empty()) {
    io.err << prefix << "takes no arguments, got " << core::Quote(flags.Args().front()) << "\n";
    return 2;
  }
  return io.check_only ? 0 : -1;
}

int Main(const Args& args, IO& io) {
  core::FlagSet flags("varnelctl");
  bool* version = buildinfo::RegisterVersionFlag(flags);
  switch (flags.Parse(args, io.err)) {
    case core::FlagSet::Outcome::kOk: break;
    case core::FlagSet::Outcome::kHelp: return 0;
    case core::FlagSet::Outcome::kError: return 2;
  }
  if (*version) {
    io.out << buildinfo::Report("varnelctl");
    return 0;
  }
  const Args& rest = flags.Args();
  if (rest.empty()) {
    io.err << OverviewText();
    return 2;
  }
  const std::string& word = rest.front();
  if (word == "-h" || word == "help" || word == "--help") {
    io.out << OverviewText();
    return 0;
  }
  for (const Subcommand& sub : Subcommands()) {
    // The match is exact, with no abbreviations, and the subcommand receives a new list without
    // its own name.
    if (word == sub.word) return sub.run(Args(rest.begin() + 1, rest.end()), io);
  }
  io.err << "varnelctl: unknown subcommand " << core::Quote(word) << "\n\n" << OverviewText();
  return 2;
}

}  // namespace varnel::varnelctl
