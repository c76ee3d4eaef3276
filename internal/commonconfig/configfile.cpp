/*
 * Turns JSON values into record members and back, and does the file work around that: reading,
 * permission warning, line check, formatting and atomic replacement. The DecodeMember and
 * EncodeMember overloads form two sets that Schema picks from by member type, so a new member type
 * needs one of each as well as a place in Schema::Member. On loading, ReadIfExists supplies the
 * bytes, StrictParse the document and DecodeMember the values; on saving, EncodeMember, Marshal
 * and WriteAtomic run in that order. Failures are returned as core::Error, and the JSON parser's
 * exceptions are converted on the way.
 */
#include "internal/commonconfig/configfile.h"

#include <sys/stat.h>

#include <cstdio>
#include <limits>

#include "internal/core/atomic_file.h"
#include "internal/jsonstrict/jsonstrict.h"

namespace varnel::commonconfig {

namespace {

using Json = nlohmann::ordered_json;

// Numbers carry their value into the message, as in "number 5"; the other kinds give the type
// alone, so no text from the file is repeated.
std::string JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + v.dump();
    default:
      return "value";
  }
}

core::Error FieldTypeError(const Json& v, std::string_view key, std::string_view type) {
  return TypeError(v, "field " + std::string(key) + " of type " + std::string(type));
}

// A JSON integer as a signed 64-bit count; fractions and values out of range are refused, as an
// integer field of the ordinary decoder does.
core::Error DecodeSigned(const Json& v, std::string_view key, std::string_view type, int64_t& out) {
  // The library's is_number_integer() is also true for unsigned values, hence the second test. Its
  // parser stores -5 as signed and 5 as unsigned, so this branch takes the negative numbers and
  // the next one the rest.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return core::Error();
  }
  // Compared as unsigned before the cast: 9223372036854775807 passes, while 9223372036854775808
  // falls through to the type error instead of wrapping to a negative count. A fraction such as
  // 1.5, or even 5.0, is stored as a float and is refused as well.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return core::Error();
  }
  return FieldTypeError(v, key, type);
}

}  // namespace

core::Error TypeError(const Json& v, std::string_view what) {
  return core::Error::New("json: cannot unmarshal " + JsonKind(v) + " into " + std::string(what));
}

core::Error DecodeMember(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return core::Error();
  if (!v.is_string()) return FieldTypeError(v, key, "string");
  out = v.get<std::string>();
  return core::Error();
}

core::Error DecodeMember(const Json& v, std::string_view key, bool& out) {
  if (v.is_null()) return core::Error();
  if (!v.is_boolean()) return FieldTypeError(v, key, "bool");
  out = v.get<bool>();
  return core::Error();
}

core::Error DecodeMember(const Json& v, std::string_view key, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return core::Error();
  }
  if (!v.is_boolean()) return FieldTypeError(v, key, "bool");
  out = v.get<bool>();
  return core::Error();
}

core::Error DecodeMember(const Json& v, std::string_view key, uint64_t& out) {
  if (v.is_null()) return core::Error();
  // A parsed -1 is stored as signed and 1.0 as a float, so both are refused here without a range
  // check.
  if (!v.is_number_unsigned()) return FieldTypeError(v, key, "uint64");
  out = v.get<uint64_t>();
  return core::Error();
}

core::Error DecodeMember(const Json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return core::Error();
  return DecodeSigned(v, key, "int64", out);
}

core::Error DecodeMember(const Json& v, std::string_view key, std::optional<int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return core::Error();
  }
  // Decoded into a local first, so a refused value leaves the optional as it was.
  int64_t n = 0;
  if (core::Error err = DecodeSigned(v, key, "int64", n)) return err;
  out = n;
  return core::Error();
}

core::Error DecodeMember(const Json& v, std::string_view key, std::chrono::nanoseconds& out) {
  if (v.is_null()) return core::Error();
  int64_t n = 0;
  if (core::Error err = DecodeSigned(v, key, "time span in nanoseconds", n)) return err;
  out = std::chrono::nanoseconds(n);
  return core::Error();
}

std::optional<Json> EncodeMember(const std::string& v) {
  if (v.empty()) return std::nullopt;
  return Json(v);
}

// A plain false is left out, so loading the file over defaults leaves that member at its default.
// Where false must be told apart from unset, the record needs the optional form below.
std::optional<Json> EncodeMember(bool v) {
  if (!v) return std::nullopt;
  return Json(true);
}

std::optional<Json> EncodeMember(const std::optional<bool>& v) {
  // Tests whether a value is present, not what it is: a set false is written as false.
  if (!v) return std::nullopt;
  return Json(*v);
}

std::optional<Json> EncodeMember(uint64_t v) {
  if (v == 0) return std::nullopt;
  return Json(v);
}

std::optional<Json> EncodeMember(int64_t v) {
  if (v == 0) return std::nullopt;
  return Json(v);
}

std::optional<Json> EncodeMember(const std::optional<int64_t>& v) {
  // A set zero is written, unlike in the plain int64_t form above.
  if (!v) return std::nullopt;
  return Json(*v);
}

std::optional<Json> EncodeMember(std::chrono::nanoseconds v) {
  if (v.count() == 0) return std::nullopt;
  return Json(static_cast<int64_t>(v.count()));
}

std::string Beside(const std::string& path, std::string_view name) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(name);
  // The cut keeps the slash, so a file directly under the root works too: "/tallyd.json" gives
  // "/common.json".
  return path.substr(0, slash + 1) + std::string(name);
}

core::Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  auto data = core::ReadFile(path);
  if (data.ok()) return std::optional<std::string>(std::move(*data));
  // Absence alone becomes an empty optional. A file that exists but is empty comes back as a set,
  // empty text and goes on to the parser.
  if (core::IsNotExist(data.error())) return std::optional<std::string>();
  return data.error();
}

void WarnIfExposed(const std::string& path, std::string_view secret_key) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  // The mask keeps the group and other bits: 0640 leaves 040 and warns, 0600 leaves 0 and stays
  // quiet. Write or execute bits count as well as read bits.
  if ((st.st_mode & 077) == 0) return;
  std::string line = "varnel: " + path + " is readable by group/other but contains " + std::string(secret_key) +
                     " - recommend chmod 600\n";
  // The line is assembled first and written in one call, since stdio locks the stream per call and
  // output from other threads then cannot split it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

core::Error CheckSingleLine(std::string_view pkg, std::string_view key, std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return core::Error();
  return core::Error::New(std::string(pkg) + ": invalid " + std::string(key) + ": must not contain newlines");
}

core::Error CheckSingleLines(std::string_view pkg,
                             std::initializer_list<std::pair<std::string_view, const std::string*>> values) {
  // Each pointer is dereferenced unchecked, so callers must pass non-null ones that stay valid
  // during the call.
  for (const auto& [key, value] : values) {
    if (core::Error err = CheckSingleLine(pkg, key, *value)) return err;
  }
  return core::Error();
}

std::string Marshal(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

core::Error WriteAtomic(std::string_view pkg, const std::string& path, std::string_view bytes) {
  core::AtomicWriteOptions options;
  options.temp_pattern = "." + std::string(pkg) + "-*.tmp";
  // Wrap puts the package name before the failing step's text, giving for example "commonconfig:
  // creating temp file: ...". The prefix "finalizing write" is matched literally in
  // commonconfig.cpp, so the two must change together.
  return core::Wrap(pkg, core::WriteFileAtomic(path, bytes, 0600, options));
}

core::Result<Json> StrictParse(std::string_view bytes) {
  Json doc;
  if (core::Error err = jsonstrict::Unmarshal(bytes, doc)) return err;
  return doc;
}

core::Result<Json> LenientParse(std::string_view bytes) {
  // The parser reports bad input by throwing; catching it here lets callers deal with core::Error
  // alone.
  try {
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {
    return core::Error::New(std::string("json: ") + e.what());
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding touches single ASCII bytes and never changes the length, so texts of different size
  // cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A to Z pass unchanged: "NODE_ID" equals "node_id", but accented letters match
    // only byte for byte. Unlike tolower(), this does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace varnel::commonconfig
