#include "internal/hostcert/pem.h"

#include <array>
#include <cstdint>

#include "internal/core/base64.h"
#include "internal/core/text.h"

namespace varnel::hostcert {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One line without its line break and trailing blanks, and what follows it.
std::string_view GetLine(std::string_view data, std::string_view* rest) {
  size_t nl = data.find('\n');
  std::string_view line = nl == std::string_view::npos ? data : data.substr(0, nl);
  *rest = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Standard base64 with padding; white space anywhere is ignored.
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::array<int8_t, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (!IsSpace(c)) chars.push_back(c);
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t i = 0; i < chars.size(); i += 4) {
    bool last = i + 4 == chars.size();
    int pad = 0;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = chars[i + j];
      int v = value[static_cast<uint8_t>(c)];
      if (c == '=' && last && j >= 2) {
        ++pad;
        v = 0;
      } else if (v < 0 || pad > 0) {
        return std::nullopt;  // a stray character, or data after padding
      }
      group = group << 6 | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

// The block whose BEGIN line starts data, or nothing when it is malformed.
std::optional<PEMBlock> DecodeAt(std::string_view data, std::string_view* rest) {
  std::string_view after;
  std::string_view type_line = GetLine(data.substr(kBegin.size()), &after);
  if (type_line.size() < kDashes.size() || type_line.substr(type_line.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  std::string_view type = type_line.substr(0, type_line.size() - kDashes.size());
  // Header lines ("Key: value") come first; base64 never holds a colon.
  std::vector<std::pair<std::string, std::string>> headers;
  for (;;) {
    if (after.empty()) return std::nullopt;
    std::string_view next;
    std::string_view line = GetLine(after, &next);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    headers.emplace_back(core::TrimSpace(line.substr(0, colon)), core::TrimSpace(line.substr(colon + 1)));
    after = next;
  }
  size_t body_end = 0;
  size_t trailer = 0;
  if (after.substr(0, kEnd.size()) == kEnd) {
    trailer = kEnd.size();
  } else {
    size_t at = after.find("\n" + std::string(kEnd));
    if (at == std::string_view::npos) return std::nullopt;
    body_end = at;
    trailer = at + 1 + kEnd.size();
  }
  std::string_view end_line = after.substr(trailer);
  std::string expected = std::string(type) + std::string(kDashes);
  if (end_line.substr(0, expected.size()) != expected) return std::nullopt;
  std::string_view remainder;
  if (!GetLine(end_line.substr(expected.size()), &remainder).empty()) return std::nullopt;
  auto bytes = DecodeBase64(after.substr(0, body_end));
  if (!bytes) return std::nullopt;
  *rest = remainder;
  return PEMBlock{std::string(type), std::move(*bytes), std::move(headers)};
}

}  // namespace

std::optional<PEMBlock> DecodePEM(std::string_view data, std::string_view* rest) {
  std::string_view ignored;
  if (rest == nullptr) rest = &ignored;
  *rest = std::string_view();
  for (;;) {
    size_t at = 0;
    if (data.substr(0, kBegin.size()) != kBegin) {
      at = data.find("\n" + std::string(kBegin));
      if (at == std::string_view::npos) return std::nullopt;
      ++at;
    }
    data = data.substr(at);
    if (auto block = DecodeAt(data, rest)) return block;
    data = data.substr(kBegin.size());  // skip this BEGIN line and look for the next one
  }
}

std::vector<PEMBlock> DecodeAllPEM(std::string_view data) {
  std::vector<PEMBlock> blocks;
  std::string_view rest = data;
  while (auto block = DecodePEM(rest, &rest)) blocks.push_back(std::move(*block));
  return blocks;
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  const std::string b64 = core::EncodeBase64(der, core::Base64Alphabet::kStandard, true);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace varnel::hostcert
