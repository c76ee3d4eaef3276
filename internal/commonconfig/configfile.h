// The mechanics that the daemons' configuration files share: a record's schema (which member each
// JSON key fills, in file order), loading over defaults with the strict reader, the warning for a
// secret in a file that others may read, the single-line value check, the written form and the
// atomic save.
//
// Implementation support for the configuration packages (commonconfig, tallydconfig, nodeconfig,
// frontendconfig, ferrydconfig); include it from their .cpp files only, since it brings in
// nlohmann-json. Messages begin with the calling package's name, passed as `pkg`.
//
// Everything here is stateless; any number of calls may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/core/error.h"

namespace varnel::commonconfig {

// Decoding of one JSON value into one member, with the ordinary decoding rules: null leaves a plain
// member as it was and unsets an optional one; a value of the wrong JSON type is refused with
// "json: cannot unmarshal <json type> into field <key> of type <type>". Time spans are integer
// nanoseconds.
core::Error DecodeMember(const nlohmann::ordered_json& v, std::string_view key, std::string& out);
core::Error DecodeMember(const nlohmann::ordered_json& v, std::string_view key, bool& out);
core::Error DecodeMember(const nlohmann::ordered_json& v, std::string_view key, std::optional<bool>& out);
core::Error DecodeMember(const nlohmann::ordered_json& v, std::string_view key, uint64_t& out);
core::Error DecodeMember(const nlohmann::ordered_json& v, std::string_view key, int64_t& out);
core::Error DecodeMember(const nlohmann::ordered_json& v, std::string_view key, std::optional<int64_t>& out);
core::Error DecodeMember(const nlohmann::ordered_json& v, std::string_view key, std::chrono::nanoseconds& out);

// The written value of one member, or nothing when the member is left out of a file: the empty
// text, false, zero and an unset optional.
std::optional<nlohmann::ordered_json> EncodeMember(const std::string& v);
std::optional<nlohmann::ordered_json> EncodeMember(bool v);
std::optional<nlohmann::ordered_json> EncodeMember(const std::optional<bool>& v);
std::optional<nlohmann::ordered_json> EncodeMember(uint64_t v);
std::optional<nlohmann::ordered_json> EncodeMember(int64_t v);
std::optional<nlohmann::ordered_json> EncodeMember(const std::optional<int64_t>& v);
std::optional<nlohmann::ordered_json> EncodeMember(std::chrono::nanoseconds v);

// "json: cannot unmarshal <json type> into <what>".
core::Error TypeError(const nlohmann::ordered_json& v, std::string_view what);

// ASCII letters compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// Which member of the record C each JSON key fills, in the order of the keys in a written file.
template <class C>
class Schema {
 public:
  using Member = std::variant<std::string C::*, bool C::*, std::optional<bool> C::*, uint64_t C::*, int64_t C::*,
                              std::optional<int64_t> C::*, std::chrono::nanoseconds C::*>;
  struct Field {
    std::string_view key;
    Member member;
  };

  Schema(std::initializer_list<Field> fields) : fields_(fields) {}

  const std::vector<Field>& fields() const { return fields_; }

  bool Has(std::string_view key) const {
    for (const Field& f : fields_) {
      if (f.key == key) return true;
    }
    return false;
  }

  // Fills the members whose keys the object holds; unknown keys are ignored and a top-level null
  // changes nothing. On error `rec` is left as it was.
  core::Error Decode(const nlohmann::ordered_json& doc, C& rec) const {
    if (doc.is_null()) return core::Error();
    if (!doc.is_object()) return TypeError(doc, "a configuration record");
    C next = rec;
    for (const Field& f : fields_) {
      auto it = doc.find(std::string(f.key));
      if (it == doc.end()) continue;
      core::Error err = std::visit([&](auto m) { return DecodeMember(*it, f.key, next.*m); }, f.member);
      if (err) return err;
    }
    rec = std::move(next);
    return core::Error();
  }

  // The ordinary, lenient decoding of a document by itself: each key of the object, in document
  // order, fills the member whose key matches exactly or, failing that, without regard to letter
  // case; keys that match nothing are ignored. On error `rec` is left as it was.
  core::Error DecodeFolded(const nlohmann::ordered_json& doc, C& rec) const {
    if (doc.is_null()) return core::Error();
    if (!doc.is_object()) return TypeError(doc, "a configuration record");
    C next = rec;
    for (const auto& [key, value] : doc.items()) {
      const Field* match = nullptr;
      for (const Field& f : fields_) {
        if (f.key == key) {
          match = &f;
          break;
        }
        if (match == nullptr && EqualFold(f.key, key)) match = &f;
      }
      if (match == nullptr) continue;
      core::Error err = std::visit([&](auto m) { return DecodeMember(value, match->key, next.*m); }, match->member);
      if (err) return err;
    }
    rec = std::move(next);
    return core::Error();
  }

  // The JSON keys in file order.
  std::vector<std::string> Keys() const {
    std::vector<std::string> out;
    for (const Field& f : fields_) out.emplace_back(f.key);
    return out;
  }

  // The record as a JSON object in field order, without the members that are left out.
  nlohmann::ordered_json Encode(const C& rec) const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const Field& f : fields_) {
      auto v = std::visit([&](auto m) { return EncodeMember(rec.*m); }, f.member);
      if (v) out[std::string(f.key)] = std::move(*v);
    }
    return out;
  }

 private:
  std::vector<Field> fields_;
};

// The directory of `path` joined with `name` ("common.json" beside "/x/tallyd.json" is
// "/x/common.json"; beside "tallyd.json" it is "common.json").
std::string Beside(const std::string& path, std::string_view name);

// The whole file, or nothing when it does not exist. Other read failures are the operating
// system's error, which names the path.
core::Result<std::optional<std::string>> ReadIfExists(const std::string& path);

// Strict reading of `bytes` (the content of `path`) into `rec`, over what `rec` already holds.
// Failure: "<pkg>: parsing <path>: <the strict reader's or the decoder's error>"; `rec` is then
// left as it was.
template <class C>
core::Error ParseInto(std::string_view pkg, const std::string& path, std::string_view bytes, const Schema<C>& schema,
                      C& rec);

// Writes "varnel: <path> is readable by group/other but contains <secret_key> - recommend chmod
// 600" to standard error when the file's permission bits grant anything to group or others.
// Writes nothing when the bits cannot be read.
void WarnIfExposed(const std::string& path, std::string_view secret_key);

// Refuses a value holding a line feed or a carriage return: "<pkg>: invalid <key>: must not
// contain newlines".
core::Error CheckSingleLine(std::string_view pkg, std::string_view key, std::string_view value);
// The same for several keys, the first refusal in the given order.
core::Error CheckSingleLines(std::string_view pkg,
                             std::initializer_list<std::pair<std::string_view, const std::string*>> values);

// The shared load of a daemon's file over the defaults that `rec` holds: a missing file leaves
// them and is no error; another read failure is returned unchanged; then ParseInto. When the
// file's secret (the member `secret`, JSON key `secret_key`) is set after parsing, WarnIfExposed.
template <class C>
core::Error LoadOver(std::string_view pkg, const std::string& path, const Schema<C>& schema, C& rec,
                     std::string C::*secret = nullptr, std::string_view secret_key = {}) {
  auto data = ReadIfExists(path);
  if (!data.ok()) return data.error();
  if (!data->has_value()) return core::Error();
  if (core::Error err = ParseInto(pkg, path, **data, schema, rec)) return err;
  if (secret != nullptr && !(rec.*secret).empty()) WarnIfExposed(path, secret_key);
  return core::Error();
}

// The written form: indented by two blanks per level, "key": value, no line feed at the end; an
// empty object is "{}". Invalid UTF-8 in a text is written as U+FFFD.
std::string Marshal(const nlohmann::ordered_json& v);

// Replaces `path` with `bytes` through a temporary file ".<pkg>-*.tmp" in the same directory
// (which is not created), synced, mode 0600. Failures: "<pkg>: creating temp file: <cause>",
// "<pkg>: writing temp file: ...", "<pkg>: syncing temp file: ...", "<pkg>: closing temp file:
// ...", "<pkg>: setting permissions: ...", "<pkg>: finalizing write: ...". No failure leaves the
// temporary file behind or the target half-written.
core::Error WriteAtomic(std::string_view pkg, const std::string& path, std::string_view bytes);

// Strict reading into a JSON value (duplicate keys and trailing content refused).
core::Result<nlohmann::ordered_json> StrictParse(std::string_view bytes);

// Ordinary reading into a JSON value: a repeated key keeps its last value. Failure: "json: <the
// parser's complaint>".
core::Result<nlohmann::ordered_json> LenientParse(std::string_view bytes);

// A file's own contents, decoded by themselves into an empty record (no defaults) with
// LenientParse and DecodeFolded.
template <class C>
core::Result<C> DecodeOwn(std::string_view bytes, const Schema<C>& schema) {
  auto doc = LenientParse(bytes);
  if (!doc.ok()) return doc.error();
  C rec{};
  if (core::Error err = schema.DecodeFolded(*doc, rec)) return err;
  return rec;
}

template <class C>
core::Error ParseInto(std::string_view pkg, const std::string& path, std::string_view bytes, const Schema<C>& schema,
                      C& rec) {
  auto doc = StrictParse(bytes);
  core::Error err = doc.ok() ? schema.Decode(*doc, rec) : doc.error();
  if (!err) return err;
  return core::WrapMessage(std::string(pkg) + ": parsing " + path + ": " + err.message(), err);
}

}  // namespace varnel::commonconfig
