// The text forms the system's messages use, written once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace varnel::core {

// A text in double quotes with backslash escapes, as the messages' %q form prints it: \a \b \f \n
// \r \t \v \\ \" for those characters, \xNN for other control bytes and for bytes that are not valid
// UTF-8, \uNNNN (\UNNNNNNNN beyond U+FFFF) for the characters that print nothing or something
// misleading: C1 controls, spaces other than the ASCII blank, line and paragraph separators,
// format characters (zero-width and bidirectional controls among them), private-use characters
// and noncharacters. Every other character, unassigned code points included, as it stands.
std::string Quote(std::string_view s);

// A time span in the messages' form: "0s", "1.5s", "1m30s", "720h0m0s", "250ms", "1.5µs", "100ns".
std::string FormatDuration(std::chrono::nanoseconds d);
// The same form for a span of whole seconds, which may be longer than a nanosecond count holds
// (a caller's request of a validity or an overlap): "86401" is "24h0m1s".
std::string FormatSeconds(int64_t seconds);
// Parses the same form back, also sums such as "1h30m", an optional sign and fractions ("1.5h");
// units ns, us, µs, ms, s, m, h. "0" alone is allowed. Errors: `time: invalid duration "x"`,
// `time: missing unit in duration "x"`, `time: unknown unit "u" in duration "x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// "[a b c]": the items joined by blanks in square brackets.
std::string FormatList(const std::vector<std::string>& items);

// RFC 3339 with seconds: "2026-12-16T21:30:00Z" in UTC, or with the local offset ("+01:00") when
// local is true.
std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool local = false);
std::string FormatRFC3339Unix(int64_t unix_seconds, bool local = false);
// RFC 3339 with the fraction of a second when there is one ("2026-12-16T21:30:00.5Z").
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool local = false);
// Parses "2006-01-02T15:04:05Z", "...+01:00" and fractions of a second.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

// Small string helpers.
// Without leading and trailing white space: the ASCII blanks, tabs, line ends, \v and \f, and the
// Unicode spaces (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000).
std::string_view TrimSpace(std::string_view s);
// What a text calls a thing that has an id and may have a name: the name as it stands, or the id when
// the name is empty or only white space, so that no message is left with a hole where a name goes.
std::string NameOrID(std::string_view name, std::string_view id);
// The same with the id beside a name: "name (id)", or the id alone when there is no name.
std::string NameWithID(std::string_view name, std::string_view id);
std::string Join(const std::vector<std::string>& items, std::string_view sep);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> Fields(std::string_view s);  // split on runs of white space
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::string ToLower(std::string_view s);
bool ValidUTF8(std::string_view s);
// Length of the well-formed UTF-8 character that starts at s[i] (1 for ASCII), 0 when none does
// (a stray byte, an overlong form, a surrogate, a cut-off sequence). i must be below s.size().
size_t UTF8CharLength(std::string_view s, size_t i);

}  // namespace varnel::core
