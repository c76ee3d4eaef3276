// libFuzzer target: no byte sequence may crash the strict reader, and its verdicts must agree with
// one another and with nlohmann's own parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/jsonstrict/jsonstrict.h"

namespace {

using varnel::jsonstrict::FindDuplicateKeys;
using varnel::jsonstrict::Parse;
using varnel::jsonstrict::RejectDuplicateKeys;
using Json = nlohmann::ordered_json;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Walked(std::string_view doc) {
  size_t i = doc.find_first_not_of(" \t\r\n,:");
  return i != std::string_view::npos && (doc[i] == '{' || doc[i] == '[');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto parsed = Parse(doc);
  varnel::core::Error strict = RejectDuplicateKeys(doc);
  auto found = FindDuplicateKeys(doc);

  // The two forms of the strict check say the same thing.
  if (!found.ok()) {
    Check(strict && strict.message() == found.error().message());
  } else if (found->Dups.empty()) {
    Check(!strict);
  } else {
    Check(varnel::core::Is(strict, varnel::jsonstrict::ErrDuplicateKey()));
    for (const auto& dup : found->Dups) {
      Check(dup.Offset > dup.FirstOffset && dup.Line >= dup.FirstLine && dup.Column >= 1);
      Check(static_cast<size_t>(dup.Offset) < size && doc[static_cast<size_t>(dup.Offset)] == '"');
      Check(!dup.Path.empty() && dup.Path[0] == '$');
    }
  }

  if (!parsed.ok()) {
    // A walked document that the decoder refuses as bad JSON is refused with the decoder's own
    // words. A number beyond double is valid JSON, so only the decoder objects to it.
    bool range = parsed.error().message().rfind("number ", 0) == 0;
    if (Walked(doc) && !range) Check(strict && strict.message() == parsed.error().message());
    return 0;
  }
  if (Walked(doc)) Check(!strict || varnel::core::Is(strict, varnel::jsonstrict::ErrDuplicateKey()));

  // What we accept, nlohmann accepts too, as the same value; and our value survives a round trip.
  Json theirs = Json::parse(doc.begin(), doc.end(), nullptr, /*allow_exceptions=*/false);
  Check(!theirs.is_discarded());
  if (found.ok() && found->Dups.empty()) Check(theirs == *parsed);
  std::string text = parsed->dump(-1, ' ', false, Json::error_handler_t::strict);
  auto again = Parse(text);
  Check(again.ok() && *again == *parsed);
  return 0;
}
