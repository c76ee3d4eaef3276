/*
 * Keeps claims, each with its evidence and an expiry, as one JSON array in a file, and judges how
 * far a claim holds at a given time. List, Save and Delete take mu_ and read the whole file afresh
 * through readLocked; the latter two change the list in memory and write all of it back through
 * writeLocked. Nothing is cached between calls. Inside the parser a failure travels as a thrown
 * Unparsable, which readLocked turns into a core::Error. Judging a claim needs neither file nor
 * lock, as the caller passes the time.
 */
#include "internal/assumptionregister/assumptionregister.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

namespace varnel::assumptionregister {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kZeroTimeText = "0001-01-01T00:00:00Z";

bool Blank(const std::string& s) { return core::TrimSpace(s).empty(); }

// "2026-01-02 15:04 CET" in the host's zone.
std::string LocalMinute(Time t) {
  // Time{} is the clock's epoch and means unset here. Without this test an unset time would be
  // shown as a real date in 1970.
  if (t == Time{}) return "0001-01-01 00:00 UTC";
  // floor rounds toward the past also before 1970: half a second before the epoch becomes -1, not
  // 0.
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M %Z", &tm);
  return std::string(buf, n);
}

std::string TimeText(Time t) { return t == Time{} ? kZeroTimeText : core::FormatRFC3339Nano(t, /*local=*/true); }

// A parse failure carries the text that makes the whole file unreadable.
struct Unparsable {
  std::string message;
};

// Only years a nanosecond clock can hold are taken; the zero time stands for unset.
Time ParseTime(const json& v, const char* name) {
  if (v.is_null()) return Time{};
  if (!v.is_string()) throw Unparsable{fmt::format("{} is not a time text", name)};
  const std::string& s = v.get_ref<const std::string&>();
  // Must come before the year check, which would reject year 1. Matching the prefix lets any
  // fraction or zone count as unset, such as "0001-01-01T00:00:00+01:00".
  if (core::StartsWith(s, "0001-01-01T00:00:00")) return Time{};
  // Text that is too short or has no leading digits gives year 0 and is reported as out of range.
  int year = s.size() >= 4 ? std::atoi(s.substr(0, 4).c_str()) : 0;
  // A signed 64-bit count of nanoseconds from 1970 runs from 1677 into 2262, so 2261 is the last
  // year that fits whole.
  if (year < 1679 || year > 2261) throw Unparsable{fmt::format("{} {} is out of range", name, core::Quote(s))};
  auto t = core::ParseRFC3339(s);
  if (!t.ok()) throw Unparsable{t.error().message()};
  return *t;
}

// A missing member and a null both read as empty, while any other type fails the whole file.
// Required fields aren't enforced on reading, so a claim loaded from the file may lack what
// Validate demands.
std::string Text(const json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return "";
  if (!it->is_string()) throw Unparsable{fmt::format("{} is not a text", name)};
  return it->get<std::string>();
}

Time TimeMember(const json& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? Time{} : ParseTime(*it, name);
}

Claim ParseClaim(const json& o) {
  if (!o.is_object()) throw Unparsable{"a claim is not an object"};
  Claim c;
  c.ID = Text(o, "id");
  c.Statement = Text(o, "statement");
  c.Owner = Text(o, "owner");
  c.Scope = Text(o, "scope");
  c.Evidence = Text(o, "evidence");
  c.ExpiresAt = TimeMember(o, "expires_at");
  c.CreatedAt = TimeMember(o, "created_at");
  c.UpdatedAt = TimeMember(o, "updated_at");
  c.ConsequenceIfFalse = Text(o, "consequence_if_false");
  c.VerificationMethod = Text(o, "verification_method");
  c.EvidenceStatus = Text(o, "evidence_status");
  c.LastVerified = TimeMember(o, "last_verified");
  return c;
}

std::vector<Claim> ParseClaims(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    throw Unparsable{e.what()};
  }
  std::vector<Claim> claims;
  // A bare null counts as a register without claims. An empty file doesn't: json::parse throws on
  // it.
  if (doc.is_null()) return claims;
  if (!doc.is_array()) throw Unparsable{"the register is not a JSON array"};
  // One bad claim throws away the entire list. Skipping it instead would let the next Save write
  // the file back without it.
  for (const json& o : doc) claims.push_back(ParseClaim(o));
  return claims;
}

// The ordered JSON type keeps this order in the file. Members that ParseClaim doesn't read are
// lost at the next save, since the file is rebuilt from Claim objects.
json ClaimJSON(const Claim& c) {
  json o = json::object();
  o["id"] = c.ID;
  o["statement"] = c.Statement;
  o["owner"] = c.Owner;
  o["scope"] = c.Scope;
  o["evidence"] = c.Evidence;
  o["expires_at"] = TimeText(c.ExpiresAt);
  o["created_at"] = TimeText(c.CreatedAt);
  o["updated_at"] = TimeText(c.UpdatedAt);
  if (!c.ConsequenceIfFalse.empty()) o["consequence_if_false"] = c.ConsequenceIfFalse;
  if (!c.VerificationMethod.empty()) o["verification_method"] = c.VerificationMethod;
  if (!c.EvidenceStatus.empty()) o["evidence_status"] = c.EvidenceStatus;
  o["last_verified"] = TimeText(c.LastVerified);  // always written: the zero time reads back as unset
  return o;
}

}  // namespace

// Returns the first problem found, in the order of the checks. The current time plays no part, so
// a claim that has already expired can still be saved.
core::Error Claim::Validate() const {
  const std::pair<const char*, const std::string*> required[] = {
      {"id", &ID}, {"statement", &Statement}, {"owner", &Owner}, {"scope", &Scope}, {"evidence", &Evidence}};
  for (const auto& [name, value] : required) {
    if (Blank(*value)) return core::Error::New(fmt::format("assumption register: {} is required", name));
  }
  if (ExpiresAt == Time{}) return core::Error::New("assumption register: expires_at is required");
  if (!EvidenceStatus.empty() && EvidenceStatus != kUnobserved && EvidenceStatus != kSupported &&
      EvidenceStatus != kContradicted && EvidenceStatus != kNotApplicable) {
    return core::Error::New(fmt::format(
        "assumption register: evidence_status {} is not one of unobserved, supported, contradicted, not_applicable",
        core::Quote(EvidenceStatus)));
  }
  if (EvidenceStatus == kSupported && LastVerified == Time{}) {
    return core::Error::New(
        "assumption register: a claim recorded as supported must also record last_verified - a confirmation with "
        "no time is not evidence of anything current");
  }
  // Strictly before: a verification at the very moment of expiry is refused.
  if (LastVerified != Time{} && !(LastVerified < ExpiresAt)) {
    return core::Error::New(fmt::format("assumption register: last_verified ({}) must be before expires_at ({})",
                                        core::FormatRFC3339(LastVerified), core::FormatRFC3339(ExpiresAt)));
  }
  return core::Error();
}

// The order of the tests decides the outcome. Not applicable wins even over expiry, and expiry
// wins over the recorded status, so a claim marked supported turns stale once its time is up.
Evaluation Claim::Evaluate(Time now) const {
  if (EvidenceStatus == kNotApplicable) {
    return {kNotApplicable,
            "recorded as not applying to this environment; it is not a claim about anything here, so it is neither "
            "true nor false."};
  }
  // The moment of expiry already counts as expired: a claim that expires at 12:00 is stale at
  // 12:00 sharp.
  if (!(ExpiresAt > now)) {
    return {kStale, fmt::format("expired {} - its evidence is no longer current, and Varnel has not re-confirmed "
                                "it since.",
                                LocalMinute(ExpiresAt))};
  }
  // Save refuses blank evidence, but a claim read from the file hasn't passed Validate. The same
  // goes for the missing verification time below.
  if (Blank(Evidence)) {
    return {kUnknown, "no supporting evidence is recorded for this claim, so there is nothing to have confirmed it."};
  }
  if (EvidenceStatus == kUnobserved) {
    return {kUnknown,
            "nobody has checked this claim's evidence since it was recorded; that is no evidence either way, not a "
            "pass."};
  }
  if (EvidenceStatus == kContradicted) {
    return {kContradicted,
            "the last recorded check found the supporting evidence does not hold this claim up; anything resting on "
            "it is resting on something false."};
  }
  if (EvidenceStatus == kSupported) {
    if (LastVerified == Time{}) {
      return {kUnknown,
              "the evidence was recorded as supported but no verification time was ever recorded with it, so Varnel "
              "cannot tell how current that confirmation is."};
    }
    if (LastVerified > now) {
      return {kUnknown, "the recorded verification time is in the future, so it is not evidence of anything yet."};
    }
    return {kSupported, fmt::format("evidence recorded as supported and confirmed {}, within this claim's own lifetime.",
                                    LocalMinute(LastVerified))};
  }
  return {kUnknown, fmt::format("the recorded evidence status {} is not one this build recognizes, so it is treated "
                                "as no evidence at all rather than as a pass.",
                                core::Quote(EvidenceStatus))};
}

std::string Encode(const std::vector<Claim>& claims) {
  json doc = json::array();
  for (const Claim& c : claims) doc.push_back(ClaimJSON(c));
  // Invalid UTF-8 in an operator's text is stored as U+FFFD rather than refusing the save.
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

Manager::Manager(std::string path) : path_(path.empty() ? std::string(kDefaultPath) : std::move(path)) {}

// The caller must hold mu_.
core::Result<std::vector<Claim>> Manager::readLocked() {
  core::Result<std::string> text = core::ReadFile(path_);
  if (!text.ok()) {
    // No file yet means an empty register, and the first Save creates it. Any other read error has
    // to be returned: taken as empty, it would let the next Save replace the whole register with a
    // single claim.
    if (core::IsNotExist(text.error())) return std::vector<Claim>{};
    return text.error();
  }
  try {
    // Unparsable isn't derived from json::exception, so each needs its own handler for nothing to
    // escape to the caller.
    return ParseClaims(*text);
  } catch (const Unparsable& e) {
    return core::Error::New(fmt::format("assumption register: parsing {}: {}", path_, e.message));
  } catch (const json::exception& e) {
    return core::Error::New(fmt::format("assumption register: parsing {}: {}", path_, e.what()));
  }
}

// The caller must hold mu_ from the read to this write, or a change made in between would be
// overwritten.
core::Error Manager::writeLocked(const std::vector<Claim>& claims) {
  std::string text = Encode(claims);
  if (core::Error e = core::MakeDirs(core::DirOf(path_), 0755)) return e;
  // Synced before and after the rename: a crash must leave the old register or the new one, never
  // an empty file that would make every later call fail.
  core::AtomicWriteOptions opts;
  opts.temp_pattern = ".assumption-register-*";
  opts.sync = true;
  return core::WriteFileAtomic(path_, text, 0600, opts);
}

core::Result<std::vector<Claim>> Manager::List() {
  std::lock_guard lock(mu_);
  core::Result<std::vector<Claim>> claims = readLocked();
  if (!claims.ok()) return claims;
  // Sorts the returned list, not the file. IDs compare as text, so "c10" comes before "c2".
  std::stable_sort(claims->begin(), claims->end(), [](const Claim& a, const Claim& b) { return a.ID < b.ID; });
  return claims;
}

core::Error Manager::Save(const Claim& claim, Time now) {
  // Checked before the lock and the read, so an invalid claim never touches the file.
  if (core::Error e = claim.Validate()) return e;
  std::lock_guard lock(mu_);
  core::Result<std::vector<Claim>> claims = readLocked();
  if (!claims.ok()) return claims.error();
  Claim stored = claim;
  // The caller's own UpdatedAt and CreatedAt are ignored. A claim first saved at 10:00 and again
  // at 11:00 keeps CreatedAt 10:00 and gets UpdatedAt 11:00, in its old place in the list.
  stored.UpdatedAt = now;
  auto it = std::find_if(claims->begin(), claims->end(), [&](const Claim& c) { return c.ID == claim.ID; });
  if (it != claims->end()) {
    stored.CreatedAt = it->CreatedAt;
    *it = std::move(stored);
  } else {
    stored.CreatedAt = now;
    claims->push_back(std::move(stored));
  }
  return writeLocked(*claims);
}

core::Error Manager::Delete(const std::string& id) {
  if (Blank(id)) return core::Error::New("assumption register: id is required");
  std::lock_guard lock(mu_);
  core::Result<std::vector<Claim>> claims = readLocked();
  if (!claims.ok()) return claims.error();
  auto it = std::find_if(claims->begin(), claims->end(), [&](const Claim& c) { return c.ID == id; });
  // An unknown id is an error, and the file isn't rewritten. Deleting the last claim leaves an
  // empty array, not a missing file.
  if (it == claims->end()) {
    return core::Error::New(fmt::format("assumption register: claim {} does not exist", core::Quote(id)));
  }
  claims->erase(it);
  return writeLocked(*claims);
}

}  // namespace varnel::assumptionregister
