// A column aligner for plain-text tables: text arrives in pieces, cells end at a tab, lines at a
// line feed, and the text after a line's last tab is written as it stands. Consecutive lines that
// share a column form a block in which that column is as wide as its widest cell (in characters)
// plus the padding, never narrower than the minimum; cells are filled with blanks. A line without
// any tab ends every block, as does Flush.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::varnelinstall {

class ColumnWriter {
 public:
  ColumnWriter(std::ostream& out, size_t min_width, size_t tab_width, size_t padding);

  void Write(std::string_view text);
  // Writes what is buffered, the unfinished last line included.
  void Flush();

 private:
  struct Cell {
    std::string text;
    size_t width = 0;
  };
  using Line = std::vector<Cell>;

  void EndCell();
  void Format(size_t line0, size_t line1);
  void WriteLines(size_t line0, size_t line1);

  std::ostream& out_;
  size_t min_width_;
  size_t padding_;
  std::vector<Line> lines_{Line{}};
  std::string cell_;
  std::vector<size_t> widths_;
};

}  // namespace varnel::varnelinstall
