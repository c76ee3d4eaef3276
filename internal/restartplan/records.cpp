/*
 * Keeps two kinds of restart record as JSON files: a pending restart, named by service, and a
 * result, named by node and service. Saving encodes the record and passes it to WriteRecordFile,
 * with results validated first. Loading goes through ReadRecordFile and DecodeRecord, which hands
 * a Reader to a lambda that fills the fields. A file that does not exist is not an error but an
 * empty optional, so callers have to tell three outcomes apart: failure, no record, and a record.
 */
#include "internal/restartplan/records.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "internal/core/atomic_file.h"
#include "internal/core/text.h"

namespace varnel::restartplan {

using core::Error;
using nlohmann::ordered_json;

namespace {

// Invalid UTF-8 in a text (a node id, a detail) must not make a record unwritable: such bytes are
// written as U+FFFD, as the ordinary JSON writer does.
std::string Dump(const ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

// Service and node are checked first because the later messages name them. The empty Error means
// the result may be saved.
Error Validate(const Result& r) {
  if (r.service.empty()) return Error::New("restartplan: result has no service");
  if (r.node_id.empty()) return Error::New("restartplan: result has no node_id");
  // Trimmed first, so a detail of blanks alone is refused like an empty one.
  if (core::TrimSpace(r.detail).empty()) {
    return Error::New("restartplan: result for " + r.service + " on " + r.node_id + " has outcome " +
                      core::Quote(r.outcome) + " but no detail - an unbacked verdict is not a record");
  }
  // Only "confirmed" and "failed" claim something was proved, so only they need evidence;
  // "blocked", "unobserved" and "unverified" pass with a detail alone.
  if (r.outcome == "confirmed" && r.evidence.empty()) {
    return Error::New("restartplan: result claims " + core::Quote(r.outcome) + " for " + r.service + " on " +
                      r.node_id + " with no evidence - a confirmation must cite what confirmed it");
  }
  if (r.outcome == "failed" && r.evidence.empty()) {
    return Error::New("restartplan: result claims " + core::Quote(r.outcome) + " for " + r.service + " on " +
                      r.node_id + " with no evidence - a failure must cite what proved it");
  }
  // A new outcome has to be added to this list, or results carrying it cannot be saved. Render
  // needs a look at the same time, since it words an outcome it does not know as UNKNOWN.
  if (r.outcome == "confirmed" || r.outcome == "failed" || r.outcome == "blocked" || r.outcome == "unobserved" ||
      r.outcome == "unverified") {
    return Error();
  }
  return Error::New("restartplan: result for " + r.service + " on " + r.node_id + " has unrecognized outcome " +
                    core::Quote(r.outcome));
}

std::string Render(const Result& r) {
  std::string subject = r.service;
  // The node is optional here because Render does not require a validated result.
  if (!r.node_id.empty()) subject += " on " + r.node_id;
  const std::string lease = std::to_string(r.lease_id);
  if (r.outcome == "confirmed") return subject + ": confirmed healthy after restart (lease " + lease + ")";
  if (r.outcome == "failed") return subject + ": restart FAILED (lease " + lease + ") - " + r.detail;
  if (r.outcome == "blocked") {
    return subject + ": restart not attempted - blocked by guardrail (lease " + lease + ") - " + r.detail;
  }
  // Takes "unobserved", "unverified" and any text not matched above, so an unexpected outcome is
  // never worded as a success or a failure. For example: "varnel_tallyd on n1: restart outcome
  // UNKNOWN (unobserved, lease 7) - ...".
  return subject + ": restart outcome UNKNOWN (" + r.outcome + ", lease " + lease +
         ") - not a confirmed failure and not a confirmed success: " + r.detail;
}

std::string Encode(const PendingRestart& p) {
  // ordered_json writes keys in the order they are assigned, so the order of these lines is the
  // order in the file.
  ordered_json j;
  j["service"] = p.service;
  j["node_id"] = p.node_id;
  j["lease_id"] = p.lease_id;
  return Dump(j);
}

std::string Encode(const Result& r) {
  ordered_json j;
  j["service"] = r.service;
  j["node_id"] = r.node_id;
  j["lease_id"] = r.lease_id;
  j["attempt"] = r.attempt;
  j["outcome"] = r.outcome;
  j["detail"] = r.detail;
  // Left out when empty, as are step_aside and new_leader_id below; on loading, an absent key
  // leaves the field at its default, so nothing is lost.
  if (!r.evidence.empty()) j["evidence"] = r.evidence;
  if (r.step_aside) {
    const StepAsideRecord& s = *r.step_aside;
    ordered_json sj;
    sj["attempted"] = s.attempted;
    sj["was_leader"] = s.was_leader;
    sj["transferred"] = s.transferred;
    if (!s.new_leader_id.empty()) sj["new_leader_id"] = s.new_leader_id;
    sj["safe_to_restart"] = s.safe_to_restart;
    sj["detail"] = s.detail;
    j["step_aside"] = std::move(sj);
  }
  j["started_at_unix"] = r.started_at_unix;
  j["finished_at_unix"] = r.finished_at_unix;
  return Dump(j);
}

// Turns an id into one part of a file name, keeping only ASCII letters, digits, '.', '_' and '-'.
// For example "nö/1" becomes "n__1": one '_' for the two-byte letter and one for the slash, so no
// path separator survives.
std::string SafeComponent(const std::string& s) {
  if (s.empty()) return "_";
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A multi-byte character becomes one '_'; so does each byte that starts no character.
    size_t len = c >= 0x80 ? std::max<size_t>(core::UTF8CharLength(s, i), 1) : 1;
    // Explicit ranges keep the result independent of the locale, which isalnum would not.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-';
    out += keep ? static_cast<char>(c) : '_';
    i += len;
  }
  // A leading dot is replaced too, so ".." becomes "_."; out has at least one character here
  // because the empty input returned above.
  if (out[0] == '.') out[0] = '_';
  return out;
}

namespace {

// A file in a store's directory; an empty directory names the current one, as in a relative path.
std::string InDir(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// Node "n1" and service "varnel_tallyd" give "restart-result-n1-varnel_tallyd.json". Save and
// PathFor both use this, so they agree on the file.
std::string ResultName(const std::string& node_id, const std::string& service) {
  return "restart-result-" + SafeComponent(node_id) + "-" + SafeComponent(service) + ".json";
}

// Reads the members of one JSON object the way the ordinary JSON decoding fills a record: unknown
// keys are ignored, an absent key or a null leaves the field as it was, and a value of the wrong
// kind (a text for a number, a negative or fractional lease id) is refused rather than converted.
class Reader {
 public:
  explicit Reader(const nlohmann::json& object) : object_(object) {}

  Error Text(const char* key, std::string* out) const {
    return Scalar(key, out, "a text", [](const nlohmann::json& v) { return v.is_string(); });
  }
  Error Bool(const char* key, bool* out) const {
    return Scalar(key, out, "true or false", [](const nlohmann::json& v) { return v.is_boolean(); });
  }
  Error Unsigned(const char* key, uint64_t* out) const {
    // The parser marks non-negative integers as unsigned, so -1 and 1.5 both fail this test, as
    // does a number too large for 64 bits, which it reads as floating point.
    return Scalar(key, out, "an unsigned 64-bit integer", [](const nlohmann::json& v) { return v.is_number_unsigned(); });
  }
  Error Signed(const char* key, int64_t* out) const {
    return Scalar(key, out, "a signed 64-bit integer", [](const nlohmann::json& v) {
      // is_number_integer also holds for unsigned values, so those need the upper bound:
      // 9223372036854775807 is accepted and 9223372036854775808 is refused instead of wrapping to
      // a negative number.
      return v.is_number_integer() && (!v.is_number_unsigned() || v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
    });
  }
  // A list of texts; a null element reads as the empty text.
  Error Texts(const char* key, std::vector<std::string>* out) const {
    const nlohmann::json* v = Get(key);
    if (v == nullptr) return Error();
    if (!v->is_array()) return Mismatch(key, *v, "a list of texts");
    // Collected aside, so a wrong element in the middle of the list leaves *out as it was.
    std::vector<std::string> items;
    for (const auto& item : *v) {
      if (!item.is_string() && !item.is_null()) return Mismatch(key, item, "a list of texts");
      items.push_back(item.is_null() ? std::string() : item.get<std::string>());
    }
    *out = std::move(items);
    return Error();
  }
  // Calls fill with a Reader on the nested object. When the key is absent or null, fill is not
  // called, which is how the caller can leave an optional record unset.
  template <class Fill>
  Error Object(const char* key, Fill fill) const {
    const nlohmann::json* v = Get(key);
    if (v == nullptr) return Error();
    if (!v->is_object()) return Mismatch(key, *v, "an object");
    return fill(Reader(*v));
  }

 private:
  // The kind is tested before get, because the library's own conversion between number types would
  // quietly turn 1.5 into 1.
  template <class T, class Fits>
  Error Scalar(const char* key, T* out, const char* want, Fits fits) const {
    const nlohmann::json* v = Get(key);
    if (v == nullptr) return Error();
    if (!fits(*v)) return Mismatch(key, *v, want);
    *out = v->get<T>();
    return Error();
  }
  // Returns null both for an absent key and for a JSON null, which gives the two the same meaning
  // in each method above.
  const nlohmann::json* Get(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  static Error Mismatch(const char* key, const nlohmann::json& v, const char* want) {
    // Numbers are shown by value, because the value itself may be the problem, as with -1 for a
    // lease id; other kinds are shown by type name only.
    std::string got = v.is_number() ? "the number " + v.dump() : std::string("a JSON ") + v.type_name();
    return Error::New(std::string("key ") + core::Quote(key) + " holds " + got + ", want " + want);
  }
  // Borrowed, not copied: a Reader must not outlive the parsed document, so use it only inside the
  // fill call.
  const nlohmann::json& object_;
};

// The list is evaluated in full before this runs, so each read has already happened, left to
// right, and the error returned is the earliest in the list. Fields after a bad one may therefore
// be filled; callers drop the whole record on error.
Error FirstError(std::initializer_list<Error> errors) {
  for (const Error& e : errors) {
    if (e) return e;
  }
  return Error();
}

// One JSON value that must be an object (a null document reads as an empty record); fill reads
// its members.
template <class Fill>
Error DecodeRecord(const std::string& data, Fill fill) {
  nlohmann::json j;
  // Malformed input makes the parser throw; here that becomes an Error like other failures.
  try {
    j = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  if (j.is_null()) return Error();
  if (!j.is_object()) return Error::New(std::string("the record is a JSON ") + j.type_name() + ", not an object");
  return fill(Reader(j));
}

}  // namespace

Error WriteRecordFile(const RecordFile& file, std::string_view data) {
  // An empty directory is refused as a failed mkdir. Without this check the path built below would
  // be "/" plus the name, a file in the root directory.
  if (file.dir.empty()) return core::Wrap(file.dir_error, core::PathError("mkdir", file.dir, ENOENT));
  // Mode 0700 here and 0600 for the file below limit the records to their owner.
  if (Error e = core::MakeDirs(file.dir, 0700)) return core::Wrap(file.dir_error, e);
  core::AtomicWriteOptions opts;
  opts.temp_pattern = file.temp_pattern;
  opts.sync = file.sync;
  if (Error e = core::WriteFileAtomic(file.dir + "/" + file.name, data, 0600, opts)) {
    return core::Wrap(file.write_error, e);
  }
  return Error();
}

core::Result<std::optional<std::string>> ReadRecordFile(const std::string& path, std::string_view read_error) {
  auto data = core::ReadFile(path);
  if (!data) {
    // Only a missing file reads as "no record". An empty file comes back as an empty text, which
    // DecodeRecord then refuses as invalid JSON.
    if (core::IsNotExist(data.error())) return std::optional<std::string>();
    return core::Wrap(read_error, data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

Error RemoveRecordFile(const std::string& path, std::string_view remove_error) {
  // A file that is already gone counts as removed, so a removal can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::Wrap(remove_error, core::PathError("remove", path, errno));
  return Error();
}

Error PendingStore::Save(const std::string& service, const std::string& node_id, uint64_t lease_id) const {
  // The name holds the service but not the node, so a later save for the same service replaces the
  // earlier record.
  return WriteRecordFile({.dir = Dir,
                          .name = "pending-restart-" + service + ".json",
                          .temp_pattern = ".pending-restart-*.tmp",
                          .dir_error = "restartplan: creating pending-restart directory",
                          .write_error = "restartplan"},
                         Encode(PendingRestart{service, node_id, lease_id}));
}

core::Result<std::optional<PendingRestart>> PendingStore::Load(const std::string& service) const {
  auto data = ReadRecordFile(InDir(Dir, "pending-restart-" + service + ".json"), "restartplan: reading pending restart");
  if (!data) return data.error();
  // The outer result is checked for a read failure and the inner optional for a missing file; only
  // after both may **data be used.
  if (!data->has_value()) return std::optional<PendingRestart>();
  PendingRestart p;
  // The lambda fills p by reference, and p is returned only if each field was read without error.
  Error err = DecodeRecord(**data, [&](const Reader& r) {
    return FirstError({r.Text("service", &p.service), r.Text("node_id", &p.node_id), r.Unsigned("lease_id", &p.lease_id)});
  });
  if (err) return core::Wrap("restartplan: parsing pending restart", err);
  return std::optional<PendingRestart>(std::move(p));
}

// Takes the same write path as Save with an empty file, so a directory that cannot be created or
// written shows up before a real record is at stake. The leading dot keeps the name apart from
// those of the records.
Error PendingStore::CheckWritable() const {
  const std::string name = ".pending-restart-write-check";
  if (Error e = WriteRecordFile({.dir = Dir,
                                 .name = name,
                                 .temp_pattern = ".pending-restart-*.tmp",
                                 .dir_error = "restartplan: creating pending-restart directory",
                                 .write_error = "restartplan"},
                                "")) {
    return e;
  }
  // Plain joining is enough here: an empty Dir has already failed in the write above.
  return RemoveRecordFile(Dir + "/" + name, "restartplan: removing pending restart");
}

Error PendingStore::Clear(const std::string& service) const {
  return RemoveRecordFile(InDir(Dir, "pending-restart-" + service + ".json"), "restartplan: removing pending restart");
}

std::string ResultStore::PathFor(const std::string& node_id, const std::string& service) const {
  return InDir(Dir, ResultName(node_id, service));
}

Error ResultStore::Save(const Result& r) const {
  // Validated before anything is written, so a refused result leaves an earlier file for the same
  // node and service in place.
  if (Error e = Validate(r)) return e;
  return WriteRecordFile({.dir = Dir,
                          .name = ResultName(r.node_id, r.service),
                          .temp_pattern = ".restart-result-*.tmp",
                          .dir_error = "restartplan: creating result directory",
                          .write_error = "restartplan"},
                         Encode(r));
}

core::Result<std::optional<Result>> ResultStore::Load(const std::string& node_id, const std::string& service) const {
  auto data = ReadRecordFile(PathFor(node_id, service), "restartplan: reading restart result");
  if (!data) return data.error();
  if (!data->has_value()) return std::optional<Result>();
  Result res;
  Error err = DecodeRecord(**data, [&](const Reader& r) {
    // Read ahead of the list below, which only takes its error, so that a fault in it is still
    // reported in the order of the keys.
    Error step_aside = r.Object("step_aside", [&](const Reader& s) {
      StepAsideRecord sa;
      Error e = FirstError({s.Bool("attempted", &sa.attempted), s.Bool("was_leader", &sa.was_leader),
                            s.Bool("transferred", &sa.transferred), s.Text("new_leader_id", &sa.new_leader_id),
                            s.Bool("safe_to_restart", &sa.safe_to_restart), s.Text("detail", &sa.detail)});
      // Set whenever the object is present, even as {}, which loads as a record of defaults and
      // not as no record. Setting it before e is checked does no harm, since an error discards
      // res.
      res.step_aside = sa;
      return e;
    });
    return FirstError({r.Text("service", &res.service), r.Text("node_id", &res.node_id),
                       r.Unsigned("lease_id", &res.lease_id), r.Signed("attempt", &res.attempt),
                       r.Text("outcome", &res.outcome), r.Text("detail", &res.detail), r.Texts("evidence", &res.evidence),
                       step_aside, r.Signed("started_at_unix", &res.started_at_unix),
                       r.Signed("finished_at_unix", &res.finished_at_unix)});
  });
  if (err) return core::Wrap("restartplan: parsing restart result", err);
  return std::optional<Result>(std::move(res));
}

}  // namespace varnel::restartplan
