#include "sim/tools/screenfont.h"

#include <cstdint>

namespace varnel::sim {
namespace {

// One glyph in 40 bits: eight rows of five, the top row highest, a row's leftmost pixel its
// highest bit.
constexpr uint64_t kGlyphs[95] = {
    0x0000000000, 0x2108420080, 0x5280000000, 0x52BEAFA940,  //   ! " #
    0x23E8E2F880, 0xC644444C60, 0x64A88AC9A0, 0x2100000000,  // $ % & '
    0x1110841040, 0x4104211100, 0x012AEA9000, 0x0109F21000,  // ( ) * +
    0x0000003088, 0x0001F00000, 0x0000003180, 0x0044444000,  // , - . /
    0x74675CC5C0, 0x23084211C0, 0x74422223E0, 0xF88820C5C0,  // 0 1 2 3
    0x11952F8840, 0xFC3C10C5C0, 0x3221E8C5C0, 0xF844442100,  // 4 5 6 7
    0x7462E8C5C0, 0x7462F08980, 0x0318063000, 0x0318061100,  // 8 9 : ;
    0x1111041040, 0x003E0F8000, 0x4104111100, 0x7442220080,  // < = > ?
    0x7442DAD5C0, 0x7463F8C620, 0xF463E8C7C0, 0x74610845C0,  // @ A B C
    0xE4A318CB80, 0xFC21E843E0, 0xFC21E84200, 0x746178C5E0,  // D E F G
    0x8C63F8C620, 0x71084211C0, 0x3884214980, 0x8CA98A4A20,  // H I J K
    0x84210843E0, 0x8EEB58C620, 0x8C7359C620, 0x746318C5C0,  // L M N O
    0xF463E84200, 0x74631AC9A0, 0xF463EA4A20, 0x7C20E087C0,  // P Q R S
    0xF908421080, 0x8C6318C5C0, 0x8C6318A880, 0x8C635AD540,  // T U V W
    0x8C54454620, 0x8C54421080, 0xF8444443E0, 0x72108421C0,  // X Y Z [
    0x0410410400, 0x70842109C0, 0x22A2000000, 0x000000001F,  // \ ] ^ _
    0x4104000000, 0x001C17C5E0, 0x842D98C7C0, 0x001D0845C0,  // ` a b c
    0x085B38C5E0, 0x001D1FC1C0, 0x3251C42100, 0x001F18BC2E,  // d e f g
    0x842D98C620, 0x20184211C0, 0x100C210A4C, 0x84254C5240,  // h i j k
    0x61084211C0, 0x00355AC620, 0x002D98C620, 0x001D18C5C0,  // l m n o
    0x003D18FA10, 0x001F18BC21, 0x002D984200, 0x001F0707C0,  // p q r s
    0x42388424C0, 0x002318CDA0, 0x002318A880, 0x00231AD540,  // t u v w
    0x0022A22A20, 0x002318BC2E, 0x003E2223E0, 0x1108821040,  // x y z {
    0x2108421080, 0x4108221100, 0x0011510000,  // | } ~
};

}  // namespace

bool GlyphPixel(char c, int x, int y) {
  if (x < 0 || x >= kGlyphWidth || y < 0 || y >= kGlyphHeight) return false;
  if (c < ' ' || c > '~') c = '?';
  const uint64_t glyph = kGlyphs[c - ' '];
  const int bit = (kGlyphHeight - 1 - y) * kGlyphWidth + (kGlyphWidth - 1 - x);
  return ((glyph >> bit) & 1) != 0;
}

}  // namespace varnel::sim
