/*
 * Sends a text held in memory through Pump and compares the bytes received, the number of pieces
 * and the final error with what each case wants.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/runner.h"

namespace varnel::core {
namespace {

TEST(Pump, HandsOverEveryPieceInOrderAndStopsAtTheFirstError) {
  // One full 1 MiB buffer plus 5 bytes, so Pump needs two reads and the second piece is short.
  const std::string text = std::string(1 << 20, 'a') + std::string(5, 'b');
  struct Case {
    std::string name;
    Error read_error;   // follows the text
    int fail_at_piece;  // the sink refuses this piece, -1 never
    std::string want_error;
    size_t want_pieces;
  };
  const std::vector<Case> cases = {
      {"to the end", Error(), -1, "", 2},
      {"read error after the text", Error::New("stream cut"), -1, "stream cut", 2},
      {"sink refuses the first piece", Error::New("stream cut"), 0, "disk full", 1},
  };
  for (const Case& c : cases) {
    StringReader r(text, c.read_error);
    std::string got;
    size_t pieces = 0;
    Error err = Pump(r, [&](std::string_view piece) -> Error {
      // The refused piece is counted too, so refusing piece 0 leaves a count of 1.
      if (static_cast<int>(pieces++) == c.fail_at_piece) return Error::New("disk full");
      got.append(piece);
      return Error();
    });
    EXPECT_EQ(err ? err.message() : "", c.want_error) << c.name;
    EXPECT_EQ(pieces, c.want_pieces) << c.name;
    if (c.fail_at_piece < 0) {
      EXPECT_EQ(got, text) << c.name;
    }
  }
}

}  // namespace
}  // namespace varnel::core
