/*
 * Write runs each byte through a small escape-sequence state machine, then moves the cursor or
 * stores the character through Put, which wraps and scrolls by way of NewLine. The cells are one
 * row-major array, so At and Line compute offsets from it.
 */
#include "sim/tools/textscreen.h"

#include <algorithm>

namespace varnel::sim {

TextScreen::TextScreen(int cols, int rows)
    : cols_(std::max(cols, 1)), rows_(std::max(rows, 1)), cells_(static_cast<size_t>(cols_ * rows_), ' ') {}

char TextScreen::At(int col, int row) const {
  if (col < 0 || col >= cols_ || row < 0 || row >= rows_) return ' ';
  return cells_[static_cast<size_t>(row * cols_ + col)];
}

std::string TextScreen::Line(int row) const {
  if (row < 0 || row >= rows_) return "";
  std::string line(cells_.begin() + row * cols_, cells_.begin() + (row + 1) * cols_);
  // On a blank row the search gives npos, and npos + 1 is 0, so the whole text goes.
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

void TextScreen::Write(std::string_view bytes) {
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    // The state outlives the call, so a sequence may be split between two writes.
    if (escape_ == Escape::kStart) {
      escape_ = c == '[' ? Escape::kSequence : Escape::kNone;
      continue;
    }
    if (escape_ == Escape::kSequence) {
      if (u >= 0x40 && u <= 0x7e) escape_ = Escape::kNone;
      continue;
    }
    switch (c) {
      case '\r': col_ = 0; break;
      case '\n': NewLine(); break;
      case '\b': col_ = std::max(col_ - 1, 0); break;
      // On 6 columns, column 1 aims for 8 and is held at 5.
      case '\t': col_ = std::min((col_ / 8 + 1) * 8, cols_ - 1); break;
      case '\x1b': escape_ = Escape::kStart; break;
      default:
        if (u >= 0x20 && u < 0x7f) Put(c);
    }
  }
}

void TextScreen::Put(char c) {
  if (col_ >= cols_) {
    col_ = 0;
    NewLine();
  }
  cells_[static_cast<size_t>(row_ * cols_ + col_)] = c;
  ++col_;  // may stand one past the last column until the next character wraps
}

void TextScreen::NewLine() {
  if (row_ + 1 < rows_) {
    ++row_;
    return;
  }
  // With a single row nothing moves and the fill just clears it.
  std::move(cells_.begin() + cols_, cells_.end(), cells_.begin());
  std::fill(cells_.end() - cols_, cells_.end(), ' ');
}

}  // namespace varnel::sim
