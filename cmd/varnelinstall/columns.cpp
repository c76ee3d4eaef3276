#include "cmd/varnelinstall/columns.h"

#include <algorithm>

#include "internal/core/text.h"

namespace varnel::varnelinstall {
namespace {

size_t characters(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += std::max<size_t>(1, core::UTF8CharLength(s, i));
  return n;
}

}  // namespace

// The tab width only matters when tabs are the fill; blanks are, here.
ColumnWriter::ColumnWriter(std::ostream& out, size_t min_width, size_t /*tab_width*/, size_t padding)
    : out_(out), min_width_(min_width), padding_(padding) {}

void ColumnWriter::EndCell() {
  size_t w = characters(cell_);
  lines_.back().push_back(Cell{std::move(cell_), w});
  cell_.clear();
}

void ColumnWriter::Write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      EndCell();
    } else if (c == '\n') {
      EndCell();
      bool single = lines_.back().size() == 1;
      lines_.emplace_back();
      // A line without cells ends the table above it: what follows is aligned on its own.
      if (single) Flush();
    } else {
      cell_ += c;
    }
  }
}

void ColumnWriter::Flush() {
  if (!cell_.empty()) EndCell();
  Format(0, lines_.size());
  lines_.assign(1, Line{});
  widths_.clear();
}

// Finds, for the next column, each run of lines that has a cell there, fixes the column's width
// for the run, and aligns the columns to its right within it.
void ColumnWriter::Format(size_t line0, size_t line1) {
  const size_t column = widths_.size();
  for (size_t i = line0; i < line1; ++i) {
    if (column + 1 >= lines_[i].size()) continue;
    WriteLines(line0, i);
    line0 = i;
    size_t width = min_width_;
    for (; i < line1 && column + 1 < lines_[i].size(); ++i) width = std::max(width, lines_[i][column].width + padding_);
    widths_.push_back(width);
    Format(line0, i);
    widths_.pop_back();
    line0 = i;
    if (i == line1) break;
  }
  WriteLines(line0, line1);
}

void ColumnWriter::WriteLines(size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      out_ << line[j].text;
      if (j < widths_.size()) out_ << std::string(widths_[j] - std::min(widths_[j], line[j].width), ' ');
    }
    // The last line is the unfinished one; it has no line feed yet.
    if (i + 1 < lines_.size()) out_ << '\n';
  }
}

}  // namespace varnel::varnelinstall
