// The install planner: from the few answers an operator gives and whatever configuration already
// exists on the host, one ordered plan of what a Comb needs before its daemons can start — the
// directories, the serving pair, the empty join-authorization store, the restart-guardrail token,
// "common.json", the internal-socket token that tallyd and keeperd share, and the four daemon
// files — printed as a report and, on request, carried out.
//
// The planner never overwrites a field that is already set, never changes a node_id, never
// completes half a TLS pair, never writes an address the serving certificate does not cover, and
// refuses whole (and names) a file that exists but does not load or carries keys this build does
// not know. Decisions look at each file's own contents; what is written back is the daemon
// loader's view of the file (its defaults included) with the planned fields set.
//
// Planning changes nothing on disk: every write is deferred, with its values (paths, the generated
// pair, the tokens, the configurations) fixed when the plan is made. A Plan is used by one thread;
// nothing here takes a lock, as the install is expected to be the only writer of these files.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "internal/core/error.h"
#include "internal/hostcert/hostcert.h"

namespace varnel::hostinstall {

// Directories of the plan; an empty field takes its default when the plan is made.
struct Paths {
  std::string ConfigDir;  // "/usr/local/etc/varnel"
  std::string TLSDir;     // "/usr/local/etc/varnel/tls": "cert.pem" and "key.pem"
  std::string DataDir;    // "/var/db/varnel/tallyd"
  std::string ISODir;     // "/var/db/varnel/isos"
  std::string RunDir;     // "/var/run/varnel": "tallyd.sock"
};

struct Options {
  Paths paths;
  std::string ColonyMember;  // host:port of an existing member: this Comb joins rather than stands alone
  std::string Hostname;      // overrides the system's host name when not blank
  std::string FQDN;          // overrides the FQDN derived from the host name
  std::string ZFSBase;
  std::string Uplink;
  std::string BhyveBridge;
  std::string NATUplink;
  std::string BhyveBootROM;
  std::string RPCAddr;                // keeperd's listening address as the operator names it
  std::string RestartGuardrailToken;  // copied from another Comb; written trimmed
  std::string FrontendHTTPAddr;
  std::string FerrydHTTPAddr;
  // The moment the plan is made for; none means the current time.
  std::optional<std::chrono::system_clock::time_point> Now;

  // Seams for tests; null means the real thing: the system's host name (a failure counts as no
  // name), and the token generator (GenerateToken).
  std::function<core::Result<std::string>()> SystemHostname;
  std::function<core::Result<std::string>()> TokenSource;
};

// Kinds of Action.
inline constexpr std::string_view kCreate = "create";
inline constexpr std::string_view kFill = "fill";
inline constexpr std::string_view kKeep = "keep";
inline constexpr std::string_view kNeeds = "needs";
inline constexpr std::string_view kRefuse = "refuse";

// One line of the plan. Value is "(not shown)" for secrets and keys.
struct Action {
  std::string Kind;
  std::string Path;
  std::string Field;  // empty when the whole file is meant
  std::string Value;
  std::string Reason;

  bool operator==(const Action&) const = default;
};

// The record of Apply's error when every write succeeded but the plan refused something; find it
// with core::As<RefusedError>. The error's text is Text().
struct RefusedError {
  std::vector<std::string> Paths;  // in plan order, each once
  // "hostinstall: <paths joined by ", "> was|were left alone as described above".
  std::string Text() const;
};

class Plan {
 public:
  // Makes the plan. Fails, with no plan, only when the serving certificate or key cannot be
  // checked ("hostinstall: checking %s: %w") or read ("hostinstall: reading %s: %w"), or when a
  // certificate just generated fails its own gate ("hostinstall: the certificate this installer
  // generated failed its own gate: %w"); everything else becomes an action. The loaders' own
  // warnings (a token in a file others may read) go to standard error meanwhile.
  static core::Result<Plan> New(Options options);

  Plan(Plan&&) noexcept;
  Plan& operator=(Plan&&) noexcept;
  ~Plan();

  // The plan as the operator reads it: a heading, every action, and a one-line summary.
  void Report(std::ostream& out) const;

  // Runs the deferred writes in plan order. The first failing write ends it with its error as it
  // is (later writes do not run, nothing is undone); otherwise, when the plan refused anything,
  // an error carrying a RefusedError. Call at most once.
  core::Error Apply();

  const std::vector<Action>& Actions() const;
  const std::string& NodeID() const;   // the decided node identity; empty = undecided
  const std::string& RPCAddr() const;  // the decided keeperd address; empty = undecided
  bool CertExists() const;             // a usable pair is already on disk
  const hostcert::Info& Cert() const;  // the usable certificate, existing or generated
  const Options& options() const;      // the completed options

  struct State;

 private:
  explicit Plan(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// A fresh token: 32 bytes of the system's cryptographic random source in the URL-safe base64
// alphabet without padding (43 characters). "hostinstall: generating a random token: %w".
core::Result<std::string> GenerateToken();

// Replaces path with bytes: a temporary ".hostinstall-*.tmp" in its directory (not created),
// written, synced, closed, given mode exactly (whatever the umask), renamed over the target.
// Failures: "hostinstall: creating temp file in %s: %w" (the directory), "hostinstall: writing
// temp file for %s: %w", "... syncing temp file for %s: %w", "... closing temp file for %s: %w",
// "hostinstall: setting permissions on %s: %w", "hostinstall: renaming into place at %s: %w".
// No temporary file is left behind on any way out.
core::Error WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

// As WriteFileAtomic up to the mode, but placed with link(2), so that a file which appeared at
// path meanwhile is never replaced: "hostinstall: %s appeared while the install ran and was left
// as it is" (the error carries EEXIST), or "hostinstall: linking into place at %s: %w".
core::Error PublishNew(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace varnel::hostinstall
