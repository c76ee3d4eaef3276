/*
 * Writes console text to a small screen and compares the rows and the cursor with a table of
 * expected results. Each case gets a fresh screen, so no cursor or escape state carries over.
 */
#include "sim/tools/textscreen.h"

#include <gtest/gtest.h>

namespace varnel::sim {
namespace {

TEST(TextScreenTest, ConsoleOutputLandsAsOnATerminal) {
  // The bell case splits its literal because "\x07c" would be read as one hex escape.
  struct Case {
    std::string name, written;
    std::vector<std::string> lines;  // the rows of a 6 x 3 screen
    int col, row;
  } cases[] = {
      {"lines", "ab\r\ncd", {"ab", "cd", ""}, 2, 1},
      {"a carriage return overwrites", "abc\rX", {"Xbc", "", ""}, 1, 0},
      {"an erased character", "abc\b \b", {"ab", "", ""}, 2, 0},
      {"a full line wraps at the next character", "abcdef", {"abcdef", "", ""}, 5, 0},
      {"wrapped", "abcdefg", {"abcdef", "g", ""}, 1, 1},
      {"a full screen scrolls", "1\r\n2\r\n3\r\n4", {"2", "3", "4"}, 1, 2},
      {"escape sequences and control bytes show nothing", "a\x1b[1;32mb\x07" "c", {"abc", "", ""}, 3, 0},
      {"a tab stops inside the line", "a\tb", {"a    b", "", ""}, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextScreen s(6, 3);
    s.Write(c.written);
    std::vector<std::string> lines;
    for (int r = 0; r < s.Rows(); ++r) lines.push_back(s.Line(r));
    EXPECT_EQ(lines, c.lines);
    // After "abcdef" this is 5, not 6: the wrap is still pending.
    EXPECT_EQ(s.CursorCol(), c.col);
    EXPECT_EQ(s.CursorRow(), c.row);
  }
}

}  // namespace
}  // namespace varnel::sim
