// The text screen of a simulated guest's display: a grid of character cells that the guest's
// console output lands in as it would on a terminal. Carriage return, line feed, backspace and tab
// move the cursor; a full line wraps and a full screen scrolls up by one line; an escape sequence
// (ESC [ ... final byte) is skipped whole and other control bytes are dropped, so none shows as a
// stray glyph. Not thread-safe: one owner writes and reads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::sim {

class TextScreen {
 public:
  // cols and rows are at least 1 each (smaller values are raised to 1).
  TextScreen(int cols, int rows);

  void Write(std::string_view bytes);

  int Cols() const { return cols_; }
  int Rows() const { return rows_; }
  // The character in a cell, ' ' where nothing was written; outside the grid ' '.
  char At(int col, int row) const;
  // A row's text without its trailing blanks.
  std::string Line(int row) const;
  // The cell the next character goes to (the last column while a full line waits to wrap).
  int CursorCol() const { return col_ < cols_ ? col_ : cols_ - 1; }
  int CursorRow() const { return row_; }

 private:
  void Put(char c);
  void NewLine();

  int cols_, rows_;
  std::vector<char> cells_;
  int col_ = 0, row_ = 0;
  enum class Escape { kNone, kStart, kSequence } escape_ = Escape::kNone;
};

}  // namespace varnel::sim
