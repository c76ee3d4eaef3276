// What software a Comb runs, read without changing anything: the running FreeBSD release, the
// installed packages, the updates pkg(8) knows of, and how old the package catalogue is on which
// every "up to date" claim rests. Nothing is claimed without evidence: a package is "current" only
// when the update listing was read whole and the catalogue is fresh; whatever could not be
// established is an Unknown with its reason, and one Unknown makes the headline "unknown". No
// command that changes the host (pkg update among them) is ever run.
//
// Commands, through the Runner with the caller's context, in this order:
//   uname -r; uname -v; pkg version (only after a good uname -r);
//   pkg query %n|%v|%o (every installed package); pkg outdated
// A failure's text is the command's standard error, trimmed, or the run error's own text ("exit
// status 1", "exec: ...") when it wrote nothing there.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/runner.h"

namespace varnel::hostpkg {

using Time = std::chrono::system_clock::time_point;

// "current", "outdated", "unknown".
using UpdateStatus = std::string;
// "fresh", "stale", "unknown".
using CatalogueState = std::string;

struct Unknown {
  std::string Subject;  // what could not be established
  std::string Reason;
};

struct Catalogue {
  std::string Path;  // the file whose modification time stands for the last refresh
  CatalogueState State;
  Time ModifiedAt{};  // zero when unread
  std::chrono::nanoseconds Age{0};
  std::string Detail;
};

struct InstalledPackage {
  std::string Name, Version, Origin;
  UpdateStatus Status;
  std::string Candidate;  // the available version when outdated
  std::string Detail;
};

struct BaseSystem {
  std::string OSRelease;  // `uname -r`
  std::string OSVersion;  // `uname -v`
  bool PkgBasePackage = false;  // the base system is installed as the package "FreeBSD"
  UpdateStatus Status;
  std::string Detail;
  bool Observed = false;  // the kernel release was read
};

struct Inventory {
  Time ObservedAt{};
  BaseSystem Base;
  std::vector<InstalledPackage> Ports;  // sorted by name, without the base package
  Catalogue Cat;
  std::vector<Unknown> Unknowns;  // in the order found
  std::string RawBaseVersionOutput;  // left empty by collection
  std::string RawOutdatedOutput;     // `pkg outdated`'s standard output, verbatim

  // "unknown" with any Unknown; else "updates_available" when the base or a package is
  // outdated; else "up_to_date".
  std::string Headline() const;
  int OutdatedCount() const;  // packages only, the base not counted
  int UnknownCount() const;
  // 16 lower-case hex digits: the first 8 bytes of a SHA-256 over the release, the base status,
  // the base-package flag, the catalogue state and each package's name, version, status and
  // candidate. Times, ages and details do not enter it.
  std::string Fingerprint() const;
};

struct Options {
  core::Runner* runner = nullptr;  // required
  core::Clock* clock = nullptr;    // the system clock when unset
  // The modification time of a file; the file system's when unset.
  std::function<core::Result<Time>(const std::string&)> stat;
  std::string CataloguePath = "/var/db/pkg/local.sqlite";
  // A negative age means no catalogue is ever fresh; an age equal to the limit is fresh.
  std::chrono::nanoseconds MaxCatalogueAge = std::chrono::hours(24 * 14);
};

// Whether the process has root rights: {true, "effective uid is 0"} or {false, "effective uid is
// N, not 0"}. Collection does not consult it.
std::pair<bool, std::string> DescribePrivilege(unsigned euid);

class Collector {
 public:
  explicit Collector(Options options) : options_(std::move(options)) {}
  // Always a complete inventory: every failure is recorded inside it. Keeps no state; safe to run
  // from several tasks at once.
  Inventory Collect(const core::Context& ctx) const;

 private:
  Options options_;
};

// The age form of the texts: "59s", "1m", "3h5m", "1d0h", "-5s"; whole units, truncated.
std::string AgeText(std::chrono::nanoseconds d);

// The parsers, apart from the runs.
struct QueryReading {
  std::vector<InstalledPackage> packages;  // sorted by name
  std::vector<std::string> unreadable;
};
QueryReading ReadQuery(const std::string& out);

struct OutdatedReading {
  std::vector<std::pair<std::string, std::string>> candidates;  // name to available version
  std::vector<std::string> unreadable;
};
// Resolves names against the installed packages (name, version).
OutdatedReading ReadOutdated(const std::string& out, const std::vector<InstalledPackage>& installed);

}  // namespace varnel::hostpkg
