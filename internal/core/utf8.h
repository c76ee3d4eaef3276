// UTF-8 characters one at a time, for code that maps or rebuilds texts character by character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::core {

// The length of the well-formed UTF-8 character at s[i] with its code point in *rune, or 0 (and
// *rune left alone) when none starts there: a stray byte, an overlong form, a surrogate, a cut-off
// sequence. i must be below s.size().
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t* rune);

// Appends the UTF-8 form of a code point below 0x110000.
void AppendUTF8(std::string& out, uint32_t rune);

}  // namespace varnel::core
