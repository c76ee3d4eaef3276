/*
 * Finds members of a parsed JSON object and copies them out by type. ParseObject supplies the
 * object, and both typed readers go through LenientMember; they write to the output only on
 * success, so an absent or null member leaves the caller's value as it was.
 */
#include "internal/joincredential/lenient.h"

#include "internal/core/text.h"

namespace varnel::joincredential {

const nlohmann::json* LenientMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(name));
  if (exact != object.end()) return &*exact;
  const std::string folded = core::ToLower(name);
  // Without an exact match the first hit in the map's sorted order wins: of "ID" and "Id", asked
  // for as "id", that is "ID".
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (core::ToLower(it.key()) == folded) return &*it;
  }
  return nullptr;
}

core::Error LenientString(const nlohmann::json& object, std::string_view name, std::string* out) {
  const nlohmann::json* v = LenientMember(object, name);
  if (v == nullptr || v->is_null()) return core::Error();
  if (!v->is_string()) return core::Error::New("member " + core::Quote(name) + " is not a string");
  *out = v->get<std::string>();
  return core::Error();
}

core::Error LenientInt(const nlohmann::json& object, std::string_view name, int64_t* out) {
  const nlohmann::json* v = LenientMember(object, name);
  if (v == nullptr || v->is_null()) return core::Error();
  if (!v->is_number_integer()) return core::Error::New("member " + core::Quote(name) + " is not an integer");
  *out = v->get<int64_t>();
  return core::Error();
}

core::Result<nlohmann::json> ParseObject(std::string_view text, std::string_view what) {
  // Exceptions are turned off here, so bad input comes back as a discarded value that must be
  // tested before use.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return core::Error::New(std::string(what) + ": malformed JSON");
  if (!j.is_object()) return core::Error::New(std::string(what) + ": not a JSON object");
  return j;
}

}  // namespace varnel::joincredential
