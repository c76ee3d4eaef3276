/*
 * Takes a reading of the host's packages by running uname and pkg and checking the age of the
 * package catalogue, then gives each package a status. The parsers turn command output into
 * records and keep the lines they cannot read, because such a line may hide an update. Collect
 * combines the readings, and a package is called current only if the outdated list was fully
 * understood and the catalogue is fresh. The headline, counts and fingerprint are computed from
 * the resulting Inventory without running anything more.
 */
#include "internal/hostpkg/hostpkg.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>

#include "internal/core/text.h"

namespace varnel::hostpkg {
namespace {

using namespace std::chrono;

// How one command went: its standard output, or the failure text.
struct Ran {
  // True only for a command that could be run and exited with 0; failure is empty in that case.
  bool ok = false;
  // Also filled when the command ran but exited with another code, so check ok before parsing it.
  std::string out;
  std::string failure;
};

Ran RunHost(const Options& o, const core::Context& ctx, std::string name, std::vector<std::string> args) {
  auto r = o.runner->Run(ctx, core::Command{std::move(name), std::move(args)});
  if (!r.ok()) return {false, "", r.error().message()};
  if (r->exit_code != 0) {
    std::string err(core::TrimSpace(r->err));
    // The command's own error text is preferred; the exit description is used when that text is
    // blank, so a failure always gets some explanation from this branch.
    return {false, r->out, err.empty() ? core::ExitText(*r) : err};
  }
  return {true, r->out, ""};
}

// The non-empty lines, each without one trailing carriage return and trimmed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string line : core::Split(text, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t(core::TrimSpace(line));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string QuotedJoin(const std::vector<std::string>& lines) {
  std::vector<std::string> q;
  for (const auto& l : lines) q.push_back(core::Quote(l));
  return core::Join(q, "; ");
}

core::Result<Time> OSStat(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return core::PathError("stat", path, errno);
  return Time(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec));
}

// Sorts the catalogue file's age into fresh, stale or unknown. The clock reading is passed in so
// that the age and the inventory's timestamp refer to the same moment.
Catalogue ObserveCatalogue(const Options& o, Time t) {
  Catalogue c;
  c.Path = o.CataloguePath;
  auto modified = o.stat ? o.stat(c.Path) : OSStat(c.Path);
  if (!modified.ok()) {
    c.State = "unknown";
    c.Detail = "could not read " + c.Path + " (" + modified.error().message() +
               ") - if pkg uses a non-default SQLITE_PATH, this host's catalogue age is unobservable and no update "
               "verdict is made";
    return c;
  }
  c.ModifiedAt = *modified;
  c.Age = duration_cast<nanoseconds>(t - c.ModifiedAt);
  // A negative age has to be caught first. It would pass the limit test below as smaller than the
  // limit, and a file dated in the future would be called fresh.
  if (c.Age < nanoseconds::zero()) {
    c.State = "unknown";
    c.Detail = c.Path + " has a modification time later than this reading of the clock (" +
               core::FormatRFC3339(t, true) + "); the two disagree, so catalogue freshness is unobservable";
  } else if (o.MaxCatalogueAge < nanoseconds::zero()) {
    c.State = "stale";
    c.Detail = "last refreshed " + AgeText(c.Age) + " ago, and this deployment never treats a catalogue as fresh";
  } else if (c.Age > o.MaxCatalogueAge) {
    // An age exactly equal to the limit is still fresh. With a limit of 24 hours, 24h0m passes and
    // one nanosecond more is stale.
    c.State = "stale";
    c.Detail = "last refreshed " + AgeText(c.Age) + " ago, limit is " + AgeText(o.MaxCatalogueAge);
  } else {
    c.State = "fresh";
    c.Detail = "last refreshed " + AgeText(c.Age) + " ago";
  }
  return c;
}

BaseSystem ObserveBase(const Options& o, const core::Context& ctx) {
  BaseSystem b;
  Ran release = RunHost(o, ctx, "uname", {"-r"});
  // A failure of this second call is tolerated and leaves OSVersion unset; only the release is
  // required to go on.
  Ran version = RunHost(o, ctx, "uname", {"-v"});
  if (!release.ok) {
    b.Status = "unknown";
    b.Detail = "could not read the running kernel release (`uname -r`): " + release.failure;
    return b;
  }
  // Set as soon as the release is known, so it can be true while Status is still "unknown" because
  // of a later pkg failure.
  b.Observed = true;
  b.OSRelease = std::string(core::TrimSpace(release.out));
  if (version.ok) b.OSVersion = std::string(core::TrimSpace(version.out));
  Ran pv = RunHost(o, ctx, "pkg", {"version"});
  if (!pv.ok) {
    b.Status = "unknown";
    b.Detail = "`pkg version` could not be run: " + pv.failure;
    return b;
  }
  std::vector<std::string> lines = Lines(pv.out);
  if (lines.empty()) {
    b.Status = "unknown";
    b.Detail = "`pkg version` produced no output this build can read";
    return b;
  }
  // One line with neither phrase makes the whole verdict unknown, even after an earlier line
  // reported updates. Otherwise a single "updates available" outweighs any number of "up to date"
  // lines.
  bool outdated = false;
  for (const auto& line : lines) {
    std::string lower = core::ToLower(line);
    if (lower.find("updates available") != std::string::npos) {
      outdated = true;
    } else if (lower.find("up to date") == std::string::npos) {
      b.Status = "unknown";
      b.Detail = line;
      return b;
    }
  }
  b.Status = outdated ? "outdated" : "current";
  b.Detail = core::Join(lines, "; ");
  return b;
}

// The installed names, longest first (equal lengths in byte order), for reading tokens of the form
// "<name>-<version>" whose names may themselves hold "-".
class Names {
 public:
  explicit Names(const std::vector<InstalledPackage>& installed) {
    for (const auto& p : installed) {
      version_[p.Name] = p.Version;
      order_.push_back(p.Name);
    }
    // With foo and foo-bar both installed, "foo-bar-1.2" must be read as foo-bar at 1.2. If the
    // shorter name were tried first, it would come out as foo at "bar-1.2".
    std::sort(order_.begin(), order_.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    order_.erase(std::unique(order_.begin(), order_.end()), order_.end());
  }
  bool Installed(const std::string& name) const { return version_.count(name) != 0; }
  // The name and version a token stands for, or nothing.
  std::optional<std::pair<std::string, std::string>> Resolve(const std::string& token) const {
    // A bare name without a version resolves to the installed version, before prefixes are tried.
    if (auto it = version_.find(token); it != version_.end()) return std::make_pair(token, it->second);
    for (const auto& name : order_) {
      // The length test comes first so that the index is in range, and the dash test stops foo
      // from claiming "foobar-1".
      if (token.size() > name.size() && core::StartsWith(token, name) && token[name.size()] == '-') {
        return std::make_pair(name, token.substr(name.size() + 1));
      }
    }
    return std::nullopt;
  }

 private:
  std::map<std::string, std::string> version_;
  std::vector<std::string> order_;
};

}  // namespace

std::pair<bool, std::string> DescribePrivilege(unsigned euid) {
  if (euid == 0) return {true, "effective uid is 0"};
  return {false, "effective uid is " + std::to_string(euid) + ", not 0"};
}

// Shows at most two units and truncates: 59 seconds is "59s", 119 seconds is "1m", 3725 seconds is
// "1h2m" and 90061 seconds is "1d1h".
std::string AgeText(std::chrono::nanoseconds d) {
  if (d < nanoseconds::zero()) return "-" + AgeText(-d);
  const auto s = duration_cast<seconds>(d).count();
  if (d < minutes(1)) return std::to_string(s) + "s";
  if (d < hours(1)) return std::to_string(s / 60) + "m";
  if (d >= hours(24)) return std::to_string(s / 86400) + "d" + std::to_string(s % 86400 / 3600) + "h";
  return std::to_string(s / 3600) + "h" + std::to_string(s % 3600 / 60) + "m";
}

// pkg's names, versions and origins never hold blanks or control characters; a line that does is
// not pkg's, and reading it as a package would claim what nothing established.
static bool Plain(const std::string& s) {
  // Reading bytes as unsigned keeps those above 0x7f from turning negative and failing the test as
  // if they were control characters. An empty string passes, so callers check for emptiness
  // themselves.
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// Accepts exactly three fields: "foo|1.0|misc/foo" is a package, "foo|1.0" goes to unreadable. The
// origin may be empty, the name and version may not.
QueryReading ReadQuery(const std::string& out) {
  QueryReading r;
  for (const auto& line : Lines(out)) {
    auto parts = core::Split(line, "|");
    if (parts.size() == 3) {
      std::string name(core::TrimSpace(parts[0])), version(core::TrimSpace(parts[1])),
          origin(core::TrimSpace(parts[2]));
      if (!name.empty() && !version.empty() && Plain(name) && Plain(version) && Plain(origin)) {
        r.packages.push_back(InstalledPackage{name, version, origin});
        continue;
      }
    }
    r.unreadable.push_back(line);
  }
  std::stable_sort(r.packages.begin(), r.packages.end(),
                   [](const InstalledPackage& a, const InstalledPackage& b) { return a.Name < b.Name; });
  return r;
}

// Understands two layouts. In "foo-1.0 < foo-1.1" the candidate 1.1 is taken from the same line.
// If the word before "<" is a bare installed name, the package is remembered as pending and a
// following ">" line supplies the version.
OutdatedReading ReadOutdated(const std::string& out, const std::vector<InstalledPackage>& installed) {
  OutdatedReading r;
  const Names names(installed);
  std::string pending;
  auto map = [&](const std::string& name, const std::string& version) {
    // A repeated name replaces its earlier candidate, so a package has one candidate at most.
    for (auto& c : r.candidates) {
      if (c.first == name) {
        c.second = version;
        return;
      }
    }
    r.candidates.emplace_back(name, version);
  };
  for (const auto& line : Lines(out)) {
    std::vector<std::string> f = core::Fields(line);
    auto lt = std::find(f.begin(), f.end(), "<");
    auto gt = std::find(f.begin(), f.end(), ">");
    const bool has_lt = lt != f.end(), has_gt = gt != f.end();
    if (has_lt && has_gt) {
      r.unreadable.push_back(line);
    } else if (has_lt) {
      const size_t i = static_cast<size_t>(lt - f.begin());
      auto resolved = i > 0 ? names.Resolve(f[0]) : std::nullopt;
      // The word after "<" must begin with the same package name and a dash, which also guarantees
      // that the substr below starts within the string.
      if (i == 0 || i + 1 >= f.size() || !resolved || !core::StartsWith(f[i + 1], resolved->first + "-")) {
        r.unreadable.push_back(line);
        continue;
      }
      const std::string& name = resolved->first;
      if (names.Installed(f[i - 1])) {
        pending = name;  // the next ">" line names the candidate
      } else {
        map(name, f[i + 1].substr(name.size() + 1));
      }
    } else if (has_gt) {
      const size_t k = static_cast<size_t>(gt - f.begin());
      if (pending.empty() || k + 1 >= f.size()) {
        r.unreadable.push_back(line);
        continue;
      }
      auto resolved = names.Resolve(f[k + 1]);
      if (resolved && resolved->first == pending) {
        map(pending, resolved->second);
      } else {
        r.unreadable.push_back(line);
      }
      // Cleared on a mismatch too, so that a later ">" line cannot be paired with a package it
      // does not belong to.
      pending.clear();
    } else {
      r.unreadable.push_back(line);
    }
  }
  // A package still waiting at the end is recorded as unreadable, because dropping it would let it
  // be called current despite a reported update.
  if (!pending.empty()) r.unreadable.push_back("<line for " + pending + " had no candidate line>");
  return r;
}

Inventory Collector::Collect(const core::Context& ctx) const {
  const Options& o = options_;
  core::Clock& clock = o.clock != nullptr ? *o.clock : core::SystemClock();
  Inventory inv;
  inv.ObservedAt = clock.Now();
  inv.Cat = ObserveCatalogue(o, inv.ObservedAt);
  inv.Base = ObserveBase(o, ctx);

  Ran query = RunHost(o, ctx, "pkg", {"query", "%n|%v|%o"});
  QueryReading installed;
  if (query.ok) {
    installed = ReadQuery(query.out);
  } else {
    // Stored as an unreadable entry so that a failed query takes the same route into Unknowns as
    // bad lines do, and an empty list is not mistaken for a host without packages.
    installed.unreadable.push_back("`pkg query` could not be run: " + query.failure);
  }
  for (const auto& p : installed.packages) {
    // This package marks the base system, so it sets a flag and is kept out of Ports and its
    // counts.
    if (p.Name == "FreeBSD") {
      inv.Base.PkgBasePackage = true;
    } else {
      inv.Ports.push_back(p);
    }
  }
  if (!installed.unreadable.empty()) {
    inv.Unknowns.push_back({"installed package list", "`pkg query` produced " +
                                                          std::to_string(installed.unreadable.size()) +
                                                          " line(s) this build cannot read: " +
                                                          QuotedJoin(installed.unreadable)});
  }

  Ran outdated = RunHost(o, ctx, "pkg", {"outdated"});
  OutdatedReading updates;
  if (outdated.ok) {
    inv.RawOutdatedOutput = outdated.out;
    updates = ReadOutdated(outdated.out, installed.packages);
  } else {
    inv.Unknowns.push_back({"update availability", "`pkg outdated` could not be read: " + outdated.failure});
  }
  if (outdated.ok && !updates.unreadable.empty()) {
    inv.Unknowns.push_back({"update availability", "`pkg outdated` produced " + std::to_string(updates.unreadable.size()) +
                                                       " line(s) this build cannot read, so no package can be called "
                                                       "current: " +
                                                       QuotedJoin(updates.unreadable)});
  }

  std::string sentence;
  if (inv.Cat.State == "unknown") {
    sentence = "this host's package catalogue freshness could not be established (" + inv.Cat.Detail + ")";
  } else if (inv.Cat.State == "stale") {
    sentence = o.MaxCatalogueAge < nanoseconds::zero()
                   ? "this host's package catalogue was last refreshed " + AgeText(inv.Cat.Age) +
                         " ago, and this deployment is configured never to trust a catalogue's age; refreshing it "
                         "means `pkg update`, which this page never runs"
                   : "this host's package catalogue was last refreshed " + AgeText(inv.Cat.Age) + " ago (limit " +
                         AgeText(o.MaxCatalogueAge) + "), and refreshing it means `pkg update`, which this page never runs";
  }

  // The order of the tests matters. A named candidate is positive evidence and counts even with a
  // stale catalogue or other unreadable lines. The absence of one proves something only when the
  // output was read completely and the catalogue is fresh.
  for (auto& p : inv.Ports) {
    auto c = std::find_if(updates.candidates.begin(), updates.candidates.end(),
                          [&](const auto& kv) { return kv.first == p.Name; });
    if (c != updates.candidates.end()) {
      p.Status = "outdated";
      p.Candidate = c->second;
      p.Detail = "pkg reports " + p.Name + "-" + p.Version + " installed, " + p.Candidate + " available";
    } else if (!outdated.ok) {
      p.Status = "unknown";
      p.Detail = "`pkg outdated` could not be read, so this package's update status is unobserved";
    } else if (!updates.unreadable.empty()) {
      p.Status = "unknown";
      p.Detail = "`pkg outdated` produced output this build cannot read, so this package's update status is unobserved";
    } else if (inv.Cat.State == "fresh") {
      p.Status = "current";
      p.Detail.clear();
    } else {
      p.Status = "unknown";
      p.Detail = sentence;
    }
  }
  // Overrides whatever ObserveBase concluded, "outdated" included, since that verdict is not
  // relied on without a fresh catalogue.
  if (inv.Cat.State != "fresh") {
    inv.Base.Status = "unknown";
    inv.Base.Detail = sentence;
    inv.Unknowns.push_back({"package catalogue", sentence});
  }
  return inv;
}

std::string Inventory::Headline() const {
  // Unknowns outrank known updates: three outdated packages and one unknown give "unknown".
  if (!Unknowns.empty()) return "unknown";
  if (Base.Status == "outdated" || OutdatedCount() > 0) return "updates_available";
  return "up_to_date";
}

int Inventory::OutdatedCount() const {
  return static_cast<int>(std::count_if(Ports.begin(), Ports.end(), [](const auto& p) { return p.Status == "outdated"; }));
}

// Counts the recorded reasons, not the packages whose status is "unknown"; one stale catalogue is
// a single entry however many packages it affects.
int Inventory::UnknownCount() const { return static_cast<int>(Unknowns.size()); }

// Hashes only names, versions and verdicts. The time, the age and the detail texts are left out,
// so two readings with the same facts match even when taken at different moments.
std::string Inventory::Fingerprint() const {
  std::string bytes;
  auto put = [&](const std::string& s) {
    bytes += s;
    // The terminating zero byte keeps neighbouring entries apart; without it "ab" then "c" would
    // hash like "a" then "bc".
    bytes.push_back('\0');
  };
  put("osrelease=" + Base.OSRelease);
  put("base=" + Base.Status);
  put(std::string("pkgbase=") + (Base.PkgBasePackage ? "true" : "false"));
  put("catalogue=" + Cat.State);
  for (const auto& p : Ports) put("pkg=" + p.Name + "|" + p.Version + "|" + p.Status + "|" + p.Candidate);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  // Keeps the first 8 of SHA-256's 32 bytes, giving 16 hex digits.
  for (int i = 0; i < 8; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

}  // namespace varnel::hostpkg
