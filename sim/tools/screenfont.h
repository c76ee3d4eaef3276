// The glyphs of a simulated guest's text console: one 5 x 8 cell for each printable ASCII
// character, drawn for this simulator. Row 7 is kept for descenders.
#pragma once

namespace varnel::sim {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 8;

// Whether the pixel at (x, y) of c's glyph is lit, x from the left, y from the top. Characters
// outside ' '..'~' draw as '?', so a stray byte still shows on the screen.
bool GlyphPixel(char c, int x, int y);

}  // namespace varnel::sim
