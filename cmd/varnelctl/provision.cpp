/*
 * Creates the restart-guardrail token file once and never replaces one that is there. The command
 * entry checks the arguments, then for root, and passes the fixed path to
 * restartGuardrailProvision, which looks for an existing file, generates a token and publishes it.
 * Existence is tested twice, by the early stat and again by the publish step itself, and both lead
 * to the same refusal.
 */
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "cmd/varnelctl/varnelctl.h"
#include "internal/core/flags.h"
#include "internal/core/text.h"
#include "internal/hostinstall/hostinstall.h"

namespace varnel::varnelctl {

namespace {

constexpr char kPrefix[] = "varnelctl restart-guardrail-provision: ";
constexpr char kTokenPath[] = "/usr/local/etc/varnel/restart-guardrail-token";

constexpr char kUsage[] =
    "usage: varnelctl restart-guardrail-provision\n"
    "\n"
    "Generates the restart-guardrail shared secret (ADR-0103) on this Comb, for a Colony where no Comb\n"
    "has one yet.\n"
    "\n"
    "It refuses outright, and writes nothing, when /usr/local/etc/varnel/restart-guardrail-token already\n"
    "exists: that file is a live credential. The existing members receive the value from\n"
    "`varnelctl peer-credential-backfill`, in envelopes encrypted to their pinned keeperd TLS certificates.\n"
    "\n"
    "It prints where the value is, never the value, and the next steps: restart keeperd on this Comb\n"
    "(keeperd reads the token exactly once, at start, so only a restart picks up a value written later),\n"
    "then run `varnelctl peer-credential-backfill` on each existing Comb (members without a token file\n"
    "retrieve it securely from the current leader).\n"
    "\n"
    "Root only: the file is root-owned with mode 0600.\n";

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: a regular
// file's 0100600 prints as 0600. Four octal digits at most, so the buffer is large enough.
std::string Mode(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
  return buf;
}

// Returns the exit status as well as printing, so both places that find a file can return its
// result directly.
int AlreadyThere(const std::string& path, mode_t mode, std::ostream& err) {
  err << kPrefix << path << " already exists (mode " << Mode(mode) << ") - refusing to touch it.\n"
      << "This is a live credential; a file already there is not this command's to second-guess.\n"
      << "If another Comb has a different token, do not replace this one. Reconcile the existing token values "
         "before running the backfill.\n";
  return 1;
}

}  // namespace

int runRestartGuardrailProvision(const Args& args, IO& io) {
  core::FlagSet fs("varnelctl restart-guardrail-provision");
  fs.SetUsageHeader(kUsage);
  // A negative status means carry on; zero or more is the exit status. Parsing comes before the
  // root check, so an ordinary user can still read the usage.
  if (int status = ParseNoArguments(fs, args, io, kPrefix); status >= 0) return status;
  if (io.EffectiveUID() != 0) {
    io.err << kPrefix << "must run as root.\n\n"
           << "It writes /usr/local/etc/varnel/restart-guardrail-token, root-owned at mode 0600. Run it\n"
           << "from a root shell, or with sudo.\n";
    return 1;
  }
  return restartGuardrailProvision(kTokenPath, io.out, io.err);
}

int restartGuardrailProvision(const std::string& token_path, std::ostream& out, std::ostream& err) {
  struct stat st;
  if (::stat(token_path.c_str(), &st) == 0) return AlreadyThere(token_path, st.st_mode, err);
  // Only ENOENT means the path is free. After an error such as EACCES a token might still be
  // there, so the command stops.
  if (errno != ENOENT) {
    err << kPrefix << "checking " << token_path << ": stat " << token_path << ": " << core::ErrnoText(errno) << "\n";
    return 1;
  }
  auto token = hostinstall::GenerateToken();
  if (!token.ok()) {
    err << kPrefix << "generating a random token: " << token.error().message() << "\n";
    return 1;
  }
  // Linked into place, so a token that another process wrote since the check above (or a dangling
  // link there) is never replaced.
  if (core::Error e = hostinstall::PublishNew(token_path, *token + "\n", 0600)) {
    // lstat and not stat, because a dangling link makes publishing fail with EEXIST while stat
    // would follow it and find nothing. If the entry has vanished by now, the publish error is
    // printed instead.
    if (e.Errno() == EEXIST && ::lstat(token_path.c_str(), &st) == 0) return AlreadyThere(token_path, st.st_mode, err);
    err << kPrefix << e.message() << "\n";
    return 1;
  }
  // Reached only once the file is in place. The message gives the path and never the token, since
  // terminal output may be logged.
  out << kPrefix << "generated a new restart-guardrail token at " << token_path
      << " (mode 0600). The value is never printed.\n\n"
      << "Next steps:\n"
      << "  1. Restart keeperd on this Comb so the leader loads the new token.\n"
      << "  2. Run varnelctl peer-credential-backfill on every existing member; followers retrieve the token in an "
         "envelope encrypted to their pinned TLS certificate.\n\n"
      << "Nothing was sent over the network by this command.\n";
  return 0;
}

}  // namespace varnel::varnelctl
