#include "cmd/varnelinstall/columns.h"

#include <gtest/gtest.h>
#include <sstream>

namespace varnel::varnelinstall {
namespace {

std::string Align(std::initializer_list<std::string_view> pieces) {
  std::ostringstream out;
  ColumnWriter w(out, 0, 4, 2);
  for (auto p : pieces) w.Write(p);
  w.Flush();
  return out.str();
}

TEST(ColumnWriter, BlocksFollowTheLinesThatShareAColumn) {
  // Column 1 is one line's only: it is as wide as that line's cell.
  EXPECT_EQ(Align({"a\tb\tc\naaa\tbbbb\n"}), "a    b  c\naaa  bbbb\n");
  // A line without a tab ends the table above it.
  EXPECT_EQ(Align({"x\ty\nno tabs here\nlonger\tz\n"}), "x  y\nno tabs here\nlonger  z\n");
  // Pieces may split cells and lines anywhere; the unfinished last line is written by Flush.
  EXPECT_EQ(Align({"ab", "c\td", "\nx\t", "yz"}), "abc  d\nx    yz");
  EXPECT_EQ(Align({""}), "");
}

}  // namespace
}  // namespace varnel::varnelinstall
