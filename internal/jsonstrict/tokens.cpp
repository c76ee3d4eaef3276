/*
 * Scans JSON with an explicit stack of states, so nesting costs heap instead of call stack. Next
 * acts on the innermost state, consumes the comma or colon it calls for, and leaves values to
 * ReadValue, which runs a scalar scanner or pushes a container state. AfterValue then marks the
 * enclosing level as having its value, and pos_ moves only once a token is complete. Syntax errors
 * pass through Fail, which keeps them in failed_ for later calls to return. LineColumnAt and
 * LineIndex give the same positions, one by scanning and one by search.
 */
#include "internal/jsonstrict/tokens.h"

#include <algorithm>
#include <cstdio>

#include "internal/core/text.h"
#include "internal/core/utf8.h"

namespace varnel::jsonstrict {

namespace {

using core::Error;
using core::Result;

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexByte(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", c);
  return buf;
}

// The character at data[pos] as the messages name it: "invalid character 'x'", or
// "invalid UTF-8 byte 0xNN" when no character starts there.
std::string DescribeChar(std::string_view data, size_t pos) {
  size_t n = core::UTF8CharLength(data, pos);
  if (n == 0) return "invalid UTF-8 byte " + HexByte(static_cast<unsigned char>(data[pos]));
  std::string q;
  // The message supplies its own single quotes, so a single quote needs a backslash here, a double
  // quote needs none, and Quote's result loses its outer characters.
  if (data[pos] == '\'') {
    q = "\\'";
  } else if (data[pos] == '"') {
    q = "\"";
  } else {
    q = core::Quote(data.substr(pos, n));
    q = q.substr(1, q.size() - 2);
  }
  return "invalid character '" + q + "'";
}

std::string PositionText(std::string_view data, size_t pos) {
  LineColumn lc = LineColumnAt(data, static_cast<int64_t>(pos));
  return "at line " + std::to_string(lc.line) + ", column " + std::to_string(lc.column) + " (byte offset " +
         std::to_string(pos) + ")";
}

constexpr std::string_view kLookingForValue = "looking for beginning of value";
constexpr std::string_view kLookingForKey = "looking for beginning of object key string";

}  // namespace

std::string TokenString(const Token& token) {
  switch (token.kind) {
    case TokenKind::kEnd: return "EOF";
    case TokenKind::kBeginObject: return "{";
    case TokenKind::kEndObject: return "}";
    case TokenKind::kBeginArray: return "[";
    case TokenKind::kEndArray: return "]";
    case TokenKind::kTrue: return "true";
    case TokenKind::kFalse: return "false";
    case TokenKind::kNull: return "null";
    case TokenKind::kString:
    case TokenKind::kNumber: return token.text;
  }
  return token.text;
}

LineColumn LineColumnAt(std::string_view data, int64_t offset) {
  int64_t size = static_cast<int64_t>(data.size());
  offset = std::clamp<int64_t>(offset, 0, size);
  std::string_view before = data.substr(0, static_cast<size_t>(offset));
  LineColumn lc;
  lc.line = 1 + std::count(before.begin(), before.end(), '\n');
  size_t last = before.rfind('\n');
  lc.column = last == std::string_view::npos ? offset + 1 : offset - static_cast<int64_t>(last);
  return lc;
}

// Keeps only the line feed offsets, in the ascending order that At's binary search needs; data is
// not used after construction.
LineIndex::LineIndex(std::string_view data) : size_(static_cast<int64_t>(data.size())) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\n') line_feeds_.push_back(static_cast<int64_t>(i));
  }
}

LineColumn LineIndex::At(int64_t offset) const {
  offset = std::clamp<int64_t>(offset, 0, size_);
  // Line feeds strictly before the offset.
  auto it = std::lower_bound(line_feeds_.begin(), line_feeds_.end(), offset);
  LineColumn lc;
  lc.line = 1 + (it - line_feeds_.begin());
  lc.column = it == line_feeds_.begin() ? offset + 1 : offset - *(it - 1);
  return lc;
}

// The reader holds a view, so the buffer must outlive it.
TokenReader::TokenReader(std::string_view data, bool single_value) : data_(data), single_value_(single_value) {}

size_t TokenReader::SkipWhite(size_t pos) const {
  while (pos < data_.size() && IsWhite(data_[pos])) ++pos;
  return pos;
}

Error TokenReader::Fail(size_t pos, std::string what) {
  failed_ = Error::New(what + " " + PositionText(data_, pos));
  return failed_;
}

// A position at the end of the buffer gets the end-of-input message whatever the context, which
// lets Next call this without testing for the end first.
Error TokenReader::FailChar(size_t pos, std::string_view context) {
  if (pos >= data_.size()) return Fail(data_.size(), "unexpected end of JSON input");
  std::string what = DescribeChar(data_, pos);
  what.append(" ").append(context);
  return Fail(pos, std::move(what));
}

// Only peeks, and counts a comma as more to come: in "[1,]" it is true after the 1, and the
// following Next reports the bad bracket.
bool TokenReader::More() const {
  if (failed_) return false;
  size_t pos = SkipWhite(pos_);
  return pos < data_.size() && data_[pos] != ']' && data_[pos] != '}';
}

void TokenReader::AfterValue() {
  State& s = state();
  switch (s) {
    case State::kTop: s = State::kTopDone; break;
    case State::kObjectValue: s = State::kObjectComma; break;
    case State::kArrayStart:
    case State::kArrayValue: s = State::kArrayComma; break;
    // A level that already has its value stays as it is. This happens when a container closes,
    // because ReadValue advanced the parent when it opened.
    default: break;
  }
}

Result<Token> TokenReader::Next() {
  if (failed_) return failed_;
  size_t pos = SkipWhite(pos_);
  // Separators yield no token, so consuming one changes the state and goes round again. In "[1,2]"
  // the call that returns 2 passes through kArrayComma and then kArrayValue.
  for (;;) {
    bool end = pos >= data_.size();
    char c = end ? '\0' : data_[pos];
    switch (state()) {
      case State::kTopDone:
        if (end) {
          pos_ = last_end_ = pos;
          return Token{TokenKind::kEnd, "", static_cast<int64_t>(pos)};
        }
        if (single_value_) return FailChar(pos, "after top-level value");
        top_ = State::kTop;
        [[fallthrough]];
      case State::kTop:
        // A stream may be empty or end after any value; with single_value an empty document goes
        // on to ReadValue, which reports the missing value.
        if (end && !single_value_) {
          pos_ = last_end_ = pos;
          return Token{TokenKind::kEnd, "", static_cast<int64_t>(pos)};
        }
        return ReadValue(pos, kLookingForValue);
      case State::kArrayStart:
        // A closing bracket is accepted here but not in kArrayValue, which is why "[]" passes and
        // "[1,]" fails. kObjectStart and kObjectKey differ in the same way.
        if (c == ']') break;
        return ReadValue(pos, kLookingForValue);
      case State::kArrayValue:
      case State::kObjectValue:
        return ReadValue(pos, kLookingForValue);
      case State::kArrayComma:
        if (c == ',') {
          state() = State::kArrayValue;
          pos = SkipWhite(pos + 1);
          continue;
        }
        if (c == ']') break;
        return FailChar(pos, "after array element");
      case State::kObjectStart:
        if (c == '}') break;
        [[fallthrough]];
      case State::kObjectKey:
        if (c != '"') return FailChar(pos, kLookingForKey);
        {
          auto key = ReadString(pos);
          if (key.ok()) state() = State::kObjectColon;
          return key;
        }
      case State::kObjectColon:
        if (c != ':') return FailChar(pos, "after object key");
        state() = State::kObjectValue;
        pos = SkipWhite(pos + 1);
        continue;
      case State::kObjectComma:
        if (c == ',') {
          state() = State::kObjectKey;
          pos = SkipWhite(pos + 1);
          continue;
        }
        if (c == '}') break;
        return FailChar(pos, "after object key:value pair");
    }
    // A closing delimiter that the state allows.
    stack_.pop_back();
    AfterValue();
    pos_ = last_end_ = pos + 1;
    return Token{c == ']' ? TokenKind::kEndArray : TokenKind::kEndObject, "", static_cast<int64_t>(pos)};
  }
}

Result<Token> TokenReader::ReadValue(size_t pos, std::string_view context) {
  if (pos >= data_.size()) return Fail(data_.size(), "unexpected end of JSON input");
  char c = data_[pos];
  switch (c) {
    case '{':
    case '[': {
      // Tested before the push: the 1000th open container is accepted and the 1001st fails at its
      // opening byte.
      if (stack_.size() >= kMaxDepth) {
        return Fail(pos, "exceeded max depth of " + std::to_string(kMaxDepth) + " nested arrays and objects");
      }
      // Must come before the push, while state() is still the parent; afterwards it would turn the
      // new kArrayStart into kArrayComma, and "[1]" would fail.
      AfterValue();
      stack_.push_back(c == '{' ? State::kObjectStart : State::kArrayStart);
      pos_ = last_end_ = pos + 1;
      return Token{c == '{' ? TokenKind::kBeginObject : TokenKind::kBeginArray, "", static_cast<int64_t>(pos)};
    }
    case '"': {
      auto tok = ReadString(pos);
      if (tok.ok()) AfterValue();
      return tok;
    }
    case 't': return ReadLiteral(pos, "true", TokenKind::kTrue);
    case 'f': return ReadLiteral(pos, "false", TokenKind::kFalse);
    case 'n': return ReadLiteral(pos, "null", TokenKind::kNull);
    default:
      if (c == '-' || IsDigit(c)) return ReadNumber(pos);
      return FailChar(pos, context);
  }
}

Result<Token> TokenReader::ReadLiteral(size_t pos, std::string_view word, TokenKind kind) {
  // ReadValue has matched the first letter. The byte after the word is left to the next call, so
  // "[truex]" yields true and then fails at the x.
  for (size_t k = 1; k < word.size(); ++k) {
    size_t at = pos + k;
    if (at >= data_.size()) return Fail(data_.size(), "unexpected end of JSON input");
    if (data_[at] != word[k]) {
      std::string context = "in literal ";
      context.append(word).append(" (expecting '").append(1, word[k]).append("')");
      return FailChar(at, context);
    }
  }
  AfterValue();
  pos_ = last_end_ = pos + word.size();
  return Token{kind, "", static_cast<int64_t>(pos)};
}

Result<Token> TokenReader::ReadNumber(size_t pos) {
  size_t i = pos;
  auto at_end = [&] { return i >= data_.size(); };
  if (data_[i] == '-') {
    ++i;
    if (at_end()) return Fail(data_.size(), "unexpected end of JSON input");
    if (!IsDigit(data_[i])) return FailChar(i, "in numeric literal");
  }
  // A leading zero is the whole integer part: "[012]" yields 0, and the next call refuses the 1.
  if (data_[i] == '0') {
    ++i;
  } else {
    while (!at_end() && IsDigit(data_[i])) ++i;
  }
  if (!at_end() && data_[i] == '.') {
    ++i;
    if (at_end()) return Fail(data_.size(), "unexpected end of JSON input");
    if (!IsDigit(data_[i])) return FailChar(i, "after decimal point in numeric literal");
    while (!at_end() && IsDigit(data_[i])) ++i;
  }
  if (!at_end() && (data_[i] == 'e' || data_[i] == 'E')) {
    ++i;
    if (!at_end() && (data_[i] == '+' || data_[i] == '-')) ++i;
    if (at_end()) return Fail(data_.size(), "unexpected end of JSON input");
    if (!IsDigit(data_[i])) return FailChar(i, "in exponent of numeric literal");
    while (!at_end() && IsDigit(data_[i])) ++i;
  }
  AfterValue();
  pos_ = last_end_ = i;
  return Token{TokenKind::kNumber, std::string(data_.substr(pos, i - pos)), static_cast<int64_t>(pos)};
}

// Serves both keys and string values, so it leaves the state alone; Next and ReadValue each make
// their own transition after it succeeds.
Result<Token> TokenReader::ReadString(size_t pos) {
  std::string out;
  size_t i = pos + 1;
  // Reads four hex digits at i; -1 on a bad digit (the reader has then failed).
  auto read_hex4 = [&](size_t at, uint32_t* value) -> bool {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (at + k >= data_.size()) {
        (void)Fail(data_.size(), "unexpected end of JSON input");  // recorded as the reader's failure
        return false;
      }
      int h = HexValue(data_[at + k]);
      if (h < 0) {
        (void)FailChar(at + k, "in \\u hexadecimal character escape");  // recorded as the reader's failure
        return false;
      }
      v = v * 16 + static_cast<uint32_t>(h);
    }
    *value = v;
    return true;
  };
  for (;;) {
    if (i >= data_.size()) return Fail(data_.size(), "unexpected end of JSON input");
    // Unsigned, so that bytes from 0x80 up do not compare as negative and land in the control
    // character test.
    unsigned char c = static_cast<unsigned char>(data_[i]);
    if (c == '"') break;
    if (c < 0x20) return FailChar(i, "in string literal");
    if (c >= 0x80) {
      size_t n = core::UTF8CharLength(data_, i);
      if (n == 0) return Fail(i, "invalid UTF-8 byte " + HexByte(c) + " in string literal");
      out.append(data_.substr(i, n));
      i += n;
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t esc = i + 1;
    if (esc >= data_.size()) return Fail(data_.size(), "unexpected end of JSON input");
    switch (data_[esc]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t unit;
        if (!read_hex4(esc + 1, &unit)) return failed_;
        size_t next = esc + 5;
        // Reports the first escape's backslash and reads unit by reference, so it must run before
        // unit is overwritten with the combined code point.
        auto lone = [&] {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", unit);
          return Fail(i, std::string("lone UTF-16 surrogate ") + buf + " in string literal");
        };
        if (unit >= 0xDC00 && unit <= 0xDFFF) return lone();
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          uint32_t low = 0;
          if (next + 1 >= data_.size() || data_[next] != '\\' || data_[next + 1] != 'u') return lone();
          if (!read_hex4(next + 2, &low)) return failed_;
          if (low < 0xDC00 || low > 0xDFFF) return lone();
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          next += 6;
        }
        core::AppendUTF8(out, unit);
        // Skips the shared step below, which fits only two-byte escapes.
        i = next;
        continue;
      }
      default: return FailChar(esc, "in string escape code");
    }
    i = esc + 1;
  }
  pos_ = last_end_ = i + 1;
  return Token{TokenKind::kString, std::move(out), static_cast<int64_t>(pos)};
}

// Reads until the stack is back to its starting height, so inner containers need no tracking. A
// scalar takes one token. Called where a key is due, it consumes the key alone and leaves its
// value.
Error TokenReader::SkipValue() {
  size_t depth = stack_.size();
  auto first = Next();
  if (!first.ok()) return first.error();
  if (first->kind != TokenKind::kBeginObject && first->kind != TokenKind::kBeginArray) return Error();
  while (stack_.size() > depth) {
    auto tok = Next();
    if (!tok.ok()) return tok.error();
  }
  return Error();
}

}  // namespace varnel::jsonstrict
