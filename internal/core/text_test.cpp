/*
 * Holds the text helpers to exact strings and values, mostly through tables of input and wanted
 * result. Durations are formatted and parsed back in one loop, so the two directions must agree,
 * and values at both ends of the 64-bit range probe the overflow checks. Invisible and ill-formed
 * characters are written as byte escapes to keep them readable. The tests share no state and need
 * no order.
 */
#include "internal/core/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace varnel::core {
namespace {

using namespace std::chrono_literals;

TEST(Text, Quote) {
  // Some literals below are split in two because a hex escape takes in every hex digit that
  // follows: without the break, the "b" after \x85 would become part of the escape.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\ttab", "\"line\\nfeed\\ttab\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff" "ok", "\"\\xffok\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"", "\"\""},
      // Characters that print nothing or mislead: C1 controls, other spaces, format characters
      // (zero-width, bidirectional overrides), private use, noncharacters.
      {"a\xc2\x85" "b", "\"a\\u0085b\""},
      {"a\xc2\xa0" "b", "\"a\\u00a0b\""},
      {"x\xe2\x80\x8b", "\"x\\u200b\""},
      {"\xe2\x80\xae" "abc", "\"\\u202eabc\""},
      {"\xe2\x81\xa6", "\"\\u2066\""},
      {"\xe3\x80\x80", "\"\\u3000\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xee\x80\x80", "\"\\ue000\""},
      {"\xef\xb7\x90", "\"\\ufdd0\""},
      {"\xef\xbf\xbf", "\"\\uffff\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"\xf4\x8f\xbf\xbd", "\"\\U0010fffd\""},
      // Printable characters beyond ASCII stay as they are.
      {"\xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad \xd9\x85", "\"\xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad \xd9\x85\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Whole seconds beyond what a nanosecond count holds keep the form instead of wrapping.
TEST(Text, SecondsFormatWithoutOverflow) {
  EXPECT_EQ(FormatSeconds(59), "59s");
  // 86401 is 24 * 3600 + 1, and the zero minutes must still be written.
  EXPECT_EQ(FormatSeconds(86401), "24h0m1s");
  EXPECT_EQ(FormatSeconds(-90), "-1m30s");
  // The hours take up all but 1807 seconds of the largest value, which is 30m7s. The most negative
  // value is one second larger in size and has no positive int64_t counterpart, so it tests the
  // negation.
  EXPECT_EQ(FormatSeconds(std::numeric_limits<int64_t>::max()), "2562047788015215h30m7s");
  EXPECT_EQ(FormatSeconds(std::numeric_limits<int64_t>::min()), "-2562047788015215h30m8s");
}

TEST(Text, DurationsFormatAndParse) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {
      {0s, "0s"},           {90s, "1m30s"},      {720h, "720h0m0s"},      {1500ms, "1.5s"},
      {250ms, "250ms"},     {100ns, "100ns"},    {1500ns, "1.5µs"},       {-2s, "-2s"},
      {3600s, "1h0m0s"},    {10s, "10s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    auto back = ParseDuration(c.text);
    // Stops the test here on an error, since the next line reads the value.
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.d) << c.text;
  }
  // Kept outside the table because it does not come back unchanged: FormatDuration writes 90
  // minutes as "1h30m0s".
  EXPECT_EQ(*ParseDuration("1h30m"), 90min);
  EXPECT_EQ(ParseDuration("5").error().message(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("5y").error().message(), "time: unknown unit \"y\" in duration \"5y\"");
  EXPECT_EQ(ParseDuration("").error().message(), "time: invalid duration \"\"");
  // Exact in integers: fractions of a nanosecond are dropped, the whole range is readable.
  struct Exact {
    std::string text;
    // A plain integer count makes an error of one nanosecond visible. For "3.000000003h" the
    // fraction is 3 * 3600 ns, so 10800 is added to 10800000000000.
    int64_t ns;
  } exact[] = {
      {"1.000000001s", 1000000001},
      {"0.5ns", 0},
      {"1.9ns", 1},
      {"3.000000003h", 10800000010800},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"+1m", 60000000000},
      {"1\xc2\xb5s", 1000},
      {"1\xce\xbcs", 1000},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"-2562047h47m16.854775808s", INT64_MIN},
      {"1.00000000000000000000000001s", 1000000000},
  };
  for (const auto& e : exact) {
    auto d = ParseDuration(e.text);
    ASSERT_TRUE(d) << e.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), e.ns) << e.text;
  }
  // The first two are 2^63 ns, one more than a positive span can hold; the same size with a minus
  // sign is accepted above. "1s2" ends in a number without a unit.
  for (const char* bad : {"2562047h47m16.854775808s", "9223372036854775808ns", ".", "1..5s", "-", "s", "1s2"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  EXPECT_EQ(ParseDuration("1s2").error().message(), "time: missing unit in duration \"1s2\"");
}

TEST(Text, ListsAndTimes) {
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatRFC3339Unix(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Unix(1800000000), "2027-01-15T08:00:00Z");
  // This second lies beyond what a 64-bit nanosecond count from the epoch can reach, so it passes
  // only while seconds are kept apart.
  EXPECT_EQ(FormatRFC3339Unix(253402300799), "9999-12-31T23:59:59Z");
  // An hour ahead of UTC, so it must print as 08:00 with "Z" below.
  auto t = ParseRFC3339("2027-01-15T09:00:00+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339(*t), "2027-01-15T08:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2027-01-15T08:00:00.5Z")), "2027-01-15T08:00:00.5Z");
  // A blank in place of the "T" is refused.
  EXPECT_FALSE(ParseRFC3339("2027-01-15 08:00:00"));
}

TEST(Text, StringHelpers) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  // Spaces of two and three bytes go from both ends, while the no-break space between the letters
  // stays.
  EXPECT_EQ(TrimSpace("\xc2\xa0\xe3\x80\x80 a\xc2\xa0" "b\xe2\x80\xa9\xc2\x85"), "a\xc2\xa0" "b");
  EXPECT_EQ(TrimSpace("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("a\xa0"), "a\xa0");                      // a stray byte is not a character
  // The blank in front is removed, and the cut-off sequence that remains stops the trimming.
  EXPECT_EQ(TrimSpace(" \xc2"), "\xc2");
  EXPECT_EQ(TrimSpace("\xc2\xa0"), "");
  EXPECT_EQ(UTF8CharLength("a\xc3\xa9", 1), 2u);
  // Index 1 is a continuation byte, where no character starts.
  EXPECT_EQ(UTF8CharLength("\xc3\xa9", 1), 0u);
  EXPECT_EQ(UTF8CharLength("\xe0\x80\x80", 0), 0u);  // overlong
  EXPECT_EQ(UTF8CharLength("\xf0\x9f\x98\x80", 0), 4u);
  // Split keeps the empty piece between two commas, whereas Fields below drops the blanks at both
  // ends and treats a run of them as one break.
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate half
}

TEST(Text, NameOrIDFillsAMissingName) {
  struct Case {
    // The id is "lan" in every row, so only the name decides which form is wanted.
    std::string name, orID, withID;
  } cases[] = {
      {"", "lan", "lan"},
      {" \t\xc2\xa0", "lan", "lan"},
      {"office", "office", "office (lan)"},
      {" office", " office", " office (lan)"},  // a name is shown as it is stored
  };
  for (const auto& c : cases) {
    // The name is quoted in the failure message so that rows with an empty or blank name can be
    // told apart.
    EXPECT_EQ(NameOrID(c.name, "lan"), c.orID) << Quote(c.name);
    EXPECT_EQ(NameWithID(c.name, "lan"), c.withID) << Quote(c.name);
  }
}

}  // namespace
}  // namespace varnel::core
