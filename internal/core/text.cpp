/*
 * Turns strings, time spans and instants into fixed text forms and parses the last two back. One
 * strict decoder, UTF8SeqLen, lies beneath quoting, validation, character lengths and trimming, so
 * they agree on what counts as a character. Spans are worked on as an unsigned magnitude with the
 * sign kept apart, which lets the most negative 64-bit count pass in both directions. Instants are
 * printed from seconds and nanoseconds held separately, while the RFC 3339 parser does its own
 * calendar arithmetic. No mutable state is kept here between calls; local-time output follows the
 * process's time zone.
 */
#include "internal/core/text.h"
#include "internal/core/utf8.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace varnel::core {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not valid UTF-8.
size_t UTF8SeqLen(std::string_view s, size_t i, uint32_t* rune) {
  // The first byte is read before any length check, so i must be below s.size().
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t n;
  uint32_t r;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII, so two-byte
  // sequences need no range check later. Lead bytes above F4 would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1]; a sequence cut off by the end of
  // the text counts as invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for C3 A9, r starts as 3 and becomes (3 << 6) | 0x29 =
    // 0xE9.
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Rejects what the byte patterns alone let through: E0 80 80 decodes to 0, an overlong form, and
  // ED A0 80 to 0xD800, a surrogate. *rune is written only after this test.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  *rune = r;
  return n;
}

// Pads with zeros to at least the given number of digits. The longest use, a two-character prefix
// with eight digits, takes 11 bytes with the terminator and so fits buf.
void AppendHex(std::string& out, const char* prefix, unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, v);
  out += buf;
}

// Characters above ASCII that Quote escapes: C1 controls, spaces (Zs, Zl, Zp), format characters
// (Cf) and private-use characters (Co), as of Unicode 14. Sorted, inclusive.
constexpr uint32_t kNotPrintable[][2] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
};

bool Printable(uint32_t r) {
  // The mask catches the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  for (const auto& range : kNotPrintable) {
    // Stopping at the first range that starts above r relies on the table's order. 0xA1 lies past
    // the first range and below 0xAD, so it is printable after two steps; a range inserted out of
    // order could be missed.
    if (r < range[0]) return true;
    if (r <= range[1]) return false;
  }
  return true;
}

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Ends at U+200A: the zero-width space U+200B is escaped by Quote but is not white space for
      // TrimSpace.
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

size_t UTF8CharLength(std::string_view s, size_t i) {
  uint32_t r;
  return UTF8SeqLen(s, i, &r);
}

// Leaves *rune untouched when it returns 0, so callers must look at the length before using the
// character.
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t* rune) {
  uint32_t r = 0;
  size_t n = UTF8SeqLen(s, i, &r);
  if (n != 0) *rune = r;
  return n;
}

// Splits the code point into six-bit groups behind a lead byte that tells the length: 0xE9 becomes
// C3 A9. The value is not checked, so the caller must pass a valid code point; a surrogate would
// come out as bytes that UTF8SeqLen rejects.
void AppendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Steps by whole characters and stops at the first bad sequence; an empty text is valid.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = UTF8SeqLen(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  // Enough for a text without escapes and its two quotes; escapes make the string grow further.
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = UTF8SeqLen(s, i, &r);
    // Only one byte is given up, so decoding resumes at the very next one: FF followed by "ok"
    // gives \xffok and the rest of the text stays readable.
    if (n == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          AppendHex(out, "\\x", r, 2);
        } else if (r >= 0x80 && !Printable(r)) {
          // Four hex digits reach U+FFFF; beyond that the eight-digit form is needed, as in
          // \U000e0001.
          if (r > 0xFFFF) {
            AppendHex(out, "\\U", r, 8);
          } else {
            AppendHex(out, "\\u", r, 4);
          }
        } else {
          // Copies the original bytes, so a printable character of several bytes is not encoded
          // anew.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// Writes v/10^prec with its fraction, trailing zeros dropped ("1.5", "2").
std::string FormatFrac(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int k = 0; k < prec; ++k) pow *= 10;
  std::string out = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Puts back the leading zeros that the integer lost. For v = 1005 and prec = 3 the remainder
    // is 5, padded to "005", giving "1.005" rather than "1.5".
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The most negative count has no positive counterpart in int64_t, so one is added before
  // negating and again after the cast, which yields 2^63 without signed overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Below one second a single unit is chosen, with a fraction where needed: 1500 goes to
  // FormatFrac with three decimals and becomes "1.5µs".
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FormatFrac(u, 3) + "µs";
    } else {
      out = FormatFrac(u, 6) + "ms";
    }
  } else {
    // The divisor is one minute in nanoseconds. For 90 s this leaves 30 s and one minute, hence
    // "1m30s".
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = FormatFrac(secs_ns, 9) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      // Larger units are put in front of what is already there, and smaller ones stay even when
      // zero, so 720 hours reads "720h0m0s".
      out = std::to_string(mins % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatSeconds(int64_t seconds) {
  // Comes to 9223372036 seconds, the most that still fits when multiplied into nanoseconds. Longer
  // spans take the integer path below, where hours are far above zero, so all three units are
  // written without a test.
  constexpr int64_t kNanosecondsHold = std::numeric_limits<int64_t>::max() / 1000000000;
  if (seconds >= -kNanosecondsHold && seconds <= kNanosecondsHold) return FormatDuration(std::chrono::seconds(seconds));
  const bool neg = seconds < 0;
  const uint64_t u = neg ? static_cast<uint64_t>(-(seconds + 1)) + 1 : static_cast<uint64_t>(seconds);
  return std::string(neg ? "-" : "") + std::to_string(u / 3600) + "h" + std::to_string(u % 3600 / 60) + "m" +
         std::to_string(u % 60) + "s";
}

namespace {

constexpr uint64_t kDurationLimit = uint64_t{1} << 63;  // the magnitude of the most negative span

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

// The digits at the front of s as an integer, false when it exceeds kDurationLimit.
bool LeadingInt(std::string_view& s, uint64_t* out) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigitChar(s[i]); ++i) {
    // Checked before the multiplication so that x * 10 plus a digit cannot wrap; the test after it
    // catches the last digit. 2^63 itself passes, since a negative span may need it.
    if (x > kDurationLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kDurationLimit) return false;
  }
  // With no digits s stays as it was and the result is 0, so the caller compares lengths to tell a
  // missing number from a written zero.
  s.remove_prefix(i);
  *out = x;
  return true;
}

// The digits at the front of s as a fraction x / scale; digits beyond what an integer holds are
// dropped, as they cannot change a count of nanoseconds.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  bool overflow = false;
  size_t i = 0;
  *x = 0;
  *scale = 1;
  for (; i < s.size() && IsDigitChar(s[i]); ++i) {
    // Digits past the limit are still stepped over; left in s, they would be taken for the start
    // of the next number instead of the unit. "25" gives x = 25 and scale = 100.
    if (overflow) continue;
    if (*x > (kDurationLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = *x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kDurationLimit) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t DurationUnit(std::string_view unit) {
  if (unit == "ns") return 1;
  // Both spellings of the micro prefix are accepted: the micro sign U+00B5 and the Greek letter mu
  // U+03BC.
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60000000000;
  if (unit == "h") return 3600000000000;
  // Zero marks an unknown unit, and ParseDuration must test for it before dividing by the unit.
  return 0;
}

}  // namespace

// Whole and fractional parts are kept apart in integers, so that every span that fits is read
// exactly and a fraction of a nanosecond is dropped, not rounded.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  // s is consumed while parsing, so the errors quote this copy of the whole input.
  const std::string orig(s);
  auto invalid = [&] { return Error::New("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Has to precede the loop, which demands a unit after every number. The sign is gone by now, so
  // "-0" and "+0" pass too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigitChar(s[0])) return invalid();
    size_t before = s.size();
    uint64_t whole = 0;
    if (!LeadingInt(s, &whole)) return invalid();
    bool pre = s.size() != before;
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, &frac, &scale);
      post = s.size() != at;
    }
    // Digits on one side of the point are enough: ".5s" and "1.s" are read, a lone "." is not.
    if (!pre && !post) return invalid();
    // A unit runs up to the next digit or point, so "1h30m" yields "h" in this round and leaves
    // "30m" for the next.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigitChar(s[u])) ++u;
    if (u == 0) return Error::New("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = DurationUnit(unit_text);
    if (unit == 0) return Error::New("time: unknown unit " + Quote(unit_text) + " in duration " + Quote(orig));
    // Dividing the limit tests the product before it is formed, as the multiplication itself could
    // wrap.
    if (whole > kDurationLimit / unit) return invalid();
    whole *= unit;
    if (frac > 0) {
      // For ".5s" this is 5 * (1000000000 / 10) = 500000000. The cast cuts off the remainder, so
      // "0.5ns" adds 0.
      whole += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > kDurationLimit) return invalid();
    }
    total += whole;
    if (total > kDurationLimit) return invalid();
  }
  // Returns before the stricter test below because 2^63 fits only as a negative count; the
  // unsigned subtraction forms it without signed overflow.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kDurationLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string FormatList(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

namespace {

// Seconds and nanoseconds apart, so times far in the future (certificates valid until 9999) do
// not overflow a nanosecond count.
std::string FormatTime(int64_t unix_seconds, int64_t frac_ns, bool local, bool nano) {
  time_t tt = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nano && frac_ns != 0) {
    // Nine digits keep the leading zeros: 5000000 ns prints as "005000000" and is cut to ".005".
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(frac_ns));
    std::string digits = buf;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = local ? tm.tm_gmtoff : 0;
  // A local zone that is at offset zero also prints "Z", not "+00:00".
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken off first so that hours and minutes divide as positive numbers: -12600
    // becomes "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

std::string FormatTimePoint(std::chrono::system_clock::time_point t, bool local, bool nano) {
  auto since = t.time_since_epoch();
  // Rounds down rather than towards zero, so the fraction is never negative: half a second before
  // the epoch is second -1 plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  int64_t frac_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  return FormatTime(secs.count(), frac_ns, local, nano);
}

}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool local) {
  return FormatTimePoint(t, local, false);
}

std::string FormatRFC3339Unix(int64_t unix_seconds, bool local) { return FormatTime(unix_seconds, 0, local, false); }

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool local) {
  return FormatTimePoint(t, local, true);
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error::New("parsing time " + Quote(s) + " as RFC 3339: bad format"); };
  int y, mo, d, h, mi, sec;
  int consumed = 0;
  // sscanf needs a terminated string, which a string_view does not promise.
  std::string str(s);
  // %2d also takes a single digit, so "2027-1-15T08:00:00" would fill all six fields; it is
  // refused because it consumes 18 characters. The count also guarantees that substr(19) starts
  // within s.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &consumed) != 6 ||
      consumed != 19) {
    return bad();
  }
  std::string_view rest = s.substr(19);
  int64_t frac_ns = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    // The first decimal is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is
    // 0 and further ones are read without effect.
    int64_t scale = 100000000;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      frac_ns += (rest[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == 1) return bad();
    rest.remove_prefix(i);
  }
  int64_t off = 0;
  if (rest == "Z" || rest == "z") {
    off = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = (rest[1] - '0') * 10 + (rest[2] - '0');
    int om = (rest[4] - '0') * 10 + (rest[5] - '0');
    off = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // Second 60 is admitted for leap seconds; the sum below makes it equal to second 0 of the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return bad();
  // Days from civil (proleptic Gregorian), so no time-zone state is involved.
  int yy = y - (mo <= 2 ? 1 : 0);
  // Years are counted from March, so that a leap day comes last, and grouped into eras of 400.
  // Subtracting 399 makes the division round down for negative years.
  int era = (yy >= 0 ? yy : yy - 399) / 400;
  unsigned yoe = static_cast<unsigned>(yy - era * 400);
  unsigned doy = static_cast<unsigned>((153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1);
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in an era and 719468 those from 0000-03-01 to the Unix epoch. For
  // 1970-01-01 era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  int64_t days = static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
  // The offset is subtracted to reach UTC: 09:00 at +01:00 is 08:00Z.
  int64_t unix = days * 86400 + h * 3600 + mi * 60 + sec - off;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(unix) + std::chrono::nanoseconds(frac_ns)));
}

std::string_view TrimSpace(std::string_view s) {
  for (;;) {
    uint32_t r;
    size_t n = s.empty() ? 0 : UTF8SeqLen(s, 0, &r);
    // Zero stands for an empty text as well as an ill-formed one; either ends the trimming, and r
    // is not read then.
    if (n == 0 || !IsUnicodeSpace(r)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    // The last character starts at most four bytes from the end.
    size_t n = 0;
    uint32_t r = 0;
    for (size_t k = 1; k <= 4 && k <= s.size(); ++k) {
      uint32_t rk;
      // The decoded length must equal k, so that the character ends exactly at the end of s. In
      // "a" followed by a stray A0, k = 1 finds no character and k = 2 finds one of length 1, so
      // nothing is trimmed.
      if (UTF8SeqLen(s, s.size() - k, &rk) == k) {
        n = k;
        r = rk;
        break;
      }
    }
    if (n == 0 || !IsUnicodeSpace(r)) break;
    s.remove_suffix(n);
  }
  // The result is a view into the caller's text and is valid only as long as that text.
  return s;
}

std::string NameOrID(std::string_view name, std::string_view id) {
  return std::string(TrimSpace(name).empty() ? id : name);
}

std::string NameWithID(std::string_view name, std::string_view id) {
  if (TrimSpace(name).empty()) return std::string(id);
  return std::string(name) + " (" + std::string(id) + ")";
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out += items[i];
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // An empty separator splits into single bytes, not characters, and an empty text then gives an
    // empty list.
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    // The piece after the last separator is added even when empty, so "" gives one empty string
    // and a trailing separator gives a final empty piece.
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// Splits on ASCII white space alone, unlike TrimSpace, and yields no empty pieces.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\v' || s[j] == '\f')) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The length test must come first, as the subtraction would wrap for a text shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes ASCII letters only, whatever the locale, so bytes of longer UTF-8 characters are
    // kept.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace varnel::core
