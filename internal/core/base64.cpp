/*
 * Encodes bytes as Base64 by packing three at a time into 24 bits and cutting those into four
 * 6-bit table indexes.
 */
#include "internal/core/base64.h"

#include <cstdint>

namespace varnel::core {

std::string EncodeBase64(std::string_view data, Base64Alphabet alphabet, bool pad) {
  const char* table = alphabet == Base64Alphabet::kURL
                          ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t left = data.size() - i;
    // The cast keeps a byte above 0x7f from being sign-extended into the upper bits.
    uint32_t group = static_cast<uint8_t>(data[i]) << 16;
    if (left > 1) group |= static_cast<uint8_t>(data[i + 1]) << 8;
    if (left > 2) group |= static_cast<uint8_t>(data[i + 2]);
    out.push_back(table[group >> 18 & 63]);
    out.push_back(table[group >> 12 & 63]);
    // A single last byte gives two characters: "f" is 0x66, giving indexes 25 and 32, "Zg".
    if (left > 1) {
      out.push_back(table[group >> 6 & 63]);
    } else if (pad) {
      out.push_back('=');
    }
    if (left > 2) {
      out.push_back(table[group & 63]);
    } else if (pad) {
      out.push_back('=');
    }
  }
  return out;
}

}  // namespace varnel::core
