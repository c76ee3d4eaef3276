// Transfer codings, chunk lines and trailers, WebSocket keys.
#include "internal/httpserver/framing.h"

#include <cctype>
#include <cstring>

namespace varnel::httpserver {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  return true;
}

bool IsChunked(std::string_view name) {
  constexpr std::string_view kChunked = "chunked";
  if (name.size() != kChunked.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != kChunked[i]) return false;
  return true;
}

}  // namespace

TransferCoding JudgeTransferEncoding(const std::vector<std::string>& values) {
  struct Coding {
    std::string_view name;
    bool params;
  };
  std::vector<Coding> codings;
  for (const auto& value : values) {
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view element = TrimBlanks(rest.substr(0, comma));
      if (!element.empty()) {
        size_t semi = element.find(';');
        std::string_view name = TrimBlanks(element.substr(0, semi));
        if (!IsToken(name)) return TransferCoding::kUnframed;
        codings.push_back({name, semi != std::string_view::npos});
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (codings.empty() || !IsChunked(codings.back().name) || codings.back().params) return TransferCoding::kUnframed;
  codings.pop_back();
  // Chunked applied twice leaves the length as unknowable as a final coding that is not chunked.
  for (const auto& c : codings)
    if (IsChunked(c.name)) return TransferCoding::kUnframed;
  return codings.empty() ? TransferCoding::kChunked : TransferCoding::kUnsupported;
}

ChunkFraming JudgeChunkFraming(std::string_view pending, size_t maxLine, size_t maxTrailer) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  size_t eol = pending.find("\r\n");
  if (eol == std::string_view::npos) {
    // A lone CR at the end may begin the line's CRLF.
    size_t line = pending.ends_with("\r") ? pending.size() - 1 : pending.size();
    return line > maxLine ? ChunkFraming::kLineTooLong : ChunkFraming::kWithinBounds;
  }
  if (eol > maxLine) return ChunkFraming::kLineTooLong;
  // Only the last chunk ("0", any number of zeros) has a trailer section after its line.
  size_t digits = pending.find_first_not_of('0');
  if (digits == 0 || std::isxdigit(static_cast<unsigned char>(pending[digits]))) return ChunkFraming::kWithinBounds;
  std::string_view trailer = pending.substr(eol + 2);
  if (trailer.starts_with("\r\n")) return ChunkFraming::kWithinBounds;  // none
  size_t end = trailer.find("\r\n\r\n");
  size_t size = end == std::string_view::npos ? trailer.size() : end + 2;
  return size > maxTrailer ? ChunkFraming::kTrailerTooLarge : ChunkFraming::kWithinBounds;
}

bool IsWebSocketKey(std::string_view value) {
  value = TrimBlanks(value);
  // 16 bytes are 22 characters of the alphabet and two of padding.
  if (value.size() != 24 || !value.ends_with("==")) return false;
  for (unsigned char c : value.substr(0, 22))
    if (!std::isalnum(c) && c != '+' && c != '/') return false;
  return true;
}

}  // namespace varnel::httpserver
