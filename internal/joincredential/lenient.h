// Lenient reading of sealed payloads: a member is found under its name in any letter case (an
// exact match first), unknown members are ignored and a missing one leaves its field empty.
// Sealed payloads come from the Colony's own keeperds and are authenticated before they are read,
// so they are not held to the strict reader that configuration files pass.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace varnel::joincredential {

// The member named name, or nullptr.
const nlohmann::json* LenientMember(const nlohmann::json& object, std::string_view name);
// A text member; an absent one is empty, one of another type a refusal naming it.
core::Error LenientString(const nlohmann::json& object, std::string_view name, std::string* out);
// An integer member; an absent one is 0.
core::Error LenientInt(const nlohmann::json& object, std::string_view name, int64_t* out);
// Parses text as one JSON object: "<what>: <cause>".
core::Result<nlohmann::json> ParseObject(std::string_view text, std::string_view what);

}  // namespace varnel::joincredential
