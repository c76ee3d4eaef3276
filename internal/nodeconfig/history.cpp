// The change history of "keeperd.json": one record per changed key, appended to
// "keeperd.config-history.json" beside the file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "internal/core/text.h"
#include "internal/jsonstrict/jsonstrict.h"
#include "internal/nodeconfig/nodeconfig.h"
#include "internal/nodeconfig/schema.h"

namespace varnel::nodeconfig {

namespace {

using Json = nlohmann::ordered_json;

// Counted in bytes and inclusive: 2048 passes, 2049 is refused.
constexpr size_t kMaxNoteBytes = 2048;
// Neither marker can be mistaken for a recorded value, since those are JSON texts and no JSON text
// starts with a parenthesis.
constexpr char kUnset[] = "(unset)";
constexpr char kRedacted[] = "(set; value redacted)";

// Matches whole key names exactly. A new key that holds a secret must be added here, or Shown lets
// its value into the history file in the clear.
bool IsSecret(std::string_view key) {
  return key == "peer_api_key" || key == "tallyd_token" || key == "pulsekite_endpoint" || key == "pulsekite_badge_url";
}

// Measures the notes as they are handed in; whether surrounding blanks count depends on the caller
// having trimmed them first.
core::Error checkNoteLengths(std::string_view rationale, std::string_view evidence) {
  if (rationale.size() <= kMaxNoteBytes && evidence.size() <= kMaxNoteBytes) return core::Error();
  return core::Error::New("nodeconfig: rationale and evidence must be at most 2048 characters");
}

// Each written key's compact JSON text, as it stands in the file.
std::map<std::string, std::string> ValueTexts(const Config& cfg) {
  std::map<std::string, std::string> out;
  const Json encoded = KeeperdSchema().Encode(cfg);
  for (const auto& item : encoded.items()) {
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw.
    out[item.key()] = item.value().dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return out;
}

// What the history shows of a value text: secrets only as set or unset.
std::string Shown(std::string_view key, const std::string& text) {
  bool unset = text.empty() || text == "\"\"" || text == "null";
  // Tested before IsSecret, so a cleared secret reads "(unset)" and not as redacted. An empty text
  // means the key was not encoded at all; false and 0 count as set values and are shown.
  if (unset) return kUnset;
  if (IsSecret(key)) return kRedacted;
  return text;
}

// Members appear in the file in the order they are added here, because ordered_json keeps it.
// Empty texts and a false Attested are left out, which DecodeChange reads back as the defaults;
// field, origin and changed_at are written in any case.
Json EncodeChange(const ConfigChange& c) {
  Json out = Json::object();
  out["field"] = c.Field;
  if (!c.Previous.empty()) out["previous"] = c.Previous;
  if (!c.Current.empty()) out["current"] = c.Current;
  out["origin"] = c.Origin;
  if (!c.Rationale.empty()) out["rationale"] = c.Rationale;
  if (!c.Evidence.empty()) out["evidence"] = c.Evidence;
  out["changed_at"] = core::FormatRFC3339Nano(c.ChangedAt);
  if (c.Attested) out["attested"] = true;
  return out;
}

// Fills c from one record. A null record or an absent member leaves the defaults in place, and
// keys not looked up here are ignored, so they are lost when the list is next written.
core::Error DecodeChange(const Json& v, ConfigChange& c) {
  if (v.is_null()) return core::Error();
  if (!v.is_object()) return commonconfig::TypeError(v, "a history record");
  const std::pair<const char*, std::string ConfigChange::*> texts[] = {
      {"field", &ConfigChange::Field},   {"previous", &ConfigChange::Previous},   {"current", &ConfigChange::Current},
      {"origin", &ConfigChange::Origin}, {"rationale", &ConfigChange::Rationale}, {"evidence", &ConfigChange::Evidence},
  };
  for (const auto& [key, member] : texts) {
    if (auto it = v.find(key); it != v.end()) {
      if (core::Error err = commonconfig::DecodeMember(*it, key, c.*member)) return err;
    }
  }
  // A missing or null time is accepted and leaves ChangedAt as it was; a text that does not parse
  // fails the record.
  if (auto it = v.find("changed_at"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return commonconfig::TypeError(*it, "field changed_at of type time");
    auto t = core::ParseRFC3339(it->get<std::string>());
    if (!t.ok()) return t.error();
    c.ChangedAt = *t;
  }
  if (auto it = v.find("attested"); it != v.end()) {
    if (core::Error err = commonconfig::DecodeMember(*it, "attested", c.Attested)) return err;
  }
  return core::Error();
}

// One bad record fails the whole list. That matters to appendLocked, which writes back what it
// gets from here: a record skipped in silence would be gone from the file.
core::Result<std::vector<ConfigChange>> DecodeHistory(std::string_view bytes) {
  auto doc = jsonstrict::Parse(bytes);
  if (!doc.ok()) return doc.error();
  std::vector<ConfigChange> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return commonconfig::TypeError(*doc, "a list of history records");
  for (const Json& item : *doc) {
    ConfigChange c;
    if (core::Error err = DecodeChange(item, c)) return err;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// An empty Error means accepted. The match is exact, so "operator" passes while "Operator" and ""
// are refused.
core::Error ValidateOrigin(std::string_view origin) {
  static const std::set<std::string_view> kOrigins = {"default", "incident", "operator", "migration", "automation"};
  if (kOrigins.count(origin)) return core::Error();
  return core::Error::New("nodeconfig: invalid change origin " + core::Quote(origin));
}

std::chrono::system_clock::time_point Manager::now() const { return clock_->Now(); }

// The caller holds mu_. A file that does not exist is an empty history, while one that cannot be
// read or decoded is an error, so callers do not take a damaged history for a new one.
core::Result<std::vector<ConfigChange>> Manager::readHistoryLocked() const {
  auto data = commonconfig::ReadIfExists(historyPath());
  if (!data.ok()) return data.error();
  if (!data->has_value()) return std::vector<ConfigChange>();
  auto history = DecodeHistory(**data);
  if (!history.ok()) {
    return core::WrapMessage("nodeconfig: decode history: " + history.error().message(), history.error());
  }
  return history;
}

// The caller holds mu_, which keeps another append through this Manager from coming between the
// read and the write. The whole list is read, extended and written again, so the cost grows with
// the history. A failed read returns before the write and leaves the file as it is.
core::Error Manager::appendLocked(std::vector<ConfigChange> records) {
  auto history = readHistoryLocked();
  if (!history.ok()) return history.error();
  Json list = Json::array();
  for (const ConfigChange& c : *history) list.push_back(EncodeChange(c));
  for (const ConfigChange& c : records) list.push_back(EncodeChange(c));
  return commonconfig::WriteAtomic(kPkg, historyPath(), commonconfig::Marshal(list));
}

// Compares the two configurations key by key through their JSON texts and appends one record for
// each difference. Going from uplink "em0" to "em1" gives one record; a key found on one side only
// has an empty text on the other, which Shown turns into "(unset)".
core::Error Manager::recordLocked(const Config& previous, const Config& current, std::string_view origin,
                                  std::string_view rationale, std::string_view evidence) {
  if (core::Error err = ValidateOrigin(origin)) return err;
  if (core::Error err = checkNoteLengths(rationale, evidence)) return err;
  auto before = ValueTexts(previous);
  auto after = ValueTexts(current);
  std::set<std::string> keys;  // ascending byte order
  for (const auto& [k, v] : before) keys.insert(k);
  for (const auto& [k, v] : after) keys.insert(k);

  // Read once, so the records of one call share the same time.
  const auto at = now();
  std::vector<ConfigChange> records;
  for (const std::string& key : keys) {
    const std::string& old_text = before[key];
    const std::string& new_text = after[key];
    // The real texts are compared, not the shown ones: a secret that changes from one value to
    // another is recorded although both sides read as redacted.
    if (old_text == new_text) continue;
    ConfigChange c;
    c.Field = key;
    c.Previous = Shown(key, old_text);
    c.Current = Shown(key, new_text);
    c.Origin = std::string(origin);
    c.Rationale = std::string(core::TrimSpace(rationale));
    c.Evidence = std::string(core::TrimSpace(evidence));
    c.ChangedAt = at;
    records.push_back(std::move(c));
  }
  // Without a difference the history is neither read nor written, so no file appears and a damaged
  // one goes unnoticed.
  if (records.empty()) return core::Error();
  return appendLocked(std::move(records));
}

core::Error Manager::SaveWithHistory(const Config& cfg, std::string_view origin, std::string_view rationale,
                                     std::string_view evidence) {
  std::lock_guard lock(mu_);
  // recordLocked makes the same two checks, but only after the save; made here, they refuse bad
  // input while the configuration is still untouched.
  if (core::Error err = ValidateOrigin(origin)) return err;
  if (core::Error err = checkNoteLengths(rationale, evidence)) return err;
  auto previous = Load();
  if (!previous.ok()) return previous.error();
  // The raw bytes are kept beside the decoded form because a rollback must bring back the file as
  // it was written, spacing included. Both reads have to come before saveLocked replaces the file.
  auto old_bytes = commonconfig::ReadIfExists(path());
  if (!old_bytes.ok()) return old_bytes.error();
  if (core::Error err = saveLocked(cfg)) return err;

  core::Error record_err = recordLocked(*previous, cfg, origin, rationale, evidence);
  if (!record_err) return record_err;

  // The configuration and its record go together: without the record, put the file back.
  core::Error restore_err;
  // No old bytes means there was no file, so undoing the save is removing it; ENOENT then counts
  // as done.
  if (old_bytes->has_value()) {
    restore_err = commonconfig::WriteAtomic(kPkg, path(), **old_bytes);
  } else if (::unlink(path().c_str()) != 0 && errno != ENOENT) {
    restore_err = core::PathError("remove", path(), errno);
  }
  if (!restore_err) {
    return core::WrapMessage("recording config history; config update rolled back: " + record_err.message(),
                             record_err);
  }
  // Both steps failed, so the new configuration may stay in place without a record. The message
  // names both failures, but the error wrapped is the one from the restore.
  return core::WrapMessage(
      "recording config history: " + record_err.message() + "; restoring config: " + restore_err.message(),
      restore_err);
}

// Records differences between two configurations the caller supplies; the configuration file is
// neither read nor written.
core::Error Manager::RecordChanges(const Config& previous, const Config& current, std::string_view origin,
                                   std::string_view rationale, std::string_view evidence) {
  std::lock_guard lock(mu_);
  return recordLocked(previous, current, origin, rationale, evidence);
}

// Adds a reason afterwards for a value already in force. The value comes from the file, not from
// the caller, and the record is marked Attested to set it apart from a change.
core::Error Manager::RecordCurrent(std::string_view key, std::string_view origin, std::string_view rationale,
                                   std::string_view evidence) {
  std::lock_guard lock(mu_);
  if (core::Error err = ValidateOrigin(origin)) return err;
  std::string_view why = core::TrimSpace(rationale);
  std::string_view proof = core::TrimSpace(evidence);
  if (why.empty()) return core::Error::New("nodeconfig: retrospective rationale is required");
  // Measured after trimming, unlike in SaveWithHistory: 2048 letters followed by three blanks pass
  // here and are refused there.
  if (core::Error err = checkNoteLengths(why, proof)) return err;
  // Needed before the lookup below, where an unknown key would yield an empty text and be recorded
  // as "(unset)".
  if (!KeeperdSchema().Has(key)) {
    return core::Error::New("nodeconfig: unknown configuration field " + core::Quote(key));
  }
  auto cfg = Load();
  if (!cfg.ok()) return cfg.error();
  auto texts = ValueTexts(*cfg);
  const std::string shown = Shown(key, texts[std::string(key)]);

  ConfigChange c;
  c.Field = std::string(key);
  c.Previous = shown;
  c.Current = shown;
  c.Origin = std::string(origin);
  c.Rationale = std::string(why);
  c.Evidence = std::string(proof);
  c.ChangedAt = now();
  c.Attested = true;
  return appendLocked({std::move(c)});
}

core::Result<std::vector<ConfigChange>> Manager::History() {
  std::lock_guard lock(mu_);
  return readHistoryLocked();
}

}  // namespace varnel::nodeconfig
