// varnelctl, the operator tool of a Comb: the dispatcher and the subcommand runners.
//
// One run is one command on one thread. A runner takes the arguments after its word and returns
// the exit status: 0 done, 1 refused or failed, 2 the command line was wrong. Runners write their
// own messages; error lines begin "varnelctl <command>: ".
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace varnel::core {
class FlagSet;
}  // namespace varnel::core

namespace varnel::varnelctl {

// Where a run writes, and who it runs as (null: the process's effective user id).
//
// check_only: the run checks its command line and stops there. A runner that accepts its words and
// flags returns 0 before its root check and before it reads, writes, dials or restarts anything; a
// command line it refuses still returns 2. Documentation is held to the real parsers this way.
struct IO {
  std::ostream& out;
  std::ostream& err;
  std::function<uid_t()> euid;
  bool check_only = false;

  uid_t EffectiveUID() const;
};

using Args = std::vector<std::string>;
using Runner = int (*)(const Args&, IO&);

// The whole program: program-level flags (only -version), then the subcommand word. Returns the
// exit status.
int Main(const Args& args, IO& io);

// The overview text of "varnelctl help", ending in a line feed.
const std::string& OverviewText();

// The word → runner table, in the overview's order.
struct Subcommand {
  const char* word;
  Runner run;
};
const std::vector<Subcommand>& Subcommands();

// The command line of a subcommand that takes no arguments: parses the flags, refuses a leftover
// word ("<prefix>takes no arguments, got %q"). Returns the exit status to stop with (0 when the run
// only checks its command line), or -1.
int ParseNoArguments(core::FlagSet& flags, const Args& args, IO& io, std::string_view prefix);

int runInstall(const Args& args, IO& io);
int runJoinAuthorize(const Args& args, IO& io);
int runJoinIntroduce(const Args& args, IO& io);
int runForceRestart(const Args& args, IO& io);
int runPinTrustedPeers(const Args& args, IO& io);
int runPeerCredentialBackfill(const Args& args, IO& io);
int runRestartGuardrailProvision(const Args& args, IO& io);
int runMigrateTLSDir(const Args& args, IO& io);
int runColonyCA(const Args& args, IO& io);
int runCertSetup(const Args& args, IO& io);

// The provisioning step on a given token path, after the command line and the root check.
int restartGuardrailProvision(const std::string& token_path, std::ostream& out, std::ostream& err);

}  // namespace varnel::varnelctl
