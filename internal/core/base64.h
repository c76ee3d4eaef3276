// Base64 encoding in the forms the protocols here use: the standard or the URL-safe alphabet
// (RFC 4648 sections 4 and 5), with or without "=" padding. Decoders stay with their formats,
// whose rules on padding and white space differ.
#pragma once

#include <string>
#include <string_view>

namespace varnel::core {

enum class Base64Alphabet { kStandard, kURL };

std::string EncodeBase64(std::string_view data, Base64Alphabet alphabet, bool pad);

}  // namespace varnel::core
