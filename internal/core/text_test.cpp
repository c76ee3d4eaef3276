#include "internal/core/text.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace {

using namespace std::chrono_literals;

TEST(Text, Quote) {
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
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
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
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.d) << c.text;
  }
  EXPECT_EQ(*ParseDuration("1h30m"), 90min);
  EXPECT_EQ(ParseDuration("5").error().message(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("5y").error().message(), "time: unknown unit \"y\" in duration \"5y\"");
  EXPECT_EQ(ParseDuration("").error().message(), "time: invalid duration \"\"");
}

TEST(Text, ListsAndTimes) {
  EXPECT_EQ(FormatList({"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatRFC3339Unix(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Unix(1800000000), "2027-01-15T08:00:00Z");
  EXPECT_EQ(FormatRFC3339Unix(253402300799), "9999-12-31T23:59:59Z");
  auto t = ParseRFC3339("2027-01-15T09:00:00+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339(*t), "2027-01-15T08:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(*ParseRFC3339("2027-01-15T08:00:00.5Z")), "2027-01-15T08:00:00.5Z");
  EXPECT_FALSE(ParseRFC3339("2027-01-15 08:00:00"));
}

TEST(Text, StringHelpers) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("\xc3"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate half
}

}  // namespace
}  // namespace varnel::core
