/*
 * Keeps assumption results in one JSON file that holds a snapshot with the latest result per key
 * and a history of changes and heartbeats. Load, Append and PurgeStale take the exclusive lock and
 * read the whole file; the last two change the contents in memory and write them back as one
 * atomic replacement. A file that cannot be understood is moved aside under a new name, and the
 * store goes on empty. Reading also gathers storage warnings, which Degraded reports later without
 * touching the file.
 */
#include "internal/assumptions/assumptions.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

namespace varnel::assumptions {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::nanoseconds;

// Time{} is the clock's epoch, 1970, but it serves as the unset mark and is stored as this text. A
// real reading of exactly that instant would therefore read back as unset.
constexpr const char* kZeroTimeText = "0001-01-01T00:00:00Z";

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- Encoding -------------------------------------------------------------------------------

// A malformed member is reported as unparseable, like a file that is not JSON at all.
struct Malformed {};

std::string TimeText(Time t) {
  if (t == Time{}) return kZeroTimeText;
  return core::FormatRFC3339Nano(t, /*local=*/true);
}

// Ages are differences of nanosecond clocks, which hold about 292 years; times far outside this
// system's life would overflow them, so they are refused as malformed (only the zero time is kept).
Time ParseTime(const json& v) {
  if (v.is_null()) return Time{};
  if (!v.is_string()) throw Malformed{};
  const std::string& s = v.get_ref<const std::string&>();
  // Only the start is compared, so the zero time is accepted with any fraction or offset after it.
  if (core::StartsWith(s, "0001-01-01T00:00:00")) return Time{};
  if (s.size() < 4) throw Malformed{};
  // Text that does not start with digits gives 0 and fails the range check. The check comes before
  // the full parse, so a year such as 9999 is refused before it is converted to a time.
  int year = std::atoi(s.substr(0, 4).c_str());
  if (year < 1900 || year > 2200) throw Malformed{};
  auto t = core::ParseRFC3339(s);
  if (!t.ok()) throw Malformed{};
  return *t;
}

// An absent or null member reads as empty, which mirrors PutIfSet leaving empty values out. A
// value of another type makes the whole file malformed.
std::string ParseText(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) throw Malformed{};
  return it->get<std::string>();
}

void PutIfSet(json& obj, const char* name, const std::string& value) {
  if (!value.empty()) obj[name] = value;
}

// The JSON type keeps insertion order, so the order of these statements is the order of members in
// the file.
json KeyJSON(const Key& k) {
  json o = json::object();
  o["kind"] = k.Kind;
  PutIfSet(o, "subject_kind", k.SubjectKind);
  PutIfSet(o, "subject_id", k.SubjectID);
  PutIfSet(o, "dependency_id", k.DependencyID);
  PutIfSet(o, "qualifier", k.Qualifier);
  PutIfSet(o, "observed_by_node_id", k.ObservedByNodeID);
  return o;
}

Key ParseKey(const json& obj) {
  if (obj.is_null()) return Key{};
  if (!obj.is_object()) throw Malformed{};
  // The values are positional and must follow the order in which Key declares its fields.
  return Key{ParseText(obj, "kind"),      ParseText(obj, "subject_kind"), ParseText(obj, "subject_id"),
             ParseText(obj, "dependency_id"), ParseText(obj, "qualifier"),
             ParseText(obj, "observed_by_node_id")};
}

// Serves both snapshot and history rows. They differ in the name of their time member, so the
// caller passes that name and the time.
template <class Row>
json RowJSON(const Row& r, const char* timeName, Time t) {
  json o = json::object();
  o["key"] = KeyJSON(r.Key);
  o["observed_status"] = r.ObservedStatus;
  PutIfSet(o, "reason_code", r.ReasonCode);
  PutIfSet(o, "detail", r.Detail);
  o[timeName] = TimeText(t);
  return o;
}

// Leaves the time unset; the caller fills it in from the member that its row type uses.
template <class Row>
Row ParseRow(const json& o) {
  if (!o.is_object()) throw Malformed{};
  Row r;
  r.Key = ParseKey(o.contains("key") ? o["key"] : json());
  r.ObservedStatus = ParseText(o, "observed_status");
  r.ReasonCode = ParseText(o, "reason_code");
  r.Detail = ParseText(o, "detail");
  return r;
}

Time ParseTimeMember(const json& o, const char* name) {
  auto t = o.find(name);
  return t == o.end() ? Time{} : ParseTime(*t);
}

// One malformed row throws out of the loop, so a list is taken whole or the entire file is treated
// as corrupt.
template <class Row, class Parse>
std::vector<Row> ParseList(const json& env, const char* name, Parse parse) {
  std::vector<Row> rows;
  auto it = env.find(name);
  if (it == env.end() || it->is_null()) return rows;
  if (!it->is_array()) throw Malformed{};
  for (const json& o : *it) rows.push_back(parse(o));
  return rows;
}

struct Envelope {
  int64_t schemaVersion = 0;
  Contents contents;
};

// Throws Malformed for content this store cannot take as an envelope.
Envelope ParseEnvelope(const std::string& text) {
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into Malformed.
  json env = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (env.is_discarded()) throw Malformed{};
  if (env.is_null()) env = json::object();
  if (!env.is_object()) throw Malformed{};
  Envelope e;
  // A missing or null version leaves 0, which is then compared like a written one.
  if (auto it = env.find("schema_version"); it != env.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw Malformed{};
    e.schemaVersion = it->get<int64_t>();
  }
  // Rows of another version are not interpreted. The contents stay empty and readLocked uses the
  // version number in its reason for the quarantine.
  if (e.schemaVersion != kSchemaVersion) return e;
  e.contents.snapshot = ParseList<Result>(env, "snapshot", [](const json& o) {
    Result r = ParseRow<Result>(o);
    r.LastObservedAt = ParseTimeMember(o, "last_observed_at");
    return r;
  });
  e.contents.history = ParseList<HistoryEntry>(env, "history", [](const json& o) {
    HistoryEntry h = ParseRow<HistoryEntry>(o);
    h.RecordedAt = ParseTimeMember(o, "recorded_at");
    return h;
  });
  return e;
}

// ---- Reading ------------------------------------------------------------------------------

std::vector<std::string> QuarantinedFiles(const std::string& path) {
  std::vector<std::string> names;
  // Names are given as the store's path gives its own: the same directory part, then the name.
  size_t slash = path.rfind('/');
  const std::string dirPart = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string prefix = BaseOf(path) + ".corrupt-";
  DIR* d = ::opendir(core::DirOf(path).c_str());
  // A directory that cannot be opened counts as holding no quarantined files, as before the first
  // write.
  if (d == nullptr) return names;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (core::StartsWith(name, prefix)) names.push_back(dirPart + name);
  }
  ::closedir(d);
  // The suffix is a nanosecond count, which has 19 digits for present-day times, so byte order is
  // also time order and the last name is the most recent.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// All six fields are joined even when empty, so a value cannot slip into its neighbour's place:
// kind "a" with subject id "b" differs from kind "a" with subject kind "b". This relies on fields
// not containing the separator.
std::string KeyText(const Key& k) {
  const char sep = '\x1f';
  std::string s = k.Kind;
  for (const std::string* f : {&k.SubjectKind, &k.SubjectID, &k.DependencyID, &k.Qualifier, &k.ObservedByNodeID}) {
    s += sep;
    s += *f;
  }
  return s;
}

core::Result<std::string> Encode(const Contents& c) {
  json env = json::object();
  // The version and both arrays are written even when there are no rows.
  env["schema_version"] = kSchemaVersion;
  json snapshot = json::array();
  for (const Result& r : c.snapshot) snapshot.push_back(RowJSON(r, "last_observed_at", r.LastObservedAt));
  json history = json::array();
  for (const HistoryEntry& h : c.history) history.push_back(RowJSON(h, "recorded_at", h.RecordedAt));
  env["snapshot"] = std::move(snapshot);
  env["history"] = std::move(history);
  try {
    // Details may end inside a character after their 500-byte cut; such bytes become U+FFFD.
    return env.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return core::Error::New(e.what());
  }
}

Manager::Manager(std::string path, core::Clock& clock)
    : path_(path.empty() ? std::string(kDefaultPath) : std::move(path)), clock_(clock) {}

// Replaces both values together, so a warning whose cause is gone disappears at the next completed
// read. Callers hold mu_ exclusively.
void Manager::setWarnings(const std::vector<std::string>& warnings) {
  storageWarning_ = !warnings.empty();
  storageWarningDetail_ = core::Join(warnings, "; ");
}

namespace {

core::Error QuarantineError(const std::string& from, const std::string& to, int errnum) {
  return core::Wrap("assumptions: quarantining corrupt file",
                    core::Error::WithErrno(errnum, fmt::format("rename {} {}: {}", from, to, core::ErrnoText(errnum))));
}

// Moves from to to without ever replacing an existing to. A hard link refuses an existing name
// where rename would replace it; a file system without hard links gets a checked rename.
int MoveNoReplace(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    // For a moment both names point to the same file. If the old name cannot be removed, the new
    // one is taken away again, and the errno of the first failure is kept because the second
    // unlink may change it.
    if (::unlink(from.c_str()) == 0) return 0;
    int e = errno;
    ::unlink(to.c_str());
    return e;
  }
  int e = errno;
  // These codes mean that the link itself was not possible here, so the rename is tried. Others,
  // EEXIST among them, go back to the caller.
  if (e != EPERM && e != ENOTSUP && e != EOPNOTSUPP && e != EMLINK) return e;
  struct stat st {};
  // lstat does not follow links, so a symbolic link with no target still counts as a taken name.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

core::Result<std::string> Manager::quarantineLocked() {
  int64_t nanos = std::chrono::duration_cast<nanoseconds>(clock_.Now().time_since_epoch()).count();
  // Two quarantines within one clock reading must not share a name: the next nanosecond is taken.
  for (int attempt = 0;; ++attempt, ++nanos) {
    std::string target = fmt::format("{}.corrupt-{}", path_, nanos);
    int e = MoveNoReplace(path_, target);
    // If the suffix 100 is taken, 101 is tried next. After 1000 such steps the EEXIST is returned
    // as an error, so the loop ends.
    if (e == EEXIST && attempt < 1000) continue;
    if (e != 0) return QuarantineError(path_, target, e);
    ::chmod(target.c_str(), 0600);  // best effort: the content is already safe under its new name
    return target;
  }
}

// The caller must hold mu_ exclusively, because this sets the warnings and may rename the file.
core::Result<Contents> Manager::readLocked() {
  std::vector<std::string> warnings;
  struct stat st {};
  // The mask covers all permission bits except the owner's read and write: 0644 leaves 0044 and
  // warns, 0600 leaves 0. A missing file fails stat and adds no warning.
  if (::stat(path_.c_str(), &st) == 0 && (st.st_mode & 0177) != 0) {
    warnings.push_back(fmt::format("assumptions file {} has permissions {:#o}, wider than the expected 0600", path_,
                                   st.st_mode & 0777));
  }
  // Listed before the read, so a file moved aside by this very call is reported once, by the
  // message at the end. Later reads find it here and keep warning until it is removed.
  std::vector<std::string> quarantined = QuarantinedFiles(path_);
  if (!quarantined.empty()) {
    warnings.push_back(fmt::format(
        "{} quarantined corrupt assumptions file(s) present (most recent: {}) - review and remove after investigating",
        quarantined.size(), quarantined.back()));
  }
  core::Result<std::string> text = core::ReadFile(path_);
  if (!text.ok()) {
    // Only a missing file means an empty store. Other read failures are returned, so Append cannot
    // take them for empty contents and write over the file.
    if (!core::IsNotExist(text.error())) return text.error();
    setWarnings(warnings);
    return Contents{};
  }
  std::string reason;
  try {
    Envelope env = ParseEnvelope(*text);
    if (env.schemaVersion == kSchemaVersion) {
      setWarnings(warnings);
      return std::move(env.contents);
    }
    reason = fmt::format("unrecognized schema_version {} (this build understands {})", env.schemaVersion,
                         kSchemaVersion);
  } catch (const Malformed&) {
    reason = "unparseable content";
  } catch (const nlohmann::json::exception&) {
    reason = "unparseable content";
  }
  core::Result<std::string> moved = quarantineLocked();
  // If the move fails, the caller gets an error instead of empty contents; otherwise its next
  // write would replace the content that was to be preserved.
  if (!moved.ok()) return moved.error();
  warnings.push_back(fmt::format(
      "assumptions file was corrupt ({}) - preserved as {}, starting fresh rather than overwriting it", reason,
      *moved));
  setWarnings(warnings);
  return Contents{};
}

core::Error Manager::writeLocked(const Contents& contents) {
  // The directory must exist before the atomic write, which a first Append on a new host cannot
  // count on.
  if (core::Error e = core::MakeDirs(core::DirOf(path_), 0755)) return core::Wrap("assumptions: creating store directory", e);
  core::Result<std::string> text = Encode(contents);
  if (!text.ok()) return core::Wrap("assumptions: marshaling", text.error());
  core::AtomicWriteOptions opts;
  opts.temp_pattern = ".assumptions-*.tmp";
  opts.sync = true;
  return core::Wrap("assumptions", core::WriteFileAtomic(path_, *text, 0600, opts));
}

core::Result<Contents> Manager::Load() {
  // The lock is exclusive although the caller only reads, since readLocked may change the warnings
  // and move the file.
  std::unique_lock lock(mu_);
  return readLocked();
}

core::Error Manager::Append(const std::vector<Result>& results, nanoseconds heartbeatInterval, int historyLimit,
                            nanoseconds historyMaxAge) {
  std::unique_lock lock(mu_);
  core::Result<Contents> read = readLocked();
  if (!read.ok()) return read.error();
  Contents c = std::move(*read);

  // Maps each key to its index in the snapshot. An index stays valid when push_back moves the
  // vector's storage, where a pointer would not.
  std::map<std::string, size_t> snapshotIndex;
  for (size_t i = 0; i < c.snapshot.size(); ++i) snapshotIndex.emplace(KeyText(c.snapshot[i].Key), i);
  // Assignment lets the last row of a key win. That is the newest because pruneHistory leaves the
  // stored history sorted by time.
  std::map<std::string, Time> lastRecorded;  // each key's most recent history row
  for (const HistoryEntry& h : c.history) lastRecorded[KeyText(h.Key)] = h.RecordedAt;

  for (const Result& r : results) {
    const std::string key = KeyText(r.Key);
    bool changed = true;
    if (auto it = snapshotIndex.find(key); it != snapshotIndex.end()) {
      Result& old = c.snapshot[it->second];
      // Compared before the old row is overwritten. A new Detail alone is no change: it updates
      // the snapshot but adds no history row.
      changed = old.ObservedStatus != r.ObservedStatus || old.ReasonCode != r.ReasonCode;
      old = r;
    } else {
      // The size before the push is the index of the new row, so a second result with this key in
      // the same batch updates it.
      snapshotIndex.emplace(key, c.snapshot.size());
      c.snapshot.push_back(r);
    }
    auto last = lastRecorded.find(key);
    // With an interval of one hour and a last row at 10:00, an unchanged result at 10:30 adds
    // nothing and one at 11:00 adds a row. A key without history is due at once.
    bool heartbeatDue = last == lastRecorded.end() || r.LastObservedAt - last->second >= heartbeatInterval;
    if (changed || heartbeatDue) {
      c.history.push_back({r.Key, r.ObservedStatus, r.ReasonCode, r.Detail, r.LastObservedAt});
      lastRecorded[key] = r.LastObservedAt;
    }
  }
  c.history = pruneHistory(c.history, historyLimit, historyMaxAge, clock_.Now());
  return writeLocked(c);
}

core::Result<int> Manager::PurgeStale(nanoseconds maxAge, Time now) {
  std::unique_lock lock(mu_);
  // A maximum age of zero or less turns the purge off, and the file is not even read.
  if (maxAge <= nanoseconds(0)) return 0;
  core::Result<Contents> read = readLocked();
  if (!read.ok()) return read.error();
  Contents c = std::move(*read);
  size_t before = c.snapshot.size();
  // A row aged exactly maxAge stays. An unset time counts as 1970, so such a row is dropped under
  // ordinary limits. History is left alone.
  std::erase_if(c.snapshot, [&](const Result& r) { return now - r.LastObservedAt > maxAge; });
  int dropped = static_cast<int>(before - c.snapshot.size());
  // With nothing dropped, the file is not rewritten.
  if (dropped == 0) return 0;
  if (core::Error e = writeLocked(c)) return e;
  return dropped;
}

// Reports what the last completed read found, not the present state of the disk. Both values are
// copied under one shared lock, so they belong together.
std::pair<bool, std::string> Manager::Degraded() const {
  std::shared_lock lock(mu_);
  return {storageWarning_, storageWarningDetail_};
}

std::vector<Result> LatestPerKey(const std::vector<Result>& rows) {
  std::map<std::string, Result> kept;
  for (const Result& r : rows) {
    auto [it, inserted] = kept.emplace(KeyText(r.Key), r);
    // Only a strictly later row replaces the kept one, so of two rows with equal times the first
    // stays. The result comes out ordered by key text.
    if (!inserted && r.LastObservedAt > it->second.LastObservedAt) it->second = r;
  }
  std::vector<Result> out;
  out.reserve(kept.size());
  for (auto& [key, r] : kept) out.push_back(std::move(r));
  return out;
}

// Both limits work per key, so a key that changes often cannot push out the rows of a quiet one. A
// limit or maxAge of zero or less is not applied.
std::vector<HistoryEntry> pruneHistory(const std::vector<HistoryEntry>& rows, int limit, nanoseconds maxAge,
                                       Time now) {
  // Remembers the keys in first-seen order, which the map, sorted by key text, would lose.
  std::vector<std::string> order;
  std::map<std::string, std::vector<HistoryEntry>> groups;
  for (const HistoryEntry& h : rows) {
    std::string key = KeyText(h.Key);
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.push_back(h);
  }
  std::vector<HistoryEntry> out;
  for (const std::string& key : order) {
    std::vector<HistoryEntry>& g = groups[key];
    if (maxAge > nanoseconds(0)) {
      const Time cutoff = now - maxAge;
      // A row exactly at the cutoff is dropped, whereas PurgeStale keeps one of exactly the
      // maximum age.
      std::erase_if(g, [&](const HistoryEntry& h) { return !(h.RecordedAt > cutoff); });
    }
    size_t start = 0;
    // Counts what the age check left: with 5 rows and a limit of 3, start is 2 and the last three
    // are kept. Rows of a key must come in oldest first for these to be the newest.
    if (limit > 0 && g.size() > static_cast<size_t>(limit)) start = g.size() - static_cast<size_t>(limit);
    out.insert(out.end(), g.begin() + static_cast<std::ptrdiff_t>(start), g.end());
  }
  // Merges the groups back into one timeline. Being stable, the sort leaves rows with equal times
  // in the order in which they were gathered.
  std::stable_sort(out.begin(), out.end(),
                   [](const HistoryEntry& a, const HistoryEntry& b) { return a.RecordedAt < b.RecordedAt; });
  return out;
}

}  // namespace varnel::assumptions
