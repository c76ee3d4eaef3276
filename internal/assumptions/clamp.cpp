#include <re2/re2.h>

#include "internal/assumptions/assumptions.h"
#include "internal/core/text.h"

namespace varnel::assumptions {
namespace {

constexpr size_t kMaxDetailBytes = 500;
constexpr const char* kReplacementChar = "\xEF\xBF\xBD";

// Tab and newline keep a multi-line tool error readable; every other control character could
// rewrite a terminal or a log line, so it goes.
std::string KeepPrintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = core::UTF8CharLength(s, i);
    if (n == 0) {
      out += kReplacementChar;
      ++i;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (n > 1 || c == '\t' || c == '\n' || (c >= 32 && c != 127)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

const RE2& CredentialPattern() {
  // RE2 matches leftmost-first, so the first alternative that matches at the leftmost position
  // wins and the optional bearer after "authorization:" is taken when present.
  static const RE2 re(
      R"((?i)(bearer\s+|authorization\s*[:=]\s*(?:bearer\s+)?|api[-_]?key\s*[:=]\s*|token\s*[:=]\s*)\S+)");
  return re;
}

}  // namespace

std::string ClampDetail(std::string_view detail) {
  std::string s = KeepPrintable(detail);
  RE2::GlobalReplace(&s, CredentialPattern(), R"(\1[REDACTED])");
  if (s.size() > kMaxDetailBytes) {
    s.resize(kMaxDetailBytes);
    s += "...[truncated]";
  }
  return s;
}

}  // namespace varnel::assumptions
